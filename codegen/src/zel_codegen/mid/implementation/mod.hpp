// Implementation of operator plans as small programs of primitive operations, and resolution of planned
// programs into such primitives.
//
//   implement            plan + operand types → shared, estimated program of primitives (or none)
//   Builder              grows one implementation: emit / compute / cast / materialize, and the per-dispatch
//                        recipes (gemm.cpp, attention.cpp, layernorm.cpp; pointwise and view recipes in
//                        mod.cpp)
//   project_grid,        the layouts operands take from an output's tiling
//   pointwise_input_tiling
//   same_distribution    whether two types place identical shards on identical tiles (distribution.hpp)
//   resolve,             splice every operator's implementation into a planned program (resolve.cpp)
//   resolve_region
//
// Everything here is a pure function of its arguments; planning threads call `implement` concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/implementation/distribution.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/operator.hpp"
#include "zel_codegen/mid/primitive.hpp"
#include "zel_codegen/mid/program.hpp"

namespace zel_codegen::mid::implementation {

// The tiling an operand of rank `target_rank` takes so that it is distributed like `source` along one matched
// axis (source axis `source_axis` becomes target axis `target_axis`) and, when the matched axis is a matrix
// axis, along the batch axes (each keeping its distance from the end); every other axis of the source folds
// its partitions into the replicas. None when an axis names no index or a count passes 16 bits.
[[nodiscard]] std::optional<layout::TensorTiling> project_grid(const layout::TensorType& source,
                                                               std::size_t target_rank,
                                                               std::size_t source_axis,
                                                               std::uint16_t target_axis);

// The tiling of one input of a broadcasting element-wise operator: the output's tiling when the shapes are
// equal; otherwise the output axes aligned from the end, an axis the input lacks or broadcasts (extent 1)
// folding its partitions into the replicas. None when the input has more axes than the output, an output
// axis tiling names no index or a count passes 16 bits.
[[nodiscard]] std::optional<layout::TensorTiling> pointwise_input_tiling(
    const graph::TensorShape& input_shape, const layout::TensorType& output);

// The plan implemented for these operand types as a self-contained program of primitive operations: one
// `Host` input per given type (value i is input i), one output of exactly the `output` type, the largest tile
// count of its values, and the program estimate. Null when the plan cannot be implemented for these types or
// the program cannot be priced. `inputs` must hold at least as many types as the operator reads, and the
// plan is taken to support them; the plan's deferred output is never read.
[[nodiscard]] std::shared_ptr<const MidProgram> implement(const operator_::OperatorPlan& plan,
                                                          std::span<const layout::TensorType> inputs,
                                                          const layout::TensorType& output);

// The inner block of a product whose inner extent `inner_extent` is shared out over `parts` tiles in whole
// 16-element groups (`Builder::distributed_product`). None when the extent is empty or when the groups run
// out before the parts do: 13 groups over 8 parts give two groups to each of 7 parts and none to the last,
// whose tile would multiply one operand's padding with nothing of the other.
[[nodiscard]] std::optional<std::uint32_t> distributed_inner_block(std::uint32_t inner_extent,
                                                                   std::uint16_t parts);

// A program of primitive operations under construction. Values are numbered by position, and operations are
// appended in dependency order. Every id handed in must exist; another id stops the process.
class Builder {
 public:
  // Value i (for each given input type) is input i of the implementation.
  explicit Builder(std::span<const layout::TensorType> inputs);

  [[nodiscard]] const MidProgram& program() const noexcept { return program_; }
  [[nodiscard]] const layout::TensorType& type_of(MidValueId value) const;

  // Makes room for `operations` more operations and their results.
  void reserve(std::size_t operations);

  // Appends a value of type `output` computed by `primitive` from `inputs`.
  MidValueId emit(std::vector<MidValueId> inputs, layout::TensorType output, primitive::Primitive primitive);

  // Appends a tile-kernel computation. An empty `operands` list means the whole of every input. With `reuse`,
  // that value is appended as a last input (without window) whose storage the result takes over.
  MidValueId compute(std::vector<MidValueId> inputs, layout::TensorType output,
                     operator_::TileKernelSpec kernel, std::optional<primitive::ProductAxes> product,
                     std::optional<MidValueId> reuse, std::vector<primitive::OperandWindow> operands = {});

  // The value in `precision`; the value itself when it already has that precision.
  MidValueId cast(MidValueId value, const layout::Precision& precision);

