// Plan enumeration: templates, re-gridding, variants and filters.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "zel_codegen/mid/candidates.hpp"
#include "zel_codegen/mid/catalogue.hpp"
#include "zel_codegen/mid/test_support.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::mid::candidates {

using zel_codegen::graph::TensorShape;
using zel_codegen::mid::layout::ElementOrder;
using zel_codegen::mid::layout::Layout;
using zel_codegen::mid::layout::MemoryClass;
using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::TensorAxis;
using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::MidOperator;
using zel_codegen::mid::operator_::OperatorPlan;
namespace {

using catalogue::CandidateExpansion;
using catalogue::OperatorCandidate;
using estimate::cycles::Zel21CostModel;
using graph::OperationKind;
using layout::AxisTiling;
using layout::TensorFormat;
using operator_::OperatorDispatch;

using zel_codegen::mid::test_support::f16;

// Runs the plan enumeration on small hand-made operations and checks the number, order and
// contents of the plans it returns. A test sets the fields of an Enumeration, builds the operation
// and its input types with the helpers here, and calls run(), which hands everything to plans()
// with a default cost model. The Enumeration lives through the whole test and keeps its
// configuration, parameter flags, grouping and consumer layouts between calls. A later check
// therefore sees whatever the steps before it set, and the order of statements within a test
// matters.
TensorFormat rows_format(std::uint16_t tiles, Precision precision = f16()) {
  return TensorFormat{
      std::move(precision),
      Layout{ElementOrder{ElementOrder::RowMajor{}},
             layout::TensorTiling{
                 tiles, 1, {AxisTiling::simple({.axis = TensorAxis::from_end(2), .partitions = tiles})}},
             MemoryClass::Zel21Standard}};
}

// The inputs become values 0 to inputs - 1 and the only result is value 20, so the ids stay
// distinct as long as an operation has at most 20 inputs. Three inputs give the values 0, 1 and 2.
graph::Operation operation(OperationKind kind, std::size_t inputs) {
  graph::Operation op{graph::OperationId{3}, std::move(kind), {}, {graph::ValueId{20}}};
  for (std::size_t i = 0; i < inputs; ++i) op.inputs.push_back(graph::ValueId{static_cast<std::uint32_t>(i)});
  return op;
}

// The borrowed state of one enumeration, kept in one place so that a test changes only the field
// it is about. The defaults are 16 tiles, no grouping and no known consumer layouts.
struct Enumeration {
  PipelineConfig config{16};
  std::vector<std::uint8_t> parameters;
  std::vector<Layout> consumer_layouts;
  std::optional<GroupedOutputLayout> grouping;

