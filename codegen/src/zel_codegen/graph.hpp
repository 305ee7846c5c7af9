// The compute graph a caller hands to the code generator: named inputs, operations (matrix products, GeLU,
// layer normalisation, addition, factor views, slices, attention), named value sequences, structured repeat
// regions and the outputs. Every appended operation gets its result shape from `infer_shape` at once, so a
// graph built without error is shape-consistent. Ids come from counters shared by the graph and all its
// regions, so every value and operation id is unique across the whole graph.
//
// A built graph is never modified again; later stages read it (from several threads) without locks.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zel_codegen/graph/view.hpp"
#include "zel_platform/id.hpp"
#include "zel_platform/record.hpp"
#include "zel_platform/small_vector.hpp"

namespace zel_codegen::graph {

ZEL_ID(ValueId);
ZEL_ID(OperationId);
ZEL_ID(ValueSequenceId);

// The extents of a tensor, outermost axis first. Rank 0 and zero extents are valid shapes. Up to rank 4,
// the rank of the models' tensors, the extents live inside the shape and copying one allocates nothing.
struct TensorShape {
  using Extents = zel_platform::SmallVector<std::uint32_t, 4>;
  Extents dims;

  TensorShape() = default;
  explicit TensorShape(Extents extents) : dims(std::move(extents)) {}
  TensorShape(std::initializer_list<std::uint32_t> extents) : dims(extents) {}

  [[nodiscard]] std::size_t rank() const noexcept { return dims.size(); }
  [[nodiscard]] std::uint32_t operator[](std::size_t axis) const noexcept { return dims[axis]; }
  [[nodiscard]] std::span<const std::uint32_t> extents() const noexcept { return dims; }
  // The number of elements, or none when it does not fit in 64 bits.
  [[nodiscard]] std::optional<std::uint64_t> element_count() const noexcept;
  // Whether the axes before the last two (the batch axes of a matrix operand) hold more than one matrix.
  [[nodiscard]] bool holds_several_matrices() const noexcept;

  ZEL_TUPLE(TensorShape, dims)
};

using ShapeMap = std::map<ValueId, TensorShape>;

ZEL_ENUM(GraphInputKind, std::uint8_t, Host, Parameter)

struct GemmOptions {
  bool transpose_left = false;
  bool transpose_right = false;
  ZEL_RECORD(GemmOptions, transpose_left, transpose_right)
};

struct AttentionScale {
  // 1/sqrt(d) in 32-bit floating point, d being the query's last extent.
  struct InverseSqrtQueryWidth {
    ZEL_UNIT(InverseSqrtQueryWidth)
  };
  // The bit pattern of a 32-bit float scale; a valid one is finite and greater than zero.
  struct ValueBits {
    std::uint32_t bits = 0;
    ZEL_TUPLE(ValueBits, bits)
  };
  std::variant<InverseSqrtQueryWidth, ValueBits> value;

  // The explicit scale `scale`.
  [[nodiscard]] static AttentionScale of(float scale) noexcept;

  ZEL_UNION(AttentionScale, value)
};

struct AttentionOptions {
  bool causal = false;
  AttentionScale scale;
  ZEL_RECORD(AttentionOptions, causal, scale)
};

// Keeps `length` consecutive elements of axis `axis` from `start`; every other axis stays whole.
struct AxisSlice {
  std::uint64_t axis = 0;
  std::uint32_t start = 0;
  std::uint32_t length = 0;

  // The sliced shape, or none when the slice is empty, overflows 32 bits or lies outside `input`.
  [[nodiscard]] std::optional<TensorShape> output_shape(const TensorShape& input) const;

