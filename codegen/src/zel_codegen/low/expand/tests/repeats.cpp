// Self-checks of planned structured repeats expanded onto tiles: one repeat run per tile with the full count,
// stride-addressed iterated inputs and carried shards updated in the initial value's storage.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/low/expand/tests/support.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/mid/test_support/expansion.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::low::expand::tests {

using graph::ShardDefinition;
using zel_codegen::graph::GraphInputKind;
using zel_codegen::graph::ValueId;
using zel_platform::CheckRng;
using zel_platform::check::unwrap;

namespace {

// A repeat of `count` iterations carrying "carried" [rows, columns] over the parameter sequence `name`, whose
// body applies `step` to the carried and the iterated argument; planned for `tiles` tiles with every input
// row-split.
template <class Step>
LowProgram planned_repeat(std::uint16_t tiles, std::uint32_t count, std::uint32_t rows, std::uint32_t columns,
                          std::array<std::uint32_t, 2> parameter_shape, const char* name, Step step) {
  zel_codegen::graph::ComputeGraph graph;
  const ValueId carried = unwrap(graph.input("carried", GraphInputKind::Host, {rows, columns}));
  std::vector<ValueId> parameters;
  // One parameter is created per iteration, named by index: for "weight" and a count of 3 these
  // are weight.0 to weight.2, collected in the sequence "weights". The sequence length equals the
  // repeat count, so each iteration has its own element.
  for (std::uint32_t i = 0; i < count; ++i)
    parameters.push_back(unwrap(graph.parameter(fmt::format("{}.{}", name, i), parameter_shape)));
  const auto sequence = unwrap(graph.value_sequence(fmt::format("{}s", name), parameters));
  // The lists hold one carried value, nothing in the second position and one iterated sequence.
  // This is why the body reads index 0 of both argument lists and the caller reads result 0.
  const auto results = unwrap(graph.repeat(
      count, {carried}, {}, {sequence},
      [&](zel_codegen::graph::RegionBuilder& body, const zel_codegen::graph::RepeatArguments& arguments)
          -> zel_codegen::graph::GraphResult<std::vector<ValueId>> {
        auto yielded = step(body, arguments.carried.at(0), arguments.iterated.at(0));
        // A failed step is returned through the region builder, so the error surfaces at the outer
        // unwrap. On success exactly one value is yielded, matching the single carried value.
        if (!yielded.has_value()) return std::unexpected(yielded.error());
        return std::vector<ValueId>{*yielded};
      }));
  (void)unwrap(graph.set_outputs(results.at(0)));
  mid::PipelineConfig config(tiles);
  config.set_input_format(carried, row_split(tiles));
  // All parameters get the same format, so that one body can serve every iteration with nothing
  // but the address changing.
  for (const ValueId parameter : parameters) config.set_input_format(parameter, row_split(tiles));
  const mid::MidProgram program =
      unwrap(mid::planner::lower(graph, config, estimate::cycles::Zel21CostModel{}));
  return unwrap(mid::test_support::lower_to_tiles(program, config.diagnostic_checkpoints));
}

// The tile's top-level repeat runs.
std::vector<const RepeatRun*> repeat_runs(const LowProgram& lowered, const TileWorkList& list) {
  // The pointers do not own the runs, so the lowered program must outlive the returned vector.
  std::vector<const RepeatRun*> runs;
  for (const TileWorkRef& item : lowered.work(list))
    if (const auto* repeat = item.get_if<TileWorkRef::Repeat>()) runs.push_back(&repeat->run);
  return runs;
}

}  // namespace

