// The tile-graph builder: the mutable state of one expansion of a mid-level program onto tiles, and the
// operations that the region walk calls to fill it (shards and views, kernel runs, exchange phases).
//
// Map of the builder's sources:
//   mod.cpp        `create`, `uses`, `operation_provenance`, the value and metadata indexes;
//   buffers.cpp    `push_shard`, `push_packed_buffer`, `shard_stride`;
//   pointwise.cpp  `full_view`, `narrow_view`, `window`, `broadcast_view`;
//   primitive.cpp  `find_local_shard`, `corresponding_shard`, the compute step;
//   emit.cpp       `kernel_run`, `append_kernel`, `append_single_kernel`, `append_exchange_phase`;
//   gemm.cpp       `split_gemm_matrices` and the chunked matrix product;
//   reduce.cpp     parallel-reduction sums (`prepare_sum`, `prepare_sum_partials`, `append_sum_batch`);
//   clears.cpp     zero fills, copy clears and `intersecting_shard_set`;
//   materialize.cpp copy preparation (`prepare_copy_tensor`) and its mapping steps;
//   conversion.cpp `prepare_mapped_views`, `unpack_amp_to_row_major`, `append_materialization`.
//   region.cpp     `build_region`, the walk over mid-level operations;
//   repeat.cpp     the repeat step (and `repeat.hpp`, its in-place and block-layout rules);
//   driver.cpp     `expand_tiles`.
//
// `expand_tiles` takes a resolved program and the caller's checkpoint switch; `mid::expand_tiles`, which the
// test fixtures call, resolves a copy first and always sets the switch.
//
// One builder lives on one thread for one expansion; it is never shared.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "zel_codegen/low/expand/conversion.hpp"
#include "zel_codegen/low/expand/error.hpp"
#include "zel_codegen/low/expand/reduce.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/mid/primitive.hpp"
#include "zel_codegen/mid/program.hpp"
#include "zel_codegen/storage/span_cache.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/hash.hpp"
#include "zel_platform/mapped_allocator.hpp"
#include "zel_platform/small_vector.hpp"

namespace zel_codegen::low::expand {

// Adds to `used` every value that `operations` touch: inputs and results, the producer and source of every
// deferred input plan, and for a repeat its iterated inputs, its body's arguments and yields, then the body's
// operations by the same rule.
void uses(std::span<const mid::MidOperation> operations, std::set<mid::MidValueId>& used);

// Why the work of `operation` exists: its source operation, its first result and the reason of its kind.
[[nodiscard]] graph::WorkProvenance operation_provenance(const mid::MidOperation& operation);

// One restriction of a view: axis position in the extent list, and the half-open range [start, end).
struct Narrowing {
  std::size_t axis = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// A table the builder fills: it grows to megabytes while other expansions run beside it, so its blocks are
// mapped on their own and each outgrown block goes back to the system at once.
template <class T>
using BuilderTable = zel_platform::MappedVector<T>;

// The graph's copy of a finished table: elements moved into a block of exactly their size, the table's
// mapping returned.
template <class T>
[[nodiscard]] std::vector<T> hand_over(BuilderTable<T>& table) {
  std::vector<T> moved(std::make_move_iterator(table.begin()), std::make_move_iterator(table.end()));
  table = BuilderTable<T>{};
  return moved;
}

class TileGraphBuilder {
 public:
  std::vector<std::uint32_t> storage_groups;  // the storage group of every value, by value id
  BuilderTable<graph::BlockValue> shards;     // position = id; append through `push_shard`
  BuilderTable<graph::ExchangePhase> exchange_phases;
  // The sets of extents of every phase's views, each kept once for the whole graph; sealed with the graph.
  std::shared_ptr<graph::ExtentSets> phase_extent_sets = std::make_shared<graph::ExtentSets>();
  graph::KernelRuns kernel_runs;  // compact as it grows: expansions in flight side by side hold it whole
  BuilderTable<graph::LocalCopy> local_copies;
  std::vector<std::shared_ptr<const graph::KernelRunMetadata>> kernel_metadata;  // pairwise distinct
  // Shards read through another shard's view (their storage is the viewed shard's); each is `Unmaterialized`,
  // and `full_view` looks only those up.
  std::map<graph::BlockValueId, graph::ShardView> shard_substitutions;
  std::uint16_t tile_count = 0;
  // The spans of the views that copy preparation walks: alike views of alike shards share one walk.
  storage::span_cache::SpanCache span_cache;
  // Whether held-back same-tile pairs may join a multicast of their source (`append_materialization`).
  conversion::SameTilePairs same_tile_pairs = conversion::SameTilePairs::JoinMulticast;

  // The builder of `program` (planned or resolved) with the starting shards of every used value.
  [[nodiscard]] static std::expected<TileGraphBuilder, ExpansionError> create(const mid::MidProgram& program);

