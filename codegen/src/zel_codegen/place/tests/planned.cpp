// Named checks of joint placement on planned programs: small graphs planned, expanded onto tiles, projected
// and placed, held to rules that only a whole program exercises.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/kernel/build.hpp"
#include "zel_codegen/kernel/mod.hpp"
#include "zel_codegen/lib.hpp"
#include "zel_codegen/low/initialization.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/mid/catalogue.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/mod.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/mid/test_support/expansion.hpp"
#include "zel_codegen/place/mod.hpp"
#include "zel_codegen/tests/gemm_road.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::place {

using low::LowProgram;
using low::TileWorkRef;
using low::graph::BlockValueId;
using low::graph::TileGraph;
using mid::layout::MemoryClass;

namespace {

using low::graph::BlockOperation;
using low::graph::KernelRun;
using low::graph::KernelRunMetadata;
using mid::layout::AxisTiling;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::Padding;
using mid::layout::Precision;
using mid::layout::TensorAxis;
using mid::layout::TensorFormat;
using mid::layout::TensorTiling;
using mid::operator_::MemoryOperand;
using mid::operator_::OperandRequirement;
using zel_codegen::graph::GraphInputKind;
using zel_codegen::graph::ValueId;
using zel_platform::CheckRng;
using zel_platform::check::unwrap;

// Rows split over `tiles` tiles, row-major F16 in standard memory.
TensorFormat row_split(std::uint16_t tiles) {
  // FromEnd{2} selects the rows of a two-dimensional shape, the 8 in {8, 16}. Padding is rejected,
  // so the checks below use row counts that are multiples of the tile count.
  return TensorFormat{Precision{Precision::F16{}},
                      Layout{ElementOrder{ElementOrder::RowMajor{}},
                             TensorTiling{tiles,
                                          1,
                                          {AxisTiling{TensorAxis{TensorAxis::FromEnd{2}}, tiles, 1, 1, 1, 1,
                                                      Padding::Reject, std::nullopt}}},
                             MemoryClass::Zel21Standard}};
}

// Runs the planner with the cost model and expands the chosen program onto tiles. The result is
// shared and const, so a check that wants to alter the graph copies it first.
std::shared_ptr<const TileGraph> planned_tile_graph(const zel_codegen::graph::ComputeGraph& graph,
                                                    const mid::PipelineConfig& config) {
  const mid::MidProgram program =
      unwrap(mid::planner::lower(graph, config, estimate::cycles::Zel21CostModel{}));
  return unwrap(mid::expand_tiles(program));
}

// The placed address of `shard`; a shard without one stops the check.
std::uint32_t placed(const Placement& placement, BlockValueId shard) {
  const auto found = placement.shard_addresses.find(shard);
  if (!found) ZEL_FAIL("shard {} has no placed address", shard.value);
  return *found;
}

// Standard memory below the interleaved base, the range that place_with_offset may use for data in
// addition to interleaved memory.
constexpr AddressPair kDataRange{zel_platform::ZEL21_DATA_BASE, zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE};

}  // namespace

