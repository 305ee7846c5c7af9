#include "zel_codegen/exchange/hazards.hpp"

#include <algorithm>

namespace zel_codegen::exchange::hazards {

void MemoryHistory::record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start,
                           std::uint32_t end) {
  for (const ExchangeMemoryElement& element : elements) {
    std::vector<Interval>& list = intervals[element];
    const auto position =
        std::upper_bound(list.begin(), list.end(), start,
                         [](std::uint32_t value, const Interval& i) { return value < i.start; });
    std::size_t at = static_cast<std::size_t>(position - list.begin());
    list.insert(position, Interval{.start = start, .end = end, .max_end = end});
    std::uint32_t running = at == 0 ? 0 : list[at - 1].max_end;
    for (; at < list.size(); ++at) {
      running = std::max(running, list[at].end);
      list[at].max_end = running;
    }
  }
}

std::optional<std::uint32_t> MemoryHistory::conflict_end(std::span<const ExchangeMemoryElement> elements,
                                                         std::uint32_t start, std::uint32_t end) const {
  std::optional<std::uint32_t> latest;
  for (const ExchangeMemoryElement& element : elements) {
    const auto found = intervals.find(element);
    if (found == intervals.end()) continue;
    const std::vector<Interval>& list = found->second;
    // The last interval starting before `end` carries the largest end of every interval that could overlap.
    const auto after =
        std::lower_bound(list.begin(), list.end(), end,
                         [](const Interval& i, std::uint32_t value) { return i.start < value; });
    if (after == list.begin()) continue;
    const std::uint32_t max_end = std::prev(after)->max_end;
    if (max_end > start) latest = std::max(latest.value_or(0), max_end);
  }
  return latest;
}

}  // namespace zel_codegen::exchange::hazards
