// Parallel reductions: partial shards become aliases grouped by block; each block is summed on the tiles of
// the result shards through packed buffers, exchange rounds and `ReductionSum` runs.
#include "zel_codegen/low/expand/reduce.hpp"

#include <limits>

#include "zel_codegen/low/expand/copies.hpp"
#include "zel_codegen/low/expand/mapping.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"

namespace zel_codegen::low::expand {

using graph::BlockValue;
using graph::BlockValueId;
using graph::ShardDefinition;
using graph::ShardView;
using mid::layout::ShardExtent;
using mid::operator_::ReductionStaging;

namespace {

// The bare std::unexpected converts to whichever std::expected the caller returns, so functions
// and lambdas can share it.
std::unexpected<ExpansionError> overflow() {
  return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
}

// Partials one round brings to a block of `contributors`.
std::size_t per_round(const ReductionStaging& staging, std::size_t contributors) {
  // One contributor starts the accumulator and is not received as part of a round, hence the minus
  // one. The floor of 1 keeps the result usable as a divisor for a block with a single
  // contributor.
  const std::size_t all = std::max<std::size_t>(contributors - 1, 1);
  if (staging.is<ReductionStaging::Streamed>()) return 1;
  if (const auto* batched = staging.get_if<ReductionStaging::Batched>()) {
    // Clamps the batch to between 1 and the contributors left: with 5 contributors a count of 8
    // gives 4, and a count of 0 gives 1.
    return std::min<std::size_t>(all, std::max<std::size_t>(batched->count, 1));
  }
  return all;
}

// Grows the exchange and kernel lists together, so an index valid in one is valid in the other.
// The reference it returns may dangle after the next growth, so use it at once and do not keep it.
MulticastMap& round_map(SumBatch& batch, std::size_t round) {
  if (batch.exchanges.size() <= round) {
    batch.exchanges.resize(round + 1);
    batch.kernels.resize(round + 1);
  }
  return batch.exchanges[round];
}

}  // namespace

// Drops the reduced axis from each partial by way of an alias shard, groups the aliases that cover
// the same block, and passes the groups to prepare_sum_partials. Nothing is appended to an
// operation list here; the work is collected in `batch` for append_sum_batch.
std::expected<void, ExpansionError> TileGraphBuilder::prepare_sum(const mid::MidOperation& operation,
                                                                  std::uint16_t axis,
                                                                  const ReductionStaging& staging,
                                                                  SumBatch& batch) {
  if (operation.inputs.size() != 1 || operation.results.size() != 1) {
    return std::unexpected(ExpansionError{ExpansionError::ResultArity{}});
  }
  for (const mid::MidValueId value : {operation.inputs[0], operation.results[0]}) {
    if (value.index() >= value_shards_.size() || value_shards_[value.index()].empty()) {
      return std::unexpected(ExpansionError{ExpansionError::UnknownValue{value}});
    }
  }
  // Keyed by extents, so partials of the same block meet in one group, in the order of the shard
  // list, and the groups come out in a fixed order.
  std::map<graph::ShardExtents, std::vector<ShardView>> groups;
  const std::vector<BlockValueId> partials = value_shards_[operation.inputs[0].index()];
  for (const BlockValueId partial : partials) {
    const BlockValue& source = shard(partial);
    // A partial must hold exactly one index of the reduced axis, and at least two more axes must
    // follow it: reducing axis 0 needs rank 3 or more.
    if (std::size_t{axis} + 2 >= source.extents.size() || source.extents[axis].physical_size() != 1 ||
        source.extents[axis].physical_end < source.extents[axis].start) {
      return invalid_plan();
    }
    graph::ShardExtents extents = *source.extents;
    extents.erase(extents.begin() + axis);
    // Each extent carries its axis number, so the ones after the erased axis must be renumbered:
    // dropping axis 0 of three leaves 1 and 2, which become 0 and 1.
    for (std::size_t i = 0; i < extents.size(); ++i) extents[i].axis = static_cast<std::uint16_t>(i);
    mid::layout::TensorType type = *source.tensor_type;
    auto& dims = type.shape.dims;
    if (axis < dims.size()) dims.erase(dims.begin() + axis);
    type.format.layout.tiling = mid::layout::TensorTiling{1, 1, {}};
    // `source` points into the shard table, which the push below can move, so its tile is read
    // first.
    const std::uint16_t tile = source.tile;
    // The alias refers to the partial's own data under the smaller rank, so no copy is needed for
    // the change of shape.
    ZEL_TRY(const BlockValueId id, push_shard(tile, share_type(std::move(type)), extents,
                                              ShardDefinition{ShardDefinition::Alias{partial}}));
    ShardView view = full_view(id);
    groups[shard(id).extents].push_back(std::move(view));
  }
  std::vector<std::vector<ShardView>> ordered;
  ordered.reserve(groups.size());
  for (auto& [extents, views] : groups) ordered.push_back(std::move(views));
  const std::vector<BlockValueId> outputs = value_shards_[operation.results[0].index()];
  return prepare_sum_partials(outputs, ordered, staging, operation_provenance(operation), batch);
}

// Plans the sum of every block over the result shards that it meets, filling `batch` and pushing
// staging buffers. For each pair, one partial starts accumulator `a`, the others arrive in `b`
// round by round, and the kernels alternate between `a` and `c`. A failure can leave the batch and
// the shard table partly extended.
std::expected<void, ExpansionError> TileGraphBuilder::prepare_sum_partials(
    std::span<const BlockValueId> outputs, std::span<const std::vector<ShardView>> groups,
    const ReductionStaging& staging, const graph::WorkProvenance& kernel_provenance, SumBatch& batch) {
  using zel_platform::checked_add;
  using zel_platform::checked_mul;
  // Only 16-bit floats are accepted, and the factors of 2 that turn elements into bytes below
  // depend on it.
  const auto is_f16 = [](const BlockValue& s) {
    return s.tensor_type->format.precision.is<mid::layout::Precision::F16>();
  };
  // The outputs each block reaches, found side by side before the blocks are filed in order: scanning every
  // output for every block was most of a sum's serial filing. The scan of a block ends at the first output
  // of another precision or order, where the walk in order fails.
  struct Reached {
    std::vector<std::pair<std::size_t, graph::ShardExtents>> outputs;  // (output position, intersection)
    std::size_t mismatch = 0;                                          // outputs.size() when none
  };
  // The parallel part only reads the shard table; all pushes wait for the serial loop below, since
  // they can move the table under a reader.
  const std::vector<Reached> reached = zel_platform::pool::map_indices(groups.size(), [&](std::size_t index) {
    Reached found{{}, outputs.size()};
    const std::vector<ShardView>& group = groups[index];
    // An empty group has no front to inspect; the serial loop refuses it.
    if (group.empty()) return found;
    const mid::layout::ElementOrder& order = shard(group.front().shard).tensor_type->format.layout.order;
    const graph::ShardExtents& block = group.front().extents;
    for (std::size_t position = 0; position < outputs.size(); ++position) {
      const BlockValue& out = shard(outputs[position]);
      if (!is_f16(out) || out.tensor_type->format.layout.order != order) {
        found.mismatch = position;
        break;
      }
      // A result of another rank is passed over here rather than refused; if its share is then
      // missing, the coverage check at the end of the block fails.
      if (out.extents.size() != block.size()) continue;
      auto intersection = mapping::intersect_extents_with_shared_padding(out.extents, block);
      if (intersection) found.outputs.emplace_back(position, std::move(*intersection));
    }
    return found;
  });
  std::uint64_t reductions = 0;
  for (std::size_t group_index = 0; group_index < groups.size(); ++group_index) {
    const std::vector<ShardView>& group = groups[group_index];
    const std::size_t contributors = group.size();
    if (contributors == 0) return invalid_plan();
    const std::size_t r = per_round(staging, contributors);
    // Rounds up: 6 contributors at 2 per round leave 5 to receive, so (5 + 1) / 2 = 3 rounds. A
    // single contributor gives 0.
    const std::size_t rounds = (contributors - 1 + r - 1) / r;
    // Makes room for all rounds of the block up front, because `batch.kernels[k]` is indexed below
    // without a size check.
    if (rounds > 0) round_map(batch, rounds - 1);

    const BlockValue& first = shard(group.front().shard);
    const mid::layout::ElementOrder order =
        first.tensor_type->format.layout.order;  // a copy: pushes move the table
    // All views of a group must have the same extents, precision and element order, since one
    // intersection computed from the first is applied to each of them.
    for (const ShardView& view : group) {
      const BlockValue& contributor = shard(view.shard);
      if (!is_f16(contributor) || view.extents != group.front().extents ||
          contributor.tensor_type->format.layout.order != order) {
        return invalid_plan();
      }
    }
    const graph::ShardExtents& block = group.front().extents;
    // The result shards must cover each element of the block exactly once. Counted in logical elements:
    // padding that only the partials have (cut with a coarser padding than the result) is nobody's data.
    std::optional<std::uint64_t> total = 1;
    for (const ShardExtent& extent : block) {
      if (total) total = checked_mul<std::uint64_t>(*total, extent.logical_size());
    }
    if (!total) return overflow();
    std::uint64_t covered = 0;

    for (const auto& [position, intersection] : reached[group_index].outputs) {
      const BlockValueId output = outputs[position];
      const BlockValue& out = shard(output);
      std::optional<std::uint32_t> elements = 1;
      std::uint64_t logical = 1;  // at most `elements`
      for (const ShardExtent& extent : intersection) {
        if (elements) elements = checked_mul<std::uint32_t>(*elements, extent.physical_size());
        logical *= extent.logical_size();
      }
      if (!elements) return overflow();
      const std::uint32_t e = *elements;
      // An intersection without physical elements is refused, so `e` is at least 1 from here on.
      if (e == 0) return invalid_plan();
      const auto sum = checked_add<std::uint64_t>(covered, logical);
      if (!sum) return overflow();
      covered = *sum;
      // `out` must not be used after the buffers are pushed, so its tile is copied now.
      const std::uint16_t tile = out.tile;
      const ShardView destination{output, intersection};
      const auto part = [&](const ShardView& contributor) {
        return ShardView{contributor.shard, intersection};
      };

      // With one contributor there is nothing to add: the piece goes straight to the result, by a
      // local copy on the same tile or else in the exchange of round 0.
      if (contributors == 1) {
        const ShardView source = part(group.front());
        if (shard(source.shard).tile == tile) {
          ZEL_TRY_VOID(copies::append_span_copies(shards, source, destination, tile, batch.result_copies,
                                                  /*physical=*/true));
        } else {
          round_map(batch, 0)[source].push_back(destination);
        }
        continue;
      }

      // The sum kernel adds whole groups of eight elements: a piece of another size is summed in buffers of
      // `p`, the next whole group, whose tails hold zeros, and only its own elements are copied out.
      const std::optional<std::uint32_t> padded = zel_platform::checked_align_up<std::uint32_t>(e, 8);
      // For e = 13 the buffers hold p = 16 elements. The bound keeps the byte size, p * 2, within
      // 32 bits.
      if (!padded || *padded > std::numeric_limits<std::uint32_t>::max() / 2) return overflow();
      const std::uint32_t p = *padded;
      // `b` holds one slot of p elements for each partial of a round: p = 16 and r = 2 make 32
      // elements, with slots at 0 and 16.
      const auto elements_times_r = checked_mul<std::uint64_t>(p, r);
      if (!elements_times_r || *elements_times_r > std::numeric_limits<std::uint32_t>::max())
        return overflow();
      // Two accumulators are used so that a kernel run does not write the buffer it reads; `b` is
      // filled anew by each round.
      ZEL_TRY(const BlockValueId a, push_packed_buffer(tile, p, ShardDefinition{ShardDefinition::Staging{}}));
      ZEL_TRY(const BlockValueId b, push_packed_buffer(tile, static_cast<std::uint32_t>(*elements_times_r),
                                                       ShardDefinition{ShardDefinition::ExchangeStaging{}}));
      ZEL_TRY(const BlockValueId c, push_packed_buffer(tile, p, ShardDefinition{ShardDefinition::Staging{}}));
      const auto slot = [](BlockValueId buffer, std::uint64_t start, std::uint32_t length) {
        const auto begin = static_cast<std::uint32_t>(start);
        return ShardView{buffer, {ShardExtent{0, begin, begin + length, begin + length}}};
      };
      // Zeros in the padded tail of `buffer`, from the 8-byte word that holds its last element on.
      const auto clear_tail = [&](BlockValueId buffer) -> std::expected<void, ExpansionError> {
        if (p == e) return {};
        // Starts at a multiple of four elements, so real elements can be zeroed as well: e = 13
        // gives from = 12 and clears bytes 24 to 32, element 12 included. The clear must therefore
        // run before the data is copied in, which append_sum_batch ensures.
        const std::uint32_t from = e / 4 * 4;
        ZEL_TRY(graph::KernelRun run,
                kernel_run(kernel_provenance,
                           mid::operator_::TileKernelSpec{
                               mid::operator_::TileKernelSpec::FillZero{from * 2, (p - from) * 2, false}},
                           {}, full_view(buffer)));
        batch.clears.emplace_back(shard(buffer).tile, std::move(run));
        return {};
      };
      // Sends `piece` into the slot of `buffer` at element `start` in `round`: as it lies when the exchange
      // can carry its bytes (whole words) and the slot is its size; else packed on its own tile into a
      // buffer of the slot's size with a cleared tail, and sent whole.
      const auto send = [&](const ShardView& piece, BlockValueId buffer, std::uint64_t start,
                            std::size_t round) -> std::expected<void, ExpansionError> {
        // Alike pieces on every tile share one walk; the cached spans stay put while shards are pushed.
        ZEL_TRY_WITH(const std::vector<storage::ByteSpan>* spans,
                     copies::cached_view_byte_spans(span_cache, shard(piece.shard), piece, /*physical=*/true),
                     ExpansionError::storage);
        // Sending directly needs both conditions. If p were larger than e, the slot's tail would
        // keep whatever the buffer held before, and the kernel would add it to the sum.
        if (p == e && copies::word_aligned(*spans)) {
          round_map(batch, round)[piece].push_back(slot(buffer, start, e));
          return {};
        }
        const std::uint16_t from = shard(piece.shard).tile;
        // The outgoing buffer lies on the sender's tile, so its clear and its packing copies are
        // filed under that tile and not the result's.
        ZEL_TRY(const BlockValueId outgoing,
                push_packed_buffer(from, p, ShardDefinition{ShardDefinition::Staging{}}));
        ZEL_TRY_VOID(clear_tail(outgoing));
        const storage::ByteSpan packed{0, e * 2};
        ZEL_TRY_WITH(std::vector<graph::LocalCopy> pack,
                     graph::LocalCopy::from_spans(piece.shard, outgoing, *spans, std::span(&packed, 1)),
                     ExpansionError::storage);
        for (graph::LocalCopy& copy : pack) batch.staging_copies.emplace_back(from, std::move(copy));
        // All p elements are sent, so the zeros of the cleared tail also overwrite the tail of the
        // receiving slot.
        round_map(batch, round)[full_view(outgoing)].push_back(slot(buffer, start, p));
        return {};
      };

      // The owner is the first contributor on the result's tile. If there is none, it stays at
      // contributor 0, and the tile check below tells the two cases apart.
      std::size_t owner = 0;
      for (std::size_t i = 0; i < contributors; ++i) {
        if (shard(group[i].shard).tile == tile) {
          owner = i;
          break;
        }
      }
      const ShardView owner_view = part(group[owner]);
      if (shard(owner_view.shard).tile == tile) {
        ZEL_TRY_VOID(clear_tail(a));
        // A local owner is packed into `a` without an exchange. A remote one is sent to `a` in
        // round 0, alongside the first chunk for `b`, so that the accumulator is ready before the
        // first kernel.
        ZEL_TRY_VOID(copies::append_span_copies(shards, owner_view, slot(a, 0, e), tile, batch.packing_copies,
                                                /*physical=*/true));
      } else {
        ZEL_TRY_VOID(send(owner_view, a, 0, 0));
      }

      // The other contributors in group order, in chunks of r: chunk k is round k.
      for (std::size_t k = 0, begin = 0; begin < contributors - 1; ++k, begin += r) {
        const std::size_t length = std::min(r, contributors - 1 - begin);
        // The kernel's count is length + 1 in 16 bits, so 65534 is the longest chunk: 65535 still
        // fits.
        if (length > 65534) return overflow();
        for (std::size_t j = 0; j < length; ++j) {
          const std::size_t position = begin + j;
          // Skips the owner, which is already in the accumulator: with owner 2, positions 0, 1, 2,
          // 3 map to contributors 0, 1, 3, 4.
          const std::size_t contributor = position < owner ? position : position + 1;
          ZEL_TRY_VOID(send(part(group[contributor]), b, std::uint64_t{j} * p, k));
        }
        // Even rounds read `a` and write `c`, odd rounds the reverse, so each round picks up the
        // sum left by the one before.
        const BlockValueId from = k % 2 == 0 ? a : c;
        const BlockValueId to = k % 2 == 0 ? c : a;
        // The count covers the accumulator plus the partials of this chunk. A short last chunk
        // still passes the whole of `b`, whose later slots hold the previous round's data, so the
        // count must come from `length` and not from r.
        ZEL_TRY(graph::KernelRun run,
                kernel_run(kernel_provenance,
                           mid::operator_::TileKernelSpec{mid::operator_::TileKernelSpec::ReductionSum{
                               static_cast<std::uint16_t>(length + 1)}},
                           {graph::KernelOperand{{full_view(from)}}, graph::KernelOperand{{full_view(b)}}},
                           full_view(to)));
        batch.kernels[k].emplace_back(tile, std::move(run));
      }
      // The last kernel wrote `c` after an odd number of rounds: three rounds go a to c, c to a, a
      // to c.
      const BlockValueId final_accumulator = rounds % 2 == 1 ? c : a;
      // Takes only the first e elements, leaving the zero padding behind, and spreads them over
      // the result's part of the block.
      ZEL_TRY_VOID(copies::append_span_copies(shards, slot(final_accumulator, 0, e), destination, tile,
                                              batch.result_copies, /*physical=*/true));
      ++reductions;
    }
    // Checked after the walk, so that a failure at an earlier output of the block is the one
    // reported.
    if (reached[group_index].mismatch < outputs.size()) return invalid_plan();
    // A block of 64 logical elements passes with two results that take 32 each; with only one of
    // them, covered stays at 32 and the plan is refused.
    if (covered != *total) return invalid_plan();
  }
  ZEL_LOG_DEBUG("zel_codegen::low::expand", "materialized packed parallel reduction",
                ZEL_FIELD(reduction_roots, reductions));
  return {};
}

// Appends the collected work in the order that the buffers depend on: tail clears, packing on the
// senders, then for each round its exchange followed by its kernels, and the result copies last.
// Takes the batch by value because its copies, runs and maps are moved out.
std::expected<void, ExpansionError> TileGraphBuilder::append_sum_batch(
    SumBatch batch, graph::WorkProvenance provenance, std::vector<graph::BlockOperation>& operations) {
  // The changed reason applies to the exchange phases only; the kernel runs were built with the
  // provenance given to prepare_sum_partials.
  provenance.reason = graph::WorkReason::OperatorInputs;
  // Clears come before every copy and exchange, because the cleared words can overlap real
  // elements that are written afterwards.
  for (auto& [tile, run] : batch.clears) ZEL_TRY_VOID(append_kernel(operations, tile, std::move(run)));
  for (auto& [tile, copy] : batch.staging_copies)
    ZEL_TRY_VOID(append_local_copy(tile, std::move(copy), operations));
  // Rounds must not be merged or reordered: the exchange of round k overwrites slots of `b` that
  // the kernels of round k - 1 read.
  for (std::size_t round = 0; round < batch.exchanges.size(); ++round) {
    ZEL_TRY_VOID(append_ordered_phase(std::move(batch.exchanges[round]), copy::CopyOrder::Physical,
                                      provenance, operations));
    // Local owners are packed once, before the first kernels read `a`. Each block that files such
    // a copy has at least one round, so the copies are not lost when this loop runs.
    if (round == 0) {
      for (auto& [tile, copy] : batch.packing_copies)
        ZEL_TRY_VOID(append_local_copy(tile, std::move(copy), operations));
    }
    for (auto& [tile, run] : batch.kernels[round])
      ZEL_TRY_VOID(append_kernel(operations, tile, std::move(run)));
  }
  // Runs after the last round, when the final accumulators are complete; local blocks with a
  // single contributor are copied here too.
  for (auto& [tile, copy] : batch.result_copies)
    ZEL_TRY_VOID(append_local_copy(tile, std::move(copy), operations));
  return {};
}

}  // namespace zel_codegen::low::expand
