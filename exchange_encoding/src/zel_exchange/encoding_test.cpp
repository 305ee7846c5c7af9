#include "zel_exchange/encoding.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zel_exchange/diagnostic.hpp"
#include "zel_platform/testing.hpp"

namespace zel_exchange::encoding {

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsOk;

constexpr std::uint32_t kPicPointer = 0x60000000 | 0x123;  // receive pointer to 0x48c
constexpr std::uint32_t kXpicSource = 0x64000000 | 0x40;   // source: physical tile 64
constexpr std::uint32_t kXpicTeardown = 0x64000640;

ReceiveEvent pointer(std::uint32_t cycle) {
  return {cycle, kPicPointer, ReceiveEventKind::Pointer};
}
ReceiveEvent source(std::uint32_t cycle) {
  return {cycle, kXpicSource, ReceiveEventKind::Source};
}
ReceiveEvent teardown(std::uint32_t cycle) {
  return {cycle, kXpicTeardown, ReceiveEventKind::Teardown};
}

// A sender row carrying `count` words from the source address 0x100 (in words).
ScheduledSenderRow message(std::uint32_t start, std::uint32_t count) {
  Row row{};
  row[0] = SYNC_SUPERVISOR_INSTRUCTION;
  row[1] = SEND_INSTRUCTION | ((std::min(count, 64u) - 1) << 21) | (0x100u << 3) | 1;
  std::size_t next = 2;
  if (count > 64) row[next++] = long_continuation_word(count - 64, 1);
  row[next] = RETURN_INSTRUCTION;
  return ScheduledSenderRow{row, start, start + count};
}

TileProgramSchedule schedule_of(std::vector<ScheduledSenderRow> senders, std::vector<ReceiveEvent> events,
                                std::uint32_t horizon) {
  TileProgramSchedule schedule;
  for (auto& row : senders) schedule.senders.push(row);
  for (auto& event : events) schedule.receive_events.push(event);
  schedule.horizon = horizon;
  return schedule;
}

ExchangeResult<std::vector<std::uint32_t>> encode(const TileProgramSchedule& schedule) {
  const auto encoded = schedule.encoded();
  if (!encoded) return std::unexpected(encoded.error());
  return (*encoded)->words.to_vector();
}

// Encodes and proves the words against the schedule with the validator.
std::vector<std::uint32_t> encode_valid(const TileProgramSchedule& schedule) {
  const auto words = encode(schedule);
  EXPECT_THAT(words, IsOk());
  if (!words) return {};
  EXPECT_THAT(diagnostic::validate_tile_program(0, schedule, *words), IsOk());
  return *words;
}

TEST(EncoderTest, EmptyAndDelayOnlySchedules) {
  EXPECT_THAT(encode_valid(schedule_of({}, {}, 0)), ElementsAre(RETURN_INSTRUCTION));
  EXPECT_THAT(encode_valid(schedule_of({}, {}, 0x80001)),
              ElementsAre(0x40A7FFFF, 0x40A00000, RETURN_INSTRUCTION));
}

TEST(EncoderTest, SingleControlsAdvanceAtMostTheirLimit) {
  // A PIC control advances at most 128 cycles: 72 cycles of delay first.
  EXPECT_THAT(encode_valid(schedule_of({}, {pointer(200)}, 200)),
              ElementsAre(0x40A00047, (kPicPointer & 0x6007FFFF) | (127u << 19), RETURN_INSTRUCTION));
  EXPECT_THAT(encode_valid(schedule_of({}, {pointer(100)}, 100)),
              ElementsAre((kPicPointer & 0x6007FFFF) | (99u << 19), RETURN_INSTRUCTION));
  // An XPIC control advances up to 4096.
  EXPECT_THAT(encode_valid(schedule_of({}, {source(5000)}, 5000)),
              ElementsAre(0x40A00000 | (5000 - 4096 - 1), kXpicSource | (4095u << 14), RETURN_INSTRUCTION));
}

TEST(EncoderTest, PairsBecomeAlignedSendpicps) {
  // A pair at cycle 1 on an empty stream needs no delay; its SENDPICP ends before the next group.
  const auto words = encode_valid(schedule_of({}, {source(1), pointer(1), teardown(10)}, 12));
  ASSERT_GE(words.size(), 2u);
  EXPECT_EQ(words[0], 0xF0000000u | (8u << 21));  // issued at 0, 9 cycles: ends at 9, before the teardown
  EXPECT_EQ(words[1], (kPicPointer & 0x3FFFF) | ((kXpicSource & 0x3FFF) << 18));
  EXPECT_THAT(encode(schedule_of({}, {source(0), pointer(0)}, 5)),
              IsErr("exchange schedule is not encodable: receive control at phase entry"));
  // From an even word count a pair needs an even number of delay words: two, so at least two spare cycles.
  const auto unaligned = encode(schedule_of({}, {teardown(2), pointer(2)}, 20));
  EXPECT_THAT(unaligned, IsErr("exchange schedule is not encodable: SENDPICP instruction alignment"));
  // The failure that a later offset may mend carries its code, which the retries test.
  EXPECT_TRUE(!unaligned && unaligned.error().has_failure(ScheduleFailure::InstructionAlignment));
  EXPECT_THAT(encode_valid(schedule_of({}, {teardown(3), pointer(3)}, 20)),
              ElementsAre(0x40A00000, 0x40A00000, 0xF0000000 | (17u << 21),
                          (kPicPointer & 0x3FFFF) | ((kXpicTeardown & 0x3FFF) << 18), RETURN_INSTRUCTION));
  // After one control word (odd count) a single delay word aligns it; without a spare cycle it fails.
  EXPECT_THAT(encode_valid(schedule_of({}, {source(3), teardown(10), pointer(10)}, 20)),
              ElementsAre(kXpicSource | (2u << 14), 0x40A00005, 0xF0000000 | (10u << 21),
                          (kPicPointer & 0x3FFFF) | ((kXpicTeardown & 0x3FFF) << 18), RETURN_INSTRUCTION));
  EXPECT_THAT(encode(schedule_of({}, {source(3), teardown(4), pointer(4)}, 20)),
              IsErr("exchange schedule is not encodable: SENDPICP instruction alignment"));
  // The SENDPICP of a pair stops one cycle before the next group.
  EXPECT_THAT(encode_valid(schedule_of({}, {source(3), teardown(10), pointer(10), source(12)}, 20)),
              ElementsAre(kXpicSource | (2u << 14), 0x40A00005, 0xF0000000 | (1u << 21),
                          (kPicPointer & 0x3FFFF) | ((kXpicTeardown & 0x3FFF) << 18),
                          kXpicSource | (0u << 14), 0x40A00007, RETURN_INSTRUCTION));
}

TEST(EncoderTest, IncompatibleSimultaneousControls) {
  const struct {
    std::vector<ReceiveEvent> events;
  } cases[] = {
      {{source(5), teardown(5)}},
      {{pointer(5), pointer(5)}},
      {{source(5), pointer(5), teardown(5)}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(encode(schedule_of({}, c.events, 10)),
                IsErr("exchange schedule is not encodable: incompatible simultaneous receive controls"));
  }
}

TEST(EncoderTest, MessagesWithControls) {
  // 4148 words without controls: an initial SEND of 64 and one continuation of 4084.
  EXPECT_THAT(encode_valid(schedule_of({message(0, 4148)}, {}, 4148)),
              ElementsAre(message(0, 4148).row[1], long_continuation_word(4084, 1), RETURN_INSTRUCTION));
  // 10 words from 50 to 60 with an XPIC control at 54: SEND of 3, then a continuation of 7 carrying it.
  const auto words = encode_valid(schedule_of({message(50, 10)}, {source(54)}, 60));
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0], 0x40A00031u);
  EXPECT_EQ(words[1], (message(50, 10).row[1] & ~(0x3Fu << 21)) | (2u << 21));
  EXPECT_EQ(words[2], CONTROL_CONTINUATION | (6u << 21) | (kXpicSource & 0x1FFF));
  // One cycle after the start there is no word to form the initial SEND; two cycles after there is.
  EXPECT_THAT(encode(schedule_of({message(50, 10)}, {source(51)}, 60)),
              IsErr("exchange schedule is not encodable: unencodable initial send control"));
  encode_valid(schedule_of({message(50, 10)}, {source(52)}, 60));
  // A pair inside a message becomes a sending SENDPICP at an even word index.
  const auto paired = encode_valid(schedule_of({message(50, 100)}, {teardown(80), pointer(80)}, 150));
  EXPECT_TRUE(std::any_of(paired.begin(), paired.end(), [](std::uint32_t w) { return w >= 0xF0000001u; }));
  // From word 0 the 29 words before the pair are split into 1 + 28 so that the SENDPICP starts at word 2.
  const auto split = encode_valid(schedule_of({message(0, 100)}, {teardown(30), pointer(30)}, 100));
  ASSERT_GE(split.size(), 4u);
  EXPECT_EQ(split[0], message(0, 100).row[1] & ~(0x3Fu << 21));
  EXPECT_EQ(split[1], long_continuation_word(28, 1));
  EXPECT_EQ(split[2] & 0xF0000007u, 0xF0000001u);
  EXPECT_EQ((split[2] >> 3) & 0x3FFFF, 0x100u + 29);  // the SENDPICP sends from 29 words into the payload
  // A control at the message's last cycle rides on a one-word continuation.
  encode_valid(schedule_of({message(50, 10)}, {source(60)}, 60));
  EXPECT_THAT(encode(schedule_of({message(50, 10), message(55, 10)}, {}, 70)),
              IsErr("exchange schedule is not encodable: plan delay order"));
}

