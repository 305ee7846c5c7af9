/*
 * Stores each set as a tree of parent indices whose root is its own parent. `unite` looks up both
 * roots through `find`, which also checks the indices.
 */
#include "zel_platform/disjoint_sets.hpp"

#include <utility>

#include "zel_platform/fatal.hpp"

namespace zel_platform {

DisjointSets::DisjointSets(std::size_t count) : parents_(count) {
  for (std::size_t index = 0; index < count; ++index) parents_[index] = static_cast<std::uint32_t>(index);
}

std::uint32_t DisjointSets::find(std::uint32_t index) {
  ZEL_ENSURE(index < parents_.size(), "index outside the disjoint sets");
  // The first walk only reads; the second shortens the path. With parents 0 to 1 to 2, `find(0)`
  // leaves 0 and 1 both pointing at 2.
  std::uint32_t representative = index;
  while (parents_[representative] != representative) representative = parents_[representative];
  while (parents_[index] != representative) index = std::exchange(parents_[index], representative);
  return representative;
}

void DisjointSets::unite(std::uint32_t first, std::uint32_t second) {
  const std::uint32_t first_representative = find(first);
  const std::uint32_t second_representative = find(second);
  if (first_representative != second_representative) parents_[second_representative] = first_representative;
}

}  // namespace zel_platform
