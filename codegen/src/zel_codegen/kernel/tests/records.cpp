// Named checks of kernel instances built from hand-made records: GEMM and GeLU calling conventions, GEMM row
// counts by output orientation, rearrangement codelets, cast and attention-stage calls, and zero-fill ranges.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zel_codegen/kernel/abi.hpp"
#include "zel_codegen/kernel/build.hpp"
#include "zel_codegen/kernel/mod.hpp"
#include "zel_codegen/kernel/specialization.hpp"
#include "zel_codegen/kernel/test_support.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace {

using namespace zel_codegen::kernel::test_support;
using zel_codegen::TileAddress;
using zel_codegen::kernel::KernelMaterializationError;
using zel_codegen::kernel::materialize_kernel_run;
using zel_codegen::kernel::abi::KernelAvailability;
using zel_codegen::kernel::abi::KernelSymbols;
using zel_codegen::kernel::abi::ScalarValue;
using zel_codegen::kernel::abi::tile_kernel_abi;
using zel_codegen::kernel::build::KernelBuildPlan;
using zel_codegen::kernel::specialization::GemmConfiguration;
using zel_codegen::kernel::specialization::KernelInventory;
using zel_codegen::kernel::specialization::KernelSpecialization;
using zel_codegen::kernel::specialization::RearrangeTarget;
using zel_codegen::low::graph::BlockValue;
using zel_codegen::low::graph::ShardDefinition;
using zel_codegen::mid::layout::AmpOrder;
using zel_codegen::mid::layout::AxisTiling;
using zel_codegen::mid::layout::Layout;
using zel_codegen::mid::layout::MemoryClass;
using zel_codegen::mid::layout::Padding;
using zel_codegen::mid::layout::TensorAxis;
using zel_codegen::mid::layout::TensorFormat;
using zel_codegen::mid::layout::TensorTiling;
using zel_codegen::mid::operator_::AccumulationPrecision;
using zel_codegen::mid::operator_::GemmKernelMode;
using zel_codegen::mid::operator_::GemmWeightLoad;
using zel_platform::check::unwrap;
namespace lts = zel_codegen::low::test_support;

// Copies the plan's retained symbols into an ordered set, so the checks can test membership by
// name and use the set's size as a count of distinct symbols; a repeated name counts once.
std::set<std::string> retained(const KernelBuildPlan& plan) {
  return {plan.retained_symbols().begin(), plan.retained_symbols().end()};
}

// Builds a plan from an inventory that holds a single rearrangement record and nothing else. For
// each axis the logical size comes before the physical one; all four are plain integers, so
// swapped arguments would still compile.
KernelBuildPlan plan_with_rearrangement(RearrangeTarget target, std::uint32_t logical_rows,
                                        std::uint32_t physical_rows, std::uint32_t logical_columns,
                                        std::uint32_t physical_columns) {
  KernelInventory inventory;
  inventory.rearranges.insert(
      {std::move(target), logical_rows, physical_rows, logical_columns, physical_columns});
  return unwrap(KernelBuildPlan::from_inventory(std::move(inventory)));
}

}  // namespace

