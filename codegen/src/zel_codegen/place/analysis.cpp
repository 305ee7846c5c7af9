// The analyses before allocation: alias groups, iterated repeat groups, requirements and lifetimes, merged
// per alias group.
#include <algorithm>
#include <optional>
#include <vector>

#include "zel_codegen/low/copy.hpp"
#include "zel_codegen/place/detail.hpp"
#include "zel_codegen/place/mod.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::place {

using low::LowProgram;
using low::TileWork;
using low::TileWorkList;
using low::TileWorkRef;
using low::graph::BlockValueId;
using low::graph::TileGraph;
using mid::layout::MemoryClass;

namespace {

using low::RepeatRun;
using low::graph::BlockValue;
using low::graph::ShardDefinition;
using low::graph::ShardView;
using low::graph::ShardViewRef;
using zel_platform::checked_add;
using zel_platform::checked_align_up;

using detail::fail;
using detail::memory_class_of;

template <class T>
T& at(std::vector<T>& table, BlockValueId id) {
  ZEL_ENSURE(id.index() < table.size(), "shard id outside the shard table");
  return table[id.index()];
}

// Checks that both shards exist and lie on one tile; `first` is checked first.
std::expected<void, PlacementError> check_pair(const TileGraph& graph, BlockValueId first,
                                               BlockValueId second) {
  const std::size_t count = graph.shards.size();
  if (first.index() >= count) return fail(PlacementError::InvalidAlias{first.value});
  if (second.index() >= count) return fail(PlacementError::InvalidAlias{second.value});
  if (graph.shards[first.index()].tile != graph.shards[second.index()].tile) {
    return fail(PlacementError::IncompatibleAlias{});
  }
  return {};
}

std::expected<void, PlacementError> unite_checked(const TileGraph& graph, zel_platform::DisjointSets& sets,
                                                  BlockValueId first, BlockValueId second) {
  ZEL_TRY_VOID(check_pair(graph, first, second));
  sets.unite(first.value, second.value);
  return {};
}

void raise(Requirement& requirement, std::uint32_t alignment, std::uint32_t tail_bytes) {
  requirement.alignment = std::max(requirement.alignment, alignment);
  requirement.tail_bytes = std::max(requirement.tail_bytes, tail_bytes);
}

// Calls `visit(id)` for every shard id a repeat run's bindings name.
template <class Visit>
void for_each_binding_shard(const RepeatRun& run, Visit&& visit) {
  for (const auto& carried : run.carried) {
    visit(carried.initial);
    visit(carried.argument);
    visit(carried.yielded);
    visit(carried.result);
  }
  for (const auto& invariant : run.invariants) {
    visit(invariant.input);
    visit(invariant.argument);
  }
  for (const auto& iterated : run.iterated) {
    for (const BlockValueId input : iterated.inputs) visit(input);
    visit(iterated.argument);
  }
}

}  // namespace

void Lifetime::touch(std::uint32_t step) noexcept {
  if (!touched) {
    *this = {step, step, true};
  } else {
    first = std::min(first, step);
    last = std::max(last, step);
  }
}

// ---- Alias sets and repeat constraints ----

std::expected<zel_platform::DisjointSets, PlacementError> alias_sets(const TileGraph& graph) {
  zel_platform::DisjointSets sets(graph.shards.size());
  for (std::size_t index = 0; index < graph.shards.size(); ++index) {
    const BlockValue& shard = graph.shards[index];
    std::optional<BlockValueId> target;
    if (const auto* alias = shard.definition.get_if<ShardDefinition::Alias>()) target = alias->shard;
    if (const auto* alias = shard.definition.get_if<ShardDefinition::WritableAlias>()) target = alias->shard;
    if (!target) continue;
    // The shard's own id is its position; a record that says otherwise names an invalid shard.
    ZEL_TRY_VOID(unite_checked(graph, sets, shard.id, *target));
  }
  return sets;
}

