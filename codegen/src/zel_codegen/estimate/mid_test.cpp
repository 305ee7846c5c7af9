// The mid-level program estimate: operation prices, storage sharing, lifetimes and memory peaks.
#include "zel_codegen/estimate/mid.hpp"

#include <limits>
#include <memory>
#include <vector>

#include "zel_codegen/estimate/mod.hpp"
#include "zel_codegen/estimate/primitive.hpp"
#include "zel_codegen/estimate/tensor.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::estimate::mid {

using zel_codegen::estimate::memory::MemoryPeaks;
using zel_codegen::estimate::program::ProgramCycles;
using zel_codegen::mid::MidOperation;
using zel_codegen::mid::MidProgram;
using zel_codegen::mid::MidValue;
using zel_codegen::mid::MidValueId;
namespace {

namespace model = ::zel_codegen::mid;
using model::MidOperationKind;
using model::MidRepeat;
using model::layout::AmpOrder;
using model::layout::AxisTiling;
using model::layout::BlockMajorOrder;
using model::layout::ElementOrder;
using model::layout::Layout;
using model::layout::MemoryClass;
using model::layout::Padding;
using model::layout::Precision;
using model::layout::TensorAxis;
using model::layout::TensorFormat;
using model::layout::TensorTiling;
using model::layout::TensorType;
using model::operator_::ConversionPlan;
using model::operator_::ConversionStrategy;
using model::operator_::ReductionStaging;
using model::operator_::TileKernelSpec;
using model::primitive::CoordinateMapping;
using model::primitive::OperandWindow;
using model::primitive::Primitive;
using model::primitive::ProductAxes;

const Precision kF16{Precision::F16{}};
const Precision kF32{Precision::F32{}};

ElementOrder row_major() {
  return ElementOrder{ElementOrder::RowMajor{}};
}
ElementOrder block(bool transposed) {
  return transposed
             ? ElementOrder{ElementOrder::BlockMajor{
                   BlockMajorOrder{BlockMajorOrder::TransposedMatrix{16, 16}}}}
             : ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::Matrix{16, 16}}}};
}

// Rows split over `tiles` tiles (no cut at all for one tile).
Layout rows_layout(std::uint16_t tiles, ElementOrder order = row_major(),
                   MemoryClass memory_class = MemoryClass::Zel21Standard) {
  std::vector<AxisTiling> axes;
  if (tiles > 1) {
    axes.push_back(AxisTiling::simple({.axis = TensorAxis::from_end(2), .partitions = tiles}));
  }
  return Layout{std::move(order), TensorTiling{tiles, 1, std::move(axes)}, memory_class};
}

// A layout that declares more tiles than its tiling uses: it never resolves.
Layout broken_layout() {
  Layout layout = rows_layout(2);
  layout.tiling.tile_count = 3;
  return layout;
}

// The tensor flattened and dealt out element by element over `tiles` tiles.
Layout linear_layout(std::uint16_t tiles) {
  return Layout{
      row_major(),
      TensorTiling{
          tiles, 1, {AxisTiling::simple({.axis = TensorAxis{TensorAxis::Linear{}}, .partitions = tiles})}},
      MemoryClass::Zel21Standard};
}

TensorType type(std::vector<std::uint32_t> shape, Layout layout, Precision precision = kF16) {
  return TensorType{graph::TensorShape(std::move(shape)), TensorFormat{precision, std::move(layout)}};
}

MidValue value(std::uint32_t id, TensorType tensor_type, std::uint16_t tile_offset = 0) {
  return MidValue{MidValueId(id), tile_offset, std::move(tensor_type), graph::ValueId(0), MidValueId(id)};
}

std::vector<MidValueId> ids(std::initializer_list<std::uint32_t> numbers) {
  std::vector<MidValueId> result;
  for (const std::uint32_t n : numbers) result.emplace_back(n);
  return result;
}

MidOperation operation(MidOperationKind kind, std::vector<MidValueId> inputs,
                       std::vector<MidValueId> results) {
  return MidOperation{std::nullopt, std::move(inputs), std::move(results), std::move(kind), 0, 0};
}

MidOperationKind primitive(Primitive primitive) {
  return MidOperationKind{MidOperationKind::Primitive{std::move(primitive)}};
}

MidOperationKind copy_kind(std::optional<graph::view::AxisFactorView> view = std::nullopt) {
  return primitive(Primitive{Primitive::Copy{CoordinateMapping{{}, view}, true}});
}

MidOperationKind sum_kind(std::uint16_t axis, ReductionStaging staging) {
  return primitive(Primitive{Primitive::Sum{axis, staging}});
}

MidOperationKind compute_kind(TileKernelSpec kernel, std::vector<OperandWindow> windows,
                              std::optional<ProductAxes> product = std::nullopt,
                              std::optional<std::size_t> reuse_input = std::nullopt) {
  return primitive(
      Primitive{Primitive::Compute{std::move(kernel), std::move(windows), product, reuse_input}});
}

