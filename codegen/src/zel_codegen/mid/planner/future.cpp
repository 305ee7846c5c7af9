// The future state of a branch: what it leaves the rest of the region, keyed by graph values only.
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/small_vector.hpp"

namespace zel_codegen::mid::planner {

namespace {

struct DeferredSource {
  const MidOperation* producer = nullptr;
  const operator_::DeferredOutputPlan* plan = nullptr;
  MidValueId source;
};

// What the operation offers as its deferred output: when it is an operator with an open deferred output
// whose source position lies among its inputs, that output and its source. A position outside the inputs
// means no deferred output.
std::optional<DeferredSource> deferred_source(const MidOperation& operation) {
  const operator_::OperatorPlan* plan = operation.operator_plan();
  if (plan == nullptr || !plan->deferred_output.has_value()) return std::nullopt;
  const auto position = plan->deferred_output->source_input;
  if (position >= operation.inputs.size()) return std::nullopt;
  return DeferredSource{&operation, &*plan->deferred_output, operation.inputs[position]};
}

// One live graph value the branch holds: its branch value and the deferred output of its maker, if any.
struct HeldValue {
  graph::ValueId origin;
  MidValueId value;
  std::optional<DeferredSource> producer;
};

// What the future state and the future formats of a branch both read: the live graph values it holds, in
// order. Ranking asks it of every new branch, which mostly holds a few: kept inline.
using HeldFuture = zel_platform::SmallVector<HeldValue, 16>;

HeldFuture held_future(const BeamBranch& branch, const std::set<graph::ValueId>& live) {
  HeldFuture held;
  for (const graph::ValueId v : live) {
    const auto found = branch.values.find(v);
    if (found == branch.values.end()) continue;
    const auto maker = branch.operations.last_maker(found->second, [](const MidOperation&) { return true; });
    held.push_back(HeldValue{
        v, found->second,
        maker.has_value() ? deferred_source(branch.operations[*maker]) : std::optional<DeferredSource>{}});
  }
  return held;
}

FutureBeamState beam_state_of(const BeamBranch& branch, const HeldFuture& held,
                              const RegionPlanningConstraints& constraints) {
  // Storage groups renumbered in order of first use; a branch holds few, so a sorted list in place serves.
  zel_platform::SmallVector<std::pair<MidValueId, std::uint32_t>, 16> classes;
  std::uint32_t next_class = 0;
  const auto class_of = [&](MidValueId group) {
    const auto at = std::lower_bound(classes.begin(), classes.end(), group,
                                     [](const auto& entry, MidValueId id) { return entry.first < id; });
    if (at != classes.end() && at->first == group) return at->second;
    classes.insert(at, {group, next_class});
    return next_class++;
  };
  FutureBeamState state;
  state.values.reserve(held.size());
  for (const HeldValue& entry : held) {
    const graph::ValueId v = entry.origin;
    const MidValueId m = entry.value;
    const MidValue& value = branch.state.get(m);
    const std::uint32_t storage_class = class_of(value.storage_group);
    const auto copies = constraints.allocation_copies.find(v);
    state.values.push_back(FutureValueState{
        v, value.tensor_type, branch.state.automatic_inputs.contains(m), branch.state.parameters.contains(m),
        copies != constraints.allocation_copies.end() ? copies->second : 1u, storage_class});
  }
  // After every held value: the sources' storage classes continue the numbering.
  for (const HeldValue& entry : held) {
    if (!entry.producer.has_value()) continue;
    const DeferredSource& deferred = *entry.producer;
    const MidValue& source = branch.state.get(deferred.source);
    state.deferred.push_back(FutureDeferredState{
        entry.origin, source.tensor_type, branch.state.automatic_inputs.contains(deferred.source),
        branch.state.parameters.contains(deferred.source), class_of(source.storage_group),
        deferred.plan->transform, deferred.plan->unfused_cycles, branch.operations.claims(entry.value)});
  }
  state.equal_formats_satisfied.reserve(constraints.equal_formats.size());
  for (const auto& [a, b] : constraints.equal_formats) {
    const auto first = branch.values.find(a);
    const auto second = branch.values.find(b);
    const bool satisfied = first != branch.values.end() && second != branch.values.end() &&
                           branch.state.get(first->second).tensor_type.format ==
                               branch.state.get(second->second).tensor_type.format;
    state.equal_formats_satisfied.emplace_back(a, b, satisfied);
  }
  return state;
}

template <class Entries>
Entries formats_of(const BeamBranch& branch, const HeldFuture& held) {
  Entries entries;
  entries.reserve(2 * held.size());
  for (const HeldValue& entry : held) {
    entries.push_back(
        FutureFormatEntry{entry.origin, FutureFormatRole::Value, &branch.state.get(entry.value)});
    if (entry.producer.has_value()) {
      entries.push_back(FutureFormatEntry{entry.origin, FutureFormatRole::DeferredSource,
                                          &branch.state.get(entry.producer->source)});
    }
  }
  return entries;
}

}  // namespace

FutureBeamState future_beam_state(const BeamBranch& branch, const std::set<graph::ValueId>& live,
                                  const RegionPlanningConstraints& constraints) {
  return beam_state_of(branch, held_future(branch, live), constraints);
}

std::vector<FutureFormatEntry> future_formats(const BeamBranch& branch,
                                              const std::set<graph::ValueId>& live) {
  return formats_of<std::vector<FutureFormatEntry>>(branch, held_future(branch, live));
}

FutureOutlook future_outlook(const BeamBranch& branch, const std::set<graph::ValueId>& live,
                             const RegionPlanningConstraints& constraints) {
  const HeldFuture held = held_future(branch, live);
  return FutureOutlook{beam_state_of(branch, held, constraints),
                       formats_of<decltype(FutureOutlook::formats)>(branch, held)};
}

void for_each_future_format(
    const FutureBeamState& state,
    const std::function<void(graph::ValueId, FutureFormatRole, const layout::TensorFormat&)>& visit) {
  // The deferred sources follow the held values in the same order, one at most per value.
  auto deferred = state.deferred.begin();
  for (const FutureValueState& value : state.values) {
    visit(value.origin, FutureFormatRole::Value, value.tensor_type.format);
    if (deferred != state.deferred.end() && deferred->origin == value.origin) {
      visit(deferred->origin, FutureFormatRole::DeferredSource, deferred->source_type.format);
      ++deferred;
    }
  }
}

namespace {

// Exchange and copies move whole 32-bit words, so a tile's share of a tensor takes whole words.
constexpr std::uint64_t kFloorGranule = 4;

// The automatic inputs of the branch that no operation reads, in id order.
std::vector<MidValueId> unread_automatic_inputs(const BeamBranch& branch) {
  std::vector<MidValueId> open(branch.state.automatic_inputs.begin(), branch.state.automatic_inputs.end());
  if (open.empty()) return open;
  std::vector<bool> read(open.size(), false);
  // Each input's place among them, by id from the first one: every estimate walks every read of its branch,
  // which outnumber the inputs many times.
  constexpr std::size_t kNotOpen = std::numeric_limits<std::size_t>::max();
  const std::size_t first = open.front().index();
  std::vector<std::size_t> place(open.back().index() - first + 1, kNotOpen);
  for (std::size_t i = 0; i < open.size(); ++i) place[open[i].index() - first] = i;
  const auto mark = [&](MidValueId id) {
    if (id.index() < first || id.index() - first >= place.size()) return;
    if (const std::size_t at = place[id.index() - first]; at != kNotOpen) read[at] = true;
  };
  for (const MidOperation& operation : branch.operations) {
    for (const MidValueId id : operation.inputs) mark(id);
    if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
      for (const auto& sequence : repeat->repeat->iterated_inputs) {
        for (const MidValueId id : sequence) mark(id);
      }
    }
  }
  std::vector<MidValueId> unread;
  for (std::size_t i = 0; i < open.size(); ++i) {
    if (!read[i]) unread.push_back(open[i]);
  }
  return unread;
}

}  // namespace

