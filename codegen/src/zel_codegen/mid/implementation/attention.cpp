// Attention in key blocks: keys and values are re-laid once, then each block of keys gives a score block
// (query × keysᵀ), probabilities (softmax kept in place from block to block), a contribution (probabilities ×
// values) and a merge into a 32-bit accumulator; a final cast gives the output precision.
#include <algorithm>
#include <utility>

#include "zel_codegen/mid/implementation/detail.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::mid::implementation {

using zel_codegen::mid::layout::TensorTiling;
using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::OperatorPlan;
using zel_codegen::mid::operator_::TileKernelSpec;
using zel_codegen::mid::primitive::OperandWindow;
using zel_codegen::mid::primitive::ProductAxes;

using detail::fit16;
using detail::from_start;
using detail::with_extent;
using layout::AmpOrder;
using layout::AxisTiling;
using layout::BlockMajorOrder;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::TensorAxis;
using layout::TensorFormat;
using operator_::AccumulationPrecision;
using operator_::GemmKernelMode;
using operator_::GemmWeightLoad;
using operator_::OperatorDispatch;

namespace {

// Columns of keys and values are tiled in groups of this many. A padded width of 384, for example,
// makes 24 groups that can be spread over tiles.
constexpr std::uint32_t kColumnGroup = 16;

// The output's shape and tiling with extent 2 set to `width`, in this order, memory class and precision.
TensorType working_type(const TensorType& output, std::uint32_t width, ElementOrder order,
                        MemoryClass memory_class, layout::Precision precision) {
  // The extent changes first and the format after it, so the rows keep the output's placement and
  // stay on the same tiles through scores, probabilities and contribution.
  TensorType type = with_extent(output, 2, width);
  type.format.precision = std::move(precision);
  type.format.layout.order = std::move(order);
  type.format.layout.memory_class = memory_class;
  return type;
}

// Half-precision operands with 32-bit accumulation. The kernel initialises its result instead of
// adding to it, so summing over key blocks is left to the merge step.
TileKernelSpec product_kernel(std::uint32_t inner_block, std::uint32_t output_columns) {
  return TileKernelSpec{TileKernelSpec::Gemm{layout::Precision{layout::Precision::F16{}},
                                             AccumulationPrecision::F32, GemmKernelMode::Initialize,
                                             GemmWeightLoad::Standard, inner_block, output_columns}};
}

}  // namespace