MidOperationKind convert_kind(const TensorType& from, const TensorType& to, ConversionStrategy strategy) {
  const auto requirement = [](const TensorType& t) {
    return model::operator_::OperandRequirement{t.format, 8, 0, model::operator_::LocalOperandStaging::Direct,
                                                model::operator_::OperandMaterialization::Complete};
  };
  return MidOperationKind{
      MidOperationKind::Convert{ConversionPlan{requirement(from), requirement(to), strategy}}};
}

ReductionStaging complete() {
  return ReductionStaging{ReductionStaging::Complete{}};
}
ReductionStaging streamed() {
  return ReductionStaging{ReductionStaging::Streamed{}};
}
ReductionStaging batched(std::uint16_t count) {
  return ReductionStaging{ReductionStaging::Batched{count}};
}

TileKernelSpec gemm_kernel(Precision multiply, std::uint32_t inner_block, std::uint32_t columns) {
  return TileKernelSpec{TileKernelSpec::Gemm{
      multiply, model::operator_::AccumulationPrecision::F16, model::operator_::GemmKernelMode::Initialize,
      model::operator_::GemmWeightLoad::Standard, inner_block, columns}};
}

// 4 × 1024 half-precision rows over 2 tiles: 4096 bytes per tile.
TensorType split_rows(ElementOrder order = row_major(), Precision precision = kF16) {
  return type({4, 1024}, rows_layout(2, std::move(order)), precision);
}