  ZEL_RECORD(AxisSlice, axis, start, length)
};

struct GraphInput {
  std::string name;
  TensorShape shape;
  ValueId value;
  GraphInputKind kind = GraphInputKind::Host;
  ZEL_RECORD(GraphInput, name, shape, value, kind)
};

// A named list of top-level values of one shape that a repeat walks element by element.
struct ValueSequence {
  std::string name;
  std::vector<ValueId> values;
  ValueSequenceId id;
  ZEL_RECORD(ValueSequence, name, values, id)
};

struct Operation;

// The body of a repeat: the carried arguments, then the invariant arguments, then one iterated argument per
// sequence; its own operations; one yield per carried argument; the shape of every argument and body value.
struct Region {
  std::vector<ValueId> arguments;
  std::vector<Operation> operations;
  std::vector<ValueId> yields;
  ShapeMap shapes;
  ZEL_RECORD_EQ(Region, arguments, operations, yields, shapes)
};

// The tag numbers (variant indices) are part of the model: `View` is 4 and `FlashAttention` 6.
struct OperationKind {
  struct Gemm {
    GemmOptions options;
    ZEL_TUPLE(Gemm, options)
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
    view::AxisFactorView view;
    ZEL_TUPLE(View, view)
  };
  struct Slice {
    AxisSlice slice;
    ZEL_TUPLE(Slice, slice)
  };
  struct FlashAttention {
    AttentionOptions options;
    ZEL_TUPLE(FlashAttention, options)
  };
  // Runs `body` `count` times; the first `carried` inputs are carried (iteration k sees the yields of
  // iteration k - 1), the next `invariant` inputs are the same in every iteration, and iterated argument j
  // holds element k of sequence j. Results: the last iteration's yields, one per carried value.
  struct Repeat {
    std::uint32_t count = 0;
    std::uint64_t carried = 0;
    std::uint64_t invariant = 0;
    std::vector<ValueSequenceId> sequences;
    Region body;
    ZEL_RECORD_EQ(Repeat, count, carried, invariant, sequences, body)
  };
  std::variant<Gemm, Gelu, LayerNorm, Add, View, Slice, FlashAttention, Repeat> kind;

  // The tag number of the variant.
  [[nodiscard]] std::size_t tag() const noexcept { return kind.index(); }

  ZEL_UNION_EQ(OperationKind, kind)
};

// Inputs by kind: Gemm (left, right), Gelu (input), LayerNorm (input, scale, bias), Add (left, right),
// View and Slice (input), FlashAttention (query, key, value), Repeat (the carried values, then the invariant
// values).
struct Operation {
  OperationId id;
  OperationKind kind;
  std::vector<ValueId> inputs;
  std::vector<ValueId> results;
  ZEL_RECORD_EQ(Operation, id, kind, inputs, results)
};

// What a repeat body receives: its arguments split into their three groups.
struct RepeatArguments {
  std::vector<ValueId> carried;
  std::vector<ValueId> invariant;
  std::vector<ValueId> iterated;
  ZEL_RECORD(RepeatArguments, carried, invariant, iterated)
};

struct GraphError {
  struct EmptyName {
    ZEL_UNIT(EmptyName)
  };
  struct UnknownValue {
    ValueId value;
    ZEL_TUPLE(UnknownValue, value)
  };
  struct UnknownSequence {
    ValueSequenceId sequence;
    ZEL_TUPLE(UnknownSequence, sequence)
  };
  struct EmptyRepeat {
    ZEL_UNIT(EmptyRepeat)
  };
  struct ShortSequence {
    ValueSequenceId sequence;
    std::uint64_t available = 0;
    std::uint32_t required = 0;
    ZEL_RECORD(ShortSequence, sequence, available, required)
  };
  struct YieldArity {
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
    ZEL_RECORD(YieldArity, expected, actual)
  };
  // The message of shape inference.
  struct InvalidShape {
    std::string message;
    ZEL_TUPLE(InvalidShape, message)
  };
  struct SequenceShape {
    std::uint64_t entry = 0;
    ZEL_RECORD(SequenceShape, entry)
  };
  struct YieldShape {
    std::uint64_t index = 0;
    ZEL_RECORD(YieldShape, index)
  };
  std::variant<EmptyName, UnknownValue, UnknownSequence, EmptyRepeat, ShortSequence, YieldArity, InvalidShape,
               SequenceShape, YieldShape>
      error;

