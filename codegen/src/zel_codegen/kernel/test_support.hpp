// Hand-built kernel runs for the tests and checks of the kernel modules.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zel_codegen/kernel/specialization.hpp"
#include "zel_codegen/low/call.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/low/test_support.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/operator.hpp"
#include "zel_platform/check_rng.hpp"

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
  // For example, bounds of {0, 40, 64} and {0, 16, 16} describe 40 logical rows held in 64
  // physical ones, by 16 columns without padding.
  return ShardView{BlockValueId{shard}, low::test_support::extents(bounds)};
}
// A view of `shard` over [0, n) on every axis, without padding.
inline ShardView dense_view(std::uint32_t shard, const std::vector<std::uint32_t>& shape) {
  // A shape of {4, 64} gives the extents [0, 4) and [0, 64), with equal logical and physical ends.
  return ShardView{BlockValueId{shard}, low::test_support::whole(shape)};
}

// A run with one view per input and no distinct-element groups.
inline KernelRun make_run(TileKernelSpec kernel, std::vector<ShardView> inputs, ShardView output,
                          std::vector<KernelAccess> input_accesses, KernelAccess output_access,
                          WorkReason reason = WorkReason::OperatorKernel) {
  // Operand n belongs to entry n of `input_accesses`, so callers must pass both lists in the same
  // order and with the same length. `inputs` is taken by value, which lets the loop consume its
  // views.
  std::vector<KernelOperand> operands;
  operands.reserve(inputs.size());
  for (ShardView& input : inputs) operands.push_back(KernelOperand{{std::move(input)}});
  return KernelRun(WorkProvenance{std::nullopt, std::nullopt, reason}, std::move(kernel), std::move(operands),
                   std::move(output),
                   KernelRequirements(std::move(input_accesses), std::move(output_access), {}));
}

// The default block sizes of 64 go with views of 64 inner and 64 output columns. A caller with
// other shapes has to pass the last two arguments to keep the kernel and its views in step.
inline TileKernelSpec gemm(Precision multiply, mid::operator_::AccumulationPrecision accumulate,
                           mid::operator_::GemmKernelMode mode = mid::operator_::GemmKernelMode::Initialize,
                           mid::operator_::GemmWeightLoad weights = mid::operator_::GemmWeightLoad::Standard,
                           std::uint32_t inner_block = 64, std::uint32_t output_columns = 64) {
  return TileKernelSpec{
      TileKernelSpec::Gemm{std::move(multiply), accumulate, mode, weights, inner_block, output_columns}};
}

