// Tile code words, step validation and the exact code of emission's fixed shapes.
#include "zel_codegen/lib.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zel_codegen/tests/fixtures.hpp"
#include "zel_codegen/tests/interpreter.hpp"
#include "zel_exchange/words.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsOk;

// Checks instruction words and their operand limits, TileCode's appends and branch fix-ups, and
// whole programs passed through emit. Small builders assemble exchange, compute, repeat and
// checkpoint steps; tables of named cases run them and compare exact words or exact error text.
// The expected words contain addresses, so they rest on the default code base 0x52000 and on the
// addresses in tests::symbols(); changing either changes them. The error tests also pin the order
// of checks: invocation count first, then validation of the whole program, then symbol lookup and
// encoding. The assertions here run at compile time, so a wrong word stops the build.
static_assert(words::setzi_short(3, 0xFFFFF) == 0x193FFFFF);
// Values above 20 bits take three words: load value >> 12, shift left by 12, then add the low 12
// bits. For 0x100000 the first word carries 0x100 and the last adds 0.
static_assert(words::setzi_long(3, 0x100000) ==
              std::array<std::uint32_t, 3>{0x19300100, 0x4233A00C, 0x22330000});
// The target is stored as a word address in 19 bits, so 0x1FFFFC becomes 0x7FFFF, the largest that
// fits. The link register, here 10, takes the hex digit above it.
static_assert(words::call(words::CODELET_LINK, 0x1FFFFC) == 0x18A7FFFF);
// A call target must be a multiple of 4, and a branch target of 0x200000 would need a twentieth
// bit.
static_assert(!words::call(words::CODELET_LINK, 0x50002) && !words::brz(0, 0x200000));
// A row returns by jumping through register 10, so a call to a row has to link through that same
// register.
static_assert(words::jump_register(10) == zel_exchange::RETURN_INSTRUCTION);
static_assert(words::control_put(15, 0xA7) == words::CONTROL_A7 &&
              words::control_put(8, 0xA4) == words::CONTROL_A4);
static_assert(words::ld32(4, 0) == words::LOAD_COUNTER_R4 && words::st32(0) == words::STORE_R0);
// The immediate is a signed 16-bit value: 0xFFFF adds -1, which is how the loops count down.
static_assert(words::add_immediate(0, 0, 0xFFFF) == words::DECREMENT_R0);

TileAddress absolute(std::uint32_t address) {
  return TileAddress{TileAddress::Absolute{address}};
}
// The index selects one of the enclosing repeat's pointers, so such an address is valid only
// inside a repeat body that declares enough of them.
TileAddress pointer(std::uint16_t index, std::uint32_t offset) {
  return TileAddress{TileAddress::RepeatPointer{index, offset}};
}

// Leaves the setup, patch and control fields at their defaults; tests that need them set them on
// the returned step.
ExchangeStep exchange_step(std::vector<std::uint32_t> row, std::uint32_t address, bool active) {
  ExchangeStep step;
  step.row = std::move(row);
  step.row_address = address;
  step.active = active;
  return step;
}
TileStep exchange(ExchangeStep step) {
  return TileStep{TileStep::Exchange{std::move(step)}};
}
TileStep exchange(std::vector<std::uint32_t> row, std::uint32_t address, bool active) {
  return exchange(exchange_step(std::move(row), address, active));
}
// The two trailing nullopt values are the sample slots, which a test can fill later through
// start_sample() or end_sample().
TileStep compute(std::string symbol, std::vector<TileAddress> inputs, std::vector<std::uint32_t> arguments,
                 TileAddress output) {
  return TileStep{TileStep::Compute{ComputeStep{std::move(symbol), std::move(inputs), std::move(arguments),
                                                std::move(output), std::nullopt, std::nullopt}}};
}
TileStep repeat(std::uint32_t count, std::vector<RepeatPointer> pointers, std::vector<TileStep> body) {
  TileStep::Repeat step;
  step.count = count;
  step.pointers = std::move(pointers);
  step.body = std::move(body);
  return TileStep{std::move(step)};
}
TileStep checkpoint(std::uint8_t breakpoint) {
  return TileStep{TileStep::Checkpoint{std::nullopt, std::nullopt, 1, breakpoint}};
}
// A valid compute step used as filler: one input register, and a symbol that the fixture table
// defines.
TileStep kernel() {
  return compute("gemm", {absolute(0x71000)}, {}, absolute(0x70000));
}

// A failed emit is recorded without ending the test. The empty vector returned then makes the
// caller's comparison fail too, instead of reading an absent result.
std::vector<std::uint32_t> emitted_words(const TileProgram& program, const CodegenOptions& options = {},
                                         const HostProgram& host = {}) {
  const auto generated = emit(program, tests::symbols(), host, options);
  EXPECT_THAT(generated, IsOk());
  return generated ? tests::code_words(generated->bytes) : std::vector<std::uint32_t>{};
}

// ---------------------------------------------------------------------------------------------------------