// An output must stay live to the end of the work list of the tile that owns it. The check makes
// the tiles' work lists unequal and reverses the output's shard list, so code that pairs the n-th
// output shard with the n-th tile gets the wrong end.
ZEL_CHECK(place::tests, output_lifetimes_follow_ownership_not_output_list_order) {
  zel_codegen::graph::ComputeGraph graph;
  const ValueId input = unwrap(graph.input("input", GraphInputKind::Host, {8, 16}));
  (void)unwrap(graph.set_outputs({unwrap(graph.gelu(input))}));
  mid::PipelineConfig config(4);
  config.set_input_format(input, row_split(4));
  const OperandRequirement inputs[] = {OperandRequirement{row_split(4), 8, 0}};
  // Replacing the candidate list with this single GeLU leaves the planner no other operator, so
  // the plan does not depend on cost estimates.
  config.operator_candidates = {mid::catalogue::OperatorCandidate{
      mid::catalogue::OperatorCandidate::Concrete{mid::catalogue::ConcreteOperatorCandidate(
          mid::operator_::MidOperator{mid::operator_::MidOperator::Gelu{}}, inputs,
          OperandRequirement{row_split(4), 8, 0})}}};
  TileGraph edited = *planned_tile_graph(graph, config);
  auto& operations = edited.body.operations;
  const auto first = std::find_if(operations.begin(), operations.end(), [](const BlockOperation& operation) {
    const auto* compute = std::get_if<BlockOperation::Compute>(&operation.value);
    return compute != nullptr && compute->tile == 0;
  });
  ZEL_ASSERT(first != operations.end(), "no kernel operation on tile 0");
  // A copy is needed because push_back can reallocate the operations and leave the iterator
  // dangling before the second append.
  const BlockOperation extra = *first;
  operations.push_back(extra);
  operations.push_back(extra);
  ZEL_ASSERT(!edited.outputs.empty(), "the graph has no output");
  // With 4 tiles listed in order 0, 1, 2, 3 the list becomes 3, 2, 1, 0, which puts tile 0's
  // shard, the one with the extra work, at the far end.
  std::reverse(edited.outputs[0].shards.begin(), edited.outputs[0].shards.end());
  const LowProgram lowered = low::initialization::project_and_reuse_padding(
      std::make_shared<TileGraph>(std::move(edited)), /*emit_checkpoints=*/false);
  const std::vector<Lifetime> lifetimes = collect_lifetimes(lowered);
  for (const BlockValueId shard : lowered.graph().outputs[0].shards) {
    const std::uint16_t t = lowered.graph().shard(shard).tile;
    // The expected end is one more than the number of work items, so a tile with 3 items keeps its
    // output live to 4. It is computed from the shard's own tile, never from its position in the
    // list.
    const auto end = static_cast<std::uint32_t>(lowered.tiles.at(t).work.size() + 1);
    ZEL_ASSERT(lifetimes.at(shard.value).last == end, "output on tile {}", t);
  }
}

