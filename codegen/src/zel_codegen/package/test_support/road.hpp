// The finishing work that the end-to-end runs hand to finalist selection as its packaging step: the kernel
// build plan, tile-program lowering of every execution tile, profile instrumentation and emission, so that
// one selection call drives a graph the whole road to tile code (test and benchmark code only). This is the
// one home of that chain; a check that needs only its first step calls `plan_kernels`. The runs select
// through `verified_stages` (verified_stages.hpp), which check every placement and schedule as it is made.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/kernel/build.hpp"
#include "zel_codegen/kernel/specialization.hpp"
#include "zel_codegen/lib.hpp"
#include "zel_codegen/mid/mod.hpp"
#include "zel_codegen/package/mod.hpp"
#include "zel_codegen/package/profile.hpp"
#include "zel_codegen/package/selection.hpp"
#include "zel_codegen/package/test_support/verified_stages.hpp"
#include "zel_codegen/tests/perceptron.hpp"
#include "zel_codegen/tile/mod.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::package::test_support {

// Where the end-to-end runs put each tile's exchange rows.
inline constexpr std::uint32_t EXCHANGE_CODE_BASE = 0x4D000;
// The memory of a tile below the data that placement laid out for `plan`, which the exchange rows and the
// code share: the rows from its start, the code after them. Nothing else keeps them from the data, so the
// packaging step refuses what outgrows it, and selection may then place the data higher
// (`selection::raised_data_range`).
inline place::AddressPair code_area(const selection::ScheduledPlan& plan) {
  return {EXCHANGE_CODE_BASE, plan.data_range.first};
}

// Where the code of every tile starts when the exchange rows end at `exchange_code_end`: at the default code
// base, or, where the rows reach past it, at the first 8-byte boundary after them. The rows' size is known
// only once the exchanges are scheduled, so a fixed border between rows and code would refuse a program
// whose rows and code fit together. (The lowering keeps the rows' end at or below the end of executable
// memory, so the rounding cannot overflow.)
inline std::uint32_t code_base_after(std::uint32_t exchange_code_end) {
  return std::max(DEFAULT_CODE_BASE, *zel_platform::checked_align_up<std::uint32_t>(exchange_code_end, 8));
}

// The stand-in link address of the first symbol; the next distinct symbol follows one word later. The runs
// link nothing, so any word-aligned call target serves, as long as every symbol gets its own.
inline constexpr std::uint32_t FIRST_SYMBOL_ADDRESS = 0x40000;

// The refusal of the exchange rows or the code of `tile`, `bytes` long, that do not fit `window`.
inline PackageBuildError outgrown_window(TileWindow kind, std::uint16_t tile, std::uint64_t bytes,
                                         place::AddressPair window) {
  return PackageBuildError{PackageBuildError::OutgrownWindow{
      .window = kind, .tile = tile, .bytes = bytes, .start = window.first, .end = window.second}};
}

// The kind of window that `error` says was outgrown ("exchange rows" or "tile code"), or none. The lowering's
// and emission's own refusals of rows or code past executable memory count too: the same plans, only larger.
inline std::optional<std::string_view> outgrown_window_kind(const PackageBuildError& error) {
  const auto name = [](TileWindow window) -> std::string_view {
    return window == TileWindow::ExchangeRows ? "exchange rows" : "tile code";
  };
  if (const auto* outgrown = error.get_if<PackageBuildError::OutgrownWindow>()) return name(outgrown->window);
  if (const auto* lowering = error.get_if<PackageBuildError::TileLowering>()) {
    if (lowering->error.is<tile::TileLoweringError::ExchangeCodeMemory>())
      return name(TileWindow::ExchangeRows);
  }
  if (const auto* codegen = error.get_if<PackageBuildError::Codegen>()) {
    if (codegen->error.is<CodegenError::CodeMemory>()) return name(TileWindow::Code);
  }
  return std::nullopt;
}

