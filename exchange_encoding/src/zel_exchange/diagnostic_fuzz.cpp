// Fuzz driver of the exchange decoder and validator (`diagnose_plan_program`, `validate_tile_program`) and of
// the word readers (`plan_event_cycles`, `sender_address_instruction_groups`,
// `normalized_exchange_address_words`) on damaged programs. Each case builds a random phase with validated
// placements, takes one active tile's encoded program and damages it one to three times: bits flipped, a
// word dropped, inserted (from every word class, or any value), moved, duplicated, or two words swapped.
// Properties:
// - no crash, no sanitizer report, every call within the case's time limit;
// - a refusal is an `ExchangeError` with a message;
// - the undamaged program validates against its schedule;
// - the validator accepts a damaged program exactly when an independent reading of its words does what the
//   schedule asks: the words are all known and hold no sync word and one return word, at the end; the
//   program lasts the schedule's horizon; its incoming controls are the schedule's, at the same cycles; and
//   its payload words are the scheduled messages' words, each sent at its cycle from its row's source address
//   plus its position, with its row's control, every message opened by a SEND and continued without a gap;
// - a decoded program spans the words given and lasts as long as the independent reading says.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zel_exchange/builder.hpp"
#include "zel_exchange/diagnostic.hpp"
#include "zel_exchange/test_support/phase.hpp"
#include "zel_exchange/words.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/fuzz.hpp"

