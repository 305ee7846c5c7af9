// The earliest encodable offset of a transfer: a fixed point over monotone lower bounds, proved by a trial
// encoding when validating.
#include <algorithm>
#include <optional>

#include "zel_exchange/builder.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/expected.hpp"

namespace zel_exchange {

using zel_exchange::encoding::ReceiveStreamState;
using zel_exchange::encoding::ScheduledReceiverWindow;
using zel_exchange::encoding::ScheduledSenderRow;
using zel_exchange::encoding::TileProgramSchedule;

namespace {

using zel_platform::saturating_sub;

// The first message of `rows` that ends after `cycle`.
[[nodiscard]] std::size_t first_ending_after(const chunked::Chunked<ScheduledSenderRow>& rows,
                                             std::uint32_t cycle) {
  return rows.partition_point([cycle](const ScheduledSenderRow& row) { return row.end <= cycle; });
}

// Where the walk along back-to-back messages stops: the end of the last message the new one (of start `s0`
// and end `e0` relative to its offset) would overlap, and the message the next check starts from when known.
struct BackToBack {
  std::uint32_t end;
  std::optional<std::size_t> following;
};

// From the overlapped message `first` (which ends at or after `s0`), the walk steps to the next message while
// that one is not empty and starts before the new message would end if it started where the current one
// ends. A busy sender's run of messages is long and every transfer from it walks the run again, so the walk
// reads each chunk's rows in place, and it does not stop where the new message would end past the last
// cycle: it goes on to a later message instead, where the next check reports the same overflow (every later
// start overflows too).
[[nodiscard]] BackToBack walk_back_to_back(const chunked::Chunked<ScheduledSenderRow>& rows,
                                           std::size_t first, std::uint32_t s0, std::uint32_t e0) {
  constexpr std::size_t chunk = std::size_t{1} << chunked::chunk_shift<ScheduledSenderRow>;
  const std::size_t count = rows.size();
  std::uint32_t end = rows[first].end;
  // The new message started at `end` would end at `end + length`.
  const std::int64_t length = std::int64_t{e0} - std::int64_t{s0};
  std::size_t next = first + 1;
  while (next < count) {
    const auto rest = rows.slice(next, std::min(count, (next / chunk + 1) * chunk));
    const std::span<const ScheduledSenderRow> span = rest.span();
    const ScheduledSenderRow* row = span.data();
    const ScheduledSenderRow* const stop = row + span.size();
    for (; row != stop; ++row) {
      if (row->end <= end) return BackToBack{.end = end, .following = std::nullopt};
      if (std::int64_t{row->start} >= std::int64_t{end} + length) break;
      end = row->end;
    }
    next += static_cast<std::size_t>(row - span.data());
    if (row != stop) return BackToBack{.end = end, .following = next};
  }
  return BackToBack{.end = end, .following = count};
}

[[nodiscard]] std::size_t first_event_from(const chunked::Chunked<ReceiveEvent>& events,
                                           std::uint32_t cycle) {
  return events.partition_point([cycle](const ReceiveEvent& event) { return event.cycle < cycle; });
}

[[nodiscard]] bool pointer_with_mux(ReceiveEventKind a, ReceiveEventKind b) noexcept {
  const auto mux = [](ReceiveEventKind kind) {
    return kind == ReceiveEventKind::Source || kind == ReceiveEventKind::Teardown;
  };
  return (a == ReceiveEventKind::Pointer && mux(b)) || (b == ReceiveEventKind::Pointer && mux(a));
}

// Whether one event of `window`, of `kind` at `cycle`, cannot be placed on a tile: it shares the cycle with
// an existing event that stays, or falls on the start (or the cycle after) of one of the tile's messages.
[[nodiscard]] bool event_collides(const TileProgramSchedule& tile, const ScheduledReceiverWindow& window,
                                  const ReceiveRowTiming& row, std::uint32_t cycle, ReceiveEventKind kind) {
  for (std::size_t index = first_event_from(tile.receive_events, cycle);
       index < tile.receive_events.size() && tile.receive_events[index].cycle == cycle; ++index) {
    const ReceiveEvent& existing = tile.receive_events[index];
    const bool superseded = tile.receive_state &&
                            encoding::superseded_by_window(existing, *tile.receive_state, window, row.paired);
    if (!superseded && !pointer_with_mux(existing.kind, kind)) return true;
  }
  const std::uint32_t from = cycle == 0 ? 0 : cycle - 1;
  const std::size_t message =
      tile.senders.partition_point([from](const ScheduledSenderRow& r) { return r.start < from; });
  if (message < tile.senders.size()) {
    const std::uint32_t start = tile.senders[message].start;
    if (cycle == start || (start != 0xFFFFFFFFu && cycle == start + 1)) return true;
  }
  return false;
}

// Whether any event of the window cannot be placed on the tile.
[[nodiscard]] bool collides(const TileProgramSchedule& tile, const ScheduledReceiverWindow& window,
                            const ReceiveRowTiming& row) {
  // Most events fall after every event and every message start of the tile (a new receive mostly follows
  // the tile's last one): such an event collides with nothing, which two comparisons tell without a search.
  const std::uint64_t last_event =
      tile.receive_events.empty() ? 0 : std::uint64_t{tile.receive_events.back().cycle} + 1;
  const std::uint64_t last_start = tile.senders.empty() ? 0 : std::uint64_t{tile.senders.back().start} + 2;
  const std::uint64_t clear = std::max(last_event, last_start);
  return std::any_of(window.events.begin(), window.events.end(), [&](const ReceiveEvent& event) {
    if (event.cycle >= clear) return false;
    return event_collides(tile, window, row, event.cycle, event.kind);
  });
}

// The largest absolute cycle the window builder computes for `row` at the offset of `window`.
[[nodiscard]] std::uint64_t window_reach(const ReceiveRowTiming& row, const ScheduledReceiverWindow& window,
                                         std::uint32_t offset) {
  std::uint64_t reach = window.horizon;
  const auto relative = [&](std::uint32_t cycle) {
    reach = std::max<std::uint64_t>(reach, std::uint64_t{offset} + cycle);
  };
  for (const ReceiveEvent& event : row.events) relative(event.cycle);
  for (const auto& cycle : {row.teardown, row.source, row.format_start, row.format_end, row.pointer}) {
    if (cycle) relative(*cycle);
  }
  return reach;
}

// The receive-window search's jump. At offset `c` the window collides and is a plain one: nothing it places
// supersedes an existing event (its source starts after the stream's end) and its paired format does not
// continue the open one. Every offset above `c` and below `cap` is plain as well (the source only moves
// later, and `cap` is the one offset at which the format could continue), and a plain window is the window at
// `c` moved by the offset difference: the same events in the same order, the same removals. So each of its
// events, moved, must leave the cycles it collides on, and an offset below the first at which none collides
// is known to collide without building its window. Returns that first offset, or `cap` when it is not below.
[[nodiscard]] std::uint32_t next_plain_offset(const TileProgramSchedule& tile,
                                              const ScheduledReceiverWindow& window,
                                              const ReceiveRowTiming& row, std::uint32_t c,
                                              std::uint32_t cap) {
  std::uint32_t next = c + 1;  // c < cap
  for (bool moved = true; moved && next < cap;) {
    moved = false;
    for (const ReceiveEvent& event : window.events) {
      const std::uint32_t at = event.cycle - c + next;  // no overflow below `cap`
      std::uint32_t free = at;
      while (next + (free - at) < cap && event_collides(tile, window, row, free, event.kind)) ++free;
      if (free == at) continue;
      next += free - at;
      moved = true;
      if (next >= cap) return cap;
    }
  }
  return std::min(next, cap);
}

}  // namespace

ExchangeResult<std::uint32_t> PhaseProgramBuilder::candidate_offset(
    std::uint16_t sender, std::span<const std::uint16_t> borrowed, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t words, std::uint32_t lower_bound,
    ScheduledReceiverWindow& window) const {
  const std::uint32_t s0 = prepared.sender_start;
  const std::uint32_t e0 = prepared.sender_end;
  const TileProgramSchedule& source = schedules_[sender];
  std::uint32_t pass_bound = lower_bound;
  // After a pass: the last receiver whose checks moved the offset (the first one when none did). Its checks
  // and every later receiver's held at the offset the pass ended with.
  std::optional<std::size_t> settled;
  for (;;) {
    std::uint32_t c = std::max(saturating_sub(source.send_floor, s0), pass_bound);

    // Sender: no overlap with its messages, no receive control at the new start or the cycle after.
    // `following` is the first message that ends after the start, when a jump already knows it.
    std::optional<std::size_t> following;
    for (bool moved = true; moved;) {
      moved = false;
      const auto start = zel_platform::checked_add(c, s0);
      const auto end = zel_platform::checked_add(c, e0);
      if (!start || !end) return schedule_failure("send offset overflow");
      const std::size_t message = following ? *following : first_ending_after(source.senders, *start);
      following.reset();
      if (message < source.senders.size() && source.senders[message].start < *end) {
        moved = true;
        // The start moves to the overlapped message's end. A tile's messages never overlap and are kept by
        // start, so every earlier one ends by then, and the next one ends after it unless it is empty: the
        // walk along back-to-back messages steps from one to the next while the new message would overlap
        // it, and leaves the next check the message it stopped at (a search after an empty one).
        const std::uint32_t first_end = source.senders[message].end;
        if (first_end < s0) return schedule_failure("send offset order");
        const BackToBack walk = walk_back_to_back(source.senders, message, s0, e0);
        c = walk.end - s0;
        if (walk.following) following = walk.following;
        continue;
      }
      const std::size_t event = first_event_from(source.receive_events, *start);
      if (event < source.receive_events.size()) {
        const std::uint32_t cycle = source.receive_events[event].cycle;
        if (cycle == *start || cycle == zel_platform::saturating_add(*start, std::uint32_t{1})) {
          const auto next = zel_platform::checked_add(c, std::uint32_t{1});
          if (!next) return schedule_failure("send offset overflow");
          c = *next;
          moved = true;
        }
      }
    }

    // Where the sender's checks hold; see the end of the pass.
    const std::uint32_t sender_fixed = c;

    // Borrowed transmit lanes must be free.
    for (const std::uint16_t tile : borrowed) {
      if (tile >= schedules_.size()) return std::unexpected(ExchangeError::tile(tile));
      const TileProgramSchedule& lender = schedules_[tile];
      c = std::max(c, lender.send_floor);
      if (!lender.senders.empty()) c = std::max(c, lender.senders.back().end);
    }

    // Receivers: after the previous receive streams, and no colliding control.
    std::size_t last_moved = 0;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      // Nothing in this pass has moved the offset up to the receivers that held there in the last one: the
      // rest of the pass would repeat their checks with the same outcome.
      if (settled == i && c == pass_bound) return c;
      const std::uint32_t before = c;
      const std::uint16_t tile = receivers[i];
      if (tile >= schedules_.size()) return std::unexpected(ExchangeError::tile(tile));
      const TileProgramSchedule& target = schedules_[tile];
      const ReceiveRowTiming& row = prepared.receive_rows[i];
      const ReceiveStreamState* state = target.receive_state ? &*target.receive_state : nullptr;
      if (state != nullptr) {
        const std::optional<std::uint32_t> source_cycle = row.source ? row.source : row.format_start;
        if (!source_cycle) return schedule_failure("receive source timing");
        c = std::max(c, saturating_sub(state->source_end, *source_cycle));
        if (!state->paired && row.format_start)
          c = std::max(c, saturating_sub(state->pointer_end, *row.format_start));
        if (!row.pointer) return schedule_failure("receive pointer event");
        c = std::max(c, saturating_sub(state->pointer_end, *row.pointer));
      }
      // Offsets where the window is not plain (see `next_plain_offset`) are tried one at a time: whether a
      // paired format continues the open one and whether an existing event is superseded depend on the
      // window built at that offset. From a plain offset the search jumps to the next offset that its moved
      // events leave free, never past the offset at which the format could continue, and never so far that
      // a window between would overflow (stepping would have failed there).
      std::optional<std::uint32_t> continues;
      if (state != nullptr && state->paired_format_end && row.format_start &&
          *state->paired_format_end >= *row.format_start) {
        continues = *state->paired_format_end - *row.format_start;
      }
      for (;;) {
        ZEL_TRY_VOID(encoding::scheduled_receive_window_into(row, c, words, state, window));
        if (!collides(target, window, row)) break;
        if (c == 0xFFFFFFFFu) return schedule_failure("receive offset overflow");
        const bool plain =
            state == nullptr || (!window.paired_continues && window.source_start != state->source_end);
        const std::uint64_t reach = window_reach(row, window, c);
        std::uint64_t cap = c + (std::uint64_t{0xFFFFFFFFu} - std::min<std::uint64_t>(reach, 0xFFFFFFFFu));
        if (continues && *continues > c) cap = std::min<std::uint64_t>(cap, *continues);
        c = plain && cap > std::uint64_t{c} + 1
                ? next_plain_offset(target, window, row, c, static_cast<std::uint32_t>(cap))
                : c + 1;
      }
      if (c != before) last_moved = i;
    }

    // A pass in which nothing after the sender's checks moved the offset ends at the fixed point: the next
    // pass would repeat every check at the same offset, each with the same outcome.
    if (c == pass_bound || c == sender_fixed) return c;
    settled = last_moved;
    pass_bound = c;
  }
}

