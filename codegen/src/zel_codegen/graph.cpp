/*
 * Builds a graph of tensor operations and infers the shape of a result before its operation is
 * appended. Graph and region bodies share one append path: check that the inputs are in scope,
 * infer the shape, take ids, then record values, shapes and the operation. A RegionBuilder has its
 * own scope and shape map but draws ids from the graph's counters, so an id in a body never
 * repeats one outside it. A repeat is built in order: begin_repeat, operations appended through
 * the returned builder, then finish_repeat. Bad requests come back as errors, while exhausted ids
 * stop the program.
 */
#include "zel_codegen/graph.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::graph {
namespace {

using ShapeResult = std::expected<TensorShape, std::string>;

// Also reported when an input is listed but has no entry in the shape map, because lookup returns
// null for both cases.
constexpr const char* kWrongArity = "wrong input arity";

GraphError invalid_shape(std::string message) {
  return GraphError{GraphError::InvalidShape{std::move(message)}};
}
GraphError unknown_value(ValueId value) {
  return GraphError{GraphError::UnknownValue{value}};
}

// Takes one id from `counter`; stops rather than wrap.
std::uint32_t take_id(std::uint32_t& counter, const char* what) {
  const std::uint32_t id = counter;
  // The successor is computed before the id is handed out, so 4294967295 is never issued: with the
  // counter there, the addition fails and the call stops.
  const auto next = zel_platform::checked_add<std::uint32_t>(counter, 1);
  if (!next.has_value()) zel_platform::fatal(what);
  counter = *next;
  return id;
}

// The shape of input `position`, or null when the list is too short or the input has no shape.
const TensorShape* lookup(std::span<const ValueId> inputs, std::size_t position, const ShapeMap& shapes) {
  if (position >= inputs.size()) return nullptr;
  const auto found = shapes.find(inputs[position]);
  // The pointer refers into `shapes`, so it must not outlive the map or the entry.
  return found == shapes.end() ? nullptr : &found->second;
}

// The extents without the last two (the batch axes of a matrix operand).
std::span<const std::uint32_t> batch_of(const TensorShape& shape) {
  // Needs rank at least two, since `rank() - 2` is unsigned and would wrap. Callers test the rank
  // first. [8, 4, 16] gives [8], and a plain matrix gives an empty span.
  return shape.extents().first(shape.rank() - 2);
}

// The result is the broadcast batch axes followed by left rows and right columns. Without
// transposition, [8, 2, 3] and [3, 5] have inner extent 3 on both sides, batches [8] and [], and
// give [8, 2, 5].
ShapeResult gemm_shape(const GemmOptions& options, std::span<const ValueId> inputs, const ShapeMap& shapes) {
  const TensorShape* left = lookup(inputs, 0, shapes);
  if (left == nullptr) return std::unexpected(kWrongArity);
  const TensorShape* right = lookup(inputs, 1, shapes);
  if (right == nullptr) return std::unexpected(kWrongArity);
  if (left->rank() < 2 || right->rank() < 2)
    return std::unexpected("GEMM inputs must have rank at least two");
  const std::size_t l = left->rank();
  const std::size_t r = right->rank();
  // A transpose flag moves no data here, it only swaps which of the last two axes is read as rows
  // and which as inner. A transposed left [3, 2] has 2 rows and inner extent 3.
  const std::uint32_t left_rows = (*left)[options.transpose_left ? l - 1 : l - 2];
  const std::uint32_t left_inner = (*left)[options.transpose_left ? l - 2 : l - 1];
  const std::uint32_t right_inner = (*right)[options.transpose_right ? r - 1 : r - 2];
  const std::uint32_t right_columns = (*right)[options.transpose_right ? r - 2 : r - 1];
  // Inner extents must be equal; unlike batch axes, an extent of 1 is not stretched here.
  if (left_inner != right_inner) return std::unexpected("GEMM inner dimensions do not match");
  auto batch = broadcast(batch_of(*left), batch_of(*right));
  if (!batch.has_value()) return batch;
  batch->dims.push_back(left_rows);
  batch->dims.push_back(right_columns);
  return batch;
}

// Scale and bias of a layer normalisation must be vectors along the input's last axis: [d], [1, d], ….
bool is_last_axis_vector(const TensorShape& candidate, std::uint32_t last) {
  // Rank 0 is tested first because `rank() - 1` would wrap and index out of range.
  if (candidate.rank() == 0 || candidate[candidate.rank() - 1] != last) return false;
  const auto count = candidate.element_count();  // an overflowing product is no vector
  // Comparing the whole product with the last extent rules out real leading axes: for last = 8,
  // [1, 8] holds 8 elements and passes, [2, 8] holds 16 and fails.
  return count.has_value() && *count == last;
}

// Input 0 is the tensor, and inputs 1 and 2 must both be vectors along its last axis. They are
// checked but do not affect the result, which has the input's shape.
ShapeResult layer_norm_shape(std::span<const ValueId> inputs, const ShapeMap& shapes) {
  const TensorShape* input = lookup(inputs, 0, shapes);
  if (input == nullptr) return std::unexpected(kWrongArity);
  if (input->rank() == 0) return std::unexpected("layernorm needs an axis");
  const std::uint32_t last = (*input)[input->rank() - 1];
  for (std::size_t position : {1, 2}) {
    const TensorShape* vector = lookup(inputs, position, shapes);
    if (vector == nullptr) return std::unexpected(kWrongArity);
    if (!is_last_axis_vector(*vector, last))
      return std::unexpected("layernorm scale/bias must be last-axis vectors");
  }
  return *input;
}

// Takes query, key and value in that order. The result has the query's row count and the value's
// width: query [2, 10, 64], key [2, 20, 64] and value [2, 20, 32] give [2, 10, 32].
ShapeResult attention_shape(const AttentionOptions& options, std::span<const ValueId> inputs,
                            const ShapeMap& shapes) {
  const TensorShape* query = lookup(inputs, 0, shapes);
  if (query == nullptr) return std::unexpected(kWrongArity);
  const TensorShape* key = lookup(inputs, 1, shapes);
  if (key == nullptr) return std::unexpected(kWrongArity);
  const TensorShape* value = lookup(inputs, 2, shapes);
  if (value == nullptr) return std::unexpected(kWrongArity);
  if (query->rank() < 2 || key->rank() < 2 || value->rank() < 2) {
    return std::unexpected("FlashAttention inputs must have rank at least two");
  }
  const std::uint32_t query_width = (*query)[query->rank() - 1];
  // Query and key must agree on their last axis, key and value on their second-to-last. Neither
  // pair is broadcast, so an extent of 1 does not match a larger one.
  if (query_width != (*key)[key->rank() - 1] || (*key)[key->rank() - 2] != (*value)[value->rank() - 2]) {
    return std::unexpected("FlashAttention head or sequence dimensions do not match");
  }
  bool scale_valid = true;
  if (const auto* bits = options.scale.get_if<AttentionScale::ValueBits>()) {
    // The scale is held as raw bits and has to become a float again before it can be tested. NaN
    // and the infinities fail `isfinite`; both zeros and negative values fail the comparison.
    const float scale = std::bit_cast<float>(bits->bits);
    scale_valid = std::isfinite(scale) && scale > 0.0f;
  } else {
    // 1/sqrt(0) is infinite: the same refusal as an explicit infinite scale.
    scale_valid = query_width != 0;
  }
  if (!scale_valid) return std::unexpected("attention scale must be finite and positive");
  // Batch axes are merged in two steps, key with value and then query with that result, so all
  // three may differ as long as they broadcast. Key [4], value [1] and query [3, 1] give [3, 4].
  auto key_value_batch = broadcast(batch_of(*key), batch_of(*value));
  if (!key_value_batch.has_value()) return key_value_batch;
  auto batch = broadcast(batch_of(*query), key_value_batch->extents());
  if (!batch.has_value()) return batch;
  batch->dims.push_back((*query)[query->rank() - 2]);
  batch->dims.push_back((*value)[value->rank() - 1]);
  return batch;
}

}  // namespace