// Blocks that a repeat steps through must lie at one constant stride. Here an element separation
// rule is added to the kernel runs after planning, when the recorded stride is still smaller than
// an element, and placement has to widen the stride to a whole element to satisfy both rules.
ZEL_CHECK(place::tests, repeat_stride_includes_late_bank_separation_constraints) {
  zel_codegen::graph::ComputeGraph graph;
  const ValueId carried = unwrap(graph.input("carried", GraphInputKind::Host, {8, 16}));
  std::vector<ValueId> parameters;
  for (int i = 0; i < 3; ++i)
    parameters.push_back(unwrap(graph.parameter(fmt::format("parameter.{}", i), {8, 16})));
  const auto sequence = unwrap(graph.value_sequence("parameters", parameters));
  const auto results = unwrap(graph.repeat(
      3, {carried}, {}, {sequence},
      [](zel_codegen::graph::RegionBuilder& body, const zel_codegen::graph::RepeatArguments& arguments)
          -> zel_codegen::graph::GraphResult<std::vector<ValueId>> {
        // The iterated parameter is the second operand of the add, which is why the rule added
        // below names input 1.
        auto sum = body.add(arguments.carried.at(0), arguments.iterated.at(0));
        if (!sum.has_value()) return std::unexpected(sum.error());
        return std::vector<ValueId>{*sum};
      }));
  (void)unwrap(graph.set_outputs({results.at(0)}));
  mid::PipelineConfig config(4);
  config.set_input_format(carried, row_split(4));
  for (const ValueId parameter : parameters) config.set_input_format(parameter, row_split(4));
  TileGraph edited = *planned_tile_graph(graph, config);
  std::vector<KernelRun> runs = edited.kernel_runs.records();
  for (KernelRun& run : runs) {
    // Only runs with two inputs, such as the add, have the input 1 that the new rule refers to.
    if (run.inputs.size() != 2) continue;
    // Metadata is held through a shared pointer and may serve several runs, so it is cloned and
    // the clone is changed; the run is then pointed at it.
    auto metadata = std::make_shared<KernelRunMetadata>(*run.metadata);
    metadata->requirements.distinct_elements.push_back(
        {MemoryOperand{MemoryOperand::Output{}}, MemoryOperand{MemoryOperand::Input{1}}});
    run.metadata = std::move(metadata);
  }
  // The edits were made on a separate vector of records and have no effect on the graph until they
  // are assigned back.
  edited.kernel_runs = runs;
  const LowProgram lowered = low::initialization::project_and_reuse_padding(
      std::make_shared<TileGraph>(std::move(edited)), /*emit_checkpoints=*/false);
  // The three cases steer where the blocks go. Each shard holds 2 rows of 16 F16 values, 64 bytes,
  // so a 4-byte data range is as useless as none and both force interleaved memory, while the full
  // range leaves standard memory open.
  const std::optional<AddressPair> ranges[] = {
      kDataRange, AddressPair{zel_platform::ZEL21_DATA_BASE, zel_platform::ZEL21_DATA_BASE + 4},
      std::nullopt};
  std::size_t checked = 0;
  for (const std::optional<AddressPair>& range : ranges) {
    const Placement placement = unwrap(place_with_offset(lowered, range, 0));
    for (const low::TileWorkList& list : lowered.tiles) {
      for (const TileWorkRef& item : lowered.work(list)) {
        const auto* repeat = item.get_if<TileWorkRef::Repeat>();
        if (repeat == nullptr) continue;
        for (const auto& iterated : repeat->run.iterated) {
          // This guards the premise: if the recorded stride already spanned an element, the
          // distance test below would pass without any widening.
          ZEL_ASSERT(iterated.stride_bytes < zel_platform::TILE_MEMORY_ELEMENT_SIZE,
                     "recorded stride {:#x} is already a whole element", iterated.stride_bytes);
          for (std::size_t i = 1; i < iterated.inputs.size(); ++i) {
            const std::uint32_t earlier = placed(placement, iterated.inputs[i - 1]);
            const std::uint32_t later = placed(placement, iterated.inputs[i]);
            // The element size follows from the address, not from the memory class: these are
            // standard-class blocks, but once placed above the interleaved base they must be one
            // interleaved element apart.
            const std::uint32_t expected = earlier < zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE
                                               ? zel_platform::TILE_MEMORY_ELEMENT_SIZE
                                               : zel_platform::ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE;
            // The subtraction is unsigned, so blocks in descending order wrap to a huge value and
            // fail here too.
            ZEL_ASSERT_EQ(later - earlier, expected);
          }
          ++checked;
        }
      }
    }
  }
  // Without this count, a lowering that produced no repeat items would skip every loop body and
  // pass.
  ZEL_ASSERT(checked > 0, "no iterated input was checked");
}

