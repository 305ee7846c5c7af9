// Self-check of distributed packing: a row-major tensor packed into 768-row block-major panels on 10 tiles
// is packed on more tiles instead, and after expansion every rearrangement reads row-major data and writes
// block-major panels of 32 to 256 rows that meet the kernel calling convention.
#include <cstdint>
#include <optional>

#include "zel_codegen/kernel/abi.hpp"
#include "zel_codegen/mid/packing.hpp"
#include "zel_codegen/mid/program.hpp"
#include "zel_codegen/mid/test_support/expansion.hpp"
#include "zel_platform/check.hpp"

namespace zel_codegen::mid::packing {
namespace {

using layout::AxisTiling;
using layout::Padding;
using layout::TensorAxis;

// Uses `block` for both block fields and fixes the two remaining counts at 1. `from_end` counts
// from 1 at the last axis: in [2, 729, 72], 1 is the 72 columns, 2 the rows and 3 the batches.
AxisTiling axis(std::uint16_t from_end, std::uint16_t partitions, std::uint32_t block, Padding padding,
                std::optional<std::uint16_t> stride) {
  return AxisTiling{TensorAxis::from_end(from_end), partitions, 1, block, block, 1, padding, stride};
}

// The packing program of `pass`: host input "x" (value 0, row-major on 64 tiles) copied through an axis
// factor view into the packed intermediate (value 1, block-major on 10 tiles), the only output.
MidProgram packing_program(int pass) {
  const layout::Precision f16{layout::Precision::F16{}};
  // Both shapes hold 104,976 elements, so either fills the destination: pass 0 already has its
  // shape, while pass 1 has one batch of 144 columns in place of two of 72.
  const layout::TensorType source{
      pass == 0 ? graph::TensorShape{2, 729, 72} : graph::TensorShape{1, 729, 144},
      layout::TensorFormat{f16,
                           layout::Layout{layout::ElementOrder{layout::ElementOrder::RowMajor{}},
                                          layout::TensorTiling{64, 1, {axis(2, 64, 1, Padding::Reject, {})}},
                                          layout::MemoryClass::Zel21Standard}}};
  // Five panels of 16 columns span 80, 8 more than the data, and one block of 768 rows spans 39
  // more than the 729, hence zero padding on both axes. Five column parts times two batches give
  // the 10 tiles.
  const layout::TensorType packed{
      graph::TensorShape{2, 729, 72},
      layout::TensorFormat{
          f16, layout::Layout{
                   layout::ElementOrder{layout::ElementOrder::BlockMajor{
                       layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{768, 16}}}},
                   layout::TensorTiling{10,
                                        1,
                                        {axis(1, 5, 16, Padding::Zero, 1), axis(2, 1, 768, Padding::Zero, 5),
                                         axis(3, 2, 1, Padding::Reject, 5)}},
                   layout::MemoryClass::Zel21Standard}}};
  MidProgram program;
  // The program has more tiles than the 10 of the destination, which leaves room for the packing
  // to spread.
  program.tile_count = 64;
  // Each id equals the position in `values`, as the rewrite looks values up by id.
  program.values.push_back(MidValue{MidValueId{0}, 0, source, graph::ValueId{0}, MidValueId{0}});
  program.values.push_back(MidValue{MidValueId{1}, 0, packed, graph::ValueId{1}, MidValueId{1}});
  program.inputs.push_back(MidInput{"x", graph::GraphInputKind::Host, MidValueId{0}});
  program.outputs = {MidValueId{1}};
  const primitive::CoordinateMapping mapping{{}, graph::view::AxisFactorView{2, 0, 2, pass == 0}};
  // The zero estimates do no harm, because the comparison prices both programs afresh.
  program.operations.push_back(MidOperation{std::nullopt,
                                            {MidValueId{0}},
                                            {MidValueId{1}},
                                            MidOperationKind{MidOperationKind::Primitive{primitive::Primitive{
                                                primitive::Primitive::Copy{mapping, true}}}},
                                            0,
                                            0});
  return program;
}

}  // namespace

// Follows the rewrite through expansion to kernel runs, so it checks what the tiles execute and
// not just the mid-level operations.
ZEL_CHECK(mid::packing::tests, distributed_panels_retile_without_unpacking_the_packed_intermediate) {
  using zel_platform::check::unwrap;
  for (int pass = 0; pass < 2; ++pass) {
    // A result here also means the rewritten program was estimated as strictly faster.
    const std::optional<MidProgram> packed = with_distributed_packing(packing_program(pass));
    ZEL_ASSERT(packed.has_value(), "parallel packing is cheaper");
    const low::LowProgram lowered = unwrap(mid::test_support::lower_to_tiles(*packed, false));
    int packs = 0;
    for (const low::graph::KernelRunRef run : lowered.graph().kernel_runs) {
      const auto* rearrange = run.kernel().get_if<operator_::TileKernelSpec::Rearrange>();
      if (rearrange == nullptr) continue;
      // A block-major source would mean that panels already packed are being rearranged again.
      ZEL_ASSERT_EQ(rearrange->from->order, layout::ElementOrder{layout::ElementOrder::RowMajor{}});
      const auto* block_major = rearrange->to->order.get_if<layout::ElementOrder::BlockMajor>();
      ZEL_ASSERT(block_major != nullptr);
      const auto* matrix = block_major->order.get_if<layout::BlockMajorOrder::Matrix>();
      ZEL_ASSERT(matrix != nullptr);
      // A row block of 768 fails here, so no rearrangement may pack directly into the
      // destination's own blocks.
      ZEL_ASSERT(32 <= matrix->row_block && matrix->row_block <= 256);
      (void)unwrap(kernel::abi::validate_kernel_run(run));
      ++packs;
    }
    // More than 10 runs shows that the packing left the destination's tiles, and it also fails if
    // the loop met no rearrangement at all. One run per tile allows at most 64.
    ZEL_ASSERT(10 < packs && packs <= 64);
  }
}

}  // namespace zel_codegen::mid::packing
