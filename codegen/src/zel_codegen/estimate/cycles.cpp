/*
 * Turns tensor types and traffic loads into cycle counts for the cost models. The packing price
 * and the row width both branch on the element order, while the exchange price depends only on
 * byte loads and the phase count. Products and sums saturate, so an oversized tensor ends at the
 * 64-bit maximum instead of wrapping round to a cheap price. The functions keep no state and need
 * no order of calls.
 */
#include "zel_codegen/estimate/cycles.hpp"

#include <algorithm>

#include "zel_codegen/kernel/cost.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::estimate::cycles {
namespace {

using std::uint64_t;
using ::zel_codegen::mid::layout::AmpOrder;
using ::zel_codegen::mid::layout::BlockMajorOrder;
using ::zel_codegen::mid::layout::ElementOrder;
using zel_platform::div_ceil;
using zel_platform::saturating::add;
using zel_platform::saturating::mul;

}  // namespace

uint64_t row_major_pack_cycles(const ::zel_codegen::mid::layout::TensorType& tensor_type,
                               uint64_t elements) noexcept {
  const ElementOrder& order = tensor_type.format.layout.order;
  if (order.is<ElementOrder::RowMajor>()) return 0;
  if (const auto* block = order.get_if<ElementOrder::BlockMajor>()) {
    const auto* matrix = block->order.get_if<BlockMajorOrder::Matrix>();
    const auto& extents = tensor_type.shape.dims;
    const std::size_t rank = extents.size();
    // The order of the tests matters: the null test guards the block fields, and rank >= 2 guards
    // extents[rank - 2]. With a row block of 64, last extents of 64 and 8 qualify, while 65 rows
    // or 6 columns fall through to the flat price.
    if (matrix != nullptr && matrix->row_block % 16 == 0 && matrix->column_block == 16 && rank >= 2 &&
        extents[rank - 2] <= matrix->row_block && extents[rank - 1] % 4 == 0) {
      // Coefficient packing works in groups of row_block × 16 × ceil(c / 16); a zero group counts as 1.
      const uint64_t columns = extents[rank - 1];
      // For 16 rows and 20 columns a group is 16 × 16 × 2 = 512 elements, so 1000 elements are
      // priced as 2 groups. Zero columns pass the multiple-of-4 test and give a zero group.
      const uint64_t group = mul(mul(matrix->row_block, 16), div_ceil<uint64_t>(columns, 16));
      return kernel::cost::f16_coefficient_pack_cycles(div_ceil(elements, std::max<uint64_t>(group, 1)),
                                                       matrix->row_block, columns);
    }
    return per_element_cycles(10, elements);
  }
  // Row-major and block-major orders have returned by now, so the pointer is used without a null
  // test. A further kind of element order would need its own branch above this line.
  switch (order.get_if<ElementOrder::Amp>()->order) {
    case AmpOrder::Left:
      return per_element_cycles(1, elements);
    case AmpOrder::TransposedRight:
      return per_element_cycles(3, elements);
    case AmpOrder::TransposedLeft:
    case AmpOrder::Output:
    case AmpOrder::TransposedOutput:
      return per_element_cycles(10, elements);
  }
  return per_element_cycles(10, elements);
}

uint64_t conversion_row_width(const ::zel_codegen::mid::layout::TensorType& tensor_type) noexcept {
  const ElementOrder& order = tensor_type.format.layout.order;
  if (const auto* block = order.get_if<ElementOrder::BlockMajor>()) return block->order.column_block();
  const auto* amp = order.get_if<ElementOrder::Amp>();
  if (amp == nullptr) return 0;
  const auto& extents = tensor_type.shape.dims;
  switch (amp->order) {
    case AmpOrder::Left: {
      uint64_t rows = 1;
      // Comparing axis + 1 avoids size() - 1, which would wrap for rank 0. Extents 2, 3, 8 give 6
      // rows; ranks 0 and 1 give 1.
      for (std::size_t axis = 0; axis + 1 < extents.size(); ++axis) rows = mul(rows, extents[axis]);
      return rows;
    }
    case AmpOrder::TransposedLeft:
      return extents.empty() ? 1 : extents.back();
    case AmpOrder::TransposedRight:
      return 16;
    case AmpOrder::Output:
    case AmpOrder::TransposedOutput:
      return 0;
  }
  return 0;
}

uint64_t exchange_endpoint_cycles(const traffic::ExchangeEndpointTraffic& traffic, uint64_t phases) noexcept {
  // Sending and receiving overlap: the larger direction of the busiest endpoint counts, not the sum.
  uint64_t busiest = 0;
  for (const auto& load : traffic.outgoing_lanes) busiest = std::max(busiest, load.bytes);
  for (const auto& load : traffic.incoming_tiles) busiest = std::max(busiest, load.bytes);
  if (phases == 0 || busiest == 0) return 0;
  // For 10 bytes over 2 phases this is 3 + 2 × 600 = 1203 cycles.
  return add(div_ceil<uint64_t>(busiest, 4), mul(zel_platform::ZEL21_EXCHANGE_PHASE_OVERHEAD_CYCLES, phases));
}

}  // namespace zel_codegen::estimate::cycles