// Rank 0 gives 1, the empty product. The product is checked at each step, so extents 2147483648,
// 2147483648 and 4 give no value, as 2^64 does not fit. The walk stops at the first overflow,
// before any later extent of 0 is seen.
std::optional<std::uint64_t> TensorShape::element_count() const noexcept {
  std::uint64_t count = 1;
  for (const std::uint32_t extent : dims) {
    const auto product = zel_platform::checked_mul<std::uint64_t>(count, extent);
    if (!product.has_value()) return std::nullopt;
    count = *product;
  }
  return count;
}

// Looks only at the axes before the last two: [1, 1, 4, 4] is a single matrix and gives false, [1,
// 3, 4, 4] gives true. Below rank two there is no matrix, and the early return also keeps batch_of
// within its precondition.
bool TensorShape::holds_several_matrices() const noexcept {
  if (rank() < 2) return false;
  const auto batch = batch_of(*this);
  return std::any_of(batch.begin(), batch.end(), [](std::uint32_t extent) { return extent > 1; });
}

// Accepts any float, NaN and negatives included, and keeps its exact bits. Unsuitable values are
// refused later, when attention_shape infers the result.
AttentionScale AttentionScale::of(float scale) noexcept {
  return AttentionScale{ValueBits{std::bit_cast<std::uint32_t>(scale)}};
}

