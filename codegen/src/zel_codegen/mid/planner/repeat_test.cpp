// In-place plans and carried repeat storage on small graphs with a hand-built catalogue: a value is only ever
// overwritten where nothing needs it any more.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "zel_codegen/estimate/tensor.hpp"
#include "zel_codegen/mid/catalogue.hpp"
#include "zel_codegen/mid/implementation/test_support.hpp"
#include "zel_codegen/mid/mod.hpp"
#include "zel_codegen/mid/ownership.hpp"
#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_codegen/mid/planner/test_support.hpp"
#include "zel_codegen/mid/tests/fixtures.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/pool.hpp"

namespace zel_codegen::mid::planner {
namespace {

using estimate::cycles::Zel21CostModel;
using graph::GraphInputKind;
using namespace implementation::test_support;  // NOLINT: builders of types and plans

using planner::test_support::gemm_repeat;
using zel_platform::check::unwrap;

const TensorFormat kF =
    tensor({64, 128}, 4, {AxisTiling{end(2), 4, 1, 1, 1, 1, Padding::Reject, std::nullopt}}).format;

catalogue::OperatorCandidate aliasing(operator_::MidOperator operator_, std::size_t inputs) {
  const std::vector<OperandRequirement> requirements(inputs, OperandRequirement{kF, 8, 0});
  catalogue::ConcreteOperatorCandidate candidate(std::move(operator_), requirements,
                                                 OperandRequirement{kF, 8, 0});
  candidate.plan.requirements.output_aliasing = OutputAliasing{OutputAliasing::MayAliasInputs{{0}}};
  return catalogue::OperatorCandidate{catalogue::OperatorCandidate::Concrete{std::move(candidate)}};
}

PipelineConfig hand_built(const graph::ComputeGraph& graph) {
  PipelineConfig config(4);
  config.operator_candidates = {aliasing(operator_::MidOperator{operator_::MidOperator::Add{}}, 2),
                                aliasing(operator_::MidOperator{operator_::MidOperator::Gelu{}}, 1)};
  for (const graph::GraphInput& input : graph.inputs()) config.set_input_format(input.value, kF);
  config.planning_beam_width = 4;
  return config;
}

// The values a resolved program overwrites in place.
std::set<MidValueId> overwritten(const MidProgram& program) {
  std::set<MidValueId> result;
  for (const MidOperation& operation : program.operations) {
    const auto* compute = as<primitive::Primitive::Compute>(operation);
    if (compute != nullptr && compute->reuse_input.has_value())
      result.insert(operation.inputs.at(*compute->reuse_input));
  }
  return result;
}

// Contracts every planned program keeps: an in-place position names an input that dies there (no parameter
// input, no output, nothing reads it later), and a repeat's carried input is none of these either and is
// passed to the repeat once.
void expect_planner_contracts(const MidProgram& program) {
  std::set<MidValueId> parameters;
  for (const MidInput& input : program.inputs) {
    if (input.kind == GraphInputKind::Parameter) parameters.insert(input.value);
  }
  const std::set<MidValueId> outputs(program.outputs.begin(), program.outputs.end());
  for (std::size_t i = 0; i < program.operations.size(); ++i) {
    const MidOperation& operation = program.operations[i];
    const auto read_later = [&](MidValueId value) {
      return std::any_of(program.operations.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         program.operations.end(), [&](const MidOperation& later) {
                           return std::find(later.inputs.begin(), later.inputs.end(), value) !=
                                  later.inputs.end();
                         });
    };
    const auto dies_here = [&](MidValueId value) {
      return !parameters.contains(value) && !outputs.contains(value) && !read_later(value);
    };
    if (const auto* plan = operation.operator_plan()) {
      if (const auto* list =
              std::get_if<OutputAliasing::MayAliasInputs>(&plan->requirements.output_aliasing.value)) {
        for (const std::uint16_t position : list->indices) {
          ASSERT_LT(position, operation.inputs.size());
          EXPECT_TRUE(dies_here(operation.inputs[position])) << "operation " << i << " position " << position;
          EXPECT_EQ(program.values[operation.inputs[position].index()].tile_offset,
                    program.values[operation.results.at(0).index()].tile_offset);
        }
      }
    }
    if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
      std::vector<MidValueId> passed = operation.inputs;
      for (const auto& sequence : repeat->repeat->iterated_inputs)
        passed.insert(passed.end(), sequence.begin(), sequence.end());
      for (std::size_t k = 0; k < repeat->repeat->carried_inputs; ++k) {
        const MidValueId carried = operation.inputs.at(k);
        EXPECT_TRUE(dies_here(carried)) << "carried input " << k;
        EXPECT_EQ(std::count(passed.begin(), passed.end(), carried), 1) << "carried input " << k;
      }
    }
  }
}

TEST(InPlacePlanningTest, OverwritesOnlyDyingValues) {
  struct Case {
    const char* name;
    GraphInputKind x_kind;
    bool s_is_output;
    std::vector<std::uint16_t> add;
    std::vector<std::uint16_t> gelu;
  };
  for (const Case& c : {Case{"parameter x, both outputs", GraphInputKind::Parameter, true, {}, {}},
                        Case{"host x, both outputs", GraphInputKind::Host, true, {0}, {}},
                        Case{"host x, only y", GraphInputKind::Host, false, {0}, {0}}}) {
    SCOPED_TRACE(c.name);
    graph::ComputeGraph graph;
    const auto x = unwrap(graph.input("x", c.x_kind, {64, 128}));
    const auto b = unwrap(graph.input("b", GraphInputKind::Host, {64, 128}));
    const auto s = unwrap(graph.add(x, b));
    const auto y = unwrap(graph.gelu(s));
    (void)unwrap(c.s_is_output ? graph.set_outputs(s, y) : graph.set_outputs(y));
    const auto program = lower(graph, hand_built(graph), Zel21CostModel{});
    ASSERT_TRUE(program.has_value()) << zel_platform::display_string(program.error());
    ASSERT_EQ(program->operations.size(), 2u);
    EXPECT_EQ(aliasing_of(program->operations[0]), c.add);
    EXPECT_EQ(aliasing_of(program->operations[1]), c.gelu);
    expect_planner_contracts(*program);
    const auto resolved = implementation::resolve(*program);
    ASSERT_TRUE(resolved.has_value());
    const MidValueId s_id = program->operations[0].results.at(0);
    const std::set<MidValueId> written = overwritten(*resolved);
    EXPECT_EQ(written.contains(s_id), !c.s_is_output);
    EXPECT_EQ(written.contains(MidValueId(0)), c.x_kind == GraphInputKind::Host);
  }
}

// A GeLU of a parameter that must be converted first reads a conversion result, which shares the
// parameter's storage group and so its rotation: it is never written in place.
TEST(InPlacePlanningTest, ConvertedParametersAreNeverOverwritten) {
  graph::ComputeGraph graph;
  const auto w = unwrap(graph.input("w", GraphInputKind::Parameter, {64, 128}));
  const auto v = unwrap(graph.input("v", GraphInputKind::Parameter, {64, 128}));
  (void)unwrap(graph.set_outputs(unwrap(graph.gelu(w)), unwrap(graph.gelu(v))));
  PipelineConfig config = hand_built(graph);
  // Stored on two tiles, so each GeLU converts its parameter to the four-tile format first, and the two
  // parameter groups can be spread over the tiles.
  const TensorFormat half{
      kF.precision,
      Layout{kF.layout.order,
             layout::TensorTiling{2, 1, {AxisTiling{end(2), 2, 1, 1, 1, 1, Padding::Reject, std::nullopt}}},
             kF.layout.memory_class}};
  for (const graph::GraphInput& input : graph.inputs()) config.set_input_format(input.value, half);
  const auto program = lower(graph, config, Zel21CostModel{});
  ASSERT_TRUE(program.has_value()) << zel_platform::display_string(program.error());
  std::size_t gelus = 0;
  for (const MidOperation& operation : program->operations) {
    if (operation.operator_plan() == nullptr) continue;
    ++gelus;
    EXPECT_TRUE(aliasing_of(operation).empty());
  }
  EXPECT_EQ(gelus, 2u);
  // The two parameter groups are spread over the tiles, so one of them leaves offset 0.
  EXPECT_TRUE(std::any_of(program->values.begin(), program->values.end(),
                          [](const MidValue& value) { return value.tile_offset != 0; }));
  expect_planner_contracts(*program);
  const auto resolved = implementation::resolve(*program);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_TRUE(overwritten(*resolved).empty());
}

// A repeat whose body adds an iterated parameter to its carried argument.
struct CarriedRepeat {
  graph::ComputeGraph graph;
  graph::ValueId state, result;
  explicit CarriedRepeat(GraphInputKind kind, bool also_output, bool computed, bool also_invariant = false) {
    const auto input = unwrap(graph.input("input", kind, {64, 128}));
    const auto w0 = unwrap(graph.input("w0", GraphInputKind::Parameter, {64, 128}));
    const auto w1 = unwrap(graph.input("w1", GraphInputKind::Parameter, {64, 128}));
    state = computed ? unwrap(graph.gelu(input)) : input;
    const auto sequence = unwrap(graph.value_sequence("w", {w0, w1}));
    const std::vector<graph::ValueId> invariant =
        also_invariant ? std::vector<graph::ValueId>{state} : std::vector<graph::ValueId>{};
    result = unwrap(graph.repeat(2, {state}, invariant, {sequence},
                                 [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments)
                                     -> graph::GraphResult<std::vector<graph::ValueId>> {
                                   auto sum = body.add(arguments.carried.at(0), arguments.iterated.at(0));
                                   if (!sum.has_value()) return std::unexpected(sum.error());
                                   return std::vector<graph::ValueId>{*sum};
                                 }))
                 .at(0);
    (void)unwrap(also_output ? graph.set_outputs(state, result) : graph.set_outputs(result));
  }
};

const MidOperation& repeat_of(const MidProgram& program) {
  return *std::find_if(program.operations.begin(), program.operations.end(),
                       [](const MidOperation& op) { return op.kind.is<MidOperationKind::Repeat>(); });
}

TEST(CarriedRepeatTest, CopiesCarriedValuesThatMustSurvive) {
  struct Case {
    const char* name;
    GraphInputKind kind;
    bool also_output;
    bool computed;
    bool copied;
    bool also_invariant = false;
  };
  for (const Case& c :
       {Case{"carried parameter", GraphInputKind::Parameter, false, false, true},
        Case{"carried host input read by nothing else", GraphInputKind::Host, false, false, false},
        Case{"computed value read by nothing else", GraphInputKind::Host, false, true, false},
        Case{"computed value that is also an output", GraphInputKind::Host, true, true, true},
        Case{"computed value also passed as invariant", GraphInputKind::Host, false, true, true, true}}) {
    SCOPED_TRACE(c.name);
    CarriedRepeat r(c.kind, c.also_output, c.computed, c.also_invariant);
    const auto program = lower(r.graph, hand_built(r.graph), Zel21CostModel{});
    ASSERT_TRUE(program.has_value()) << zel_platform::display_string(program.error());
    expect_planner_contracts(*program);
    const MidOperation& repeat = repeat_of(*program);
    const auto& body = repeat.kind.get_if<MidOperationKind::Repeat>()->repeat->body;
    const MidValue& carried = program->values[repeat.inputs.at(0).index()];
    const auto producer = std::find_if(
        program->operations.begin(), program->operations.end(),
        [&](const MidOperation& op) { return !op.results.empty() && op.results.front() == carried.id; });
    const bool is_copy =
        producer != program->operations.end() && as<primitive::Primitive::Copy>(*producer) != nullptr;
    EXPECT_EQ(is_copy, c.copied);
    if (c.copied) {
      EXPECT_EQ(carried.storage_group, carried.id);
      EXPECT_EQ(carried.origin, r.result);
      EXPECT_EQ(program->values[body.arguments.at(0).index()].storage_group, carried.id);
      EXPECT_EQ(program->values[repeat.results.at(0).index()].storage_group, carried.id);
      EXPECT_EQ(carried.tile_offset, 0);
      EXPECT_EQ(program->values[body.arguments.at(0).index()].tile_offset, 0);
    }
    const auto resolved = implementation::resolve(*program);
    ASSERT_TRUE(resolved.has_value());
    tests::assert_conversions_are_explicit(resolved->values, resolved->operations);
    if (c.copied) {
      // Resolution keeps the copy: the repeat still carries its result.
      const MidOperation& resolved_repeat = repeat_of(*resolved);
      const auto resolved_producer =
          std::find_if(resolved->operations.begin(), resolved->operations.end(), [&](const MidOperation& op) {
            return !op.results.empty() && op.results.front() == resolved_repeat.inputs.at(0);
          });
      ASSERT_NE(resolved_producer, resolved->operations.end());
      EXPECT_NE(as<primitive::Primitive::Copy>(*resolved_producer), nullptr);
    }
  }
}

// The precision changes of a program's conversions, its repeat bodies included, as (from, to).
void collect_casts(const std::vector<MidOperation>& operations, const std::vector<MidValue>& values,
                   std::vector<std::pair<layout::Precision, layout::Precision>>& casts) {
  for (const MidOperation& operation : operations) {
    if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
      collect_casts(repeat->repeat->body.operations, values, casts);
      continue;
    }
    if (operation.conversion_plan() == nullptr) continue;
    const layout::Precision& from = values[operation.inputs.at(0).index()].tensor_type.format.precision;
    const layout::Precision& to = values[operation.results.at(0).index()].tensor_type.format.precision;
    if (from != to) casts.emplace_back(from, to);
  }
}

