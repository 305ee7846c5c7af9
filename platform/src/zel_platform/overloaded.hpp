// The one visitor helper: `std::visit(Overloaded{[](const A&) {…}, [](const B&) {…}}, value)` names one
// lambda per alternative, so a variant that gains an alternative fails to compile until every visit
// handles it. Displays of error unions are written this way (no catch-all `auto` lambda).
#pragma once

namespace zel_platform {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace zel_platform
