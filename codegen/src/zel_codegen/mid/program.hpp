// The mid-level program (the result of planning a graph: every operation carried out by a chosen operator
// plan, a format conversion, a primitive or a structured repeat, over a table of typed values), the planning
// configuration `PipelineConfig` and the planning error `LoweringError`. Module `mid`; include
// zel_codegen/mid/mod.hpp for the whole module and its entry points.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zel_codegen/estimate/memory.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/catalogue.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/operator.hpp"
#include "zel_codegen/mid/primitive.hpp"
#include "zel_codegen/mid/value_id.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_platform/boxed.hpp"
#include "zel_platform/record.hpp"
#include "zel_platform/shared_deep.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::mid {

struct MidInput {
  std::string name;
  graph::GraphInputKind kind = graph::GraphInputKind::Host;
  MidValueId value;  // the value that holds the input
  ZEL_RECORD(MidInput, name, kind, value)
};

struct MidValue {
  MidValueId id;  // equals the value's position in its table
  // Rotation of the value's tile assignment over the program's tiles; equal within a storage group.
  std::uint16_t tile_offset = 0;
  layout::TensorType tensor_type;
  graph::ValueId origin;     // the graph value this value stands for
  MidValueId storage_group;  // the value whose storage this one belongs to (its own id by default)
  ZEL_RECORD_EQ(MidValue, id, tile_offset, tensor_type, origin, storage_group)
};

struct MidOperation;

// One storage allocation that makes a memory peak: the value that sizes it (and the graph value it stands
// for), its bytes on the busiest tile with every copy it is counted for, and its layout.
struct PeakValue {
  graph::ValueId origin;
  MidValueId value;
  std::uint64_t bytes = 0;
  std::uint32_t copies = 1;
  layout::Layout layout;
  ZEL_RECORD(PeakValue, origin, value, bytes, copies, layout)
};

// The body of a repeat. The arguments are the body's parameters; the yields feed the carried arguments of the
// next iteration.
struct MidRegion {
  std::vector<MidValueId> arguments;
  std::vector<MidOperation> operations;
  std::vector<MidValueId> yields;
  std::uint64_t estimated_cycles = 0;  // one iteration
  estimate::memory::MemoryPeaks peak_memory;
  ZEL_RECORD_EQ(MidRegion, arguments, operations, yields, estimated_cycles, peak_memory)
};

// A structured loop; it stays a region and is never unrolled. The body's arguments are `carried_inputs`
// carried ones, `invariant_inputs` invariant ones, then one per entry of `iterated_inputs` (entry j lists the
// value bound to iterated argument j in every iteration).
struct MidRepeat {
  std::uint32_t count = 0;
  std::uint64_t carried_inputs = 0;
  std::uint64_t invariant_inputs = 0;
  std::vector<std::vector<MidValueId>> iterated_inputs;
  MidRegion body;
  ZEL_RECORD_EQ(MidRepeat, count, carried_inputs, invariant_inputs, iterated_inputs, body)
};

struct MidProgram;

struct MidOperationKind {
  // Exactly one result.
  struct Primitive {
    ::zel_codegen::mid::primitive::Primitive primitive;
    ZEL_TUPLE_EQ(Primitive, primitive)
  };
  // A chosen operator plan. The implementation is shared, never modified, and compared by identity or deeply.
  // The plan is boxed: it is several times larger than the other kinds, and implementations, which hold
  // thousands of operations in the caches, use only primitives.
  struct Operator {
    zel_platform::Boxed<operator_::OperatorPlan> plan;
    std::vector<std::optional<operator_::DeferredInputPlan>> deferred_inputs;
    zel_platform::SharedDeep<MidProgram> implementation;
    ZEL_RECORD_EQ(Operator, plan, deferred_inputs, implementation)
  };
  // Converts the single input from the plan's input requirement to its output requirement. The plan and the
  // repeat below are boxed for the same reason as an operator plan: a primitive is several times smaller.
  struct Convert {
    zel_platform::Boxed<operator_::ConversionPlan> plan;
    ZEL_TUPLE_EQ(Convert, plan)
  };
  struct Repeat {
    zel_platform::Boxed<MidRepeat> repeat;
    ZEL_TUPLE_EQ(Repeat, repeat)
  };
  std::variant<Primitive, Operator, Convert, Repeat> value;
  ZEL_UNION_EQ(MidOperationKind, value)
};

