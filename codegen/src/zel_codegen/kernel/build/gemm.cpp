// GEMM codelets: one compilation per configuration and pair of row counts, holding an initialising and an
// accumulating entry point for the smaller and the larger row count.
#include <bit>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zel_codegen/kernel/build/families.hpp"
#include "zel_platform/overloaded.hpp"

namespace zel_codegen::kernel::build::detail {

namespace {

using mid::layout::Precision;
using mid::operator_::GemmKernelMode;
using mid::operator_::GemmWeightLoad;
using specialization::GemmConfiguration;
using specialization::KernelSpecialization;

// The name depends on the format alone and drops the 8-bit scale, so configurations that differ
// only in scale get equal symbol and object names. `add_pair` relies on this to share objects.
std::string_view precision_name(const Precision& precision) {
  return std::visit(zel_platform::Overloaded{
                        [](const Precision::F8F143&) { return std::string_view("f8"); },
                        [](const Precision::F16&) { return std::string_view("f16"); },
                        [](const Precision::F32&) { return std::string_view("f32"); },
                    },
                    precision.value);
}

// log2 of the row group over 16: 0 for groups 0 and 16, 1 for 32, 2 for 64, 3 for 128.
std::uint32_t group_shift(std::uint32_t group) {
  // 16 has 27 leading zeros in 32 bits, giving 0, and 32 has 26, giving 1. Raising the group to at
  // least 16 keeps the unsigned subtraction from wrapping: a group of 0 would have 32 leading
  // zeros.
  return 27U - static_cast<std::uint32_t>(std::countl_zero(std::max(group, 16U)));
}

// With `single` set, `small` and `large` are the same row count and only the small entry points
// are recorded and listed. `objects` holds the object names already planned, across all
// configurations.
void add_pair(KernelBuildPlan& plan, std::set<std::string, std::less<>>& objects,
              const GemmConfiguration& key, std::uint32_t small, std::uint32_t large, bool single) {
  const std::string_view name = precision_name(key.multiply);
  std::string suffix = key.weights == GemmWeightLoad::Interleaved ? "_interleaved" : "";
  if (key.output_group != 0) suffix = fmt::format("{}_packed{}", suffix, key.output_group);
  // Both row counts are part of each name, so a row count that is paired differently gets a
  // different symbol. For f16 with inner block 16, 8 output columns and rows 2 and 4, the first
  // symbol is "gemm_f16_init_small_rows_k16_c8_r2_r4".
  const auto symbol = [&](std::string_view mode, std::string_view size) {
    return fmt::format("gemm_{}_{}_{}_rows{}_k{}_c{}_r{}_r{}", name, mode, size, suffix, key.inner_block,
                       key.output_columns, small, large);
  };
  std::string init_small = symbol("init", "small");
  std::string init_large = symbol("init", "large");
  std::string accumulate_small = symbol("accumulate", "small");
  std::string accumulate_large = symbol("accumulate", "large");

  const auto record = [&](GemmKernelMode mode, std::uint32_t rows, const std::string& target) {
    plan.specialized_symbols.insert_or_assign(
        KernelSpecialization{KernelSpecialization::Gemm{key.multiply, key.weights, key.inner_block,
                                                        key.output_columns, mode, rows, key.output_group}},
        target);
  };
  record(GemmKernelMode::Initialize, small, init_small);
  // Skipped for a single row count: the key would equal the small one, and `insert_or_assign`
  // would replace its symbol with a large one that the object does not list.
  if (!single) record(GemmKernelMode::Initialize, large, init_large);
  record(GemmKernelMode::Accumulate, small, accumulate_small);
  if (!single) record(GemmKernelMode::Accumulate, large, accumulate_large);

  // 8-bit configurations that differ only in their scale exponent build the same object (the scale is a
  // run-time argument): build it once, or the link would see its symbols twice.
  std::string object = fmt::format("gemm_{}{}_k{}_c{}_r{}_r{}", name, suffix, key.inner_block,
                                   key.output_columns, small, large);
  // This return must stay after the `record` calls. A second scale exponent needs its own map
  // entries even though it adds no compilation.
  if (!objects.insert(object).second) return;

  std::vector<std::string> flags{
      fmt::format("-DGEMM_OUTPUT_GROUP={}", key.output_group),
      fmt::format("-DGEMM_OUTPUT_GROUP_SHIFT={}", group_shift(key.output_group)),
      fmt::format("-DGEMM_SMALL_ROWS={}", small),
      fmt::format("-DGEMM_LARGE_ROWS={}", large),
      fmt::format("-DGEMM_OUTPUT_COLUMNS={}", key.output_columns),
      fmt::format("-DGEMM_INNER_BLOCK_DIMENSION={}", key.inner_block),
      fmt::format("-DGEMM_INIT_SMALL_SYMBOL={}", init_small),
      fmt::format("-DGEMM_INIT_LARGE_SYMBOL={}", init_large),
      fmt::format("-DGEMM_ACCUMULATE_SMALL_SYMBOL={}", accumulate_small),
      fmt::format("-DGEMM_ACCUMULATE_LARGE_SYMBOL={}", accumulate_large),
  };
  if (key.multiply.is<Precision::F8F143>()) flags.emplace_back("-DGEMM_NATIVE_FP8=1");
  if (single) flags.emplace_back("-DGEMM_SINGLE_ROWS=1");
  if (key.weights == GemmWeightLoad::Interleaved) flags.emplace_back("-DGEMM_INTERLEAVED_WEIGHTS=1");

  // The symbol strings are moved from here on, so the flags that quote them have to be formatted
  // first.
  std::vector<std::string> symbols;
  if (single) {
    symbols = {std::move(init_small), std::move(accumulate_small)};
  } else {
    symbols = {std::move(init_small), std::move(init_large), std::move(accumulate_small),
               std::move(accumulate_large)};
  }
  // The 8-bit and F16 formats share one source, told apart by the native 8-bit define; F32 has its
  // own.
  plan.compilations.push_back(KernelCompilation{
      std::move(object), key.multiply.is<Precision::F32>() ? "gemm_f32_64_amp.S" : "gemm_f16_amp.S",
      std::move(flags), std::move(symbols)});
}

}  // namespace

void add_gemms(KernelBuildPlan& plan,
               const std::map<GemmConfiguration, std::set<std::uint32_t>>& configurations) {
  // Declared outside the loop because equal object names come from different configuration keys.
  std::set<std::string, std::less<>> objects;
  for (const auto& [key, rows] : configurations) {
    // The set is ascending, so `small` is below `large` in each pair. Rows {1, 2, 5} give the pair
    // (1, 2) and then 5 alone. Adding a row count can shift the later pairs and so rename their
    // symbols: {2, 5} alone would be one pair. An empty set adds nothing.
    for (auto row = rows.begin(); row != rows.end();) {
      const std::uint32_t small = *row++;
      if (row == rows.end()) {
        add_pair(plan, objects, key, small, small, /*single=*/true);
        break;
      }
      const std::uint32_t large = *row++;
      add_pair(plan, objects, key, small, large, /*single=*/false);
    }
  }
}

}  // namespace zel_codegen::kernel::build::detail
