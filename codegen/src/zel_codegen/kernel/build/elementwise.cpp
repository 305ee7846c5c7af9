// Codelets of the exact-symbol kernels (normalisations, addition, GeLU, reduction sum, the F32 → F16 cast)
// and the 8-bit float conversions, built once per program when a run uses them.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zel_codegen/kernel/build/families.hpp"

namespace zel_codegen::kernel::build::detail {

namespace {

// Both symbols compile the same vertex; what sets the added form apart is `extra`, which must
// reach the codelet and the wrapper alike so that the two halves agree. The optimisation level and
// the vertex define go to the C++ codelet only.
void add_layer_norm(KernelBuildPlan& plan, std::string_view symbol, std::vector<std::string> extra) {
  std::vector<std::string> codelet_flags{"-O2", "-DVERTEX_LayerNormF16"};
  // Copied, not moved: the wrapper below still needs `extra`.
  codelet_flags.insert(codelet_flags.end(), extra.begin(), extra.end());
  plan.compilations.push_back(KernelCompilation{
      fmt::format("{}_codelet", symbol), "elementwise_f16.cpp", std::move(codelet_flags), {}});
  plan.compilations.push_back(KernelCompilation{
      fmt::format("{}_wrapper", symbol), "layer_norm_f16.S", std::move(extra), {std::string(symbol)}});
}

// Each width other than 1 and 2 is named "f32", so cast symbols stay distinct only while 4 is the
// one other width in use.
std::string_view element_name(std::uint32_t bytes) {
  if (bytes == 1) return "f8";
  if (bytes == 2) return "f16";
  return "f32";
}

}  // namespace

// The order of the tests fixes the order in the plan, whatever the order of the set. A symbol
// without a branch here is passed over without an error.
void add_exact_codelets(KernelBuildPlan& plan, const std::set<std::string, std::less<>>& symbols) {
  const auto present = [&](std::string_view symbol) { return symbols.contains(symbol); };
  if (present("layer_norm_f16")) add_layer_norm(plan, "layer_norm_f16", {});
  if (present("add_layer_norm_f16")) add_layer_norm(plan, "add_layer_norm_f16", {"-DNORM_WITH_ADD"});
  if (present("add_f16")) {
    // Six registers take 24 bytes, so the wrapper's frame is 32 bytes.
    plan.add_vertex("elementwise_f16.cpp", "add_f16", "AddF16", {"-O2", "-DVERTEX_AddF16"},
                    {3, 4, 2, 5, 6, 7});
  }
  if (present("gelu_tanh_approx_f16")) {
    plan.compilations.push_back(
        KernelCompilation{"gelu_tanh_approx_f16", "gelu_f16.S", {}, {"gelu_tanh_approx_f16"}});
  }
  if (present("bias_gelu_f16")) {
    // Same source as the plain GeLU; the define selects the variant, and the separate object name
    // lets both stand in one plan.
    plan.compilations.push_back(
        KernelCompilation{"bias_gelu_f16", "gelu_f16.S", {"-DGELU_WITH_BIAS"}, {"bias_gelu_f16"}});
  }
  if (present("reduce_sum_f16")) {
    // The object keeps the source's name; tile code calls the reduction by its kernel symbol.
    plan.compilations.push_back(
        KernelCompilation{"reduce_add_f16", "reduce_add_f16.S", {}, {"reduce_sum_f16"}});
  }
  if (present("cast_f32_f16")) {
    plan.add_vertex("cast_f32_f16.cpp", "cast_f32_f16", "CastF32ToF16", {"-O2"}, {3, 2, 4});
  }
  if (present("layer_norm_moments")) {
    // Appended by hand and not through `add_vertex`, because this codelet has its own wrapper
    // source in place of "worker_call.S".
    plan.compilations.push_back(KernelCompilation{"layer_norm_moments_codelet",
                                                  "layer_norm_distributed.cpp",
                                                  {"-O2", "-DVERTEX_LayerNormMoments"},
                                                  {}});
    plan.compilations.push_back(
        KernelCompilation{"layer_norm_moments_wrapper", "layer_norm_moments.S", {}, {"layer_norm_moments"}});
  }
  if (present("layer_norm_apply")) {
    plan.add_vertex("layer_norm_distributed.cpp", "layer_norm_apply", "LayerNormApply",
                    {"-O2", "-DVERTEX_LayerNormApply"}, {3, 4, 5, 6, 2, 7, 8, 9});
  }
}

// Nothing is entered in `specialized_symbols`, so `call` can resolve these casts only as exact
// names. The symbols built here must therefore match the names the kernel ABI gives.
void add_fp8_casts(KernelBuildPlan& plan, const std::set<std::pair<std::uint32_t, std::uint32_t>>& casts) {
  for (const auto& [input, output] : casts) {
    // The pair (4, 1) gives the symbol "cast_f32_f8" and the vertex "Cast4To1".
    const std::string symbol = fmt::format("cast_{}_{}", element_name(input), element_name(output));
    const std::string vertex = fmt::format("Cast{}To{}", input, output);
    plan.add_vertex("cast_f8.cpp", symbol, vertex,
                    {"-O2", fmt::format("-DINPUT_BYTES={}", input), fmt::format("-DOUTPUT_BYTES={}", output),
                     fmt::format("-DCAST_VERTEX={}", vertex)},
                    {3, 2, 4, 5, 6, 7, 8});
  }
}

}  // namespace zel_codegen::kernel::build::detail