struct MidOperation {
  std::optional<graph::OperationId> source;  // none for operations that belong to no graph operation
  std::vector<MidValueId> inputs;
  std::vector<MidValueId> results;
  MidOperationKind kind;
  std::uint64_t estimated_cycles = 0;
  std::uint64_t estimated_exchange_cycles = 0;
  ZEL_RECORD_EQ(MidOperation, source, inputs, results, kind, estimated_cycles, estimated_exchange_cycles)

  // An unpriced primitive operation with one result; `source` is the graph operation it serves, if any.
  [[nodiscard]] static MidOperation from_primitive(std::optional<graph::OperationId> source,
                                                   std::vector<MidValueId> inputs, MidValueId result,
                                                   primitive::Primitive primitive);

  // The plan of an `Operator` operation, else none.
  [[nodiscard]] const operator_::OperatorPlan* operator_plan() const noexcept;
  // The plan of a `Convert` operation, else none.
  [[nodiscard]] const operator_::ConversionPlan* conversion_plan() const noexcept;
};

// A planned program. The default program is empty with tile count 0.
struct MidProgram {
  std::uint16_t tile_count = 0;
  std::vector<MidInput> inputs;  // one per graph input (in an implementation, one per operand)
  std::vector<MidValue> values;
  std::vector<MidOperation> operations;  // in execution order
  std::vector<MidValueId> outputs;
  std::uint64_t estimated_cycles = 0;
  std::uint64_t estimated_exchange_cycles = 0;  // the part of estimated_cycles spent in exchange
  estimate::memory::MemoryPeaks peak_memory;
  ZEL_RECORD_EQ(MidProgram, tile_count, inputs, values, operations, outputs, estimated_cycles,
                estimated_exchange_cycles, peak_memory)
};

// Operations in program order, read where they lie: in one block, or by address (a planning branch's lie in
// the blocks of the branches it was made from, and are read without being copied into one).
class OperationsView {
 public:
  OperationsView(std::span<const MidOperation> block) noexcept  // NOLINT(google-explicit-constructor)
      : block_(block), size_(block.size()) {}
  OperationsView(const std::vector<MidOperation>& block) noexcept  // NOLINT(google-explicit-constructor)
      : OperationsView(std::span<const MidOperation>(block)) {}
  OperationsView(
      std::span<const MidOperation* const> addresses) noexcept  // NOLINT(google-explicit-constructor)
      : addresses_(addresses), size_(addresses.size()), by_address_(true) {}

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] const MidOperation& operator[](std::size_t index) const noexcept {
    return by_address_ ? *addresses_[index] : block_[index];
  }

 private:
  std::span<const MidOperation> block_;
  std::span<const MidOperation* const> addresses_;
  std::size_t size_ = 0;
  bool by_address_ = false;
};

// The source operation of the first conversion of `operations`, repeat bodies included, whose cast no tile
// kernel carries out (a 16 → 32-bit widening); operation 0 for a conversion without source. `values` is the
// value table of the program the operations belong to.
[[nodiscard]] std::optional<graph::OperationId> first_unbuildable_cast(
    std::span<const MidOperation> operations, std::span<const MidValue> values);

// Which attention plans the candidate search keeps: all, only flash (not materialised), only materialised.
ZEL_ENUM(AttentionStrategy, std::uint8_t, Automatic, Flash, Materialized)
// Which product-grid arrangement of materialised attention the candidate search offers.
ZEL_ENUM(AttentionProducts, std::uint8_t, Automatic, SharedRows, QkOnly, PvOnly, Independent)

