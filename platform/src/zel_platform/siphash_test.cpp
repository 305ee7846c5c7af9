/*
 * Checks the hasher against fixed outputs and then against itself. The fixed values pin the
 * rounds, the key setup and the final block. The other tests feed one byte stream along different
 * routes, such as split writes, integer writes or `hash_append`, and expect equal hashes, so they
 * catch errors in the handling of pending bytes.
 */
#include "zel_platform/siphash.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "zel_platform/hash.hpp"

namespace zel_platform {
namespace {

// Published SipHash-2-4 outputs for key 00 01 … 0f and the messages of lengths 0..63 whose bytes are 00 01 ….
constexpr std::array<std::uint64_t, 64> kSip24Vectors = {
    0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d, 0xcf2794e0277187b7,
    0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137, 0x93f5f5799a932462, 0x9e0082df0ba9e4b0,
    0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7, 0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee,
    0xa129ca6149be45e5, 0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
    0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8, 0xb8ad50c6f649af94,
    0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad, 0xde4daaaca71dc9a5, 0xa6a2506687956571,
    0xad87a3535c49ef28, 0x32d892fad841c342, 0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238,
    0x15e034d40fa197ae, 0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
    0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95, 0xf935451de4f21df2,
    0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb, 0xe612a3cb9ecba951, 0xc766e62cfcadaf96,
    0xee64435a9752fe72, 0xa192d576b245165a, 0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea,
    0x245731c13ca42499, 0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
    0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
};

// Lengths 0 to 63 pair each tail size from 0 to 7 with zero to seven full blocks.
TEST(SipHash, CoreMatchesPublishedSip24Vectors) {
  std::array<std::uint8_t, 64> message{};
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
  for (std::size_t length = 0; length < kSip24Vectors.size(); ++length) {
    SCOPED_TRACE(length);
    // Key bytes 00 to 07 read little-endian form the first word, 08 to 0f the second.
    Sip24Hasher hasher(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
    hasher.write_bytes(message.data(), length);
    EXPECT_EQ(hasher.finish(), kSip24Vectors[length]);
  }
}

// SipHash-1-3 with the zero key, cross-checked against another implementation of it.
TEST(SipHash, Sip13WithZeroKeyMatchesKnownValues) {
  struct Case {
    std::string_view text;
    std::uint64_t hash;
  };
  // The texts are 1, 3, 8 and 27 bytes long: tail only, exactly one block with an empty tail, and
  // three blocks with three bytes left over.
  constexpr Case kCases[] = {
      {"a", 0x407448d2b89b1813},
      {"abc", 0xc03bc3a0042630f2},
      {"abcdefgh", 0x3f7b849c0b8e35ea},
      {"hello world, this is a test", 0x8b9469cd6df0e703},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Sip13Hasher hasher;
    hasher.write_bytes(c.text.data(), c.text.size());
    EXPECT_EQ(hasher.finish(), c.hash);
  }
}

// `split` must not exceed `bytes.size()`, or the second size wraps around. At either end of the
// range one of the two writes is empty, which must leave the hash unchanged.
template <class H>
std::uint64_t hash_in_two_writes(const std::vector<std::uint8_t>& bytes, std::size_t split) {
  H hasher;
  hasher.write_bytes(bytes.data(), split);
  hasher.write_bytes(bytes.data() + split, bytes.size() - split);
  return hasher.finish();
}

TEST(SipHash, SplittingTheStreamAnywhereGivesTheSameHash) {
  // 37 bytes make four full blocks and a tail of five, so cuts fall both on and between block
  // boundaries.
  std::vector<std::uint8_t> bytes(37);
  // The factor is odd, so the values stay distinct modulo 256 and a lost or swapped byte changes
  // the input.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  Sip13Hasher whole;
  whole.write_bytes(bytes.data(), bytes.size());
  const std::uint64_t expected = whole.finish();
  for (std::size_t split = 0; split <= bytes.size(); ++split) {
    SCOPED_TRACE(split);
    EXPECT_EQ(hash_in_two_writes<Sip13Hasher>(bytes, split), expected);
    // Three pieces: also cuts inside the pending block twice.
    for (std::size_t second = split; second <= bytes.size(); ++second) {
      // For cuts at 3 and 5, the second write only raises the pending count from 3 to 5, and the
      // third supplies the three bytes that complete the block.
      Sip13Hasher hasher;
      hasher.write_bytes(bytes.data(), split);
      hasher.write_bytes(bytes.data() + split, second - split);
      hasher.write_bytes(bytes.data() + second, bytes.size() - second);
      // Stops at the first mismatch, as a broken hasher could otherwise report up to 741 pairs of
      // cuts.
      ASSERT_EQ(hasher.finish(), expected) << "cuts at " << split << " and " << second;
    }
  }
}

// Integer writes are their little-endian bytes, whatever the alignment of the pending block.
TEST(SipHash, IntegerWritesEqualTheirLittleEndianBytes) {
  // The prefix sets how many bytes are pending. The three small writes add seven, so with prefix 1
  // the 64-bit writes start on a block boundary and are compressed directly, while the other
  // prefixes send them through `write_le`.
  for (std::size_t prefix = 0; prefix < 8; ++prefix) {
    SCOPED_TRACE(prefix);
    const std::vector<std::uint8_t> lead(prefix, 0xA5);
    Sip13Hasher ints;
    Sip13Hasher bytes;
    ints.write_bytes(lead.data(), lead.size());
    bytes.write_bytes(lead.data(), lead.size());
    ints.write_u8(0x01);
    ints.write_u16(0x0302);
    ints.write_u32(0x07060504);
    ints.write_u64(0x0f0e0d0c0b0a0908ULL);
    ints.write_u64(0x1716151413121110ULL);
    // The integers take 1 + 2 + 4 + 8 + 8 = 23 bytes, and their digits are chosen so that the
    // stream reads 01, 02, up to 0x17.
    std::array<std::uint8_t, 23> expected{};
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i + 1);
    bytes.write_bytes(expected.data(), expected.size());
    EXPECT_EQ(ints.finish(), bytes.finish());
  }
}

TEST(SipHash, FinishLeavesTheHasherUsableAndCountsLength) {
  Sip13Hasher hasher;
  const std::uint64_t empty = hasher.finish();
  // `finish` works on copies of the state, so asking twice gives the same value and later writes
  // carry on from the same point.
  EXPECT_EQ(hasher.finish(), empty);
  hasher.write_u8(0);
  // A zero byte changes the hash: the length enters the final block.
  EXPECT_NE(hasher.finish(), empty);
}

// The stream expected from `hash_append` has the 32-bit integer widened to 64 bits, and the text
// preceded by its length, 2, as a 64-bit word.
TEST(SipHash, TakesPartInHashAppend) {
  Sip13Hasher via_protocol;
  hash_append(via_protocol, std::uint32_t{7});
  hash_append(via_protocol, std::string_view("ab"));
  Sip13Hasher direct;
  direct.write_u64(7);
  direct.write_u64(2);
  direct.write_bytes("ab", 2);
  EXPECT_EQ(via_protocol.finish(), direct.finish());
}

}  // namespace
}  // namespace zel_platform