ExchangeResult<void> PhaseProgramBuilder::charge_budget(std::uint16_t sender,
                                                        std::span<const std::uint16_t> receivers) {
  if (!budget_) return {};
  std::uint64_t cost = 0;
  const auto add_tile = [&](std::uint16_t tile) -> ExchangeResult<void> {
    if (tile >= schedules_.size()) return std::unexpected(ExchangeError::tile(tile));
    const TileProgramSchedule& schedule = schedules_[tile];
    cost = zel_platform::saturating_add<std::uint64_t>(
        cost, zel_platform::saturating_add<std::uint64_t>(
                  schedule.senders.size() + schedule.receive_events.size(), 1));
    return {};
  };
  ZEL_TRY_VOID(add_tile(sender));
  for (const std::uint16_t tile : receivers) ZEL_TRY_VOID(add_tile(tile));
  // Check before subtracting: the counter never wraps and a refused charge leaves it unchanged.
  std::uint64_t available = budget_->load(std::memory_order_acquire);
  do {
    if (available < cost) return std::unexpected(ExchangeError::validation_budget_exceeded());
  } while (!budget_->compare_exchange_weak(available, available - cost, std::memory_order_acq_rel,
                                           std::memory_order_acquire));
  return {};
}

ExchangeResult<std::uint32_t> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    std::uint16_t sender, std::span<const std::uint16_t> borrowed, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t words, std::uint32_t lower_bound) const {
  ScheduledReceiverWindow window;
  return earliest_transfer_offset_deferred(sender, borrowed, receivers, prepared, words, lower_bound, window);
}

