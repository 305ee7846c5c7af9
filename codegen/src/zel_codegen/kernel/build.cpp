/*
 * Turns a kernel inventory into an ordered list of compilations and a map from kernel
 * specialisation to symbol, then answers which symbol and scalar arguments a run uses.
 * `from_inventory` passes one plan through the family steps, which append to it in turn. `call`
 * only reads that plan, so a specialised run resolves only if its specialisation was recorded
 * while the plan was built. `add_vertex` is the step the families share for codelets that tile
 * code reaches through a worker-call wrapper.
 */
#include "zel_codegen/kernel/build.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "zel_codegen/kernel/abi.hpp"
#include "zel_codegen/kernel/attention.hpp"
#include "zel_codegen/kernel/build/families.hpp"
#include "zel_platform/expected.hpp"

namespace zel_codegen::kernel::build {

namespace {

using low::call::KernelAbiError;
using specialization::KernelInventory;
using specialization::KernelSpecialization;

// The generic worker-call wrapper's helpers, needed by every worker-wrapped or stage codelet.
bool needs_worker_support(const KernelInventory& inventory) {
  // These are the exact symbols that `add_exact_codelets` builds as a codelet object plus a
  // wrapper object. The GeLU kernels and `reduce_sum_f16` are one assembly object each, so they
  // are absent. A new wrapped symbol must be listed here too, or a program using only that kernel
  // gets no support object.
  for (const std::string_view symbol : {"layer_norm_f16", "add_layer_norm_f16", "layer_norm_moments",
                                        "layer_norm_apply", "add_f16", "cast_f32_f16"}) {
    if (inventory.exact_symbols.contains(symbol)) return true;
  }
  // The test is by family, not by shape: a program whose only unpack is built from assembly still
  // gets the support object.
  return !inventory.fp8_casts.empty() || !inventory.unpacks.empty() || !inventory.rearranges.empty() ||
         !inventory.attention_shapes.empty() || !inventory.attention_stages.empty();
}

}  // namespace

std::expected<KernelBuildPlan, KernelAbiError> KernelBuildPlan::from_program(const low::LowProgram& program) {
  ZEL_TRY(KernelInventory inventory, KernelInventory::of_program(program));
  return from_inventory(std::move(inventory));
}

std::expected<KernelBuildPlan, KernelAbiError> KernelBuildPlan::from_inventory(KernelInventory inventory) {
  KernelBuildPlan plan;
  detail::add_gemms(plan, inventory.gemm_configurations);
  detail::add_exact_codelets(plan, inventory.exact_symbols);
  detail::add_fp8_casts(plan, inventory.fp8_casts);
  detail::add_unpacks(plan, inventory.unpacks);
  detail::add_rearranges(plan, inventory.rearranges);
  if (needs_worker_support(inventory)) {
    plan.compilations.push_back(KernelCompilation{"worker_support", "worker_support.S", {}, {}});
  }
  attention::add_flash_attention_shapes(plan, inventory.attention_shapes);
  // Last use of the inventory, so the stages can be moved out. On failure the error is returned
  // and the partly built plan is dropped with it.
  ZEL_TRY_VOID(plan.add_attention_stages(std::move(inventory.attention_stages)));
  return plan;
}

std::expected<PlannedKernelCall, KernelAbiError> KernelBuildPlan::call(low::graph::KernelRunRef run) const {
  ZEL_TRY(const abi::TileKernelAbi kernel_abi, abi::validate_kernel_run(run));
  // Checked before any symbol lookup, so an unavailable kernel is reported as such and not as a
  // missing specialisation.
  if (kernel_abi.availability == abi::KernelAvailability::Required) {
    return std::unexpected(KernelAbiError{KernelAbiError::Unavailable{run.kernel()}});
  }
  std::string symbol;
  if (const auto* exact = kernel_abi.symbols.get_if<abi::KernelSymbols::Exact>()) {
    symbol = exact->name;
  } else {
    ZEL_TRY(const KernelSpecialization instance, KernelSpecialization::from_run(run));
    const auto found = specialized_symbols.find(instance);
    // Reached when the plan was built from an inventory that lacks this run's specialisation, for
    // example one taken from another program.
    if (found == specialized_symbols.end()) {
      return std::unexpected(KernelAbiError{KernelAbiError::RequirementMismatch{}});
    }
    symbol = found->second;
  }
  ZEL_TRY(std::vector<std::uint32_t> arguments, abi::scalar_values(run, kernel_abi));
  return PlannedKernelCall{std::move(symbol), std::move(arguments)};
}

void KernelBuildPlan::add_vertex(std::string_view source, std::string_view symbol, std::string_view vertex,
                                 std::vector<std::string> codelet_flags,
                                 std::initializer_list<std::uint8_t> registers) {
  // The codelet object lists no symbols, because tile code calls the wrapper; `symbol` is listed
  // on the wrapper alone.
  compilations.push_back(KernelCompilation{
      fmt::format("{}_codelet", symbol), std::string(source), std::move(codelet_flags), {}});
  std::string arguments;
  // Register order is kept as given, since it becomes the argument order: {3, 2, 4} gives
  // "$m3,$m2,$m4".
  for (const std::uint8_t reg : registers) {
    if (!arguments.empty()) arguments += ',';
    arguments += fmt::format("$m{}", reg);
  }
  // Four bytes per register, in whole 16-byte frames.
  const std::size_t frame_bytes = (4 * registers.size() + 15) / 16 * 16;
  compilations.push_back(KernelCompilation{
      fmt::format("{}_wrapper", symbol),
      "worker_call.S",
      {fmt::format("-DWORKER_CALL_SYMBOL={}", symbol),
       fmt::format("-DWORKER_CODELET_SYMBOL=__runCodelet_{}", vertex),
       fmt::format("-DWORKER_ARGUMENTS={}", arguments), fmt::format("-DWORKER_FRAME_BYTES={}", frame_bytes)},
      {std::string(symbol)}});
}

std::string KernelBuildPlan::text() const {
  std::string out;
  for (const KernelCompilation& compilation : compilations) {
    out += fmt::format("{} {} [{}] -> [{}]\n", compilation.object, compilation.source,
                       fmt::join(compilation.flags, " "), fmt::join(compilation.symbols, " "));
  }
  return out;
}

}  // namespace zel_codegen::kernel::build
