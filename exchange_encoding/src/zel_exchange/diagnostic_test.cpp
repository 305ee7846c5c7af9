#include "zel_exchange/diagnostic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zel_exchange/test_support/phase.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/testing.hpp"

namespace zel_exchange::diagnostic {

using zel_exchange::encoding::ScheduledSenderRow;
using zel_exchange::encoding::TileProgramSchedule;
namespace {

using ::testing::ElementsAre;
using zel_platform::testing::HasDebug;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsOk;

TEST(DecoderTest, DecodesEveryClassWithCycleIntervals) {
  const auto single = diagnose_plan_program(std::vector<std::uint32_t>{0x43A00000}, std::nullopt);
  ASSERT_THAT(single, IsOk());
  EXPECT_THAT(*single,
              HasDebug("PlanProgramDiagnostic { instructions: [DecodedPlanInstruction { operation: Return, "
                       "row_address: None, word_index: 0, start_cycle: 0, end_cycle: 0 }], horizon: 0, "
                       "word_count: 1 }"));
  const auto delay = diagnose_plan_program(std::vector<std::uint32_t>{0x40A00004, 0x43A00000}, std::nullopt);
  ASSERT_THAT(delay, IsOk());
  EXPECT_EQ(delay->horizon, 5u);

  const auto sendpicp =
      diagnose_plan_program(std::vector<std::uint32_t>{0xF8200001, 0x64000123}, std::nullopt);
  ASSERT_THAT(sendpicp, IsOk());
  ASSERT_EQ(sendpicp->instructions.size(), 1u);
  EXPECT_THAT(
      sendpicp->instructions[0].operation,
      HasDebug(
          "Outgoing { controls: [IncomingControl { stream: Xpic, value: 6400 }, IncomingControl { "
          "stream: Pic, value: 262435 }], cycles: 2, address: 0, control: Some(1), encoding: Sendpicp }"));
  EXPECT_EQ(sendpicp->horizon, 2u);

  // Every word class once, with row addresses from a base.
  const std::vector<std::uint32_t> words = {0x41800003, 0x64044001, 0x60880002, 0x78400009,
                                            0x70204011, 0x70381234, 0x12345678, 0x43A00000};
  const auto all = diagnose_plan_program(words, 0x1000);
  ASSERT_THAT(all, IsOk());
  std::vector<std::string> forms;
  for (const auto& instruction : all->instructions) {
    forms.push_back(fmt::format("{}@{}:{}-{}", zel_platform::debug_string(instruction.operation),
                                *instruction.row_address, instruction.start_cycle, instruction.end_cycle));
  }
  EXPECT_THAT(
      forms,
      ElementsAre(
          "Sync(3)@4096:0-0", "Control(IncomingControl { stream: Xpic, value: 1 })@4100:0-18",
          "Control(IncomingControl { stream: Pic, value: 2 })@4104:18-36",
          "Outgoing { controls: [], cycles: 3, address: 1, control: Some(1), encoding: Send }@4108:36-39",
          "Outgoing { controls: [], cycles: 66, address: 2, control: Some(1), encoding: "
          "LongContinuation }@4112:39-105",
          "Outgoing { controls: [IncomingControl { stream: Pic, value: 4660 }], cycles: 2, address: "
          "4660, control: None, encoding: ControlContinuation }@4116:105-107",
          "Unknown(305419896)@4120:107-107", "Return@4124:107-107"));
}

TEST(DecoderTest, Failures) {
  EXPECT_THAT(diagnose_plan_program(std::vector<std::uint32_t>{0xF0000000}, std::nullopt),
              IsErr("exchange schedule is not encodable: truncated SENDPICP payload"));
  EXPECT_THAT(diagnose_plan_program(std::vector<std::uint32_t>{0x43A00000, 0x43A00000}, 0xFFFFFFFC),
              IsErr("exchange schedule is not encodable: diagnostic row address overflow"));
  EXPECT_THAT(diagnose_plan_program(std::vector<std::uint32_t>(8193, 0x40A7FFFF), std::nullopt),
              IsErr("exchange schedule is not encodable: diagnostic event horizon overflow"));
}

TileProgramSchedule schedule_of(std::vector<ScheduledSenderRow> senders, std::vector<ReceiveEvent> events,
                                std::uint32_t horizon) {
  TileProgramSchedule schedule;
  for (auto& row : senders) schedule.senders.push(row);
  for (auto& event : events) schedule.receive_events.push(event);
  schedule.horizon = horizon;
  return schedule;
}

TEST(ValidatorTest, AcceptsExactProgramsAndRefusesCorruptions) {
  EXPECT_THAT(validate_tile_program(0, TileProgramSchedule{}, std::vector<std::uint32_t>{}), IsOk());

  Row row{};
  row[0] = SYNC_SUPERVISOR_INSTRUCTION;
  row[1] = 0x78000001 | (9u << 21);
  row[2] = RETURN_INSTRUCTION;
  const TileProgramSchedule schedule = schedule_of({ScheduledSenderRow{row, 50, 60}},
                                                   {ReceiveEvent{20, 0x64000040, ReceiveEventKind::Source},
                                                    ReceiveEvent{54, 0x60000123, ReceiveEventKind::Pointer}},
                                                   70);
  const std::vector<std::uint32_t> good = {0x64000040 | (19u << 14),
                                           0x40A0001D,
                                           0x78000001 | (2u << 21),
                                           0x70100000 | (6u << 21) | (1u << 19) | 0x123,
                                           0x40A00009,
                                           0x43A00000};
  ASSERT_THAT(validate_tile_program(0, schedule, good), IsOk());

  const struct {
    const char* name;
    std::size_t index;
    std::uint32_t word;
    const char* reason;
  } corruptions[] = {
      {"source one cycle late", 0, 0x64000040 | (20u << 14), "encoded tile horizon mismatch"},
      {"trailing delay shorter", 4, 0x40A00008, "encoded tile horizon mismatch"},
      {"unknown word", 5, 0x12345678, "unknown encoded exchange instruction"},
      {"pointer value", 3, 0x70100000 | (6u << 21) | (1u << 19) | 0x124, "encoded incoming-control mismatch"},
      {"pointer stream", 3, 0x70100000 | (6u << 21) | 0x23, "encoded incoming-control mismatch"},
  };
  for (const auto& c : corruptions) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> words = good;
    words[c.index] = c.word;
    EXPECT_THAT(validate_tile_program(0, schedule, words),
                IsErr(fmt::format("exchange schedule is not encodable: {}", c.reason)));
  }
  // Same length, one control a cycle late (and the delay before the message a cycle shorter).
  std::vector<std::uint32_t> late = good;
  late[0] = 0x64000040 | (20u << 14);
  late[1] = 0x40A0001C;
  {
    const auto capture =
        std::make_shared<zel_platform::log::CaptureSubscriber>(zel_platform::log::Level::Debug);
    const zel_platform::log::ScopedSubscriber installed(capture);
    EXPECT_THAT(validate_tile_program(7, schedule, late),
                IsErr("exchange schedule is not encodable: encoded incoming-control mismatch"));
    const auto events =
        capture->events_with_message("encoded incoming controls differ from the phase schedule");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "zel_exchange::diagnostic");
    EXPECT_EQ(events[0].field("tile"), "7");
    EXPECT_EQ(events[0].field("first_mismatch"), "0");
    EXPECT_EQ(events[0].field("actual_len"), "2");
    EXPECT_EQ(events[0].field("actual"), "Some((21, IncomingControl { stream: Xpic, value: 64 }))");
    EXPECT_EQ(events[0].field("expected"), "Some((20, IncomingControl { stream: Xpic, value: 64 }))");
    EXPECT_EQ(
        events[0].field("expected_window"),
        "Some([(20, IncomingControl { stream: Xpic, value: 64 }), (54, IncomingControl { stream: Pic, value: "
        "291 })])");
  }
  // The message split differently but sending over other cycles.
  std::vector<std::uint32_t> shifted = good;
  shifted[1] = 0x40A0001C;  // message one cycle early ...
  shifted[4] = 0x40A0000A;  // ... and the tail one cycle longer
  EXPECT_THAT(validate_tile_program(0, schedule, shifted),
              IsErr("exchange schedule is not encodable: encoded incoming-control mismatch"));
  // An extra send where no message is scheduled.
  // An extra send where no message is scheduled, also with the invalid control 0: only a SENDPICP with
  // control 0 is known not to send.
  for (const std::uint32_t control : {1u, 0u}) {
    std::vector<std::uint32_t> extra = good;
    extra[4] = 0x78000000 | (9u << 21) | control;
    EXPECT_THAT(validate_tile_program(0, schedule, extra),
                IsErr("exchange schedule is not encodable: unexpected encoded outgoing interval"));
  }
  // A message of the schedule that is not sent.
  const TileProgramSchedule two =
      schedule_of({ScheduledSenderRow{row, 50, 60}, ScheduledSenderRow{row, 62, 72}},
                  {ReceiveEvent{20, 0x64000040, ReceiveEventKind::Source},
                   ReceiveEvent{54, 0x60000123, ReceiveEventKind::Pointer}},
                  82);
  std::vector<std::uint32_t> missing = good;
  missing[4] = 0x40A00015;
  EXPECT_THAT(validate_tile_program(0, two, missing),
              IsErr("exchange schedule is not encodable: encoded sender interval mismatch"));
}

