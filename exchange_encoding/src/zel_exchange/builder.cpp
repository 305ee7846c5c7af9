// The phase program builder: trial insertion of transfers into tile schedules, commit and finish.
#include "zel_exchange/builder.hpp"

#include <algorithm>

#include "zel_exchange/diagnostic.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/pool.hpp"

namespace zel_exchange {

using zel_exchange::diagnostic::validate_tile_program;
using zel_exchange::encoding::scheduled_receive_window;
using zel_exchange::encoding::ScheduledReceiverWindow;
using zel_exchange::encoding::ScheduledSenderRow;
using zel_exchange::encoding::TileProgramSchedule;

namespace {

using encoding::ReceiveStreamState;

// Index of the first sender row starting at or after `cycle`.
[[nodiscard]] std::size_t rows_starting_before(const chunked::Chunked<ScheduledSenderRow>& rows,
                                               std::uint32_t cycle) {
  return rows.partition_point([cycle](const ScheduledSenderRow& row) { return row.start < cycle; });
}

// Index of the first event at or after `cycle`.
[[nodiscard]] std::size_t events_before(const chunked::Chunked<ReceiveEvent>& events, std::uint32_t cycle) {
  return events.partition_point([cycle](const ReceiveEvent& event) { return event.cycle < cycle; });
}

// Index of the first event after `cycle`.
[[nodiscard]] std::size_t events_through(const chunked::Chunked<ReceiveEvent>& events, std::uint32_t cycle) {
  return events.partition_point([cycle](const ReceiveEvent& event) { return event.cycle <= cycle; });
}

[[nodiscard]] bool named_before(std::span<const std::uint16_t> tiles, std::size_t index) {
  return std::find(tiles.begin(), tiles.begin() + static_cast<std::ptrdiff_t>(index), tiles[index]) !=
         tiles.begin() + static_cast<std::ptrdiff_t>(index);
}

// The receive state a row leaves on its tile once placed at `offset` as `window`.
[[nodiscard]] ReceiveStreamState receive_state_after(const ReceiveRowTiming& row,
                                                     const ScheduledReceiverWindow& window,
                                                     std::uint32_t offset,
                                                     std::optional<std::uint32_t> end_address) {
  ReceiveStreamState state;
  if (row.format_start) {
    for (const ReceiveEvent& event : row.events) {
      if (event.kind == ReceiveEventKind::PairedFormat && event.cycle == *row.format_start) {
        state.open_paired_format = event.word & 0x3FFFFu;
        break;
      }
    }
  }
  // The window computed every absolute cycle of the row without overflow.
  if (row.format_end) state.paired_format_end = *row.format_end + offset;
  state.end_address = end_address;
  state.source_end = window.source_end;
  state.pointer_end = window.pointer_end;
  state.paired = row.paired;
  return state;
}

// Where a message [start, end) goes among the tile's outgoing messages. Fails where it overlaps one, or where
// a receive control falls on its start or the cycle after.
[[nodiscard]] ExchangeResult<std::size_t> send_position(const TileProgramSchedule& schedule,
                                                        std::uint32_t start, std::uint32_t end) {
  const std::size_t position = rows_starting_before(schedule.senders, start);
  if ((position > 0 && schedule.senders[position - 1].end > start) ||
      (position < schedule.senders.size() && schedule.senders[position].start < end)) {
    return schedule_failure("overlapping outgoing messages");
  }
  const std::size_t next_event = events_before(schedule.receive_events, start);
  if (next_event < schedule.receive_events.size()) {
    const std::uint32_t cycle = schedule.receive_events[next_event].cycle;
    if (cycle == start || cycle == zel_platform::saturating_add(start, std::uint32_t{1})) {
      return schedule_failure("unencodable initial send control");
    }
  }
  return position;
}

// Inserts a message at the position `send_position` gave.
void insert_send(TileProgramSchedule& schedule, std::size_t position, const Row& row, std::uint32_t start,
                 std::uint32_t end, std::uint32_t horizon) {
  schedule.detach_encoding();
  schedule.base_senders = std::min(schedule.base_senders, position);
  schedule.horizon = std::max(schedule.horizon, horizon);
  schedule.senders.insert(position, ScheduledSenderRow{row, start, end});
}

// The address after the window's payload, if it has one. Fails where that overflows, or where the window
// overlaps the tile's previous receive stream.
[[nodiscard]] ExchangeResult<std::optional<std::uint32_t>> receive_end_address(
    const ReceiveRowTiming& row, const ScheduledReceiverWindow& window, std::uint32_t words,
    const ReceiveStreamState* state) {
  std::optional<std::uint32_t> end_address;
  if (window.address) {
    const auto bytes = zel_platform::checked_mul<std::uint32_t>(words, row.paired ? 8 : 4);
    end_address = bytes ? zel_platform::checked_add(*window.address, *bytes) : std::nullopt;
    if (!end_address) return schedule_failure("receive address overflow");
  }
  if (state != nullptr &&
      (window.source_start < state->source_end || window.pointer_start < state->pointer_end)) {
    return schedule_failure("overlapping receive streams");
  }
  return end_address;
}

// The event changes of a receive window on its tile: the events it supersedes removed, then its own inserted,
// each after every event whose cycle is not greater than its own. Reports each removal (index, event) and
// each insertion (index), in order.
template <class Removed, class Inserted>
void change_receive_events(TileProgramSchedule& schedule, const ReceiveRowTiming& row,
                           const ScheduledReceiverWindow& window, Removed&& removed, Inserted&& inserted) {
  auto& events = schedule.receive_events;
  if (schedule.receive_state) {
    const ReceiveStreamState& state = *schedule.receive_state;
    const std::uint32_t scan_from =
        state.paired_format_end ? std::min(state.source_end, *state.paired_format_end) : state.source_end;
    for (std::size_t index = events_before(events, scan_from); index < events.size();) {
      if (encoding::superseded_by_window(events[index], state, window, row.paired)) {
        removed(index, events.remove(index));
      } else {
        ++index;
      }
    }
  }
  for (const ReceiveEvent& event : window.events) {
    const std::size_t position = events_through(events, event.cycle);
    events.insert(position, event);
    inserted(position);
  }
}

// Inserts a receive window into the tile's events, removing the events it supersedes.
void insert_receive(TileProgramSchedule& schedule, const ReceiveRowTiming& row,
                    const ScheduledReceiverWindow& window, std::uint32_t offset,
                    std::optional<std::uint32_t> end_address) {
  schedule.detach_encoding();
  const auto unchanged_before = [&schedule](std::size_t index) {
    schedule.base_receives = std::min(schedule.base_receives, index);
  };
  change_receive_events(
      schedule, row, window, [&](std::size_t index, const ReceiveEvent&) { unchanged_before(index); },
      unchanged_before);
  schedule.horizon = std::max(schedule.horizon, window.horizon);
  schedule.receive_state = receive_state_after(row, window, offset, end_address);
}

// The encoding a changed schedule resumes from, as `detach_encoding` would leave it: the cached encoding with
// the current list sizes, else the schedule's own base.
[[nodiscard]] encoding::EncodingBase resume_base(const TileProgramSchedule& schedule) {
  if (const auto* cached = schedule.encoding.get()) {
    return {cached->get(), schedule.senders.size(), schedule.receive_events.size()};
  }
  return {schedule.base.get(), schedule.base_senders, schedule.base_receives};
}

// What the trial encoding of a changed tile resumes from: `base`, which `owned` holds when the trial took the
// tile's cached encoding over (nothing else referred to it; the cell is left empty, and stays so when the
// trial is taken back: the tile then resumes from its older base). The cell is taken whole, so the encoding
// goes back into a tile's cell at the commit without allocating a new one.
struct TrialResume {
  encoding::EncodingCell owned;
  encoding::EncodingBase base;
};

[[nodiscard]] TrialResume trial_resume(TileProgramSchedule& schedule) {
  if (const auto* cached = schedule.encoding.get(); cached != nullptr && cached->use_count() == 1) {
    const encoding::EncodingBase base{cached->get(), schedule.senders.size(), schedule.receive_events.size()};
    return {.owned = std::move(schedule.encoding), .base = base};
  }
  return {.owned = {}, .base = resume_base(schedule)};
}

// The encoding of the changed tile, made in the taken-over encoding's own object when there is one.
[[nodiscard]] ExchangeResult<encoding::EncodingCell> encode_trial(const TileProgramSchedule& schedule,
                                                                  TrialResume& resume) {
  const auto* owned = resume.owned.get();
  if (owned == nullptr) {
    ZEL_TRY(encoding::EncodedSchedule encoded,
            encoding::build_scheduled_program(schedule.senders, schedule.receive_events, schedule.horizon,
                                              resume.base));
    return encoding::EncodingCell(encoding::share_encoding(std::move(encoded)));
  }
  // `share_encoding` made the object mutable, and this trial holds the only reference to it.
  auto& object = const_cast<encoding::EncodedSchedule&>(**owned);
  ZEL_TRY(object,
          encoding::build_scheduled_program(schedule.senders, schedule.receive_events, schedule.horizon,
                                            std::move(object), resume.base.senders, resume.base.receives));
  return std::move(resume.owned);
}

// Encodes a schedule that has no cached encoding, so that a trial can resume from it. A cached one is left
// alone: `encoded()` would return it, copying and dropping a shared pointer.
void encode_if_uncached(const TileProgramSchedule& schedule) {
  if (schedule.encoding.get() == nullptr) (void)schedule.encoded();
}

// Starts the timing of a transfer at `offset` whose sender horizon is `sender_horizon`; `add_window` then
// records each receiver's window in order.
void begin_timing(PhaseTransferTiming& timing, const PreparedTransfer& prepared, std::uint32_t offset,
                  std::uint32_t sender_horizon) {
  timing.receive_starts.clear();
  timing.receive_ends.clear();
  timing.receive_horizons.clear();
  timing.send_start = offset + prepared.sender_start;  // sender_start <= sender_horizon
  timing.send_end = offset + prepared.sender_end;
  timing.sender_horizon = sender_horizon;
  timing.horizon = sender_horizon;
}

void add_window(PhaseTransferTiming& timing, const ScheduledReceiverWindow& window) {
  timing.receive_starts.push_back(window.pointer_start);
  timing.receive_ends.push_back(window.pointer_end);
  timing.receive_horizons.push_back(window.horizon);
  timing.horizon = std::max(timing.horizon, window.horizon);
}

// Keeps a lent transmit lane busy until `until`.
void lend_lane(TileProgramSchedule& schedule, std::uint32_t until) {
  schedule.detach_encoding();
  schedule.send_floor = std::max(schedule.send_floor, until);
  schedule.horizon = std::max(schedule.horizon, until);
}

}  // namespace

PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count) : schedules_(tile_count) {}

