// Fuzz driver of code emission (`emit`) with random tile programs and symbol tables. Each case draws a
// well-formed program (every step kind, repeats with pointers and patches, shared rows, halfword copies,
// samples, host phases) and, in most cases, damages it: counts, sizes, addresses, pointer indices, rows,
// patches, breakpoints, nesting, the code base and the invocation count drawn from their whole ranges; and
// symbols removed or moved anywhere in the 32-bit space. Properties:
// - no crash, no sanitizer report, every call within the case's time limit (no input makes emission write
//   more code than fits the tile);
// - a refusal is a `CodegenError` with a message; an exchange-encoding failure is one of the operand
//   reasons of the code words;
// - an acceptance is whole 32-bit words that end at or below the end of executable memory, with the placed
//   rows in increasing address order, each the words of a row or patch table that the program places there;
// - an undamaged program with the full symbol table is accepted unless its code does not fit, and its code
//   run on the test interpreter does what the program specifies (the trace the program itself gives).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zel_codegen/lib.hpp"
#include "zel_codegen/tests/expected_trace.hpp"
#include "zel_codegen/tests/interpreter.hpp"
#include "zel_codegen/tests/random_program.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/fuzz.hpp"
#include "zel_platform/target.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::emit_fuzz {
namespace {

using zel_platform::CheckRng;

std::uint32_t any_address(CheckRng& rng) {
  switch (rng.uniform_inclusive(0, 4)) {
    case 0:
      return rng.next_u32();
    case 1:
      return rng.pick({0U, 2U, 0x1FFFFCU, 0x200000U, 0x7FFFCU, 0xFFFFFFFCU, 0xFFFFFFFFU});
    default:
      return 4 * rng.uniform_inclusive(0U, 0x7FFFFU);
  }
}

std::uint32_t any_count(CheckRng& rng) {
  return rng.pick({0U, 1U, 2U, 0xFFFFFU, 0x100000U, 0x10000000U, 0xFFFFFFFFU, rng.next_u32()});
}

// Damages one part of a step list, or of a repeat body inside it.
void damage_steps(CheckRng& rng, std::vector<TileStep>& steps) {
  if (steps.empty() || rng.uniform_inclusive(0, 5) == 0) {
    // A step where it may not be: a repeat (nested when this is a body) or a lone halfword copy.
    if (rng.coin()) {
      TileStep::Repeat repeat;
      repeat.count = rng.pick({0U, 1U, 3U});
      repeat.body.push_back(TileStep{TileStep::Checkpoint{std::nullopt, std::nullopt, 1, 0}});
      steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(rng.uniform(std::size_t{0}, steps.size() + 1)),
                   TileStep{std::move(repeat)});
    } else {
      ComputeStep copy;
      copy.symbol = std::string(runtime_symbols::STATIC_COPY_U16);
      copy.inputs = {tests::random_program::absolute(rng.next_u32())};
      copy.output = tests::random_program::absolute(rng.next_u32());
      copy.arguments = {any_count(rng)};
      steps.push_back(TileStep{TileStep::Compute{std::move(copy)}});
    }
    return;
  }
  TileStep& step = steps[rng.uniform(std::size_t{0}, steps.size())];
  if (auto* exchange = step.get_if<TileStep::Exchange>()) {
    ExchangeStep& e = exchange->step;
    switch (rng.uniform_inclusive(0, 7)) {
      case 0:
        e.row_address = any_address(rng);
        break;
      case 1:
        if (!e.row.empty()) e.row.pop_back();
        break;
      case 2:
        e.row.insert(e.row.begin(), rng.pick({0x41800003U, 0x40C00000U, 0x43A00000U, rng.next_u32()}));
        break;
      case 3:
        e.active = !e.active;
        break;
      case 4:
        e.patches.push_back(ExchangePatch{std::vector<std::uint32_t>(rng.uniform_inclusive(0U, 5U), 7),
                                          any_address(rng), rng.pick({0U, 1U, 0x3FFFFFFFU, 0x40000000U})});
        break;
      case 5:
        e.setup_patch = ExchangeSetupPatch{
            std::vector<std::uint32_t>(rng.uniform_inclusive(0U, 3U), 4 * rng.uniform_inclusive(0U, 4U)),
            any_address(rng), std::vector<std::uint32_t>(rng.uniform_inclusive(0U, 3U), 9), any_address(rng)};
        break;
      case 6:
        e.row_has_entry_sync = !e.row_has_entry_sync;
        break;
      default:
        e.incoming_base = rng.next_u32();
        e.control_a6 = rng.next_u32();
    }
  } else if (auto* compute = step.get_if<TileStep::Compute>()) {
    ComputeStep& c = compute->step;
    switch (rng.uniform_inclusive(0, 5)) {
      case 0:
        c.symbol = rng.pick(
            {std::string(), std::string("no_such_kernel"), std::string(runtime_symbols::STATIC_COPY_U16)});
        break;
      case 1:
        c.arguments.assign(rng.uniform_inclusive(0U, 9U), rng.next_u32());
        break;
      case 2:
        if (!c.arguments.empty()) c.arguments.front() = any_count(rng);
        break;
      case 3:
        c.output = TileAddress{TileAddress::RepeatPointer{
            static_cast<std::uint16_t>(rng.uniform_inclusive(0, 4)), rng.next_u32()}};
        break;
      case 4:
        c.inputs.push_back(tests::random_program::absolute(any_address(rng)));
        break;
      default:
        c.start_sample = rng.next_u32();
    }
  } else if (auto* repeat = step.get_if<TileStep::Repeat>()) {
    switch (rng.uniform_inclusive(0, 4)) {
      case 0:
        repeat->count = any_count(rng);
        break;
      case 1:
        repeat->pointers.resize(rng.pick({std::size_t{0}, std::size_t{4094}, std::size_t{4095},
                                          std::size_t{0x1FFE}, std::size_t{0xFFFF}}));
        break;
      case 2:
        if (!repeat->pointers.empty()) repeat->pointers.back().stride_bytes = rng.next_u32();
        break;
      default:
        damage_steps(rng, repeat->body);
    }
  } else if (auto* checkpoint = step.get_if<TileStep::Checkpoint>()) {
    checkpoint->breakpoint = static_cast<std::uint8_t>(rng.uniform_inclusive(0, 255));
  }
}

