// The operator catalogue: the templates from which the candidate search derives the operator plans of every
// graph operation, per active tile count, and the active tile counts themselves. Pure data construction: no
// failure values, no logging, no shared state. The numbers here are the design (which operators, operand
// orders, tilings, block sizes, precisions and weight placements are offered, and in which order).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/operator.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::mid::catalogue {

// How the candidate search may adapt a template to an operation.
struct CandidateExpansion {
  // Offered as built.
  struct Fixed {
    ZEL_UNIT(Fixed)
  };
  // An element-wise template re-gridded over the rows, then the columns, of the actual output.
  struct PointwiseGrid {
    ZEL_UNIT(PointwiseGrid)
  };
  // A layer-normalisation template re-gridded over the rows, with feature-part variants.
  struct LayerNormGrid {
    ZEL_UNIT(LayerNormGrid)
  };
  // A format-preserving template: the output takes the actual format of input `index`.
  struct FollowInput {
    std::uint16_t index = 0;
    ZEL_TUPLE(FollowInput, index)
  };
  std::variant<Fixed, PointwiseGrid, LayerNormGrid, FollowInput> value;
  ZEL_UNION(CandidateExpansion, value)
};

// A complete template (deferred output always absent) for operands whose shapes are not yet known.
struct ConcreteOperatorCandidate {
  operator_::OperatorPlan plan;
  CandidateExpansion expansion;
  ZEL_RECORD_EQ(ConcreteOperatorCandidate, plan, expansion)

  ConcreteOperatorCandidate(operator_::OperatorPlan plan, CandidateExpansion expansion)
      : plan(std::move(plan)), expansion(std::move(expansion)) {}

  // A hand-built template from one to three input requirements: the dispatch derived from the operator, no
  // distinct-element groups, `Fresh` output, expansion `Fixed`.
  ConcreteOperatorCandidate(operator_::MidOperator operator_,
                            std::span<const operator_::OperandRequirement> inputs,
                            operator_::OperandRequirement output);
};

// One catalogue entry.
struct OperatorCandidate {
  struct Concrete {
    ConcreteOperatorCandidate candidate;
    ZEL_TUPLE_EQ(Concrete, candidate)
  };
  // Stands for every parallel-reduction grid of the GEMM operator over `tile_count` tiles (generated on
  // demand).
  struct ParallelGemmFamily {
    graph::GemmOptions options;
    layout::Precision multiply;
    std::uint16_t tile_count = 0;
    operator_::AccumulationPrecision accumulate = operator_::AccumulationPrecision::F16;
    ZEL_RECORD_EQ(ParallelGemmFamily, options, multiply, tile_count, accumulate)
  };
  std::variant<Concrete, ParallelGemmFamily> value;
  ZEL_UNION_EQ(OperatorCandidate, value)
};

// How the weight (right) operand of a grid GEMM template is stored: split into `inner_partitions` parts along
// its inner axis, in interleaved memory when `interleaved` is set.
struct AmpWeightPlacement {
  std::uint16_t inner_partitions = 1;
  bool interleaved = false;
  ZEL_RECORD(AmpWeightPlacement, inner_partitions, interleaved)
};

// The tile grid of a grid GEMM template: T tiles, q row partitions, d column partitions, and whether tiles
// walk the grid column-major (lowest bit of `column_major`).
struct GemmGrid {
  std::uint16_t tile_count = 0;
  std::uint16_t row_partitions = 1;
  std::uint16_t column_partitions = 1;
  std::uint16_t column_major = 0;
  ZEL_RECORD(GemmGrid, tile_count, row_partitions, column_partitions, column_major)
};

// Active tile counts of the default catalogue: n, then every power of two below it, largest first ([0] for
// 0).
[[nodiscard]] std::vector<std::uint16_t> candidate_active_tile_counts(std::uint16_t n);

// Counts below T, at least ceil(T / 2), that are the largest multiple of some extent e (2 <= e <= min(T,
// 65535)) of the shapes; strictly decreasing. Independent of the order of the shapes.
[[nodiscard]] std::vector<std::uint16_t> shape_aware_active_tile_counts(
    std::uint16_t tile_count, std::span<const graph::TensorShape> shapes);

// The default catalogue: the catalogues of the candidate active tile counts, duplicates dropped.
[[nodiscard]] std::vector<OperatorCandidate> default_operator_candidates(std::uint16_t tile_count);

// The catalogue of one active tile count: its templates, then exactly one `ParallelGemmFamily` entry.
[[nodiscard]] std::vector<OperatorCandidate> operator_candidates_for_tile_count(std::uint16_t tile_count);

// An output-stationary GEMM template over T tiles.
[[nodiscard]] ConcreteOperatorCandidate amp_gemm_operator_candidate(const layout::Precision& precision,
                                                                    std::uint16_t inner_block,
                                                                    std::uint32_t access_tail,
                                                                    std::uint32_t output_column_block,
                                                                    std::uint16_t tile_count);

// An output-stationary GEMM template over a grid of row × column partitions. Stops the process when the
// weight placement has no inner partition.
[[nodiscard]] ConcreteOperatorCandidate amp_grid_gemm_operator_candidate(
    const layout::Precision& precision, std::uint16_t inner_block, std::uint32_t access_tail,
    std::uint32_t output_column_block, const GemmGrid& grid, const AmpWeightPlacement& placement);

// The storage contract shared by all blocked GEMM templates. Stops the process for a non-GEMM operator or a
// non-blocked dispatch. The layouts are taken by value: callers done with theirs move them in.
[[nodiscard]] ConcreteOperatorCandidate gemm_plan(const operator_::MidOperator& operator_,
                                                  layout::Layout left, layout::Layout right,
                                                  layout::Layout output, std::uint32_t access_tail,
                                                  const operator_::OperatorDispatch& dispatch);

// An element-wise template: every operand aligned to 8 bytes, dispatch derived from the operator, `Fixed`.
[[nodiscard]] ConcreteOperatorCandidate pointwise_operator_candidate(
    const operator_::MidOperator& operator_, std::span<const layout::TensorFormat> inputs,
    const layout::TensorFormat& output);
template <std::size_t N>
requires(N >= 1 && N <= 3) [[nodiscard]] ConcreteOperatorCandidate
    pointwise_operator_candidate(const operator_::MidOperator& operator_,
                                 const std::array<layout::TensorFormat, N>& inputs,
                                 const layout::TensorFormat& output) {
  return pointwise_operator_candidate(operator_, std::span<const layout::TensorFormat>(inputs), output);
}

// A unary template whose output keeps (and may alias) its input's format: expansion `FollowInput(0)`.
[[nodiscard]] ConcreteOperatorCandidate format_preserving_unary_candidate(
    const operator_::MidOperator& operator_, const layout::TensorFormat& format);

// The dispatch the catalogue derives from an operator.
[[nodiscard]] operator_::OperatorDispatch default_dispatch(const operator_::MidOperator& operator_);

}  // namespace zel_codegen::mid::catalogue
