// The road fuzz driver: seeded small valid graphs of every operation kind, under every documented value of
// the configuration's switches, planned and driven the whole way to tile code as the end-to-end runs drive
// them. The property: whatever planning returns, selection brings to tile code, or the road refuses with
// a documented limit that names the operation and the reason, or the window that the tile code or the
// exchange rows outgrew; a refusal after planning is the same, word for word, on 8 threads and on 1; and
// every placement and exchange schedule that selection makes on the way passes its verifier
// (`test_support::verified_stages`, which stops the run at the first that does not). Small runs also run
// every tile's code on the interpreter. The driver counts the graphs, those that reached tile code and
// every kind of refusal.
//
// CI runs the driver briefly under the sanitizers from its fixed seed, like the other drivers; long runs find
// the rare faults (the first failing case prints its seed and stops the run). A long run, and the replay of
// one case:
//
//   zel_unit_tests --gtest_filter='RoadFuzz.*' --fuzz_seconds=1200
//   zel_unit_tests --gtest_filter='RoadFuzz.*' --fuzz_replay=SEED
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zel_codegen/mid/resolved.hpp"
#include "zel_codegen/package/test_support/road.hpp"
#include "zel_codegen/package/test_support/road_checks.hpp"
#include "zel_platform/fuzz.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/overloaded.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::package {
namespace {

using graph::GraphInputKind;
using graph::TensorShape;
using graph::ValueId;
using mid::layout::Precision;
using zel_platform::CheckRng;

// ---- The generator ----

// A graph under construction with its configuration: every input gets a fixed format or an automatic
// precision as it is made.
class Builder {
 public:
  Builder(CheckRng& rng, std::uint16_t tiles) : rng_(rng), road_{{}, mid::PipelineConfig(tiles)} {}

  test_support::Road& road() { return road_; }
  graph::ComputeGraph& graph() { return road_.graph; }
  std::string& log() { return log_; }

  ValueId input(GraphInputKind kind, TensorShape shape) {
    const auto value = graph().input(fmt::format("in{}", inputs_++), kind, shape).value();
    const Precision precision = random_precision();
    std::string format = zel_platform::debug_string(precision);
    if (rng_.below(3) == 0) {
      road_.config.set_input_format(value, fixed_format(precision, shape));
      format += " fixed";
    } else {
      road_.config.set_automatic_input(value, precision);
    }
    log_ += fmt::format("  input {} {} {}\n", zel_platform::debug_string(value),
                        zel_platform::debug_string(shape), format);
    return value;
  }

  Precision random_precision() {
    switch (rng_.below(6)) {
      case 0:
        return Precision{Precision::F32{}};
      case 1:
        return Precision{Precision::F8F143{static_cast<std::int8_t>(rng_.uniform_inclusive(-2, 2))}};
      default:
        return Precision{Precision::F16{}};
    }
  }

 private:
  // A row-major format on one tile, or cut along one axis over a few tiles with zero padding.
  mid::layout::TensorFormat fixed_format(const Precision& precision, const TensorShape& shape) {
    using mid::layout::AxisTiling;
    using mid::layout::Layout;
    using mid::layout::TensorAxis;
    Layout layout{mid::layout::ElementOrder{mid::layout::ElementOrder::RowMajor{}},
                  mid::layout::TensorTiling{1, 1, {}}, mid::layout::MemoryClass::Zel21Standard};
    if (shape.rank() > 0 && rng_.coin()) {
      const auto axis = static_cast<std::uint16_t>(rng_.uniform_inclusive<std::size_t>(1, shape.rank()));
      const std::uint32_t extent = shape[shape.rank() - axis];
      const auto most = static_cast<std::uint16_t>(std::min<std::uint32_t>(extent, road_.config.tile_count));
      const auto partitions = rng_.uniform_inclusive<std::uint16_t>(1, std::max<std::uint16_t>(most, 1));
      layout.tiling.tile_count = partitions;
      layout.tiling.axes.push_back(AxisTiling::simple({.axis = TensorAxis::from_end(axis),
                                                       .partitions = partitions,
                                                       .padding = mid::layout::Padding::Zero}));
    }
    return mid::layout::TensorFormat{precision, std::move(layout)};
  }

