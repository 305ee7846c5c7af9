/*
 * Checks the textual forms, ordering, hashing and index bounds of sample types declared with the
 * ZEL macros, along with the debug form of standard types. The types in `sample` are shared by the
 * tests: an id, an enum, a record with named fields and two unions whose alternatives are records
 * themselves. Expected strings are written out in full, so a change to any form in text.hpp has to
 * be matched here.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "zel_platform/hash.hpp"
#include "zel_platform/id.hpp"
#include "zel_platform/record.hpp"
#include "zel_platform/testing.hpp"

namespace sample {

ZEL_ID(OperationId);
// The ordering test relies on Reject being listed before Zero.
ZEL_ENUM(Padding, std::uint8_t, Reject, Zero)

struct Extent {
  std::uint32_t axis;
  std::int64_t start;
  std::optional<float> scale;
  // The order of this list is the order in which the debug form prints the fields and comparison
  // visits them.
  ZEL_RECORD(Extent, axis, start, scale)
};

// One alternative for each record style: tuple, named and unit. The union prints as its active
// alternative alone, so its own name does not appear in the text.
struct TensorAxis {
  struct FromStart {
    std::uint32_t n;
    ZEL_TUPLE(FromStart, n)
  };
  struct Window {
    std::uint32_t first;
    std::uint32_t last;
    ZEL_RECORD(Window, first, last)
  };
  struct Linear {
    ZEL_UNIT(Linear)
  };
  // The position in this list decides comparisons before any field does, so reordering the
  // alternatives changes which values sort first.
  std::variant<FromStart, Window, Linear> value;
  ZEL_UNION(TensorAxis, value)
};

// Unlike the other samples it has its own write_display, so its display and debug forms differ.
struct SampleError {
  struct UnknownValue {
    OperationId id;
    ZEL_TUPLE(UnknownValue, id)
  };
  struct EmptyName {
    ZEL_UNIT(EmptyName)
  };
  std::variant<UnknownValue, EmptyName> value;
  ZEL_UNION(SampleError, value)
  void write_display(std::string& out) const {
    if (const auto* unknown = get_if<UnknownValue>()) {
      // The id goes through fmt and comes out in its debug form, giving for id 3 the text `unknown
      // value OperationId(3)`.
      out += fmt::format("unknown value {}", unknown->id);
    } else {
      // Reached for every alternative other than UnknownValue, so a third one would also print
      // this text until it gets a branch.
      out += "empty name";
    }
  }
};

}  // namespace sample

namespace {

using zel_platform::debug_string;
using zel_platform::testing::HasDebug;
using zel_platform::testing::HasDisplay;

TEST(TextForms, RenderEveryKindOfValue) {
  using sample::TensorAxis;
  // Each value is rendered while the table is built, which lets values of unrelated types share
  // one list of string pairs.
  struct Case {
    std::string actual;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {debug_string(sample::OperationId(7)), "OperationId(7)"},
      {debug_string(sample::Padding::Zero), "Zero"},
      {debug_string(sample::Extent{1, -2, 0.125f}), "Extent { axis: 1, start: -2, scale: Some(0.125) }"},
      {debug_string(sample::Extent{0, 0, std::nullopt}), "Extent { axis: 0, start: 0, scale: None }"},
      {debug_string(TensorAxis{TensorAxis::FromStart{3}}), "FromStart(3)"},
      {debug_string(TensorAxis{TensorAxis::Window{1, 2}}), "Window { first: 1, last: 2 }"},
      {debug_string(TensorAxis{TensorAxis::Linear{}}), "Linear"},
      {debug_string(std::vector<int>{1, 2, 3}), "[1, 2, 3]"},
      {debug_string(std::vector<int>{}), "[]"},
      {debug_string(std::tuple<int, bool>{4, true}), "(4, true)"},
      {debug_string(std::pair<std::string, int>{"a", 1}), "(\"a\", 1)"},
      {debug_string(std::map<int, std::string>{{1, "x"}, {2, "y"}}), "{1: \"x\", 2: \"y\"}"},
      {debug_string(std::set<int>{3, 1}), "{1, 3}"},
      {debug_string(std::string("a\"b\\c\n\t\x01")), "\"a\\\"b\\\\c\\n\\t\\u{1}\""},
      {debug_string(std::make_shared<const int>(5)), "5"},
      {debug_string(std::shared_ptr<const int>()), "None"},
      {debug_string(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {debug_string(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {debug_string(~static_cast<unsigned __int128>(0)), "340282366920938463463374607431768211455"},
      {debug_string(0.125), "0.125"},
      {debug_string(1.0), "1"},
      {debug_string(-2.5f), "-2.5"},
      {debug_string(0.1f), "0.1"},
      {debug_string(1e20), "100000000000000000000"},
      {debug_string(std::nan("")), "NaN"},
      {debug_string(std::numeric_limits<double>::infinity()), "inf"},
      {debug_string(-std::numeric_limits<float>::infinity()), "-inf"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every wrong form.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(TextForms, ErrorsDisplayTheirMessageThroughFmt) {
  const sample::SampleError error{sample::SampleError::UnknownValue{sample::OperationId(3)}};
  // The plain `{}` selects the message of an error, and `{:?}` below selects its debug form.
  EXPECT_EQ(fmt::format("{}", error), "unknown value OperationId(3)");
  EXPECT_EQ(fmt::format("{:?}", error), "UnknownValue(OperationId(3))");
  EXPECT_THAT(error, HasDisplay("unknown value OperationId(3)"));
  EXPECT_THAT(error, HasDebug("UnknownValue(OperationId(3))"));
  // Extent has no write_display, so the plain `{}` prints its debug form.
  EXPECT_EQ(fmt::format("{}", sample::Extent{1, 2, std::nullopt}),
            "Extent { axis: 1, start: 2, scale: None }");
  // The wrapper makes fmt print the container through write_debug, here with the enum's name as
  // the element.
  EXPECT_EQ(fmt::format("{}", zel_platform::debug(std::vector<sample::Padding>{sample::Padding::Reject})),
            "[Reject]");
}

TEST(Records, OrderByListedFieldsAndUnionsByAlternativeFirst) {
  using sample::TensorAxis;
  // The first field decides: axis 1 sorts before axis 2 although its start of 5 is larger than 0.
  EXPECT_LT((sample::Extent{1, 5, std::nullopt}), (sample::Extent{2, 0, std::nullopt}));
  // With axis and start equal the scale decides, and an empty optional sorts before one that holds
  // a value.
  EXPECT_LT((sample::Extent{1, 0, std::nullopt}), (sample::Extent{1, 0, 1.0f}));
  EXPECT_EQ((sample::Extent{1, 0, 1.0f}), (sample::Extent{1, 0, 1.0f}));
  // Alternative index dominates the fields.
  EXPECT_LT((TensorAxis{TensorAxis::FromStart{100}}), (TensorAxis{TensorAxis::Window{0, 0}}));
  EXPECT_LT((TensorAxis{TensorAxis::Window{0, 9}}), (TensorAxis{TensorAxis::Window{1, 0}}));
  EXPECT_LT(sample::Padding::Reject, sample::Padding::Zero);
  EXPECT_TRUE((TensorAxis{TensorAxis::Linear{}}).is<TensorAxis::Linear>());
}

TEST(Records, EqualValuesHashEquallyAndFieldsAllContribute) {
  using sample::TensorAxis;
  const zel_platform::FastHash<sample::Extent> hash_extent;
  EXPECT_EQ(hash_extent({1, 2, 0.5f}), hash_extent({1, 2, 0.5f}));
  // The same numbers in swapped fields must hash differently, so the hash has to depend on
  // position.
  EXPECT_NE(hash_extent({1, 2, 0.5f}), hash_extent({2, 1, 0.5f}));
  // An absent scale must not hash like a present zero.
  EXPECT_NE(hash_extent({1, 2, std::nullopt}), hash_extent({1, 2, 0.0f}));
  const zel_platform::FastHash<TensorAxis> hash_axis;
  // The two alternatives must hash apart even though one holds only a zero and the other has no
  // fields.
  EXPECT_NE(hash_axis({TensorAxis::FromStart{0}}), hash_axis({TensorAxis::Linear{}}));
  std::unordered_set<TensorAxis, zel_platform::FastHash<TensorAxis>> set;
  set.insert({TensorAxis::Window{1, 2}});
  // The lookup builds a fresh equal value, so finding it needs both the hash and the equality to
  // agree.
  EXPECT_TRUE(set.contains({TensorAxis::Window{1, 2}}));
  EXPECT_FALSE(set.contains({TensorAxis::Window{2, 1}}));
  // Strings of different lengths with the same padded bytes must differ.
  const zel_platform::FastHash<std::string> hash_text;
  // The explicit length of 3 keeps the trailing null character, which the constructor from a plain
  // literal would drop.
  EXPECT_NE(hash_text(std::string("ab")), hash_text(std::string("ab\0", 3)));
}

TEST(Ids, FromIndexRejectsIndicesBeyondThirtyTwoBits) {
  EXPECT_EQ(sample::OperationId::from_index(5), sample::OperationId(5));
  // 0xFFFFFFFF is the last index that fits; one more yields an empty optional instead of wrapping
  // round to id 0.
  EXPECT_EQ(sample::OperationId::from_index(0xFFFFFFFFull), sample::OperationId(0xFFFFFFFFu));
  EXPECT_EQ(sample::OperationId::from_index(0x100000000ull), std::nullopt);
  // Ids compare as numbers; compared as text, 10 would sort before 2.
  EXPECT_LT(sample::OperationId(2), sample::OperationId(10));
}

}  // namespace
