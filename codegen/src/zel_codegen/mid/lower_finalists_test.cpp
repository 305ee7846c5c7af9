// The main planning entry: its configuration variants, the merge of their finalists, resolution and the
// post-selection rewrites, on small graphs and hand-built programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zel_codegen/mid/elementwise.hpp"
#include "zel_codegen/mid/implementation/test_support.hpp"
#include "zel_codegen/mid/mod.hpp"
#include "zel_codegen/mid/ownership.hpp"
#include "zel_codegen/mid/packing.hpp"
#include "zel_codegen/mid/planner/test_support.hpp"
#include "zel_codegen/mid/test_support/rewrite.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::mid {
namespace {

namespace log = zel_platform::log;
using estimate::cycles::Zel21CostModel;
using graph::GraphInputKind;
using implementation::test_support::kF16;
using implementation::test_support::kF32;

// Returns a value, so it cannot use a fatal ASSERT. It records the failure first, and `value()`
// then throws on the missing result, which ends the test before a bad id is used.
template <class T>
T unwrap(std::expected<T, graph::GraphError> result) {
  if (!result.has_value()) ADD_FAILURE() << "graph building failed";
  return std::move(result).value();
}

// x[1,64,128] · W[1,128,128] then GeLU, on 4 tiles: no view and no attention.
graph::ComputeGraph perceptron() {
  graph::ComputeGraph graph;
  const auto x = unwrap(graph.input("x", GraphInputKind::Host, {1, 64, 128}));
  const auto w = unwrap(graph.input("w", GraphInputKind::Parameter, {1, 128, 128}));
  (void)graph.set_outputs(unwrap(graph.gelu(unwrap(graph.gemm(x, w, graph::GemmOptions{})))));
  return graph;
}

// A projection split into two heads and attended to itself, on 4 tiles: both a view and an attention.
graph::ComputeGraph self_attention() {
  graph::ComputeGraph graph;
  const auto x = unwrap(graph.input("x", GraphInputKind::Host, {1, 17, 64}));
  const auto w = unwrap(graph.input("w", GraphInputKind::Parameter, {1, 64, 64}));
  // 64 channels over two heads leave 32 per head, and the same split value serves as query, key
  // and value.
  const auto heads = unwrap(graph.split_heads(unwrap(graph.gemm(x, w, graph::GemmOptions{})), 2));
  (void)graph.set_outputs(unwrap(graph.attention(heads, heads, heads, graph::AttentionOptions{})));
  return graph;
}

// An attention of three inputs: no view.
graph::ComputeGraph plain_attention() {
  graph::ComputeGraph graph;
  const auto q = unwrap(graph.input("q", GraphInputKind::Host, {2, 17, 32}));
  const auto k = unwrap(graph.input("k", GraphInputKind::Host, {2, 17, 32}));
  const auto v = unwrap(graph.input("v", GraphInputKind::Host, {2, 17, 32}));
  (void)graph.set_outputs(unwrap(graph.attention(q, k, v, graph::AttentionOptions{})));
  return graph;
}

// Gives all graph inputs, parameters included, automatic 16-bit planning with a beam of 4. Tests
// that need another tile memory, beam or checkpoint setting change the returned copy before
// planning.
PipelineConfig automatic(const graph::ComputeGraph& graph, std::uint16_t tiles = 4) {
  PipelineConfig config(tiles);
  for (const graph::GraphInput& input : graph.inputs()) config.set_automatic_input(input.value, kF16);
  config.planning_beam_width = 4;
  return config;
}

// A view adds the choice of turning packed outputs off, an attention adds the choice of shared-row
// products, and the variants are the combinations of both. The order matters, because merging
// keeps the first of equal programs and returns the last failure.
TEST(PlanningVariants, ComeInTheirOrderOnlyForWhatTheGraphHolds) {
  const graph::ComputeGraph mlp = perceptron();
  const graph::ComputeGraph attended = self_attention();
  const graph::ComputeGraph attention = plain_attention();
  const PipelineConfig config(4);

  // With neither a view nor an attention there is nothing to vary, so the configuration comes back
  // alone and unchanged.
  EXPECT_EQ(detail::planning_variants(mlp, config), std::vector<PipelineConfig>{config});

  // The packed-output choice changes fastest: index 0 is the configuration as given, 1 turns
  // packing off, 2 shares rows, and 3 does both.
  std::vector<PipelineConfig> expected(4, config);
  expected[1].packed_output_mode = PipelineConfig::PACKED_OUTPUT_OFF;
  expected[2].attention_products = AttentionProducts::SharedRows;
  expected[3].packed_output_mode = PipelineConfig::PACKED_OUTPUT_OFF;
  expected[3].attention_products = AttentionProducts::SharedRows;
  EXPECT_EQ(detail::planning_variants(attended, config), expected);

  // Without a view the two unpacked variants fall away, leaving entries 0 and 2 of the full list.
  EXPECT_EQ(detail::planning_variants(attention, config), (std::vector<PipelineConfig>{config, expected[2]}));

  // The Flash strategy rules out the shared-row variants although the graph has an attention, so
  // four variants shrink to two that differ in packing.
  PipelineConfig flash = config;
  flash.attention_strategy = AttentionStrategy::Flash;
  PipelineConfig flash_unpacked = flash;
  flash_unpacked.packed_output_mode = PipelineConfig::PACKED_OUTPUT_OFF;
  EXPECT_EQ(detail::planning_variants(attended, flash), (std::vector<PipelineConfig>{flash, flash_unpacked}));

  // A product choice set by the caller is kept and not varied. With no view either, one
  // configuration remains.
  PipelineConfig chosen_products = config;
  chosen_products.attention_products = AttentionProducts::QkOnly;
  EXPECT_EQ(detail::planning_variants(attention, chosen_products),
            std::vector<PipelineConfig>{chosen_products});

  // Likewise a packed-output mode set by the caller, whether off or exclusive, is left alone,
  // while the attention products still vary: two variants per mode.
  for (const std::uint8_t mode : {PipelineConfig::PACKED_OUTPUT_OFF, PipelineConfig::PACKED_OUTPUT_ONLY}) {
    PipelineConfig packed = config;
    packed.packed_output_mode = mode;
    PipelineConfig shared = packed;
    shared.attention_products = AttentionProducts::SharedRows;
    EXPECT_EQ(detail::planning_variants(attended, packed), (std::vector<PipelineConfig>{packed, shared}));
  }
}

// Distinct programs told apart by their tile count.
MidProgram program_on(std::uint16_t tiles) {
  MidProgram program;
  program.tile_count = tiles;
  return program;
}

using Planned = std::expected<std::vector<MidProgram>, LoweringError>;

// Taken in order, the three results hold programs 1, 2, a failure, then 2, 3, 1. The repeats of 2
// and 1 are dropped across configurations, which leaves 1, 2, 3 in order of first appearance.
TEST(MergePlanned, KeepsTheFirstOfEqualProgramsAndSkipsFailures) {
  const auto capture = std::make_shared<log::CaptureSubscriber>();
  // The subscriber has to be in place before the merge, since the skip is logged during that call.
  const log::ScopedSubscriber installed(capture);
  const LoweringError failure{LoweringError::NoCandidate{graph::OperationId(3)}};
  std::vector<Planned> planned;
  planned.emplace_back(std::vector<MidProgram>{program_on(1), program_on(2)});
  planned.emplace_back(std::unexpected(failure));
  planned.emplace_back(std::vector<MidProgram>{program_on(2), program_on(3), program_on(1)});
  const auto merged = detail::merge_planned(std::move(planned));
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(*merged, (std::vector<MidProgram>{program_on(1), program_on(2), program_on(3)}));
  const auto events = capture->events_with_message("skipped infeasible planner configuration");
  // One failed configuration gives one event at info level, as other configurations still supplied
  // programs. The failure's text goes in the `error` field, the remaining trace of why it was
  // dropped.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].target, "zel_codegen::mid");
  EXPECT_EQ(events[0].field("error"), zel_platform::display_string(failure));
}

// The two failures differ so that the test can tell which one is returned.
TEST(MergePlanned, WithNothingKeptReturnsTheLastFailure) {
  const LoweringError first{LoweringError::NoCandidate{graph::OperationId(1)}};
  const LoweringError last{LoweringError::EmptyTileGroup{}};
  std::vector<Planned> planned;
  planned.emplace_back(std::unexpected(first));
  // A configuration that succeeds with no programs counts neither as something kept nor as a
  // failure, so it does not hide the errors around it.
  planned.emplace_back(std::vector<MidProgram>{});
  planned.emplace_back(std::unexpected(last));
  EXPECT_EQ(detail::merge_planned(std::move(planned)), Planned(std::unexpect, last));

  // With no program and no failure to pass on, the merge still has to return an error, and falls
  // back to InvalidImplementation. An empty success is thus not a possible result here.
  std::vector<Planned> empty;
  empty.emplace_back(std::vector<MidProgram>{});
  EXPECT_EQ(detail::merge_planned(std::move(empty)),
            Planned(std::unexpect, LoweringError{LoweringError::InvalidImplementation{}}));
  EXPECT_EQ(zel_platform::display_string(LoweringError{LoweringError::InvalidImplementation{}}),
            "selected operator implementation is invalid");
}

// A program that casts one [4, 8] row-major value from `from` to `to` for graph operation 5, at its top level
// or inside a repeat body.
MidProgram casting(const layout::Precision& from, const layout::Precision& to, bool in_repeat) {
  // Source and result share shape and row-major layout and differ in precision alone, so the
  // conversion between them is a pure cast.
  const auto type = [](const layout::Precision& precision) {
    return implementation::test_support::tensor({4, 8}, 1, {}, implementation::test_support::row_major(),
                                                precision);
  };
  MidProgram program;
  program.tile_count = 1;
  // Each value's id equals its index in `values`: 0 is the cast's source with precision `from`, 1
  // its result with precision `to`.
  for (std::uint32_t id = 0; id < 2; ++id) {
    program.values.push_back(
        MidValue{MidValueId(id), 0, type(id == 0 ? from : to), graph::ValueId(id), MidValueId(id)});
  }
  using implementation::test_support::requirement;
  MidOperation cast{
      graph::OperationId(5),
      {MidValueId(0)},
      {MidValueId(1)},
      MidOperationKind{MidOperationKind::Convert{operator_::ConversionPlan{
          requirement(type(from)), requirement(type(to)), operator_::ConversionStrategy::LocalKernel}}},
      0,
      0};
  if (!in_repeat) {
    program.operations.push_back(std::move(cast));
    return program;
  }
  // Only the operation moves into the body; its two values stay in the program's own list. A check
  // of the body therefore has to look up types in the enclosing program.
  MidRepeat repeat;
  repeat.count = 2;
  repeat.body.operations.push_back(std::move(cast));
  // The repeat belongs to graph operation 6 and the cast to 5, so an error that names 5 shows that
  // the cast inside was found and not the operation around it.
  program.operations.push_back(MidOperation{
      graph::OperationId(6), {}, {}, MidOperationKind{MidOperationKind::Repeat{std::move(repeat)}}, 0, 0});
  return program;
}

TEST(MergePlanned, SkipsProgramsWithACastThatNoKernelCarriesOut) {
  // No kernel widens 16-bit data to 32 bits; every other cast here has one.
  const layout::Precision f8 = implementation::test_support::f8(0);
  // 5 is the graph operation that `casting` assigns to its conversion.
  const LoweringError unbuildable{LoweringError::NoCandidate{graph::OperationId(5)}};
  for (const bool in_repeat : {false, true}) {
    SCOPED_TRACE(in_repeat ? "in a repeat body" : "at the top level");
    // Four programs over two configurations, of which the first, 16 to 32 bits, must go. Dropping
    // it must not cost its neighbour in the same configuration, and the other three keep their
    // order.
    std::vector<Planned> planned;
    planned.emplace_back(
        std::vector<MidProgram>{casting(kF16, kF32, in_repeat), casting(kF32, kF16, in_repeat)});
    planned.emplace_back(std::vector<MidProgram>{casting(kF16, f8, in_repeat), casting(f8, kF32, in_repeat)});
    EXPECT_EQ(detail::merge_planned(std::move(planned)),
              Planned((std::vector<MidProgram>{casting(kF32, kF16, in_repeat), casting(kF16, f8, in_repeat),
                                               casting(f8, kF32, in_repeat)})));
    // With nothing else planned, the refusal names the operation that asked for the cast, also when another
    // configuration failed.
    std::vector<Planned> only;
    // The other failure stands later in the list and would win by the rule of the last failure.
    // The expected result shows that an unbuildable cast takes precedence over it.
    only.emplace_back(std::vector<MidProgram>{casting(kF16, kF32, in_repeat)});
    only.emplace_back(std::unexpected(LoweringError{LoweringError::EmptyTileGroup{}}));
    EXPECT_EQ(detail::merge_planned(std::move(only)), Planned(std::unexpect, unbuildable));
  }
  EXPECT_EQ(zel_platform::display_string(unbuildable),
            "operation OperationId(5) has no legal format candidate");
}

TEST(ResolveAll, AnUnresolvableProgramFailsTheCall) {
  const MidProgram resolvable = test_support::delayed_sums().program;
  // For a program that resolves, the call returns just what `implementation::resolve` gives for it
  // alone.
  EXPECT_EQ(detail::resolve_all(std::vector<MidProgram>{resolvable}),
            Planned(std::vector<MidProgram>{*implementation::resolve(resolvable)}));
  // An operator without a result cannot be resolved.
  MidProgram planned = resolvable;
  // The operator has an input and a plan but an empty result list, so the plan's output has no
  // value to be bound to.
  planned.operations.push_back(
      MidOperation{std::nullopt,
                   {MidValueId(2)},
                   {},
                   MidOperationKind{MidOperationKind::Operator{
                       implementation::test_support::plan(
                           operator_::MidOperator{operator_::MidOperator::Gelu{}},
                           operator_::OperatorDispatch{
                               operator_::OperatorDispatch::Pointwise{test_support::kernel_gelu()}},
                           {implementation::test_support::requirement(test_support::reduced())},
                           implementation::test_support::requirement(test_support::reduced())),
                       {std::nullopt},
                       nullptr}},
                   0,
                   0});
  // The resolvable program comes first and is still not returned: resolution is all or nothing,
  // unlike the merge, which skips what it cannot use.
  EXPECT_EQ(detail::resolve_all(std::vector<MidProgram>{resolvable, planned}),
            Planned(std::unexpect, LoweringError{LoweringError::InvalidImplementation{}}));
}

TEST(WithRewrites, OverlapVariantsByDepthAndCheckpointsKeepTwo) {
  const MidProgram sums = test_support::delayed_sums().program;
  // These checks fix the premises of the expected lists below. Depths 2 and 3 give the same
  // overlapped program, so depth 3 adds nothing new, and neither fusion nor packing applies to
  // these sums.
  const auto overlapped = ownership::with_overlapped_reductions(sums, 2);
  ASSERT_TRUE(overlapped.has_value());
  ASSERT_EQ(ownership::with_overlapped_reductions(sums, 3), overlapped);
  ASSERT_EQ(elementwise::with_elementwise_fusions(sums), std::nullopt);
  ASSERT_EQ(packing::with_distributed_packing(sums), std::nullopt);
  // A huge depth stops once no deeper group is possible.
  for (const std::uint64_t depth : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}, UINT64_MAX}) {
    for (const bool checkpoints : {false, true}) {
      SCOPED_TRACE(testing::Message() << "depth " << depth << " checkpoints " << checkpoints);
      PipelineConfig config(16);
      config.overlapped_reduction_depth = depth;
      config.diagnostic_checkpoints = checkpoints;
      // Computed with the same checkpoint flag that the configuration carries, because the rewrite
      // takes that flag as an argument.
      const auto disjoint = ownership::with_disjoint_copy_sources(sums, checkpoints);
      // Per program: overlap variants new to the list, the disjoint-copy variant (never compared), itself.
      std::vector<MidProgram> expected;
      // The input holds the same program twice. At depth 3 without checkpoints, and with a
      // disjoint variant available, the list is overlapped, disjoint, sums, disjoint, sums: the
      // second overlap is already present and is left out, while the other two entries repeat.
      for (int program = 0; program < 2; ++program) {
        // Overlap needs a depth of at least 2 and is switched off by checkpoints, which leaves at
        // most two programs per input: the disjoint-copy variant and the program itself.
        if (program == 0 && depth >= 2 && !checkpoints) expected.push_back(*overlapped);
        if (disjoint.has_value()) expected.push_back(*disjoint);
        // The program itself comes last, after its variants, and is added even if an equal one is
        // already in the list.
        expected.push_back(sums);
      }
      EXPECT_EQ(detail::with_rewrites({sums, sums}, config), expected);
    }
  }
}

