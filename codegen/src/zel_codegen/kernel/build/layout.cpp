// Layout conversion codelets: panel → row-major unpacks and row-major → panel rearrangements, one instance
// per conversion shape. Common shapes have hand-written assembly; all others use one generic codelet per
// direction.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zel_codegen/kernel/build/families.hpp"
#include "zel_platform/overloaded.hpp"

namespace zel_codegen::kernel::build::detail {

namespace {

using specialization::KernelSpecialization;
using specialization::RearrangeTarget;
using specialization::UnpackSource;

// The order number and the row and column blocks of a conversion's panel order.
struct PanelOrder {
  // Becomes part of the symbol and is passed to the generic codelet as a define. Numbers are
  // counted per direction: 1 is the transposed left order for unpacks but the transposed right
  // order for rearrangements.
  std::uint32_t number = 0;
  std::uint32_t row_block = 0;
  std::uint32_t column_block = 0;
};

// The matrix unit's two orders have fixed 16 × 16 blocks; a block-major source brings its own.
PanelOrder panel_order(const UnpackSource& source) {
  return std::visit(zel_platform::Overloaded{
                        [](const UnpackSource::AmpOutput&) {
                          return PanelOrder{0, 16, 16};
                        },
                        [](const UnpackSource::AmpTransposedLeft&) {
                          return PanelOrder{1, 16, 16};
                        },
                        [](const UnpackSource::BlockMajor& block) {
                          // Transposition shows only in the number, 3 against 2; the block sizes
                          // are taken from the order as they are.
                          return PanelOrder{block.order.is_transposed() ? 3U : 2U, block.order.row_block(),
                                            block.order.column_block()};
                        },
                    },
                    source.value);
}

// Block-major targets have the one number 2, with no transposed form as there is for unpacks.
PanelOrder panel_order(const RearrangeTarget& target) {
  return std::visit(zel_platform::Overloaded{
                        [](const RearrangeTarget::AmpLeft&) {
                          return PanelOrder{0, 64, 16};
                        },
                        [](const RearrangeTarget::AmpTransposedRight&) {
                          return PanelOrder{1, 64, 16};
                        },
                        [](const RearrangeTarget::BlockMajor& block) {
                          return PanelOrder{2, block.row_block, block.column_block};
                        },
                    },
                    target.value);
}

// Gives "o0_r30_p32_c60_p64" for order 0 with 30 rows padded to 32 and 60 columns padded to 64.
// Block sizes are not included, so callers must add them where the order does not fix them;
// otherwise two block-major shapes could share a symbol.
template <class Entry>
std::string instance_name(const PanelOrder& order, const Entry& entry) {
  return fmt::format("o{}_r{}_p{}_c{}_p{}", order.number, entry.logical_rows, entry.physical_rows,
                     entry.logical_columns, entry.physical_columns);
}

// The prefix keeps the two directions' defines apart: "UNPACK" with 30 logical rows gives
// "-DUNPACK_LOGICAL_ROWS=30".
template <class Entry>
std::vector<std::string> dimension_flags(std::string_view prefix, const Entry& entry) {
  return {fmt::format("-D{}_LOGICAL_ROWS={}", prefix, entry.logical_rows),
          fmt::format("-D{}_PHYSICAL_ROWS={}", prefix, entry.physical_rows),
          fmt::format("-D{}_LOGICAL_COLUMNS={}", prefix, entry.logical_columns),
          fmt::format("-D{}_PHYSICAL_COLUMNS={}", prefix, entry.physical_columns)};
}

// The hand-written assembly source for a rearrangement shape, when one exists.
std::optional<std::string_view> rearrange_assembly(const KernelSpecialization::Rearrange& entry,
                                                   const PanelOrder& order) {
  if (entry.target.is<RearrangeTarget::AmpLeft>()) {
    // Only the columns matter here: 30 logical columns padded to 32 take the assembly, while 31
    // fall back to the generic codelet.
    if (entry.logical_columns % 2 == 0 && entry.physical_columns % 16 == 0) return "rearrange_amp_left_f16.S";
    return std::nullopt;
  }
  if (entry.target.is<RearrangeTarget::AmpTransposedRight>()) {
    // Exactly one full panel without padding; a larger or padded shape takes the generic codelet.
    if (entry.logical_rows == 64 && entry.physical_rows == 64 && entry.logical_columns == 16 &&
        entry.physical_columns == 16) {
      return "rearrange_transposed_right_f16.S";
    }
    return std::nullopt;
  }
  // The physical rows must be exactly one row block, while the logical rows are free. A row block
  // of 32 with 32 physical rows, column block 16 and 60 columns padded to 64 qualifies; a row
  // block of 24 does not, nor does a shape of two row blocks.
  if (entry.physical_rows == order.row_block && order.row_block % 16 == 0 && order.column_block == 16 &&
      entry.logical_columns % 4 == 0 && entry.physical_columns % 16 == 0) {
    return "rearrange_block_major_f16.S";
  }
  return std::nullopt;
}

}  // namespace

void add_unpacks(KernelBuildPlan& plan, const std::set<KernelSpecialization::Unpack>& unpacks) {
  for (const KernelSpecialization::Unpack& entry : unpacks) {
    const PanelOrder order = panel_order(entry.source);
    std::string name = instance_name(order, entry);
    // Orders 2 and 3 have variable blocks, which must be in the name to keep symbols distinct.
    // Orders 0 and 1 have fixed blocks, so their names go without.
    if (order.number > 1) name = fmt::format("{}_b{}_{}", name, order.row_block, order.column_block);
    const std::string vertex = fmt::format("UnpackAmpToRowMajorF16_{}", name);
    const std::string symbol = fmt::format("unpack_amp_to_row_major_f16_{}", name);
    // Recorded before the sources part ways, so that `call` finds the symbol whichever one builds
    // it.
    plan.specialized_symbols.insert_or_assign(KernelSpecialization{entry}, symbol);
    std::vector<std::string> flags = dimension_flags("UNPACK", entry);
    // The transposed source has an assembly codelet for all its shapes. Tile code calls it
    // directly, so it gets the symbol as a define, lists it on its own object and needs no
    // wrapper.
    if (entry.source.is<UnpackSource::AmpTransposedLeft>()) {
      flags.push_back(fmt::format("-DUNPACK_CALL_SYMBOL={}", symbol));
      plan.compilations.push_back(KernelCompilation{fmt::format("unpack_transposed_amp_f16_{}", name),
                                                    "unpack_transposed_amp_f16.S",
                                                    std::move(flags),
                                                    {symbol}});
      // The flags have been moved into the compilation, so the generic path below must not run for
      // this entry.
      continue;
    }
    flags.emplace_back("-O2");
    flags.push_back(fmt::format("-DUNPACK_SOURCE_ORDER={}", order.number));
    flags.push_back(fmt::format("-DUNPACK_ROW_BLOCK={}", order.row_block));
    flags.push_back(fmt::format("-DUNPACK_COLUMN_BLOCK={}", order.column_block));
    // Must be the same name that is passed to `add_vertex`, because the wrapper refers to the
    // codelet as "__runCodelet_" followed by it.
    flags.push_back(fmt::format("-DUNPACK_VERTEX_NAME={}", vertex));
    // Eight registers fill a 32-byte frame exactly.
    plan.add_vertex("unpack_amp_f16.cpp", symbol, vertex, std::move(flags), {3, 2, 4, 5, 6, 7, 8, 9});
  }
}

void add_rearranges(KernelBuildPlan& plan, const std::set<KernelSpecialization::Rearrange>& rearranges) {
  for (const KernelSpecialization::Rearrange& entry : rearranges) {
    const PanelOrder order = panel_order(entry.target);
    std::string name = instance_name(order, entry);
    // Only this target has variable blocks. They are joined with an "x" here, "_b32x16", where
    // unpacks write "_b32_16".
    if (entry.target.is<RearrangeTarget::BlockMajor>()) {
      name = fmt::format("{}_b{}x{}", name, order.row_block, order.column_block);
    }
    const std::string vertex = fmt::format("RearrangeRowMajorToAmpF16_{}", name);
    const std::string symbol = fmt::format("rearrange_row_major_to_amp_f16_{}", name);
    // The symbol does not tell whether assembly or the generic codelet implements it, so a change
    // in `rearrange_assembly` leaves the calls in tile code as they are.
    plan.specialized_symbols.insert_or_assign(KernelSpecialization{entry}, symbol);
    std::vector<std::string> flags = dimension_flags("REARRANGE", entry);
    // An empty result means no assembly covers the shape, and the generic codelet with its wrapper
    // is built below.
    if (const auto assembly = rearrange_assembly(entry, order)) {
      flags.push_back(fmt::format("-DREARRANGE_CALL_SYMBOL={}", symbol));
      plan.compilations.push_back(KernelCompilation{
          fmt::format("rearrange_f16_codelet_{}", name), std::string(*assembly), std::move(flags), {symbol}});
      continue;
    }
    // The optimisation level and the order and block defines go only to the generic C++ codelet;
    // the assembly above gets just the dimensions and its symbol.
    flags.emplace_back("-O2");
    flags.push_back(fmt::format("-DREARRANGE_TARGET_ORDER={}", order.number));
    // The inner dimension of the matrix unit's panels.
    flags.push_back(fmt::format("-DREARRANGE_INNER_DIMENSION={}", 16));
    flags.push_back(fmt::format("-DREARRANGE_ROW_BLOCK={}", order.row_block));
    flags.push_back(fmt::format("-DREARRANGE_COLUMN_BLOCK={}", order.column_block));
    // As for unpacks, this define and the vertex name given to `add_vertex` have to agree, or the
    // wrapper would refer to a codelet that the object does not define.
    flags.push_back(fmt::format("-DREARRANGE_VERTEX_NAME={}", vertex));
    plan.add_vertex("rearrange_f16.cpp", symbol, vertex, std::move(flags), {3, 2, 4, 5, 6, 7, 8, 9});
  }
}

}  // namespace zel_codegen::kernel::build::detail