struct WordCase {
  const char* name;
  // Receives a new TileCode for its case and may append several words before returning the result
  // under test.
  std::function<std::expected<void, CodegenError>(TileCode&)> action;
  // The words expected after the action, whether it succeeded or failed.
  std::vector<std::uint32_t> words;
  const char* error;  // display text, or null when the action succeeds
};

// TileCode::setzi reports an exchange error, while the other actions report a CodegenError.
// Wrapping it here lets the cases share one signature and one display prefix.
std::expected<void, CodegenError> setzi(TileCode& code, std::uint32_t reg, std::uint32_t value) {
  auto result = code.setzi(reg, value);
  if (!result) return std::unexpected(CodegenError{CodegenError::Exchange{result.error()}});
  return {};
}

TEST(TileCode, WordsAndOperandErrors) {
  // Two layers build this text: CodegenError adds "exchange encoding failed: " and the schedule
  // error adds the rest. The cases hold c_str() pointers into the strings below, so those strings
  // must outlive the table.
  const std::string schedule = "exchange encoding failed: exchange schedule is not encodable: ";
  const std::string setzi_error = schedule + "setzi operand";
  const std::string call_error = schedule + "call operand";
  const std::string ld32_error = schedule + "ld32 operand";
  const std::string st32_error = schedule + "st32 operand";
  const std::string brz_error = schedule + "brz operand";
  const std::string add_error = schedule + "add immediate operand";
  // The cases sit on both sides of each limit. setzi changes form between 0xFFFFF and 0x100000. An
  // add is split into pieces of at most 0x7FFF, the largest positive immediate, so 0x10000 becomes
  // 0x7FFF + 0x7FFF + 2, and adding 0 emits nothing. Frame accesses hold a 12-bit word index, so
  // 0xFFF fits and 0x1000 does not. Register numbers end at 15.
  const std::vector<WordCase> cases = {
      {"setzi short limit", [](TileCode& c) { return setzi(c, 3, 0xFFFFF); }, {0x193FFFFF}, nullptr},
      {"setzi long form",
       [](TileCode& c) { return setzi(c, 3, 0x100000); },
       {0x19300100, 0x4233A00C, 0x22330000},
       nullptr},
      {"setzi all ones",
       [](TileCode& c) { return setzi(c, 15, 0xFFFFFFFF); },
       {0x19FFFFFF, 0x42FFA00C, 0x22FF0FFF},
       nullptr},
      {"setzi register 16", [](TileCode& c) { return setzi(c, 16, 1); }, {}, setzi_error.c_str()},
      {"jump",
       [](TileCode& c) {
         // jump cannot fail and returns nothing, so the lambda supplies the success value. The
         // jump loads the target into register 0 and branches through it.
         c.jump(0x50004);
         return std::expected<void, CodegenError>{};
       },
       {0x19050004, 0x43000000},
       nullptr},
      {"call highest target", [](TileCode& c) { return c.call(10, 0x1FFFFC); }, {0x18A7FFFF}, nullptr},
      {"call unaligned", [](TileCode& c) { return c.call(10, 0x50002); }, {}, call_error.c_str()},
      {"call out of reach", [](TileCode& c) { return c.call(9, 0x200000); }, {}, call_error.c_str()},
      {"add in pieces",
       [](TileCode& c) { return c.add(0, 0x10000); },
       {0x22007FFF, 0x22007FFF, 0x22000002},
       nullptr},
      {"add to register 3", [](TileCode& c) { return c.add(3, 0x7FFF); }, {0x22337FFF}, nullptr},
      {"add nothing", [](TileCode& c) { return c.add(3, 0); }, {}, nullptr},
      {"add register 16", [](TileCode& c) { return c.add(16, 1); }, {}, add_error.c_str()},
      {"ld32 last frame word", [](TileCode& c) { return c.ld32(4, 0xFFF); }, {0x01B4FFFF}, nullptr},
      {"ld32 frame word 4096", [](TileCode& c) { return c.ld32(2, 0x1000); }, {}, ld32_error.c_str()},
      {"ld32 register 16", [](TileCode& c) { return c.ld32(16, 1); }, {}, ld32_error.c_str()},
      {"st32 last frame word", [](TileCode& c) { return c.st32(0xFFF); }, {0x4FB0FFFF}, nullptr},
      {"st32 frame word 4096", [](TileCode& c) { return c.st32(0x1000); }, {}, st32_error.c_str()},
      {"branch resolved to the next word",
       [](TileCode& c) {
         // The leading word puts the placeholder at index 1, so the test would notice a fix-up
         // that always patched index 0.
         c.push(0);
         const std::size_t at = c.branch_placeholder(2);
         c.push(0);
         // The branch resolves to the address just after the last word pushed. With three words
         // that is 0x52000 + 12 = 0x5200C, stored as word address 0x14803 in 0x13214803.
         return c.resolve_branch(at, 0x52000);
       },
       {0, 0x13214803, 0},
       nullptr},
      {"branch out of reach",
       [](TileCode& c) { return c.resolve_branch(c.branch_placeholder(0), 0x1FFFFC); },
       {0x13000000},
       brz_error.c_str()},
  };
  // Actions run in table order, but none depends on another because the code buffer is rebuilt for
  // each case.
  for (const WordCase& test : cases) {
    SCOPED_TRACE(test.name);
    TileCode code;
    const auto result = test.action(code);
    if (test.error != nullptr) {
      EXPECT_THAT(result, IsErr(test.error));
    } else {
      EXPECT_THAT(result, IsOk());
    }
    // Compared after failures as well: a rejected operand must append nothing, while a failed
    // branch resolution leaves its placeholder 0x13000000 in place.
    EXPECT_THAT(code.words(), ElementsAreArray(test.words));
  }
}