// The graph has both a view and an attention, hence four configurations. With a limit of 1, each
// contributes one finalist event.
TEST(LowerFinalists, PlansEveryVariantUnderTheCallersSpan) {
  const auto capture = std::make_shared<log::CaptureSubscriber>(log::Level::Info, "zel_codegen::mid");
  const log::ScopedSubscriber installed(capture);
  const graph::ComputeGraph graph = self_attention();
  const PipelineConfig config = automatic(graph);
  auto span = ZEL_SPAN_INFO("zel_codegen::mid", "caller");
  // The span must be entered before the call and stay entered until it returns, or the events
  // would have no caller to report.
  const auto entered = span.enter();
  const auto programs = lower_finalists(graph, config, Zel21CostModel{}, 1);
  ASSERT_TRUE(programs.has_value()) << zel_platform::display_string(programs.error());
  ASSERT_FALSE(programs->empty());
  // One finalist per configuration, each reported under the caller's span.
  const auto finalists = capture->events_with_message("retained operator-plan finalist");
  EXPECT_EQ(finalists.size(), 4u);
  // Variants are planned through a worker pool, so this checks that the caller's span also reaches
  // the planning done there.
  for (const auto& event : finalists) EXPECT_EQ(event.spans, std::vector<std::string>{"caller"});
  for (const MidProgram& program : *programs) {
    // A resolved operation no longer carries an operator plan, so a non-null pointer here would
    // mean that a program skipped resolution.
    for (const MidOperation& operation : program.operations)
      EXPECT_EQ(operation.operator_plan(), nullptr) << "returned programs are resolved";
  }
}