  ZEL_UNION(GraphError, error)
};

template <class T>
using GraphResult = std::expected<T, GraphError>;

// The result shape of an operation of `kind` over `inputs`, whose shapes are looked up in `shapes` (the scope
// the inputs live in), or the message that refuses it.
[[nodiscard]] std::expected<TensorShape, std::string> infer_shape(const OperationKind& kind,
                                                                  std::span<const ValueId> inputs,
                                                                  const ShapeMap& shapes);

// Numpy-style broadcast of two extent lists aligned at their last axis; an extent 1 takes the other side's
// extent (so 0 against 1 gives 0).
[[nodiscard]] std::expected<TensorShape, std::string> broadcast(std::span<const std::uint32_t> left,
                                                                std::span<const std::uint32_t> right);

// `n` consecutive ids from `counter`, which advances by n. Stops the process rather than wrap the counter
// (a wrapped counter would hand out duplicate ids).
[[nodiscard]] std::vector<ValueId> allocate_values(std::size_t n, std::uint32_t& counter);

// The operation builders shared by the graph and region bodies. `Derived` provides
// `inferred_result(OperationKind, std::vector<ValueId>)`, which appends a single-result operation whose shape
// is inferred at once.
template <class Derived>
class OperationBuilders {
 public:
  [[nodiscard]] GraphResult<ValueId> inferred_result(OperationKind kind, ValueId input) {
    return self().inferred_result(std::move(kind), std::vector<ValueId>{input});
  }
  [[nodiscard]] GraphResult<ValueId> inferred_result(OperationKind kind, ValueId first, ValueId second) {
    return self().inferred_result(std::move(kind), std::vector<ValueId>{first, second});
  }
  [[nodiscard]] GraphResult<ValueId> inferred_result(OperationKind kind, ValueId first, ValueId second,
                                                     ValueId third) {
    return self().inferred_result(std::move(kind), std::vector<ValueId>{first, second, third});
  }
  [[nodiscard]] GraphResult<ValueId> gemm(ValueId left, ValueId right, GemmOptions options) {
    return inferred_result(OperationKind{OperationKind::Gemm{options}}, left, right);
  }
  [[nodiscard]] GraphResult<ValueId> gelu(ValueId input) {
    return inferred_result(OperationKind{OperationKind::Gelu{}}, input);
  }
  [[nodiscard]] GraphResult<ValueId> layer_norm(ValueId input, ValueId scale, ValueId bias) {
    return inferred_result(OperationKind{OperationKind::LayerNorm{}}, input, scale, bias);
  }
  [[nodiscard]] GraphResult<ValueId> add(ValueId left, ValueId right) {
    return inferred_result(OperationKind{OperationKind::Add{}}, left, right);
  }
  [[nodiscard]] GraphResult<ValueId> view(ValueId input, view::AxisFactorView factor_view) {
    return inferred_result(OperationKind{OperationKind::View{factor_view}}, input);
  }
  [[nodiscard]] GraphResult<ValueId> slice(ValueId input, std::uint64_t axis, std::uint32_t start,
                                           std::uint32_t length) {
    return inferred_result(OperationKind{OperationKind::Slice{AxisSlice{axis, start, length}}}, input);
  }
  [[nodiscard]] GraphResult<ValueId> attention(ValueId query, ValueId key, ValueId value,
                                               AttentionOptions options) {
    return inferred_result(OperationKind{OperationKind::FlashAttention{std::move(options)}}, query, key,
                           value);
  }

 protected:
  // Stateless: lets the derived types default their comparisons.
  friend bool operator==(const OperationBuilders&, const OperationBuilders&) = default;

 private:
  Derived& self() noexcept { return static_cast<Derived&>(*this); }
};

// Builds the body of one repeat. It borrows the graph's id counters for its lifetime, so ids stay unique
// across the graph and its regions. A region cannot hold a repeat.
class RegionBuilder : public OperationBuilders<RegionBuilder> {
 public:
  // `shapes[i]` is the shape of `arguments[i]`.
  RegionBuilder(std::vector<ValueId> arguments, std::span<const TensorShape> shapes,
                std::uint32_t& next_operation, std::uint32_t& next_value);

  RegionBuilder(RegionBuilder&&) noexcept = default;
  RegionBuilder& operator=(RegionBuilder&&) noexcept = default;
  RegionBuilder(const RegionBuilder&) = delete;
  RegionBuilder& operator=(const RegionBuilder&) = delete;

  [[nodiscard]] GraphResult<ValueId> inferred_result(OperationKind kind, std::vector<ValueId> inputs);
  using OperationBuilders::inferred_result;

  // The region with these yields; a yield that is not a value of the region gives `UnknownValue`.
  [[nodiscard]] GraphResult<Region> finish(std::vector<ValueId> yields) &&;

  [[nodiscard]] const std::vector<ValueId>& arguments() const noexcept { return arguments_; }
  [[nodiscard]] const std::vector<Operation>& operations() const noexcept { return operations_; }
  [[nodiscard]] const std::set<ValueId>& values() const noexcept { return values_; }
  [[nodiscard]] const ShapeMap& shapes() const noexcept { return shapes_; }

 private:
  std::vector<ValueId> arguments_;
  std::vector<Operation> operations_;
  std::set<ValueId> values_;
  ShapeMap shapes_;
  std::uint32_t* next_operation_;
  std::uint32_t* next_value_;
};

class ComputeGraph : public OperationBuilders<ComputeGraph> {
 public:
  ComputeGraph() = default;

  // A named input (names need not be distinct); an empty name gives `EmptyName`.
  [[nodiscard]] GraphResult<ValueId> input(std::string name, GraphInputKind kind, TensorShape shape);
  // An input of kind `Parameter` with the shape [rows, columns].
  [[nodiscard]] GraphResult<ValueId> parameter(std::string name, std::array<std::uint32_t, 2> shape);
  // A named sequence of top-level values of one shape (the list may be empty).
  [[nodiscard]] GraphResult<ValueSequenceId> value_sequence(std::string name, std::vector<ValueId> values);

