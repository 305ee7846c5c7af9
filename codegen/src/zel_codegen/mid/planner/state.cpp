// Planning state: the value table of a branch, its two operations, and the first state of a run.
#include <utility>

#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::mid::planner {

const MidValue& LoweringState::get(MidValueId id) const {
  if (id.index() >= values.size()) zel_platform::unreachable("mid-level value id outside the value table");
  return values[id.index()];
}

MidValueId LoweringState::derived_value(MidValueId source, layout::TensorType type) {
  const MidValue& from = get(source);
  const MidValueId id(static_cast<std::uint32_t>(values.size()));
  MidValue value{id, 0, std::move(type), from.origin, from.storage_group};
  values.push_back(std::move(value));
  if (parameters.contains(source)) parameters.insert(id);
  return id;
}

bool LoweringState::retarget_automatic_input(MidValueId value, layout::Layout layout) {
  if (automatic_inputs.erase(value) == 0) return false;
  if (value.index() >= values.size()) zel_platform::unreachable("mid-level value id outside the value table");
  values[value.index()].tensor_type.format.layout = std::move(layout);
  return true;
}

const BranchEstimate* BeamBranch::cached_estimate() const noexcept {
  const std::optional<BranchEstimate>* stored = estimate.get();
  if (stored == nullptr || !stored->has_value() || !(*stored)->usable) return nullptr;
  return &**stored;
}

layout::Layout default_automatic_layout(std::uint16_t tile_count, std::size_t rank) {
  layout::Layout result{layout::ElementOrder{layout::ElementOrder::RowMajor{}},
                        layout::TensorTiling{tile_count, 1, {}}, layout::MemoryClass::Zel21Standard};
  // The second-to-last axis does not exist below rank 2: a vector is cut along its only axis, and a scalar
  // lives on one tile, so that every automatic input resolves and can be estimated before its first use.
  if (rank == 0) {
    result.tiling.tile_count = 1;
    return result;
  }
  const std::uint16_t axis = rank >= 2 ? 2 : 1;
  result.tiling.axes.push_back(layout::AxisTiling{layout::TensorAxis{layout::TensorAxis::FromEnd{axis}},
                                                  tile_count, 1, 1, 1, 1, layout::Padding::Reject,
                                                  std::nullopt});
  return result;
}

std::expected<InitialState, LoweringError> initial_state(const graph::ComputeGraph& graph,
                                                         const PipelineConfig& config) {
  InitialState initial;
  initial.state.values.reserve(graph.inputs().size());
  for (const graph::GraphInput& input : graph.inputs()) {
    std::optional<layout::TensorFormat> format;
    bool automatic = false;
    if (const auto fixed = config.input_types.find(input.value); fixed != config.input_types.end()) {
      format = fixed->second;
    } else if (const auto open = config.automatic_inputs.find(input.value);
               open != config.automatic_inputs.end()) {
      format =
          layout::TensorFormat{open->second, default_automatic_layout(config.tile_count, input.shape.rank())};
      automatic = true;
    } else {
      return std::unexpected(LoweringError{LoweringError::MissingInputType{input.value}});
    }
    const MidValueId id(static_cast<std::uint32_t>(initial.state.values.size()));
    initial.state.values.push_back(
        MidValue{id, 0, layout::TensorType{input.shape, std::move(*format)}, input.value, id});
    if (input.kind == graph::GraphInputKind::Parameter) initial.state.parameters.insert(id);
    if (automatic) initial.state.automatic_inputs.insert(id);
    initial.values.insert_or_assign(input.value, id);
    initial.inputs.push_back(MidInput{input.name, input.kind, id});
  }
  return initial;
}

std::vector<graph::ValueId> operation_graph_inputs(const graph::Operation& operation,
                                                   const graph::ComputeGraph& graph) {
  std::vector<graph::ValueId> result = operation.inputs;
  if (const auto* repeat = std::get_if<graph::OperationKind::Repeat>(&operation.kind.kind)) {
    for (const graph::ValueSequenceId id : repeat->sequences) {
      if (id.index() >= graph.sequences().size()) zel_platform::unreachable("value sequence id out of range");
      const auto& values = graph.sequences()[id.index()].values;
      result.insert(result.end(), values.begin(), values.end());
    }
  }
  return result;
}

}  // namespace zel_codegen::mid::planner
