// The region walk: turns a list of mid-level operations (the program's top level or a repeat body) into the
// block operations that carry it out on the tiles. Runs of independent copies and of independent sums are
// expanded as batches so that their exchanges share phases; every other operation goes to the step of its
// kind.
#include <algorithm>
#include <chrono>
#include <utility>

#include "zel_codegen/low/expand/mapping.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/mid/copy.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/overloaded.hpp"

namespace zel_codegen::low::expand {

using graph::BlockOperation;
using graph::BlockRegion;
using graph::BlockValueId;
using graph::ShardView;
using graph::WorkProvenance;
using graph::WorkReason;
using mid::MidOperation;
using mid::MidOperationKind;
using mid::MidValueId;
using mid::operator_::ConversionStrategy;
using mid::operator_::TileKernelSpec;
using mid::primitive::Primitive;

namespace {

// The log target of both events of this file; a subscriber has to name it to receive them.
constexpr const char* kTarget = "zel_codegen::low::expand";

// Both precisions equal (an F8 scale exponent difference counts as different).
bool same_precision(const mid::operator_::ConversionPlan& plan) {
  return plan.input.format.precision == plan.output.format.precision;
}

// The plans the failure event shows (copied only when the event is enabled).
std::optional<mid::operator_::OperatorPlan> plan_of(const MidOperation& operation) {
  if (const auto* plan = operation.operator_plan()) return *plan;
  return std::nullopt;
}
std::optional<mid::operator_::ConversionPlan> conversion_of(const MidOperation& operation) {
  if (const auto* plan = operation.conversion_plan()) return *plan;
  return std::nullopt;
}

}  // namespace

// Prepares every sum into one SumBatch and only then appends it, which lets independent sums share
// their rounds. `prepared` tells the caller which half failed: it is set once all sums are
// prepared and is left as it was when a preparation returns early.
std::expected<void, ExpansionError> TileGraphBuilder::append_sum_step(std::span<const MidOperation> batch,
                                                                      WorkProvenance provenance,
                                                                      std::vector<BlockOperation>& operations,
                                                                      bool& prepared) {
  SumBatch sums;
  for (const MidOperation& operation : batch) {
    const auto* primitive = operation.kind.get_if<MidOperationKind::Primitive>();
    const auto* sum = primitive ? primitive->primitive.get_if<Primitive::Sum>() : nullptr;
    // The callers pass only sums: append_single after matching the primitive, build_region from
    // the prefix of independent sums.
    if (sum == nullptr) zel_platform::unreachable("a sum batch holds an operation that is not a sum");
    ZEL_TRY_VOID(prepare_sum(operation, sum->axis, sum->staging, sums));
  }
  prepared = true;
  return append_sum_batch(std::move(sums), std::move(provenance), operations);
}

// The copy counterpart of append_sum_step, with the same meaning of `prepared`. Here the
// preparation also receives `operations`, so it can append work that runs ahead of the batch's own
// copies.
std::expected<void, ExpansionError> TileGraphBuilder::append_copy_step(
    std::span<const MidOperation> batch, const WorkProvenance& provenance,
    std::vector<BlockOperation>& operations, bool& prepared) {
  conversion::MaterializationBatch copies;
  for (const MidOperation& operation : batch) {
    const auto* primitive = operation.kind.get_if<MidOperationKind::Primitive>();
    const auto* copy = primitive ? primitive->primitive.get_if<Primitive::Copy>() : nullptr;
    if (copy == nullptr) zel_platform::unreachable("a copy batch holds an operation that is not a copy");
    ZEL_TRY_VOID(prepare_copy_tensor(operation, copy->mapping, copy->reuse_local, copies, operations));
  }
  prepared = true;
  return append_materialization(std::move(copies), provenance, operations);
}

// Carries out a conversion in one of two ways. LocalKernel runs one kernel per destination shard
// on data already on its tile. Every other strategy cuts each destination shard into the pieces it
// shares with source shards and copies those, after an unpacking step where the plan asks for one.
std::expected<void, ExpansionError> TileGraphBuilder::append_conversion(
    const MidOperation& operation, const mid::operator_::ConversionPlan& plan,
    std::vector<BlockOperation>& operations) {
  if (operation.inputs.size() != 1)
    return std::unexpected(ExpansionError{ExpansionError::InvalidConversionPlan{}});
  if (operation.results.size() != 1) return std::unexpected(ExpansionError{ExpansionError::ResultArity{}});
  const MidValueId source = operation.inputs.front();
  const MidValueId destination = operation.results.front();
  const WorkProvenance provenance = operation_provenance(operation);
  // Covers both a value beyond the end of the table and one whose list is empty. It has to be
  // asked before value_shards_ is indexed.
  const auto has_shards = [this](MidValueId value) {
    return value.index() < value_shards_.size() && !value_shards_[value.index()].empty();
  };
  const auto unknown = [](MidValueId value) {
    return std::unexpected(ExpansionError{ExpansionError::UnknownValue{value}});
  };

  if (plan.strategy == ConversionStrategy::LocalKernel) {
    if (!has_shards(destination)) return unknown(destination);
    // With equal precisions only the layout can differ, so the kernel rearranges; otherwise it
    // casts and is given just the two precisions.
    const TileKernelSpec kernel =
        same_precision(plan)
            ? TileKernelSpec{TileKernelSpec::Rearrange{plan.input.format.layout, plan.output.format.layout}}
            : TileKernelSpec{TileKernelSpec::Cast{plan.input.format.precision, plan.output.format.precision}};
    // By index: kernel runs never add shards to these lists, but the table may grow.
    const std::vector<BlockValueId> targets = value_shards_[destination.index()];
    for (const BlockValueId target : targets) {
      if (!has_shards(source)) return unknown(source);
      const graph::BlockValue& wanted = shard(target);
      // The kernel reads the same elements on the same tile. A tiling can leave several boxes on one tile
      // (a linear cut), so the source shard is matched by its box, not taken as the tile's first; the
      // physical ends may differ where a precision pads its panels.
      const auto same_box = [&wanted, this](BlockValueId candidate) {
        // The ranges must also have the same number of axes, and the physical ends are
        // deliberately left out.
        return std::ranges::equal(shard(candidate).extents, wanted.extents,
                                  [](const mid::layout::ShardExtent& a, const mid::layout::ShardExtent& b) {
                                    return a.axis == b.axis && a.start == b.start &&
                                           a.logical_end == b.logical_end;
                                  });
      };
      const std::vector<BlockValueId>& sources = value_shards_[source.index()];
      std::optional<BlockValueId> chosen;
      // Tries the shard at the tile's own index first, for tile 3 sources[3], which avoids a
      // search when shards are listed by tile. The index, the tile and the box are all checked,
      // since nothing here guarantees that order.
      if (wanted.tile < sources.size() && shard(sources[wanted.tile]).tile == wanted.tile &&
          same_box(sources[wanted.tile])) {
        chosen = sources[wanted.tile];
      } else if (const auto local = shards_on_tile(source, wanted.tile); !local.empty()) {
        // The tile may hold only shards with other boxes; `chosen` then stays empty and the
        // conversion fails below instead of reading wrong elements.
        if (const auto found = std::ranges::find_if(local, same_box); found != local.end()) chosen = *found;
      }
      if (!chosen) return unknown(source);
      // Copied out of the record, so the tile is still at hand after the calls that build and
      // append the kernel.
      const std::uint16_t tile = wanted.tile;
      std::vector<graph::KernelOperand> inputs{graph::KernelOperand{{full_view(*chosen)}}};
      ZEL_TRY(graph::KernelRun run, kernel_run(provenance, kernel, std::move(inputs), full_view(target)));
      ZEL_TRY_VOID(append_kernel(operations, tile, std::move(run)));
    }
    return {};
  }

  // Copies through the intersections of every destination shard with the source's shards.
  std::optional<std::vector<BlockValueId>> staged;
  // Only a row-major result takes this step. The shards it returns then stand in for the source's
  // own; with any other output order the strategy copies straight from the source.
  if (plan.strategy == ConversionStrategy::StageLogicalThenTransform &&
      plan.output.format.layout.order.is<mid::layout::ElementOrder::RowMajor>()) {
    ZEL_TRY(staged, unpack_amp_to_row_major(source, provenance, operations));
  }
  if (!has_shards(source)) return unknown(source);
  if (!has_shards(destination)) return unknown(destination);
  // Both lists are held by value, so the steps below do not depend on the table keeping its place.
  const std::vector<BlockValueId> sources = staged ? std::move(*staged) : value_shards_[source.index()];
  const std::vector<BlockValueId> targets = value_shards_[destination.index()];
  // Every target's pieces first, so that the pair list is allocated once at its size: a list of large views
  // grown by doubling moves every view again at each step.
  std::vector<std::pair<BlockValueId, std::vector<std::pair<graph::ShardExtents, BlockValueId>>>> found;
  found.reserve(targets.size());
  std::size_t pair_count = 0;
  // Built once over all sources and asked once per target, so that a target is cut only against
  // shards near it.
  const mapping::ShardCandidates candidates(shards, sources);
  std::vector<BlockValueId> near;
  for (const BlockValueId target : targets) {
    const graph::BlockValue& record = shard(target);
    // Refills `near` for this target; the vector is declared outside the loop to reuse its memory.
    candidates.overlapping(record.extents, near);
    ZEL_TRY(auto pieces, intersecting_shard_set(near, record.extents, record.tile));
    // Summed over all targets to give the exact size for the reserve below.
    pair_count += pieces.size();
    found.emplace_back(target, std::move(pieces));
  }
  std::vector<conversion::CopyPair> pairs;
  pairs.reserve(pair_count);
  for (auto& [target, pieces] : found) {
    // One piece becomes one pair with the same box on both sides. A target [0, 32) over sources
    // [0, 16) and [16, 32) gives two pairs, one for each half.
    for (auto& [extents, from] : pieces) {
      // Copies the extents, so it has to come before the next line moves them into the destination
      // view.
      ShardView source_view{from, extents};
      pairs.emplace_back(std::move(source_view), ShardView{target, std::move(extents)});
    }
    pieces = {};
  }
  // Only DirectRetile turns on the two flags passed to prepare_mapped_views; they are always equal
  // here.
  const bool direct = plan.strategy == ConversionStrategy::DirectRetile;
  conversion::MaterializationBatch batch;
  ZEL_TRY_VOID(prepare_mapped_views(std::move(pairs), direct, direct, provenance, batch, operations));
  return append_materialization(std::move(batch), provenance, operations);
}

// Lowers one operation by its kind. A copy or a sum goes through the batch step as a span of one,
// so single and batched operations share the same code. The visitors have no catch-all case, so a
// new kind of operation or primitive does not compile until it is handled here.
std::expected<void, ExpansionError> TileGraphBuilder::append_single(const MidOperation& operation,
                                                                    std::vector<BlockOperation>& operations) {
  return std::visit(
      zel_platform::Overloaded{
          [&](const MidOperationKind::Primitive& primitive) -> std::expected<void, ExpansionError> {
            // Needed only to satisfy the batch steps and then dropped: build_region treats a
            // single operation as prepared, so its failure is logged whichever half it came from.
            bool prepared = false;
            return std::visit(
                zel_platform::Overloaded{
                    [&](const Primitive::Copy&) {
                      return append_copy_step(std::span(&operation, 1), operation_provenance(operation),
                                              operations, prepared);
                    },
                    [&](const Primitive::Sum&) {
                      return append_sum_step(std::span(&operation, 1), operation_provenance(operation),
                                             operations, prepared);
                    },
                    [&](const Primitive::Compute& compute) {
                      return append_compute(operation, compute, operations);
                    },
                },
                primitive.primitive.value);
          },
          [](const MidOperationKind::Operator&) -> std::expected<void, ExpansionError> {
            // Expansion takes only programs whose operators were resolved into primitives.
            return std::unexpected(ExpansionError{ExpansionError::InvalidOperatorPlan{}});
          },
          [&](const MidOperationKind::Convert& convert) {
            return append_conversion(operation, *convert.plan, operations);
          },
          [&](const MidOperationKind::Repeat& repeat) {
            return append_repeat(operation, repeat, operations);
          },
      },
      operation.kind.value);
}

// Walks the operations in order. At each position it takes the longest run of independent copies
// or sums, or else one operation, appends its block operations to the region and moves past it.
// The first error ends the walk and the region built so far is dropped. With `emit_checkpoints`, a
// checkpoint closes each stretch of operations that share a source.
std::expected<BlockRegion, ExpansionError> TileGraphBuilder::build_region(
    std::span<const MidOperation> operations, bool emit_checkpoints) {
  BlockRegion region;
  // Alternates between 0 and 1 from one checkpoint to the next, starting anew in each region.
  std::uint8_t parity = 0;
  std::size_t position = 0;
  while (position < operations.size()) {
    const auto started = std::chrono::steady_clock::now();
    const std::span<const MidOperation> rest = operations.subspan(position);
    // Both prefixes are measured from the same position and are told whether checkpoints are
    // wanted, as a batch is emitted as one step with no room for a checkpoint inside it.
    const std::size_t copies = mid::copy::independent_copy_prefix(rest, emit_checkpoints, storage_groups);
    const std::size_t sums = mid::copy::independent_sum_prefix(rest, emit_checkpoints, storage_groups);
    const std::size_t step = std::max(copies, sums);
    const MidOperation& first = rest.front();

    // Batch preparation failures are returned without the failure event.
    bool prepared = true;
    std::expected<void, ExpansionError> outcome;
    // A batch needs at least two operations; a lone copy or sum falls through to append_single and
    // keeps its own provenance.
    if (sums >= 2) {
      prepared = false;
      outcome = append_sum_step(rest.first(sums),
                                WorkProvenance{std::nullopt, std::nullopt, WorkReason::OperatorKernel},
                                region.operations, prepared);
    } else if (copies >= 2) {
      const std::span<const MidOperation> batch = rest.first(step);
      // The batch's provenance can name a source only if all its operations have the same one;
      // otherwise it names none.
      const bool one_source = std::ranges::all_of(
          batch, [&](const MidOperation& operation) { return operation.source == first.source; });
      const WorkProvenance provenance{one_source ? first.source : std::nullopt, std::nullopt,
                                      operation_provenance(first).reason};
      prepared = false;
      outcome = append_copy_step(batch, provenance, region.operations, prepared);
      // The error may be read only when the outcome failed, hence the null pointer on success. An
      // error that already names its operation needs no search.
      const auto* odd = outcome ? nullptr : outcome.error().get_if<ExpansionError::OddByteMove>();
      if (odd != nullptr && !odd->operation) {
        // A batch of several operations names none: the copies alone find the one that moves odd bytes.
        // The builder is given up with this error, so the copies' work is never read.
        std::vector<BlockOperation> scratch;
        // Lowers the operations one by one until the first fails, and its error replaces the
        // batch's. If each succeeds alone, the batch's own error stays.
        for (const MidOperation& operation : batch) {
          if (auto alone = append_single(operation, scratch); !alone) {
            outcome = std::move(alone);
            break;
          }
        }
      }
    } else {
      outcome = append_single(first, region.operations);
    }

    if (!outcome) {
      // False only when a batch of two or more failed before it was fully prepared.
      if (prepared) {
        // For a batch, the event shows the position and details of its first operation, which need
        // not be the one that failed.
        ZEL_LOG_DEBUG(kTarget, "failed to lower mid operation to tile work",
                      ZEL_FIELD(operation, static_cast<std::uint64_t>(position)),
                      ZEL_FIELD_DEBUG(source, first.source), ZEL_FIELD_DEBUG(plan, plan_of(first)),
                      ZEL_FIELD_DEBUG(conversion, conversion_of(first)),
                      ZEL_FIELD_DEBUG(inputs, first.inputs), ZEL_FIELD_DEBUG(results, first.results),
                      ZEL_FIELD_DEBUG(error, outcome.error()));
      }
      return std::unexpected(std::move(outcome.error()));
    }

    // The prefixes may both be zero, for example at a conversion; the floor of one keeps the walk
    // moving.
    const std::size_t advance = std::max<std::size_t>(step, 1);
    // An operation without a source gets no checkpoint.
    if (emit_checkpoints && first.source) {
      const std::size_t next = position + advance;
      // The end of the list is tested first, so operations[next] is read only when it exists.
      // Sources 7, 7, 8 give a checkpoint for 7 after the second operation, with parity 0, and one
      // for 8 after the third, with parity 1.
      if (next >= operations.size() || operations[next].source != first.source) {
        region.operations.push_back(BlockOperation{BlockOperation::Checkpoint{parity, *first.source}});
        parity ^= 1U;
      }
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The shard and phase counts are the builder's totals so far, not what this step added, while
    // the time covers this step alone.
    ZEL_LOG_DEBUG(kTarget, "lowered mid operation to tile work",
                  ZEL_FIELD(operation, static_cast<std::uint64_t>(position)),
                  ZEL_FIELD_DEBUG(source, first.source),
                  ZEL_FIELD(elapsed_ms, static_cast<std::uint64_t>(elapsed.count())),
                  ZEL_FIELD(shards, shards.size()), ZEL_FIELD(exchange_phases, exchange_phases.size()));
    // Skips the whole batch, so none of its operations is lowered twice.
    position += advance;
  }
  return region;
}

}  // namespace zel_codegen::low::expand
