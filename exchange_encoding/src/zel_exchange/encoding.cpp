// Encoding of one tile schedule into instruction words, incremental from checkpoints.
#include "zel_exchange/encoding.hpp"

#include <algorithm>
#include <array>

#include "zel_platform/arith.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_exchange::encoding {

namespace {

using chunked::Chunked;

// Index of the first event after `cycle` (events are sorted by cycle).
[[nodiscard]] std::size_t events_through(const Chunked<ReceiveEvent>& events, std::uint32_t cycle) {
  return events.partition_point([cycle](const ReceiveEvent& event) { return event.cycle <= cycle; });
}

// Exclusive end of the group of equal-cycle events that starts at `begin` (bounded by `end`).
[[nodiscard]] std::size_t group_end(const Chunked<ReceiveEvent>& events, std::size_t begin, std::size_t end) {
  std::size_t next = begin + 1;
  while (next < end && events[next].cycle == events[begin].cycle) ++next;
  return next;
}

// Two simultaneous controls are encodable only as a receive pointer with a source or teardown.
[[nodiscard]] bool compatible_pair(ReceiveEventKind a, ReceiveEventKind b) noexcept {
  const auto mux = [](ReceiveEventKind kind) {
    return kind == ReceiveEventKind::Source || kind == ReceiveEventKind::Teardown;
  };
  return (a == ReceiveEventKind::Pointer && mux(b)) || (b == ReceiveEventKind::Pointer && mux(a));
}

[[nodiscard]] std::uint32_t pic_control_word(std::uint32_t word, std::uint32_t advance) noexcept {
  return (word & 0x6007FFFFu) | ((advance - 1) << 19);
}
[[nodiscard]] std::uint32_t xpic_control_word(std::uint32_t word, std::uint32_t advance) noexcept {
  return (word & 0x64003FFFu) | ((advance - 1) << 14);
}

// The longest advance of a single PIC or XPIC control word.
[[nodiscard]] std::uint32_t advance_limit(std::uint32_t word) noexcept {
  return is_pic_control(word) ? MAX_PIC_ADVANCE : MAX_XPIC_ADVANCE;
}

// The SENDPICP pair of a PIC and an XPIC event: first word (with source and control) and operand word.
struct SendpicpWords {
  std::uint32_t first;
  std::uint32_t second;
};

[[nodiscard]] ExchangeResult<SendpicpWords> sendpicp_words(const ReceiveEvent& a, const ReceiveEvent& b,
                                                           std::uint32_t length, std::uint32_t address,
                                                           std::uint32_t control) {
  const bool a_xpic = is_xpic_kind(a.kind);
  const bool b_xpic = is_xpic_kind(b.kind);
  if (a_xpic && b_xpic) return schedule_failure("SENDPICP PIC control");
  if (!a_xpic && !b_xpic) return schedule_failure("SENDPICP XPIC control");
  if (a.cycle != b.cycle) return schedule_failure("SENDPICP event time");
  const ReceiveEvent& pic = a_xpic ? b : a;
  const ReceiveEvent& xpic = a_xpic ? a : b;
  return SendpicpWords{
      .first = SENDPICP_INSTRUCTION | (((pic.word >> 18) & 1u) << 27) | ((length - 1) << 21) |
               (address << 3) | (control & 7u),
      .second = (pic.word & 0x3FFFFu) | ((xpic.word & 0x3FFFu) << 18),
  };
}

// The words and checkpoints being written, with the current cycle.
class Encoder {
 public:
  Chunked<std::uint32_t> words;
  Chunked<Checkpoint> checkpoints;
  std::uint32_t cycle = 0;

  void write(std::uint32_t word) { words.push(word); }

  // Delay words up to `target` (at least the current cycle).
  void delay_to(std::uint32_t target) {
    while (cycle < target) {
      const std::uint32_t cycles = std::min(target - cycle, MAX_DELAY_CYCLES);
      write(delay_word(cycles));
      cycle += cycles;
    }
  }

