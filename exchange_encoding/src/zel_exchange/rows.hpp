// Assembled exchange rows and their timing: what one transfer looks like before it is merged into the
// per-tile programs of a phase.
//
// A transfer (one sender, one or more receivers, whole words of payload) is assembled by `Topology`
// (topology.hpp) into a sender row and one row per receiver, each timed from the phase-entry sync as if the
// transfer were alone. `MulticastPlan::prepare` extracts the timing the phase program builder needs: when the
// payload leaves the sender and at which cycle each incoming control takes effect on each receiver.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zel_exchange/error.hpp"
#include "zel_exchange/words.hpp"
#include "zel_platform/record.hpp"

namespace zel_exchange {

struct PreparedTransfer;

// Rows of a multicast or paired transfer (and of a point-to-point transfer once its receiver row is
// finalized). Callers may patch the rows (addresses, controls) before preparing them.
struct MulticastPlan {
  std::vector<Row> receivers;  // in the order of the given receivers
  Row sender;
  ZEL_RECORD(MulticastPlan, receivers, sender)

  // The timing of the rows; the result points at this plan, which must outlive it (hence no temporaries).
  // Fails with the reasons of `sender_row_timing` and `receive_row_timing`.
  [[nodiscard]] ExchangeResult<PreparedTransfer> prepare() const&;
  ExchangeResult<PreparedTransfer> prepare() const&& = delete;
  // The same into `prepared`, reusing its rows and their event buffers; on failure it holds nothing
  // meaningful.
  [[nodiscard]] ExchangeResult<void> prepare_into(PreparedTransfer& prepared) const&;
  ExchangeResult<void> prepare_into(PreparedTransfer& prepared) const&& = delete;
};

struct PointToPointRows {
  Row sender;
  PointReceiverRow receiver;
  ZEL_RECORD(PointToPointRows, sender, receiver)
};

// The incoming-control action of an event, derived from its control value. Kinds below `PairedPointer` are
// XPIC controls, the others PIC controls.
ZEL_ENUM(ReceiveEventKind, std::uint8_t, Source, Teardown, PairedSource, PairedTeardown, PairedPointer,
         Pointer, PairedFormat)

[[nodiscard]] constexpr bool is_xpic_kind(ReceiveEventKind kind) noexcept {
  return static_cast<std::uint8_t>(kind) < static_cast<std::uint8_t>(ReceiveEventKind::PairedPointer);
}

// One incoming control on a receiving tile: it takes effect at `cycle`; `word` is the single PIC or XPIC
// control word (for a SENDPICP the equivalent single word with a zero count field).
struct ReceiveEvent {
  std::uint32_t cycle;
  std::uint32_t word;
  ReceiveEventKind kind;
  ZEL_RECORD(ReceiveEvent, cycle, word, kind)
};

// The incoming controls of one receiver row, with cycles relative to the row start.
struct ReceiveRowTiming {
  std::vector<ReceiveEvent> events;  // row order
  std::optional<std::uint32_t> teardown;
  std::optional<std::uint32_t> source;
  std::optional<std::uint32_t> format_start;
  std::optional<std::uint32_t> format_end;
  std::optional<std::uint32_t> pointer;
  std::optional<std::uint32_t> pointer_address;  // byte address of the receive pointer (20 bits)
  std::uint32_t horizon = 0;                     // cycle at the return word
  bool paired = false;
  ZEL_RECORD(ReceiveRowTiming, events, teardown, source, format_start, format_end, pointer, pointer_address,
             horizon, paired)
};

// The timing of one assembled transfer; cycles are relative to the transfer's offset.
struct PreparedTransfer {
  std::vector<ReceiveRowTiming> receive_rows;  // one per receiver row, receiver order
  const MulticastPlan* plan = nullptr;         // never null; the plan outlives the prepared transfer
  std::uint32_t sender_start = 0;              // initial SEND issued
  std::uint32_t sender_end = 0;                // last payload word sent
  std::uint32_t sender_horizon = 0;            // sender row's events end
};

struct SenderRowTiming {
  std::uint32_t start;
  std::uint32_t end;
  std::uint32_t horizon;
  ZEL_RECORD(SenderRowTiming, start, end, horizon)
};

// Where the payload of a sender row starts and ends, and where the row ends, counted from `start`.
// Fails: Schedule "sender row entry", "sender row return", "sender event horizon overflow", "sender payload".
[[nodiscard]] ExchangeResult<SenderRowTiming> sender_row_timing(const Row& row, std::uint32_t start);

// The incoming controls of a receiver row, counted from `start`. Fails: Schedule "receive row entry",
// "receive row return", "receive event horizon overflow", "multiple receive sources", "multiple receive
// teardowns", "multiple receive pointers", "multiple paired format starts", "multiple paired format ends",
// "paired receive format value", "incomplete paired receive format", "incomplete ordinary receive mux".
[[nodiscard]] ExchangeResult<ReceiveRowTiming> receive_row_timing(const Row& row, std::uint32_t start);
// The same into `timing`, reusing its event buffer; on failure it holds nothing meaningful.
[[nodiscard]] ExchangeResult<void> receive_row_timing_into(const Row& row, std::uint32_t start,
                                                           ReceiveRowTiming& timing);

// The kind of a single PIC or XPIC control word (the caller guarantees the class).
[[nodiscard]] constexpr ReceiveEventKind receive_event_kind(std::uint32_t word) noexcept {
  if (is_xpic_control(word)) {
    const bool paired = (word & XPIC_PAIRED) != 0;
    const bool teardown = (word & 0x1FFF) == XPIC_TEARDOWN;
    return static_cast<ReceiveEventKind>(2 * (paired ? 1 : 0) + (teardown ? 1 : 0));
  }
  return (word & PIC_PAIRED_FORMAT) != 0 ? ReceiveEventKind::PairedFormat : ReceiveEventKind::Pointer;
}

}  // namespace zel_exchange