// Draws 64 GEMM variants and follows each one twice: first through the calling convention, then
// through a build plan made for that one instance. The seed is constant, so the printed case
// number is enough to find a failing draw again.
ZEL_CHECK(kernel::tests, randomized_gemm_abis_resolve_to_retained_symbols) {
  zel_platform::CheckRng rng(0x61626921);
  const std::uint32_t columns[] = {32, 64, 128};
  for (int random_case = 0; random_case < 64; ++random_case) {
    const Precision multiply = rng.coin() ? lts::kF16 : lts::kF32;
    const GemmKernelMode mode = rng.coin() ? GemmKernelMode::Initialize : GemmKernelMode::Accumulate;
    GemmWeightLoad weights = GemmWeightLoad::Standard;
    // Interleaved weights are drawn for F16 only; F32 keeps Standard. The coin is tossed inside
    // this branch, so an F16 case uses one more draw than an F32 case, and adding or reordering
    // draws changes the cases that follow.
    if (multiply.is<Precision::F16>())
      weights = rng.coin() ? GemmWeightLoad::Interleaved : GemmWeightLoad::Standard;
    const std::uint32_t output_columns = columns[rng.uniform_inclusive(0, 2)];
    const TileKernelSpec kernel =
        gemm(multiply, AccumulationPrecision::F32, mode, weights, 64, output_columns);
    // The shapes form a matrix product: 16x64 times 64xN gives 16xN, where N is the drawn column
    // count. The 64 must match the kernel's input size, and the 16 must match the row count put
    // into the inventory below.
    const KernelRun run =
        make_run(kernel, {dense_view(0, {16, 64}), dense_view(1, {64, output_columns})},
                 dense_view(2, {16, output_columns}), {access(multiply), access(multiply)}, access(multiply));
    const auto abi = unwrap(tile_kernel_abi(kernel, run.requirements()));
    ZEL_ASSERT_EQ(abi.availability, KernelAvailability::Implemented);
    // Specialized means the convention itself gives no fixed name, unlike the Exact symbol
    // expected for GeLU, so the name has to come from a build plan.
    ZEL_ASSERT_EQ(abi.symbols, KernelSymbols{KernelSymbols::Specialized{}});
    ZEL_ASSERT_EQ(abi.input_pointers, 2U);
    // The convention must also resolve: a plan holding the case's instance calls a retained symbol.
    KernelInventory inventory;
    // The key holds precision, weight load and sizes but not the mode, so an Initialize run and an
    // Accumulate run look up the same configuration. The mapped set lists the row counts wanted
    // for it, here just 16.
    inventory.gemm_configurations[GemmConfiguration{multiply, weights, 64, output_columns, 0}].insert(16);
    const KernelBuildPlan plan = unwrap(KernelBuildPlan::from_inventory(std::move(inventory)));
    const auto call = unwrap(plan.call(run));
    ZEL_ASSERT(retained(plan).contains(call.symbol), "random case {}", random_case);
  }
}

// Shows that the logical column count decides which source packs 64x16 blocks. With 14 of 16
// columns in use, two are padding and the C++ codelet is expected; with all 16 in use, the
// assembly source is.
ZEL_CHECK(kernel::tests, shared_row_tails_preserve_column_alignment_for_wide_packing) {
  const std::pair<std::uint32_t, std::string_view> cases[] = {{14, "rearrange_f16.cpp"},
                                                              {16, "rearrange_block_major_f16.S"}};
  for (const auto& [logical_columns, source] : cases) {
    // Zero logical rows with 64 physical rows describes one full row block without fixing its
    // logical row count, while the columns are given exactly.
    const KernelBuildPlan plan = plan_with_rearrangement(RearrangeTarget{RearrangeTarget::BlockMajor{64, 16}},
                                                         0, 64, logical_columns, 16);
    const zel_codegen::kernel::build::KernelCompilation* first = nullptr;
    for (const auto& compilation : plan.compilations) {
      // The first source with this prefix decides the result, so the check depends on the order of
      // the plan's compilations; later rearrangement sources are not looked at.
      if (compilation.source.starts_with("rearrange_")) {
        first = &compilation;
        break;
      }
    }
    ZEL_ASSERT(first != nullptr);
    ZEL_ASSERT_EQ(first->source, std::string(source));
  }
}

// Compares gemm_rows with a directly computed product for random output shapes {a, w, c}. The
// leading size a always multiplies the rows; the output order picks whether w or c is the other
// factor.
ZEL_CHECK(kernel::tests, randomized_gemm_row_specializations_follow_physical_output_orientation) {
  zel_platform::CheckRng rng(0x726f77736f726465);
  for (std::uint32_t random_case = 0; random_case < 256; ++random_case) {
    const std::uint32_t a = rng.uniform_inclusive(1U, 4U);
    const std::uint32_t w = rng.uniform_inclusive(1U, 96U);
    const std::uint32_t c = rng.uniform_inclusive(1U, 96U);
    const bool t = rng.coin();
    const bool o = rng.coin();
    // Two independent coins cover the four orders: t chooses the transposed variants and o the
    // output variants. Only t should affect the expected row count.
    const AmpOrder order = t && o ? AmpOrder::TransposedOutput
                           : t    ? AmpOrder::TransposedLeft
                           : o    ? AmpOrder::Output
                                  : AmpOrder::Left;
    // The input views and accesses are left empty because the row count must come from the output
    // alone. The kernel's fixed sizes 64 and 16 are unrelated to the drawn w and c.
    const KernelRun run = make_run(gemm(lts::kF16, AccumulationPrecision::F32, GemmKernelMode::Initialize,
                                        GemmWeightLoad::Standard, 64, 16),
                                   {}, dense_view(0, {a, w, c}), {}, access(lts::kF16, lts::amp(order)));
    const std::uint32_t rows = unwrap(zel_codegen::low::call::gemm_rows(run));
    const bool transposed = order == AmpOrder::TransposedLeft || order == AmpOrder::TransposedOutput;
    // For {2, 10, 3} the expected count is 2 * 10 = 20 in the plain orders and 2 * 3 = 6 in the
    // transposed ones.
    ZEL_ASSERT(rows == (transposed ? a * c : a * w), "random case {}", random_case);
  }
}