PhaseProgramBuilder PhaseProgramBuilder::with_validation_budget(std::uint64_t units) && {
  budget_ = std::make_shared<std::atomic<std::uint64_t>>(units);
  return std::move(*this);
}

PhaseProgramBuilder PhaseProgramBuilder::sharing_budget() const {
  PhaseProgramBuilder part(tile_count());
  part.budget_ = budget_;
  return part;
}

void PhaseProgramBuilder::adopt_tiles(PhaseProgramBuilder& part, std::span<const std::uint16_t> tiles) {
  ZEL_ENSURE(part.schedules_.size() == schedules_.size() && part.budget_ == budget_,
             "a part's builder shares the tile count and budget");
  ZEL_ENSURE(!part.has_staged_, "a part's builder has no staged trial when its tiles are taken");
  for (const std::uint16_t tile : tiles) schedules_[tile] = std::move(part.schedules_[tile]);
}

std::uint16_t PhaseProgramBuilder::tile_count() const noexcept {
  // Built from a u16 count, so it always fits.
  return static_cast<std::uint16_t>(schedules_.size());
}

std::uint32_t PhaseProgramBuilder::event_cycles() const noexcept {
  std::uint32_t cycles = 0;
  for (const TileProgramSchedule& schedule : schedules_) cycles = std::max(cycles, schedule.horizon);
  return cycles;
}

