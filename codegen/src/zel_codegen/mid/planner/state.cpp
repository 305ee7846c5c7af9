// Planning state: the value table of a branch, its two operations, and the first state of a run.
#include <atomic>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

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

namespace {

// Whether this list alone holds `shared`. Another list in another thread may just have dropped its hold after
// reading the prefix: the fence orders those reads before this list's writes.
bool sole_holder(const std::shared_ptr<std::vector<MidOperation>>& shared) noexcept {
  if (shared.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

}  // namespace

MidOperation& OperationList::mutable_at(std::size_t index) {
  if (index >= size()) zel_platform::unreachable("operation index outside the branch");
  const std::size_t shared = shared_size();
  return index >= shared ? tail_[index - shared] : unshared()[index];
}

std::vector<MidOperation>& OperationList::unshared() {
  if (shared_ == nullptr) return tail_;
  std::vector<MidOperation> all;
  if (sole_holder(shared_)) {
    // Nothing else holds the prefix, and nothing can take a new hold of it while this list is written.
    all = std::move(*shared_);
  } else {
    all.reserve(shared_->size() + tail_.size());
    all = *shared_;
  }
  shared_.reset();
  all.insert(all.end(), std::make_move_iterator(tail_.begin()), std::make_move_iterator(tail_.end()));
  tail_ = std::move(all);
  return tail_;
}

void OperationList::freeze() {
  if (tail_.empty()) return;
  if (shared_ == nullptr) {
    shared_ = std::make_shared<std::vector<MidOperation>>(std::move(tail_));
  } else if (sole_holder(shared_)) {
    shared_->insert(shared_->end(), std::make_move_iterator(tail_.begin()),
                    std::make_move_iterator(tail_.end()));
  } else {
    auto all = std::make_shared<std::vector<MidOperation>>();
    all->reserve(shared_->size() + tail_.size());
    all->insert(all->end(), shared_->begin(), shared_->end());
    all->insert(all->end(), std::make_move_iterator(tail_.begin()), std::make_move_iterator(tail_.end()));
    shared_ = std::move(all);
  }
  tail_.clear();
}

std::span<const MidOperation> OperationList::view(std::vector<MidOperation>& scratch) const {
  if (shared_ == nullptr || shared_->empty()) return tail_;
  if (tail_.empty()) return *shared_;
  scratch.clear();
  scratch.reserve(size());
  scratch.insert(scratch.end(), shared_->begin(), shared_->end());
  scratch.insert(scratch.end(), tail_.begin(), tail_.end());
  return scratch;
}

std::vector<MidOperation> OperationList::take() && {
  return std::move(unshared());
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