void damage_symbols(CheckRng& rng, SymbolTable& symbols) {
  auto at =
      std::next(symbols.begin(), static_cast<std::ptrdiff_t>(rng.uniform(std::size_t{0}, symbols.size())));
  if (rng.coin()) {
    symbols.erase(at);
  } else {
    at->second = any_address(rng);
  }
}

// The addresses and words of every row and patch table the program places.
void placed_words(const std::vector<TileStep>& steps,
                  std::set<std::pair<std::uint32_t, std::vector<std::uint32_t>>>& out) {
  for (const TileStep& step : steps) {
    if (const auto* exchange = step.get_if<TileStep::Exchange>()) {
      const ExchangeStep& e = exchange->step;
      out.emplace(e.row_address, e.row);
      if (e.setup_patch) {
        out.emplace(e.setup_patch->offsets_address, e.setup_patch->offsets);
        out.emplace(e.setup_patch->values_address, e.setup_patch->values);
      }
      for (const ExchangePatch& patch : e.patches) out.emplace(patch.address, patch.values);
    } else if (const auto* repeat = step.get_if<TileStep::Repeat>()) {
      placed_words(repeat->body, out);
    }
  }
}

bool operand_reason(const zel_exchange::ExchangeError& error) {
  return std::ranges::any_of(
      std::initializer_list<std::string_view>{"setzi operand", "add immediate operand", "ld32 operand",
                                              "st32 operand", "call operand", "brz operand"},
      [&](std::string_view reason) { return error.has_reason(reason); });
}

void one_case(CheckRng& rng) {
  tests::random_program::Generator generator(rng.next_u64());
  tests::random_program::Generator::Case random = generator.next();
  SymbolTable symbols = tests::random_program::full_symbols();
  const bool damaged = rng.uniform_inclusive(0, 3) != 0;
  if (damaged) {
    for (int damages = rng.uniform_inclusive(1, 3); damages > 0; --damages) {
      switch (rng.uniform_inclusive(0, 5)) {
        case 0:
          random.options.code_base = any_address(rng);
          break;
        case 1:
          random.options.invocations = any_count(rng);
          break;
        case 2:
          damage_symbols(rng, symbols);
          break;
        case 3:
          random.host.before_steps.push_back(HostPhase{
              rng.coin() ? std::nullopt : std::optional(rng.next_u32()), rng.next_u32(), rng.coin()});
          break;
        default:
          damage_steps(rng, random.program.steps);
      }
    }
  }
  SCOPED_TRACE(fmt::format("program {} options {}", zel_platform::debug_string(random.program),
                           zel_platform::debug_string(random.options)));
  const auto generated = emit(random.program, symbols, random.host, random.options);
  if (!generated) {
    const CodegenError& error = generated.error();
    EXPECT_FALSE(zel_platform::display_string(error).empty());
    if (const auto* exchange = error.get_if<CodegenError::Exchange>()) {
      EXPECT_TRUE(operand_reason(exchange->error)) << zel_platform::debug_string(error);
    }
    if (!damaged) {
      EXPECT_TRUE(error.is<CodegenError::CodeMemory>()) << zel_platform::display_string(error);
    }
    return;
  }
  EXPECT_EQ(generated->bytes.size() % 4, 0U);
  EXPECT_LE(std::uint64_t{random.options.code_base} + generated->bytes.size(),
            std::uint64_t{zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE});
  std::set<std::pair<std::uint32_t, std::vector<std::uint32_t>>> placed;
  placed_words(random.program.steps, placed);
  for (std::size_t i = 0; i < generated->rows.size(); ++i) {
    const PlacedExchangeRow& row = generated->rows[i];
    if (i > 0) {
      EXPECT_LT(generated->rows[i - 1].address, row.address);
    }
    EXPECT_TRUE(placed.contains({row.address, row.words})) << zel_platform::debug_string(row);
  }
  if (damaged) return;

  ASSERT_LE(std::uint64_t{random.options.code_base} + generated->bytes.size(),
            std::uint64_t{tests::random_program::RUNTIME_BASE})
      << "the generator placed code over the runtime's symbols";
  tests::ExpectedTrace expected(random.program);
  EXPECT_EQ(generated->rows, expected.rows());
  const auto trace = tests::run_tile_code(*generated, symbols, tests::random_program::kernel_arity(),
                                          random.options.code_base);
  ASSERT_TRUE(trace.has_value()) << trace.error();
  const std::vector<tests::TraceEvent> wanted = expected.build(random.program, random.host, random.options);
  EXPECT_EQ(tests::trace_text(*trace), tests::trace_text(wanted));
}

TEST(EmitFuzz, RandomProgramsAndSymbols) {
  const auto report = zel_platform::fuzz::run("lib.emit", one_case, {.case_limit = std::chrono::seconds(20)});
  EXPECT_GT(report.cases, 0U);
}

}  // namespace
}  // namespace zel_codegen::emit_fuzz
