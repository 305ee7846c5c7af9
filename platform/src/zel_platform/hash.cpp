/*
 * Splits a byte run into 64-bit words for `write_u64`, so raw bytes and integers mix through the
 * same state.
 */
#include "zel_platform/hash.hpp"

#include <cstring>

namespace zel_platform {

void FastHasher::write_bytes(const void* data, std::size_t size) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size >= 8) {
    std::uint64_t word;
    // memcpy reads the word at whatever alignment `data` has.
    std::memcpy(&word, bytes, 8);
    write_u64(word);
    bytes += 8;
    size -= 8;
  }
  // At most 7 bytes remain here.
  if (size > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, size);
    // The length tag keeps "ab" and "ab\0" apart.
    write_u64(word ^ (static_cast<std::uint64_t>(size) << 56));
  }
}

}  // namespace zel_platform