// A caller's pin of the plan of one GEMM.
struct GemmPlanConstraint {
  std::uint32_t source_operation = 0;  // index of the graph operation
  operator_::GemmOrientation orientation = operator_::GemmOrientation::Normal;
  std::uint16_t row_partitions = 1;
  std::uint16_t column_partitions = 1;
  std::uint16_t inner_partitions = 1;
  std::uint16_t result_row_partitions = 1;
  std::uint16_t result_column_partitions = 1;
  std::uint32_t output_column_block = 64;
  layout::MemoryClass weight_memory_class = layout::MemoryClass::Zel21Standard;
  operator_::ReductionStaging reduction_staging;
  operator_::LocalOperandStaging local_weight_staging = operator_::LocalOperandStaging::Direct;
  ZEL_RECORD(GemmPlanConstraint, source_operation, orientation, row_partitions, column_partitions,
             inner_partitions, result_row_partitions, result_column_partitions, output_column_block,
             weight_memory_class, reduction_staging, local_weight_staging)
};

// What makes an operation one that the system does not compile.
ZEL_ENUM(UnsupportedFeature, std::uint8_t, CausalAttention, TransposedGemm, OddLayerNormWidth)

// The error of mid-level planning.
struct LoweringError {
  struct InvalidImplementation {
    ZEL_UNIT(InvalidImplementation)
  };
  struct PlanningThreads {
    std::string message;  // the thread pool's own failure text
    ZEL_TUPLE(PlanningThreads, message)
  };
  struct Layout {
    layout::LayoutError error;
    ZEL_TUPLE(Layout, error)
  };
  struct Storage {
    storage::StorageError error;
    ZEL_TUPLE_EQ(Storage, error)
  };
  struct EmptyTileGroup {
    ZEL_UNIT(EmptyTileGroup)
  };
  struct MissingInputType {
    graph::ValueId value;
    ZEL_TUPLE(MissingInputType, value)
  };
  struct MissingShape {
    graph::ValueId value;
    ZEL_TUPLE(MissingShape, value)
  };
  struct NoCandidate {
    graph::OperationId operation;
    ZEL_TUPLE(NoCandidate, operation)
  };
  // The smallest rejected peak of the operation's beam.
  struct InsufficientMemory {
    graph::OperationId operation;
    std::uint64_t standard = 0;
    std::uint64_t standard_reservation = 0;
    std::uint64_t exchange_rows = 0;
    std::uint64_t interleaved = 0;
    std::uint64_t total = 0;
    std::uint64_t standard_contiguous_overflow = 0;
    // The largest allocations at that peak, largest first: data beside the message, for a caller to show.
    std::vector<PeakValue> largest_values;
    ZEL_RECORD(InsufficientMemory, operation, standard, standard_reservation, exchange_rows, interleaved,
               total, standard_contiguous_overflow, largest_values)
  };
  struct UnsupportedGemmBatching {
    graph::OperationId operation;
    ZEL_TUPLE(UnsupportedGemmBatching, operation)
  };
  struct UnknownValue {
    graph::ValueId value;
    ZEL_TUPLE(UnknownValue, value)
  };
  // A configuration that no planning can use, refused before planning starts; the reason names the field
  // and its value.
  struct InvalidConfiguration {
    std::string reason;
    ZEL_TUPLE(InvalidConfiguration, reason)
  };
  // An operation of a kind that no plan and no kernel carries out.
  struct UnsupportedOperation {
    graph::OperationId operation;
    UnsupportedFeature feature = UnsupportedFeature::CausalAttention;
    ZEL_RECORD(UnsupportedOperation, operation, feature)
  };
  std::variant<InvalidImplementation, PlanningThreads, Layout, Storage, EmptyTileGroup, MissingInputType,
               MissingShape, NoCandidate, InsufficientMemory, UnsupportedGemmBatching, UnknownValue,
               InvalidConfiguration, UnsupportedOperation>
      value;
  ZEL_UNION_EQ(LoweringError, value)

  void write_display(std::string& out) const;
};

