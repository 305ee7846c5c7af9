// End-to-end runs: a graph planned, selected among its finalists, lowered to tile programs, profiled and
// emitted in one selection call, then every tile's code run on the interpreter and held to its program, its
// scheduled rows and the tile-memory map. Every placement and schedule made on the way passes its verifier.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zel_codegen/estimate/program/timeline.hpp"
#include "zel_codegen/package/test_support/road.hpp"
#include "zel_codegen/package/test_support/road_checks.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/planning_pool.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/record.hpp"
#include "zel_platform/siphash.hpp"
#include "zel_platform/target.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::package {
namespace {

using test_support::drive;
using test_support::expect_sound_tile_code;
using test_support::perceptron;
using test_support::Road;
using test_support::Selected;
using test_support::TileCode;
using test_support::TileCodeBuild;
using test_support::transformer_layer;
using test_support::transformer_stack;

// The parts of a run that must not depend on the thread count.
std::string digest(const Selected& selected) {
  std::string text = selected.packaged.kernels.text();
  for (const TileCode& tile : selected.packaged.tiles) {
    text += zel_platform::debug_string(tile.code);
    text += zel_platform::debug_string(tile.profile);
  }
  return text;
}

// What a run decided, in figures that a later build must reproduce: every finalist's modelled cycles (in
// finalist order), the selected finalist and form, its refined cycles and a fingerprint of all tile code.
struct Outcome {
  std::string modelled;  // "finalist:cycles" for each modelled finalist, space-separated
  std::string selected;  // "finalist" or "finalist mapped"
  std::uint64_t refined_cycles = 0;
  std::uint64_t code = 0;  // SipHash-1-3 of `digest`
  ZEL_RECORD(Outcome, modelled, selected, refined_cycles, code)
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << zel_platform::debug_string(outcome);
}

Outcome outcome_of(const Selected& selected, const zel_platform::log::CaptureSubscriber& capture) {
  Outcome outcome;
  std::map<std::size_t, std::string> modelled;
  for (const auto& event : capture.events_with_message("modelled expanded operator plan"))
    modelled.emplace(std::stoul(event.field("finalist").value_or("0")),
                     event.field("modelled_cycles").value_or("?"));
  for (const auto& [finalist, cycles] : modelled) {
    if (!outcome.modelled.empty()) outcome.modelled += ' ';
    outcome.modelled += std::to_string(finalist) + ':' + cycles;
  }
  const auto chosen = capture.events_with_message("selected physically scheduled operator-plan finalist");
  EXPECT_EQ(chosen.size(), 1U);
  if (!chosen.empty()) {
    outcome.selected = chosen.front().field("selected").value_or("?");
    if (chosen.front().field("mapped") == "true") outcome.selected += " mapped";
  }
  const auto refined =
      estimate::program::scheduled_program_cycles(selected.plan.program.graph(), selected.plan.phases);
  EXPECT_TRUE(refined.has_value());
  if (refined) outcome.refined_cycles = refined->total;
  const std::string text = digest(selected);
  zel_platform::Sip13Hasher hasher;
  hasher.write_bytes(text.data(), text.size());
  outcome.code = hasher.finish();
  return outcome;
}

// The road on `threads` threads, with what it decided.
std::optional<std::pair<Selected, Outcome>> drive_on(const Road& road, std::size_t threads) {
  const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(zel_platform::log::Level::Info);
  const zel_platform::log::ScopedSubscriber scoped(capture);
  auto selected = zel_platform::pool::with_thread_limit(threads, [&] { return drive(road); });
  EXPECT_TRUE(selected.has_value()) << threads
                                    << " threads: " << zel_platform::display_string(selected.error());
  if (!selected) return std::nullopt;
  Outcome outcome = outcome_of(*selected, *capture);
  return std::pair{std::move(*selected), std::move(outcome)};
}

// Runs the road at 8 and at 1 threads; both must select, lower and emit the same code, and with `expected`
// decide exactly that. Returns the selection of the 8-thread run.
std::optional<Selected> run_road(const Road& road, const std::optional<Outcome>& expected = std::nullopt) {
  // The planning pool exists before any thread limit, so the 8-thread run plans on 8 threads.
  EXPECT_TRUE(zel_platform::planning_pool().has_value());
  auto first = drive_on(road, 8);
  if (!first) return std::nullopt;
  expect_sound_tile_code(first->first);
  if (expected) {
    EXPECT_EQ(first->second, *expected) << "on 8 threads";
  }

  auto serial = drive_on(road, 1);
  if (serial) {
    EXPECT_EQ(digest(serial->first), digest(first->first));
    EXPECT_EQ(serial->second, first->second);
    if (expected) {
      EXPECT_EQ(serial->second, *expected) << "on 1 thread";
    }
  }
  return std::move(first->first);
}

// The layer's results are pinned: work on the speed or memory of the road must not change any plan, schedule,
// selection or byte of tile code, on any thread count. The figures were taken before that work began.
TEST(EndToEnd, TransformerLayerReachesTileCode) {
  run_road(transformer_layer(test_support::SMALL_TRANSFORMER),
           Outcome{.modelled = "0:499242 1:495438 2:510138 3:516896 4:502626 5:498822 6:513522 7:520280",
                   .selected = "1",
                   .refined_cycles = 504675,
                   .code = 10648734927032116601U});
}

// Three layers unrolled in one graph, each with parameters of its own, on eight tiles: pinned like the layer,
// so that work on how the cost of planning and selection grows with the layers changes no result.
TEST(EndToEnd, UnrolledStackReachesTileCode) {
  constexpr test_support::TransformerShape kTiny{32, 64, 2, 256, 8};
  run_road(
      test_support::transformer_unrolled(kTiny, 3),
      Outcome{.modelled = "0:188701 1:189237 2:188517 3:195065 4:187725 5:187541 6:195685 7:194577 "
                          "8:190747 9:191283 10:190563 11:197111 12:189771 13:189587 14:197731 15:196623",
              .selected = "5",
              .refined_cycles = 190665,
              .code = 6543317297231946810U});
}

// A GEMM over two batch matrices with packed outputs only: the left operand of a Normal plan folds the
// batches into its rows, so only a Swapped plan, one matrix per batch on both sides, reaches tile code; where
// no Swapped plan fits, planning refuses the GEMM by name.
Road batched_packed_gemm(std::uint16_t tiles, std::uint32_t rows) {
  Road road{{}, mid::PipelineConfig(tiles)};
  graph::ComputeGraph& g = road.graph;
  const auto x = g.input("x", graph::GraphInputKind::Host, graph::TensorShape{2, rows, 64}).value();
  const auto w = g.input("w", graph::GraphInputKind::Parameter, graph::TensorShape{64, 32}).value();
  (void)g.set_outputs(g.gelu(g.gemm(x, w, {}).value()).value()).value();
  test_support::automatic_inputs(road);
  road.config.packed_output_mode = mid::PipelineConfig::PACKED_OUTPUT_ONLY;
  return road;
}

TEST(EndToEnd, BatchedGemmWithPackedOutputsOnly) {
  run_road(batched_packed_gemm(4, 64));
  const auto refused = test_support::plan_road(batched_packed_gemm(3, 20));
  ASSERT_FALSE(refused.has_value());
  const auto* planning = refused.error().get_if<PackageBuildError::Mid>();
  ASSERT_NE(planning, nullptr);
  EXPECT_TRUE(planning->error.is<mid::LoweringError::NoCandidate>());
  EXPECT_EQ(zel_platform::display_string(refused.error()),
            "mid-level lowering failed: operation OperationId(0) has no legal format candidate");
}

// A stage that makes a broken placement stops the road there, before anything is scheduled from it.
TEST(EndToEndDeathTest, AFaultyPlacementStopsTheRoadInTheStageThatMadeIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  selection::SelectionStages faulty = selection::default_stages();
  faulty.place = [](const low::LowProgram& program, place::AddressPair data_range) {
    auto placed = selection::default_stages().place(program, data_range);
    // The lowest placed shard two bytes off where placement put it.
    if (placed && !placed->shard_addresses.empty()) {
      const auto [shard, address] = *placed->shard_addresses.begin();
      placed->shard_addresses.assign(shard, address + 2);
    }
    return placed;
  };
  const Road road = batched_packed_gemm(4, 64);
  EXPECT_DEATH((void)test_support::select_and_finish(road, test_support::plan_road(road).value(),
                                                     test_support::verified(faulty)),
               "the placement of a finalist fails its verifier: placement invariant failed: ");
}

// The full-size perceptron takes minutes under the sanitizers: run on request.
TEST(EndToEnd, DISABLED_PerceptronReachesTileCode) {
  const std::optional<Selected> selected = run_road(perceptron());
  ASSERT_TRUE(selected.has_value());
  const low::graph::TileGraph& graph = selected->plan.program.graph();
  std::uint64_t useful = 0;
  for (const low::graph::KernelRunRef run : graph.kernel_runs) {
    if (run.product_flops) useful += run.product_flops->first;
  }
  // 2 × 729 × 1152 × 4304 operations in each of the two products.
  EXPECT_EQ(useful, 14'458'134'528U);
  const auto refined = estimate::program::scheduled_program_cycles(graph, selected->plan.phases);
  ASSERT_TRUE(refined.has_value());
  // The half-precision peak: 128 operations per tile and cycle.
  const double roofline = 14'458'134'528.0 / (1472.0 * 128.0);
  std::printf("modelled %llu, refined %llu, exchange %llu cycles; roofline %.0f (refined %.2fx)\n",
              static_cast<unsigned long long>(graph.estimated_cycles),
              static_cast<unsigned long long>(refined->total),
              static_cast<unsigned long long>(refined->exchange), roofline,
              static_cast<double>(refined->total) / roofline);
}

// The planner admits only finalists whose memory fits the tiles: each of them must place, validly.
void expect_finalists_place(const Road& road, const std::vector<mid::MidProgram>& finalists) {
  ASSERT_FALSE(finalists.empty());
  const auto placed = zel_platform::pool::map_indices(finalists.size(), [&](std::size_t index) {
    return selection::expand_and_place(finalists[index], road.config.diagnostic_checkpoints, std::nullopt,
                                       test_support::verified_stages());
  });
  for (std::size_t index = 0; index < placed.size(); ++index) {
    EXPECT_TRUE(placed[index].has_value()) << "finalist " << index << " of " << placed.size() << ": "
                                           << zel_platform::display_string(placed[index].error());
  }
}

void expect_every_finalist_places(const Road& road) {
  const auto finalists = test_support::plan_road(road);
  ASSERT_TRUE(finalists.has_value()) << zel_platform::display_string(finalists.error());
  expect_finalists_place(road, *finalists);
}

TEST(EndToEnd, EveryFinalistOfAStackOfLayersPlaces) {
  // Two layers of half the small layer's width: both layers' parameters fit 16 tiles at once.
  constexpr test_support::TransformerShape kNarrow{64, 128, 2, 512, 16};
  expect_every_finalist_places(transformer_stack(kNarrow, 2));
}

// The full-size runs below take minutes: run on request.
TEST(EndToEnd, DISABLED_EveryFinalistOfThePerceptronPlaces) {
  expect_every_finalist_places(perceptron());
}

TEST(EndToEnd, DISABLED_EveryFinalistOfATwoLayerBertBaseStackPlaces) {
  expect_every_finalist_places(transformer_stack(test_support::BERT_BASE_LAYER, 2));
}

// Twelve layers' weights, counted where ownership spreads them, fit held as the cheapest plans read them.
TEST(EndToEnd, DISABLED_EveryFinalistOfATwelveLayerBertBaseStackPlaces) {
  expect_every_finalist_places(transformer_stack(test_support::BERT_BASE_LAYER, 12));
}

TEST(EndToEnd, DISABLED_TwoLayerBertBaseStackReachesTileCode) {
  run_road(transformer_stack(test_support::BERT_BASE_LAYER, 2));
}

// Three narrow layers unrolled on 16 tiles (a minute): the cheapest branches of a later layer's products read
// 16-bit data in 32 bits, a widening that no kernel carries out, and the beam came to hold no other (every
// finalist was refused: "operation OperationId(44) has no legal format candidate"). Planned again without
// such casts, the stack reaches tile code, alike on any thread count.
TEST(EndToEnd, DISABLED_AnUnrolledStackWhoseCheapestPlansWidenDataReachesTileCode) {
  constexpr test_support::TransformerShape kNarrowOnSixteenTiles{64, 256, 4, 1024, 16};
  run_road(test_support::transformer_unrolled(kNarrowOnSixteenTiles, 3));
}

// 8-bit data cut at an odd byte. Rows cut into columns 6, 6, 5, 5, 5 and 5 wide reach a GEMM in half
// precision: they are widened where they lie, then re-tiled. A slice from an odd column has no plan that
// copies no single byte: the road refuses it, naming the operation.
// Layers of 64 wide on four tiles as one repeat: each iteration's weights are resident for the whole repeat,
// and ten layers' worth, held as the cheapest plans read them, outgrow the tiles. Stored once and converted
// where they are read, they fit: the stack reaches tile code, alike on any thread count. Twenty-four layers'
// weights outgrow the tiles even stored once: planning refuses the body for memory and names them.
constexpr test_support::TransformerShape kNarrowOnFourTiles{32, 64, 2, 256, 4};

TEST(EndToEnd, AStackWhoseWeightsFitOnlyStoredOnceReachesTileCode) {
  run_road(transformer_stack(kNarrowOnFourTiles, 10));
}

// Whether some iteration of a repeat of the program converts a weight it iterates over (one stored
// compactly).
bool converts_an_iterated_weight(const mid::MidProgram& program) {
  return std::ranges::any_of(program.operations, [](const mid::MidOperation& operation) {
    const auto* repeat = operation.kind.get_if<mid::MidOperationKind::Repeat>();
    if (repeat == nullptr) return false;
    const mid::MidRegion& body = repeat->repeat->body;
    const auto iterated =
        std::span(body.arguments).subspan(std::min(operation.inputs.size(), body.arguments.size()));
    return std::ranges::any_of(body.operations, [&](const mid::MidOperation& reader) {
      return reader.conversion_plan() != nullptr && !reader.inputs.empty() &&
             std::ranges::find(iterated, reader.inputs.front()) != iterated.end();
    });
  });
}

// Twelve layers of 256 wide on 128 tiles as one repeat. Counted all on the tiles they are planned on, the
// weights held as their products read them outgrow a tile, and only plans that store some weight once and
// convert it in every iteration are left; counted on the tiles that ownership spreads them over, the plans
// that read every weight as stored fit too. Every finalist, of either kind, places.
TEST(EndToEnd, AStackWhoseWeightsFitSpreadOverTheTilesKeepsTheLayoutsTheyAreRead) {
  const Road road = transformer_stack(test_support::TransformerShape{64, 256, 4, 1024, 128}, 12);
  const auto finalists = test_support::plan_road(road);
  ASSERT_TRUE(finalists.has_value()) << zel_platform::display_string(finalists.error());
  EXPECT_FALSE(std::ranges::all_of(*finalists, converts_an_iterated_weight));
  expect_finalists_place(road, *finalists);
}

TEST(EndToEnd, AStackWhoseWeightsDoNotFitEvenStoredOnceIsRefusedForMemory) {
  const Road road = transformer_stack(kNarrowOnFourTiles, 24);
  const auto refused = test_support::plan_road(road);
  ASSERT_FALSE(refused.has_value());
  const auto* mid_error = refused.error().get_if<PackageBuildError::Mid>();
  ASSERT_NE(mid_error, nullptr) << zel_platform::display_string(refused.error());
  const auto* memory = mid_error->error.get_if<mid::LoweringError::InsufficientMemory>();
  ASSERT_NE(memory, nullptr) << zel_platform::display_string(refused.error());
  // The body's first operation: every iteration's weights, at one even share each, already outgrow the tiles.
  EXPECT_EQ(memory->operation, graph::OperationId{0});
  ASSERT_FALSE(memory->largest_values.empty());
  // The largest allocation is a weight held once per iteration.
  EXPECT_EQ(memory->largest_values.front().copies, 24u) << test_support::refusal_text(refused.error());
}

TEST(EndToEnd, EightBitDataAtAnOddByte) {
  using mid::layout::Precision;
  const Precision f8{Precision::F8F143{0}};
  {
    Road road{{}, mid::PipelineConfig(8)};
    const graph::ValueId rows =
        road.graph.input("rows", graph::GraphInputKind::Host, graph::TensorShape{48, 32}).value();
    const graph::ValueId weight =
        road.graph.input("weight", graph::GraphInputKind::Parameter, graph::TensorShape{32, 32}).value();
    mid::layout::Layout columns{mid::layout::ElementOrder{mid::layout::ElementOrder::RowMajor{}},
                                mid::layout::TensorTiling{6, 1, {}}, mid::layout::MemoryClass::Zel21Standard};
    columns.tiling.axes.push_back(
        mid::layout::AxisTiling::simple({.axis = mid::layout::TensorAxis::from_end(1),
                                         .partitions = 6,
                                         .padding = mid::layout::Padding::Zero}));
    road.config.set_input_format(rows, mid::layout::TensorFormat{f8, std::move(columns)});
    road.config.set_automatic_input(weight, Precision{Precision::F16{}});
    (void)road.graph.set_outputs(road.graph.gemm(rows, weight, {}).value()).value();
    EXPECT_TRUE(drive(road).has_value());
  }
  {
    Road road{{}, mid::PipelineConfig(2)};
    const graph::ValueId rows =
        road.graph.input("rows", graph::GraphInputKind::Host, graph::TensorShape{4, 8}).value();
    road.config.set_automatic_input(rows, f8);
    (void)road.graph.set_outputs(road.graph.slice(rows, 1, 1, 4).value()).value();
    const auto refused = drive(road);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(
        zel_platform::display_string(refused.error()),
        "tile scheduling failed: operation OperationId(0) moves 8-bit data from or to an odd byte, which "
        "no copy moves");
  }
}

// A repeat over three 256 × 256 weights, the first fixed whole on tile 0 in half precision: the body reads
// them there, so their one allocation of three 128 KiB blocks outgrows the standard data window and fills
// interleaved memory on tile 0 but for less than one 32 KiB element, while the body keeps separated values
// there as well. Planning must see the allocation whole: the road reaches tile code, or planning refuses
// the repeat for lack of memory; no finalist may fail to place.
TEST(EndToEnd, AWeightSequenceLaidOutWholeFitsOrIsRefusedAtPlanning) {
  using mid::layout::Precision;
  Road road{{}, mid::PipelineConfig(17)};
  graph::ComputeGraph& g = road.graph;
  const auto row_major = [](std::uint16_t parts) {
    mid::layout::Layout layout{mid::layout::ElementOrder{mid::layout::ElementOrder::RowMajor{}},
                               mid::layout::TensorTiling{1, 1, {}}, mid::layout::MemoryClass::Zel21Standard};
    if (parts > 1) {
      layout.tiling.tile_count = parts;
      layout.tiling.axes.push_back(
          mid::layout::AxisTiling::simple({.axis = mid::layout::TensorAxis::from_end(2),
                                           .partitions = parts,
                                           .padding = mid::layout::Padding::Zero}));
    }
    return layout;
  };
  const graph::ValueId x = g.input("x", graph::GraphInputKind::Host, {16, 256}).value();
  road.config.set_automatic_input(x, Precision{Precision::F8F143{0}});
  std::vector<graph::ValueId> weights;
  for (const char* name : {"w0", "w1", "w2"})
    weights.push_back(g.input(name, graph::GraphInputKind::Parameter, {256, 256}).value());
  road.config.set_input_format(weights[0],
                               mid::layout::TensorFormat{Precision{Precision::F16{}}, row_major(1)});
  road.config.set_automatic_input(weights[1], Precision{Precision::F8F143{-1}});
  road.config.set_input_format(weights[2],
                               mid::layout::TensorFormat{Precision{Precision::F16{}}, row_major(5)});
  const graph::ValueId bias = g.input("bias", graph::GraphInputKind::Parameter, {1, 256}).value();
  road.config.set_input_format(bias,
                               mid::layout::TensorFormat{Precision{Precision::F8F143{1}}, row_major(1)});
  const graph::ValueSequenceId sequence = g.value_sequence("weights", weights).value();
  const auto results = g.repeat(3, {g.slice(x, 0, 5, 5).value()}, {bias}, {sequence},
                                [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments)
                                    -> graph::GraphResult<std::vector<graph::ValueId>> {
                                  const graph::ValueId product =
                                      body.gemm(arguments.carried[0], arguments.iterated[0], {}).value();
                                  return std::vector<graph::ValueId>{
                                      body.gelu(body.add(product, arguments.invariant[0]).value()).value()};
                                })
                           .value();
  g.set_outputs(results[0]).value();

  const auto driven = drive(road);
  if (driven.has_value()) return;
  const auto* refused = driven.error().get_if<PackageBuildError::Mid>();
  ASSERT_NE(refused, nullptr) << zel_platform::display_string(driven.error());
  const auto* memory = refused->error.get_if<mid::LoweringError::InsufficientMemory>();
  ASSERT_NE(memory, nullptr) << zel_platform::display_string(driven.error());
  EXPECT_EQ(memory->operation, graph::OperationId{4});
}

// Narrow layers on 16 tiles as one repeat: each weight sequence is one allocation of whole blocks, and
// interleaved memory holds twelve whole elements (it does not end on an element boundary), among which
// placement lays plain storage too. Planning must count them so (it admitted a finalist of four layers that
// needed a thirteenth): every finalist it admits places, or it refuses the stack for memory. Three layers
// leave one element free, but the body's conversions send some pieces from a tile to itself, and both ends
// of such an exchange take whole elements, which planning prices as plain storage: where they do not fit,
// those pieces are copied on their tile instead.
constexpr test_support::TransformerShape kNarrowOnSixteenTiles{64, 256, 4, 1024, 16};

TEST(EndToEnd, AStackLaidOutInWholeInterleavedElementsPlacesOrIsRefusedAtPlanning) {
  for (const std::uint32_t layers : {3u, 4u}) {
    SCOPED_TRACE(layers);
    const Road road = transformer_stack(kNarrowOnSixteenTiles, layers);
    const auto finalists = test_support::plan_road(road);
    if (!finalists) {
      const auto* refused = finalists.error().get_if<PackageBuildError::Mid>();
      ASSERT_NE(refused, nullptr) << zel_platform::display_string(finalists.error());
      EXPECT_TRUE(refused->error.is<mid::LoweringError::InsufficientMemory>())
          << zel_platform::display_string(finalists.error());
      continue;
    }
    expect_finalists_place(road, *finalists);
  }
}

// The whole road of the three layers, at 8 and at 1 thread, is a manual run: the placement test above covers
// the retry in the sanitizer suite in a fraction of its time.
TEST(EndToEnd, DISABLED_AStackWhoseTileSendsPiecesToItselfReachesTileCode) {
  run_road(transformer_stack(kNarrowOnSixteenTiles, 3));
}

// Tile code and exchange rows that outgrow the memory below the data: a permutation of single 16-bit elements
// copies each through a table of code, and a long attention schedule makes many rows. The rows come first
// and the code after them, so the code starts at the default base, or past the rows where they reach it.
Road road_of(std::uint16_t tiles, graph::TensorShape shape, bool attention) {
  Road road{{}, mid::PipelineConfig(tiles)};
  graph::ComputeGraph& g = road.graph;
  const graph::ValueId x = g.input("x", graph::GraphInputKind::Host, shape).value();
  graph::ValueId value = g.view(x, graph::view::AxisFactorView(1, 2, 2)).value();
  if (attention) {
    const graph::ValueId heads = g.split_heads(value, 1).value();
    value = g.attention(heads, heads, heads, graph::AttentionOptions{}).value();
    value = g.view(value, graph::view::AxisFactorView(2, 0, 1, true)).value();
  }
  (void)g.set_outputs(value).value();
  test_support::automatic_inputs(road);
  return road;
}

// A flash attention over [batch, sequence, 48] on 4 tiles, whose rows grow with the batch and the sequence.
Road attention_rows(std::uint32_t batch, std::uint32_t sequence) {
  Road road = road_of(4, graph::TensorShape{batch, sequence, 48}, true);
  road.config.dispatch_slice_mode = 2;
  road.config.attention_strategy = mid::AttentionStrategy::Flash;
  road.config.attention_products = mid::AttentionProducts::PvOnly;
  road.config.set_automatic_input(graph::ValueId{0}, mid::layout::Precision{mid::layout::Precision::F32{}});
  return road;
}

// Rows that reach past the default code base move the code after them: together they fit below the data,
// and every tile's code runs from there.
TEST(EndToEnd, RowsPastTheDefaultCodeBaseMoveTheCodeAfterThem) {
  const auto selected = drive(attention_rows(2, 64));
  ASSERT_TRUE(selected.has_value()) << zel_platform::display_string(selected.error());
  const TileCodeBuild& build = selected->packaged;
  EXPECT_GT(build.exchange_code_end, DEFAULT_CODE_BASE);
  EXPECT_EQ(build.code_base, (build.exchange_code_end + 7) / 8 * 8);
  expect_sound_tile_code(*selected);
}

// Code or rows that outgrow the memory below the data move the data higher: selection places the plan again
// past what packaging needs, and every tile's code runs from where the rows end.
TEST(EndToEnd, CodeOrRowsThatOutgrowTheAreaBelowTheDataMoveTheDataHigher) {
  struct Case {
    const char* name;
    Road road;
    std::uint32_t data_base;
  };
  const Case cases[] = {
      {"halfword permutation", road_of(1, graph::TensorShape{1, 64, 64}, false), 0x5C000},
      {"rows that leave the code too little", attention_rows(2, 144), 0x5C000},
      {"rows beyond the default data base", attention_rows(2, 160), 0x5C000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto selected = drive(c.road);
    ASSERT_TRUE(selected.has_value()) << zel_platform::display_string(selected.error());
    EXPECT_EQ(selected->plan.data_range.first, c.data_base);
    EXPECT_EQ(selected->plan.data_range.second, selection::DATA_RANGE.second);
    expect_sound_tile_code(*selected);
  }
}

// What cannot fit below the data however high it starts is refused, naming the window it outgrew or the end
// of executable memory.
TEST(EndToEnd, CodeOrRowsThatOutgrowTheirWindowAreRefused) {
  struct Case {
    const char* name;
    Road road;
    std::string_view kind;
    std::string error;
  };
  const Case cases[] = {
      {"code that leaves no room for the data", road_of(1, graph::TensorShape{1, 152, 152}, false),
       "tile code",
       "invalid package build: the code of tile 0: 184892 bytes, more than the 26336 bytes of the window "
       "0x52000..0x586e0"},
      {"code past executable memory", road_of(1, graph::TensorShape{1, 192, 192}, false), "tile code",
       "code generation failed: invalid tile program: tile 0 code occupies 0x52000..0x9a010, beyond "
       "executable tile SRAM at 0x80000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = drive(c.road);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(test_support::outgrown_window_kind(refused.error()), std::optional(c.kind));
    EXPECT_EQ(zel_platform::display_string(refused.error()), c.error);
  }
  // The lowering's and emission's own refusals of rows or code past executable memory are the same limit;
  // other refusals are not.
  const std::pair<PackageBuildError, std::optional<std::string_view>> kinds[] = {
      {PackageBuildError{PackageBuildError::TileLowering{
           tile::TileLoweringError{tile::TileLoweringError::ExchangeCodeMemory{0x4D000, 0x80008, 0x80000}}}},
       "exchange rows"},
      {PackageBuildError{PackageBuildError::Codegen{CodegenError{
           CodegenError::CodeMemory{.tile = 1, .start = 0x52000, .end = 0x83180, .limit = 0x80000}}}},
       "tile code"},
      // The same text as a plain refusal is not the limit: the kind is read from the error, not its message.
      {PackageBuildError{PackageBuildError::Codegen{CodegenError{CodegenError::Invalid{
           "tile 1 code occupies 0x52000..0x83180, beyond executable tile SRAM at 0x80000"}}}},
       std::nullopt},
      {PackageBuildError::invalid("no unused range holds the profile table"), std::nullopt},
  };
  for (const auto& [error, kind] : kinds) {
    EXPECT_EQ(test_support::outgrown_window_kind(error), kind) << zel_platform::display_string(error);
  }
}

// The road fuzz driver's case of several execution tiles whose code outgrows its window: [1, 20, 24] → a view
// that interleaves rows → a slice of columns → an attention over projections → another, on 4 tiles.
Road outgrowing_tiles() {
  using mid::layout::Layout;
  Road road{{}, mid::PipelineConfig(4)};
  road.config.dispatch_slice_mode = mid::PipelineConfig::DISPATCH_SLICE_COMPLETE;
  road.config.attention_products = mid::AttentionProducts::PvOnly;
  road.config.overlapped_reduction_depth = 0;
  const std::uint16_t counts[] = {3, 4};
  road.config = std::move(road.config).with_active_tile_counts(counts);
  graph::ComputeGraph& g = road.graph;
  const graph::ValueId x = g.input("x", graph::GraphInputKind::Host, graph::TensorShape{1, 20, 24}).value();
  const graph::ValueId rows = g.view(x, graph::view::AxisFactorView(1, 2, 2)).value();
  const graph::ValueId sliced = g.slice(rows, 2, 4, 41).value();
  std::vector<graph::ValueId> weights;
  const auto projected = [&](graph::ValueId value) {
    weights.push_back(g.input(fmt::format("w{}", weights.size()), graph::GraphInputKind::Parameter,
                              graph::TensorShape{41, 41})
                          .value());
    return g.split_heads(g.gemm(value, weights.back(), {}).value(), 1).value();
  };
  const auto attention = [&](graph::ValueId q, graph::ValueId k, graph::ValueId v) {
    const graph::ValueId attended = g.attention(q, k, v, graph::AttentionOptions{}).value();
    return g.view(attended, graph::view::AxisFactorView(2, 0, 1, true)).value();
  };
  const graph::ValueId q = projected(sliced);
  const graph::ValueId k = projected(sliced);
  const graph::ValueId first = attention(q, k, k);
  const graph::ValueId q2 = projected(first);
  const graph::ValueId k2 = projected(first);
  const graph::ValueId v2 = projected(first);
  (void)g.set_outputs(attention(q2, k2, v2)).value();
  test_support::automatic_inputs(road);
  const mid::layout::Precision f16{mid::layout::Precision::F16{}};
  Layout whole{mid::layout::ElementOrder{mid::layout::ElementOrder::RowMajor{}},
               mid::layout::TensorTiling{1, 1, {}}, mid::layout::MemoryClass::Zel21Standard};
  Layout columns = whole;
  columns.tiling.tile_count = 4;
  columns.tiling.axes.push_back(mid::layout::AxisTiling::simple({.axis = mid::layout::TensorAxis::from_end(1),
                                                                 .partitions = 4,
                                                                 .padding = mid::layout::Padding::Zero}));
  road.config.set_input_format(weights[2], mid::layout::TensorFormat{f16, std::move(whole)});
  road.config.set_input_format(weights[4], mid::layout::TensorFormat{f16, std::move(columns)});
  return road;
}

// The execution tiles of a plan are finished side by side; when several outgrow the code window, the refusal
// names the lowest of them, whichever finished first. Selection then places the data higher until the code
// fits, and every tile's code runs there.
TEST(EndToEnd, AnOutgrownWindowIsRefusedAlikeOnAnyThreadCount) {
  const Road road = outgrowing_tiles();
  auto finalists = test_support::plan_road(road);
  ASSERT_TRUE(finalists.has_value()) << zel_platform::display_string(finalists.error());
  const auto text = [](const std::expected<TileCodeBuild, PackageBuildError>& built) {
    return built ? std::string("built") : zel_platform::display_string(built.error());
  };
  std::size_t refused = 0;
  std::string first_refusal;
  const auto selected = selection::select_scheduled_finalist(
      std::move(*finalists), road.config, std::nullopt, [&](const selection::ScheduledPlan& plan) {
        const auto finish = [&](std::size_t threads) {
          return zel_platform::pool::with_thread_limit(
              threads, [&] { return test_support::build_tile_code(plan, road.config.tile_count); });
        };
        auto serial = finish(1);
        if (!serial && refused++ == 0) first_refusal = text(serial);
        for (int round = 0; round < 8; ++round) EXPECT_EQ(text(finish(8)), text(serial));
        return serial;
      });
  ASSERT_TRUE(selected.has_value()) << zel_platform::display_string(selected.error());
  EXPECT_EQ(refused, 1U);  // one raise past the code of the lowest tile suffices
  EXPECT_EQ(first_refusal,
            "invalid package build: the code of tile 0: 62360 bytes, more than the 26336 bytes of the window "
            "0x52000..0x586e0");
  EXPECT_EQ(selected->plan.data_range.first, 0x64000U);
  expect_sound_tile_code(*selected);
}

}  // namespace
}  // namespace zel_codegen::package
