/*
 * Turns one operator plan into a small program of copies and tile computations, and prices it.
 * `implement` seeds a `Builder` with one value per operand type, lets the recipe picked by the
 * plan's dispatch append its work, then finishes and estimates the program. The recipes grow
 * shared value and operation tables through `emit`, where an id is a position, so an operation can
 * read only values that already exist. A plan that does not fit travels back as an empty optional
 * and leaves `implement` as null, whereas a broken invariant stops the process.
 */
#include "zel_codegen/mid/implementation/mod.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "zel_codegen/estimate/mid.hpp"
#include "zel_codegen/mid/implementation/detail.hpp"
#include "zel_codegen/mid/resolved.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::mid::implementation {

using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::TensorTiling;
using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::OperatorPlan;
using zel_codegen::mid::operator_::TileKernelSpec;
using zel_codegen::mid::primitive::OperandWindow;
using zel_codegen::mid::primitive::Primitive;
using zel_codegen::mid::primitive::ProductAxes;

using detail::fit16;
using detail::from_start;
using layout::AxisTiling;
using layout::Layout;
using layout::TensorFormat;
using operator_::MidOperator;
using operator_::OperatorDispatch;
using operator_::OutputAliasing;
using primitive::CoordinateMapping;

namespace {

// `tiling`, over a tensor of rank `rank`, re-expressed over another tensor: `target_of(n)` names the axis of
// that tensor which axis n becomes, or nothing when every part of the other tensor reads the same data along
// it, which folds its partitions into the replicas.
template <class TargetOf>
std::optional<TensorTiling> retile(const TensorTiling& tiling, std::size_t rank, TargetOf target_of) {
  // Strides are worked out over the whole source tiling and written onto the axes that stay.
  // Dropping an axis then cannot shift the tiles that the others step over.
  const auto strides = tiling.axis_strides();
  if (!strides) return std::nullopt;
  // Kept in 64 bits so that a product can be checked before it is narrowed.
  std::uint64_t replicas = tiling.replicas;
  TensorTiling result{tiling.tile_count, 0, {}};
  for (std::size_t i = 0; i < tiling.axes.size(); ++i) {
    const AxisTiling& axis = tiling.axes[i];
    const auto named = axis.axis.index_in(rank);
    if (!named) return std::nullopt;
    const std::optional<std::size_t> target = target_of(*named);
    if (!target) {
      // Parts along a dropped axis hold the same data, so they count as copies: 2 replicas and a
      // folded cut into 3 parts give 6 replicas. The tile count stays as it was.
      replicas *= axis.partitions;
      if (!fit16(replicas)) return std::nullopt;
      continue;
    }
    const auto stride = fit16((*strides)[i]);
    if (!stride) return std::nullopt;
    // Block size and padding of the cut are carried over unchanged; only the axis and the stride
    // are rewritten.
    AxisTiling kept = axis;
    kept.axis = from_start(*target);
    kept.tile_stride = *stride;
    result.axes.push_back(std::move(kept));
  }
  result.replicas = static_cast<std::uint16_t>(replicas);
  return result;
}

}  // namespace

std::optional<TensorTiling> project_grid(const TensorType& source, std::size_t target_rank,
                                         std::size_t source_axis, std::uint16_t target_axis) {
  const std::size_t rank = source.shape.rank();
  // With source rank 4, target rank 3 and source axis 3 matched, axis 3 becomes `target_axis` and
  // axis 1, third from the end, becomes axis 0. Axis 0 has no counterpart and axis 2 is the other
  // matrix axis, so both fold into the replicas.
  return retile(source.format.layout.tiling, rank, [&](std::size_t n) -> std::optional<std::size_t> {
    if (n == source_axis) return target_axis;
    // A batch axis keeps its distance from the last axis.
    if (source_axis + 2 >= rank && n + 2 < rank && rank - n <= target_rank) return target_rank - (rank - n);
    return std::nullopt;
  });
}

std::optional<TensorTiling> pointwise_input_tiling(const graph::TensorShape& input_shape,
                                                   const TensorType& output) {
  const TensorTiling& tiling = output.format.layout.tiling;
  if (input_shape == output.shape) return tiling;
  const std::size_t rank = output.shape.rank();
  // Also guards the unsigned subtraction below, which would wrap around.
  if (input_shape.rank() > rank) return std::nullopt;
  const std::size_t lead = rank - input_shape.rank();
  return retile(tiling, rank, [&](std::size_t n) -> std::optional<std::size_t> {
    // For an input [1, 96] and an output [8, 64, 96], `lead` is 1. Output axis 0 is missing from
    // the input and axis 1 meets extent 1, so both fold; axis 2 becomes input axis 1.
    if (n >= lead && input_shape[n - lead] != 1) return n - lead;
    // The input lacks the axis or broadcasts along it: every part of the output reads the same data.
    return std::nullopt;
  });
}

