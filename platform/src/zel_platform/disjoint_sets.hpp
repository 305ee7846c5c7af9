// Union-find over the indices 0..n with path compression:
//
//   DisjointSets sets(4);
//   sets.unite(2, 0);   // {0, 2} represented by 2
//   sets.find(0) == 2;
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zel_platform {

// Uniting keeps the first argument's representative, so a caller that unites in a fixed order knows which
// index represents each set (there is no union by rank, which would choose by size instead).
class DisjointSets {
 public:
  explicit DisjointSets(std::size_t count);

  // The representative of `index`; every index on the way is re-pointed at it. An index outside the table
  // is a broken contract.
  [[nodiscard]] std::uint32_t find(std::uint32_t index);
  // Unites the sets of `first` and `second`; the merged set keeps `first`'s representative.
  void unite(std::uint32_t first, std::uint32_t second);

  [[nodiscard]] std::size_t size() const noexcept { return parents_.size(); }

 private:
  std::vector<std::uint32_t> parents_;
};

}  // namespace zel_platform
