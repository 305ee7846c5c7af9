// Self-check of attention operand preparation.
#include <vector>

#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_platform/check.hpp"

namespace zel_codegen::mid::implementation::attention::tests {

namespace {

using layout::AmpOrder;
using layout::AxisTiling;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Padding;
using layout::Precision;
using layout::TensorAxis;
using layout::TensorFormat;
using layout::TensorTiling;
using layout::TensorType;

// Counts axes from the last one, so n = 1 names the columns of the shapes below and n = 3 the
// batch. A missing stride is handed on as missing.
AxisTiling from_end(std::uint16_t n, std::uint16_t partitions, std::uint32_t block, Padding padding,
                    std::optional<std::uint16_t> stride) {
  return AxisTiling::simple({.axis = TensorAxis::from_end(n),
                             .partitions = partitions,
                             .block_size = block,
                             .padding = padding,
                             .tile_stride = stride});
}

// The body of the check, kept apart from its registration.
void single_query_keeps_distributed_key_preparation_body() {
  const graph::TensorShape shape{16, 729, 80};
  const ElementOrder transposed_right{ElementOrder::Amp{AmpOrder::TransposedRight}};
  // Batch element b and row block r lie on tile b + 16·r, so the 16 × 12 parts fill the 192 tiles
  // exactly once. The 729 rows need 12 blocks of 64 and leave only 25 rows in the last, which is
  // why that axis pads with zeros. The 80 columns are five whole blocks of 16.
  const TensorType key{shape,
                       TensorFormat{Precision{Precision::F16{}},
                                    Layout{transposed_right,
                                           TensorTiling{192,
                                                        1,
                                                        {from_end(3, 16, 1, Padding::Reject, 1),
                                                         from_end(2, 12, 64, Padding::Zero, 16),
                                                         from_end(1, 1, 16, Padding::Zero, std::nullopt)}},
                                           MemoryClass::Zel21Standard}}};
  Layout single_row = Layout::attention_output(16, 1);
  // The order is set to the key's own, so the two layouts do not differ in it.
  single_row.order = transposed_right;
  const TensorType template_type{shape, TensorFormat{Precision{Precision::F16{}}, single_row}};

  const std::vector<TensorType> inputs{key};
  Builder builder(inputs);
  // The key is the builder's only input and therefore value 0.
  const MidValueId id =
      zel_platform::check::unwrap(builder.prepare_attention_operand(MidValueId{0}, template_type, 64));
  // Only the tile count is asserted: 192 shows that the result still spreads its row blocks over
  // the key's whole grid.
  ZEL_ASSERT_EQ(builder.type_of(id).format.layout.tiling.tile_count, std::uint16_t{192});
}

}  // namespace

ZEL_CHECK(mid::implementation::attention::tests, single_query_keeps_distributed_key_preparation) {
  single_query_keeps_distributed_key_preparation_body();
}

}  // namespace zel_codegen::mid::implementation::attention::tests