TEST(OperationCost, SumPricesBatchesOfReceivedPartials) {
  // Five 4096-byte partials of a half-precision result stacked along axis 0.
  const std::vector<MidValue> values{value(0, type({5, 2048}, rows_layout(1))),
                                     value(1, type({2048}, rows_layout(1))),
                                     value(2, type({1, 2048}, rows_layout(1)))};
  struct Case {
    const char* name;
    std::uint32_t input;
    ReductionStaging staging;
    OperationCost cost;
  };
  const Case cases[] = {
      // One batch of 4: 64 fragments; 600 + max(4096, 10240) exchange; 6 × 43 × 19 + 282 summing.
      {"complete", 0, complete(), {16024, 10840, 24576, 0, 2308}},
      // Four batches of 1: 2400 + 10240 exchange, 4 × (6 × 43 × 13 + 282) summing.
      {"streamed", 0, streamed(), {27184, 12640, 12288, 0, 2320}},
      // A full batch of 3 and a partial batch of 1.
      {"batched by 3", 0, batched(3), {19744, 11440, 20480, 0, 2312}},
      // An invalid batch size of 0 sums one partial at a time.
      {"batched by 0", 0, batched(0), {27184, 12640, 12288, 0, 2320}},
      // A single partial: nothing to receive or add.
      {"one partial", 2, complete(), {0, 0, 12288, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(operation_cost(operation(sum_kind(0, c.staging), ids({c.input}), ids({1})), values), c.cost);
  }
}

TEST(OperationCost, SumWithoutItsPartialsIsUnpriceable) {
  const std::vector<MidValue> values{value(0, type({5, 2048}, rows_layout(1))),
                                     value(1, type({2048}, rows_layout(1)))};
  EXPECT_EQ(operation_cost(operation(sum_kind(0, complete()), {}, ids({1})), values), std::nullopt);
  EXPECT_EQ(operation_cost(operation(sum_kind(2, complete()), ids({0}), ids({1})), values), std::nullopt);
  EXPECT_EQ(operation_cost(operation(sum_kind(0, complete()), ids({7}), ids({1})), values), std::nullopt);
}

TEST(OperationCost, CopiesAndConversions) {
  const TensorType rows = split_rows();
  const TensorType whole = type({4, 1024}, rows_layout(1));
  const TensorType single = type({16, 64}, rows_layout(1));
  const auto single_in = [](ElementOrder order, Precision precision = kF16) {
    return type({16, 64}, rows_layout(1, std::move(order)), precision);
  };
  struct Case {
    const char* name;
    MidValue source;
    MidValue result;
    MidOperationKind kind;
    OperationCost cost;
  };
  const Case cases[] = {
      {"plain local copy", value(0, rows), value(1, rows), copy_kind(), {800, 0, 0, 0, 0}},
      // Another tile offset moves every shard: 16 fragments of 256 bytes.
      {"rotated copy", value(0, rows), value(1, rows, 1), copy_kind(), {3960, 3160, 0, 0, 580}},
      // A view always exchanges.
      {"copy through a view",
       value(0, rows),
       value(1, rows),
       copy_kind(graph::view::AxisFactorView(1, 0, 2)),
       {3960, 3160, 0, 0, 580}},
      {"local conversion between distributions",
       value(0, rows),
       value(1, whole),
       convert_kind(rows, whole, ConversionStrategy::LocalKernel),
       {1312, 0, 0, 0, 0}},
      {"precision conversion in place",
       value(0, rows),
       value(1, split_rows(row_major(), kF32)),
       convert_kind(rows, split_rows(row_major(), kF32), ConversionStrategy::DirectRetile),
       {1547, 0, 0, 0, 0}},
      {"packing into the left operand order",
       value(0, single),
       value(1, single_in(ElementOrder::amp(AmpOrder::Left))),
       copy_kind(),
       {1579, 0, 2048, 0, 0}},
      {"unpacking into row-major",
       value(0, single_in(ElementOrder::amp(AmpOrder::Left))),
       value(1, single),
       copy_kind(),
       {10784, 0, 2048, 0, 0}},
      {"same orientation needs no packing",
       value(0, single_in(block(true))),
       value(1, single_in(ElementOrder::amp(AmpOrder::Left))),
       copy_kind(),
       {544, 0, 0, 0, 0}},
      {"the output order always packs",
       value(0, single_in(ElementOrder::amp(AmpOrder::Left))),
       value(1, single_in(ElementOrder::amp(AmpOrder::Output))),
       copy_kind(),
       {10795, 0, 2048, 0, 0}},
      // Retiling into a flattened layout moves data in the left operand's 32-byte panels: 128 fragments.
      {"flattening a left operand",
       value(0, split_rows(ElementOrder::amp(AmpOrder::Left))),
       value(1, type({4, 1024}, linear_layout(4))),
       copy_kind(),
       {31864, 21080, 2048, 0, 4612}},
      {"single precision always packs",
       value(0, single_in(block(true), kF32)),
       value(1, single_in(ElementOrder::amp(AmpOrder::Left), kF32)),
       copy_kind(),
       {1835, 0, 4096, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<MidValue> values{c.source, c.result};
    EXPECT_EQ(operation_cost(operation(c.kind, ids({0}), ids({1})), values), c.cost);
  }
  const std::vector<MidValue> values{value(0, rows), value(1, rows)};
  EXPECT_EQ(operation_cost(operation(copy_kind(), {}, ids({1})), values), std::nullopt);
  EXPECT_EQ(operation_cost(
                operation(convert_kind(rows, rows, ConversionStrategy::DirectRetile), {}, ids({1})), values),
            std::nullopt);
}

TEST(OperationCost, ComputePricesWindowsAndGemmBlocks) {
  const std::vector<MidValue> values{
      value(0, type({16, 128}, rows_layout(1, ElementOrder::amp(AmpOrder::Left)))),
      value(1, type({128, 64}, rows_layout(1, block(false)))), value(2, type({16, 64}, rows_layout(1))),
      value(3, type({8, 64}, rows_layout(1)))};
  const ProductAxes axes{TensorAxis::from_end(1), TensorAxis::from_end(2), TensorAxis::from_end(1),
                         std::nullopt, std::nullopt};
  const std::vector<OperandWindow> whole(2);

  // The kernel is priced for one 64-deep block and run twice: 2 × (4 × (1063 + 256) + 294).
  const auto gemm = operation(compute_kind(gemm_kernel(kF16, 64, 64), whole, axes), ids({0, 1}), ids({2}));
  EXPECT_EQ(operation_cost(gemm, values), (OperationCost{11140, 0, 0, 0, 0}));
  // A product needs both operands, and blocks of 0 cannot be priced.
  EXPECT_EQ(operation_cost(
                operation(compute_kind(gemm_kernel(kF16, 64, 64), whole, axes), ids({0}), ids({2})), values),
            std::nullopt);
  EXPECT_EQ(
      operation_cost(operation(compute_kind(gemm_kernel(kF16, 0, 64), whole, axes), ids({0, 1}), ids({2})),
                     values),
      std::nullopt);

  // A window narrows the operand the kernel reads: 10 × 8 × 16 + 11.
  const OperandWindow narrow{{{1, 0, 16}}};
  const TileKernelSpec moments{TileKernelSpec::LayerNormMoments{}};
  EXPECT_EQ(operation_cost(operation(compute_kind(moments, {narrow}), ids({3}), ids({3})), values),
            (OperationCost{1291, 0, 0, 0, 0}));
  const OperandWindow backwards{{{1, 16, 0}}};
  EXPECT_EQ(operation_cost(operation(compute_kind(moments, {backwards}), ids({3}), ids({3})), values),
            std::nullopt);
  const OperandWindow missing_axis{{{2, 0, 16}}};
  EXPECT_EQ(operation_cost(operation(compute_kind(moments, {missing_axis}), ids({3}), ids({3})), values),
            std::nullopt);
}

TEST(OperationCost, RepeatsCostNothingAndUnresolvedOperationsCannotBePriced) {
  const std::vector<MidValue> values{value(0, split_rows()), value(1, split_rows())};
  const MidOperation repeat =
      operation(MidOperationKind{MidOperationKind::Repeat{MidRepeat{3, 1, 0, {}, {}}}}, ids({0}), ids({1}));
  EXPECT_EQ(operation_cost(repeat, values), OperationCost{});
  EXPECT_EQ(operation_cost(operation(copy_kind(), ids({0}), {}), values), std::nullopt);
  const model::catalogue::ConcreteOperatorCandidate add = model::catalogue::pointwise_operator_candidate<1>(
      model::operator_::MidOperator{model::operator_::MidOperator::Gelu{}}, {split_rows().format},
      split_rows().format);
  const MidOperation unresolved = operation(
      MidOperationKind{MidOperationKind::Operator{add.plan, {std::nullopt}, nullptr}}, ids({0}), ids({1}));
  EXPECT_EQ(operation_cost(unresolved, values), std::nullopt);
}

TEST(LocalTensor, LargestShardPerAxis) {
  // 5 rows over 2 tiles: shards of 3 and 2 rows.
  EXPECT_EQ(local_tensor(value(0, type({5, 16}, rows_layout(2))))->shape, (graph::TensorShape{3, 16}));
  EXPECT_EQ(local_tensor(value(0, type({5, 16}, linear_layout(4))))->shape, (graph::TensorShape{20}));
  EXPECT_EQ(local_tensor(value(0, type({5, 16}, broken_layout()))), std::nullopt);
}

MidProgram program(std::vector<MidValue> values, std::vector<MidOperation> operations,
                   std::vector<MidValueId> inputs, std::vector<MidValueId> outputs) {
  MidProgram result;
  result.tile_count = 2;
  for (const MidValueId id : inputs) {
    result.inputs.push_back(model::MidInput{"input", graph::GraphInputKind::Host, id});
  }
  result.values = std::move(values);
  result.operations = std::move(operations);
  result.outputs = std::move(outputs);
  return result;
}

TEST(TensorMemory, ShardBytesGoToTheTensorsMemoryClass) {
  EXPECT_EQ(memory::tensor_memory(split_rows()), (std::pair<std::uint64_t, std::uint64_t>{4096, 0}));
  EXPECT_EQ(
      memory::tensor_memory(type({4, 1024}, rows_layout(2, row_major(), MemoryClass::Zel21Interleaved))),
      (std::pair<std::uint64_t, std::uint64_t>{0, 4096}));
  EXPECT_EQ(tensor::maximum_shard_bytes(type({4, 1024}, broken_layout())),
            std::numeric_limits<std::uint64_t>::max());
}

// The memo tables' hash of a type reads every field: types that differ in any one field hash apart, and a
// copy hashes alike.
TEST(TypeHash, EveryFieldTellsTypesApart) {
  const TensorType base = split_rows();
  std::vector<TensorType> variants{base, type({4, 1024}, rows_layout(1))};
  const auto vary = [&](const auto& change) {
    TensorType varied = base;
    change(varied);
    variants.push_back(std::move(varied));
  };
  const auto vary_axis = [&](const auto& change) {
    vary([&](TensorType& t) { change(t.format.layout.tiling.axes[0]); });
  };
  vary([](TensorType& t) { t.shape.dims[1] = 2048; });
  vary([](TensorType& t) { t.shape = graph::TensorShape{1, 4, 1024}; });
  vary([](TensorType& t) { t.format.precision = kF32; });
  vary([](TensorType& t) { t.format.precision = Precision{Precision::F8F143{0}}; });
  vary([](TensorType& t) { t.format.precision = Precision{Precision::F8F143{1}}; });
  vary([](TensorType& t) { t.format.layout.order = block(false); });
  vary([](TensorType& t) { t.format.layout.order = block(true); });
  vary([](TensorType& t) {
    t.format.layout.order =
        ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::Matrix{16, 32}}}};
  });
  vary([](TensorType& t) { t.format.layout.order = ElementOrder::amp(AmpOrder::Left); });
  vary([](TensorType& t) { t.format.layout.order = ElementOrder::amp(AmpOrder::Output); });
  vary([](TensorType& t) { t.format.layout.memory_class = MemoryClass::Zel21Interleaved; });
  vary([](TensorType& t) { t.format.layout.tiling.tile_count = 4; });
  vary([](TensorType& t) { t.format.layout.tiling.replicas = 2; });
  vary_axis([](AxisTiling& a) { a.axis = TensorAxis::from_end(1); });
  vary_axis([](AxisTiling& a) { a.axis = TensorAxis::from_start(0); });
  vary_axis([](AxisTiling& a) { a.axis = TensorAxis{TensorAxis::Linear{}}; });
  vary_axis([](AxisTiling& a) { a.partitions = 4; });
  vary_axis([](AxisTiling& a) { a.padding_groups = 2; });
  vary_axis([](AxisTiling& a) { a.block_size = 2; });
  vary_axis([](AxisTiling& a) { a.padding_multiple = 2; });
  vary_axis([](AxisTiling& a) { a.shard_padding_multiple = 2; });
  vary_axis([](AxisTiling& a) { a.padding = Padding::Zero; });
  vary_axis([](AxisTiling& a) { a.tile_stride = 0; });
  vary_axis([](AxisTiling& a) { a.tile_stride = 1; });
  vary([](TensorType& t) { t.format.layout.tiling.axes.push_back(t.format.layout.tiling.axes[0]); });

  const tensor::TypeHash hash;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const TensorType copy = variants[i];
    EXPECT_EQ(hash(copy), hash(variants[i])) << i;
    for (std::size_t j = 0; j < i; ++j) {
      ASSERT_NE(variants[i], variants[j]) << i << " " << j;
      EXPECT_NE(hash(variants[i]), hash(variants[j])) << i << " " << j;
    }
  }
}