std::expected<void, PlacementError> collect_repeat_constraints(const LowProgram& program,
                                                               const TileWorkList& work_list,
                                                               zel_platform::DisjointSets& sets,
                                                               std::vector<IteratedGroup>& groups) {
  const TileGraph& graph = program.graph();
  for (const TileWorkRef& work : program.work(work_list)) {
    const auto* repeat = work.get_if<TileWorkRef::Repeat>();
    if (!repeat) continue;
    const RepeatRun& run = repeat->run;
    for (const auto& carried : run.carried) {
      ZEL_TRY_VOID(unite_checked(graph, sets, carried.initial, carried.argument));
      ZEL_TRY_VOID(unite_checked(graph, sets, carried.initial, carried.yielded));
      ZEL_TRY_VOID(unite_checked(graph, sets, carried.initial, carried.result));
    }
    for (const auto& invariant : run.invariants) {
      ZEL_TRY_VOID(unite_checked(graph, sets, invariant.input, invariant.argument));
    }
    for (const auto& iterated : run.iterated) {
      if (iterated.inputs.empty()) return fail(PlacementError::IteratedStride{});
      const BlockValueId first = iterated.inputs.front();
      ZEL_TRY_VOID(check_pair(graph, first, iterated.argument));
      // Every block is placed by the arena of the run's tile in the first block's memory class, so every
      // block must exist and lie there; this is checked before anything is united.
      const BlockValue& first_shard = graph.shards[first.index()];
      if (first_shard.tile != work_list.tile) return fail(PlacementError::IncompatibleAlias{});
      for (const BlockValueId input : iterated.inputs) {
        if (input.index() >= graph.shards.size()) return fail(PlacementError::InvalidAlias{input.value});
        const BlockValue& shard = graph.shards[input.index()];
        if (shard.tile != first_shard.tile || memory_class_of(shard) != memory_class_of(first_shard)) {
          return fail(PlacementError::IncompatibleAlias{});
        }
      }
      sets.unite(first.value, iterated.argument.value);
      groups.push_back({iterated.inputs, iterated.stride_bytes, iterated.alignment, work_list.tile});
    }
    ZEL_TRY_VOID(collect_repeat_constraints(program, run.body, sets, groups));
  }
  return {};
}

// ---- Requirements ----

void collect_requirements(const LowProgram& program, const TileWorkList& work_list,
                          std::vector<Requirement>& requirements) {
  for (const TileWorkRef& work : program.work(work_list)) {
    if (const auto* copy = work.get_if<TileWorkRef::LocalCopy>()) {
      raise(at(requirements, copy->copy.source), 8, 0);
      raise(at(requirements, copy->copy.destination), 8, 0);
    } else if (const auto* kernel = work.get_if<TileWorkRef::Kernel>()) {
      const low::graph::KernelRunRef run = kernel->run;
      const auto& kernel_requirements = run.requirements();
      for (const auto& group : kernel_requirements.distinct_elements) {
        for (const auto& operand : group) {
          if (const auto* input = operand.get_if<mid::operator_::MemoryOperand::Input>()) {
            if (input->index >= run.inputs.size()) continue;
            for (const low::graph::ShardViewRef view : run.inputs[input->index].views)
              at(requirements, view.shard).separated = true;
          } else {
            at(requirements, run.output.shard).separated = true;
          }
        }
      }
      const std::size_t accessed = std::min(kernel_requirements.inputs.size(), run.inputs.size());
      for (std::size_t index = 0; index < accessed; ++index) {
        const auto& access = kernel_requirements.inputs[index];
        for (const low::graph::ShardViewRef view : run.inputs[index].views) {
          raise(at(requirements, view.shard), access.alignment, access.access_tail_bytes);
        }
      }
      raise(at(requirements, run.output.shard), kernel_requirements.output.alignment,
            kernel_requirements.output.access_tail_bytes);
    } else if (const auto* repeat = work.get_if<TileWorkRef::Repeat>()) {
      collect_requirements(program, repeat->run.body, requirements);
    }
  }
}

namespace {

// Calls `visit(source, destination)` for every destination of an exchange that lies on its source's tile.
template <class Visit>
void for_each_tile_local_transfer(const TileGraph& graph, Visit&& visit) {
  for (const auto& phase : graph.exchange_phases) {
    for (const auto& exchange : phase.transfers) {
      const std::uint16_t source_tile = graph.shard(exchange.source.shard).tile;
      for (const ShardViewRef destination : exchange.destinations) {
        if (graph.shard(destination.shard).tile == source_tile)
          visit(exchange.source.shard, destination.shard);
      }
    }
  }
}

}  // namespace

