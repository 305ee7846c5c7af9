/*
 * Builds the per-tile profile that goes with a tile's finalized steps, and writes into those steps
 * the addresses where their start and end samples go. instrument_profile is the entry point: a
 * tile within the graph's tile count is handled by instrument_active_steps, which walks work and
 * steps in parallel, folds runs of similar work into one entry and recurses into repeat bodies,
 * while a tile beyond that count gets one idle entry per step. Slot numbers come from the length
 * of the profile built so far, so a sample address has to be written before its entry is appended.
 * Work lists and steps must match in length and kind, and a mismatch is returned as a
 * PackageBuildError.
 */
#include "zel_codegen/package/profile.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "zel_codegen/package/profile_work.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/overloaded.hpp"
#include "zel_platform/target.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::package::profile {

namespace {

using low::TileWorkRef;
using low::graph::WorkProvenance;
using zel_package::ProfileMetadata;
using zel_package::ProfileStep;

std::unexpected<PackageBuildError> invalid(std::string_view message) {
  return std::unexpected(PackageBuildError::invalid(std::string(message)));
}

// The address of slot `slot` of the table at `base`.
std::expected<std::uint32_t, PackageBuildError> slot_address(std::size_t slot, std::uint32_t base) {
  const auto number = zel_platform::checked_narrow<std::uint32_t>(slot);
  if (!number) return std::unexpected(PackageBuildError::integer());
  if (*number > zel_platform::ZEL21_MAX_ADDRESS_WORDS) return invalid("profile address overflow");
  const auto address = zel_platform::checked_add<std::uint32_t>(base, *number * 4u);
  if (!address) return invalid("profile address overflow");
  return *address;
}

// The field keeps its former value when the address can't be formed, and the error is passed on to
// the caller.
std::expected<void, PackageBuildError> write_slot(std::optional<std::uint32_t>& field, std::size_t slot,
                                                  std::uint32_t base) {
  const auto address = slot_address(slot, base);
  if (!address) return std::unexpected(address.error());
  field = *address;
  return {};
}

// Profile entries store 32-bit positions, so a larger one is reported as an integer error instead
// of being truncated.
std::expected<std::uint32_t, PackageBuildError> position_u32(std::size_t position) {
  const auto number = zel_platform::checked_narrow<std::uint32_t>(position);
  if (!number) return std::unexpected(PackageBuildError::integer());
  return *number;
}

std::string operation_name(std::uint32_t operation) {
  return fmt::format("operation.{}", operation);
}

// The switch has no default, which lets a compiler warn when an enumerator is added without a
// mapping here. Reaching the end means the value was outside the enumeration.
zel_package::ProfileActivityKind activity_kind(exchange::ExchangeActivityKind kind) {
  switch (kind) {
    case exchange::ExchangeActivityKind::Send:
      return zel_package::ProfileActivityKind::Send;
    case exchange::ExchangeActivityKind::Receive:
      return zel_package::ProfileActivityKind::Receive;
    case exchange::ExchangeActivityKind::PartnerBusy:
      return zel_package::ProfileActivityKind::PartnerBusy;
  }
  zel_platform::unreachable("exchange activity kind out of range");
}

// Null for local copies, exchanges and checkpoints. The search in instrument_active_steps relies
// on that null to step over them until it meets a kernel or a repeat.
const WorkProvenance* owner_provenance(const TileWorkRef& work) {
  if (const auto* kernel = work.get_if<TileWorkRef::Kernel>()) return &kernel->run.provenance();
  if (const auto* repeat = work.get_if<TileWorkRef::Repeat>()) return &repeat->run.provenance;
  return nullptr;
}

// Whether two steps are calls of one symbol with the same arguments.
bool repeated_call(const TileStep& previous, const TileStep& next) {
  const auto* first = std::get_if<TileStep::Compute>(&previous.value);
  const auto* second = std::get_if<TileStep::Compute>(&next.value);
  return first != nullptr && second != nullptr && first->step.symbol == second->step.symbol &&
         first->step.arguments == second->step.arguments;
}

// Arguments 4 and 9 give "[4, 9]", and an empty list gives "[]".
std::string argument_list(const std::vector<std::uint32_t>& arguments) {
  return fmt::format("[{}]", fmt::join(arguments, ", "));
}

// Room for the metadata of most steps: a kernel step's reason, value, kernel, output size, two inputs' sizes,
// work estimate, invocations and arguments.
constexpr std::size_t USUAL_METADATA = 13;

// Appends `step` to the tile's profile with its metadata at its final size. The profiles of every tile stay
// until the program is packaged and take most of the finishing work's memory; lists left at the capacity
// that doubling gave them waste a quarter of it, which a model-sized program pays in fresh pages.
void append_step(std::vector<ProfileStep>& profile, ProfileStep step) {
  step.metadata.shrink_to_fit();
  profile.push_back(std::move(step));
}

}  // namespace