// Keeps the input's shape except on `axis`, which becomes `length`. For input [4, 10], axis 1,
// start 6 and length 4, the end is 10 and the result [4, 4]; start 7 would end at 11 and is
// refused. Empty slices are refused too.
std::optional<TensorShape> AxisSlice::output_shape(const TensorShape& input) const {
  if (length == 0 || axis >= input.rank()) return std::nullopt;
  // The sum is checked because a wrapped one could pass the bound: start 4294967295 with length 2
  // would wrap to 1.
  const auto end = zel_platform::checked_add<std::uint32_t>(start, length);
  if (!end.has_value() || *end > input[axis]) return std::nullopt;
  TensorShape result = input;
  result.dims[axis] = length;
  return result;
}

// Combines two extent lists axis by axis, counted from the last. [8, 1, 3] with [4, 3] has rank 3
// and pads 0 and 1, so the pairs are (8, 1), (1, 4) and (3, 3), giving [8, 4, 3]. Two empty lists
// give an empty shape.
std::expected<TensorShape, std::string> broadcast(std::span<const std::uint32_t> left,
                                                  std::span<const std::uint32_t> right) {
  const std::size_t rank = std::max(left.size(), right.size());
  TensorShape result;
  result.dims.reserve(rank);
  for (std::size_t position = 0; position < rank; ++position) {
    // Aligned at the last axis: a list without an axis at this position contributes 1.
    const std::size_t left_pad = rank - left.size();
    const std::size_t right_pad = rank - right.size();
    const std::uint32_t a = position < left_pad ? 1 : left[position - left_pad];
    const std::uint32_t b = position < right_pad ? 1 : right[position - right_pad];
    // An extent of 0 gets no special treatment: 0 against 1 is accepted, 0 against 3 is an error.
    if (a != 1 && b != 1 && a != b)
      return std::unexpected(fmt::format("dimensions {} and {} cannot be broadcast", a, b));
    // An extent 1 stretches to the other side's extent, including 0: an empty operand stays empty.
    result.dims.push_back(a == 1 ? b : a);
  }
  return result;
}