  CheckRng& rng_;
  test_support::Road road_;
  std::string log_;
  std::uint32_t inputs_ = 0;
};

constexpr std::uint32_t kExtents[] = {1, 4, 8, 12, 16, 20, 24, 32, 40, 48, 64};
constexpr std::uint32_t kWidths[] = {8, 16, 24, 32, 48, 64};

// Appends one operation (or a small group: an attention with its head split and merge, a repeat) to `value`
// and returns its result, or none when the operation does not apply to the value's shape.
std::optional<ValueId> grow(Builder& b, CheckRng& rng, ValueId value) {
  graph::ComputeGraph& g = b.graph();
  const TensorShape shape = g.shapes().at(value);
  const std::size_t rank = shape.rank();
  if (rank < 2) return std::nullopt;
  const std::uint32_t rows = shape[rank - 2];
  const std::uint32_t width = shape[rank - 1];
  const auto leading_ones = [&](std::uint32_t last) {
    TensorShape::Extents extents(rank, 1);
    extents[rank - 1] = last;
    return TensorShape(std::move(extents));
  };
  switch (rng.below(9)) {
    case 0: {  // GEMM with a weight, transposes and batch broadcast
      const graph::GemmOptions options{rng.below(4) == 0, rng.coin()};
      const std::uint32_t inner = options.transpose_left ? rows : width;
      const std::uint32_t columns = rng.pick(kWidths);
      TensorShape::Extents weight{options.transpose_right ? columns : inner,
                                  options.transpose_right ? inner : columns};
      if (rank == 3 && rng.coin()) weight.insert(weight.begin(), 1);
      const ValueId w = b.input(GraphInputKind::Parameter, TensorShape(std::move(weight)));
      b.log() += fmt::format("  gemm {}\n", zel_platform::debug_string(options));
      return g.gemm(value, w, options).value();
    }
    case 1:
      b.log() += "  gelu\n";
      return g.gelu(value).value();
    case 2: {
      const ValueId scale = b.input(GraphInputKind::Parameter, leading_ones(width));
      const ValueId bias = b.input(GraphInputKind::Parameter, leading_ones(width));
      b.log() += "  layer norm\n";
      return g.layer_norm(value, scale, bias).value();
    }
    case 3: {  // addition of a whole operand or a broadcast row
      const bool broadcast = rng.coin();
      const ValueId other = b.input(rng.coin() ? GraphInputKind::Host : GraphInputKind::Parameter,
                                    broadcast ? leading_ones(width) : shape);
      b.log() += fmt::format("  add{}\n", broadcast ? " broadcast" : "");
      return rng.coin() ? g.add(value, other).value() : g.add(other, value).value();
    }
    case 4: {  // slice of one axis
      const auto axis = rng.uniform<std::size_t>(0, rank);
      if (shape[axis] < 2) return std::nullopt;
      const auto length = rng.uniform_inclusive<std::uint32_t>(1, shape[axis] - 1);
      const auto start = rng.uniform_inclusive<std::uint32_t>(0, shape[axis] - length);
      b.log() += fmt::format("  slice axis {} [{}, {})\n", axis, start, start + length);
      return g.slice(value, axis, start, length).value();
    }
    case 5:
    case 6: {  // attention over split heads, merged back
      if (rank != 3) return std::nullopt;
      std::vector<std::uint32_t> divisors;
      for (const std::uint32_t heads : {1U, 2U, 4U}) {
        if (width % heads == 0) divisors.push_back(heads);
      }
      const std::uint32_t heads = rng.pick(divisors);
      const auto project = [&]() {
        if (rng.coin()) return value;
        const ValueId w = b.input(GraphInputKind::Parameter, TensorShape{width, width});
        return g.gemm(value, w, {}).value();
      };
      const ValueId q = g.split_heads(project(), heads).value();
      const ValueId k = rng.coin() ? q : g.split_heads(project(), heads).value();
      const ValueId v = rng.coin() ? k : g.split_heads(project(), heads).value();
      graph::AttentionOptions options;
      if (rng.coin()) options.scale = graph::AttentionScale::of(0.125F);
      // Now and then a causal one, which planning must refuse by name.
      options.causal = rng.below(16) == 0;
      b.log() += fmt::format("  attention, {} heads, {}\n", heads, zel_platform::debug_string(options));
      const ValueId attended = g.attention(q, k, v, options).value();
      return g.view(attended, graph::view::AxisFactorView(2, 0, heads, true)).value();
    }
    case 7: {  // a repeat over a sequence of square weights, carrying the value
      const auto count = rng.uniform_inclusive<std::uint32_t>(1, 3);
      const auto length = rng.uniform_inclusive<std::uint32_t>(count, 3);
      std::vector<ValueId> weights;
      for (std::uint32_t i = 0; i < length; ++i)
        weights.push_back(b.input(GraphInputKind::Parameter, TensorShape{width, width}));
      const auto sequence = g.value_sequence("weights", weights).value();
      const bool invariant = rng.coin();
      std::vector<ValueId> invariants;
      if (invariant) invariants.push_back(b.input(GraphInputKind::Parameter, leading_ones(width)));
      const bool activate = rng.coin();
      b.log() += fmt::format("  repeat {} over {} weights{}{}\n", count, length, invariant ? ", bias" : "",
                             activate ? ", gelu" : "");
      const auto results =
          g.repeat(count, {value}, invariants, {sequence},
                   [&](graph::RegionBuilder& body,
                       const graph::RepeatArguments& arguments) -> graph::GraphResult<std::vector<ValueId>> {
                     auto next = body.gemm(arguments.carried.at(0), arguments.iterated.at(0), {});
                     if (next && invariant) next = body.add(*next, arguments.invariant.at(0));
                     if (next && activate) next = body.gelu(*next);
                     if (!next) return std::unexpected(next.error());
                     return std::vector<ValueId>{*next};
                   })
              .value();
      return results.at(0);
    }
    default: {  // an axis-factor view that moves a factor between the last two axes, or the reverse
      const bool forward = rng.coin();
      const std::uint32_t split = forward ? width : rows;
      if (split % 2 != 0) return std::nullopt;
      b.log() += fmt::format("  view factor 2 {}\n", forward ? "columns into rows" : "rows into columns");
      return forward ? g.view(value, graph::view::AxisFactorView(rank - 1, rank - 2, 2)).value()
                     : g.view(value, graph::view::AxisFactorView(rank - 2, rank - 1, 2)).value();
    }
  }
}

constexpr std::uint16_t kTileCounts[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// One random valid graph and configuration, with a description of both.
struct RoadCase {
  test_support::Road road;
  std::string description;
};

RoadCase random_road(CheckRng& rng) {
  const std::uint16_t tiles = rng.pick(kTileCounts);
  Builder b(rng, tiles);
  mid::PipelineConfig& config = b.road().config;
  // Beam widths 0 (taken as 1), 1, 2 and the default.
  const std::uint64_t beams[] = {0, 1, 2, config.planning_beam_width};
  config.planning_beam_width = rng.pick(beams);
  config.shape_aware_tile_counts = rng.below(4) != 0;
  config.packed_output_mode = static_cast<std::uint8_t>(rng.below(3));
  config.dispatch_slice_mode = static_cast<std::uint8_t>(rng.below(3));
  config.attention_strategy = static_cast<mid::AttentionStrategy>(rng.below(3));
  config.attention_products = static_cast<mid::AttentionProducts>(rng.below(5));
  config.diagnostic_checkpoints = rng.below(4) == 0;
  config.overlapped_reduction_depth = rng.below(4);
  config.packaged_finalists = rng.uniform_inclusive<std::uint64_t>(1, 2);
  if (rng.below(4) == 0) {
    const std::vector<std::uint16_t> counts{
        static_cast<std::uint16_t>(rng.uniform_inclusive<std::uint16_t>(1, tiles)), tiles};
    config = std::move(config).with_active_tile_counts(counts);
  }

  const bool batched = rng.coin();
  TensorShape::Extents extents{rng.pick(kExtents), rng.pick(kWidths)};
  if (batched) extents.insert(extents.begin(), rng.uniform_inclusive<std::uint32_t>(1, 2));
  ValueId value = b.input(GraphInputKind::Host, TensorShape(std::move(extents)));
  const auto operations = rng.uniform_inclusive(1, 4);
  for (int i = 0; i < operations; ++i) {
    if (const auto next = grow(b, rng, value)) value = *next;
  }
  // At least one operation: a GeLU where no other could be grown (built only then, so that no stray GeLU
  // is left in a graph that grew).
  if (b.graph().operations().empty()) {
    if (const auto next = grow(b, rng, value)) {
      value = *next;
    } else {
      b.log() += "  gelu\n";
      value = b.graph().gelu(value).value();
    }
  }
  (void)b.graph().set_outputs(value).value();

  std::string description = fmt::format(
      "{} tiles, beam {}, packed {}, dispatch slice {}, {}, {}, checkpoints {}, overlap {}, finalists {}, "
      "shape-aware {}, catalogue of {}\n",
      tiles, config.planning_beam_width, config.packed_output_mode, config.dispatch_slice_mode,
      zel_platform::debug_string(config.attention_strategy),
      zel_platform::debug_string(config.attention_products), config.diagnostic_checkpoints,
      config.overlapped_reduction_depth, config.packaged_finalists, config.shape_aware_tile_counts,
      config.operator_candidates.size());
  description += b.log();
  return RoadCase{std::move(b.road()), std::move(description)};
}

// ---- The property ----

// The name of an operation's kind, for the tally.
const char* kind_name(const graph::OperationKind& kind) {
  using K = graph::OperationKind;
  return std::visit(zel_platform::Overloaded{
                        [](const K::Gemm&) { return "GEMM"; },
                        [](const K::Gelu&) { return "GeLU"; },
                        [](const K::LayerNorm&) { return "layer norm"; },
                        [](const K::Add&) { return "addition"; },
                        [](const K::View&) { return "view"; },
                        [](const K::Slice&) { return "slice"; },
                        [](const K::FlashAttention&) { return "attention"; },
                        [](const K::Repeat&) { return "repeat"; },
                    },
                    kind.kind);
}

// The operation `id` of `operations` or of a repeat body within them.
const graph::Operation* find_operation(const std::vector<graph::Operation>& operations,
                                       graph::OperationId id) {
  for (const graph::Operation& operation : operations) {
    if (operation.id == id) return &operation;
    if (const auto* repeat = operation.kind.get_if<graph::OperationKind::Repeat>()) {
      if (const graph::Operation* found = find_operation(repeat->body.operations, id)) return found;
    }
  }
  return nullptr;
}

// The limits the road documents, by the planning error that reports them, each naming the operation: a
// refusal of any other kind, or any refusal after planning succeeded, is a fault.
std::optional<std::string> documented_limit(const graph::ComputeGraph& graph,
                                            const PackageBuildError& error) {
  const auto of = [&](graph::OperationId id) {
    const graph::Operation* operation = find_operation(graph.operations(), id);
    return std::string(operation != nullptr ? kind_name(operation->kind) : "unknown operation");
  };
  // The packaging step refuses a finalist whose exchange rows or tile code outgrow their window (copies of
  // many single 16-bit elements make tables of code); selection takes the next, as below.
  if (const std::optional<std::string_view> window = test_support::outgrown_window_kind(error))
    return fmt::format("window outgrown: {}", *window);
  // Expansion refuses a finalist that would move 8-bit data from or to an odd byte; selection takes the
  // next, and reports the refusal when none is left.
  if (const auto* low = error.get_if<PackageBuildError::Low>()) {
    const auto* odd = low->error.get_if<low::expand::ExpansionError::OddByteMove>();
    if (odd == nullptr || !odd->operation) return std::nullopt;
    return "8-bit data at an odd byte: " + of(*odd->operation);
  }
  const auto* mid = error.get_if<PackageBuildError::Mid>();
  if (mid == nullptr) return std::nullopt;
  using E = mid::LoweringError;
  return std::visit(zel_platform::Overloaded{
                        [&](const E::InsufficientMemory& e) -> std::optional<std::string> {
                          return "no plan fits tile memory: " + of(e.operation);
                        },
                        [&](const E::NoCandidate& e) -> std::optional<std::string> {
                          return "no legal format candidate: " + of(e.operation);
                        },
                        [&](const E::UnsupportedGemmBatching& e) -> std::optional<std::string> {
                          return "unsupported GEMM batching: " + of(e.operation);
                        },
                        [&](const E::UnsupportedOperation& e) -> std::optional<std::string> {
                          return "not supported: " + zel_platform::debug_string(e.feature);
                        },
                        [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    mid->error.value);
}

// What the cases of one run saw.
struct Tally {
  std::uint64_t graphs = 0;
  std::uint64_t tile_code = 0;
  std::uint64_t interpreted = 0;
  std::map<std::string, std::uint64_t> refusals;
};

void drive_one(CheckRng& rng, Tally& tally) {
  const RoadCase c = random_road(rng);
  SCOPED_TRACE(c.description);
  ++tally.graphs;
  const auto finalists = test_support::plan_road(c.road);
  if (!finalists) {
    const std::optional<std::string> limit = documented_limit(c.road.graph, finalists.error());
    if (!limit) {
      ADD_FAILURE() << "planning refused without a documented reason: "
                    << zel_platform::display_string(finalists.error());
      return;
    }
    ++tally.refusals[*limit];
    return;
  }
  const auto selected = zel_platform::pool::with_thread_limit(
      8, [&] { return test_support::select_and_finish(c.road, *finalists); });
  if (!selected) {
    const std::string refusal = zel_platform::display_string(selected.error());
    const std::optional<std::string> limit = documented_limit(c.road.graph, selected.error());
    if (!limit || selected.error().is<PackageBuildError::Mid>()) {
      ADD_FAILURE() << "planned, then refused on the road: " << refusal;
      return;
    }
    // Same input, same refusal, on any thread count.
    const auto serial = zel_platform::pool::with_thread_limit(
        1, [&] { return test_support::select_and_finish(c.road, *finalists); });
    if (serial.has_value() || zel_platform::display_string(serial.error()) != refusal) {
      ADD_FAILURE() << "refused on 8 threads (" << refusal << ") but on 1 thread "
                    << (serial ? std::string("reached tile code")
                               : zel_platform::display_string(serial.error()));
      return;
    }
    ++tally.refusals[*limit];
    return;
  }
  ++tally.tile_code;
  // The interpreter takes a while per tile: small runs only.
  if (selected->packaged.tiles.size() <= 4) {
    test_support::expect_sound_tile_code(*selected);
    ++tally.interpreted;
  }
}

TEST(RoadFuzz, SmallGraphsReachTileCode) {
  // The road logs its refusals of single finalists; the tally counts what matters here.
  const zel_platform::log::ScopedSubscriber quiet(
      zel_platform::log::TextSink::standard_error(zel_platform::log::Level::Error));
  Tally tally;
  const zel_platform::fuzz::Report report =
      zel_platform::fuzz::run("road.small_graphs", [&](CheckRng& rng) { drive_one(rng, tally); },
                              {.case_limit = std::chrono::minutes(5)});
  fmt::print("road fuzz: {} graphs, {} reached tile code ({} run on the interpreter)\n", tally.graphs,
             tally.tile_code, tally.interpreted);
  for (const auto& [limit, count] : tally.refusals) fmt::print("road fuzz: refused {}: {}\n", count, limit);
  EXPECT_FALSE(report.failed);
}

}  // namespace
}  // namespace zel_codegen::package
