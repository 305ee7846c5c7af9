// Self-check of packed parallel reductions: independent sums with one, two and four contributors prepared
// into one batch under each staging, executed on the tile-memory model.
#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "zel_codegen/low/copy.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/expand/test_support/interpreter.hpp"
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

// All three groups share this type of 48 row-major F16 elements; group g later takes the box [16g,
// 16g+16) of it, so the boxes fill the shape without overlap.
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

// Every local copy the batch made, and every copy an exchange transfer amounts to, is one contiguous run.
bool contiguous(const TileGraphBuilder& builder) {
  // Compares the whole pattern with the contiguous one, so a copy with any other pattern fails the
  // check.
  const auto plain = [](const graph::LocalCopy& copy) {
    return copy.pattern == copy::CopyPattern{copy::CopyPattern::Contiguous{}};
  };
  if (!std::ranges::all_of(builder.local_copies, plain)) return false;
  for (const graph::ExchangePhase& phase : builder.exchange_phases) {
    // A transfer is a multicast with one source view and several destinations; the source spans
    // are worked out once and paired with each destination in turn.
    for (const graph::LogicalExchangeRef transfer : phase.transfers) {
      const BlockValue& source = builder.shard(transfer.source.shard);
      const auto source_spans = unwrap(storage::physical_byte_spans(
          storage::ShardStorage{source.tensor_type->format, source.extents}, transfer.source.extents));
      for (const graph::ShardViewRef destination_view : transfer.destinations) {
        const BlockValue& destination = builder.shard(destination_view.shard);
        const auto destination_spans = unwrap(storage::physical_byte_spans(
            storage::ShardStorage{destination.tensor_type->format, destination.extents},
            destination_view.extents));
        // The two span lists are matched up as if the transfer were a local copy. The result may
        // hold several copies, and each of them must be contiguous.
        const auto copies =
            unwrap(graph::LocalCopy::from_spans(source.id, destination.id, source_spans, destination_spans));
        if (!std::ranges::all_of(copies, plain)) return false;
      }
    }
  }
  return true;
}

}  // namespace

ZEL_CHECK(low::expand::reduce::tests, independent_sum_groups_support_different_contributor_counts) {
  const ReductionStaging stagings[] = {ReductionStaging{ReductionStaging::Complete{}},
                                       ReductionStaging{ReductionStaging::Streamed{}},
                                       ReductionStaging{ReductionStaging::Batched{2}}};
  // One contributor needs no addition, only a move. With four, the last one lies on tile 3, the
  // tile of the outputs, so that group mixes a local partial with received ones.
  const std::uint32_t contributor_counts[] = {1, 2, 4};
  for (const ReductionStaging& staging : stagings) {
    mid::MidProgram program;
    program.tile_count = 4;
    // A fresh builder for each staging keeps the copies and phases of one staging out of the final
    // check of the next.
    TileGraphBuilder builder = unwrap(TileGraphBuilder::create(program));
    std::map<BlockValueId, std::uint32_t> values;
    std::vector<BlockValueId> outputs;
    std::vector<std::vector<ShardView>> groups;
    for (std::uint32_t g = 0; g < 3; ++g) {
      // Start, logical end and physical end on axis 0; the two ends agree, so there is no padding.
      // Group 2 covers [32, 48).
      const std::vector<ShardExtent> extents{ShardExtent{0, 16 * g, 16 * g + 16, 16 * g + 16}};
      std::vector<ShardView> views;
      for (std::uint32_t i = 0; i < contributor_counts[g]; ++i) {
        const BlockValueId id = unwrap(builder.push_shard(
            BlockValue{BlockValueId{}, static_cast<std::uint16_t>(i), builder.share_type(sum_type()), extents,
                       ShardDefinition{ShardDefinition::Staging{}}}));
        // Contributor i holds i + 1 in every element, so a group of n must sum to n(n + 1) / 2.
        values[id] = i + 1;
        views.push_back(builder.full_view(id));
      }
      outputs.push_back(
          unwrap(builder.push_shard(BlockValue{BlockValueId{}, 3, builder.share_type(sum_type()), extents,
                                               ShardDefinition{ShardDefinition::Staging{}}})));
      groups.push_back(std::move(views));
    }
    const graph::WorkProvenance provenance{std::nullopt, std::nullopt, graph::WorkReason::OperatorKernel};
    SumBatch batch;
    // Each call hands over one output and its group but adds to the same batch, so the groups meet
    // in shared rounds although they need different numbers of them.
    for (std::size_t g = 0; g < 3; ++g) {
      unwrap(builder.prepare_sum_partials(std::span(&outputs[g], 1), std::span(&groups[g], 1), staging,
                                          provenance, batch));
    }
    std::vector<BlockOperation> operations;
    // Called once, after the last group is prepared, because it consumes the batch.
    unwrap(builder.append_sum_batch(std::move(batch), provenance, operations));

    test_support::Interpreter memory(builder);
    // Only the contributors are loaded. Whatever is read from an output later must have been
    // written by the operations.
    for (const auto& [id, value] : values) {
      memory.load(id, [value](std::span<const std::uint32_t>) { return test_support::f16_of(value); });
    }
    const auto ran = memory.run(operations);
    if (!ran) ZEL_FAIL("{}", ran.error());
    // The totals for one, two and four contributors: 1, 1 + 2 and 1 + 2 + 3 + 4.
    const double sums[] = {1, 3, 10};
    for (std::size_t g = 0; g < 3; ++g) {
      for (std::uint32_t k = 0; k < 16; ++k) {
        // Elements are addressed by their place in the whole tensor, not in the shard: element 3
        // of group 1 is 19.
        const std::uint32_t at[] = {16 * static_cast<std::uint32_t>(g) + k};
        ZEL_ASSERT_EQ(
            test_support::f16_value(static_cast<std::uint16_t>(unwrap(memory.element(outputs[g], at)))),
            sums[g]);
      }
    }
    // Correct sums alone would not show how the bytes were moved, so the shape of the copies is
    // checked separately for each staging.
    ZEL_ASSERT(contiguous(builder));
  }
}

}  // namespace zel_codegen::low::expand::reduce::tests
