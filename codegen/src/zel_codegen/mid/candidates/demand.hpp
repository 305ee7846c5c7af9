// Output demands: in which layouts the later consumers of each value would like to read it. A demand is a
// request, never a constraint: the candidate search keeps plans that satisfy each pattern of demands, and the
// beam retention keeps branches whose stored formats satisfy them.
//
//   OutputDemand             one request: element order, column groups (heads), extent multiple
//   OutputDemands            per value, a sorted duplicate-free list; built once per planned operation list
//   operator_matches         whether a catalogue operator carries out a graph operation
//   direct_consumer_layouts  the whole layouts attention consumers would read a value in
//
// Everything here is pure; nothing fails or logs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/operator.hpp"
#include "zel_codegen/mid/program.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::mid::candidates {

// Whether the catalogue operator `operator_` computes what the graph operation of `kind` computes: same
// operator with equal options (GEMM precisions and attention accumulation are not compared). A repeat matches
// nothing.
[[nodiscard]] bool operator_matches(const graph::OperationKind& kind,
                                    const operator_::MidOperator& operator_);
// The same for a catalogue entry; the parallel-GEMM family counts as the GEMM operator it stands for.
[[nodiscard]] bool operator_matches(const graph::OperationKind& kind,
                                    const catalogue::OperatorCandidate& candidate);

// The distinct layouts, in consumer and input-position order, in which the attention operations among
// `operations` would read `value` (of extents `shape`) without a conversion: the output layout for a query,
// the key layout for a key, the key grid in block-major order for a value.
[[nodiscard]] std::vector<layout::Layout> direct_consumer_layouts(
    std::span<const graph::Operation> operations, graph::ValueId value, const graph::TensorShape& shape,
    std::uint16_t tile_count);

}  // namespace zel_codegen::mid::candidates

namespace zel_codegen::mid::candidates::demand {

struct OutputDemand {
  layout::ElementOrder order;         // the order the consumer reads
  std::uint16_t column_groups = 1;    // column groups (heads) the consumer splits the last axis into
  std::uint32_t extent_multiple = 1;  // granularity of every shard but the last along the panel axis; 1: none
  ZEL_RECORD(OutputDemand, order, column_groups, extent_multiple)

  // Whether `layout` over `shape` can be read by the consumer directly.
  [[nodiscard]] bool matches(const layout::Layout& layout, const graph::TensorShape& shape) const;

  // The demand this one places on the source (of extents `source`) of a factor view: unchanged for factor 1;
  // with the column groups multiplied by the factor for a forward view that splits the last axis into an axis
  // before the last two; none otherwise.
  [[nodiscard]] std::optional<OutputDemand> through_view(const graph::view::AxisFactorView& view,
                                                         const graph::TensorShape& source) const;
};

class OutputDemands {
 public:
  OutputDemands() = default;
  // The demands of every value read by `operations` (in program order); reads the catalogue and tile count.
  OutputDemands(std::span<const graph::Operation> operations, const graph::ShapeMap& shapes,
                const PipelineConfig& config);

  // Adds one demand to the value's list unless it is already there; the list stays sorted.
  void insert(graph::ValueId value, const OutputDemand& demand);
  // The value's demands (empty when it has none).
  [[nodiscard]] std::span<const OutputDemand> get(graph::ValueId value) const;

  [[nodiscard]] const std::map<graph::ValueId, std::vector<OutputDemand>>& values() const noexcept {
    return demands_;
  }

 private:
  std::map<graph::ValueId, std::vector<OutputDemand>> demands_;
};

}  // namespace zel_codegen::mid::candidates::demand