TEST(Analyze, EmptyProgramCostsNothing) {
  EXPECT_EQ(analyze(MidProgram{}, {}), (std::pair{ProgramCycles{}, MemoryPeaks{}}));
  EXPECT_EQ(analyze_mid(program({value(0, split_rows())}, {}, ids({0}), ids({0})), {}),
            (std::pair{ProgramCycles{}, MemoryPeaks{}}));
}

TEST(Analyze, RepeatBodiesCountPerIterationAndTheirRowsOnce) {
  // v0 → repeat(count 3, carried) { v1 → copy → v2 (another tile offset) } → v3.
  MidRepeat loop{
      3, 1, 0, {}, model::MidRegion{ids({1}), {operation(copy_kind(), ids({1}), ids({2}))}, ids({2}), 0, {}}};
  const MidProgram looped = program(
      {value(0, split_rows()), value(1, split_rows()), value(2, split_rows(), 1), value(3, split_rows())},
      {operation(MidOperationKind{MidOperationKind::Repeat{std::move(loop)}}, ids({0}), ids({3}))}, ids({0}),
      ids({3}));
  const auto estimate = analyze(looped, {});
  ASSERT_TRUE(estimate.has_value());
  EXPECT_EQ(estimate->first, (ProgramCycles{3 * 3960, 3 * 3160}));
  // The carried value, its argument and the result share one storage set; the body's result is a second one.
  EXPECT_EQ(estimate->second, (MemoryPeaks{8192 + 580, 0, 8192 + 580, 580, 4096}));
}