// An address is the word index times 4 plus the base. Index 0x3FFFFFFF gives 0xFFFFFFFC, the last
// word address in 32 bits; adding a base of 4 then overflows the sum.
TEST(TileCode, Addresses) {
  EXPECT_THAT(TileCode::address(1, 0x52000), zel_platform::testing::IsOkAndHolds(0x52004u));
  EXPECT_THAT(TileCode::address(0x3FFFFFFF, 0), zel_platform::testing::IsOkAndHolds(0xFFFFFFFCu));
  EXPECT_THAT(TileCode::address(0x3FFFFFFF, 4),
              IsErr("invalid tile program: generated code address overflow"));
  // Here the multiplication itself overflows: 0x40000000 * 4 is 2^32, whatever the base.
  EXPECT_THAT(TileCode::address(0x40000000, 0), IsErr("invalid tile program: generated code size overflow"));
  // The index is taken as 64 bits, so a value beyond u32 is reported instead of wrapping to 0.
  EXPECT_THAT(TileCode::address(std::uint64_t{1} << 32, 0),
              IsErr("invalid tile program: generated code exceeds u32"));
}

TEST(TileCode, BytesAreLittleEndian) {
  TileCode code;
  code.push(0x43A00000);
  code.push(0x01020304);
  EXPECT_THAT(code.bytes(), ElementsAre(0x00, 0x00, 0xA0, 0x43, 0x04, 0x03, 0x02, 0x01));
}

// ---------------------------------------------------------------------------------------------------------

struct ValidationCase {
  const char* name;
  std::vector<TileStep> steps;
  // The text after the "invalid tile program: " prefix, which the loop adds.
  const char* message;
};

// The row is a bare return, one word or 4 bytes long, so byte offset 0 is the only one that can
// pass. The offset table lies at 0x61000 and the value table at 0x62000.
ExchangeStep with_setup(std::vector<std::uint32_t> offsets, std::vector<std::uint32_t> values) {
  ExchangeStep step = exchange_step({zel_exchange::RETURN_INSTRUCTION}, 0x60000, false);
  step.setup_patch = ExchangeSetupPatch{std::move(offsets), 0x61000, std::move(values), 0x62000};
  return step;
}

// The row has two words, so word offsets 0 and 1 lie inside it and 2 does not. Unlike the setup
// patch's offsets, this one counts words, not bytes.
ExchangeStep with_patch(std::vector<std::uint32_t> values, std::uint32_t address, std::uint32_t word_offset) {
  ExchangeStep step = exchange_step({1, zel_exchange::RETURN_INSTRUCTION}, 0x60000, true);
  step.patches = {ExchangePatch{std::move(values), address, word_offset}};
  return step;
}

ExchangeStep with_entry_sync(std::vector<std::uint32_t> row, bool active) {
  ExchangeStep step = exchange_step(std::move(row), 0x60000, active);
  // The flag must agree with the row. Passing a row that does not start with the entry sync builds
  // the mismatch case.
  step.row_has_entry_sync = true;
  return step;
}