// The body's product reads its weight sequence replicated, as it is: moved to other tiles, the weight would
// be copied back in every iteration, so that is the group that stays on its planned tiles (a parameter read
// outside the repeat is not).
TEST(RepeatPlanningTest, KeepsReplicatedWeightsThatTheBodyMultipliesOnTheProductsTiles) {
  graph::ComputeGraph graph;
  const auto p = unwrap(graph.input("p", GraphInputKind::Parameter, {64, 64}));
  const std::vector<graph::ValueId> inputs = gemm_repeat(graph, 2, 2);
  (void)unwrap(graph.set_outputs(graph.outputs().front(), unwrap(graph.gemm(inputs[0], p, {}))));
  PipelineConfig config(8);
  for (const graph::GraphInput& input : graph.inputs()) config.set_automatic_input(input.value, kF16);
  auto program = lower(graph, config, Zel21CostModel{});
  ASSERT_TRUE(program.has_value()) << zel_platform::display_string(program.error());
  const auto& body = repeat_of(*program).kind.get_if<MidOperationKind::Repeat>()->repeat->body;
  const MidValue& weight = program->values[body.arguments.at(1).index()];
  ASSERT_GT(weight.tensor_type.format.layout.tiling.replicas, 1) << "the body reads the weight replicated";
  EXPECT_EQ(replicated_factors_of_every_iteration(program->operations, program->values),
            std::set<MidValueId>{weight.storage_group});
  // Where the weight stays, no iteration copies it; moved, every iteration does.
  const auto copies_weight = [](const MidProgram& planned) {
    const auto resolved = implementation::resolve(planned);
    EXPECT_TRUE(resolved.has_value());
    const auto& resolved_body = repeat_of(*resolved).kind.get_if<MidOperationKind::Repeat>()->repeat->body;
    return std::ranges::any_of(resolved_body.operations, [&](const MidOperation& operation) {
      return as<primitive::Primitive::Copy>(operation) != nullptr &&
             operation.inputs.at(0) == resolved_body.arguments.at(1);
    });
  };
  EXPECT_FALSE(copies_weight(*program));
  const MidValueId group = weight.storage_group;
  for (MidValue& value : program->values)
    if (value.storage_group == group) value.tile_offset = 3;
  EXPECT_TRUE(copies_weight(*program));
}

