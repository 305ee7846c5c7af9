/*
 * Checks how the candidate search lists, filters, prices and shares operator plans for one graph
 * operation. The first tests call the order filter and the materialization step directly on
 * hand-made plans; the others run whole searches and compare their results and counters. A search
 * enumerates one plan list per key and then filters it for each branch, so many tests set a reused
 * list against the result of a fresh search. The lists can also be shared between searches through
 * a memo, and between the memos of several configurations through one table, where concurrent
 * callers must end up with a single enumeration.
 */
#include "zel_codegen/mid/candidates/search.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "zel_codegen/mid/catalogue.hpp"
#include "zel_codegen/mid/test_support.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::mid::candidates::search {

using zel_codegen::mid::layout::ElementOrder;
using zel_codegen::mid::layout::Layout;
using zel_codegen::mid::layout::MemoryClass;
using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::TensorAxis;
using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::OperatorPlan;
namespace {

using test_support::matrix;

using catalogue::OperatorCandidate;
using estimate::cycles::Zel21CostModel;
using graph::OperationKind;
using graph::TensorShape;
using layout::AmpOrder;
using layout::BlockMajorOrder;
using layout::TensorFormat;
using operator_::OperandMaterialization;
using zel_platform::testing::IsErr;

Precision f16() {
  return Precision{Precision::F16{}};
}
Precision f32() {
  return Precision{Precision::F32{}};
}
const ElementOrder kRowMajor{ElementOrder::RowMajor{}};
// A block-major order that the order filter treats more strictly than the AMP orders: row-major
// data does not satisfy it for a fixed input.
ElementOrder transposed() {
  return ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::TransposedMatrix{64, 16}}}};
}

// Splits the second axis from the end into one partition per tile. The default of 16 gives a {16,
// 64} operand one row per tile.
TensorFormat format(Precision precision, ElementOrder order, std::uint16_t tiles = 16) {
  return TensorFormat{
      std::move(precision),
      Layout{
          std::move(order),
          layout::TensorTiling{
              tiles, 1, {layout::AxisTiling::simple({.axis = TensorAxis::from_end(2), .partitions = tiles})}},
          MemoryClass::Zel21Standard}};
}

// The output-stationary GEMM template over 16 tiles; its left operand is dispatched in slices.
OperatorPlan template_plan() {
  return catalogue::amp_gemm_operator_candidate(f16(), 64, 16, 64, 16).plan;
}

// Makes an operation with the fixed id 7, inputs numbered from 0 and results numbered from 10.
// Tests rely on these numbers: the error text names OperationId(7), and consumers read the first
// result as ValueId 10. Two calls with equal arguments give equal contents in separate objects.
graph::Operation operation(OperationKind kind, std::size_t inputs, std::size_t results = 1) {
  graph::Operation op{graph::OperationId{7}, std::move(kind), {}, {}};
  for (std::size_t i = 0; i < inputs; ++i) op.inputs.push_back(graph::ValueId{static_cast<std::uint32_t>(i)});
  for (std::size_t i = 0; i < results; ++i)
    op.results.push_back(graph::ValueId{static_cast<std::uint32_t>(10 + i)});
  return op;
}
const OperationKind kGemm{OperationKind::Gemm{}};

// The dispatch-slice modes under short names for the tables.
constexpr std::uint8_t kComplete = PipelineConfig::DISPATCH_SLICE_COMPLETE;
constexpr std::uint8_t kCompleteAndPlan = PipelineConfig::DISPATCH_SLICE_COMPLETE_AND_PLAN;
constexpr std::uint8_t kPlanOnly = PipelineConfig::DISPATCH_SLICE_PLAN_ONLY;

