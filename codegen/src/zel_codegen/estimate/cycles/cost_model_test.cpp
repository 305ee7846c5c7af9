/*
 * Checks the prices of the cost model and the behaviour of the memoising wrapper around it: what
 * is cached, under which key, how totals are scaled and what threads share. Counting models take
 * the place of the real one; their counters sit behind shared pointers, so the copy inside the
 * wrapper and the original in the test report to the same numbers. The threaded tests join their
 * threads before they read results. The key tests build a table of keys that differ in one detail
 * at a time and compare encoded bytes with field-by-field equality.
 */
#include "zel_codegen/estimate/cycles/cost_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zel_codegen/mid/implementation/test_support.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::estimate::cycles {

using zel_codegen::mid::MidProgram;
using zel_codegen::mid::layout::Layout;
using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::TensorTiling;
using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::ConversionStrategy;
using zel_codegen::mid::operator_::OperatorPlan;
namespace {

using namespace ::zel_codegen::mid::implementation::test_support;
// The estimate stage has a namespace of the same name.
using ::zel_codegen::mid::implementation::test_support::tensor;
using ::zel_codegen::mid::operator_::DeferredOutputPlan;
using ::zel_codegen::mid::operator_::MidOperator;
using ::zel_codegen::mid::operator_::TileKernelSpec;

// The price of a conversion that cannot be done: both the total and the exchange part carry the
// sentinel. Through the memoised model the total may differ, because it is scaled there.
constexpr RearrangementCost kUnpriceable{zel_platform::UNPRICEABLE_CYCLES, zel_platform::UNPRICEABLE_CYCLES};

// [64, 64] half-precision rows over 4 tiles: 16 rows, 2048 bytes per shard.
const TensorType kRows = tensor({64, 64}, 4, {cut(end(2), 4)});

// Without axes nothing is partitioned, so layout_of(row_major(), 1) puts the whole tensor on one
// tile.
Layout layout_of(ElementOrder order, std::uint16_t tiles, std::vector<AxisTiling> axes = {}) {
  return Layout{std::move(order), TensorTiling{tiles, 1, std::move(axes)}, MemoryClass::Zel21Standard};
}

// The plan requires its single operand and its output in the same type. Callers may still pass
// other types next to it, which is how the key tests vary the plan and the types separately.
OperatorPlan gelu_plan(const TensorType& type) {
  return plan(MidOperator{MidOperator::Gelu{}},
              OperatorDispatch{OperatorDispatch::Pointwise{TileKernelSpec{TileKernelSpec::Gelu{}}}},
              {requirement(type)}, requirement(type));
}

// A model with fixed rearrangement prices that counts (and slows down) its computations.
struct CountingModel : CostModelDefaults {
  // Set this before wrapping the model, as the scaling test does, so that the wrapper starts out
  // with the intended price.
  RearrangementCost price{1000, 100};
  // Shared, so that copies of the model add to one count, and atomic, because the threaded tests
  // increment it concurrently.
  std::shared_ptr<std::atomic<int>> rearrangements = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> implementations = std::make_shared<std::atomic<int>>(0);