struct TileCode {
  // Lowered and instrumented, kept for the checks that run it; with programs not kept, only its tile (the
  // programs of a model-sized graph take several times the memory of its code).
  TileProgram program;
  GeneratedProgram code;
  profile::TileProfile profile;
  std::uint32_t profile_base = 0;  // slot n at profile_base + 4 n, one slot past the last step
};

struct TileCodeBuild {
  kernel::build::KernelBuildPlan kernels;
  std::uint32_t exchange_code_end = 0;
  std::uint32_t code_base = DEFAULT_CODE_BASE;  // of every tile, `code_base_after` the rows
  SymbolTable symbols;
  std::vector<TileCode> tiles;  // one per execution tile
};

// Every symbol tile code may call a distinct address: the runtime helpers, the copy routines, the exact
// symbols of every kernel run (`exact_symbols`, from the program's inventory) and every retained symbol of
// the build plan.
inline SymbolTable symbol_table(const std::set<std::string, std::less<>>& exact_symbols,
                                const kernel::build::KernelBuildPlan& kernels) {
  std::vector<std::string> names{std::string(runtime_symbols::COMPLETE),
                                 std::string(runtime_symbols::WORKER_BARRIER),
                                 std::string(runtime_symbols::HOST_RUN),
                                 std::string(runtime_symbols::REPEAT_CALL),
                                 std::string(runtime_symbols::SAMPLE_CYCLE),
                                 std::string(runtime_symbols::PATCH_WORD),
                                 std::string(runtime_symbols::PATCH_ROW),
                                 std::string(runtime_symbols::STATIC_COPY_U16),
                                 std::string(tile::copy_symbols::COPY_U64),
                                 std::string(tile::copy_symbols::STATIC_COPY_U32),
                                 std::string(tile::copy_symbols::COPY_STRIDED_U64),
                                 std::string(tile::copy_symbols::COPY_STRIDED_U32)};
  names.insert(names.end(), exact_symbols.begin(), exact_symbols.end());
  for (const std::string& symbol : kernels.retained_symbols()) names.push_back(symbol);
  SymbolTable table;
  std::uint32_t address = FIRST_SYMBOL_ADDRESS;
  for (std::string& name : names) {
    if (table.emplace(std::move(name), address).second) address += 4;
  }
  return table;
}

// The first step of the finishing work: the program's kernel runs collected once, the build plan made from
// them, and the symbol table of everything tile code may call.
struct PlannedKernels {
  kernel::build::KernelBuildPlan plan;
  SymbolTable symbols;
};

inline std::expected<PlannedKernels, PackageBuildError> plan_kernels(const low::LowProgram& program) {
  const auto inventory = kernel::specialization::KernelInventory::of_program(program);
  if (!inventory) return std::unexpected(PackageBuildError{PackageBuildError::Kernel{inventory.error()}});
  auto plan = kernel::build::KernelBuildPlan::from_inventory(*inventory);
  if (!plan) return std::unexpected(PackageBuildError{PackageBuildError::Kernel{plan.error()}});
  SymbolTable symbols = symbol_table(inventory->exact_symbols, *plan);
  return PlannedKernels{std::move(*plan), std::move(symbols)};
}

// The profile table of `tile`: the largest address range that placement left unused on it (the data range
// on a tile that placement does not know). None when placement left nothing.
inline std::optional<place::AddressPair> profile_table(const place::Placement& placement,
                                                       place::AddressPair data_range, std::uint16_t tile) {
  if (tile >= placement.tile_auxiliary_ranges.size()) return data_range;
  const auto& ranges = placement.tile_auxiliary_ranges[tile];
  const auto largest = std::max_element(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) {
    return a.second - a.first < b.second - b.first;
  });
  if (largest == ranges.end()) return std::nullopt;
  return *largest;
}

// Where the finishing work spends its time, for the benchmark: the kernel plan on the calling thread, and per
// execution tile its lowering, profiling and emission.
struct FinishingTimes {
  std::chrono::nanoseconds kernel_plan{};
  std::vector<std::chrono::nanoseconds> lower;    // per tile
  std::vector<std::chrono::nanoseconds> profile;  // per tile
  std::vector<std::chrono::nanoseconds> emit;     // per tile
  // Called on the selecting thread as the finishing work of a plan starts and as it ends (`done`).
  std::function<void(bool done)> boundary;
};