// Chooses a tile grid for a whole key or value operand and lays the operand out on it. Tiles go to
// batch elements first, then to row blocks, and what remains to column groups. Gives none when the
// template has nothing to spread or a count does not fit in 16 bits.
std::optional<MidValueId> Builder::prepare_attention_operand(MidValueId value,
                                                             const TensorType& template_type,
                                                             std::uint32_t key_block_rows) {
  ZEL_ENSURE(template_type.shape.rank() >= 3, "an attention operand template needs three axes");
  // The transposed order used for keys is cut no coarser than the inner block of the hardware
  // product, while values keep the full key block.
  const std::uint32_t block = template_type.format.layout.order.is_amp(AmpOrder::TransposedRight)
                                  ? std::min(key_block_rows, layout::AMP_INNER_BLOCK)
                                  : key_block_rows;
  // Never fewer tiles than the operand already occupies.
  const std::uint64_t tiles =
      std::max(type_of(value).format.layout.tiling.tile_count, template_type.format.layout.tiling.tile_count);
  const std::uint64_t batches = template_type.shape[0];
  // A template without batch elements or key blocks has nothing to spread (and would divide by zero).
  if (batches == 0 || batches > 65535 || block == 0) return std::nullopt;
  // Rounds up so that a partial block counts: 100 rows in blocks of 32 make 4 row blocks.
  const std::uint64_t row_blocks = zel_platform::div_ceil<std::uint64_t>(template_type.shape[1], block);
  const std::uint64_t column_blocks =
      zel_platform::div_ceil<std::uint64_t>(template_type.shape[2], kColumnGroup);
  if (row_blocks > 65535 || column_blocks > 65535) return std::nullopt;
  // With 64 tiles and 2 batch elements each element gets 32 tiles. Four row blocks take 4 parts,
  // leaving 32 / 4 = 8 for columns, so 24 column groups are split 8 ways and the total is 2 · 8 ·
  // 4 = 64. With fewer tiles than batch elements this is 0, and both part counts are raised to 1.
  const std::uint64_t per_batch = tiles / batches;
  const std::uint64_t row_parts = std::max<std::uint64_t>(1, std::min(row_blocks, per_batch));
  const std::uint64_t column_parts =
      std::max<std::uint64_t>(1, std::min(column_blocks, per_batch / row_parts));
  // Every factor is at least 1, so once the product fits in 16 bits the factors and strides cast
  // below fit too.
  const auto total = fit16(batches * column_parts * row_parts);
  if (!total) return std::nullopt;

  TensorTiling tiling{*total, 1, template_type.format.layout.tiling.axes};
  for (AxisTiling& axis : tiling.axes) {
    // An axis that cannot be placed among the three falls to the default case, and the whole
    // operand is refused.
    switch (axis.axis.index_in(3).value_or(3)) {
      case 0:
        axis.partitions = static_cast<std::uint16_t>(batches);
        axis.tile_stride = 1;
        break;
      case 1:
        axis.partitions = static_cast<std::uint16_t>(row_parts);
        axis.block_size = block;
        // One row step skips all batch and column tiles. With 2 batch elements and 8 column parts
        // the strides are 1, 2 and 16, so element 1, column part 3, row part 2 lands on tile 1 + 6
        // + 32 = 39.
        axis.tile_stride = static_cast<std::uint16_t>(batches * column_parts);
        break;
      case 2:
        axis.partitions = static_cast<std::uint16_t>(column_parts);
        axis.tile_stride = static_cast<std::uint16_t>(batches);
        break;
      default:
        return std::nullopt;
    }
  }
  // Tile b + B·c + B·C·r holds batch element b, column group c and row block r.
  const TensorType target{template_type.shape,
                          TensorFormat{template_type.format.precision,
                                       Layout{template_type.format.layout.order, std::move(tiling),
                                              template_type.format.layout.memory_class}}};
  return materialize(value, target, {}, true);
}

