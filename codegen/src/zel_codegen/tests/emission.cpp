// Named checks of code emission.
#include "zel_codegen/tests/fixtures.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "zel_codegen/lib.hpp"
#include "zel_codegen/tests/interpreter.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::tests {

namespace {

CodegenOptions options_at(std::uint32_t code_base) {
  CodegenOptions options;
  options.code_base = code_base;
  return options;
}

TileAddress absolute(std::uint32_t address) {
  return TileAddress{TileAddress::Absolute{address}};
}

}  // namespace

// The row address 3 is not a multiple of four, the size of a row word, and the step carries no row
// words. Emission has to answer with an Invalid error instead of code.
ZEL_CHECK(tests, rejects_unresolved_or_malformed_inputs) {
  ExchangeStep malformed;
  malformed.row_address = 3;
  const TileProgram program{{TileStep{TileStep::Exchange{malformed}}}, 0};
  const auto result = emit(program, symbols(), HostProgram{}, CodegenOptions{});
  const CodegenError error = zel_platform::check::unwrap_err(result);
  ZEL_ASSERT(error.is<CodegenError::Invalid>());
}

// All addresses are absolute, so no repeat is needed to resolve them. The check covers that code
// is produced and that the exchange row is handed back at its own address, not how the steps are
// encoded.
ZEL_CHECK(tests, emits_resolved_exchange_and_compute_steps) {
  ExchangeStep exchange;
  exchange.row = {0x43A00000};
  exchange.row_address = 0x60000;
  ComputeStep compute;
  compute.symbol = "gemm";
  compute.inputs = {absolute(0x71000), absolute(0x72000)};
  compute.arguments = {64};
  compute.output = absolute(0x70000);
  const TileProgram program{{TileStep{TileStep::Exchange{exchange}}, TileStep{TileStep::Compute{compute}}},
                            7};

  const GeneratedProgram generated =
      zel_platform::check::unwrap(emit(program, symbols(), HostProgram{}, options_at(0x52000)));
  ZEL_ASSERT(!generated.bytes.empty());
  ZEL_ASSERT_EQ(generated.rows.size(), std::size_t{1});
  ZEL_ASSERT_EQ(generated.rows[0].address, std::uint32_t{0x60000});
}

// The values and the count differ in each case while the step structure stays the same, so the
// code must keep one length. The per-iteration data belongs in a row of its own.
ZEL_CHECK(tests, randomized_repeat_patch_code_is_independent_of_iteration_count) {
  zel_platform::CheckRng rng(0x70617463685F7265);  // "patch_re"
  std::optional<std::size_t> first_length;
  for (int case_index = 0; case_index < 64; ++case_index) {
    const auto n = rng.uniform_inclusive<std::uint32_t>(2, 128);
    // One value per iteration, since the repeat count below is also n.
    std::vector<std::uint32_t> values(n);
    for (auto& value : values) value = rng.uniform_inclusive<std::uint32_t>(0, UINT32_MAX);

    ExchangeStep exchange;
    // The zero in word 0 is the word the patch replaces; its values table sits apart at 0x61000.
    exchange.row = {0x00000000, 0x43A00000};
    exchange.row_address = 0x60000;
    exchange.patches = {ExchangePatch{values, 0x61000, 0}};
    exchange.incoming_base = 0x70000;
    exchange.active = true;
    TileStep::Repeat repeat;
    repeat.pointers = {RepeatPointer{0x70000, 64}};
    repeat.count = n;
    repeat.body = {TileStep{TileStep::Exchange{exchange}}};
    const TileProgram program{{TileStep{std::move(repeat)}}, 0};

    const GeneratedProgram generated =
        zel_platform::check::unwrap(emit(program, symbols(), HostProgram{}, options_at(0x52000)));
    // The exchange row comes first and the values table second.
    ZEL_ASSERT_EQ(generated.rows.size(), std::size_t{2});
    ZEL_ASSERT_EQ(generated.rows[1].words, values);
    const auto words = code_words(generated.bytes);
    // A body unrolled per iteration would repeat this word, so a single occurrence must hold for
    // every n.
    ZEL_ASSERT_EQ(std::count(words.begin(), words.end(), std::uint32_t{0x41800003}), std::ptrdiff_t{1});
    // The first case only records its length; the other 63 are compared with it.
    if (first_length) {
      ZEL_ASSERT_EQ(generated.bytes.size(), *first_length);
    } else {
      first_length = generated.bytes.size();
    }
  }
}

}  // namespace zel_codegen::tests
