// Emission of one large tile program: kernel calls, exchange steps with control words, and a repeat whose
// body uses repeat pointers and patched exchange rows.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "zel_codegen/lib.hpp"
#include "zel_exchange/words.hpp"

namespace {

using namespace zel_codegen;

// Steps follow a cycle of 16: even positions are kernel calls, odd ones are plain exchanges, and
// position 15 is a repeat. With steps = 1024 that makes 512 kernel calls, 448 exchanges and 64
// repeats at the top level.
TileProgram large_program(std::uint32_t steps) {
  TileProgram program;
  std::uint32_t cursor = 0x60000;
  // The cursor is captured by reference, so each call places its row, and its patch table if it
  // has one, right after whatever the previous call placed.
  const auto exchange = [&cursor](bool patched, std::uint32_t count) {
    ExchangeStep step;
    step.row = {0x78000001, 0x40A00010, 0x78000002, zel_exchange::RETURN_INSTRUCTION};
    step.row_address = cursor;
    step.active = true;
    step.incoming_base = 0x90000;
    cursor += 16;
    if (patched) {
      // The table holds one word per repeat iteration, so count has to match the count of the
      // enclosing repeat, 8 here. The last field is a word index into the row: 2 selects the third
      // of its four words.
      step.patches = {ExchangePatch{std::vector<std::uint32_t>(count, 0x78000003), cursor, 2}};
      cursor += 4 * count;
    }
    return TileStep{TileStep::Exchange{std::move(step)}};
  };
  const auto kernel = [](TileAddress output, TileAddress input) {
    return TileStep{TileStep::Compute{ComputeStep{"gemm",
                                                  {input, TileAddress{TileAddress::Absolute{0x72000}}},
                                                  {64, 0x123456},
                                                  output,
                                                  std::nullopt,
                                                  std::nullopt}}};
  };
  for (std::uint32_t i = 0; i < steps; ++i) {
    if (i % 16 == 15) {
      TileStep::Repeat repeat;
      repeat.count = 8;
      repeat.pointers = {RepeatPointer{0x70000, 0x400}, RepeatPointer{0x80000, 0x10000}};
      repeat.body = {kernel(TileAddress{TileAddress::RepeatPointer{0, 0}},
                            TileAddress{TileAddress::RepeatPointer{1, 0x20}}),
                     exchange(true, 8)};
      program.steps.push_back(TileStep{std::move(repeat)});
    } else if (i % 2 == 0) {
      program.steps.push_back(kernel(TileAddress{TileAddress::Absolute{0x70000 + 4 * i}},
                                     TileAddress{TileAddress::Absolute{0x71000}}));
    } else {
      program.steps.push_back(exchange(false, 0));
    }
  }
  return program;
}

void BM_EmitLargeProgram(benchmark::State& state) {
  // Built once outside the timed loop, so only emission is measured.
  const TileProgram program = large_program(static_cast<std::uint32_t>(state.range(0)));
  const SymbolTable symbols{{"zel_stack_static_worker_barrier", 0x50000},
                            {"zel_stack_static_complete", 0x50004},
                            {"zel_stack_static_patch_word", 0x50014},
                            {"gemm", 0x51000}};
  for (auto _ : state) {
    auto generated = emit(program, symbols, HostProgram{}, CodegenOptions{});
    if (!generated) state.SkipWithError("emission failed");
    benchmark::DoNotOptimize(generated);
  }
  // An item is one top-level step. A repeat counts once, whatever its body and count.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EmitLargeProgram)->Arg(1024)->Arg(16384);

}  // namespace
