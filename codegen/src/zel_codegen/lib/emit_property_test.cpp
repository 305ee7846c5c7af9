// Emitted code runs as the tile program says: random hand-built programs are emitted, run on the test
// interpreter, and the recorded trace is compared with the trace the program itself specifies.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zel_codegen/lib.hpp"
#include "zel_codegen/tests/expected_trace.hpp"
#include "zel_codegen/tests/fixtures.hpp"
#include "zel_codegen/tests/interpreter.hpp"
#include "zel_codegen/tests/random_program.hpp"
#include "zel_exchange/words.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::tests {
namespace {

using random_program::absolute;
using random_program::full_symbols;
using random_program::Generator;
using random_program::kernel_arity;
using random_program::kernel_name;
using random_program::SAMPLE_AREA;

TEST(EmitProperty, RandomProgramsRunAsSpecified) {
  const SymbolTable symbols = full_symbols();
  const KernelArity arity = kernel_arity();
  Generator generator(0x656D69745F747261);
  for (int case_index = 0; case_index < 400; ++case_index) {
    SCOPED_TRACE(fmt::format("random case {}", case_index));
    const Generator::Case random = generator.next();
    const auto generated = emit(random.program, symbols, random.host, random.options);
    ASSERT_TRUE(generated.has_value()) << zel_platform::display_string(generated.error());

    ExpectedTrace expected(random.program);
    EXPECT_EQ(generated->rows, expected.rows());
    const auto trace = run_tile_code(*generated, symbols, arity, random.options.code_base);
    ASSERT_TRUE(trace.has_value()) << trace.error();
    const std::vector<TraceEvent> wanted = expected.build(random.program, random.host, random.options);
    ASSERT_EQ(trace_text(*trace), trace_text(wanted)) << zel_platform::debug_string(random.program);
  }
}

// Profiling gives checkpoints profile steps of their own; their slots must be written like any other.
TEST(EmitProperty, CheckpointSlotsAreWritten) {
  const SymbolTable symbols = full_symbols();
  const KernelArity arity = kernel_arity();
  ComputeStep kernel;
  kernel.symbol = kernel_name(1);
  kernel.output = absolute(0x70000);
  kernel.arguments = {5};
  kernel.start_sample = SAMPLE_AREA + 4;
  TileStep::Repeat repeat;
  repeat.count = 3;
  repeat.body = {TileStep{TileStep::Checkpoint{SAMPLE_AREA + 8, std::nullopt, 11, 0}},
                 TileStep{TileStep::Checkpoint{std::nullopt, SAMPLE_AREA + 12, 12, 1}}};
  const TileProgram program{{TileStep{TileStep::Checkpoint{SAMPLE_AREA, std::nullopt, 10, 0}},
                             TileStep{TileStep::Compute{kernel}}, TileStep{std::move(repeat)},
                             TileStep{TileStep::Checkpoint{SAMPLE_AREA + 16, SAMPLE_AREA + 20, 13, 0}}},
                            0};
  const auto generated = emit(program, symbols, HostProgram{}, CodegenOptions{});
  ASSERT_TRUE(generated.has_value()) << zel_platform::display_string(generated.error());
  const auto trace = run_tile_code(*generated, symbols, arity, DEFAULT_CODE_BASE);
  ASSERT_TRUE(trace.has_value()) << trace.error();

  std::vector<std::uint32_t> slots;
  for (const TraceEvent& event : *trace) {
    if (const auto* sample = event.get_if<TraceEvent::Sample>()) slots.push_back(sample->slot);
  }
  const std::vector<std::uint32_t> every_slot{SAMPLE_AREA,      SAMPLE_AREA + 4,  SAMPLE_AREA + 8,
                                              SAMPLE_AREA + 12, SAMPLE_AREA + 16, SAMPLE_AREA + 20};
  EXPECT_EQ(slots, every_slot);
}

}  // namespace
}  // namespace zel_codegen::tests
