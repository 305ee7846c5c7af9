#include "zel_platform/small_vector.hpp"

#include <compare>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zel_platform/hash.hpp"
#include "zel_platform/text.hpp"

namespace zel_platform {
namespace {

// An element that owns a heap block and counts the live ones, so that the element-by-element paths are held
// to the same results as the bytewise ones: an element lost, destroyed twice or read after its move shows as
// a count off zero, a null read or a sanitizer report.
class Owned {
 public:
  Owned(std::uint32_t value = 0) : value_(std::make_unique<std::uint32_t>(value)) { ++live; }  // NOLINT
  Owned(const Owned& other) : value_(std::make_unique<std::uint32_t>(*other.value_)) { ++live; }
  Owned(Owned&& other) noexcept : value_(std::move(other.value_)) { ++live; }
  Owned& operator=(const Owned& other) {
    value_ = std::make_unique<std::uint32_t>(*other.value_);
    return *this;
  }
  Owned& operator=(Owned&& other) noexcept {
    value_ = std::move(other.value_);
    return *this;
  }
  ~Owned() { --live; }
  operator std::uint32_t() const { return *value_; }  // NOLINT: compared as its number

  static inline int live = 0;

 private:
  std::unique_ptr<std::uint32_t> value_;
};

using Values = std::vector<std::uint32_t>;

// Contents on both sides of the inline capacity: empty, inline, exactly full, one past it, well past it.
const std::vector<Values> kContents = {{}, {7}, {1, 2}, {1, 2, 3}, {1, 2, 3, 4}, {9, 8, 7, 6, 5, 4, 3}};

template <class Element>
class SmallVectorOf : public ::testing::Test {
 protected:
  using Small = SmallVector<Element, 3>;

  ~SmallVectorOf() override { EXPECT_EQ(Owned::live, 0) << "elements leaked or destroyed twice"; }

  static Small make(const Values& values) {
    Small small;
    for (const std::uint32_t value : values) small.emplace_back(value);
    return small;
  }
  static Values numbers(const Small& small) { return Values(small.begin(), small.end()); }

  static void expect_same(const Small& small, const Values& expected) {
    EXPECT_EQ(numbers(small), expected);
    EXPECT_EQ(small.size(), expected.size());
    EXPECT_EQ(small.empty(), expected.empty());
    if (expected.size() > Small::inline_capacity) {
      EXPECT_TRUE(small.spilled());
    }
    const std::span<const Element> view = small;
    EXPECT_EQ(view.data(), small.data());
    EXPECT_EQ(view.size(), expected.size());
    // A copy allocates only for contents past the inline capacity, whatever the original's buffer.
    const Small copy(small);
    EXPECT_EQ(copy.spilled(), expected.size() > Small::inline_capacity);
    EXPECT_EQ(numbers(copy), expected);
  }
};

using ElementKinds = ::testing::Types<std::uint32_t, Owned>;
TYPED_TEST_SUITE(SmallVectorOf, ElementKinds);

TYPED_TEST(SmallVectorOf, BuildsLikeVectorOnEitherSideOfTheInlineCapacity) {
  using Small = typename TestFixture::Small;
  for (const Values& values : kContents) {
    SCOPED_TRACE(debug_string(values));
    Small pushed;
    for (const std::uint32_t value : values) pushed.push_back(TypeParam(value));
    this->expect_same(pushed, values);
    this->expect_same(Small(values.begin(), values.end()), values);
    const std::vector<TypeParam> elements(values.begin(), values.end());
    this->expect_same(Small(elements), values);
    this->expect_same(Small(std::vector<TypeParam>(elements)), values);  // moved in element by element
    Small sized(values.size());
    std::copy(values.begin(), values.end(), sized.begin());
    this->expect_same(sized, values);
    if (!values.empty()) {
      EXPECT_EQ(pushed.front(), values.front());
      EXPECT_EQ(pushed.back(), values.back());
    }
  }
  this->expect_same(Small{4, 5, 6, 7}, {4, 5, 6, 7});
  this->expect_same(Small(5, 2), {2, 2, 2, 2, 2});
}

// Every copy and move between every pair of contents, so that inline and heap storage meet in all four ways;
// the source must stay intact after a copy and be left empty after a move.
TYPED_TEST(SmallVectorOf, CopiesAndMovesAcrossTheInlineBoundary) {
  using Small = typename TestFixture::Small;
  for (const Values& from : kContents) {
    for (const Values& to : kContents) {
      SCOPED_TRACE(debug_string(from) + " into " + debug_string(to));
      Small source = this->make(from);
      Small copied = this->make(to);
      copied = source;
      this->expect_same(copied, from);
      this->expect_same(source, from);

      Small moved = this->make(to);
      moved = std::move(source);
      this->expect_same(moved, from);
      EXPECT_TRUE(source.empty());  // a move leaves the source empty, as a vector's does
      source.push_back(11);         // a moved-from vector is usable again
      EXPECT_EQ(source.back(), 11U);

      Small constructed(std::move(moved));
      this->expect_same(constructed, from);
      Small copy_constructed(constructed);
      this->expect_same(copy_constructed, from);
    }
    Small self = this->make(from);
    const Small& alias = self;
    self = alias;
    this->expect_same(self, from);
  }
}

// Edits at the front, middle and end, growing past and shrinking below the inline capacity, against the same
// edits on a std::vector.
TYPED_TEST(SmallVectorOf, EditsMatchVector) {
  using Small = typename TestFixture::Small;
  for (const Values& values : kContents) {
    for (std::size_t at = 0; at <= values.size(); ++at) {
      SCOPED_TRACE(debug_string(values) + " at " + std::to_string(at));
      Small small = this->make(values);
      Values expected = values;
      EXPECT_EQ(*small.insert(small.begin() + at, TypeParam(42)), 42U);
      expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at), 42);
      this->expect_same(small, expected);
      small.insert(small.begin() + at, {5, 6});
      expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at), {5, 6});
      this->expect_same(small, expected);
      // An element of the vector itself inserted while the insertion moves it.
      small.insert(small.begin(), small.back());
      expected.insert(expected.begin(), expected.back());
      this->expect_same(small, expected);
      small.erase(small.begin() + at, small.begin() + at + 2);
      expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at),
                     expected.begin() + static_cast<std::ptrdiff_t>(at) + 2);
      this->expect_same(small, expected);
      small.erase(small.begin());
      expected.erase(expected.begin());
      this->expect_same(small, expected);
    }
    Small small = this->make(values);
    Values expected = values;
    small.resize(values.size() + 2, TypeParam(3));
    expected.resize(values.size() + 2, 3);
    this->expect_same(small, expected);
    small.resize(1);
    expected.resize(1);
    this->expect_same(small, expected);
    small.emplace_back(small.front());  // an argument that refers into the vector
    expected.push_back(expected.front());
    this->expect_same(small, expected);
    small.assign({1, 2, 3, 4, 5});
    this->expect_same(small, {1, 2, 3, 4, 5});
    small.assign(small.begin() + 1, small.end());  // a range taken from the vector itself
    this->expect_same(small, {2, 3, 4, 5});
    small.clear();
    this->expect_same(small, {});
  }
}

// Equality, ordering, hash and debug form are those of std::vector with the same elements, for every pair
// (they walk the elements alike whatever their kind).
TEST(SmallVector, ComparesHashesAndPrintsLikeVector) {
  using Small = SmallVector<std::uint32_t, 3>;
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