TEST(EncoderTest, ResumedEncodingEqualsFreshOne) {
  TileProgramSchedule schedule =
      schedule_of({message(50, 100), message(400, 30)},
                  {source(10), teardown(20), pointer(30), source(300), pointer(320)}, 600);
  const auto first = schedule.encoded();
  ASSERT_THAT(first, IsOk());
  // Insert an event late in the stream and resume from the earlier encoding.
  TileProgramSchedule changed = schedule;
  changed.detach_encoding();
  changed.receive_events.insert(5, teardown(500));
  changed.base_receives = 5;
  const auto resumed = changed.encoded();
  ASSERT_THAT(resumed, IsOk());
  TileProgramSchedule fresh = changed;
  fresh.base.reset();
  fresh.encoding = EncodingCell{};
  const auto scratch = fresh.encoded();
  ASSERT_THAT(scratch, IsOk());
  EXPECT_EQ((*resumed)->words.to_vector(), (*scratch)->words.to_vector());
  // The resumed checkpoints start with the base's and its words share the base's first chunk.
  ASSERT_GE((*resumed)->checkpoints.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*resumed)->checkpoints[i], (*first)->checkpoints[i]);
  EXPECT_TRUE((*resumed)->words.shares_chunk_with((*first)->words, 0) || (*first)->words.size() < 128);
}

