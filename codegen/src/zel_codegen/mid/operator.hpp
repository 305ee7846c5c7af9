// The operator-plan vocabulary: how one graph operation is carried out. The operator (`MidOperator`: what is
// computed), the dispatch (`OperatorDispatch`: how work is spread over tiles and which tile kernel runs), the
// storage requirements of the operands and the per-tile kernel kinds (`TileKernelSpec`), bundled in an
// `OperatorPlan`; plus format conversions, deferred views and attention product grids.
//
// All types are plain values compared field by field and hashed (a plan with its operand types keys the
// implementation cache). They are also ordered (variant index first, then fields in declaration order), so
// later stages can sort by them and key ordered maps with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/graph/view.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/value_id.hpp"
#include "zel_platform/boxed.hpp"
#include "zel_platform/record.hpp"

// `operator` is a keyword, so the module's namespace is `mid::operator_`.
namespace zel_codegen::mid::operator_ {

// Normal: the left operand is the matrix unit's left operand and the right one the block-major weight.
// Swapped: the product is formed transposed; the output's column axis is its second-to-last axis.
ZEL_ENUM(GemmOrientation, std::uint8_t, Normal, Swapped)
ZEL_ENUM(AccumulationPrecision, std::uint8_t, F16, F32)
ZEL_ENUM(GemmKernelMode, std::uint8_t, Initialize, Accumulate)
ZEL_ENUM(GemmWeightLoad, std::uint8_t, Standard, Interleaved)
ZEL_ENUM(LocalOperandStaging, std::uint8_t, Direct, MatchRemote)
ZEL_ENUM(OperandMaterialization, std::uint8_t, Complete, DispatchSlices)
ZEL_ENUM(ConversionStrategy, std::uint8_t, LocalKernel, DirectRetile, StageLogicalThenTransform)

// How the partial products of a parallel-reduction GEMM are summed.
struct ReductionStaging {
  struct Complete {
    ZEL_UNIT(Complete)
  };
  struct Streamed {
    ZEL_UNIT(Streamed)
  };
  struct Batched {
    std::uint16_t count = 1;  // nonzero
    ZEL_TUPLE(Batched, count)
  };
  std::variant<Complete, Streamed, Batched> value;
  ZEL_UNION(ReductionStaging, value)
};

// One operand of an operator or tile kernel.
struct MemoryOperand {
  struct Output {
    ZEL_UNIT(Output)
  };
  struct Input {
    std::uint16_t index = 0;
    ZEL_TUPLE(Input, index)
  };
  std::variant<Output, Input> value;
  ZEL_UNION(MemoryOperand, value)
};

struct OutputAliasing {
  struct Fresh {
    ZEL_UNIT(Fresh)
  };
  struct MayAliasInputs {
    std::vector<std::uint16_t> indices;
    ZEL_TUPLE(MayAliasInputs, indices)
  };
  std::variant<Fresh, MayAliasInputs> value;
  ZEL_UNION(OutputAliasing, value)
};

struct GemmDistribution {
  // Every output block is computed on one tile over the whole inner dimension.
  struct OutputStationary {
    ZEL_UNIT(OutputStationary)
  };
  // The inner dimension is split into inner_partitions groups whose partial products are summed.
  struct ParallelReduction {
    std::uint16_t row_partitions = 1;
    std::uint16_t column_partitions = 1;
    std::uint16_t inner_partitions = 1;
    std::uint16_t result_row_partitions = 1;
    std::uint16_t result_column_partitions = 1;
    ReductionStaging reduction_staging;
    ZEL_RECORD(ParallelReduction, row_partitions, column_partitions, inner_partitions, result_row_partitions,
               result_column_partitions, reduction_staging)
  };
  std::variant<OutputStationary, ParallelReduction> value;
  ZEL_UNION(GemmDistribution, value)
};

// What an operation computes.
struct MidOperator {
  struct Gemm {
    graph::GemmOptions options;
    layout::Precision multiply;  // precision of the operands fed to the matrix unit
    AccumulationPrecision accumulate = AccumulationPrecision::F32;
    ZEL_RECORD(Gemm, options, multiply, accumulate)
  };
  struct Gelu {
    ZEL_UNIT(Gelu)
  };
  struct LayerNorm {
    ZEL_UNIT(LayerNorm)
  };
  struct Add {
    ZEL_UNIT(Add)
  };
  struct View {
    graph::view::AxisFactorView view;
    ZEL_TUPLE(View, view)
  };
  struct Slice {
    graph::AxisSlice slice;
    ZEL_TUPLE(Slice, slice)
  };
  struct FlashAttention {
    graph::AttentionOptions options;
    AccumulationPrecision accumulate = AccumulationPrecision::F32;
    ZEL_RECORD(FlashAttention, options, accumulate)
  };
  std::variant<Gemm, Gelu, LayerNorm, Add, View, Slice, FlashAttention> value;
  ZEL_UNION(MidOperator, value)
};

// One per-tile kernel invocation kind.
struct TileKernelSpec {
  // Clears `bytes` bytes from `offset`; padding_only marks a clear that only initialises padding.
  struct FillZero {
    std::uint32_t offset = 0;
    std::uint32_t bytes = 0;
    bool padding_only = false;
    ZEL_RECORD(FillZero, offset, bytes, padding_only)
  };
  struct Gemm {
    layout::Precision multiply;
    AccumulationPrecision accumulate = AccumulationPrecision::F32;
    GemmKernelMode mode = GemmKernelMode::Initialize;
    GemmWeightLoad weights = GemmWeightLoad::Standard;
    std::uint32_t inner_block = 0;
    std::uint32_t output_columns = 0;
    ZEL_RECORD(Gemm, multiply, accumulate, mode, weights, inner_block, output_columns)
  };
  struct Gelu {
    ZEL_UNIT(Gelu)
  };
  struct BiasGelu {
    ZEL_UNIT(BiasGelu)
  };
  struct AddLayerNorm {
    ZEL_UNIT(AddLayerNorm)
  };
  struct LayerNorm {
    ZEL_UNIT(LayerNorm)
  };
  struct LayerNormMoments {
    ZEL_UNIT(LayerNormMoments)
  };
  struct LayerNormApply {
    std::uint16_t parts = 1;
    ZEL_RECORD(LayerNormApply, parts)
  };
  struct ReductionSum {
    std::uint16_t partials = 1;
    ZEL_RECORD(ReductionSum, partials)
  };
  struct Add {
    ZEL_UNIT(Add)
  };
  struct FlashAttention {
    graph::AttentionOptions options;
    AccumulationPrecision accumulate = AccumulationPrecision::F32;
    ZEL_RECORD(FlashAttention, options, accumulate)
  };
  struct AttentionSoftmax {
    std::uint32_t head_dimension = 0;
    std::uint32_t key_columns = 0;
    std::uint32_t padded_key_columns = 0;
    ZEL_RECORD(AttentionSoftmax, head_dimension, key_columns, padded_key_columns)
  };
  struct AttentionMerge {
    std::uint32_t value_dimension = 0;
    std::uint32_t padded_value_dimension = 0;
    std::uint32_t key_block_columns = 0;
    bool initial = false;
    bool final_block = false;
    ZEL_RECORD(AttentionMerge, value_dimension, padded_value_dimension, key_block_columns, initial,
               final_block)
  };
  struct Cast {
    layout::Precision from;
    layout::Precision to;
    ZEL_RECORD(Cast, from, to)

