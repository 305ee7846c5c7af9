#include "zel_codegen/exchange/hazards.hpp"

#include <algorithm>

namespace zel_codegen::exchange::hazards {

namespace {

// The element order as one integer, so the run search compares words instead of records.
constexpr std::uint64_t element_key(const ExchangeMemoryElement& element) noexcept {
  return (std::uint64_t{element.interleaved} << 32) | element.index;
}

}  // namespace

std::pair<std::size_t, std::size_t> MemoryHistory::run_of(ExchangeMemoryElement element) const {
  const std::uint64_t key = element_key(element);
  const auto first = std::partition_point(entries.begin(), entries.end(),
                                          [key](const Entry& e) { return element_key(e.element) < key; });
  const auto last = std::partition_point(first, entries.end(),
                                         [key](const Entry& e) { return element_key(e.element) == key; });
  return {static_cast<std::size_t>(first - entries.begin()),
          static_cast<std::size_t>(last - entries.begin())};
}

void MemoryHistory::record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start,
                           std::uint32_t end) {
  for (const ExchangeMemoryElement& element : elements) {
    const auto [first, last] = run_of(element);
    const auto position =
        std::upper_bound(entries.begin() + static_cast<std::ptrdiff_t>(first),
                         entries.begin() + static_cast<std::ptrdiff_t>(last), start,
                         [](std::uint32_t value, const Entry& e) { return value < e.interval.start; });
    std::size_t at = static_cast<std::size_t>(position - entries.begin());
    entries.insert(position,
                   Entry{.element = element, .interval = {.start = start, .end = end, .max_end = end}});
    std::uint32_t running = at == first ? 0 : entries[at - 1].interval.max_end;
    for (; at <= last; ++at) {
      running = std::max(running, entries[at].interval.end);
      entries[at].interval.max_end = running;
    }
  }
}

std::optional<std::uint32_t> MemoryHistory::conflict_end(std::span<const ExchangeMemoryElement> elements,
                                                         std::uint32_t start, std::uint32_t end) const {
  std::optional<std::uint32_t> latest;
  for (const ExchangeMemoryElement& element : elements) {
    const auto [first, last] = run_of(element);
    // The last interval starting before `end` carries the largest end of every interval that could overlap.
    const auto after =
        std::lower_bound(entries.begin() + static_cast<std::ptrdiff_t>(first),
                         entries.begin() + static_cast<std::ptrdiff_t>(last), end,
                         [](const Entry& e, std::uint32_t value) { return e.interval.start < value; });
    if (after == entries.begin() + static_cast<std::ptrdiff_t>(first)) continue;
    const std::uint32_t max_end = std::prev(after)->interval.max_end;
    if (max_end > start) latest = std::max(latest.value_or(0), max_end);
  }
  return latest;
}

}  // namespace zel_codegen::exchange::hazards