// One plan with a single exact symbol serves every length. The element count must reach the call
// unrounded, so n = 13 gives the argument list {13}, and odd lengths such as 729 are accepted as
// well.
ZEL_CHECK(kernel::tests, f32_to_f16_cast_calls_cover_partial_worker_waves) {
  KernelInventory inventory;
  inventory.exact_symbols.insert("cast_f32_f16");
  const KernelBuildPlan plan = unwrap(KernelBuildPlan::from_inventory(std::move(inventory)));
  const std::set<std::string> symbols = retained(plan);
  for (const std::uint32_t n : {1U, 2U, 11U, 12U, 13U, 72U, 729U, 1152U}) {
    const KernelRun run = make_run(TileKernelSpec{TileKernelSpec::Cast{lts::kF32, lts::kF16}},
                                   {view(0, {{0, n, n}})}, view(1, {{0, n, n}}), {access(lts::kF32)},
                                   access(lts::kF16), zel_codegen::low::graph::WorkReason::PrecisionCast);
    const auto call = unwrap(plan.call(run));
    ZEL_ASSERT_EQ(call.arguments, std::vector<std::uint32_t>{n});
    ZEL_ASSERT(symbols.contains(call.symbol));
  }
}

// Checks that GeLU has one convention for two layouts: row-major in standard memory, and AMP order
// in interleaved memory with the last axis in zero-padded blocks of 64. Both must give the same
// exact symbol, one input pointer and an element count.
ZEL_CHECK(kernel::tests, randomized_gelu_abis_select_supported_layout_paths) {
  zel_platform::CheckRng rng(0x67656c75);
  for (int random_case = 0; random_case < 64; ++random_case) {
    // Shifting by 0 to 5 gives a power of two from 1 to 32. The value is used both as the
    // partition count of the second-last axis and as the tile count of the tiling, so the two must
    // stay equal.
    const auto tiles = static_cast<std::uint16_t>(1U << rng.uniform_inclusive(0U, 5U));
    const bool row_major = rng.coin();
    std::vector<AxisTiling> axes{AxisTiling::simple({.axis = TensorAxis::from_end(2), .partitions = tiles})};
    if (!row_major) {
      axes.push_back(
          AxisTiling::simple({.axis = TensorAxis::from_end(1), .block_size = 64, .padding = Padding::Zero}));
    }
    const Layout layout{row_major ? lts::row_major() : lts::amp(AmpOrder::Left), TensorTiling{tiles, 1, axes},
                        row_major ? MemoryClass::Zel21Standard : MemoryClass::Zel21Interleaved};
    // One access record serves as input and output, so both sides have the same format and layout.
    const KernelAccess operand{TensorFormat{lts::kF16, layout}, 8, 0};
    const auto abi = unwrap(
        tile_kernel_abi(TileKernelSpec{TileKernelSpec::Gelu{}}, KernelRequirements({operand}, operand, {})));
    ZEL_ASSERT_EQ(abi.availability, KernelAvailability::Implemented);
    ZEL_ASSERT_EQ(abi.input_pointers, 1U);
    ZEL_ASSERT_EQ(abi.scalars, std::vector<ScalarValue>{ScalarValue::ElementCount});
    ZEL_ASSERT_EQ(abi.symbols, KernelSymbols{KernelSymbols::Exact{"gelu_tanh_approx_f16"}});
  }
}

