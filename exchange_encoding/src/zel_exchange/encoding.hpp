// The tile schedule encoder: one tile's outgoing messages and incoming-control events of an exchange phase,
// and their encoding into the tile's straight-line instruction words.
//
// What a caller must know:
// - A `TileProgramSchedule` keeps its lists in copy-on-write chunked sequences and its encoding in a set-once
//   cell: copies are cheap and share both. `encoded()` may be called from const paths and on copies held by
//   other threads; the first encoding stored wins, a failure stores nothing.
// - Encoding is incremental: before changing a copy, call `detach_encoding()` and lower `base_senders` /
//   `base_receives` to the index of every change; the encoder then resumes from the last checkpoint inside
//   the unchanged prefix and gives exactly the words a fresh encoding gives.
// - Encoded programs hold no sync word and end with the return word.
// - Every failure is `ExchangeError::Schedule` with a fixed reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zel_exchange/chunked.hpp"
#include "zel_exchange/error.hpp"
#include "zel_exchange/rows.hpp"
#include "zel_exchange/words.hpp"
#include "zel_platform/once.hpp"
#include "zel_platform/record.hpp"

namespace zel_exchange::encoding {

// One outgoing message of a tile: its assembled sender row, placed at [start, end) (one payload unit per
// cycle).
struct ScheduledSenderRow {
  Row row;
  std::uint32_t start;
  std::uint32_t end;
  ZEL_RECORD(ScheduledSenderRow, row, start, end)
};

// What a tile's last receive leaves behind for the next one.
struct ReceiveStreamState {
  std::optional<std::uint32_t> open_paired_format;  // value of the paired format left open
  std::optional<std::uint32_t> paired_format_end;   // cycle at which it ends
  std::optional<std::uint32_t> end_address;         // byte address after the received payload
  std::uint32_t source_end = 0;
  std::uint32_t pointer_end = 0;
  bool paired = false;
  ZEL_RECORD(ReceiveStreamState, open_paired_format, paired_format_end, end_address, source_end, pointer_end,
             paired)
};

// Encoder state after one receive-event group or one sender message; a later encoding resumes from it.
struct Checkpoint {
  std::uint32_t paired;  // 1 after a pair of simultaneous events
  std::uint32_t bound;   // the cycle bound a pair was encoded against
  std::size_t sender;    // next sender row
  std::size_t receive;   // next receive event
  std::size_t words;     // words written so far
  std::uint32_t cycle;   // current cycle
  ZEL_RECORD(Checkpoint, paired, bound, sender, receive, words, cycle)
};

}  // namespace zel_exchange::encoding

namespace zel_exchange::chunked {
// A trial copy of a tile copies the last chunk of its messages (a transfer's send is inserted) and of its
// encoder checkpoints (the encoding resumes from them) for every transfer a validating search places: at
// 40 to 44 bytes an element, 32-element chunks keep those copies small.
template <>
inline constexpr std::size_t chunk_shift<encoding::ScheduledSenderRow> = 5;
template <>
inline constexpr std::size_t chunk_shift<encoding::Checkpoint> = 5;
}  // namespace zel_exchange::chunked

namespace zel_exchange::encoding {

struct EncodedSchedule {
  chunked::Chunked<Checkpoint> checkpoints;
  chunked::Chunked<std::uint32_t> words;
};

// An earlier encoding of the same tile and how many leading sender rows and receive events are unchanged.
struct EncodingBase {
  const EncodedSchedule* schedule = nullptr;
  std::size_t senders = 0;
  std::size_t receives = 0;
};

// Encodes a tile schedule (sender rows by start, events by cycle) into its words, resuming from `base` when
// given. Fails with the reasons of this module ("plan delay order", "SENDPICP instruction alignment", …).
[[nodiscard]] ExchangeResult<EncodedSchedule> build_scheduled_program(
    const chunked::Chunked<ScheduledSenderRow>& senders, const chunked::Chunked<ReceiveEvent>& receive_events,
    std::uint32_t horizon, const EncodingBase& base);
// The same from an earlier encoding that the caller owns and gives up: its lists are taken over instead of
// copied, so chunks that nothing else shares change in place. `base` holds nothing meaningful afterwards.
[[nodiscard]] ExchangeResult<EncodedSchedule> build_scheduled_program(
    const chunked::Chunked<ScheduledSenderRow>& senders, const chunked::Chunked<ReceiveEvent>& receive_events,
    std::uint32_t horizon, EncodedSchedule&& base, std::size_t base_senders, std::size_t base_receives);

// The set-once cell of a schedule's encoding: the first value stored wins; copies copy the value.
using EncodingCell = zel_platform::SetOnceCell<std::shared_ptr<const EncodedSchedule>>;

// An encoding shared behind a const view. Every encoding a cell holds is made here, as a mutable object, so
// that a builder holding the only reference to one may take its lists over for the next encoding of its tile.
[[nodiscard]] std::shared_ptr<const EncodedSchedule> share_encoding(EncodedSchedule encoded);

// One tile's schedule in an exchange phase.
struct TileProgramSchedule {
  chunked::Chunked<ScheduledSenderRow> senders;   // ordered by start; messages never overlap
  chunked::Chunked<ReceiveEvent> receive_events;  // ordered by cycle; equal cycles in insertion order
  mutable EncodingCell encoding;                  // encoding of exactly the current lists and horizon
  std::shared_ptr<const EncodedSchedule> base;    // an earlier encoding to resume from
  std::size_t base_senders = 0;                   // leading sender rows unchanged since `base`
  std::size_t base_receives = 0;                  // leading receive events unchanged since `base`
  std::optional<ReceiveStreamState> receive_state;
  std::uint32_t send_floor = 0;  // earliest start of an outgoing message (raised while the lane is lent)
  std::uint32_t horizon = 0;     // largest event end of any transfer on the tile; 0 when idle

