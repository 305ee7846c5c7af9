// Fuzz driver of the offset search's candidate (`earliest_transfer_offset_deferred`) and of the receive
// window, against the straightforward computations they replace, kept here as the reference: a window built
// event by event with a check per cycle, and a sender search that steps message by message. Each case draws a
// random phase, now and then with one busy sender whose messages run back to back over many chunks, and
// places its transfers one after the other. Properties:
// - for every transfer, from bounds below, inside and past the schedules and near the last cycle, the search
//   gives the reference's offset or the reference's error;
// - for random rows (any events, any timing fields) and for every receiver row, at offsets from 0 to the
//   last cycle, with no earlier receive, the tile's own last receive and a last receive that the row
//   continues, the window is the reference's window or error.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zel_exchange/builder.hpp"
#include "zel_exchange/test_support/phase.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/fuzz.hpp"

namespace zel_exchange::search_fuzz {
namespace {

using encoding::ReceiveStreamState;
using encoding::ScheduledReceiverWindow;
using encoding::ScheduledSenderRow;
using encoding::TileProgramSchedule;
using zel_platform::CheckRng;
using zel_platform::saturating_sub;

// The first message of `rows` that ends after `cycle`.
[[nodiscard]] std::size_t first_ending_after(const chunked::Chunked<ScheduledSenderRow>& rows,
                                             std::uint32_t cycle) {
  return rows.partition_point([cycle](const ScheduledSenderRow& row) { return row.end <= cycle; });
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
  return std::any_of(window.events.begin(), window.events.end(), [&](const ReceiveEvent& event) {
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

// The reference window: every cycle made absolute and checked on its own, the continued controls erased,
// then sorted and checked group by group.
ExchangeResult<void> window_into(const ReceiveRowTiming& row, std::uint32_t offset, std::uint32_t words,
                                 const ReceiveStreamState* state, ScheduledReceiverWindow& window) {
  const auto absolute = [offset](std::uint32_t cycle) { return zel_platform::checked_add(cycle, offset); };
  const auto absolute_optional = [&](const std::optional<std::uint32_t>& cycle,
                                     std::optional<std::uint32_t>& out) -> bool {
    if (!cycle) return true;
    out = absolute(*cycle);
    return out.has_value();
  };
  window.events.clear();
  window.address.reset();
  window.paired_continues = false;
  window.events.reserve(row.events.size());
  for (const ReceiveEvent& event : row.events) {
    const auto cycle = absolute(event.cycle);
    if (!cycle) return schedule_failure("receive offset overflow");
    window.events.push_back(ReceiveEvent{*cycle, event.word, event.kind});
  }
  std::optional<std::uint32_t> teardown, source, format_start, format_end, pointer;
  const auto row_horizon = absolute(row.horizon);
  if (!absolute_optional(row.teardown, teardown) || !absolute_optional(row.source, source) ||
      !absolute_optional(row.format_start, format_start) || !absolute_optional(row.format_end, format_end) ||
      !absolute_optional(row.pointer, pointer) || !row_horizon) {
    return schedule_failure("receive offset overflow");
  }

  const std::optional<std::uint32_t> source_start = source ? source : format_start;
  if (!source_start) return schedule_failure("receive source timing");
  const auto source_end = zel_platform::checked_add(*source_start, words);
  if (!source_end) return schedule_failure("receive source timing overflow");
  if (!pointer) return schedule_failure("receive pointer event");
  const auto pointer_end = zel_platform::checked_add(*pointer, words);
  if (!pointer_end) return schedule_failure("receive payload timing overflow");
  window.source_start = *source_start;
  window.source_end = *source_end;
  window.pointer_start = *pointer;
  window.pointer_end = *pointer_end;
  window.horizon = std::max({*row_horizon, *source_end, *pointer_end});

  if (format_start && state != nullptr) {
    for (const ReceiveEvent& event : window.events) {
      if (event.kind == ReceiveEventKind::PairedFormat && event.cycle == *format_start) {
        window.paired_continues =
            state->open_paired_format == (event.word & 0x3FFFFu) && state->paired_format_end == *format_start;
        break;
      }
    }
  }
  const bool pointer_continues =
      state != nullptr && !row.paired && !state->paired && row.pointer_address == state->end_address;

  std::erase_if(window.events, [&](const ReceiveEvent& event) {
    return (pointer_continues && event.kind == ReceiveEventKind::Pointer) ||
           (window.paired_continues && event.kind == ReceiveEventKind::PairedFormat &&
            event.cycle == *format_start);
  });
  for (ReceiveEvent& event : window.events) {
    if (event.kind == ReceiveEventKind::Teardown) event.cycle = *source_end;
  }
  // A row has a handful of events: a stable insertion sort needs no buffer, unlike std::stable_sort.
  for (std::size_t i = 1; i < window.events.size(); ++i) {
    const ReceiveEvent moved = window.events[i];
    std::size_t j = i;
    for (; j > 0 && moved.cycle < window.events[j - 1].cycle; --j) window.events[j] = window.events[j - 1];
    window.events[j] = moved;
  }
  for (std::size_t group = 0; group < window.events.size();) {
    std::size_t next = group + 1;
    while (next < window.events.size() && window.events[next].cycle == window.events[group].cycle) ++next;
    if (next - group > 2 ||
        (next - group == 2 && !pointer_with_mux(window.events[group].kind, window.events[group + 1].kind))) {
      return schedule_failure("incompatible simultaneous receive controls");
    }
    group = next;
  }
  window.address = row.pointer_address;
  return {};
}

// The reference candidate: the sender's messages stepped one at a time, a search per event and per cycle.
ExchangeResult<std::uint32_t> candidate_offset(const std::vector<TileProgramSchedule>& schedules_,
                                               std::uint16_t sender, std::span<const std::uint16_t> borrowed,
                                               std::span<const std::uint16_t> receivers,
                                               const PreparedTransfer& prepared, std::uint32_t words,
                                               std::uint32_t lower_bound, ScheduledReceiverWindow& window) {
  if (receivers.size() != prepared.receive_rows.size()) return schedule_failure("receiver row count");
  if (sender >= schedules_.size()) return std::unexpected(ExchangeError::tile(sender));
  const std::uint32_t s0 = prepared.sender_start;
  const std::uint32_t e0 = prepared.sender_end;
  const TileProgramSchedule& source = schedules_[sender];
  std::uint32_t pass_bound = lower_bound;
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
        const std::size_t count = source.senders.size();
        for (std::size_t overlapped = message;;) {
          const std::uint32_t message_end = source.senders[overlapped].end;
          if (message_end < s0) return schedule_failure("send offset order");
          c = message_end - s0;
          const std::size_t next = overlapped + 1;
          if (next == count) {
            following = next;
            break;
          }
          const ScheduledSenderRow& row = source.senders[next];
          if (row.end <= message_end) break;
          // Past the last cycle, the next check reports the overflow.
          const auto next_end = zel_platform::checked_add(c, e0);
          if (!next_end || row.start >= *next_end) {
            following = next;
            break;
          }
          overlapped = next;
        }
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

    // Borrowed transmit lanes must be free.
    for (const std::uint16_t tile : borrowed) {
      if (tile >= schedules_.size()) return std::unexpected(ExchangeError::tile(tile));
      const TileProgramSchedule& lender = schedules_[tile];
      c = std::max(c, lender.send_floor);
      if (!lender.senders.empty()) c = std::max(c, lender.senders.back().end);
    }

    // Receivers: after the previous receive streams, and no colliding control.
    for (std::size_t i = 0; i < receivers.size(); ++i) {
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
        ZEL_TRY_VOID(window_into(row, c, words, state, window));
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
    }

    if (c == pass_bound) return c;
    pass_bound = c;
  }
}

std::string describe(const ExchangeResult<std::uint32_t>& result) {
  return result ? fmt::format("offset {}", *result) : zel_platform::debug_string(result.error());
}

std::string describe(const ExchangeResult<void>& result, const ScheduledReceiverWindow& window) {
  return result ? zel_platform::debug_string(window) : zel_platform::debug_string(result.error());
}

// A last receive that `row` at `offset` continues: its pointer where the row's pointer starts, and its
// paired format open with the row's value up to the row's format start.
ReceiveStreamState continued_by(const ReceiveRowTiming& row, std::uint32_t offset, CheckRng& rng) {
  ReceiveStreamState state;
  state.end_address = row.pointer_address;
  state.paired = rng.coin() && row.paired;
  if (row.format_start) {
    for (const ReceiveEvent& event : row.events) {
      if (event.kind == ReceiveEventKind::PairedFormat && event.cycle == *row.format_start) {
        state.open_paired_format = event.word & 0x3FFFFu;
        break;
      }
    }
    state.paired_format_end = zel_platform::saturating_add(*row.format_start, offset);
  }
  const std::uint32_t source = row.source ? *row.source : row.format_start.value_or(0);
  state.source_end = zel_platform::saturating_add(source, offset);
  state.pointer_end = zel_platform::saturating_add(row.pointer.value_or(0), offset);
  return state;
}

void expect_windows_match(const PhaseProgramBuilder& builder, std::span<const std::uint16_t> receivers,
                          const PreparedTransfer& prepared, std::uint32_t words, CheckRng& rng) {
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const ReceiveRowTiming& row = prepared.receive_rows[i];
    const auto& own = builder.schedules()[receivers[i]].receive_state;
    for (int draw = 0; draw < 4; ++draw) {
      const std::uint32_t offset = rng.coin() ? rng.uniform_inclusive<std::uint32_t>(0, 40000)
                                              : 0xFFFFFFFFu - rng.uniform_inclusive<std::uint32_t>(0, 20000);
      const ReceiveStreamState continued = continued_by(row, offset, rng);
      for (const ReceiveStreamState* state :
           {static_cast<const ReceiveStreamState*>(nullptr), own ? &*own : nullptr, &continued}) {
        ScheduledReceiverWindow expected;
        ScheduledReceiverWindow actual;
        const auto reference = window_into(row, offset, words, state, expected);
        const auto result = encoding::scheduled_receive_window_into(row, offset, words, state, actual);
        ASSERT_EQ(describe(result, actual), describe(reference, expected))
            << "row " << zel_platform::debug_string(row) << " offset " << offset << " words " << words;
      }
    }
  }
}

std::uint32_t cycle_of(CheckRng& rng) {
  return rng.uniform_inclusive<std::uint32_t>(0, 12);
}

// A row no assembly makes: a few events of any kind on a few cycles (so that several share one), any of
// the timing fields, and words or an offset up to the last cycle.
ReceiveRowTiming synthetic_row(CheckRng& rng) {
  ReceiveRowTiming row;
  const auto cycle = [&] { return cycle_of(rng); };
  const std::size_t count = rng.uniform_inclusive<std::size_t>(0, 6);
  for (std::size_t i = 0; i < count; ++i) {
    const auto kind = static_cast<ReceiveEventKind>(rng.uniform_inclusive(0, 6));
    row.events.push_back(ReceiveEvent{cycle(), rng.uniform_inclusive<std::uint32_t>(0, 3), kind});
  }
  const auto maybe = [&]() -> std::optional<std::uint32_t> {
    if (rng.uniform_inclusive(0, 3) == 0) return std::nullopt;
    return cycle();
  };
  row.teardown = maybe();
  row.source = maybe();
  row.format_start = maybe();
  row.format_end = maybe();
  row.pointer = maybe();
  row.pointer_address = rng.coin() ? std::optional<std::uint32_t>(0x40000) : std::nullopt;
  row.horizon = rng.uniform_inclusive<std::uint32_t>(0, 14);
  row.paired = rng.coin();
  return row;
}

void expect_synthetic_windows_match(CheckRng& rng) {
  for (int draw = 0; draw < 16; ++draw) {
    const ReceiveRowTiming row = synthetic_row(rng);
    const auto near_last = [&] { return 0xFFFFFFFFu - rng.uniform_inclusive<std::uint32_t>(0, 30); };
    const std::uint32_t offset = rng.coin() ? rng.uniform_inclusive<std::uint32_t>(0, 30) : near_last();
    const std::uint32_t words = rng.coin() ? rng.uniform_inclusive<std::uint32_t>(0, 8) : near_last();
    ReceiveStreamState state = continued_by(row, offset, rng);
    if (rng.coin()) state.open_paired_format = rng.uniform_inclusive<std::uint32_t>(0, 3);
    if (rng.coin()) state.paired_format_end = zel_platform::saturating_add(offset, cycle_of(rng));
    ScheduledReceiverWindow expected;
    ScheduledReceiverWindow actual;
    for (const ReceiveStreamState* given :
         {static_cast<const ReceiveStreamState*>(nullptr), &std::as_const(state)}) {
      const auto reference = window_into(row, offset, words, given, expected);
      const auto result = encoding::scheduled_receive_window_into(row, offset, words, given, actual);
      ASSERT_EQ(describe(result, actual), describe(reference, expected))
          << "row " << zel_platform::debug_string(row) << " offset " << offset << " words " << words;
    }
  }
}

std::uint32_t draw_bound(CheckRng& rng, const PhaseProgramBuilder& builder, std::uint32_t ready) {
  switch (rng.uniform_inclusive(0, 5)) {
    case 0:
      return rng.uniform_inclusive<std::uint32_t>(0, builder.event_cycles() + 2000);
    case 1:
      return 0xFFFFFFFFu - rng.uniform_inclusive(0U, 20000U);
    default:
      return ready;
  }
}

// A random phase, sometimes with many short transfers from tile 0 ready at once: its messages queue back to
// back (a run longer than a chunk of rows) with gaps where a receiver holds a transfer back.
test_support::RandomPhase draw_phase(CheckRng& rng) {
  test_support::RandomPhase phase = test_support::random_phase(rng);
  if (rng.coin()) {
    const std::size_t count = rng.uniform_inclusive<std::size_t>(40, 160);
    for (std::size_t i = 0; i < count; ++i) {
      auto receiver = rng.uniform<std::uint16_t>(1, phase.tiles);
      test_support::Transfer transfer =
          test_support::ordinary(0, {receiver}, rng.uniform_inclusive<std::uint32_t>(1, 40),
                                 0x40000 + 0x4000 * rng.uniform_inclusive<std::uint32_t>(0, 3));
      phase.transfers.emplace_back(std::move(transfer), rng.uniform_inclusive<std::uint32_t>(0, 200));
    }
  }
  return phase;
}

void one_case(CheckRng& rng) {
  expect_synthetic_windows_match(rng);
  const test_support::RandomPhase random = draw_phase(rng);
  PhaseProgramBuilder builder(random.tiles);
  ScheduledReceiverWindow window;
  for (const auto& [transfer, ready] : random.transfers) {
    const auto plan = test_support::assemble(transfer);
    if (!plan) continue;
    const auto prepared = plan->prepare();
    if (!prepared) continue;
    const auto borrowed = test_support::borrowed_of(transfer);
    expect_windows_match(builder, transfer.receivers, *prepared, transfer.words, rng);
    std::optional<std::uint32_t> placed;
    for (int draw = 0; draw < 3; ++draw) {
      const std::uint32_t bound = draw == 0 ? ready : draw_bound(rng, builder, ready);
      const auto expected = candidate_offset(builder.schedules(), transfer.sender, borrowed,
                                             transfer.receivers, *prepared, transfer.words, bound, window);
      const auto found = builder.earliest_transfer_offset_deferred(
          transfer.sender, borrowed, transfer.receivers, *prepared, transfer.words, bound, window);
      ASSERT_EQ(describe(found), describe(expected)) << fmt::format(
          "sender {} receivers {} words {} paired {} bound {}", transfer.sender,
          zel_platform::debug_string(transfer.receivers), transfer.words, transfer.paired, bound);
      if (found && (!placed || rng.coin())) placed = *found;
    }
    // Placed without the proof, at one of the offsets found (some near the last cycle): the candidate
    // depends on the schedules alone, encodable or not.
    if (placed) {
      (void)builder.append_transfer_at(transfer.sender, borrowed, transfer.receivers, *prepared, *placed,
                                       transfer.words);
    }
  }
}

TEST(OffsetSearchFuzz, CandidatesAndWindowsMatchTheReference) {
  const auto report = zel_platform::fuzz::run("exchange.offset_search", one_case);
  EXPECT_GT(report.cases, 0U);
}

}  // namespace
}  // namespace zel_exchange::search_fuzz
