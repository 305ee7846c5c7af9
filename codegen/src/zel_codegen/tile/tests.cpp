// Named checks of tile-program lowering: random matrix products taken from planning to address-resolved
// tile programs, and the on-tile routine of random contiguous local copies.
#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "zel_codegen/exchange/lower.hpp"
#include "zel_codegen/kernel/build.hpp"
#include "zel_codegen/tests/gemm_road.hpp"
#include "zel_codegen/tile/mod.hpp"
#include "zel_exchange/words.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace {

using zel_codegen::ExchangeStep;
using zel_codegen::TileStep;
using zel_platform::check::unwrap;

// Both the lowering and the separate layouts start here, and each address check takes it as the
// lower bound. It is a multiple of 8, so rounding a base up to row alignment leaves it unchanged.
constexpr std::uint32_t kExchangeCodeBase = 0x4D000;

// Every exchange step of `steps`, repeat bodies included.
void collect_exchanges(const std::vector<TileStep>& steps, std::vector<const ExchangeStep*>& out) {
  // Walks depth first, so a repeat body's exchanges appear once, at the repeat's place, however
  // often the body runs. The collected pointers refer into `steps` and hold only while that vector
  // lives unchanged.
  for (const TileStep& step : steps) {
    if (const auto* exchange = std::get_if<TileStep::Exchange>(&step.value)) out.push_back(&exchange->step);
    if (const auto* repeat = std::get_if<TileStep::Repeat>(&step.value)) collect_exchanges(repeat->body, out);
  }
}

// Asserts that the `words` 32-bit words at `address` lie in [start, end).
void assert_inside(std::uint32_t address, std::size_t words, std::uint32_t start, std::uint32_t end,
                   std::uint32_t random_case, std::uint16_t tile) {
  // The length is widened to 64 bits before the sum, so a range near the top of the address space
  // cannot wrap round and pass. `end` is exclusive: three words at `end - 12` just fit.
  ZEL_ASSERT(address >= start && address + 4 * std::uint64_t{words} <= end,
             "case {} tile {}: {} words at {:#x} outside the exchange area {:#x}..{:#x}", random_case, tile,
             words, address, start, end);
}

ZEL_CHECK(tile::tests, randomized_gemms_finalize_to_address_resolved_tile_programs) {
  namespace exchange = zel_codegen::exchange;
  namespace tile = zel_codegen::tile;
  // The fixed seed makes each run draw the same cases, so a case number in a failure message can
  // be reproduced.
  zel_platform::CheckRng rng(0x74696C65);
  for (std::uint32_t random_case = 0; random_case < 32; ++random_case) {
    // Gives 1, 2, 4 or 8 tiles. The row count is then a multiple of it: 4 tiles with a draw of 3
    // make 12 rows.
    const auto tiles = static_cast<std::uint16_t>(1U << rng.uniform_inclusive(0U, 3U));
    const std::uint32_t rows = rng.uniform_inclusive(1U, 8U) * tiles;
    const std::uint32_t columns = rng.coin() ? 64 : 128;
    const zel_codegen::tests::gemm_road::PlacedGemm placed =
        zel_codegen::tests::gemm_road::place_gemm(tiles, {rows, 64}, {64, columns}, true);
    const auto kernels = unwrap(zel_codegen::kernel::build::KernelBuildPlan::from_program(placed.program));
    // Declared inside the loop, so no schedule is reused from an earlier case.
    exchange::reuse::ExchangeScheduleCache cache;
    const std::vector<exchange::PhysicalExchangePhase> phases =
        unwrap(exchange::lower_exchanges_cached(placed.program, placed.placement,
                                                zel_exchange::Topology::q500(), false, cache))
            .phases;
    // Between one and four tiles more than the product uses, so each case also reaches the branch
    // for extra tiles below.
    const auto execution = static_cast<std::uint16_t>(tiles + rng.uniform_inclusive(1U, 4U));
    const tile::TileProgramLowering lowering = unwrap(tile::TileProgramLowering::create(
        placed.program, placed.placement, phases, kernels, kExchangeCodeBase, execution, false));

    const std::uint32_t end = lowering.exchange_code_end();
    ZEL_ASSERT(end >= kExchangeCodeBase, "case {}: exchange code ends at {:#x}", random_case, end);
    // The end is that of the largest layout laid out at the real base, and every row and table lies below it.
    std::uint32_t largest = kExchangeCodeBase;
    // Recomputes the end from the layouts of all executing tiles, the extra ones included. The
    // maximum starts at the base, so if no layout reaches beyond it the lowering must report the
    // base itself.
    for (std::uint16_t t = 0; t < execution; ++t) {
      largest = std::max(largest,
                         unwrap(tile::layout_exchange_rows(phases, t, tiles, kExchangeCodeBase, false)).end);
    }
    ZEL_ASSERT_EQ(end, largest);

    for (std::uint16_t t = 0; t < execution; ++t) {
      const zel_codegen::TileProgram program = unwrap(lowering.lower_tile(t));
      // Tiles below `tiles` belong to the product and must compute something. The return-word
      // check looks at top-level steps only; exchanges inside repeat bodies are reached later, by
      // the address check.
      if (t < tiles) {
        ZEL_ASSERT(std::any_of(program.steps.begin(), program.steps.end(),
                               [](const TileStep& step) {
                                 return std::holds_alternative<TileStep::Compute>(step.value);
                               }),
                   "case {} tile {}: no compute step", random_case, t);
        for (const TileStep& step : program.steps) {
          const auto* exchange = std::get_if<TileStep::Exchange>(&step.value);
          if (exchange == nullptr) continue;
          ZEL_ASSERT(
              !exchange->step.row.empty() && exchange->step.row.back() == zel_exchange::RETURN_INSTRUCTION,
              "case {} tile {}: an exchange row without its return word", random_case, t);
        }
      } else {
        // An extra tile has no work of its own but still takes part in each phase: one step per
        // phase, each an inactive exchange. The equal count shows that no phase was dropped.
        ZEL_ASSERT(program.steps.size() == phases.size(), "case {} tile {}: {} steps for {} phases",
                   random_case, t, program.steps.size(), phases.size());
        for (const TileStep& step : program.steps) {
          const auto* exchange = std::get_if<TileStep::Exchange>(&step.value);
          ZEL_ASSERT(exchange != nullptr && !exchange->step.active,
                     "case {} tile {}: a step other than an inactive exchange", random_case, t);
        }
      }
      std::vector<const ExchangeStep*> exchanges;
      collect_exchanges(program.steps, exchanges);
      // Holds for product and extra tiles alike: the row, the value table of each repeat patch
      // and, where there is a setup patch, both its tables must lie in the area. The pointers stay
      // good because `program` lives until the end of this iteration.
      for (const ExchangeStep* step : exchanges) {
        assert_inside(step->row_address, step->row.size(), kExchangeCodeBase, end, random_case, t);
        for (const auto& patch : step->patches) {
          assert_inside(patch.address, patch.values.size(), kExchangeCodeBase, end, random_case, t);
        }
        if (step->setup_patch) {
          assert_inside(step->setup_patch->offsets_address, step->setup_patch->offsets.size(),
                        kExchangeCodeBase, end, random_case, t);
          assert_inside(step->setup_patch->values_address, step->setup_patch->values.size(),
                        kExchangeCodeBase, end, random_case, t);
        }
      }
    }
  }
}

