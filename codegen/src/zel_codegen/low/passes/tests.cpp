// Self-check of the copy-merging pass and the compaction of the copy table.
#include <vector>

#include "zel_codegen/low/passes.hpp"
#include "zel_platform/check.hpp"

namespace zel_codegen::low::passes::tests {

using graph::BlockOperation;
using graph::BlockValueId;
using graph::LocalCopy;

ZEL_CHECK(low::passes::tests, merging_respects_tile_dependencies_boundaries_and_aliases) {
  const auto copy = [](std::uint32_t source, std::uint32_t source_offset, std::uint32_t destination,
                       std::uint32_t destination_offset, std::uint32_t bytes) {
    return LocalCopy{BlockValueId{source}, source_offset, BlockValueId{destination},
                     destination_offset,   bytes,         {}};
  };
  std::vector<LocalCopy> copies = {copy(0, 0, 1, 0, 8),   copy(2, 0, 3, 0, 8),   copy(0, 8, 1, 8, 16),
                                   copy(0, 24, 1, 24, 8), copy(0, 32, 1, 32, 8), copy(2, 8, 3, 8, 8),
                                   copy(0, 0, 4, 0, 8),   copy(0, 8, 4, 8, 8)};
  const auto on = [](std::uint16_t tile, std::uint32_t id) {
    return BlockOperation{BlockOperation::Copy{tile, graph::LocalCopyId{id}}};
  };
  std::vector<BlockOperation> operations = {
      on(0, 0), on(1, 1),
      on(0, 2), BlockOperation{BlockOperation::Compute{0, graph::KernelRunId{0}}},
      on(0, 3), BlockOperation{BlockOperation::Exchange{graph::ExchangePhaseId{0}}},
      on(0, 4), on(1, 5),
      on(0, 6), on(0, 7)};
  // Shard 4 has the same root as shard 0, so copies 6 and 7, both from shard 0 to shard 4, stay
  // apart although their offsets run on.
  const std::vector<BlockValueId> roots = {BlockValueId{0}, BlockValueId{1}, BlockValueId{2}, BlockValueId{3},
                                           BlockValueId{0}};
  // Only copy 2 folds, into copy 0; tile 1's copy between them does not touch tile 0's chain. The
  // kernel run keeps copy 3 apart, and the exchange does the same for copies 4 and 5.
  ZEL_ASSERT_EQ(merge_copies(operations, copies, roots), 1U);
  std::vector<LocalCopy> compacted;
  compact_copies(operations, copies, compacted);
  // Eight copies less the folded one. Copy 0 comes first with 8 + 16 = 24 bytes, and the others
  // keep their 8.
  ZEL_ASSERT_EQ(compacted.size(), 7U);
  ZEL_ASSERT_EQ(compacted[0].bytes, 24U);
  for (std::size_t k = 1; k < compacted.size(); ++k) ZEL_ASSERT(compacted[k].bytes == 8);
  // A second pass over the renumbered operations finds nothing more to fold.
  ZEL_ASSERT_EQ(merge_copies(operations, compacted, roots), 0U);
}

}  // namespace zel_codegen::low::passes::tests