namespace zel_exchange::diagnostic::damage_fuzz {
namespace {

using zel_exchange::encoding::ScheduledSenderRow;
using zel_exchange::encoding::TileProgramSchedule;
using zel_platform::CheckRng;

// ---------------------------------------------------------------------------------------------------------
// Independent reading of a word stream, from the word format alone.

// (cycle, stream: 0 PIC, 1 XPIC, value)
using TimedControl = std::tuple<std::uint64_t, int, std::uint32_t>;
// (cycle, source address in payload units, send control, whether a SEND opens the message there)
using PayloadWord = std::tuple<std::uint64_t, std::uint64_t, std::uint32_t, bool>;

struct Reading {
  bool well_formed = true;
  bool truncated = false;  // ends in the first word of a SENDPICP
  std::uint64_t horizon = 0;
  std::vector<TimedControl> controls;
  std::vector<PayloadWord> payload;
};

Reading read_words(std::span<const std::uint32_t> words) {
  Reading reading;
  std::uint64_t cycle = 0;
  std::uint64_t address = 0;          // of the next payload word of the open message
  std::uint32_t message_control = 0;  // of the open message
  bool sending = false;               // the instruction before sent payload
  const auto send = [&](std::uint64_t from, std::uint32_t length, std::uint32_t control, bool opens) {
    for (std::uint32_t i = 0; i < length; ++i)
      reading.payload.emplace_back(cycle + i, from + i, control, opens && i == 0);
    address = from + length;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::uint32_t w = words[i];
    bool sends = false;
    if (w == 0x43A00000u) {
      if (i + 1 != words.size()) reading.well_formed = false;
    } else if ((w & 0xFFF80000u) == 0x40A00000u) {
      cycle += (w & 0x7FFFFu) + 1;
    } else if ((w & 0xFC000000u) == 0x64000000u) {
      cycle += ((w >> 14) & 0xFFFu) + 1;
      reading.controls.emplace_back(cycle, 1, w & 0x3FFFu);
    } else if ((w & 0xFC000000u) == 0x60000000u) {
      cycle += ((w >> 19) & 0x7Fu) + 1;
      reading.controls.emplace_back(cycle, 0, w & 0x7FFFFu);
    } else if (w >= 0xF0000000u) {
      if (i + 1 == words.size()) {
        reading.well_formed = false;
        reading.truncated = true;
        break;
      }
      const std::uint32_t operand = words[++i];
      const std::uint32_t length = ((w >> 21) & 0x3Fu) + 1;
      reading.controls.emplace_back(cycle + 1, 1, operand >> 18);
      reading.controls.emplace_back(cycle + 1, 0, (operand & 0x3FFFFu) | (((w >> 27) & 1u) << 18));
      if ((w & 7u) != 0) {
        if (!sending) reading.well_formed = false;
        send((w >> 3) & 0x3FFFFu, length, w & 7u, false);
        sends = true;
      }
      cycle += length;
    } else if ((w & 0xF8100000u) == 0x70100000u) {
      const std::uint32_t length = ((w >> 21) & 0x3Fu) + 1;
      if ((w & (1u << 19)) != 0) {
        reading.controls.emplace_back(cycle + 1, 0, (w & 0x3FFFFu) | (((w >> 18) & 1u) << 18));
      } else {
        reading.controls.emplace_back(cycle + 1, 1, (w & 0x1FFFu) | (((w >> 18) & 1u) << 13));
      }
      if (!sending) reading.well_formed = false;
      send(address, length, message_control, false);
      sends = true;
      cycle += length;
    } else if ((w & 0xF8000000u) == 0x78000000u) {
      const std::uint32_t length = ((w >> 21) & 0x3Fu) + 1;
      message_control = w & 7u;
      send((w >> 3) & 0x3FFFFu, length, w & 7u, true);
      sends = true;
      cycle += length;
    } else if ((w & 0xF8100000u) == 0x70000000u) {
      const std::uint32_t length = ((w >> 21) & 0x3Fu) + (((w >> 14) & 0x3Fu) << 6) + 1;
      // Assembled continuations leave bits 3..13 clear; other values have no meaning here.
      if (!sending || ((w >> 3) & 0x7FFu) != 0) reading.well_formed = false;
      send(address, length, w & 7u, false);
      sends = true;
      cycle += length;
    } else {
      // Sync words and every other word have no place in an encoded program.
      reading.well_formed = false;
    }
    sending = sends;
  }
  if (!words.empty() && words.back() != 0x43A00000u) reading.well_formed = false;
  reading.horizon = cycle;
  std::sort(reading.controls.begin(), reading.controls.end());
  std::sort(reading.payload.begin(), reading.payload.end());
  return reading;
}

// What the schedule asks of the tile, in the same terms.
Reading scheduled(const TileProgramSchedule& schedule) {
  Reading reading;
  reading.horizon = schedule.horizon;
  for (const ReceiveEvent& event : schedule.receive_events) {
    const bool xpic = static_cast<int>(event.kind) < 4;
    reading.controls.emplace_back(event.cycle, xpic ? 1 : 0, event.word & (xpic ? 0x3FFFu : 0x7FFFFu));
  }
  for (const ScheduledSenderRow& row : schedule.senders) {
    std::uint32_t send_word = 0;
    for (const std::uint32_t word : row.row) {
      if ((word & 0xF8000000u) == 0x78000000u) {
        send_word = word;
        break;
      }
    }
    for (std::uint32_t c = row.start; c < row.end; ++c) {
      reading.payload.emplace_back(c, ((send_word >> 3) & 0x3FFFFu) + (c - row.start), send_word & 7u,
                                   c == row.start);
    }
  }
  std::sort(reading.controls.begin(), reading.controls.end());
  std::sort(reading.payload.begin(), reading.payload.end());
  return reading;
}

bool does_what_is_asked(const Reading& program, const Reading& asked) {
  return program.well_formed && program.horizon == asked.horizon && program.controls == asked.controls &&
         program.payload == asked.payload;
}

// ---------------------------------------------------------------------------------------------------------
// Damage

std::uint32_t random_word(CheckRng& rng) {
  switch (rng.uniform_inclusive(0, 10)) {
    case 0:
      return 0x43A00000u;
    case 1:
      return 0x41800000u | rng.uniform_inclusive(0U, 255U);
    case 2:
      return 0x40A00000u | rng.uniform_inclusive(0U, 0x7FFFFU);
    case 3:
      return 0x64000000u | (rng.next_u32() & 0x03FFFFFFu);
    case 4:
      return 0x60000000u | (rng.next_u32() & 0x03FFFFFFu);
    case 5:
      return 0xF0000000u | (rng.next_u32() & 0x0FFFFFFFu);
    case 6:
      return 0x70100000u | (rng.next_u32() & 0x07EFFFFFu);
    case 7:
      return 0x78000000u | (rng.next_u32() & 0x07FFFFFFu);
    case 8:
      return 0x70000000u | (rng.next_u32() & 0x07EFC007u);
    default:
      return rng.next_u32();
  }
}

void damage(CheckRng& rng, std::vector<std::uint32_t>& words) {
  const auto any = [&](std::size_t size) { return rng.uniform(std::size_t{0}, size); };
  switch (rng.uniform_inclusive(0, 5)) {
    case 0:
      if (!words.empty()) {
        std::uint32_t& word = words[any(words.size())];
        for (int flips = rng.uniform_inclusive(1, 3); flips > 0; --flips) word ^= 1u << rng.uniform(0, 32);
      }
      break;
    case 1:
      if (!words.empty()) words.erase(words.begin() + static_cast<std::ptrdiff_t>(any(words.size())));
      break;
    case 2:
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(any(words.size() + 1)), random_word(rng));
      break;
    case 3:
      if (!words.empty()) {
        const std::size_t from = any(words.size());
        const std::uint32_t word = words[from];
        words.erase(words.begin() + static_cast<std::ptrdiff_t>(from));
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(any(words.size() + 1)), word);
      }
      break;
    case 4:
      if (!words.empty()) {
        const std::uint32_t word = words[any(words.size())];
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(any(words.size() + 1)), word);
      }
      break;
    default:
      if (words.size() >= 2) {
        const std::size_t at = any(words.size() - 1);
        std::swap(words[at], words[at + 1]);
      }
  }
}

