// Fuzz driver of the phase program builder (`earliest_transfer_offset`, its deferred form,
// `append_transfer_at`, `finish`) with random transfers, with and without a validation work budget. Each case
// draws a random phase; its transfers are placed at their validated earliest offset, or now and then at the
// deferred offset without the proof (which may leave a tile that no longer encodes), from the transfer's
// ready cycle or from a lower bound far past every schedule or near 2^32. Properties:
// - no crash, no sanitizer report, every search within the case's time limit (the search ends on every
//   input);
// - a refusal is an `ExchangeError` with a message, and it carries the alignment code exactly when its
//   text is the alignment failure's (the retries test the code);
// - a validated offset is at least the lower bound and at least the deferred offset, its trial encodes,
//   searching again from it finds it without charging the budget again, and it commits with the timing
//   `transfer_timing_at` gives; the budget never grows;
// - the offset is the one the search's definition gives: stepping from the lower bound over the rule-based
//   candidates and trying each (up to 200 trials), the first that encodes is the offset found, no tried
//   offset below a found one encodes, and an error other than an alignment failure is the search's error
//   (where no offset up to the last one aligns, the search's refusal is the alignment failure or running out
//   of offsets);
// - `finish`, which encodes tiles side by side, answers as a walk in tile order does (the first failing
//   tile's error);
// - after validated placements only, `finish` succeeds and every program validates; the incremental
//   encoding of every tile equals its encoding from nothing.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zel_exchange/builder.hpp"
#include "zel_exchange/diagnostic.hpp"
#include "zel_exchange/test_support/phase.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/fuzz.hpp"