// Each case breaks a rule that validation must catch, and emit has to return its message without
// producing code. The last cases hold several faults to show which one is reported.
TEST(EmitValidation, RejectsMalformedPrograms) {
  // Boundary covers the row's form: aligned address, final return, and an entry sync present
  // exactly when declared, once and at the start.
  const char* boundary = "exchange phase has an invalid boundary or timed program";
  // A step is active exactly when its row holds words besides the declared entry sync and the
  // final return.
  const char* participation = "exchange participation does not match timed program";
  const char* setup_shape = "exchange setup patch has an invalid shape";
  // A patch supplies one value per iteration, so its length must equal the repeat count: one value
  // under a repeat of 2 is refused, as is a patch outside a repeat.
  const char* patch_shape = "exchange patch has invalid shape or address";
  const char* unavailable = "compute address refers to an unavailable repeat pointer";
  // Gives the repeat a single pointer, so index 0 exists and index 1 is the first invalid one.
  const RepeatPointer one_pointer{0x70000, 64};
  // Registers are counted as inputs plus arguments, leaving out the output: no inputs and no
  // arguments need 0, while 3 inputs and 5 arguments need 8. The missing kernel placed before a
  // bad checkpoint shows that the whole program is validated before any kernel symbol is looked
  // up.
  const std::vector<ValidationCase> cases = {
      {"empty row at address 3", {exchange({}, 3, false)}, boundary},
      {"unaligned row address", {exchange({zel_exchange::RETURN_INSTRUCTION}, 0x60002, false)}, boundary},
      {"row without return", {exchange({1, 2}, 0x60000, true)}, boundary},
      {"undeclared entry sync",
       {exchange({words::ENTRY_SYNC, zel_exchange::RETURN_INSTRUCTION}, 0x60000, false)},
       boundary},
      {"declared entry sync missing",
       {exchange(with_entry_sync({1, zel_exchange::RETURN_INSTRUCTION}, false))},
       boundary},
      {"inactive barrier inside the row",
       {exchange({words::INACTIVE_BARRIER, zel_exchange::RETURN_INSTRUCTION}, 0x60000, true)},
       boundary},
      {"second entry sync",
       {exchange(
           with_entry_sync({words::ENTRY_SYNC, words::ENTRY_SYNC, zel_exchange::RETURN_INSTRUCTION}, true))},
       boundary},
      {"active bare return", {exchange({zel_exchange::RETURN_INSTRUCTION}, 0x60000, true)}, participation},
      {"inactive timed row",
       {exchange({1, zel_exchange::RETURN_INSTRUCTION}, 0x60000, false)},
       participation},
      {"active entry sync and return",
       {exchange(with_entry_sync({words::ENTRY_SYNC, zel_exchange::RETURN_INSTRUCTION}, true))},
       participation},
      {"empty setup patch", {exchange(with_setup({}, {}))}, setup_shape},
      {"unequal setup patch", {exchange(with_setup({0}, {1, 2}))}, setup_shape},
      {"setup offset beyond the row", {exchange(with_setup({4}, {1}))}, setup_shape},
      {"setup offset inside a word", {exchange(with_setup({2}, {1}))}, setup_shape},
      {"unaligned setup table",
       {exchange([] {
         ExchangeStep step = with_setup({0}, {1});
         // Starts from a valid setup patch and moves only the value table off its word boundary,
         // so alignment alone causes the error.
         step.setup_patch->values_address = 0x62002;
         return step;
       }())},
       setup_shape},
      {"patch outside a repeat", {exchange(with_patch({5}, 0x61000, 0))}, patch_shape},
      {"patch of the wrong length", {repeat(2, {}, {exchange(with_patch({5}, 0x61000, 0))})}, patch_shape},
      {"patch beyond the row", {repeat(1, {}, {exchange(with_patch({5}, 0x61000, 2))})}, patch_shape},
      {"unaligned patch table", {repeat(1, {}, {exchange(with_patch({5}, 0x61002, 0))})}, patch_shape},
      {"empty symbol", {compute("", {absolute(0)}, {}, absolute(0))}, "compute symbol is empty"},
      {"no registers",
       {compute("gemm", {}, {}, absolute(0))},
       "kernel gemm needs 0 input/argument registers; 1..=7 are supported"},
      {"eight registers",
       {compute("gemm", {absolute(0), absolute(4), absolute(8)}, {1, 2, 3, 4, 5}, absolute(0))},
       "kernel gemm needs 8 input/argument registers; 1..=7 are supported"},
      {"pointer output outside a repeat", {compute("gemm", {absolute(0)}, {}, pointer(0, 0))}, unavailable},
      {"pointer index out of range",
       {repeat(2, {one_pointer}, {compute("gemm", {pointer(1, 0)}, {}, absolute(0))})},
       unavailable},
      {"nested repeat",
       {repeat(2, {}, {repeat(2, {}, {kernel()})})},
       "nested finalized repeats are not yet supported"},
      {"repeat count 0", {repeat(0, {}, {kernel()})}, "repeat count must be nonzero"},
      {"checkpoint breakpoint 2", {checkpoint(2)}, "checkpoint breakpoint must be zero or one"},
      {"first failure in program order",
       {kernel(), checkpoint(2), compute("", {absolute(0)}, {}, absolute(0))},
       "checkpoint breakpoint must be zero or one"},
      {"validation before a missing kernel symbol",
       {compute("missing", {absolute(0)}, {}, absolute(0)), checkpoint(3)},
       "checkpoint breakpoint must be zero or one"},
      {"inside a repeat body in order",
       {repeat(1, {}, {kernel(), repeat(1, {}, {})}), checkpoint(2)},
       "nested finalized repeats are not yet supported"},
  };
  for (const ValidationCase& test : cases) {
    SCOPED_TRACE(test.name);
    const TileProgram program{test.steps, 0};
    EXPECT_THAT(emit(program, tests::symbols(), HostProgram{}, CodegenOptions{}),
                IsErr(std::string("invalid tile program: ") + test.message));
  }
}

// The row would be refused for its boundary under valid options. Getting the invocation message
// instead proves which check runs first.
TEST(EmitValidation, InvocationCountIsCheckedFirst) {
  CodegenOptions options;
  options.invocations = 0;
  const TileProgram malformed{{exchange({}, 3, false)}, 0};
  EXPECT_THAT(emit(malformed, tests::symbols(), HostProgram{}, options),
              IsErr("invalid tile program: invocation count must be nonzero"));
}