  // The value laid out as `target`, read from `offsets` (one per axis of the target, or none): the value
  // itself when every offset is 0 and it already places the same shards in the same format.
  MidValueId materialize(MidValueId value, const layout::TensorType& target,
                         std::vector<std::uint32_t> offsets, bool reuse_local);

  // A batched product out[b, i, j] = Σ_k left[b, i, k] · right[b, k, j] of rank-3 operands on a grid of
  // rows × columns × inner tiles per batch element, with its own operand layouts; partial products over a
  // split inner axis are summed. None when the operands or the grid do not fit.
  std::optional<MidValueId> distributed_product(MidValueId left, MidValueId right,
                                                const layout::TensorType& output,
                                                const primitive::ProductAxes& axes,
                                                const operator_::ProductGrid& grid);

  // The value re-tiled like `template_type` (rank at least 3) for attention: batch elements, key-row blocks
  // of `key_block_rows` (at most 64 for the transposed-right order) and 16-column groups spread over the
  // larger tile count of the value and the template. None when a count passes 16 bits, the template has no
  // batch element or an axis tiling names no axis of rank 3.
  std::optional<MidValueId> prepare_attention_operand(MidValueId value,
                                                      const layout::TensorType& template_type,
                                                      std::uint32_t key_block_rows);

  // The per-dispatch recipes: each appends its work and yields the result value, or none when the plan
  // cannot be implemented for the builder's inputs and `output`.
  std::optional<MidValueId> gemm(const operator_::OperatorPlan& plan, const layout::TensorType& output);
  std::optional<MidValueId> attention(const operator_::OperatorPlan& plan, const layout::TensorType& output);
  std::optional<MidValueId> layernorm(const operator_::OperatorPlan& plan, const layout::TensorType& output);
  std::optional<MidValueId> pointwise(const operator_::OperatorPlan& plan, const layout::TensorType& output);
  std::optional<MidValueId> view(const operator_::OperatorPlan& plan, const layout::TensorType& output);

  // Finishes the program with `result` as its single output and its tile count set; no estimate yet.
  [[nodiscard]] MidProgram finish(MidValueId result) &&;

 private:
  // The inputs of the operation, laid out like `output` (for element-wise recipes).
  std::optional<std::vector<MidValueId>> inputs_like_output(std::size_t count,
                                                            const layout::TensorType& output);

  MidProgram program_;
  std::size_t input_count_ = 0;
};

// The program with every `Operator` operation (also inside repeat bodies) replaced by the primitive
// operations of its implementation and copy chains folded; every other field is kept. None when an operator
// has no result or its plan cannot be implemented. The result does not depend on whether operators carry
// their cached implementation.
[[nodiscard]] std::optional<MidProgram> resolve(MidProgram program);

// Resolves one region's operations over the program's value table (which grows by the implementations'
// internal values). `outputs` must stay observable after the region (the program outputs, or a repeat body's
// yields). `inputs` are the program's inputs: an in-place result never overwrites a `Parameter` input.
// The implementations that resolutions build afresh (for an operator whose inputs resolution substitutes, or
// whose in-place choice it narrows), each built once: a search resolves its partial programs again and again
// and rebuilds the same few. Shared by threads; it answers what `implement` would.
class ResolutionMemo {
 public:
  ResolutionMemo();
  ~ResolutionMemo();
  ResolutionMemo(const ResolutionMemo&) = delete;
  ResolutionMemo& operator=(const ResolutionMemo&) = delete;

  // `implement(plan, inputs, output)`, built once per distinct argument list (threads that miss at once may
  // each build it; the first stored is kept and returned to all).
  [[nodiscard]] std::shared_ptr<const MidProgram> implement(const operator_::OperatorPlan& plan,
                                                            std::span<const layout::TensorType> inputs,
                                                            const layout::TensorType& output);

 private:
  struct Implementations;
  std::unique_ptr<Implementations> table_;
};

// With `memo`, the implementations that resolution builds afresh are taken from there. The operations are
// resolved into `room`, over its elements first: an estimate that resolves program after program hands in
// the last one's operations, whose tables then keep their storage (the result is the same either way).
[[nodiscard]] std::optional<std::vector<MidOperation>> resolve_region(OperationsView operations,
                                                                      std::vector<MidValue>& values,
                                                                      std::span<const MidValueId> outputs,
                                                                      std::span<const MidInput> inputs = {},
                                                                      ResolutionMemo* memo = nullptr,
                                                                      std::vector<MidOperation> room = {});

}  // namespace zel_codegen::mid::implementation