using zel_codegen::low::copy::CopyPattern;
using zel_codegen::low::graph::BlockValueId;
using zel_codegen::low::graph::LocalCopy;
using zel_codegen::tile::local_copy_call;

ZEL_CHECK(tile::tests, randomized_local_copy_calls_respect_alignment_and_worker_counts) {
  zel_platform::CheckRng rng(0x636F7079);
  for (int random_case = 0; random_case < 1000; ++random_case) {
    // Sizes are whole words from 4 to 16384 bytes, while the offsets are 0, 2, 4 or 6. That covers
    // each two-byte alignment within eight bytes, on both sides independently.
    const std::uint32_t bytes = 4 * rng.uniform_inclusive(1U, 4096U);
    const std::uint32_t source = 2 * rng.uniform_inclusive(0U, 3U);
    const std::uint32_t destination = 2 * rng.uniform_inclusive(0U, 3U);
    const LocalCopy copy{BlockValueId{0}, source, BlockValueId{1},
                         destination,     bytes,  CopyPattern{CopyPattern::Contiguous{}}};
    const auto call = local_copy_call(copy);
    ZEL_ASSERT(call.has_value(), "random case {}", random_case);
    const std::vector<std::uint32_t>& arguments = call->arguments;
    // The arguments split the copy into blocks of 48 bytes and a rest in units of 8: 200 bytes
    // must give 4 and 1, as 4 * 48 + 8 = 200. A rest below 6 makes the split unique, and a nonzero
    // first argument keeps copies under 48 bytes away from this routine.
    if (call->symbol == "copy_u64") {
      ZEL_ASSERT_EQ(source % 8, 0U);
      ZEL_ASSERT_EQ(destination % 8, 0U);
      ZEL_ASSERT_NE(arguments[0], 0U);
      ZEL_ASSERT_EQ(48 * arguments[0] + 8 * arguments[1], bytes);
      ZEL_ASSERT(arguments[1] < 6, "random case {}", random_case);
    } else if (call->symbol == "static_copy_u32") {
      // One argument, the count in words: 12 bytes give 3. Both offsets must be word aligned.
      ZEL_ASSERT_EQ(source % 4, 0U);
      ZEL_ASSERT_EQ(destination % 4, 0U);
      ZEL_ASSERT_EQ(arguments, std::vector<std::uint32_t>{bytes / 4});
    } else {
      // Another symbol fails here, with its name in the message. Offsets need no check since the
      // cases draw even ones only; 12 bytes must give a count of 6.
      ZEL_ASSERT_EQ(std::string(call->symbol), "static_copy_u16");
      ZEL_ASSERT_EQ(arguments, std::vector<std::uint32_t>{bytes / 2});
    }
  }
}

}  // namespace