TEST(EncoderTest, CachedEncodingIsSharedByCopiesAndRacesSafely) {
  const TileProgramSchedule schedule = schedule_of({message(50, 100)}, {source(10), pointer(200)}, 300);
  std::vector<std::thread> threads;
  std::vector<const EncodedSchedule*> seen(8, nullptr);
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&schedule, &seen, t] { seen[t] = schedule.encoded().value().get(); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(seen, ::testing::Each(seen[0]));
  const TileProgramSchedule copy = schedule;
  EXPECT_EQ(copy.encoded().value().get(), seen[0]);
  // A failure stores nothing: a later call encodes again.
  TileProgramSchedule failing = schedule_of({message(50, 10)}, {source(51)}, 60);
  EXPECT_THAT(failing.encoded(),
              IsErr("exchange schedule is not encodable: unencodable initial send control"));
  EXPECT_EQ(failing.encoding.get(), nullptr);
}

ReceiveRowTiming ordinary_row() {
  ReceiveRowTiming row;
  row.events = {source(113), teardown(114), pointer(167)};
  row.source = 113;
  row.teardown = 114;
  row.pointer = 167;
  row.pointer_address = 0x48c;
  row.horizon = 173;
  return row;
}

TEST(ReceiveWindowTest, TeardownMovesToTheSourceEndAndContinuedPointersDrop) {
  const auto window = scheduled_receive_window(ordinary_row(), 1000, 20, nullptr);
  ASSERT_THAT(window, IsOk());
  EXPECT_THAT(window->events, ElementsAre(source(1113), teardown(1133), pointer(1167)));
  EXPECT_EQ(window->source_end, 1133u);
  EXPECT_EQ(window->pointer_start, 1167u);
  EXPECT_EQ(window->pointer_end, 1187u);
  EXPECT_EQ(window->horizon, 1187u);
  EXPECT_EQ(window->address, 0x48cu);

  ReceiveStreamState state;
  state.end_address = 0x48c;
  state.source_end = 900;
  state.pointer_end = 950;
  const auto continued = scheduled_receive_window(ordinary_row(), 1000, 20, &state);
  ASSERT_THAT(continued, IsOk());
  EXPECT_THAT(continued->events, ElementsAre(source(1113), teardown(1133)));

  EXPECT_THAT(scheduled_receive_window(ordinary_row(), 0xFFFFFFA0, 20, nullptr),
              IsErr("exchange schedule is not encodable: receive offset overflow"));
  ReceiveRowTiming no_pointer = ordinary_row();
  no_pointer.pointer.reset();
  EXPECT_THAT(scheduled_receive_window(no_pointer, 0, 20, nullptr),
              IsErr("exchange schedule is not encodable: receive pointer event"));
  ReceiveRowTiming no_source = ordinary_row();
  no_source.source.reset();
  EXPECT_THAT(scheduled_receive_window(no_source, 0, 20, nullptr),
              IsErr("exchange schedule is not encodable: receive source timing"));
  // 53 words move the teardown onto the pointer: a compatible pair. 54 words: still fine.
  EXPECT_THAT(scheduled_receive_window(ordinary_row(), 0, 54, nullptr), IsOk());
}