TEST(EmitValidation, AcceptsBoundaryRows) {
  ExchangeStep synced_idle = with_entry_sync({words::ENTRY_SYNC, zel_exchange::RETURN_INSTRUCTION}, false);
  // Both synced steps are built at 0x60000, like the plain one. Without separate addresses, the
  // three different rows would be refused for sharing a location.
  synced_idle.row_address = 0x60010;
  ExchangeStep synced_active =
      with_entry_sync({words::ENTRY_SYNC, 7, zel_exchange::RETURN_INSTRUCTION}, true);
  synced_active.row_address = 0x60020;
  const TileProgram program{{exchange({zel_exchange::RETURN_INSTRUCTION}, 0x60000, false),
                             exchange(synced_idle), exchange(synced_active)},
                            0};
  EXPECT_THAT(emit(program, tests::symbols(), HostProgram{}, CodegenOptions{}), IsOk());
}

// ---------------------------------------------------------------------------------------------------------

TEST(Emit, EmptyProgramJumpsToCompletion) {
  const auto generated = emit(TileProgram{}, tests::symbols(), HostProgram{}, CodegenOptions{});
  ASSERT_THAT(generated, IsOk());
  EXPECT_THAT(tests::code_words(generated->bytes), ElementsAre(0x19050004, 0x43000000));
  EXPECT_TRUE(generated->rows.empty());
}

// The counter 2 is stored in frame word 0. Each pass loads it, subtracts 1, stores it back and
// leaves on zero, so it goes to 1 and jumps back, then to 0 and exits. The one-word counter still
// reserves 8 bytes.
TEST(Emit, InvocationLoopSurroundsTheBody) {
  CodegenOptions options;
  options.invocations = 2;
  // Loop start 0x5200C (word 3); the exit is 0x52024 (word 9), where the frame is released.
  EXPECT_THAT(emitted_words(TileProgram{}, options),
              ElementsAre(0x22BBFFF8, 0x19000002, 0x4FB0F000, 0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x13014809,
                          0x1905200C, 0x43000000, 0x22BB0008, 0x19050004, 0x43000000));
}

// Adjacent halfword copies merge into one call. Register 4 receives the number of pairs and the
// source and destination pairs follow the call directly, so the link register points at the table.
TEST(Emit, HalfwordCopiesShareOneTable) {
  const auto copy = [](std::uint32_t source, std::uint32_t destination, std::uint32_t halfwords = 1) {
    return compute("static_copy_u16", {absolute(source)}, {halfwords}, absolute(destination));
  };
  SymbolTable symbols = tests::symbols();
  // The fixture symbols lack this codelet, so the test adds it. Its address 0x50020 appears in the
  // call word as 0x14008.
  symbols.emplace("static_copy_u16", 0x50020);
  const TileProgram single{{copy(0x70002, 0x80000), copy(0x70006, 0x80002), copy(0x7000A, 0x80004)}, 0};
  const auto generated = emit(single, symbols, HostProgram{}, CodegenOptions{});
  ASSERT_THAT(generated, IsOk());
  EXPECT_THAT(tests::code_words(generated->bytes),
              ElementsAre(0x19400003, 0x18A14008, 0x70002, 0x80000, 0x70006, 0x80002, 0x7000A, 0x80004,
                          0x19050004, 0x43000000));

  // The codelet only reads tables: a longer copy contributes one pair per halfword.
  const TileProgram longer{{copy(0x70002, 0x80000), copy(0x70006, 0x80010, 3)}, 0};
  // The three-halfword copy advances both addresses by 2 per pair: 0x70006, 0x70008, 0x7000A go to
  // 0x80010, 0x80012, 0x80014. With the single copy before it, register 4 holds 4.
  const auto expanded = emit(longer, symbols, HostProgram{}, CodegenOptions{});
  ASSERT_THAT(expanded, IsOk());
  EXPECT_THAT(tests::code_words(expanded->bytes),
              ElementsAre(0x19400004, 0x18A14008, 0x70002, 0x80000, 0x70006, 0x80010, 0x70008, 0x80012,
                          0x7000A, 0x80014, 0x19050004, 0x43000000));
}

// Pins the order of control writes around a row call, for an active step followed by an inactive
// one.
TEST(Emit, ExchangeStepControlWords) {
  ExchangeStep active = exchange_step({1, zel_exchange::RETURN_INSTRUCTION}, 0x60000, true);
  active.incoming_base = 0x70000;
  active.control_a0 = 5;
  active.control_a1 = 6;
  active.control_a3 = true;
  ExchangeStep inactive = exchange_step({zel_exchange::RETURN_INSTRUCTION}, 0x60010, false);
  // Drops the incoming setup from the second step, so its expected code holds only the barrier,
  // the sync and the call.
  inactive.skip_incoming_setup = true;
  const TileProgram program{{exchange(active), exchange(inactive)}, 0};
  // Register 8 is loaded before each of these control writes except A7, which is written from
  // register 15. The worker barrier call at 0x50000 links through register 7, and the row call
  // through register 10. The entry sync comes directly before the row call because this row does
  // not contain one.
  EXPECT_THAT(emitted_words(program),
              ElementsAre(0x19870000, words::CONTROL_A4, 0x19800005, words::CONTROL_A0, 0x19800001,
                          words::CONTROL_A3, 0x19800006, words::CONTROL_A1, words::CONTROL_A7, 0x18714000,
                          0x19800001, words::CONTROL_A6, words::ENTRY_SYNC, 0x18A18000,
                          words::INACTIVE_BARRIER, words::INACTIVE_SYNC, 0x18A18004, 0x19050004, 0x43000000));
}