std::size_t PhaseProgramBuilder::active_tile_count() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(schedules_.begin(), schedules_.end(),
                    [](const TileProgramSchedule& schedule) { return schedule.horizon != 0; }));
}

std::uint32_t PhaseProgramBuilder::tile_event_horizon(std::uint16_t tile) const noexcept {
  return tile < schedules_.size() ? schedules_[tile].horizon : 0;
}

std::optional<std::uint64_t> PhaseProgramBuilder::remaining_budget() const noexcept {
  if (!budget_) return std::nullopt;
  return budget_->load(std::memory_order_acquire);
}

ExchangeResult<PhaseTransferTiming> PhaseProgramBuilder::transfer_timing_at(
    std::uint16_t sender, std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
    std::uint32_t offset, std::uint32_t words) const {
  PhaseTransferTiming timing;
  ScheduledReceiverWindow window;  // one event buffer for every receiver
  ZEL_TRY_VOID(transfer_timing_into(sender, receivers, prepared, offset, words, timing, window));
  return timing;
}

ExchangeResult<void> PhaseProgramBuilder::transfer_timing_into(std::uint16_t sender,
                                                               std::span<const std::uint16_t> receivers,
                                                               const PreparedTransfer& prepared,
                                                               std::uint32_t offset, std::uint32_t words,
                                                               PhaseTransferTiming& timing,
                                                               ScheduledReceiverWindow& window) const {
  return timing_and_windows(sender, receivers, prepared, offset, words, timing, std::span(&window, 1));
}