ExchangeResult<std::uint32_t> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    std::uint16_t sender, std::span<const std::uint16_t> borrowed, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t words, std::uint32_t lower_bound,
    ScheduledReceiverWindow& window) const {
  if (receivers.size() != prepared.receive_rows.size()) return schedule_failure("receiver row count");
  if (sender >= schedules_.size()) return std::unexpected(ExchangeError::tile(sender));
  return candidate_offset(sender, borrowed, receivers, prepared, words, lower_bound, window);
}

ExchangeResult<std::uint32_t> PhaseProgramBuilder::earliest_transfer_offset(
    std::uint16_t sender, std::span<const std::uint16_t> borrowed, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t words, std::uint32_t lower_bound) {
  if (receivers.size() != prepared.receive_rows.size()) return schedule_failure("receiver row count");
  if (sender >= schedules_.size()) return std::unexpected(ExchangeError::tile(sender));
  std::uint32_t bound = lower_bound;
  FarProbes far;
  for (;;) {
    ZEL_TRY(const std::uint32_t offset,
            candidate_offset(sender, borrowed, receivers, prepared, words, bound, window_));
    if (staged_matches(sender, receivers, prepared, offset, words)) return offset;
    ZEL_TRY_VOID(charge_budget(sender, receivers));
    auto trial = trial_in_place(sender, receivers, prepared, offset, words);
    if (trial) return offset;
    if (!trial.error().has_failure(ScheduleFailure::InstructionAlignment))
      return std::unexpected(std::move(trial).error());
    ZEL_TRY(bound,
            next_after_alignment(sender, borrowed, receivers, prepared, words, offset, trial.error(), far));
  }
}