    // Whether a tile kernel carries out this cast: every cast to or from 8-bit data and 32 → 16 bits. A
    // widening 16 → 32-bit cast and a cast to the same precision kind have none.
    [[nodiscard]] bool has_device_kernel() const noexcept;
  };
  // The layouts are boxed: they are ten times larger than any other kernel's fields, and every compute
  // primitive of the cost model's implementations holds a kernel.
  struct Rearrange {
    zel_platform::Boxed<layout::Layout> from;
    zel_platform::Boxed<layout::Layout> to;
    ZEL_RECORD(Rearrange, from, to)
  };
  std::variant<FillZero, Gemm, Gelu, BiasGelu, AddLayerNorm, LayerNorm, LayerNormMoments, LayerNormApply,
               ReductionSum, Add, FlashAttention, AttentionSoftmax, AttentionMerge, Cast, Rearrange>
      value;
  ZEL_UNION(TileKernelSpec, value)
};

// Whether data of precision `from` can take precision `to` on a tile: the same precision, or a cast that a
// tile kernel carries out.
[[nodiscard]] bool castable(const layout::Precision& from, const layout::Precision& to) noexcept;

// The tile grid of one matrix product of attention.
struct ProductGrid {
  std::uint16_t rows = 1;
  std::uint16_t columns = 1;
  std::uint16_t inner = 1;
  ZEL_RECORD(ProductGrid, rows, columns, inner)
};

// How the work is spread and which kernel runs.
struct OperatorDispatch {
  struct LayerNorm {
    std::uint16_t parts = 1;  // partial moment sets that are combined
    ZEL_RECORD(LayerNorm, parts)
  };
  struct Pointwise {
    TileKernelSpec kernel;
    ZEL_RECORD(Pointwise, kernel)
  };
  struct BlockedGemm {
    std::uint32_t inner_block = 0;          // inner elements consumed per kernel step
    std::uint32_t output_column_block = 0;  // output columns one kernel run produces
    GemmOrientation orientation = GemmOrientation::Normal;
    GemmDistribution distribution;
    ZEL_RECORD(BlockedGemm, inner_block, output_column_block, orientation, distribution)
  };
  struct Attention {
    std::optional<ProductGrid> query_key;
    std::optional<ProductGrid> probability_value;
    bool materialized = false;  // the full score matrix is materialised instead of processed in key blocks
    std::uint32_t key_block_rows = 0;
    std::uint32_t padded_query_dimension = 0;
    std::uint32_t padded_value_dimension = 0;
    ZEL_RECORD(Attention, query_key, probability_value, materialized, key_block_rows, padded_query_dimension,
               padded_value_dimension)
  };
  struct View {
    ZEL_UNIT(View)
  };
  std::variant<LayerNorm, Pointwise, BlockedGemm, Attention, View> value;
  ZEL_UNION(OperatorDispatch, value)