  // Counts attempts rather than successes: the increment comes before the build, so a request that
  // ends in null is counted too.
  [[nodiscard]] std::shared_ptr<const MidProgram> implementation(const OperatorPlan& plan,
                                                                 std::span<const TensorType> inputs,
                                                                 const TensorType& output) const {
    ++*implementations;
    return CostModelDefaults::implementation(plan, inputs, output);
  }
  [[nodiscard]] RearrangementCost rearrangement_cost(const graph::TensorShape&, const Precision&,
                                                     ConversionStrategy, const Layout&, const Layout&) const {
    ++*rearrangements;
    // Keeps the first computation running long enough for the other threads to ask for the same
    // key meanwhile. Without the pause a duplicate computation could go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return price;
  }
  // This price and the plan price below are arbitrary constants, so a test can tell that a value
  // came from the inner model.
  [[nodiscard]] std::uint64_t cast_cycles(const TensorType&, const Precision&) const { return 7; }
  [[nodiscard]] std::uint64_t plan_cycles(const OperatorPlan&, const MidProgram&) const { return 42; }
};
static_assert(CostModel<CountingModel>);
// The wrapper must itself satisfy the concept, so that it can be used wherever a cost model is
// expected.
static_assert(CostModel<MemoizedCostModel<CountingModel>>);

TEST(Zel21CostModel, RearrangementPrices) {
  const Zel21CostModel model;
  const Layout rows = kRows.format.layout;
  const Layout blocks = layout_of(matrix(16, 16), 4, {cut(end(2), 4)});
  const Layout other_blocks = layout_of(matrix(32, 16), 4, {cut(end(2), 4)});
  // This strategy has no price between two different block orders, whereas from row-major to
  // blocks, as below, it has one.
  EXPECT_EQ(model.rearrangement_cost(kRows.shape, kF16, ConversionStrategy::StageLogicalThenTransform, blocks,
                                     other_blocks),
            kUnpriceable);
  const RearrangementCost staged = model.rearrangement_cost(
      kRows.shape, kF16, ConversionStrategy::StageLogicalThenTransform, rows, blocks);
  // Only the existence of a price is checked here, not its value.
  EXPECT_LT(staged.total, zel_platform::UNPRICEABLE_CYCLES);
  // Five partitions of a four-tile layout do not resolve.
  EXPECT_EQ(model.rearrangement_cost(kRows.shape, kF16, ConversionStrategy::DirectRetile, rows,
                                     layout_of(row_major(), 4, {cut(end(2), 5)})),
            kUnpriceable);
  // Re-laying disjoint shards onto themselves: one local piece per tile, no exchange.
  EXPECT_EQ(model.rearrangement_cost(kRows.shape, kF16, ConversionStrategy::DirectRetile, rows, rows),
            (RearrangementCost{2048 / 8 + 288, 0}));
  // The local kernel is charged for the shard's 2048 bytes twice: 4096 / 8 + 288 = 800 cycles,
  // against 2048 / 8 + 288 = 544 for the direct retile above. Neither exchanges anything.
  EXPECT_EQ(model.rearrangement_cost(kRows.shape, kF16, ConversionStrategy::LocalKernel, rows, rows),
            (RearrangementCost{2 * 2048 / 8 + 288, 0}));
  // Gathering the rows onto one tile exchanges three shards.
  const RearrangementCost gather = model.rearrangement_cost(
      kRows.shape, kF16, ConversionStrategy::DirectRetile, rows, layout_of(row_major(), 1));
  // The tensor has 64 × 64 × 2 = 8192 bytes, 2048 on each of four tiles. Three of those shards
  // have to travel: 3 × 2048 / 4 + 600 = 2136 cycles.
  EXPECT_EQ(gather.exchange, 3 * 2048 / 4 + 600U);
  // The total contains the exchange and adds local work to it, so it must be strictly larger.
  EXPECT_GT(gather.total, gather.exchange);
}

// A cast from half precision to half precision still has a price above zero, so callers must not
// take an unchanged precision to be free.
TEST(Zel21CostModel, CastsArePricedEvenWithinOnePrecision) {
  const Zel21CostModel model;
  EXPECT_GT(model.cast_cycles(kRows, kF16), 0U);
  EXPECT_NE(model.cast_cycles(kRows, kF32), 0U);
  const MemoizedCostModel memoized(model, 4);
  EXPECT_EQ(memoized.cast_cycles(kRows, kF32), model.cast_cycles(kRows, kF32));
}

// The total is multiplied by the run's tile count over the larger of the two layouts' tile counts,
// while the exchange part passes through unchanged. From 64 to 16 tiles in a run of 1472 that
// gives 1000 × 1472 / 64 = 23000.
TEST(MemoizedCostModel, ScalesRearrangementTotalsToTheRunsTileCount) {
  CountingModel inner;
  struct Case {
    const char* name;
    RearrangementCost inner_price;
    std::uint16_t from_tiles;
    std::uint16_t to_tiles;
    RearrangementCost expected;
  };
  // A layout pair without tiles counts as one tile, so 10 becomes 10 × 1472 = 14720 instead of
  // dividing by zero. The unpriceable total goes to the largest 64-bit value rather than wrapping
  // round to something that looks cheap.
  const std::array cases{
      Case{"full width", {1000, 100}, 1472, 1472, {1000, 100}},
      Case{"64 tiles", {1000, 100}, 64, 16, {23000, 100}},
      Case{"rounded up", {1000, 100}, 1000, 1, {1472, 100}},
      Case{"unpriceable saturates", kUnpriceable, 64, 64, {UINT64_MAX, zel_platform::UNPRICEABLE_CYCLES}},
      Case{"no tiles on either side", {10, 1}, 0, 0, {14720, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inner.price = c.inner_price;
    // A new wrapper for each case starts with an empty cache and sees the price set just above.
    const MemoizedCostModel memoized(inner, 1472);
    EXPECT_EQ(
        memoized.rearrangement_cost(kRows.shape, kF16, ConversionStrategy::DirectRetile,
                                    layout_of(row_major(), c.from_tiles), layout_of(row_major(), c.to_tiles)),
        c.expected);
  }
}

TEST(MemoizedCostModel, ComputesEachRearrangementOnceAcrossThreads) {
  CountingModel inner;
  const MemoizedCostModel memoized(inner, 8);
  constexpr int kThreads = 16;
  // Holds the threads back until all sixteen have arrived, so that their requests overlap.
  std::latch start(kThreads);
  // Sized in advance, with one slot per thread, so the threads write without a lock and the vector
  // never reallocates under them.
  std::vector<RearrangementCost> prices(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      prices[t] = memoized.rearrangement_cost(kRows.shape, kF16, ConversionStrategy::LocalKernel,
                                              layout_of(row_major(), 4), layout_of(row_major(), 2));
    });
  }
  for (auto& thread : threads) thread.join();
  // Exactly one computation: threads that arrive while it runs must wait for its result instead of
  // starting their own.
  EXPECT_EQ(inner.rearrangements->load(), 1);
  // The wider layout has 4 tiles in a run of 8, so the inner total of 1000 doubles while the
  // exchange stays at 100.
  for (const RearrangementCost& price : prices) EXPECT_EQ(price, (RearrangementCost{2000, 100}));
  // Another key is another computation; the same key again is not.
  (void)memoized.rearrangement_cost(kRows.shape, kF32, ConversionStrategy::LocalKernel,
                                    layout_of(row_major(), 4), layout_of(row_major(), 2));
  (void)memoized.rearrangement_cost(kRows.shape, kF16, ConversionStrategy::LocalKernel,
                                    layout_of(row_major(), 4), layout_of(row_major(), 2));
  // The full-precision request adds one computation to the first, and the repeated half-precision
  // request adds none.
  EXPECT_EQ(inner.rearrangements->load(), 2);
}

// Implementations follow a looser rule than rearrangements: several threads may build the same
// program at once, but a single entry is kept.
TEST(MemoizedCostModel, SharesImplementationsBuiltConcurrently) {
  CountingModel inner;
  const MemoizedCostModel memoized(inner, 4);
  const OperatorPlan gelu = gelu_plan(kRows);
  const std::array inputs{kRows};
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<std::shared_ptr<const MidProgram>> programs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      programs[t] = memoized.implementation(gelu, inputs, kRows);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& program : programs) {
    ASSERT_NE(program, nullptr);
    // Compared by value here; the racing test below checks that the pointers agree as well.
    EXPECT_EQ(*program, *programs[0]);
  }
  // How many threads build depends on timing, so only the lower bound can be checked.
  EXPECT_GE(inner.implementations->load(), 1);
  EXPECT_EQ(memoized.cached_implementations(), 1U);
  // Taken once the threads have finished. Any later increase would mean that a lookup of the
  // stored key had built again.
  const int built = inner.implementations->load();
  const auto later = memoized.implementation(gelu, inputs, kRows);
  EXPECT_EQ(memoized.implementation(gelu, inputs, kRows), later);
  EXPECT_EQ(inner.implementations->load(), built);
  // The stored program must be one that a thread already received, not a further copy.
  EXPECT_NE(std::find(programs.begin(), programs.end(), later), programs.end());
}

