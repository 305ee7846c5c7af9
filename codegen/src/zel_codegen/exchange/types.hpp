// Records of exchange lowering: lowered phases, activities, row patches, the stage's error, pending transfers
// and the tile memory elements that transfers touch.
//
// A pending transfer is one message of at most `zel_platform::ZEL21_MAX_MESSAGE_WORDS` words from one sender
// tile to one or more destinations, contiguous on every side. Every scheduling module works on a list of
// them; a transfer's index is its position in that list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_exchange/error.hpp"
#include "zel_platform/record.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::exchange {

ZEL_ENUM(ExchangeActivityKind, std::uint8_t, Send, Receive, PartnerBusy)

// The timed use of one tile's exchange hardware by one transfer.
struct ExchangeActivity {
  std::uint16_t fanout = 0;
  bool paired = false;
  std::uint32_t transfer = 0;
  ExchangeActivityKind kind = ExchangeActivityKind::Send;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  std::uint32_t memory_end_cycle = 0;
  std::uint32_t address = 0;
  std::uint32_t words = 0;
  ZEL_RECORD(ExchangeActivity, fanout, paired, transfer, kind, start_cycle, end_cycle, memory_end_cycle,
             address, words)
};

// The per-iteration replacement of one word of a tile's row inside a structured repeat.
struct ExchangeRowPatch {
  std::uint32_t word_offset = 0;
  std::vector<std::uint32_t> values;
  ZEL_RECORD(ExchangeRowPatch, word_offset, values)
};

// One lowered exchange phase; every list has one entry per tile, indexed by logical tile.
struct PhysicalExchangePhase {
  low::graph::ExchangePhaseId id;
  std::vector<bool> active;
  std::vector<std::vector<std::uint32_t>> programs;
  std::vector<std::uint32_t> incoming_bases;
  std::vector<std::uint32_t> tile_event_cycles;
  std::uint32_t event_cycles = 0;
  std::vector<std::vector<ExchangeActivity>> activities;
  std::vector<std::vector<ExchangeRowPatch>> repeat_patches;
  ZEL_RECORD(PhysicalExchangePhase, id, active, programs, incoming_bases, tile_event_cycles, event_cycles,
             activities, repeat_patches)
};

// Every failure of exchange lowering and scheduling.
struct ExchangeLoweringError {
  struct Exchange {
    zel_exchange::ExchangeError error;
    ZEL_TUPLE_EQ(Exchange, error)
  };
  struct Storage {
    storage::StorageError error;
    ZEL_TUPLE_EQ(Storage, error)
  };
  struct UnplacedShard {
    ZEL_UNIT(UnplacedShard)
  };
  struct InvalidDestination {
    ZEL_UNIT(InvalidDestination)
  };
  struct UnalignedPayload {
    ZEL_UNIT(UnalignedPayload)
  };
  struct SizeMismatch {
    ZEL_UNIT(SizeMismatch)
  };
  struct Overflow {
    ZEL_UNIT(Overflow)
  };
  struct IncompatibleRepeatRows {
    ZEL_UNIT(IncompatibleRepeatRows)
  };
  struct DiagnosticTile {
    std::uint16_t tile = 0;
    ZEL_TUPLE(DiagnosticTile, tile)
  };
  struct InvalidSnapshot {
    std::string message;
    ZEL_TUPLE(InvalidSnapshot, message)
  };
  struct Invariant {
    std::string message;
    ZEL_TUPLE(Invariant, message)
  };

  std::variant<Exchange, Storage, UnplacedShard, InvalidDestination, UnalignedPayload, SizeMismatch, Overflow,
               IncompatibleRepeatRows, DiagnosticTile, InvalidSnapshot, Invariant>
      value;
  ZEL_UNION_EQ(ExchangeLoweringError, value)

  template <class Alternative>
  requires(std::is_same_v<std::remove_cvref_t<Alternative>, Exchange> ||
           std::is_same_v<std::remove_cvref_t<Alternative>, Storage> ||
           std::is_same_v<std::remove_cvref_t<Alternative>, UnplacedShard> ||
           std::is_same_v<std::remove_cvref_t<Alternative>, InvalidDestination> ||
           std::is_same_v<std::remove_cvref_t<Alternative>, UnalignedPayload> ||
           std::is_same_v<std::remove_cvref_t<Alternative>, SizeMismatch> ||
           std::is_same_v<std::remove_cvref_t<Alternative>, Overflow> ||
           std::is_same_v<std::remove_cvref_t<Alternative>, IncompatibleRepeatRows> ||
           std::is_same_v<std::remove_cvref_t<Alternative>, DiagnosticTile> ||
           std::is_same_v<std::remove_cvref_t<Alternative>, InvalidSnapshot> ||
           std::is_same_v<std::remove_cvref_t<Alternative>, Invariant>)
      ExchangeLoweringError(Alternative&& alternative)  // NOLINT(google-explicit-constructor)
      : value(std::in_place_type<std::remove_cvref_t<Alternative>>, std::forward<Alternative>(alternative)) {}
  // Lower-layer errors convert implicitly, so ZEL_TRY can propagate them.
  ExchangeLoweringError(zel_exchange::ExchangeError error)  // NOLINT(google-explicit-constructor)
      : value(Exchange{std::move(error)}) {}
  ExchangeLoweringError(storage::StorageError error)  // NOLINT(google-explicit-constructor)
      : value(Storage{std::move(error)}) {}