// Guards against name clashes between block shapes. 8x16 and 16x8 both hold 128 elements, so a
// name built from the block's element count alone would make them collide.
ZEL_CHECK(kernel::tests, block_rearrangements_have_distinct_objects_and_symbols) {
  const std::pair<std::uint16_t, std::uint16_t> blocks[] = {{8, 16}, {16, 8}, {64, 16}};
  KernelInventory inventory;
  for (const auto& [row_block, column_block] : blocks) {
    // 128 is a multiple of each block side used here, and logical sizes equal physical ones, so no
    // case involves padding.
    inventory.rearranges.insert(
        {RearrangeTarget{RearrangeTarget::BlockMajor{row_block, column_block}}, 128, 128, 128, 128});
  }
  const KernelBuildPlan plan = unwrap(KernelBuildPlan::from_inventory(std::move(inventory)));
  std::set<std::string> objects;
  for (const auto& compilation : plan.compilations) objects.insert(compilation.object);
  // A set drops duplicates, so equal sizes prove that no two compilations write the same object.
  ZEL_ASSERT_EQ(objects.size(), plan.compilations.size());
  const std::set<std::string> symbols = retained(plan);
  ZEL_ASSERT_EQ(symbols.size(), 3U);
  for (const auto& [row_block, column_block] : blocks) {
    // The lookup key must repeat the inserted record field by field; a different size would name
    // another instance and the find would miss.
    const KernelSpecialization instance{KernelSpecialization::Rearrange{
        RearrangeTarget{RearrangeTarget::BlockMajor{row_block, column_block}}, 128, 128, 128, 128}};
    const auto found = plan.specialized_symbols.find(instance);
    ZEL_ASSERT(found != plan.specialized_symbols.end());
    ZEL_ASSERT(symbols.contains(found->second));
    const zel_codegen::kernel::build::KernelCompilation* codelet = nullptr;
    for (const auto& compilation : plan.compilations) {
      // The codelet's object is the instance symbol plus a suffix. The loop has no break, but
      // object names were shown to be distinct above, so at most one compilation matches.
      if (compilation.source == "rearrange_f16.cpp" && compilation.object == found->second + "_codelet")
        codelet = &compilation;
    }
    ZEL_ASSERT(codelet != nullptr);
    const auto has_flag = [&](const std::string& flag) {
      return std::find(codelet->flags.begin(), codelet->flags.end(), flag) != codelet->flags.end();
    };
    // Row and column flags are checked separately, so exchanging the two sides would fail for each
    // of these non-square blocks.
    ZEL_ASSERT(has_flag(fmt::format("-DREARRANGE_ROW_BLOCK={}", row_block)));
    ZEL_ASSERT(has_flag(fmt::format("-DREARRANGE_COLUMN_BLOCK={}", column_block)));
  }
}

// Follows a zero fill from its byte range within a view to an absolute address and call arguments,
// then tries ranges that must be refused. The view covers elements 16 to 64 of a 128-element F16
// shard, which is 96 bytes starting at byte 32.
ZEL_CHECK(kernel::tests, zero_ranges_use_range_arguments_and_stay_inside_the_output_view) {
  const std::vector<BlockValue> shards{lts::shard(0, 0, lts::tensor(lts::kF16, lts::row_major(), {128}),
                                                  lts::extents({{0, 128, 128}}),
                                                  ShardDefinition{ShardDefinition::Staging{}})};
  const zel_codegen::low::graph::ShardAddresses addresses{{BlockValueId{0}, 0x60000}};
  // The plan is empty, yet the fill call below must still resolve, so this kernel needs no
  // inventory entry. The empty override map leaves the shard address as the base.
  const KernelBuildPlan plan;
  const std::map<zel_codegen::low::graph::BlockValueId, TileAddress> overrides;
  const auto fill = [](std::uint32_t offset, std::uint32_t bytes) {
    return make_run(TileKernelSpec{TileKernelSpec::FillZero{offset, bytes, false}}, {},
                    view(0, {{16, 64, 64}}), {}, access(lts::kF16),
                    zel_codegen::low::graph::WorkReason::LayoutRearrangement);
  };
  const KernelRun base = fill(16, 56);
  const auto step = unwrap(materialize_kernel_run(base, shards, addresses, plan, overrides));
  const auto call = unwrap(plan.call(base));
  // The view starts 16 elements of 2 bytes into the shard and the fill 16 bytes into the view:
  // 0x60000 + 32 + 16 = 0x60030.
  ZEL_ASSERT_EQ(step.output, TileAddress{TileAddress::Absolute{0x60030}});
  ZEL_ASSERT_EQ(call.arguments, (std::vector<std::uint32_t>{1, 1}));
  // Each bad range is refused with the error that names its fault.
  const KernelMaterializationError invalid_view{KernelMaterializationError::Storage{
      zel_codegen::storage::StorageError{zel_codegen::storage::StorageError::InvalidView{}}}};
  const KernelMaterializationError odd_length{
      KernelMaterializationError::Abi{zel_codegen::low::call::KernelAbiError{
          zel_codegen::low::call::KernelAbiError::UnsupportedElementCount{"fill_zero_u64", 7, 8}}}};
  // In order: 48 + 56 = 104 passes the view's 96 bytes though it still lies inside the 256-byte
  // shard; offset 1 fits but is misaligned; 7 bytes is not a multiple of 8; and 4294967288 + 16
  // would wrap to 8 in 32 bits and seem to fit.
  const std::tuple<std::uint32_t, std::uint32_t, KernelMaterializationError> bad[] = {
      {48, 56, invalid_view}, {1, 8, invalid_view}, {0, 7, odd_length}, {4294967288U, 16, invalid_view}};
  for (const auto& [offset, bytes, error] : bad) {
    const auto result = materialize_kernel_run(fill(offset, bytes), shards, addresses, plan, overrides);
    // This test must come before error(), which may be read only when the result holds no value.
    if (result.has_value()) ZEL_FAIL("offset={} bytes={}", offset, bytes);
    ZEL_ASSERT_EQ(result.error(), error);
  }
}