namespace {

// Where the encoding of one tile in a trial first differs from the encoding of the tile's current schedule.
struct TrialChange {
  std::uint16_t tile = 0;
  std::uint32_t first = 0;  // the first cycle the transfer adds or removes an item at
  // The cycle up to which the encoder fills delays before the first added item, when the word count there
  // decides anything (not for a pair of controls, whose delay fixes the parity itself).
  std::optional<std::uint32_t> lead_in;
};

// The change a receive window makes on its tile, with the sender's message at `send_start` on the same tile
// (a loopback) when given.
[[nodiscard]] TrialChange window_change(std::uint16_t tile, const ScheduledReceiverWindow& window,
                                        const ReceiveRowTiming& row, const ReceiveStreamState* state,
                                        std::uint32_t offset, std::optional<std::uint32_t> send_start) {
  TrialChange change{.tile = tile, .first = 0xFFFFFFFFu, .lead_in = std::nullopt};
  if (!window.events.empty()) {
    const ReceiveEvent& event = window.events.front();
    change.first = event.cycle;
    const bool single = window.events.size() == 1 || window.events[1].cycle != event.cycle;
    if (single) change.lead_in = encoding::single_event_lead_in(event);
  }
  // An event at the message's start is written before the message.
  if (send_start && *send_start < change.first) {
    change.first = *send_start;
    change.lead_in = *send_start;
  }
  if (state != nullptr) {
    // The previous teardown goes where the new source starts there; the previous paired-format end goes
    // where a later offset lets the format continue.
    if (window.source_start == state->source_end) change.first = std::min(change.first, state->source_end);
    if (state->paired_format_end && row.format_start &&
        std::uint64_t{offset} + *row.format_start <= *state->paired_format_end) {
      change.first = std::min(change.first, *state->paired_format_end);
    }
  }
  return change;
}

}  // namespace

