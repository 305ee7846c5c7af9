// The phase program builder: the exchange programs of one exchange phase, built one transfer at a time, and
// the search for the earliest offset at which a transfer encodes on all its endpoints.
//
// How a caller drives it, per transfer: assemble the rows (`Topology`, topology.hpp), prepare their timing
// (`MulticastPlan::prepare`), find the offset (`earliest_transfer_offset`, or the `_deferred` form that skips
// the trial encoding), read the timing there (`transfer_timing_at`) and commit (`append_transfer_at`).
// After the last transfer, `finish` encodes and validates every tile.
//
// What a caller must know:
// - Cycles are u32 counts from the phase-entry sync; a transfer's offset is where its sender row starts.
// - A failed call leaves the schedules as they were: `prepare_transfer_at` changes copies of the touched tile
//   schedules; the validating search tries a transfer on the schedules themselves and takes every change back
//   before it returns, keeping only the encodings it proved; a commit changes the schedules only once every
//   check has passed. Copies of a builder share chunks, encodings and the one validation budget counter.
// - `append_transfer_at` must be given an offset found by the search: the search alone enforces the send
//   floor, the borrowed tiles' lanes, the receive pointer order after an unpaired receive, and the receive
//   controls near message starts. The commit re-applies every other rule and asserts the first three.
// - `finish` is const and repeatable. A tile without events gets no row; callers that need one for an idle
//   tile use the one-word program [RETURN_INSTRUCTION].
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zel_exchange/encoding.hpp"
#include "zel_exchange/error.hpp"
#include "zel_exchange/rows.hpp"
#include "zel_platform/record.hpp"

namespace zel_exchange {

// The timing of one transfer at one offset (absolute cycles).
struct PhaseTransferTiming {
  std::vector<std::uint32_t> receive_starts;    // per receiver: its window's pointer start
  std::vector<std::uint32_t> receive_ends;      // pointer end
  std::vector<std::uint32_t> receive_horizons;  // where its row's events end
  std::uint32_t send_start = 0;
  std::uint32_t send_end = 0;
  std::uint32_t sender_horizon = 0;
  std::uint32_t horizon = 0;  // the largest of the sender horizon and the receive horizons
  ZEL_RECORD(PhaseTransferTiming, receive_starts, receive_ends, receive_horizons, send_start, send_end,
             sender_horizon, horizon)
};

struct PhasePrograms {
  std::vector<std::optional<std::vector<std::uint32_t>>> programs;  // per tile; none for an idle tile
  std::vector<std::uint32_t> tile_event_cycles;                     // per tile horizon
  std::uint32_t event_cycles = 0;                                   // the largest tile horizon
  ZEL_RECORD(PhasePrograms, programs, tile_event_cycles, event_cycles)
};

// Trial copies of the tile schedules a transfer touches, sender first.
using TrialSchedules = std::vector<std::pair<std::uint16_t, encoding::TileProgramSchedule>>;

// The last trial a validating search proved, kept for the commit of the same transfer: the encoding of every
// touched tile with the transfer in it, sender first, which the commit installs once it has made the same
// changes, and where the send goes (the receive windows stay in the builder's buffers).
struct StagedTransfer {
  std::vector<std::uint16_t> receivers;
  std::vector<Row> receiver_rows;
  Row sender_row{};
  std::vector<std::pair<std::uint16_t, encoding::EncodingCell>> encodings;  // each cell holds one
  std::size_t send_position = 0;
  std::uint32_t offset = 0;
  std::uint32_t words = 0;
  std::uint16_t sender = 0;
};

class PhaseProgramBuilder {
 public:
  explicit PhaseProgramBuilder(std::uint16_t tile_count);

  // Gives the builder a new shared budget of validation work units (releasing any previous one).
  [[nodiscard]] PhaseProgramBuilder with_validation_budget(std::uint64_t units) &&;
  // An empty builder of the same tile count drawing on this builder's budget: for a set of tiles placed on
  // their own, which `adopt_tiles` takes back.
  [[nodiscard]] PhaseProgramBuilder sharing_budget() const;
  // Takes over the schedules of `tiles` from `part`, a builder from `sharing_budget` that placed them.
  void adopt_tiles(PhaseProgramBuilder& part, std::span<const std::uint16_t> tiles);

