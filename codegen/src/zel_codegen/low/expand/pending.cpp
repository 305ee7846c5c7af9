// Placeholders for the copy steps of the builder until they land; every call stops the process.
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::low::expand {

// No return statement follows the call because it ends the process: a caller gets neither a value
// nor an ExpansionError from here, and the batch and the operation list stay as they were passed.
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
// The declared result has three outcomes, an error, an empty optional and a list of ids, but this
// body produces none of them.
std::expected<std::optional<std::vector<graph::BlockValueId>>, ExpansionError>
TileGraphBuilder::unpack_amp_to_row_major(mid::MidValueId, const graph::WorkProvenance&,
                                          std::vector<graph::BlockOperation>&) {
  zel_platform::unreachable("unpack_amp_to_row_major is not built yet");
}
// The batch is taken by value here, while the two prepare steps above take it by reference and can
// add to the caller's own.
std::expected<void, ExpansionError> TileGraphBuilder::append_materialization(
    conversion::MaterializationBatch, const graph::WorkProvenance&, std::vector<graph::BlockOperation>&) {
  zel_platform::unreachable("append_materialization is not built yet");
}

}  // namespace zel_codegen::low::expand