  // The shards of each value in creation order, by value id.
  [[nodiscard]] const std::vector<std::vector<graph::BlockValueId>>& value_shards() const noexcept {
    return value_shards_;
  }
  // The shards of each value, moved out for the graph's value table at the end of the walk: a copy held
  // the lists twice as the expansions in flight finished.
  [[nodiscard]] std::vector<std::vector<graph::BlockValueId>> take_value_shards() noexcept {
    return std::move(value_shards_);
  }
  // Files `shard` as the next shard of `value` (the value must lie in the table).
  void file_value_shard(mid::MidValueId value, graph::BlockValueId shard);

  // The shard record; an id outside the table is a broken contract.
  [[nodiscard]] const graph::BlockValue& shard(graph::BlockValueId id) const;

  // Shard table and views.
  // Its extents are kept once with every equal set of the graph (`share_extents`).
  [[nodiscard]] std::expected<graph::BlockValueId, ExpansionError> push_shard(graph::BlockValue shard);
  [[nodiscard]] std::expected<graph::BlockValueId, ExpansionError> push_shard(
      std::uint16_t tile, graph::SharedTensorType type, const graph::ShardExtents& extents,
      graph::ShardDefinition definition);
  // The one shared record of `type` in this graph, so that shards of equal types hold one copy.
  [[nodiscard]] graph::SharedTensorType share_type(mid::layout::TensorType type);
  // The one shared set equal to `extents` in this graph.
  [[nodiscard]] graph::SharedExtents share_extents(const graph::ShardExtents& extents);
  [[nodiscard]] std::expected<graph::BlockValueId, ExpansionError> push_packed_buffer(
      std::uint16_t tile, std::uint32_t elements, graph::ShardDefinition definition);
  [[nodiscard]] graph::ShardView full_view(graph::BlockValueId shard) const;
  [[nodiscard]] std::expected<graph::ShardView, ExpansionError> narrow_view(
      graph::BlockValueId shard, std::span<const Narrowing> narrowings) const;
  [[nodiscard]] std::expected<graph::ShardView, ExpansionError> window(
      graph::BlockValueId shard, const mid::primitive::OperandWindow& window) const;
  [[nodiscard]] std::optional<graph::ShardView> broadcast_view(graph::BlockValueId source,
                                                               graph::BlockValueId output) const;
  [[nodiscard]] std::expected<std::optional<graph::BlockValueId>, ExpansionError> find_local_shard(
      mid::MidValueId value, std::uint16_t tile) const;
  [[nodiscard]] std::expected<graph::BlockValueId, ExpansionError> corresponding_shard(
      mid::MidValueId value, graph::BlockValueId reference) const;
  [[nodiscard]] std::expected<std::uint32_t, ExpansionError> shard_stride(graph::BlockValueId shard,
                                                                          std::uint32_t alignment,
                                                                          std::uint32_t tail_bytes) const;
  // The shards of `value` on `tile`, in the value's shard order (empty for an unknown value).
  [[nodiscard]] std::span<const graph::BlockValueId> shards_on_tile(mid::MidValueId value,
                                                                    std::uint16_t tile) const;

  // Kernel runs.
  [[nodiscard]] std::expected<graph::KernelRun, ExpansionError> kernel_run(
      graph::WorkProvenance provenance, mid::operator_::TileKernelSpec kernel,
      std::vector<graph::KernelOperand> inputs, graph::ShardView output) const;
  [[nodiscard]] std::expected<void, ExpansionError> append_kernel(
      std::vector<graph::BlockOperation>& operations, std::uint16_t tile, graph::KernelRun run);
  [[nodiscard]] std::expected<void, ExpansionError> append_single_kernel(
      std::vector<graph::BlockOperation>& operations, std::uint16_t tile, graph::KernelRun run);

  // The compute step of a primitive `Compute` operation: one run per non-empty output shard, or the chunked
  // matrix product when the primitive has product axes.
  [[nodiscard]] std::expected<void, ExpansionError> append_compute(
      const mid::MidOperation& operation, const mid::primitive::Primitive::Compute& compute,
      std::vector<graph::BlockOperation>& operations);
  // The GeLU kernel works on element pairs: a shard of an odd element count is run through a padded buffer
  // (copied in, the run, copied out). False, with nothing appended, for an even count.
  [[nodiscard]] std::expected<bool, ExpansionError> append_paired_gelu(
      const graph::WorkProvenance& provenance, const mid::operator_::TileKernelSpec& kernel,
      const graph::ShardView& input, graph::BlockValueId output,
      std::vector<graph::BlockOperation>& operations);