// Inputs take the ids from 0 up, which the recipes rely on when they name `MidValueId{0}`. Their
// number is stored because results later join the same table.
Builder::Builder(std::span<const TensorType> inputs) : input_count_(inputs.size()) {
  program_.inputs.reserve(inputs.size());
  program_.values.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const MidValueId id{static_cast<std::uint32_t>(i)};
    program_.inputs.push_back(MidInput{std::string{}, graph::GraphInputKind::Host, id});
    program_.values.push_back(MidValue{id, 0, inputs[i], graph::ValueId{0}, id});
  }
}

// The reference points into the value table, and an emission that grows the table can invalidate
// it.
const TensorType& Builder::type_of(MidValueId value) const {
  ZEL_ENSURE(value.index() < program_.values.size(), "implementation refers to a value it does not hold");
  return program_.values[value.index()].tensor_type;
}

void Builder::reserve(std::size_t operations) {
  program_.values.reserve(program_.values.size() + operations);
  program_.operations.reserve(program_.operations.size() + operations);
}

MidValueId Builder::emit(std::vector<MidValueId> inputs, TensorType output, Primitive primitive) {
  // The lookups serve only as a check, so an unknown id stops here and never enters an operation.
  for (MidValueId input : inputs) (void)type_of(input);
  // The next free position becomes the id, so it has to be read before the value is appended.
  const MidValueId id{static_cast<std::uint32_t>(program_.values.size())};
  program_.values.push_back(MidValue{id, 0, std::move(output), graph::ValueId{0}, id});
  program_.operations.push_back(
      MidOperation::from_primitive(std::nullopt, std::move(inputs), id, std::move(primitive)));
  return id;
}

MidValueId Builder::compute(std::vector<MidValueId> inputs, TensorType output, TileKernelSpec kernel,
                            std::optional<ProductAxes> product, std::optional<MidValueId> reuse,
                            std::vector<OperandWindow> operands) {
  // Runs before the reused value joins the inputs, which is why that value gets no window.
  if (operands.empty()) operands.resize(inputs.size());
  std::optional<std::size_t> reuse_input;
  if (reuse) {
    // Taken before the append: with two ordinary inputs the reused value gets index 2.
    reuse_input = inputs.size();
    inputs.push_back(*reuse);
  }
  return emit(
      std::move(inputs), std::move(output),
      Primitive{Primitive::Compute{std::move(kernel), std::move(operands), std::move(product), reuse_input}});
}

MidValueId Builder::cast(MidValueId value, const Precision& precision) {
  const TensorType& type = type_of(value);
  if (type.format.precision == precision) return value;
  // A copy, because `type` refers into the table that `compute` is about to extend.
  TensorType output = type;
  output.format.precision = precision;
  TileKernelSpec kernel{TileKernelSpec::Cast{type.format.precision, precision}};
  return compute({value}, std::move(output), std::move(kernel), std::nullopt, std::nullopt);
}

MidValueId Builder::materialize(MidValueId value, const TensorType& target,
                                std::vector<std::uint32_t> offsets, bool reuse_local) {
  const TensorType& type = type_of(value);
  // An empty list counts as the origin, since `all_of` holds over nothing. One nonzero offset
  // forces a copy even when the types match.
  const bool at_origin = std::all_of(offsets.begin(), offsets.end(), [](std::uint32_t o) { return o == 0; });
  if (at_origin) {
    const auto& have = type.format;
    const auto& want = target.format;
    if (type == target ||
        (have.precision == want.precision && have.layout.order == want.layout.order &&
         have.layout.memory_class == want.layout.memory_class && same_distribution(type, target))) {
      // Tilings written differently may still place the same shards on the same tiles, so no copy
      // is needed. The value keeps its own type here, which need not compare equal to `target`.
      return value;
    }
  }
  return emit({value}, target,
              Primitive{Primitive::Copy{CoordinateMapping{std::move(offsets), std::nullopt}, reuse_local}});
}

std::optional<std::vector<MidValueId>> Builder::inputs_like_output(std::size_t count,
                                                                   const TensorType& output) {
  std::vector<MidValueId> laid_out;
  laid_out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const MidValueId input{static_cast<std::uint32_t>(i)};
    const TensorType& type = type_of(input);
    auto tiling = pointwise_input_tiling(type.shape, output);
    // Copies for earlier inputs may already be in the tables at this point, so a builder whose
    // recipe gave up should be discarded, as `implement` does.
    if (!tiling) return std::nullopt;
    // Only the tiling comes from the output. Shape, precision, order and memory class remain the
    // input's own, so the copy moves data without converting it.
    TensorType target{type.shape,
                      TensorFormat{type.format.precision, Layout{type.format.layout.order, std::move(*tiling),
                                                                 type.format.layout.memory_class}}};
    laid_out.push_back(materialize(input, target, {}, true));
  }
  return laid_out;
}