std::uint64_t open_layout_floor(const layout::TensorType& type) {
  const auto elements = type.shape.element_count();
  if (!elements.has_value()) return UINT64_MAX;
  const std::uint64_t bytes =
      zel_platform::saturating_mul<std::uint64_t>(*elements, type.format.precision.element_size());
  const std::uint64_t tiles = std::max<std::uint64_t>(type.format.layout.tiling.tile_count, 1);
  const std::uint64_t share = zel_platform::div_ceil(bytes, tiles);
  return zel_platform::saturating_mul(zel_platform::div_ceil(share, kFloorGranule), kFloorGranule);
}

std::span<const MidValue> values_as_foreseen(const BeamBranch& branch, std::span<const MidValueId> read_later,
                                             std::vector<MidValue>& scratch) {
  std::vector<MidValueId> unread = unread_automatic_inputs(branch);
  // An input that no later operation reads keeps its placeholder: no reader is left to choose another.
  std::erase_if(unread,
                [&](MidValueId id) { return !std::binary_search(read_later.begin(), read_later.end(), id); });
  if (unread.empty()) return branch.state.values.view(scratch);
  // Every input of the region stays resident from the start, so an input that a later operation reads
  // counts at every step; the question is how much. The placeholder layout cuts the second-to-last axis over
  // every tile, which heaps a matrix of fewer rows than tiles, and every normalisation vector, on the first
  // tiles (about twice an even share for the weights of a model); but a reader may lay the input out over
  // all of them, and the filter must not refuse a branch for storage that no plan needs. One copy spread
  // evenly is the least any layout holds, so it is what the estimate sees: one row of a tile's share on each
  // tile (the stand-in is read by no operation; only its size counts). An input of fixed format is not
  // automatic and keeps its layout, which fixes its size per tile.
  scratch.assign(branch.state.values.begin(), branch.state.values.end());
  for (const MidValueId id : unread) {
    layout::TensorType& type = scratch[id.index()].tensor_type;
    const std::uint64_t share = open_layout_floor(type);
    const std::uint64_t size = std::max<std::uint64_t>(type.format.precision.element_size(), 1);
    const std::uint64_t row = zel_platform::div_ceil(share, size);
    const std::uint16_t tiles = std::max<std::uint16_t>(type.format.layout.tiling.tile_count, 1);
    if (row == 0 || row > UINT32_MAX) continue;
    type.shape = graph::TensorShape{tiles, static_cast<std::uint32_t>(row)};
    type.format.layout = default_automatic_layout(tiles, 2);
  }
  return scratch;
}

}  // namespace zel_codegen::mid::planner