  // Exchange phases: the transfers join the last phase when nothing in between and nothing they touch
  // conflicts with it, else they open a new phase.
  [[nodiscard]] std::expected<void, ExpansionError> append_exchange_phase(
      std::vector<graph::LogicalExchange> transfers, graph::WorkProvenance provenance,
      std::vector<graph::BlockOperation>& operations);

  // One exchange phase from one multicast map: a logical exchange per key in key order, destinations sorted
  // and deduplicated, all in `order`.
  [[nodiscard]] std::expected<void, ExpansionError> append_ordered_phase(
      MulticastMap transfers, copy::CopyOrder order, graph::WorkProvenance provenance,
      std::vector<graph::BlockOperation>& operations);
  // Appends a local copy to the copy table and its `Copy` step to the region.
  [[nodiscard]] std::expected<void, ExpansionError> append_local_copy(
      std::uint16_t tile, graph::LocalCopy copy, std::vector<graph::BlockOperation>& operations);

  // Parallel reductions. `prepare_sum` plans the `Sum` primitive `operation` (summed axis `axis`) into
  // `batch`; `prepare_sum_partials` plans the sum of each contributor group (views of equal extents) into the
  // `outputs` shards, its `ReductionSum` runs carrying `kernel_provenance`; `append_sum_batch` emits a batch.
  [[nodiscard]] std::expected<void, ExpansionError> prepare_sum(
      const mid::MidOperation& operation, std::uint16_t axis, const mid::operator_::ReductionStaging& staging,
      SumBatch& batch);
  [[nodiscard]] std::expected<void, ExpansionError> prepare_sum_partials(
      std::span<const graph::BlockValueId> outputs, std::span<const std::vector<graph::ShardView>> groups,
      const mid::operator_::ReductionStaging& staging, const graph::WorkProvenance& kernel_provenance,
      SumBatch& batch);
  [[nodiscard]] std::expected<void, ExpansionError> append_sum_batch(
      SumBatch batch, graph::WorkProvenance provenance, std::vector<graph::BlockOperation>& operations);

  // Zero fills and intersections. `append_zero_range` clears `bytes` bytes at `offset` of `shard` with a
  // `FillZero` run; `append_copy_clears` clears ascending (offset, bytes) ranges, merging nearby ones;
  // `intersecting_shard_set` covers `target` with one candidate per distinct intersection, preferring
  // candidates on `preferred_tile`.
  [[nodiscard]] std::expected<void, ExpansionError> append_zero_range(
      std::vector<graph::BlockOperation>& operations, graph::BlockValueId shard, std::uint32_t offset,
      std::uint32_t bytes, bool padding_only, const graph::WorkProvenance& provenance);
  [[nodiscard]] std::expected<void, ExpansionError> append_copy_clears(
      std::vector<graph::BlockOperation>& operations, graph::BlockValueId shard,
      std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges,
      const graph::WorkProvenance& provenance);
  [[nodiscard]] std::expected<std::vector<std::pair<graph::ShardExtents, graph::BlockValueId>>,
                              ExpansionError>
  intersecting_shard_set(std::span<const graph::BlockValueId> candidates,
                         std::span<const mid::layout::ShardExtent> target,
                         std::uint16_t preferred_tile) const;

  // Copy preparation and materialisation. `prepare_copy_tensor` files one primitive copy into `batch`
  // (zero fills, staging shards and unpacking kernels go to `operations` at once); `prepare_mapped_views`
  // files a list of copy pairs; `unpack_amp_to_row_major` stages every shard of `value` in row-major order
  // (none when some shard cannot be unpacked); `append_materialization` emits the batch.
  [[nodiscard]] std::expected<void, ExpansionError> prepare_copy_tensor(
      const mid::MidOperation& operation, const mid::primitive::CoordinateMapping& mapping, bool reuse_local,
      conversion::MaterializationBatch& batch, std::vector<graph::BlockOperation>& operations);
  [[nodiscard]] std::expected<void, ExpansionError> prepare_mapped_views(
      std::vector<conversion::CopyPair> pairs, bool physical_mappings, bool physical_exchange,
      const graph::WorkProvenance& provenance, conversion::MaterializationBatch& batch,
      std::vector<graph::BlockOperation>& operations);
  // Cross-tile bytes that are not whole words travel packed: copied on the source tile into a buffer padded
  // to whole words, sent whole, and copied out of a like buffer on the destination tile.
  [[nodiscard]] std::expected<void, ExpansionError> send_packed(
      graph::BlockValueId source, graph::BlockValueId target, const conversion::PackedRoute& route,
      const graph::WorkProvenance& provenance, conversion::MaterializationBatch& batch,
      std::vector<graph::BlockOperation>& operations);
  [[nodiscard]] std::expected<std::optional<std::vector<graph::BlockValueId>>, ExpansionError>
  unpack_amp_to_row_major(mid::MidValueId value, const graph::WorkProvenance& provenance,
                          std::vector<graph::BlockOperation>& operations);
  [[nodiscard]] std::expected<void, ExpansionError> append_materialization(
      conversion::MaterializationBatch batch, const graph::WorkProvenance& provenance,
      std::vector<graph::BlockOperation>& operations);