ExchangeResult<void> PhaseProgramBuilder::timing_and_windows(
    std::uint16_t sender, std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
    std::uint32_t offset, std::uint32_t words, PhaseTransferTiming& timing,
    std::span<ScheduledReceiverWindow> windows) const {
  if (receivers.size() != prepared.receive_rows.size()) return schedule_failure("receiver row count");
  if (sender >= schedules_.size()) return std::unexpected(ExchangeError::tile(sender));
  const auto sender_horizon = zel_platform::checked_add(offset, prepared.sender_horizon);
  if (!sender_horizon) return schedule_failure("sender event horizon overflow");
  begin_timing(timing, prepared, offset, *sender_horizon);
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t tile = receivers[i];
    if (tile >= schedules_.size()) return std::unexpected(ExchangeError::tile(tile));
    const auto& state = schedules_[tile].receive_state;
    ScheduledReceiverWindow& window = windows.size() == 1 ? windows.front() : windows[i];
    ZEL_TRY_VOID(encoding::scheduled_receive_window_into(prepared.receive_rows[i], offset, words,
                                                         state ? &*state : nullptr, window));
    add_window(timing, window);
  }
  return {};
}

ExchangeResult<TrialSchedules> PhaseProgramBuilder::prepare_transfer_at(
    std::uint16_t sender, std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
    std::uint32_t offset, std::uint32_t words, bool validate) const {
  if (receivers.size() != prepared.receive_rows.size()) return schedule_failure("receiver row count");
  if (sender >= schedules_.size()) return std::unexpected(ExchangeError::tile(sender));

  // Encoding the current schedules first lets the trial copies resume from their encodings.
  if (validate) (void)schedules_[sender].encoded();
  TrialSchedules trial;
  trial.reserve(receivers.size() + 1);
  {
    TileProgramSchedule copy = schedules_[sender];
    const auto horizon = zel_platform::checked_add(offset, prepared.sender_horizon);
    if (!horizon) return schedule_failure("sender event horizon overflow");
    const std::uint32_t start = offset + prepared.sender_start;
    const std::uint32_t end = offset + prepared.sender_end;
    ZEL_TRY(const std::size_t position, send_position(copy, start, end));
    insert_send(copy, position, prepared.plan->sender, start, end, *horizon);
    if (validate) ZEL_TRY_VOID(copy.encoded());
    trial.emplace_back(sender, std::move(copy));
  }

  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t tile = receivers[i];
    if (named_before(receivers, i)) return std::unexpected(ExchangeError::duplicate_tile());
    TileProgramSchedule* copy = nullptr;
    if (tile == sender) {
      copy = &trial.front().second;  // a loopback receive shares the sender's copy
    } else {
      if (tile >= schedules_.size()) return std::unexpected(ExchangeError::tile(tile));
      if (validate) (void)schedules_[tile].encoded();
      copy = &trial.emplace_back(tile, schedules_[tile]).second;
    }
    const ReceiveRowTiming& row = prepared.receive_rows[i];
    const ReceiveStreamState* state = copy->receive_state ? &*copy->receive_state : nullptr;
    ZEL_TRY(const ScheduledReceiverWindow window, scheduled_receive_window(row, offset, words, state));
    ZEL_TRY(const std::optional<std::uint32_t> end_address, receive_end_address(row, window, words, state));
    insert_receive(*copy, row, window, offset, end_address);
    if (validate) ZEL_TRY_VOID(copy->encoded());
  }
  return trial;
}

