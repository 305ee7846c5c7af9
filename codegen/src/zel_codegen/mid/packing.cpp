// Distributed packing of row-major copies into packed layouts.
#include "zel_codegen/mid/packing.hpp"

#include <cstddef>
#include <utility>

#include "zel_codegen/estimate/mid.hpp"
#include "zel_codegen/mid/elementwise.hpp"
#include "zel_codegen/mid/resolved.hpp"
#include "zel_codegen/mid/rewrite_detail.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::mid::packing {
namespace {

using layout::AxisTiling;
using layout::BlockMajorOrder;
using layout::ElementOrder;
using layout::Layout;
using layout::TensorAxis;
using layout::TensorTiling;
using layout::TensorType;
using operator_::TileKernelSpec;
using primitive::CoordinateMapping;
using primitive::OperandWindow;
using primitive::Primitive;
using rewrite_detail::value_at;
using zel_platform::saturating_add;

// Null for an operation that is not a primitive, such as a repeat, and for any primitive other
// than a copy. The pointer refers into the operation and is valid only as long as that stays in
// place.
const Primitive::Copy* copy_of(const MidOperation& operation) {
  const Primitive* primitive = rewrite_detail::primitive_of(operation);
  return primitive == nullptr ? nullptr : primitive->get_if<Primitive::Copy>();
}

// The new step takes over the copy's source, so it stays attributed to the same graph operation.
MidOperation primitive_operation(const MidOperation& copy, MidValueId input, MidValueId result,
                                 Primitive primitive) {
  return MidOperation::from_primitive(copy.source, {input}, result, std::move(primitive));
}

// The packed layout of the intermediate for row block `row_block`, or none when it does not fit: too many
// packs or tiles, no more tiles than the destination, more than the program, or a shard without rows.
std::optional<Layout> packed_layout(const TensorType& destination, std::uint16_t row_block,
                                    std::uint16_t program_tiles) {
  const auto& dims = destination.shape.dims;
  const std::size_t rank = dims.size();
  // Needs a rank of at least 2, which distribute checks before it calls this.
  const std::size_t row_axis = rank - 2;
  // Rounds up, so a last partial block still gets a pack: 100 rows in blocks of 16 give 7. The
  // limit on the next line makes the later cast to 16 bits lossless.
  const std::uint64_t packs = zel_platform::div_ceil<std::uint64_t>(dims[row_axis], row_block);
  if (packs >= 65536) return std::nullopt;

  const TensorTiling& tiling = destination.format.layout.tiling;
  TensorTiling::AxisTilings axes;
  std::uint64_t stride = 1;
  // Walks from the last axis to the first, so each cut axis strides over all the tiles of the cut
  // axes behind it. With 4 column partitions and 7 packs the columns get stride 1, the rows stride
  // 4, and the total is 28 tiles.
  for (std::size_t axis = rank; axis-- > 0;) {
    std::optional<AxisTiling> cut;
    if (axis == row_axis) {
      // Replaces whatever row cut the destination had with one partition per pack; a short last
      // block is padded with zeros.
      cut = AxisTiling::simple({.axis = TensorAxis::from_start(static_cast<std::uint16_t>(row_axis)),
                                .partitions = static_cast<std::uint16_t>(packs),
                                .block_size = row_block,
                                .padding = layout::Padding::Zero});
    } else {
      // Other axes keep the destination's cut; only its stride is recomputed below.
      for (const AxisTiling& existing : tiling.axes) {
        if (existing.axis.index_in(rank) == axis) {
          cut = existing;
          break;
        }
      }
    }
    if (!cut) continue;
    cut->tile_stride = static_cast<std::uint16_t>(stride);
    stride *= cut->partitions;
    // Checked after every axis, so the stride cast for the next axis and the final tile count both
    // fit 16 bits.
    if (stride > 65535) return std::nullopt;
    axes.push_back(std::move(*cut));
  }
  // After the loop stride is the number of tiles in use. If that is no more than the destination
  // has, the intermediate would not spread the work any wider.
  if (stride <= tiling.tile_count || stride > program_tiles) return std::nullopt;

  Layout packed{ElementOrder{ElementOrder::BlockMajor{
                    BlockMajorOrder{BlockMajorOrder::Matrix{row_block, PANEL_COLUMNS}}}},
                TensorTiling{static_cast<std::uint16_t>(stride), 1, std::move(axes)},
                layout::MemoryClass::Zel21Standard};
  const auto resolved = packed.resolve(destination.shape);
  if (!resolved || resolved->has_empty_shards()) return std::nullopt;
  return packed;
}

// The operations that replace `copy` when they are strictly cheaper, with the two values they add, or none.
struct Distribution {
  MidValue unpacked;
  MidValue packed;
  std::vector<MidOperation> operations;
};

std::optional<Distribution> distribute(const MidOperation& copy, std::vector<MidValue>& values,
                                       std::uint16_t program_tiles) {
  const Primitive::Copy* movement = copy_of(copy);
  if (movement == nullptr || copy.inputs.size() != 1 || copy.results.size() != 1) return std::nullopt;
  // Read only up here, before the first push into values, since growing the table can move its
  // elements.
  const TensorType& source = value_at(values, copy.inputs[0]).tensor_type;
  if (!source.format.precision.is<layout::Precision::F16>() ||
      !source.format.layout.order.is<ElementOrder::RowMajor>()) {
    return std::nullopt;
  }
  // Copied: the table grows while candidates are tried.
  const MidValue destination = value_at(values, copy.results[0]);
  const TensorType& destination_type = destination.tensor_type;
  if (!destination_type.format.precision.is<layout::Precision::F16>()) return std::nullopt;
  // The price of the unchanged copy is the bar to beat; without one there is nothing to compare
  // against.
  const auto own_price = estimate::mid::operation_cost(copy, values);
  if (!own_price) return std::nullopt;
  const Layout& destination_layout = destination_type.format.layout;
  // packed_layout always builds a single replica and needs a row axis second from the end.
  if (destination_layout.tiling.replicas != 1 || destination_type.shape.dims.size() < 2) return std::nullopt;
  const auto* block_major = destination_layout.order.get_if<ElementOrder::BlockMajor>();
  const auto* matrix =
      block_major == nullptr ? nullptr : block_major->order.get_if<BlockMajorOrder::Matrix>();
  // The intermediate uses PANEL_COLUMNS as well, so its blocks and the destination's differ only
  // in their number of rows.
  if (matrix == nullptr || matrix->column_block != PANEL_COLUMNS) return std::nullopt;

  // Marks the end of the real table. The two new ids are the next two positions, so the values
  // must later be appended in exactly this order.
  const std::size_t table_size = values.size();
  const auto id_of = [](std::size_t index) {
    const auto id = MidValueId::from_index(index);
    ZEL_ENSURE(id.has_value(), "distributed packing outgrew the value ids");
    return *id;
  };
  const MidValueId unpacked_id = id_of(table_size);
  const MidValueId packed_id = id_of(table_size + 1);

  std::uint64_t best = own_price->cycles;
  std::optional<Distribution> winner;
  for (const std::uint16_t row_block : PACKED_ROW_BLOCKS) {
    // Only blocks with fewer rows than the destination's qualify; for a destination block of 16
    // rows, 16 itself is skipped.
    if (row_block >= matrix->row_block) continue;
    std::optional<Layout> packed = packed_layout(destination_type, row_block, program_tiles);
    if (!packed) continue;

    // Same tiling as the packed layout, but in row-major order. Both values also share one tile
    // offset, so the first step moves data between tiles and the second only reorders each shard
    // where it lies.
    Layout unpacked_layout = *packed;
    unpacked_layout.order = ElementOrder{ElementOrder::RowMajor{}};
    const layout::TensorFormat unpacked_format{destination_type.format.precision, unpacked_layout};
    const layout::TensorFormat packed_format{destination_type.format.precision, *packed};
    Distribution candidate{
        MidValue{unpacked_id, destination.tile_offset, TensorType{destination_type.shape, unpacked_format},
                 destination.origin, unpacked_id},
        MidValue{packed_id, destination.tile_offset, TensorType{destination_type.shape, packed_format},
                 destination.origin, packed_id},
        {}};
    // A full copy of the original operation, so any view it applies takes effect in this first
    // step; only its result is redirected.
    MidOperation spread = copy;
    spread.results = {unpacked_id};
    candidate.operations.push_back(std::move(spread));
    candidate.operations.push_back(primitive_operation(
        copy, unpacked_id, packed_id,
        Primitive{Primitive::Compute{TileKernelSpec{TileKernelSpec::Rearrange{unpacked_layout, *packed}},
                                     std::vector<OperandWindow>(1), std::nullopt, std::nullopt}}));
    // Writes the original destination id, so operations that read it need no change.
    candidate.operations.push_back(primitive_operation(
        copy, packed_id, destination.id, Primitive{Primitive::Copy{CoordinateMapping{}, true}}));

    // Added temporarily, because pricing looks the operands up in the table by id.
    values.push_back(candidate.unpacked);
    values.push_back(candidate.packed);
    // The sum of the three steps; a single step without a price rules out the whole candidate.
    std::optional<std::uint64_t> cost = 0;
    for (const MidOperation& operation : candidate.operations) {
      const auto price = estimate::mid::operation_cost(operation, values);
      if (!price) {
        cost.reset();
        break;
      }
      cost = saturating_add(*cost, price->cycles);
    }
    // Restores the table, so that the next candidate can use the same two ids and the caller gets
    // back the values it passed in.
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(table_size), values.end());
    // Strictly cheaper only, so the smaller row block keeps a tie.
    if (cost && *cost < best) {
      best = *cost;
      winner = std::move(candidate);
    }
  }
  return winner;
}

}  // namespace