  // The region walk (region.cpp): the block operations of `operations` (the program's top level or a repeat
  // body). Runs of independent sums or copies are expanded as one batch; with `emit_checkpoints` set, batches
  // keep to one source operation and a `Checkpoint` follows the work of each source operation.
  [[nodiscard]] std::expected<graph::BlockRegion, ExpansionError> build_region(
      std::span<const mid::MidOperation> operations, bool emit_checkpoints);
  // The repeat step (repeat.cpp): checks the repeat's structure and in-place updates, expands its body once
  // and binds the body's arguments tile by tile; appends one `Repeat` operation.
  [[nodiscard]] std::expected<void, ExpansionError> append_repeat(
      const mid::MidOperation& operation, const mid::MidOperationKind::Repeat& repeat,
      std::vector<graph::BlockOperation>& operations);

 private:
  TileGraphBuilder() = default;

  // Steps of the region walk. The batch steps set `prepared` once every operation of the batch is prepared
  // (a failure before that is reported without the walk's failure event).
  [[nodiscard]] std::expected<void, ExpansionError> append_single(
      const mid::MidOperation& operation, std::vector<graph::BlockOperation>& operations);
  [[nodiscard]] std::expected<void, ExpansionError> append_sum_step(
      std::span<const mid::MidOperation> batch, graph::WorkProvenance provenance,
      std::vector<graph::BlockOperation>& operations, bool& prepared);
  [[nodiscard]] std::expected<void, ExpansionError> append_copy_step(
      std::span<const mid::MidOperation> batch, const graph::WorkProvenance& provenance,
      std::vector<graph::BlockOperation>& operations, bool& prepared);
  [[nodiscard]] std::expected<void, ExpansionError> append_conversion(
      const mid::MidOperation& operation, const mid::operator_::ConversionPlan& plan,
      std::vector<graph::BlockOperation>& operations);

  // The chunked matrix product of one output shard.
  [[nodiscard]] std::expected<void, ExpansionError> append_chunked_gemm(
      const mid::MidOperation& operation, const mid::primitive::Primitive::Compute& compute,
      graph::BlockValueId output_shard, std::vector<graph::ShardView> views,
      std::vector<graph::BlockOperation>& operations);

  static std::uint64_t tile_key(mid::MidValueId value, std::uint16_t tile) noexcept {
    return (static_cast<std::uint64_t>(value.value) << 16) | tile;
  }

  std::vector<std::vector<graph::BlockValueId>> value_shards_;
  // (value, tile) → the value's shards on that tile, in the value's shard order: nearly always one, kept in
  // the entry rather than in a heap block of its own (an entry per shard of a model-sized expansion).
  std::unordered_map<std::uint64_t, zel_platform::SmallVector<graph::BlockValueId, 2>> tile_index_;
  // The distinct tensor types of the shards; only looked up, so the order is never observed.
  std::unordered_map<mid::layout::TensorType, graph::SharedTensorType,
                     zel_platform::FastHash<mid::layout::TensorType>>
      shared_types_;
  // The distinct sets of extents of the shards; only looked up, like `shared_types_`.
  std::unordered_map<graph::ShardExtents, graph::SharedExtents, zel_platform::FastHash<graph::ShardExtents>>
      shared_extents_;
  // Metadata hash → positions in `kernel_metadata` with that hash.
  std::unordered_multimap<std::size_t, std::size_t> metadata_index_;
  // The storage roots the last exchange phase touches (sorted), and the phase they belong to.
  std::vector<graph::BlockValueId> last_phase_roots_;
  std::optional<graph::ExchangePhaseId> last_phase_;
  std::size_t last_phase_transfers_ = 0;  // the transfers the kept roots cover
};

// Expands the resolved `program` onto its tiles: the builder, the region walk, the input, output, value and
// checkpoint tables, the copy passes and the program estimate. With `emit_checkpoints` set the body carries a
// `Checkpoint` after the work of each source operation; `same_tile_pairs` says whether a tile's pair may join
// a multicast of its source. A failure returns no partial graph.
[[nodiscard]] std::expected<std::shared_ptr<const graph::TileGraph>, ExpansionError> expand_tiles(
    const mid::MidProgram& program, bool emit_checkpoints,
    conversion::SameTilePairs same_tile_pairs = conversion::SameTilePairs::JoinMulticast);

}  // namespace zel_codegen::low::expand
