// Helpers shared by the exchange-encoding tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "zel_exchange/topology.hpp"
#include "zel_exchange/words.hpp"

namespace zel_exchange::test_support {

// The full Q500 topology, built once.
inline const Topology& q500() {
  static const Topology topology = Topology::q500();
  return topology;
}

// A row holding `words` first and zeros after them.
inline Row row_of(std::initializer_list<std::uint32_t> words) {
  Row row{};
  std::copy(words.begin(), words.end(), row.begin());
  return row;
}

}  // namespace zel_exchange::test_support
