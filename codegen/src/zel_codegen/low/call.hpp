// What a kernel run demands of the memory it touches (`KernelAccess`, `KernelRequirements`), the two shape
// functions kernel instantiation needs (`gemm_rows`, `attention_shape`), and the error of a run that does not
// fit its calling convention (`KernelAbiError`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/operator.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::low::graph {
struct KernelRunRef;
}

namespace zel_codegen::low::call {

// How a kernel touches one operand.
struct KernelAccess {
  mid::layout::TensorFormat format;     // the format of the operand's shard
  std::uint32_t alignment = 0;          // byte alignment of the operand's address
  std::uint32_t access_tail_bytes = 0;  // bytes after the operand's end that the kernel may read
  ZEL_RECORD(KernelAccess, format, alignment, access_tail_bytes)
};

struct KernelRequirements {
  std::vector<KernelAccess> inputs;  // one per input operand, in operand order
  KernelAccess output;
  // Each group's operands must lie in pairwise different tile memory elements.
  std::vector<std::vector<mid::operator_::MemoryOperand>> distinct_elements;
  ZEL_RECORD(KernelRequirements, inputs, output, distinct_elements)

  KernelRequirements(std::vector<KernelAccess> inputs, KernelAccess output,
                     std::vector<std::vector<mid::operator_::MemoryOperand>> distinct_elements)
      : inputs(std::move(inputs)),
        output(std::move(output)),
        distinct_elements(std::move(distinct_elements)) {}
  // The requirements of `kernel` over operands of these formats: every operand aligned to the kernel's
  // operand alignment with no tail; a GEMM's first input may be read 8 multiply elements past its end, and
  // its output must not share a memory element with that input.
  KernelRequirements(const mid::operator_::TileKernelSpec& kernel,
                     std::vector<mid::layout::TensorFormat> input_formats,
                     mid::layout::TensorFormat output_format);

  // Operand alignment by kernel kind: 32 for GEMMs, 2 for rearrangements, 8 for every other kernel.
  [[nodiscard]] static std::uint32_t operand_alignment(const mid::operator_::TileKernelSpec& kernel) noexcept;
  // Every format with the same alignment and no tail, in input order.
  [[nodiscard]] static std::vector<KernelAccess> input_accesses(
      std::vector<mid::layout::TensorFormat> formats, std::uint32_t alignment);
};

// The shape of one flash-attention run; the key of its kernel instance. Dimensions are physical sizes.
struct AttentionKernelShape {
  std::uint32_t batch_count = 0;  // product of the leading dimensions
  std::uint32_t query_rows = 0;
  std::uint32_t key_rows = 0;
  std::uint32_t head_dimension = 0;
  std::uint32_t value_dimension = 0;
  std::uint32_t scale_bits = 0;  // bit pattern of the 32-bit float score scale
  ZEL_RECORD(AttentionKernelShape, batch_count, query_rows, key_rows, head_dimension, value_dimension,
             scale_bits)
};

// A kernel run that does not fit its calling convention.
struct KernelAbiError {
  struct RequirementMismatch {
    ZEL_UNIT(RequirementMismatch)
  };
  struct Fp8Scale {
    std::int32_t scale = 0;
    ZEL_TUPLE(Fp8Scale, scale)
  };
  struct PointerArity {
    std::size_t expected = 0;
    std::size_t actual = 0;
    ZEL_RECORD(PointerArity, expected, actual)
  };
  struct FragmentedOperand {
    std::size_t operand = 0;
    ZEL_TUPLE(FragmentedOperand, operand)
  };
  struct Unavailable {
    mid::operator_::TileKernelSpec kernel;
    ZEL_TUPLE(Unavailable, kernel)
  };
  struct MissingGemmRows {
    ZEL_UNIT(MissingGemmRows)
  };
  struct ElementCountOverflow {
    ZEL_UNIT(ElementCountOverflow)
  };
  struct UnsupportedElementCount {
    std::string symbol;
    std::uint32_t count = 0;
    std::uint32_t divisor = 0;
    ZEL_RECORD(UnsupportedElementCount, symbol, count, divisor)
  };
  std::variant<RequirementMismatch, Fp8Scale, PointerArity, FragmentedOperand, Unavailable, MissingGemmRows,
               ElementCountOverflow, UnsupportedElementCount>
      value;
  ZEL_UNION(KernelAbiError, value)

  void write_display(std::string& out) const;
};

// The sizes of a view's extents including padding (physical_end − start), in axis order.
[[nodiscard]] std::vector<std::uint32_t> view_sizes(std::span<const mid::layout::ShardExtent> extents);

// The matrix rows of a GEMM run: the product of the output view's physical sizes over every axis but the
// column axis, which the output's element order fixes.
[[nodiscard]] std::expected<std::uint32_t, KernelAbiError> gemm_rows(graph::KernelRunRef run);

// The shape of a non-causal flash-attention run with F32 accumulation and one view per operand.
[[nodiscard]] std::expected<AttentionKernelShape, KernelAbiError> attention_shape(graph::KernelRunRef run);

}  // namespace zel_codegen::low::call