// Every thread builds before any stores: all but one build lose the race.
struct RacingModel : CountingModel {
  // Behind a pointer because a latch cannot be copied, while the model is copied into the wrapper.
  std::shared_ptr<std::latch> building;

  [[nodiscard]] std::shared_ptr<const MidProgram> implementation(const OperatorPlan& plan,
                                                                 std::span<const TensorType> inputs,
                                                                 const TensorType& output) const {
    // The latch is good for one build per expected thread. With fewer builders they would wait
    // forever, and a further build would count it below zero, which its contract forbids. The test
    // therefore asks for a single key, once per thread.
    building->arrive_and_wait();
    return CountingModel::implementation(plan, inputs, output);
  }
};

TEST(MemoizedCostModel, EveryRacingBuilderGetsTheStoredProgram) {
  constexpr int kThreads = 8;
  RacingModel inner;
  inner.building = std::make_shared<std::latch>(kThreads);
  const MemoizedCostModel memoized(inner, 4);
  const OperatorPlan gelu = gelu_plan(kRows);
  const std::array inputs{kRows};
  std::vector<std::shared_ptr<const MidProgram>> programs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { programs[t] = memoized.implementation(gelu, inputs, kRows); });
  }
  for (auto& thread : threads) thread.join();
  // All eight threads missed and built, which the exact count confirms, yet the cache below holds
  // one entry.
  EXPECT_EQ(inner.implementations->load(), kThreads);
  EXPECT_EQ(memoized.implementation_counts().built, std::uint64_t{kThreads});
  EXPECT_EQ(memoized.cached_implementations(), 1U);
  ASSERT_NE(programs[0], nullptr);
  // Compares pointers: a thread that loses the race must hand back the stored program rather than
  // its own equal one.
  for (const auto& program : programs) EXPECT_EQ(program, programs[0]);
}