// The last steps of the finishing work on one execution tile: its program lowered, instrumented with a
// profile table in the largest range placement left unused on it, and emitted from `code_base` up to the
// data; with `times`, records where the time went. The lowered program is dropped after emission unless
// `keep_program`.
inline std::expected<TileCode, PackageBuildError> finish_tile(const selection::ScheduledPlan& plan,
                                                              const tile::TileProgramLowering& lowering,
                                                              const SymbolTable& symbols, std::uint16_t tile,
                                                              std::uint32_t code_base, FinishingTimes* times,
                                                              bool keep_program) {
  using Clock = std::chrono::steady_clock;
  const auto record = [times, tile](std::vector<std::chrono::nanoseconds> FinishingTimes::*list,
                                    Clock::time_point from) {
    if (times != nullptr) (times->*list)[tile] = Clock::now() - from;
  };
  auto from = Clock::now();
  auto program = lowering.lower_tile(tile);
  record(&FinishingTimes::lower, from);
  if (!program) return std::unexpected(PackageBuildError{PackageBuildError::TileLowering{program.error()}});
  from = Clock::now();
  const auto table = profile_table(plan.placement, plan.data_range, tile);
  const std::uint32_t base = table ? table->first : 0;
  auto profile = profile::instrument_profile(plan.program, plan.phases, tile, 0, program->steps, base);
  if (!profile) return std::unexpected(std::move(profile.error()));
  // One slot per profile step and one past the last.
  if (!table || table->second - table->first < 4 * (std::uint64_t{profile->steps.size()} + 1))
    return std::unexpected(PackageBuildError::invalid("no unused range holds the profile table"));
  record(&FinishingTimes::profile, from);
  from = Clock::now();
  CodegenOptions options;
  options.code_base = code_base;
  auto code = emit(*program, symbols, HostProgram{}, options);
  record(&FinishingTimes::emit, from);
  if (!code) return std::unexpected(PackageBuildError{PackageBuildError::Codegen{std::move(code.error())}});
  const place::AddressPair window{code_base, code_area(plan).second};
  if (code->bytes.size() > window.second - window.first)
    return std::unexpected(outgrown_window(TileWindow::Code, tile, code->bytes.size(), window));
  TileProgram kept = keep_program ? std::move(*program) : TileProgram{{}, program->tile};
  return TileCode{std::move(kept), std::move(*code), std::move(*profile), base};
}

// The first tile whose exchange rows end where the lowering says the largest end (the tiles past the
// scheduled ones all share one layout).
inline std::uint16_t largest_exchange_tile(const selection::ScheduledPlan& plan,
                                           const tile::TileProgramLowering& lowering) {
  const std::uint16_t scheduled = plan.program.graph().tile_count;
  const auto tiles =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(lowering.execution_tiles(), scheduled + 1U));
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    const auto layout =
        tile::layout_exchange_rows(plan.phases, tile, scheduled, lowering.exchange_code_base(),
                                   /*diagnose=*/false);
    if (layout && layout->end == lowering.exchange_code_end()) return tile;
  }
  return 0;
}

