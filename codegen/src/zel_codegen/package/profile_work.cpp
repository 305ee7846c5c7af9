/*
 * Turns kernel runs into cycle estimates by multiplying element or operation counts by fixed
 * per-kernel rates. The central step reads the run's output extents twice, once to the logical end
 * and once to the physical end, then dispatches on the kernel kind to pick a rate. A kind without
 * a rate yields no estimate, which makes the summing template in the header write nothing for the
 * whole group. Otherwise the sums come back here to be stored as text metadata. Nothing is kept
 * between calls.
 */
#include "zel_codegen/package/profile_work.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "zel_codegen/kernel/cost.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/overloaded.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::package::profile_work {

namespace {

using mid::layout::Precision;
using mid::layout::ShardExtent;
using mid::operator_::TileKernelSpec;

using Bound = ElementBound;

// The rate choices below test F8 and F16 by name and mostly let whatever is left take the
// widest-element rate.
bool is_f8(const Precision& precision) {
  return std::holds_alternative<Precision::F8F143>(precision.value);
}
bool is_f16(const Precision& precision) {
  return std::holds_alternative<Precision::F16>(precision.value);
}
bool is_f32(const Precision& precision) {
  return std::holds_alternative<Precision::F32>(precision.value);
}

// The F16 softmax's issue slots per row over `key_columns` columns.
std::uint64_t softmax_row_slots(std::uint64_t key_columns, std::uint64_t tail_slots, std::uint64_t split) {
  // Whole blocks of 16 columns cost 34 slots each. The integer division drops the remainder, so
  // the caller must charge those columns through `tail_slots`.
  return 34 * (key_columns / 16) + tail_slots + split;
}

}  // namespace

std::uint64_t view_elements(std::span<const ShardExtent> extents, ElementBound bound) {
  std::uint64_t count = 1;
  for (const ShardExtent& extent : extents) {
    const std::uint32_t end = bound == ElementBound::Logical ? extent.logical_end : extent.physical_end;
    // Compared before subtracting because `end` is unsigned and the difference could wrap to a
    // huge size. One empty extent makes the whole count 0.
    const std::uint64_t size = end > extent.start ? end - extent.start : 0;
    count = zel_platform::saturating_mul<std::uint64_t>(count, size);
  }
  return count;
}