// Models filled and dropped inside the tasks of a busy pool, each filled by a nested parallel map: the
// programs they handed out outlive them, and nothing leaks.
TEST(MemoizedCostModel, DropsInsidePoolTasksAndKeepsTheProgramsItHandedOut) {
  constexpr std::size_t kModels = 8;
  constexpr std::size_t kPlans = 12;
  // Plan numbers 0 to 11 give 16 to 192 rows in steps of 16, so each plan has a key of its own.
  const auto type = [](std::size_t plan) {
    return tensor({static_cast<std::uint32_t>(16 * (plan + 1)), 64}, 4, {cut(end(2), 4)});
  };
  const std::vector<std::vector<std::shared_ptr<const MidProgram>>> kept =
      zel_platform::pool::map_indices(kModels, [&](std::size_t) {
        const MemoizedCostModel memoized(Zel21CostModel{}, 4);
        // Runs 24 requests over 12 plans, so index and index + 12 ask for the same key, possibly
        // at the same moment.
        auto programs = zel_platform::pool::map_indices(2 * kPlans, [&](std::size_t index) {
          const TensorType input = type(index % kPlans);
          return memoized.implementation(gelu_plan(input), std::array{input}, input);
        });
        // Checked while the model still exists: the 24 requests must have left 12 entries.
        EXPECT_EQ(memoized.cached_implementations(), kPlans);
        // The model is destroyed as this task returns, so from here on the programs live through
        // the returned pointers alone.
        return programs;
      });
  for (const auto& programs : kept) {
    for (std::size_t index = 0; index < programs.size(); ++index) {
      const TensorType input = type(index % kPlans);
      // Built directly, without a cache, as an independent reference for the programs that
      // outlived their models.
      const auto expected =
          zel_codegen::mid::implementation::implement(gelu_plan(input), std::array{input}, input);
      ASSERT_NE(programs[index], nullptr);
      ASSERT_NE(expected, nullptr);
      EXPECT_EQ(*programs[index], *expected);
    }
    // Both indices asked for plan 0, so they must share one program even after the model is gone.
    EXPECT_EQ(programs[0], programs[kPlans]);
  }
}

