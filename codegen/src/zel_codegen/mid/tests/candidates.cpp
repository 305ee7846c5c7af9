// Named checks of plan enumeration, the parallel-reduction grids, independent parameter storage and the
// shortlist.
#include <algorithm>
#include <set>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/candidates.hpp"
#include "zel_codegen/mid/catalogue.hpp"
#include "zel_codegen/mid/program.hpp"
#include "zel_codegen/mid/resolved.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::mid::tests {
namespace {

using catalogue::OperatorCandidate;
using estimate::cycles::MemoizedCostModel;
using estimate::cycles::Zel21CostModel;
using graph::TensorShape;
using layout::AxisTiling;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Precision;
using layout::TensorFormat;
using layout::TensorType;
using operator_::GemmDistribution;
using operator_::GemmOrientation;
using operator_::MemoryOperand;
using operator_::MidOperator;
using operator_::OperatorDispatch;
using operator_::OperatorPlan;
using zel_platform::check::unwrap;

Precision f16() {
  return Precision{Precision::F16{}};
}

// F16, row-major, the second axis from the end split over all `tiles` tiles.
TensorFormat row_split_format(std::uint16_t tiles) {
  return TensorFormat{
      f16(),
      Layout{
          ElementOrder{ElementOrder::RowMajor{}},
          layout::TensorTiling{
              tiles, 1, {AxisTiling::simple({.axis = layout::TensorAxis::from_end(2), .partitions = tiles})}},
          MemoryClass::Zel21Standard}};
}

// Gives null when the plan is dispatched in another way; otherwise the pointer refers into `plan`,
// so it must not outlive it.
const OperatorDispatch::BlockedGemm* blocked_gemm(const OperatorPlan& plan) {
  return plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
}
// Null covers two cases: the plan is no blocked GEMM at all, or it is one with another
// distribution. A non-null result therefore implies that `blocked_gemm` is non-null for the same
// plan, and checks below dereference that pointer on the strength of it.
const GemmDistribution::ParallelReduction* parallel_reduction(const OperatorPlan& plan) {
  const auto* blocked = blocked_gemm(plan);
  return blocked == nullptr ? nullptr : blocked->distribution.get_if<GemmDistribution::ParallelReduction>();
}

}  // namespace