// A small pre-norm transformer layer on 16 tiles: normalisation, projections split into heads, attention,
// heads merged, a projection, a residual, and a GeLU perceptron.
graph::ComputeGraph transformer_layer() {
  graph::ComputeGraph graph;
  const auto input = [&](const char* name, GraphInputKind kind, graph::TensorShape shape) {
    return unwrap(graph.input(name, kind, std::move(shape)));
  };
  const auto x = input("x", GraphInputKind::Host, {1, 32, 64});
  const auto gamma = input("gamma", GraphInputKind::Parameter, {1, 1, 64});
  const auto beta = input("beta", GraphInputKind::Parameter, {1, 1, 64});
  // The weights have two dimensions and no batch axis, unlike those of the smaller graphs above.
  const auto wq = input("wq", GraphInputKind::Parameter, {64, 64});
  const auto wo = input("wo", GraphInputKind::Parameter, {64, 64});
  const auto up = input("up", GraphInputKind::Parameter, {64, 128});
  const auto down = input("down", GraphInputKind::Parameter, {128, 64});
  const auto normed = unwrap(graph.layer_norm(x, gamma, beta));
  // One projection feeds query, key and value. Its 64 channels become two heads of 32.
  const auto heads = unwrap(graph.split_heads(unwrap(graph.gemm(normed, wq, graph::GemmOptions{})), 2));
  const auto attended = unwrap(graph.attention(heads, heads, heads, graph::AttentionOptions{}));
  // The same factor view as a head split, with the last argument set to reverse it: two heads of
  // 32 become 64 channels again, which the product with `wo` needs.
  const auto merged = unwrap(graph.view(attended, graph::view::AxisFactorView(2, 0, 2, true)));
  // `residual` is used twice, as input of the perceptron and in the final sum, so its value has to
  // stay available across the perceptron.
  const auto residual = unwrap(graph.add(unwrap(graph.gemm(merged, wo, graph::GemmOptions{})), x));
  const auto hidden = unwrap(graph.gelu(unwrap(graph.gemm(residual, up, graph::GemmOptions{}))));
  (void)graph.set_outputs(
      unwrap(graph.add(unwrap(graph.gemm(hidden, down, graph::GemmOptions{})), residual)));
  return graph;
}