// Why this ends: an item's encoding depends only on the items before it, so once a tile's unchanged items
// fail to encode, so does every later offset (`encode_prefix`). Far from every existing item of the
// endpoints (by more than the longest control advance), a trial is each endpoint's fixed prefix, delay words
// up to the first new item, the transfer's own items at fixed distances, delay words up to the next existing
// item (if any), and the fixed rest: the offset changes only how many delay words there are, counts that
// step by one every 2^19 cycles. Where the alignment fails depends only on the parity of each count, so the
// outcome is periodic with period 2^20 and changes only where a count steps: those few offsets of one
// period are all that is left to try before the stretch ends, where the transfer comes near the next item.
ExchangeResult<std::uint32_t> PhaseProgramBuilder::next_after_alignment(
    std::uint16_t sender, std::span<const std::uint16_t> borrowed, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t words, std::uint32_t offset, const ExchangeError& failure,
    FarProbes& far) const {
  const auto next_probe = [&]() -> ExchangeResult<std::uint32_t> {
    const auto next = std::upper_bound(far.offsets.begin(), far.offsets.end(), offset);
    if (next != far.offsets.end() && (!far.end || *next < *far.end)) return *next;
    if (!far.end) return std::unexpected(failure);
    return *far.end;
  };
  if (far.active) {
    if (!far.end || offset < *far.end) return next_probe();
    far = FarProbes{};  // past the stretch: look again from here
  }
  if (offset == 0xFFFFFFFFu) return schedule_failure("receive offset overflow");

  // The trial encodes the sender with its new message, then every receiver (the sender again for a loopback,
  // with its receive added). The trial at `offset` got this far, so every window and addition is valid.
  const std::uint32_t send_start = offset + prepared.sender_start;
  std::vector<TrialChange> changes;
  // How far past the offset the transfer's items reach on each changed tile.
  std::vector<std::uint64_t> reaches;
  changes.push_back(TrialChange{.tile = sender, .first = send_start, .lead_in = send_start});
  reaches.push_back(std::uint64_t{prepared.sender_horizon});
  ScheduledReceiverWindow window;
  bool plain = borrowed.empty();
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t tile = receivers[i];
    const auto& state = schedules_[tile].receive_state;
    const ReceiveStreamState* stream = state ? &*state : nullptr;
    ZEL_TRY_VOID(
        encoding::scheduled_receive_window_into(prepared.receive_rows[i], offset, words, stream, window));
    changes.push_back(window_change(tile, window, prepared.receive_rows[i], stream, offset,
                                    tile == sender ? std::optional(send_start) : std::nullopt));
    reaches.push_back(
        std::max<std::uint64_t>(window_reach(prepared.receive_rows[i], window, offset), offset) - offset);
    if (tile == sender || changes.back().first < offset) plain = false;
  }

  std::vector<std::uint32_t> prefix_ends(changes.size(), 0);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    ZEL_TRY(const encoding::EncodedSchedule prefix,
            encoding::encode_prefix(schedules_[changes[i].tile], changes[i].first));
    if (!prefix.checkpoints.empty()) prefix_ends[i] = prefix.checkpoints[prefix.checkpoints.size() - 1].cycle;
  }

  std::uint64_t reach = 0;
  const auto include = [&](std::uint16_t tile) {
    const TileProgramSchedule& schedule = schedules_[tile];
    reach = std::max<std::uint64_t>(reach, std::max(schedule.horizon, schedule.send_floor));
  };
  include(sender);
  for (const std::uint16_t tile : receivers) include(tile);
  for (const std::uint16_t tile : borrowed) include(tile);
  constexpr std::uint64_t step = MAX_DELAY_CYCLES;
  // Where the delay count before the first new item of each tile steps, within one period from `offset`.
  const auto add_lead_in_probes = [&]() {
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (!changes[i].lead_in) continue;
      // The count of delay words ceil((lead_in - prefix end) / 2^19) steps where that difference passes
      // 1 modulo 2^19.
      const std::uint64_t gap = std::uint64_t{*changes[i].lead_in} - prefix_ends[i];
      const std::uint64_t first_step = (step - (gap - 1) % step) % step;
      for (std::uint64_t probe = offset + (first_step == 0 ? step : first_step); probe < offset + 2 * step;
           probe += step) {
        if (probe <= 0xFFFFFFFFu) far.offsets.push_back(static_cast<std::uint32_t>(probe));
      }
    }
  };
  const auto start_stretch = [&]() -> ExchangeResult<std::uint32_t> {
    std::sort(far.offsets.begin(), far.offsets.end());
    far.offsets.erase(std::unique(far.offsets.begin(), far.offsets.end()), far.offsets.end());
    far.active = true;
    return next_probe();
  };

  if (offset >= reach + 2 * MAX_XPIC_ADVANCE) {
    // Past every endpoint's schedule: the stretch runs to the last offset.
    add_lead_in_probes();
    return start_stretch();
  }

  // Between existing items: a stretch needs every changed tile's prefix far behind, its stream not continued
  // (the transfer's windows are then the same at every offset, moved), and its next existing item far ahead.
  if (!plain) return offset + 1;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (std::uint64_t{prefix_ends[i]} + 2 * MAX_XPIC_ADVANCE > offset) return offset + 1;
    const auto& state = schedules_[changes[i].tile].receive_state;
    if (i > 0 && state &&
        (std::uint64_t{state->source_end} + 2 * MAX_XPIC_ADVANCE > offset ||
         (state->paired_format_end &&
          std::uint64_t{*state->paired_format_end} + 2 * MAX_XPIC_ADVANCE > offset))) {
      return offset + 1;
    }
  }
  // The next existing item of each changed tile ahead of the transfer (none: nothing lies ahead) and the
  // cycle up to which the encoder writes delay words before it.
  struct Ahead {
    std::uint64_t next = 0;
    std::optional<std::uint32_t> lead_in;
  };
  std::vector<std::optional<Ahead>> aheads(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const TileProgramSchedule& existing = schedules_[changes[i].tile];
    const std::uint32_t first = changes[i].first;
    // A message (none may hold the first new item) or a group of events; a message's delays run to its
    // start, a single control's to its advance before it; a pair of controls aligns itself, and the end of
    // the program counts no alignment.
    const std::size_t message = first_ending_after(existing.senders, first);
    std::optional<std::uint32_t> next_start;
    if (message < existing.senders.size()) {
      if (existing.senders[message].start < first) return offset + 1;
      next_start = existing.senders[message].start;
    }
    const std::size_t event = first_event_from(existing.receive_events, first);
    std::optional<std::uint32_t> next_cycle;
    if (event < existing.receive_events.size()) next_cycle = existing.receive_events[event].cycle;
    Ahead ahead{.next = existing.horizon, .lead_in = std::nullopt};
    if (next_start && (!next_cycle || *next_start <= *next_cycle)) {
      ahead = Ahead{.next = *next_start, .lead_in = *next_start};
    } else if (next_cycle) {
      const bool single = event + 1 == existing.receive_events.size() ||
                          existing.receive_events[event + 1].cycle != *next_cycle;
      ahead = Ahead{.next = *next_cycle,
                    .lead_in = single ? encoding::single_event_lead_in(existing.receive_events[event])
                                      : *next_cycle - 1};
    } else if (existing.horizon <= offset + reaches[i]) {
      continue;
    }
    if (offset + reaches[i] + 2 * MAX_XPIC_ADVANCE >= ahead.next) return offset + 1;
    aheads[i] = ahead;
  }
  ZEL_TRY(const TrialSchedules trial, prepare_transfer_at(sender, receivers, prepared, offset, words, false));
  if (trial.size() != changes.size()) return offset + 1;
  std::uint64_t end = 0x100000000u;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (!aheads[i]) continue;
    const Ahead& ahead = *aheads[i];
    // Where the encoder stands after the transfer's last item on the tile.
    const auto with_transfer =
        encoding::encode_prefix(trial[i].second, static_cast<std::uint32_t>(ahead.next));
    if (!with_transfer || with_transfer->checkpoints.empty()) return offset + 1;
    const std::uint64_t after = with_transfer->checkpoints[with_transfer->checkpoints.size() - 1].cycle;
    const std::uint64_t near = std::max<std::uint64_t>(after, offset + reaches[i]) + 2 * MAX_XPIC_ADVANCE;
    if (near >= ahead.next) return offset + 1;
    end = std::min<std::uint64_t>(end, offset + (ahead.next - near));
    if (ahead.lead_in && *ahead.lead_in > after) {
      // The count ceil((lead_in - after) / 2^19) steps down where that difference, shrinking as the offset
      // grows, reaches a multiple of 2^19.
      const std::uint64_t gap = *ahead.lead_in - after;
      const std::uint64_t first_step = gap % step == 0 ? step : gap % step;
      for (std::uint64_t probe = offset + first_step; probe < offset + 2 * step; probe += step) {
        if (probe <= 0xFFFFFFFFu) far.offsets.push_back(static_cast<std::uint32_t>(probe));
      }
    }
  }
  add_lead_in_probes();
  if (end <= 0xFFFFFFFFu) far.end = static_cast<std::uint32_t>(end);
  return start_stretch();
}

}  // namespace zel_exchange