// A random inventory of about `entries` specialisations over every family, drawn from `rng`.
inline specialization::KernelInventory random_inventory(zel_platform::CheckRng& rng, std::size_t entries) {
  // Each entry makes one insertion into a set or map, and a duplicate adds nothing, so `entries`
  // is an upper bound on the specialisations gathered. Zero entries give an empty inventory. The
  // content depends on the state of `rng` alone, so reordering or adding draws changes what a
  // given seed produces.
  specialization::KernelInventory inventory;
  const std::vector<std::string> exact{"layer_norm_f16",       "add_layer_norm_f16", "add_f16",
                                       "gelu_tanh_approx_f16", "bias_gelu_f16",      "reduce_sum_f16",
                                       "cast_f32_f16",         "layer_norm_moments", "layer_norm_apply",
                                       "fill_zero_u64"};
  // The parameter of the 8-bit precision is drawn once, from -4 to -2, so all 8-bit GEMM
  // configurations of one inventory share it. The draw happens even when `entries` is zero.
  const std::vector<Precision> precisions{
      Precision{Precision::F8F143{static_cast<std::int8_t>(rng.uniform_inclusive(-4, -2))}},
      low::test_support::kF16, low::test_support::kF32};
  for (std::size_t entry = 0; entry < entries; ++entry) {
    // Gives multiples of 16 from 16 to 128, as 16 * 1 = 16 and 16 * 8 = 128.
    const auto dimension = [&] { return 16 * rng.uniform_inclusive(1U, 8U); };
    // Values 0 to 6 have their own case and 7 falls to the default. Both 6 and 7 feed
    // `attention_stages`, which holds two kinds of instance. A new family needs a wider range here
    // as well as a case.
    switch (rng.uniform_inclusive(0U, 7U)) {
      case 0:
        // The index stays inside the list only if `uniform` leaves out its upper bound, unlike
        // `uniform_inclusive`, whose bounds can both be drawn.
        inventory.exact_symbols.insert(exact[rng.uniform(std::size_t{0}, exact.size())]);
        break;
      case 1: {
        const Precision& multiply = precisions[rng.uniform(std::size_t{0}, precisions.size())];
        const auto weights = rng.coin() ? mid::operator_::GemmWeightLoad::Interleaved
                                        : mid::operator_::GemmWeightLoad::Standard;
        // Half of the configurations are not packed and have group 0. The others get 16, 32, 64 or
        // 128, from shifting 16 left by 0 to 3.
        const std::uint32_t group = rng.coin() ? 0 : 16U << rng.uniform_inclusive(0U, 3U);
        // The subscript creates a configuration on first use and the insertion follows at once, so
        // no configuration is left without a row count. Drawing a known configuration again just
        // adds another row count to it.
        inventory
            .gemm_configurations[specialization::GemmConfiguration{multiply, weights, 64, dimension(), group}]
            .insert(dimension());
        break;
      }
      case 2: {
        // Every 8-bit conversion has an 8-bit side.
        const std::uint32_t sizes[] = {1, 2, 4};
        const std::uint32_t other = sizes[rng.uniform_inclusive(0, 2)];
        // The coin decides which side is the 8-bit one. With `other` equal to 1 both branches add
        // the same pair (1, 1).
        if (rng.coin()) {
          inventory.fp8_casts.emplace(1, other);
        } else {
          inventory.fp8_casts.emplace(other, 1);
        }
        break;
      }
      case 3: {
        const specialization::UnpackSource sources[] = {
            specialization::UnpackSource{specialization::UnpackSource::AmpOutput{}},
            specialization::UnpackSource{specialization::UnpackSource::AmpTransposedLeft{}},
            specialization::UnpackSource{specialization::UnpackSource::BlockMajor{
                mid::layout::BlockMajorOrder{mid::layout::BlockMajorOrder::Matrix{32, 16}}}},
            specialization::UnpackSource{specialization::UnpackSource::BlockMajor{
                mid::layout::BlockMajorOrder{mid::layout::BlockMajorOrder::TransposedMatrix{32, 16}}}}};
        // The four sizes are independent draws, so an entry may pair 128 logical rows with 16
        // physical ones. Users of this inventory must not count on the logical size being the
        // smaller. Braces evaluate their elements from left to right, which keeps the order of the
        // draws fixed.
        inventory.unpacks.insert(
            {sources[rng.uniform_inclusive(0, 3)], dimension(), dimension(), dimension(), dimension()});
        break;
      }
      case 4: {
        // The whole array is built before a target is picked, so the block-row draw is spent even
        // when another target is chosen. The largest draw, 128, fits the 16-bit field.
        const specialization::RearrangeTarget targets[] = {
            specialization::RearrangeTarget{specialization::RearrangeTarget::AmpLeft{}},
            specialization::RearrangeTarget{specialization::RearrangeTarget::AmpTransposedRight{}},
            specialization::RearrangeTarget{
                specialization::RearrangeTarget::BlockMajor{static_cast<std::uint16_t>(dimension()), 16}}};
        inventory.rearranges.insert(
            {targets[rng.uniform_inclusive(0, 2)], dimension(), dimension(), dimension(), dimension()});
        break;
      }
      case 5:
        inventory.attention_shapes.insert(low::call::AttentionKernelShape{
            rng.uniform_inclusive(1U, 4U), dimension(), dimension(), dimension(), dimension(),
            rng.uniform_inclusive(0x3d000000U, 0x3f800000U)});
        break;
      case 6: {
        // Drawn first because it bounds the key columns below: with 48 padded columns the key
        // columns lie between 1 and 48, so the padded count is never the smaller one.
        const std::uint32_t padded = dimension();
        inventory.attention_stages.insert(
            specialization::KernelSpecialization{specialization::KernelSpecialization::AttentionSoftmax{
                dimension(), rng.uniform_inclusive(1U, padded), padded}});
        break;
      }
      default:
        inventory.attention_stages.insert(specialization::KernelSpecialization{
            specialization::KernelSpecialization::AttentionMerge{dimension(), dimension(), dimension()}});
        break;
    }
  }
  return inventory;
}

}  // namespace zel_codegen::kernel::test_support