TEST(Analyze, IteratedArgumentsShareTheirFirstValuesStorage) {
  // repeat(count 2) over carried v0 and the sequence [v1, v2]: body arguments v3 (carried) and v4 (iterated),
  // v3 + v4 → v5, yielding v5; result v6.
  // The iterated values are twice as large as the others.
  std::vector<MidValue> values;
  for (std::uint32_t id = 0; id < 7; ++id) {
    const bool iterated = id == 1 || id == 2 || id == 4;
    values.push_back(value(id, iterated ? type({8, 1024}, rows_layout(2)) : split_rows()));
  }
  MidRepeat loop{
      2,
      1,
      0,
      {ids({1, 2})},
      model::MidRegion{
          ids({3, 4}),
          {operation(compute_kind(TileKernelSpec{TileKernelSpec::Add{}}, std::vector<OperandWindow>(2)),
                     ids({3, 4}), ids({5}))},
          ids({5}),
          0,
          {}}};
  const MidProgram looped =
      program(std::move(values),
              {operation(MidOperationKind{MidOperationKind::Repeat{std::move(loop)}}, ids({0}), ids({6}))},
              ids({0, 1, 2}), ids({6}));
  const auto estimate = analyze(looped, {});
  ASSERT_TRUE(estimate.has_value());
  EXPECT_EQ(estimate->first, (ProgramCycles{2 * (3 * 2048 + 11), 0}));
  // Sets {v0, v3, v6}, {v1, v4}, {v2} and {v5} are alive together during the body.
  EXPECT_EQ(estimate->second.standard, 4096u + 8192 + 8192 + 4096);
}

// repeat(count 3) over carried v0 and the sequence [v1, v2, v3]: body arguments v4 (carried) and v5
// (iterated), v4 + v5 → v6, yielding v6; result v7. Every value is 64 KiB on one tile.
MidProgram sequence_loop(std::vector<MidValueId> outputs) {
  std::vector<MidValue> values;
  for (std::uint32_t id = 0; id < 8; ++id) values.push_back(value(id, type({32, 1024}, rows_layout(1))));
  MidRepeat loop{
      3,
      1,
      0,
      {ids({1, 2, 3})},
      model::MidRegion{
          ids({4, 5}),
          {operation(compute_kind(TileKernelSpec{TileKernelSpec::Add{}}, std::vector<OperandWindow>(2)),
                     ids({4, 5}), ids({6}))},
          ids({6}),
          0,
          {}}};
  return program(std::move(values),
                 {operation(MidOperationKind{MidOperationKind::Repeat{std::move(loop)}}, ids({0}), ids({7}))},
                 ids({0, 1, 2, 3}), std::move(outputs));
}