void mark_tile_local_exchanges(const TileGraph& graph, std::vector<Requirement>& requirements) {
  for_each_tile_local_transfer(graph, [&](BlockValueId source, BlockValueId destination) {
    at(requirements, source).separated = true;
    at(requirements, destination).separated = true;
  });
}

bool exchanges_within_tile(const TileGraph& graph, std::uint16_t tile) {
  bool found = false;
  for_each_tile_local_transfer(
      graph, [&](BlockValueId source, BlockValueId) { found = found || graph.shard(source).tile == tile; });
  return found;
}

// ---- Lifetimes ----

namespace {

// The first and last step at which each tile runs each exchange phase, indexed phase × tile count + tile.
// Touching widens a lifetime to the least and the greatest step it meets, so a shard that an exchange names
// needs only the first and last step at which its tile runs the exchange's phase: the shards of a phase are
// touched once after the walk instead of at every step that runs it.
class PhaseSteps {
 public:
  PhaseSteps(std::size_t phases, std::size_t tiles) : tiles_(tiles), steps_(phases * tiles) {}

  void run(std::size_t phase, std::uint16_t tile, std::uint32_t step) {
    ZEL_ENSURE(tile < tiles_, "work list of a tile outside the tile graph");
    ZEL_ENSURE(phase < steps_.size() / std::max<std::size_t>(tiles_, 1),
               "exchange phase outside the phase table");
    steps_[phase * tiles_ + tile].touch(step);
  }
  [[nodiscard]] const Lifetime& of(std::size_t phase, std::uint16_t tile) const {
    ZEL_ENSURE(tile < tiles_, "shard on a tile outside the tile graph");
    return steps_[phase * tiles_ + tile];
  }

 private:
  std::size_t tiles_;
  std::vector<Lifetime> steps_;
};

// The steps at which the work lists run each kernel run, local copy and exchange phase. The walk notes only
// these; the shards are touched afterwards, run by run in table order, whose shards lie near one another in
// the shard table, where touching them in list order jumped across the whole table (which outgrows the
// caches as the program grows). Touching keeps the least and the greatest step, so a run's first and last
// steps touch its shards as every step would.
struct WorkSteps {
  std::vector<Lifetime> kernel_runs;
  std::vector<Lifetime> local_copies;
  PhaseSteps phases;
};

// Notes the steps of one work item at `step` and advances `step` (saturating); a repeat's bindings are
// touched at once at its entry and exit steps.
void note_work(const LowProgram& program, const TileWork& work, std::uint16_t tile, std::uint32_t& step,
               std::vector<Lifetime>& lifetimes, WorkSteps& steps) {
  const std::uint32_t now = step;
  if (const auto* copy = std::get_if<TileWork::LocalCopy>(&work.value)) {
    ZEL_ENSURE(copy->copy.index() < steps.local_copies.size(), "local copy id outside the copy table");
    steps.local_copies[copy->copy.index()].touch(now);
  } else if (const auto* kernel = std::get_if<TileWork::Kernel>(&work.value)) {
    ZEL_ENSURE(kernel->run.index() < steps.kernel_runs.size(), "kernel run id outside the run table");
    steps.kernel_runs[kernel->run.index()].touch(now);
  } else if (const auto* exchange = std::get_if<TileWork::Exchange>(&work.value)) {
    steps.phases.run(exchange->phase.index(), tile, now);
  } else if (const auto* repeat = std::get_if<TileWork::Repeat>(&work.value)) {
    // The bindings live from the repeat's entry step to its exit step.
    ZEL_ENSURE(repeat->run.index() < program.repeat_runs.size(),
               "repeat run id outside the repeat-run table");
    const RepeatRun& run = program.repeat_runs[repeat->run.index()];
    const auto touch = [&lifetimes](BlockValueId shard, std::uint32_t at_step) {
      at(lifetimes, shard).touch(at_step);
    };
    for_each_binding_shard(run, [&](BlockValueId shard) { touch(shard, now); });
    step = zel_platform::saturating_add<std::uint32_t>(step, 1);
    for (const TileWork& item : run.body.work) note_work(program, item, tile, step, lifetimes, steps);
    const std::uint32_t exit = step;
    for_each_binding_shard(run, [&](BlockValueId shard) { touch(shard, exit); });
  }
  step = zel_platform::saturating_add<std::uint32_t>(step, 1);
}

}  // namespace