// Copies match on byte count and pattern, kernels on kernel and provenance; repeats, exchanges and
// checkpoints don't merge, not even with their own kind. profile_step_count and
// instrument_active_steps both use this test, and the number of entries counted agrees with the
// number appended because they share it.
bool profile_work_can_merge(const TileWorkRef& previous, const TileWorkRef& next) {
  if (const auto* first = previous.get_if<TileWorkRef::LocalCopy>()) {
    const auto* second = next.get_if<TileWorkRef::LocalCopy>();
    return second != nullptr && first->copy.bytes == second->copy.bytes &&
           first->copy.pattern == second->copy.pattern;
  }
  if (const auto* first = previous.get_if<TileWorkRef::Kernel>()) {
    const auto* second = next.get_if<TileWorkRef::Kernel>();
    return second != nullptr && first->run.kernel() == second->run.kernel() &&
           first->run.provenance() == second->run.provenance();
  }
  return false;
}

// Counts the entries instrument_active_steps appends for the same list, by the same merging and
// the same descent into repeat bodies. Two mergeable kernels, an exchange, and a repeat of count 4
// whose body yields 2 entries give 1 + 1 + (2 + 1) = 5. The end sample of the last step takes one
// slot more than this count.
std::size_t profile_step_count(const low::LowProgram& program, const low::TileWorkList& works) {
  std::size_t count = 0;
  std::optional<TileWorkRef> previous;
  for (const TileWorkRef& work : program.work(works)) {
    if (previous && profile_work_can_merge(*previous, work)) {
      // Part of the previous work's group.
    } else if (const auto* repeat = work.get_if<TileWorkRef::Repeat>()) {
      // A repeat adds its body's entries once, whatever its count, plus one remainder entry when
      // it runs more than once. The repeat itself adds nothing else.
      count += profile_step_count(program, repeat->run.body) + (repeat->run.count > 1 ? 1 : 0);
    } else {
      ++count;
    }
    previous.emplace(work);
  }
  return count;
}

// The first tile's list stands in for the tiles that have none of their own. A null list is passed
// when the program has no tiles, since front() on an empty vector is undefined.
std::vector<TileWorkRef> inactive_profile_work(const low::LowProgram& program) {
  return low::profiled_work(program, program.tiles.empty() ? nullptr : &program.tiles.front());
}

// Fills the part of an entry that comes from provenance. "reason" has to stay the first metadata
// item, because callers replace it through metadata.front() with "LocalCopy", "ExchangeBarrier" or
// "InactiveTile". The name and the "value" item are set when the provenance carries an operation
// or a value.
std::expected<ProfileStep, PackageBuildError> profile_description(std::size_t index, std::uint32_t source,
                                                                  const WorkProvenance& provenance,
                                                                  std::uint8_t kind, std::string label) {
  const auto number = position_u32(index);
  if (!number) return std::unexpected(number.error());
  ProfileStep step;
  step.metadata.reserve(USUAL_METADATA);
  step.metadata.push_back({"reason", zel_platform::debug_string(provenance.reason)});
  if (provenance.value) step.metadata.push_back({"value", fmt::format("{}", provenance.value->value)});
  if (provenance.operation) step.name = operation_name(provenance.operation->value);
  step.label = std::move(label);
  step.index = *number;
  step.source = source;
  step.kind = kind;
  return step;
}