// Two steps may use the same row: equal words at an equal address are placed once, while different
// words there are an error.
TEST(Emit, PlacedRowsAreDeduplicatedByAddress) {
  const TileProgram same{{exchange({zel_exchange::RETURN_INSTRUCTION}, 0x60000, false),
                          exchange({zel_exchange::RETURN_INSTRUCTION}, 0x60000, false)},
                         0};
  const auto generated = emit(same, tests::symbols(), HostProgram{}, CodegenOptions{});
  ASSERT_THAT(generated, IsOk());
  EXPECT_EQ(generated->rows, (std::vector<PlacedExchangeRow>{{{zel_exchange::RETURN_INSTRUCTION}, 0x60000}}));

  const TileProgram different{{exchange({zel_exchange::RETURN_INSTRUCTION}, 0x60000, false),
                               exchange({1, zel_exchange::RETURN_INSTRUCTION}, 0x60000, true)},
                              0};
  EXPECT_THAT(emit(different, tests::symbols(), HostProgram{}, CodegenOptions{}),
              IsErr("invalid tile program: different exchange rows share an address"));
}

// Rows at different addresses can still cover the same words; writing both would lose one of them.
TEST(Emit, OverlappingRowsMustAgree) {
  ExchangeStep patched = exchange_step({1, 2, zel_exchange::RETURN_INSTRUCTION}, 0x60000, true);
  patched.patches = {ExchangePatch{{9, 9}, 0x60004, 0}};
  const TileProgram overlapping{{repeat(2, {}, {exchange(patched)})}, 0};
  EXPECT_THAT(emit(overlapping, tests::symbols(), HostProgram{}, CodegenOptions{}),
              IsErr("invalid tile program: different exchange rows share an address"));

  // A table equal to the words it overlaps loses nothing.
  patched.patches = {ExchangePatch{{2, zel_exchange::RETURN_INSTRUCTION}, 0x60004, 0}};
  const TileProgram agreeing{{repeat(2, {}, {exchange(patched)})}, 0};
  EXPECT_THAT(emit(agreeing, tests::symbols(), HostProgram{}, CodegenOptions{}), IsOk());
}

// The code size must not depend on the count. Patch values go into a data table, and only the loop
// counter in register 0 and the patch count in register 5 hold the number.
TEST(Emit, RepeatCodeDependsOnTheCountOnlyThroughTwoWords) {
  const auto program = [](std::uint32_t count) {
    ExchangeStep step = exchange_step({0, zel_exchange::RETURN_INSTRUCTION}, 0x60000, true);
    // The table grows with the count to satisfy the one-value-per-iteration rule.
    step.patches = {ExchangePatch{std::vector<std::uint32_t>(count, 7), 0x61000, 0}};
    return TileProgram{{repeat(count, {RepeatPointer{0x70000, 0x10000}}, {exchange(step), kernel()})}, 0};
  };
  const std::vector<std::uint32_t> small = emitted_words(program(2));
  // 0xFFFFF is the largest count a one-word setzi can hold; a larger one would need three words
  // and change the code size.
  for (const std::uint32_t count : {1u, 3u, 0xFFFFFu}) {
    SCOPED_TRACE(count);
    const std::vector<std::uint32_t> other = emitted_words(program(count));
    ASSERT_EQ(other.size(), small.size());
    std::vector<std::uint32_t> changed;
    for (std::size_t i = 0; i < small.size(); ++i) {
      // Collects the differing words in code order, so the assertion checks which words change and
      // also their sequence.
      if (small[i] != other[i]) changed.push_back(other[i]);
    }
    EXPECT_THAT(changed, ElementsAre(words::setzi_short(0, count), words::setzi_short(5, count)));
  }
}

// The flag is set to 1 before the loop body, then loaded into register 2. A zero flag branches to
// 0x52024, word 9, past the loading of 0x58000 and the sample call.
TEST(Emit, GuardedSampleInsideRepeat) {
  TileStep step = kernel();
  step.start_sample() = 0x58000;
  const TileProgram program{{repeat(2, {}, {std::move(step)})}, 0};
  const std::vector<std::uint32_t> code = emitted_words(program);
  // Frame of counter and flag; the flag is word 1 and guards the sample call.
  ASSERT_GE(code.size(), 8u);
  EXPECT_THAT(std::vector<std::uint32_t>(code.begin(), code.begin() + 8),
              ElementsAre(0x22BBFFF8, 0x19000002, 0x4FB0F000, 0x19000001, 0x4FB0F001, 0x01B2F001, 0x13214809,
                          0x19258000));
  EXPECT_EQ(code[8], 0x18A14004u);  // the sample call; the branch skips to the word after it
}

