// The whole road from graph to tile code at 1, 2, 4 and 8 threads, for the full-size perceptron and one
// transformer layer of BERT-base shape, and at 1 and 8 threads for stacks of such layers (as one repeat and
// unrolled): the wall time of each stage (and summed over the threads that ran it), the process CPU time and
// peak resident memory of each phase of the run, the refined and exchange cycles against the half-precision
// roofline, horizon ÷ bound of the selected phases (median and largest) and a digest of the tile code;
// planning alone for the transformer layer and the stacks; and the work of one of its finalists in selection
// (and of one of an unrolled stack's, by its layers), with the bytes of its tile graph's largest tables.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <tbb/global_control.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <string_view>

#include "zel_codegen/estimate/program/timeline.hpp"
#include "zel_codegen/exchange/lower.hpp"
#include "zel_codegen/exchange/optimize.hpp"
#include "zel_codegen/exchange/snapshot.hpp"
#include "zel_codegen/exchange/traffic.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/package/test_support/road.hpp"
#include "zel_platform/planning_pool.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::package {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(std::chrono::nanoseconds time) {
  return std::chrono::duration<double>(time).count();
}

// The CPU time of the whole process (every thread), in seconds.
double process_cpu_seconds() {
  timespec time{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// The peak resident memory since the last reset (Linux: VmHWM), in KiB; 0 when unknown.
std::uint64_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Lowers the peak resident memory to what is resident now (Linux: "5" to clear_refs).
void reset_peak_resident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The phases of a run, in the order they first begin: planning; expansion, placement and the mapping model;
// exchange lowering; the finishing work; and what follows the last finishing work, which with one packaged
// finalist is freeing the finalists that were not selected.
enum Phase : std::size_t { kPlan, kExpand, kSchedule, kFinish, kFree, kPhases };
constexpr std::array<std::string_view, kPhases> kPhaseNames{"plan", "expand", "schedule", "finish", "free"};

// Splits a run into phases as its stages begin, and measures the wall time, the process CPU time and the
// peak resident memory of each (summed, or the largest, when a phase comes back). The peak is reset as each
// phase begins, so it counts what earlier phases left resident but not what they freed.
class PhaseMeter {
 public:
  struct Figures {
    double wall_s = 0;
    double cpu_s = 0;
    std::uint64_t peak_kib = 0;
  };

  explicit PhaseMeter(Phase first) : current_(first) {
    reset_peak_resident();
    since_ = Clock::now();
    cpu_since_ = process_cpu_seconds();
  }

  // Called from any thread as a stage begins; nothing changes when its phase is already running.
  void enter(Phase next) {
    const std::lock_guard lock(mutex_);
    if (next != current_) close(next);
  }
  void finish() {
    const std::lock_guard lock(mutex_);
    close(kPhases);
  }

  [[nodiscard]] const Figures& operator[](Phase phase) const { return figures_[phase]; }
  [[nodiscard]] double peak_mb() const {
    std::uint64_t peak = 0;
    for (const Figures& figures : figures_) peak = std::max(peak, figures.peak_kib);
    return static_cast<double>(peak) / 1024.0;
  }

  // `<phase>_wall_s`, `<phase>_cpu_s`, `<phase>_threads` (CPU ÷ wall) and `<phase>_peak_mb` of every phase
  // that ran, and the largest peak as `peak_rss_mb`.
  void report(benchmark::State& state) const {
    for (std::size_t phase = 0; phase < kPhases; ++phase) {
      const Figures& figures = figures_[phase];
      if (figures.wall_s == 0) continue;
      const std::string name(kPhaseNames[phase]);
      state.counters[name + "_wall_s"] = figures.wall_s;
      state.counters[name + "_cpu_s"] = figures.cpu_s;
      state.counters[name + "_threads"] = figures.cpu_s / figures.wall_s;
      state.counters[name + "_peak_mb"] = static_cast<double>(figures.peak_kib) / 1024.0;
    }
    state.counters["peak_rss_mb"] = peak_mb();
  }

 private:
  void close(Phase next) {
    if (current_ == kPhases) return;
    const auto now = Clock::now();
    const double cpu_now = process_cpu_seconds();
    Figures& figures = figures_[current_];
    figures.wall_s += seconds(now - since_);
    figures.cpu_s += cpu_now - cpu_since_;
    figures.peak_kib = std::max(figures.peak_kib, peak_resident_kib());
    reset_peak_resident();
    current_ = next;
    since_ = now;
    cpu_since_ = cpu_now;
  }

  std::mutex mutex_;
  Phase current_;
  Clock::time_point since_;
  double cpu_since_ = 0;
  std::array<Figures, kPhases> figures_{};
};

// Runs `f` with at most `threads` threads, planning included: the planning pool has threads of its own that
// follow the process-wide worker limit but not the calling arena's, so both are set. The pool is made
// first, under no limit, as a process that plans only later would make it.
template <class F>
auto on_threads(std::size_t threads, F&& f) {
  (void)zel_platform::planning_pool();
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  return zel_platform::pool::with_thread_limit(threads, f);
}

// Accumulates the time spent in one stage callable, over every thread that calls it.
struct StageClock {
  std::atomic<std::int64_t> nanoseconds{0};
  template <class F>
  auto time(F&& f) {
    const auto started = Clock::now();
    auto result = f();
    nanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
    return result;
  }
  [[nodiscard]] double seconds() const { return static_cast<double>(nanoseconds.load()) * 1e-9; }
};

// The default stages, each timed and each marking its phase on `meter`.
struct TimedStages {
  StageClock expand_place;  // expansion, projection, padding reuse and placement, summed over finalists
  StageClock mapping;       // the tile-mapping model and search
  StageClock schedule;      // exchange lowering, summed over variants
  selection::SelectionStages stages = selection::default_stages();

  explicit TimedStages(PhaseMeter& meter) {
    const selection::SelectionStages& real = selection::default_stages();
    stages.expand = [this, &real, &meter](const mid::MidProgram& finalist, bool checkpoints,
                                          low::expand::conversion::SameTilePairs same_tile_pairs) {
      meter.enter(kExpand);
      return expand_place.time([&] { return real.expand(finalist, checkpoints, same_tile_pairs); });
    };
    stages.place = [this, &real, &meter](const low::LowProgram& program, place::AddressPair data_range) {
      meter.enter(kExpand);
      return expand_place.time([&] { return real.place(program, data_range); });
    };
    stages.model = [this, &real, &meter](const low::LowProgram& program, const place::Placement& placement,
                                         bool search) {
      meter.enter(kExpand);
      return mapping.time([&] { return real.model(program, placement, search); });
    };
    stages.schedule = [this, &real, &meter](const low::LowProgram& program, const place::Placement& placement,
                                            const zel_exchange::Topology& topology,
                                            exchange::reuse::ExchangeScheduleCache& recipes) {
      meter.enter(kSchedule);
      return schedule.time([&] { return real.schedule(program, placement, topology, recipes); });
    };
  }
};

// Horizon ÷ endpoint-work bound of every phase of the selected plan, from its problems lowered again with the
// plan's own recipes (so the schedules are the selected ones).
std::vector<double> horizon_ratios(test_support::Selected& selected) {
  const selection::ScheduledPlan& plan = selected.plan;
  const std::uint16_t tiles = plan.program.graph().tile_count;
  auto lowered = exchange::lower_exchanges_cached(
      plan.program, plan.placement, zel_exchange::Topology::q500(), false, selected.plan.recipes);
  std::vector<double> ratios;
  if (!lowered) return ratios;
  for (std::size_t i = 0; i < lowered->phases.size(); ++i) {
    const auto pending = exchange::pending_from_problem(lowered->snapshot.problems[i], tiles);
    if (!pending) continue;
    const std::uint32_t bound = exchange::endpoint_work_lower_bound(*pending, tiles);
    if (bound != 0) ratios.push_back(static_cast<double>(lowered->phases[i].event_cycles) / bound);
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios;
}

double sum_seconds(const std::vector<std::chrono::nanoseconds>& times) {
  return seconds(std::accumulate(times.begin(), times.end(), std::chrono::nanoseconds{}));
}

// FNV-1a over the kernel plan and every tile's code and profile, cut to 48 bits so that a counter holds it
// exactly: equal on two builds when they made the same code.
double code_digest(const test_support::TileCodeBuild& build) {
  std::uint64_t hash = 0xcbf29ce484222325U;
  const auto add = [&hash](std::string_view text) {
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3U;
  };
  add(build.kernels.text());
  for (const test_support::TileCode& tile : build.tiles) {
    add(zel_platform::debug_string(tile.code));
    add(zel_platform::debug_string(tile.profile));
  }
  return static_cast<double>(hash >> 16);
}

// One timed run of `road` from graph to tile code on `state.range(0)` threads.
void road_to_tile_code(benchmark::State& state, const test_support::Road& road) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  // What earlier runs freed goes back to the system, so that this run's peaks are its own.
  malloc_trim(0);
  for (auto _ : state) {
    PhaseMeter meter(kPlan);
    TimedStages timed(meter);
    test_support::FinishingTimes finishing;
    finishing.boundary = [&meter](bool done) { meter.enter(done ? kFree : kFinish); };
    const auto started = Clock::now();
    auto selected = on_threads(threads, [&]() -> std::expected<test_support::Selected, PackageBuildError> {
      auto finalists = test_support::plan_road(road);
      if (!finalists) return std::unexpected(std::move(finalists.error()));
      meter.enter(kExpand);
      state.counters["finalists"] = static_cast<double>(finalists->size());
      // A packager keeps each tile's code, not the lowered program that no check here runs.
      return test_support::select_and_finish(road, std::move(*finalists), timed.stages, &finishing,
                                             /*keep_programs=*/false);
    });
    const auto total = Clock::now() - started;
    meter.finish();
    state.SetIterationTime(seconds(total));
    if (!selected) {
      state.SkipWithError(test_support::refusal_text(selected.error()).c_str());
      return;
    }
    const low::graph::TileGraph& graph = selected->plan.program.graph();
    const auto refined = estimate::program::scheduled_program_cycles(graph, selected->plan.phases);
    if (!refined) {
      state.SkipWithError("the selected plan has no refined cycles");
      return;
    }
    std::uint64_t useful = 0;
    for (const low::graph::KernelRunRef run : graph.kernel_runs) {
      if (run.product_flops) useful += run.product_flops->first;
    }
    // The half-precision peak: 128 operations per tile and cycle.
    const double roofline = static_cast<double>(useful) / (road.config.tile_count * 128.0);
    state.counters["total_s"] = seconds(total);
    state.counters["plan_s"] = meter[kPlan].wall_s;
    state.counters["expand_place_s"] = timed.expand_place.seconds();
    state.counters["mapping_s"] = timed.mapping.seconds();
    state.counters["schedule_s"] = timed.schedule.seconds();
    state.counters["kernel_plan_s"] = seconds(finishing.kernel_plan);
    state.counters["lower_tiles_s"] = sum_seconds(finishing.lower);
    state.counters["lower_tile_max_ms"] =
        1e3 * seconds(*std::max_element(finishing.lower.begin(), finishing.lower.end()));
    state.counters["lower_tile_mean_ms"] =
        1e3 * sum_seconds(finishing.lower) / static_cast<double>(finishing.lower.size());
    state.counters["profile_s"] = sum_seconds(finishing.profile);
    state.counters["emit_s"] = sum_seconds(finishing.emit);
    state.counters["free_unselected_s"] = meter[kFree].wall_s;
    meter.report(state);
    state.counters["refined_cycles"] = static_cast<double>(refined->total);
    state.counters["exchange_cycles"] = static_cast<double>(refined->exchange);
    state.counters["refined_over_roofline"] = static_cast<double>(refined->total) / roofline;
    state.counters["code_digest"] = code_digest(selected->packaged);
    // How much of the memory below the data the rows and the largest tile's code take.
    const test_support::TileCodeBuild& build = selected->packaged;
    std::size_t largest_code = 0;
    for (const test_support::TileCode& tile : build.tiles)
      largest_code = std::max(largest_code, tile.code.bytes.size());
    state.counters["exchange_rows_bytes"] =
        static_cast<double>(build.exchange_code_end - test_support::EXCHANGE_CODE_BASE);
    state.counters["code_max_bytes"] = static_cast<double>(largest_code);
    state.counters["code_base"] = static_cast<double>(build.code_base);
    // Where the data starts: above 0x586E0 when selection moved it to make room for rows and code.
    state.counters["data_base"] = static_cast<double>(selected->plan.data_range.first);
    const std::vector<double> ratios = horizon_ratios(*selected);
    if (!ratios.empty()) {
      state.counters["horizon_bound_median"] = ratios[ratios.size() / 2];
      state.counters["horizon_bound_max"] = ratios.back();
    }
    benchmark::DoNotOptimize(selected);
  }
}

void BM_PerceptronToTileCode(benchmark::State& state) {
  road_to_tile_code(state, test_support::perceptron());
}

void BM_TransformerLayerToTileCode(benchmark::State& state) {
  road_to_tile_code(state, test_support::transformer_layer(test_support::BERT_BASE_LAYER));
}

// The layer shapes of the stacks, by the benchmarks' second argument.
constexpr std::array<test_support::TransformerShape, 3> kStackShapes{
    test_support::BERT_BASE_LAYER, test_support::VIT_B16_LAYER, test_support::BERT_BASE_BATCH8_LAYER};

// Layers of shape `state.range(1)` (0 BERT-base, 1 ViT-B/16, 2 BERT-base over a batch of 8 × 128), as many as
// `state.range(2)`, as one structured repeat.
void BM_TransformerStackToTileCode(benchmark::State& state) {
  road_to_tile_code(state, test_support::transformer_stack(kStackShapes.at(state.range(1)),
                                                           static_cast<std::uint32_t>(state.range(2))));
}

// The same layers unrolled in one graph, each with parameters of its own.
void BM_UnrolledStackToTileCode(benchmark::State& state) {
  road_to_tile_code(state, test_support::transformer_unrolled(kStackShapes.at(state.range(1)),
                                                              static_cast<std::uint32_t>(state.range(2))));
}

// FNV-1a over the debug form of every finalist, cut to 48 bits: equal on two builds when they planned the
// same programs.
double plan_digest(const std::vector<mid::MidProgram>& finalists) {
  std::uint64_t hash = 0xcbf29ce484222325U;
  for (const mid::MidProgram& program : finalists) {
    for (const char c : zel_platform::debug_string(program))
      hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3U;
  }
  return static_cast<double>(hash >> 16);
}

// Planning alone (`lower_finalists`, four finalists) of `road`.
void planning(benchmark::State& state, const test_support::Road& road) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  malloc_trim(0);
  for (auto _ : state) {
    PhaseMeter meter(kPlan);
    auto finalists = on_threads(threads, [&] { return test_support::plan_road(road); });
    meter.finish();
    state.SetIterationTime(meter[kPlan].wall_s);
    if (!finalists) {
      state.SkipWithError(test_support::refusal_text(finalists.error()).c_str());
      return;
    }
    state.counters["finalists"] = static_cast<double>(finalists->size());
    state.counters["plan_digest"] = plan_digest(*finalists);
    meter.report(state);
    benchmark::DoNotOptimize(finalists);
  }
}

void BM_TransformerLayerPlanning(benchmark::State& state) {
  planning(state, test_support::transformer_layer(test_support::BERT_BASE_LAYER));
}

void BM_PerceptronPlanning(benchmark::State& state) {
  planning(state, test_support::perceptron());
}

// Planning alone of the stacks of `BM_TransformerStackToTileCode`, by the same arguments.
void BM_TransformerStackPlanning(benchmark::State& state) {
  planning(state, test_support::transformer_stack(kStackShapes.at(state.range(1)),
                                                  static_cast<std::uint32_t>(state.range(2))));
}

// Planning alone of the unrolled stacks of `BM_UnrolledStackToTileCode`, by the same arguments.
void BM_UnrolledStackPlanning(benchmark::State& state) {
  planning(state, test_support::transformer_unrolled(kStackShapes.at(state.range(1)),
                                                     static_cast<std::uint32_t>(state.range(2))));
}

// A heap block as the allocator hands it out: the request and an 8-byte header in 16-byte steps, 32 at least.
std::size_t heap_block(std::size_t bytes) {
  return bytes == 0 ? 0 : std::max<std::size_t>(32, (bytes + 8 + 15) / 16 * 16);
}

// The heap block of a list: none for a small vector that keeps its elements inline.
template <class List>
std::size_t list_heap(const List& list) {
  if constexpr (requires { list.spilled(); }) {
    if (!list.spilled()) return 0;
  }
  return heap_block(list.capacity() * sizeof(typename List::value_type));
}

// The bytes of a tile graph's three largest tables with the heap blocks of their records' lists (the shared
// kernel metadata and the tensor types' own lists left out), and how many lists of views they hold.
void count_graph_bytes(const low::graph::TileGraph& graph, benchmark::State& state) {
  constexpr double kMb = 1024.0 * 1024.0;
  // The shard table keeps expansion's own mapping, whose room past its records was never touched.
  std::size_t shards = graph.shards.size() * sizeof(low::graph::BlockValue);
  // Shards share their sets of extents: each set counted once, in the block that holds it with its count.
  std::set<const low::graph::ShardExtents*> extent_sets;
  for (const low::graph::BlockValue& shard : graph.shards) {
    const low::graph::ShardExtents& extents = *shard.extents;
    if (!extent_sets.insert(&extents).second) continue;
    shards += heap_block(sizeof(extents) + 16) + list_heap(extents);
  }
  std::size_t exchanges = list_heap(graph.exchange_phases);
  std::size_t transfers = 0;
  std::size_t single_destination = 0;
  // The phases share a table of sets of extents: each table counted once.
  std::set<const low::graph::ExtentSets*> extent_tables;
  for (const low::graph::ExchangePhase& phase : graph.exchange_phases) {
    exchanges += phase.transfers.heap_bytes(heap_block);
    if (const low::graph::ExtentSets* table = phase.transfers.extent_table();
        table != nullptr && extent_tables.insert(table).second)
      exchanges += table->heap_bytes(heap_block);
    transfers += phase.transfers.size();
    for (const low::graph::LogicalExchangeRef transfer : phase.transfers)
      single_destination += transfer.destinations.size() == 1 ? 1 : 0;
  }
  const std::size_t runs = graph.kernel_runs.heap_bytes(heap_block);
  std::size_t operands = 0;
  std::size_t single_view = 0;
  for (const low::graph::KernelRunRef run : graph.kernel_runs) {
    operands += run.inputs.size();
    for (const low::graph::KernelOperandRef operand : run.inputs)
      single_view += operand.views.size() == 1 ? 1 : 0;
  }
  state.counters["graph_shards_mb"] = static_cast<double>(shards) / kMb;
  state.counters["shard_extent_sets"] = static_cast<double>(extent_sets.size());
  state.counters["graph_exchanges_mb"] = static_cast<double>(exchanges) / kMb;
  state.counters["graph_kernel_runs_mb"] = static_cast<double>(runs) / kMb;
  state.counters["exchange_transfers"] = static_cast<double>(transfers);
  state.counters["single_destination_transfers"] = static_cast<double>(single_destination);
  state.counters["kernel_operands"] = static_cast<double>(operands);
  state.counters["single_view_operands"] = static_cast<double>(single_view);
}

// The bytes of a program's per-tile work lists and repeat runs (their heap blocks), which live as long as the
// graph they index.
void count_work_list_bytes(const low::LowProgram& program, benchmark::State& state) {
  std::size_t bytes = list_heap(program.tiles) + list_heap(program.repeat_runs);
  for (const low::TileWorkList& list : program.tiles) bytes += list_heap(list.work);
  for (const low::RepeatRun& run : program.repeat_runs) bytes += list_heap(run.body.work);
  state.counters["work_lists_mb"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The bytes of the exchange traffic model that the mapping search scores (its heap blocks), built as the
// mapping model builds it, and how many of its phases' transfers a mapping could pair.
void count_mapping_model_bytes(const low::LowProgram& program, const place::Placement& placement,
                               benchmark::State& state) {
  const auto traffic = exchange::traffic::MappingTraffic::create(program, placement.shard_addresses);
  if (!traffic) return;
  std::size_t bytes = list_heap(traffic->phases);
  std::size_t pairable = 0;
  for (const exchange::traffic::MappingPhase& phase : traffic->phases) {
    bytes += list_heap(phase.loads) + list_heap(phase.transfers);
    pairable += phase.transfers.size();
    for (const exchange::traffic::MappingTransfer& transfer : phase.transfers)
      bytes += list_heap(transfer.destinations) + list_heap(transfer.lanes);
  }
  state.counters["mapping_model_mb"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["mapping_phases"] = static_cast<double>(traffic->phases.size());
  state.counters["pairable_transfers"] = static_cast<double>(pairable);
}

// One finalist of `road` expanded, placed and modelled as selection does, one finalist at a time: the work of
// one selection task, apart from the planning that precedes it (done once), on `threads` threads.
void finalist_work(benchmark::State& state, const test_support::Road& road,
                   const std::expected<std::vector<mid::MidProgram>, PackageBuildError>& finalists,
                   std::size_t index, std::size_t threads) {
  if (!finalists || finalists->size() <= index) {
    state.SkipWithError("planning failed");
    return;
  }
  const mid::MidProgram& finalist = (*finalists)[index];
  const selection::SelectionStages& stages = selection::default_stages();
  std::uint64_t modelled = 0;
  std::size_t shards = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    const double cpu_started = process_cpu_seconds();
    auto expanded = on_threads(threads, [&]() -> std::expected<selection::ExpandedPlan, PackageBuildError> {
      auto plan =
          selection::expand_and_place(finalist, road.config.diagnostic_checkpoints, std::nullopt, stages);
      if (!plan) return plan;
      auto model = stages.model(plan->program, plan->placement, /*search=*/true);
      if (!model) return std::unexpected(std::move(model.error()));
      modelled = model->modelled_cycles;
      return plan;
    });
    const double wall = seconds(Clock::now() - started);
    state.SetIterationTime(wall);
    state.counters["threads_used"] = (process_cpu_seconds() - cpu_started) / wall;
    if (!expanded) {
      state.SkipWithError(zel_platform::display_string(expanded.error()).c_str());
      return;
    }
    shards = expanded->program.graph().shards.size();
    count_graph_bytes(expanded->program.graph(), state);
    count_work_list_bytes(expanded->program, state);
    count_mapping_model_bytes(expanded->program, expanded->placement, state);
  }
  state.counters["modelled_cycles"] = static_cast<double>(modelled);
  state.counters["shards"] = static_cast<double>(shards);
}

// The first finalist of the transformer layer, at 8 threads.
void BM_TransformerLayerFinalist(benchmark::State& state) {
  static const test_support::Road road = test_support::transformer_layer(test_support::BERT_BASE_LAYER);
  static const auto finalists = test_support::plan_road(road);
  finalist_work(state, road, finalists, 0, 8);
}
BENCHMARK(BM_TransformerLayerFinalist)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

// Each finalist of the perceptron (first argument) on 1 or 8 threads (second): the 8-thread time of the
// slowest is what the expansion stage of the road waits for.
void BM_PerceptronFinalist(benchmark::State& state) {
  static const test_support::Road road = test_support::perceptron();
  static const auto finalists = test_support::plan_road(road);
  finalist_work(state, road, finalists, static_cast<std::size_t>(state.range(0)),
                static_cast<std::size_t>(state.range(1)));
}
BENCHMARK(BM_PerceptronFinalist)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

// The first finalist of a ViT-B/16 stack of as many unrolled layers as the argument, at 8 threads: how one
// selection task's tile graph and time grow with the layers (selection holds about one such graph per
// thread).
void BM_UnrolledStackFinalist(benchmark::State& state) {
  const test_support::Road road = test_support::transformer_unrolled(
      test_support::VIT_B16_LAYER, static_cast<std::uint32_t>(state.range(0)));
  const auto finalists = on_threads(8, [&] { return test_support::plan_road(road); });
  finalist_work(state, road, finalists, 0, 8);
}
BENCHMARK(BM_UnrolledStackFinalist)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

// The reported time is the run's own, without the checks of its result that follow it.
void on_thread_counts(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();
}
BENCHMARK(BM_PerceptronToTileCode)->Apply(on_thread_counts);
BENCHMARK(BM_TransformerLayerToTileCode)->Apply(on_thread_counts);
// Arguments: threads, shape, layers. Twelve layers of each shape as a repeat, four BERT-base, and one
// BERT-base layer as a repeat, the whole-road time the twelve compare with; ViT-B/16 unrolled from one to six
// layers and at twelve, BERT-base unrolled at twelve.
BENCHMARK(BM_TransformerStackToTileCode)
    ->ArgsProduct({{1, 8}, {0, 1, 2}, {12}})
    ->Args({8, 0, 4})
    ->Args({8, 0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();
BENCHMARK(BM_UnrolledStackToTileCode)
    ->ArgsProduct({{1, 8}, {1}, {1, 2, 3, 4, 5, 6, 12}})
    ->Args({8, 0, 12})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();
BENCHMARK(BM_TransformerLayerPlanning)->Apply(on_thread_counts);
BENCHMARK(BM_PerceptronPlanning)->Apply(on_thread_counts);
// Arguments: threads, shape, layers.
BENCHMARK(BM_TransformerStackPlanning)
    ->ArgsProduct({{1, 8}, {0, 1, 2}, {2, 4, 12}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();
BENCHMARK(BM_UnrolledStackPlanning)
    ->ArgsProduct({{1, 8}, {1}, {1, 2, 3, 4, 5}})
    ->Args({8, 0, 4})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();

}  // namespace
}  // namespace zel_codegen::package