bool distribute_region(std::vector<MidOperation>& operations, std::vector<MidValue>& values,
                       std::uint16_t tile_count) {
  bool changed = false;
  std::vector<MidOperation> rebuilt;
  rebuilt.reserve(operations.size());
  for (MidOperation& operation : operations) {
    // Repeat bodies are rewritten in place and add to the same value table, so ids stay unique
    // across nesting levels.
    if (auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
      // The recursive call stands on the left of the ||, so it runs even when something has
      // already changed; the other way round, later bodies would be skipped.
      changed = distribute_region(repeat->repeat.mutate().body.operations, values, tile_count) || changed;
      rebuilt.push_back(std::move(operation));
      continue;
    }
    std::optional<Distribution> distribution = distribute(operation, values, tile_count);
    if (!distribution) {
      rebuilt.push_back(std::move(operation));
      continue;
    }
    // Must follow distribute directly and in this order: the steps already refer to these two
    // table positions, and any value pushed in between would shift them.
    values.push_back(std::move(distribution->unpacked));
    values.push_back(std::move(distribution->packed));
    for (MidOperation& step : distribution->operations) rebuilt.push_back(std::move(step));
    changed = true;
  }
  // Needed even when nothing changed, since the loop has moved every operation it kept out of the
  // old list.
  operations = std::move(rebuilt);
  return changed;
}

// Rewrites a copy and leaves program as it was. The prices in distribute compare one copy with its
// own replacement; the finished program then goes to faster_variant together with the original,
// and its answer is returned as it is. If no copy was replaced, that comparison is skipped.
std::optional<MidProgram> with_distributed_packing(const MidProgram& program) {
  MidProgram distributed = program;
  if (!distribute_region(distributed.operations, distributed.values, program.tile_count)) return std::nullopt;
  return elementwise::faster_variant(program, std::move(distributed));
}

}  // namespace zel_codegen::mid::packing