// Reads the operands by position from `inputs` and changes nothing, so a failed inference leaves
// no trace. Refusals are returned as text, which append_inferred wraps in an InvalidShape error.
std::expected<TensorShape, std::string> infer_shape(const OperationKind& kind,
                                                    std::span<const ValueId> inputs, const ShapeMap& shapes) {
  return std::visit(
      [&](const auto& payload) -> ShapeResult {
        using Kind = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<Kind, OperationKind::Gemm>) {
          return gemm_shape(payload.options, inputs, shapes);
        } else if constexpr (std::is_same_v<Kind, OperationKind::Gelu>) {
          const TensorShape* input = lookup(inputs, 0, shapes);
          if (input == nullptr) return std::unexpected(kWrongArity);
          return *input;
        } else if constexpr (std::is_same_v<Kind, OperationKind::LayerNorm>) {
          return layer_norm_shape(inputs, shapes);
        } else if constexpr (std::is_same_v<Kind, OperationKind::Add>) {
          const TensorShape* left = lookup(inputs, 0, shapes);
          if (left == nullptr) return std::unexpected(kWrongArity);
          const TensorShape* right = lookup(inputs, 1, shapes);
          if (right == nullptr) return std::unexpected(kWrongArity);
          // All axes broadcast here, the last two included, whereas gemm_shape broadcasts the
          // batch axes alone.
          return broadcast(left->extents(), right->extents());
        } else if constexpr (std::is_same_v<Kind, OperationKind::View>) {
          const TensorShape* input = lookup(inputs, 0, shapes);
          if (input == nullptr) return std::unexpected(kWrongArity);
          auto output = payload.view.output_shape(*input);
          if (!output.has_value())
            return std::unexpected("view axes, factor, or output dimensions are invalid");
          return std::move(*output);
        } else if constexpr (std::is_same_v<Kind, OperationKind::Slice>) {
          const TensorShape* input = lookup(inputs, 0, shapes);
          if (input == nullptr) return std::unexpected(kWrongArity);
          auto output = payload.slice.output_shape(*input);
          if (!output.has_value()) return std::unexpected("slice lies outside its input");
          return std::move(*output);
        } else if constexpr (std::is_same_v<Kind, OperationKind::FlashAttention>) {
          return attention_shape(payload.options, inputs, shapes);
        } else {
          // Turns a newly added operation kind into a compile error until it gets its own branch
          // above.
          static_assert(std::is_same_v<Kind, OperationKind::Repeat>);
          // A repeat's results take the shapes of its carried values, so finish_repeat appends it
          // directly. Passing one to inferred_result ends in this error.
          return std::unexpected("repeat result shapes are defined by carried values");
        }
      },
      kind.kind);
}

// The ids are consecutive, in the order returned. With the counter at 5 and n = 3 they are 5, 6
// and 7, and the counter is left at 8.
std::vector<ValueId> allocate_values(std::size_t n, std::uint32_t& counter) {
  std::vector<ValueId> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) ids.emplace_back(take_id(counter, "graph value ids exhausted"));
  return ids;
}

namespace {

// Appends an operation whose inputs are known to be in the scope.
std::vector<ValueId> append_checked(std::vector<Operation>& operations, std::set<ValueId>& values,
                                    ShapeMap& shapes, std::uint32_t& next_operation,
                                    std::uint32_t& next_value, OperationKind kind,
                                    std::vector<ValueId> inputs, std::vector<TensorShape> result_shapes) {
  // Nothing can be refused from here on, so callers must finish their checks first. One result is
  // created per entry of `result_shapes`.
  const OperationId id{take_id(next_operation, "graph operation ids exhausted")};
  std::vector<ValueId> results = allocate_values(result_shapes.size(), next_value);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Each result enters the value set and the shape map together. Later code relies on this
    // pairing when it treats a value in scope without a shape as unreachable.
    values.insert(results[i]);
    shapes.insert_or_assign(results[i], std::move(result_shapes[i]));
  }
  // `results` is copied into the operation because the same list is also returned to the caller.
  operations.push_back(Operation{id, std::move(kind), std::move(inputs), results});
  return results;
}

