#include "zel_codegen/exchange/hazards.hpp"

#include <algorithm>

namespace zel_codegen::exchange::hazards {

namespace {

constexpr std::size_t INITIAL_RUNS = 2;
constexpr std::size_t INITIAL_RUN_INTERVALS = 32;

// The element order as one integer, so the run search compares words instead of records.
constexpr std::uint64_t element_key(const ExchangeMemoryElement& element) noexcept {
  return (std::uint64_t{element.interleaved} << 32) | element.index;
}

}  // namespace

const std::vector<Interval>* MemoryHistory::find_run(ExchangeMemoryElement element) const {
  const std::uint64_t key = element_key(element);
  const auto run = std::partition_point(runs.begin(), runs.end(),
                                        [key](const Run& r) { return element_key(r.element) < key; });
  if (run == runs.end() || element_key(run->element) != key) return nullptr;
  return &run->intervals;
}

std::vector<Interval>& MemoryHistory::run_for(ExchangeMemoryElement element) {
  const std::uint64_t key = element_key(element);
  // Room at once for what a phase mostly gives (a tile touches one or two elements, each some tens of
  // times): growing to it would take a heap block per doubling, for every tile of every schedule placed.
  if (runs.empty()) runs.reserve(INITIAL_RUNS);
  auto run = std::partition_point(runs.begin(), runs.end(),
                                  [key](const Run& r) { return element_key(r.element) < key; });
  if (run == runs.end() || element_key(run->element) != key) {
    run = runs.insert(run, Run{.element = element, .intervals = {}});
    run->intervals.reserve(INITIAL_RUN_INTERVALS);
  }
  return run->intervals;
}

void MemoryHistory::record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start,
                           std::uint32_t end) {
  for (const ExchangeMemoryElement& element : elements) {
    std::vector<Interval>& intervals = run_for(element);
    if (intervals.empty() || intervals.back().start <= start) {
      const std::uint32_t before = intervals.empty() ? 0 : intervals.back().max_end;
      intervals.push_back(Interval{.start = start, .end = end, .max_end = std::max(before, end)});
      continue;
    }
    const auto position =
        std::upper_bound(intervals.begin(), intervals.end(), start,
                         [](std::uint32_t value, const Interval& i) { return value < i.start; });
    std::size_t at = static_cast<std::size_t>(position - intervals.begin());
    intervals.insert(position, Interval{.start = start, .end = end, .max_end = end});
    std::uint32_t running = at == 0 ? 0 : intervals[at - 1].max_end;
    for (; at < intervals.size(); ++at) {
      running = std::max(running, intervals[at].end);
      intervals[at].max_end = running;
    }
  }
}

std::uint32_t MemoryHistory::latest_end(std::span<const ExchangeMemoryElement> elements) const {
  std::uint32_t latest = 0;
  for (const ExchangeMemoryElement& element : elements) {
    // A run's last interval carries the largest end of the run.
    if (const std::vector<Interval>* intervals = find_run(element))
      latest = std::max(latest, intervals->back().max_end);
  }
  return latest;
}

std::optional<std::uint32_t> MemoryHistory::conflict_end(std::span<const ExchangeMemoryElement> elements,
                                                         std::uint32_t start, std::uint32_t end) const {
  std::optional<std::uint32_t> latest;
  for (const ExchangeMemoryElement& element : elements) {
    const std::vector<Interval>* intervals = find_run(element);
    if (intervals == nullptr) continue;
    // The last interval starting before `end` carries the largest end of every interval that could overlap.
    const auto after =
        intervals->back().start < end
            ? intervals->end()
            : std::lower_bound(intervals->begin(), intervals->end(), end,
                               [](const Interval& i, std::uint32_t value) { return i.start < value; });
    if (after == intervals->begin()) continue;
    const std::uint32_t max_end = std::prev(after)->max_end;
    if (max_end > start) latest = std::max(latest.value_or(0), max_end);
  }
  return latest;
}

}  // namespace zel_codegen::exchange::hazards