// Enumerates one GEMM twice, first with nothing but the family entry in the candidate list and
// then with nothing but one concrete template. Each run has to produce plans of its own
// distribution, which shows that the family's plans do not come from a template that happens to be
// listed beside it.
ZEL_CHECK(mid::tests, parallel_gemm_family_does_not_depend_on_concrete_templates) {
  graph::ComputeGraph graph;
  const graph::ValueId left = unwrap(graph.input("left", graph::GraphInputKind::Host, {16, 128}));
  const graph::ValueId right = unwrap(graph.input("right", graph::GraphInputKind::Parameter, {128, 128}));
  unwrap(graph.set_outputs(unwrap(graph.gemm(left, right, graph::GemmOptions{}))));
  const std::vector<TensorType> inputs{TensorType{{16, 128}, row_split_format(16)},
                                       TensorType{{128, 128}, row_split_format(16)}};
  // One flag per input, in input order: the left operand is host data (0), the right one a graph
  // parameter (1).
  const std::vector<std::uint8_t> parameters{0, 1};
  PipelineConfig config(16);
  // Captures `config` by reference, so assigning a new candidate list between two calls changes
  // what the next call enumerates.
  const auto enumerate = [&] {
    return candidates::plans(graph.operations().at(0), inputs, parameters, TensorShape{16, 128}, config,
                             Zel21CostModel{}, true, std::nullopt, {}, {});
  };

  // Relies on the family being the last entry of the catalogue list. The assertion that follows
  // pins this, so a reordered catalogue stops here and not at some later, less telling check.
  config.operator_candidates = {catalogue::operator_candidates_for_tile_count(16).back()};
  ZEL_ASSERT(config.operator_candidates.front().is<OperatorCandidate::ParallelGemmFamily>());
  const std::vector<OperatorPlan> parallel = enumerate();
  // The loop below would pass on an empty list without checking anything, hence this assertion
  // first.
  ZEL_ASSERT(!parallel.empty());
  for (const OperatorPlan& plan : parallel) ZEL_ASSERT(parallel_reduction(plan) != nullptr, "{}", plan);
  // Each row names an orientation, the index of the input that needs 16 readable bytes past its
  // end, and the index of the one that needs none. Swapping the orientation swaps the two roles:
  // input 0 has the tail for Normal, input 1 for Swapped.
  for (const auto& [orientation, streamed, other] :
       {std::tuple{GemmOrientation::Normal, 0, 1}, std::tuple{GemmOrientation::Swapped, 1, 0}}) {
    const auto found = std::find_if(parallel.begin(), parallel.end(), [&](const OperatorPlan& plan) {
      return blocked_gemm(plan)->orientation == orientation;
    });
    if (found == parallel.end()) ZEL_FAIL("both GEMM orientations remain available");
    ZEL_ASSERT_EQ(found->requirements.inputs.at(streamed).access_tail_bytes, 16U);
    ZEL_ASSERT_EQ(found->requirements.inputs.at(other).access_tail_bytes, 0U);
    // A single group is expected, holding the output and the input with the access tail: output
    // and input 0 for Normal, output and input 1 for Swapped. The comparison is exact, so an extra
    // group or another order of operands fails too.
    const std::vector<std::vector<MemoryOperand>> distinct{
        {MemoryOperand{MemoryOperand::Output{}},
         MemoryOperand{MemoryOperand::Input{static_cast<std::uint16_t>(streamed)}}}};
    ZEL_ASSERT_EQ(found->requirements.distinct_elements, distinct);
  }

  // Replaces the family entry instead of adding to it, so a parallel reduction plan appearing now
  // could not be explained by the candidate list.
  config.operator_candidates = {OperatorCandidate{
      OperatorCandidate::Concrete{catalogue::amp_gemm_operator_candidate(f16(), 64, 16, 64, 16)}}};
  const std::vector<OperatorPlan> concrete = enumerate();
  ZEL_ASSERT(!concrete.empty());
  for (const OperatorPlan& plan : concrete) {
    ZEL_ASSERT(blocked_gemm(plan) != nullptr &&
                   blocked_gemm(plan)->distribution.is<GemmDistribution::OutputStationary>(),
               "{}", plan);
  }
}

// Feeds the shortlist more compatibility classes than its width and checks that the result still
// has an upper bound, instead of growing by one plan per class.
ZEL_CHECK(mid::tests, operator_shortlists_stay_bounded_when_format_diversity_exceeds_width) {
  const std::vector<TensorType> inputs{TensorType{{128, 64}, row_split_format(64)},
                                       TensorType{{64, 64}, row_split_format(64)}};
  std::vector<OperatorPlan> plans;
  for (const OperatorCandidate& entry : catalogue::default_operator_candidates(64)) {
    // Entries that are not concrete carry no ready plan to collect and are passed over.
    const auto* concrete = entry.get_if<OperatorCandidate::Concrete>();
    if (concrete != nullptr && concrete->candidate.plan.operator_.is<MidOperator::Gemm>()) {
      plans.push_back(concrete->candidate.plan);
    }
  }
  // The set counts distinct classes and has to be filled before `plans` is moved into the
  // shortlist call. More than 2 classes are required because the width passed below is 2; with
  // fewer, the case under test would not arise.
  std::set<candidates::OperatorCompatibility> classes;
  for (const OperatorPlan& plan : plans) classes.insert(candidates::operator_candidate_compatibility(plan));
  ZEL_ASSERT(classes.size() > 2, "{} classes", classes.size());
  const std::vector<OperatorPlan> shortlist = candidates::retain_operator_candidates_for_demands(
      std::move(plans), inputs, TensorShape{128, 64}, Zel21CostModel{}, 2, {});
  // The ceiling is twice the width, 2 × 2 = 4, the same rule the perceptron check applies to its
  // own shortlists. The floor makes sure that the width is filled.
  ZEL_ASSERT(shortlist.size() >= 2 && shortlist.size() <= 4, "{} plans", shortlist.size());
}