// The finishing work of the selected plan, in order: the kernels planned (`plan_kernels`), the tile programs'
// lowering laid out, then every execution tile finished in parallel (`finish_tile`; a refusal is the lowest
// refused tile's, on any thread count); with `times`, records where the time went. Each tile keeps its
// lowered program when `keep_programs` (the checks run them), else only its code and profile.
inline std::expected<TileCodeBuild, PackageBuildError> build_tile_code(const selection::ScheduledPlan& plan,
                                                                       std::uint16_t execution_tiles,
                                                                       FinishingTimes* times = nullptr,
                                                                       bool keep_programs = true) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  if (times != nullptr) {
    times->lower.assign(execution_tiles, {});
    times->profile.assign(execution_tiles, {});
    times->emit.assign(execution_tiles, {});
  }
  auto kernels = plan_kernels(plan.program);
  if (times != nullptr) times->kernel_plan = Clock::now() - started;
  if (!kernels) return std::unexpected(std::move(kernels.error()));
  const auto lowering = tile::TileProgramLowering::create(plan.program, plan.placement, plan.phases,
                                                          kernels->plan, EXCHANGE_CODE_BASE, execution_tiles,
                                                          /*diagnose_exchange_rows=*/true);
  if (!lowering) return std::unexpected(PackageBuildError{PackageBuildError::TileLowering{lowering.error()}});
  const place::AddressPair area = code_area(plan);
  if (lowering->exchange_code_end() > area.second)
    return std::unexpected(outgrown_window(TileWindow::ExchangeRows, largest_exchange_tile(plan, *lowering),
                                           lowering->exchange_code_end() - area.first, area));
  const std::uint32_t code_base = code_base_after(lowering->exchange_code_end());
  auto tiles = zel_platform::pool::try_map_indices(execution_tiles, [&](std::size_t index) {
    return finish_tile(plan, *lowering, kernels->symbols, static_cast<std::uint16_t>(index), code_base, times,
                       keep_programs);
  });
  if (!tiles) return std::unexpected(std::move(tiles.error()));
  return TileCodeBuild{std::move(kernels->plan), lowering->exchange_code_end(), code_base,
                       std::move(kernels->symbols), std::move(*tiles)};
}

// A graph and the configuration to plan it with.
using Road = zel_codegen::tests::perceptron::Problem;

// Every input of the graph planner-chosen in half precision.
inline void automatic_inputs(Road& road) {
  for (const graph::GraphInput& input : road.graph.inputs()) {
    road.config.set_automatic_input(input.value, mid::layout::Precision{mid::layout::Precision::F16{}});
  }
}

// The shape of one pre-norm transformer encoder layer on a host input [batch, sequence, width], planned on
// `tiles` tiles.
struct TransformerShape {
  std::uint32_t sequence = 0;
  std::uint32_t width = 0;  // the model width, split evenly among the heads
  std::uint32_t heads = 0;
  std::uint32_t hidden = 0;  // the width of the perceptron
  std::uint16_t tiles = 0;
  std::uint32_t batch = 1;
};

// The small layer of the end-to-end test.
inline constexpr TransformerShape SMALL_TRANSFORMER{128, 256, 4, 1024, 16};
// One encoder layer of BERT-base shape on the whole machine.
inline constexpr TransformerShape BERT_BASE_LAYER{384, 768, 12, 3072, 1472};
// One encoder layer of ViT-B/16 shape (196 patches and the class token) on the whole machine.
inline constexpr TransformerShape VIT_B16_LAYER{197, 768, 12, 3072, 1472};
// One BERT-base encoder layer over a batch of eight sequences of 128.
inline constexpr TransformerShape BERT_BASE_BATCH8_LAYER{128, 768, 12, 3072, 1472, 8};

// The parameters of one layer.
struct TransformerWeights {
  graph::ValueId gamma1, beta1, wq, wk, wv, wo, gamma2, beta2, up, down;
};

// Declares the parameters of one layer of `shape`, in this order.
inline TransformerWeights transformer_weights(graph::ComputeGraph& g, const TransformerShape& shape) {
  const auto kind = graph::GraphInputKind::Parameter;
  const std::uint32_t width = shape.width;
  const auto parameter = [&](const char* name, graph::TensorShape dims) {
    return *g.input(name, kind, dims);
  };
  TransformerWeights w{};
  w.gamma1 = parameter("gamma1", {1, 1, width});
  w.beta1 = parameter("beta1", {1, 1, width});
  w.wq = parameter("wq", {width, width});
  w.wk = parameter("wk", {width, width});
  w.wv = parameter("wv", {width, width});
  w.wo = parameter("wo", {width, width});
  w.gamma2 = parameter("gamma2", {1, 1, width});
  w.beta2 = parameter("beta2", {1, 1, width});
  w.up = parameter("up", {width, shape.hidden});
  w.down = parameter("down", {shape.hidden, width});
  return w;
}