// Computes gelu(left + right) for random tile counts and shapes. The GeLU is the sum's only
// reader, so the sum dies there and the GeLU's output is expected at the same address on every
// tile.
ZEL_CHECK(place::tests, randomized_sequential_pointwise_values_reuse_dead_input_storage) {
  CheckRng rng(0x6c697665);
  for (int c = 0; c < 48; ++c) {
    // The top two random bits give a shift of 0 to 3, so 1, 2, 4 or 8 tiles. The row count is then
    // 1 to 8 rows for each tile, which always divides evenly.
    const auto tiles = static_cast<std::uint16_t>(1U << (rng.next_u32() >> 30));
    const std::uint32_t rows = ((rng.next_u32() >> 29) + 1) * tiles;
    zel_codegen::graph::ComputeGraph graph;
    const ValueId left = unwrap(graph.input("left", GraphInputKind::Host, {rows, 64}));
    const ValueId right = unwrap(graph.input("right", GraphInputKind::Host, {rows, 64}));
    const ValueId sum = unwrap(graph.add(left, right));
    const ValueId gelu = unwrap(graph.gelu(sum));
    (void)unwrap(graph.set_outputs({gelu}));
    mid::PipelineConfig config(tiles);
    config.set_input_format(left, row_split(tiles));
    config.set_input_format(right, row_split(tiles));
    // Only concrete candidates with row-major F16 output survive. Sum and GeLU then have the same
    // format and shape, so one's storage is large enough for the other and no format conversion is
    // needed between them.
    std::erase_if(config.operator_candidates, [](const mid::catalogue::OperatorCandidate& candidate) {
      const auto* concrete = std::get_if<mid::catalogue::OperatorCandidate::Concrete>(&candidate.value);
      if (concrete == nullptr) return true;
      const TensorFormat& output = concrete->candidate.plan.requirements.output.format;
      return !(std::holds_alternative<Precision::F16>(output.precision.value) &&
               std::holds_alternative<ElementOrder::RowMajor>(output.layout.order.value));
    });
    const mid::MidProgram program =
        unwrap(mid::planner::lower(graph, config, estimate::cycles::Zel21CostModel{}));
    // Exactly two operations are required because the code below takes operation 0 as the sum and
    // operation 1 as the GeLU; the origin tests then confirm that order.
    ZEL_ASSERT_EQ(program.operations.size(), 2U);
    const mid::MidValueId planned_sum = program.operations[0].results.at(0);
    const mid::MidValueId planned_gelu = program.operations[1].results.at(0);
    ZEL_ASSERT(program.values.at(planned_sum.value).origin == sum, "case {}: operation 0 is not the sum", c);
    ZEL_ASSERT(program.values.at(planned_gelu.value).origin == gelu, "case {}: operation 1 is not the GeLU",
               c);
    const LowProgram lowered = unwrap(mid::test_support::lower_to_tiles(program, /*emit_checkpoints=*/false));
    const Placement placement = unwrap(place_with_offset(lowered, kDataRange, 0));
    // The shard lists used below are references into this graph, so lowered has to outlive them.
    const TileGraph& tile_graph = lowered.graph();
    const auto shards_of = [&](mid::MidValueId value) -> const std::vector<BlockValueId>& {
      const auto entry =
          std::find_if(tile_graph.values.begin(), tile_graph.values.end(),
                       [&](const low::graph::ValueBlocks& blocks) { return blocks.value == value; });
      ZEL_ASSERT(entry != tile_graph.values.end(), "case {}: value {} has no shards", c, value.value);
      return entry->shards;
    };
    // Looks the shard up by its tile instead of by its index, so the comparison does not depend on
    // both values listing their shards in the same order.
    const auto address_on = [&](const std::vector<BlockValueId>& shards, std::uint16_t t) {
      const auto shard = std::find_if(shards.begin(), shards.end(),
                                      [&](BlockValueId id) { return tile_graph.shard(id).tile == t; });
      ZEL_ASSERT(shard != shards.end(), "case {}: no shard on tile {}", c, t);
      return placed(placement, *shard);
    };
    const std::vector<BlockValueId>& sum_shards = shards_of(planned_sum);
    const std::vector<BlockValueId>& gelu_shards = shards_of(planned_gelu);
    for (std::uint16_t t = 0; t < tiles; ++t) {
      ZEL_ASSERT(address_on(gelu_shards, t) == address_on(sum_shards, t), "case {} tile {}: no reuse", c, t);
    }
  }
}

