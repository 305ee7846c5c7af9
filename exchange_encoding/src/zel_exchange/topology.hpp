// The tile topology: the physical id of every logical tile of an exchange phase, the two timing relations
// between a sending and a receiving physical tile, pair partners, and the assembly of one transfer into
// exchange rows.
//
// What a caller must know:
// - A `Topology` is immutable once created and safe to share between threads; the partner index is built
//   when it is created.
// - Physical id bits: 0 lane, 1 pair (partners differ only in it), 2..5 column (bit 5 = side), 6..10 row.
// - In the full `q500` table the pair partner of logical tile g is g ^ 1.
// - All tiles given to the assembly functions are logical tiles of this topology; all cycles count from the
//   phase-entry sync.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zel_exchange/error.hpp"
#include "zel_exchange/rows.hpp"
#include "zel_exchange/words.hpp"
#include "zel_platform/target.hpp"

namespace zel_exchange {

// A point-to-point transfer needs time_to_mux below this.
inline constexpr std::int32_t MAX_POINT_LATENCY = 113;

// Cycle offset between a send issued on physical `sender` and the moment the incoming multiplexer of
// physical `receiver` has to switch to it; negative when the receiver switches before the send. On Q500
// it lies in -78..=112 for distinct tiles.
[[nodiscard]] std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver) noexcept;

// 1 or 2: the direction in which data leaves physical `sender` towards physical `receiver` (the low control
// bits of a send word).
[[nodiscard]] std::uint8_t direction(std::uint16_t sender, std::uint16_t receiver) noexcept;

class Topology {
 public:
  // Takes the physical id of every logical tile (position = logical tile). Fails: ReceiverSet for an empty
  // list or a repeated id (the ids themselves are not checked).
  [[nodiscard]] static ExchangeResult<Topology> create(std::vector<std::uint16_t> physical_ids);

  // The full 1472-tile table; N active tiles use its first N entries.
  [[nodiscard]] static Topology q500();

  [[nodiscard]] const std::vector<std::uint16_t>& physical_ids() const noexcept { return physical_; }
  [[nodiscard]] std::size_t size() const noexcept { return physical_.size(); }
  [[nodiscard]] bool contains(std::uint16_t logical) const noexcept { return logical < physical_.size(); }
  // The physical id of a valid logical tile.
  [[nodiscard]] std::uint16_t physical(std::uint16_t logical) const;

  // The logical tile whose physical id is this tile's XOR 2. Fails: Tile (out of range or no partner).
  [[nodiscard]] ExchangeResult<std::uint16_t> paired_logical(std::uint16_t logical) const;

  // Rows of an ordinary transfer to one receiver; the receiver row's source is filled later by
  // `finalize_point_receiver`. Fails: Count, DuplicateTile, Tile, Schedule "sender delay".
  [[nodiscard]] ExchangeResult<PointToPointRows> point_to_point(std::uint16_t sender, std::uint16_t receiver,
                                                                std::uint32_t count) const;

  // Rows of an ordinary transfer to several receivers (the sender may be one of two or more receivers).
  // Receive pointers hold the placeholder 0x14000 until exchange scheduling patches them.
  // Fails: Count, Tile, ReceiverSet, Schedule "multicast start cycle", "multicast receive cycle".
  [[nodiscard]] ExchangeResult<MulticastPlan> multicast(std::uint16_t sender,
                                                        std::span<const std::uint16_t> receivers,
                                                        std::uint32_t count,
                                                        std::uint32_t schedule_offset) const;
  // The same into `plan`, reusing the storage of its receiver rows, so that assembling transfer after
  // transfer allocates nothing; on failure `plan` holds nothing meaningful.
  [[nodiscard]] ExchangeResult<void> multicast_into(std::uint16_t sender,
                                                    std::span<const std::uint16_t> receivers,
                                                    std::uint32_t count, std::uint32_t schedule_offset,
                                                    MulticastPlan& plan) const;

  // Rows of a double-width transfer of `count` 8-byte items (64 to the message limit) to complete partner
  // pairs.
  // Fails: Count, ReceiverSet, Tile, and the failures of `multicast` and `paired_receiver_row` (among them
  // "paired receive coincident controls").
  [[nodiscard]] ExchangeResult<MulticastPlan> paired_multicast(std::uint16_t sender,
                                                               std::span<const std::uint16_t> receivers,
                                                               std::uint32_t count) const;

  // One receiver row of a paired transfer given the earliest latency m over its receivers. Fails: Tile,
  // Schedule "paired source timing", "paired receive coincident controls", "paired receive horizon overflow",
  // "paired receive row capacity".
  [[nodiscard]] ExchangeResult<Row> paired_receiver_row(std::uint16_t sender, std::uint16_t receiver,
                                                        std::uint32_t count,
                                                        std::int32_t earliest_latency) const;

 private:
  explicit Topology(std::vector<std::uint16_t> physical_ids);

  std::vector<std::uint16_t> physical_;
  std::vector<std::optional<std::uint16_t>> partner_;  // logical partner of every logical tile
};

}  // namespace zel_exchange