// Appends one layer on `x` to `g` (the graph, or the body of a repeat, hence the head split spelled as the
// view that `split_heads` makes): normalisation, attention, residual, normalisation, perceptron, residual.
// Returns the layer's output.
template <class Builder>
graph::ValueId append_transformer_layer(Builder& g, graph::ValueId x, const TransformerWeights& w,
                                        const TransformerShape& shape) {
  const auto normed = *g.layer_norm(x, w.gamma1, w.beta1);
  const auto heads = [&](graph::ValueId weight) {
    return *g.view(*g.gemm(normed, weight, {}), graph::view::AxisFactorView(2, 0, shape.heads));
  };
  const auto attended = *g.attention(heads(w.wq), heads(w.wk), heads(w.wv), graph::AttentionOptions{});
  const auto merged = *g.view(attended, graph::view::AxisFactorView(2, 0, shape.heads, true));
  const auto residual = *g.add(*g.gemm(merged, w.wo, {}), x);
  const auto hidden = *g.gelu(*g.gemm(*g.layer_norm(residual, w.gamma2, w.beta2), w.up, {}));
  return *g.add(*g.gemm(hidden, w.down, {}), residual);
}

// `layers` transformer layers of `shape` unrolled in one graph, each with parameters of its own, every input
// planner-chosen in half precision; one layer is `transformer_layer`.
inline Road transformer_unrolled(const TransformerShape& shape, std::uint32_t layers) {
  Road road{{}, mid::PipelineConfig(shape.tiles)};
  graph::ComputeGraph& g = road.graph;
  auto x = *g.input("x", graph::GraphInputKind::Host, {shape.batch, shape.sequence, shape.width});
  for (std::uint32_t layer = 0; layer < layers; ++layer) {
    const TransformerWeights weights = transformer_weights(g, shape);
    x = append_transformer_layer(g, x, weights, shape);
  }
  g.set_outputs(x).value();
  automatic_inputs(road);
  return road;
}

// One transformer layer of `shape`, every input planner-chosen in half precision.
inline Road transformer_layer(const TransformerShape& shape) {
  return transformer_unrolled(shape, 1);
}

// `layers` layers of `shape` as one structured repeat: each parameter of the layer a value sequence over the
// layers, the hidden state carried from layer to layer, every input planner-chosen in half precision.
inline Road transformer_stack(const TransformerShape& shape, std::uint32_t layers) {
  Road road{{}, mid::PipelineConfig(shape.tiles)};
  graph::ComputeGraph& g = road.graph;
  const auto x = *g.input("x", graph::GraphInputKind::Host, {shape.batch, shape.sequence, shape.width});
  // The members of `TransformerWeights` in declaration order, one value sequence each.
  using Member = graph::ValueId TransformerWeights::*;
  constexpr std::array<std::pair<const char*, Member>, 10> kParameters{
      {{"gamma1", &TransformerWeights::gamma1},
       {"beta1", &TransformerWeights::beta1},
       {"wq", &TransformerWeights::wq},
       {"wk", &TransformerWeights::wk},
       {"wv", &TransformerWeights::wv},
       {"wo", &TransformerWeights::wo},
       {"gamma2", &TransformerWeights::gamma2},
       {"beta2", &TransformerWeights::beta2},
       {"up", &TransformerWeights::up},
       {"down", &TransformerWeights::down}}};
  std::vector<TransformerWeights> per_layer;
  for (std::uint32_t layer = 0; layer < layers; ++layer) per_layer.push_back(transformer_weights(g, shape));
  std::vector<graph::ValueSequenceId> sequences;
  for (const auto& [name, member] : kParameters) {
    std::vector<graph::ValueId> values;
    for (const TransformerWeights& weights : per_layer) values.push_back(weights.*member);
    sequences.push_back(*g.value_sequence(name, std::move(values)));
  }
  const auto out = *g.repeat(
      layers, {x}, {}, std::move(sequences),
      [&](graph::RegionBuilder& body,
          const graph::RepeatArguments& arguments) -> graph::GraphResult<std::vector<graph::ValueId>> {
        TransformerWeights weights{};
        for (std::size_t k = 0; k < kParameters.size(); ++k)
          weights.*kParameters[k].second = arguments.iterated[k];
        return std::vector<graph::ValueId>{
            append_transformer_layer(body, arguments.carried.front(), weights, shape)};
      });
  g.set_outputs(out.front()).value();
  automatic_inputs(road);
  return road;
}