namespace zel_exchange::builder_fuzz {
namespace {

using zel_platform::CheckRng;

constexpr int kModelTrials = 200;

struct Search {
  std::uint16_t sender;
  std::span<const std::uint16_t> borrowed;
  std::span<const std::uint16_t> receivers;
  const PreparedTransfer& prepared;
  std::uint32_t words;
};

void expect_message(const ExchangeError& error) {
  EXPECT_FALSE(fmt::format("{}", error).empty()) << zel_platform::debug_string(error);
  EXPECT_EQ(error.has_failure(ScheduleFailure::InstructionAlignment),
            error.has_reason("SENDPICP instruction alignment"))
      << zel_platform::debug_string(error);
}

// The search by its definition: the rule-based candidate from the bound, proved by a trial, the next bound
// one past a candidate whose trial fails to align. None when the trials run out first.
std::optional<ExchangeResult<std::uint32_t>> stepped_search(const PhaseProgramBuilder& builder,
                                                            const Search& search, std::uint32_t bound,
                                                            std::vector<std::uint32_t>& failed) {
  for (int trial = 0; trial < kModelTrials; ++trial) {
    const auto candidate = builder.earliest_transfer_offset_deferred(
        search.sender, search.borrowed, search.receivers, search.prepared, search.words, bound);
    if (!candidate) return std::unexpected(candidate.error());
    const auto trial_result = builder.prepare_transfer_at(search.sender, search.receivers, search.prepared,
                                                          *candidate, search.words, true);
    if (trial_result) return *candidate;
    expect_message(trial_result.error());
    if (!trial_result.error().has_reason("SENDPICP instruction alignment")) {
      return std::unexpected(trial_result.error());
    }
    failed.push_back(*candidate);
    // The offsets run out: no offset encodes, for the reason every trial gave.
    if (*candidate == 0xFFFFFFFFu) return std::unexpected(trial_result.error());
    bound = *candidate + 1;
  }
  return std::nullopt;
}

// `finish` by its definition: every tile with events encoded and validated in tile order, the first failing
// tile's error the answer. `finish` encodes the tiles side by side and must give the same.
ExchangeResult<PhasePrograms> finished_in_tile_order(const PhaseProgramBuilder& builder) {
  PhasePrograms result;
  for (std::size_t tile = 0; tile < builder.schedules().size(); ++tile) {
    const auto& schedule = builder.schedules()[tile];
    result.tile_event_cycles.push_back(schedule.horizon);
    result.event_cycles = std::max(result.event_cycles, schedule.horizon);
    if (schedule.horizon == 0) {
      result.programs.emplace_back(std::nullopt);
      continue;
    }
    const auto encoded = schedule.encoded();
    if (!encoded) return std::unexpected(encoded.error());
    std::vector<std::uint32_t> words = (*encoded)->words.to_vector();
    if (auto valid = diagnostic::validate_tile_program(tile, schedule, words); !valid)
      return std::unexpected(valid.error());
    result.programs.emplace_back(std::move(words));
  }
  return result;
}

std::uint32_t draw_bound(CheckRng& rng, const PhaseProgramBuilder& builder, std::uint32_t ready) {
  switch (rng.uniform_inclusive(0, 9)) {
    case 0:
      // Past every schedule by more than a control's advance, where only delay words grow.
      return builder.event_cycles() + 8192 + rng.uniform_inclusive(0U, 1U << 21);
    case 1:
      return 0xFFFFFFFFu - rng.uniform_inclusive(0U, 20000U);
    default:
      return ready;
  }
}

std::string describe(const ExchangeResult<std::uint32_t>& result) {
  return result ? fmt::format("offset {}", *result) : zel_platform::debug_string(result.error());
}

// Whether the search's answer is the stepped one. Where stepping ran out of offsets after alignment failures,
// no offset aligns, and the search may say so either way: by the alignment failure or by running out.
bool same_answer(const ExchangeResult<std::uint32_t>& stepped, const ExchangeResult<std::uint32_t>& search,
                 std::span<const std::uint32_t> failed) {
  if (describe(stepped) == describe(search)) return true;
  const bool ran_out =
      !failed.empty() &&
      (failed.back() == 0xFFFFFFFFu || (!stepped && stepped.error().has_reason("receive offset overflow")));
  return ran_out && !stepped && !search &&
         (search.error().has_reason("SENDPICP instruction alignment") ||
          search.error().has_reason("receive offset overflow"));
}

void one_case(CheckRng& rng) {
  const test_support::RandomPhase random = test_support::random_phase(rng);
  const std::optional<std::uint64_t> budget =
      rng.coin() ? std::nullopt
                 : std::optional<std::uint64_t>(rng.coin() ? rng.uniform_inclusive<std::uint64_t>(0, 200)
                                                           : std::uint64_t{1} << 40);
  PhaseProgramBuilder builder = budget ? PhaseProgramBuilder(random.tiles).with_validation_budget(*budget)
                                       : PhaseProgramBuilder(random.tiles);
  bool all_validated = true;
  for (const auto& [transfer, ready] : random.transfers) {
    const auto plan = test_support::assemble(transfer);
    if (!plan) {
      expect_message(plan.error());
      continue;
    }
    const auto prepared = plan->prepare();
    if (!prepared) {
      expect_message(prepared.error());
      continue;
    }
    const auto borrowed = test_support::borrowed_of(transfer);
    const Search search{transfer.sender, borrowed, transfer.receivers, *prepared, transfer.words};
    const std::uint32_t bound = draw_bound(rng, builder, ready);
    SCOPED_TRACE(fmt::format("sender {} receivers {} words {} paired {} bound {}", transfer.sender,
                             zel_platform::debug_string(transfer.receivers), transfer.words, transfer.paired,
                             bound));
    const auto deferred = builder.earliest_transfer_offset_deferred(
        transfer.sender, borrowed, transfer.receivers, *prepared, transfer.words, bound);
    if (rng.uniform_inclusive(0, 4) == 0) {
      // Committed without the proof.
      if (!deferred) {
        expect_message(deferred.error());
        continue;
      }
      const auto committed = builder.append_transfer_at(transfer.sender, borrowed, transfer.receivers,
                                                        *prepared, *deferred, transfer.words);
      if (!committed) expect_message(committed.error());
      all_validated = false;
      continue;
    }

    const auto before = builder.remaining_budget();
    const auto offset = builder.earliest_transfer_offset(transfer.sender, borrowed, transfer.receivers,
                                                         *prepared, transfer.words, bound);
    const auto after = builder.remaining_budget();
    if (before) {
      EXPECT_LE(*after, *before);
    }
    std::vector<std::uint32_t> failed;
    const auto stepped = stepped_search(builder, search, bound, failed);
    if (!offset) {
      expect_message(offset.error());
      if (std::holds_alternative<ExchangeError::ValidationBudgetExceeded>(offset.error().kind)) continue;
      if (stepped) {
        EXPECT_TRUE(same_answer(*stepped, offset, failed))
            << "stepping found another answer: " << describe(*stepped) << " against " << describe(offset);
      }
      continue;
    }
    EXPECT_GE(*offset, bound);
    if (deferred) {
      EXPECT_GE(*offset, *deferred);
    }
    for (const std::uint32_t tried : failed) {
      if (tried < *offset) continue;
      EXPECT_GT(tried, *offset) << "stepping found no encoding at the offset the search found";
    }
    if (stepped) {
      EXPECT_EQ(describe(*stepped), describe(offset)) << "stepping found another answer";
    }
    EXPECT_TRUE(builder
                    .prepare_transfer_at(transfer.sender, transfer.receivers, *prepared, *offset,
                                         transfer.words, true)
                    .has_value());
    EXPECT_EQ(describe(builder.earliest_transfer_offset(transfer.sender, borrowed, transfer.receivers,
                                                        *prepared, transfer.words, *offset)),
              describe(offset));
    EXPECT_EQ(builder.remaining_budget(), after);
    const auto timing =
        builder.transfer_timing_at(transfer.sender, transfer.receivers, *prepared, *offset, transfer.words);
    ASSERT_TRUE(timing.has_value());
    EXPECT_EQ(builder.append_transfer_at(transfer.sender, borrowed, transfer.receivers, *prepared, *offset,
                                         transfer.words),
              timing);
  }

  test_support::expect_incremental_equals_scratch(builder);
  const auto programs = builder.finish();
  const auto reference = finished_in_tile_order(builder);
  EXPECT_EQ(programs.has_value(), reference.has_value());
  if (programs && reference) {
    EXPECT_EQ(*programs, *reference);
  } else if (!programs && !reference) {
    EXPECT_EQ(fmt::format("{}", programs.error()), fmt::format("{}", reference.error()));
  }
  if (!programs) {
    expect_message(programs.error());
    EXPECT_FALSE(all_validated) << fmt::format("{}", programs.error());
    return;
  }
  for (std::size_t tile = 0; tile < programs->programs.size(); ++tile) {
    if (!programs->programs[tile]) continue;
    EXPECT_TRUE(diagnostic::validate_tile_program(tile, builder.schedules()[tile], *programs->programs[tile])
                    .has_value());
  }
}

TEST(PhaseBuilderFuzz, RandomTransfers) {
  const auto report =
      zel_platform::fuzz::run("exchange.phase_builder", one_case, {.case_limit = std::chrono::seconds(30)});
  EXPECT_GT(report.cases, 0U);
}

// Cases the driver found: a transfer from (or to) a tile whose schedule goes on near the last cycle, where a
// pair of controls aligns or not by the parity of the delay words in front of it. The search stepped one
// offset at a time through the hundreds of thousands of offsets before the parity changes.
TEST(PhaseBuilderFuzz, FarSchedulesAreSearchedWithinTheTimeLimit) {
  const auto report =
      zel_platform::fuzz::run("exchange.phase_builder.far",
                              [](CheckRng&) {
                                for (const std::uint64_t seed : {0x6186ade82d1ab755u, 0xaf7e2cb2c8920d43u}) {
                                  CheckRng rng(seed);
                                  one_case(rng);
                                }
                              },
                              {.case_limit = std::chrono::seconds(120), .max_cases = 1});
  EXPECT_EQ(report.cases, 1U);
}

}  // namespace
}  // namespace zel_exchange::builder_fuzz