// Damages that keep every cycle, control and send interval: the program is still not what the encoder
// writes for the schedule, and the message names the word and its index.
TEST(ValidatorTest, RefusesStructuralDamage) {
  Row row{};
  row[0] = SYNC_SUPERVISOR_INSTRUCTION;
  row[1] = 0x78000001 | (69u << 21) | (0x40u << 3);  // 70 words from address field 0x40: SEND 64 + 6
  row[2] = RETURN_INSTRUCTION;
  const TileProgramSchedule schedule =
      schedule_of({ScheduledSenderRow{row, 10, 80}, ScheduledSenderRow{row, 80, 150}},
                  {ReceiveEvent{120, 0x60000123, ReceiveEventKind::Pointer}}, 150);
  const std::uint32_t send = 0x78000001 | (63u << 21) | (0x40u << 3);
  const std::uint32_t tail = 0x70000001 | (5u << 21);  // long-send continuation of 6 words
  // The second message: a SEND of the 39 words before the control at 120, a control continuation of 1 word
  // that carries it, and the rest.
  const std::vector<std::uint32_t> good = {0x40A00009,
                                           send,
                                           tail,
                                           0x78000001 | (38u << 21) | (0x40u << 3),
                                           0x70100000 | (1u << 19) | 0x123,
                                           0x70000001 | (29u << 21),
                                           RETURN_INSTRUCTION};
  ASSERT_THAT(validate_tile_program(0, schedule, good), IsOk());

  const auto damaged = [&](auto change) {
    std::vector<std::uint32_t> words = good;
    change(words);
    return validate_tile_program(0, schedule, words);
  };
  const auto reason = [](const char* text) {
    return IsErr(fmt::format("exchange schedule is not encodable: {}", text));
  };
  EXPECT_THAT(damaged([](auto& w) { w.insert(w.begin() + 2, RETURN_INSTRUCTION); }),
              reason("encoded exchange word 0x43a00000 at index 2 returns before the end of the program"));
  EXPECT_THAT(
      damaged([](auto& w) { w.pop_back(); }),
      reason("encoded exchange word 0x73a00001 at index 5 ends the program instead of the return word"));
  EXPECT_THAT(damaged([](auto& w) { w.insert(w.begin() + 1, SYNC_SUPERVISOR_INSTRUCTION); }),
              reason("encoded exchange word 0x41800003 at index 1 is a sync word"));
  // The continuation moved before its SEND: the same cycles, in the other order.
  EXPECT_THAT(damaged([](auto& w) { std::swap(w[1], w[2]); }),
              reason("encoded exchange word 0x70a00001 at index 1 continues no SEND"));
  // The continuation of the first message turned into a SEND of the same length.
  EXPECT_THAT(damaged([&](auto& w) { w[2] = 0x78000001 | (5u << 21); }),
              reason("encoded exchange word 0x78a00001 at index 2 is a second SEND inside one message"));
  // The second message opened by a continuation right after the first.
  EXPECT_THAT(damaged([](auto& w) { w[3] = 0x70000001 | (38u << 21); }),
              reason("encoded exchange word 0x74c00001 at index 3 continues no SEND"));
  // Other source addresses and controls than the row's.
  EXPECT_THAT(
      damaged([](auto& w) { w[1] ^= 1u << 3; }),
      reason("encoded exchange word 0x7fe00209 at index 1 sends from address field 0x41 with control 1 "
             "instead of 0x40 with control 1"));
  EXPECT_THAT(
      damaged([](auto& w) { w[5] ^= 2u; }),
      reason("encoded exchange word 0x73a00003 at index 5 sends from address field 0x0 with control 3 "
             "instead of 0x0 with control 1"));
  EXPECT_THAT(
      damaged([](auto& w) { w[2] |= 1u << 3; }),
      reason("encoded exchange word 0x70a00009 at index 2 sends from address field 0x1 with control 1 "
             "instead of 0x0 with control 1"));

  // A SENDPICP inside a message sends the payload word of its cycle, from that word's address.
  const TileProgramSchedule pair_inside =
      schedule_of({ScheduledSenderRow{row, 10, 80}, ScheduledSenderRow{row, 80, 150}},
                  {ReceiveEvent{120, 0x64000640, ReceiveEventKind::Teardown},
                   ReceiveEvent{120, 0x60000123, ReceiveEventKind::Pointer}},
                  150);
  std::vector<std::uint32_t> sendpicp = good;
  sendpicp[4] = 0xF0000000 | (0x67u << 3) | 1;  // one word, the 40th of the message
  sendpicp.insert(sendpicp.begin() + 5, (0x640u << 18) | 0x123);
  ASSERT_THAT(validate_tile_program(0, pair_inside, sendpicp), IsOk());
  sendpicp[4] ^= 1u << 3;
  EXPECT_THAT(
      validate_tile_program(0, pair_inside, sendpicp),
      reason("encoded exchange word 0xf0000331 at index 4 sends from address field 0x66 with control 1 "
             "instead of 0x67 with control 1"));
}