TEST(RepeatPlanningTest, AsksForNoCastThatNoKernelCarriesOut) {
  // A product with each weight of a sequence, carrying x [16, 64]; every input automatic. No kernel widens
  // 16-bit data to 32 bits: a sequence whose first member is 32-bit but another is 16-bit is read in 16
  // bits, and a 32-bit carried value takes a body whose yield stays 32-bit.
  struct Case {
    const char* name;
    layout::Precision x;
    std::vector<layout::Precision> weights;
  };
  for (const Case& c : {Case{"16-bit carried value, 32-bit then 16-bit weights", kF16, {kF32, kF16}},
                        Case{"32-bit carried value and weights", kF32, {kF32, kF32}},
                        Case{"16-bit carried value, 32-bit weights", kF16, {kF32, kF32}},
                        Case{"16-bit carried value, 32-bit and 8-bit weights", kF16, {kF32, f8(1), kF32}}}) {
    SCOPED_TRACE(c.name);
    graph::ComputeGraph graph;
    const auto inputs = gemm_repeat(graph, c.weights.size(), static_cast<std::uint32_t>(c.weights.size()));
    PipelineConfig config(4);
    config.set_automatic_input(inputs[0], c.x);
    for (std::size_t i = 0; i < c.weights.size(); ++i)
      config.set_automatic_input(inputs[i + 1], c.weights[i]);
    const auto program = lower(graph, config, Zel21CostModel{});
    ASSERT_TRUE(program.has_value()) << zel_platform::display_string(program.error());
    std::vector<std::pair<layout::Precision, layout::Precision>> casts;
    collect_casts(program->operations, program->values, casts);
    for (const auto& [from, to] : casts) {
      EXPECT_TRUE((operator_::TileKernelSpec::Cast{from, to}.has_device_kernel()))
          << zel_platform::debug_string(from) << " to " << zel_platform::debug_string(to);
    }
    // The carried value keeps its precision through the repeat.
    const MidOperation& repeat = repeat_of(*program);
    EXPECT_EQ(program->values[repeat.results.at(0).index()].tensor_type.format.precision, c.x);
  }
}