// The layer of `transformer_layer` (the head split spelled as its view) as the body of a repeat over two
// layers: the hidden state carried, each weight a sequence of two. The variants search the body alike up to
// its attention.
graph::ComputeGraph repeated_transformer_layer() {
  graph::ComputeGraph graph;
  const auto input = [&](const char* name, GraphInputKind kind, graph::TensorShape shape) {
    return unwrap(graph.input(name, kind, std::move(shape)));
  };
  const auto x = input("x", GraphInputKind::Host, {1, 32, 64});
  // The order is a contract with the body below, which reads the weights by position: gamma is 0,
  // beta 1, wq 2, wo 3, up 4 and down 5. A reordering here has to be made there too.
  const std::vector<std::pair<const char*, graph::TensorShape>> weights{
      {"gamma", {1, 1, 64}}, {"beta", {1, 1, 64}}, {"wq", {64, 64}},
      {"wo", {64, 64}},      {"up", {64, 128}},    {"down", {128, 64}}};
  std::vector<graph::ValueSequenceId> sequences;
  for (const auto& [name, shape] : weights) {
    // Two separate inputs per weight, one for each of the two iterations; the sequence length has
    // to match the repeat count.
    sequences.push_back(unwrap(graph.value_sequence(name, {input(name, GraphInputKind::Parameter, shape),
                                                           input(name, GraphInputKind::Parameter, shape)})));
  }
  const auto results = unwrap(graph.repeat(
      2, {x}, {}, std::move(sequences),
      [](graph::RegionBuilder& body,
         const graph::RepeatArguments& arguments) -> graph::GraphResult<std::vector<graph::ValueId>> {
        // Inside the body, `iterated` holds this iteration's element of each sequence, in the
        // order the sequences were passed.
        const auto& w = arguments.iterated;
        const graph::ValueId carried = arguments.carried.at(0);
        // The body returns a graph result, so a failed step is handed back through ZEL_TRY to
        // `repeat`, and the `unwrap` around that call reports it.
        ZEL_TRY(const auto normed, body.layer_norm(carried, w.at(0), w.at(1)));
        ZEL_TRY(const auto query, body.gemm(normed, w.at(2), graph::GemmOptions{}));
        ZEL_TRY(const auto heads, body.view(query, graph::view::AxisFactorView(2, 0, 2)));
        ZEL_TRY(const auto attended, body.attention(heads, heads, heads, graph::AttentionOptions{}));
        ZEL_TRY(const auto merged, body.view(attended, graph::view::AxisFactorView(2, 0, 2, true)));
        ZEL_TRY(const auto projected, body.gemm(merged, w.at(3), graph::GemmOptions{}));
        ZEL_TRY(const auto residual, body.add(projected, carried));
        ZEL_TRY(const auto raised, body.gemm(residual, w.at(4), graph::GemmOptions{}));
        ZEL_TRY(const auto hidden, body.gelu(raised));
        ZEL_TRY(const auto lowered, body.gemm(hidden, w.at(5), graph::GemmOptions{}));
        // `down` brings 128 channels back to 64, so the sum has the shape of the carried state and
        // can enter the next iteration as such.
        ZEL_TRY(const auto out, body.add(lowered, residual));
        return std::vector<graph::ValueId>{out};
      }));
  (void)graph.set_outputs(results.at(0));
  return graph;
}

