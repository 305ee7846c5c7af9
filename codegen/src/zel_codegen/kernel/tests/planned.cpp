// Named checks of kernel instances planned end to end: a graph is planned and carried along the expansion
// chain (expanded, projected onto its tiles, its padding clears reused), the finishing chain plans its
// kernels, and the kernel runs are materialised at synthetic addresses.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/kernel/abi.hpp"
#include "zel_codegen/kernel/build.hpp"
#include "zel_codegen/kernel/mod.hpp"
#include "zel_codegen/low/call.hpp"
#include "zel_codegen/low/expand/tests/support.hpp"
#include "zel_codegen/mid/catalogue.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/mid/test_support/expansion.hpp"
#include "zel_codegen/package/test_support/road.hpp"
#include "zel_codegen/tests/gemm_road.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/text.hpp"

namespace {

using namespace zel_codegen;
using low::graph::BlockValueId;
using low::graph::KernelRun;
using low::graph::KernelRunRef;
using mid::layout::AmpOrder;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::Padding;
using mid::layout::Precision;
using mid::layout::TensorFormat;
using mid::layout::TensorTiling;
using mid::operator_::TileKernelSpec;
using zel_codegen::graph::GraphInputKind;
using zel_platform::check::unwrap;

// The result of the kernel check pipeline: the per-tile program, its plan and synthetic shard addresses.
struct Pipeline {
  low::LowProgram program;
  kernel::build::KernelBuildPlan plan;
  low::graph::ShardAddresses addresses;

  // Binds a run against the shards, addresses and plan of this same pipeline, so `run` has to come
  // from `program`. The error is returned and not unwrapped here, which lets a check add its own
  // context to the message.
  [[nodiscard]] std::expected<ComputeStep, kernel::KernelMaterializationError> materialize(
      low::graph::KernelRunRef run) const {
    return kernel::materialize_kernel_run(run, program.graph().shards, addresses, plan, {});
  }

  // Copies of the program's Add kernel runs, in order.
  [[nodiscard]] std::vector<KernelRun> add_runs() const {
    std::vector<KernelRun> runs;
    // Iterating the table yields references, and the cast turns each match into a run of its own.
    // Such a copy can be passed to `materialize`, which takes it as a reference again.
    for (const KernelRunRef run : program.graph().kernel_runs)
      if (run.kernel().is<TileKernelSpec::Add>()) runs.push_back(static_cast<KernelRun>(run));
    return runs;
  }
};

Pipeline run_pipeline(const zel_codegen::graph::ComputeGraph& graph, const mid::PipelineConfig& config) {
  const mid::MidProgram mid_program =
      unwrap(mid::planner::lower(graph, config, estimate::cycles::Zel21CostModel{}));
  // The program is stored before the plan is made, and the plan is then derived from the stored
  // program, so both describe the same runs. The plan and the addresses start empty and are filled
  // below.
  Pipeline result{unwrap(mid::test_support::lower_to_tiles(mid_program, /*emit_checkpoints=*/false)), {}, {}};
  result.plan = unwrap(package::test_support::plan_kernels(result.program)).plan;
  for (const low::graph::BlockValue& shard : result.program.graph().shards) {
    // Shards lie 0x10000 apart in id order: shard 0 is at 0x60000 and shard 3 at 0x90000. They
    // stay disjoint as long as none is larger than that step.
    result.addresses.assign(shard.id, 0x60000U + 0x10000U * shard.id.value);
  }
  return result;
}

const Precision kF16{Precision::F16{}};

// `x + <y_name>` for host inputs of these shapes, both given `format`, planned on `tiles` tiles.
Pipeline run_add(const zel_codegen::graph::TensorShape& x_shape, const char* y_name,
                 const zel_codegen::graph::TensorShape& y_shape, std::uint16_t tiles,
                 const TensorFormat& format) {
  zel_codegen::graph::ComputeGraph graph;
  const auto x = unwrap(graph.input("x", GraphInputKind::Host, x_shape));
  const auto y = unwrap(graph.input(y_name, GraphInputKind::Host, y_shape));
  (void)unwrap(graph.set_outputs(unwrap(graph.add(x, y))));
  mid::PipelineConfig config(tiles);
  config.set_input_format(x, format);
  config.set_input_format(y, format);
  return run_pipeline(graph, config);
}

// Keeps only the concrete candidates of output-stationary GEMMs in the normal orientation.
void output_stationary_normal_gemms_only(mid::PipelineConfig& config) {
  using mid::operator_::GemmDistribution;
  using mid::operator_::GemmOrientation;
  using mid::operator_::OperatorDispatch;
  // The predicate returns true for entries to drop. Candidates that are not concrete go first,
  // GEMM families included, then concrete ones that are not blocked GEMMs, and last the blocked
  // GEMMs with another distribution or orientation. The null tests come before the accesses they
  // protect. Since candidates of other operators are removed too, this suits only graphs that need
  // nothing but a GEMM.
  std::erase_if(config.operator_candidates, [](const mid::catalogue::OperatorCandidate& entry) {
    const auto* concrete = entry.get_if<mid::catalogue::OperatorCandidate::Concrete>();
    if (concrete == nullptr) return true;
    const auto* blocked = concrete->candidate.plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
    return blocked == nullptr || !blocked->distribution.is<GemmDistribution::OutputStationary>() ||
           blocked->orientation != GemmOrientation::Normal;
  });
}

}  // namespace