  // Appends a single-result operation whose shape is inferred at once.
  [[nodiscard]] GraphResult<ValueId> inferred_result(OperationKind kind, std::vector<ValueId> inputs);
  using OperationBuilders::inferred_result;

  // [batch, rows, channels] -> [batch * heads, rows, channels / heads]: output row-block b * heads + h holds
  // head h of batch b.
  [[nodiscard]] GraphResult<ValueId> split_heads(ValueId input, std::uint32_t heads);

  // Appends a repeat region. `body(RegionBuilder&, const RepeatArguments&)` builds the body once and returns
  // its yields (one per carried value) or an error, which is returned unchanged. A failure appends nothing,
  // but ids handed out to the region stay consumed.
  template <class Body>
  requires std::invocable<Body&, RegionBuilder&, const RepeatArguments&>
  [[nodiscard]] GraphResult<std::vector<ValueId>> repeat(std::uint32_t count, std::vector<ValueId> carried,
                                                         std::vector<ValueId> invariant,
                                                         std::vector<ValueSequenceId> sequences,
                                                         Body&& body) {
    auto frame = begin_repeat(count, carried, invariant, sequences);
    if (!frame.has_value()) return std::unexpected(std::move(frame).error());
    GraphResult<std::vector<ValueId>> yields =
        std::invoke(body, frame->builder, std::as_const(frame->arguments));
    if (!yields.has_value()) return std::unexpected(std::move(yields).error());
    return finish_repeat(count, std::move(carried), std::move(invariant), std::move(sequences),
                         std::move(frame->builder), std::move(yields).value());
  }

  // Replaces the outputs (duplicates and an empty list are accepted); an unknown value gives `UnknownValue`
  // and keeps the old outputs.
  [[nodiscard]] GraphResult<void> set_outputs(std::vector<ValueId> values);
  [[nodiscard]] GraphResult<void> set_outputs(ValueId value);
  [[nodiscard]] GraphResult<void> set_outputs(ValueId first, ValueId second);

  [[nodiscard]] const std::vector<GraphInput>& inputs() const noexcept { return inputs_; }
  // The sequence with id n is at position n.
  [[nodiscard]] const std::vector<ValueSequence>& sequences() const noexcept { return sequences_; }
  [[nodiscard]] const std::vector<Operation>& operations() const noexcept { return operations_; }
  [[nodiscard]] const std::vector<ValueId>& outputs() const noexcept { return outputs_; }
  // The top-level values: graph inputs and results of top-level operations.
  [[nodiscard]] const std::set<ValueId>& values() const noexcept { return values_; }
  // The shape of every top-level value (region values live in their region's map).
  [[nodiscard]] const ShapeMap& shapes() const noexcept { return shapes_; }
  // The shape of a top-level value, or null.
  [[nodiscard]] const TensorShape* find_shape(ValueId value) const noexcept;
  [[nodiscard]] const ValueSequence* find_sequence(ValueSequenceId id) const noexcept;

  [[nodiscard]] std::uint32_t next_operation() const noexcept { return next_operation_; }
  [[nodiscard]] std::uint32_t next_value() const noexcept { return next_value_; }
  [[nodiscard]] std::uint32_t next_sequence() const noexcept { return next_sequence_; }

  friend bool operator==(const ComputeGraph&, const ComputeGraph&) = default;

 private:
  struct RepeatFrame {
    RegionBuilder builder;
    RepeatArguments arguments;
  };
  // Steps before the body runs: checks, argument ids and the region builder.
  [[nodiscard]] GraphResult<RepeatFrame> begin_repeat(std::uint32_t count,
                                                      const std::vector<ValueId>& carried,
                                                      const std::vector<ValueId>& invariant,
                                                      const std::vector<ValueSequenceId>& sequences);
  // Steps after the body ran: yield checks and the append of the repeat operation.
  [[nodiscard]] GraphResult<std::vector<ValueId>> finish_repeat(
      std::uint32_t count, std::vector<ValueId> carried, std::vector<ValueId> invariant,
      std::vector<ValueSequenceId> sequences, RegionBuilder builder, std::vector<ValueId> yields);

  std::vector<GraphInput> inputs_;
  std::vector<ValueSequence> sequences_;
  std::vector<Operation> operations_;
  std::vector<ValueId> outputs_;
  std::set<ValueId> values_;
  ShapeMap shapes_;
  std::uint32_t next_operation_ = 0;
  std::uint32_t next_value_ = 0;
  std::uint32_t next_sequence_ = 0;
};

}  // namespace zel_codegen::graph