TEST(Analyze, AnIteratedSequenceTakesTheDataWindowsAsOneAllocation) {
  const MidProgram looped = sequence_loop(ids({7}));
  std::uint64_t demand = 0;
  const auto estimate = analyze(looped, {}, &demand);
  ASSERT_TRUE(estimate.has_value());
  // Five sets of 64 KiB are alive during the body: {v0, v4, v7}, v6 and the sequence's three. Placement lays
  // the sequence out as one allocation of three blocks, larger than the standard data window, so all of it
  // goes to interleaved memory; the window holds the other two sets (counted one by one, the window would
  // hold two of the sequence's values and move only what it cannot hold of the five).
  EXPECT_EQ(estimate->second.standard, 5u * 65536);
  EXPECT_EQ(demand, 3u * 65536);
}

// The sequence's values are alive to the end of this program either way: kept observable after it, any of
// them (the first, whose set leads the allocation, or a later one) changes neither the peaks nor the data
// windows, where the sequence stays one allocation counted once.
TEST(Analyze, ValuesAliveToTheEndCountOnceAtEveryOperation) {
  std::uint64_t expected_demand = 0;
  const auto expected = analyze(sequence_loop(ids({7})), {}, &expected_demand);
  ASSERT_TRUE(expected.has_value());
  for (const std::vector<MidValueId>& outputs :
       {ids({7, 1}), ids({7, 3}), ids({3, 2, 7, 1}), ids({0, 7, 6, 2})}) {
    SCOPED_TRACE(outputs.size());
    std::uint64_t demand = 0;
    std::vector<model::PeakValue> largest;
    EXPECT_EQ(analyze(sequence_loop(outputs), {}, &demand, &largest), expected);
    EXPECT_EQ(demand, expected_demand);
    EXPECT_EQ(largest.size(), 5u);
  }
}

// x = v0 and the parameters v1, v2, v3 (16 KiB each) are inputs, alive from the first operation to their
// reader: v4 = v0 + v1, v5 = v4 + v2, v6 = v5 + v3. The later results are held four and eight times, so
// the last operation makes the peak, where only v3, v5 and v6 are alive: every value read before has left.
TEST(Analyze, ValuesReadEarlierLeaveThePeaksOfLaterOperations) {
  const TileKernelSpec add{TileKernelSpec::Add{}};
  std::vector<MidValue> values;
  for (std::uint32_t id = 0; id < 7; ++id) values.push_back(value(id, type({8, 1024}, rows_layout(1))));
  std::vector<MidOperation> operations;
  for (std::uint32_t k = 0; k < 3; ++k) {
    operations.push_back(operation(compute_kind(add, std::vector<OperandWindow>(2)),
                                   ids({k == 0 ? 0 : k + 3, k + 1}), ids({k + 4})));
  }
  const MidProgram chain = program(std::move(values), std::move(operations), ids({0, 1, 2, 3}), ids({6}));
  const StorageMultipliers copies{{MidValueId(5), 4}, {MidValueId(6), 8}};
  std::uint64_t demand = 0;
  std::vector<model::PeakValue> largest;
  const auto estimate = analyze(chain, copies, &demand, &largest);
  ASSERT_TRUE(estimate.has_value());
  constexpr std::uint64_t kValue = 16384;
  // 16 + 64 + 128 KiB, of which the standard data window holds 162080 bytes.
  EXPECT_EQ(estimate->second, (MemoryPeaks{13 * kValue, 0, 13 * kValue, 0, 8 * kValue}));
  EXPECT_EQ(demand, 13 * kValue - 162080);
  const Layout one_tile = rows_layout(1);
  EXPECT_EQ(largest,
            (std::vector<model::PeakValue>{{graph::ValueId(0), MidValueId(6), 8 * kValue, 8, one_tile},
                                           {graph::ValueId(0), MidValueId(5), 4 * kValue, 4, one_tile},
                                           {graph::ValueId(0), MidValueId(3), kValue, 1, one_tile}}));
}

TEST(Analyze, InPlaceResultsShareTheirInputsStorage) {
  const TileKernelSpec add{TileKernelSpec::Add{}};
  const auto peaks = [&](std::optional<std::size_t> reuse) {
    const MidProgram sum =
        program({value(0, split_rows()), value(1, split_rows()), value(2, split_rows())},
                {operation(compute_kind(add, std::vector<OperandWindow>(2), std::nullopt, reuse), ids({0, 1}),
                           ids({2}))},
                ids({0, 1}), ids({2}));
    const auto estimate = analyze(sum, {});
    EXPECT_TRUE(estimate.has_value());
    EXPECT_EQ(estimate->first.total, 3u * 2048 + 11);
    return estimate->second.standard;
  };
  EXPECT_EQ(peaks(std::nullopt), 3u * 4096);
  EXPECT_EQ(peaks(0), 2u * 4096);
}

