/*
 * Pins down when a stored layout satisfies a demand, how a demand moves back through a factor
 * view, and how demands are gathered per value. The first tests run hand-made layouts and views
 * through tables, tracing the case name so that a failure tells which row broke. The later ones
 * compare whole lists, from direct insertion or from a small attention graph, so the sort order of
 * demands is part of what they hold fixed. The last test covers the layouts attention inputs are
 * read in.
 */
#include "zel_codegen/mid/candidates/demand.hpp"
#include "zel_codegen/mid/test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zel_codegen::mid::candidates::demand {

namespace {

using test_support::matrix;

using graph::TensorShape;
using layout::AmpOrder;
using layout::AxisTiling;
using layout::BlockMajorOrder;
using layout::ElementOrder;
using layout::Layout;
using layout::Padding;
using layout::TensorAxis;

ElementOrder transposed(std::uint16_t rows, std::uint16_t columns) {
  return ElementOrder{
      ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::TransposedMatrix{rows, columns}}}};
}
const ElementOrder kRowMajor{ElementOrder::RowMajor{}};

// The block size doubles as the padding multiple, so one number sets the granularity in which
// shards are dealt. With 3 partitions and blocks of 16, an extent of 80 is 5 blocks, dealt as 2, 2
// and 1.
AxisTiling last_axis(std::uint16_t partitions, std::uint32_t block, std::uint16_t groups = 1) {
  return AxisTiling{.axis = TensorAxis::from_end(1),
                    .partitions = partitions,
                    .padding_groups = groups,
                    .block_size = block,
                    .padding_multiple = block,
                    .padding = Padding::Zero};
}
// The tile count is passed separately from the axes, so callers keep it equal to the product of
// the partitions.
Layout layout_of(ElementOrder order, std::vector<AxisTiling> axes, std::uint16_t tiles) {
  return Layout{std::move(order), layout::TensorTiling{tiles, 1, std::move(axes)},
                layout::MemoryClass::Zel21Standard};
}

// What has to agree is the order in which panels are walked, not the exact element order.
// Row-major and the AMP output orders are compatible only with themselves in these cases.
TEST(OutputDemandTest, OrdersAreCompatibleWhenEqualOrOfTheSameMicroPanelOrder) {
  struct Case {
    const char* name;
    ElementOrder wanted;
    ElementOrder offered;
    bool compatible;
  };
  const Case cases[] = {
      {"row-major itself", kRowMajor, kRowMajor, true},
      {"row-major and AMP output", kRowMajor, ElementOrder::amp(AmpOrder::Output), false},
      {"AMP output and transposed output", ElementOrder::amp(AmpOrder::Output),
       ElementOrder::amp(AmpOrder::TransposedOutput), false},
      {"block sizes do not matter", matrix(64, 16), matrix(32, 32), true},
      {"left and transposed block-major", ElementOrder::amp(AmpOrder::Left), transposed(64, 16), true},
      {"transposed right and left", ElementOrder::amp(AmpOrder::TransposedRight),
       ElementOrder::amp(AmpOrder::Left), true},
      {"transposed left and block-major", ElementOrder::amp(AmpOrder::TransposedLeft), matrix(64, 16), true},
      {"the two panel orders", matrix(64, 16), transposed(64, 16), false},
  };
  const TensorShape shape{1, 17, 288};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One group and a multiple of 1, over a single partition, leave the element order as the only
    // thing that can decide the result.
    const OutputDemand demand{c.wanted, 1, 1};
    EXPECT_EQ(demand.matches(layout_of(c.offered, {last_axis(1, 1)}, 1), shape), c.compatible);
  }
}