  [[nodiscard]] std::uint16_t tile_count() const noexcept;
  [[nodiscard]] std::uint32_t event_cycles() const noexcept;
  [[nodiscard]] std::size_t active_tile_count() const noexcept;
  // The event horizon of a tile; 0 for a tile without events or outside the builder.
  [[nodiscard]] std::uint32_t tile_event_horizon(std::uint16_t tile) const noexcept;
  [[nodiscard]] const std::vector<encoding::TileProgramSchedule>& schedules() const noexcept {
    return schedules_;
  }
  // Units left in the shared budget; none without a budget.
  [[nodiscard]] std::optional<std::uint64_t> remaining_budget() const noexcept;
  [[nodiscard]] bool has_staged_transfer() const noexcept { return has_staged_; }

  // Where the transfer's sender and receivers would be busy at `offset`. Fails: "receiver row count", Tile,
  // "sender event horizon overflow", and the failures of `scheduled_receive_window`.
  [[nodiscard]] ExchangeResult<PhaseTransferTiming> transfer_timing_at(
      std::uint16_t sender, std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
      std::uint32_t offset, std::uint32_t words) const;
  // The same into `timing`, reusing its lists and the event buffer of `window`; on failure neither holds
  // anything meaningful.
  [[nodiscard]] ExchangeResult<void> transfer_timing_into(std::uint16_t sender,
                                                          std::span<const std::uint16_t> receivers,
                                                          const PreparedTransfer& prepared,
                                                          std::uint32_t offset, std::uint32_t words,
                                                          PhaseTransferTiming& timing,
                                                          encoding::ScheduledReceiverWindow& window) const;

  // Copies of the touched schedules with the transfer inserted at `offset`, encoded when `validate`.
  // Fails: "receiver row count", Tile, DuplicateTile, "sender event horizon overflow",
  // "overlapping outgoing messages", "unencodable initial send control", "receive address overflow",
  // "overlapping receive streams", and the failures of the window and of the encoder.
  [[nodiscard]] ExchangeResult<TrialSchedules> prepare_transfer_at(std::uint16_t sender,
                                                                   std::span<const std::uint16_t> receivers,
                                                                   const PreparedTransfer& prepared,
                                                                   std::uint32_t offset, std::uint32_t words,
                                                                   bool validate) const;

  // Commits the transfer at `offset`, which must come from the offset search with the same arguments (see
  // above). Uses the staged trial when it matches; no staged trial remains afterwards.
  ExchangeResult<PhaseTransferTiming> append_transfer_at(std::uint16_t sender,
                                                         std::span<const std::uint16_t> borrowed,
                                                         std::span<const std::uint16_t> receivers,
                                                         const PreparedTransfer& prepared,
                                                         std::uint32_t offset, std::uint32_t words);
  // The same into `timing`, reusing its lists. Without a matching staged trial the touched schedules are
  // changed where they are, after every check has passed, instead of on copies.
  ExchangeResult<void> append_transfer_at(std::uint16_t sender, std::span<const std::uint16_t> borrowed,
                                          std::span<const std::uint16_t> receivers,
                                          const PreparedTransfer& prepared, std::uint32_t offset,
                                          std::uint32_t words, PhaseTransferTiming& timing);

  // The earliest offset not below `lower_bound` at which the transfer fits every endpoint, proved by a trial
  // encoding (charged to the budget and staged for the commit). Fails: ValidationBudgetExceeded,
  // "send offset overflow", "send offset order", "receive offset overflow", and the failures of the trial.
  [[nodiscard]] ExchangeResult<std::uint32_t> earliest_transfer_offset(
      std::uint16_t sender, std::span<const std::uint16_t> borrowed, std::span<const std::uint16_t> receivers,
      const PreparedTransfer& prepared, std::uint32_t words, std::uint32_t lower_bound);

  // The same search without the trial encoding; changes nothing.
  [[nodiscard]] ExchangeResult<std::uint32_t> earliest_transfer_offset_deferred(
      std::uint16_t sender, std::span<const std::uint16_t> borrowed, std::span<const std::uint16_t> receivers,
      const PreparedTransfer& prepared, std::uint32_t words, std::uint32_t lower_bound) const;
  // The same with the event buffer of `window` for the windows it tries; `window` means nothing afterwards.
  [[nodiscard]] ExchangeResult<std::uint32_t> earliest_transfer_offset_deferred(
      std::uint16_t sender, std::span<const std::uint16_t> borrowed, std::span<const std::uint16_t> receivers,
      const PreparedTransfer& prepared, std::uint32_t words, std::uint32_t lower_bound,
      encoding::ScheduledReceiverWindow& window) const;

  // Every tile's encoded and validated program. Repeatable; fills the schedules' encoding cells.
  [[nodiscard]] ExchangeResult<PhasePrograms> finish() const;