ZEL_CHECK(kernel::tests, packed_add_keeps_padding_in_dense_operand_views) {
  mid::layout::AxisTiling rows = low::expand::tests::tiling(2, 2, 1, Padding::Zero);
  // The tensors below have 3 rows per matrix, which do not come out as a multiple of 4, so the
  // shards have to carry padding rows into the Add.
  rows.shard_padding_multiple = 4;
  const TensorFormat format{
      kF16, Layout{ElementOrder{ElementOrder::Amp{AmpOrder::Left}},
                   TensorTiling{2, 1, {rows, low::expand::tests::tiling(1, 1, 16, Padding::Zero)}},
                   MemoryClass::Zel21Standard}};
  const Pipeline pipeline = run_add({2, 3, 32}, "y", {2, 3, 32}, 2, format);
  const std::vector<KernelRun> adds = pipeline.add_runs();
  for (const KernelRun& run : adds) {
    // The output must still be in the left panel order, which shows that the Add works on the
    // packed data and is not planned on an unpacked row-major copy.
    ZEL_ASSERT_EQ(run.requirements().output.format.layout.order,
                  ElementOrder{ElementOrder::Amp{AmpOrder::Left}});
    (void)unwrap(pipeline.materialize(run));
  }
  // Two runs are expected for the two tiles. The count also keeps the check from passing when the
  // plan has no Add at all and the loop above tests nothing.
  ZEL_ASSERT_EQ(adds.size(), std::size_t{2});
}

ZEL_CHECK(kernel::tests, column_sharded_add_partitions_multi_row_broadcast_parameters) {
  const TensorFormat format{
      kF16, Layout{ElementOrder{ElementOrder::RowMajor{}},
                   TensorTiling{4, 1, {low::expand::tests::tiling(1, 4)}}, MemoryClass::Zel21Standard}};
  // The bias has a first axis of 1 against 8 in `x`, so it is broadcast there, while its 4 rows
  // and 32 columns match. It therefore has several rows and still has to be split by columns like
  // `x`.
  const Pipeline pipeline = run_add({8, 4, 32}, "bias", {1, 4, 32}, 4, format);
  const std::vector<KernelRun> adds = pipeline.add_runs();
  for (const KernelRun& run : adds) {
    (void)unwrap(pipeline.materialize(run));
    // Input 1 is the bias and its last extent is the column range. The 32 columns over 4 tiles
    // leave 32 / 4 = 8 for each, so a run that saw the whole bias would show 32 here. The `at`
    // calls throw if the operand or its view is absent.
    const auto& extent = run.inputs.at(1).views.at(0).extents.back();
    ZEL_ASSERT_EQ(extent.physical_end - extent.start, std::uint32_t{8});
  }
  ZEL_ASSERT(!adds.empty(), "no Add kernel run to check");
}

