/*
 * Judges whether an operator plan can run on given shapes, and derives the tensor types such a
 * plan works on. `OperatorPlan::supports` is the centre: it pairs the caller's shapes with the
 * plan's formats, resolves each layout to a shard summary, applies the checks common to all
 * operators and then hands over to the rules of the one operator at hand. The helpers in the
 * unnamed namespace hold those rules and rely on the earlier checks, so their order matters:
 * counts are compared before anything is indexed, and layouts resolve before extents are read.
 * Nothing here changes a plan; a refusal is a plain false without a reason.
 */
#include "zel_codegen/mid/operator.hpp"

#include <algorithm>

#include "zel_codegen/mid/resolved.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::mid::operator_ {

using zel_codegen::graph::TensorShape;
using zel_codegen::mid::layout::AmpOrder;
using zel_codegen::mid::layout::ElementOrder;
using zel_codegen::mid::layout::Layout;
using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::TensorFormat;
using zel_codegen::mid::layout::TensorType;

using layout::AxisTiling;
using layout::TensorAxis;
using resolved::ShardSummary;

namespace {

// An operand as support sees it: the caller's shape with the plan's format, borrowed rather than copied.
struct Operand {
  // Both references must outlive the operand. `supports` binds them to its arguments and to the
  // plan's own requirements, which last for the whole call.
  const TensorShape& shape;
  const TensorFormat& format;
};

// Saturates instead of wrapping, so an oversized grid cannot pass for a small one: 256 x 256 would
// wrap to 0 in 16 bits.
std::uint16_t product16(std::uint16_t a, std::uint16_t b) {
  return zel_platform::saturating_mul(a, b);
}

// Clearing the lowest set bit leaves zero only for a power of two: 16 & 15 is 0, while 12 & 11 is
// 8. Zero needs its own test, as 0 & (0 - 1) is 0 too.
bool is_power_of_two(std::uint32_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

std::uint16_t tile_count(const Operand& type) {
  return type.format.layout.tiling.tile_count;
}

// The first axis tiling of `layout` that names axis `index` of a tensor of `rank` axes.
AxisTiling* tiling_naming(Layout& layout, std::size_t rank, std::size_t index) {
  // Axes are compared after being resolved against `rank`, so it does not matter how a tiling
  // writes its axis. The pointer leads into `layout` and lets the caller edit the tiling in place.
  for (auto& axis : layout.tiling.axes) {
    if (axis.axis.index_in(rank) == index) return &axis;
  }
  return nullptr;
}

// The first axis tiling whose axis is written exactly as `axis`.
const AxisTiling* tiling_written_as(const Layout& layout, const TensorAxis& axis) {
  // No rank is involved here: a tiling that means the same axis but writes it differently is not
  // found, and callers that need the tiling then refuse the plan.
  for (const auto& tiling : layout.tiling.axes) {
    if (tiling.axis == axis) return &tiling;
  }
  return nullptr;
}

bool has_block_major(const ElementOrder& order, bool transposed) {
  const auto* block_major = order.get_if<ElementOrder::BlockMajor>();
  return block_major != nullptr && block_major->order.is_transposed() == transposed;
}

bool all_share_tile_count(std::span<const Operand> inputs, const Operand& output) {
  return std::all_of(inputs.begin(), inputs.end(),
                     [&](const Operand& input) { return tile_count(input) == tile_count(output); });
}

// One fitting input among the listed ones is enough. To share memory it must match the output in
// shape, precision and layout. Indices past the inputs are passed over, and an empty list is
// refused because no input fits. `requirements.inputs` is indexed by the same `k`, which relies on
// `supports` having compared the two lengths first.
bool aliasing_supported(const OutputAliasing& aliasing, std::span<const Operand> inputs,
                        const Operand& output, const StorageRequirements& requirements) {
  const auto* may_alias = aliasing.get_if<OutputAliasing::MayAliasInputs>();
  if (may_alias == nullptr) return true;
  return std::any_of(may_alias->indices.begin(), may_alias->indices.end(), [&](std::uint16_t k) {
    return k < inputs.size() && inputs[k].shape == output.shape &&
           requirements.inputs[k].format.precision == requirements.output.format.precision &&
           requirements.inputs[k].format.layout == requirements.output.format.layout;
  });
}

// Each group must name at least two different operands, since a single one has nothing to be kept
// apart from. Having no groups at all is fine.
bool distinct_elements_supported(const std::vector<std::vector<MemoryOperand>>& groups,
                                 std::size_t input_count) {
  for (const auto& group : groups) {
    if (group.size() < 2) return false;
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (const auto* input = group[i].get_if<MemoryOperand::Input>(); input && input->index >= input_count) {
        return false;
      }
      // Looking only at later members is enough, because an equal pair is met when the loop stands
      // on its first half.
      if (std::find(group.begin() + static_cast<std::ptrdiff_t>(i) + 1, group.end(), group[i]) !=
          group.end()) {
        return false;
      }
    }
  }
  return true;
}

bool attention_supported(const MidOperator::FlashAttention& attention, const OperatorDispatch& dispatch,
                         std::span<const Operand> inputs, const Operand& output) {
  // A pointwise plan leaves the whole attention to one tile kernel, so the kernel must carry the
  // operator's own options and accumulation precision, and all operands must lie on the same
  // number of tiles.
  if (const auto* pointwise = dispatch.get_if<OperatorDispatch::Pointwise>()) {
    const auto* kernel = pointwise->kernel.get_if<TileKernelSpec::FlashAttention>();
    return kernel != nullptr && kernel->options == attention.options &&
           kernel->accumulate == attention.accumulate && all_share_tile_count(inputs, output);
  }
  const auto* blocked = dispatch.get_if<OperatorDispatch::Attention>();
  if (blocked == nullptr || inputs.size() != 3) return false;
  // The blocked form takes no causal mask and accumulates in F32 only. Key blocks come in
  // multiples of 64 rows, and more than 64 needs materialisation: 128 passes only when
  // materialised, 96 never does because 96 % 64 is 32. Tile counts are matched in two pairs, first
  // input with output and second with third, so the pairs may differ from each other.
  return !attention.options.causal && attention.accumulate == AccumulationPrecision::F32 &&
         blocked->key_block_rows != 0 && blocked->key_block_rows % 64 == 0 &&
         (blocked->key_block_rows == 64 || blocked->materialized) && blocked->padded_query_dimension != 0 &&
         blocked->padded_value_dimension != 0 && inputs[0].format.layout.order.is_amp(AmpOrder::Left) &&
         inputs[1].format.layout.order.is_amp(AmpOrder::TransposedRight) &&
         has_block_major(inputs[2].format.layout.order, false) &&
         output.format.layout.order.is<ElementOrder::RowMajor>() &&
         tile_count(inputs[0]) == tile_count(output) && tile_count(inputs[1]) == tile_count(inputs[2]);
}

bool gemm_supported(const MidOperator::Gemm& gemm, const OperatorDispatch& dispatch,
                    std::span<const Operand> inputs, const Operand& output,
                    std::span<const ShardSummary> input_layouts, const ShardSummary& output_layout) {
  const auto* blocked = dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (blocked == nullptr || inputs.size() != 2) return false;
  // Graph GEMM operands always have two axes; refusing others keeps the axis arithmetic below in range.
  if (inputs[0].shape.rank() < 2 || inputs[1].shape.rank() < 2) return false;
  const bool swapped = blocked->orientation == GemmOrientation::Swapped;
  // `o` carries the orientation through the axis arithmetic: counted from the end, the column axis
  // of a Normal product is the last one and that of a Swapped product the one before it. With rank
  // 3, `rank - 1 - o` gives 2 or 1.
  const std::size_t o = swapped ? 1 : 0;
  const auto* parallel = blocked->distribution.get_if<GemmDistribution::ParallelReduction>();

  // With a parallel reduction the output's tile count is checked against the partition grid
  // further down instead.
  if (parallel == nullptr && tile_count(inputs[0]) != tile_count(output)) return false;

  const auto& left_order = inputs[0].format.layout.order;
  const auto& right_order = inputs[1].format.layout.order;
  const bool operands_ok =
      swapped ? has_block_major(left_order, true) && right_order.is_amp(AmpOrder::TransposedLeft)
              : left_order.is_amp(AmpOrder::Left) && has_block_major(right_order, false);
  if (!operands_ok) return false;

  const auto& output_order = output.format.layout.order;
  const bool multiply_f32 = gemm.multiply.is<Precision::F32>();
  // A product not multiplied in F32 must come out in the order that this orientation demands of
  // its own AMP operand, so it can feed another GEMM of the same orientation without being
  // reordered.
  const AmpOrder result_role = swapped
                                   ? (multiply_f32 ? AmpOrder::TransposedOutput : AmpOrder::TransposedLeft)
                                   : (multiply_f32 ? AmpOrder::Output : AmpOrder::Left);
  // An F16 product may also be block-major. The transposition asked for is the one the opposite
  // orientation demands of its block-major operand: transposed for Normal, untransposed for
  // Swapped.
  const bool grouped_output = gemm.multiply.is<Precision::F16>() &&
                              output_order.gemm_output_group().has_value() &&
                              has_block_major(output_order, !swapped);
  if (!output_order.is_amp(result_role) && !grouped_output) return false;
  // The AMP `Left` operand of a Normal GEMM folds its batches into its rows, so one batch's rows lie between
  // the others' in every column panel; a block-major result keeps one matrix per batch and is computed one
  // batch at a time, which such an operand can feed only when it holds a single matrix.
  if (!swapped && grouped_output && inputs[0].shape.holds_several_matrices()) return false;

  if (gemm.options.transpose_left || gemm.options.transpose_right) return false;
  if (blocked->inner_block == 0 || blocked->output_column_block == 0) return false;
  // Keeps `rank - 1 - o` from wrapping below zero, since these are unsigned numbers and `o` may be
  // 1.
  if (output.shape.rank() < 2) return false;

  if (parallel != nullptr) {
    const auto r = parallel->row_partitions;
    const auto c = parallel->column_partitions;
    const auto rr = parallel->result_row_partitions;
    const auto rc = parallel->result_column_partitions;
    if (r == 0 || c == 0 || rr == 0 || rc == 0 || parallel->inner_partitions < 2) return false;
    // The reduced result is shared out among the tiles that held its partial sums, so it cannot
    // have more pieces than there are inner partitions. With r=2, c=3, rr=2, rc=2 and 4 inner
    // partitions, the output needs 4 row and 6 column partitions on 24 tiles; with 3 inner
    // partitions the plan is refused, as 4 > 3.
    if (product16(rr, rc) > parallel->inner_partitions) return false;
    const std::uint16_t rows = product16(r, rr);
    const std::uint16_t columns = product16(c, rc);
    if (tile_count(output) != product16(rows, columns)) return false;
    const auto* row_tiling =
        tiling_written_as(output.format.layout, TensorAxis::from_end(static_cast<std::uint16_t>(2 - o)));
    const auto* column_tiling =
        tiling_written_as(output.format.layout, TensorAxis::from_end(static_cast<std::uint16_t>(1 + o)));
    if (row_tiling == nullptr || column_tiling == nullptr) return false;
    if (row_tiling->partitions != rows || column_tiling->partitions != columns) return false;
  }

  // `a` is the operand in AMP order and `b` the block-major one: left and right for Normal, right
  // and left for Swapped.
  const std::size_t a = swapped ? 1 : 0;
  const std::size_t b = 1 - a;
  const ShardSummary& a_layout = input_layouts[a];
  const ShardSummary& b_layout = input_layouts[b];
  // Must come before the reads of `axes` below. The `a` operand is not tested, because only its
  // padded shape and its empty shards are looked at.
  if (output_layout.linear || b_layout.linear) return false;
  const std::size_t k = output.shape.rank() - 1 - o;
  const std::uint32_t m = output_layout.axes[k].maximum_extent;
  const std::size_t k_b = inputs[b].shape.rank() - 1 - o;
  const auto& b_axis = b_layout.axes[k_b];
  // Without a reduction even the smallest shard of `b` has to reach one output column block; with
  // one, it is enough that the largest does.
  const std::uint32_t e = parallel == nullptr ? b_axis.minimum_extent : b_axis.maximum_extent;

  const bool replicated =
      inputs[0].format.layout.tiling.replicas > 1 || inputs[1].format.layout.tiling.replicas > 1;
  const auto* right_rows = tiling_written_as(inputs[1].format.layout, TensorAxis::from_end(2));
  // Once an operand is replicated or the right operand's rows are split, an empty shard in either
  // operand or the result rules the plan out.
  if (replicated || (right_rows != nullptr && right_rows->partitions > 1)) {
    if (a_layout.has_empty_shards() || b_layout.has_empty_shards() || output_layout.has_empty_shards())
      return false;
  }

  const std::size_t inner_axis = inputs[a].shape.rank() - 1 - o;
  // The padded extent counts, not the logical one: with an inner block of 16, 72 columns pass only
  // if the layout pads them, say to 80. The division relies on `inner_block` having been found
  // non-zero above.
  if (a_layout.padded_shape.dims[inner_axis] % blocked->inner_block != 0) return false;

  // For a column block of 64, a direct product accepts a largest output shard of 128 columns but
  // not 96. A parallel reduction works in groups of 16 and may not exceed one block, so there 48
  // passes and 128 does not.
  const std::uint32_t group = parallel == nullptr ? blocked->output_column_block : 16;
  if (output_layout.padded_shape.dims[k] % group != 0) return false;
  if (e < blocked->output_column_block) return false;
  if (parallel != nullptr && m > blocked->output_column_block) return false;
  return m % group == 0;
}

}  // namespace