// Every bit that the schedule fixes is checked: in the programs of random phases, a flip of any bit of any
// word is refused, but for the two fields that carry nothing: the source address field of a SENDPICP with
// control 0, which sends nothing, and bits 13..17 of a control continuation carrying an XPIC value, which lie
// outside the value. A sending SENDPICP's address field is the payload's address, and is checked.
TEST(ValidatorTest, OnlyBitsThatCarryNothingMayFlip) {
  constexpr std::uint32_t kSendpicpAddress = 0x3FFFFu << 3;
  constexpr std::uint32_t kAboveXpicValue = 0x1Fu << 13;
  zel_platform::CheckRng rng(0x57A5);
  std::size_t sending = 0;
  std::size_t controls_only = 0;
  std::size_t xpic_continuations = 0;
  for (int round = 0; round < 40; ++round) {
    const auto phase = test_support::valid_phase(rng);
    ASSERT_TRUE(phase.has_value());
    for (std::size_t tile = 0; tile < phase->programs.programs.size(); ++tile) {
      if (!phase->programs.programs[tile]) continue;
      const std::vector<std::uint32_t>& good = *phase->programs.programs[tile];
      const TileProgramSchedule& schedule = phase->builder.schedules()[tile];
      const auto decoded = validate_tile_program(tile, schedule, good);
      ASSERT_THAT(decoded, IsOk());
      for (const DecodedPlanInstruction& instruction : decoded->instructions) {
        const std::uint32_t first = good[instruction.word_index];
        std::uint32_t free = 0;
        const auto* outgoing = std::get_if<DecodedPlanOperation::Outgoing>(&instruction.operation.kind);
        if (outgoing != nullptr && outgoing->encoding == SendEncoding::Sendpicp) {
          ++(outgoing->control == 0 ? controls_only : sending);
          if (outgoing->control == 0) free = kSendpicpAddress;
        } else if (outgoing != nullptr && outgoing->encoding == SendEncoding::ControlContinuation &&
                   (first & (1u << 19)) == 0) {
          ++xpic_continuations;
          free = kAboveXpicValue;
        }
        const std::size_t length = first >= 0xF0000000u ? 2 : 1;
        for (std::size_t at = instruction.word_index; at < instruction.word_index + length; ++at) {
          for (std::uint32_t bit = 0; bit < 32; ++bit) {
            std::vector<std::uint32_t> words = good;
            words[at] ^= 1u << bit;
            const bool carries_nothing = at == instruction.word_index && (free & (1u << bit)) != 0;
            EXPECT_EQ(validate_tile_program(tile, schedule, words).has_value(), carries_nothing)
                << fmt::format("round {}, tile {}: word {:#010x} at index {}, bit {}", round, tile, good[at],
                               at, bit);
          }
        }
      }
    }
  }
  // The phases hold every kind of instruction in question (a SENDPICP that sends is the rarest).
  EXPECT_GT(sending, 0U);
  EXPECT_GT(controls_only, 0U);
  EXPECT_GT(xpic_continuations, 0U);
}

TEST(ValidatorTest, OnlySendingSendpicpsAreOutgoing) {
  const TileProgramSchedule controls_only =
      schedule_of({},
                  {ReceiveEvent{1, 0x64000640, ReceiveEventKind::Teardown},
                   ReceiveEvent{1, 0x60000123, ReceiveEventKind::Pointer}},
                  2);
  EXPECT_THAT(
      validate_tile_program(0, controls_only,
                            std::vector<std::uint32_t>{0xF0200000, (0x640u << 18) | 0x123, 0x43A00000}),
      IsOk());
  EXPECT_THAT(
      validate_tile_program(0, controls_only,
                            std::vector<std::uint32_t>{0xF0200001, (0x640u << 18) | 0x123, 0x43A00000}),
      IsErr("exchange schedule is not encodable: unexpected encoded outgoing interval"));
}

}  // namespace
}  // namespace zel_exchange::diagnostic
