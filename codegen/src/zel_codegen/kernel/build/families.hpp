// The compilation steps of each kernel family, in the order `KernelBuildPlan::from_inventory` runs them.
// Each appends its compilations to the plan and records the symbols of its specialisations.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "zel_codegen/kernel/build.hpp"
#include "zel_codegen/kernel/specialization.hpp"

namespace zel_codegen::kernel::build::detail {

// GEMM configurations with their row counts taken in ascending pairs (build/gemm.cpp).
void add_gemms(KernelBuildPlan& plan,
               const std::map<specialization::GemmConfiguration, std::set<std::uint32_t>>& configurations);
// The exact-symbol codelets present in `symbols`, normalisations first (build/elementwise.cpp).
void add_exact_codelets(KernelBuildPlan& plan, const std::set<std::string, std::less<>>& symbols);
// The 8-bit float conversions by (input bytes, output bytes) (build/elementwise.cpp).
void add_fp8_casts(KernelBuildPlan& plan, const std::set<std::pair<std::uint32_t, std::uint32_t>>& casts);
// Panel → row-major unpacks and row-major → panel rearrangements (build/layout.cpp).
void add_unpacks(KernelBuildPlan& plan,
                 const std::set<specialization::KernelSpecialization::Unpack>& unpacks);
void add_rearranges(KernelBuildPlan& plan,
                    const std::set<specialization::KernelSpecialization::Rearrange>& rearranges);

}  // namespace zel_codegen::kernel::build::detail