ExchangeResult<void> PhaseProgramBuilder::trial_in_place(std::uint16_t sender,
                                                         std::span<const std::uint16_t> receivers,
                                                         const PreparedTransfer& prepared,
                                                         std::uint32_t offset, std::uint32_t words) {
  has_staged_ = false;
  staged_.encodings.clear();
  if (receivers.size() != prepared.receive_rows.size()) return schedule_failure("receiver row count");
  if (sender >= schedules_.size()) return std::unexpected(ExchangeError::tile(sender));
  // The windows, end addresses and send position are those a commit of the same transfer would compute.
  if (windows_.size() < receivers.size()) windows_.resize(receivers.size());
  end_addresses_.resize(receivers.size());
  // The steps of `prepare_transfer_at` with validation, in its order, each change logged to be taken back.
  const auto tried = [&]() -> ExchangeResult<void> {
    TileProgramSchedule& source = schedules_[sender];
    encode_if_uncached(source);
    const auto horizon = zel_platform::checked_add(offset, prepared.sender_horizon);
    if (!horizon) return schedule_failure("sender event horizon overflow");
    const std::uint32_t start = offset + prepared.sender_start;
    const std::uint32_t end = offset + prepared.sender_end;
    ZEL_TRY(const std::size_t position, send_position(source, start, end));
    staged_.send_position = position;
    TrialResume resume = trial_resume(source);
    resume.base.senders = std::min(resume.base.senders, position);
    trial_horizons_.emplace_back(sender, source.horizon);
    source.horizon = std::max(source.horizon, *horizon);
    source.senders.insert(position, ScheduledSenderRow{prepared.plan->sender, start, end});
    trial_edits_.push_back(
        {.tile = sender, .kind = TrialEdit::Kind::SendInserted, .index = position, .removed = {}});
    ZEL_TRY(auto sent, encode_trial(source, resume));
    staged_.encodings.emplace_back(sender, std::move(sent));

    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const std::uint16_t tile = receivers[i];
      if (named_before(receivers, i)) return std::unexpected(ExchangeError::duplicate_tile());
      TileProgramSchedule* target = &source;
      if (tile == sender) {
        // A loopback receive resumes from the sender's encoding with its send, which only this trial holds.
        resume.owned = std::move(staged_.encodings.front().second);
        resume.base = {resume.owned.get()->get(), source.senders.size(), source.receive_events.size()};
      } else {
        if (tile >= schedules_.size()) return std::unexpected(ExchangeError::tile(tile));
        target = &schedules_[tile];
        encode_if_uncached(*target);
        resume = trial_resume(*target);
        trial_horizons_.emplace_back(tile, target->horizon);
      }
      const ReceiveRowTiming& row = prepared.receive_rows[i];
      const ReceiveStreamState* state = target->receive_state ? &*target->receive_state : nullptr;
      ScheduledReceiverWindow& window = windows_[i];
      ZEL_TRY_VOID(encoding::scheduled_receive_window_into(row, offset, words, state, window));
      ZEL_TRY(end_addresses_[i], receive_end_address(row, window, words, state));
      change_receive_events(
          *target, row, window,
          [&](std::size_t index, const ReceiveEvent& removed) {
            trial_edits_.push_back(
                {.tile = tile, .kind = TrialEdit::Kind::EventRemoved, .index = index, .removed = removed});
            resume.base.receives = std::min(resume.base.receives, index);
          },
          [&](std::size_t index) {
            trial_edits_.push_back(
                {.tile = tile, .kind = TrialEdit::Kind::EventInserted, .index = index, .removed = {}});
            resume.base.receives = std::min(resume.base.receives, index);
          });
      target->horizon = std::max(target->horizon, window.horizon);
      ZEL_TRY(auto received, encode_trial(*target, resume));
      if (tile == sender) {
        staged_.encodings.front().second = std::move(received);
      } else {
        staged_.encodings.emplace_back(tile, std::move(received));
      }
    }
    return {};
  }();
  take_back_trial();
  if (!tried) {
    staged_.encodings.clear();
    return std::unexpected(tried.error());
  }
  staged_.receivers.assign(receivers.begin(), receivers.end());
  staged_.receiver_rows = prepared.plan->receivers;
  staged_.sender_row = prepared.plan->sender;
  staged_.offset = offset;
  staged_.words = words;
  staged_.sender = sender;
  has_staged_ = true;
  return {};
}