  // Writes the groups of events [begin, end) and delays up to `end_cycle`; checkpoints after every group.
  ExchangeResult<void> receive_record(const Chunked<ReceiveEvent>& events, std::size_t begin, std::size_t end,
                                      std::uint32_t end_cycle, std::size_t sender_index) {
    std::size_t group = begin;
    while (group < end) {
      const std::size_t next = group_end(events, group, end);
      const ReceiveEvent& first = events[group];
      const std::uint32_t bound =
          next < end ? (events[next].cycle == 0 ? 0 : events[next].cycle - 1) : end_cycle;
      const std::size_t size = next - group;
      if (size == 1) {
        ZEL_TRY_VOID(single_event(first));
      } else if (size == 2) {
        ZEL_TRY_VOID(event_pair(first, events[group + 1], bound));
      } else {
        return schedule_failure("incompatible simultaneous receive controls");
      }
      checkpoints.push(Checkpoint{size == 2 ? 1u : 0u, bound, sender_index, next, words.size(), cycle});
      group = next;
    }
    if (end_cycle < cycle) return schedule_failure("plan delay order");
    delay_to(end_cycle);
    return {};
  }

  // One control taking effect at its cycle; a control word advances at most 128 (PIC) or 4096 (XPIC).
  ExchangeResult<void> single_event(const ReceiveEvent& event) {
    const std::uint32_t c = event.cycle;
    if (c < cycle) return schedule_failure("receive event order");
    if (c == cycle) return schedule_failure("receive control issue interval");
    const bool pic = is_pic_control(event.word);
    if (!pic && !is_xpic_control(event.word)) return schedule_failure("receive timed event");
    const std::uint32_t limit = advance_limit(event.word);
    if (c - cycle > limit) delay_to(c - limit);
    const std::uint32_t advance = c - cycle;
    write(pic ? pic_control_word(event.word, advance) : xpic_control_word(event.word, advance));
    cycle = c;
    return {};
  }

  // Two simultaneous controls as one SENDPICP issued at c - 1 from an even word index, ending by `bound`.
  ExchangeResult<void> event_pair(const ReceiveEvent& a, const ReceiveEvent& b, std::uint32_t bound) {
    const std::uint32_t c = a.cycle;
    if (c == 0) return schedule_failure("receive control at phase entry");
    if (c - 1 < cycle) return schedule_failure("plan delay order");
    ZEL_TRY_VOID(aligned_delay(c - 1 - cycle));
    if (bound < cycle) return schedule_failure("receive control order");
    if (bound == cycle) return schedule_failure("empty SENDPICP interval");
    const std::uint32_t length = std::min(bound - cycle, MAX_SEND_WORDS);
    ZEL_TRY(const SendpicpWords pair, sendpicp_words(a, b, length, 0, 0));
    write(pair.first);
    write(pair.second);
    cycle += length;
    return {};
  }

