/*
 * Works out which kernel instances a program needs. Each tile's work is walked, with repeat bodies
 * followed recursively, and every kernel run is validated against its ABI. A run with an exact
 * symbol is recorded by name, while any other is reduced to a specialisation key holding the
 * parameters that its instance is built for. The keys are gathered by family, so tiles that need
 * the same kernel share one entry. The first run that cannot be served ends the collection with
 * its error.
 */
#include "zel_codegen/kernel/specialization.hpp"

#include <optional>
#include <span>
#include <string_view>

#include "zel_codegen/kernel/abi.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/overloaded.hpp"

namespace zel_codegen::kernel::specialization {

namespace {

using low::call::KernelAbiError;
using low::graph::KernelRun;
using low::graph::KernelRunRef;
using mid::layout::AmpOrder;
using mid::layout::ElementOrder;
using mid::layout::Precision;
using mid::layout::ShardExtent;
using mid::operator_::TileKernelSpec;

using Result = std::expected<KernelSpecialization, KernelAbiError>;

std::unexpected<KernelAbiError> mismatch() {
  return std::unexpected(KernelAbiError{KernelAbiError::RequirementMismatch{}});
}

// The rows (second-to-last) and columns (last) of a view as (logical, physical) sizes; none below two axes.
struct MatrixDimensions {
  // Logical sizes leave padding out and physical sizes include it. Both go into a key, as the two
  // can differ for the same layout.
  std::uint32_t logical_rows = 0;
  std::uint32_t physical_rows = 0;
  std::uint32_t logical_columns = 0;
  std::uint32_t physical_columns = 0;
};
// Leading axes are ignored, so a view of shape {2, 3, 32} is described by its 3 rows and 32
// columns.
std::optional<MatrixDimensions> matrix_dimensions(std::span<const ShardExtent> extents) {
  if (extents.size() < 2) return std::nullopt;
  const ShardExtent& rows = extents[extents.size() - 2];
  const ShardExtent& columns = extents.back();
  return MatrixDimensions{rows.logical_size(), rows.physical_size(), columns.logical_size(),
                          columns.physical_size()};
}

// Names the packed orders that row-major data can be packed into. A transposed block-major order
// is not among them and yields none, which the caller turns into a mismatch.
std::optional<RearrangeTarget> rearrange_target(const ElementOrder& to) {
  if (to.is_amp(AmpOrder::Left)) return RearrangeTarget{RearrangeTarget::AmpLeft{}};
  if (to.is_amp(AmpOrder::TransposedRight)) return RearrangeTarget{RearrangeTarget::AmpTransposedRight{}};
  if (const auto* block = to.get_if<ElementOrder::BlockMajor>();
      block != nullptr && !block->order.is_transposed()) {
    return RearrangeTarget{
        RearrangeTarget::BlockMajor{block->order.row_block(), block->order.column_block()}};
  }
  return std::nullopt;
}

// Accepts transposed block-major orders, unlike rearrange_target, and therefore keeps the whole
// block order in the key instead of just the two block sizes.
std::optional<UnpackSource> unpack_source(const ElementOrder& from) {
  if (from.is_amp(AmpOrder::Output)) return UnpackSource{UnpackSource::AmpOutput{}};
  if (from.is_amp(AmpOrder::TransposedLeft)) return UnpackSource{UnpackSource::AmpTransposedLeft{}};
  if (const auto* block = from.get_if<ElementOrder::BlockMajor>())
    return UnpackSource{UnpackSource::BlockMajor{block->order}};
  return std::nullopt;
}

// Converts between row-major and a packed order, one of which must be on each side. The dimensions
// come from the packed side: the output view when packing, the first input view when unpacking.
Result rearrangement(KernelRunRef run, const TileKernelSpec::Rearrange& kernel) {
  if (kernel.from->order.is<ElementOrder::RowMajor>()) {
    const auto target = rearrange_target(kernel.to->order);
    const auto dimensions = matrix_dimensions(run.output.extents);
    if (!target || !dimensions) return mismatch();
    // Copied because the row count may be folded. A block-major target with 40 or 10 logical rows
    // in a 64-row block gets 0 in both cases and so one key, while a full block keeps 64. An
    // amp-left target keeps its exact count.
    MatrixDimensions d = *dimensions;
    // Every partially filled 64-row block shares one instance; the kernel takes its rows at run time.
    if (!target->is<RearrangeTarget::AmpLeft>() && d.physical_rows == 64 && d.logical_rows < 64)
      d.logical_rows = 0;
    return KernelSpecialization{KernelSpecialization::Rearrange{*target, d.logical_rows, d.physical_rows,
                                                                d.logical_columns, d.physical_columns}};
  }
  // A conversion between two packed orders has no instance.
  if (!kernel.to->order.is<ElementOrder::RowMajor>()) return mismatch();
  const auto source = unpack_source(kernel.from->order);
  // The emptiness tests must precede the indexing of the first view below.
  if (!source || run.inputs.empty() || run.inputs[0].views.empty()) return mismatch();
  const auto dimensions = matrix_dimensions(run.inputs[0].views[0].extents);
  if (!dimensions) return mismatch();
  const MatrixDimensions& d = *dimensions;
  return KernelSpecialization{KernelSpecialization::Unpack{*source, d.logical_rows, d.physical_rows,
                                                           d.logical_columns, d.physical_columns}};
}

std::uint32_t element_bytes(const Precision& precision) {
  return precision.element_size();
}

}  // namespace

// Builds the key from the kernel's own parameters and, where these do not settle the instance,
// from the run's views and requirements. Two runs with equal keys share one compiled instance.
Result KernelSpecialization::from_run(KernelRunRef run) {
  const TileKernelSpec& kernel = run.kernel();
  if (const auto* gemm = kernel.get_if<TileKernelSpec::Gemm>()) {
    ZEL_TRY(const std::uint32_t rows, low::call::gemm_rows(run));
    // Zero marks an output without a row group, which keeps its key apart from that of a packed
    // output with the same rows.
    const std::uint32_t group = run.requirements().output.format.layout.order.gemm_output_group().value_or(0);
    return KernelSpecialization{Gemm{gemm->multiply, gemm->weights, gemm->inner_block, gemm->output_columns,
                                     gemm->mode, rows, group}};
  }
  if (kernel.is<TileKernelSpec::FlashAttention>()) {
    ZEL_TRY(low::call::AttentionKernelShape shape, low::call::attention_shape(run));
    return KernelSpecialization{FlashAttention{shape}};
  }
  if (const auto* softmax = kernel.get_if<TileKernelSpec::AttentionSoftmax>()) {
    return KernelSpecialization{
        AttentionSoftmax{softmax->head_dimension, softmax->key_columns, softmax->padded_key_columns}};
  }
  if (const auto* merge = kernel.get_if<TileKernelSpec::AttentionMerge>()) {
    return KernelSpecialization{
        AttentionMerge{merge->value_dimension, merge->padded_value_dimension, merge->key_block_columns}};
  }
  if (const auto* rearrange = kernel.get_if<TileKernelSpec::Rearrange>())
    return rearrangement(run, *rearrange);
  // Kernels outside these families have no specialised form and are expected to have been handled
  // by exact symbol before this is called.
  return mismatch();
}

// All tiles feed the same inventory. An error in any tile discards what was gathered so far.
std::expected<KernelInventory, KernelAbiError> KernelInventory::of_program(const low::LowProgram& program) {
  KernelInventory inventory;
  for (const low::TileWorkList& tile : program.tiles) ZEL_TRY_VOID(inventory.collect(program, tile));
  return inventory;
}

// Adds the needs of one work list to the inventory, calling itself for the body of a repeat.
std::expected<void, KernelAbiError> KernelInventory::collect(const low::LowProgram& program,
                                                             const low::TileWorkList& work) {
  const low::graph::TileGraph& graph = program.graph();
  for (const low::TileWork& item : work.work) {
    if (const auto* repeat = item.get_if<low::TileWork::Repeat>()) {
      // A bad id here means a malformed program, not an unsupported kernel, so it is fatal instead
      // of being returned as an ABI error.
      if (repeat->run.value >= program.repeat_runs.size()) {
        zel_platform::unreachable("repeat run id outside the program's repeat runs");
      }
      // The body is walked once for each repeat item, however many times it will execute.
      ZEL_TRY_VOID(collect(program, program.repeat_runs[repeat->run.value].body));
      continue;
    }
    const auto* kernel_item = item.get_if<low::TileWork::Kernel>();
    if (kernel_item == nullptr) continue;
    const KernelRunRef run = graph.kernel_run(kernel_item->run);
    ZEL_TRY(const abi::TileKernelAbi abi, abi::validate_kernel_run(run));
    // A kernel marked Required has no implementation to plan for, so the run's kernel is named in
    // the error.
    if (abi.availability == abi::KernelAvailability::Required) {
      return std::unexpected(KernelAbiError{KernelAbiError::Unavailable{run.kernel()}});
    }
    if (const auto* exact = abi.symbols.get_if<abi::KernelSymbols::Exact>()) {
      if (!exact_symbols.contains(exact->name)) exact_symbols.emplace(exact->name);
      // Casts to or from F8F143 are also recorded by the element widths of both sides, in addition
      // to their symbol.
      if (const auto* cast = run.kernel().get_if<TileKernelSpec::Cast>();
          cast != nullptr && (cast->from.is<Precision::F8F143>() || cast->to.is<Precision::F8F143>())) {
        fp8_casts.emplace(element_bytes(cast->from), element_bytes(cast->to));
      }
      // An exact symbol needs no specialisation key; from_run would report a mismatch for kernels
      // such as casts.
      continue;
    }
    ZEL_TRY(KernelSpecialization specialization, KernelSpecialization::from_run(run));
    // Files the key under its family. For a GEMM the mode is dropped and the row count moves into
    // the entry's set, so runs of 64 and 128 rows that agree otherwise give one configuration with
    // two row counts. The two attention stages share one collection and are stored as whole keys.
    std::visit(
        zel_platform::Overloaded{
            [&](const KernelSpecialization::Gemm& gemm) {
              // Both modes of a configuration share its row counts.
              gemm_configurations[GemmConfiguration{gemm.multiply, gemm.weights, gemm.inner_block,
                                                    gemm.output_columns, gemm.output_group}]
                  .insert(gemm.rows);
            },
            [&](const KernelSpecialization::FlashAttention& flash) { attention_shapes.insert(flash.shape); },
            [&](const KernelSpecialization::AttentionSoftmax&) { attention_stages.insert(specialization); },
            [&](const KernelSpecialization::AttentionMerge&) { attention_stages.insert(specialization); },
            [&](const KernelSpecialization::Rearrange& rearrange) { rearranges.insert(rearrange); },
            [&](const KernelSpecialization::Unpack& unpack) { unpacks.insert(unpack); },
        },
        specialization.value);
  }
  return {};
}

}  // namespace zel_codegen::kernel::specialization