// Describes one step by visiting its work and checking that the finalized step is of the matching
// kind. The position is the step's place in its own list; instrument_active_steps later replaces
// the index with the entry's place in the profile, while the source set here remains.
std::expected<ProfileStep, PackageBuildError> profile_step(
    const low::LowProgram& program, std::span<const exchange::PhysicalExchangePhase> phases,
    std::uint16_t tile, std::size_t position, const TileWorkRef& work, const TileStep& step,
    const WorkProvenance* copy_provenance) {
  const auto mismatch = [] { return invalid("tile profile work kind does not match finalized step"); };
  const auto index = position_u32(position);
  if (!index) return std::unexpected(index.error());
  return std::visit(
      zel_platform::Overloaded{
          [&](const TileWorkRef::LocalCopy& copy) -> std::expected<ProfileStep, PackageBuildError> {
            const auto* compute = std::get_if<TileStep::Compute>(&step.value);
            if (compute == nullptr) return mismatch();
            ProfileStep profile;
            // With an owner, a copy takes over the operation name and value of the kernel or
            // repeat that follows it, but its reason is replaced so that it still reads as a copy.
            // Without one, it gets a bare entry with no operation name.
            if (copy_provenance != nullptr) {
              auto described =
                  profile_description(position, *index, *copy_provenance, KIND_COMPUTE, compute->step.symbol);
              if (!described) return described;
              profile = std::move(*described);
              profile.metadata.front().value = "LocalCopy";
            } else {
              profile.label = compute->step.symbol;
              profile.metadata.push_back({"reason", "LocalCopy"});
              profile.index = *index;
              profile.source = *index;
              profile.kind = KIND_COMPUTE;
            }
            profile.metadata.push_back({"bytes", fmt::format("{}", copy.copy.bytes)});
            profile.metadata.push_back({"pattern", zel_platform::debug_string(copy.copy.pattern)});
            return profile;
          },
          [&](const TileWorkRef::Kernel& kernel) -> std::expected<ProfileStep, PackageBuildError> {
            const auto* compute = std::get_if<TileStep::Compute>(&step.value);
            if (compute == nullptr) return mismatch();
            auto profile = profile_description(position, *index, kernel.run.provenance(), KIND_COMPUTE,
                                               compute->step.symbol);
            if (!profile) return profile;
            profile->metadata.push_back({"kernelSpec", zel_platform::debug_string(kernel.run.kernel())});
            profile->metadata.push_back(
                {"outputElements",
                 fmt::format("{}", profile_work::view_elements(kernel.run.output.extents,
                                                               profile_work::ElementBound::Logical))});
            // The views of one operand are summed into a single item, so views of 12 and 8
            // elements as operand 0 give "input0Elements" of "20". The addition saturates, so a
            // huge total stays at the 64-bit maximum instead of wrapping to a small number.
            for (std::size_t operand = 0; operand < kernel.run.inputs.size(); ++operand) {
              std::uint64_t elements = 0;
              for (const low::graph::ShardViewRef view : kernel.run.inputs[operand].views)
                elements = zel_platform::saturating_add<std::uint64_t>(
                    elements, profile_work::view_elements(view.extents, profile_work::ElementBound::Logical));
              profile->metadata.push_back(
                  {fmt::format("input{}Elements", operand), fmt::format("{}", elements)});
            }
            return profile;
          },
          [&](const TileWorkRef::Checkpoint& checkpoint) -> std::expected<ProfileStep, PackageBuildError> {
            if (!std::holds_alternative<TileStep::Checkpoint>(step.value)) return mismatch();
            ProfileStep profile;
            profile.name = operation_name(checkpoint.operation.value);
            profile.label = "diagnostic-checkpoint";
            profile.index = *index;
            profile.source = *index;
            profile.kind = KIND_SYNC;
            return profile;
          },
          [&](const TileWorkRef::Exchange& exchange) -> std::expected<ProfileStep, PackageBuildError> {
            const auto* exchange_step = std::get_if<TileStep::Exchange>(&step.value);
            if (exchange_step == nullptr) return mismatch();
            const std::size_t phase = exchange.phase.index();
            const WorkProvenance& provenance = program.graph().exchange_phase(exchange.phase).provenance;
            // The source is built from the phase and not from the step position, so entries for
            // one phase carry the same source on different tiles. The idle branch of
            // instrument_profile builds it the same way.
            const std::uint32_t source = EXCHANGE_SOURCE | exchange.phase.value;
            // A tile that takes no active part in the phase gets a sync entry. This returns before
            // the physical phase is looked up, so such a step needs no activity record.
            if (!exchange_step->step.active) {
              auto profile = profile_description(position, source, provenance, KIND_SYNC, "sync");
              if (profile) profile->metadata.front().value = "ExchangeBarrier";
              return profile;
            }
            auto profile = profile_description(position, source, provenance, KIND_EXCHANGE, "exchange");
            if (!profile) return profile;
            if (phase >= phases.size()) return invalid("profile exchange phase is missing");
            const exchange::PhysicalExchangePhase& physical = phases[phase];
            if (tile >= physical.activities.size()) return invalid("profile exchange tile is missing");
            profile->exchange_activities.reserve(physical.activities[tile].size());
            for (const exchange::ExchangeActivity& activity : physical.activities[tile]) {
              profile->exchange_activities.push_back({.start_cycle = activity.start_cycle,
                                                      .end_cycle = activity.end_cycle,
                                                      .fanout = activity.fanout,
                                                      .kind = activity_kind(activity.kind),
                                                      .paired = activity.paired});
            }
            // This is the figure for the whole physical phase, not a sum over this tile's
            // activities.
            profile->exchange_cycles = physical.event_cycles;
            return profile;
          },
          [&](const TileWorkRef::Repeat&) -> std::expected<ProfileStep, PackageBuildError> {
            return mismatch();
          },
      },
      work.value);
}