ZEL_CHECK(kernel::tests, randomized_gemm_plans_compile_and_select_scheduled_row_specializations) {
  // The seed is fixed, so the 32 cases are the same on every run and a failure can be repeated.
  // Changing the order of the draws below changes all the cases.
  zel_platform::CheckRng rng(0x73706563);
  for (int c = 0; c < 32; ++c) {
    // Gives 1, 2, 4 or 8 tiles.
    const auto tiles = static_cast<std::uint16_t>(1U << rng.uniform_inclusive(0U, 3U));
    const std::uint32_t units = rng.uniform_inclusive(1U, 12U);
    const std::uint32_t batch = rng.uniform_inclusive(1U, 4U);
    zel_codegen::graph::ComputeGraph graph;
    // The row count is a multiple of the tile count, so the rows divide evenly: 3 units on 4 tiles
    // make 12 rows, 3 for each tile. With uneven shares the plan could need several row counts.
    const auto left = unwrap(graph.input("left", GraphInputKind::Host, {batch, units * tiles, 64}));
    const auto right = unwrap(graph.input("right", GraphInputKind::Parameter, {64, 64}));
    (void)unwrap(graph.set_outputs(unwrap(graph.gemm(left, right, zel_codegen::graph::GemmOptions{}))));
    // Only the full tile count is allowed, so the planner cannot settle on fewer active tiles than
    // the input formats are split for.
    mid::PipelineConfig config =
        mid::PipelineConfig(tiles).with_active_tile_counts(std::vector<std::uint16_t>{tiles});
    config.set_input_format(left, zel_codegen::tests::gemm_road::split_row_left(tiles));
    config.set_input_format(right, zel_codegen::tests::gemm_road::split_column_right(tiles));
    output_stationary_normal_gemms_only(config);
    const Pipeline pipeline = run_pipeline(graph, config);
    const kernel::build::KernelBuildPlan& plan = pipeline.plan;

    // A single compilation is expected although the plan serves every tile, because the precision,
    // block sizes and output group are the same for all of its GEMMs. The `front()` calls below
    // rely on this assertion.
    ZEL_ASSERT_EQ(plan.compilations.size(), std::size_t{1});
    std::vector<std::uint32_t> rows;
    // Collects one entry per specialised GEMM symbol. A row count used in both modes would appear
    // twice, which does no harm, since only the first entry is used below.
    for (const auto& [specialization, symbol] : plan.specialized_symbols) {
      if (const auto* gemm = specialization.get_if<kernel::specialization::KernelSpecialization::Gemm>()) {
        rows.push_back(gemm->rows);
      }
    }
    ZEL_ASSERT(!rows.empty(), "batch={} tiles={}: no planned row count", batch, tiles);
    const std::vector<std::string>& flags = plan.compilations.front().flags;
    const auto has_flag = [&](const std::string& flag) {
      return std::find(flags.begin(), flags.end(), flag) != flags.end();
    };
    ZEL_ASSERT(has_flag(fmt::format("-DGEMM_SMALL_ROWS={}", rows.front())), "batch={} tiles={}: flags {}",
               batch, tiles, fmt::join(flags, " "));
    ZEL_ASSERT(has_flag("-DGEMM_SINGLE_ROWS=1"), "batch={} tiles={}: flags {}", batch, tiles,
               fmt::join(flags, " "));
    // The number of symbols is two whatever the batch, units and tiles drawn, so the codelet does
    // not grow with the size of the problem.
    ZEL_ASSERT_EQ(plan.compilations.front().symbols.size(), std::size_t{2});

    std::vector<std::string> retained;
    for (const std::string& symbol : plan.retained_symbols()) retained.push_back(symbol);
    for (const low::TileWorkList& list : pipeline.program.tiles) {
      // Walks the work the tiles really carry out and not the whole run table, so the symbols are
      // checked for scheduled runs. Items other than kernels have no symbol and are skipped.
      for (const low::TileWorkRef item : pipeline.program.work(list)) {
        const auto* work = item.get_if<low::TileWorkRef::Kernel>();
        if (work == nullptr) continue;
        const kernel::build::PlannedKernelCall call = unwrap(plan.call(work->run));
        ZEL_ASSERT(std::find(retained.begin(), retained.end(), call.symbol) != retained.end(),
                   "symbol {} is not retained", call.symbol);
        ZEL_ASSERT(call.arguments.empty(), "symbol {} takes arguments", call.symbol);
        // Kept as a result and not unwrapped, so that a failure names the batch, the tiles and the
        // run.
        const auto step = pipeline.materialize(work->run);
        ZEL_ASSERT(step.has_value(), "batch={} tiles={} run={}: {}", batch, tiles,
                   zel_platform::debug_string(work->run), zel_platform::display_string(step.error()));
        // The plan's own answer and the materialised step must name the same symbol, or the
        // program would call something other than what was planned.
        ZEL_ASSERT_EQ(step->symbol, call.symbol);
        ZEL_ASSERT_EQ(step->inputs.size(), std::size_t{2});
      }
    }
  }
}