void expect_message(const ExchangeError& error) {
  EXPECT_FALSE(fmt::format("{}", error).empty()) << zel_platform::debug_string(error);
}

void one_case(CheckRng& rng) {
  const auto phase = test_support::valid_phase(rng);
  if (!phase) return;
  std::vector<std::size_t> active;
  for (std::size_t tile = 0; tile < phase->programs.programs.size(); ++tile) {
    if (phase->programs.programs[tile]) active.push_back(tile);
  }
  if (active.empty()) return;
  const std::size_t tile = rng.pick(active);
  const TileProgramSchedule& schedule = phase->builder.schedules()[tile];
  const std::vector<std::uint32_t>& good = *phase->programs.programs[tile];
  const Reading asked = scheduled(schedule);
  ASSERT_TRUE(does_what_is_asked(read_words(good), asked)) << "the reading disagrees with the encoder";
  ASSERT_TRUE(validate_tile_program(tile, schedule, good).has_value());

  std::vector<std::uint32_t> words = good;
  for (int damages = rng.uniform_inclusive(1, 3); damages > 0; --damages) damage(rng, words);
  SCOPED_TRACE(fmt::format("tile {} program {:#010x} damaged to {:#010x}", tile, fmt::join(good, " "),
                           fmt::join(words, " ")));

  const Reading reading = read_words(words);
  const auto verdict = validate_tile_program(tile, schedule, words);
  if (!verdict) expect_message(verdict.error());
  EXPECT_EQ(verdict.has_value(), does_what_is_asked(reading, asked))
      << (verdict ? std::string("accepted") : fmt::format("refused: {}", verdict.error()));

  const std::optional<std::uint32_t> base =
      rng.coin() ? std::nullopt : std::optional(rng.pick({0U, 0x4C000U, 0xFFFFFFF0U, rng.next_u32()}));
  const auto decoded = diagnose_plan_program(words, base);
  const bool decodable = !reading.truncated && reading.horizon <= 0xFFFFFFFFu;
  if (!decodable) {
    EXPECT_FALSE(decoded.has_value());
  }
  if (decoded) {
    EXPECT_EQ(decoded->word_count, words.size());
    EXPECT_EQ(decoded->horizon, reading.horizon);
    std::uint32_t covered = 0;
    for (const auto& instruction : decoded->instructions) {
      EXPECT_EQ(instruction.word_index, covered);
      covered += std::holds_alternative<DecodedPlanOperation::Outgoing>(instruction.operation.kind) &&
                         words[instruction.word_index] >= 0xF0000000u
                     ? 2
                     : 1;
    }
    EXPECT_EQ(covered, words.size());
  } else {
    expect_message(decoded.error());
  }
  if (const auto cycles = plan_event_cycles(words); cycles) {
    if (!reading.truncated) {
      EXPECT_EQ(*cycles, reading.horizon);
    }
  } else {
    expect_message(cycles.error());
  }
  if (const auto groups = sender_address_instruction_groups(words); !groups) expect_message(groups.error());
  EXPECT_EQ(normalized_exchange_address_words(words).size(), words.size());
}

TEST(ExchangeDiagnosticFuzz, DamagedPrograms) {
  const auto report = zel_platform::fuzz::run("exchange.damaged_programs", one_case,
                                              {.case_limit = std::chrono::seconds(20)});
  EXPECT_GT(report.cases, 0U);
}

}  // namespace
}  // namespace zel_exchange::diagnostic::damage_fuzz
