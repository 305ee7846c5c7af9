#include "zel_codegen/low/initialization.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "zel_codegen/storage.hpp"
#include "zel_platform/log.hpp"

namespace zel_codegen::low::initialization {

namespace {
using graph::BlockValue;
using graph::BlockValueId;
using graph::TileGraph;
using mid::layout::AmpOrder;
using mid::layout::ElementOrder;
using mid::operator_::TileKernelSpec;
using Roots = std::set<BlockValueId>;

// The inner axis of a shard's finite-padding region, counted from the end; none when it has no such region.
std::optional<std::size_t> inner_axis_from_end(const ElementOrder& order) {
  if (order.is<ElementOrder::RowMajor>() || order.is_amp(AmpOrder::Left)) return 1;
  if (order.is_amp(AmpOrder::TransposedLeft)) return 2;
  return std::nullopt;
}

// The storage byte runs of a shard's rows that hold data: every axis but the inner one cut to its logical
// end, the inner one kept with its padding. None when the shard has no such region or its spans fail.
std::optional<std::vector<storage::ByteSpan>> finite_padding_spans(const BlockValue& shard) {
  const auto inner = inner_axis_from_end(shard.tensor_type->format.layout.order);
  if (!inner || shard.extents.size() < *inner) return std::nullopt;
  graph::ShardExtents region = shard.extents;
  const std::size_t inner_axis = region.size() - *inner;
  for (std::size_t axis = 0; axis < region.size(); ++axis) {
    if (axis != inner_axis) region[axis].physical_end = region[axis].logical_end;
  }
  auto spans =
      storage::physical_byte_spans(storage::ShardStorage{shard.tensor_type->format, shard.extents}, region);
  if (!spans) return std::nullopt;
  return std::move(*spans);
}

class Proof {
 public:
  explicit Proof(const TileGraph& graph) : graph_(graph) {}

  [[nodiscard]] BlockValueId root(BlockValueId shard) const {
    return graph::storage_root(graph_.shards, shard);
  }

  const std::optional<std::vector<storage::ByteSpan>>& spans(BlockValueId shard) {
    auto found = spans_.find(shard);
    if (found == spans_.end()) {
      found = spans_.emplace(shard, finite_padding_spans(graph_.shard(shard))).first;
    }
    return found->second;
  }

 private:
  const TileGraph& graph_;
  std::map<BlockValueId, std::optional<std::vector<storage::ByteSpan>>> spans_;
};

bool removable(const graph::KernelRun& run, const Roots& eligible, Proof& proof) {
  const auto* fill = run.kernel().get_if<TileKernelSpec::FillZero>();
  if (fill == nullptr || !fill->padding_only || !eligible.contains(proof.root(run.output.shard)))
    return false;
  const auto& spans = proof.spans(run.output.shard);
  if (!spans) return false;
  const std::uint64_t begin = fill->offset;
  const std::uint64_t end = begin + fill->bytes;
  return std::any_of(spans->begin(), spans->end(), [&](const storage::ByteSpan& span) {
    return span.offset <= begin && static_cast<std::uint64_t>(span.offset) + span.bytes >= end;
  });
}

std::size_t remove_clears(const LowProgram& program, std::vector<TileWork>& work, const Roots& eligible,
                          Proof& proof) {
  const auto before = work.size();
  std::erase_if(work, [&](const TileWork& item) {
    const auto* kernel = item.get_if<TileWork::Kernel>();
    return kernel != nullptr && removable(program.graph().kernel_run(kernel->run), eligible, proof);
  });
  return before - work.size();
}
}  // namespace

void reuse_finite_padding(LowProgram& program) {
  const TileGraph& graph = program.graph();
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

  Roots zero;
  for (const graph::ProgramInput& input : graph.inputs) {
    if (input.kind != zel_codegen::graph::GraphInputKind::Parameter) continue;
    for (const BlockValueId shard : input.shards) zero.insert(proof.root(shard));
  }
  std::map<BlockValueId, Roots> writers;
  for (const graph::LocalCopy& copy : graph.local_copies) {
    writers[proof.root(copy.destination)].insert(proof.root(copy.source));
  }
  for (const graph::ExchangePhase& phase : graph.exchange_phases) {
    for (const graph::LogicalExchange& exchange : phase.transfers) {
      for (const graph::ShardViewRef destination : exchange.destinations) {
        writers[proof.root(destination.shard)].insert(proof.root(exchange.source.shard));
      }
    }
  }
  for (const graph::KernelRun& run : graph.kernel_runs) {
    if (run.kernel().is<TileKernelSpec::FillZero>()) continue;
    const BlockValueId output = proof.root(run.output.shard);
    zero.erase(output);
    writers[output].insert(output);
  }
  for (const auto& entry : writers) zero.erase(entry.first);
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [root, sources] : writers) {
      if (zero.contains(root)) continue;
      if (std::all_of(sources.begin(), sources.end(),
                      [&zero](BlockValueId source) { return zero.contains(source); })) {
        zero.insert(root);
        grew = true;
      }
    }
  }

  Roots eligible;
  Roots other_uses;
  for (const graph::KernelRun& run : graph.kernel_runs) {
    if (run.kernel().is<TileKernelSpec::Gemm>() && run.inputs.size() == 2) {
      const auto& weights = run.inputs[1].views;
      const bool zero_weights =
          !weights.empty() && std::all_of(weights.begin(), weights.end(), [&](const auto& view) {
            return zero.contains(proof.root(view.shard));
          });
      for (std::size_t operand = 0; operand < run.inputs.size(); ++operand) {
        for (const graph::ShardView& view : run.inputs[operand].views) {
          (zero_weights && operand == 0 ? eligible : other_uses).insert(proof.root(view.shard));
        }
      }
    } else {
      for (const graph::KernelOperand& operand : run.inputs) {
        for (const graph::ShardView& view : operand.views) other_uses.insert(proof.root(view.shard));
      }
    }
    if (!run.kernel().is<TileKernelSpec::FillZero>()) other_uses.insert(proof.root(run.output.shard));
  }
  for (const graph::ExchangePhase& phase : graph.exchange_phases) {
    for (const graph::LogicalExchange& exchange : phase.transfers)
      other_uses.insert(proof.root(exchange.source.shard));
  }
  for (const graph::LocalCopy& copy : graph.local_copies) other_uses.insert(proof.root(copy.source));
  for (const graph::ValueBlocks& output : graph.outputs) {
    for (const BlockValueId shard : output.shards) other_uses.insert(proof.root(shard));
  }
  for (const RepeatRun& run : program.repeat_runs) {
    if (!run.invariants.empty() || !run.iterated.empty()) return;
    for (const graph::RepeatCarried& carried : run.carried) {
      for (const BlockValueId shard : {carried.initial, carried.argument, carried.yielded, carried.result}) {
        other_uses.insert(proof.root(shard));
      }
    }
  }
  for (const BlockValueId root : other_uses) eligible.erase(root);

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
