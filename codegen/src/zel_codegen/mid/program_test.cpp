// The mid-level program model, the planning error and the configuration.
#include "zel_codegen/mid/program.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zel_platform/testing.hpp"

namespace zel_codegen::mid {

using zel_codegen::estimate::memory::MemoryPeaks;
namespace {

using ::testing::IsEmpty;
using zel_platform::testing::HasDebug;
using zel_platform::testing::HasDisplay;

// Half precision shared by the formats and automatic inputs of these tests. The 8-bit scale cases
// have to replace it with `F8F143`, which carries the exponent they check.
const layout::Precision kF16{layout::Precision::F16{}};

// One argument gives the first two parameters of the grid, so `row_format(2)` asks for a 2, 2, 1
// grid. The tests use the result for equality and for building a plan; it is not passed to
// `validate_planning`.
layout::TensorFormat row_format(std::uint16_t tiles) {
  return layout::TensorFormat{kF16, layout::Layout::amp_output_replicated_grid(tiles, tiles, 1)};
}

// Returns a fresh but equal operation on every call, so a test can change one field of one result
// and compare it with another call.
MidOperation copy_operation() {
  // Positional initialisation follows the field order of `MidOperation`. The last two numbers have
  // the same type, so swapping those fields would still compile: 100 is the cycle estimate and 20
  // the exchange estimate.
  return MidOperation{
      graph::OperationId(2),
      {MidValueId(0)},
      {MidValueId(1)},
      MidOperationKind{MidOperationKind::Primitive{primitive::Primitive{primitive::Primitive::Copy{}}}},
      100,
      20};
}

// Builds an operator operation in which the implementation is the one thing that varies between
// calls. Plan, inputs and estimates come out equal, so comparing two results compares their
// implementations. Null is accepted and stands for an operation without one.
MidOperation operator_operation(std::shared_ptr<const MidProgram> implementation) {
  // The template argument 2 matches the two operand formats listed. Just the plan of the candidate
  // is used below.
  const catalogue::ConcreteOperatorCandidate add = catalogue::pointwise_operator_candidate<2>(
      operator_::MidOperator{operator_::MidOperator::Add{}}, {row_format(2), row_format(2)}, row_format(2));
  // There is one deferred-input slot per operand, both empty, and no source, as for an operation
  // that belongs to no graph operation.
  return MidOperation{std::nullopt,
                      {MidValueId(0), MidValueId(1)},
                      {MidValueId(2)},
                      MidOperationKind{MidOperationKind::Operator{
                          add.plan, {std::nullopt, std::nullopt}, std::move(implementation)}},
                      0,
                      0};
}

TEST(LoweringError, DisplaysItsFixedMessages) {
  // Inner errors to be wrapped. Their text is expected as it is, without a prefix from the
  // wrapper, and this layout error reads differently from the `EmptyTileGroup` of `LoweringError`
  // itself.
  const layout::LayoutError layout_error{layout::LayoutError::EmptyTileGroup{}};
  const storage::StorageError storage_error{storage::StorageError::Overflow{}};
  struct Case {
    LoweringError error;
    const char* message;
  };
  // The memory case fills its fields by position: standard 1000, reservation 200, exchange rows
  // 30, interleaved 0, total 1230, overflow 5. The message prints them in another order. The total
  // is a stored field, not a sum made by the message, though here 1000 + 200 + 30 + 0 does give
  // 1230. The list of largest values has no place in the text.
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
      {{LoweringError::InsufficientMemory{graph::OperationId(1), 1000, 200, 30, 0, 1230, 5, {}}},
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
      {{LoweringError::InvalidConfiguration{"operator catalogue is empty"}},
       "invalid pipeline configuration: operator catalogue is empty"},
      {{LoweringError::UnsupportedOperation{graph::OperationId(7), UnsupportedFeature::CausalAttention}},
       "operation OperationId(7) is a causal attention, which is not supported"},
      {{LoweringError::UnsupportedOperation{graph::OperationId(8), UnsupportedFeature::TransposedGemm}},
       "operation OperationId(8) is a GEMM with a transposed operand, which is not supported"},
      {{LoweringError::UnsupportedOperation{graph::OperationId(2), UnsupportedFeature::OddLayerNormWidth}},
       "operation OperationId(2) is a layer normalisation over an odd feature width, which is not supported"},
  };
  for (const Case& c : cases) EXPECT_THAT(c.error, HasDisplay(c.message));
  // Checks that `fmt` prints the same text as the display matcher expects. Both sides use the same
  // index, so inserting or reordering cases cannot break this line.
  EXPECT_EQ(fmt::format("{}", cases[5].error), cases[5].message);
}

TEST(LoweringError, DebugFormNamesTheVariantAndPayload) {
  // A variant with a single payload prints in tuple form, and the name `LoweringError` does not
  // appear.
  EXPECT_THAT(LoweringError{LoweringError::MissingInputType{graph::ValueId(3)}},
              HasDebug("MissingInputType(ValueId(3))"));
  // A record variant prints its field names. The six byte counts are 1 to 6, so two swapped fields
  // would show, and the empty allocation list still prints, unlike in the display text.
  EXPECT_THAT(
      (LoweringError{LoweringError::InsufficientMemory{graph::OperationId(1), 1, 2, 3, 4, 5, 6, {}}}),
      HasDebug("InsufficientMemory { operation: OperationId(1), standard: 1, standard_reservation: 2, "
               "exchange_rows: 3, interleaved: 4, total: 5, standard_contiguous_overflow: 6, "
               "largest_values: [] }"));
  // Nesting adds one level of parentheses: the layout error contributes its variant name without
  // its type name.
  EXPECT_THAT(
      LoweringError{LoweringError::Layout{layout::LayoutError{layout::LayoutError::EmptyTileGroup{}}}},
      HasDebug("Layout(EmptyTileGroup)"));
}

TEST(MidProgram, DefaultIsEmptyWithoutTiles) {
  // Relies on the member initialisers alone, since `MidProgram` has no constructor of its own.
  const MidProgram program;
  EXPECT_EQ(program.tile_count, 0);
  EXPECT_THAT(program.values, IsEmpty());
  EXPECT_THAT(program.operations, IsEmpty());
  // The complete text also pins the field order and the five zero fields of the nested peaks,
  // which the checks above do not reach.
  EXPECT_THAT(
      program,
      HasDebug("MidProgram { tile_count: 0, inputs: [], values: [], operations: [], outputs: [], "
               "estimated_cycles: 0, estimated_exchange_cycles: 0, peak_memory: MemoryPeaks { standard: 0, "
               "interleaved: 0, total: 0, exchange_rows: 0, maximum_standard_allocation: 0 } }"));
}

TEST(MidOperation, EqualityComparesEveryEstimate) {
  MidOperation other = copy_operation();
  EXPECT_EQ(copy_operation(), other);
  // Changes the exchange estimate from 20 to 21 and leaves the cycle estimate at 100, so the two
  // operations differ in this one number. An equality that skipped it would treat differently
  // priced operations as the same.
  other.estimated_exchange_cycles = 21;
  EXPECT_NE(copy_operation(), other);
}

TEST(MidOperation, ImplementationsCompareByIdentityOrDeeply) {
  // Created through a non-const pointer so that it can be filled in first; `operator_operation`
  // then takes it as a pointer to const.
  auto shared = std::make_shared<MidProgram>();
  shared->tile_count = 2;
  // Copies the program into a new allocation: equal contents at another address, which is what
  // separates deep equality from identity.
  auto copy = std::make_shared<MidProgram>(*shared);
  auto different = std::make_shared<MidProgram>(*shared);
  // One changed estimate inside the implementation must be enough to make the two operations
  // unequal.
  different->estimated_cycles = 1;

  // In turn: the same object, an equal object elsewhere, and an object with other contents.
  EXPECT_EQ(operator_operation(shared), operator_operation(shared));
  EXPECT_EQ(operator_operation(shared), operator_operation(copy));
  EXPECT_NE(operator_operation(shared), operator_operation(different));
  // One null side makes the operations unequal without looking at any contents, while two null
  // sides count as equal.
  EXPECT_NE(operator_operation(shared), operator_operation(nullptr));
  EXPECT_EQ(operator_operation(nullptr), operator_operation(nullptr));

  // Copies share the implementation rather than copying it.
  const MidOperation original = operator_operation(shared);
  const MidOperation duplicate = original;
  // Compares addresses, because `==` would also hold if copying the operation had duplicated the
  // program.
  EXPECT_EQ(duplicate.kind.get_if<MidOperationKind::Operator>()->implementation.get(), shared.get());
}

TEST(MidOperation, PlanAccessorsFollowTheKind) {
  // A primitive operation has neither plan, so both accessors return null. Using a temporary is
  // fine here, as nothing is read through the pointer.
  EXPECT_EQ(copy_operation().operator_plan(), nullptr);
  EXPECT_EQ(copy_operation().conversion_plan(), nullptr);
  // Kept in a local because the accessor returns a raw pointer to the plan the operation holds;
  // the operation has to outlive every use of that pointer.
  const MidOperation op = operator_operation(nullptr);
  // An `ASSERT`, not an `EXPECT`, so that the test stops before the next line dereferences a null
  // pointer.
  ASSERT_NE(op.operator_plan(), nullptr);
  EXPECT_EQ(*op.operator_plan(), op.kind.get_if<MidOperationKind::Operator>()->plan);

  // Taken from the operator plan just to have a well-formed requirement. It serves as both input
  // and output of the conversion below, whose strategy is all the test reads.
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
  // The accessors exclude each other: an operation gives a plan through the one that matches its
  // kind and null through the other.
  EXPECT_EQ(convert.operator_plan(), nullptr);
}

TEST(MidRepeat, DebugFormKeepsFieldOrder) {
  // A consistent small repeat. The body has three arguments: 1 carried, 1 invariant and 1
  // iterated. The iterated entry lists three values, one per iteration of count 3. The single
  // yield feeds the single carried argument and is that argument itself, so an empty body is
  // enough.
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
  // The fifth field is the largest standard allocation, and the zeros before it keep the other
  // peaks out of the result. The boundary is inclusive: 424880 bytes give no overflow and 424881
  // give 1.
  EXPECT_EQ((MemoryPeaks{0, 0, 0, 0, 424880}).standard_contiguous_overflow(), 0u);
  EXPECT_EQ((MemoryPeaks{0, 0, 0, 0, 424881}).standard_contiguous_overflow(), 1u);
  // An allocation below the boundary must give 0. The counts are unsigned, so a plain subtraction
  // of 424880 from 1000 would wrap to a huge number.
  EXPECT_EQ((MemoryPeaks{0, 0, 0, 0, 1000}).standard_contiguous_overflow(), 0u);
}

TEST(GemmPlanConstraint, DebugForm) {
  // Defaults of 1 partition everywhere and a column block of 64 matter to the validation cases
  // below: they start from this value and set one field to zero.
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
  // Compares the candidates in order as well as by content, since the order of the catalogue
  // matters to the search.
  EXPECT_EQ(config.operator_candidates, catalogue::default_operator_candidates(16));
  EXPECT_THAT(config.gemm_plan_constraints, IsEmpty());
  EXPECT_THAT(config.input_types, IsEmpty());
  EXPECT_THAT(config.automatic_inputs, IsEmpty());
  EXPECT_EQ(config.planning_beam_width, 64u);
  EXPECT_EQ(config.packaged_finalists, 1u);
  EXPECT_EQ(config.overlapped_reduction_depth, 3u);
  // Written as numbers, not through the platform constants, so a change of either constant shows
  // up here. The default budget leaves 586960 - 49152 = 537808 bytes per tile after the
  // reservation.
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
  // The expected list is a plain concatenation. `with_active_tile_counts` drops a candidate equal
  // to the one before it, so this holds while no two neighbours are equal, the join between the
  // two catalogues included.
  two_then_one.insert(two_then_one.end(), one.begin(), one.end());
  // The accepted range is 1 to the tile count of 4, both ends included. So 0, 5, 9 and 65535 are
  // skipped and 4 is kept. When every count is skipped the catalogue ends up empty without an
  // error here; `validate_planning` is what refuses it.
  const Case cases[] = {
      {"zero", {0}, {}},
      {"above the tile count", {5, 65535}, {}},
      {"the tile count", {4}, catalogue::operator_candidates_for_tile_count(4)},
      {"in the order listed, skipping bad counts", {2, 0, 9, 1}, two_then_one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the const overload, which leaves `base` as it was, so the next case starts from the
    // full catalogue again.
    const PipelineConfig narrowed = base.with_active_tile_counts(c.counts);
    EXPECT_EQ(narrowed.operator_candidates, c.expected);
    EXPECT_FALSE(narrowed.shape_aware_tile_counts);
    // The counts narrow the catalogue alone; the program is still planned for 4 tiles.
    EXPECT_EQ(narrowed.tile_count, 4);
  }
  PipelineConfig moved(4);
  // Differs from the default of 64, so the check on the result shows that the rvalue overload
  // carries the other fields over.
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
  // Runs while the input is still automatic, so this call has to remove that entry as well as
  // store the format. An input left in both maps would have two conflicting sources for its
  // layout.
  config.set_input_format(input, row_format(2));
  EXPECT_EQ(config.automatic_inputs.count(input), 0u);
  EXPECT_EQ(config.input_types.at(input), row_format(2));
  // The way back, with another precision than at first, so the final check cannot be met by the
  // earlier half-precision entry.
  config.set_automatic_input(input, layout::Precision{layout::Precision::F32{}});
  EXPECT_EQ(config.input_types.count(input), 0u);
  EXPECT_EQ(config.automatic_inputs.at(input), (layout::Precision{layout::Precision::F32{}}));
}

// A GEMM of a [4, 32] host input and a [32, 16] parameter, and a scalar input that nothing reads, planned
// on 4 tiles with every input automatic in half precision.
struct Validated {
  // Must stay the first member: the initialisers below run in declaration order and call into the
  // graph.
  graph::ComputeGraph graph;
  // Creation order fixes the ids that the expected messages name: `x` is value 0, `w` 1, `scalar`
  // 2 and the GEMM result `y` 3. Adding an input in between would shift them.
  graph::ValueId x = graph.input("x", graph::GraphInputKind::Host, {4, 32}).value();
  graph::ValueId w = graph.input("w", graph::GraphInputKind::Parameter, {32, 16}).value();
  graph::ValueId scalar = graph.input("s", graph::GraphInputKind::Host, {}).value();
  // The graph's one operation, hence operation 0 in the constraint messages. The inner dimensions
  // agree: [4, 32] times [32, 16].
  graph::ValueId y = graph.gemm(x, w, {}).value();
  PipelineConfig config{4};
  Validated() {
    // `y` is left out because it is computed, and a precision for a value that is no graph input
    // is refused.
    for (const graph::ValueId input : {x, w, scalar}) config.set_automatic_input(input, kF16);
  }
  [[nodiscard]] graph::OperationId gemm() const { return graph.operations().at(0).id; }
};

// A row-major format that cuts one axis into as many parts as there are tiles. Axes count from 1
// at the end, so for the [4, 32] input `from_end(2)` with 4 tiles gives each tile one row, while
// `from_end(3)` names an axis that does not exist.
layout::TensorFormat cut_along(layout::TensorAxis axis, std::uint16_t tiles) {
  return layout::TensorFormat{
      kF16, layout::Layout{layout::ElementOrder{layout::ElementOrder::RowMajor{}},
                           layout::TensorTiling{
                               tiles, 1, {layout::AxisTiling::simple({.axis = axis, .partitions = tiles})}},
                           layout::MemoryClass::Zel21Standard}};
}

TEST(PipelineConfig, ConfigurationsThatCannotWorkAreRefusedBeforePlanning) {
  struct Case {
    const char* name;
    // Applied to a new fixture that is valid as it stands, so the change made here is the sole
    // reason for a refusal.
    std::function<void(Validated&)> change;
    std::optional<std::string> error;  // the display text, none when valid
  };
  // Adds the prefix of `InvalidConfiguration`. The case without tiles does not use it, as a zero
  // tile count is reported as `EmptyTileGroup`.
  const auto reason = [](std::string text) { return "invalid pipeline configuration: " + text; };
  // Several cases sit right at a limit. A budget of 2^40 bytes is valid because planning caps it,
  // while 1473 tiles is one more than the topology has. A reservation of `UINT64_MAX` must be
  // refused without wrapping round in a sum. The enum cases cast 200 to a switch to get a value
  // outside its names.
  const std::vector<Case> cases{
      {"valid", [](Validated&) {}, std::nullopt},
      {"budget above the cap", [](Validated& v) { v.config.tile_memory = std::uint64_t{1} << 40; },
       std::nullopt},
      {"fixed format that fits",
       [](Validated& v) { v.config.set_input_format(v.x, cut_along(layout::TensorAxis::from_end(2), 4)); },
       std::nullopt},
      {"no tiles", [](Validated& v) { v.config.tile_count = 0; },
       "mid-level lowering requires a nonzero tile count"},
      {"more tiles than the topology", [](Validated& v) { v.config.tile_count = 1473; },
       reason("tile count 1473 exceeds the 1472 tiles of the topology")},
      {"the largest tile count", [](Validated& v) { v.config.tile_count = 65535; },
       reason("tile count 65535 exceeds the 1472 tiles of the topology")},
      {"no tile memory", [](Validated& v) { v.config.tile_memory = 0; },
       reason("tile memory budget is 0 bytes")},
      {"reservation beyond the budget", [](Validated& v) { v.config.tile_memory = 4096; },
       reason("standard reservation of 49152 bytes leaves nothing of the tile memory budget of 4096 bytes")},
      {"reservation equal to the budget",
       [](Validated& v) {
         // Budget and reservation are equal, so 0 bytes remain. A budget of 1 passes the check for
         // an empty budget, which leaves the reservation check to refuse it.
         v.config.tile_memory = 1;
         v.config.standard_reservation = 1;
       },
       reason("standard reservation of 1 bytes leaves nothing of the tile memory budget of 1 bytes")},
      {"largest reservation", [](Validated& v) { v.config.standard_reservation = UINT64_MAX; },
       reason("standard reservation of 18446744073709551615 bytes leaves nothing of the tile memory budget "
              "of 586960 bytes")},
      {"empty catalogue", [](Validated& v) { v.config.operator_candidates.clear(); },
       reason("operator catalogue is empty")},
      {"packed output mode", [](Validated& v) { v.config.packed_output_mode = 7; },
       reason("packed output mode 7 is none of 0 (automatic), 1 (off) and 2 (only)")},
      {"dispatch slice mode", [](Validated& v) { v.config.dispatch_slice_mode = 9; },
       reason("dispatch slice mode 9 is none of 0, 1 and 2")},
      {"attention strategy", [](Validated& v) { v.config.attention_strategy = AttentionStrategy{200}; },
       reason("attention strategy 200 is none of Automatic, Flash and Materialized")},
      {"attention products", [](Validated& v) { v.config.attention_products = AttentionProducts{200}; },
       reason("attention products 200 is none of Automatic, SharedRows, QkOnly, PvOnly and Independent")},
      {"GEMM constraint with no row partitions",
       [](Validated& v) {
         GemmPlanConstraint constraint;
         constraint.source_operation = v.gemm().value;
         constraint.row_partitions = 0;
         v.config.gemm_plan_constraints.push_back(constraint);
       },
       reason("GEMM plan constraint of OperationId(0) has 0 row partitions")},
      {"GEMM constraint with no result column partitions",
       [](Validated& v) {
         GemmPlanConstraint constraint;
         constraint.source_operation = v.gemm().value;
         constraint.result_column_partitions = 0;
         v.config.gemm_plan_constraints.push_back(constraint);
       },
       reason("GEMM plan constraint of OperationId(0) has 0 result column partitions")},
      {"GEMM constraint with no output column block",
       [](Validated& v) {
         GemmPlanConstraint constraint;
         constraint.source_operation = v.gemm().value;
         constraint.output_column_block = 0;
         v.config.gemm_plan_constraints.push_back(constraint);
       },
       reason("GEMM plan constraint of OperationId(0) has an output column block of 0")},
      {"GEMM constraint of no GEMM",
       [](Validated& v) {
         GemmPlanConstraint constraint;
         // The graph has one operation, so 99 lies past its end. It must come back as an error and
         // not be used as an index unchecked.
         constraint.source_operation = 99;
         v.config.gemm_plan_constraints.push_back(constraint);
       },
       reason("GEMM plan constraint names OperationId(99), which is no GEMM of the graph")},
      {"format of a value that is no input",
       [](Validated& v) { v.config.input_types.emplace(v.y, cut_along(layout::TensorAxis::from_end(2), 4)); },
       reason("format given for ValueId(3), which is no graph input")},
      {"precision of a value that is no input",
       [](Validated& v) { v.config.automatic_inputs.emplace(v.y, kF16); },
       reason("precision given for ValueId(3), which is no graph input")},
      {"8-bit scale of an automatic input",
       [](Validated& v) {
         // Tests the lower side of the range -32..=31 through the automatic inputs; the next case
         // tests the upper side through the fixed formats.
         v.config.set_automatic_input(v.x, layout::Precision{layout::Precision::F8F143{-128}});
       },
       reason("8-bit scale exponent -128 of graph input ValueId(0) is outside -32..=31")},
      {"8-bit scale of a fixed input",
       [](Validated& v) {
         // The format fits the shape and the 4 tiles, which leaves the exponent 32, one above the
         // limit, as the only fault.
         layout::TensorFormat format = cut_along(layout::TensorAxis::from_end(2), 4);
         format.precision = layout::Precision{layout::Precision::F8F143{32}};
         v.config.set_input_format(v.x, format);
       },
       reason("8-bit scale exponent 32 of graph input ValueId(0) is outside -32..=31")},
      {"fixed format naming an axis the input lacks",
       [](Validated& v) { v.config.set_input_format(v.x, cut_along(layout::TensorAxis::from_end(3), 4)); },
       reason("format of graph input ValueId(0) does not fit its shape [4, 32]: axis FromEnd(3) is outside "
              "rank 2")},
      {"fixed format of an unread scalar naming an axis",
       [](Validated& v) {
         // One tile is within the planned 4, so the missing axis is what fails. No operation reads
         // the scalar, yet its format is still checked.
         v.config.set_input_format(v.scalar, cut_along(layout::TensorAxis::from_end(1), 1));
       },
       reason(
           "format of graph input ValueId(2) does not fit its shape []: axis FromEnd(1) is outside rank 0")},
      {"fixed format on more tiles than planned",
       [](Validated& v) { v.config.set_input_format(v.x, cut_along(layout::TensorAxis::from_end(2), 8)); },
       reason(
           "format of graph input ValueId(0) does not fit its shape [4, 32]: layout requires 8 tiles but the "
           "graph has 4")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case so that changes do not add up.
    Validated v;
    c.change(v);
    const auto result = validate_planning(v.graph, v.config);
    if (!c.error) {
      // The streamed part is evaluated only when the expectation fails, so `error()` is not called
      // on a result that holds a value.
      EXPECT_TRUE(result.has_value()) << zel_platform::display_string(result.error());
    } else {
      EXPECT_THAT(result, zel_platform::testing::IsErr(*c.error));
    }
  }
}

// A fixed block-major format of a half-precision [128, 48] input that a GeLU reads, on 32 tiles: shards of
// `row_block` rows and 64 columns (48 and 16 of padding) on 128 / `row_block` row parts. The order keeps
// whole packets of 16 half-precision rows in a block, so a row block of 4 or 8 leaves shards that no kernel
// or copy can address: refused here, naming the input, not at the end of the road. Row block 16 reaches tile
// code.
TEST(PipelineConfig, BlockMajorInputFormatsMustLayOutTheirShards) {
  struct Case {
    std::uint16_t row_block;
    std::uint16_t column_parts;
    std::optional<std::string> error;  // the display text, none when valid
  };
  const auto misfit = [](std::string text) {
    return "invalid pipeline configuration: format of graph input ValueId(0) does not fit its shape [128, "
           "48]: " +
           text;
  };
  // The doubled braces print as single ones. The text is the same for both refused row blocks
  // apart from the number.
  const auto block_shape = [&](int row_block) {
    return misfit(
        fmt::format("block-major Matrix {{ row_block: {}, column_block: 16 }} storage dimensions "
                    "are incompatible with its block shape",
                    row_block));
  };
  // A format needs 128 / `row_block` row parts times the column parts. Row block 2 needs 64 tiles,
  // and row block 8 with 3 column parts needs 16 * 3 = 48, both over 32. Row block 16 with 3 needs
  // 8 * 3 = 24 and fits. Row block 8 fails on its block shape with one column part but on the tile
  // count with three, so the tile count is reported first.
  const Case cases[] = {
      {2, 1, misfit("layout requires 64 tiles but the graph has 32")},
      {4, 1, block_shape(4)},
      {8, 1, block_shape(8)},
      {16, 1, std::nullopt},
      {8, 3, misfit("layout requires 48 tiles but the graph has 32")},
      {16, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("row block {}, {} column parts", c.row_block, c.column_parts));
    graph::ComputeGraph graph;
    const graph::ValueId x = graph.input("x", graph::GraphInputKind::Host, {128, 48}).value();
    (void)graph.set_outputs(graph.gelu(x).value()).value();
    PipelineConfig config{32};
    // Having a fixed format, the input needs no automatic precision. The number of row parts is
    // derived from the row block, so each part holds one block of rows: row block 16 gives 8
    // parts.
    config.set_input_format(
        x, layout::TensorFormat{kF16, layout::Layout::block_major_matrix_storage(
                                          c.row_block, 64, c.column_parts, 128 / c.row_block, 1,
                                          layout::MemoryClass::Zel21Standard)});
    const auto result = validate_planning(graph, config);
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << zel_platform::display_string(result.error());
    } else {
      EXPECT_THAT(result, zel_platform::testing::IsErr(*c.error));
    }
  }
}

TEST(PipelineConfig, OperationsNoPlanComputesAreRefusedWhereverTheyAre) {
  // A causal attention or a transposed GEMM, at the top or inside a repeat body, after a supported one.
  struct Case {
    const char* name;
    // Stored as a whole operation kind, so the same case can be added to the graph or to a repeat
    // body.
    graph::OperationKind kind;
    const char* what;
  };
  const Case cases[] = {
      {"causal attention",
       graph::OperationKind{graph::OperationKind::FlashAttention{{.causal = true, .scale = {}}}},
       "a causal attention"},
      {"left operand transposed", graph::OperationKind{graph::OperationKind::Gemm{{true, false}}},
       "a GEMM with a transposed operand"},
      {"right operand transposed", graph::OperationKind{graph::OperationKind::Gemm{{false, true}}},
       "a GEMM with a transposed operand"},
  };
  for (const Case& c : cases) {
    for (const bool in_body : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (in_body ? " in a repeat body" : ""));
      graph::ComputeGraph graph;
      // The matrices are square, so a transposed product has the same shape as a plain one. Its
      // result can then take the place of the carried value in the repeat.
      const auto q = graph.input("q", graph::GraphInputKind::Host, {1, 16, 16}).value();
      const bool attention = c.kind.is<graph::OperationKind::FlashAttention>();
      // Generic over the builder because it receives the graph in one branch and the region
      // builder in the other. Attention takes three operands and a GEMM two, hence the extra
      // input.
      const auto append = [&](auto& builder, graph::ValueId x) {
        std::vector<graph::ValueId> inputs{x, x};
        if (attention) inputs.push_back(x);
        return builder.inferred_result(c.kind, inputs);
      };
      // The supported operation that comes first, at index 0. The refusal must therefore come from
      // looking past it.
      const auto plain = graph.attention(q, q, q, graph::AttentionOptions{}).value();
      graph::ValueId last;
      if (in_body) {
        // Two iterations with one carried value and no invariant or iterated inputs. The body
        // yields one value to match, and a failure inside it is passed on, to surface at
        // `value()`.
        last = graph
                   .repeat(2, {plain}, {}, {},
                           [&](graph::RegionBuilder& body, const graph::RepeatArguments& arguments)
                               -> graph::GraphResult<std::vector<graph::ValueId>> {
                             auto next = append(body, arguments.carried.at(0));
                             if (!next) return std::unexpected(next.error());
                             return std::vector<graph::ValueId>{*next};
                           })
                   .value()
                   .at(0);
      } else {
        last = append(graph, plain).value();
      }
      (void)graph.set_outputs(last);
      PipelineConfig config(4);
      config.set_automatic_input(q, kF16);
      // Index 1 is the unsupported operation itself, or the repeat that contains it.
      const graph::Operation& second = graph.operations().at(1);
      // For a repeat the error has to name the operation inside the body, not the repeat, so the
      // expected id is read from the body.
      const graph::OperationId refused =
          in_body ? std::get<graph::OperationKind::Repeat>(second.kind.kind).body.operations.at(0).id
                  : second.id;
      EXPECT_THAT(validate_planning(graph, config),
                  zel_platform::testing::IsErr(fmt::format("operation {} is {}, which is not supported",
                                                           zel_platform::debug_string(refused), c.what)));
    }
  }
}

TEST(PipelineConfig, LayerNormsOverAnOddFeatureWidthAreRefusedByName) {
  // The normalisation kernels take whole feature rows of even width; the distributed ones cut it into parts
  // of four. A slice to 31 features, then the norm: refused at the start, naming the norm. 30 features pass.
  for (const std::uint32_t width : {31U, 30U}) {
    // Names the width in a failure, since both widths run the same checks up to the result.
    SCOPED_TRACE(width);
    graph::ComputeGraph graph;
    const auto x = graph.input("x", graph::GraphInputKind::Host, {4, 48}).value();
    const auto scale = graph.input("scale", graph::GraphInputKind::Parameter, {1, width}).value();
    const auto bias = graph.input("bias", graph::GraphInputKind::Parameter, {1, width}).value();
    // The input is 48 features wide, which is even. The odd width first appears in the sliced
    // value, so the check has to look at the shape the norm reads and not at the graph inputs.
    const auto sliced = graph.slice(x, 1, 8, width).value();
    (void)graph.set_outputs(graph.layer_norm(sliced, scale, bias).value());
    PipelineConfig config(4);
    for (const auto input : {x, scale, bias}) config.set_automatic_input(input, kF16);
    const auto result = validate_planning(graph, config);
    // The even width ends here, because the matcher below expects an error.
    if (width % 2 == 0) {
      EXPECT_TRUE(result.has_value());
      continue;
    }
    // The slice is operation 0 and the norm operation 1; the message must name the norm.
    EXPECT_THAT(result,
                zel_platform::testing::IsErr(fmt::format(
                    "operation {} is a layer normalisation over an odd feature width, which is not supported",
                    zel_platform::debug_string(graph.operations().at(1).id))));
  }
}

}  // namespace
}  // namespace zel_codegen::mid