std::vector<Lifetime> collect_lifetimes(const LowProgram& program) {
  const TileGraph& graph = program.graph();
  std::vector<Lifetime> lifetimes(graph.shards.size());
  for (const auto& input : graph.inputs) {
    for (const BlockValueId shard : input.shards) at(lifetimes, shard).touch(0);
  }
  WorkSteps steps{.kernel_runs = std::vector<Lifetime>(graph.kernel_runs.size()),
                  .local_copies = std::vector<Lifetime>(graph.local_copies.size()),
                  .phases = PhaseSteps(graph.exchange_phases.size(), graph.tile_count)};
  // Per tile: the step after its work list, where its outputs are touched.
  PhaseSteps ends(1, graph.tile_count);
  for (const TileWorkList& list : program.tiles) {
    std::uint32_t step = 1;
    for (const TileWork& work : list.work) note_work(program, work, list.tile, step, lifetimes, steps);
    ends.run(0, list.tile, step);
  }
  const auto touch_run = [&lifetimes](BlockValueId shard, const Lifetime& run) {
    Lifetime& lifetime = at(lifetimes, shard);
    lifetime.touch(run.first);
    lifetime.touch(run.last);
  };
  for (std::size_t index = 0; index < graph.kernel_runs.size(); ++index) {
    const Lifetime& run_steps = steps.kernel_runs[index];
    if (!run_steps.touched) continue;
    const low::graph::KernelRunRef run = graph.kernel_runs[index];
    for (const auto& operand : run.inputs) {
      for (const ShardViewRef view : operand.views) touch_run(view.shard, run_steps);
    }
    touch_run(run.output.shard, run_steps);
  }
  for (std::size_t index = 0; index < graph.local_copies.size(); ++index) {
    const Lifetime& copy_steps = steps.local_copies[index];
    if (!copy_steps.touched) continue;
    touch_run(graph.local_copies[index].source, copy_steps);
    touch_run(graph.local_copies[index].destination, copy_steps);
  }
  const auto touch_at = [&](BlockValueId shard, const PhaseSteps& phase_steps, std::size_t phase) {
    const Lifetime& run = phase_steps.of(phase, graph.shard(shard).tile);
    if (!run.touched) return;
    touch_run(shard, run);
  };
  for (std::size_t phase = 0; phase < graph.exchange_phases.size(); ++phase) {
    for (const auto& exchange : graph.exchange_phases[phase].transfers) {
      touch_at(exchange.source.shard, steps.phases, phase);
      for (const ShardViewRef destination : exchange.destinations)
        touch_at(destination.shard, steps.phases, phase);
    }
  }
  for (const auto& output : graph.outputs) {
    for (const BlockValueId shard : output.shards) touch_at(shard, ends, 0);
  }
  for (std::size_t index = 0; index < lifetimes.size(); ++index) {
    if (!lifetimes[index].touched && !graph.shards[index].definition.is<ShardDefinition::Unmaterialized>()) {
      lifetimes[index] = {0, 0, true};
    }
  }
  return lifetimes;
}

// ---- Group sizes ----

std::expected<std::uint32_t, PlacementError> allocation_bytes(const LowProgram& program,
                                                              std::span<const std::uint32_t> members,
                                                              const Requirement& requirement) {
  if (members.empty()) return fail(PlacementError::Overflow{});
  const TileGraph& graph = program.graph();
  std::uint32_t largest = 0;
  for (const std::uint32_t member : members) {
    const BlockValue& shard = graph.shard(BlockValueId(member));
    const auto bytes = low::copy::storage_bytes({shard.tensor_type->format, shard.extents});
    if (!bytes) return fail(PlacementError::Storage{bytes.error()});
    const auto with_tail = checked_add(*bytes, requirement.tail_bytes);
    if (!with_tail) return fail(PlacementError::Overflow{});
    largest = std::max(largest, *with_tail);
  }
  if (!requirement.separated) return largest;
  const std::uint32_t element =
      memory_class_of(graph.shard(BlockValueId(members.front()))) == MemoryClass::Zel21Interleaved
          ? zel_platform::ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE
          : zel_platform::TILE_MEMORY_ELEMENT_SIZE;
  const auto rounded = checked_align_up(largest, element);
  if (!rounded) return fail(PlacementError::Overflow{});
  return *rounded;
}