void PhaseProgramBuilder::take_back_trial() {
  for (auto change = trial_edits_.rbegin(); change != trial_edits_.rend(); ++change) {
    TileProgramSchedule& schedule = schedules_[change->tile];
    switch (change->kind) {
      case TrialEdit::Kind::SendInserted:
        (void)schedule.senders.remove(change->index);
        break;
      case TrialEdit::Kind::EventInserted:
        (void)schedule.receive_events.remove(change->index);
        break;
      case TrialEdit::Kind::EventRemoved:
        schedule.receive_events.insert(change->index, change->removed);
        break;
    }
  }
  for (auto saved = trial_horizons_.rbegin(); saved != trial_horizons_.rend(); ++saved) {
    schedules_[saved->first].horizon = saved->second;
  }
  trial_edits_.clear();
  trial_horizons_.clear();
}

bool PhaseProgramBuilder::staged_matches(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                         const PreparedTransfer& prepared, std::uint32_t offset,
                                         std::uint32_t words) const {
  return has_staged_ && staged_.sender == sender && staged_.offset == offset && staged_.words == words &&
         std::equal(staged_.receivers.begin(), staged_.receivers.end(), receivers.begin(), receivers.end()) &&
         staged_.sender_row == prepared.plan->sender && staged_.receiver_rows == prepared.plan->receivers;
}

ExchangeResult<PhaseTransferTiming> PhaseProgramBuilder::append_transfer_at(
    std::uint16_t sender, std::span<const std::uint16_t> borrowed, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t words) {
  PhaseTransferTiming timing;
  ZEL_TRY_VOID(append_transfer_at(sender, borrowed, receivers, prepared, offset, words, timing));
  return timing;
}

ExchangeResult<void> PhaseProgramBuilder::append_transfer_at(std::uint16_t sender,
                                                             std::span<const std::uint16_t> borrowed,
                                                             std::span<const std::uint16_t> receivers,
                                                             const PreparedTransfer& prepared,
                                                             std::uint32_t offset, std::uint32_t words,
                                                             PhaseTransferTiming& timing) {
  // A staged trial made these very changes and proved their encodings: the commit makes them again and
  // installs those encodings instead of encoding later.
  const bool use_staged = staged_matches(sender, receivers, prepared, offset, words);
  has_staged_ = false;
  std::size_t position = 0;
  if (use_staged) {
    // The trial computed the windows and passed every check on the schedules as they are now, which only a
    // commit changes: its windows, end addresses and send position stand.
    begin_timing(timing, prepared, offset, offset + prepared.sender_horizon);
    for (std::size_t i = 0; i < receivers.size(); ++i) add_window(timing, windows_[i]);
    position = staged_.send_position;
  } else {
    staged_.encodings.clear();
    // The commit keeps every receiver's window for its checks and changes.
    if (windows_.size() < receivers.size()) windows_.resize(receivers.size());
    ZEL_TRY_VOID(timing_and_windows(sender, receivers, prepared, offset, words, timing,
                                    std::span(windows_.data(), receivers.size())));
    ZEL_TRY(position, check_in_place(sender, receivers, prepared, words, timing));
  }

  // Rules only the offset search applies; nothing downstream would notice a violation.
  ZEL_ENSURE(timing.send_start >= schedules_[sender].send_floor,
             "transfer sent before the sender's send floor");
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const auto& state = schedules_[receivers[i]].receive_state;
    const auto& format_start = prepared.receive_rows[i].format_start;
    ZEL_ENSURE(!state || state->paired || !format_start ||
                   std::uint64_t{offset} + *format_start >= state->pointer_end,
               "paired receive starts before the previous receive pointer ends");
  }

  for (std::size_t i = 0; i < borrowed.size(); ++i) {
    const std::uint16_t tile = borrowed[i];
    if (tile == sender || std::find(receivers.begin(), receivers.end(), tile) != receivers.end() ||
        named_before(borrowed, i)) {
      return std::unexpected(ExchangeError::duplicate_tile());
    }
    if (tile >= schedules_.size()) return std::unexpected(ExchangeError::tile(tile));
    const TileProgramSchedule& current = schedules_[tile];
    ZEL_ENSURE(
        offset >= current.send_floor && (current.senders.empty() || offset >= current.senders.back().end),
        "transfer borrows a transmit lane that is still busy");
  }
  apply_in_place(sender, borrowed, receivers, prepared, offset, timing, position);
  // Every touched tile's encoding was detached by its change or taken over by the trial, so each cell takes
  // its proved encoding. A base would only serve a tile without one; dropping it leaves the new encoding's
  // chunks to this tile alone, so that its next trial can change them in place.
  for (auto& [tile, encoded] : staged_.encodings) {
    TileProgramSchedule& schedule = schedules_[tile];
    schedule.base = nullptr;
    schedule.base_senders = 0;
    schedule.base_receives = 0;
    ZEL_ENSURE(schedule.encoding.get() == nullptr, "a changed tile has no cached encoding");
    schedule.encoding = std::move(encoded);
  }
  staged_.encodings.clear();
  return {};
}