  // The encoding of this schedule, computed once and shared by copies made afterwards.
  [[nodiscard]] ExchangeResult<std::shared_ptr<const EncodedSchedule>> encoded() const;

  // Before changing a copy: moves its cached encoding (if any) into `base` with the current list sizes.
  void detach_encoding();
};

// The encoding of the part of `schedule` that items placed at `cycle` or later leave unchanged: its messages
// and events before `cycle`, less a message that an event at `cycle` would fall into and everything from that
// message's start on. Encoding stops at the first item that fails and an item's encoding depends only on the
// items before it, so when this fails, every schedule that adds items from `cycle` on fails the same way.
// Resumes from the schedule's cached encoding or its base.
[[nodiscard]] ExchangeResult<EncodedSchedule> encode_prefix(const TileProgramSchedule& schedule,
                                                            std::uint32_t cycle);

// The cycle up to which the encoder writes delay words before a single control event that comes long after
// the current cycle: the event's cycle less the longest advance of its control word (128 for PIC, 4096 for
// XPIC); 0 when that is negative.
[[nodiscard]] std::uint32_t single_event_lead_in(const ReceiveEvent& event) noexcept;

// One receive row placed at an offset on a receiving tile.
struct ScheduledReceiverWindow {
  std::vector<ReceiveEvent> events;  // absolute cycles, filtered and sorted
  std::optional<std::uint32_t> address;
  std::uint32_t source_start = 0;
  std::uint32_t source_end = 0;
  std::uint32_t pointer_start = 0;
  std::uint32_t pointer_end = 0;
  std::uint32_t horizon = 0;
  bool paired_continues = false;
  ZEL_RECORD(ScheduledReceiverWindow, events, address, source_start, source_end, pointer_start, pointer_end,
             horizon, paired_continues)
};

// Places a receive row at `offset` for a transfer of `words` words on a tile whose last receive left `state`.
// Fails: "receive offset overflow", "receive source timing", "receive source timing overflow",
// "receive pointer event", "receive payload timing overflow", "incompatible simultaneous receive controls".
[[nodiscard]] ExchangeResult<ScheduledReceiverWindow> scheduled_receive_window(
    const ReceiveRowTiming& row, std::uint32_t offset, std::uint32_t words, const ReceiveStreamState* state);
// The same into `window`, reusing its event buffer; on failure `window` holds nothing meaningful.
[[nodiscard]] ExchangeResult<void> scheduled_receive_window_into(const ReceiveRowTiming& row,
                                                                 std::uint32_t offset, std::uint32_t words,
                                                                 const ReceiveStreamState* state,
                                                                 ScheduledReceiverWindow& window);

// Whether inserting `window` (of a row that is `row_paired`) on a tile whose last receive left `state`
// removes the existing event `event` as superseded: the previous teardown where the new source starts, or the
// previous paired-format end where the paired format continues. The phase program builder removes exactly
// these events, and the offset search does not count them as collisions.
[[nodiscard]] bool superseded_by_window(const ReceiveEvent& event, const ReceiveStreamState& state,
                                        const ScheduledReceiverWindow& window, bool row_paired) noexcept;

}  // namespace zel_exchange::encoding