// Runs the filter over required order, actual order, actual precision, automatic flag and mode.
// Each case changes the left input alone, so the verdict can be traced to it.
TEST(OrderFilterTest, FixedInputsBlockOnlyUnreadableTransposedOrders) {
  struct Case {
    const char* name;
    ElementOrder required;
    Precision actual_precision;
    ElementOrder actual;
    bool automatic;
    std::uint8_t mode;
    bool passes;
  };
  // A fixed input blocks a plan only where a transposed order is required. TransposedRight can be
  // read from row-major data in any mode tried here, and from the AMP left order unless the mode
  // is plan-only. The transposed matrix order accepts 16-bit AMP left data in modes 0 and 1, but
  // neither 32-bit nor row-major data; an identical order passes even in mode 2. An automatic
  // input lifts the block.
  const Case cases[] = {
      {"transposed right from row-major", ElementOrder::amp(AmpOrder::TransposedRight), f16(), kRowMajor,
       false, kCompleteAndPlan, true},
      {"transposed right from block-major", ElementOrder::amp(AmpOrder::TransposedRight), f16(), matrix(64),
       false, kCompleteAndPlan, false},
      {"transposed right, automatic input", ElementOrder::amp(AmpOrder::TransposedRight), f16(), matrix(64),
       true, kCompleteAndPlan, true},
      {"transposed right re-blocked", ElementOrder::amp(AmpOrder::TransposedRight), f16(),
       ElementOrder::amp(AmpOrder::Left), false, kCompleteAndPlan, true},
      {"transposed right, mode 2", ElementOrder::amp(AmpOrder::TransposedRight), f16(),
       ElementOrder::amp(AmpOrder::Left), false, kPlanOnly, false},
      {"transposed right from row-major, mode 2", ElementOrder::amp(AmpOrder::TransposedRight), f16(),
       kRowMajor, false, kPlanOnly, true},
      {"transposed matrix re-blocked, mode 0", transposed(), f16(), ElementOrder::amp(AmpOrder::Left), false,
       kComplete, true},
      {"transposed matrix re-blocked, mode 1", transposed(), f16(), ElementOrder::amp(AmpOrder::Left), false,
       kCompleteAndPlan, true},
      {"transposed matrix re-blocked, mode 2", transposed(), f16(), ElementOrder::amp(AmpOrder::Left), false,
       kPlanOnly, false},
      {"transposed matrix from 32-bit", transposed(), f32(), ElementOrder::amp(AmpOrder::Left), false,
       kCompleteAndPlan, false},
      {"transposed matrix from row-major", transposed(), f16(), kRowMajor, false, kCompleteAndPlan, false},
      {"transposed matrix identical, mode 2", transposed(), f16(), transposed(), false, kPlanOnly, true},
      {"other required orders never block", matrix(64), f32(), ElementOrder::amp(AmpOrder::Output), false,
       kPlanOnly, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperatorPlan plan = template_plan();
    // Overrides what the template asks of its left operand; the right operand keeps the template's
    // own requirement and is supplied in matrix order.
    plan.requirements.inputs[0].format = format(f16(), c.required);
    const std::vector<TensorType> inputs{TensorType{{16, 64}, format(c.actual_precision, c.actual)},
                                         TensorType{{64, 64}, format(f16(), matrix(64))}};
    const std::vector<std::uint8_t> automatic{static_cast<std::uint8_t>(c.automatic), 0};
    EXPECT_EQ(passes_order_filter(plan, inputs, automatic, c.mode), c.passes);
  }
  // Inputs beyond the flags are never examined.
  OperatorPlan plan = template_plan();
  // The same pairing, transposed matrix from row-major, is rejected in the table when its flag is
  // 0. With an empty flag list it passes, which shows that the flags bound the loop over the
  // inputs.
  plan.requirements.inputs[0].format = format(f16(), transposed());
  const std::vector<TensorType> inputs{TensorType{{16, 64}, format(f16(), kRowMajor)}};
  EXPECT_TRUE(passes_order_filter(plan, inputs, {}, kCompleteAndPlan));
}

// Checks which of the two forms of a plan, complete left operand or dispatch slices, are appended
// for each mode, and in which order.
TEST(MaterializationVariantsTest, ModesAndReblockedInputs) {
  const OperatorPlan sliced = template_plan();
  // The table depends on the template starting out sliced. Were it complete already, sliced and
  // complete would be the same plan and the cases could not tell the modes apart.
  ASSERT_EQ(sliced.requirements.inputs[0].materialization, OperandMaterialization::DispatchSlices);
  OperatorPlan complete = sliced;
  complete.requirements.inputs[0].materialization = OperandMaterialization::Complete;
  OperatorPlan reblocked = sliced;
  reblocked.requirements.inputs[0].format = format(f16(), transposed());
  OperatorPlan reblocked_complete = reblocked;
  reblocked_complete.requirements.inputs[0].materialization = OperandMaterialization::Complete;

  const std::vector<TensorType> row_major{TensorType{{16, 64}, format(f16(), kRowMajor)},
                                          TensorType{{64, 64}, format(f16(), matrix(64))}};
  const std::vector<TensorType> panels{TensorType{{16, 64}, format(f16(), ElementOrder::amp(AmpOrder::Left))},
                                       TensorType{{64, 64}, format(f16(), matrix(64))}};
  struct Case {
    const char* name;
    // Plan and inputs are held by reference, so they must name the locals above, which outlive the
    // table.
    const OperatorPlan& plan;
    const std::vector<TensorType>& inputs;
    std::uint8_t mode;
    std::vector<OperatorPlan> expected;
  };
  // Mode 0 yields the complete form, mode 2 the plan as it stands, and mode 1 both with the
  // complete form first. A plan that is complete already is listed once, not twice. When AMP left
  // panels have to be re-blocked into the transposed order, the complete form is the single
  // result, even in mode 2; row-major input does not trigger this, so both forms come back.
  const Case cases[] = {
      {"mode 0", sliced, row_major, kComplete, {complete}},
      {"mode 1", sliced, row_major, kCompleteAndPlan, {complete, sliced}},
      {"mode 1, already complete", complete, row_major, kCompleteAndPlan, {complete}},
      {"mode 2", sliced, row_major, kPlanOnly, {sliced}},
      {"re-blocked input, mode 1", reblocked, panels, kCompleteAndPlan, {reblocked_complete}},
      {"re-blocked input, mode 2", reblocked, panels, kPlanOnly, {reblocked_complete}},
      {"transposed order not re-blockable",
       reblocked,
       row_major,
       kCompleteAndPlan,
       {reblocked_complete, reblocked}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The function appends to the list it is given, so each case starts from an empty one. The
    // vector comparison checks the order as well as the contents.
    std::vector<OperatorPlan> out;
    append_materialization_variants(c.plan, c.inputs, c.mode, out);
    EXPECT_EQ(out, c.expected);
  }
}

// A 16-tile configuration with a single concrete GEMM candidate keeps enumeration small. Use
// counts and demands stay empty, so no consumer influences the plans.
struct SearchFixture : testing::Test {
  PipelineConfig config{16};
  std::map<graph::ValueId, std::uint64_t> use_counts;
  demand::OutputDemands demands;
  SearchFixture() {
    config.operator_candidates = {OperatorCandidate{
        OperatorCandidate::Concrete{catalogue::amp_gemm_operator_candidate(f16(), 64, 16, 64, 16)}}};
  }
};

// The right operand may have batch axes only if they are all 1. With {4, 64, 64} there would be
// one matrix per batch and generation returns an error, while {1, 1, 64, 64} and a plain {64, 64}
// are accepted, the latter also under a left batch of 2.
TEST_F(SearchFixture, GemmRightOperandsMustBroadcastTheirBatch) {
  const graph::Operation gemm = operation(kGemm, 2);
  CandidateSearch search(gemm, {}, false, use_counts, config, demands);
  const auto generate = [&](TensorShape left, TensorShape right, TensorShape output) {
    const std::vector<TensorType> inputs{TensorType{std::move(left), format(f16(), kRowMajor)},
                                         TensorType{std::move(right), format(f16(), kRowMajor)}};
    // One flag list serves for both the parameter and the automatic flags: no input is a weight
    // and none is automatic.
    const std::vector<std::uint8_t> flags{0, 0};
    return search.generate(inputs, flags, flags, output, Zel21CostModel{});
  };
  EXPECT_THAT(
      generate({4, 16, 64}, {4, 64, 64}, {4, 16, 64}),
      IsErr("GEMM operation OperationId(7) has per-batch right operands; only weights broadcast across every "
            "batch dimension are currently supported"));
  EXPECT_TRUE(generate({16, 64}, {1, 1, 64, 64}, {1, 1, 16, 64}).has_value());
  EXPECT_TRUE(generate({16, 64}, {64, 64}, {16, 64}).has_value());
  EXPECT_TRUE(generate({2, 16, 64}, {64, 64}, {2, 16, 64}).has_value());
}

// For a GEMM, the plan list is keyed by the parameter flags but not by input formats or automatic
// flags. The counters show whether a call enumerated or reused a list.
TEST_F(SearchFixture, BranchesWithEqualKeysShareOneEnumeration) {
  const graph::Operation gemm = operation(kGemm, 2);
  CandidateSearch search(gemm, {}, false, use_counts, config, demands);
  EXPECT_TRUE(search.key_inputs().empty());  // a GEMM has no format-preserving template
  const std::vector<std::uint8_t> parameters{0, 1};
  const auto generate = [&](ElementOrder left, std::uint8_t automatic, std::vector<std::uint8_t> params) {
    const std::vector<TensorType> inputs{TensorType{{16, 64}, format(f16(), std::move(left))},
                                         TensorType{{64, 64}, format(f16(), kRowMajor)}};
    const std::vector<std::uint8_t> flags{automatic, 0};
    return search.generate(inputs, params, flags, TensorShape{16, 64}, Zel21CostModel{});
  };
  const auto first = generate(kRowMajor, 0, parameters);
  ASSERT_TRUE(first.has_value());
  // An empty list would make the comparisons that follow pass without proving anything.
  EXPECT_FALSE(first->empty());
  EXPECT_EQ(generate(ElementOrder::amp(AmpOrder::Left), 1, parameters),
            first);  // other formats and flags: same key
  // Two calls so far: the first enumerated, the second hit the cache.
  EXPECT_EQ(search.generated_plan_sets(), 1U);
  EXPECT_EQ(search.plan_cache_hits(), 1U);
  (void)generate(kRowMajor, 0, {0, 0});  // other parameter flags: a new key
  // The new flags add a second list and leave the hit count at 1, so this call was a miss.
  EXPECT_EQ(search.generated_plan_sets(), 2U);
  EXPECT_EQ(search.plan_cache_hits(), 1U);
}

// The searches of one run share their lists through the memo: a later search of the same operation
// enumerates nothing and generates what a search of its own would; another configuration or model, another
// operation or another key is enumerated apart.
TEST_F(SearchFixture, SearchesOfOneRunShareTheirListsThroughTheMemo) {
  const graph::Operation gemm = operation(kGemm, 2);
  const graph::Operation other_gemm = operation(kGemm, 2);
  const Zel21CostModel model;
  // The second model, the copied configuration and the second GEMM hold the same values as the
  // originals. The test still expects separate enumerations for them, so the memo goes by the
  // identity of the object and not by its contents.
  const Zel21CostModel other_model;
  const PipelineConfig other_config = config;
  PlanListMemo memo(config, PlanPricing(model));
  const std::vector<TensorType> inputs{TensorType{{16, 64}, format(f16(), kRowMajor)},
                                       TensorType{{64, 64}, format(f16(), kRowMajor)}};
  const std::vector<std::uint8_t> flags{0, 1};
  // Builds a new search for every call, so a hit can only come from the memo and not from the
  // search's own cache. With a single generate call, exactly one of the two counters is 1:
  // enumerated is 1 for a fresh list and 0 for a shared one.
  const auto generated = [&](const graph::Operation& op, const PipelineConfig& with, const Zel21CostModel& by,
                             std::vector<std::uint8_t> parameters, std::uint64_t enumerated) {
    CandidateSearch search(op, {}, false, use_counts, with, demands, false, &memo);
    auto plans = search.generate(inputs, parameters, flags, TensorShape{16, 64}, by);
    EXPECT_EQ(search.generated_plan_sets(), enumerated);
    EXPECT_EQ(search.plan_cache_hits(), 1 - enumerated);
    return plans;
  };
  // The reference result comes from a search without a memo.
  CandidateSearch alone(gemm, {}, false, use_counts, config, demands);
  const auto expected = alone.generate(inputs, flags, flags, TensorShape{16, 64}, model);
  ASSERT_TRUE(expected.has_value());
  // The first call fills the memo and the second reads it. The next three each change one of
  // configuration, model and operation, and must enumerate although their plans are equal.
  EXPECT_EQ(generated(gemm, config, model, flags, 1), expected);
  EXPECT_EQ(generated(gemm, config, model, flags, 0), expected);
  EXPECT_EQ(generated(gemm, other_config, model, flags, 1), expected);
  EXPECT_EQ(generated(gemm, config, other_model, flags, 1), expected);
  EXPECT_EQ(generated(other_gemm, config, model, flags, 1), expected);
  (void)generated(gemm, config, model, {0, 0}, 1);
  // After all the other requests, the first list is still in the memo and unchanged.
  EXPECT_EQ(generated(gemm, config, model, flags, 0), expected);
}

// The memos of a run's configuration variants keep their lists in one table, and every search still gets the
// list it would enumerate alone: over a projection split into heads, an attention, the heads merged and a
// projection with a GeLU, on every variant, in variant order. The table tells apart only what a list reads:
// the packing mode of the split projection (whose grouped outputs it adds packed plans for) and the attention
// choices of the attention.
TEST(PlanListsTest, VariantsShareTheListsTheirChoicesAgreeOn) {
  // The graph has six operations, and the indices below follow their order: 0 the split
  // projection, 1 the head split, 2 the attention, 3 the view that merges the heads, 4 the second
  // projection and 5 the GeLU.
  graph::ComputeGraph graph;
  const auto x = *graph.input("x", graph::GraphInputKind::Host, {1, 32, 64});
  const auto wq = *graph.input("wq", graph::GraphInputKind::Parameter, {64, 64});
  const auto wo = *graph.input("wo", graph::GraphInputKind::Parameter, {64, 64});
  const auto heads = *graph.split_heads(*graph.gemm(x, wq, graph::GemmOptions{}), 2);
  const auto attended = *graph.attention(heads, heads, heads, graph::AttentionOptions{});
  const auto merged = *graph.view(attended, graph::view::AxisFactorView(2, 0, 2, true));
  (void)graph.set_outputs(*graph.gelu(*graph.gemm(merged, wo, graph::GemmOptions{})));
  const std::span<const graph::Operation> operations = graph.operations();

  // The four variants are all combinations of two choices: 0 has the defaults, 1 turns packed
  // outputs off, 2 shares attention rows, and 3 does both.
  std::vector<PipelineConfig> variants(4, PipelineConfig(16));
  variants[1].packed_output_mode = PipelineConfig::PACKED_OUTPUT_OFF;
  variants[2].attention_products = AttentionProducts::SharedRows;
  variants[3].packed_output_mode = PipelineConfig::PACKED_OUTPUT_OFF;
  variants[3].attention_products = AttentionProducts::SharedRows;
  // One set of demands, computed from the first variant, serves the searches of all variants.
  const demand::OutputDemands demands(operations, graph.shapes(), variants.front());
  std::map<graph::ValueId, std::uint64_t> use_counts;
  for (const graph::Operation& op : operations) {
    for (const graph::ValueId input : op.inputs) ++use_counts[input];
  }
  const Zel21CostModel model;
  // Declared before the memos, which are given its address, so that it is destroyed after them.
  PlanLists lists;
  std::vector<std::unique_ptr<PlanListMemo>> memos;
  for (const PipelineConfig& variant : variants)
    memos.push_back(std::make_unique<PlanListMemo>(variant, PlanPricing(model), &lists));
  for (const auto& memo : memos) EXPECT_TRUE(memo->shared());

  // Per operation, the variants that enumerated a list of their own; per variant, the lists made alone.
  std::vector<std::vector<std::size_t>> enumerated(operations.size());
  std::vector<std::vector<std::vector<OperatorPlan>>> lists_alone(variants.size());
  for (std::size_t v = 0; v < variants.size(); ++v) {
    for (std::size_t index = 0; index < operations.size(); ++index) {
      const graph::Operation& op = operations[index];
      SCOPED_TRACE(testing::Message() << "variant " << v << ", operation " << index);
      std::vector<TensorType> inputs;
      for (const graph::ValueId input : op.inputs)
        inputs.push_back(TensorType{graph.shapes().at(input), format(f16(), kRowMajor, 1)});
      const std::vector<std::uint8_t> parameters(inputs.size(), 0);
      const std::vector<std::uint8_t> automatic(inputs.size(), 1);
      const TensorShape& output = graph.shapes().at(op.results.front());
      // Runs one search, alone for a null memo and through the variant's memo otherwise. A nonzero
      // count of generated sets means that this search made the list itself, and only then is the
      // variant recorded for the operation; runs without a memo are not recorded.
      const auto generated = [&](PlanListMemo* memo) {
        CandidateSearch search(op, operations.subspan(index + 1), index + 1 == operations.size(), use_counts,
                               variants[v], demands, false, memo);
        auto plans = search.generate(inputs, parameters, automatic, output, model);
        if (memo != nullptr && search.generated_plan_sets() != 0) enumerated[index].push_back(v);
        return plans;
      };
      const auto alone = generated(nullptr);
      ASSERT_TRUE(alone.has_value());
      EXPECT_EQ(generated(memos[v].get()), alone);
      // Operations are visited in order, so the list lands at lists_alone[v][index].
      lists_alone[v].push_back(*alone);
    }
  }
  // The choices told apart change those lists.
  EXPECT_NE(lists_alone[0][0], lists_alone[1][0]);
  EXPECT_NE(lists_alone[0][2], lists_alone[2][2]);
  // The split projection is enumerated per packing mode, the attention per attention choice, the rest once.
  const std::vector<std::vector<std::size_t>> expected{{0, 1}, {0}, {0, 2}, {0}, {0}, {0}};
  EXPECT_EQ(enumerated, expected);

  // A configuration that differs in anything else keeps lists of its own.
  PipelineConfig narrower = variants.front();
  // The beam width is not among the choices that the table tells apart, so this memo must decline
  // to share rather than hand out a list made for another width.
  narrower.planning_beam_width = 2;
  EXPECT_FALSE(PlanListMemo(narrower, PlanPricing(model), &lists).shared());
  // A second model object also rules out sharing, even with an unchanged configuration, because
  // the lists in the table belong to the model that priced them.
  const Zel21CostModel other_model;
  EXPECT_FALSE(PlanListMemo(variants.front(), PlanPricing(other_model), &lists).shared());
}

// The target's prices, counting the implementations asked for.
struct CountingModel : estimate::cycles::CostModelDefaults {
  // The counter sits behind a shared pointer so that copies of the model add to the same count and
  // the const method can raise it. It is atomic because pricing may run on several threads at
  // once.
  std::shared_ptr<std::atomic<std::uint64_t>> asked = std::make_shared<std::atomic<std::uint64_t>>(0);
  [[nodiscard]] std::shared_ptr<const MidProgram> implementation(const OperatorPlan& plan,
                                                                 std::span<const TensorType> inputs,
                                                                 const TensorType& output) const {
    ++*asked;
    return CostModelDefaults::implementation(plan, inputs, output);
  }
  // Rearrangements and casts are priced by the real target model without being counted; the count
  // covers requests for implementations alone.
  [[nodiscard]] estimate::cycles::RearrangementCost rearrangement_cost(const TensorShape& shape,
                                                                       const Precision& precision,
                                                                       operator_::ConversionStrategy strategy,
                                                                       const Layout& from,
                                                                       const Layout& to) const {
    return Zel21CostModel{}.rearrangement_cost(shape, precision, strategy, from, to);
  }
  [[nodiscard]] std::uint64_t cast_cycles(const TensorType& type, const Precision& target) const {
    return Zel21CostModel{}.cast_cycles(type, target);
  }
};

// Shows that a price computed for one branch of a key is reused by the next, by counting how often
// the model is asked for an implementation.
TEST(CandidateSearchTest, BranchesWithEqualKeysShareTheirShortlistPrices) {
  // A narrow beam over the whole catalogue, so that every branch's list is shortlisted.
  PipelineConfig config(16);
  config.planning_beam_width = 2;
  const std::map<graph::ValueId, std::uint64_t> use_counts;
  const demand::OutputDemands demands;
  const graph::Operation gemm = operation(kGemm, 2);
  const std::vector<std::uint8_t> flags{0, 0};
  const std::vector<std::uint8_t> automatic{1, 1};  // every listed plan stays usable on both branches
  const auto inputs = [](ElementOrder left) {
    return std::vector<TensorType>{TensorType{{64, 64}, format(f16(), std::move(left))},
                                   TensorType{{64, 64}, format(f16(), kRowMajor)}};
  };
  // The two branches differ only in the order of the left input, which is not part of a GEMM's
  // key.
  const std::vector<TensorType> first = inputs(kRowMajor);
  const std::vector<TensorType> second = inputs(ElementOrder::amp(AmpOrder::Left));

  const CountingModel model;
  CandidateSearch search(gemm, {}, false, use_counts, config, demands);
  const auto first_plans = search.generate(first, flags, automatic, TensorShape{64, 64}, model);
  ASSERT_TRUE(first_plans.has_value());
  // The count after the first branch is the baseline. It must be above zero, or an unchanged count
  // after the second branch would say nothing.
  const std::uint64_t priced = model.asked->load();
  EXPECT_GT(priced, 0U);
  const auto second_plans = search.generate(second, flags, automatic, TensorShape{64, 64}, model);
  EXPECT_EQ(search.plan_cache_hits(), 1U);
  EXPECT_EQ(model.asked->load(), priced);  // the second branch of the key priced nothing

  // Exactly the shortlists of searches that price everything afresh.
  for (const auto& [types, plans] : {std::pair(&first, &first_plans), std::pair(&second, &second_plans)}) {
    CandidateSearch fresh(gemm, {}, false, use_counts, config, demands);
    EXPECT_EQ(fresh.generate(*types, flags, automatic, TensorShape{64, 64}, Zel21CostModel{}), *plans);
  }

  // Another model prices the list again.
  const CountingModel other;
  EXPECT_EQ(search.generate(second, flags, automatic, TensorShape{64, 64}, other), second_plans);
  EXPECT_GT(other.asked->load(), 0U);
}

// Branches of one key read one list but may pass different plans of it: the filters read each fixed input's
// order and every input's precision and automatic flag, which the key leaves out. After many branches, a
// search filters a branch exactly as a search that saw only the key's first branch before it.
TEST(CandidateSearchTest, BranchesOfOneKeyAreFilteredByTheirOwnInputs) {
  struct Branch {
    const char* name;
    ElementOrder left;
    Precision left_precision;
    ElementOrder right;
    std::vector<std::uint8_t> automatic;
  };
  // The first entry also creates the key's list, since every comparison search starts with it. The
  // last repeats it, so that anything the branches between have left behind in the shared search
  // would change its result. The others fix one or both inputs and vary the left input's order and
  // precision or the right input's order.
  const std::vector<Branch> branches = {
      {"all automatic", kRowMajor, f16(), kRowMajor, {1, 1}},
      {"fixed block-major right", kRowMajor, f16(), matrix(64), {1, 0}},
      {"fixed row-major right", kRowMajor, f16(), kRowMajor, {1, 0}},
      {"fixed transposed right", kRowMajor, f16(), transposed(), {1, 0}},
      {"fixed row-major left", kRowMajor, f16(), kRowMajor, {0, 1}},
      {"fixed block-major left", matrix(64), f16(), kRowMajor, {0, 1}},
      {"fixed transposed left", transposed(), f16(), kRowMajor, {0, 1}},
      {"fixed 32-bit left", ElementOrder::amp(AmpOrder::Left), f32(), kRowMajor, {0, 1}},
      {"fixed 16-bit left", ElementOrder::amp(AmpOrder::Left), f16(), kRowMajor, {0, 1}},
      {"both fixed", ElementOrder::amp(AmpOrder::Left), f16(), matrix(64), {0, 0}},
      {"all automatic again", kRowMajor, f16(), kRowMajor, {1, 1}},
  };
  const std::map<graph::ValueId, std::uint64_t> use_counts;
  const demand::OutputDemands demands;
  const graph::Operation gemm = operation(kGemm, 2);
  const std::vector<std::uint8_t> parameters{0, 1};
  const auto inputs = [](const Branch& branch) {
    return std::vector<TensorType>{TensorType{{64, 64}, format(branch.left_precision, branch.left)},
                                   TensorType{{64, 64}, format(f16(), branch.right)}};
  };
  // Both settings affect which plans pass: the mode decides whether a re-blocked order is
  // acceptable, and the last constructor argument restricts the casts. Each pair gets its own
  // configuration and searches.
  for (const std::uint8_t mode : {kCompleteAndPlan, kPlanOnly}) {
    for (const bool buildable_casts_only : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << "mode " << int{mode} << ", buildable casts " << buildable_casts_only);
      PipelineConfig config(16);
      config.dispatch_slice_mode = mode;
      const auto search_of = [&] {
        return CandidateSearch(gemm, {}, false, use_counts, config, demands, buildable_casts_only);
      };
      const auto generate = [&](CandidateSearch& search, const Branch& branch) {
        return search.generate(inputs(branch), parameters, branch.automatic, TensorShape{64, 64},
                               Zel21CostModel{});
      };
      // One search goes through all the branches in turn, while a second one is built per branch
      // and sees only the first branch before it.
      CandidateSearch shared = search_of();
      std::set<std::size_t> counts;
      for (const Branch& branch : branches) {
        SCOPED_TRACE(branch.name);
        const auto plans = generate(shared, branch);
        ASSERT_TRUE(plans.has_value());
        CandidateSearch alone = search_of();
        (void)generate(alone, branches.front());  // the key's list, as the shared search made it
        EXPECT_EQ(generate(alone, branch), plans);
        counts.insert(plans->size());
      }
      // A single enumeration for eleven branches confirms that they do share a key.
      EXPECT_EQ(shared.generated_plan_sets(), 1U);
      // The set keeps the distinct plan counts. If all branches passed equally many plans, the
      // filters might not have been exercised at all.
      EXPECT_GT(counts.size(), 1U);  // the branches do pass different plans
    }
  }
}

// Covers two queries that need no generated plans: whether the result may stay distributed, and
// which inputs have their format included in the key.
TEST(CandidateSearchTest, DistributedResultsAndKeyInputs) {
  const PipelineConfig config(16);
  const demand::OutputDemands demands;
  // Value 10 is the GEMM's first result, read once. The GeLU and the layer norm below take it as
  // their first input, which makes each of them a possible sole consumer.
  std::map<graph::ValueId, std::uint64_t> uses{{graph::ValueId{10}, 1}};
  const graph::Operation gemm = operation(kGemm, 2);
  graph::Operation gelu = operation(OperationKind{OperationKind::Gelu{}}, 0);
  gelu.inputs = {graph::ValueId{10}};
  graph::Operation norm = operation(OperationKind{OperationKind::LayerNorm{}}, 0);
  norm.inputs = {graph::ValueId{10}, graph::ValueId{1}, graph::ValueId{2}};

  // A result that leaves the graph may stay distributed, but an operation without results has
  // nothing to distribute, even with the same flag.
  EXPECT_TRUE(CandidateSearch(gemm, {}, true, uses, config, demands).distributed_result_allowed());
  EXPECT_FALSE(
      CandidateSearch(operation(kGemm, 2, 0), {}, true, uses, config, demands).distributed_result_allowed());
  // With one use, the next operation decides: a GeLU allows a distributed input and a layer norm
  // does not.
  EXPECT_TRUE(
      CandidateSearch(gemm, std::span(&gelu, 1), false, uses, config, demands).distributed_result_allowed());
  EXPECT_FALSE(
      CandidateSearch(gemm, std::span(&norm, 1), false, uses, config, demands).distributed_result_allowed());
  // A second use rules it out even though the GeLU still follows.
  uses[graph::ValueId{10}] = 2;
  EXPECT_FALSE(
      CandidateSearch(gemm, std::span(&gelu, 1), false, uses, config, demands).distributed_result_allowed());

  // Unlike a GEMM, a slice and an addition have plans that depend on the formats of their inputs.
  // Branches with different formats must not share a list here, so the key takes in input 0 of the
  // slice and both inputs of the addition.
  const graph::Operation slice = operation(OperationKind{OperationKind::Slice{graph::AxisSlice{0, 0, 1}}}, 1);
  EXPECT_EQ(CandidateSearch(slice, {}, false, uses, config, demands).key_inputs(),
            (std::set<std::size_t>{0}));
  EXPECT_EQ(
      CandidateSearch(operation(OperationKind{OperationKind::Add{}}, 2), {}, false, uses, config, demands)
          .key_inputs(),
      (std::set<std::size_t>{0, 1}));
}

// Splitting 768 columns into 12 heads gives 64 columns per head. When that split is the product's
// one consumer, the search should add variants with outputs grouped by head.
TEST(CandidateSearchTest, HeadSplittingConsumerAsksForGroupedOutputs) {
  graph::ComputeGraph graph;
  const auto x = *graph.input("x", graph::GraphInputKind::Host, {1, 16, 64});
  const auto w = *graph.input("w", graph::GraphInputKind::Parameter, {64, 768});
  const auto product = *graph.gemm(x, w, graph::GemmOptions{});
  (void)*graph.split_heads(product, 12);
  PipelineConfig config(64);
  // One candidate of the 64-tile catalogue is enough and keeps the test quick. It has to be set
  // before the demands are built from this configuration.
  config.operator_candidates = {catalogue::operator_candidates_for_tile_count(64).back()};
  const demand::OutputDemands demands(graph.operations(), graph.shapes(), config);
  const std::vector<TensorType> inputs{TensorType{{1, 16, 64}, format(f16(), kRowMajor, 16)},
                                       TensorType{{64, 768}, format(f16(), kRowMajor, 64)}};
  const std::vector<std::uint8_t> flags{0, 0};
  // Returns the number of grouped variants generated when the product has the given number of
  // uses. The result of a search does not tell this number, so it is read from the debug log.
  const auto grouped_variants = [&](std::uint64_t uses) {
    const std::map<graph::ValueId, std::uint64_t> use_counts{{product, uses}};
    CandidateSearch search(graph.operations()[0], std::span(graph.operations()).subspan(1), false, use_counts,
                           config, demands);
    const auto capture =
        std::make_shared<zel_platform::log::CaptureSubscriber>(zel_platform::log::Level::Debug);
    // Captures log events until the end of the lambda, so the two calls do not see each other's
    // events.
    const zel_platform::log::ScopedSubscriber scoped(capture);
    EXPECT_TRUE(search.generate(inputs, flags, flags, TensorShape{1, 16, 768}, Zel21CostModel{}).has_value());
    std::uint64_t count = 0;
    // Events are found by their exact message, and a missing field counts as 0. If the message or
    // the field name changes in the search, the sum drops to 0 and the first expectation below
    // fails.
    for (const auto& event : capture->events_with_message("retained parallel GEMM candidates")) {
      count += std::stoull(event.field("generated_grouped_variants").value_or("0"));
    }
    return count;
  };
  // With a single use the head split is the only reader and grouping pays off for it. With two
  // uses another reader is assumed, and no grouped variant may be made.
  EXPECT_GT(grouped_variants(1), 0U);
  EXPECT_EQ(grouped_variants(2), 0U);
}

// The variants' searches reach a step together and ask for one list: a caller that waits for a list that
// another caller makes runs the enumeration's parallel work meanwhile, rather than leaving it without a
// thread. On two threads, the enumeration's two items must run at the same time (each waits for the other),
// so the waiting caller has to run one of them.
TEST(PlanListsTest, ACallerWaitingForAListRunsTheWorkOfItsEnumeration) {
  // Waits for `done()` ten seconds at most, so that a fault fails the test rather than hanging it.
  const auto wait_for = [](const auto& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Yields while polling so that the other thread can progress even on a single core.
      std::this_thread::yield();
    }
    return true;
  };
  std::atomic<bool> enumerating{false};
  std::atomic<bool> asking{false};
  std::atomic<int> arrived{0};
  std::atomic<int> enumerations{0};
  // Succeeds only while both items are running: the first to arrive keeps its thread busy until
  // the second has started, so one thread cannot run them one after the other.
  const auto meet = [&] {
    arrived.fetch_add(1);
    return wait_for([&] { return arrived.load() == 2; });
  };
  std::tuple<bool, bool> met{false, false};
  // Starts the parallel work only after the other caller has announced that it will ask for the
  // list. If that does not happen in time, met stays false and the expectations fail.
  const auto enumerate = [&] {
    enumerations.fetch_add(1);
    enumerating.store(true);
    if (wait_for([&] { return asking.load(); })) met = zel_platform::pool::join(meet, meet);
    return std::make_shared<CachedPlans>();
  };
  PlanLists lists;
  // The limit of two matters: one thread enumerates and the other is the waiting caller, so no
  // third thread could pick up the second item.
  const auto [first, second] = zel_platform::pool::with_thread_limit(2, [&] {
    return zel_platform::pool::join([&] { return lists.get_or_enumerate(PlanListKey{}, enumerate); },
                                    [&] {
                                      // Holds back until the enumeration has begun, so that this
                                      // caller finds the list in the making. The flag has to be
                                      // raised before the request, because the call returns only
                                      // once the list exists and the enumeration is itself waiting
                                      // for the flag.
                                      if (wait_for([&] { return enumerating.load(); })) asking.store(true);
                                      return lists.get_or_enumerate(PlanListKey{}, enumerate);
                                    });
  });
  EXPECT_TRUE(std::get<0>(met));
  EXPECT_TRUE(std::get<1>(met));
  // One enumeration for two callers, who both receive the same list.
  EXPECT_EQ(enumerations.load(), 1);
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace zel_codegen::mid::candidates::search