ZEL_CHECK(kernel::tests, fp8_gemms_repack_casts_and_keep_half_outputs) {
  const Precision fp8{Precision::F8F143{-4}};
  zel_codegen::graph::ComputeGraph graph;
  // 129 rows do not divide evenly by 64 tiles, since 2 * 64 = 128 leaves one over, so the plan has
  // to cope with an uneven split.
  const auto input = unwrap(graph.input("input", GraphInputKind::Host, {129, 128}));
  const auto weights = unwrap(graph.input("weights", GraphInputKind::Parameter, {128, 64}));
  (void)unwrap(graph.set_outputs(unwrap(graph.gemm(input, weights, zel_codegen::graph::GemmOptions{}))));
  mid::PipelineConfig config(64);
  config.set_input_format(input, zel_codegen::tests::gemm_road::split_row_left(64));
  config.set_automatic_input(weights, fp8);
  // The default family entry of 64 tiles, multiplying in 8 bits, is the whole catalogue.
  std::optional<mid::catalogue::OperatorCandidate> family;
  for (const mid::catalogue::OperatorCandidate& entry : config.operator_candidates) {
    const auto* found = entry.get_if<mid::catalogue::OperatorCandidate::ParallelGemmFamily>();
    if (found != nullptr && found->tile_count == 64) {
      // The entry is copied because the catalogue is read through const references here. The
      // changed copy outlives the loop in `family`, so the list it came from can be replaced
      // afterwards.
      auto fp8_family = *found;
      fp8_family.multiply = fp8;
      family = mid::catalogue::OperatorCandidate{std::move(fp8_family)};
      break;
    }
  }
  // Must come before `family` is dereferenced below, and gives a clear message if the default
  // catalogue no longer has such an entry.
  ZEL_ASSERT(family.has_value(), "the default catalogue has no GEMM family entry for 64 tiles");
  config.operator_candidates = {*family};
  const Pipeline pipeline = run_pipeline(graph, config);

  ZEL_ASSERT(std::any_of(pipeline.plan.compilations.begin(), pipeline.plan.compilations.end(),
                         [](const kernel::build::KernelCompilation& compilation) {
                           return std::find(compilation.flags.begin(), compilation.flags.end(),
                                            "-DGEMM_NATIVE_FP8=1") != compilation.flags.end();
                         }),
             "no compilation multiplies natively in 8 bits");
  std::size_t gemms = 0;
  std::size_t casts = 0;
  for (const low::TileWorkList& list : pipeline.program.tiles) {
    for (const low::TileWorkRef item : pipeline.program.work(list)) {
      const auto* work = item.get_if<low::TileWorkRef::Kernel>();
      if (work == nullptr) continue;
      const low::graph::KernelRunRef run = work->run;
      if (const auto* gemm = run.kernel().get_if<TileKernelSpec::Gemm>()) {
        // Only the multiplication is done in 8 bits. The sums and the stored output stay in F16,
        // so no cast back is needed after the GEMM.
        ZEL_ASSERT_EQ(gemm->multiply, fp8);
        ZEL_ASSERT_EQ(gemm->accumulate, mid::operator_::AccumulationPrecision::F16);
        ZEL_ASSERT_EQ(run.requirements().output.format.precision, kF16);
        const auto abi = unwrap(kernel::abi::validate_kernel_run(run));
        // Comparing the whole vector fixes the number of scalars as well as the value: this GEMM
        // passes exactly one. The validated `abi` is needed first, because the scalars are read
        // through it.
        ZEL_ASSERT_EQ(unwrap(kernel::abi::scalar_values(run, abi)), std::vector<std::uint32_t>{0xFFFFFFF8});
        ++gemms;
      } else if (const auto* cast = run.kernel().get_if<TileKernelSpec::Cast>();
                 cast != nullptr && cast->to == fp8) {
        // Guards the `front()` call on the next line.
        ZEL_ASSERT(!run.requirements().inputs.empty(), "a cast without an input requirement");
        // The cast must change the precision alone. Equal orders on both sides mean that it reads
        // and writes the same panel order and any repacking is left to other runs.
        ZEL_ASSERT_EQ(run.requirements().inputs.front().format.layout.order,
                      run.requirements().output.format.layout.order);
        const auto abi = unwrap(kernel::abi::validate_kernel_run(run));
        const std::vector<std::uint32_t> scalars = unwrap(kernel::abi::scalar_values(run, abi));
        // The size is tested before the fourth scalar is read, so a shorter list fails with the
        // message and does not read out of bounds.
        ZEL_ASSERT(scalars.size() >= 4 && scalars[3] > 0, "cast panel rows of {}", fmt::join(scalars, ", "));
        ++casts;
      }
    }
  }
  // Both counts are needed, because the assertions in the loop say nothing when no run of that
  // kind is found.
  ZEL_ASSERT(gemms > 0 && casts > 0, "{} GEMMs and {} casts to 8 bits", gemms, casts);
}