// The one rule for the events a new receive replaces (used by the commit and by the offset search).
TEST(ReceiveWindowTest, SupersededEvents) {
  ReceiveStreamState unpaired;
  unpaired.source_end = 100;
  unpaired.pointer_end = 120;
  ReceiveStreamState paired = unpaired;
  paired.paired = true;
  paired.open_paired_format = 1;
  paired.paired_format_end = 130;
  ScheduledReceiverWindow at_source_end;
  at_source_end.source_start = 100;
  ScheduledReceiverWindow later = at_source_end;
  later.source_start = 101;
  ScheduledReceiverWindow continuing = at_source_end;
  continuing.paired_continues = true;
  const ReceiveEvent paired_teardown{100, 0x64002640, ReceiveEventKind::PairedTeardown};
  const ReceiveEvent format_end{130, 0x60040000, ReceiveEventKind::PairedFormat};
  const struct {
    const char* name;
    ReceiveEvent event;
    const ReceiveStreamState& state;
    const ScheduledReceiverWindow& window;
    bool row_paired;
    bool superseded;
  } cases[] = {
      {"teardown where the next source starts", teardown(100), unpaired, at_source_end, false, true},
      {"teardown before a later source", teardown(100), unpaired, later, false, false},
      {"teardown under a paired row", teardown(100), unpaired, at_source_end, true, false},
      {"pointer at the source end", pointer(100), unpaired, at_source_end, false, false},
      {"paired teardown, format continues", paired_teardown, paired, continuing, true, true},
      {"paired teardown, format restarts", paired_teardown, paired, at_source_end, true, false},
      {"paired teardown under an unpaired row", paired_teardown, paired, continuing, false, false},
      {"format end where the format continues", format_end, paired, continuing, true, true},
      {"format end where it restarts", format_end, paired, at_source_end, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(superseded_by_window(c.event, c.state, c.window, c.row_paired), c.superseded);
  }
}

}  // namespace
}  // namespace zel_exchange::encoding