TEST(RepeatPlanningTest, AYieldThatCouldOverwriteItsLiveArgumentIsCopiedIntoStorageOfItsOwn) {
  // On one tile the product's output already has the carried format, so nothing converts it; the product
  // reads the argument (its conversion is folded into the product's dispatch slices), so writing the yield
  // over the argument would overwrite what it reads. The yield is copied instead, and every finalist expands.
  graph::ComputeGraph graph;
  const auto x = unwrap(graph.input("x", GraphInputKind::Host, {16, 8}));
  const auto w = unwrap(graph.input("w", GraphInputKind::Parameter, {8, 64}));
  std::vector<graph::ValueId> weights;
  for (int i = 0; i < 3; ++i)
    weights.push_back(unwrap(graph.input("v", GraphInputKind::Parameter, {64, 64})));
  const auto y = unwrap(graph.input("y", GraphInputKind::Host, {16, 64}));
  const auto sequence = unwrap(graph.value_sequence("weights", weights));
  const auto result = unwrap(graph.repeat(
      3, {unwrap(graph.gemm(x, w, {}))}, {}, {sequence},
      [](graph::RegionBuilder& body,
         const graph::RepeatArguments& arguments) -> graph::GraphResult<std::vector<graph::ValueId>> {
        auto next = body.gemm(arguments.carried.at(0), arguments.iterated.at(0), {});
        if (!next) return std::unexpected(next.error());
        return std::vector<graph::ValueId>{*next};
      }));
  (void)unwrap(graph.set_outputs(unwrap(graph.add(result.at(0), y))));
  PipelineConfig config(1);
  config.planning_beam_width = 2;
  config.dispatch_slice_mode = PipelineConfig::DISPATCH_SLICE_PLAN_ONLY;
  for (const auto input : {x, w, weights[2], y}) config.set_automatic_input(input, kF16);
  const auto on_one_tile = [](layout::Precision precision) {
    return tensor({64, 64}, 1, {}, row_major(), std::move(precision)).format;
  };
  config.set_input_format(weights[0], on_one_tile(kF16));
  config.set_input_format(weights[1], on_one_tile(f8(-1)));
  const auto finalists = lower_finalists(graph, config, Zel21CostModel{}, 2);
  ASSERT_TRUE(finalists.has_value()) << zel_platform::display_string(finalists.error());
  for (const MidProgram& program : *finalists) {
    const auto expanded = expand_tiles(program);
    EXPECT_TRUE(expanded.has_value()) << zel_platform::display_string(expanded.error());
  }
}

