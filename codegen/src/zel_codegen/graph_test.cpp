/*
 * Tests building a compute graph, building the body of a repeat, and inferring result shapes.
 * Graph tests create inputs, operations and sequences, then check the ids handed out, the recorded
 * shapes and the text form of errors; tests of failing calls also compare the graph with a copy
 * taken beforehand. Repeat tests pass a callback that receives a region builder and region
 * arguments, and whose yields become the next carried values. Shape tests skip the graph and call
 * inference directly with a hand-made shape map. Many cases carry two faults at once, so the
 * expected error fixes the order of the checks as well as their wording.
 */
#include "zel_codegen/graph.hpp"

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zel_platform/testing.hpp"

namespace zel_codegen::graph {
namespace {

using ::testing::ElementsAre;
using zel_platform::testing::HasDebug;
using zel_platform::testing::IsErrDebug;
using zel_platform::testing::IsOkAndHolds;

// As a counter value this means that no ids are left; the highest id ever handed out is one below
// it.
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

using Yields = GraphResult<std::vector<ValueId>>;

// ---- ids
// ------------------------------------------------------------------------------------------------------

TEST(ComputeGraph, HandsOutIdsInCreationOrderAcrossInputsResultsAndSequences) {
  // Values, operations and sequences are numbered separately. The two inputs take values 0 and 1
  // and the two results continue with 2 and 3, while operations and sequences each start again at
  // 0.
  ComputeGraph graph;
  EXPECT_THAT(graph.input("a", GraphInputKind::Host, {2, 3}), IsOkAndHolds(ValueId(0)));
  EXPECT_THAT(graph.parameter("w", {3, 4}), IsOkAndHolds(ValueId(1)));
  EXPECT_THAT(graph.gemm(ValueId(0), ValueId(1), {}), IsOkAndHolds(ValueId(2)));
  EXPECT_THAT(graph.gelu(ValueId(2)), IsOkAndHolds(ValueId(3)));
  EXPECT_THAT(graph.value_sequence("s", {ValueId(2), ValueId(3)}), IsOkAndHolds(ValueSequenceId(0)));
  // An empty sequence has no first entry to compare shapes with; it is accepted and still takes an
  // id.
  EXPECT_THAT(graph.value_sequence("t", {}), IsOkAndHolds(ValueSequenceId(1)));
  ASSERT_EQ(graph.operations().size(), 2u);
  EXPECT_EQ(graph.operations()[0].id, OperationId(0));
  EXPECT_EQ(graph.operations()[1].id, OperationId(1));
  EXPECT_EQ(graph.inputs()[1].kind, GraphInputKind::Parameter);
  // The product of [2, 3] and [3, 4] is [2, 4], and gelu keeps the shape of its input.
  EXPECT_THAT(graph.shapes(), HasDebug("{ValueId(0): TensorShape([2, 3]), ValueId(1): TensorShape([3, 4]), "
                                       "ValueId(2): TensorShape([2, 4]), ValueId(3): TensorShape([2, 4])}"));
  EXPECT_THAT(graph.values(), ElementsAre(ValueId(0), ValueId(1), ValueId(2), ValueId(3)));
}

TEST(ComputeGraph, RankZeroInputsAreAccepted) {
  ComputeGraph graph;
  // A shape without axes is a valid scalar, not a missing shape, so an elementwise operation must
  // pass it through.
  const ValueId scalar = graph.input("s", GraphInputKind::Host, TensorShape{}).value();
  EXPECT_THAT(graph.gelu(scalar), IsOkAndHolds(ValueId(1)));
  EXPECT_EQ(*graph.find_shape(ValueId(1)), TensorShape{});
}

// Running out of ids stops the process instead of wrapping and handing out duplicates.
TEST(ComputeGraphDeathTest, IdCountersStopBeforeWrapping) {
  // Two ids are left. Asking for both yields kMax32 - 2 and kMax32 - 1 and leaves the counter at
  // kMax32, which is itself never used as an id.
  std::uint32_t counter = kMax32 - 2;
  EXPECT_THAT(allocate_values(2, counter), ElementsAre(ValueId(kMax32 - 2), ValueId(kMax32 - 1)));
  EXPECT_EQ(counter, kMax32);
  // The death statement runs in a child process, so the test goes on afterwards with its own state
  // intact.
  EXPECT_DEATH((void)allocate_values(1, counter), "graph value ids exhausted");

  std::uint32_t next_operation = 0;
  // One value id is left while operation ids are plentiful. The first gelu takes the last value
  // id, so the second must stop on values rather than operations.
  std::uint32_t next_value = kMax32 - 1;
  const std::vector<TensorShape> shapes{TensorShape{4}};
  RegionBuilder builder({ValueId(7)}, shapes, next_operation, next_value);
  EXPECT_THAT(builder.gelu(ValueId(7)), IsOkAndHolds(ValueId(kMax32 - 1)));
  EXPECT_DEATH((void)builder.gelu(ValueId(7)), "graph value ids exhausted");

  // The reverse of the case above: value ids start at 0 and only operation ids have run out, so
  // the message must name the operation counter.
  std::uint32_t operations_exhausted = kMax32;
  std::uint32_t values = 0;
  RegionBuilder no_operations({ValueId(7)}, shapes, operations_exhausted, values);
  EXPECT_DEATH((void)no_operations.gelu(ValueId(7)), "graph operation ids exhausted");
}

// ---- builder errors
// -------------------------------------------------------------------------------------------

// A graph with x [4, 8], y [4, 8], z [2, 8], w [8, 8] and the sequences s = [x, y] (id 0) and
// short = [x] (id 1).
struct Fixture {
  ComputeGraph graph;
  ValueId x, y, z, w;
  ValueSequenceId s, short_sequence;

