// Assembly of one transfer into sender and receiver rows, and the timing read back from rows.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "zel_exchange/rows.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/log.hpp"

namespace zel_exchange {

namespace {

// Bounds the start and receive cycles of a multicast. The receive cycle goes into a field that
// starts at bit 14, and 4095 is the largest value that stays below bit 26, which belongs to the
// control word itself.
constexpr std::uint32_t MAX_SCHEDULE_OFFSET = 4095;

// Appends words to a fixed row, refusing to grow past its nine words.
class RowWriter {
 public:
  // Slot 0 is taken by the sync word, which is why `size_` starts at 1 and only eight pushes can
  // succeed.
  RowWriter() { row_[0] = SYNC_SUPERVISOR_INSTRUCTION; }
  [[nodiscard]] bool push(std::uint32_t word) noexcept {
    // A refused push leaves the row as it was; callers turn the false into a capacity failure.
    if (size_ == row_.size()) return false;
    row_[size_++] = word;
    return true;
  }
  [[nodiscard]] const Row& row() const noexcept { return row_; }

 private:
  Row row_{};
  std::size_t size_ = 1;
};

// Sender row: optional delay to `start`, the send (with a long-send continuation beyond 64 words), padding to
// at least six cycles, return. The source address stays 0 until patched.
[[nodiscard]] Row common_sender_row(std::uint32_t start, std::uint32_t count, std::uint32_t control) {
  // Starts zeroed, so the slots after the return word stay 0.
  Row row{};
  std::size_t size = 0;
  row[size++] = SYNC_SUPERVISOR_INSTRUCTION;
  if (start > 0) row[size++] = delay_word(start);
  // The length field holds the words less one: 10 words store 9, and 64 or more store 63.
  row[size++] = SEND_INSTRUCTION + ((std::min(count, MAX_SEND_WORDS) - 1) << 21) + control;
  if (count > MAX_SEND_WORDS) {
    // The continuation carries the rest less one, split in base 64. For 200 words, 200 - 65 = 135
    // gives 7 at bit 21 and 2 at bit 14, and 65 + 7 + 2 * 64 is 200 again.
    row[size++] =
        LONG_SEND_CONTINUATION + control + (((count - 65) % 64) << 21) + (((count - 65) / 64) << 14);
  }
  // The condition also keeps the unsigned subtraction from wrapping. Start 0 with one word stores
  // 4, start 2 with three words stores 0, and from a sum of 6 no padding is written.
  if (start + count < 6) row[size++] = DELAY_INSTRUCTION | (5 - start - count);
  row[size++] = RETURN_INSTRUCTION;
  return row;
}

[[nodiscard]] std::uint32_t physical_row(std::uint16_t physical) noexcept {
  // Takes bits 6 to 10 of the physical number, so the result lies in 0..31: 453 is in row 7.
  return (physical >> 6) & 31;
}

// Receiver words after the source control, shared by point-to-point (placeholder 0) and multicast
// (placeholder 0x14000) rows.
template <std::size_t N>
void ordinary_receive_tail(std::array<std::uint32_t, N>& words, std::uint32_t count, std::uint32_t w,
                           std::uint32_t placeholder) {
  // The teardown and the pointer control swap places by length, because each advance counts from
  // the control before it. An advance field holds the cycles less one. For 20 words and `w` = 6
  // the fields are 19 and 37, so the pointer acts after 20 + 38 = 58 cycles; the long form stores
  // 57 and reaches the same 58. The pointer's time thus depends on `w` alone, not on the length.
  if (count <= 51) {
    words[2] = XPIC_CONTROL | XPIC_TEARDOWN | ((count - 1) << 14);
    words[3] = PIC_CONTROL | placeholder | (((w + 51 - count) % 128) << 19);
    words[4] = DELAY_INSTRUCTION | (count + 4);
  } else {
    words[2] = PIC_CONTROL | placeholder | (((w + 51) % 128) << 19);
    // The guard keeps a count of 52 from wrapping below zero; 52 and 53 both store 0.
    words[3] = XPIC_CONTROL | XPIC_TEARDOWN | ((count > 53 ? count - 53 : 0) << 14);
    words[4] = DELAY_INSTRUCTION | 0x38;
  }
  words[5] = RETURN_INSTRUCTION;
}

[[nodiscard]] bool has_duplicate(std::span<const std::uint16_t> tiles) {
  // Short lists are compared pair by pair, at most 496 comparisons, which needs no allocation.
  // Longer ones are sorted in a copy, since the callers go on to use the receivers in their given
  // order.
  if (tiles.size() <= 32) {
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      for (std::size_t j = i + 1; j < tiles.size(); ++j) {
        if (tiles[i] == tiles[j]) return true;
      }
    }
    return false;
  }
  std::vector<std::uint16_t> sorted(tiles.begin(), tiles.end());
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

[[nodiscard]] bool contains_tile(std::span<const std::uint16_t> tiles, std::uint16_t tile) {
  return std::find(tiles.begin(), tiles.end(), tile) != tiles.end();
}

// A control word with the absolute cycle at which it must act. The word's advance field stays
// empty until paired_receiver_row knows what comes before it.
struct TimedWord {
  std::int64_t cycle;
  std::uint32_t word;
};

}  // namespace

ExchangeResult<PointToPointRows> Topology::point_to_point(std::uint16_t sender, std::uint16_t receiver,
                                                          std::uint32_t count) const {
  if (count < 1 || count > zel_platform::ZEL21_MAX_MESSAGE_WORDS)
    return std::unexpected(ExchangeError::count(count));
  if (sender == receiver) return std::unexpected(ExchangeError::duplicate_tile());
  // Both membership checks must come before the lookups in `physical_`, which are indexed by these
  // tile numbers.
  if (!contains(sender)) return std::unexpected(ExchangeError::tile(sender));
  if (!contains(receiver)) return std::unexpected(ExchangeError::tile(receiver));
  const std::uint16_t s = physical_[sender];
  const std::uint16_t r = physical_[receiver];
  const std::int32_t latency = time_to_mux(s, r);
  // Rejecting this latency keeps the start computed below from going negative before its cast to
  // unsigned.
  if (latency >= MAX_POINT_LATENCY) return schedule_failure("sender delay");

  PointToPointRows rows{};
  // A nearer receiver makes the sender wait longer, so that start plus latency is
  // MAX_POINT_LATENCY - 1 for each pair. The receiver row can therefore use fixed timing and
  // depends only on the count and its own physical row.
  rows.sender =
      common_sender_row(static_cast<std::uint32_t>(MAX_POINT_LATENCY - 1 - latency), count, direction(s, r));
  // Index of the source control in `words`; it must move along with that word.
  rows.receiver.patch_index = 1;
  auto& words = rows.receiver.words;
  words[0] = SYNC_SUPERVISOR_INSTRUCTION;
  words[1] = 0x641C0000;  // source control taking 113 cycles; its source is patched in later
  ordinary_receive_tail(words, count, 2 * physical_row(r), 0);
  ZEL_LOG_DEBUG("zel_exchange", "assembled point-to-point exchange", ZEL_FIELD(sender_logical, sender),
                ZEL_FIELD(receiver_logical, receiver), ZEL_FIELD(count, count));
  return rows;
}

ExchangeResult<MulticastPlan> Topology::multicast(std::uint16_t sender,
                                                  std::span<const std::uint16_t> receivers,
                                                  std::uint32_t count, std::uint32_t schedule_offset) const {
  MulticastPlan plan;
  ZEL_TRY_VOID(multicast_into(sender, receivers, count, schedule_offset, plan));
  return plan;
}

// Fills a plan the caller can reuse, keeping the storage of its receiver list. The plan may be
// used only after success: a failure in the receiver loop leaves the new sender row with just some
// of the receiver rows.
ExchangeResult<void> Topology::multicast_into(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                              std::uint32_t count, std::uint32_t schedule_offset,
                                              MulticastPlan& plan) const {
  if (count < 1 || count > zel_platform::ZEL21_MAX_MESSAGE_WORDS)
    return std::unexpected(ExchangeError::count(count));
  if (!contains(sender)) return std::unexpected(ExchangeError::tile(sender));
  // The sender alone is no valid receiver set, but it may appear among several receivers.
  // paired_multicast is stricter and refuses it altogether.
  if (receivers.empty() || (receivers.size() == 1 && receivers[0] == sender)) {
    return std::unexpected(ExchangeError::receiver_set());
  }
  for (const std::uint16_t receiver : receivers) {
    if (!contains(receiver)) return std::unexpected(ExchangeError::receiver_set());
  }
  if (has_duplicate(receivers)) return std::unexpected(ExchangeError::receiver_set());

  const std::uint16_t s = physical_[sender];
  std::int32_t min_latency = std::numeric_limits<std::int32_t>::max();
  for (const std::uint16_t receiver : receivers)
    min_latency = std::min(min_latency, time_to_mux(s, physical_[receiver]));
  // A negative latency delays the send, so that no receive cycle falls below zero. With a least
  // latency of -5 and an offset of 10 the start is 15, and that receiver acts at cycle 10. The sum
  // is taken in 64 bits so that a huge offset reaches the limit check instead of wrapping.
  const std::uint64_t start =
      std::uint64_t{schedule_offset} + static_cast<std::uint64_t>(std::max(0, -min_latency));
  if (start > MAX_SCHEDULE_OFFSET) return schedule_failure("multicast start cycle");

  // A single receiver is addressed by its direction bits; several receivers use 3 whatever their
  // directions.
  const std::uint32_t control = receivers.size() == 1 ? direction(s, physical_[receivers[0]]) : 3;
  plan.sender = common_sender_row(static_cast<std::uint32_t>(start), count, control);
  plan.receivers.clear();
  plan.receivers.reserve(receivers.size());
  for (const std::uint16_t receiver : receivers) {
    const std::uint16_t r = physical_[receiver];
    // A lone receiver's latency is the minimum already taken.
    const std::int32_t latency = receivers.size() == 1 ? min_latency : time_to_mux(s, r);
    // Cannot be negative, since the start makes up for the least latency; the cast to unsigned
    // below relies on that. The upper check keeps the cycle within its field.
    const std::int64_t cycle = static_cast<std::int64_t>(latency) + static_cast<std::int64_t>(start);
    if (cycle > MAX_SCHEDULE_OFFSET) return schedule_failure("multicast receive cycle");
    Row row{};
    row[0] = SYNC_SUPERVISOR_INSTRUCTION;
    row[1] = XPIC_CONTROL | (static_cast<std::uint32_t>(cycle) << 14) | (s & 0x1FFFu);
    ordinary_receive_tail(row, count, 2 * physical_row(r), 0x14000);
    plan.receivers.push_back(row);
  }
  ZEL_LOG_DEBUG("zel_exchange", "assembled multicast exchange", ZEL_FIELD(sender_logical, sender),
                ZEL_FIELD_DEBUG(receiver_logical, receivers), ZEL_FIELD(count, count),
                ZEL_FIELD(schedule_offset, schedule_offset));
  return {};
}

ExchangeResult<MulticastPlan> Topology::paired_multicast(std::uint16_t sender,
                                                         std::span<const std::uint16_t> receivers,
                                                         std::uint32_t count) const {
  if (count < 64 || count > zel_platform::ZEL21_MAX_MESSAGE_WORDS)
    return std::unexpected(ExchangeError::count(count));
  if (receivers.empty() || receivers.size() % 2 != 0) return std::unexpected(ExchangeError::receiver_set());
  if (has_duplicate(receivers)) return std::unexpected(ExchangeError::receiver_set());
  if (contains_tile(receivers, sender)) return std::unexpected(ExchangeError::receiver_set());
  // The sender's partner must be known to exist before the next line dereferences it. The receiver
  // loop tests in the same order.
  if (!contains(sender) || !partner_[sender]) return std::unexpected(ExchangeError::tile(sender));
  if (contains_tile(receivers, *partner_[sender])) return std::unexpected(ExchangeError::receiver_set());
  for (const std::uint16_t receiver : receivers) {
    // Each receiver's partner has to be listed as well, so half a pair is refused even when the
    // number of receivers is even.
    if (!contains(receiver) || !partner_[receiver] || !contains_tile(receivers, *partner_[receiver])) {
      return std::unexpected(ExchangeError::receiver_set());
    }
  }

  // Called for its sender row, built with offset 0; its ordinary receiver rows are dropped and
  // replaced by paired ones below.
  ZEL_TRY(MulticastPlan plan, multicast(sender, receivers, count, 0));
  plan.receivers.clear();
  const std::uint16_t s = physical_[sender];
  // Adds 4 to the control an ordinary multicast would use: the direction for a single pair, or 3
  // for several pairs, which makes 7.
  const std::uint8_t control =
      receivers.size() == 2 ? static_cast<std::uint8_t>(direction(s, physical_[receivers[0]]) | 4) : 7;
  ZEL_TRY_VOID(set_sender_control(plan.sender, control));

  std::int32_t earliest = std::numeric_limits<std::int32_t>::max();
  for (const std::uint16_t receiver : receivers) {
    const std::uint16_t x = physical_[receiver];
    // A pair counts as reached when the later of its two tiles is; flipping bit 1 of the physical
    // number gives the other tile. Latencies 3 and 5 count as 5, and the least such value over the
    // pairs sets the common shift of all receiver rows.
    earliest =
        std::min(earliest, std::max(time_to_mux(s, x), time_to_mux(s, static_cast<std::uint16_t>(x ^ 2))));
  }
  for (const std::uint16_t receiver : receivers) {
    ZEL_TRY(Row row, paired_receiver_row(sender, receiver, count, earliest));
    plan.receivers.push_back(row);
  }
  return plan;
}

ExchangeResult<Row> Topology::paired_receiver_row(std::uint16_t sender, std::uint16_t receiver,
                                                  std::uint32_t count, std::int32_t earliest_latency) const {
  if (!contains(sender)) return std::unexpected(ExchangeError::tile(sender));
  if (!contains(receiver)) return std::unexpected(ExchangeError::tile(receiver));
  const std::uint16_t s = physical_[sender];
  const std::uint16_t r = physical_[receiver];
  const std::int32_t own = time_to_mux(s, r);
  const std::int32_t partner = time_to_mux(s, static_cast<std::uint16_t>(r ^ 2));
  // Both tiles of a pair get the same base, the later latency plus a shift shared by all pairs.
  // For a pair at -4 and an earliest of -6 the shift is 7 and the base 3. If `earliest_latency` is
  // no greater than this pair's latency, the base is at least 1, which the first control needs
  // because cycle 0 is refused below.
  const std::int64_t base =
      std::int64_t{std::max(own, partner)} + std::max<std::int64_t>(0, 1 - std::int64_t{earliest_latency});
  if (base < 0) return schedule_failure("paired source timing");
  const std::int64_t n = count;
  const std::int64_t format = base + 2 * std::int64_t{physical_row(r)} + 51;

  // At most five events; kept in row order by a stable insertion sort.
  std::array<TimedWord, 5> events{};
  std::size_t event_count = 0;
  // Only the tile with the strictly smaller latency gets the source and teardown controls; the
  // other row holds just the three format and pointer events.
  if (own < partner) {
    events[event_count++] = {base, XPIC_CONTROL | XPIC_PAIRED | ((s & 0x1FFFu) ^ (r & 2u))};
    events[event_count++] = {base + n, XPIC_CONTROL | XPIC_PAIRED | XPIC_TEARDOWN};
  }
  // The format opens with the direction, the pointer follows two cycles later, and a format of 0
  // closes after `n` cycles. With base 1, physical row 3 and 64 words these fall at 58, 60 and
  // 122, with the source at 1 and the teardown at 65.
  events[event_count++] = {format, PIC_CONTROL | PIC_PAIRED_FORMAT | direction(s, r)};
  events[event_count++] = {format + 2, PIC_CONTROL};
  events[event_count++] = {format + n, PIC_CONTROL | PIC_PAIRED_FORMAT};
  std::stable_sort(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(event_count),
                   [](const TimedWord& a, const TimedWord& b) { return a.cycle < b.cycle; });
  for (std::size_t i = 1; i < event_count; ++i) {
    // Two controls cannot act in the same cycle. In physical row 7 the format opens 65 cycles
    // after the base, so a 65-word transfer would tear down in that very cycle and is refused.
    if (events[i].cycle == events[i - 1].cycle) return schedule_failure("paired receive coincident controls");
  }
  const std::int64_t last = events[event_count - 1].cycle;
  // Leaves room for the seven closing cycles: 0xFFFFFFF8 + 7 is the largest 32-bit value.
  if (last > 0xFFFFFFF8) return schedule_failure("paired receive horizon overflow");

  RowWriter writer;
  const auto capacity = [] { return schedule_failure("paired receive row capacity"); };
  std::int64_t current = 0;
  // Advances `current` to `target`, using several delay words where one cannot span the gap. False
  // means that the row is full.
  const auto delay_to = [&](std::int64_t target) {
    while (current < target) {
      const std::int64_t cycles = std::min<std::int64_t>(target - current, MAX_DELAY_CYCLES);
      if (!writer.push(delay_word(static_cast<std::uint32_t>(cycles)))) return false;
      current += cycles;
    }
    return true;
  };
  for (std::size_t i = 0; i < event_count; ++i) {
    const auto [cycle, word] = events[i];
    if (cycle < current) return schedule_failure("receive event order");
    // A control takes at least one cycle, so an event at the current cycle would make the advance
    // below wrap.
    if (cycle == current) return schedule_failure("receive control issue interval");
    const bool pic = is_pic_control(word);
    const std::int64_t limit = pic ? MAX_PIC_ADVANCE : MAX_XPIC_ADVANCE;
    // Delays cover only what the control's own advance cannot reach, which saves row slots.
    // Afterwards exactly `limit` cycles remain for the control.
    if (cycle - current > limit && !delay_to(cycle - limit)) return capacity();
    const auto advance = static_cast<std::uint32_t>(cycle - current - 1);
    // The masks clear the advance field before the new value goes in, at bit 19 for PIC and bit 14
    // for XPIC words. The field holds the cycles less one.
    const std::uint32_t encoded =
        pic ? (word & 0x6007FFFFu) | (advance << 19) : (word & 0x64003FFFu) | (advance << 14);
    if (!writer.push(encoded)) return capacity();
    current = cycle;
  }
  // The return comes seven cycles after the last event. With five events, the sync word, the
  // controls, this delay and the return fill at least eight of the nine slots, so at most one
  // other delay fits.
  if (!delay_to(last + 7) || !writer.push(RETURN_INSTRUCTION)) return capacity();
  return writer.row();
}

ExchangeResult<SenderRowTiming> sender_row_timing(const Row& row, std::uint32_t start) {
  if (row[0] != SYNC_SUPERVISOR_INSTRUCTION) return schedule_failure("sender row entry");
  const auto end_index = std::find(row.begin() + 1, row.end(), RETURN_INSTRUCTION);
  if (end_index == row.end()) return schedule_failure("sender row return");
  std::uint32_t counter = start;
  std::optional<std::uint32_t> payload_start;
  std::uint32_t payload_end = 0;
  // Adds up the cycles of the words before the return. The payload starts before the first sending
  // word and ends after the last, continuations included. From start 0, a delay of 10 and a send
  // that takes 5 give a payload of 10 to 15 and a horizon of 15.
  for (auto it = row.begin() + 1; it != end_index; ++it) {
    const bool sending = is_send_word(*it) || is_long_continuation(*it);
    if (sending && !payload_start) payload_start = counter;
    const auto next = zel_platform::checked_add(counter, word_cycles(*it));
    if (!next) return schedule_failure("sender event horizon overflow");
    counter = *next;
    if (sending) payload_end = counter;
  }
  if (!payload_start) return schedule_failure("sender payload");
  return SenderRowTiming{*payload_start, payload_end, counter};
}

ExchangeResult<ReceiveRowTiming> receive_row_timing(const Row& row, std::uint32_t start) {
  ReceiveRowTiming timing;
  ZEL_TRY_VOID(receive_row_timing_into(row, start, timing));
  return timing;
}

ExchangeResult<void> receive_row_timing_into(const Row& row, std::uint32_t start, ReceiveRowTiming& timing) {
  // Resets each field because callers pass in used timings; clearing the events keeps their
  // buffer.
  timing.events.clear();
  timing.teardown.reset();
  timing.source.reset();
  timing.format_start.reset();
  timing.format_end.reset();
  timing.pointer.reset();
  timing.pointer_address.reset();
  timing.horizon = 0;
  timing.paired = false;
  if (row[0] != SYNC_SUPERVISOR_INSTRUCTION) return schedule_failure("receive row entry");
  std::size_t end_index = 1;
  // A row that returns straight after the sync word has no events, so it ends below as an
  // incomplete ordinary receive.
  if (row[1] != RETURN_INSTRUCTION) {
    end_index =
        static_cast<std::size_t>(std::find(row.begin() + 2, row.end(), RETURN_INSTRUCTION) - row.begin());
    if (end_index == row.size()) return schedule_failure("receive row return");
  }
  const auto overflow = [] { return schedule_failure("receive event horizon overflow"); };
  std::uint32_t counter = start;
  std::size_t index = 1;
  while (index < end_index) {
    const std::uint32_t word = row[index];
    const auto next = zel_platform::checked_add(counter, word_cycles(word));
    if (!next) return overflow();
    if (is_pic_control(word) || is_xpic_control(word)) {
      // A control word takes effect once it has run.
      timing.events.push_back(ReceiveEvent{*next, word, receive_event_kind(word)});
      ++index;
    } else if (word >= SENDPICP_INSTRUCTION) {
      // The paired word takes effect one cycle after it starts.
      const std::uint32_t operand = row[index + 1];
      const auto effect = zel_platform::checked_add(counter, std::uint32_t{1});
      if (!effect) return overflow();
      // One pair of words carries two controls: the operand's top 14 bits become the XPIC control,
      // its low 18 bits the PIC control, and bit 27 of the first word moves to bit 18 of the
      // latter. Both events get the same cycle, and the pair uses up two slots.
      const std::uint32_t xpic = XPIC_CONTROL | (operand >> 18);
      const std::uint32_t pic = PIC_CONTROL | (operand & 0x3FFFFu) | (((word >> 27) & 1u) << 18);
      timing.events.push_back(ReceiveEvent{*effect, xpic, receive_event_kind(xpic)});
      timing.events.push_back(ReceiveEvent{*effect, pic, receive_event_kind(pic)});
      index += 2;
    } else {
      ++index;
    }
    counter = *next;
  }

  for (const ReceiveEvent& event : timing.events) {
    switch (event.kind) {
      case ReceiveEventKind::Source:
      case ReceiveEventKind::PairedSource:
        if (timing.source) return schedule_failure("multiple receive sources");
        timing.source = event.cycle;
        break;
      case ReceiveEventKind::Teardown:
      case ReceiveEventKind::PairedTeardown:
        if (timing.teardown) return schedule_failure("multiple receive teardowns");
        timing.teardown = event.cycle;
        break;
      case ReceiveEventKind::PairedPointer:
      case ReceiveEventKind::Pointer:
        if (timing.pointer) return schedule_failure("multiple receive pointers");
        timing.pointer = event.cycle;
        // The field counts in units of four: 0x14000, the placeholder of multicast rows, reads
        // back as 0x50000.
        timing.pointer_address = ((event.word & 0x3FFFFu) * 4) & 0xFFFFFu;
        break;
      case ReceiveEventKind::PairedFormat: {
        const std::uint32_t value = event.word & 0x3FFFFu;
        if (value == 1 || value == 2) {
          if (timing.format_start) return schedule_failure("multiple paired format starts");
          timing.format_start = event.cycle;
        } else if (value == 0) {
          if (timing.format_end) return schedule_failure("multiple paired format ends");
          timing.format_end = event.cycle;
        } else {
          return schedule_failure("paired receive format value");
        }
        break;
      }
    }
  }
  // Whether a row is paired shows only once all its events are read, so pointers are renamed here.
  // A paired row may lack source and teardown, since paired_receiver_row leaves them out for one
  // kind of tile; an ordinary row must have both.
  if (timing.format_start) {
    if (!timing.format_end) return schedule_failure("incomplete paired receive format");
    timing.paired = true;
    for (ReceiveEvent& event : timing.events) {
      if (event.kind == ReceiveEventKind::Pointer) event.kind = ReceiveEventKind::PairedPointer;
    }
  } else {
    for (const ReceiveEvent& event : timing.events) {
      if (event.kind == ReceiveEventKind::PairedSource || event.kind == ReceiveEventKind::PairedTeardown) {
        return schedule_failure("incomplete paired receive format");
      }
    }
    if (!timing.source || !timing.teardown) return schedule_failure("incomplete ordinary receive mux");
  }
  // Set last, so a failed call leaves the horizon at 0. It excludes the return word itself.
  timing.horizon = counter;
  return {};
}

ExchangeResult<PreparedTransfer> MulticastPlan::prepare() const& {
  PreparedTransfer prepared;
  ZEL_TRY_VOID(prepare_into(prepared));
  return prepared;
}

ExchangeResult<void> MulticastPlan::prepare_into(PreparedTransfer& prepared) const& {
  ZEL_TRY(const SenderRowTiming sender_timing, sender_row_timing(sender, 0));
  // Keeps a pointer to this plan, so the plan must outlive the prepared transfer and stay in
  // place.
  prepared.plan = this;
  prepared.sender_start = sender_timing.start;
  prepared.sender_end = sender_timing.end;
  prepared.sender_horizon = sender_timing.horizon;
  // Shrinking keeps the first rows' event buffers for the next transfer.
  prepared.receive_rows.resize(receivers.size());
  // Entry `i` describes receiver row `i`. Sender and receivers are all timed from 0, so their
  // cycles can be compared directly.
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    ZEL_TRY_VOID(receive_row_timing_into(receivers[i], 0, prepared.receive_rows[i]));
  }
  return {};
}

}  // namespace zel_exchange