// Appends to a profile shared by the whole tile, so slot and entry numbers run on through nested
// bodies while positions restart at 0 in each list. If an error is returned, steps handled before
// it keep the sample addresses already written.
std::expected<void, PackageBuildError> instrument_active_steps(
    const low::LowProgram& program, std::span<const exchange::PhysicalExchangePhase> phases,
    std::uint16_t tile, const low::TileWorkList& works, std::span<TileStep> steps, std::uint32_t base,
    std::vector<ProfileStep>& profile) {
  // The walk below indexes both lists with one position, so unequal lengths must be rejected
  // first. For a tile's outermost list, instrument_profile has already made this check with its
  // own message.
  if (works.work.size() != steps.size()) return invalid("repeat profile work does not match finalized steps");
  const auto resolved = program.work(works);
  // The position of the next kernel or repeat at or after a local copy, found once per stretch of copies.
  std::size_t owner = 0;
  const WorkProvenance* owner_found = nullptr;
  for (std::size_t position = 0; position < steps.size(); ++position) {
    const TileWorkRef work = resolved[position];
    TileStep& step = steps[position];
    if (const auto* repeat = work.get_if<TileWorkRef::Repeat>();
        repeat != nullptr && std::holds_alternative<TileStep::Repeat>(step.value)) {
      auto& body = std::get<TileStep::Repeat>(step.value).body;
      const std::size_t start = profile.size();
      // The body is instrumented once, whatever the repeat count, and its entries land directly
      // after those already in the profile.
      if (auto done = instrument_active_steps(program, phases, tile, repeat->run.body, body, base, profile);
          !done)
        return done;
      std::uint32_t group = 0;
      // The group number is one above the highest among entries that precede this repeat: a repeat
      // that opens the profile gets 1, and a second one after it gets 2. Entries of a nested
      // repeat were numbered by the inner call and are renumbered here, so the outermost repeat's
      // number is the one that stays.
      for (std::size_t earlier = 0; earlier < start; ++earlier)
        group = std::max(group, profile[earlier].repeat_group);
      group = zel_platform::saturating_add<std::uint32_t>(group, 1);
      for (std::size_t added = start; added < profile.size(); ++added) profile[added].repeat_group = group;
      // Iterations after the first share one entry: a count of 4 gives "iterations" of "3". If the
      // body filled entries 5 and 6, its last step's end sample goes to slot 7, which is also the
      // remainder's entry number, and the next step starts at slot 8. The remainder is added after
      // the group loop, so it isn't given this repeat's group number.
      if (repeat->run.count >= 2) {
        const auto source = position_u32(position);
        if (!source) return std::unexpected(source.error());
        auto remainder = profile_description(profile.size(), *source, repeat->run.provenance, KIND_COMPUTE,
                                             "repeat-remainder");
        if (!remainder) return std::unexpected(remainder.error());
        remainder->metadata.push_back({"iterations", fmt::format("{}", repeat->run.count - 1)});
        append_step(profile, std::move(*remainder));
      }
      // The repeat step gets no entry or start sample of its own; its body and remainder stand for
      // it.
      continue;
    }
    // Later members of a run are covered by the entry made for its first member, so they get
    // neither an entry nor a start sample.
    if (position > 0 && profile_work_can_merge(resolved[position - 1], work)) continue;

    const WorkProvenance* copy_provenance = nullptr;
    if (work.is<TileWorkRef::LocalCopy>()) {
      // While owner is beyond the current position, the earlier search still holds, since nothing
      // between the two owns copies. With copies at 0, 1 and 3, an exchange at 2 and a kernel at
      // 4, the search at 0 finds 4 and the copies at 1 and 3 reuse it. A search that finds nothing
      // leaves owner at the end of the list with a null result, so it isn't repeated for later
      // copies.
      if (owner <= position) {
        owner = position + 1;
        owner_found = nullptr;
        for (; owner < steps.size(); ++owner) {
          owner_found = owner_provenance(resolved[owner]);
          if (owner_found != nullptr) break;
        }
      }
      copy_provenance = owner_found;
    }
    // The slot number is the index the coming entry will have, so this has to run before
    // append_step makes the profile longer.
    if (auto written = write_slot(step.start_sample(), profile.size(), base); !written) return written;
    auto described = profile_step(program, phases, tile, position, work, step, copy_provenance);
    if (!described) return std::unexpected(described.error());
    std::size_t length = 1;
    // Measures the run by comparing later works with its first member, while the skip above
    // compares neighbours. The two agree because merging is an equality test on the same fields.
    while (position + length < steps.size() && profile_work_can_merge(work, resolved[position + length]))
      ++length;
    profile_work::append_work_estimate_over(described->metadata,
                                            resolved | std::views::drop(position) | std::views::take(length));
    described->metadata.push_back({"invocations", fmt::format("{}", length)});
    if (const auto* compute = std::get_if<TileStep::Compute>(&step.value)) {
      // Neighbouring calls are compared pair by pair, so a run of one is reported as uniform. The
      // arguments listed are those of the first call, and they describe the whole run when this is
      // true.
      bool uniform = true;
      for (std::size_t next = position + 1; next < position + length; ++next)
        uniform = uniform && repeated_call(steps[next - 1], steps[next]);
      described->metadata.push_back({"uniformInvocations", uniform ? "true" : "false"});
      described->metadata.push_back({"arguments", argument_list(compute->step.arguments)});
    }
    const auto index = position_u32(profile.size());
    if (!index) return std::unexpected(index.error());
    // Merged runs and repeat bodies make entry numbers drift from step positions. If steps 0 and 1
    // merge, step 2 becomes entry 1, and a kernel there keeps 2 as its source.
    described->index = *index;
    append_step(profile, std::move(*described));
  }
  // The closing sample goes one slot past the last entry, so a profile of 5 entries uses slots 0
  // to 5. In a repeat body, that slot is the one where the following entry starts. An empty list
  // writes nothing.
  if (!steps.empty()) return write_slot(steps.back().end_sample(), profile.size(), base);
  return {};
}