ZEL_CHECK(kernel::tests, packed_gemm_stores_bind_without_output_copies) {
  const TensorFormat row_major{kF16, Layout{ElementOrder{ElementOrder::RowMajor{}}, TensorTiling{1, 1, {}},
                                            MemoryClass::Zel21Standard}};
  // 17 and 129 are one above a multiple of 16 and so need padding rows, while 96 = 6 * 16 needs
  // none for that but does not fill whole groups of 64.
  for (const std::uint32_t m : {17U, 96U, 129U}) {
    zel_codegen::graph::ComputeGraph graph;
    const auto left = unwrap(graph.input("left", GraphInputKind::Host, {1, m, 64}));
    const auto right = unwrap(graph.input("right", GraphInputKind::Parameter, {64, 80}));
    (void)unwrap(graph.set_outputs(unwrap(graph.gemm(left, right, zel_codegen::graph::GemmOptions{}))));
    mid::PipelineConfig config(1);
    config.set_input_format(left, row_major);
    config.set_input_format(right, row_major);
    // Only plans whose GEMM output is grouped for packed stores.
    config.packed_output_mode = mid::PipelineConfig::PACKED_OUTPUT_ONLY;
    output_stationary_normal_gemms_only(config);
    const Pipeline pipeline = run_pipeline(graph, config);
    const auto& shards = pipeline.program.graph().shards;
    std::size_t gemms = 0;
    for (const KernelRunRef run : pipeline.program.graph().kernel_runs) {
      if (!run.kernel().is<TileKernelSpec::Gemm>()) continue;
      ++gemms;
      const std::uint32_t rows = unwrap(low::call::gemm_rows(run));
      // Packed stores need padded rows, so the logical count must not reach the kernel: 17 rows,
      // for instance, cannot appear as 17 here.
      ZEL_ASSERT(rows % 16 == 0, "m={}: {} GEMM rows", m, rows);
      const ElementOrder& order = run.requirements().output.format.layout.order;
      ZEL_ASSERT_EQ(order.gemm_output_group(), std::optional<std::uint16_t>{64});
      const ComputeStep step = unwrap(pipeline.materialize(run));
      // The order asks for groups of 64, and the symbol has to be the packed variant for that same
      // group size, which ties the layout to the code that is called.
      ZEL_ASSERT(step.symbol.find("packed64") != std::string::npos, "m={}: symbol {}", m, step.symbol);
      const BlockValueId output = run.output.shard;
      // Tested before the table is indexed with the same value in the next line.
      ZEL_ASSERT(output.index() < shards.size(), "m={}: output shard {} outside the table", m, output.value);
      // The shard is declared in the very order the kernel writes, so the GEMM can store straight
      // into it. A different order would call for a rearranging copy after the GEMM.
      ZEL_ASSERT_EQ(shards[output.index()].tensor_type->format.layout.order, order);
    }
    ZEL_ASSERT(gemms > 0, "m={}: no GEMM run", m);
  }
}
