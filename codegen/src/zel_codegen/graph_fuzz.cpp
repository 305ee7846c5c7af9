// Fuzz driver of the graph builder and shape inference (`ComputeGraph` and its operation builders,
// `split_heads`, `value_sequence`, `repeat`, `set_outputs`; `infer_shape`, `broadcast`). Each case builds a
// graph from random inputs (rank 0 to 5, extents from 0 to 2^32 - 1), then appends random operations of every
// kind over random values, now and then an unknown one, an input list too short or too long, a view or slice
// from the whole 64-bit axis range, an attention scale from every float class, value sequences and repeats
// whose bodies do the same. Properties:
// - no crash, no sanitizer report, every call within the case's time limit;
// - a refusal is a `GraphError`; a shape refusal carries a message, and a refused call changes nothing
//   (no operation, value or id is added, except the ids a repeat hands to its failed body);
// - every accepted operation gets a fresh result whose shape is what an independent model of the shape
//   rules gives, and every refusal of shape inference is the model's message; an unknown input is refused as
//   `UnknownValue` before any shape rule;
// - a repeat's results have the shapes of its carried values.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zel_codegen/graph.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/fuzz.hpp"

namespace zel_codegen::graph::builder_fuzz {
namespace {

using zel_platform::CheckRng;

using Extents = std::vector<std::uint32_t>;
using Shape = std::expected<Extents, std::string>;

// ---------------------------------------------------------------------------------------------------------
// The shape rules, written again from their description.

Shape model_broadcast(const Extents& left, const Extents& right) {
  // Shapes are aligned at their last axis and the shorter one is padded with leading ones: {4, 1,
  // 3} with {2, 3} gives {4, 2, 3}. Two empty shapes give an empty shape.
  const std::size_t rank = std::max(left.size(), right.size());
  Extents result(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    const std::size_t from_end = rank - i;
    const std::uint32_t a = from_end <= left.size() ? left[left.size() - from_end] : 1;
    const std::uint32_t b = from_end <= right.size() ? right[right.size() - from_end] : 1;
    // The walk starts at the leading axis, so of several clashes the leftmost is the one named.
    // The text and the order of a and b matter, since callers compare the message word for word.
    if (a != 1 && b != 1 && a != b)
      return std::unexpected(fmt::format("dimensions {} and {} cannot be broadcast", a, b));
    result[i] = a == 1 ? b : a;  // an extent 1 takes the other side's, so 0 against 1 gives 0
  }
  return result;
}

// The shape without its last two axes. The caller must have checked that the rank is at least two,
// or end() - 2 would lie before the beginning.
Extents batch(const Extents& shape) {
  return Extents(shape.begin(), shape.end() - 2);
}

// Takes the product in 64 bits, where two 32-bit values cannot overflow, and then compares it with
// the 32-bit limit. This keeps the model independent of the checked arithmetic in the code under
// test.
std::optional<Extents> model_view(const view::AxisFactorView& v, const Extents& source) {
  if (v.factor == 0 || v.split_axis == v.merge_axis || v.split_axis >= source.size() ||
      v.merge_axis >= source.size()) {
    return std::nullopt;
  }
  const std::size_t divided = v.reversed ? v.merge_axis : v.split_axis;
  const std::size_t multiplied = v.reversed ? v.split_axis : v.merge_axis;
  if (source[divided] % v.factor != 0) return std::nullopt;
  const std::uint64_t grown = std::uint64_t{source[multiplied]} * v.factor;
  if (grown > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  Extents output = source;
  output[divided] /= v.factor;
  output[multiplied] = static_cast<std::uint32_t>(grown);
  return output;
}

std::optional<Extents> model_slice(const AxisSlice& s, const Extents& input) {
  if (s.length == 0 || s.axis >= input.size()) return std::nullopt;
  // Widened before adding: start 4294967295 with length 1 ends at 4294967296 and is refused for
  // every extent, where a 32-bit sum would wrap to 0 and pass.
  const std::uint64_t end = std::uint64_t{s.start} + s.length;
  if (end > input[s.axis]) return std::nullopt;
  Extents output = input;
  output[s.axis] = s.length;
  return output;
}

// True when the final extent is `last` and the element count is `last` too, so for a nonzero
// `last` the leading extents must all be 1: {1, 1, 8} passes for 8, {2, 8} does not. With `last`
// 0, leading extents such as {5, 0} pass as well.
bool last_axis_vector(const Extents& v, std::uint32_t last) {
  if (v.empty() || v.back() != last) return false;
  unsigned __int128 count = 1;
  for (const std::uint32_t e : v) {
    count *= e;
    // Tested after each factor, so a product that passes 64 bits is refused even if a later zero
    // extent would bring it back to 0. The test also keeps the 128-bit count from overflowing, as
    // each step multiplies a 64-bit value by a 32-bit one.
    if (count > std::numeric_limits<std::uint64_t>::max()) return false;
  }
  return count == last;
}

// Gives the expected shape or the exact refusal message. Where an input list breaks several rules,
// the first check reached decides the message, so reordering the checks changes what the fuzz case
// expects. Inputs beyond those a kind reads are ignored.
Shape model_infer(const OperationKind& kind, const std::vector<std::optional<Extents>>& inputs) {
  const std::string arity = "wrong input arity";
  const auto at = [&](std::size_t i) -> const std::optional<Extents>& {
    // Static, so that the reference handed back for an index past the list stays valid. A list
    // that is too short and an input without a shape therefore look the same and both end in the
    // arity message.
    static const std::optional<Extents> none;
    return i < inputs.size() ? inputs[i] : none;
  };
  if (const auto* gemm = kind.get_if<OperationKind::Gemm>()) {
    if (!at(0) || !at(1)) return std::unexpected(arity);
    const Extents& l = *at(0);
    const Extents& r = *at(1);
    if (l.size() < 2 || r.size() < 2) return std::unexpected("GEMM inputs must have rank at least two");
    const bool tl = gemm->options.transpose_left;
    const bool tr = gemm->options.transpose_right;
    // Transposing swaps which of the last two axes is read: a left input {5, 3} has 5 rows and
    // inner extent 3, or 3 rows and inner extent 5 when transposed.
    const std::uint32_t rows = l[l.size() - (tl ? 1 : 2)];
    const std::uint32_t inner = l[l.size() - (tl ? 2 : 1)];
    const std::uint32_t right_inner = r[r.size() - (tr ? 1 : 2)];
    const std::uint32_t columns = r[r.size() - (tr ? 2 : 1)];
    if (inner != right_inner) return std::unexpected("GEMM inner dimensions do not match");
    // Batch axes are broadcast only after the inner extents agree, so a GEMM that fails both ways
    // reports the inner mismatch.
    Shape result = model_broadcast(batch(l), batch(r));
    if (result) {
      result->push_back(rows);
      result->push_back(columns);
    }
    return result;
  }
  if (kind.is<OperationKind::Gelu>()) {
    if (!at(0)) return std::unexpected(arity);
    return *at(0);
  }
  if (kind.is<OperationKind::LayerNorm>()) {
    if (!at(0)) return std::unexpected(arity);
    if (at(0)->empty()) return std::unexpected("layernorm needs an axis");
    // Input 1 is checked completely before input 2 is looked at. A malformed scale with no bias
    // thus gives the vector message, not the arity one.
    for (const std::size_t i : {1, 2}) {
      if (!at(i)) return std::unexpected(arity);
      if (!last_axis_vector(*at(i), at(0)->back())) {
        return std::unexpected("layernorm scale/bias must be last-axis vectors");
      }
    }
    return *at(0);
  }
  if (kind.is<OperationKind::Add>()) {
    if (!at(0) || !at(1)) return std::unexpected(arity);
    return model_broadcast(*at(0), *at(1));
  }
  if (const auto* v = kind.get_if<OperationKind::View>()) {
    if (!at(0)) return std::unexpected(arity);
    const auto output = model_view(v->view, *at(0));
    if (!output) return std::unexpected("view axes, factor, or output dimensions are invalid");
    return *output;
  }
  if (const auto* s = kind.get_if<OperationKind::Slice>()) {
    if (!at(0)) return std::unexpected(arity);
    const auto output = model_slice(s->slice, *at(0));
    if (!output) return std::unexpected("slice lies outside its input");
    return *output;
  }
  if (const auto* attention = kind.get_if<OperationKind::FlashAttention>()) {
    if (!at(0) || !at(1) || !at(2)) return std::unexpected(arity);
    const Extents& q = *at(0);
    const Extents& k = *at(1);
    const Extents& v = *at(2);
    if (q.size() < 2 || k.size() < 2 || v.size() < 2) {
      return std::unexpected("FlashAttention inputs must have rank at least two");
    }
    // Queries and keys must agree in width, the last axis, and keys and values in sequence length,
    // the one before it. The query's own length and the value's width are free and become the last
    // two axes of the result.
    if (q.back() != k.back() || k[k.size() - 2] != v[v.size() - 2]) {
      return std::unexpected("FlashAttention head or sequence dimensions do not match");
    }
    bool valid = q.back() != 0;  // 1/sqrt(0) is infinite
    // Explicit bits replace the verdict on the width, so a zero query width is accepted with a
    // scale of 0.125. NaN, infinities, both zeros and negative values are refused.
    if (const auto* bits = attention->options.scale.get_if<AttentionScale::ValueBits>()) {
      const float scale = std::bit_cast<float>(bits->bits);
      valid = std::isfinite(scale) && scale > 0.0f;
    }
    if (!valid) return std::unexpected("attention scale must be finite and positive");
    // Keys and values are broadcast together before the queries join. If the batch axes clash in
    // both places, the message names the key and value extents.
    const Shape key_value = model_broadcast(batch(k), batch(v));
    if (!key_value) return key_value;
    Shape result = model_broadcast(batch(q), *key_value);
    if (result) {
      result->push_back(q[q.size() - 2]);
      result->push_back(v.back());
    }
    return result;
  }
  // Every kind draw_kind can produce has returned by now; a repeat gets its result shapes from its
  // carried values instead.
  return std::unexpected("repeat result shapes are defined by carried values");
}

// ---------------------------------------------------------------------------------------------------------
// Random operations

std::uint32_t draw_extent(CheckRng& rng) {
  // One draw in ten takes an extreme, two in ten take 1, and the rest come from a small pool.
  // Repeated small values let random shapes match or broadcast often enough to get past the first
  // checks.
  switch (rng.uniform_inclusive(0, 9)) {
    case 0:
      return rng.pick({0U, 4294967295U, 2147483648U, 65536U, 1152U});
    case 1:
    case 2:
      return 1;
    default:
      return rng.pick({2U, 3U, 4U, 6U, 8U, 12U, 16U});
  }
}

Extents draw_shape(CheckRng& rng) {
  // Rank 0 is drawn too, which reaches the empty-shape refusals and the rank checks.
  Extents shape(rng.uniform_inclusive<std::size_t>(0, 5));
  for (std::uint32_t& extent : shape) extent = draw_extent(rng);
  return shape;
}

AttentionScale draw_scale(CheckRng& rng) {
  if (rng.coin()) return AttentionScale{AttentionScale::InverseSqrtQueryWidth{}};
  const float value =
      rng.pick({0.0f, -0.0f, 0.125f, -1.0f, std::numeric_limits<float>::infinity(),
                std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min()});
  // Raw random bits reach floats the list above lacks, such as other NaN patterns and ordinary
  // negative values.
  return rng.coin() ? AttentionScale::of(value) : AttentionScale{AttentionScale::ValueBits{rng.next_u32()}};
}

std::uint64_t draw_axis(CheckRng& rng) {
  // Drawn shapes have rank at most 5, so axis 5 is just past the largest one. The value 2^32 would
  // turn into axis 0 if it were cut to 32 bits anywhere on the way.
  return rng.uniform_inclusive(0, 7) == 0
             ? rng.pick({std::uint64_t{5}, std::uint64_t{1} << 32, ~std::uint64_t{0}})
             : rng.uniform_inclusive<std::uint64_t>(0, 4);
}

// Picks among the seven kinds whose result shape is inferred from their inputs. Repeats are left
// out, since one_case builds them through graph.repeat with a body.
OperationKind draw_kind(CheckRng& rng) {
  switch (rng.uniform_inclusive(0, 6)) {
    case 0:
      return OperationKind{OperationKind::Gemm{GemmOptions{rng.coin(), rng.coin()}}};
    case 1:
      return OperationKind{OperationKind::Gelu{}};
    case 2:
      return OperationKind{OperationKind::LayerNorm{}};
    case 3:
      return OperationKind{OperationKind::Add{}};
    case 4:
      return OperationKind{OperationKind::View{view::AxisFactorView(
          draw_axis(rng), draw_axis(rng), rng.pick({0U, 1U, 2U, 3U, 4U, 4294967295U}), rng.coin())}};
    case 5:
      return OperationKind{OperationKind::Slice{AxisSlice{draw_axis(rng), rng.pick({0U, 1U, 2U, 4294967295U}),
                                                          rng.pick({0U, 1U, 2U, 3U, 4294967295U})}}};
    default:
      return OperationKind{OperationKind::FlashAttention{AttentionOptions{rng.coin(), draw_scale(rng)}}};
  }
}

// How many inputs model_infer requires for the kind; it must follow any change to the arity checks
// there, or most drawn operations would be refused for arity alone.
std::size_t reads(const OperationKind& kind) {
  if (kind.is<OperationKind::Gemm>() || kind.is<OperationKind::Add>()) return 2;
  if (kind.is<OperationKind::LayerNorm>() || kind.is<OperationKind::FlashAttention>()) return 3;
  return 1;
}

// Appends one random operation through `builder` (the graph or a region) over the values of `shapes`;
// checks the outcome against the model.
template <class Builder>
void random_operation(CheckRng& rng, Builder& builder, const ShapeMap& shapes, std::uint32_t next_value) {
  const OperationKind kind = draw_kind(rng);
  std::vector<ValueId> inputs;
  std::size_t count = reads(kind);
  // One time in eight the count ignores the kind, giving lists that are too short, too long or, by
  // chance, right.
  if (rng.uniform_inclusive(0, 7) == 0) count = rng.uniform_inclusive<std::size_t>(0, 4);
  std::vector<ValueId> known;
  for (const auto& [value, shape] : shapes) known.push_back(value);
  for (std::size_t i = 0; i < count; ++i) {
    if (known.empty() || rng.uniform_inclusive(0, 19) == 0) {
      // Ids from next_value upwards have not been given out yet, so these inputs are unknown. This
      // holds only if the caller passes the id that the next result will receive.
      inputs.push_back(ValueId{next_value + rng.uniform_inclusive(0U, 5U)});
    } else {
      inputs.push_back(rng.pick(known));
    }
  }
  std::optional<ValueId> unknown;
  std::vector<std::optional<Extents>> input_shapes;
  for (const ValueId input : inputs) {
    const auto found = shapes.find(input);
    // Only the first unknown input is kept, because the expected error names the first one in
    // input order. An input past the kind's arity counts as well: an unknown third input to a GEMM
    // must still give UnknownValue.
    if (found == shapes.end() && !unknown) unknown = input;
    // The extents are copied before the builder is called, as an accepted call adds an entry to
    // the very map that `shapes` refers to.
    input_shapes.push_back(
        found == shapes.end() ? std::nullopt
                              : std::optional(Extents(found->second.dims.begin(), found->second.dims.end())));
  }
  // `shapes` is the builder's live map, so comparing its size after a refusal shows whether the
  // refused call left an entry behind.
  const std::size_t values_before = shapes.size();
  const auto result = builder.inferred_result(kind, inputs);
  SCOPED_TRACE(
      fmt::format("{} over {}", zel_platform::debug_string(kind), zel_platform::debug_string(input_shapes)));
  if (unknown) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GraphError{GraphError::UnknownValue{*unknown}});
    EXPECT_EQ(shapes.size(), values_before);
    return;
  }
  const Shape expected = model_infer(kind, input_shapes);
  if (!expected) {
    ASSERT_FALSE(result.has_value()) << zel_platform::debug_string(*result);
    EXPECT_EQ(result.error(), GraphError{GraphError::InvalidShape{expected.error()}});
    EXPECT_EQ(shapes.size(), values_before);
    return;
  }
  ASSERT_TRUE(result.has_value()) << zel_platform::debug_string(result.error());
  // The fresh result must take exactly the id that was next, with no gap.
  EXPECT_EQ(*result, ValueId{next_value});
  // The same reference is searched again after the call and must now hold the new value with the
  // model's shape.
  const auto found = shapes.find(*result);
  ASSERT_NE(found, shapes.end());
  EXPECT_EQ(Extents(found->second.dims.begin(), found->second.dims.end()), *expected);
}

// Creates one to five inputs, then takes up to thirty steps on the same graph, each checked
// against counters read just before it. Later steps draw on values made by earlier ones, so shapes
// build up through the case. It ends with infer_shape and broadcast called directly, outside any
// graph.
void one_case(CheckRng& rng) {
  ComputeGraph graph;
  for (std::size_t i = rng.uniform_inclusive<std::size_t>(1, 5); i > 0; --i) {
    const Extents shape = draw_shape(rng);
    // An empty name must be refused. If every draw is empty, the graph has no values at all, which
    // is why the steps below test for emptiness before picking one.
    const std::string name = rng.uniform_inclusive(0, 9) == 0 ? std::string() : fmt::format("in{}", i);
    const auto input = graph.input(name, rng.coin() ? GraphInputKind::Host : GraphInputKind::Parameter,
                                   TensorShape{TensorShape::Extents(shape.begin(), shape.end())});
    EXPECT_EQ(input.has_value(), !name.empty());
  }
  for (std::size_t step = rng.uniform_inclusive<std::size_t>(1, 30); step > 0; --step) {
    const std::uint32_t next_value = graph.next_value();
    const std::size_t operations = graph.operations().size();
    switch (rng.uniform_inclusive(0, 9)) {
      case 0: {
        std::vector<ValueId> values;
        // Emptiness is tested before each draw, since there would be no element to dereference.
        // The same value may be picked more than once, and an empty list is also tried.
        for (std::size_t i = rng.uniform_inclusive<std::size_t>(0, 4); i > 0 && !graph.values().empty();
             --i) {
          values.push_back(*std::next(graph.values().begin(), static_cast<std::ptrdiff_t>(rng.uniform(
                                                                  std::size_t{0}, graph.values().size()))));
        }
        const auto sequence = graph.value_sequence("seq", values);
        // Only the kind of refusal is checked here. Whether a given list should be accepted is not
        // modelled.
        if (!sequence) {
          EXPECT_TRUE(sequence.error().is<GraphError::SequenceShape>())
              << zel_platform::debug_string(sequence.error());
        }
        break;
      }
      case 1: {
        // No value to split, so the step does nothing.
        if (graph.values().empty()) break;
        const ValueId input =
            *std::next(graph.values().begin(),
                       static_cast<std::ptrdiff_t>(rng.uniform(std::size_t{0}, graph.values().size())));
        const std::uint32_t heads = rng.pick({0U, 1U, 2U, 3U, 4U});
        const auto result = graph.split_heads(input, heads);
        const TensorShape& shape = *graph.find_shape(input);
        if (shape.rank() != 3) {
          EXPECT_EQ(result, std::unexpected(GraphError{GraphError::InvalidShape{
                                "split_heads requires [batch, rows, channels] input"}}));
        } else {
          // Splitting heads is expected to succeed just where a forward view with split axis 2 and
          // merge axis 0 does: {2, 4, 12} takes 3 heads, while 0 heads or a channel count the
          // heads do not divide is refused. Acceptance is compared, not the resulting shape.
          const auto expected =
              model_view(view::AxisFactorView(2, 0, heads), Extents(shape.dims.begin(), shape.dims.end()));
          EXPECT_EQ(result.has_value(), expected.has_value());
        }
        break;
      }
      case 2: {
        // A repeat over random carried and invariant values and sequences.
        std::vector<ValueId> carried;
        std::vector<ValueId> invariant;
        const auto pick_value = [&] {
          return graph.values().empty() || rng.uniform_inclusive(0, 19) == 0
                     ? ValueId{next_value + 7}
                     : *std::next(graph.values().begin(), static_cast<std::ptrdiff_t>(rng.uniform(
                                                              std::size_t{0}, graph.values().size())));
        };
        for (std::size_t i = rng.uniform_inclusive<std::size_t>(0, 2); i > 0; --i)
          carried.push_back(pick_value());
        for (std::size_t i = rng.uniform_inclusive<std::size_t>(0, 2); i > 0; --i)
          invariant.push_back(pick_value());
        std::vector<ValueSequenceId> sequences;
        if (rng.coin())
          sequences.push_back(ValueSequenceId{rng.uniform_inclusive(0U, graph.next_sequence())});
        const std::uint32_t count = rng.pick({0U, 1U, 2U, 3U});
        const auto results = graph.repeat(
            count, carried, invariant, sequences,
            [&](RegionBuilder& body, const RepeatArguments& arguments) -> GraphResult<std::vector<ValueId>> {
              for (std::size_t i = rng.uniform_inclusive<std::size_t>(0, 4); i > 0; --i) {
                // The body works on the region's own shape map, but ids come from the graph's
                // counter, so next_value() is read again for every operation instead of reusing
                // the value from the start of the step.
                random_operation(rng, body, body.shapes(), graph.next_value());
              }
              // Yielding the carried arguments unchanged matches the carried values in number and
              // shape. The two changes below depart from that.
              std::vector<ValueId> yields = arguments.carried;
              if (!yields.empty() && !body.operations().empty() && rng.coin()) {
                // The last operation's result may have another shape than the carried value it
                // stands for, so this yield can be right or wrong.
                yields.back() = body.operations().back().results.front();
              }
              // One time in ten a surplus yield makes the list longer than the carried values.
              if (rng.uniform_inclusive(0, 9) == 0) yields.push_back(ValueId{0});
              return yields;
            });
        // Nothing predicts whether the repeat is accepted; only the consequences of either outcome
        // are checked.
        if (results) {
          ASSERT_EQ(results->size(), carried.size());
          for (std::size_t i = 0; i < carried.size(); ++i) {
            EXPECT_EQ(*graph.find_shape((*results)[i]), *graph.find_shape(carried[i]));
          }
          // However many operations the body holds, the graph itself gains one.
          EXPECT_EQ(graph.operations().size(), operations + 1);
        } else {
          // Only operations are compared here, because a failed body may already have used up
          // value ids.
          EXPECT_EQ(graph.operations().size(), operations);
        }
        break;
      }
      case 3: {
        std::vector<ValueId> outputs;
        for (std::size_t i = rng.uniform_inclusive<std::size_t>(0, 3); i > 0; --i) {
          // The range includes next_value, which has not been given out, and any ids used up by
          // failed repeat bodies.
          outputs.push_back(ValueId{rng.uniform_inclusive(0U, next_value)});
        }
        const auto set = graph.set_outputs(outputs);
        // Membership in the graph's values decides, since an id below next_value need not belong
        // to one. An empty list counts as known and must be accepted.
        const bool known =
            std::ranges::all_of(outputs, [&](ValueId v) { return graph.values().contains(v); });
        EXPECT_EQ(set.has_value(), known);
        break;
      }
      default:
        random_operation(rng, graph, graph.shapes(), next_value);
        // A failed ASSERT inside random_operation only leaves that function, so the case has to
        // stop itself here.
        if (::testing::Test::HasFatalFailure()) return;
        // An accepted operation adds one operation and one id, a refused one adds neither, so the
        // two differences must agree either way.
        EXPECT_EQ(graph.operations().size() - operations, graph.next_value() - next_value);
    }
  }
  // Shape inference on its own, with inputs that have no shape.
  const OperationKind kind = draw_kind(rng);
  std::vector<ValueId> inputs;
  std::vector<std::optional<Extents>> input_shapes;
  ShapeMap shapes;
  for (std::size_t i = rng.uniform_inclusive<std::size_t>(0, 4); i > 0; --i) {
    // Ids are simply positions, 0, 1, 2 and so on; size() is read before the new entry is added.
    inputs.push_back(ValueId{static_cast<std::uint32_t>(inputs.size())});
    if (rng.uniform_inclusive(0, 5) == 0) {
      // The input keeps its id but gets no entry in `shapes`. Here infer_shape itself meets the
      // gap, whereas the builder would have answered UnknownValue, so the model's arity message is
      // expected if the kind reads that input.
      input_shapes.push_back(std::nullopt);
    } else {
      const Extents shape = draw_shape(rng);
      shapes.insert_or_assign(inputs.back(), TensorShape{TensorShape::Extents(shape.begin(), shape.end())});
      input_shapes.push_back(shape);
    }
  }
  const auto inferred = infer_shape(kind, inputs, shapes);
  const Shape expected = model_infer(kind, input_shapes);
  EXPECT_EQ(inferred.has_value(), expected.has_value());
  if (inferred && expected) {
    EXPECT_EQ(Extents(inferred->dims.begin(), inferred->dims.end()), *expected);
  }
  if (!inferred && !expected) {
    // Messages must match exactly, which also pins the order in which infer_shape applies its
    // rules.
    EXPECT_EQ(inferred.error(), expected.error());
  }
  if (!inferred) {
    EXPECT_FALSE(inferred.error().empty());
  }
  const Extents left = draw_shape(rng);
  const Extents right = draw_shape(rng);
  const auto broadcast_result = broadcast(left, right);
  const Shape broadcast_expected = model_broadcast(left, right);
  // Either outcome is turned into text, extents or message, so one comparison covers both the
  // shape and the wording of a refusal.
  EXPECT_EQ(
      broadcast_result
          ? zel_platform::debug_string(Extents(broadcast_result->dims.begin(), broadcast_result->dims.end()))
          : broadcast_result.error(),
      broadcast_expected ? zel_platform::debug_string(*broadcast_expected) : broadcast_expected.error());
}

TEST(GraphFuzz, BuilderAndShapes) {
  const auto report =
      zel_platform::fuzz::run("graph.builder", one_case, {.case_limit = std::chrono::seconds(10)});
  // Guards against a run that passes only because it executed no case.
  EXPECT_GT(report.cases, 0U);
}

}  // namespace
}  // namespace zel_codegen::graph::builder_fuzz