// Draws the problem from a hidden a × b × c grid, so that the tile count has at least one sensible
// factorisation, and then tests properties that must hold for whatever grids the enumeration
// picks. It does not ask for the drawn grid itself.
ZEL_CHECK(mid::tests, randomized_parallel_reduction_candidates_cover_uneven_three_axis_grids) {
  zel_platform::CheckRng rng(0x7061727469616C73ULL);
  bool distributed = false;
  const MidOperator gemm{
      MidOperator::Gemm{graph::GemmOptions{}, f16(), operator_::AccumulationPrecision::F16}};
  for (int index = 0; index < 128; ++index) {
    const auto a = rng.uniform_inclusive<std::uint32_t>(2, 4);
    const auto b = rng.uniform_inclusive<std::uint32_t>(1, 4);
    const auto c = rng.uniform_inclusive<std::uint32_t>(1, 8);
    // The extents are chosen so that 64 fits into k exactly a times and into n exactly b times,
    // usually with a remainder, while m has at least c rows. With a = 3, b = 2, c = 5, k lies in
    // 192 to 255, n in 128 to 191, m in 5 to 21, and there are 30 tiles. The largest product, 4 ×
    // 4 × 8 = 128, fits the 16-bit count easily.
    const auto k = rng.uniform_inclusive<std::uint32_t>(64 * a, 64 * a + 63);
    const auto n = rng.uniform_inclusive<std::uint32_t>(64 * b, 64 * b + 63);
    const auto m = rng.uniform_inclusive<std::uint32_t>(c, c + 16);
    const auto tiles = static_cast<std::uint16_t>(a * b * c);
    const std::vector<TensorType> inputs{TensorType{{m, k}, row_split_format(tiles)},
                                         TensorType{{k, n}, row_split_format(tiles)}};
    const TensorShape output{m, n};
    PipelineConfig config(tiles);
    config.planning_beam_width = 16;
    const std::vector<OperatorPlan> plans = candidates::parallel_reduction_candidates(
        gemm, tiles, inputs, output, config, Zel21CostModel{}, true, nullptr, std::nullopt, {});
    if (plans.empty()) ZEL_FAIL("shape={}x{}x{} tiles={} output_columns={}", m, k, n, tiles, 64);
    // Looks for a result split over more than one partition. One such plan in all 128 cases is
    // enough, so the flag outlives the loop and is asserted at the very end. The null test is
    // needed because the distribution is asserted only in the next loop.
    for (const OperatorPlan& plan : plans) {
      const auto* parallel = parallel_reduction(plan);
      if (parallel != nullptr &&
          (parallel->result_row_partitions != 1 || parallel->result_column_partitions != 1)) {
        distributed = true;
      }
    }
    for (const OperatorPlan& plan : plans) {
      if (!plan.supports(inputs, output))
        ZEL_FAIL("unsupported candidate: {}; shape={}x{}x{}", plan, m, k, n);
      const auto* blocked = blocked_gemm(plan);
      const auto* parallel = parallel_reduction(plan);
      ZEL_ASSERT(parallel != nullptr, "{}", plan);
      // Widening the first factor makes the whole product unsigned 32-bit arithmetic.
      const std::uint32_t used =
          std::uint32_t{parallel->row_partitions} * parallel->column_partitions * parallel->inner_partitions;
      // A grid may leave tiles idle, but never more than half: with 30 tiles it must use 15 to 30,
      // with 27 tiles 14 to 27.
      ZEL_ASSERT(used <= tiles && used >= (tiles + 1U) / 2, "case {}: {} of {} tiles", index, used, tiles);
      // In the swapped orientation the output's axes trade places, so row partitions divide n and
      // column partitions cover m. Both bounds below pick their extent accordingly.
      const bool normal = blocked->orientation == GemmOrientation::Normal;
      // More partitions than rows would leave some partition without a row.
      ZEL_ASSERT(parallel->row_partitions <= (normal ? m : n), "case {}: {}", index, plan);
      // Column partitions times the block size may overshoot the extent but must not fall short.
      // With n = 130 and a block of 64, two partitions reach only 128, so three are needed.
      ZEL_ASSERT(
          std::uint64_t{parallel->column_partitions} * blocked->output_column_block >= (normal ? n : m),
          "case {}: {}", index, plan);
      ZEL_ASSERT(std::uint64_t{parallel->inner_partitions} * blocked->inner_block >= k, "case {}: {}", index,
                 plan);
    }
  }
  ZEL_ASSERT(distributed, "no case had a distributed result grid");
}