// Places random matrix products and tests the result from three sides: each materialised shard has
// an address that suits its memory class, each kernel run can be materialised from those
// addresses, and operands that must be in distinct memory elements are.
ZEL_CHECK(place::tests, randomized_gemm_placement_respects_classes_and_kernel_views) {
  CheckRng rng(0x706c6163);
  for (int c = 0; c < 48; ++c) {
    const auto tiles = static_cast<std::uint16_t>(1U << (rng.next_u32() >> 30));
    const std::uint32_t rows = ((rng.next_u32() >> 29) + 1) * tiles;
    const std::uint32_t columns = (rng.next_u32() >> 31) != 0 ? 128 : 64;
    // The offset is a multiple of 4096 from 0 to 28672, so the placement is tried from different
    // starting points.
    const std::uint32_t offset = 4096 * (rng.next_u32() >> 29);
    const zel_codegen::tests::gemm_road::PlacedGemm gemm =
        zel_codegen::tests::gemm_road::place_gemm(tiles, {rows, 64}, {64, columns}, false, offset);
    const Placement& placement = gemm.placement;
    const auto kernels = unwrap(kernel::build::KernelBuildPlan::from_program(gemm.program));

    const auto& shards = gemm.graph->shards;
    std::size_t materialized = 0;
    for (std::uint32_t id = 0; id < shards.size(); ++id) {
      if (std::holds_alternative<low::graph::ShardDefinition::Unmaterialized>(shards[id].definition.value))
        continue;
      ++materialized;
      const std::uint32_t address = placed(placement, BlockValueId(id));
      // Interleaved shards are held to the interleaved region. Standard shards only get a lower
      // bound, because they may lie in either region.
      if (shards[id].tensor_type->format.layout.memory_class == MemoryClass::Zel21Interleaved) {
        ZEL_ASSERT(address >= zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE &&
                       address < zel_platform::ZEL21_APPLICATION_MEMORY_LIMIT,
                   "case {}: interleaved shard {} at {:#x}", c, id, address);
      } else {
        ZEL_ASSERT(address >= zel_platform::ZEL21_DATA_BASE, "case {}: standard shard {} at {:#x}", c, id,
                   address);
      }
    }
    // Every materialised shard was found above, so equal counts also prove that no unmaterialised
    // shard was given an address.
    ZEL_ASSERT_EQ(materialized, placement.shard_addresses.size());

    for (const low::TileWorkList& list : gemm.program.tiles) {
      for (const low::TileWorkRef item : gemm.program.work(list)) {
        const auto* work = item.get_if<low::TileWorkRef::Kernel>();
        if (work == nullptr) continue;
        const low::graph::KernelRunRef run = work->run;
        (void)unwrap(kernel::materialize_kernel_run(run, shards, placement.shard_addresses, kernels, {}));
        for (const std::vector<MemoryOperand>& group : run.requirements().distinct_elements) {
          // (class, first element, end element) of every member shard.
          std::vector<std::tuple<MemoryClass, std::uint64_t, std::uint64_t>> members;
          const auto add = [&](BlockValueId shard) {
            const low::graph::BlockValue& value = shards[shard.index()];
            const MemoryClass memory_class = value.tensor_type->format.layout.memory_class;
            const std::uint64_t element = memory_class == MemoryClass::Zel21Interleaved
                                              ? zel_platform::ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE
                                              : zel_platform::TILE_MEMORY_ELEMENT_SIZE;
            const std::uint32_t address = placed(placement, shard);
            // A member has to start an element, otherwise its first element could also hold the
            // tail of some other shard.
            ZEL_ASSERT(address % element == 0, "case {}: shard {} at {:#x} is not on an element boundary", c,
                       shard.value, address);
            const std::uint64_t bytes = unwrap(shard_storage_bytes(value));
            const std::uint64_t end = std::min<std::uint64_t>(address + bytes, 0xFFFFFFFF);
            // The end is rounded up so that a partly used element counts as used. With element
            // size E, address 2E and E + 1 bytes, this gives 2 and 4: elements 2 and 3 are taken.
            members.emplace_back(memory_class, address / element, (end + element - 1) / element);
          };
          for (const MemoryOperand& operand : group) {
            if (const auto* input = std::get_if<MemoryOperand::Input>(&operand.value)) {
              // One input may be assembled from views of several shards, and each of these has to
              // keep clear of the other operands.
              for (const low::graph::ShardViewRef view : run.inputs.at(input->index).views) add(view.shard);
            } else {
              add(run.output.shard);
            }
          }
          for (std::size_t i = 0; i < members.size(); ++i) {
            for (std::size_t j = i + 1; j < members.size(); ++j) {
              const auto& [class_i, first_i, end_i] = members[i];
              const auto& [class_j, first_j, end_j] = members[j];
              // Element numbers of the two classes count in different units and cannot be
              // compared, so only members of one class are tested against each other. The ranges
              // are half-open: 2..4 and 4..5 do not collide.
              ZEL_ASSERT(class_i != class_j || end_i <= first_j || end_j <= first_i,
                         "case {}: two operands of one distinct-element group share a memory element", c);
            }
          }
        }
      }
    }
  }
}

}  // namespace zel_codegen::place
