// Self-check of packed parallel reductions: independent sums with one, two and four contributors prepared
// into one batch under each staging, executed on a model memory of one cell per two-byte element.
#include <cstdint>
#include <map>
#include <vector>

#include "zel_codegen/low/copy.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_platform/check.hpp"

namespace zel_codegen::low::expand::reduce::tests {

using graph::BlockOperation;
using graph::BlockValue;
using graph::BlockValueId;
using graph::ShardDefinition;
using graph::ShardView;
using mid::layout::ShardExtent;
using mid::operator_::ReductionStaging;
using mid::operator_::TileKernelSpec;
using zel_platform::check::unwrap;

namespace {

mid::layout::TensorType sum_type() {
  using namespace mid::layout;
  const AxisTiling axis{.axis = TensorAxis::from_end(2),
                        .partitions = 1,
                        .padding_groups = 1,
                        .block_size = 1,
                        .padding_multiple = 1,
                        .shard_padding_multiple = 1,
                        .padding = Padding::Reject,
                        .tile_stride = std::nullopt};
  return TensorType{zel_codegen::graph::TensorShape{48},
                    TensorFormat{Precision{Precision::F16{}},
                                 Layout{ElementOrder{ElementOrder::RowMajor{}}, TensorTiling{1, 1, {axis}},
                                        MemoryClass::Zel21Standard}}};
}

using Memory = std::vector<std::vector<std::uint32_t>>;

void apply(Memory& memory, const graph::LocalCopy& copy) {
  ZEL_ASSERT(copy.pattern == copy::CopyPattern{copy::CopyPattern::Contiguous{}});
  ZEL_ASSERT(copy.source.index() < memory.size() && copy.destination.index() < memory.size());
  const auto& source = memory[copy.source.index()];
  auto& destination = memory[copy.destination.index()];
  const std::size_t cells = copy.bytes / 2;
  ZEL_ASSERT(copy.source_offset / 2 + cells <= source.size());
  ZEL_ASSERT(copy.destination_offset / 2 + cells <= destination.size());
  for (std::size_t k = 0; k < cells; ++k) {
    destination[copy.destination_offset / 2 + k] = source[copy.source_offset / 2 + k];
  }
}

void execute(const TileGraphBuilder& builder, const std::vector<BlockOperation>& operations, Memory& memory) {
  for (const BlockOperation& operation : operations) {
    if (const auto* exchange = operation.get_if<BlockOperation::Exchange>()) {
      for (const graph::LogicalExchange& transfer :
           builder.exchange_phases[exchange->phase.index()].transfers) {
        const BlockValue& source = builder.shard(transfer.source.shard);
        const auto source_spans = unwrap(storage::physical_byte_spans(
            storage::ShardStorage{source.tensor_type.format, source.extents}, transfer.source.extents));
        for (const ShardView& destination_view : transfer.destinations) {
          const BlockValue& destination = builder.shard(destination_view.shard);
          const auto destination_spans = unwrap(storage::physical_byte_spans(
              storage::ShardStorage{destination.tensor_type.format, destination.extents},
              destination_view.extents));
          for (const auto& copy : unwrap(graph::LocalCopy::from_spans(source.id, destination.id, source_spans,
                                                                      destination_spans))) {
            apply(memory, copy);
          }
        }
      }
    } else if (const auto* local = operation.get_if<BlockOperation::Copy>()) {
      apply(memory, builder.local_copies[local->copy.index()]);
    } else if (const auto* compute = operation.get_if<BlockOperation::Compute>()) {
      const graph::KernelRun& run = builder.kernel_runs[compute->run.index()];
      const auto* sum = run.kernel().get_if<TileKernelSpec::ReductionSum>();
      if (sum == nullptr) ZEL_FAIL("unexpected compute block");
      const auto& own = memory[run.inputs[0].views[0].shard.index()];
      const auto& packed = memory[run.inputs[1].views[0].shard.index()];
      std::vector<std::uint32_t> result(own.size());
      for (std::size_t k = 0; k < own.size(); ++k) {
        result[k] = own[k];
        for (std::size_t j = 0; j + 1 < sum->partials; ++j) {
          ZEL_ASSERT(k + j * own.size() < packed.size());
          result[k] += packed[k + j * own.size()];
        }
      }
      memory[run.output.shard.index()] = std::move(result);
    } else {
      ZEL_FAIL("unexpected sum operation");
    }
  }
}

}  // namespace

ZEL_CHECK(low::expand::reduce::tests, independent_sum_groups_support_different_contributor_counts) {
  const ReductionStaging stagings[] = {ReductionStaging{ReductionStaging::Complete{}},
                                       ReductionStaging{ReductionStaging::Streamed{}},
                                       ReductionStaging{ReductionStaging::Batched{2}}};
  const std::uint32_t contributor_counts[] = {1, 2, 4};
  for (const ReductionStaging& staging : stagings) {
    mid::MidProgram program;
    program.tile_count = 4;
    TileGraphBuilder builder = unwrap(TileGraphBuilder::create(program));
    std::map<BlockValueId, std::uint32_t> values;
    std::vector<BlockValueId> outputs;
    std::vector<std::vector<ShardView>> groups;
    for (std::uint32_t g = 0; g < 3; ++g) {
      const std::vector<ShardExtent> extents{ShardExtent{0, 16 * g, 16 * g + 16, 16 * g + 16}};
      std::vector<ShardView> views;
      for (std::uint32_t i = 0; i < contributor_counts[g]; ++i) {
        const BlockValueId id =
            unwrap(builder.push_shard(BlockValue{BlockValueId{}, static_cast<std::uint16_t>(i), sum_type(),
                                                 extents, ShardDefinition{ShardDefinition::Staging{}}}));
        values[id] = i + 1;
        views.push_back(builder.full_view(id));
      }
      outputs.push_back(unwrap(builder.push_shard(
          BlockValue{BlockValueId{}, 3, sum_type(), extents, ShardDefinition{ShardDefinition::Staging{}}})));
      groups.push_back(std::move(views));
    }
    const graph::WorkProvenance provenance{std::nullopt, std::nullopt, graph::WorkReason::OperatorKernel};
    SumBatch batch;
    for (std::size_t g = 0; g < 3; ++g) {
      unwrap(builder.prepare_sum_partials(std::span(&outputs[g], 1), std::span(&groups[g], 1), staging,
                                          provenance, batch));
    }
    std::vector<BlockOperation> operations;
    unwrap(builder.append_sum_batch(std::move(batch), provenance, operations));

    Memory memory;
    for (const BlockValue& shard : builder.shards) {
      std::size_t cells = 1;
      for (const ShardExtent& extent : shard.extents) cells *= extent.physical_end - extent.start;
      const auto value = values.find(shard.id);
      memory.emplace_back(cells, value == values.end() ? 0 : value->second);
    }
    execute(builder, operations, memory);
    ZEL_ASSERT_EQ(memory[outputs[0].index()], std::vector<std::uint32_t>(16, 1));
    ZEL_ASSERT_EQ(memory[outputs[1].index()], std::vector<std::uint32_t>(16, 3));
    ZEL_ASSERT_EQ(memory[outputs[2].index()], std::vector<std::uint32_t>(16, 10));
    // Every copy the batch made is contiguous (checked as each one is applied).
  }
}

}  // namespace zel_codegen::low::expand::reduce::tests