// The shared body of the graph's and a region's `inferred_result`.
GraphResult<ValueId> append_inferred(std::vector<Operation>& operations, std::set<ValueId>& values,
                                     ShapeMap& shapes, std::uint32_t& next_operation,
                                     std::uint32_t& next_value, OperationKind kind,
                                     std::vector<ValueId> inputs) {
  // Scope is checked before inference so that a foreign id is reported as UnknownValue, not as
  // wrong arity. Both checks come before any id is taken, so a failed call leaves counters, values
  // and operations as they were.
  for (const ValueId input : inputs) {
    if (!values.contains(input)) return std::unexpected(unknown_value(input));
  }
  auto shape = infer_shape(kind, inputs, shapes);
  if (!shape.has_value()) return std::unexpected(invalid_shape(std::move(shape).error()));
  std::vector<TensorShape> result_shapes;
  result_shapes.push_back(std::move(shape).value());
  const std::vector<ValueId> results =
      append_checked(operations, values, shapes, next_operation, next_value, std::move(kind),
                     std::move(inputs), std::move(result_shapes));
  if (results.size() != 1) zel_platform::unreachable("one result was requested");
  return results.front();
}

}  // namespace

// ---- RegionBuilder
// -------------------------------------------------------------------------------------------

RegionBuilder::RegionBuilder(std::vector<ValueId> arguments, std::span<const TensorShape> shapes,
                             std::uint32_t& next_operation, std::uint32_t& next_value)
    : arguments_(std::move(arguments)), next_operation_(&next_operation), next_value_(&next_value) {
  // Tests the member, as the parameter has already been moved from. The builder also keeps
  // pointers to the two counters, so their owner must stay alive and in place while operations are
  // being added.
  ZEL_ENSURE(arguments_.size() == shapes.size(), "every region argument needs a shape");
  for (std::size_t i = 0; i < arguments_.size(); ++i) {
    values_.insert(arguments_[i]);
    shapes_.insert_or_assign(arguments_[i], shapes[i]);
  }
}

// Only the region's arguments and earlier results of this builder are in scope. A value of the
// enclosing graph has to come in as an argument, otherwise it is refused as unknown.
GraphResult<ValueId> RegionBuilder::inferred_result(OperationKind kind, std::vector<ValueId> inputs) {
  return append_inferred(operations_, values_, shapes_, *next_operation_, *next_value_, std::move(kind),
                         std::move(inputs));
}

// Consumes the builder, hence the rvalue qualifier. The yields are checked before anything is
// moved out. An argument may be yielded directly, since arguments are in the same value set as
// results.
GraphResult<Region> RegionBuilder::finish(std::vector<ValueId> yields) && {
  for (const ValueId yield : yields) {
    if (!values_.contains(yield)) return std::unexpected(unknown_value(yield));
  }
  return Region{std::move(arguments_), std::move(operations_), std::move(yields), std::move(shapes_)};
}

// ---- ComputeGraph
// --------------------------------------------------------------------------------------------

GraphResult<ValueId> ComputeGraph::input(std::string name, GraphInputKind kind, TensorShape shape) {
  // The name is checked before an id is taken, so a refused input uses none up.
  if (name.empty()) return std::unexpected(GraphError{GraphError::EmptyName{}});
  const ValueId id{take_id(next_value_, "graph value ids exhausted")};
  values_.insert(id);
  // The shape is copied into the map here because the next statement moves it into the input
  // record.
  shapes_.insert_or_assign(id, shape);
  inputs_.push_back(GraphInput{std::move(name), std::move(shape), id, kind});
  return id;
}

GraphResult<ValueId> ComputeGraph::parameter(std::string name, std::array<std::uint32_t, 2> shape) {
  return input(std::move(name), GraphInputKind::Parameter, TensorShape{shape[0], shape[1]});
}