std::optional<MidValueId> Builder::pointwise(const OperatorPlan& plan, const TensorType& output) {
  const auto& kernel = plan.dispatch.get_if<OperatorDispatch::Pointwise>()->kernel;
  // Every given input takes part; the operator's arity is the plan's business.
  auto inputs = inputs_like_output(input_count_, output);
  if (!inputs) return std::nullopt;

  std::optional<MidValueId> reuse;
  // Candidates are compared after being laid out, because an input may match the output only once
  // it has been moved. The first listed index that matches wins, and without a match the result
  // gets storage of its own.
  if (const auto* aliasing = plan.requirements.output_aliasing.get_if<OutputAliasing::MayAliasInputs>()) {
    for (std::uint16_t j : aliasing->indices) {
      if (j < inputs->size() && type_of((*inputs)[j]) == output) {
        reuse = (*inputs)[j];
        break;
      }
    }
  }

  TensorType computed = output;
  const bool attention = kernel.is<TileKernelSpec::FlashAttention>();
  // The fused attention kernel accumulates in 32 bits; a narrower output is a separate cast.
  if (attention) computed.format.precision = Precision{Precision::F32{}};
  const MidValueId result = compute(std::move(*inputs), std::move(computed), kernel, std::nullopt, reuse);
  // Emits nothing when the kernel already computed in the output's precision.
  return cast(result, output.format.precision);
}

std::optional<MidValueId> Builder::view(const OperatorPlan& plan, const TensorType& output) {
  // A view fills only `view`, a slice only the offsets: a slice of axis 1 from 16 on a rank-3
  // input gives {0, 16, 0}.
  CoordinateMapping mapping;
  if (const auto* view = plan.operator_.get_if<MidOperator::View>()) {
    mapping.view = view->view;
  } else if (const auto* slice = plan.operator_.get_if<MidOperator::Slice>()) {
    const std::size_t rank = type_of(MidValueId{0}).shape.rank();
    ZEL_ENSURE(slice->slice.axis < rank, "slice axis beyond its input's rank");
    mapping.offsets.assign(rank, 0);
    mapping.offsets[slice->slice.axis] = slice->slice.start;
  } else {
    return std::nullopt;
  }
  // Uses `emit` directly because `materialize` accepts offsets but no view.
  return emit({MidValueId{0}}, output, Primitive{Primitive::Copy{std::move(mapping), false}});
}

// Moves the program out, so the builder must not be used afterwards.
MidProgram Builder::finish(MidValueId result) && {
  (void)type_of(result);
  program_.outputs = {result};
  std::uint16_t tiles = 0;
  // Intermediate values count as well, since a step may spread over more tiles than the result
  // does.
  for (const MidValue& value : program_.values)
    tiles = std::max(tiles, value.tensor_type.format.layout.tiling.tile_count);
  program_.tile_count = tiles;
  // The cost models keep every implementation they build for the rest of planning: a table reserved for
  // more than a recipe emitted (an operand already in place needs no copy) would carry its slack as long.
  if (program_.values.capacity() > program_.values.size()) program_.values.shrink_to_fit();
  if (program_.operations.capacity() > program_.operations.size()) program_.operations.shrink_to_fit();
  return std::move(program_);
}

std::shared_ptr<const MidProgram> implement(const OperatorPlan& plan, std::span<const TensorType> inputs,
                                            const TensorType& output) {
  Builder builder(inputs);
  std::optional<MidValueId> result;
  // Testing the dispatch here is what lets `pointwise` and `layernorm` read their own dispatch
  // without checking for null.
  if (plan.dispatch.is<OperatorDispatch::LayerNorm>()) {
    result = builder.layernorm(plan, output);
  } else if (plan.dispatch.is<OperatorDispatch::Pointwise>()) {
    result = builder.pointwise(plan, output);
  } else if (plan.dispatch.is<OperatorDispatch::BlockedGemm>()) {
    result = builder.gemm(plan, output);
  } else if (plan.dispatch.is<OperatorDispatch::Attention>()) {
    result = builder.attention(plan, output);
  } else {
    // Takes every remaining dispatch; `view` itself yields none unless the operator is a view or a
    // slice.
    result = builder.view(plan, output);
  }
  if (!result) return nullptr;
  // Cost models read the output shape of a plan from this value.
  ZEL_ENSURE(builder.type_of(*result) == output, "an implementation recipe did not end in the output type");

  MidProgram program = std::move(builder).finish(*result);
  const auto estimate = estimate::mid::analyze(program, estimate::mid::StorageMultipliers{});
  if (!estimate) return nullptr;
  program.estimated_cycles = estimate->first.total;
  program.estimated_exchange_cycles = estimate->first.exchange;
  program.peak_memory = estimate->second;
  // The estimates are filled in before the program becomes const, so threads that share it only
  // read.
  return std::make_shared<const MidProgram>(std::move(program));
}

}  // namespace zel_codegen::mid::implementation