// ---------------------------------------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  TileProgram program;
  HostProgram host;
  CodegenOptions options;
  // Changes this case's own copy of the fixture symbols; null leaves them as they are.
  std::function<void(SymbolTable&)> edit_symbols;
  // Text without the "invalid tile program: " prefix, except that encoding errors are given in
  // full.
  std::string message;
};

CodegenOptions invocations(std::uint32_t count, std::uint32_t code_base = DEFAULT_CODE_BASE) {
  CodegenOptions options;
  options.invocations = count;
  options.code_base = code_base;
  return options;
}

CodegenOptions sampled() {
  CodegenOptions options;
  options.start_sample = 0x58000;
  return options;
}

// Captures the name by value, because the returned function runs after this call has ended.
std::function<void(SymbolTable&)> without(std::string name) {
  return [name](SymbolTable& symbols) { symbols.erase(name); };
}

// These programs pass validation and fail later, while code is being produced. Removing or moving
// a symbol, or choosing a size or address just past a limit, isolates one failure per case.
TEST(Emit, ReportsEmissionFailures) {
  const std::string encoding = "exchange encoding failed: exchange schedule is not encodable: ";
  const HostPhase active_phase{0x59000, 1, true};
  // An inactive phase needs no run table. The same missing table in an active phase is an error,
  // which a later case checks.
  const HostPhase inactive_phase{std::nullopt, 1, false};
  ExchangeStep setup = with_setup({0}, {1});
  // The patched word is number 2, at 0xFFFFFFF8 + 8, which passes 2^32. The offset itself lies
  // inside the three-word row, so validation accepts it.
  ExchangeStep overflowing = exchange_step({1, 2, zel_exchange::RETURN_INSTRUCTION}, 0xFFFFFFF8, true);
  overflowing.patches = {ExchangePatch{{1}, 0x61000, 2}};
  const auto halfword = compute("static_copy_u16", {absolute(2)}, {1}, absolute(4));
  // So many pointers are refused by count, before the frame is sized; otherwise the error would
  // concern the add immediate.
  std::vector<RepeatPointer> many_pointers(0xFFFF);
  // With the counter, 0x1FFE pointers make 0x1FFF words, or 0x7FFC bytes. Rounded to 8 bytes that
  // is 0x8000, one more than the largest positive immediate.
  std::vector<RepeatPointer> wide_frame(0x1FFE);
  // The counter takes frame word 0 and the pointers follow, so the last of 0x1000 lands in word
  // 0x1000, just beyond st32's reach.
  std::vector<RepeatPointer> deep_pointers(0x1000);
  TileStep sampled_kernel = kernel();
  // A sample inside a repeat needs a flag word after the pointers. With 0xFFF pointers filling
  // words 1 to 0xFFF, the flag falls on word 0x1000.
  sampled_kernel.end_sample() = 0x58000;

  // Worked limits: a copy of 3 halfwords from 0xFFFFFFFC reaches 2^32 at its third address. A copy
  // of 0x20000000 halfwords needs as many 8-byte pairs, again 2^32 bytes. With code base 0x1FFFE0
  // the loop exit at word 9 is 0x200004, past branch reach. With base 0xFFFFFFF8 the loop start at
  // word 3 overflows 32 bits. When several symbols are missing, the program-wide start sample is
  // reported before the kernel.
  const std::vector<FailureCase> cases = {
      {"completion",
       {},
       {},
       {},
       without("zel_stack_static_complete"),
       "missing runtime symbol zel_stack_static_complete"},
      {"barrier",
       {{exchange({1, zel_exchange::RETURN_INSTRUCTION}, 0x60000, true)}, 0},
       {},
       {},
       without("zel_stack_static_worker_barrier"),
       "missing runtime symbol zel_stack_static_worker_barrier"},
      {"host run",
       {},
       {{active_phase}, {}, {}},
       {},
       without("zel_stack_static_host_run"),
       "missing runtime symbol zel_stack_static_host_run"},
      {"repeat call",
       {},
       {{}, {}, {inactive_phase}},
       {},
       without("zel_stack_static_repeat_call"),
       "missing runtime symbol zel_stack_static_repeat_call"},
      {"sample",
       {},
       {},
       sampled(),
       without("zel_stack_static_sample_cycle"),
       "missing runtime symbol zel_stack_static_sample_cycle"},
      {"patch word",
       {{repeat(1, {}, {exchange(with_patch({5}, 0x61000, 0))})}, 0},
       {},
       {},
       without("zel_stack_static_patch_word"),
       "missing runtime symbol zel_stack_static_patch_word"},
      {"patch row",
       {{exchange(setup)}, 0},
       {},
       {},
       nullptr,
       "missing runtime symbol zel_stack_static_patch_row"},
      {"halfword copy", {{halfword}, 0}, {}, {}, nullptr, "missing runtime symbol static_copy_u16"},
      {"halfword copy beyond the address space",
       {{compute("static_copy_u16", {absolute(0xFFFFFFFC)}, {3}, absolute(4))}, 0},
       {},
       {},
       [](SymbolTable& s) { s.emplace("static_copy_u16", 0x50020); },
       "halfword copy address overflow"},
      {"halfword table beyond the code space",
       {{compute("static_copy_u16", {absolute(0)}, {0x20000000}, absolute(4))}, 0},
       {},
       {},
       [](SymbolTable& s) { s.emplace("static_copy_u16", 0x50020); },
       "generated code size overflow"},
      {"kernel",
       {{compute("softmax", {absolute(0)}, {}, absolute(0))}, 9},
       {},
       {},
       nullptr,
       "tile 9 references missing kernel symbol softmax"},
      {"first missing symbol in program order",
       {{kernel(), compute("softmax", {absolute(0)}, {}, absolute(0))}, 9},
       {},
       sampled(),
       without("zel_stack_static_sample_cycle"),
       "missing runtime symbol zel_stack_static_sample_cycle"},
      {"host phase without run table",
       {},
       {{}, {HostPhase{std::nullopt, 1, true}}, {}},
       {},
       nullptr,
       "active host phase has no run table"},
      {"too many repeat pointers",
       {{repeat(1, many_pointers, {kernel()})}, 0},
       {},
       {},
       nullptr,
       "too many repeat pointers"},
      {"repeat frame too large",
       {{repeat(1, wide_frame, {kernel()})}, 0},
       {},
       {},
       nullptr,
       encoding + "add immediate operand"},
      {"pointer beyond the frame words",
       {{repeat(1, deep_pointers, {kernel()})}, 0},
       {},
       {},
       nullptr,
       encoding + "st32 operand"},
      {"flag beyond the frame words",
       {{repeat(1, std::vector<RepeatPointer>(0xFFF), {sampled_kernel})}, 0},
       {},
       {},
       nullptr,
       encoding + "st32 operand"},
      {"patch address overflow",
       {{repeat(1, {}, {exchange(overflowing)})}, 0},
       {},
       {},
       nullptr,
       "exchange patch address overflow"},
      {"row out of call reach",
       {{exchange({zel_exchange::RETURN_INSTRUCTION}, 0x200000, false)}, 0},
       {},
       {},
       nullptr,
       encoding + "call operand"},
      {"unaligned kernel",
       {{kernel()}, 0},
       {},
       {},
       [](SymbolTable& s) { s["gemm"] = 0x51002; },
       encoding + "call operand"},
      {"loop exit out of branch reach", {}, {}, invocations(2, 0x1FFFE0), nullptr, encoding + "brz operand"},
      {"loop start address overflow",
       {},
       {},
       invocations(2, 0xFFFFFFF8),
       nullptr,
       "generated code address overflow"},
  };
  for (const FailureCase& test : cases) {
    SCOPED_TRACE(test.name);
    // The table is rebuilt for each case, so a symbol erased or moved by one edit does not affect
    // the next.
    SymbolTable symbols = tests::symbols();
    if (test.edit_symbols) test.edit_symbols(symbols);
    const std::string expected = test.message.starts_with("exchange encoding")
                                     ? test.message
                                     : "invalid tile program: " + test.message;
    EXPECT_THAT(emit(test.program, symbols, test.host, test.options), IsErr(expected));
  }
}