ExchangeResult<std::size_t> PhaseProgramBuilder::check_in_place(std::uint16_t sender,
                                                                std::span<const std::uint16_t> receivers,
                                                                const PreparedTransfer& prepared,
                                                                std::uint32_t words,
                                                                const PhaseTransferTiming& timing) {
  // The checks of `prepare_transfer_at` in its order. The receive windows depend only on the receivers'
  // stream states, which inserting the send leaves alone (a loopback receive reads the sender's), so those
  // the timing computed are the windows `prepare_transfer_at` would build; any failure of theirs came first.
  ZEL_TRY(const std::size_t position, send_position(schedules_[sender], timing.send_start, timing.send_end));
  end_addresses_.resize(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t tile = receivers[i];
    if (named_before(receivers, i)) return std::unexpected(ExchangeError::duplicate_tile());
    if (tile >= schedules_.size()) return std::unexpected(ExchangeError::tile(tile));
    const auto& state = schedules_[tile].receive_state;
    ZEL_TRY(end_addresses_[i],
            receive_end_address(prepared.receive_rows[i], windows_[i], words, state ? &*state : nullptr));
  }
  return position;
}

void PhaseProgramBuilder::apply_in_place(std::uint16_t sender, std::span<const std::uint16_t> borrowed,
                                         std::span<const std::uint16_t> receivers,
                                         const PreparedTransfer& prepared, std::uint32_t offset,
                                         const PhaseTransferTiming& timing, std::size_t position) {
  // The changes of `prepare_transfer_at` and of the borrowed lanes, in their order.
  insert_send(schedules_[sender], position, prepared.plan->sender, timing.send_start, timing.send_end,
              timing.sender_horizon);
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    insert_receive(schedules_[receivers[i]], prepared.receive_rows[i], windows_[i], offset,
                   end_addresses_[i]);
  }
  for (const std::uint16_t tile : borrowed) lend_lane(schedules_[tile], timing.sender_horizon);
}

ExchangeResult<PhasePrograms> PhaseProgramBuilder::finish() const {
  PhasePrograms result;
  result.tile_event_cycles.reserve(schedules_.size());
  for (const TileProgramSchedule& schedule : schedules_) {
    result.tile_event_cycles.push_back(schedule.horizon);
    result.event_cycles = std::max(result.event_cycles, schedule.horizon);
  }
  // Tiles encode independently, side by side. The error is that of the lowest failing tile, as a walk in
  // tile order gives.
  using Program = std::optional<std::vector<std::uint32_t>>;
  auto programs = zel_platform::pool::map_indices_until(
      schedules_.size(),
      [&](std::size_t tile) -> ExchangeResult<Program> {
        const TileProgramSchedule& schedule = schedules_[tile];
        if (schedule.horizon == 0) return std::nullopt;
        ZEL_TRY(const auto encoded, schedule.encoded());
        std::vector<std::uint32_t> words = encoded->words.to_vector();
        ZEL_TRY_VOID(validate_tile_program(tile, schedule, words));
        return Program(std::move(words));
      },
      [](const ExchangeResult<Program>& program) { return !program.has_value(); });
  result.programs.reserve(programs.size());
  for (auto& program : programs) {
    ZEL_ENSURE(program.has_value(), "only a tile after a failing one goes unencoded");
    if (!*program) return std::unexpected(std::move(*program).error());
    result.programs.push_back(std::move(**program));
  }
  return result;
}

}  // namespace zel_exchange
