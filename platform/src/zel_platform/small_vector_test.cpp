#include "zel_platform/small_vector.hpp"

#include <compare>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zel_platform/hash.hpp"
#include "zel_platform/text.hpp"

namespace zel_platform {
namespace {

using Small = SmallVector<std::uint32_t, 3>;
using Values = std::vector<std::uint32_t>;

// Contents on both sides of the inline capacity: empty, inline, exactly full, one past it, well past it.
const std::vector<Values> kContents = {{}, {7}, {1, 2}, {1, 2, 3}, {1, 2, 3, 4}, {9, 8, 7, 6, 5, 4, 3}};

void expect_same(const Small& small, const Values& expected) {
  EXPECT_EQ(std::vector<std::uint32_t>(small.begin(), small.end()), expected);
  EXPECT_EQ(small.size(), expected.size());
  EXPECT_EQ(small.empty(), expected.empty());
  if (expected.size() > Small::inline_capacity) {
    EXPECT_TRUE(small.spilled());
  }
  const std::span<const std::uint32_t> view = small;
  EXPECT_EQ(view.data(), small.data());
  EXPECT_EQ(view.size(), expected.size());
  // A copy allocates only for contents past the inline capacity, whatever the original's buffer.
  const Small copy(small);
  EXPECT_EQ(copy.spilled(), expected.size() > Small::inline_capacity);
  EXPECT_EQ(std::vector<std::uint32_t>(copy.begin(), copy.end()), expected);
}

TEST(SmallVector, BuildsLikeVectorOnEitherSideOfTheInlineCapacity) {
  for (const Values& values : kContents) {
    SCOPED_TRACE(debug_string(values));
    Small pushed;
    for (const std::uint32_t value : values) pushed.push_back(value);
    expect_same(pushed, values);
    expect_same(Small(values.begin(), values.end()), values);
    expect_same(Small(values), values);
    Small sized(values.size());
    std::copy(values.begin(), values.end(), sized.begin());
    expect_same(sized, values);
    if (!values.empty()) {
      EXPECT_EQ(pushed.front(), values.front());
      EXPECT_EQ(pushed.back(), values.back());
    }
  }
  expect_same(Small{4, 5, 6, 7}, {4, 5, 6, 7});
  expect_same(Small(5, 2), {2, 2, 2, 2, 2});
}

// Every copy and move between every pair of contents, so that inline and heap storage meet in all four ways;
// the source must stay intact after a copy and be left empty after a move.
TEST(SmallVector, CopiesAndMovesAcrossTheInlineBoundary) {
  for (const Values& from : kContents) {
    for (const Values& to : kContents) {
      SCOPED_TRACE(debug_string(from) + " into " + debug_string(to));
      Small source(from);
      Small copied(to);
      copied = source;
      expect_same(copied, from);
      expect_same(source, from);

      Small moved(to);
      moved = std::move(source);
      expect_same(moved, from);
      EXPECT_TRUE(source.empty());  // a move leaves the source empty, as a vector's does
      source.push_back(11);         // a moved-from vector is usable again
      EXPECT_EQ(source.back(), 11U);

      Small constructed(std::move(moved));
      expect_same(constructed, from);
      Small copy_constructed(constructed);
      expect_same(copy_constructed, from);
    }
    Small self(from);
    const Small& alias = self;
    self = alias;
    expect_same(self, from);
  }
}

// Edits at the front, middle and end, growing past and shrinking below the inline capacity, against the same
// edits on a std::vector.
TEST(SmallVector, EditsMatchVector) {
  for (const Values& values : kContents) {
    for (std::size_t at = 0; at <= values.size(); ++at) {
      SCOPED_TRACE(debug_string(values) + " at " + std::to_string(at));
      Small small(values);
      Values expected = values;
      EXPECT_EQ(*small.insert(small.begin() + at, 42), 42U);
      expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at), 42);
      expect_same(small, expected);
      small.insert(small.begin() + at, {5, 6});
      expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at), {5, 6});
      expect_same(small, expected);
      // An element of the vector itself inserted while the insertion moves it.
      small.insert(small.begin(), small.back());
      expected.insert(expected.begin(), expected.back());
      expect_same(small, expected);
      small.erase(small.begin() + at, small.begin() + at + 2);
      expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at),
                     expected.begin() + static_cast<std::ptrdiff_t>(at) + 2);
      expect_same(small, expected);
      small.erase(small.begin());
      expected.erase(expected.begin());
      expect_same(small, expected);
    }
    Small small(values);
    Values expected = values;
    small.resize(values.size() + 2, 3);
    expected.resize(values.size() + 2, 3);
    expect_same(small, expected);
    small.resize(1);
    expected.resize(1);
    expect_same(small, expected);
    small.emplace_back(small.front());  // an argument that refers into the vector
    expected.push_back(expected.front());
    expect_same(small, expected);
    small.assign({1, 2, 3, 4, 5});
    expect_same(small, {1, 2, 3, 4, 5});
    small.assign(small.begin() + 1, small.end());  // a range taken from the vector itself
    expect_same(small, {2, 3, 4, 5});
    small.clear();
    expect_same(small, {});
  }
}

// Equality, ordering, hash and debug form are those of std::vector with the same elements, for every pair.
TEST(SmallVector, ComparesHashesAndPrintsLikeVector) {
  std::vector<Values> contents = kContents;
  contents.push_back({1, 2, 4});
  contents.push_back({1, 3});
  contents.push_back({9, 8, 7, 6, 5, 4, 2});
  for (const Values& left : contents) {
    EXPECT_EQ(FastHash<Small>{}(Small(left)), FastHash<Values>{}(left));
    EXPECT_EQ(debug_string(Small(left)), debug_string(left));
    for (const Values& right : contents) {
      SCOPED_TRACE(debug_string(left) + " vs " + debug_string(right));
      EXPECT_EQ(Small(left) <=> Small(right), left <=> right);
      EXPECT_EQ(Small(left) == Small(right), left == right);
    }
  }
}

}  // namespace
}  // namespace zel_platform
