/*
 * Drops zero-fills of operand padding from a program's work lists where zeros present since load
 * make them redundant. The pass first checks the whole graph, then works out which storage roots
 * still hold load-time zeros, then which roots serve solely as left operands of products with such
 * weights. The work lists are filtered last, once every use has been collected, because a single
 * later use can disqualify a root. Shards are compared by storage root throughout, so shards that
 * share storage share one verdict. The graph itself is only read; the tile lists and repeat bodies
 * are what change.
 */
#include "zel_codegen/low/initialization.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zel_codegen/storage.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/log.hpp"

namespace zel_codegen::low::initialization {

namespace {
using graph::BlockValue;
using graph::BlockValueId;
using graph::TileGraph;
using mid::layout::AmpOrder;
using mid::layout::ElementOrder;
using mid::operator_::TileKernelSpec;

// The inner axis of a shard's finite-padding region, counted from the end; none when it has no such region.
std::optional<std::size_t> inner_axis_from_end(const ElementOrder& order) {
  // The result counts from the end: 1 is the last axis and 2 the second to last. For a [rows,
  // columns] shard that means columns here and rows for TransposedLeft below.
  if (order.is<ElementOrder::RowMajor>() || order.is_amp(AmpOrder::Left)) return 1;
  if (order.is_amp(AmpOrder::TransposedLeft)) return 2;
  return std::nullopt;
}

// The storage byte runs of a shard's rows that hold data: every axis but the inner one cut to its logical
// end, the inner one kept with its padding. None when the shard has no such region or its spans fail.
std::optional<std::vector<storage::ByteSpan>> finite_padding_spans(const BlockValue& shard) {
  const auto inner = inner_axis_from_end(shard.tensor_type->format.layout.order);
  // The rank check keeps the subtraction below from wrapping when a shard has fewer axes than the
  // order needs.
  if (!inner || shard.extents.size() < *inner) return std::nullopt;
  graph::ShardExtents region = shard.extents;
  const std::size_t inner_axis = region.size() - *inner;
  for (std::size_t axis = 0; axis < region.size(); ++axis) {
    // With rows 0..1 of 2 and columns 0..50 of 64 in row-major order, the region becomes one row
    // of 64 columns. For F16 that is bytes 0..128, so a clear in the second row falls outside it.
    if (axis != inner_axis) region[axis].physical_end = region[axis].logical_end;
  }
  // The storage is described with the uncut extents, since byte offsets follow the full physical
  // shape; only the region asked for is trimmed.
  auto spans =
      storage::physical_byte_spans(storage::ShardStorage{shard.tensor_type->format, shard.extents}, region);
  if (!spans) return std::nullopt;
  return std::move(*spans);
}

// Storage roots and finite-padding spans of the graph's shards. The flags below are dense tables by root
// index: a model-sized graph has tens of thousands of shards, and node sets of them cost more than the pass.
class Proof {
 public:
  // Keeps a reference to the graph, which must therefore outlive the proof. Roots are computed
  // once up front, while spans wait until a shard is first asked for.
  explicit Proof(const TileGraph& graph)
      : graph_(graph), roots_(graph::storage_roots(graph.shards)), spans_(graph.shards.size()) {}

  [[nodiscard]] std::uint32_t root(BlockValueId shard) const {
    ZEL_ENSURE(shard.index() < roots_.size(), "storage root of a shard outside the table");
    return roots_[shard.index()].value;
  }

  [[nodiscard]] std::size_t shard_count() const { return roots_.size(); }

  // The outer optional says whether the shard has been looked up, the inner one whether it has a
  // region, so a failed lookup is remembered too. The returned reference stays valid because the
  // table is never resized.
  const std::optional<std::vector<storage::ByteSpan>>& spans(BlockValueId shard) {
    auto& found = spans_[shard.index()];
    if (!found) found.emplace(finite_padding_spans(graph_.shard(shard)));
    return *found;
  }

