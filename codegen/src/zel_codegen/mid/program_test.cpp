// The mid-level program model, the planning error and the configuration.
#include "zel_codegen/mid/program.hpp"

#include <memory>
#include <vector>

#include "zel_platform/testing.hpp"

namespace zel_codegen::mid {

using zel_codegen::estimate::memory::MemoryPeaks;
namespace {

using ::testing::IsEmpty;
using zel_platform::testing::HasDebug;
using zel_platform::testing::HasDisplay;

const layout::Precision kF16{layout::Precision::F16{}};

layout::TensorFormat row_format(std::uint16_t tiles) {
  return layout::TensorFormat{kF16, layout::Layout::amp_output_replicated_grid(tiles, tiles, 1)};
}

MidOperation copy_operation() {
  return MidOperation{
      graph::OperationId(2),
      {MidValueId(0)},
      {MidValueId(1)},
      MidOperationKind{MidOperationKind::Primitive{primitive::Primitive{primitive::Primitive::Copy{}}}},
      100,
      20};
}

MidOperation operator_operation(std::shared_ptr<const MidProgram> implementation) {
  const catalogue::ConcreteOperatorCandidate add = catalogue::pointwise_operator_candidate<2>(
      operator_::MidOperator{operator_::MidOperator::Add{}}, {row_format(2), row_format(2)}, row_format(2));
  return MidOperation{std::nullopt,
                      {MidValueId(0), MidValueId(1)},
                      {MidValueId(2)},
                      MidOperationKind{MidOperationKind::Operator{
                          add.plan, {std::nullopt, std::nullopt}, std::move(implementation)}},
                      0,
                      0};
}

TEST(LoweringError, DisplaysItsFixedMessages) {
  const layout::LayoutError layout_error{layout::LayoutError::EmptyTileGroup{}};
  const storage::StorageError storage_error{storage::StorageError::Overflow{}};
  struct Case {
    LoweringError error;
    const char* message;
  };
  const Case cases[] = {
      {{LoweringError::InvalidImplementation{}}, "selected operator implementation is invalid"},
      {{LoweringError::PlanningThreads{"no threads"}}, "cannot create planning worker pool: no threads"},
      {{LoweringError::Layout{layout_error}}, "layout has an empty tile group"},
      {{LoweringError::Storage{storage_error}}, "tensor storage size overflowed"},
      {{LoweringError::EmptyTileGroup{}}, "mid-level lowering requires a nonzero tile count"},
      {{LoweringError::MissingInputType{graph::ValueId(3)}},
       "no tensor type was supplied for graph input ValueId(3)"},
      {{LoweringError::MissingShape{graph::ValueId(4)}}, "graph has no stored shape for value ValueId(4)"},
      {{LoweringError::NoCandidate{graph::OperationId(7)}},
       "operation OperationId(7) has no legal format candidate"},
      {{LoweringError::InsufficientMemory{graph::OperationId(1), 1000, 200, 30, 0, 1230, 5}},
       "operation OperationId(1) has no candidate within tile SRAM (smallest rejected peak: standard 1000 "
       "bytes plus "
       "200 bytes package support, interleaved 0 bytes, total 1230 bytes including 30 bytes estimated "
       "exchange "
       "tables, contiguous-standard overflow 5 bytes)"},
      {{LoweringError::UnsupportedGemmBatching{graph::OperationId(9)}},
       "GEMM operation OperationId(9) has per-batch right operands; only weights broadcast across every "
       "batch "
       "dimension are currently supported"},
      {{LoweringError::UnknownValue{graph::ValueId(5)}},
       "internal lowering error: value ValueId(5) is unavailable"},
  };
  for (const Case& c : cases) EXPECT_THAT(c.error, HasDisplay(c.message));
  EXPECT_EQ(fmt::format("{}", cases[5].error), cases[5].message);
}

TEST(LoweringError, DebugFormNamesTheVariantAndPayload) {
  EXPECT_THAT(LoweringError{LoweringError::MissingInputType{graph::ValueId(3)}},
              HasDebug("MissingInputType(ValueId(3))"));
  EXPECT_THAT(
      (LoweringError{LoweringError::InsufficientMemory{graph::OperationId(1), 1, 2, 3, 4, 5, 6}}),
      HasDebug("InsufficientMemory { operation: OperationId(1), standard: 1, standard_reservation: 2, "
               "exchange_rows: 3, interleaved: 4, total: 5, standard_contiguous_overflow: 6 }"));
  EXPECT_THAT(
      LoweringError{LoweringError::Layout{layout::LayoutError{layout::LayoutError::EmptyTileGroup{}}}},
      HasDebug("Layout(EmptyTileGroup)"));
}

TEST(MidProgram, DefaultIsEmptyWithoutTiles) {
  const MidProgram program;
  EXPECT_EQ(program.tile_count, 0);
  EXPECT_THAT(program.values, IsEmpty());
  EXPECT_THAT(program.operations, IsEmpty());
  EXPECT_THAT(
      program,
      HasDebug("MidProgram { tile_count: 0, inputs: [], values: [], operations: [], outputs: [], "
               "estimated_cycles: 0, estimated_exchange_cycles: 0, peak_memory: MemoryPeaks { standard: 0, "
               "interleaved: 0, total: 0, exchange_rows: 0, maximum_standard_allocation: 0 } }"));
}

TEST(MidOperation, EqualityComparesEveryEstimate) {
  MidOperation other = copy_operation();
  EXPECT_EQ(copy_operation(), other);
  other.estimated_exchange_cycles = 21;
  EXPECT_NE(copy_operation(), other);
}

TEST(MidOperation, ImplementationsCompareByIdentityOrDeeply) {
  auto shared = std::make_shared<MidProgram>();
  shared->tile_count = 2;
  auto copy = std::make_shared<MidProgram>(*shared);
  auto different = std::make_shared<MidProgram>(*shared);
  different->estimated_cycles = 1;

  EXPECT_EQ(operator_operation(shared), operator_operation(shared));
  EXPECT_EQ(operator_operation(shared), operator_operation(copy));
  EXPECT_NE(operator_operation(shared), operator_operation(different));
  EXPECT_NE(operator_operation(shared), operator_operation(nullptr));
  EXPECT_EQ(operator_operation(nullptr), operator_operation(nullptr));

  // Copies share the implementation rather than copying it.
  const MidOperation original = operator_operation(shared);
  const MidOperation duplicate = original;
  EXPECT_EQ(duplicate.kind.get_if<MidOperationKind::Operator>()->implementation.get(), shared.get());
}

TEST(MidOperation, PlanAccessorsFollowTheKind) {
  EXPECT_EQ(copy_operation().operator_plan(), nullptr);
  EXPECT_EQ(copy_operation().conversion_plan(), nullptr);
  const MidOperation op = operator_operation(nullptr);
  ASSERT_NE(op.operator_plan(), nullptr);
  EXPECT_EQ(*op.operator_plan(), op.kind.get_if<MidOperationKind::Operator>()->plan);

  const operator_::OperandRequirement requirement = op.operator_plan()->requirements.output;
  const MidOperation convert{std::nullopt,
                             {MidValueId(0)},
                             {MidValueId(1)},
                             MidOperationKind{MidOperationKind::Convert{operator_::ConversionPlan{
                                 requirement, requirement, operator_::ConversionStrategy::DirectRetile}}},
                             0,
                             0};
  ASSERT_NE(convert.conversion_plan(), nullptr);
  EXPECT_EQ(convert.conversion_plan()->strategy, operator_::ConversionStrategy::DirectRetile);
  EXPECT_EQ(convert.operator_plan(), nullptr);
}

TEST(MidRepeat, DebugFormKeepsFieldOrder) {
  const MidRepeat repeat{
      3,
      1,
      1,
      {{MidValueId(4), MidValueId(5), MidValueId(6)}},
      MidRegion{{MidValueId(7), MidValueId(8), MidValueId(9)}, {}, {MidValueId(7)}, 0, {}}};
  EXPECT_THAT(repeat,
              HasDebug("MidRepeat { count: 3, carried_inputs: 1, invariant_inputs: 1, iterated_inputs: "
                       "[[MidValueId(4), MidValueId(5), MidValueId(6)]], body: MidRegion { arguments: "
                       "[MidValueId(7), MidValueId(8), MidValueId(9)], operations: [], yields: "
                       "[MidValueId(7)], estimated_cycles: 0, peak_memory: MemoryPeaks { standard: 0, "
                       "interleaved: 0, total: 0, exchange_rows: 0, maximum_standard_allocation: 0 } } }"));
}

TEST(MemoryPeaks, ContiguousOverflowIsTheExcessOverInterleavedSize) {
  EXPECT_EQ((MemoryPeaks{0, 0, 0, 0, 424880}).standard_contiguous_overflow(), 0u);
  EXPECT_EQ((MemoryPeaks{0, 0, 0, 0, 424881}).standard_contiguous_overflow(), 1u);
  EXPECT_EQ((MemoryPeaks{0, 0, 0, 0, 1000}).standard_contiguous_overflow(), 0u);
}

TEST(GemmPlanConstraint, DebugForm) {
  EXPECT_THAT(
      GemmPlanConstraint{},
      HasDebug("GemmPlanConstraint { source_operation: 0, orientation: Normal, row_partitions: 1, "
               "column_partitions: 1, inner_partitions: 1, result_row_partitions: 1, "
               "result_column_partitions: 1, output_column_block: 64, weight_memory_class: Zel21Standard, "
               "reduction_staging: Complete, local_weight_staging: Direct }"));
}

TEST(PipelineConfig, DefaultsForATileCount) {
  const PipelineConfig config(16);
  EXPECT_EQ(config.tile_count, 16);
  EXPECT_EQ(config.operator_candidates, catalogue::default_operator_candidates(16));
  EXPECT_THAT(config.gemm_plan_constraints, IsEmpty());
  EXPECT_THAT(config.input_types, IsEmpty());
  EXPECT_THAT(config.automatic_inputs, IsEmpty());
  EXPECT_EQ(config.planning_beam_width, 64u);
  EXPECT_EQ(config.packaged_finalists, 1u);
  EXPECT_EQ(config.overlapped_reduction_depth, 3u);
  EXPECT_EQ(config.standard_reservation, 49152u);
  EXPECT_EQ(config.tile_memory, 586960u);
  EXPECT_TRUE(config.shape_aware_tile_counts);
  EXPECT_FALSE(config.diagnostic_checkpoints);
  EXPECT_EQ(config.packed_output_mode, PipelineConfig::PACKED_OUTPUT_AUTOMATIC);
  EXPECT_EQ(config.dispatch_slice_mode, PipelineConfig::DISPATCH_SLICE_COMPLETE_AND_PLAN);
  EXPECT_EQ(config.attention_strategy, AttentionStrategy::Automatic);
  EXPECT_EQ(config.attention_products, AttentionProducts::Automatic);
}

TEST(PipelineConfig, ActiveTileCountsReplaceTheCatalogue) {
  const PipelineConfig base(4);
  struct Case {
    const char* name;
    std::vector<std::uint16_t> counts;
    std::vector<catalogue::OperatorCandidate> expected;
  };
  auto two_then_one = catalogue::operator_candidates_for_tile_count(2);
  const auto one = catalogue::operator_candidates_for_tile_count(1);
  two_then_one.insert(two_then_one.end(), one.begin(), one.end());
  const Case cases[] = {
      {"zero", {0}, {}},
      {"above the tile count", {5, 65535}, {}},
      {"the tile count", {4}, catalogue::operator_candidates_for_tile_count(4)},
      {"in the order listed, skipping bad counts", {2, 0, 9, 1}, two_then_one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PipelineConfig narrowed = base.with_active_tile_counts(c.counts);
    EXPECT_EQ(narrowed.operator_candidates, c.expected);
    EXPECT_FALSE(narrowed.shape_aware_tile_counts);
    EXPECT_EQ(narrowed.tile_count, 4);
  }
  PipelineConfig moved(4);
  moved.planning_beam_width = 7;
  const std::vector<std::uint16_t> counts{1};
  const PipelineConfig result = std::move(moved).with_active_tile_counts(counts);
  EXPECT_EQ(result.planning_beam_width, 7u);
  EXPECT_EQ(result.operator_candidates, one);
}

TEST(PipelineConfig, FixedAndAutomaticInputsStayDisjoint) {
  PipelineConfig config(2);
  const graph::ValueId input(0);
  config.set_automatic_input(input, kF16);
  EXPECT_EQ(config.automatic_inputs.count(input), 1u);
  config.set_input_format(input, row_format(2));
  EXPECT_EQ(config.automatic_inputs.count(input), 0u);
  EXPECT_EQ(config.input_types.at(input), row_format(2));
  config.set_automatic_input(input, layout::Precision{layout::Precision::F32{}});
  EXPECT_EQ(config.input_types.count(input), 0u);
  EXPECT_EQ(config.automatic_inputs.at(input), (layout::Precision{layout::Precision::F32{}}));
}

}  // namespace
}  // namespace zel_codegen::mid
