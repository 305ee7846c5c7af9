/*
 * Screens one operator plan against a tile's memory by reducing the shards of its inputs and
 * output to one maximum per memory class, then testing those two numbers against the limits.
 */
#include "zel_codegen/mid/planner/metrics.hpp"

#include <algorithm>

#include "zel_codegen/estimate/tensor.hpp"
#include "zel_platform/arith.hpp"

namespace zel_codegen::mid::planner {

bool plan_fits_operator_memory(const operator_::OperatorPlan& plan,
                               std::span<const layout::TensorType> input_types,
                               const graph::TensorShape& output_shape, const PipelineConfig& config) {
  const auto [inputs, output] = plan.tensor_types(input_types, output_shape);
  std::uint64_t interleaved = 0;
  std::uint64_t standard = 0;
  const auto account = [&](const layout::TensorType& type) {
    const std::uint64_t bytes = estimate::tensor::maximum_shard_bytes(type);
    // Any class other than interleaved counts as standard.
    std::uint64_t& largest =
        type.format.layout.memory_class == layout::MemoryClass::Zel21Interleaved ? interleaved : standard;
    // A maximum, not a sum: interleaved shards of 32768 and 24576 bytes beside a standard one of
    // 32768 need 65536 plus the reservation.
    largest = std::max(largest, bytes);
  };
  for (const layout::TensorType& type : inputs) account(type);
  account(output);
  const std::uint64_t budget = std::min(config.tile_memory, TILE_BUDGET_CAP);
  // Saturating, because an unresolved layout counts as all memory and a wrapped sum could pass as
  // small.
  const std::uint64_t needed = zel_platform::saturating_add(
      zel_platform::saturating_add(interleaved, standard), config.standard_reservation);
  return interleaved <= zel_platform::ZEL21_INTERLEAVED_CAPACITY && needed <= budget;
}

}  // namespace zel_codegen::mid::planner