TEST(RepeatPlanningTest, IteratesOnlyTheSequenceMembersItsCountReads) {
  // Two iterations over a sequence of three weights: tile expansion takes exactly one input per iteration.
  graph::ComputeGraph graph;
  PipelineConfig config(4);
  for (const graph::ValueId input : gemm_repeat(graph, 3, 2)) config.set_automatic_input(input, kF16);
  const auto program = lower(graph, config, Zel21CostModel{});
  ASSERT_TRUE(program.has_value()) << zel_platform::display_string(program.error());
  const auto& repeat = *repeat_of(*program).kind.get_if<MidOperationKind::Repeat>()->repeat;
  ASSERT_EQ(repeat.iterated_inputs.size(), 1u);
  EXPECT_EQ(repeat.iterated_inputs[0].size(), 2u);
}

// A repeat of three products over a sequence of three weights (`gemm_repeat`), its inputs automatic F16
// inputs on 4 tiles, and what its step is planned with.
struct ThreeWeightRepeat {
  ThreeWeightRepeat() {
    std::vector<graph::ValueId> inputs = gemm_repeat(graph, 3, 3);
    for (const graph::ValueId input : inputs) config.set_automatic_input(input, kF16);
    uses.emplace(inputs[0], 1);
  }
  graph::ComputeGraph graph;
  PipelineConfig config{4};
  Zel21CostModel model;
  PlanningCost cost{model};
  UseCounts uses;
};