 private:
  // The rule-based part of the search: the smallest candidate offset not below `lower_bound`.
  [[nodiscard]] ExchangeResult<std::uint32_t> candidate_offset(
      std::uint16_t sender, std::span<const std::uint16_t> borrowed, std::span<const std::uint16_t> receivers,
      const PreparedTransfer& prepared, std::uint32_t words, std::uint32_t lower_bound,
      encoding::ScheduledReceiverWindow& window) const;
  [[nodiscard]] bool staged_matches(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                    const PreparedTransfer& prepared, std::uint32_t offset,
                                    std::uint32_t words) const;
  [[nodiscard]] ExchangeResult<void> charge_budget(std::uint16_t sender,
                                                   std::span<const std::uint16_t> receivers);
  // The validating trial of `prepare_transfer_at` with the same checks, failures and encodings, made on the
  // schedules themselves instead of copies and taken back before it returns: no tile schedule is copied, and
  // chunks that only this builder holds change in place. On success the proved encodings are in `staged_`.
  [[nodiscard]] ExchangeResult<void> trial_in_place(std::uint16_t sender,
                                                    std::span<const std::uint16_t> receivers,
                                                    const PreparedTransfer& prepared, std::uint32_t offset,
                                                    std::uint32_t words);
  // Takes back every change of the last in-place trial, in reverse order.
  void take_back_trial();
  // The offsets worth a trial in a stretch of offsets where the trial's outcome changes only at them, and
  // where that stretch ends (none: at the last offset).
  struct FarProbes {
    std::vector<std::uint32_t> offsets;  // sorted
    std::optional<std::uint32_t> end;
    bool active = false;
  };
  // After the trial at `offset` failed with the instruction-alignment failure: the next offset worth a trial,
  // or the error that every later offset meets. `far` keeps the offsets worth a trial while the search is in
  // a stretch far from every existing item of the endpoints (inactive until then).
  [[nodiscard]] ExchangeResult<std::uint32_t> next_after_alignment(
      std::uint16_t sender, std::span<const std::uint16_t> borrowed, std::span<const std::uint16_t> receivers,
      const PreparedTransfer& prepared, std::uint32_t words, std::uint32_t offset,
      const ExchangeError& failure, FarProbes& far) const;

  // The timing at `offset`, computing each receiver's window into `windows`: one buffer for all of them, or
  // one per receiver.
  [[nodiscard]] ExchangeResult<void> timing_and_windows(
      std::uint16_t sender, std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
      std::uint32_t offset, std::uint32_t words, PhaseTransferTiming& timing,
      std::span<encoding::ScheduledReceiverWindow> windows) const;
  // The commit without copies: every check of `prepare_transfer_at` first, on the receive windows the timing
  // left in `windows_`, giving the sender row's position; then the changes themselves, which cannot fail.
  [[nodiscard]] ExchangeResult<std::size_t> check_in_place(std::uint16_t sender,
                                                           std::span<const std::uint16_t> receivers,
                                                           const PreparedTransfer& prepared,
                                                           std::uint32_t words,
                                                           const PhaseTransferTiming& timing);
  void apply_in_place(std::uint16_t sender, std::span<const std::uint16_t> borrowed,
                      std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
                      std::uint32_t offset, const PhaseTransferTiming& timing, std::size_t position);

  std::vector<encoding::TileProgramSchedule> schedules_;
  // The staged trial, valid while `has_staged_`; its lists keep their capacity from transfer to transfer.
  StagedTransfer staged_;
  bool has_staged_ = false;
  // What an in-place trial changed, in order, and each touched tile's horizon before it (see
  // `take_back_trial`); empty between calls.
  struct TrialEdit {
    enum class Kind : std::uint8_t { SendInserted, EventInserted, EventRemoved };
    std::uint16_t tile = 0;
    Kind kind = Kind::SendInserted;
    std::size_t index = 0;
    ReceiveEvent removed{};
  };
  std::vector<TrialEdit> trial_edits_;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> trial_horizons_;
  // Buffers of the non-const calls, kept between transfers. While a trial is staged, `windows_` and
  // `end_addresses_` hold its receivers' windows and end addresses for the commit; otherwise their contents
  // mean nothing between calls.
  encoding::ScheduledReceiverWindow window_;
  std::vector<encoding::ScheduledReceiverWindow> windows_;
  std::vector<std::optional<std::uint32_t>> end_addresses_;
  std::shared_ptr<std::atomic<std::uint64_t>> budget_;
};

}  // namespace zel_exchange
