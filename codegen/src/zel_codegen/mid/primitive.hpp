// Primitive mid-level operations, of which a resolved program consists: a tile-kernel computation over
// windows of its inputs, a copy through a coordinate mapping, and a sum of stacked partial results. Operator
// implementations emit them, the program estimate prices them, copy composition merges chains of copies with
// `CoordinateMapping::compose`, and tile expansion turns them into per-tile work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/graph/view.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/operator.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::mid::primitive {

// The per-axis window of one compute operand: the half-open range [start, end) of each listed axis, the whole
// input along every other axis. An empty list is the whole input (broadcast over the output for the
// broadcasting kernels).
struct OperandWindow {
  struct Entry {
    std::uint16_t axis = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    ZEL_RECORD(Entry, axis, start, end)
  };
  std::vector<Entry> entries;
  ZEL_RECORD(OperandWindow, entries)
};

// The axes of a matrix product as the kernel sees them.
struct ProductAxes {
  layout::TensorAxis left_inner;
  layout::TensorAxis right_inner;
  layout::TensorAxis output_column;            // FromEnd(1) for a Normal GEMM, FromEnd(2) for a Swapped one
  std::optional<std::uint32_t> valid_inner;    // inner elements that carry data when the inner axis is padded
  std::optional<std::uint32_t> valid_columns;  // the same for output columns
  ZEL_RECORD(ProductAxes, left_inner, right_inner, output_column, valid_inner, valid_columns)
};

// Maps a source tensor to a destination: destination element x is the viewed source's element at x + offsets
// (missing offsets are 0); positions outside the viewed source read zero, so a copy can crop and pad.
struct CoordinateMapping {
  std::vector<std::uint32_t> offsets;
  std::optional<graph::view::AxisFactorView> view;
  ZEL_RECORD(CoordinateMapping, offsets, view)

  [[nodiscard]] bool is_identity() const noexcept { return offsets.empty() && !view.has_value(); }

  // Whether the destination window of `extents` lies entirely inside the viewed source.
  [[nodiscard]] static bool fits(const CoordinateMapping& mapping, const graph::TensorShape& source,
                                 std::span<const std::uint32_t> extents);

  // One mapping from `source` straight to `output` equal to this mapping (source → intermediate) followed by
  // `second` (intermediate → output), or none when no single window and view does that.
  [[nodiscard]] std::optional<CoordinateMapping> compose(const CoordinateMapping& second,
                                                         const graph::TensorShape& source,
                                                         const graph::TensorShape& intermediate,
                                                         const graph::TensorShape& output) const;
};

struct Primitive {
  // The single input re-read through the mapping and stored in the result's format.
  struct Copy {
    CoordinateMapping mapping;
    bool reuse_local = false;
    ZEL_RECORD(Copy, mapping, reuse_local)
  };
  struct Compute {
    operator_::TileKernelSpec kernel;
    std::vector<OperandWindow> operands;  // one per input, in input order
    std::optional<ProductAxes> product;   // present for matrix products
    // The input whose storage the result reuses (appended as the last input; it need not have a window).
    std::optional<std::size_t> reuse_input;
    ZEL_RECORD(Compute, kernel, operands, product, reuse_input)
  };
  // The input holds partial results stacked along `axis`; the result is their element-wise sum.
  struct Sum {
    std::uint16_t axis = 0;
    operator_::ReductionStaging staging;
    ZEL_RECORD(Sum, axis, staging)
  };
  std::variant<Copy, Compute, Sum> value;
  ZEL_UNION(Primitive, value)
};

}  // namespace zel_codegen::mid::primitive