 private:
  const TileGraph& graph_;
  std::vector<BlockValueId> roots_;
  std::vector<std::optional<std::optional<std::vector<storage::ByteSpan>>>> spans_;
};

// One flag per storage root.
using Roots = std::vector<bool>;

// A clear goes only if it is marked padding-only, its target root is eligible and one span covers
// it whole. A clear that straddles two spans is kept.
bool removable(graph::KernelRunRef run, const Roots& eligible, Proof& proof) {
  const auto* fill = run.kernel().get_if<TileKernelSpec::FillZero>();
  if (fill == nullptr || !fill->padding_only || !eligible[proof.root(run.output.shard)]) return false;
  const auto& spans = proof.spans(run.output.shard);
  if (!spans) return false;
  // Widened to 64 bits so that offset plus length cannot wrap before the comparison.
  const std::uint64_t begin = fill->offset;
  const std::uint64_t end = begin + fill->bytes;
  return std::any_of(spans->begin(), spans->end(), [&](const storage::ByteSpan& span) {
    return span.offset <= begin && static_cast<std::uint64_t>(span.offset) + span.bytes >= end;
  });
}

std::size_t remove_clears(const LowProgram& program, std::vector<TileWork>& work, const Roots& eligible,
                          Proof& proof) {
  const auto before = work.size();
  // Only kernel items can go, and the rest keep their order. The kernel run stays in the graph's
  // table, so run ids held by other items still resolve.
  std::erase_if(work, [&](const TileWork& item) {
    const auto* kernel = item.get_if<TileWork::Kernel>();
    return kernel != nullptr && removable(program.graph().kernel_run(kernel->run), eligible, proof);
  });
  return before - work.size();
}

// The roots that hold load-time zeros still: parameter storage that nothing writes, and storage written only
// from such roots (to a fixed point).
Roots zero_roots(const TileGraph& graph, const Proof& proof) {
  Roots zero(proof.shard_count(), false);
  for (const graph::ProgramInput& input : graph.inputs) {
    if (input.kind != zel_codegen::graph::GraphInputKind::Parameter) continue;
    for (const BlockValueId shard : input.shards) zero[proof.root(shard)] = true;
  }
  // (written root, source root) of every write; a kernel writes its output from itself, so a computed root
  // never holds zeros.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  // Copies and transfers enter as root pairs without their byte ranges, so even a partial write
  // from a root without load-time zeros disqualifies the whole destination root.
  for (const graph::LocalCopy& copy : graph.local_copies)
    writes.emplace_back(proof.root(copy.destination), proof.root(copy.source));
  for (const graph::ExchangePhase& phase : graph.exchange_phases) {
    for (const graph::LogicalExchangeRef exchange : phase.transfers) {
      const std::uint32_t source = proof.root(exchange.source.shard);
      for (const graph::ShardViewRef destination : exchange.destinations)
        writes.emplace_back(proof.root(destination.shard), source);
    }
  }
  for (graph::KernelRunRef run : graph.kernel_runs) {
    // A zero-fill leaves zeros behind, so it does not count as a write that could spoil them.
    if (run.kernel().is<TileKernelSpec::FillZero>()) continue;
    const std::uint32_t output = proof.root(run.output.shard);
    writes.emplace_back(output, output);
  }
  // The sources of root r are sources[begins[r], begins[r + 1]) (repeats do not change the proof).
  std::vector<std::size_t> begins(zero.size() + 1, 0);
  // Counts go one slot late so that the running sum turns them into start positions. With three
  // roots and the writes (2, 1) and (2, 0), begins becomes 0, 0, 0, 2 and root 2 owns both
  // sources.
  for (const auto& [root, source] : writes) ++begins[root + 1];
  for (std::size_t root = 0; root < zero.size(); ++root) begins[root + 1] += begins[root];
  std::vector<std::uint32_t> sources(writes.size());
  {
    // The cursors are a copy because filling advances them, while begins must keep the range
    // starts for the proof below.
    std::vector<std::size_t> next(begins.begin(), begins.end() - 1);
    for (const auto& [root, source] : writes) sources[next[root]++] = source;
  }
  const auto written = [&begins](std::size_t root) { return begins[root] != begins[root + 1]; };
  // Written parameter roots lose their flag before the loop starts and must earn it back through
  // their sources. Otherwise an overwritten parameter could vouch for roots copied from it.
  for (std::size_t root = 0; root < zero.size(); ++root) {
    if (written(root)) zero[root] = false;
  }
  // Flags only turn from false to true here, so the loop ends. Roots that are written only from
  // one another stay false, since none of them can be proved first.
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t root = 0; root < zero.size(); ++root) {
      // The test for writes matters because all_of over an empty range is true: without it,
      // storage that is neither a parameter nor written would count as zero.
      if (zero[root] || !written(root)) continue;
      if (std::all_of(sources.begin() + static_cast<std::ptrdiff_t>(begins[root]),
                      sources.begin() + static_cast<std::ptrdiff_t>(begins[root + 1]),
                      [&zero](std::uint32_t source) { return zero[source]; })) {
        zero[root] = true;
        grew = true;
      }
    }
  }
  return zero;
}
}  // namespace

