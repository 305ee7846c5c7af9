/*
 * Turns a tile kernel's kind into the alignment, read tail and element separation its operands
 * need, and reads the sizes a kernel is called with out of a run's views. The constructor of
 * `KernelRequirements` builds the memory demands from the kernel and the operand formats.
 * `gemm_rows` later takes the output's element order back out of such requirements to find the
 * column axis, while `attention_shape` works from the three input views alone. Both return a
 * `KernelAbiError` instead of a shape when a run does not fit, and `write_display` turns that
 * error into text.
 */
#include "zel_codegen/low/call.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "zel_codegen/low/graph.hpp"

namespace zel_codegen::low::call {

using mid::layout::ShardExtent;
using mid::layout::TensorFormat;
using mid::operator_::MemoryOperand;
using mid::operator_::TileKernelSpec;

namespace {
using mid::layout::AmpOrder;
using mid::layout::ElementOrder;

// 1 / sqrt(width) in 32-bit floating point; a width of 0 gives +infinity without dividing by zero.
std::uint32_t inverse_sqrt_bits(std::uint32_t width) {
  if (width == 0) return std::bit_cast<std::uint32_t>(std::numeric_limits<float>::infinity());
  // The bits are returned rather than the float, so the result can stand beside explicit scale
  // bits: width 64 gives the pattern of 0.125.
  return std::bit_cast<std::uint32_t>(1.0F / std::sqrt(static_cast<float>(width)));
}

// The column axis of a GEMM output, counted from the end.
std::size_t gemm_column_axis_from_end(const ElementOrder& order) {
  // Untransposed block-major output has its columns on the second axis from the end, so for sizes
  // 4 by 8 the column axis is the one of size 4 and the rows number 8.
  if (const auto* block = order.get_if<ElementOrder::BlockMajor>()) {
    return block->order.is_transposed() ? 1 : 2;
  }
  if (const auto* amp = order.get_if<ElementOrder::Amp>()) {
    return amp->order == AmpOrder::TransposedLeft || amp->order == AmpOrder::TransposedOutput ? 2 : 1;
  }
  // Row-major and any other order not handled above keep their columns on the last axis.
  return 1;
}
}  // namespace

KernelRequirements::KernelRequirements(const TileKernelSpec& kernel, std::vector<TensorFormat> input_formats,
                                       TensorFormat output_format)
    : inputs(input_accesses(std::move(input_formats), operand_alignment(kernel))),
      output(KernelAccess{std::move(output_format), operand_alignment(kernel), 0}) {
  // The empty check comes before `front()`, which is undefined on an empty vector; a GEMM without
  // inputs also gets no group, since there is no input 0 to name.
  if (const auto* gemm = kernel.get_if<TileKernelSpec::Gemm>(); gemm != nullptr && !inputs.empty()) {
    // The tail is counted in bytes: 8 elements of a 2-byte multiply precision make 16. The other
    // inputs keep a tail of 0.
    inputs.front().access_tail_bytes = 8 * gemm->multiply.element_size();
    distinct_elements = {{MemoryOperand{MemoryOperand::Output{}}, MemoryOperand{MemoryOperand::Input{0}}}};
  }
}

std::uint32_t KernelRequirements::operand_alignment(const TileKernelSpec& kernel) noexcept {
  if (kernel.is<TileKernelSpec::Gemm>()) return 32;
  if (kernel.is<TileKernelSpec::Rearrange>()) return 2;
  return 8;
}

std::vector<KernelAccess> KernelRequirements::input_accesses(std::vector<TensorFormat> formats,
                                                             std::uint32_t alignment) {
  std::vector<KernelAccess> accesses;
  accesses.reserve(formats.size());
  // The formats are moved out of the by-value parameter, so the caller's vector is only consumed
  // if it was passed with `std::move`.
  for (TensorFormat& format : formats) accesses.push_back(KernelAccess{std::move(format), alignment, 0});
  return accesses;
}

void KernelAbiError::write_display(std::string& out) const {
  std::visit(
      [&out](const auto& error) {
        using E = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<E, RequirementMismatch>) {
          out += "kernel requirements do not match the tile-kernel family";
        } else if constexpr (std::is_same_v<E, Fp8Scale>) {
          out += fmt::format("FP8 hardware scale {} is outside -32..=31", error.scale);
        } else if constexpr (std::is_same_v<E, PointerArity>) {
          out += fmt::format("kernel run has {} pointer operands, ABI requires {}", error.actual,
                             error.expected);
        } else if constexpr (std::is_same_v<E, FragmentedOperand>) {
          out += fmt::format("kernel operand {} is fragmented into multiple views", error.operand);
        } else if constexpr (std::is_same_v<E, Unavailable>) {
          out +=
              fmt::format("kernel {} has no device implementation", zel_platform::debug_string(error.kernel));
        } else if constexpr (std::is_same_v<E, MissingGemmRows>) {
          out += "GEMM output view does not have a matrix row axis";
        } else if constexpr (std::is_same_v<E, ElementCountOverflow>) {
          out += "kernel element count overflowed";
        } else {
          // A new alternative in the variant without a branch of its own lands here and fails to
          // compile, so no error can be printed with the wrong text.
          static_assert(std::is_same_v<E, UnsupportedElementCount>);
          out += fmt::format("kernel {} requires an element count divisible by {}, got {}", error.symbol,
                             error.divisor, error.count);
        }
      },
      value);
}