// Builds a GEMM plan on a power-of-two grid, asks for other ways to store its weights, and checks
// that each variant holds a single copy, one partition per storage tile.
ZEL_CHECK(mid::tests, randomized_parameter_storage_balances_one_copy_independently_of_compute_grids) {
  zel_platform::CheckRng rng(0x6F776E657273ULL);
  for (int index = 0; index < 128; ++index) {
    const auto r = rng.uniform_inclusive<std::uint32_t>(1, 4);
    const auto s = rng.uniform_inclusive<std::uint32_t>(0, 4);
    const auto q = rng.uniform_inclusive<std::uint32_t>(1, 4);
    // The shapes divide evenly over the 2^r by 2^s grid: one row per row partition, 64 columns per
    // column partition, and k a multiple of 64 × 2^r. With r = 2, s = 1, q = 3 this gives m = 4, n
    // = 128, k = 768 on 8 tiles.
    const std::uint32_t m = 1U << r;
    const std::uint32_t n = 64U << s;
    const std::uint32_t k = 64 * q * (1U << r);
    const auto tiles = static_cast<std::uint16_t>(1U << (r + s));
    const OperatorPlan plan = catalogue::amp_grid_gemm_operator_candidate(
                                  f16(), 64, 16, 64,
                                  catalogue::GemmGrid{tiles, static_cast<std::uint16_t>(1U << r),
                                                      static_cast<std::uint16_t>(1U << s), 0},
                                  catalogue::AmpWeightPlacement{1, true})
                                  .plan;
    // Takes the formats from the plan's own requirements, so the inputs already match what the
    // plan asks for.
    const std::vector<TensorType> inputs{TensorType{{m, k}, plan.requirements.inputs.at(0).format},
                                         TensorType{{k, n}, plan.requirements.inputs.at(1).format}};
    const PipelineConfig config(tiles);
    const std::vector<OperatorPlan> variants =
        candidates::independent_parameter_storage(plan, inputs, 1, config);
    if (variants.empty()) ZEL_FAIL("case {}", index);
    for (const OperatorPlan& variant : variants) {
      const Layout& weight = variant.requirements.inputs.at(1).format.layout;
      ZEL_ASSERT(weight.tiling.replicas == 1, "case {}", index);
      ZEL_ASSERT(weight.tiling.tile_count <= tiles, "case {}", index);
      // Starts at 1, so a tiling without split axes counts as one partition. Equality with the
      // tile count means that no storage tile is left over or shared: partitions of 4 and 2 need
      // exactly 8 tiles.
      std::uint16_t product = 1;
      for (const AxisTiling& tiling : weight.tiling.axes)
        product = zel_platform::wrapping_mul(product, tiling.partitions);
      ZEL_ASSERT(product == weight.tiling.tile_count, "case {}", index);
      // The storage layout must also be applicable to the real weight shape, not just consistent
      // in its counts.
      ZEL_ASSERT(weight.padded_shape(TensorShape{k, n}).has_value(), "case {}", index);
    }
  }
}