// The search looks inside repeat bodies and finds an active exchange behind other steps; inactive
// exchanges, kernels and checkpoints do not count.
TEST(ActiveExchange, FindsActiveStepsInRepeatBodies) {
  EXPECT_TRUE(active_exchange(exchange({1, zel_exchange::RETURN_INSTRUCTION}, 0x60000, true)));
  EXPECT_FALSE(active_exchange(exchange({zel_exchange::RETURN_INSTRUCTION}, 0x60000, false)));
  EXPECT_FALSE(active_exchange(
      repeat(2, {}, {exchange({zel_exchange::RETURN_INSTRUCTION}, 0x60000, false), kernel()})));
  EXPECT_TRUE(active_exchange(
      repeat(2, {}, {kernel(), exchange({1, zel_exchange::RETURN_INSTRUCTION}, 0x60000, true)})));
  EXPECT_FALSE(active_exchange(checkpoint(0)));
}

// Display joins the prefixes of the nested errors into one sentence, while the debug form shows
// the nested variant names with the message in quotes.
TEST(CodegenErrorForms, DisplayAndDebug) {
  const CodegenError invalid{CodegenError::Invalid{"compute symbol is empty"}};
  EXPECT_THAT(invalid, zel_platform::testing::HasDisplay("invalid tile program: compute symbol is empty"));
  EXPECT_THAT(invalid, zel_platform::testing::HasDebug("Invalid(\"compute symbol is empty\")"));
  const CodegenError exchange_error{
      CodegenError::Exchange{zel_exchange::ExchangeError::schedule("ld32 operand")}};
  EXPECT_THAT(exchange_error,
              zel_platform::testing::HasDisplay(
                  "exchange encoding failed: exchange schedule is not encodable: ld32 operand"));
  EXPECT_THAT(exchange_error, zel_platform::testing::HasDebug("Exchange(Schedule(\"ld32 operand\"))"));
}

}  // namespace
}  // namespace zel_codegen