TEST(OutputDemandTest, ExtentMultiplesAndColumnGroups) {
  struct Case {
    const char* name;
    OutputDemand demand;
    std::vector<AxisTiling> axes;
    TensorShape shape;
    bool matches;
  };
  // Every shard before the last must be a multiple of 32. A lone shard is not excused as a tail:
  // 16 on its own fails, while the same 16 after two shards of 32 passes.
  const OutputDemand panels32{ElementOrder::amp(AmpOrder::Left), 1, 32};
  // Four heads over 288 columns are 72 columns each. Four partitions cut exactly at those bounds,
  // three cut at 96 and so run across heads, and a single partition passes when its padding is
  // already done in 4 groups.
  const OutputDemand heads4{matrix(64, 16), 4, 1};
  const Case cases[] = {
      {"shards of 48", panels32, {last_axis(2, 48)}, {4, 96}, false},
      {"shards of 64", panels32, {last_axis(2, 64)}, {4, 128}, true},
      {"one shard of 16", panels32, {last_axis(1, 16)}, {4, 16}, false},
      {"one shard of 32", panels32, {last_axis(1, 32)}, {4, 32}, true},
      // Blocks of 16 dealt out: 32, 32 and a short tail of 16 pass; 48, 32, 32 fail on the first shard.
      {"whole panels then a short tail", panels32, {last_axis(3, 16)}, {4, 80}, true},
      {"a short shard before the tail", panels32, {last_axis(3, 16)}, {4, 112}, false},
      {"four column partitions", heads4, {last_axis(4, 1)}, {1, 17, 288}, true},
      {"three column partitions", heads4, {last_axis(3, 1)}, {1, 17, 288}, false},
      {"four padding groups", heads4, {last_axis(1, 16, 4)}, {1, 17, 288}, true},
      {"no tiling of the last axis", heads4, {}, {1, 17, 288}, false},
      // A zero block size cannot deal whole groups (and must not divide by zero).
      {"block size zero", heads4, {last_axis(4, 0)}, {1, 17, 288}, false},
      // block × groups overflows 32 bits: not satisfied rather than wrapped.
      {"block times groups overflows", heads4, {last_axis(4, 0x40000000)}, {1, 17, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A layout without tilings has no front element to ask, so it is placed on one tile.
    const std::uint16_t tiles = c.axes.empty() ? 1 : c.axes.front().partitions;
    // The offered order is chosen to be compatible with the demand of the row, so a mismatch can
    // come only from the tiling.
    const ElementOrder order = c.demand.extent_multiple == 1 ? ElementOrder::amp(AmpOrder::TransposedLeft)
                                                             : ElementOrder::amp(AmpOrder::Left);
    EXPECT_EQ(c.demand.matches(layout_of(order, c.axes, tiles), c.shape), c.matches);
  }
}

// The starting demand has 2 groups, so a result of 4 shows that the factor was multiplied in and
// did not replace the old count.
TEST(OutputDemandTest, ThroughView) {
  const OutputDemand demand{ElementOrder::amp(AmpOrder::Left), 2, 1};
  struct Case {
    const char* name;
    graph::view::AxisFactorView view;
    TensorShape source;
    std::optional<std::uint16_t> groups;
  };
  // In the last row 65536 is divisible by 32768, so divisibility is not what refuses it: 2 × 32768
  // = 65536 is one more than a 16-bit group count can hold.
  const Case cases[] = {
      {"factor one passes even reversed", {0, 2, 1, true}, {1, 16, 32}, 2},
      {"head split doubles", {2, 0, 2, false}, {1, 16, 32}, 4},
      {"split not dividing", {2, 0, 3, false}, {1, 16, 32}, std::nullopt},
      {"reversed", {2, 0, 2, true}, {1, 16, 32}, std::nullopt},
      {"split of another axis", {1, 0, 2, false}, {1, 16, 32}, std::nullopt},
      {"merge into the last two axes", {2, 1, 2, false}, {1, 16, 32}, std::nullopt},
      {"rank one", {0, 0, 2, false}, {32}, std::nullopt},
      {"groups beyond 16 bits", {2, 0, 32768, false}, {1, 16, 65536}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mapped = demand.through_view(c.view, c.source);
    // This has to be an assertion that stops the test, because the comparison below reads the
    // expected groups without checking that they are there.
    ASSERT_EQ(mapped.has_value(), c.groups.has_value());
    if (mapped) {
      EXPECT_EQ(*mapped, (OutputDemand{demand.order, *c.groups, 1}));
    }
  }
}

// The demands go in out of order and one goes in twice, so both the sorting and the duplicate
// check have work to do.
TEST(OutputDemandsTest, ListsStaySortedAndFreeOfDuplicates) {
  OutputDemands demands;
  const graph::ValueId value{3};
  demands.insert(value, OutputDemand{ElementOrder::amp(AmpOrder::Left), 1, 1});
  demands.insert(value, OutputDemand{kRowMajor, 2, 1});
  demands.insert(value, OutputDemand{ElementOrder::amp(AmpOrder::Left), 1, 1});
  demands.insert(value, OutputDemand{kRowMajor, 1, 1});
  // The element order is compared first, with row-major ahead of the AMP orders, and the group
  // count then separates the two row-major demands.
  const std::vector<OutputDemand> expected{
      {kRowMajor, 1, 1}, {kRowMajor, 2, 1}, {ElementOrder::amp(AmpOrder::Left), 1, 1}};
  EXPECT_EQ(std::vector<OutputDemand>(demands.get(value).begin(), demands.get(value).end()), expected);
  EXPECT_TRUE(demands.get(graph::ValueId{4}).empty());
}

// GELU works element by element and keeps its input's shape, so whatever is wanted of its result
// is equally wanted of its input.
TEST(OutputDemandsTest, GeluPassesDemandsAndComputeStopsThem) {
  graph::ComputeGraph graph;
  const auto x = *graph.input("x", graph::GraphInputKind::Host, {2, 128, 64});
  const auto activated = *graph.gelu(x);
  const graph::AttentionOptions options{
      false, graph::AttentionScale{graph::AttentionScale::InverseSqrtQueryWidth{}}};
  const auto attention = *graph.attention(activated, activated, activated, options);
  ASSERT_TRUE(graph.set_outputs(attention).has_value());
  PipelineConfig config(64);
  // With an empty catalogue no operator entry can add demands, which leaves just those that come
  // from the attention's own layouts.
  config.operator_candidates.clear();
  const OutputDemands demands(graph.operations(), graph.shapes(), config);
  // Query, key and value layouts of the attention, once each.
  const std::vector<OutputDemand> expected{
      {kRowMajor, 1, 1}, {matrix(64, 16), 1, 1}, {ElementOrder::amp(AmpOrder::TransposedRight), 1, 1}};
  EXPECT_EQ(std::vector<OutputDemand>(demands.get(activated).begin(), demands.get(activated).end()),
            expected);
  EXPECT_EQ(std::vector<OutputDemand>(demands.get(x).begin(), demands.get(x).end()), expected);
  // Nothing reads the attention's result, and being a graph output does not by itself place a
  // demand.
  EXPECT_TRUE(demands.get(attention).empty());
}

// One value feeds all three inputs, so its list shows one layout per role, in the order query,
// key, value.
TEST(DirectConsumerLayoutsTest, AttentionInputsGetTheirLayouts) {
  graph::ComputeGraph graph;
  const auto q = *graph.input("q", graph::GraphInputKind::Host, {2, 128, 64});
  const graph::AttentionOptions options{
      false, graph::AttentionScale{graph::AttentionScale::InverseSqrtQueryWidth{}}};
  (void)*graph.attention(q, q, q, options);
  const auto layouts = direct_consumer_layouts(graph.operations(), q, {2, 128, 64}, 64);
  ASSERT_EQ(layouts.size(), 3U);
  // The 64 tiles are shared between the 2 heads of the leading axis, which gives 32 tiles each.
  EXPECT_EQ(layouts[0], Layout::attention_output(2, 32));
  EXPECT_EQ(layouts[1], Layout::attention_key(2, 2));
  // The value is read on the same grid as the key and differs in element order alone.
  Layout value = Layout::attention_key(2, 2);
  value.order = matrix(64, 16);
  EXPECT_EQ(layouts[2], value);
  EXPECT_TRUE(direct_consumer_layouts(graph.operations(), q, {128}, 64).empty());
  EXPECT_TRUE(
      direct_consumer_layouts(graph.operations(), q, {128, 128, 64}, 64).empty());  // 0 tiles per head
  // A leading extent of 0 would be the divisor of the tiles per head, so it has to give an empty
  // list instead of a division by zero.
  EXPECT_TRUE(direct_consumer_layouts(graph.operations(), q, {0, 128, 64}, 64).empty());
  EXPECT_TRUE(direct_consumer_layouts(graph.operations(), graph::ValueId{99}, {2, 128, 64}, 64).empty());
}

}  // namespace
}  // namespace zel_codegen::mid::candidates::demand