  // Fills `cycles` with delay words so that the word count afterwards is even.
  ExchangeResult<void> aligned_delay(std::uint32_t cycles) {
    std::uint32_t count = zel_platform::div_ceil(cycles, MAX_DELAY_CYCLES);
    if ((words.size() + count) % 2 != 0) ++count;
    if (count > cycles) return instruction_alignment_failure();
    std::uint32_t remaining = cycles;
    for (std::uint32_t left = count; left > 0; --left) {
      // every later word keeps at least one cycle
      const std::uint32_t take = std::min(remaining - (left - 1), MAX_DELAY_CYCLES);
      write(delay_word(take));
      cycle += take;
      remaining -= take;
    }
    return {};
  }
};

// The payload state of the message being written.
struct Message {
  std::uint32_t send_word;
  std::uint32_t control;
  std::uint32_t address;
  std::uint32_t remaining;
  std::uint32_t sent = 0;
  bool initial_written = false;
};

void write_payload_piece(Encoder& encoder, Message& message, std::uint32_t length) {
  if (!message.initial_written) {
    encoder.write((message.send_word & ~(std::uint32_t{0x3F} << 21)) | ((length - 1) << 21));
    message.initial_written = true;
  } else {
    encoder.write(long_continuation_word(length, message.control));
  }
  encoder.cycle += length;
  message.sent += length;
  message.remaining -= length;
}

// Sends `count` payload words before a control; with `aligned` the word count must end up even.
ExchangeResult<void> emit_sender_words(Encoder& encoder, Message& message, std::uint32_t count,
                                       bool aligned) {
  if (count > message.remaining) return schedule_failure("sender payload overflow");
  if (count == 0) {
    if (!message.initial_written) return schedule_failure("unencodable initial send control");
    if (aligned && encoder.words.size() % 2 != 0) return instruction_alignment_failure();
    return {};
  }
  // Pieces: the initial SEND carries at most 64 words, continuations at most 4096. A row's payload is at most
  // 64 + 8 * 4096 words, so a handful of pieces (plus one split) always fits.
  std::array<std::uint32_t, 16> pieces{};
  std::size_t piece_count = 0;
  std::uint32_t rest = count;
  const std::uint32_t first =
      std::min(rest, message.initial_written ? MAX_CONTINUATION_WORDS : MAX_SEND_WORDS);
  pieces[piece_count++] = first;
  rest -= first;
  while (rest > 0) {
    ZEL_ENSURE(piece_count + 1 < pieces.size(), "sender payload exceeds its row");
    const std::uint32_t piece = std::min(rest, MAX_CONTINUATION_WORDS);
    pieces[piece_count++] = piece;
    rest -= piece;
  }
  if (aligned && (encoder.words.size() + piece_count) % 2 != 0) {
    // Split the last piece longer than one word into one word and the rest.
    std::size_t split = piece_count;
    while (split > 0 && pieces[split - 1] <= 1) --split;
    if (split == 0) return instruction_alignment_failure();
    --split;
    std::copy_backward(pieces.begin() + static_cast<std::ptrdiff_t>(split) + 1,
                       pieces.begin() + static_cast<std::ptrdiff_t>(piece_count),
                       pieces.begin() + static_cast<std::ptrdiff_t>(piece_count) + 1);
    pieces[split + 1] = pieces[split] - 1;
    pieces[split] = 1;
    ++piece_count;
  }
  for (std::size_t i = 0; i < piece_count; ++i) write_payload_piece(encoder, message, pieces[i]);
  if (aligned && encoder.words.size() % 2 != 0) return instruction_alignment_failure();
  return {};
}

// Writes one outgoing message with the controls of the events [begin, end) (cycles in (start, end]).
ExchangeResult<void> append_sender_message(Encoder& encoder, const ScheduledSenderRow& row,
                                           const Chunked<ReceiveEvent>& events, std::size_t begin,
                                           std::size_t end) {
  if (row.start < encoder.cycle) return schedule_failure("plan delay order");
  encoder.delay_to(row.start);

  std::optional<std::uint32_t> send_word;
  std::uint64_t payload = 0;
  for (const std::uint32_t word : row.row) {
    if (is_send_word(word)) {
      if (send_word) return schedule_failure("multiple initial sends");
      send_word = word;
      payload += short_count(word);
    } else if (is_long_continuation(word)) {
      payload += long_count(word);
    }
  }
  if (!send_word) return schedule_failure("sender payload");
  if (payload > 0xFFFFFFFFu) return schedule_failure("sender payload overflow");
  Message message{
      .send_word = *send_word,
      .control = *send_word & 7u,
      .address = (*send_word >> 3) & 0x3FFFFu,
      .remaining = static_cast<std::uint32_t>(payload),
  };

  std::size_t group = begin;
  while (group < end) {
    const std::size_t next = group_end(events, group, end);
    const std::size_t size = next - group;
    const std::uint32_t c = events[group].cycle;
    if (c == 0) return schedule_failure("send control at phase entry");
    if (c - 1 < encoder.cycle) return schedule_failure("send control order");
    const std::uint32_t before = c - 1 - encoder.cycle;
    if (before >= message.remaining) return schedule_failure("send control beyond payload");
    if (size > 2) return schedule_failure("incompatible simultaneous receive controls");
    ZEL_TRY_VOID(emit_sender_words(encoder, message, before, size == 2));

    const std::uint32_t bound = next < end ? (events[next].cycle == 0 ? 0 : events[next].cycle - 1) : row.end;
    if (bound < encoder.cycle) return schedule_failure("send control order");
    std::uint32_t window = bound - encoder.cycle;
    // Leave one cycle for a continuation word that brings the next SENDPICP to an even index.
    const bool next_is_pair = next < end && group_end(events, next, end) - next == 2;
    if (next_is_pair && window >= 2 && (encoder.words.size() + size) % 2 != 0) --window;
    std::uint32_t length = std::min(window, message.remaining);
    if (length == 0) return schedule_failure("empty receive-control continuation");
    length = std::min(length, MAX_SEND_WORDS);

    if (size == 1) {
      const ReceiveEvent& event = events[group];
      std::uint32_t word = CONTROL_CONTINUATION | ((length - 1) << 21);
      if (is_xpic_kind(event.kind)) {
        word |= (((event.word >> 13) & 1u) << 18) | (event.word & 0x1FFFu);
      } else {
        word |= (1u << 19) | (((event.word >> 18) & 1u) << 18) | (event.word & 0x3FFFFu);
      }
      encoder.write(word);
    } else {
      const auto source = zel_platform::checked_add(message.sent, message.address);
      if (!source) return schedule_failure("SENDPICP source overflow");
      if (*source > 0x3FFFFu) return schedule_failure("SENDPICP operand");
      ZEL_TRY(const SendpicpWords pair,
              sendpicp_words(events[group], events[group + 1], length, *source, message.control));
      encoder.write(pair.first);
      encoder.write(pair.second);
    }
    encoder.cycle += length;
    message.remaining -= length;
    message.sent += length;
    group = next;
  }

  if (!message.initial_written) {
    if (message.remaining == 0) return schedule_failure("initial send size");
    write_payload_piece(encoder, message, std::min(message.remaining, MAX_SEND_WORDS));
  }
  while (message.remaining > 0)
    write_payload_piece(encoder, message, std::min(message.remaining, MAX_CONTINUATION_WORDS));
  if (encoder.cycle != row.end) return schedule_failure("sender payload horizon");
  return {};
}

// The last checkpoint of `base` from which encoding the new lists can resume, if any.
[[nodiscard]] std::optional<std::size_t> resume_checkpoint(const EncodingBase& base,
                                                           const Chunked<ScheduledSenderRow>& senders,
                                                           const Chunked<ReceiveEvent>& events,
                                                           std::uint32_t horizon) {
  if (base.schedule == nullptr) return std::nullopt;
  const Chunked<Checkpoint>& checkpoints = base.schedule->checkpoints;
  for (std::size_t index = checkpoints.size(); index-- > 0;) {
    const Checkpoint& checkpoint = checkpoints[index];
    if (checkpoint.sender > base.senders || checkpoint.receive > base.receives) continue;
    if (checkpoint.sender > senders.size() || checkpoint.receive > events.size()) continue;
    const std::uint32_t limit =
        checkpoint.sender < senders.size() ? senders[checkpoint.sender].start : horizon;
    if (checkpoint.cycle > limit) continue;
    const bool has_next = checkpoint.receive < events.size();
    if (has_next && checkpoint.cycle >= events[checkpoint.receive].cycle) continue;
    if (checkpoint.receive >= 1 && events[checkpoint.receive - 1].cycle >= limit) continue;
    if (checkpoint.paired == 1) {
      std::uint32_t bound = limit;
      if (has_next && events[checkpoint.receive].cycle < limit) {
        bound = events[checkpoint.receive].cycle == 0 ? 0 : events[checkpoint.receive].cycle - 1;
      }
      if (bound != checkpoint.bound) continue;
    }
    return index;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// `build_scheduled_program`, taking over the lists of `owned` (the encoding `base` names) instead of copying
// them when it is given.
ExchangeResult<EncodedSchedule> build_program(const Chunked<ScheduledSenderRow>& senders,
                                              const Chunked<ReceiveEvent>& receive_events,
                                              std::uint32_t horizon, const EncodingBase& base,
                                              EncodedSchedule* owned) {
  // Simultaneous controls of the changed part (the unchanged prefix was checked when it was encoded).
  std::size_t first_changed = base.schedule == nullptr ? 0 : std::min(base.receives, receive_events.size());
  while (first_changed > 0 && first_changed < receive_events.size() &&
         receive_events[first_changed - 1].cycle == receive_events[first_changed].cycle) {
    --first_changed;
  }
  for (std::size_t group = first_changed; group < receive_events.size();) {
    const std::size_t next = group_end(receive_events, group, receive_events.size());
    if (next - group > 2 ||
        (next - group == 2 && !compatible_pair(receive_events[group].kind, receive_events[group + 1].kind))) {
      return schedule_failure("incompatible simultaneous receive controls");
    }
    group = next;
  }

  Encoder encoder;
  // Room at once instead of regrowth a heap block at a time: an encoding redone from an earlier one of the
  // tile grows to about its length, and a first one takes at most a checkpoint per message and event group
  // and a few words per message and event. Read before the lists are taken over (which empties the earlier
  // encoding), given before they are cut back (which copies a shared last chunk).
  const std::size_t items = senders.size() + receive_events.size();
  const std::size_t word_room = base.schedule != nullptr ? base.schedule->words.size() + 8 : 2 * items + 1;
  const std::size_t checkpoint_room =
      base.schedule != nullptr ? base.schedule->checkpoints.size() + 4 : items;
  std::size_t sender_index = 0;
  std::size_t receive_index = 0;
  if (const auto resume = resume_checkpoint(base, senders, receive_events, horizon)) {
    const Checkpoint checkpoint = base.schedule->checkpoints[*resume];
    if (owned != nullptr) {
      encoder.words = std::move(owned->words);
      encoder.checkpoints = std::move(owned->checkpoints);
    } else {
      encoder.words = base.schedule->words;
      encoder.checkpoints = base.schedule->checkpoints;
    }
    encoder.words.reserve(word_room);
    encoder.checkpoints.reserve(checkpoint_room);
    encoder.words.truncate(checkpoint.words);
    encoder.checkpoints.truncate(*resume + 1);
    encoder.cycle = checkpoint.cycle;
    sender_index = checkpoint.sender;
    receive_index = checkpoint.receive;
  } else {
    encoder.words.reserve(word_room);
    encoder.checkpoints.reserve(checkpoint_room);
  }

  for (; sender_index < senders.size(); ++sender_index) {
    const ScheduledSenderRow& row = senders[sender_index];
    const std::size_t low = std::max(events_through(receive_events, row.start), receive_index);
    ZEL_TRY_VOID(encoder.receive_record(receive_events, receive_index, low, row.start, sender_index));
    const std::size_t high = std::max(events_through(receive_events, row.end), low);
    ZEL_TRY_VOID(append_sender_message(encoder, row, receive_events, low, high));
    receive_index = high;
    encoder.checkpoints.push(Checkpoint{0, 0, sender_index + 1, high, encoder.words.size(), encoder.cycle});
  }
  ZEL_TRY_VOID(
      encoder.receive_record(receive_events, receive_index, receive_events.size(), horizon, senders.size()));
  encoder.write(RETURN_INSTRUCTION);
  return EncodedSchedule{std::move(encoder.checkpoints), std::move(encoder.words)};
}

}  // namespace

ExchangeResult<EncodedSchedule> build_scheduled_program(const Chunked<ScheduledSenderRow>& senders,
                                                        const Chunked<ReceiveEvent>& receive_events,
                                                        std::uint32_t horizon, const EncodingBase& base) {
  return build_program(senders, receive_events, horizon, base, nullptr);
}

ExchangeResult<EncodedSchedule> build_scheduled_program(const Chunked<ScheduledSenderRow>& senders,
                                                        const Chunked<ReceiveEvent>& receive_events,
                                                        std::uint32_t horizon, EncodedSchedule&& base,
                                                        std::size_t base_senders, std::size_t base_receives) {
  return build_program(senders, receive_events, horizon, EncodingBase{&base, base_senders, base_receives},
                       &base);
}

ExchangeResult<EncodedSchedule> encode_prefix(const TileProgramSchedule& schedule, std::uint32_t cycle) {
  // An event at `cycle` joins a message with start < cycle <= end (its controls ride on the payload).
  std::uint32_t cut = cycle;
  const std::size_t reaching =
      schedule.senders.partition_point([cycle](const ScheduledSenderRow& row) { return row.end < cycle; });
  if (reaching < schedule.senders.size() && schedule.senders[reaching].start < cycle) {
    cut = schedule.senders[reaching].start;
  }
  Chunked<ScheduledSenderRow> senders = schedule.senders;
  senders.truncate(senders.partition_point([cut](const ScheduledSenderRow& row) { return row.start < cut; }));
  Chunked<ReceiveEvent> events = schedule.receive_events;
  events.truncate(events.partition_point([cut](const ReceiveEvent& event) { return event.cycle < cut; }));
  EncodingBase base{schedule.base.get(), schedule.base_senders, schedule.base_receives};
  if (const auto* cached = schedule.encoding.get()) {
    base = EncodingBase{cached->get(), schedule.senders.size(), schedule.receive_events.size()};
  }
  base.senders = std::min(base.senders, senders.size());
  base.receives = std::min(base.receives, events.size());
  return build_scheduled_program(senders, events, cut, base);
}

std::shared_ptr<const EncodedSchedule> share_encoding(EncodedSchedule encoded) {
  return std::make_shared<EncodedSchedule>(std::move(encoded));
}

std::uint32_t single_event_lead_in(const ReceiveEvent& event) noexcept {
  return zel_platform::saturating_sub(event.cycle, advance_limit(event.word));
}

ExchangeResult<std::shared_ptr<const EncodedSchedule>> TileProgramSchedule::encoded() const {
  // Racing callers may both encode; the first value stored is the one every caller sees, and a failure
  // stores nothing.
  auto stored = encoding.get_or_try_set([this]() -> ExchangeResult<std::shared_ptr<const EncodedSchedule>> {
    const EncodingBase resume{base.get(), base_senders, base_receives};
    ZEL_TRY(EncodedSchedule result, build_scheduled_program(senders, receive_events, horizon, resume));
    return share_encoding(std::move(result));
  });
  if (!stored) return std::unexpected(std::move(stored).error());
  ZEL_ENSURE(stored->get() != nullptr, "successful encoding was cached");
  return stored->get();
}

void TileProgramSchedule::detach_encoding() {
  const auto* cached = encoding.get();
  if (cached == nullptr) return;
  base = *cached;
  base_senders = senders.size();
  base_receives = receive_events.size();
  encoding = EncodingCell{};
}

ExchangeResult<ScheduledReceiverWindow> scheduled_receive_window(const ReceiveRowTiming& row,
                                                                 std::uint32_t offset, std::uint32_t words,
                                                                 const ReceiveStreamState* state) {
  ScheduledReceiverWindow window;
  ZEL_TRY_VOID(scheduled_receive_window_into(row, offset, words, state, window));
  return window;
}

ExchangeResult<void> scheduled_receive_window_into(const ReceiveRowTiming& row, std::uint32_t offset,
                                                   std::uint32_t words, const ReceiveStreamState* state,
                                                   ScheduledReceiverWindow& window) {
  // Every search and every commit places a window, so this is one pass over the row's few events. A cycle
  // of the row that passes the last cycle at this offset fails the same way whichever it is.
  std::uint32_t last = row.horizon;
  for (const ReceiveEvent& event : row.events) last = std::max(last, event.cycle);
  const auto reach = [&last](const std::optional<std::uint32_t>& cycle) {
    if (cycle) last = std::max(last, *cycle);
  };
  reach(row.teardown);
  reach(row.source);
  reach(row.format_start);
  reach(row.format_end);
  reach(row.pointer);
  if (last > 0xFFFFFFFFu - offset) return schedule_failure("receive offset overflow");

  const std::optional<std::uint32_t> source_start = row.source ? row.source : row.format_start;
  if (!source_start) return schedule_failure("receive source timing");
  const auto source_end = zel_platform::checked_add(*source_start + offset, words);
  if (!source_end) return schedule_failure("receive source timing overflow");
  if (!row.pointer) return schedule_failure("receive pointer event");
  const auto pointer_end = zel_platform::checked_add(*row.pointer + offset, words);
  if (!pointer_end) return schedule_failure("receive payload timing overflow");
  window.source_start = *source_start + offset;
  window.source_end = *source_end;
  window.pointer_start = *row.pointer + offset;
  window.pointer_end = *pointer_end;
  window.horizon = std::max({row.horizon + offset, *source_end, *pointer_end});

  // The paired format continues the open one when the row's first format at its format start has the open
  // value and starts where the open one ends; cycles compare alike before and after the offset.
  bool paired_continues = false;
  if (row.format_start && state != nullptr) {
    for (const ReceiveEvent& event : row.events) {
      if (event.kind == ReceiveEventKind::PairedFormat && event.cycle == *row.format_start) {
        paired_continues = state->open_paired_format == (event.word & 0x3FFFFu) &&
                           state->paired_format_end == *row.format_start + offset;
        break;
      }
    }
  }
  window.paired_continues = paired_continues;
  const bool pointer_continues =
      state != nullptr && !row.paired && !state->paired && row.pointer_address == state->end_address;

  // The kept events, the teardown moved to the source end, placed by cycle as they come: a stable insertion
  // sort of a handful of events needs no buffer, unlike std::stable_sort. The event buffer only grows here,
  // so a window of no more events than the last one fills nothing first.
  if (window.events.size() < row.events.size()) window.events.resize(row.events.size());
  ReceiveEvent* const events = window.events.data();
  std::size_t count = 0;
  const bool drops = pointer_continues || paired_continues;
  for (const ReceiveEvent& event : row.events) {
    if (drops && ((pointer_continues && event.kind == ReceiveEventKind::Pointer) ||
                  (paired_continues && event.kind == ReceiveEventKind::PairedFormat &&
                   event.cycle == *row.format_start))) {
      continue;
    }
    const ReceiveEvent placed{event.kind == ReceiveEventKind::Teardown ? *source_end : event.cycle + offset,
                              event.word, event.kind};
    std::size_t j = count++;
    for (; j > 0 && placed.cycle < events[j - 1].cycle; --j) events[j] = events[j - 1];
    events[j] = placed;
  }
  window.events.resize(count);
  // At most two events share a cycle, and two only as a receive pointer with a source or teardown.
  for (std::size_t i = 1; i < count; ++i) {
    if (events[i].cycle != events[i - 1].cycle) continue;
    if ((i >= 2 && events[i - 2].cycle == events[i].cycle) ||
        !compatible_pair(events[i - 1].kind, events[i].kind))
      return schedule_failure("incompatible simultaneous receive controls");
  }
  window.address = row.pointer_address;
  return {};
}

bool superseded_by_window(const ReceiveEvent& event, const ReceiveStreamState& state,
                          const ScheduledReceiverWindow& window, bool row_paired) noexcept {
  if (window.paired_continues && event.kind == ReceiveEventKind::PairedFormat &&
      state.paired_format_end == event.cycle) {
    return true;
  }
  if (event.cycle != state.source_end || window.source_start != state.source_end) return false;
  if (!row_paired && !state.paired && event.kind == ReceiveEventKind::Teardown) return true;
  return row_paired && state.paired && window.paired_continues &&
         event.kind == ReceiveEventKind::PairedTeardown;
}

}  // namespace zel_exchange::encoding