// Takes the finalized steps by reference, because the sample addresses are stored in them while
// the entries are returned. The passthrough value is carried into the result unchanged.
std::expected<TileProfile, PackageBuildError> instrument_profile(
    const low::LowProgram& program, std::span<const exchange::PhysicalExchangePhase> phases,
    std::uint16_t tile, std::uint32_t passthrough, std::vector<TileStep>& steps, std::uint32_t base) {
  TileProfile result{.steps = {}, .passthrough = passthrough};
  std::vector<ProfileStep>& profile = result.steps;
  // The step count is just a first guess at the size: merging can make the profile shorter, and
  // repeat bodies can make it longer.
  profile.reserve(steps.size());
  if (tile < program.graph().tile_count) {
    ZEL_ENSURE(tile < program.tiles.size(), "an active tile has no work list");
    const low::TileWorkList& works = program.tiles[tile];
    if (works.work.size() != steps.size()) return invalid("tile profile work does not match finalized steps");
    if (auto done = instrument_active_steps(program, phases, tile, works, steps, base, profile); !done)
      return std::unexpected(done.error());
  } else {
    const std::vector<TileWorkRef> works = inactive_profile_work(program);
    if (works.size() != steps.size()) return invalid("inactive tile profile does not match finalized steps");
    // Idle tiles get one entry per step, with no merging and no descent into repeat bodies, so
    // here the step position serves as both slot number and entry index.
    for (std::size_t position = 0; position < steps.size(); ++position) {
      const TileWorkRef& work = works[position];
      TileStep& step = steps[position];
      const auto index = position_u32(position);
      if (!index) return std::unexpected(index.error());
      // Starts out as the error, and a matching pair of work and step replaces it below. A kernel,
      // a local copy or a pair of different kinds therefore fails without a branch of its own.
      std::expected<ProfileStep, PackageBuildError> described =
          invalid("inactive tile contains executable work");
      if (const auto* checkpoint = work.get_if<TileWorkRef::Checkpoint>();
          checkpoint != nullptr && std::holds_alternative<TileStep::Checkpoint>(step.value)) {
        ProfileStep idle;
        idle.name = operation_name(checkpoint->operation.value);
        idle.label = "diagnostic-checkpoint";
        idle.index = *index;
        idle.source = *index;
        idle.kind = KIND_INACTIVE;
        described = std::move(idle);
      } else if (const auto* repeat = work.get_if<TileWorkRef::Repeat>();
                 repeat != nullptr && std::holds_alternative<TileStep::Repeat>(step.value)) {
        described = profile_description(position, *index, repeat->run.provenance, KIND_INACTIVE, "idle");
      } else if (const auto* exchange = work.get_if<TileWorkRef::Exchange>();
                 exchange != nullptr && std::holds_alternative<TileStep::Exchange>(step.value)) {
        described = profile_description(position, EXCHANGE_SOURCE | exchange->phase.value,
                                        program.graph().exchange_phase(exchange->phase).provenance,
                                        KIND_INACTIVE, "idle");
      }
      if (!described) return std::unexpected(described.error());
      // Checkpoint entries are built above without metadata, so front() on them would be
      // undefined. The others come from profile_description, whose first item is the reason.
      if (!work.is<TileWorkRef::Checkpoint>()) described->metadata.front().value = "InactiveTile";
      if (auto written = write_slot(step.start_sample(), position, base); !written)
        return std::unexpected(written.error());
      append_step(profile, std::move(*described));
    }
    if (!steps.empty()) {
      // Closes the last idle entry at the slot numbered by the step count, the same layout that
      // active tiles use.
      if (auto written = write_slot(steps.back().end_sample(), profile.size(), base); !written)
        return std::unexpected(written.error());
    }
  }
  return result;
}

}  // namespace zel_codegen::package::profile
