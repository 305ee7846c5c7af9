// Fuzz driver of the offset search's candidate (`earliest_transfer_offset_deferred`) and of the receive
// window, against the straightforward computations they replace, kept here as the reference and sharing
// none of their code (only the encoding's rule of which controls a window supersedes): a window built event
// by event with a check per cycle, and a search that steps the sender message by message and each receiver
// one cycle at a time, looking at every event and message of the tile. Each case draws a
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

// Whether two receive controls may share a cycle: only a pointer with a source or with a teardown.
[[nodiscard]] bool may_share_cycle(ReceiveEventKind a, ReceiveEventKind b) noexcept {
  const auto pair = [&](ReceiveEventKind x, ReceiveEventKind y) {
    return (a == x && b == y) || (a == y && b == x);
  };
  return pair(ReceiveEventKind::Pointer, ReceiveEventKind::Source) ||
         pair(ReceiveEventKind::Pointer, ReceiveEventKind::Teardown);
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
        (next - group == 2 && !may_share_cycle(window.events[group].kind, window.events[group + 1].kind))) {
      return schedule_failure("incompatible simultaneous receive controls");
    }
    group = next;
  }
  window.address = row.pointer_address;
  return {};
}

// Whether a receive control of `kind` at `cycle` cannot go on `tile` beside `window`: a control of the tile
// on that cycle that the window leaves in place and that may not share it, or a message of the tile that
// starts on that cycle or the one before. Every control and every message of the tile is looked at.
[[nodiscard]] bool control_clashes(const TileProgramSchedule& tile, const ScheduledReceiverWindow& window,
                                   bool row_paired, std::uint32_t cycle, ReceiveEventKind kind) {
  for (std::size_t i = 0; i < tile.receive_events.size(); ++i) {
    const ReceiveEvent& existing = tile.receive_events[i];
    if (existing.cycle != cycle) continue;
    const bool stays = !tile.receive_state ||
                       !encoding::superseded_by_window(existing, *tile.receive_state, window, row_paired);
    if (stays && !may_share_cycle(existing.kind, kind)) return true;
  }
  for (std::size_t i = 0; i < tile.senders.size(); ++i) {
    const std::uint64_t start = tile.senders[i].start;
    if (cycle == start || cycle == start + 1) return true;
  }
  return false;
}

// The reference candidate: the search's passes (the sender, the borrowed lanes, each receiver in turn, until
// a pass ends where it began) with nothing skipped and no jump: the sender's message moved past one
// overlapped message at a time, and each receiver's window built and checked at every offset, one cycle
// after another. Stepping costs the distance moved, so it serves the small phases of this driver only.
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
    for (bool moved = true; moved;) {
      moved = false;
      const auto start = zel_platform::checked_add(c, s0);
      const auto end = zel_platform::checked_add(c, e0);
      if (!start || !end) return schedule_failure("send offset overflow");
      for (std::size_t i = 0; i < source.senders.size() && !moved; ++i) {
        const ScheduledSenderRow& message = source.senders[i];
        if (message.start < *end && message.end > *start) {
          c = message.end - s0;  // the message ends after the new start, so after s0
          moved = true;
        }
      }
      for (std::size_t i = 0; i < source.receive_events.size() && !moved; ++i) {
        const std::uint64_t cycle = source.receive_events[i].cycle;
        if (cycle == *start || cycle == std::uint64_t{*start} + 1) {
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
      for (std::size_t i = 0; i < lender.senders.size(); ++i) c = std::max(c, lender.senders[i].end);
    }

    // Receivers: after the previous receive streams, and no clashing control.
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
      for (;;) {
        ZEL_TRY_VOID(window_into(row, c, words, state, window));
        const bool clashes =
            std::any_of(window.events.begin(), window.events.end(), [&](const ReceiveEvent& e) {
              return control_clashes(target, window, row.paired, e.cycle, e.kind);
            });
        if (!clashes) break;
        if (c == 0xFFFFFFFFu) return schedule_failure("receive offset overflow");
        ++c;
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
