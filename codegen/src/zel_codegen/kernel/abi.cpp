/*
 * Fixes the calling convention between a tile kernel run and the function it invokes: the symbol,
 * the ordered scalar arguments, the number of input pointers and whether the kernel is available.
 * tile_kernel_abi picks these from the kernel spec and its requirements alone, without seeing any
 * shapes. validate_kernel_run builds on that result, checks pointer arity and single views first,
 * and then runs per-kernel checks that index operands directly and so depend on that order.
 * scalar_values turns the listed scalar kinds into 32-bit words for one concrete run. Failures
 * travel as KernelAbiError values, and no state is kept between calls.
 */
#include "zel_codegen/kernel/abi.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "zel_codegen/kernel/cost.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/overloaded.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::kernel::abi {

namespace {

using low::call::KernelAbiError;
using low::call::KernelAccess;
using low::call::KernelRequirements;
using low::graph::KernelRun;
using low::graph::KernelRunRef;
using low::graph::ShardView;
using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;
using mid::layout::Precision;
using mid::layout::ShardExtent;
using mid::operator_::AccumulationPrecision;
using mid::operator_::GemmWeightLoad;
using mid::operator_::TileKernelSpec;
using S = ScalarValue;

using Unexpected = std::unexpected<KernelAbiError>;

// A fill clears 8-byte words, dealt in passes over the tile's workers.
constexpr std::uint32_t kFillWordBytes = 8;

// Covers any disagreement in shape, precision, order or kernel type, and carries no detail about
// which one it was.
Unexpected mismatch() {
  return Unexpected(KernelAbiError{KernelAbiError::RequirementMismatch{}});
}
Unexpected count_overflow() {
  return Unexpected(KernelAbiError{KernelAbiError::ElementCountOverflow{}});
}

bool is_f16(const Precision& precision) {
  return precision.is<Precision::F16>();
}
bool is_f32(const Precision& precision) {
  return precision.is<Precision::F32>();
}
bool is_f8(const Precision& precision) {
  return precision.is<Precision::F8F143>();
}

const Precision& output_precision(const KernelRequirements& requirements) {
  return requirements.output.format.precision;
}
const ElementOrder& output_order(const KernelRequirements& requirements) {
  return requirements.output.format.layout.order;
}

TileKernelAbi make(std::vector<ScalarValue> scalars, KernelSymbols symbols, std::size_t pointers,
                   KernelAvailability availability = KernelAvailability::Implemented) {
  return TileKernelAbi{std::move(scalars), std::move(symbols), pointers, availability};
}
KernelSymbols exact(std::string_view name) {
  return KernelSymbols{KernelSymbols::Exact{name}};
}
KernelSymbols specialized() {
  return KernelSymbols{KernelSymbols::Specialized{}};
}
// A false condition does not fail the ABI: it is still built with its symbol and scalars, only
// marked Required instead of Implemented.
KernelAvailability available_if(bool condition) {
  return condition ? KernelAvailability::Implemented : KernelAvailability::Required;
}

// The exact symbol of a cast between two precision kinds (scale exponents play no part).
std::pair<std::string_view, KernelAvailability> cast_symbol(const Precision& from, const Precision& to) {
  // The pair index depends on the order of the alternatives in Precision's variant, so reordering
  // them would silently pick wrong names. F16 to F8 gives 1 * 3 + 0 = 3, which is cast_f16_f8. F8
  // to F8 has its own entry rather than cast_identity, since the two scale exponents may differ.
  const std::size_t pair = from.value.index() * 3 + to.value.index();  // F8F143 0, F16 1, F32 2
  constexpr std::array<std::string_view, 9> names{"cast_f8_f8",  "cast_f8_f16",   "cast_f8_f32",
                                                  "cast_f16_f8", "cast_identity", "cast_f16_f32",
                                                  "cast_f32_f8", "cast_f32_f16",  "cast_identity"};
  return {names[pair], available_if(TileKernelSpec::Cast{from, to}.has_device_kernel())};
}

// Block-major sources are accepted in either orientation here, whereas is_rearrange_target takes
// only the untransposed one.
bool is_unpack_source(const ElementOrder& order) {
  return order.is<ElementOrder::BlockMajor>() || order.is_amp(AmpOrder::TransposedLeft) ||
         order.is_amp(AmpOrder::Output);
}
// Must accept the same orders that the TargetOrder case of scalar_value can encode, because
// tile_kernel_abi lists that scalar exactly when this returns true.
bool is_rearrange_target(const ElementOrder& order) {
  if (const auto* block = order.get_if<ElementOrder::BlockMajor>()) return !block->order.is_transposed();
  return order.is_amp(AmpOrder::Left) || order.is_amp(AmpOrder::TransposedRight);
}

// Product of `size(extent)` over the extents, none when it leaves 32 bits.
template <class Size>
std::optional<std::uint32_t> checked_product(std::span<const ShardExtent> extents, Size size) {
  std::uint64_t product = 1;
  for (const ShardExtent& extent : extents) {
    // Testing after each factor keeps the running product within 32 bits, so the next
    // multiplication by a 32-bit size cannot wrap 64 bits. The early exit makes order matter with
    // zeros: sizes 65536, 65536, 0 give no value, while 0, 65536, 65536 give 0.
    product *= size(extent);
    if (product > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(product);
}
// Counts padding as well as data; use logical_count where only the real elements matter.
std::optional<std::uint32_t> physical_count(std::span<const ShardExtent> extents) {
  return checked_product(extents,
                         [](const ShardExtent& extent) { return std::uint64_t{extent.physical_size()}; });
}
std::optional<std::uint32_t> logical_count(std::span<const ShardExtent> extents) {
  return checked_product(extents,
                         [](const ShardExtent& extent) { return std::uint64_t{extent.logical_size()}; });
}

// The output element count E: the product of the output view's physical sizes (1 without extents).
std::expected<std::uint32_t, KernelAbiError> element_count(KernelRunRef run) {
  const auto count = physical_count(run.output.extents);
  if (!count) return count_overflow();
  return *count;
}

// The single view of input `index`, when the run has that input and it has a view.
std::optional<low::graph::ShardViewRef> input_view(KernelRunRef run, std::size_t index) {
  // Views beyond the first are ignored here. Scalars may be computed for a run that has not been
  // through validate_kernel_run, so both the index and the view list are checked.
  if (index >= run.inputs.size() || run.inputs[index].views.empty()) return std::nullopt;
  return run.inputs[index].views.front();
}
// Reads the requirements list, which is separate from run.inputs; an index valid in one is not
// thereby valid in the other, so callers test for null.
const KernelAccess* input_access(KernelRunRef run, std::size_t index) {
  const auto& inputs = run.requirements().inputs;
  return index < inputs.size() ? &inputs[index] : nullptr;
}

std::expected<std::uint32_t, KernelAbiError> input_physical_count(KernelRunRef run, std::size_t index) {
  const std::optional<low::graph::ShardViewRef> view = input_view(run, index);
  if (!view) return mismatch();
  const auto count = physical_count(view->extents);
  if (!count) return count_overflow();
  return *count;
}

// A signed value passed in two's complement; the hardware scale field holds −32..=31.
std::expected<std::uint32_t, KernelAbiError> hardware_scale(std::int32_t value) {
  // The range test comes before the conversion because afterwards a negative value is a large
  // unsigned one: -1 is passed as 0xFFFFFFFF.
  if (value < -32 || value > 31) return Unexpected(KernelAbiError{KernelAbiError::Fp8Scale{value}});
  return static_cast<std::uint32_t>(value);
}
std::expected<std::uint32_t, KernelAbiError> cast_scale(const Precision& precision) {
  const auto* f8 = precision.get_if<Precision::F8F143>();
  // F16 and F32 carry no scale exponent, so their side of a cast passes 0.
  if (f8 == nullptr) return 0U;
  return hardware_scale(std::int32_t{f8->scale_exponent});
}

// The fill byte count B behind the worker split: a fill's `bytes`, else E times the output element size.
std::expected<std::uint32_t, KernelAbiError> fill_bytes(KernelRunRef run, std::uint32_t elements) {
  if (const auto* fill = run.kernel().get_if<TileKernelSpec::FillZero>()) return fill->bytes;
  // The product is formed in 64 bits because an element count that fits 32 bits can still exceed
  // them in bytes: 0x80000000 F16 elements of 2 bytes need 2^32.
  const std::uint64_t bytes = std::uint64_t{elements} * output_precision(run.requirements()).element_size();
  if (bytes > std::numeric_limits<std::uint32_t>::max()) return count_overflow();
  return static_cast<std::uint32_t>(bytes);
}

// The panel rows an F16 → F8 cast passes, by the output's element order.
std::expected<std::uint32_t, KernelAbiError> cast_panel_rows(KernelRunRef run, std::uint32_t elements) {
  const auto* cast = run.kernel().get_if<TileKernelSpec::Cast>();
  // Other casts pass 0 in the panel-rows slot, which check_f16_to_f8_cast also reads as having no
  // panel constraint.
  if (cast == nullptr || !is_f16(cast->from) || !is_f8(cast->to)) return 0U;
  const ElementOrder& order = output_order(run.requirements());
  const auto& extents = run.output.extents;
  // The element count and its division by the last axis's physical size must both be defined.
  const auto last_physical = [&]() -> std::expected<std::uint32_t, KernelAbiError> {
    if (extents.empty() || extents.back().physical_size() == 0) return mismatch();
    return extents.back().physical_size();
  };
  return std::visit(
      zel_platform::Overloaded{
          [](const ElementOrder::RowMajor&) -> std::expected<std::uint32_t, KernelAbiError> { return 0U; },
          [&](const ElementOrder::BlockMajor& block) -> std::expected<std::uint32_t, KernelAbiError> {
            const std::uint32_t column_block = block.order.column_block();
            // A zero column block means no panels, and it returns before the last axis is
            // examined, so an output without extents is accepted in this case.
            if (column_block == 0) return 0U;
            // Called only for its check: the size is discarded, but an output with no axes or an
            // empty last axis must still fail.
            ZEL_TRY_VOID(last_physical());
            return column_block;
          },
          [&](const ElementOrder::Amp& amp) -> std::expected<std::uint32_t, KernelAbiError> {
            // Leaving here for both output orders means the switch below sees only Left,
            // TransposedLeft and TransposedRight, which is what lets its default stand for the
            // last of them.
            if (amp.order == AmpOrder::Output || amp.order == AmpOrder::TransposedOutput) return 0U;
            ZEL_TRY(const std::uint32_t last, last_physical());
            switch (amp.order) {
              case AmpOrder::Left:
                // All axes but the last are flattened into rows: a physical 64 by 32 output has
                // 2048 elements and passes 2048 / 32 = 64.
                return elements / last;
              case AmpOrder::TransposedLeft:
                return last;
              default:  // TransposedRight
                return 16U;
            }
          },
      },
      order.value);
}

// Computes one scalar argument for the run. A kind that reads kernel-specific fields first checks
// that the run holds that kernel and reports a mismatch otherwise, so an ABI paired with the wrong
// run fails instead of reading another variant.
std::expected<std::uint32_t, KernelAbiError> scalar_value(KernelRunRef run, ScalarValue kind,
                                                          std::uint32_t elements) {
  const TileKernelSpec& kernel = run.kernel();
  const auto& output = run.output.extents;
  switch (kind) {
    case S::ElementCount:
      return elements;
    case S::FlattenedRows:
      // The divisor is the logical width while the dividend is the physical element count. The
      // quotient is exact when the last axis has no padding: a 4 by 8 by 32 output gives 1024 / 32
      // = 32 rows.
      if (output.empty() || output.back().logical_size() == 0) return mismatch();
      return elements / output.back().logical_size();
    case S::QueryRows:
      return low::call::gemm_rows(run);
    case S::KeyRows: {
      const auto* softmax = kernel.get_if<TileKernelSpec::AttentionSoftmax>();
      if (softmax == nullptr) return mismatch();
      return softmax->key_columns;
    }
    case S::SplitSoftmaxRows: {
      const auto* softmax = kernel.get_if<TileKernelSpec::AttentionSoftmax>();
      if (softmax == nullptr) return mismatch();
      ZEL_TRY(const std::uint32_t rows, low::call::gemm_rows(run));
      // The decision is delegated to the cost module, so changing that predicate also changes the
      // argument the kernel receives.
      return cost::f16_softmax_split_rows(rows, softmax->key_columns, softmax->padded_key_columns) ? 1U : 0U;
    }
    case S::NumPartials: {
      const auto* reduction = kernel.get_if<TileKernelSpec::ReductionSum>();
      if (reduction == nullptr) return mismatch();
      // The kernel receives one less than the number of partials, cut to 16 bits: 4 partials pass
      // 3. A count of 0 would wrap to 65535, which the two-partial minimum in validate_kernel_run
      // rules out.
      return std::uint32_t{static_cast<std::uint16_t>(reduction->partials - 1U)};
    }
    case S::FeaturePartitions: {
      const auto* apply = kernel.get_if<TileKernelSpec::LayerNormApply>();
      if (apply == nullptr) return mismatch();
      return std::uint32_t{apply->parts};
    }
    case S::InputColumns: {
      const std::optional<low::graph::ShardViewRef> view = input_view(run, 0);
      // Taken from the input because the output of the moments kernel holds two values per row, so
      // its last axis does not give the feature width.
      if (!view || view->extents.empty()) return mismatch();
      return view->extents.back().logical_size();
    }
    case S::ScaleExponent: {
      const auto* gemm = kernel.get_if<TileKernelSpec::Gemm>();
      const auto* f8 = gemm != nullptr ? gemm->multiply.get_if<Precision::F8F143>() : nullptr;
      if (f8 == nullptr) return mismatch();
      // The exponent is doubled before the range check, so only format exponents from -16 to 15
      // pass: 15 becomes 30, while 16 becomes 32 and is rejected.
      return hardware_scale(2 * std::int32_t{f8->scale_exponent});
    }
    case S::CastSourceScale:
    case S::CastDestinationScale: {
      const auto* cast = kernel.get_if<TileKernelSpec::Cast>();
      if (cast == nullptr) return mismatch();
      return cast_scale(kind == S::CastSourceScale ? cast->from : cast->to);
    }
    case S::CastPanelRows:
      return cast_panel_rows(run, elements);
    case S::CastSourceElements:
      return input_physical_count(run, 0);
    case S::InitialBlock:
    case S::FinalBlock: {
      const auto* merge = kernel.get_if<TileKernelSpec::AttentionMerge>();
      if (merge == nullptr) return mismatch();
      return (kind == S::InitialBlock ? merge->initial : merge->final_block) ? 1U : 0U;
    }
    case S::WordsPerWorker: {
      ZEL_TRY(const std::uint32_t bytes, fill_bytes(run, elements));
      // Whole passes that every worker takes part in. With six workers, for example, 800 bytes are
      // 100 words, giving 100 / 6 = 16 words each.
      return bytes / (kFillWordBytes * zel_platform::ZEL21_WORKERS_PER_TILE);
    }
    case S::RemainderWorkers: {
      ZEL_TRY(const std::uint32_t bytes, fill_bytes(run, elements));
      // The words left after the full passes, one per worker. In the same six-worker example, 100
      // % 6 = 4 workers clear one extra word.
      return (bytes / kFillWordBytes) % zel_platform::ZEL21_WORKERS_PER_TILE;
    }
    case S::LogicalRows:
    case S::PhysicalRows: {
      // Rows are the second-to-last axis, so a one-dimensional output has none and is refused.
      if (output.size() < 2) return mismatch();
      const ShardExtent& rows = output[output.size() - 2];
      return kind == S::LogicalRows ? rows.logical_size() : rows.physical_size();
    }
    case S::Matrices: {
      const std::optional<low::graph::ShardViewRef> view = input_view(run, 0);
      if (!view) return mismatch();
      // Everything before the last two axes counts as a batch of matrices. With two axes or fewer
      // the leading span is empty and the product is 1; physical extents 2, 3, 16, 32 give 6.
      const std::size_t leading = view->extents.size() < 3 ? 0 : view->extents.size() - 2;
      const auto count = physical_count(std::span(view->extents).first(leading));
      if (!count) return count_overflow();
      return *count;
    }
    case S::LogicalColumns:
    case S::PhysicalColumns:
      if (output.empty()) return mismatch();
      return kind == S::LogicalColumns ? output.back().logical_size() : output.back().physical_size();
    case S::TargetOrder: {
      const auto* rearrange = kernel.get_if<TileKernelSpec::Rearrange>();
      if (rearrange == nullptr) return mismatch();
      const ElementOrder& to = rearrange->to->order;
      // These codes are part of the agreement with the specialized rearrange kernel, so they must
      // not be renumbered on this side alone.
      if (to.is_amp(AmpOrder::Left)) return 0U;
      if (to.is_amp(AmpOrder::TransposedRight)) return 1U;
      if (const auto* block = to.get_if<ElementOrder::BlockMajor>();
          block != nullptr && !block->order.is_transposed()) {
        return 2U;
      }
      return mismatch();
    }
    // A stride is the operand's entire physical element count, not a per-axis step; check_add
    // limits broadcasting to shapes for which repeating that whole block is enough.
    case S::LeftBroadcastStride:
      return input_physical_count(run, 0);
    case S::RightBroadcastStride:
      return input_physical_count(run, 1);
  }
  zel_platform::unreachable("scalar kind outside its enumeration");
}

// Whether `product` (computed exactly) equals `expected`; a product that leaves 32 bits never matches, since
// no placeable operand holds that many elements.
std::optional<std::uint32_t> logical_elements(low::graph::ShardViewRef view) {
  // Gives no value when the count exceeds 32 bits; the layer normalisation checks report that as a
  // mismatch rather than as an overflow.
  return logical_count(view.extents);
}

// F16 → F8 casts: same element order, same physical shape (one Amp-Left tail exception), whole panels.
std::expected<void, KernelAbiError> check_f16_to_f8_cast(KernelRunRef run, const TileKernelAbi& abi) {
  const KernelAccess* input = input_access(run, 0);
  const ElementOrder& order = output_order(run.requirements());
  // Both sides must share one element order because the cast converts elements without moving them
  // between layouts.
  if (input == nullptr || input->format.layout.order != order) return mismatch();
  const low::graph::ShardViewRef view = run.inputs[0].views[0];
  const auto& output = run.output.extents;
  if (view.extents.size() != output.size()) return mismatch();
  const bool amp_left = order.is_amp(AmpOrder::Left);
  for (std::size_t axis = 0; axis < output.size(); ++axis) {
    const std::uint32_t in = view.extents[axis].physical_size();
    const std::uint32_t out = output[axis].physical_size();
    if (in == out) continue;
    // An odd number of 16-element groups meets the next multiple of 32 in the Amp-Left panel.
    const bool padded_tail = amp_left && axis + 1 == output.size() && in % 32 == 16 &&
                             std::uint64_t{out} == std::uint64_t{in} + 16;
    // An Amp-Left last axis of 48 may meet 64, since 48 % 32 is 16 and 48 + 16 is 64; 32 against
    // 48 fails, as does any difference on an earlier axis.
    if (!padded_tail) return mismatch();
  }
  // Evaluating every scalar here also rejects an F8 scale exponent outside the hardware range
  // during validation.
  ZEL_TRY(const std::vector<std::uint32_t> scalars, scalar_values(run, abi));
  // Index 3 is the position of CastPanelRows in the list tile_kernel_abi builds for F8 casts;
  // reordering that list requires changing this index.
  const std::uint32_t panel_rows = scalars.size() > 3 ? scalars[3] : 0;
  if (panel_rows == 0) return {};
  // Keeps 32 * panel_rows inside 32 bits. At the limit the product is 0xFFFFFFE0; one more would
  // wrap to 0 and the remainder below would divide by zero.
  if (panel_rows > 0x7FFFFFFU) return count_overflow();
  ZEL_TRY(const std::uint32_t elements, element_count(run));
  // With 64 panel rows the count must be a multiple of 2048: a 64 by 64 output has 4096 elements
  // and passes, while 64 by 48 has 3072 and fails.
  if (elements % (32 * panel_rows) != 0) return mismatch();
  return {};
}

// Distributed layer normalisation: whole feature rows of 4-element groups, moments in F32.
std::expected<void, KernelAbiError> check_layer_norm_parts(KernelRunRef run) {
  // Direct indexing relies on validate_kernel_run having already matched the pointer count and
  // required one view per input.
  const low::graph::ShardViewRef input = run.inputs[0].views[0];
  if (input.extents.empty()) return mismatch();
  const ShardExtent& last = input.extents.back();
  const std::uint32_t width = last.logical_size();
  // The width must be nonzero before it is used as a divisor below, and requiring equal physical
  // and logical ends keeps padding out of the feature rows.
  if (width == 0 || width % 4 != 0 || last.physical_end != last.logical_end) return mismatch();
  const auto elements = logical_elements(input);
  if (!elements) return mismatch();
  // Held in 64 bits so that the doubled and per-part products compared below cannot wrap.
  const std::uint64_t rows = *elements / width;
  const KernelAccess* access = input_access(run, 0);
  if (access == nullptr || !is_f16(access->format.precision) ||
      !output_order(run.requirements()).is<ElementOrder::RowMajor>()) {
    return mismatch();
  }
  const Precision& output = output_precision(run.requirements());
  if (run.kernel().is<TileKernelSpec::LayerNormMoments>()) {
    if (!is_f32(output) || run.output.extents.empty()) return mismatch();
    ZEL_TRY(const std::uint32_t count, element_count(run));
    // Two moments per feature row: an 8 by 64 input has 8 rows and needs exactly 16 output
    // elements.
    if (std::uint64_t{count} != 2 * rows) return mismatch();
    return {};
  }
  // Only the moments and apply kernels are sent here, so once moments has returned this
  // alternative must be the active one; std::get would throw for any other.
  const auto& apply = std::get<TileKernelSpec::LayerNormApply>(run.kernel().value);
  const KernelAccess* scale = input_access(run, 1);
  const KernelAccess* bias = input_access(run, 2);
  const KernelAccess* moments = input_access(run, 3);
  if (apply.parts < 2 || !is_f16(output) || scale == nullptr || bias == nullptr || moments == nullptr ||
      !is_f16(scale->format.precision) || !is_f16(bias->format.precision) ||
      !is_f32(moments->format.precision)) {
    return mismatch();
  }
  const auto moment_elements = logical_elements(run.inputs[3].views[0]);
  // The moments operand gathers a pair per row from each feature part: 8 rows over 4 parts need 2
  // * 8 * 4 = 64 elements.
  if (!moment_elements || std::uint64_t{*moment_elements} != 2 * rows * apply.parts) return mismatch();
  return {};
}

// Looks at the declared requirements, not the views, and is true for an empty list.
bool all_inputs_f16(KernelRunRef run) {
  for (const KernelAccess& access : run.requirements().inputs) {
    if (!is_f16(access.format.precision)) return false;
  }
  return true;
}

// Fused normalisations: whole, even feature rows in row-major F16.
std::expected<void, KernelAbiError> check_layer_norm(KernelRunRef run) {
  const auto& output = run.output.extents;
  if (output.empty()) return mismatch();
  const ShardExtent& last = output.back();
  // Without tail padding, FlattenedRows divides exactly. Output precision is not tested here: for
  // LayerNorm it decides availability, and for AddLayerNorm check_bias_operands tests it.
  if (last.logical_size() == 0 || last.logical_size() % 2 != 0 || last.physical_end != last.logical_end ||
      !all_inputs_f16(run) || !output_order(run.requirements()).is<ElementOrder::RowMajor>()) {
    return mismatch();
  }
  return {};
}

// Additions: every input equals the output or broadcasts to it from the last axis backwards.
std::expected<void, KernelAbiError> check_add(KernelRunRef run) {
  const auto& output = run.output.extents;
  for (const auto& operand : run.inputs) {
    const auto& extents = operand.views[0].extents;
    if (extents.size() > output.size()) return mismatch();
    // Aligns the operand's last axis with the output's last axis; an operand with fewer axes is
    // treated as if its missing leading ones had size 1.
    const std::size_t offset = output.size() - extents.size();
    // Only leading ones may broadcast. Against an output of 2, 8, 64 an operand of 1, 64 passes,
    // while 8, 1 fails because its trailing 1 meets 64. An operand made only of ones passes as a
    // scalar.
    std::size_t axis = 0;
    while (axis < extents.size() && extents[axis].physical_size() == 1) ++axis;
    for (; axis < extents.size(); ++axis) {
      const std::uint32_t size = extents[axis].physical_size();
      if (size == 0 || size != output[offset + axis].physical_size()) return mismatch();
    }
  }
  return {};
}

// Bias GeLU and the fused add-normalisation: element-wise over the output view, F16 row-major.
std::expected<void, KernelAbiError> check_bias_operands(KernelRunRef run) {
  const auto& output = run.output.extents;
  if (output.empty()) return mismatch();
  const std::uint32_t width = output.back().logical_size();
  if (width == 0 || width % 2 != 0 || !is_f16(output_precision(run.requirements())) ||
      !output_order(run.requirements()).is<ElementOrder::RowMajor>() || !all_inputs_f16(run) ||
      run.inputs[0].views[0].extents != output) {
    return mismatch();
  }
  if (run.kernel().is<TileKernelSpec::AddLayerNorm>()) {
    // Both summands must match the output exactly, so the fused addition does no broadcasting,
    // unlike check_add.
    if (run.inputs[1].views[0].extents != output) return mismatch();
    return {};
  }
  // The bias may have any shape as long as its physical element count equals the logical feature
  // width, one value per column.
  const auto bias = physical_count(run.inputs[1].views[0].extents);
  if (!bias || *bias != width) return mismatch();
  return {};
}

Unexpected unsupported_count(std::string_view symbol, std::uint32_t count, std::uint32_t divisor) {
  return Unexpected(
      KernelAbiError{KernelAbiError::UnsupportedElementCount{std::string(symbol), count, divisor}});
}

}  // namespace

// The order of each scalar list is the order in which scalar_values emits the words, so it must
// agree with the kernel's parameters. The pointer count covers inputs only, which is why a fill
// has 0.
std::expected<TileKernelAbi, KernelAbiError> tile_kernel_abi(const TileKernelSpec& kernel,
                                                             const KernelRequirements& requirements) {
  using Result = std::expected<TileKernelAbi, KernelAbiError>;
  const Precision& output = output_precision(requirements);
  return std::visit(
      zel_platform::Overloaded{
          [](const TileKernelSpec::FillZero&) -> Result {
            return make({S::WordsPerWorker, S::RemainderWorkers}, exact("fill_zero_u64"), 0);
          },
          [&](const TileKernelSpec::Gemm& gemm) -> Result {
            if (requirements.inputs.size() != 2) return mismatch();
            // Interleaved weight loading is refused for F32 multiplication as an error, not marked
            // as merely unavailable.
            if (is_f32(gemm.multiply) && gemm.weights == GemmWeightLoad::Interleaved) return mismatch();
            if (is_f8(gemm.multiply)) {
              // An F8 multiplication needs F16 both for accumulation and for the output. It is
              // also the only product that passes a scalar, its scale exponent.
              if (!is_f16(output) || gemm.accumulate != AccumulationPrecision::F16) return mismatch();
              return make({S::ScaleExponent}, specialized(), 2);
            }
            return make({}, specialized(), 2);
          },
          [&](const TileKernelSpec::Gelu&) -> Result {
            // Layouts must be equal because the kernel walks input and output as one flat run of
            // elements. An unsupported combination still yields an ABI, under a placeholder symbol
            // and marked Required.
            const bool supported = requirements.inputs.size() == 1 && is_f16(output) &&
                                   is_f16(requirements.inputs[0].format.precision) &&
                                   requirements.inputs[0].format.layout == requirements.output.format.layout;
            return make({S::ElementCount}, exact(supported ? "gelu_tanh_approx_f16" : "unsupported_gelu"), 1,
                        available_if(supported));
          },
          [](const TileKernelSpec::BiasGelu&) -> Result {
            return make({S::FlattenedRows, S::LogicalColumns}, exact("bias_gelu_f16"), 2);
          },
          [](const TileKernelSpec::AddLayerNorm&) -> Result {
            return make({S::FlattenedRows, S::LogicalColumns}, exact("add_layer_norm_f16"), 4);
          },
          [&](const TileKernelSpec::LayerNorm&) -> Result {
            return make({S::FlattenedRows, S::LogicalColumns}, exact("layer_norm_f16"), 3,
                        available_if(is_f16(output)));
          },
          [](const TileKernelSpec::LayerNormMoments&) -> Result {
            return make({S::FlattenedRows, S::InputColumns}, exact("layer_norm_moments"), 1);
          },
          [](const TileKernelSpec::LayerNormApply&) -> Result {
            return make({S::FlattenedRows, S::LogicalColumns, S::FeaturePartitions},
                        exact("layer_norm_apply"), 4);
          },
          [&](const TileKernelSpec::ReductionSum&) -> Result {
            if (!is_f16(output)) return mismatch();
            return make({S::NumPartials, S::ElementCount}, exact("reduce_sum_f16"), 2);
          },
          [&](const TileKernelSpec::Add&) -> Result {
            std::vector<ScalarValue> scalars{S::ElementCount, S::LeftBroadcastStride,
                                             S::RightBroadcastStride};
            if (is_f16(output)) return make(std::move(scalars), exact("add_f16"), 2);
            // Reached for non-F16 outputs, all of which are marked Required, F32 under its own
            // name.
            return make(std::move(scalars), exact(is_f32(output) ? "add_f32" : "unsupported_f8_kernel"), 2,
                        KernelAvailability::Required);
          },
          [&](const TileKernelSpec::FlashAttention&) -> Result {
            // Needs an F32 output and F16 for every input; a single input of another precision
            // turns the result into Required.
            bool implemented = is_f32(output);
            for (const KernelAccess& input : requirements.inputs)
              implemented = implemented && is_f16(input.format.precision);
            return make({}, specialized(), 3, available_if(implemented));
          },
          [](const TileKernelSpec::AttentionSoftmax&) -> Result {
            return make({S::QueryRows, S::KeyRows, S::SplitSoftmaxRows}, specialized(), 1);
          },
          [](const TileKernelSpec::AttentionMerge&) -> Result {
            return make({S::InitialBlock, S::FinalBlock, S::QueryRows}, specialized(), 2);
          },
          [](const TileKernelSpec::Cast& cast) -> Result {
            const auto [name, availability] = cast_symbol(cast.from, cast.to);
            // An F8 endpoint on either side selects the five-word form; casts among F16 and F32
            // need only the element count.
            if (is_f8(cast.from) || is_f8(cast.to)) {
              return make({S::ElementCount, S::CastSourceScale, S::CastDestinationScale, S::CastPanelRows,
                           S::CastSourceElements},
                          exact(name), 1, availability);
            }
            return make({S::ElementCount}, exact(name), 1, availability);
          },
          [&](const TileKernelSpec::Rearrange& rearrange) -> Result {
            const ElementOrder& from = rearrange.from->order;
            const ElementOrder& to = rearrange.to->order;
            // Unpacking and packing pass different scalars in different orders: unpacking starts
            // with the matrix count, while packing ends with it and adds the target order.
            if (is_f16(output) && is_unpack_source(from) && to.is<ElementOrder::RowMajor>()) {
              return make(
                  {S::Matrices, S::LogicalRows, S::PhysicalRows, S::LogicalColumns, S::PhysicalColumns},
                  specialized(), 1);
            }
            if (is_f16(output) && from.is<ElementOrder::RowMajor>() && is_rearrange_target(to)) {
              return make({S::LogicalRows, S::PhysicalRows, S::TargetOrder, S::LogicalColumns,
                           S::PhysicalColumns, S::Matrices},
                          specialized(), 1);
            }
            // Any other pair of orders, or an output that is not F16, lands here with no scalars
            // and no implementation.
            return make({}, exact("rearrange"), 1, KernelAvailability::Required);
          },
      },
      kernel.value);
}

std::expected<std::vector<std::uint32_t>, KernelAbiError> scalar_values(KernelRunRef run,
                                                                        const TileKernelAbi& abi) {
  // The element count is computed once, before the loop, so an output whose count overflows fails
  // even when the ABI lists no scalars.
  ZEL_TRY(const std::uint32_t elements, element_count(run));
  std::vector<std::uint32_t> values;
  values.reserve(abi.scalars.size());
  for (const ScalarValue kind : abi.scalars) {
    ZEL_TRY(const std::uint32_t value, scalar_value(run, kind, elements));
    values.push_back(value);
  }
  return values;
}

std::expected<std::uint32_t, KernelAbiError> output_byte_count(KernelRunRef run) {
  // A fill states its size directly, so its answer does not depend on the output extents.
  if (const auto* fill = run.kernel().get_if<TileKernelSpec::FillZero>()) return fill->bytes;
  ZEL_TRY(const std::uint32_t elements, element_count(run));
  return fill_bytes(run, elements);
}

std::expected<TileKernelAbi, KernelAbiError> validate_kernel_run(KernelRunRef run) {
  // Validation ends at the first failure. An ABI marked Required still comes back as success, so
  // callers must read the availability as well.
  ZEL_TRY(TileKernelAbi abi, tile_kernel_abi(run.kernel(), run.requirements()));
  if (run.inputs.size() != abi.input_pointers) {
    return Unexpected(KernelAbiError{KernelAbiError::PointerArity{abi.input_pointers, run.inputs.size()}});
  }
  // Kernels take one pointer per input, so an operand split over several views cannot be passed.
  // The checks below rely on this when they read views[0].
  for (std::size_t index = 0; index < run.inputs.size(); ++index) {
    if (run.inputs[index].views.size() != 1) {
      return Unexpected(KernelAbiError{KernelAbiError::FragmentedOperand{index}});
    }
  }
  const TileKernelSpec& kernel = run.kernel();
  if (const auto* cast = kernel.get_if<TileKernelSpec::Cast>();
      cast != nullptr && is_f16(cast->from) && is_f8(cast->to)) {
    ZEL_TRY_VOID(check_f16_to_f8_cast(run, abi));
  }
  if (kernel.is<TileKernelSpec::LayerNormMoments>() || kernel.is<TileKernelSpec::LayerNormApply>()) {
    ZEL_TRY_VOID(check_layer_norm_parts(run));
  }
  if (kernel.is<TileKernelSpec::AddLayerNorm>() || kernel.is<TileKernelSpec::LayerNorm>()) {
    ZEL_TRY_VOID(check_layer_norm(run));
  }
  if (kernel.is<TileKernelSpec::Add>()) ZEL_TRY_VOID(check_add(run));
  // AddLayerNorm passes through this check as well as the normalisation check above; both must
  // hold.
  if (kernel.is<TileKernelSpec::BiasGelu>() || kernel.is<TileKernelSpec::AddLayerNorm>()) {
    ZEL_TRY_VOID(check_bias_operands(run));
  }
  if (kernel.is<TileKernelSpec::Gelu>()) {
    // The name in the error comes from the ABI, which gives Gelu an exact symbol in both the
    // supported and unsupported cases, so the std::get below cannot throw.
    ZEL_TRY(const std::uint32_t elements, element_count(run));
    if (elements % 2 != 0)
      return unsupported_count(std::get<KernelSymbols::Exact>(abi.symbols.value).name, elements, 2);
  }
  if (const auto* reduction = kernel.get_if<TileKernelSpec::ReductionSum>()) {
    ZEL_TRY(const std::uint32_t elements, element_count(run));
    // The count must be a multiple of 8, so 24 elements pass and 20 do not. Fewer than two
    // partials is reported through the same error, even when the count itself divides evenly.
    if (elements % 8 != 0 || reduction->partials < 2) return unsupported_count("reduce_sum_f16", elements, 8);
  }
  if (kernel.is<TileKernelSpec::FillZero>()) {
    ZEL_TRY(const std::uint32_t bytes, output_byte_count(run));
    // The worker split counts whole 8-byte words and drops any remainder: 20 bytes would give 2
    // words and leave 4 bytes uncleared.
    if (bytes % 8 != 0) return unsupported_count("fill_zero_u64", bytes, 8);
  }
  return abi;
}

}  // namespace zel_codegen::kernel::abi