  static ExchangeLoweringError invalid_snapshot(std::string message) {
    return InvalidSnapshot{std::move(message)};
  }
  static ExchangeLoweringError invariant(std::string message) { return Invariant{std::move(message)}; }

  void write_display(std::string& out) const;
};

ZEL_ENUM(ExchangeItemWidth, std::uint8_t, Ordinary32, Paired64)

// The tile memory element an address lies in: 16 KiB elements below 0x80000, 32 KiB interleaved ones above.
struct ExchangeMemoryElement {
  bool interleaved = false;
  std::uint32_t index = 0;
  ZEL_RECORD(ExchangeMemoryElement, interleaved, index)
};

inline constexpr std::uint32_t INTERLEAVED_MEMORY_BASE = zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE;
inline constexpr std::uint32_t TILE_MEMORY_ELEMENT_SIZE = zel_platform::TILE_MEMORY_ELEMENT_SIZE;
inline constexpr std::uint32_t INTERLEAVED_MEMORY_ELEMENT_SIZE =
    zel_platform::ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE;

[[nodiscard]] ExchangeMemoryElement memory_element_of(std::uint32_t address) noexcept;

// Calls `visit(element)` for every memory element of the byte range [start, start + bytes), in address order;
// the end saturates at 0xFFFFFFFF. This is the one element walk of the system.
template <class Visit>
void for_each_memory_element(std::uint32_t start, std::uint64_t bytes, Visit&& visit) {
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{start} + bytes, 0xFFFFFFFFu);
  std::uint64_t address = start;
  while (address < end) {
    const ExchangeMemoryElement element = memory_element_of(static_cast<std::uint32_t>(address));
    const std::uint64_t element_end =
        element.interleaved ? std::uint64_t{INTERLEAVED_MEMORY_BASE} +
                                  (std::uint64_t{element.index} + 1) * INTERLEAVED_MEMORY_ELEMENT_SIZE
                            : (std::uint64_t{element.index} + 1) * TILE_MEMORY_ELEMENT_SIZE;
    visit(element);
    if (element_end >= end) break;
    address = element_end;
  }
}

// The byte count of `words` 32-bit words, saturating at 0xFFFFFFFF.
[[nodiscard]] constexpr std::uint32_t word_bytes(std::uint32_t words) noexcept {
  return words > zel_platform::ZEL21_MAX_ADDRESS_WORDS ? 0xFFFFFFFFu : words * 4u;
}

// The memory elements that the 4·words bytes from `address` touch, in address order.
[[nodiscard]] std::vector<ExchangeMemoryElement> effective_memory_elements(std::uint32_t address,
                                                                           std::uint32_t words);
// The memory elements of the byte range [start, start + bytes) (end saturating), in address order.
[[nodiscard]] std::vector<ExchangeMemoryElement> byte_range_memory_elements(std::uint32_t start,
                                                                            std::uint64_t bytes);

// Whether some memory element of the first word range is also one of the second.
[[nodiscard]] bool spans_share_effective_memory_element(std::uint32_t first_address,
                                                        std::uint32_t first_words,
                                                        std::uint32_t second_address,
                                                        std::uint32_t second_words);

struct PendingTransfer {
  std::uint16_t source = 0;
  // (tile, address of the first byte on that tile), in the logical exchange's destination order.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
  // The first source byte in every iteration of a structured repeat; one entry outside repeats.
  std::vector<std::uint32_t> source_addresses;
  // Every memory element the source bytes of any iteration touch, sorted, without duplicates.
  std::vector<ExchangeMemoryElement> source_elements;
  // The tile whose transmit lane a double-width transfer borrows.
  std::optional<std::uint16_t> partner;
  low::graph::BlockValueId source_shard;
  std::uint32_t source_offset = 0;
  std::uint32_t words = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Ordinary32;
  ZEL_RECORD(PendingTransfer, source, destinations, source_addresses, source_elements, partner, source_shard,
             source_offset, words, width)

  // Recomputes `source_elements` from `source_addresses` and `words`.
  void refresh_source_elements();

  // The bus cycles the payload occupies: half the words of an even double-width transfer.
  [[nodiscard]] std::uint32_t width_adjusted_words() const noexcept {
    return width == ExchangeItemWidth::Paired64 && words % 2 == 0 ? words / 2 : words;
  }

  // Calls `visit(tile)` for the sender, the partner (when present) and every destination tile, in that order.
  template <class Visit>
  void for_each_tile(Visit&& visit) const {
    visit(source);
    if (partner) visit(*partner);
    for (const auto& destination : destinations) visit(destination.first);
  }
};

// Merges every transfer into the one before it when it continues that one on every side. A transfer that grew
// has its source elements made again for its whole range, unless they were left empty.
[[nodiscard]] std::vector<PendingTransfer> coalesce_pending_transfers(std::vector<PendingTransfer> transfers);

}  // namespace zel_codegen::exchange