// ---- The whole analysis ----

std::expected<PlacementAnalysis, PlacementError> PlacementAnalysis::create(const LowProgram& program) {
  const TileGraph& graph = program.graph();
  const std::size_t shard_count = graph.shards.size();
  PlacementAnalysis analysis;

  ZEL_TRY(zel_platform::DisjointSets sets, alias_sets(graph));
  for (const TileWorkList& list : program.tiles) {
    ZEL_TRY_VOID(collect_repeat_constraints(program, list, sets, analysis.iterated));
  }

  // The shards' lifetimes read only the program and are the larger part of the walk: they are collected
  // beside the requirements and groups.
  const auto group = [&]() -> std::optional<PlacementError> {
    std::vector<Requirement> requirements(shard_count);
    for (const TileWorkList& list : program.tiles) collect_requirements(program, list, requirements);
    mark_tile_local_exchanges(graph, requirements);

    analysis.representatives.resize(shard_count);
    analysis.requirements.assign(shard_count, Requirement{});
    analysis.group_offsets.assign(shard_count + 1, 0);
    for (std::size_t index = 0; index < shard_count; ++index) {
      const std::uint32_t representative = sets.find(static_cast<std::uint32_t>(index));
      analysis.representatives[index] = representative;
      Requirement& merged = analysis.requirements[representative];
      raise(merged, requirements[index].alignment, requirements[index].tail_bytes);
      merged.separated = merged.separated || requirements[index].separated;
      ++analysis.group_offsets[representative + 1];
    }
    for (std::size_t index = 0; index < shard_count; ++index) {
      analysis.group_offsets[index + 1] += analysis.group_offsets[index];
    }
    // Filling in shard order keeps every group's members ascending.
    analysis.group_members.resize(shard_count);
    std::vector<std::uint32_t> cursor(analysis.group_offsets.begin(), analysis.group_offsets.end() - 1);
    for (std::size_t index = 0; index < shard_count; ++index) {
      analysis.group_members[cursor[analysis.representatives[index]]++] = static_cast<std::uint32_t>(index);
    }
    analysis.tile_groups.resize(graph.tile_count);
    for (std::uint32_t representative = 0; representative < shard_count; ++representative) {
      const auto members = analysis.members(representative);
      if (members.empty()) continue;
      const BlockValue& first = graph.shards[members.front()];
      for (const std::uint32_t member : members) {
        const BlockValue& shard = graph.shards[member];
        if (shard.tile != first.tile || memory_class_of(shard) != memory_class_of(first)) {
          return std::optional<PlacementError>(PlacementError::IncompatibleAlias{});
        }
      }
      ZEL_ENSURE(first.tile < graph.tile_count, "shard on a tile outside the tile graph");
      analysis.tile_groups[first.tile].push_back(representative);
    }
    return std::nullopt;
  };
  const auto [lifetimes, refused] =
      zel_platform::pool::join([&] { return collect_lifetimes(program); }, group);
  if (refused) return std::unexpected(*refused);

  // The first member with a lifetime sets the group's lifetime and later members widen it, so that a group
  // is live exactly from its first use to its last and its storage can be reused afterwards.
  analysis.lifetimes.assign(shard_count, Lifetime{});
  for (std::size_t index = 0; index < shard_count; ++index) {
    const Lifetime& lifetime = lifetimes[index];
    if (!lifetime.touched) continue;
    Lifetime& merged = analysis.lifetimes[analysis.representatives[index]];
    merged.touch(lifetime.first);
    merged.touch(lifetime.last);
  }

  analysis.tile_iterated.resize(graph.tile_count);
  for (std::size_t index = 0; index < analysis.iterated.size(); ++index) {
    const std::uint16_t tile = analysis.iterated[index].tile;
    ZEL_ENSURE(tile < graph.tile_count, "repeat run on a tile outside the tile graph");
    analysis.tile_iterated[tile].push_back(index);
  }
  return analysis;
}

}  // namespace zel_codegen::place