  // The type of the partial products a parallel-reduction GEMM produces before they are summed; a copy of
  // `output` for every other dispatch.
  [[nodiscard]] layout::TensorType gemm_partial_tensor(const layout::TensorType& output) const;
};

struct OperandRequirement {
  layout::TensorFormat format;
  std::uint32_t alignment = 1;          // byte alignment of the operand's storage (a power of two)
  std::uint32_t access_tail_bytes = 0;  // bytes the kernel may read beyond the operand's last element
  LocalOperandStaging local_staging = LocalOperandStaging::Direct;
  OperandMaterialization materialization = OperandMaterialization::Complete;
  ZEL_RECORD(OperandRequirement, format, alignment, access_tail_bytes, local_staging, materialization)
};

struct StorageRequirements {
  std::vector<OperandRequirement> inputs;  // one per operator input, in input order
  OperandRequirement output;
  OutputAliasing output_aliasing;
  // Groups of operands whose storage must lie in pairwise distinct memory elements.
  std::vector<std::vector<MemoryOperand>> distinct_elements;
  ZEL_RECORD(StorageRequirements, inputs, output, output_aliasing, distinct_elements)
};

// The operator's output is a factor view of one of its inputs that a consumer may take over; the cycle counts
// are what carrying the view out on its own would cost.
struct DeferredOutputPlan {
  std::uint64_t source_input = 0;
  graph::view::AxisFactorView transform;
  std::uint64_t unfused_cycles = 0;
  std::uint64_t unfused_exchange_cycles = 0;
  ZEL_RECORD(DeferredOutputPlan, source_input, transform, unfused_cycles, unfused_exchange_cycles)
};

struct OperatorPlan {
  MidOperator operator_;  // `operator` in the textual form
  OperatorDispatch dispatch;
  StorageRequirements requirements;
  std::optional<DeferredOutputPlan> deferred_output;
  ZEL_RECORD(OperatorPlan, operator_, dispatch, requirements, deferred_output)
  void write_debug(std::string& out) const;

  // Each given input shape paired with the format of the requirement at its position (up to the shorter
  // list), and the output shape with the output requirement's format. The given formats are not used.
  [[nodiscard]] std::pair<std::vector<layout::TensorType>, layout::TensorType> tensor_types(
      std::span<const layout::TensorType> input_types, const graph::TensorShape& output_shape) const;
  // Whether the plan can carry out its operator on tensors of these shapes.
  [[nodiscard]] bool supports(std::span<const layout::TensorType> input_types,
                              const graph::TensorShape& output_shape) const;
};

// The plan of one `Convert` operation.
struct ConversionPlan {
  OperandRequirement input;   // the format the value has
  OperandRequirement output;  // the format it must get
  ConversionStrategy strategy = ConversionStrategy::LocalKernel;
  ZEL_RECORD(ConversionPlan, input, output, strategy)
};

// An operator input whose producing view was not carried out but is applied when the operator reads it.
struct DeferredInputPlan {
  MidValueId producer;  // the value the deferred view would have produced
  MidValueId source;    // the value the view reads
  graph::view::AxisFactorView transform;
  ZEL_RECORD(DeferredInputPlan, producer, source, transform)
};

}  // namespace zel_codegen::mid::operator_
