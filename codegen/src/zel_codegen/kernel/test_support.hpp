// Hand-built kernel runs for the tests and checks of the kernel modules.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <tuple>
#include <utility>
#include <vector>

#include "zel_codegen/low/call.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/low/test_support.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/operator.hpp"

namespace zel_codegen::kernel::test_support {

using low::call::KernelAccess;
using low::call::KernelRequirements;
using low::graph::BlockValueId;
using low::graph::KernelOperand;
using low::graph::KernelRun;
using low::graph::ShardView;
using low::graph::WorkProvenance;
using low::graph::WorkReason;
using mid::layout::ElementOrder;
using mid::layout::Precision;
using mid::layout::ShardExtent;
using mid::operator_::TileKernelSpec;

// An access of one tile in standard memory, aligned to 8 bytes without a tail.
inline KernelAccess access(Precision precision, ElementOrder order = low::test_support::row_major()) {
  return KernelAccess{low::test_support::format(std::move(precision), std::move(order)), 8, 0};
}

// A view of `shard` over extents given as (start, logical_end, physical_end), axes numbered in order.
inline ShardView view(std::uint32_t shard,
                      std::initializer_list<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> bounds) {
  return ShardView{BlockValueId{shard}, low::test_support::extents(bounds)};
}
// A view of `shard` over [0, n) on every axis, without padding.
inline ShardView dense_view(std::uint32_t shard, const std::vector<std::uint32_t>& shape) {
  return ShardView{BlockValueId{shard}, low::test_support::whole(shape)};
}

// A run with one view per input and no distinct-element groups.
inline KernelRun make_run(TileKernelSpec kernel, std::vector<ShardView> inputs, ShardView output,
                          std::vector<KernelAccess> input_accesses, KernelAccess output_access,
                          WorkReason reason = WorkReason::OperatorKernel) {
  std::vector<KernelOperand> operands;
  operands.reserve(inputs.size());
  for (ShardView& input : inputs) operands.push_back(KernelOperand{{std::move(input)}});
  return KernelRun(WorkProvenance{std::nullopt, std::nullopt, reason}, std::move(kernel), std::move(operands),
                   std::move(output),
                   KernelRequirements(std::move(input_accesses), std::move(output_access), {}));
}

inline TileKernelSpec gemm(Precision multiply, mid::operator_::AccumulationPrecision accumulate,
                           mid::operator_::GemmKernelMode mode = mid::operator_::GemmKernelMode::Initialize,
                           mid::operator_::GemmWeightLoad weights = mid::operator_::GemmWeightLoad::Standard,
                           std::uint32_t inner_block = 64, std::uint32_t output_columns = 64) {
  return TileKernelSpec{
      TileKernelSpec::Gemm{std::move(multiply), accumulate, mode, weights, inner_block, output_columns}};
}

}  // namespace zel_codegen::kernel::test_support