// Groups existing values of one shape, so that a repeat body can stand for any entry with a single
// argument. An empty list is accepted, but begin_repeat will refuse it, as it needs at least one
// value per iteration.
GraphResult<ValueSequenceId> ComputeGraph::value_sequence(std::string name, std::vector<ValueId> values) {
  if (name.empty()) return std::unexpected(GraphError{GraphError::EmptyName{}});
  for (const ValueId value : values) {
    if (!values_.contains(value)) return std::unexpected(unknown_value(value));
  }
  if (!values.empty()) {
    const TensorShape* reference = find_shape(values.front());
    for (std::size_t entry = 0; entry < values.size(); ++entry) {
      const TensorShape* shape = find_shape(values[entry]);
      if (shape == nullptr || reference == nullptr || !(*shape == *reference)) {
        // Carries the index of the first entry that differs from entry 0: shapes [4, 4], [4, 4],
        // [2, 4] report entry 2.
        return std::unexpected(GraphError{GraphError::SequenceShape{entry}});
      }
    }
  }
  // Ids are taken in the same order as sequences are appended, which lets find_sequence use an
  // id's index as a position in the vector.
  const ValueSequenceId id{take_id(next_sequence_, "graph sequence ids exhausted")};
  sequences_.push_back(ValueSequence{std::move(name), std::move(values), id});
  return id;
}

GraphResult<ValueId> ComputeGraph::inferred_result(OperationKind kind, std::vector<ValueId> inputs) {
  return append_inferred(operations_, values_, shapes_, next_operation_, next_value_, std::move(kind),
                         std::move(inputs));
}

GraphResult<ValueId> ComputeGraph::split_heads(ValueId input, std::uint32_t heads) {
  const TensorShape* shape = find_shape(input);
  // A value without a known shape is not refused here; it passes on to `view`. The rank test
  // applies only when there is a shape to look at.
  if (shape != nullptr && shape->rank() != 3) {
    return std::unexpected(invalid_shape("split_heads requires [batch, rows, channels] input"));
  }
  return view(input, view::AxisFactorView(2, 0, heads));
}

// Checks the operands, then creates one body argument per carried value, invariant value and
// sequence, in that order. The graph gains no operation yet; that happens in finish_repeat, which
// must be given the same operands.
GraphResult<ComputeGraph::RepeatFrame> ComputeGraph::begin_repeat(
    std::uint32_t count, const std::vector<ValueId>& carried, const std::vector<ValueId>& invariant,
    const std::vector<ValueSequenceId>& sequences) {
  if (count == 0) return std::unexpected(GraphError{GraphError::EmptyRepeat{}});
  for (const auto* group : {&carried, &invariant}) {
    for (const ValueId value : *group) {
      if (!values_.contains(value)) return std::unexpected(unknown_value(value));
    }
  }
  for (const ValueSequenceId id : sequences) {
    const ValueSequence* sequence = find_sequence(id);
    if (sequence == nullptr) return std::unexpected(GraphError{GraphError::UnknownSequence{id}});
    // A sequence may be longer than the repeat count but not shorter: with a count of 12, 11
    // values are refused and 13 accepted.
    if (sequence->values.size() < count) {
      return std::unexpected(GraphError{GraphError::ShortSequence{id, sequence->values.size(), count}});
    }
  }

  // Returns a reference into the graph's shape map, which stays unchanged while the argument
  // shapes are gathered.
  const auto shape_of = [this](ValueId value) -> const TensorShape& {
    const TensorShape* shape = find_shape(value);
    if (shape == nullptr) zel_platform::unreachable("every top-level value has a shape");
    return *shape;
  };
  const std::size_t argument_count = carried.size() + invariant.size() + sequences.size();
  std::vector<ValueId> arguments = allocate_values(argument_count, next_value_);
  std::vector<TensorShape> argument_shapes;
  argument_shapes.reserve(argument_count);
  // Shapes must be pushed in the same order as the argument ids are split below, because the
  // builder pairs the two lists by index.
  for (const ValueId value : carried) argument_shapes.push_back(shape_of(value));
  for (const ValueId value : invariant) argument_shapes.push_back(shape_of(value));
  // A sequence holds at least `count` >= 1 values here, so its first value exists.
  for (const ValueSequenceId id : sequences)
    argument_shapes.push_back(shape_of(find_sequence(id)->values.front()));

  // With 1 carried value, 2 invariants and 1 sequence there are 4 arguments: index 0 is carried, 1
  // and 2 are invariant, 3 is iterated.
  const auto invariant_begin = arguments.begin() + static_cast<std::ptrdiff_t>(carried.size());
  const auto iterated_begin = invariant_begin + static_cast<std::ptrdiff_t>(invariant.size());
  // The three groups are copied out before `arguments` is moved into the builder.
  RepeatArguments split{std::vector<ValueId>(arguments.begin(), invariant_begin),
                        std::vector<ValueId>(invariant_begin, iterated_begin),
                        std::vector<ValueId>(iterated_begin, arguments.end())};
  return RepeatFrame{RegionBuilder(std::move(arguments), argument_shapes, next_operation_, next_value_),
                     std::move(split)};
}