// Equal precisions need no cast and so no kernel, which is why they are accepted before the kernel
// is asked for.
bool castable(const layout::Precision& from, const layout::Precision& to) noexcept {
  return from == to || TileKernelSpec::Cast{from, to}.has_device_kernel();
}

// The relation is one-way outside F8F143: F32 to F16 has a kernel, F16 to F32 has none.
bool TileKernelSpec::Cast::has_device_kernel() const noexcept {
  const bool f8 = from.is<Precision::F8F143>() || to.is<Precision::F8F143>();
  return f8 || (from.is<Precision::F32>() && to.is<Precision::F16>());
}

// Gives the type of the partial sums before they are reduced: the output's shape and precision on
// the grid of `row_partitions` by `column_partitions` alone. With r=2, c=3, rr=2 and rc=2 the
// partials span 6 tiles and the output 24. For any other dispatch or distribution the output type
// is returned as it is.
TensorType OperatorDispatch::gemm_partial_tensor(const TensorType& output) const {
  const auto* blocked = get_if<BlockedGemm>();
  const auto* parallel =
      blocked ? blocked->distribution.get_if<GemmDistribution::ParallelReduction>() : nullptr;
  if (parallel == nullptr) return output;

  const bool swapped = blocked->orientation == GemmOrientation::Swapped;
  const auto& output_order = output.format.layout.order;
  const std::uint16_t rows = parallel->row_partitions;
  const std::uint16_t columns = parallel->column_partitions;
  const std::uint32_t block = blocked->output_column_block;
  const std::uint16_t tiles = product16(rows, columns);
  Layout partial = swapped
                       ? (output_order.is_amp(AmpOrder::TransposedLeft)
                              ? Layout::amp_transposed_left_result_grid(block, tiles, rows, columns, false)
                              : Layout::amp_transposed_output_grid(block, tiles, rows, columns, false))
                       : (output_order.is_amp(AmpOrder::Left)
                              ? Layout::amp_left_result_grid(block, tiles, rows, columns, false)
                              : Layout::amp_output_grid(block, tiles, rows, columns, false));
  // A grouped output matches neither AMP order tested above, so the grid chosen there supplies
  // only the tiling, and the order is taken from the output.
  if (output_order.gemm_output_group()) partial.order = output_order;

  const std::size_t rank = output.shape.rank();
  const std::size_t o = swapped ? 1 : 0;
  if (rank >= 1 + o) {
    const std::size_t column_axis = rank - 1 - o;
    // A copy, because `tiling_naming` takes a layout it may hand out for editing, while `output`
    // is const.
    Layout output_layout = output.format.layout;
    const AxisTiling* output_tiling = tiling_naming(output_layout, rank, column_axis);
    AxisTiling* partial_tiling = tiling_naming(partial, rank, column_axis);
    if (output_tiling != nullptr && partial_tiling != nullptr) {
      partial_tiling->block_size = output_tiling->block_size;
      partial_tiling->padding_multiple = output_tiling->block_size;
      // The output's own padding carries over only when its column axis is cut into as many parts
      // as the partial's. With c=3 and rc=2 the output has 6 parts against 3, so the partial pads
      // to whole blocks instead.
      if (output_tiling->partitions == columns) {
        partial_tiling->padding_multiple = output_tiling->padding_multiple;
        partial_tiling->shard_padding_multiple = output_tiling->shard_padding_multiple;
      }
    }
  }
  return TensorType{output.shape, TensorFormat{output.format.precision, std::move(partial)}};
}