void reuse_finite_padding(LowProgram& program) {
  const TileGraph& graph = program.graph();
  // Looks at every shard of the graph, not just the operands concerned; a single shard of another
  // precision ends the pass.
  const bool all_f16 = std::all_of(graph.shards.begin(), graph.shards.end(), [](const BlockValue& shard) {
    return shard.tensor_type->format.precision.is<mid::layout::Precision::F16>();
  });
  const bool attention_stages =
      std::any_of(graph.kernel_runs.begin(), graph.kernel_runs.end(), [](const auto& run) {
        return run.kernel().template is<TileKernelSpec::AttentionSoftmax>() ||
               run.kernel().template is<TileKernelSpec::AttentionMerge>();
      });
  if (!all_f16 || attention_stages) return;
  Proof proof(graph);
  const Roots zero = zero_roots(graph, proof);

  // Good and disqualifying uses are gathered separately because runs come in no useful order for
  // this; the difference is taken once all uses are known.
  Roots eligible(proof.shard_count(), false);
  Roots other_uses(proof.shard_count(), false);
  for (graph::KernelRunRef run : graph.kernel_runs) {
    // A GEMM with any other number of inputs takes the else branch, where all its operands count
    // as other uses.
    if (run.kernel().is<TileKernelSpec::Gemm>() && run.inputs.size() == 2) {
      const auto& weights = run.inputs[1].views;
      // Zero weights cancel whatever finite values they multiply, which is why leftover finite
      // padding can stay. An empty view list proves nothing and is refused explicitly.
      const bool zero_weights =
          !weights.empty() && std::all_of(weights.begin(), weights.end(),
                                          [&](const auto& view) { return zero[proof.root(view.shard)]; });
      for (std::size_t operand = 0; operand < run.inputs.size(); ++operand) {
        // The weights always count as another use, so storage read as both operands of a product
        // is not eligible.
        Roots& uses = zero_weights && operand == 0 ? eligible : other_uses;
        for (const graph::ShardViewRef view : run.inputs[operand].views) uses[proof.root(view.shard)] = true;
      }
    } else {
      for (const graph::KernelOperandRef operand : run.inputs) {
        for (const graph::ShardViewRef view : operand.views) other_uses[proof.root(view.shard)] = true;
      }
    }
    // Zero-fills are left out, or each clear would disqualify its own target. An operand computed
    // by any other kernel is ruled out here.
    if (!run.kernel().is<TileKernelSpec::FillZero>()) other_uses[proof.root(run.output.shard)] = true;
  }
  for (const graph::ExchangePhase& phase : graph.exchange_phases) {
    // Only the source is marked, as the transfer reads it; an operand may still receive its data
    // through an exchange or a copy.
    for (const graph::LogicalExchangeRef exchange : phase.transfers)
      other_uses[proof.root(exchange.source.shard)] = true;
  }
  for (const graph::LocalCopy& copy : graph.local_copies) other_uses[proof.root(copy.source)] = true;
  for (const graph::ValueBlocks& output : graph.outputs) {
    for (const BlockValueId shard : output.shards) other_uses[proof.root(shard)] = true;
  }
  for (const RepeatRun& run : program.repeat_runs) {
    // This return must come before the first list is filtered, so that a program is either left
    // whole or processed completely.
    if (!run.invariants.empty() || !run.iterated.empty()) return;
    for (const graph::RepeatCarried& carried : run.carried) {
      for (const BlockValueId shard : {carried.initial, carried.argument, carried.yielded, carried.result}) {
        other_uses[proof.root(shard)] = true;
      }
    }
  }
  // A root that is the left operand of one qualifying product and also read by another kernel
  // carries both flags, and loses its eligibility here.
  for (std::size_t root = 0; root < eligible.size(); ++root) {
    if (other_uses[root]) eligible[root] = false;
  }

  std::size_t removed = 0;
  for (TileWorkList& tile : program.tiles) removed += remove_clears(program, tile.work, eligible, proof);
  for (RepeatRun& run : program.repeat_runs)
    removed += remove_clears(program, run.body.work, eligible, proof);
  ZEL_LOG_INFO("zel_codegen::low::initialization",
               "eliminated finite GEMM padding clears using load-time SRAM initialization",
               ZEL_FIELD(removed, removed));
}

LowProgram project_and_reuse_padding(std::shared_ptr<const graph::TileGraph> graph, bool emit_checkpoints) {
  LowProgram program = LowProgram::project(std::move(graph), emit_checkpoints);
  reuse_finite_padding(program);
  return program;
}

}  // namespace zel_codegen::low::initialization