ZEL_CHECK(low::expand::tests, randomized_repeats_remain_structured_per_tile) {
  CheckRng rng(0x7265706c);
  for (int c = 0; c < 32; ++c) {
    const auto tiles = static_cast<std::uint16_t>(1U << rng.uniform_inclusive(0U, 3U));
    const std::uint32_t count = rng.uniform_inclusive(1U, 8U);
    const std::uint32_t rows = rng.uniform_inclusive(1U, 8U) * tiles;
    // The parameter has the carried value's shape, so the addition needs no broadcast and yields
    // the shape that the next iteration takes in.
    const LowProgram lowered = planned_repeat(tiles, count, rows, 16, {rows, 16}, "parameter",
                                              [](zel_codegen::graph::RegionBuilder& body, ValueId carried,
                                                 ValueId parameter) { return body.add(carried, parameter); });
    const graph::TileGraph& tile_graph = lowered.graph();
    for (const TileWorkList& list : lowered.tiles) {
      const auto runs = repeat_runs(lowered, list);
      // A count of 8 must appear as one run with count 8, not as eight unrolled copies in the
      // tile's list.
      ZEL_ASSERT(runs.size() == 1, "case {}", c);
      const RepeatRun& run = *runs[0];
      ZEL_ASSERT_EQ(run.count, count);
      ZEL_ASSERT(!run.iterated.empty());
      // The iterated input lists one entry per iteration, although the body is expanded only once.
      ZEL_ASSERT_EQ(run.iterated[0].inputs.size(), std::size_t{count});
      ZEL_ASSERT(run.iterated[0].stride_bytes > 0);
      // The zero test comes first because it guards the modulo. A stride that is a multiple of the
      // alignment keeps every iteration aligned once the first is: with alignment 8 and stride 64
      // the offsets are 0, 64, 128 and so on.
      ZEL_ASSERT(run.iterated[0].alignment != 0 &&
                 run.iterated[0].stride_bytes % run.iterated[0].alignment == 0);
      ZEL_ASSERT(!run.carried.empty());
      const graph::RepeatCarried& carried = run.carried[0];
      // The three definitions form a chain. The argument aliases the initial value, the yielded
      // shard writes over the argument, and the result aliases the initial value again. Every
      // iteration thus updates the same storage, and no copy is needed between iterations or after
      // the last.
      ZEL_ASSERT_EQ(tile_graph.shard(carried.argument).definition,
                    (ShardDefinition{ShardDefinition::Alias{carried.initial}}));
      ZEL_ASSERT_EQ(tile_graph.shard(carried.yielded).definition,
                    (ShardDefinition{ShardDefinition::WritableAlias{carried.argument}}));
      ZEL_ASSERT_EQ(tile_graph.shard(carried.result).definition,
                    (ShardDefinition{ShardDefinition::Alias{carried.initial}}));
      // The body must hold at least one kernel, otherwise the aliases above could be right for a
      // repeat that computes nothing.
      bool kernel = false;
      for (const TileWorkRef& item : lowered.work(run.body))
        kernel = kernel || item.is<TileWorkRef::Kernel>();
      ZEL_ASSERT(kernel);
    }
  }
}

ZEL_CHECK(low::expand::tests, randomized_repeats_alias_fresh_results_after_the_last_carried_use) {
  CheckRng rng(0x696e706c);
  for (int c = 0; c < 32; ++c) {
    const auto tiles = static_cast<std::uint16_t>(1U << rng.uniform_inclusive(0U, 3U));
    const std::uint32_t count = rng.uniform_inclusive(1U, 4U);
    const std::uint32_t rows = 8 * rng.uniform_inclusive(1U, 4U) * tiles;
    // The weight is a square 64 by 64, so the product of [rows, 64] with it is again [rows, 64]. A
    // repeat needs this, as the yielded value becomes the next carried argument.
    const LowProgram lowered =
        planned_repeat(tiles, count, rows, 64, {64, 64}, "weight",
                       [](zel_codegen::graph::RegionBuilder& body, ValueId carried, ValueId weight) {
                         return body.gemm(carried, weight, zel_codegen::graph::GemmOptions{});
                       });
    const graph::TileGraph& tile_graph = lowered.graph();
    for (const TileWorkList& list : lowered.tiles) {
      const auto runs = repeat_runs(lowered, list);
      // These two checks guard the indexing below: an empty list fails the check instead of being
      // read out of range.
      ZEL_ASSERT(!runs.empty());
      ZEL_ASSERT(!runs[0]->carried.empty());
      const graph::RepeatCarried& carried = runs[0]->carried[0];
      // Unlike an elementwise addition, a matrix product reads each carried element for several
      // output elements, so its result cannot simply overwrite the argument as it is computed. The
      // yielded shard must still end up in the argument's storage.
      ZEL_ASSERT(tile_graph.shard(carried.yielded).definition ==
                     (ShardDefinition{ShardDefinition::WritableAlias{carried.argument}}),
                 "case {}", c);
    }
  }
}

}  // namespace zel_codegen::low::expand::tests