// Emits the whole attention as a chain of primitives and returns the cast result, or none for a
// plan it cannot carry out. Primitives may already have been added when a later step gives none.
std::optional<MidValueId> Builder::attention(const OperatorPlan& plan, const TensorType& output) {
  const auto& dispatch = *plan.dispatch.get_if<OperatorDispatch::Attention>();
  const bool materialized = dispatch.materialized;
  const auto& query_key = dispatch.query_key;
  const auto& probability_value = dispatch.probability_value;
  // Distributed product grids are accepted only in materialised plans, since the block-by-block
  // path cuts its own key and value parts.
  if (!materialized && (query_key || probability_value)) return std::nullopt;
  const std::uint32_t key_block = dispatch.key_block_rows;
  // The upper bound matters because the key block is later narrowed to 16 bits as the row block of
  // the value layout.
  if (output.shape.rank() != 3 || key_block == 0 || key_block > 65535) return std::nullopt;
  ZEL_ENSURE(input_count_ >= 3, "attention needs a query, a key and a value input");

  // The types are held by value, so they stay usable while the steps below add new values to the
  // program.
  const TensorType query = type_of(MidValueId{0});
  const TensorType keys = type_of(MidValueId{1});
  const TensorType values = type_of(MidValueId{2});
  ZEL_ENSURE(query.shape.rank() >= 3 && keys.shape.rank() >= 3 && values.shape.rank() >= 3,
             "attention operands need three axes");
  const std::uint32_t query_width = query.shape[2];
  const std::uint32_t key_count = keys.shape[1];
  const std::uint32_t value_width = output.shape[2];
  const std::uint32_t padded_query = dispatch.padded_query_dimension;
  const std::uint32_t padded_value = dispatch.padded_value_dimension;
  // Zero keys give zero blocks and end here. Past this point the loop runs at least once, which
  // the final cast relies on.
  const std::uint64_t blocks = zel_platform::div_ceil<std::uint64_t>(key_count, key_block);
  if (blocks == 0) return std::nullopt;
  // Materialised merges are all final and a product grid reads the whole key and value operands from key 0:
  // only a single key block computes the right result.
  if (materialized && blocks > 1) return std::nullopt;

  MidValueId q{0};
  // A distributed product takes the query as it stands. Otherwise the query is padded to the
  // planned width and laid out on the output's tiling, where the scores are computed.
  if (!query_key) {
    TensorType laid_out = with_extent(query, 2, padded_query);
    laid_out.format.layout = Layout{ElementOrder::amp(AmpOrder::Left), output.format.layout.tiling,
                                    output.format.layout.memory_class};
    q = materialize(q, laid_out, {}, true);
  }

  auto grid = project_grid(output, 3, 0, 0);
  if (!grid) return std::nullopt;
  // Adds the key axis in key blocks and the column axis in groups of 16. Partial blocks are filled
  // with zeros, so padded columns add nothing to a product.
  grid->axes.push_back(
      AxisTiling::simple({.axis = from_start(1), .block_size = key_block, .padding = layout::Padding::Zero}));
  grid->axes.push_back(AxisTiling::simple(
      {.axis = from_start(2), .block_size = kColumnGroup, .padding = layout::Padding::Zero}));
  // The key template copies the grid and the value template moves it away, so the keys must come
  // first.
  const TensorType key_template{
      with_extent(keys, 2, padded_query).shape,
      TensorFormat{keys.format.precision,
                   Layout{ElementOrder::amp(AmpOrder::TransposedRight), *grid, MemoryClass::Zel21Standard}}};
  const auto value_rows = static_cast<std::uint16_t>(key_block);
  const TensorType value_template{
      with_extent(with_extent(values, 1, key_count), 2, padded_value).shape,
      TensorFormat{values.format.precision, Layout{ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{
                                                       BlockMajorOrder::Matrix{value_rows, kColumnGroup}}}},
                                                   std::move(*grid), MemoryClass::Zel21Standard}}};

  // Both operands are laid out once, before the loop, so each iteration only cuts its part from an
  // arrangement that already suits the blocks.
  const auto k = prepare_attention_operand(MidValueId{1}, key_template, key_block);
  if (!k) return std::nullopt;
  const auto v = prepare_attention_operand(MidValueId{2}, value_template, key_block);
  if (!v) return std::nullopt;

  const layout::Precision half{layout::Precision::F16{}};
  const ElementOrder left{ElementOrder::Amp{AmpOrder::Left}};
  // The width is the full key block even when the last block holds fewer keys. The real count
  // travels separately as the extent, so all blocks share one shape and can reuse storage.
  const TensorType scores = working_type(output, key_block, left, MemoryClass::Zel21Interleaved, half);
  const TensorType probabilities =
      working_type(output, key_block + 16, left, MemoryClass::Zel21Standard, half);
  const TensorType contribution =
      working_type(output, padded_value, left, MemoryClass::Zel21Interleaved, half);
  // The running sum stays in 32 bits across all blocks, and only the cast at the end rounds to the
  // output precision.
  TensorType accumulator = output;
  accumulator.format.precision = layout::Precision{layout::Precision::F32{}};

  // Both are empty for the first block. Later they name the previous block's result, whose storage
  // the next softmax and merge take over.
  std::optional<MidValueId> previous_probabilities;
  std::optional<MidValueId> previous_merge;
  for (std::uint64_t block = 0; block < blocks; ++block) {
    // The offset stays below the key count, so the cast loses nothing. With 100 keys in blocks of
    // 32 the offsets are 0, 32, 64 and 96, and the extents are 32, 32, 32 and 4.
    const auto offset = static_cast<std::uint32_t>(block * key_block);
    const std::uint32_t extent = std::min(key_count - offset, key_block);
    TensorType key_block_type = with_extent(key_template, 1, extent);
    TensorType value_block_type = with_extent(value_template, 1, extent);
    if (!materialized) {
      key_block_type.format.layout.memory_class = MemoryClass::Zel21Interleaved;
      value_block_type.format.layout.memory_class = MemoryClass::Zel21Interleaved;
    }
    // With a distributed product the whole key operand is read directly, which matches this block
    // because such plans have exactly one, starting at key 0.
    const MidValueId key_part = query_key ? *k : materialize(*k, key_block_type, {0, offset, 0}, true);
    std::optional<MidValueId> value_part;
    // The block-by-block path fetches its values before the products. The materialised path waits
    // until the softmax is done.
    if (!materialized) value_part = materialize(*v, value_block_type, {0, offset, 0}, true);

    // The axes carry the real sizes, query width and extent, while the kernel is given the padded
    // ones.
    const ProductAxes query_key_axes{TensorAxis::from_end(1), TensorAxis::from_end(1),
                                     TensorAxis::from_end(1), query_width, extent};
    MidValueId score;
    if (query_key) {
      // The distributed product sees only the real keys as its extent. With 20 keys and a key
      // block of 32, the blocking set below still pads the score columns to 32, the width the
      // softmax is told to expect.
      TensorType block_scores = with_extent(scores, 2, extent);
      for (AxisTiling& tiling : block_scores.format.layout.tiling.axes) {
        const auto named = tiling.axis.index_in(3);
        if (!named) return std::nullopt;
        if (*named == 2) {
          tiling.block_size = key_block;
          tiling.padding_multiple = key_block;
        }
      }
      const auto product = distributed_product(q, key_part, block_scores, query_key_axes, *query_key);
      if (!product) return std::nullopt;
      score = *product;
    } else {
      score = compute({q, key_part}, scores, product_kernel(padded_query, key_block), query_key_axes,
                      std::nullopt);
    }

    // The softmax gets the number of real keys beside the block width, so it can tell score
    // columns from padding in a short last block.
    const MidValueId probability =
        compute({score}, probabilities,
                TileKernelSpec{TileKernelSpec::AttentionSoftmax{query_width, extent, key_block}},
                std::nullopt, previous_probabilities);
    previous_probabilities = probability;

    if (materialized)
      value_part = probability_value ? *v : materialize(*v, value_block_type, {0, offset, 0}, true);
    const ProductAxes probability_value_axes{TensorAxis::from_end(1), TensorAxis::from_end(2),
                                             TensorAxis::from_end(1), extent, value_width};
    MidValueId part;
    // As with the scores, a planned grid takes over the product and reads the probabilities as
    // they are. Without one, a single kernel runs on the output's tiles.
    if (probability_value) {
      const auto product = distributed_product(probability, *value_part, contribution, probability_value_axes,
                                               *probability_value);
      if (!product) return std::nullopt;
      part = *product;
    } else {
      // The softmax's 16 trailing columns are not probabilities.
      std::vector<OperandWindow> windows{OperandWindow{{OperandWindow::Entry{2, 0, key_block}}},
                                         OperandWindow{}};
      part = compute({probability, *value_part}, contribution, product_kernel(key_block, padded_value),
                     probability_value_axes, std::nullopt, std::move(windows));
    }

    // The sum is taken in 64 bits so that it cannot wrap near the top of the 32-bit range. For 100
    // keys in blocks of 32, 64 + 32 = 96 is not yet final, while 96 + 32 = 128 is.
    const bool final_block = std::uint64_t{offset} + key_block >= key_count || materialized;
    // The merge also reads the probability value, so the softmax storage must stay intact until
    // here and may be reused only by the next block. The flag for offset 0 marks the first block,
    // which has no earlier accumulator to continue.
    previous_merge = compute({part, probability}, accumulator,
                             TileKernelSpec{TileKernelSpec::AttentionMerge{
                                 value_width, padded_value, key_block, offset == 0, final_block}},
                             std::nullopt, previous_merge);
  }
  return cast(*previous_merge, output.format.precision);
}

}  // namespace zel_codegen::mid::implementation