// The variants share one memoizing model, and their searches' beams up to each region's first attention:
// every variant's finalists are those of a search of its own, failures included.
TEST(PlanVariants, SharingOneModelChangesNoFinalist) {
  const std::vector<std::pair<const char*, graph::ComputeGraph (*)()>> graphs{
      {"self-attention", &self_attention},
      {"transformer layer", &transformer_layer},
      {"repeated transformer layer", &repeated_transformer_layer}};
  for (const auto& [name, make] : graphs) {
    const graph::ComputeGraph graph = make();
    // The two transformer graphs are planned on 16 tiles and the small self-attention on 4.
    const bool layer = make != &self_attention;
    // The first size lets all variants plan and the second lets none, so the comparison below
    // covers finalists as well as errors.
    for (const std::uint64_t tile_memory : {std::uint64_t{586960}, std::uint64_t{1}}) {
      SCOPED_TRACE(testing::Message() << name << ", tile memory " << tile_memory);
      PipelineConfig config = automatic(graph, layer ? 16 : 4);
      config.tile_memory = tile_memory;
      const std::vector<PipelineConfig> variants = detail::planning_variants(graph, config);
      // All three graphs have a view and an attention. For the repeated layer both sit in the
      // repeat body, so the variants must be derived from bodies too.
      ASSERT_EQ(variants.size(), 4u);
      const auto shared = detail::plan_variants(graph, variants, Zel21CostModel{}, 3);
      ASSERT_EQ(shared.size(), variants.size());
      // Every variant plans within a tile's memory, and none within a byte.
      for (const auto& planned : shared) EXPECT_EQ(planned.has_value(), tile_memory > 1);
      for (std::size_t i = 0; i < variants.size(); ++i) {
        // Results are matched by index, so the shared run has to return them in the order of the
        // variants. The comparison covers the error as well when planning fails.
        EXPECT_EQ(shared[i], planner::plan_finalists(graph, variants[i], Zel21CostModel{}, 3))
            << "variant " << i;
      }
    }
  }
}