  std::vector<OperatorPlan> run(const graph::Operation& op, const std::vector<TensorType>& inputs,
                                const TensorShape& output) {
    // Each input needs a flag, and inputs without one get 0. Flags that a test has set are kept
    // and the vector never shrinks: after an Add with two inputs, a LayerNorm with three adds one
    // more 0.
    if (parameters.size() < inputs.size()) parameters.resize(inputs.size(), 0);
    return plans(op, inputs, parameters, output, config, Zel21CostModel{}, false, grouping, consumer_layouts,
                 {});
  }
};

// Null when the plan's dispatch is of another kind, so it also tells attention plans from the
// rest.
const OperatorDispatch::Attention* attention_dispatch(const OperatorPlan& plan) {
  return plan.dispatch.get_if<OperatorDispatch::Attention>();
}

OperationKind attention_kind(bool causal) {
  return OperationKind{OperationKind::FlashAttention{graph::AttentionOptions{
      causal, graph::AttentionScale{graph::AttentionScale::InverseSqrtQueryWidth{}}}}};
}

TEST(PlansTest, AttentionTemplates) {
  Enumeration enumeration;
  // With no catalogue entries left, only the attention templates can produce plans, and the exact
  // counts below do not depend on what the catalogue holds.
  enumeration.config.operator_candidates.clear();
  enumeration.config.attention_products = AttentionProducts::SharedRows;
  // The enumeration is captured by reference, so a strategy changed between two calls takes effect
  // in the next one. Query and key share one width while the value has its own; the output takes
  // its 32 rows from the query and its width from the value.
  const auto attention = [&](bool causal, std::uint32_t heads, std::uint32_t keys, std::uint32_t query_width,
                             std::uint32_t value_width) {
    const std::vector<TensorType> inputs{TensorType{{heads, 32, query_width}, rows_format(16)},
                                         TensorType{{heads, keys, query_width}, rows_format(16)},
                                         TensorType{{heads, keys, value_width}, rows_format(16)}};
    return enumeration.run(operation(attention_kind(causal), 3), inputs, {heads, 32, value_width});
  };
  const auto plans = attention(false, 2, 100, 72, 64);
  ASSERT_EQ(plans.size(), 2U);
  EXPECT_FALSE(attention_dispatch(plans[0])->materialized);
  // The two plans differ in their key blocks: 100 key rows need two blocks of 64 rows but fit into
  // a single block of 128. The order of the plans is part of the check, because the strategy
  // checks below refer back to these two by index.
  EXPECT_EQ(attention_dispatch(plans[0])->key_block_rows, 64U);
  EXPECT_EQ(attention_dispatch(plans[1])->key_block_rows, 128U);
  // The query width 72 is rounded up to 80, the next multiple of 16, while the value width 64
  // already is a multiple and stays as it is.
  EXPECT_EQ(attention_dispatch(plans[0])->padded_query_dimension, 80U);
  EXPECT_EQ(attention_dispatch(plans[0])->padded_value_dimension, 64U);
  for (std::size_t input = 0; input < 3; ++input) {
    EXPECT_EQ(plans[0].requirements.inputs[input].materialization,
              operator_::OperandMaterialization::DispatchSlices);
  }
  EXPECT_TRUE(attention(true, 2, 100, 72, 64).empty());    // causal: no template
  EXPECT_TRUE(attention(false, 32, 100, 64, 64).empty());  // more heads than tiles: no template

  enumeration.config.attention_strategy = AttentionStrategy::Flash;
  // A fixed strategy only selects among the plans of the open search. Comparing whole plans, and
  // not just counts, also shows that the selected plan is the same in every field.
  EXPECT_EQ(attention(false, 2, 100, 72, 64), std::vector<OperatorPlan>{plans[0]});
  enumeration.config.attention_strategy = AttentionStrategy::Materialized;
  EXPECT_EQ(attention(false, 2, 100, 72, 64), std::vector<OperatorPlan>{plans[1]});

  // No key rows: the enumeration ends at once, catalogue attention candidates included.
  enumeration.config = PipelineConfig(16);
  // Without this assertion the empty result below would prove little: it has to come from the
  // missing key rows and not from a catalogue that has no attention entry to offer.
  ASSERT_TRUE(std::any_of(enumeration.config.operator_candidates.begin(),
                          enumeration.config.operator_candidates.end(), [](const OperatorCandidate& entry) {
                            const auto* concrete = entry.get_if<OperatorCandidate::Concrete>();
                            return concrete &&
                                   concrete->candidate.plan.operator_.is<MidOperator::FlashAttention>();
                          }));
  EXPECT_TRUE(attention(false, 2, 0, 64, 64).empty());
}

TEST(PlansTest, SliceAndViewTemplates) {
  Enumeration enumeration;
  const TensorType input{{4, 32, 64}, rows_format(16)};
  const auto slice = enumeration.run(
      operation(OperationKind{OperationKind::Slice{graph::AxisSlice{2, 0, 32}}}, 1), {input}, {4, 32, 32});
  // The order counts here: the plan that keeps the input's layout comes first and the plan with a
  // row layout over the 16 tiles second.
  ASSERT_EQ(slice.size(), 2U);
  EXPECT_EQ(slice[0].requirements.output.format.layout, input.format.layout);
  EXPECT_EQ(slice[1].requirements.output.format.layout.tiling.tile_count, 16);
  // A rank-1 output: the row layout names no axis and the fit filter drops it.
  const TensorType vector{
      {64},
      TensorFormat{f16(), Layout{ElementOrder{ElementOrder::RowMajor{}}, layout::TensorTiling{1, 1, {}},
                                 MemoryClass::Zel21Standard}}};
  EXPECT_EQ(
      enumeration
          .run(operation(OperationKind{OperationKind::Slice{graph::AxisSlice{0, 0, 8}}}, 1), {vector}, {8})
          .size(),
      1U);

  // Head split [1, 32, 128] -> [2, 32, 64]: query, key and value layouts, each deferring the view.
  const TensorType heads_input{{1, 32, 128}, rows_format(16)};
  // The view takes a factor of 2 out of axis 2 and gives it to axis 0: 128 columns become 64 and 1
  // head becomes 2, while the 32 rows stay.
  const graph::view::AxisFactorView split(2, 0, 2, false);
  const graph::Operation view = operation(OperationKind{OperationKind::View{split}}, 1);
  const auto views = enumeration.run(view, {heads_input}, {2, 32, 64});
  ASSERT_EQ(views.size(), 3U);
  EXPECT_EQ(views[1].requirements.output.format.layout, Layout::attention_key(2, 1));
  for (const OperatorPlan& plan : views) {
    // The deferred view has to be present before its transform can be read, so this is an
    // assertion that ends the test and not an expectation.
    ASSERT_TRUE(plan.deferred_output.has_value());
    EXPECT_EQ(plan.deferred_output->transform, split);
  }
  // A known consumer layout takes the place of the three attention layouts: the one plan left
  // produces exactly what the consumer asks for.
  enumeration.consumer_layouts = {Layout::attention_output(2, 8)};
  const auto direct = enumeration.run(view, {heads_input}, {2, 32, 64});
  ASSERT_EQ(direct.size(), 1U);
  EXPECT_EQ(direct[0].requirements.output.format.layout, Layout::attention_output(2, 8));
  // 8-bit data or a reversed view: one generic view plan over min(rows, tiles) row tiles.
  const TensorType eight_bit{{1, 32, 128}, rows_format(16, Precision{Precision::F8F143{0}})};
  // The consumer layout set above is still in force, yet the 8-bit input gets the generic plan,
  // which does not defer the view.
  const auto generic = enumeration.run(view, {eight_bit}, {2, 32, 64});
  ASSERT_EQ(generic.size(), 1U);
  EXPECT_FALSE(generic[0].deferred_output.has_value());
  // The matrices of the output have 32 rows, more than the 16 tiles, so the minimum of the two is
  // 16.
  EXPECT_EQ(generic[0].requirements.output.format.layout.tiling.tile_count, 16);
}

TEST(PlansTest, ASliceKeepsALinearInputLayoutOnlyWhereItsOrderStoresTheNarrowerRows) {
  // 16-bit AMP Left groups are 16 columns wide: dealt linearly, 13 columns of a row are no whole group and
  // storage refuses them, so only the row plan is left; 16 columns keep the input's layout.
  Enumeration enumeration;
  // Builds a tiling along the linear axis in place of a named one, with three partitions and
  // blocks of 16 elements. Only the element order varies between the cases, so a different outcome
  // comes from the order or the width.
  const auto linear = [](ElementOrder order) {
    return TensorFormat{
        f16(), Layout{std::move(order),
                      layout::TensorTiling{3,
                                           1,
                                           {AxisTiling::simple({.axis = TensorAxis{TensorAxis::Linear{}},
                                                                .partitions = 3,
                                                                .block_size = 16})}},
                      MemoryClass::Zel21Standard}};
  };
  struct Case {
    ElementOrder order;
    std::uint32_t columns;
    bool keeps_input_layout;
  };
  // The widths lie on both sides of the rule for each Amp order: 13 and 6 are no multiples of 16
  // and lose the input's layout, 16 and 32 are multiples and keep it. Row-major storage has no
  // groups to fill, so even 13 columns keep it.
  const Case cases[] = {
      {ElementOrder::amp(layout::AmpOrder::Left), 13, false},
      {ElementOrder::amp(layout::AmpOrder::Left), 16, true},
      {ElementOrder::amp(layout::AmpOrder::Output), 6, false},
      {ElementOrder::amp(layout::AmpOrder::Output), 32, true},
      {ElementOrder{ElementOrder::RowMajor{}}, 13, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} columns {}", zel_platform::debug_string(c.order), c.columns));
    // A row of 48 columns makes three blocks of 16, as many as there are partitions.
    const TensorType input{{1, 32, 48}, linear(c.order)};
    // The slice starts at column 14, inside a group of 16, so the cases that keep the layout also
    // show that an unaligned start does not rule it out. The widest case ends at 14 + 32 = 46,
    // still within the 48 columns.
    const auto plans = enumeration.run(
        operation(OperationKind{OperationKind::Slice{graph::AxisSlice{2, 14, 14 + c.columns}}}, 1), {input},
        {1, 32, c.columns});
    // Looks for the layout anywhere in the list, because the number of plans differs between the
    // cases.
    const bool kept = std::any_of(plans.begin(), plans.end(), [&](const OperatorPlan& plan) {
      return plan.requirements.output.format.layout == input.format.layout;
    });
    EXPECT_EQ(kept, c.keeps_input_layout);
    // Refusing the input's layout must not leave the slice without any plan.
    EXPECT_FALSE(plans.empty());
  }
}

TEST(PlansTest, AViewOfStorageThatExpansionCannotReadOneFromTakesItsInputInRows) {
  // Amp output panels of 32-bit data are neither read element by element nor unpacked by expansion: the view
  // plans ask for rows, so the planner converts first. 16-bit panels of whole 16 columns are unpacked there
  // and keep their format.
  Enumeration enumeration;
  const graph::view::AxisFactorView split(2, 0, 2, false);
  const graph::Operation head_split = operation(OperationKind{OperationKind::View{split}}, 1);
  // Moves a factor of 2 from axis 2 to axis 1, which turns [1, 32, 128] into [1, 64, 64]. This
  // shape change yields a single generic plan and no attention layouts, so the storage rule is
  // checked on both kinds of view plan.
  const graph::Operation merge =
      operation(OperationKind{OperationKind::View{graph::view::AxisFactorView(2, 1, 2, false)}}, 1);
  const Layout rows = rows_format(16).layout;
  for (const Precision& precision : {Precision{Precision::F32{}}, f16()}) {
    SCOPED_TRACE(zel_platform::debug_string(precision));
    TensorType panels{{1, 32, 128}, rows_format(16, precision)};
    // Only the element order changes and the tiling stays that of rows_format(16). The layout
    // expected for 32-bit data therefore differs from the input's in nothing but its order.
    panels.format.layout.order = ElementOrder::amp(layout::AmpOrder::Output);
    // A layout carries no precision, so one row layout serves as the expected value whatever the
    // precision of the panels.
    const Layout& expected = precision.is<Precision::F16>() ? panels.format.layout : rows;
    const auto split_plans = enumeration.run(head_split, {panels}, {2, 32, 64});
    ASSERT_EQ(split_plans.size(), 3U);
    for (const OperatorPlan& plan : split_plans)
      EXPECT_EQ(plan.requirements.inputs[0].format.layout, expected);
    const auto generic = enumeration.run(merge, {panels}, {1, 64, 64});
    ASSERT_EQ(generic.size(), 1U);
    EXPECT_EQ(generic[0].requirements.inputs[0].format.layout, expected);
  }
}

TEST(PlansTest, AGeLUOfAnotherPrecisionFollowsTheLayoutAndComputesInHalfPrecision) {
  // The plans that follow a GeLU's input follow an F32 or 8-bit input in layout and cast it in place; every
  // GeLU plan computes in half precision.
  Enumeration enumeration;
  const graph::Operation gelu = operation(OperationKind{OperationKind::Gelu{}}, 1);
  for (const Precision& precision : {Precision{Precision::F32{}}, Precision{Precision::F8F143{1}}, f16()}) {
    SCOPED_TRACE(zel_platform::debug_string(precision));
    const TensorType input{{4, 32, 64}, rows_format(16, precision)};
    const auto found = enumeration.run(gelu, {input}, {4, 32, 64});
    // At least one plan must keep the row tiling of the input on both sides. The comparison is
    // with the F16 format, so for an F32 or 8-bit input the requirement differs from the actual
    // input in precision alone. It also proves that the list is not empty, without which the loop
    // below would check nothing.
    EXPECT_TRUE(std::ranges::any_of(found, [](const OperatorPlan& plan) {
      return plan.requirements.inputs[0].format == rows_format(16) &&
             plan.requirements.output.format == rows_format(16);
    }));
    for (const OperatorPlan& plan : found) {
      EXPECT_EQ(plan.requirements.inputs[0].format.precision, f16());
      EXPECT_EQ(plan.requirements.output.format.precision, f16());
    }
  }
}

TEST(PlansTest, PointwiseAndLayerNormTemplatesAreRegriddedOverTheOutput) {
  Enumeration enumeration;
  enumeration.config = PipelineConfig(8);
  // Narrows the 8-tile catalogue to the concrete entries that match the predicate. The plans
  // checked afterwards then stem from one expansion family, and looking at the first plan is
  // enough.
  const auto only = [&](auto predicate) {
    std::vector<OperatorCandidate> kept;
    for (const OperatorCandidate& entry : catalogue::operator_candidates_for_tile_count(8)) {
      const auto* concrete = entry.get_if<OperatorCandidate::Concrete>();
      if (concrete != nullptr && predicate(concrete->candidate)) kept.push_back(entry);
    }
    return kept;
  };
  enumeration.config.operator_candidates = only([](const catalogue::ConcreteOperatorCandidate& candidate) {
    return candidate.expansion.is<CandidateExpansion::PointwiseGrid>();
  });
  // An empty selection would mean that the catalogue has no entry of this family; stopping here
  // keeps that apart from a failure of the re-gridding.
  ASSERT_FALSE(enumeration.config.operator_candidates.empty());
  const TensorType wide{{2, 3, 1000}, rows_format(8)};
  const auto added =
      enumeration.run(operation(OperationKind{OperationKind::Add{}}, 2), {wide, wide}, {2, 3, 1000});
  ASSERT_FALSE(added.empty());
  const Layout& output = added[0].requirements.output.format.layout;
  // The template's grid is replaced by one cut to the output: 3 rows times 2 batches use 6 of the
  // 8 tiles, and splitting the columns in two as well would need 12.
  EXPECT_EQ(output.tiling.tile_count, 6);  // 3 rows x 2 batches x 1 column part
  ASSERT_EQ(output.tiling.axes.size(), 3U);
  EXPECT_EQ(output.tiling.axes[0].partitions, 3);
  EXPECT_EQ(output.tiling.axes[1].partitions, 2);
  // The second batch starts after the three row parts of the first, so row part r of batch b lies
  // on tile r + 3b.
  EXPECT_EQ(output.tiling.axes[1].tile_stride, std::optional<std::uint16_t>{3});
  EXPECT_EQ(output.tiling.axes[2].block_size, 4U);
  EXPECT_EQ(added[0].requirements.inputs[0].format.layout, output);

  enumeration.config.operator_candidates = only([](const catalogue::ConcreteOperatorCandidate& candidate) {
    return candidate.expansion.is<CandidateExpansion::LayerNormGrid>();
  });
  ASSERT_FALSE(enumeration.config.operator_candidates.empty());
  // A last extent of 8 allows two feature parts at most.
  const std::vector<TensorType> norm_inputs{TensorType{{4, 8}, rows_format(8)},
                                            TensorType{{8}, rows_format(8)}, TensorType{{8}, rows_format(8)}};
  const auto norms =
      enumeration.run(operation(OperationKind{OperationKind::LayerNorm{}}, 3), norm_inputs, {4, 8});
  // Collects the part counts of the LayerNorm plans only. The comparison with the whole list also
  // fixes their number: larger part counts must neither appear nor leave repeated plans behind.
  std::vector<std::uint16_t> parts;
  for (const OperatorPlan& plan : norms) {
    if (const auto* dispatch = plan.dispatch.get_if<OperatorDispatch::LayerNorm>())
      parts.push_back(dispatch->parts);
  }
  EXPECT_EQ(parts, std::vector<std::uint16_t>{2});
}

TEST(PlansTest, PackingModesAndParameterVariants) {
  Enumeration enumeration;
  const OperatorCandidate template_entry{
      OperatorCandidate::Concrete{catalogue::amp_gemm_operator_candidate(f16(), 64, 16, 64, 16)}};
  enumeration.config.operator_candidates = {template_entry, template_entry};
  const std::vector<TensorType> inputs{TensorType{{256, 512}, rows_format(16)},
                                       TensorType{{512, 1024}, rows_format(16)}};
  const graph::Operation gemm = operation(OperationKind{OperationKind::Gemm{}}, 2);
  // Reads the enumeration's state anew at each call, so every change of grouping or mode below
  // shows up in the next count.
  const auto count = [&] { return enumeration.run(gemm, inputs, {256, 1024}).size(); };
  EXPECT_EQ(count(), 1U);  // two equal entries leave one plan; no packing without a grouping option
  enumeration.grouping = GroupedOutputLayout{16, 4};
  EXPECT_EQ(count(), 2U);  // the packed variant joins
  enumeration.config.packed_output_mode = PipelineConfig::PACKED_OUTPUT_OFF;
  EXPECT_EQ(count(), 1U);
  // In this mode the unpacked plan is dropped, and the one plan left must have a grouped output
  // order.
  enumeration.config.packed_output_mode = PipelineConfig::PACKED_OUTPUT_ONLY;
  const auto packed = enumeration.run(gemm, inputs, {256, 1024});
  ASSERT_EQ(packed.size(), 1U);
  EXPECT_TRUE(packed[0].requirements.output.format.layout.order.gemm_output_group().has_value());

  // Back to the automatic mode without a grouping option, so no packed variant can appear and the
  // second plan below can only come from the parameter flag.
  enumeration.config.packed_output_mode = PipelineConfig::PACKED_OUTPUT_AUTOMATIC;
  enumeration.grouping.reset();
  // The flag marks the second input, the weight. It adds a plan after the original whose
  // requirement for that input differs and which holds the weight in one replica.
  enumeration.parameters = {0, 1};
  const auto stored = enumeration.run(gemm, inputs, {256, 1024});
  ASSERT_EQ(stored.size(), 2U);
  EXPECT_NE(stored[1].requirements.inputs[1], stored[0].requirements.inputs[1]);
  EXPECT_EQ(stored[1].requirements.inputs[1].format.layout.tiling.replicas, 1);
}

// The catalogue entries are enumerated in parallel: the list is the entries' own lists in catalogue order,
// duplicates dropped, on any thread count; for the grid families and the re-gridded templates alike.
TEST(PlansTest, ListFollowsCatalogueOrderOnAnyThreadCount) {
  struct Case {
    const char* name;
    OperationKind kind;
    std::vector<TensorType> inputs;
    TensorShape output;
    std::vector<std::uint8_t> parameters;
    std::optional<GroupedOutputLayout> grouping;
  };
  // The cases cover a weight flagged as a parameter, packed outputs, and an Add whose inputs lie
  // on 64 and on 32 tiles, so that the extra variants of an entry have to keep their place in the
  // list too.
  const std::vector<Case> cases{
      {"gemm",
       OperationKind{OperationKind::Gemm{}},
       {TensorType{{96, 256}, rows_format(64)}, TensorType{{256, 512}, rows_format(64)}},
       {96, 512},
       {0, 1},
       std::nullopt},
      {"grouped gemm",
       OperationKind{OperationKind::Gemm{}},
       {TensorType{{96, 256}, rows_format(64)}, TensorType{{256, 512}, rows_format(64)}},
       {96, 512},
       {0, 0},
       GroupedOutputLayout{16, 4}},
      {"add",
       OperationKind{OperationKind::Add{}},
       {TensorType{{96, 512}, rows_format(64)}, TensorType{{96, 512}, rows_format(32)}},
       {96, 512},
       {0, 0},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Enumeration enumeration;
    enumeration.config = PipelineConfig(64);
    enumeration.parameters = c.parameters;
    enumeration.grouping = c.grouping;
    const graph::Operation op = operation(c.kind, c.inputs.size());
    // Captures the enumeration by reference: the same call serves the single entries and the full
    // catalogue, depending on what the configuration holds at that moment.
    const auto run = [&](std::size_t threads) {
      return zel_platform::pool::with_thread_limit(threads,
                                                   [&] { return enumeration.run(op, c.inputs, c.output); });
    };

    std::vector<OperatorPlan> expected;
    // A copy, because the loop overwrites the very field it would otherwise be iterating over.
    const std::vector<OperatorCandidate> catalogue = enumeration.config.operator_candidates;
    for (const OperatorCandidate& entry : catalogue) {
      enumeration.config.operator_candidates = {entry};
      for (OperatorPlan& plan : run(8)) {
        // Only the first occurrence is kept, so a plan that several entries yield stands at the
        // place of the earliest one. Appending without this check would make the expected list
        // longer than the enumerated one.
        if (std::find(expected.begin(), expected.end(), plan) == expected.end())
          expected.push_back(std::move(plan));
      }
    }
    // The full catalogue has to be back in place before the runs that are compared with the merged
    // list.
    enumeration.config.operator_candidates = catalogue;
    // A list of only a few plans could come out in the right order by chance.
    EXPECT_GT(expected.size(), 8U);
    EXPECT_EQ(run(1), expected);
    EXPECT_EQ(run(8), expected);
  }
}

}  // namespace
}  // namespace zel_codegen::mid::candidates
