/*
 * Searches a work list for an exchange phase, descending into the body of each repeat it meets and
 * stopping at the first match; an empty list gives false.
 */
#include "zel_codegen/low/expand/tests/fixture.hpp"

#include <variant>

namespace zel_codegen::low::expand::tests {

bool contains_phase(const LowProgram& program, const TileWorkList& list, graph::ExchangePhaseId phase) {
  for (const TileWorkRef& item : program.work(list)) {
    if (const auto* exchange = std::get_if<TileWorkRef::Exchange>(&item.value)) {
      if (exchange->phase == phase) return true;
    } else if (const auto* repeat = std::get_if<TileWorkRef::Repeat>(&item.value)) {
      if (contains_phase(program, repeat->run.body, phase)) return true;
    }
  }
  return false;
}

}  // namespace zel_codegen::low::expand::tests
