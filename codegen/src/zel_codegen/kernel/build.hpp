// The codelet build plan (`KernelBuildPlan`): which codelet objects an outside compiler builds for one
// per-tile program (object name, one source file, flags in order, the kernel symbols each object defines),
// and the symbol every kernel specialisation of the program calls. Call planning (`call`) gives a run's
// symbol and scalar arguments. The plan never runs the compiler; the texts it holds are a fixed contract.
//
// Compilations are appended family by family in a fixed order (GEMMs, exact-symbol codelets, 8-bit casts,
// unpacks, rearrangements, worker support, flash attention, attention stages); the families live in
// build/gemm.cpp, build/elementwise.cpp, build/layout.cpp and attention.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zel_codegen/kernel/specialization.hpp"
#include "zel_codegen/low/call.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::kernel::build {

// One codelet object to build.
struct KernelCompilation {
  std::string object;                // unique within a plan
  std::string source;                // the one source file
  std::vector<std::string> flags;    // in order
  std::vector<std::string> symbols;  // kernel symbols the object defines that tile code calls
  ZEL_RECORD(KernelCompilation, object, source, flags, symbols)
};

// The symbol a run calls and its scalar arguments, in the calling convention's order.
struct PlannedKernelCall {
  std::string symbol;
  std::vector<std::uint32_t> arguments;
  ZEL_RECORD(PlannedKernelCall, symbol, arguments)
};

struct KernelBuildPlan {
  std::vector<KernelCompilation> compilations;  // in construction order
  std::map<specialization::KernelSpecialization, std::string> specialized_symbols;
  ZEL_RECORD(KernelBuildPlan, compilations, specialized_symbols)

  // The plan of every kernel run of the program (placement plays no part): `from_inventory` of
  // `KernelInventory::of_program`.
  [[nodiscard]] static std::expected<KernelBuildPlan, low::call::KernelAbiError> from_program(
      const low::LowProgram& program);
  // The plan of a collected inventory. A caller that also needs the inventory's exact symbols (a symbol
  // table) collects it once with `KernelInventory::of_program` and builds the plan here.
  [[nodiscard]] static std::expected<KernelBuildPlan, low::call::KernelAbiError> from_inventory(
      specialization::KernelInventory inventory);

  // The symbol and arguments of one run. Exact symbols are not checked against the plan: those without a
  // compilation ("fill_zero_u64") come from the caller's symbol table.
  [[nodiscard]] std::expected<PlannedKernelCall, low::call::KernelAbiError> call(
      low::graph::KernelRunRef run) const;

  // The symbols of every compilation, compilation by compilation in plan order.
  [[nodiscard]] auto retained_symbols() const {
    return compilations |
           std::views::transform([](const KernelCompilation& c) -> const auto& { return c.symbols; }) |
           std::views::join;
  }

  // Appends a worker-wrapped codelet: the codelet vertex compiled from `source` with `codelet_flags`, then
  // the "worker_call.S" wrapper that tile code calls as `symbol`, passing `registers` to the vertex.
  void add_vertex(std::string_view source, std::string_view symbol, std::string_view vertex,
                  std::vector<std::string> codelet_flags, std::initializer_list<std::uint8_t> registers);

  // Appends the softmax and merge stage compilations and records their symbols; tail softmax stages that
  // differ only in their key columns share one compilation. `RequirementMismatch` for any other instance
  // (stages before it stay in the plan).
  [[nodiscard]] std::expected<void, low::call::KernelAbiError> add_attention_stages(
      std::set<specialization::KernelSpecialization> stages);

  // One compilation per line: object, source, flags and symbols, for tests and end-to-end runs.
  [[nodiscard]] std::string text() const;
};

}  // namespace zel_codegen::kernel::build