TEST(Analyze, GemmOperandsAndResultsTakeWholeMemoryElements) {
  struct Case {
    const char* name;
    std::uint32_t left_rows;
    std::uint64_t left_bytes;
  };
  // A 20000-byte result counts two 16 KiB elements; the left input counts 16 bytes more, then whole elements.
  for (const Case& c :
       {Case{"small left input", 10, 16384}, Case{"left input of exactly one element", 128, 32768}}) {
    SCOPED_TRACE(c.name);
    const MidProgram gemm =
        program({value(0, type({c.left_rows, 64}, rows_layout(1))),
                 value(1, type({64, 1000}, rows_layout(1))), value(2, type({10, 1000}, rows_layout(1)))},
                {operation(compute_kind(gemm_kernel(kF16, 64, 64), std::vector<OperandWindow>(2)),
                           ids({0, 1}), ids({2}))},
                ids({0, 1}), ids({2}));
    const auto estimate = analyze(gemm, {});
    ASSERT_TRUE(estimate.has_value());
    EXPECT_EQ(estimate->second.standard, c.left_bytes + 128000 + 32768);
    EXPECT_EQ(estimate->second.maximum_standard_allocation, 128000u);
  }
}

TEST(Analyze, UnusedInputsDieAfterTheFirstOperationAndOutputsLive) {
  // v0 is never read; v1 → v2 → v3 by copies; v3 is much larger than the rest.
  const TensorType large = type({8, 4096}, rows_layout(2));
  const MidProgram chain =
      program({value(0, type({8, 1024}, rows_layout(2))), value(1, split_rows()), value(2, split_rows()),
               value(3, large)},
              {operation(copy_kind(), ids({1}), ids({2})), operation(copy_kind(), ids({2}), ids({3}))},
              ids({0, 1}), ids({3}));
  const auto estimate = analyze(chain, {});
  ASSERT_TRUE(estimate.has_value());
  // First operation: v0 8192 + v1 4096 + v2 4096; second: v2 4096 + v3 32768, without v0 or v1.
  EXPECT_GT(estimate->second.exchange_rows, 0u);
  EXPECT_EQ(estimate->second.standard - estimate->second.exchange_rows, 4096u + 32768);
  EXPECT_EQ(estimate->second.maximum_standard_allocation, 32768u);
}

TEST(Analyze, MultipliersAndMemoryClasses) {
  const TensorType interleaved = type({4, 1024}, rows_layout(2, row_major(), MemoryClass::Zel21Interleaved));
  const MidProgram copy = program({value(0, split_rows()), value(1, interleaved)},
                                  {operation(copy_kind(), ids({0}), ids({1}))}, ids({0}), ids({1}));
  const auto plain = analyze(copy, {});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->second, (MemoryPeaks{4096, 4096, 8192, 0, 4096}));
  std::vector<model::PeakValue> largest;
  const auto doubled = analyze(copy, {{MidValueId(1), 2}}, nullptr, &largest);
  ASSERT_TRUE(doubled.has_value());
  EXPECT_EQ(doubled->second, (MemoryPeaks{4096, 8192, 12288, 0, 4096}));
  // The allocations that make the peak, largest first, each with its copies and layout.
  EXPECT_EQ(largest, (std::vector<model::PeakValue>{
                         {graph::ValueId(0), MidValueId(1), 8192, 2, interleaved.format.layout},
                         {graph::ValueId(0), MidValueId(0), 4096, 1, split_rows().format.layout}}));
}