TEST(MemoizedCostModel, CachesSuccessesOnlyAndIgnoresDeferredOutputs) {
  CountingModel inner;
  const MemoizedCostModel memoized(inner, 4);
  const std::array inputs{kRows};
  const OperatorPlan gelu = gelu_plan(kRows);
  const auto first = memoized.implementation(gelu, inputs, kRows);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(memoized.implementation(gelu, inputs, kRows), first);

  OperatorPlan deferred = gelu;
  deferred.deferred_output = DeferredOutputPlan{0, graph::view::AxisFactorView{1, 0, 2, false}, 5, 1};
  // The deferred output is left out of the key, so this request finds the entry of the plain plan
  // and nothing is built.
  EXPECT_EQ(memoized.implementation(deferred, inputs, kRows), first);
  EXPECT_EQ(inner.implementations->load(), 1);

  OperatorPlan unimplementable = gelu;
  // A Gelu operator with a View dispatch has no implementation, so the build returns null.
  unimplementable.dispatch = OperatorDispatch{OperatorDispatch::View{}};
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(memoized.implementation(unimplementable, inputs, kRows), nullptr);
  }
  // One successful build plus two failed attempts. The second failure is computed again because
  // null results are not stored.
  EXPECT_EQ(inner.implementations->load(), 3);
  EXPECT_EQ(memoized.cached_implementations(), 1U);

  // A copy shares nothing with the original.
  const MemoizedCostModel copy = memoized;
  // The copy keeps the tile count but starts with an empty cache.
  EXPECT_EQ(copy.cached_implementations(), 0U);
  EXPECT_EQ(copy.tile_count(), 4U);
}

// A model whose programs may leave out the operand and output values (as a test double's would).
struct BareProgramModel : CountingModel {
  bool bare = false;
  [[nodiscard]] std::shared_ptr<const MidProgram> implementation(const OperatorPlan& plan,
                                                                 std::span<const TensorType> inputs,
                                                                 const TensorType& output) const {
    if (!bare) return CountingModel::implementation(plan, inputs, output);
    // This path bypasses the base class, so it has to count for itself; the other path is counted
    // in CountingModel.
    ++*implementations;
    return std::make_shared<const MidProgram>();
  }
};

// The key holds the operand and output types whatever the program carries: an entry is found by exactly its
// plan, operand types and output type, also when its program leaves out the operand and output values.
TEST(MemoizedCostModel, FindsEntriesByTheirTypesWhereverTheKeyKeepsThem) {
  const TensorType halves = tensor({64, 64}, 2, {cut(end(2), 2)});
  struct Key {
    const char* name;
    OperatorPlan plan;
    std::vector<TensorType> inputs;
    TensorType output;
  };
  // The first two keys differ in the operand type alone, and the first and last in the plan alone.
  // The plan's requirements need not match the types passed with it.
  const std::vector<Key> keys{{"rows", gelu_plan(kRows), {kRows}, kRows},
                              {"operand of another tiling", gelu_plan(kRows), {halves}, kRows},
                              {"output of another tiling", gelu_plan(halves), {halves}, halves},
                              {"another plan", gelu_plan(halves), {kRows}, kRows}};
  for (const bool bare : {false, true}) {
    SCOPED_TRACE(bare ? "bare programs" : "built programs");
    BareProgramModel inner;
    inner.bare = bare;
    const MemoizedCostModel memoized(inner, 4);
    std::vector<std::shared_ptr<const MidProgram>> programs;
    for (const Key& key : keys) {
      programs.push_back(memoized.implementation(key.plan, key.inputs, key.output));
      ASSERT_NE(programs.back(), nullptr) << key.name;
    }
    EXPECT_EQ(memoized.cached_implementations(), keys.size());
    // A second pass, once all keys are stored, shows that no entry displaced or shadows another.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Pointer identity matters here, because bare programs are all equal by value and a lookup
      // that returned the wrong entry would otherwise pass.
      EXPECT_EQ(memoized.implementation(keys[i].plan, keys[i].inputs, keys[i].output), programs[i])
          << keys[i].name;
    }
    // One build per key, all from the first pass; the second pass must add none.
    EXPECT_EQ(inner.implementations->load(), static_cast<int>(keys.size()));
  }
}

// The parts of an implementation key; `key` numbers the key they make (equal numbers, equal keys).
struct NumberedImplementationKey {
  const char* name;
  int key;
  OperatorPlan plan;
  std::vector<TensorType> inputs;
  TensorType output;
};