// The full-size perceptron with a batch of one: [1, 729, 1152] × [1152, 4304] → GeLU → × [4304, 1152].
inline Road perceptron() {
  return zel_codegen::tests::perceptron::problem({1, 729, 1152});
}

using Selected = selection::SelectedFinalist<TileCodeBuild>;

// A layout in a few words: order, memory class, tiles and replicas, and each tiled axis with its partitions.
inline std::string layout_summary(const mid::layout::Layout& layout) {
  std::string axes;
  for (const mid::layout::AxisTiling& tiling : layout.tiling.axes) {
    if (!axes.empty()) axes += ", ";
    axes += fmt::format("{}/{}", zel_platform::debug_string(tiling.axis), tiling.partitions);
  }
  return fmt::format("{} {} on {} tiles x{} [{}]", zel_platform::debug_string(layout.order),
                     zel_platform::debug_string(layout.memory_class), layout.tiling.tile_count,
                     layout.tiling.replicas, axes);
}

// The error's message and, for a planning refusal for memory, the largest allocations at its peak.
inline std::string refusal_text(const PackageBuildError& error) {
  std::string text = zel_platform::display_string(error);
  const auto* mid_error = error.get_if<PackageBuildError::Mid>();
  const auto* memory =
      mid_error == nullptr ? nullptr : mid_error->error.get_if<mid::LoweringError::InsufficientMemory>();
  if (memory == nullptr) return text;
  for (const mid::PeakValue& value : memory->largest_values) {
    text += fmt::format("; {} ({}) {} bytes{} {}", zel_platform::debug_string(value.origin),
                        zel_platform::debug_string(value.value), value.bytes,
                        value.copies > 1 ? fmt::format(" ({} copies)", value.copies) : std::string{},
                        layout_summary(value.layout));
  }
  return text;
}

// The finalists of the road: the configuration and its variants planned, rewritten and resolved.
inline std::expected<std::vector<mid::MidProgram>, PackageBuildError> plan_road(const Road& road) {
  constexpr std::size_t kFinalists = 4;
  auto finalists =
      mid::lower_finalists(road.graph, road.config, estimate::cycles::Zel21CostModel{}, kFinalists);
  if (!finalists)
    return std::unexpected(PackageBuildError{PackageBuildError::Mid{std::move(finalists.error())}});
  return std::move(*finalists);
}

// Selects among the finalists, through `stages` (by default the verified ones), with the finishing work as
// the packaging step (`build_tile_code`, keeping the tile programs when `keep_programs`).
inline std::expected<Selected, PackageBuildError> select_and_finish(
    const Road& road, std::vector<mid::MidProgram> finalists,
    const selection::SelectionStages& stages = verified_stages(), FinishingTimes* times = nullptr,
    bool keep_programs = true) {
  return selection::select_scheduled_finalist(
      std::move(finalists), road.config, std::nullopt,
      [&](const selection::ScheduledPlan& plan) {
        const bool observed = times != nullptr && times->boundary;
        if (observed) times->boundary(false);
        auto built = build_tile_code(plan, road.config.tile_count, times, keep_programs);
        if (observed) times->boundary(true);
        return built;
      },
      stages);
}

// The whole road: planning, then selection through the verified stages with the finishing work.
inline std::expected<Selected, PackageBuildError> drive(const Road& road) {
  auto finalists = plan_road(road);
  if (!finalists) return std::unexpected(std::move(finalists.error()));
  return select_and_finish(road, std::move(*finalists));
}

}  // namespace zel_codegen::package::test_support