// A planning run's memo keeps the layouts each thread resolved for later estimates, and drops them once they
// are many: an estimate is the same with or without it, whatever the thread priced before, also when one
// program holds more types than are kept, and when the same value ids hold other types (two or three taking
// turns, more than a position remembers).
TEST(Analyze, EstimatesDoNotDependOnWhatTheThreadPricedBefore) {
  const std::vector<MidValue> pair{value(0, split_rows()), value(1, split_rows())};
  const MidProgram copy = program(pair, {operation(copy_kind(), ids({0}), ids({1}))}, ids({0}), ids({1}));
  // The same copy beside values of as many distinct types, which no operation touches: they never count.
  std::vector<MidValue> crowded = pair;
  for (std::uint32_t id = 2; id < 12'000; ++id)
    crowded.push_back(value(id, type({4, 1024 + 16 * id}, rows_layout(2))));
  const MidProgram crowd = program(crowded, {operation(copy_kind(), ids({0}), ids({1}))}, ids({0}), ids({1}));
  const TensorType wider = type({4, 4096}, rows_layout(2));
  const MidProgram wide = program({value(0, wider), value(1, wider)},
                                  {operation(copy_kind(), ids({0}), ids({1}))}, ids({0}), ids({1}));

  const auto expected = analyze(copy, {});
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(expected->second.standard - expected->second.exchange_rows, 2u * 4096);
  const auto expected_wide = analyze(wide, {});
  ASSERT_TRUE(expected_wide.has_value());
  ASSERT_NE(expected_wide, expected);

  const TensorType narrower = type({4, 256}, rows_layout(2));
  const MidProgram narrow = program({value(0, narrower), value(1, narrower)},
                                    {operation(copy_kind(), ids({0}), ids({1}))}, ids({0}), ids({1}));
  const auto expected_narrow = analyze(narrow, {});
  ASSERT_TRUE(expected_narrow.has_value());
  ASSERT_NE(expected_narrow, expected);
  ASSERT_NE(expected_narrow, expected_wide);

  const auto expected_of = [&](const MidProgram* priced) {
    return priced == &wide ? expected_wide : priced == &narrow ? expected_narrow : expected;
  };
  FactsMemos memos;
  for (const MidProgram* priced : {&crowd, &copy, &wide, &crowd, &copy, &wide, &copy, &wide, &narrow, &copy,
                                   &narrow, &wide, &copy, &narrow, &narrow, &wide})
    EXPECT_EQ(analyze(*priced, {}, nullptr, nullptr, &memos), expected_of(priced));
}

// A planning run sizes the operands of every plan it applies from its memo: the sizes are the resolved ones,
// also for a type that does not resolve, and for a type an estimate resolved first.
TEST(FactsMemos, ShardBytesAreTheResolvedOnes) {
  const std::vector<TensorType> types{
      split_rows(), type({4, 1024}, broken_layout()), type({3, 1000}, linear_layout(7), kF32),
      type({4, 1024}, rows_layout(2, row_major(), MemoryClass::Zel21Interleaved)),
      type({4, 1024}, rows_layout(1))};
  FactsMemos memos;
  const MidProgram copy = program({value(0, types.back()), value(1, split_rows())},
                                  {operation(copy_kind(), ids({0}), ids({1}))}, ids({0}), ids({1}));
  ASSERT_TRUE(analyze(copy, {}, nullptr, nullptr, &memos).has_value());
  for (int round = 0; round < 2; ++round) {
    for (std::size_t index = 0; index < types.size(); ++index) {
      SCOPED_TRACE(index);
      EXPECT_EQ(memos.shard_bytes(types[index]), tensor::maximum_shard_bytes(types[index]));
    }
  }
  EXPECT_EQ(memos.shard_bytes(types[1]), std::numeric_limits<std::uint64_t>::max());
}

TEST(Analyze, UnpriceableProgramsHaveNoEstimate) {
  const auto values = std::vector<MidValue>{value(0, split_rows()), value(1, split_rows())};
  EXPECT_EQ(analyze(program(values, {operation(copy_kind(), ids({0}), {})}, ids({0}), {}), {}), std::nullopt);
  // An iterated input sequence without values.
  MidRepeat loop{2, 0, 0, {{}}, model::MidRegion{ids({1}), {}, {}, 0, {}}};
  EXPECT_EQ(analyze(program(values,
                            {operation(MidOperationKind{MidOperationKind::Repeat{std::move(loop)}}, {}, {})},
                            ids({0}), {}),
                    {}),
            std::nullopt);
  // A value whose size overflows once its GEMM tail is added.
  const TensorType unresolvable = type({5, 16}, broken_layout());
  const MidProgram gemm =
      program({value(0, unresolvable), value(1, split_rows()), value(2, split_rows())},
              {operation(compute_kind(gemm_kernel(kF16, 64, 64), std::vector<OperandWindow>(2)), ids({0, 1}),
                         ids({2}))},
              ids({0, 1}), ids({2}));
  EXPECT_EQ(analyze(gemm, {}), std::nullopt);
}

TEST(Analyze, MalformedProgramsHaveNoEstimateInsteadOfReadingOutOfRange) {
  const auto values = std::vector<MidValue>{value(0, split_rows()), value(1, split_rows())};
  const TileKernelSpec add{TileKernelSpec::Add{}};
  struct Case {
    const char* name;
    MidProgram program;
  };
  const Case cases[] = {
      {"operation input outside the table",
       program(values, {operation(copy_kind(), ids({5}), ids({1}))}, ids({0}), {})},
      {"operation result outside the table",
       program(values, {operation(copy_kind(), ids({0}), ids({5}))}, ids({0}), {})},
      {"program output outside the table",
       program(values, {operation(copy_kind(), ids({0}), ids({1}))}, ids({0}), ids({9}))},
      {"program input outside the table", program(values, {}, ids({9}), {})},
      {"reused input beyond the inputs",
       program(values, {operation(compute_kind(add, {}, std::nullopt, 3), ids({0}), ids({1}))}, ids({0}),
               {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analyze(c.program, {}), std::nullopt);
  }
}

}  // namespace
}  // namespace zel_codegen::estimate::mid
