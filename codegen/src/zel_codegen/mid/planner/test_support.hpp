// Fixtures shared by the planner's unit tests and named checks (test code only).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_platform/check.hpp"

namespace zel_codegen::mid::planner::test_support {

// Memory peaks with only the total and the exchange-row bytes set.
inline MemoryPeaks peaks(std::uint64_t total, std::uint64_t exchange_rows) {
  return MemoryPeaks{0, 0, total, exchange_rows, 0};
}

// Five peaks standing for a final beam in order of preference (index 0 the fastest): the fewest
// exchange-row bytes are at index 3, the smallest total at index 4.
inline std::vector<MemoryPeaks> five_peaks() {
  return {peaks(100, 100), peaks(95, 95), peaks(90, 90), peaks(120, 20), peaks(40, 80)};
}

// The target's cost model counting what planning asks of it; copies share the counts. With
// `counts->note_threads`, it also records the threads that asked for prices (under a lock, so timing runs
// leave it off).
struct CountingCostModel : estimate::cycles::CostModelDefaults {
  struct Counts {
    std::atomic<std::uint64_t> implementations_asked{0};
    std::atomic<std::uint64_t> implementations_built{0};  // failures are never cached, so not counted
    std::atomic<std::uint64_t> rearrangements_priced{0};
    bool note_threads = false;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    // With a limit, the first price asked waits (up to the limit) until a second thread asks one too: a run
    // of a few milliseconds can otherwise end before the pool's other threads wake, whatever the thread
    // count.
    std::chrono::milliseconds wait_for_company{0};
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();

  void note_thread() const {
    if (!counts->note_threads) return;
    std::unique_lock lock(counts->mutex);
    counts->threads.insert(std::this_thread::get_id());
    if (counts->wait_for_company.count() == 0) return;
    if (!counts->deadline) counts->deadline = std::chrono::steady_clock::now() + counts->wait_for_company;
    while (counts->threads.size() < 2 && std::chrono::steady_clock::now() < *counts->deadline) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
    }
  }
  [[nodiscard]] std::shared_ptr<const MidProgram> implementation(const operator_::OperatorPlan& plan,
                                                                 std::span<const layout::TensorType> inputs,
                                                                 const layout::TensorType& output) const {
    note_thread();
    counts->implementations_asked.fetch_add(1, std::memory_order_relaxed);
    auto program = CostModelDefaults::implementation(plan, inputs, output);
    if (program != nullptr) counts->implementations_built.fetch_add(1, std::memory_order_relaxed);
    return program;
  }
  [[nodiscard]] estimate::cycles::RearrangementCost rearrangement_cost(const graph::TensorShape& shape,
                                                                       const layout::Precision& precision,
                                                                       operator_::ConversionStrategy strategy,
                                                                       const layout::Layout& from,
                                                                       const layout::Layout& to) const {
    note_thread();
    counts->rearrangements_priced.fetch_add(1, std::memory_order_relaxed);
    return estimate::cycles::Zel21CostModel{}.rearrangement_cost(shape, precision, strategy, from, to);
  }
  [[nodiscard]] std::uint64_t cast_cycles(const layout::TensorType& type,
                                          const layout::Precision& target) const {
    note_thread();
    return estimate::cycles::Zel21CostModel{}.cast_cycles(type, target);
  }
};

// A graph whose output is `count` iterations of `x · w` over a sequence of `weights` [64, 64] parameters
// (x is [16, 64]); returns the graph's inputs, x first.
inline std::vector<graph::ValueId> gemm_repeat(graph::ComputeGraph& graph, std::size_t weights,
                                               std::uint32_t count) {
  std::vector<graph::ValueId> inputs{
      zel_platform::check::unwrap(graph.input("x", graph::GraphInputKind::Host, {16, 64}))};
  for (std::size_t i = 0; i < weights; ++i)
    inputs.push_back(
        zel_platform::check::unwrap(graph.input("w", graph::GraphInputKind::Parameter, {64, 64})));
  const auto sequence = zel_platform::check::unwrap(
      graph.value_sequence("weights", std::vector<graph::ValueId>(inputs.begin() + 1, inputs.end())));
  const auto result = zel_platform::check::unwrap(graph.repeat(
      count, {inputs[0]}, {}, {sequence},
      [](graph::RegionBuilder& body,
         const graph::RepeatArguments& arguments) -> graph::GraphResult<std::vector<graph::ValueId>> {
        auto next = body.gemm(arguments.carried.at(0), arguments.iterated.at(0), {});
        if (!next) return std::unexpected(next.error());
        return std::vector<graph::ValueId>{*next};
      }));
  (void)zel_platform::check::unwrap(graph.set_outputs(result.at(0)));
  return inputs;
}

}  // namespace zel_codegen::mid::planner::test_support

namespace zel_codegen::mid::planner {
// Prices as the target's model does, so it searches as the target's model does.
template <>
inline constexpr bool prices_like_program_estimate<test_support::CountingCostModel> = true;
}  // namespace zel_codegen::mid::planner
