// Placeholders for the copy steps of the builder until they land; every call stops the process.
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::low::expand {

std::expected<void, ExpansionError> TileGraphBuilder::append_zero_range(std::vector<graph::BlockOperation>&,
                                                                        graph::BlockValueId, std::uint32_t,
                                                                        std::uint32_t, bool,
                                                                        const graph::WorkProvenance&) {
  zel_platform::unreachable("append_zero_range is not built yet");
}
std::expected<void, ExpansionError> TileGraphBuilder::append_copy_clears(
    std::vector<graph::BlockOperation>&, graph::BlockValueId,
    std::span<const std::pair<std::uint32_t, std::uint32_t>>, const graph::WorkProvenance&) {
  zel_platform::unreachable("append_copy_clears is not built yet");
}
std::expected<std::vector<std::pair<std::vector<mid::layout::ShardExtent>, graph::BlockValueId>>,
              ExpansionError>
TileGraphBuilder::intersecting_shard_set(std::span<const graph::BlockValueId>,
                                         std::span<const mid::layout::ShardExtent>, std::uint16_t) const {
  zel_platform::unreachable("intersecting_shard_set is not built yet");
}
std::expected<void, ExpansionError> TileGraphBuilder::prepare_copy_tensor(
    const mid::MidOperation&, const mid::primitive::CoordinateMapping&, bool,
    conversion::MaterializationBatch&, std::vector<graph::BlockOperation>&) {
  zel_platform::unreachable("prepare_copy_tensor is not built yet");
}
std::expected<void, ExpansionError> TileGraphBuilder::prepare_mapped_views(
    std::vector<conversion::CopyPair>, bool, bool, const graph::WorkProvenance&,
    conversion::MaterializationBatch&, std::vector<graph::BlockOperation>&) {
  zel_platform::unreachable("prepare_mapped_views is not built yet");
}
std::expected<std::optional<std::vector<graph::BlockValueId>>, ExpansionError>
TileGraphBuilder::unpack_amp_to_row_major(mid::MidValueId, const graph::WorkProvenance&,
                                          std::vector<graph::BlockOperation>&) {
  zel_platform::unreachable("unpack_amp_to_row_major is not built yet");
}
std::expected<void, ExpansionError> TileGraphBuilder::append_materialization(
    conversion::MaterializationBatch, const graph::WorkProvenance&, std::vector<graph::BlockOperation>&) {
  zel_platform::unreachable("append_materialization is not built yet");
}

}  // namespace zel_codegen::low::expand