// The enclosing region may not hold the repeat of the best body (each iteration's storage stays resident):
// the first body of the body's beam that it holds is taken, and when none is held, the best one stays. The
// bodies past the best are tested side by side, so the first held in the beam must win whatever the thread
// count and whichever test ends first.
TEST(RepeatPlanningTest, TakesTheBestBodyThatTheEnclosingRegionHolds) {
  const ThreeWeightRepeat setup;
  const auto& [graph, config, model, cost, uses] = setup;
  const PlanningContext context{graph, config, cost};
  auto initial = initial_state(graph, config);
  ASSERT_TRUE(initial.has_value());
  const BeamBranch start{initial->values, initial->state, {}, MemoryPeaks{}, {}};
  const graph::Operation& repeat = graph.operations().back();
  const auto bodies = search_repeat_body(start, repeat, context, uses, {}, false);
  ASSERT_TRUE(bodies.has_value());
  // The position in the body's beam of the body that the repeat `made` carries out: the first whose
  // operations begin the repeat's body (the body then converts its yields).
  const auto position_of = [&](const BeamBranch& made) {
    std::vector<MidOperation> scratch;
    const std::vector<MidOperation>& carried =
        made.operations.view(scratch).back().kind.get_if<MidOperationKind::Repeat>()->repeat->body.operations;
    for (std::size_t position = 0; position < bodies->size(); ++position) {
      std::vector<MidOperation> own;
      const std::span<const MidOperation> operations = (*bodies)[position].operations.view(own);
      if (operations.size() <= carried.size() &&
          std::equal(operations.begin(), operations.end(), carried.begin()))
        return position;
    }
    return bodies->size();
  };
  const auto planned = [&](const RepeatFits& fits, std::size_t threads) {
    auto made = zel_platform::pool::with_thread_limit(
        threads, [&] { return lower_repeat(start, repeat, context, uses, {}, fits); });
    EXPECT_TRUE(made.has_value());
    return made.has_value() ? position_of(*made) : bodies->size();
  };
  std::mutex lock;
  std::set<std::size_t> offered;
  EXPECT_EQ(planned(
                [&](const BeamBranch& made) {
                  const std::lock_guard guard(lock);
                  offered.insert(position_of(made));
                  return false;
                },
                8),
            0u);
  ASSERT_GE(offered.size(), 3u) << "the body's beam holds fewer than three buildable bodies";
  ASSERT_FALSE(offered.contains(bodies->size())) << "a repeat carries out no body of the beam";
  const std::vector<std::size_t> buildable(offered.begin(), offered.end());
  // The region holds the bodies `held`. On several threads, the test of the first of them waits (a second at
  // most) until that of the last has ended, so that a walk taking the held body it meets first takes the
  // last.
  const auto holding = [&](const std::set<std::size_t>& held, std::size_t threads) -> RepeatFits {
    auto last_tested = std::make_shared<std::atomic<bool>>(false);
    return [&position_of, &held, threads, last_tested](const BeamBranch& made) {
      const std::size_t position = position_of(made);
      if (!held.contains(position)) return false;
      if (threads > 1 && held.size() > 1 && position == *held.begin()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!last_tested->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      }
      if (position == *held.rbegin()) last_tested->store(true);
      return true;
    };
  };
  const std::array<std::set<std::size_t>, 4> holds{{
      {buildable[1]},
      {buildable[2], buildable[1]},
      {buildable.back(), buildable[2]},
      {buildable.back()},
  }};
  for (const std::set<std::size_t>& held : holds) {
    for (const std::size_t threads : {1u, 8u}) {
      SCOPED_TRACE(fmt::format("held {}, {} threads", fmt::join(held, " "), threads));
      EXPECT_EQ(planned(holding(held, threads), threads), *held.begin());
    }
  }
}