// Keys that each change one field of a Gelu key over `kRows`, built afresh at every call. The plan's deferred
// output is not part of a key.
std::vector<NumberedImplementationKey> numbered_implementation_keys() {
  using ::zel_codegen::mid::operator_::LocalOperandStaging;
  using ::zel_codegen::mid::operator_::MemoryOperand;
  using ::zel_codegen::mid::operator_::OperandMaterialization;
  std::vector<NumberedImplementationKey> keys;
  // Numbers each key by its position in the list before applying the change, so keys are distinct
  // unless the change sets the number itself.
  const auto add = [&](const char* name, auto change) {
    NumberedImplementationKey key{name, static_cast<int>(keys.size()), gelu_plan(kRows), {kRows}, kRows};
    change(key);
    keys.push_back(std::move(key));
  };
  // Changes what the plan requires of its first operand, whereas on_type below changes the type of
  // the operand actually passed.
  const auto on_input = [](auto change) {
    return [change](NumberedImplementationKey& key) { change(key.plan.requirements.inputs[0]); };
  };
  const auto on_type = [](auto change) {
    return [change](NumberedImplementationKey& key) { change(key.inputs[0]); };
  };
  add("unchanged", [](NumberedImplementationKey&) {});
  add("deferred output", [](NumberedImplementationKey& key) {
    // Takes the number of the unchanged key, since the two must encode to the same bytes.
    key.key = 0;
    key.plan.deferred_output = DeferredOutputPlan{0, graph::view::AxisFactorView{1, 0, 2, false}, 5, 1};
  });
  add("operator",
      [](NumberedImplementationKey& key) { key.plan.operator_ = MidOperator{MidOperator::Add{}}; });
  add("GEMM", [](NumberedImplementationKey& key) {
    key.plan.operator_ = MidOperator{MidOperator::Gemm{graph::GemmOptions{false, false}, kF16}};
  });
  // Differs from the previous key in a single flag inside the operator, so the encoding has to
  // reach into nested options.
  add("GEMM, right transposed", [](NumberedImplementationKey& key) {
    key.plan.operator_ = MidOperator{MidOperator::Gemm{graph::GemmOptions{false, true}, kF16}};
  });
  add("kernel", [](NumberedImplementationKey& key) {
    key.plan.dispatch =
        OperatorDispatch{OperatorDispatch::Pointwise{TileKernelSpec{TileKernelSpec::BiasGelu{}}}};
  });
  // Around the first and second limits of a one-byte and a two-byte word.
  for (const std::uint16_t parts : {127, 128, 16383, 16384}) {
    // The values come in neighbouring pairs, at 2^7 − 1 and 2^7 and at 2^14 − 1 and 2^14, so that
    // a mistake where the length changes would show.
    add("parts", [parts](NumberedImplementationKey& key) {
      key.plan.dispatch = OperatorDispatch{OperatorDispatch::LayerNorm{parts}};
    });
  }
  add("operand alignment", on_input([](OperandRequirement& input) { input.alignment = 16; }));
  add("operand tail bytes", on_input([](OperandRequirement& input) { input.access_tail_bytes = 64; }));
  add("operand staging",
      on_input([](OperandRequirement& input) { input.local_staging = LocalOperandStaging::MatchRemote; }));
  add("operand materialisation", on_input([](OperandRequirement& input) {
        input.materialization = OperandMaterialization::DispatchSlices;
      }));
  // Adds a requirement to the plan, while "operand types" below adds the same type to the inputs.
  // The encoding must keep the two lists apart.
  add("required operands",
      [](NumberedImplementationKey& key) { key.plan.requirements.inputs.push_back(requirement(kRows)); });
  add("output aliasing", [](NumberedImplementationKey& key) {
    key.plan.requirements.output_aliasing = OutputAliasing{OutputAliasing::MayAliasInputs{{0}}};
  });
  // One group of two and two groups of one: the same operands in the same order.
  add("distinct group of two", [](NumberedImplementationKey& key) {
    key.plan.requirements.distinct_elements = {
        {MemoryOperand{MemoryOperand::Input{0}}, MemoryOperand{MemoryOperand::Output{}}}};
  });
  add("distinct groups of one", [](NumberedImplementationKey& key) {
    // If the encoding left out the group sizes, this key would have the same bytes as the one
    // before it.
    key.plan.requirements.distinct_elements = {{MemoryOperand{MemoryOperand::Input{0}}},
                                               {MemoryOperand{MemoryOperand::Output{}}}};
  });
  add("operand types", [](NumberedImplementationKey& key) { key.inputs.push_back(kRows); });
  // 32 × 128 has as many elements as 64 × 64, so the dimensions themselves must be in the key.
  add("operand shape", on_type([](TensorType& type) { type.shape = {32, 128}; }));
  // A trailing dimension of one leaves the element count alone but changes the rank.
  add("operand rank", on_type([](TensorType& type) { type.shape = {64, 64, 1}; }));
  // A negative exponent is the longest word there is.
  for (const std::int8_t exponent : {-1, 1}) {
    add("operand precision", on_type([exponent](TensorType& type) { type.format.precision = f8(exponent); }));
  }
  add("operand order", on_type([](TensorType& type) { type.format.layout.order = matrix(16, 16); }));
  add("operand tiles", on_type([](TensorType& type) { type.format.layout.tiling.tile_count = 8; }));
  add("operand memory class",
      on_type([](TensorType& type) { type.format.layout.memory_class = MemoryClass::Zel21Interleaved; }));
  add("output", [](NumberedImplementationKey& key) { key.output.format.layout.tiling.replicas = 2; });
  // Beyond the inline buffer: the keys differ in their last operand only.
  for (const std::uint32_t last : {64U, 65U}) {
    add("many operands", [last](NumberedImplementationKey& key) {
      key.inputs.assign(64, kRows);
      key.inputs.back().shape = {last, 64};
    });
  }
  return keys;
}

