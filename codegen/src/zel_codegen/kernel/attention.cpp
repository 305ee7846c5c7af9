/*
 * Turns attention shapes into compile jobs of a build plan and records which symbol each
 * specialization calls. Flash attention shapes become vertices of one C++ source, while merge and
 * softmax stages become assembly compilations. On both paths the compile-time parameters go into
 * the symbol name as well as the -D flags, so the two must change together. The C++ kernel gets
 * its scale as decimal text from scale_text, the softmax kernel as a bit pattern from
 * softmax_scale_bits.
 */
#include "zel_codegen/kernel/attention.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "zel_platform/fatal.hpp"
#include "zel_platform/overloaded.hpp"

namespace zel_codegen::kernel::attention {

using low::call::AttentionKernelShape;
using low::call::KernelAbiError;
using specialization::KernelSpecialization;

// Bits 0x3E000000 hold 0.125: the scientific text 1.25e-01 gives digits 125 and exponent -1, so
// the point falls before the first digit and the result is 0.125.
std::string scale_text(std::uint32_t bits) {
  const float value = std::bit_cast<float>(bits);
  // NaN and the infinities must leave first, as their text has no exponent for the parsing below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come in scientific form ("-d.ddde±x"); they are then written out in fixed
  // notation, padding with zeros rather than printing the float's exact binary value.
  char buffer[32];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc{}) zel_platform::unreachable("a float's scientific text exceeds its buffer");
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  // The decimal point sits after `point` digits of `digits`.
  const int point = exponent + 1;
  std::string out = value < 0 ? "-" : "";
  // For 0.0125 the point is -1, which puts one zero between "0." and the digits 125.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // Whole numbers get no decimal point: 1.5e+03 has digits 15 and point 4, giving 1500.
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// A head dimension of 64 gives 1/8, bits 0x3E000000.
std::uint32_t softmax_scale_bits(std::uint32_t head_dimension) noexcept {
  return std::bit_cast<std::uint32_t>(1.0F / std::sqrt(static_cast<float>(head_dimension)));
}

void add_flash_attention_shapes(build::KernelBuildPlan& plan, const std::set<AttentionKernelShape>& shapes) {
  for (const AttentionKernelShape& shape : shapes) {
    // The scale enters the name as hex bits, because its decimal text may contain a point or a
    // minus, which an identifier cannot.
    const std::string name =
        fmt::format("m{}_q{}_k{}_d{}_v{}_{:08x}", shape.batch_count, shape.query_rows, shape.key_rows,
                    shape.head_dimension, shape.value_dimension, shape.scale_bits);
    const std::string symbol = fmt::format("flash_attention_online_f16_{}", name);
    const std::string vertex = fmt::format("FlashAttentionOnlineF16_{}", name);
    // The closing numbers match the calling convention's registers: three inputs from 3 on, then
    // the output in 2.
    plan.add_vertex("flash_attention_online_f16.cpp", symbol, vertex,
                    {fmt::format("-DATTENTION_MATRICES={}", shape.batch_count),
                     fmt::format("-DATTENTION_QUERY_ROWS={}", shape.query_rows),
                     fmt::format("-DATTENTION_KEY_ROWS={}", shape.key_rows),
                     fmt::format("-DATTENTION_QUERY_DIMENSION={}", shape.head_dimension),
                     fmt::format("-DATTENTION_VALUE_DIMENSION={}", shape.value_dimension),
                     fmt::format("-DATTENTION_SCALE={}", scale_text(shape.scale_bits)),
                     fmt::format("-DATTENTION_VERTEX_NAME={}", vertex)},
                    {3, 4, 5, 2});
    plan.specialized_symbols.insert_or_assign(
        KernelSpecialization{KernelSpecialization::FlashAttention{shape}}, symbol);
  }
}

}  // namespace zel_codegen::kernel::attention

namespace zel_codegen::kernel::build {

// A stage that is neither merge nor softmax stops the loop with an error; stages handled before it
// stay in the plan.
std::expected<void, low::call::KernelAbiError> KernelBuildPlan::add_attention_stages(
    std::set<specialization::KernelSpecialization> stages) {
  using specialization::KernelSpecialization;
  // Symbols already compiled in this call, as several stages can share one.
  std::set<std::string, std::less<>> built;
  for (const KernelSpecialization& stage : stages) {
    std::string name;
    std::string_view source;
    std::vector<std::string> flags;
    if (const auto* merge = stage.get_if<KernelSpecialization::AttentionMerge>()) {
      name = fmt::format("attention_merge_v{}_p{}_k{}", merge->value_dimension, merge->padded_value_dimension,
                         merge->key_block_columns);
      source = "attention_merge_f16.S";
      flags = {fmt::format("-DATTENTION_VALUE_DIMENSION={}", merge->value_dimension),
               fmt::format("-DATTENTION_PADDED_VALUE_DIMENSION={}", merge->padded_value_dimension),
               fmt::format("-DATTENTION_KEY_BLOCK_COLUMNS={}", merge->key_block_columns),
               fmt::format("-DATTENTION_MERGE_SYMBOL={}_f16", name)};
    } else if (const auto* softmax = stage.get_if<KernelSpecialization::AttentionSoftmax>()) {
      // Tail blocks leave the key columns out of the name: the kernel takes them at run time.
      const bool full = softmax->key_columns == softmax->padded_key_columns;
      // With 64 padded columns, stages of 36 and 40 key columns both become
      // attention_softmax_d64_p64_tail for the same head dimension.
      name = fmt::format("attention_softmax_d{}_p{}_{}", softmax->head_dimension, softmax->padded_key_columns,
                         full ? "full" : "tail");
      source = "attention_softmax_f16.S";
      flags = {fmt::format("-DATTENTION_HEAD_DIMENSION={}", softmax->head_dimension),
               fmt::format("-DATTENTION_FULL_BLOCK={}", full ? 1 : 0),
               fmt::format("-DATTENTION_KEY_BLOCK_COLUMNS={}", softmax->padded_key_columns),
               fmt::format("-DATTENTION_SCALE_BITS=0x{:08x}",
                           attention::softmax_scale_bits(softmax->head_dimension)),
               fmt::format("-DATTENTION_SOFTMAX_SYMBOL={}_f16", name)};
    } else {
      return std::unexpected(low::call::KernelAbiError{low::call::KernelAbiError::RequirementMismatch{}});
    }
    // Must equal the symbol passed in the flags above, which is what the assembly source is told
    // to define.
    std::string symbol = fmt::format("{}_f16", name);
    // Recorded before the duplicate check, so that each stage sharing a kernel still finds its
    // symbol.
    specialized_symbols.insert_or_assign(stage, symbol);
    if (!built.insert(symbol).second) continue;
    compilations.push_back(
        KernelCompilation{std::move(name), std::string(source), std::move(flags), {std::move(symbol)}});
  }
  return {};
}

}  // namespace zel_codegen::kernel::build
