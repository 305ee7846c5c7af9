/*
 * Cuts a stream of writes into 8-byte little-endian blocks and mixes each into four state words.
 * Bytes short of a block wait in `tail_`, filled from the low end, until a later write completes
 * it. Between calls `tail_size_` stays below 8 and the unused high bytes of `tail_` are zero, so
 * new bytes can simply be OR-ed in.
 */
#include "zel_platform/siphash.hpp"

#include <bit>

namespace zel_platform {

namespace {
// Holds references, so `round` mixes the hasher's own words in `compress` but only local copies in
// `finish`.
struct SipState {
  std::uint64_t& v0;
  std::uint64_t& v1;
  std::uint64_t& v2;
  std::uint64_t& v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

std::uint64_t load_le64(const unsigned char* p) noexcept {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}
}  // namespace

template <int C, int D>
void SipHasher<C, D>::compress(std::uint64_t block) noexcept {
  SipState state{v0_, v1_, v2_, v3_};
  v3_ ^= block;
  for (int i = 0; i < C; ++i) state.round();
  v0_ ^= block;
}

template <int C, int D>
void SipHasher<C, D>::write_le(std::uint64_t value, unsigned bytes) noexcept {
  length_ += bytes;
  const unsigned free = 8 - tail_size_;
  if (bytes < free) {
    tail_ |= value << (8 * tail_size_);
    tail_size_ += bytes;
    return;
  }
  // Fill the pending block, compress it, and keep the rest of `value` as the new tail.
  const std::uint64_t block = tail_size_ == 0 ? value : tail_ | (value << (8 * tail_size_));
  compress(block);
  const unsigned rest = bytes - free;
  // With 6 bytes pending, a 4-byte write has `free` 2: its low two bytes complete the block and
  // `value >> 16` stays as the tail.
  tail_ = rest == 0 ? 0 : value >> (8 * free);
  tail_size_ = rest;
}

template <int C, int D>
void SipHasher<C, D>::write_bytes(const void* data, std::size_t size) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data);
  length_ += size;
  if (tail_size_ != 0) {
    while (tail_size_ < 8 && size > 0) {
      tail_ |= static_cast<std::uint64_t>(*bytes++) << (8 * tail_size_++);
      --size;
    }
    if (tail_size_ < 8) return;
    compress(tail_);
    tail_ = 0;
    tail_size_ = 0;
  }
  for (; size >= 8; size -= 8, bytes += 8) compress(load_le64(bytes));
  for (unsigned i = 0; i < size; ++i) tail_ |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  tail_size_ = static_cast<unsigned>(size);
}

template <int C, int D>
std::uint64_t SipHasher<C, D>::finish() const noexcept {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  SipState state{v0, v1, v2, v3};
  // The tail fills at most seven bytes, so the length's low byte has the top one to itself.
  const std::uint64_t last = (length_ << 56) | tail_;
  v3 ^= last;
  for (int i = 0; i < C; ++i) state.round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < D; ++i) state.round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The member bodies are visible only here, so any other pair of round counts needs its own
// instantiation to link.
template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

}  // namespace zel_platform
