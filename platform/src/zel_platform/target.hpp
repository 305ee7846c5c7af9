// Constants of the Zel21 target shared by several stages: tile topology, tile memory map, planning memory
// limits, worker threads, the words of an address, exchange message limits and the price of an impossible
// rearrangement.
// Addresses are byte addresses in one tile's memory; ranges written a..b are half open.
#pragma once

#include <cstdint>

#include "zel_platform/fatal.hpp"

namespace zel_platform {

// ---- Tiles ----

// Tiles of the full Q500 topology; physical ids 0..1471 form 23 blocks of 64.
inline constexpr std::uint16_t ZEL21_TILE_COUNT = 1472;

// Physical id of logical tile `logical` (< 1472) in the Q500 order. A configuration with N active tiles uses
// logical tiles 0..N. Logical tiles g and g ^ 1 differ only in the pair bit (2) of their physical ids, so
// they are pair partners; consecutive pairs walk the 23 blocks up, then down, so that neighbours stay close.
[[nodiscard]] constexpr std::uint16_t q500_physical_tile(std::uint16_t logical) {
  ZEL_ENSURE(logical < ZEL21_TILE_COUNT, "logical tile outside the Q500 topology");
  const unsigned g = logical;
  const unsigned column = g / 46;
  unsigned block = (g / 2) % 23;
  if (column % 2 == 1) block = 22 - block;
  return static_cast<std::uint16_t>(64 * block + 4 * (g / 92) + 2 * (g % 2) + column % 2);
}

// Worker threads per tile; work spread over the workers rounds up.
inline constexpr std::uint32_t ZEL21_WORKERS_PER_TILE = 6;

// ---- Tile memory ----

// Standard memory lies below this address (in 16 KiB elements); interleaved memory starts here
// (in 32 KiB elements). Code and exchange rows lie in standard memory.
inline constexpr std::uint32_t ZEL21_INTERLEAVED_MEMORY_BASE = 0x80000;
// End of the interleaved region available to data.
inline constexpr std::uint32_t ZEL21_APPLICATION_MEMORY_LIMIT = 0xE7BB0;
// Lowest address a standard-memory data range may start at; placement for finalist selection uses
// exactly ZEL21_DATA_BASE..ZEL21_INTERLEAVED_MEMORY_BASE.
inline constexpr std::uint32_t ZEL21_DATA_BASE = 0x586E0;
// Memory element of standard memory (16 KiB): accesses to one element contend.
inline constexpr std::uint32_t TILE_MEMORY_ELEMENT_SIZE = 0x4000;
// Memory element of interleaved memory (32 KiB).
inline constexpr std::uint32_t ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE = 0x8000;
// The memory elements touched by linked code are reserved whole, but never from below this address.
inline constexpr std::uint32_t ZEL21_LINKED_CODE_ELEMENT_FLOOR = 0x5C000;

// ---- Planning memory limits per tile ----

// Size of interleaved memory; also the cap on the interleaved peak and on the largest standard allocation.
inline constexpr std::uint64_t ZEL21_INTERLEAVED_CAPACITY = 424880;
static_assert(ZEL21_INTERLEAVED_CAPACITY == ZEL21_APPLICATION_MEMORY_LIMIT - ZEL21_INTERLEAVED_MEMORY_BASE);
// Cap on the per-tile memory budget: a larger configured budget behaves like this one.
inline constexpr std::uint64_t ZEL21_TILE_MEMORY_BUDGET = 586960;
// Default standard-memory bytes per tile reserved for package support, added to planned peaks.
inline constexpr std::uint64_t ZEL21_DEFAULT_STANDARD_RESERVATION = 49152;

// ---- Words ----

// The largest count of 32-bit words, or word index, whose bytes (or byte offset) fit a 32-bit address:
// 4 × 0x3FFFFFFF = 0xFFFFFFFC.
inline constexpr std::uint32_t ZEL21_MAX_ADDRESS_WORDS = 0x3FFFFFFF;

// ---- Exchange ----

// Payloads are whole 32-bit words, from one word to this many per message.
inline constexpr std::uint32_t ZEL21_MIN_MESSAGE_WORDS = 1;
inline constexpr std::uint32_t ZEL21_MAX_MESSAGE_WORDS = 4148;
inline constexpr std::uint32_t ZEL21_MAX_MESSAGE_BYTES = ZEL21_MAX_MESSAGE_WORDS * 4;  // 16592

// ---- Costs ----

// The fixed cycles of one exchange phase beyond its transfers (entering, synchronising and leaving the
// phase). The endpoint price adds it once per phase, and a scheduled phase costs its event cycles plus it.
inline constexpr std::uint64_t ZEL21_EXCHANGE_PHASE_OVERHEAD_CYCLES = 600;

// Price in cycles (total and exchange alike) of a layout rearrangement that cannot be carried out. It is one
// eighth of the 64-bit range rather than the maximum, so that sums over a plan still order sensibly before
// they saturate.
inline constexpr std::uint64_t UNPRICEABLE_CYCLES = 0x1FFFFFFFFFFFFFFF;

}  // namespace zel_platform