std::vector<std::uint32_t> view_sizes(std::span<const ShardExtent> extents) {
  std::vector<std::uint32_t> sizes;
  sizes.reserve(extents.size());
  // The subtraction expects `physical_end` to be no lower than `start`; there is no check here.
  for (const ShardExtent& extent : extents) sizes.push_back(extent.physical_end - extent.start);
  return sizes;
}

std::expected<std::uint32_t, KernelAbiError> gemm_rows(graph::KernelRunRef run) {
  const auto& extents = run.output.extents;
  const std::size_t column_from_end =
      gemm_column_axis_from_end(run.requirements().output.format.layout.order);
  // This test must precede the subtraction below, which would wrap for a one-axis view in an order
  // whose column is second from the end.
  if (extents.size() < column_from_end)
    return std::unexpected(KernelAbiError{KernelAbiError::MissingGemmRows{}});
  const std::size_t column_axis = extents.size() - column_from_end;
  // The product is kept in 64 bits and tested after each factor, so a value that passed times one
  // more 32-bit size cannot wrap. Sizes 65536 and 65536 give 2^32, one above the limit, and are
  // refused.
  std::uint64_t rows = 1;
  for (std::size_t axis = 0; axis < extents.size(); ++axis) {
    if (axis == column_axis) continue;
    rows *= extents[axis].physical_end - extents[axis].start;
    if (rows > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(KernelAbiError{KernelAbiError::MissingGemmRows{}});
    }
  }
  // An axis of size 0 leaves no rows and is an error, whereas a view with nothing but a column
  // axis keeps the initial 1.
  if (rows == 0) return std::unexpected(KernelAbiError{KernelAbiError::MissingGemmRows{}});
  return static_cast<std::uint32_t>(rows);
}

std::expected<AttentionKernelShape, KernelAbiError> attention_shape(graph::KernelRunRef run) {
  const auto mismatch = std::unexpected(KernelAbiError{KernelAbiError::RequirementMismatch{}});
  const auto* attention = run.kernel().get_if<TileKernelSpec::FlashAttention>();
  // The null test comes first because the later conditions dereference `attention`; the operand
  // count must be settled before inputs 0 to 2 are indexed below.
  if (attention == nullptr || attention->options.causal ||
      attention->accumulate != mid::operator_::AccumulationPrecision::F32 || run.inputs.size() != 3) {
    return mismatch;
  }
  for (const auto& operand : run.inputs) {
    if (operand.views.size() != 1) return mismatch;
  }
  const std::vector<std::uint32_t> query = view_sizes(run.inputs[0].views[0].extents);
  const std::vector<std::uint32_t> key = view_sizes(run.inputs[1].views[0].extents);
  const std::vector<std::uint32_t> values = view_sizes(run.inputs[2].views[0].extents);
  const std::size_t rank = query.size();
  // A rank of at least 2 keeps `rank - 2` from wrapping, and equal ranks let one index serve all
  // three size lists.
  if (rank < 2 || key.size() != rank || values.size() != rank) return mismatch;
  const std::size_t batch_axes = rank - 2;
  for (std::size_t axis = 0; axis < batch_axes; ++axis) {
    if (query[axis] != key[axis] || key[axis] != values[axis]) return mismatch;
  }
  // Query and key must share their width and key and values their row count; the query's rows and
  // the values' width are free.
  if (query[rank - 1] != key[rank - 1] || key[rank - 2] != values[rank - 2]) return mismatch;
  // A rank-2 run has no batch axes and keeps a batch count of 1.
  std::uint64_t batch_count = 1;
  for (std::size_t axis = 0; axis < batch_axes; ++axis) {
    batch_count *= query[axis];
    if (batch_count > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(KernelAbiError{KernelAbiError::ElementCountOverflow{}});
    }
  }
  const std::uint32_t head_dimension = query[rank - 1];
  const auto* explicit_scale =
      attention->options.scale.get_if<zel_codegen::graph::AttentionScale::ValueBits>();
  // Explicit scale bits pass through unchanged; otherwise the scale comes from the head dimension,
  // which is the query's last axis.
  return AttentionKernelShape{
      static_cast<std::uint32_t>(batch_count),
      query[rank - 2],
      key[rank - 2],
      head_dimension,
      values[rank - 1],
      explicit_scale != nullptr ? explicit_scale->bits : inverse_sqrt_bits(head_dimension)};
}

}  // namespace zel_codegen::low::call
