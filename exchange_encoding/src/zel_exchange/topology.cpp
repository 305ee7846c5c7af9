/*
 * Answers two kinds of question about tiles: when and in which direction data travels between two
 * physical ids, and which physical id and pair partner a logical tile has. The timing functions
 * split both ids into bit fields and share one signed term, whose size adds to the latency and
 * whose sign gives the direction. A topology comes from a factory that ends in the private
 * constructor, which indexes partners once, so later lookups only read.
 */
#include "zel_exchange/topology.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "zel_platform/fatal.hpp"
#include "zel_platform/target.hpp"

namespace zel_exchange {

namespace {

struct PhysicalBits {
  std::int32_t lane;
  std::int32_t pair;
  std::int32_t column;
  std::int32_t side;
  std::int32_t mirrored_column;
  std::int32_t row;
};

// Id 1409 splits into lane 1, pair 0, column 0 and row 22. Columns 8 to 15 mirror onto 7 to 0.
[[nodiscard]] constexpr PhysicalBits physical_bits(std::uint16_t id) noexcept {
  const std::int32_t column = (id >> 2) & 15;
  return PhysicalBits{
      .lane = id & 1,
      .pair = (id >> 1) & 1,
      .column = column,
      .side = column >> 3,
      .mirrored_column = column < 8 ? column : 15 - column,
      .row = (id >> 6) & 31,
  };
}

// The lane term is 1, 2, 4 or 5 and the rest is a multiple of 6, so the result is never zero and
// its sign always picks a direction.
[[nodiscard]] constexpr std::int32_t direction_term(const PhysicalBits& s, const PhysicalBits& r) noexcept {
  const bool aligned = r.side == r.lane;
  const std::int32_t lane_term = r.pair == 0 ? (aligned ? 1 : 5) : (aligned ? 2 : 4);
  return 6 * (r.mirrored_column - s.mirrored_column - (s.lane ^ s.side)) + lane_term;
}

}  // namespace

std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver) noexcept {
  const PhysicalBits s = physical_bits(sender);
  const PhysicalBits r = physical_bits(receiver);
  const std::int32_t column_term = s.side == r.side ? (s.column % 8) + 1 : 16 - (s.column % 8);
  return 8 * s.side - r.column + 4 * (s.mirrored_column - r.mirrored_column) + column_term +
         2 * (s.row - r.row) + std::abs(direction_term(s, r)) - 31;
}

std::uint8_t direction(std::uint16_t sender, std::uint16_t receiver) noexcept {
  return direction_term(physical_bits(sender), physical_bits(receiver)) > 0 ? 1 : 2;
}

Topology::Topology(std::vector<std::uint16_t> physical_ids) : physical_(std::move(physical_ids)) {
  // Reverse index (physical id -> logical tile), sorted; ids are distinct.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> by_physical;
  by_physical.reserve(physical_.size());
  for (std::size_t logical = 0; logical < physical_.size(); ++logical) {
    by_physical.emplace_back(physical_[logical], static_cast<std::uint16_t>(logical));
  }
  std::sort(by_physical.begin(), by_physical.end());
  partner_.reserve(physical_.size());
  for (const std::uint16_t id : physical_) {
    // Searching with logical tile 0, the smallest second element, lands on the wanted id if it is
    // present, and otherwise on the next larger id or the end.
    const std::uint16_t wanted = id ^ 2;
    const auto found =
        std::lower_bound(by_physical.begin(), by_physical.end(), std::pair{wanted, std::uint16_t{0}});
    if (found != by_physical.end() && found->first == wanted) {
      partner_.push_back(found->second);
    } else {
      partner_.push_back(std::nullopt);
    }
  }
}

ExchangeResult<Topology> Topology::create(std::vector<std::uint16_t> physical_ids) {
  if (physical_ids.empty()) return std::unexpected(ExchangeError::receiver_set());
  // More than 65536 entries necessarily repeat an id, so a valid list always indexes by u16.
  std::vector<bool> seen(std::size_t{1} << 16, false);
  // The constructor's partner index relies on distinct ids, so repeats are refused before it runs.
  for (const std::uint16_t id : physical_ids) {
    if (seen[id]) return std::unexpected(ExchangeError::receiver_set());
    seen[id] = true;
  }
  return Topology(std::move(physical_ids));
}

Topology Topology::q500() {
  std::vector<std::uint16_t> ids;
  ids.reserve(zel_platform::ZEL21_TILE_COUNT);
  for (std::uint16_t logical = 0; logical < zel_platform::ZEL21_TILE_COUNT; ++logical)
    ids.push_back(zel_platform::q500_physical_tile(logical));
  // Skips the check in create, so the platform table itself has to hold distinct ids.
  return Topology(std::move(ids));
}

std::uint16_t Topology::physical(std::uint16_t logical) const {
  ZEL_ENSURE(logical < physical_.size(), "logical tile is outside the topology");
  return physical_[logical];
}

ExchangeResult<std::uint16_t> Topology::paired_logical(std::uint16_t logical) const {
  // The range test comes first because it guards the index into the partner list.
  if (logical >= partner_.size() || !partner_[logical]) return std::unexpected(ExchangeError::tile(logical));
  return *partner_[logical];
}

}  // namespace zel_exchange
