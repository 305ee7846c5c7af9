#include "zel_exchange/words.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zel_exchange/test_support.hpp"
#include "zel_platform/testing.hpp"

namespace zel_exchange {
namespace {

using ::testing::ElementsAre;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsErrDebug;
using zel_platform::testing::IsOk;
using zel_platform::testing::IsOkAndHolds;

TEST(PlanEventCyclesTest, SumsEveryWordClass) {
  const struct {
    std::vector<std::uint32_t> words;
    std::uint32_t cycles;
  } cases[] = {
      {{0x41800003, 0x40A00004, 0x78000000, 0x43A00000}, 6},
      {{0x7FE00001, 0x70000001}, 65},
      {{0xF0A00000, 0x7FFFFFFF}, 6},         // SENDPICP: its operand word (a send lookalike) is skipped
      {{0x64000000 | (4095u << 14)}, 4096},  // XPIC control
      {{0x60000000 | (127u << 19)}, 128},    // PIC control
      {{0x70100000 | (63u << 21)}, 64},      // control continuation
      {{0x40A7FFFF}, 0x80000},               // longest delay
      {{0x12345678, 0x41800001}, 0},         // unknown and sync words take nothing
      {{0xF0000000}, 1},                     // a lone SENDPICP first word still counts
      {{}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(plan_event_cycles(c.words), IsOkAndHolds(c.cycles));
  }
  std::vector<std::uint32_t> huge(8193, 0x40A7FFFF);
  EXPECT_THAT(plan_event_cycles(huge),
              IsErr("exchange schedule is not encodable: plan event horizon overflow"));
}

TEST(PlanEventCyclesTest, LongContinuationTakesItsTwelveBitCount) {
  for (std::uint32_t k = 1; k <= 4096; ++k) {
    const std::uint32_t word = 0x70000000 | (((k - 1) % 64) << 21) | (((k - 1) / 64) << 14);
    ASSERT_EQ(word, long_continuation_word(k, 0));
    ASSERT_THAT(plan_event_cycles(std::vector{word}), IsOkAndHolds(k));
  }
}

using test_support::row_of;

TEST(SenderControlTest, RewritesEverySendingWordOrFails) {
  Row row = row_of({0x41800003, 0x40A0008E, 0x7FE00001, 0x74600001, 0x43A00000});
  ASSERT_THAT(set_sender_control(row, 6), IsOk());
  EXPECT_EQ(row, row_of({0x41800003, 0x40A0008E, 0x7FE00006, 0x74600006, 0x43A00000}));
  for (const std::uint8_t bad : {std::uint8_t{0}, std::uint8_t{8}}) {
    EXPECT_THAT(set_sender_control(row, bad), IsErr("exchange schedule is not encodable: send control"));
  }
  Row receiver = row_of({0x41800003, 0x641C0000, 0x64000640, 0x61A00000, 0x40A00005, 0x43A00000});
  const Row before = receiver;
  EXPECT_THAT(set_sender_control(receiver, 1), IsErr("exchange schedule is not encodable: sender payload"));
  EXPECT_EQ(receiver, before);
}

TEST(SenderAddressTest, StoresAlignedAddressesInUnits) {
  const struct {
    std::uint32_t send;
    std::uint32_t address;
    std::optional<std::uint32_t> stored;  // source field, or none when refused
  } cases[] = {
      {0x78000001, 6, std::nullopt},   {0x78000001, 0x3FFFC, 0xFFFF},  {0x78000001, 0x100000, std::nullopt},
      {0x780FFFF9, 0x0FFFFC, 0x3FFFF}, {0x78000005, 12, std::nullopt}, {0x78000005, 16, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Row row = row_of({0x41800003, c.send, 0x43A00000});
    const auto result = patch_sender_address(row, c.address);
    if (!c.stored) {
      EXPECT_THAT(result, IsErrDebug(fmt::format("Address({})", c.address)));
      EXPECT_EQ(row[1], c.send);
    } else {
      ASSERT_THAT(result, IsOk());
      EXPECT_EQ((row[1] >> 3) & 0x3FFFF, *c.stored);
      EXPECT_EQ(row[1] & 0xFFE00007u, c.send & 0xFFE00007u);
    }
  }
  Row no_send = row_of({0x41800003, 0x43A00000});
  EXPECT_THAT(patch_sender_address(no_send, 0x40), IsErr("tile address 0x40 is not encodable"));
}

TEST(PointReceiverTest, PatchesTheSourceField) {
  const PointReceiverRow receiver{
      1, {0x41800003, 0x641C0000, 0x64000640, 0x61A00000, 0x40A00005, 0x43A00000, 0, 0}};
  EXPECT_THAT(finalize_point_receiver(receiver, 8191),
              IsOkAndHolds(
                  row_of({0x41800003, 0x641C1FFF, 0x64000640, 0x61A00000, 0x40A00005, 0x43A00000, 0, 0, 0})));
  EXPECT_THAT(finalize_point_receiver(receiver, 8192),
              IsErr("exchange schedule is not encodable: point receiver patch index"));
  PointReceiverRow bad = receiver;
  bad.patch_index = 8;
  EXPECT_THAT(finalize_point_receiver(bad, 1), IsErrDebug("Schedule(\"point receiver patch index\")"));
}

TEST(NormalizedAddressWordsTest, ClearsOnlyAddressFields) {
  const std::vector<std::uint32_t> words = {
      0x41800003,  // sync: kept
      0x7FE01235,  // send: address cleared, count and control kept
      0x64001ABC,  // XPIC: kept
      0x61A12345,  // PIC pointer: address cleared
      0x60040002,  // PIC paired format: kept whole
      0x70181234,  // control continuation with a PIC pointer: address cleared
      0x70101234,  // control continuation with an XPIC value: kept
      0xF0201239,  // sending SENDPICP with a pointer operand: address and operand pointer cleared
      0x00023456,
      0xF8200000,  // non-sending SENDPICP with bit 27 (paired format operand): kept
      0x00000001, 0x43A00000,
  };
  EXPECT_THAT(normalized_exchange_address_words(words),
              ElementsAre(0x41800003, 0x7FE00005, 0x64001ABC, 0x61A00000, 0x60040002, 0x70180000, 0x70101234,
                          0xF0200001, 0x00000000, 0xF8200000, 0x00000001, 0x43A00000));
  // Rows that differ only in addresses normalise equally.
  std::vector<std::uint32_t> moved = words;
  moved[1] = 0x7FE7FFFD;
  moved[3] = 0x61A3FFFF;
  EXPECT_EQ(normalized_exchange_address_words(moved), normalized_exchange_address_words(words));
  // A trailing SENDPICP without operand is kept as far as it goes.
  EXPECT_THAT(normalized_exchange_address_words(std::vector<std::uint32_t>{0xF0000009}),
              ElementsAre(0xF0000001));
}

TEST(SenderAddressGroupsTest, GroupsAddressWordsPerMessage) {
  const std::vector<std::uint32_t> words = {
      0x40A00004,  // delay
      0x78400001,  // send of 3 words: group 0 at offset 0
      0x70200001,  // long continuation of 2 words
      0xF0200001,  // sending SENDPICP of 2 words at word offset 5
      0x00000000,
      0x70300000,  // control continuation of 2 words
      0xF0000000,  // non-sending SENDPICP: skipped with its operand
      0x7FFFFFFF,
      0x78200005,  // paired send of 2 units: group 1
      0xF0200005,  // sending paired SENDPICP at 2 units = 16 bytes
      0x00000000, 0x43A00000,
  };
  const auto groups = sender_address_instruction_groups(words);
  ASSERT_THAT(groups, IsOk());
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_THAT((*groups)[0], ElementsAre(SenderAddressWord{1, 0}, SenderAddressWord{3, 20}));
  EXPECT_THAT((*groups)[1], ElementsAre(SenderAddressWord{8, 0}, SenderAddressWord{9, 16}));
  EXPECT_THAT(sender_address_instruction_groups(std::vector<std::uint32_t>{0xF0000001, 0, 0x78000001}),
              IsErr("exchange schedule is not encodable: SENDPICP precedes initial outgoing SEND"));
}

}  // namespace
}  // namespace zel_exchange