// Two weight sequences read by the body's products in layouts larger than their compact ones, where the
// enclosing region holds the repeat only with one of them stored compactly: exactly one is, and the other
// stays in the layout its product reads.
TEST(RepeatPlanningTest, StoresCompactlyOnlyTheArgumentsTheEnclosingRegionNeeds) {
  graph::ComputeGraph graph;
  const auto x = unwrap(graph.input("x", GraphInputKind::Host, {256, 64}));
  std::vector<graph::ValueSequenceId> sequences;
  for (const char* name : {"a", "b"}) {
    std::vector<graph::ValueId> members;
    for (int i = 0; i < 2; ++i)
      members.push_back(unwrap(graph.input(name, GraphInputKind::Parameter, {64, 64})));
    sequences.push_back(unwrap(graph.value_sequence(name, members)));
  }
  (void)unwrap(graph.set_outputs(
      unwrap(graph.repeat(2, {x}, {}, sequences,
                          [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments)
                              -> graph::GraphResult<std::vector<graph::ValueId>> {
                            auto first = body.gemm(arguments.carried.at(0), arguments.iterated.at(0), {});
                            if (!first) return std::unexpected(first.error());
                            auto second = body.gemm(arguments.carried.at(0), arguments.iterated.at(1), {});
                            if (!second) return std::unexpected(second.error());
                            second = body.add(*first, *second);
                            if (!second) return std::unexpected(second.error());
                            return std::vector<graph::ValueId>{*second};
                          }))
          .at(0)));
  PipelineConfig config(4);
  for (const graph::GraphInput& input : graph.inputs()) config.set_automatic_input(input.value, kF16);
  auto initial = initial_state(graph, config);
  ASSERT_TRUE(initial.has_value());
  const BeamBranch start{initial->values, initial->state, {}, MemoryPeaks{}, {}};
  const Zel21CostModel model;
  const PlanningCost cost(model);
  const UseCounts uses{{x, 1}};
  // The bytes a tile holds of each weight sequence as the repeat `made` stores it, one iteration's.
  const auto stored_bytes = [](const BeamBranch& made) {
    std::vector<MidOperation> scratch;
    const MidRepeat& repeat =
        *made.operations.view(scratch).back().kind.get_if<MidOperationKind::Repeat>()->repeat;
    std::vector<std::uint64_t> bytes;
    for (const auto& members : repeat.iterated_inputs)
      bytes.push_back(estimate::tensor::maximum_shard_bytes(made.state.get(members.at(0)).tensor_type));
    return bytes;
  };
  const PlanningContext context{graph, config, cost};
  const auto plain = lower_repeat(start, graph.operations().back(), context, uses, {});
  ASSERT_TRUE(plain.has_value());
  const std::vector<std::uint64_t> read = stored_bytes(*plain);
  layout::TensorType weight = initial->state.get(initial->values.at(graph.inputs()[1].value)).tensor_type;
  weight.format.layout = *compact_layout(weight, 4);
  const std::uint64_t compact = estimate::tensor::maximum_shard_bytes(weight);
  ASSERT_EQ(read.size(), 2u);
  ASSERT_GT(read[0], compact);
  ASSERT_GT(read[1], compact);
  // Room for one sequence as read and one stored compactly, not for both as read.
  const std::uint64_t room = std::max(read[0], read[1]) + compact;
  const RepeatFits fits = [&](const BeamBranch& made) {
    const std::vector<std::uint64_t> bytes = stored_bytes(made);
    return bytes[0] + bytes[1] <= room;
  };
  const auto made = lower_repeat(start, graph.operations().back(), context, uses, {}, fits, true);
  ASSERT_TRUE(made.has_value());
  const std::vector<std::uint64_t> bytes = stored_bytes(*made);
  EXPECT_TRUE((bytes == std::vector{compact, read[1]} || bytes == std::vector{read[0], compact}))
      << bytes[0] << " and " << bytes[1];
  EXPECT_TRUE(fits(*made));
  // Whether the body first converts the carried value, whose layout is open. Planned alone, it does; in the
  // tries for fewer stored compactly, the value enters in that conversion's layout, and no iteration
  // converts it.
  const auto converts_carried_first = [](const BeamBranch& branch) {
    std::vector<MidOperation> scratch;
    const MidRegion& body =
        branch.operations.view(scratch).back().kind.get_if<MidOperationKind::Repeat>()->repeat->body;
    const auto reader = std::ranges::find_if(body.operations, [&](const MidOperation& operation) {
      return std::ranges::find(operation.inputs, body.arguments.front()) != operation.inputs.end();
    });
    return reader != body.operations.end() && reader->conversion_plan() != nullptr;
  };
  EXPECT_TRUE(converts_carried_first(*plain));
  EXPECT_FALSE(converts_carried_first(*made));
}