  // Creation order matters: x, y, z and w become values 0 to 3, and the case tables below write
  // those numbers directly. Adding an input before them, or reordering them, would shift the
  // meaning of every table.
  Fixture() {
    x = graph.input("x", GraphInputKind::Host, {4, 8}).value();
    y = graph.input("y", GraphInputKind::Host, {4, 8}).value();
    z = graph.input("z", GraphInputKind::Host, {2, 8}).value();
    w = graph.parameter("w", {8, 8}).value();
    s = graph.value_sequence("s", {x, y}).value();
    short_sequence = graph.value_sequence("short", {x}).value();
  }
};

TEST(ComputeGraph, ValueSequenceErrors) {
  struct Case {
    const char* name;
    std::string sequence_name;
    std::vector<std::uint32_t> values;
    const char* error;
  };
  // With the fixture's shapes, {0, 1, 2, 3} is [4, 8], [4, 8], [2, 8], [8, 8], so entry 2 is the
  // first to differ and entry 3 is not reported. In {2, 0} the reference is [2, 8], which makes
  // entry 1 the odd one. Unknown ids win over shape mismatches even when the mismatch could be
  // found too.
  const Case cases[] = {
      {"empty name before unknown values", "", {99}, "EmptyName"},
      {"first unknown value", "q", {0, 98, 99}, "UnknownValue(ValueId(98))"},
      {"unknown value before a shape mismatch", "q", {2, 99}, "UnknownValue(ValueId(99))"},
      {"first entry whose shape differs from the first", "q", {0, 1, 2, 3}, "SequenceShape { entry: 2 }"},
      {"reference is the first value", "q", {2, 0}, "SequenceShape { entry: 1 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new graph, so a change left behind by one failing case cannot disturb the
    // next.
    Fixture f;
    // A full copy, compared after the failed call, catches partial changes that the returned error
    // would not show.
    const ComputeGraph before = f.graph;
    std::vector<ValueId> values;
    for (const std::uint32_t v : c.values) values.emplace_back(v);
    EXPECT_THAT(f.graph.value_sequence(c.sequence_name, values), IsErrDebug(c.error));
    EXPECT_EQ(f.graph, before);
  }
}

// The simplest valid body: yielding the carried arguments as they are gives the right number of
// yields with the right shapes, so it can cause no error of its own.
Yields yield_carried(RegionBuilder&, const RepeatArguments& arguments) {
  return arguments.carried;
}

TEST(ComputeGraph, RepeatErrorsBeforeTheBodyChangeNothing) {
  struct Case {
    const char* name;
    std::uint32_t count;
    std::vector<std::uint32_t> carried;
    std::vector<std::uint32_t> invariant;
    std::vector<std::uint32_t> sequences;
    const char* error;
  };
  // The checks run in the order count, carried values, invariant values, sequences. Sequences are
  // handled one at a time: with count 3 and {0, 7}, sequence 0 has only two entries and is refused
  // before the unknown id 7 is reached.
  const Case cases[] = {
      {"count 0 before every other check", 0, {99}, {}, {7}, "EmptyRepeat"},
      {"unknown carried value", 1, {0, 99}, {98}, {}, "UnknownValue(ValueId(99))"},
      {"unknown invariant value after the carried ones", 1, {0}, {98}, {7}, "UnknownValue(ValueId(98))"},
      {"unknown sequence", 1, {0}, {}, {0, 7}, "UnknownSequence(ValueSequenceId(7))"},
      {"short sequence",
       2,
       {0},
       {},
       {1},
       "ShortSequence { sequence: ValueSequenceId(1), available: 1, required: 2 }"},
      {"sequences checked in order",
       3,
       {0},
       {},
       {0, 7},
       "ShortSequence { sequence: ValueSequenceId(0), available: 2, required: 3 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const ComputeGraph before = f.graph;
    std::vector<ValueId> carried, invariant;
    std::vector<ValueSequenceId> sequences;
    for (const auto v : c.carried) carried.emplace_back(v);
    for (const auto v : c.invariant) invariant.emplace_back(v);
    for (const auto v : c.sequences) sequences.emplace_back(v);
    // Separates an error found before the body from one found after it; the error text alone would
    // not show whether the callback had run.
    bool body_ran = false;
    const auto body = [&](RegionBuilder& builder, const RepeatArguments& arguments) {
      body_ran = true;
      return yield_carried(builder, arguments);
    };
    EXPECT_THAT(f.graph.repeat(c.count, carried, invariant, sequences, body), IsErrDebug(c.error));
    EXPECT_FALSE(body_ran);
    EXPECT_EQ(f.graph, before);  // counters included: no id was consumed
  }
}

TEST(ComputeGraph, RepeatErrorsOfTheBodyAndYieldsKeepTheGraphButConsumeIds) {
  struct Case {
    const char* name;
    // The fixture is passed in so that a body can reach values of the outer graph, which two cases
    // need in order to misuse them.
    std::function<Yields(Fixture&, RegionBuilder&, const RepeatArguments&)> body;
    const char* error;
  };
  const Case cases[] = {
      {"body error returned unchanged",
       [](Fixture&, RegionBuilder& b, const RepeatArguments& a) -> Yields {
         auto bad = b.add(a.carried[0], a.iterated[0]);  // [4, 8] + [2, 8]
         // The builder returns a single value or an error, while the body returns a list or an
         // error, so the error has to be wrapped again to pass through.
         if (!bad) return std::unexpected(bad.error());
         return std::vector<ValueId>{*bad};
       },
       "InvalidShape(\"dimensions 4 and 2 cannot be broadcast\")"},
      {"outer value used directly",
       [](Fixture& f, RegionBuilder& b, const RepeatArguments&) -> Yields {
         // x exists in the graph, but a region knows only its own arguments and results. An outer
         // value has to enter as a carried, invariant or iterated argument.
         auto bad = b.gelu(f.x);
         if (!bad) return std::unexpected(bad.error());
         return std::vector<ValueId>{*bad};
       },
       "UnknownValue(ValueId(0))"},
      {"too few yields",
       [](Fixture&, RegionBuilder&, const RepeatArguments&) -> Yields { return std::vector<ValueId>{}; },
       "YieldArity { expected: 1, actual: 0 }"},
      {"too many yields",
       [](Fixture&, RegionBuilder&, const RepeatArguments& a) -> Yields {
         // The repeat below carries one value, so exactly one yield is expected, whatever other
         // arguments the region has.
         return std::vector<ValueId>{a.carried[0], a.invariant[0]};
       },
       "YieldArity { expected: 1, actual: 2 }"},
      {"yield of another shape",
       [](Fixture&, RegionBuilder&, const RepeatArguments& a) -> Yields {
         // The iterated argument has the shape of z, [2, 8], but the yield must match the carried
         // [4, 8] to be fed into the next iteration.
         return std::vector<ValueId>{a.iterated[0]};
       },
       "YieldShape { index: 0 }"},
      {"yield that is no region value counts as another shape",
       [](Fixture& f, RegionBuilder&, const RepeatArguments&) -> Yields { return std::vector<ValueId>{f.x}; },
       "YieldShape { index: 0 }"},
      {"a region holds no repeat",
       [](Fixture&, RegionBuilder& b, const RepeatArguments& a) -> Yields {
         // Asks for a repeat through the general entry point; it is refused by shape inference,
         // which has no rule for a repeat's results.
         auto bad = b.inferred_result(OperationKind{OperationKind::Repeat{}}, a.carried[0]);
         if (!bad) return std::unexpected(bad.error());
         return std::vector<ValueId>{*bad};
       },
       "InvalidShape(\"repeat result shapes are defined by carried values\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Taken before the extra sequence is added, so the whole graphs differ by design and only
    // operations, values and shapes are compared below.
    const ComputeGraph before = f.graph;
    const ValueSequenceId z_sequence = f.graph.value_sequence("zs", {f.z}).value();
    const auto body = [&](RegionBuilder& b, const RepeatArguments& a) { return c.body(f, b, a); };
    // Count 1 is covered by the one entry of the sequence, so all checks before the body pass and
    // the error must come from the body or its yields.
    EXPECT_THAT(f.graph.repeat(1, {f.x}, {f.w}, {z_sequence}, body), IsErrDebug(c.error));
    EXPECT_EQ(f.graph.operations(), before.operations());
    EXPECT_EQ(f.graph.values(), before.values());
    EXPECT_EQ(f.graph.shapes(), before.shapes());
    // Three argument ids were handed out and stay used.
    const std::uint32_t next = f.graph.next_value();
    // The fixture ends with next_value at 4 and the arguments take 4, 5 and 6, so the counter is
    // at least 7. It is a lower bound because a body may use further ids for results.
    EXPECT_GE(next, before.next_value() + 3);
    // The graph stays usable after the failure, and the next result takes the counter's current
    // value instead of reusing an abandoned id.
    EXPECT_THAT(f.graph.gelu(f.x), IsOkAndHolds(ValueId(next)));
  }
}

// Traces one shared numbering through graph and body. Values: x 0, w 1, layer 2, arguments 3 and
// 4, product 5, repeat result 6. Operations: gelu 0, the gemm in the body 1, the repeat 2, because
// the repeat is numbered only once its body is complete.
TEST(ComputeGraph, RepeatOfAProductNumbersTheBodyBeforeTheRepeat) {
  ComputeGraph graph;
  const ValueId x = graph.input("x", GraphInputKind::Host, {16, 32}).value();
  const ValueId w = graph.parameter("w", {32, 32}).value();
  const ValueId layer = graph.gelu(w).value();  // ids 0..2 and operation 0 before the repeat
  const auto results =
      graph.repeat(5, {x}, {layer}, {}, [](RegionBuilder& b, const RepeatArguments& a) -> Yields {
        // EXPECT is used here because ASSERT macros return without a value, which does not compile
        // in a callback that must return one.
        EXPECT_THAT(a.carried, ElementsAre(ValueId(3)));
        EXPECT_THAT(a.invariant, ElementsAre(ValueId(4)));
        EXPECT_TRUE(a.iterated.empty());
        auto product = b.gemm(a.carried[0], a.invariant[0], {});
        if (!product) return std::unexpected(product.error());
        return std::vector<ValueId>{*product};
      });
  ASSERT_THAT(results, IsOkAndHolds(ElementsAre(ValueId(6))));
  EXPECT_EQ(*graph.find_shape(ValueId(6)), (TensorShape{16, 32}));
  const Operation& repeat = graph.operations().back();
  EXPECT_EQ(repeat.id, OperationId(2));
  // The operation lists the outer ids, carried first and then invariant, while the body's
  // arguments are the region ids 3 and 4 in the same order. The two lists correspond by position.
  EXPECT_THAT(repeat.inputs, ElementsAre(x, layer));
  // Pins the number itself, so renumbering the operation kinds fails here.
  EXPECT_EQ(repeat.kind.tag(), 7u);
  const auto& payload = *repeat.kind.get_if<OperationKind::Repeat>();
  EXPECT_EQ(payload.count, 5u);
  EXPECT_EQ(payload.carried, 1u);
  EXPECT_EQ(payload.invariant, 1u);
  EXPECT_THAT(payload.body.arguments, ElementsAre(ValueId(3), ValueId(4)));
  ASSERT_EQ(payload.body.operations.size(), 1u);
  EXPECT_EQ(payload.body.operations[0].id, OperationId(1));
  EXPECT_THAT(payload.body.operations[0].results, ElementsAre(ValueId(5)));
  EXPECT_THAT(payload.body.yields, ElementsAre(ValueId(5)));
  EXPECT_THAT(payload.body.shapes,
              HasDebug("{ValueId(3): TensorShape([16, 32]), ValueId(4): TensorShape([32, 32]), "
                       "ValueId(5): TensorShape([16, 32])}"));
  // Region values stay out of the graph's own tables.
  EXPECT_FALSE(graph.values().contains(ValueId(5)));
  EXPECT_FALSE(graph.shapes().contains(ValueId(3)));
}

TEST(ComputeGraph, RepeatIteratedArgumentsTakeTheirSequencesShape) {
  Fixture f;
  // Two entries are needed because the repeat runs twice; naming the same value twice is allowed.
  const ValueSequenceId zs = f.graph.value_sequence("zs", {f.z, f.z}).value();
  // Holds a copy of the arguments so they can be checked after the callback has returned.
  RepeatArguments seen;
  const auto results =
      f.graph.repeat(2, {f.x}, {}, {zs, f.s}, [&](RegionBuilder& b, const RepeatArguments& a) -> Yields {
        seen = a;
        // Argument shapes are read from the region builder, since the graph's own table never
        // holds them. The first argument takes [2, 8] from zs and the second [4, 8] from s,
        // following the order in which the sequences were passed.
        EXPECT_EQ(b.shapes().at(a.iterated[0]), (TensorShape{2, 8}));
        EXPECT_EQ(b.shapes().at(a.iterated[1]), (TensorShape{4, 8}));
        // Uses the second iterated argument because its [4, 8] matches the carried value; the
        // first, [2, 8], would not broadcast with it.
        auto sum = b.add(a.carried[0], a.iterated[1]);
        if (!sum) return std::unexpected(sum.error());
        return std::vector<ValueId>{*sum};
      });
  // Must stop the test on failure: the fixture adds no operations, so without a successful repeat
  // the call to back() below would have nothing to return.
  ASSERT_TRUE(results.has_value());
  EXPECT_THAT(seen.carried, ElementsAre(ValueId(4)));
  EXPECT_THAT(seen.iterated, ElementsAre(ValueId(5), ValueId(6)));
  EXPECT_THAT(f.graph.operations().back().kind.get_if<OperationKind::Repeat>()->sequences,
              ElementsAre(zs, f.s));
}

TEST(ComputeGraph, FailedBuilderCallsChangeNothing) {
  Fixture f;
  const ComputeGraph before = f.graph;
  EXPECT_THAT(f.graph.input("", GraphInputKind::Host, {1}), IsErrDebug("EmptyName"));
  EXPECT_THAT(f.graph.parameter("", {1, 1}), IsErrDebug("EmptyName"));
  EXPECT_THAT(f.graph.gemm(f.x, ValueId(99), {}), IsErrDebug("UnknownValue(ValueId(99))"));
  // The left operand is [2, 8] and the right [4, 8], so 8 columns meet 4 rows.
  EXPECT_THAT(f.graph.gemm(f.z, f.x, {}), IsErrDebug("InvalidShape(\"GEMM inner dimensions do not match\")"));
  EXPECT_THAT(f.graph.inferred_result(OperationKind{OperationKind::Gelu{}}, std::vector<ValueId>{}),
              IsErrDebug("InvalidShape(\"wrong input arity\")"));
  EXPECT_EQ(f.graph, before);

  ASSERT_TRUE(f.graph.set_outputs(f.x, f.y).has_value());
  const ComputeGraph with_outputs = f.graph;
  // The list is checked in full before the old outputs are replaced. The valid z at the front must
  // not be stored, and the first unknown id, 77, is the one reported.
  EXPECT_THAT(f.graph.set_outputs({f.z, ValueId(77), ValueId(78)}), IsErrDebug("UnknownValue(ValueId(77))"));
  EXPECT_EQ(f.graph, with_outputs);
  EXPECT_THAT(f.graph.outputs(), ElementsAre(f.x, f.y));
  // Outputs may repeat a value, and a successful call replaces the earlier list instead of adding
  // to it.
  ASSERT_TRUE(f.graph.set_outputs({f.z, f.z}).has_value());
  EXPECT_THAT(f.graph.outputs(), ElementsAre(f.z, f.z));
  // An empty list is valid too and clears the outputs.
  ASSERT_TRUE(f.graph.set_outputs(std::vector<ValueId>{}).has_value());
  EXPECT_TRUE(f.graph.outputs().empty());
}

TEST(ComputeGraph, SplitHeads) {
  ComputeGraph graph;
  const ValueId projection = graph.input("p", GraphInputKind::Host, {2, 5, 12}).value();
  // With 3 heads the 12 channels split into 3 groups of 4, and the factor 3 moves into the batch
  // axis: 2 * 3 = 6, giving [6, 5, 4]. The operation is recorded as a general view, not as a kind
  // of its own.
  EXPECT_THAT(graph.split_heads(projection, 3), IsOkAndHolds(ValueId(1)));
  EXPECT_EQ(*graph.find_shape(ValueId(1)), (TensorShape{6, 5, 4}));
  EXPECT_THAT(graph.operations().back().kind,
              HasDebug("View(AxisFactorView { split_axis: 2, merge_axis: 0, factor: 3, reversed: false })"));
  EXPECT_EQ(graph.operations().back().kind.tag(), 4u);

  const ValueId matrix = graph.input("m", GraphInputKind::Host, {5, 12}).value();
  const ValueId rank4 = graph.input("r", GraphInputKind::Host, {1, 2, 5, 12}).value();
  // The rank must be exactly three, so both the rank 2 and the rank 4 input get the same message.
  const char* rank_error = "InvalidShape(\"split_heads requires [batch, rows, channels] input\")";
  EXPECT_THAT(graph.split_heads(matrix, 3), IsErrDebug(rank_error));
  EXPECT_THAT(graph.split_heads(rank4, 3), IsErrDebug(rank_error));
  const char* view_error = "InvalidShape(\"view axes, factor, or output dimensions are invalid\")";
  // A factor of 0 cannot split an axis, and 5 does not divide 12. Both pass the rank check and are
  // refused by the view's own rule.
  EXPECT_THAT(graph.split_heads(projection, 0), IsErrDebug(view_error));
  EXPECT_THAT(graph.split_heads(projection, 5), IsErrDebug(view_error));
  EXPECT_THAT(graph.split_heads(ValueId(99), 3), IsErrDebug("UnknownValue(ValueId(99))"));
}

// ---- shape inference
// ------------------------------------------------------------------------------------------

struct InferCase {
  const char* name;
  OperationKind kind;
  // Shapes in operand order; the position in this list becomes the value id.
  std::vector<TensorShape> inputs;
  std::string expected;  // the result shape's debug form or the refusal message
};

// Runs inference without a graph: numbers the shapes 0, 1, 2 and so on, fills the map, and folds
// success and refusal into one string so a single table can hold both outcomes.
std::string infer(const OperationKind& kind, const std::vector<TensorShape>& input_shapes) {
  ShapeMap shapes;
  std::vector<ValueId> inputs;
  for (std::size_t i = 0; i < input_shapes.size(); ++i) {
    inputs.emplace_back(static_cast<std::uint32_t>(i));
    shapes.emplace(inputs.back(), input_shapes[i]);
  }
  const auto result = infer_shape(kind, inputs, shapes);
  return result.has_value() ? zel_platform::debug_string(*result) : result.error();
}

OperationKind gemm(bool transpose_left, bool transpose_right) {
  return OperationKind{OperationKind::Gemm{GemmOptions{transpose_left, transpose_right}}};
}
OperationKind attention(AttentionScale scale) {
  return OperationKind{OperationKind::FlashAttention{AttentionOptions{false, scale}}};
}
// Default-constructed, so the scale is derived from the width of the query's last axis instead of
// being given.
const AttentionScale kDefaultScale{};

TEST(InferShape, MessagesAndCheckOrder) {
  // Inputs are checked one after the other: the value needs an axis, then the scale is examined,
  // then the bias. So {4, 8} with scale {4} reports the bad scale although the bias is missing as
  // well. Leading axes of extent one are allowed, as in {1, 1, 1152}, but {8, 1} fails because its
  // last axis is not 8.
  const OperationKind layer_norm{OperationKind::LayerNorm{}};
  const OperationKind add{OperationKind::Add{}};
  // In the first gemm, batch axes [3, 1] and [2] broadcast to [3, 2] and the matrices give 4 by 6.
  // Attention takes its rows from the query and its columns from the value: batches 3 and 1 of key
  // and value give 3, which joins the query's [2, 1] to make [2, 3, 6, 5]. Its checks run in the
  // order arity, rank, matrix dimensions, scale, key-value batch, query batch.
  const InferCase cases[] = {
      {"gemm", gemm(false, false), {{3, 1, 4, 5}, {2, 5, 6}}, "TensorShape([3, 2, 4, 6])"},
      {"gemm transposes", gemm(true, true), {{5, 4}, {6, 5}}, "TensorShape([4, 6])"},
      {"gemm one input", gemm(false, false), {{4, 5}}, "wrong input arity"},
      {"gemm arity before rank", gemm(false, false), {{5}}, "wrong input arity"},
      {"gemm rank", gemm(false, false), {{4, 5}, {5}}, "GEMM inputs must have rank at least two"},
      {"gemm inner", gemm(false, true), {{4, 5}, {5, 6}}, "GEMM inner dimensions do not match"},
      {"gemm inner before batch",
       gemm(false, false),
       {{2, 4, 5}, {3, 6, 6}},
       "GEMM inner dimensions do not match"},
      {"gemm batch", gemm(false, false), {{2, 4, 5}, {3, 5, 6}}, "dimensions 2 and 3 cannot be broadcast"},
      {"gelu", OperationKind{OperationKind::Gelu{}}, {{7, 0}}, "TensorShape([7, 0])"},
      {"gelu arity", OperationKind{OperationKind::Gelu{}}, {}, "wrong input arity"},
      {"layer norm", layer_norm, {{2, 8, 1152}, {1152}, {1, 1, 1152}}, "TensorShape([2, 8, 1152])"},
      {"layer norm arity", layer_norm, {}, "wrong input arity"},
      {"layer norm axis before scale", layer_norm, {TensorShape{}}, "layernorm needs an axis"},
      {"layer norm scale missing", layer_norm, {{2, 8}}, "wrong input arity"},
      {"layer norm scale not a vector",
       layer_norm,
       {{2, 8, 1152}, {2, 1152}, {1152}},
       "layernorm scale/bias must be last-axis vectors"},
      {"layer norm scale before bias arity",
       layer_norm,
       {{4, 8}, {4}},
       "layernorm scale/bias must be last-axis vectors"},
      {"layer norm bias missing", layer_norm, {{4, 8}, {8}}, "wrong input arity"},
      {"layer norm bias",
       layer_norm,
       {{4, 8}, {8}, {8, 1}},
       "layernorm scale/bias must be last-axis vectors"},
      {"layer norm rank-0 scale",
       layer_norm,
       {{4, 1}, TensorShape{}, {1}},
       "layernorm scale/bias must be last-axis vectors"},
      // (2^33 + 1) * 2^31 wraps to 2^31 in 64 bits: the product is checked, so this is no vector.
      {"layer norm product overflow",
       layer_norm,
       {{2, 1u << 31}, {3, 2863311531u, 1u << 31}, {1u << 31}},
       "layernorm scale/bias must be last-axis vectors"},
      {"add broadcasts", add, {{3, 1, 5}, {4, 5}}, "TensorShape([3, 4, 5])"},
      {"add arity", add, {{3}}, "wrong input arity"},
      {"add mismatch", add, {{2}, {3}}, "dimensions 2 and 3 cannot be broadcast"},
      {"view",
       OperationKind{OperationKind::View{view::AxisFactorView(2, 0, 3)}},
       {{2, 4, 12}},
       "TensorShape([6, 4, 4])"},
      {"view refused",
       OperationKind{OperationKind::View{view::AxisFactorView(2, 0, 5)}},
       {{2, 4, 12}},
       "view axes, factor, or output dimensions are invalid"},
      {"view arity",
       OperationKind{OperationKind::View{view::AxisFactorView(2, 0, 3)}},
       {},
       "wrong input arity"},
      {"slice",
       OperationKind{OperationKind::Slice{AxisSlice{2, 48, 48}}},
       {{2, 17, 144}},
       "TensorShape([2, 17, 48])"},
      {"slice refused",
       OperationKind{OperationKind::Slice{AxisSlice{2, 140, 8}}},
       {{2, 17, 144}},
       "slice lies outside its input"},
      {"slice arity", OperationKind{OperationKind::Slice{AxisSlice{0, 0, 1}}}, {}, "wrong input arity"},
      {"attention",
       attention(kDefaultScale),
       {{2, 1, 6, 8}, {3, 9, 8}, {1, 9, 5}},
       "TensorShape([2, 3, 6, 5])"},
      {"attention arity", attention(kDefaultScale), {{4, 8}, {4, 8}}, "wrong input arity"},
      {"attention rank",
       attention(kDefaultScale),
       {{4, 8}, {4, 8}, {8}},
       "FlashAttention inputs must have rank at least two"},
      {"attention head width",
       attention(kDefaultScale),
       {{4, 8}, {4, 7}, {4, 8}},
       "FlashAttention head or sequence dimensions do not match"},
      {"attention sequence",
       attention(kDefaultScale),
       {{4, 8}, {4, 8}, {5, 8}},
       "FlashAttention head or sequence dimensions do not match"},
      {"attention dimensions before scale",
       attention(AttentionScale::of(-1.0f)),
       {{4, 8}, {4, 7}, {4, 8}},
       "FlashAttention head or sequence dimensions do not match"},
      {"attention scale before batch",
       attention(AttentionScale::of(0.0f)),
       {{2, 4, 8}, {3, 4, 8}, {3, 4, 8}},
       "attention scale must be finite and positive"},
      {"attention key-value batch",
       attention(kDefaultScale),
       {{4, 8}, {2, 4, 8}, {3, 4, 8}},
       "dimensions 2 and 3 cannot be broadcast"},
      {"attention query batch",
       attention(kDefaultScale),
       {{5, 4, 8}, {2, 4, 8}, {1, 4, 8}},
       "dimensions 5 and 2 cannot be broadcast"},
      // 1/sqrt(0) would be an infinite scale, refused like an explicit one.
      {"attention default scale with width 0",
       attention(kDefaultScale),
       {{4, 0}, {4, 0}, {4, 8}},
       "attention scale must be finite and positive"},
      {"attention default scale with width 1",
       attention(kDefaultScale),
       {{4, 1}, {6, 1}, {6, 8}},
       "TensorShape([4, 8])"},
      {"attention explicit scale with width 0",
       attention(AttentionScale::of(0.5f)),
       {{4, 0}, {4, 0}, {4, 8}},
       "TensorShape([4, 8])"},
      {"repeat",
       OperationKind{OperationKind::Repeat{}},
       {{4}},
       "repeat result shapes are defined by carried values"},
  };
  for (const InferCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(infer(c.kind, c.inputs), c.expected);
  }
}

TEST(InferShape, InputsWithoutShapesAreMissing) {
  const std::vector<ValueId> inputs{ValueId(0), ValueId(5)};
  // Value 5 is left out on purpose. An operand without a recorded shape is treated like an absent
  // one, so gemm, which reads two operands, reports its arity.
  const ShapeMap shapes{{ValueId(0), TensorShape{4, 5}}};
  EXPECT_EQ(infer_shape(gemm(false, false), inputs, shapes).error(), "wrong input arity");
  // Inputs beyond those a kind reads are not looked at.
  EXPECT_EQ(infer_shape(OperationKind{OperationKind::Gelu{}}, inputs, shapes).value(), (TensorShape{4, 5}));
}

TEST(InferShape, AttentionScales) {
  const float nan = std::bit_cast<float>(0x7FC00000u);
  const float inf = std::numeric_limits<float>::infinity();
  const float denorm = std::numeric_limits<float>::denorm_min();
  // Negative zero and the smallest negative number sit right at the boundary, and NaN fails every
  // ordered comparison, so a test written only as "refuse if not above zero" and one written as
  // "refuse if at or below zero" differ on it.
  for (const float refused : {0.0f, -0.0f, -0.5f, -denorm, inf, -inf, nan}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(infer(attention(AttentionScale::of(refused)), {{4, 8}, {4, 8}, {4, 8}}),
              "attention scale must be finite and positive");
  }
  // There is no lower limit other than zero and no upper limit other than being finite, so the
  // smallest denormal and the largest float both pass.
  for (const float accepted : {0.01f, denorm, 1.0f, std::numeric_limits<float>::max()}) {
    SCOPED_TRACE(accepted);
    EXPECT_EQ(infer(attention(AttentionScale::of(accepted)), {{4, 8}, {4, 8}, {4, 8}}),
              "TensorShape([4, 8])");
  }
}

TEST(Broadcast, Cases) {
  struct Case {
    std::vector<std::uint32_t> left, right;
    std::string expected;
  };
  // Axes are aligned from the right and a missing axis counts as one: [3, 1, 5] with [4, 5]
  // compares 5 with 5, 1 with 4 and 3 with nothing. Only an extent of one stretches, so 0 with 1
  // gives 0 while 0 with 2 is refused; taking the larger extent would get both wrong.
  const Case cases[] = {
      {{3, 1, 5}, {4, 5}, "TensorShape([3, 4, 5])"},
      {{}, {7, 8}, "TensorShape([7, 8])"},
      {{}, {}, "TensorShape([])"},
      {{2}, {3}, "dimensions 2 and 3 cannot be broadcast"},
      {{2, 5}, {3, 6}, "dimensions 2 and 3 cannot be broadcast"},  // the outermost mismatch is reported
      {{1}, {1}, "TensorShape([1])"},
      // An operand without elements stays without elements.
      {{0}, {1}, "TensorShape([0])"},
      {{1, 4}, {0, 1}, "TensorShape([0, 4])"},
      {{0}, {0}, "TensorShape([0])"},
      {{0}, {2}, "dimensions 0 and 2 cannot be broadcast"},
  };
  for (const Case& c : cases) {
    const auto result = broadcast(c.left, c.right);
    EXPECT_EQ(result.has_value() ? zel_platform::debug_string(*result) : result.error(), c.expected)
        << zel_platform::debug_string(c.left) << " with " << zel_platform::debug_string(c.right);
  }
}

TEST(TensorShape, HoldsSeveralMatricesOnlyWhenABatchAxisExceedsOne) {
  // Vectors and scalars hold no batch axes; batch axes of extent one hold a single matrix.
  const std::vector<std::pair<TensorShape, bool>> cases = {
      {TensorShape{}, false},           {TensorShape{7}, false},         {TensorShape{2, 3}, false},
      {TensorShape{1, 1, 2, 3}, false}, {TensorShape{1, 2, 2, 3}, true}, {TensorShape{2, 1, 3}, true},
  };
  for (const auto& [shape, several] : cases)
    EXPECT_EQ(shape.holds_several_matrices(), several) << shape.rank();
}

TEST(AxisSlice, OutputShape) {
  const TensorShape input{2, 17, 144};
  EXPECT_EQ(AxisSlice(2, 48, 48).output_shape(input), (TensorShape{2, 17, 48}));
  // 136 + 8 = 144 ends exactly at the edge of the axis and is still inside it.
  EXPECT_EQ(AxisSlice(2, 136, 8).output_shape(input), (TensorShape{2, 17, 8}));
  EXPECT_EQ(AxisSlice(0, 0, 2).output_shape(input), (TensorShape{2, 17, 144}));
  // In turn: axis 3 of a rank 3 shape, an end at 148 past 144, a length of zero, a start whose sum
  // with the length would wrap to 1 in 32 bits and look valid, and a start at the very end of an
  // axis of 17.
  for (const AxisSlice refused : {AxisSlice{3, 0, 1}, AxisSlice{2, 140, 8}, AxisSlice{2, 0, 0},
                                  AxisSlice{2, kMax32, 2}, AxisSlice{1, 17, 1}}) {
    EXPECT_EQ(refused.output_shape(input), std::nullopt) << zel_platform::debug_string(refused);
  }
}

TEST(Records, DebugForms) {
  EXPECT_THAT(AttentionOptions{},
              HasDebug("AttentionOptions { causal: false, scale: InverseSqrtQueryWidth }"));
  // An explicit scale prints as the integer value of its float bits: 0.5f is 0x3F000000, which is
  // 1056964608.
  EXPECT_THAT((AttentionOptions{true, AttentionScale::of(0.5f)}),
              HasDebug("AttentionOptions { causal: true, scale: ValueBits(1056964608) }"));
  EXPECT_THAT((OperationKind{OperationKind::Slice{AxisSlice{2, 48, 48}}}),
              HasDebug("Slice(AxisSlice { axis: 2, start: 48, length: 48 })"));
  EXPECT_THAT(GraphError{GraphError::InvalidShape{"wrong input arity"}},
              HasDebug("InvalidShape(\"wrong input arity\")"));
  EXPECT_THAT(GraphInputKind::Parameter, HasDebug("Parameter"));
  // Shapes order like words: a prefix comes before its longer form, and otherwise the first
  // differing extent decides, so [2, 3] is below [3] despite having more axes.
  EXPECT_LT(TensorShape({2, 3}), TensorShape({2, 3, 1}));
  EXPECT_LT(TensorShape({2, 3}), TensorShape({3}));
}

}  // namespace
}  // namespace zel_codegen::graph