// A pool source whose factory reports an error without starting a thread. It is a plain function
// because its address is what `plan_variants` receives in place of the usual pool.
std::expected<zel_platform::DedicatedPool*, zel_platform::PoolCreationError> failing_pool() {
  static zel_platform::PoolSlot slot(
      []() -> std::expected<std::unique_ptr<zel_platform::DedicatedPool>, zel_platform::PoolCreationError> {
        return std::unexpected(zel_platform::PoolCreationError{"no threads today"});
      });
  return slot.get();
}

TEST(PlanVariants, WithoutAPoolEveryVariantFails) {
  const graph::ComputeGraph graph = self_attention();
  const std::vector<PipelineConfig> variants = detail::planning_variants(graph, automatic(graph));
  const auto planned = detail::plan_variants(graph, variants, Zel21CostModel{}, 1, &failing_pool);
  const LoweringError failure{LoweringError::PlanningThreads{"no threads today"}};
  // Without a pool there is still one result per variant, so results and configurations stay
  // aligned by index. The pool's message is carried along in the error.
  EXPECT_EQ(planned, std::vector<Planned>(variants.size(), Planned(std::unexpect, failure)));
  EXPECT_EQ(zel_platform::display_string(failure), "cannot create planning worker pool: no threads today");
}

// A view and an attention give four configurations; each fails and is logged as skipped before the
// call itself fails.
TEST(LowerFinalists, ReturnsTheLastErrorWhenEveryVariantFails) {
  const auto capture = std::make_shared<log::CaptureSubscriber>(log::Level::Info, "zel_codegen::mid");
  const log::ScopedSubscriber installed(capture);
  const graph::ComputeGraph graph = self_attention();
  // Nothing fits a tile of one byte.
  PipelineConfig config = automatic(graph);
  config.tile_memory = 1;
  const auto programs = lower_finalists(graph, config, Zel21CostModel{}, 2);
  ASSERT_FALSE(programs.has_value());
  const auto skipped = capture->events_with_message("skipped infeasible planner configuration");
  ASSERT_EQ(skipped.size(), 4u);
  // The events follow the order of the variants, so the last one must show the same text as the
  // returned error.
  EXPECT_EQ(skipped.back().field("error"), zel_platform::display_string(programs.error()));
  // The error is the last variant's.
  const auto alone =
      planner::plan_finalists(graph, detail::planning_variants(graph, config).back(), Zel21CostModel{}, 2);
  ASSERT_FALSE(alone.has_value());
  // Planning the last variant by itself gives the same error, which ties the returned failure to
  // that variant and not just to some event.
  EXPECT_EQ(programs.error(), alone.error());
}