// The two lists are built separately, so equal bytes must come from equal contents and cannot
// depend on shared storage or addresses.
TEST(ImplementationKeyBytes, EqualBytesExactlyForEqualKeys) {
  const std::vector<NumberedImplementationKey> keys = numbered_implementation_keys();
  const std::vector<NumberedImplementationKey> again = numbered_implementation_keys();
  // Makes sure that the last key really is a long one; otherwise the "many operands" entries would
  // not test what they are there for.
  EXPECT_GT(
      detail::ImplementationKeyBytes(keys.back().plan, keys.back().inputs, keys.back().output).bytes().size(),
      1024U);
  for (const NumberedImplementationKey& a : keys) {
    const detail::ImplementationKeyBytes a_bytes(a.plan, a.inputs, a.output);
    for (const NumberedImplementationKey& b : again) {
      SCOPED_TRACE(fmt::format("{} ({}) and {} ({})", a.name, a.key, b.name, b.key));
      const detail::ImplementationKeyBytes b_bytes(b.plan, b.inputs, b.output);
      // Spelled out field by field because comparing whole plans would include the deferred
      // output, which is not part of the key.
      const bool equal_keys = a.plan.operator_ == b.plan.operator_ && a.plan.dispatch == b.plan.dispatch &&
                              a.plan.requirements == b.plan.requirements && a.inputs == b.inputs &&
                              a.output == b.output;
      // Checks the table first: a key number that disagrees with real equality would make the
      // comparisons below misleading.
      ASSERT_EQ(equal_keys, a.key == b.key);
      const bool equal_bytes = std::ranges::equal(a_bytes.bytes(), b_bytes.bytes());
      EXPECT_EQ(equal_bytes, equal_keys);
      if (equal_bytes) {
        // Hashes are compared for equal bytes only, since different keys may collide.
        EXPECT_EQ(a_bytes.hash(), b_bytes.hash());
      }
    }
  }
}

TEST(MemoizedCostModel, ForwardsPlanCyclesAndCasts) {
  const OperatorPlan gelu = gelu_plan(kRows);
  const std::array inputs{kRows};
  const auto program = zel_codegen::mid::implementation::implement(gelu, inputs, kRows);
  ASSERT_NE(program, nullptr);
  // The real model takes the cycles already recorded in the program instead of computing them
  // again.
  EXPECT_EQ(Zel21CostModel{}.plan_cycles(gelu, *program), program->estimated_cycles);
  EXPECT_EQ(MemoizedCostModel(Zel21CostModel{}, 4).plan_cycles(gelu, *program), program->estimated_cycles);
  const MemoizedCostModel counting(CountingModel{}, 4);
  // The fixed 42 shows that the wrapper asks the inner model and does not read the estimate from
  // the program itself.
  EXPECT_EQ(counting.plan_cycles(gelu, *program), 42U);
  EXPECT_EQ(counting.cast_cycles(kRows, kF32), 7U);
}

}  // namespace
}  // namespace zel_codegen::estimate::cycles