std::pair<std::vector<TensorType>, TensorType> OperatorPlan::tensor_types(
    std::span<const TensorType> input_types, const TensorShape& output_shape) const {
  // Stops at the shorter list, so a call with mismatched counts drops the surplus; `supports`
  // refuses such a mismatch.
  const std::size_t count = std::min(input_types.size(), requirements.inputs.size());
  std::vector<TensorType> inputs;
  inputs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    inputs.push_back(TensorType{input_types[i].shape, requirements.inputs[i].format});
  }
  return {std::move(inputs), TensorType{output_shape, requirements.output.format}};
}

bool OperatorPlan::supports(std::span<const TensorType> input_types, const TensorShape& output_shape) const {
  const std::size_t n = input_types.size();
  // The length test must precede the loop below, which indexes `requirements.inputs` by the
  // position of the given input.
  if (requirements.inputs.size() != n || !is_power_of_two(requirements.output.alignment)) return false;
  // The operands are the given shapes with the plan's formats (`tensor_types`, without copying them).
  // Only sums of each resolution are read: whether it resolves, its padded shape, its extents' sizes and
  // whether any is empty.
  const Operand output{output_shape, requirements.output.format};
  const auto output_layout = resolved::shard_summary(output.format.layout, output.shape);
  if (!output_layout) return false;
  std::vector<Operand> inputs;
  zel_platform::SmallVector<ShardSummary, 3> input_layouts;
  inputs.reserve(n);
  input_layouts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_power_of_two(requirements.inputs[i].alignment)) return false;
    const Operand& input = inputs.emplace_back(Operand{input_types[i].shape, requirements.inputs[i].format});
    auto resolved = resolved::shard_summary(input.format.layout, input.shape);
    if (!resolved) return false;
    input_layouts.push_back(std::move(*resolved));
  }
  if (!aliasing_supported(requirements.output_aliasing, inputs, output, requirements)) return false;
  if (!distinct_elements_supported(requirements.distinct_elements, n)) return false;
  // Only pointwise dispatches may leave some output tiles without elements.
  if (!dispatch.is<OperatorDispatch::Pointwise>() && output_layout->has_empty_shards()) return false;

  const auto pointwise_kernel_is = [&]<class Kernel>() {
    const auto* pointwise = dispatch.get_if<OperatorDispatch::Pointwise>();
    return pointwise != nullptr && pointwise->kernel.is<Kernel>();
  };
  return std::visit(
      [&](const auto& op) -> bool {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, MidOperator::Gelu>) {
          return pointwise_kernel_is.template operator()<TileKernelSpec::Gelu>() &&
                 all_share_tile_count(inputs, output);
        } else if constexpr (std::is_same_v<Op, MidOperator::LayerNorm>) {
          return (dispatch.is<OperatorDispatch::LayerNorm>() ||
                  pointwise_kernel_is.template operator()<TileKernelSpec::LayerNorm>()) &&
                 all_share_tile_count(inputs, output);
        } else if constexpr (std::is_same_v<Op, MidOperator::Add>) {
          return pointwise_kernel_is.template operator()<TileKernelSpec::Add>() &&
                 all_share_tile_count(inputs, output);
        } else if constexpr (std::is_same_v<Op, MidOperator::View> ||
                             std::is_same_v<Op, MidOperator::Slice>) {
          // A view or slice is accepted only if applying it to the input's shape succeeds and
          // gives exactly the output shape, with the precision unchanged. Layouts and tile counts
          // are not compared here.
          if (!dispatch.is<OperatorDispatch::View>() || n != 1) return false;
          std::optional<TensorShape> viewed;
          if constexpr (std::is_same_v<Op, MidOperator::View>) {
            viewed = op.view.output_shape(inputs[0].shape);
          } else {
            viewed = op.slice.output_shape(inputs[0].shape);
          }
          return viewed.has_value() && *viewed == output.shape &&
                 inputs[0].format.precision == output.format.precision;
        } else if constexpr (std::is_same_v<Op, MidOperator::FlashAttention>) {
          return attention_supported(op, dispatch, inputs, output);
        } else {
          // Makes a new operator kind a compile error until it gets a branch of its own, rather
          // than letting it fall into the GEMM rules.
          static_assert(std::is_same_v<Op, MidOperator::Gemm>);
          return gemm_supported(op, dispatch, inputs, output, input_layouts, *output_layout);
        }
      },
      operator_.value);
}

// The fields are listed by hand, so one added to the plan appears in the text only once it is
// appended here.
void OperatorPlan::write_debug(std::string& out) const {
  out += "OperatorPlan { operator: ";
  zel_platform::write_debug(out, operator_);
  out += ", dispatch: ";
  zel_platform::write_debug(out, dispatch);
  out += ", requirements: ";
  zel_platform::write_debug(out, requirements);
  out += ", deferred_output: ";
  zel_platform::write_debug(out, deferred_output);
  out += " }";
}

}  // namespace zel_codegen::mid::operator_