TEST(LowerFinalists, CheckpointsKeepAtMostTwoProgramsPerFinalist) {
  // This graph yields a single configuration, so planning `config` directly gives the very
  // finalists that `lower_finalists` starts from, and the two counts can be compared.
  const graph::ComputeGraph graph = perceptron();
  PipelineConfig config = automatic(graph);
  config.diagnostic_checkpoints = true;
  const auto planned = planner::plan_finalists(graph, config, Zel21CostModel{}, 3);
  ASSERT_TRUE(planned.has_value()) << zel_platform::display_string(planned.error());
  const auto programs = lower_finalists(graph, config, Zel21CostModel{}, 3);
  ASSERT_TRUE(programs.has_value()) << zel_platform::display_string(programs.error());
  // Per finalist the result holds the program itself and at most one disjoint-copy variant. Three
  // finalists therefore give between three and six programs.
  EXPECT_GE(programs->size(), planned->size());
  EXPECT_LE(programs->size(), 2 * planned->size());
  // Each finalist's own resolved program is there, unfused, in finalist order.
  std::size_t position = 0;
  for (const MidProgram& finalist : *planned) {
    const auto resolved = implementation::resolve(finalist);
    ASSERT_TRUE(resolved.has_value());
    // Each search starts behind the previous match, so the finalists must appear in order, and one
    // returned program cannot stand for two of them.
    const auto found =
        std::find(programs->begin() + static_cast<std::ptrdiff_t>(position), programs->end(), *resolved);
    ASSERT_NE(found, programs->end());
    position = static_cast<std::size_t>(found - programs->begin()) + 1;
  }
}

