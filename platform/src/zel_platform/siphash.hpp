// SipHash: a keyed 64-bit hash of a byte stream, here mainly as SipHash-1-3 with a zero key, which
// fingerprints data structurally (the same stream always gives the same value, on every platform).
//
//   Sip13Hasher hasher;                          // key (0, 0)
//   hasher.write_u16(tiles); hasher.write_u64(count); hasher.write_bytes(data, size);
//   std::uint64_t fingerprint = hasher.finish();
//
// Writes are streaming: the hash depends only on the concatenated bytes, not on how they were split into
// writes. Integers are written little-endian. `write_u64` and `write_bytes` make it a hasher for
// `hash_append` too. `SipHasher<C, D>` is the core with C compression and D finalisation rounds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel_platform {

template <int CompressionRounds, int FinalizationRounds>
class SipHasher {
 public:
  constexpr SipHasher() noexcept : SipHasher(0, 0) {}
  constexpr SipHasher(std::uint64_t key0, std::uint64_t key1) noexcept
      : v0_(key0 ^ 0x736f6d6570736575ULL),
        v1_(key1 ^ 0x646f72616e646f6dULL),
        v2_(key0 ^ 0x6c7967656e657261ULL),
        v3_(key1 ^ 0x7465646279746573ULL) {}

  void write_bytes(const void* data, std::size_t size) noexcept;
  void write_u8(std::uint8_t value) noexcept { write_le(value, 1); }
  void write_u16(std::uint16_t value) noexcept { write_le(value, 2); }
  void write_u32(std::uint32_t value) noexcept { write_le(value, 4); }
  void write_u64(std::uint64_t value) noexcept {
    if (tail_size_ == 0) {
      length_ += 8;
      compress(value);
    } else {
      write_le(value, 8);
    }
  }

  // The hash of everything written so far; the hasher stays usable.
  [[nodiscard]] std::uint64_t finish() const noexcept;

 private:
  void write_le(std::uint64_t value, unsigned bytes) noexcept;
  void compress(std::uint64_t block) noexcept;

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // pending bytes, little-endian, not yet a full block
  unsigned tail_size_ = 0;    // number of pending bytes (0..7)
  std::uint64_t length_ = 0;  // total bytes written (only its low byte enters the hash)
};

extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

using Sip13Hasher = SipHasher<1, 3>;
using Sip24Hasher = SipHasher<2, 4>;

}  // namespace zel_platform