// The halving over how many weights a repeat stores compactly searches a try it foresees beside the next
// one; whatever it foresees, right or wrong, it reads the tries that a halving one try at a time reads, in
// the same order, each only once it has been searched.
TEST(RepeatPlanningTest, HalvingReadsTheSameTriesWhateverItSearchesSideBySide) {
  using Foresee = std::function<std::optional<bool>(std::size_t)>;
  struct HalvingCase {
    const char* name;
    std::size_t end;
    std::function<bool(std::size_t)> holds;
  };
  std::vector<HalvingCase> cases;
  for (const std::size_t end : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 13u}) {
    for (std::size_t threshold = 1; threshold <= end; ++threshold)
      cases.push_back(
          {"from a threshold", end, [threshold](std::size_t count) { return count >= threshold; }});
    cases.push_back({"alternating", end, [](std::size_t count) { return count % 2 == 0; }});
  }
  for (const HalvingCase& test : cases) {
    SCOPED_TRACE(fmt::format("{} over [1, {})", test.name, test.end));
    std::vector<std::size_t> expected;
    for (std::size_t low = 1, high = test.end; low < high;) {
      const std::size_t middle = low + (high - low) / 2;
      expected.push_back(middle);
      if (test.holds(middle)) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    const std::array<std::pair<const char*, Foresee>, 5> foresights{{
        {"none", Foresee{}},
        {"every try held", [](std::size_t) { return std::optional<bool>(true); }},
        {"no try held", [](std::size_t) { return std::optional<bool>(false); }},
        {"right", [&](std::size_t count) { return std::optional<bool>(test.holds(count)); }},
        {"wrong", [&](std::size_t count) { return std::optional<bool>(!test.holds(count)); }},
    }};
    for (const auto& [foresight, foresee] : foresights) {
      SCOPED_TRACE(foresight);
      std::set<std::size_t> searched;
      std::size_t batches = 0;
      const auto search = [&](std::span<const std::size_t> counts) {
        ++batches;
        EXPECT_LE(counts.size(), foresee ? 2u : 1u);
        for (const std::size_t count : counts) {
          EXPECT_TRUE(count >= 1 && count < test.end) << count;
          EXPECT_TRUE(searched.insert(count).second) << count << " searched twice";
        }
      };
      const auto holds = [&](std::size_t count) {
        EXPECT_TRUE(searched.contains(count)) << count << " read before it was searched";
        return test.holds(count);
      };
      EXPECT_EQ(halve_side_by_side(test.end, search, holds, foresee), expected);
      // Foreseen right, every search but perhaps the last serves two steps.
      if (std::string_view(foresight) == "right") {
        EXPECT_EQ(batches, (expected.size() + 1) / 2);
      }
    }
  }
}

// A repeat step may search a body ahead, beside other work (see `search_repeat_body`): what that search
// returns stands for the one `lower_repeat` runs, plain or with compact storage, whatever the enclosing
// region holds; and a search abandoned before it starts runs no step.
TEST(RepeatPlanningTest, ABodySearchedAheadStandsForTheRepeatsOwnSearch) {
  const ThreeWeightRepeat setup;
  const auto& [graph, config, model, cost, uses] = setup;
  const PlanningContext context{graph, config, cost};
  auto initial = initial_state(graph, config);
  ASSERT_TRUE(initial.has_value());
  const BeamBranch start{initial->values, initial->state, {}, MemoryPeaks{}, {}};
  const graph::Operation& repeat = graph.operations().back();
  const auto text = [](const std::expected<BeamBranch, LoweringError>& made) {
    if (!made.has_value()) return zel_platform::display_string(made.error());
    std::vector<MidOperation> operations;
    std::vector<MidValue> values;
    return zel_platform::debug_string(made->operations.view(operations)) +
           zel_platform::debug_string(made->state.values.view(values));
  };
  // The enclosing region holds any repeat, none, or only those of the first body offered.
  std::atomic<std::size_t> offered = 0;
  const std::array<std::pair<const char*, RepeatFits>, 3> holds{{
      {"any", RepeatFits{}},
      {"none", [](const BeamBranch&) { return false; }},
      {"the first offered", [&](const BeamBranch&) { return ++offered == 1; }},
  }};
  for (const bool compact : {false, true}) {
    for (const auto& [name, fits] : holds) {
      SCOPED_TRACE(fmt::format("{}, the region holds {}", compact ? "compact" : "plain", name));
      offered = 0;
      const std::string own = text(lower_repeat(start, repeat, context, uses, {}, fits, compact));
      offered = 0;
      auto ahead = search_repeat_body(start, repeat, context, uses, {}, compact);
      EXPECT_EQ(text(lower_repeat(start, repeat, context, uses, {}, fits, compact, {}, std::move(ahead))),
                own);
    }
  }
  const std::atomic<bool> abandoned{true};
  const PlanningContext ahead{graph, config, cost, &abandoned};
  const auto dropped = search_repeat_body(start, repeat, ahead, uses, {}, true);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_TRUE(dropped.error().is<LoweringError::NoCandidate>());
}

}  // namespace
}  // namespace zel_codegen::mid::planner