std::optional<WorkEstimate> work_estimate(const low::TileWorkRef& work) {
  const auto* kernel = work.get_if<low::TileWorkRef::Kernel>();
  if (kernel == nullptr) return std::nullopt;
  const low::graph::KernelRunRef run = kernel->run;
  const Precision& output = run.requirements().output.format.precision;
  const auto logical = static_cast<double>(view_elements(run.output.extents, Bound::Logical));
  const auto physical = static_cast<double>(view_elements(run.output.extents, Bound::Physical));
  // The estimate keeps only a view of `basis`, so callers pass string literals, which outlive it.
  const auto per_element = [&](double factor, std::string_view basis) {
    return WorkEstimate{factor * logical, factor * physical, basis};
  };
  // `std::visit` needs a handler for every kernel kind, so a new kind must be given an arm here,
  // even if it only returns none.
  return std::visit(
      zel_platform::Overloaded{
          [&](const TileKernelSpec::FillZero& fill) -> std::optional<WorkEstimate> {
            // A zero estimate differs from none: padding fills add nothing, yet the other works of
            // their group can still be summed.
            if (!fill.padding_only) return std::nullopt;
            return WorkEstimate{0.0, 0.0, "padding initialization: no useful tensor work"};
          },
          [&](const TileKernelSpec::Gemm& gemm) -> std::optional<WorkEstimate> {
            if (!run.product_flops) return std::nullopt;
            // The rate follows the precision of the multiplication, not of the output. With F16,
            // 12800 operations take 12800 / 128 = 100 cycles.
            const double peak = is_f8(gemm.multiply) ? 256.0 : is_f16(gemm.multiply) ? 128.0 : 32.0;
            return WorkEstimate{static_cast<double>(run.product_flops->first) / peak,
                                static_cast<double>(run.product_flops->second) / peak,
                                "AMP FLOPs / ZEL21 peak"};
          },
          [&](const TileKernelSpec::Gelu&) -> std::optional<WorkEstimate> {
            if (!is_f16(output)) return std::nullopt;
            return per_element(3.0, "GeLU: 12 arithmetic issue slots / 4 elements");
          },
          [&](const TileKernelSpec::BiasGelu&) -> std::optional<WorkEstimate> {
            return per_element(3.25, "bias add and GeLU arithmetic");
          },
          [&](const TileKernelSpec::AddLayerNorm&) -> std::optional<WorkEstimate> {
            return per_element(4.75, "residual add and layernorm arithmetic");
          },
          [&](const TileKernelSpec::LayerNorm&) -> std::optional<WorkEstimate> {
            return per_element(4.0, "layernorm: F32 vector sum, centered variance, and affine arithmetic");
          },
          [&](const TileKernelSpec::LayerNormMoments&) -> std::optional<WorkEstimate> {
            // Expansion gives every moments run an input view; a run without one has nothing to estimate.
            if (run.inputs.empty() || run.inputs.front().views.empty()) return std::nullopt;
            // Counts the elements read, not the output, at two slots each. Together with the 2.0
            // of the apply arm this matches the 4.0 of the undivided layernorm.
            const auto moments = 2.0 * static_cast<double>(view_elements(
                                           run.inputs.front().views.front().extents, Bound::Logical));
            return WorkEstimate{moments, moments, "layernorm: local FP32 mean and centered variance"};
          },
          [&](const TileKernelSpec::LayerNormApply&) -> std::optional<WorkEstimate> {
            return per_element(2.0, "layernorm: normalization and affine arithmetic");
          },
          [&](const TileKernelSpec::ReductionSum& sum) -> std::optional<WorkEstimate> {
            if (is_f8(output)) return std::nullopt;
            // Summing n partials takes n - 1 additions, and zero partials are handled apart so the
            // subtraction cannot go below zero. Five partials in F16 give 4 / 4 = 1 slot per
            // element.
            const double additions = sum.partials == 0 ? 0.0 : static_cast<double>(sum.partials - 1);
            return per_element(additions / (is_f16(output) ? 4.0 : 2.0), "vector reduction add issue slots");
          },
          [&](const TileKernelSpec::Add&) -> std::optional<WorkEstimate> {
            if (is_f8(output)) return std::nullopt;
            return per_element(is_f16(output) ? 0.25 : 0.5, "vector add issue slots");
          },
          [&](const TileKernelSpec::FlashAttention&) -> std::optional<WorkEstimate> { return std::nullopt; },
          [&](const TileKernelSpec::AttentionSoftmax& softmax) -> std::optional<WorkEstimate> {
            const std::uint64_t k = softmax.key_columns;
            // An output row is 16 elements wider than the padded key columns. Widening to 64 bits
            // first keeps the sum from overflowing, so the divisor is never zero.
            const std::uint64_t row = std::uint64_t{softmax.padded_key_columns} + 16;
            const std::uint64_t logical_rows = view_elements(run.output.extents, Bound::Logical) / row;
            const std::uint64_t physical_rows = view_elements(run.output.extents, Bound::Physical) / row;
            // The choice depends on physical rows, and both estimates use its result.
            const std::uint64_t split =
                kernel::cost::f16_softmax_split_rows(physical_rows, k, softmax.padded_key_columns) ? 15 : 5;
            const std::uint64_t logical_slots = softmax_row_slots(k, 4 * (k % 16), split);
            // Physically, leftover columns are charged in pairs, and a lone one costs as much as a
            // pair. For k = 37 five columns remain: 4 * 5 = 20 logical slots against 8 * (2 + 1) =
            // 24 physical, so with a split of 5 the rows cost 93 and 97.
            const std::uint64_t physical_slots = softmax_row_slots(k, 8 * ((k % 16) / 2 + k % 2), split);
            return WorkEstimate{
                static_cast<double>(logical_rows) * static_cast<double>(logical_slots),
                static_cast<double>(physical_rows) * static_cast<double>(physical_slots),
                "softmax: arithmetic/conversion issue slots, excluding loads and row addressing"};
          },
          [&](const TileKernelSpec::AttentionMerge&) -> std::optional<WorkEstimate> { return std::nullopt; },
          [&](const TileKernelSpec::Cast& cast) -> std::optional<WorkEstimate> {
            if (is_f8(cast.from) && is_f16(cast.to))
              return per_element(0.25, "one vector conversion / 4 elements");
            if (is_f16(cast.from) && is_f8(cast.to))
              return per_element(0.125, "one vector conversion / 8 elements");
            if ((is_f16(cast.from) && is_f32(cast.to)) || (is_f32(cast.from) && is_f16(cast.to)))
              return per_element(0.5, "one vector conversion / 2 elements");
            // Other pairs, such as F8 to F32 or equal precisions, have no rate.
            return std::nullopt;
          },
          [&](const TileKernelSpec::Rearrange&) -> std::optional<WorkEstimate> {
            // Two slots move 8 bytes, which is 8 F8, 4 F16 or 2 F32 elements: 0.25, 0.5 or 1 slot
            // per element.
            const double factor = is_f8(output) ? 0.25 : is_f16(output) ? 0.5 : 1.0;
            return per_element(factor, "dense copy baseline: 8-byte load + store / 2 issue slots");
          },
      },
      run.kernel().value);
}

// An empty span still appends entries, with zero sums and an empty basis.
void append_work_estimate(std::vector<zel_package::ProfileMetadata>& metadata,
                          std::span<const low::TileWorkRef> works) {
  append_work_estimate_over(metadata, works);
}

namespace detail {
void append_estimate(std::vector<zel_package::ProfileMetadata>& metadata, double useful, double physical,
                     std::string_view basis) {
  metadata.push_back({"usefulCycles", zel_platform::debug_string(useful)});
  metadata.push_back({"physicalWorkCycles", zel_platform::debug_string(physical)});
  // Copied into a string, so the metadata does not depend on the viewed text.
  metadata.push_back({"workEstimateBasis", std::string(basis)});
}
}  // namespace detail

}  // namespace zel_codegen::package::profile_work