// Closes the body and appends the repeat as one top-level operation with one result per carried
// value. The repeat's own operation id is taken now, after those of the operations in its body.
GraphResult<std::vector<ValueId>> ComputeGraph::finish_repeat(
    std::uint32_t count, std::vector<ValueId> carried, std::vector<ValueId> invariant,
    std::vector<ValueSequenceId> sequences, RegionBuilder builder, std::vector<ValueId> yields) {
  // Each carried value needs exactly one yield. The test also makes indexing `carried` by a
  // yield's position valid in the loop below.
  if (yields.size() != carried.size()) {
    return std::unexpected(GraphError{GraphError::YieldArity{carried.size(), yields.size()}});
  }
  std::vector<TensorShape> result_shapes;
  result_shapes.reserve(carried.size());
  for (std::size_t index = 0; index < yields.size(); ++index) {
    // The yield is looked up in the body's shapes and the carried value in the graph's, since they
    // live in different scopes. A yield the body does not know is therefore reported as YieldShape
    // with its index.
    const auto yield_shape = builder.shapes().find(yields[index]);
    const TensorShape* carried_shape = find_shape(carried[index]);
    if (yield_shape == builder.shapes().end() || carried_shape == nullptr ||
        !(yield_shape->second == *carried_shape)) {
      return std::unexpected(GraphError{GraphError::YieldShape{index}});
    }
    result_shapes.push_back(*carried_shape);
  }
  GraphResult<Region> body = std::move(builder).finish(std::move(yields));
  if (!body.has_value()) return std::unexpected(body.error());

  // The sizes are stored because the operation's inputs become one flat list, and they tell where
  // carried values end and invariants begin. They must be read before `carried` is moved from
  // below.
  OperationKind::Repeat repeat{count, carried.size(), invariant.size(), std::move(sequences),
                               std::move(body).value()};
  // Sequences are not among the inputs; the repeat payload holds them by id.
  std::vector<ValueId> inputs = std::move(carried);
  inputs.insert(inputs.end(), invariant.begin(), invariant.end());
  // The carried and invariant values were checked before the body ran.
  return append_checked(operations_, values_, shapes_, next_operation_, next_value_,
                        OperationKind{std::move(repeat)}, std::move(inputs), std::move(result_shapes));
}

// Replaces the whole output list. If any value is unknown, the previous outputs stay in place.
GraphResult<void> ComputeGraph::set_outputs(std::vector<ValueId> values) {
  for (const ValueId value : values) {
    if (!values_.contains(value)) return std::unexpected(unknown_value(value));
  }
  outputs_ = std::move(values);
  return {};
}
GraphResult<void> ComputeGraph::set_outputs(ValueId value) {
  return set_outputs(std::vector<ValueId>{value});
}
GraphResult<void> ComputeGraph::set_outputs(ValueId first, ValueId second) {
  return set_outputs(std::vector<ValueId>{first, second});
}

// Knows top-level values only. A value created inside a repeat body has its shape in that region's
// map and gives null here.
const TensorShape* ComputeGraph::find_shape(ValueId value) const noexcept {
  const auto found = shapes_.find(value);
  return found == shapes_.end() ? nullptr : &found->second;
}

// The returned pointer refers into a vector that value_sequence appends to, so it must not be kept
// across such a call.
const ValueSequence* ComputeGraph::find_sequence(ValueSequenceId id) const noexcept {
  return id.index() < sequences_.size() ? &sequences_[id.index()] : nullptr;
}

}  // namespace zel_codegen::graph