// Builds 36 softmax and 6 merge entries, reduces them to distinct instances, adds those to one
// plan and then calls every entry through it. Row counts vary between entries but must not create
// new instances.
ZEL_CHECK(kernel::tests, attention_stages_support_multiple_configurations_and_block_sizes) {
  struct Entry {
    TileKernelSpec kernel;
    std::uint32_t rows = 0;
  };
  std::vector<Entry> entries;
  for (const std::uint32_t d : {32U, 64U}) {
    for (const std::uint32_t p : {32U, 64U}) {
      for (const std::uint32_t r : {1U, 3U, 7U}) {
        // Key columns run from a single column through half of p to all of p, so none exceeds p.
        const std::vector<std::uint32_t> key_columns =
            p == 32 ? std::vector<std::uint32_t>{1, 16, 32} : std::vector<std::uint32_t>{1, 32, 64};
        for (const std::uint32_t kc : key_columns) {
          entries.push_back({TileKernelSpec{TileKernelSpec::AttentionSoftmax{d, kc, p}}, r});
        }
      }
    }
  }
  for (const std::uint32_t v : {16U, 32U}) {
    for (const std::uint32_t r : {1U, 3U, 7U}) {
      entries.push_back({TileKernelSpec{TileKernelSpec::AttentionMerge{v, v, 64, true, false}}, r});
    }
  }
  // Instance creation and the later calls both build their runs here, so they describe the same
  // kernel. Softmax takes one operand and merge two, each reusing the output view.
  const auto run_of = [](const Entry& entry) {
    const ShardView output = view(0, {{0, entry.rows, entry.rows}, {0, 16, 16}});
    const std::size_t operands = entry.kernel.is<TileKernelSpec::AttentionSoftmax>() ? 1 : 2;
    return make_run(entry.kernel, std::vector<ShardView>(operands, output), output,
                    std::vector<KernelAccess>(operands, access(lts::kF16)), access(lts::kF16));
  };
  std::set<KernelSpecialization> instances;
  for (const Entry& entry : entries) instances.insert(unwrap(KernelSpecialization::from_run(run_of(entry))));
  // Three row counts collapse into one instance: 2 * 2 * 3 = 12 softmax combinations of d, p and
  // key columns, plus 2 merge sizes, make 14. The size is checked before the set is moved into the
  // plan.
  ZEL_ASSERT_EQ(instances.size(), 14U);
  KernelBuildPlan plan;
  unwrap(plan.add_attention_stages(std::move(instances)));
  // Ten compilations for 14 instances means that some instances share compiled code.
  ZEL_ASSERT_EQ(plan.compilations.size(), 10U);
  const std::set<std::string> symbols = retained(plan);
  for (const Entry& entry : entries) {
    const auto call = unwrap(plan.call(run_of(entry)));
    if (const auto* softmax = entry.kernel.get_if<TileKernelSpec::AttentionSoftmax>()) {
      // The row count goes first for softmax and last for merge, so the two argument orders are
      // not interchangeable. Since rows are passed at call time, one instance serves 1, 3 and 7
      // rows.
      ZEL_ASSERT_EQ(call.arguments, (std::vector<std::uint32_t>{entry.rows, softmax->key_columns, 0}));
    } else {
      ZEL_ASSERT_EQ(call.arguments, (std::vector<std::uint32_t>{1, 0, entry.rows}));
    }
    ZEL_ASSERT(symbols.contains(call.symbol));
  }
}