// Enumerates and shortlists both GEMMs of a perceptron and requires one known geometry to survive
// for each, once per weight memory class. A shortlist that dropped either class in favour of the
// other would fail.
ZEL_CHECK(mid::tests, unconstrained_mlp_shortlists_preserve_historical_memory_alternatives) {
  graph::ComputeGraph graph;
  const graph::ValueId input = unwrap(graph.input("input", graph::GraphInputKind::Host, {1, 729, 1152}));
  const graph::ValueId up = unwrap(graph.input("up", graph::GraphInputKind::Parameter, {1, 1152, 4304}));
  const graph::ValueId down = unwrap(graph.input("down", graph::GraphInputKind::Parameter, {1, 4304, 1152}));
  // Operations are numbered in the order they are added: 0 is this GEMM, 1 the GELU and 2 the
  // second GEMM, which is why the cases below use 0 and 2.
  const graph::ValueId hidden = unwrap(graph.gemm(input, up, graph::GemmOptions{}));
  const graph::ValueId activated = unwrap(graph.gelu(hidden));
  unwrap(graph.set_outputs(unwrap(graph.gemm(activated, down, graph::GemmOptions{}))));

  PipelineConfig config(1472);
  std::vector<TensorShape> shapes;
  for (const auto& [value, shape] : graph.shapes()) shapes.push_back(shape);
  for (const std::uint16_t count : catalogue::shape_aware_active_tile_counts(1472, shapes)) {
    for (OperatorCandidate& entry : catalogue::operator_candidates_for_tile_count(count)) {
      // Different tile counts can yield equal entries; only the first is kept. The search must
      // come before the move, since the entry is no longer usable for comparison afterwards.
      if (std::find(config.operator_candidates.begin(), config.operator_candidates.end(), entry) ==
          config.operator_candidates.end()) {
        config.operator_candidates.push_back(std::move(entry));
      }
    }
  }
  const MemoizedCostModel<Zel21CostModel> cost(Zel21CostModel{}, 1472);
  const std::size_t width = config.planning_beam_width;

  struct Case {
    std::size_t operation;
    std::uint32_t k, n;
    std::uint16_t rows, columns, inner;
  };
  // The grids cover their extents with blocks of 48 columns: 92 × 48 = 4416 for 4304 columns, and
  // 24 × 48 = 1152 exactly. The first uses 4 × 92 × 4 = 1472 tiles, the second 4 × 24 × 15 = 1440,
  // leaving 32 idle.
  for (const Case& c : {Case{0, 1152, 4304, 4, 92, 4}, Case{2, 4304, 1152, 4, 24, 15}}) {
    const std::vector<TensorType> inputs{TensorType{{1, 729, c.k}, row_split_format(1472)},
                                         TensorType{{1, c.k, c.n}, row_split_format(1472)}};
    const TensorShape output{1, 729, c.n};
    const std::vector<std::uint8_t> parameters{0, 1};
    std::vector<OperatorPlan> plans =
        candidates::plans(graph.operations().at(c.operation), inputs, parameters, output, config, cost, true,
                          std::nullopt, {}, {});
    const std::vector<OperatorPlan> retained =
        candidates::retain_operator_candidates_for_demands(std::move(plans), inputs, output, cost, width, {});
    for (const MemoryClass weights : {MemoryClass::Zel21Standard, MemoryClass::Zel21Interleaved}) {
      const bool kept = std::any_of(retained.begin(), retained.end(), [&](const OperatorPlan& plan) {
        const auto* blocked = blocked_gemm(plan);
        const auto* parallel = parallel_reduction(plan);
        // The null test comes first because everything after it reads through both pointers. The
        // result's rows are expected to be spread over as many partitions as the inner axis has.
        return parallel != nullptr && blocked->orientation == GemmOrientation::Normal &&
               blocked->output_column_block == 48 && parallel->row_partitions == c.rows &&
               parallel->column_partitions == c.columns && parallel->inner_partitions == c.inner &&
               parallel->result_row_partitions == c.inner && parallel->result_column_partitions == 1 &&
               parallel->reduction_staging.is<operator_::ReductionStaging::Complete>() &&
               plan.requirements.inputs.at(1).format.layout.memory_class == weights &&
               plan.requirements.inputs.at(1).local_staging == operator_::LocalOperandStaging::Direct;
      });
      if (!kept) ZEL_FAIL("operation {}: lost {} historical geometry", c.operation, weights);
    }
    ZEL_ASSERT(retained.size() <= 2 * width, "{} plans retained", retained.size());
    // Surviving the shortlist is not enough: each plan must have an implementation under this cost
    // model, and one that reports no overflow of standard contiguous memory.
    for (const OperatorPlan& plan : retained) {
      const auto [types, result] = plan.tensor_types(inputs, output);
      const auto implementation = cost.implementation(plan, types, result);
      ZEL_ASSERT(implementation != nullptr, "no implementation: {}", plan);
      ZEL_ASSERT_EQ(implementation->peak_memory.standard_contiguous_overflow(), 0U);
    }
  }
}

}  // namespace zel_codegen::mid::tests