// The target's prices, except that a product computed in 32 bits costs one cycle and a cast nothing: the
// cheapest plans of a 16-bit product then widen its operands to 32 bits, which no kernel does.
struct WideningFavouredPrices : estimate::cycles::CostModelDefaults {
  // `get_if` gives null for operators other than a product, which keep their estimated cycles. A
  // 16-bit product with both operands widened costs 0 + 0 + 1 cycles here, less than a 16-bit
  // product estimated at, say, 500.
  [[nodiscard]] std::uint64_t plan_cycles(const operator_::OperatorPlan& plan,
                                          const MidProgram& implementation) const noexcept {
    const auto* gemm = plan.operator_.get_if<operator_::MidOperator::Gemm>();
    return gemm != nullptr && gemm->multiply.is<layout::Precision::F32>() ? 1
                                                                          : implementation.estimated_cycles;
  }
  // Rearrangements keep the target's price, so free casts do not make layout changes free as well.
  [[nodiscard]] estimate::cycles::RearrangementCost rearrangement_cost(const graph::TensorShape& shape,
                                                                       const layout::Precision& precision,
                                                                       operator_::ConversionStrategy strategy,
                                                                       const layout::Layout& from,
                                                                       const layout::Layout& to) const {
    return Zel21CostModel{}.rearrangement_cost(shape, precision, strategy, from, to);
  }
  // Being free for every type is what makes widening pay: any price here would count against the
  // single cycle of the 32-bit product.
  [[nodiscard]] std::uint64_t cast_cycles(const layout::TensorType&, const layout::Precision&) const {
    return 0;
  }
};

// Under prices that favour widening 16-bit data, every finalist of every configuration asks for such a cast
// (at the top level, or in a repeat body) and none can be built. Planned again without such casts, the graph
// has finalists that reach tile expansion. Where a finalist builds, nothing is planned again.
TEST(LowerFinalists, PlansAgainWithoutUnbuildableCastsWhenNoFinalistBuilds) {
  constexpr std::string_view kAgain = "planning again without casts that no kernel carries out";
  for (const bool in_repeat : {false, true}) {
    SCOPED_TRACE(in_repeat ? "in a repeat body" : "at the top level");
    // Built by a lambda so that the graph can be const in both cases.
    const graph::ComputeGraph graph = [&] {
      if (!in_repeat) return perceptron();
      graph::ComputeGraph products;  // x carried through a product with each of three weights
      (void)planner::test_support::gemm_repeat(products, 3, 3);
      return products;
    }();
    PipelineConfig config = automatic(graph);
    // Narrows the beam of 4 set by `automatic` to a single candidate.
    config.planning_beam_width = 1;
    for (const auto& planned : detail::plan_variants(graph, detail::planning_variants(graph, config),
                                                     WideningFavouredPrices{}, 4)) {
      // Checks the premise: planning itself succeeds, yet each finalist contains a cast without a
      // kernel. If one finalist could be built, the second round of planning would not be needed
      // and the checks below would mean nothing.
      ASSERT_TRUE(planned.has_value()) << zel_platform::display_string(planned.error());
      for (const MidProgram& program : *planned)
        EXPECT_NE(first_unbuildable_cast(program.operations, program.values), std::nullopt);
    }
    // Installed after the premise check, so the events counted below come from the two calls of
    // `lower_finalists` alone.
    const auto capture = std::make_shared<log::CaptureSubscriber>(log::Level::Info, "zel_codegen::mid");
    const log::ScopedSubscriber installed(capture);
    const auto programs = lower_finalists(graph, config, WideningFavouredPrices{}, 4);
    ASSERT_TRUE(programs.has_value()) << zel_platform::display_string(programs.error());
    ASSERT_FALSE(programs->empty());
    for (const MidProgram& program : *programs) {
      // Resolution alone does not show that a program can be built, so each one is taken on
      // through tile expansion.
      const auto expanded = expand_tiles(program);
      EXPECT_TRUE(expanded.has_value()) << zel_platform::display_string(expanded.error());
    }
    // One message for the whole call, however many configurations had to be planned again.
    EXPECT_EQ(capture->events_with_message(kAgain).size(), 1u);
    // The target's own prices give finalists that build. The same capture is still installed, so a
    // count that stays at 1 shows that this call did not plan a second time.
    ASSERT_TRUE(lower_finalists(graph, config, Zel21CostModel{}, 4).has_value());
    EXPECT_EQ(capture->events_with_message(kAgain).size(), 1u);
  }
}

}  // namespace
}  // namespace zel_codegen::mid