// The one configuration of planning and finalist selection. Planning reads no file or environment variable.
struct PipelineConfig {
  // The catalogue the candidate search draws plans from; its order matters.
  std::vector<catalogue::OperatorCandidate> operator_candidates;
  std::vector<GemmPlanConstraint> gemm_plan_constraints;
  // Graph inputs with a fixed format (the shape comes from the graph).
  std::map<graph::ValueId, layout::TensorFormat> input_types;
  // Graph inputs whose layout the planner chooses, with their precision.
  std::map<graph::ValueId, layout::Precision> automatic_inputs;
  std::uint64_t planning_beam_width = 64;  // used as max(value, 1)
  std::uint64_t packaged_finalists = 1;    // used as max(value, 1)
  std::uint64_t overlapped_reduction_depth = 3;
  // Standard bytes per tile reserved for package support.
  std::uint64_t standard_reservation = zel_platform::ZEL21_DEFAULT_STANDARD_RESERVATION;
  // Per-tile budget; planning uses min(value, ZEL21_TILE_MEMORY_BUDGET).
  std::uint64_t tile_memory = zel_platform::ZEL21_TILE_MEMORY_BUDGET;
  std::uint16_t tile_count = 0;
  bool shape_aware_tile_counts = true;
  // Keeps graph operations separable (no fusing rewrites, checkpoints on every tile).
  bool diagnostic_checkpoints = false;
  // Packed GEMM output plans: one of the `PACKED_OUTPUT_*` values below.
  std::uint8_t packed_output_mode = PACKED_OUTPUT_AUTOMATIC;
  // Operand-materialization variants kept per plan: one of the `DISPATCH_SLICE_*` values below.
  std::uint8_t dispatch_slice_mode = DISPATCH_SLICE_COMPLETE_AND_PLAN;
  AttentionStrategy attention_strategy = AttentionStrategy::Automatic;
  AttentionProducts attention_products = AttentionProducts::Automatic;
  ZEL_RECORD_EQ(PipelineConfig, operator_candidates, gemm_plan_constraints, input_types, automatic_inputs,
                planning_beam_width, packaged_finalists, overlapped_reduction_depth, standard_reservation,
                tile_memory, tile_count, shape_aware_tile_counts, diagnostic_checkpoints, packed_output_mode,
                dispatch_slice_mode, attention_strategy, attention_products)

  // The values of `packed_output_mode` (an integer field, as configurations spell it): packed GEMM output
  // plans where an output demand asks for them, never, or only those.
  static constexpr std::uint8_t PACKED_OUTPUT_AUTOMATIC = 0;
  static constexpr std::uint8_t PACKED_OUTPUT_OFF = 1;
  static constexpr std::uint8_t PACKED_OUTPUT_ONLY = 2;
  // The values of `dispatch_slice_mode`: the variant with every operand complete; that variant and then the
  // unchanged plan when they differ; the unchanged plan only.
  static constexpr std::uint8_t DISPATCH_SLICE_COMPLETE = 0;
  static constexpr std::uint8_t DISPATCH_SLICE_COMPLETE_AND_PLAN = 1;
  static constexpr std::uint8_t DISPATCH_SLICE_PLAN_ONLY = 2;

  // The default configuration for `tile_count` tiles with the default catalogue of that count.
  explicit PipelineConfig(std::uint16_t tile_count);

  // The configuration with its catalogue replaced by the catalogues of `counts` (each from 1 to the tile
  // count, others skipped; a candidate equal to the one before it dropped) and shape-aware counts off.
  [[nodiscard]] PipelineConfig with_active_tile_counts(std::span<const std::uint16_t> counts) &&;
  [[nodiscard]] PipelineConfig with_active_tile_counts(std::span<const std::uint16_t> counts) const&;

  // Fixes the format of a graph input; it stops being an automatic input.
  void set_input_format(graph::ValueId input, layout::TensorFormat format);
  // Leaves the layout of a graph input to the planner; it loses any fixed format.
  void set_automatic_input(graph::ValueId input, layout::Precision precision);
};

// Whether `config` can plan `graph` at all, checked before planning: a zero tile count is `EmptyTileGroup`;
// a tile count beyond the topology, an empty tile memory budget or one the standard reservation uses up, an
// empty catalogue, a switch outside its values, a GEMM plan constraint that names no GEMM of the graph or
// has an empty grid, an input format or precision for a value that is not a graph input, an 8-bit scale
// outside -32..=31 and a fixed input format that does not fit its input's shape or the tile count are
// `InvalidConfiguration`; a causal attention or a GEMM with a transposed operand, anywhere in the graph, is
// `UnsupportedOperation`.
[[nodiscard]] std::expected<void, LoweringError> validate_planning(const graph::ComputeGraph& graph,
                                                                   const PipelineConfig& config);

}  // namespace zel_codegen::mid
