// Fuzz driver of the storage element model and byte spans (`validate_view`, `byte_spans`,
// `physical_byte_spans`). Each case draws a precision, an element order (block shapes drawn wide, so that
// many do not fit their shard), a shard of rank 0 to 4 (extents mostly small, now and then up to 2^32 - 1,
// starts and padding anywhere), an axis tiling that sometimes opens the block-major panel path, and a view
// that mostly lies inside the shard. Properties:
// - no crash, no sanitizer report, every call within the case's time limit;
// - a refusal is a `StorageError` with a message, and both walk orders of `byte_spans` give the same answer
//   or the same refusal;
// - for a view of at most 2^14 elements an independent element walk decides: a view outside the shard is
//   `InvalidView`, an empty view has no spans (a whole empty shard is one span of 0 bytes in physical order),
//   the first element's `physical_index` failure is every call's failure, an element beyond 32-bit byte
//   offsets is `Overflow`; otherwise the flag-clear spans are exactly the elements' bytes merged in logical
//   order, the flag-set spans cover the same bytes, and `physical_byte_spans` are those bytes sorted and
//   maximally merged;
// - for a larger view, an acceptance covers exactly the view's bytes, below 2^32, and `physical_byte_spans`
//   are sorted with no two adjacent.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zel_codegen/storage.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/fuzz.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::storage::byte_span_fuzz {
namespace {

using mid::layout::AmpOrder;
using mid::layout::AxisTiling;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::Padding;
using mid::layout::Precision;
using mid::layout::ShardExtent;
using mid::layout::TensorAxis;
using mid::layout::TensorFormat;
using mid::layout::TensorTiling;
using zel_platform::CheckRng;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Views up to this many elements are checked element by element.
constexpr std::uint64_t kModelElements = std::uint64_t{1} << 14;
// A valid view's answer can hold one span per element: larger valid views are not drawn.
constexpr std::uint64_t kLargestWalk = std::uint64_t{1} << 20;

std::uint32_t draw_extent(CheckRng& rng) {
  switch (rng.uniform_inclusive(0, 19)) {
    case 0:
      return 0;
    case 1:
      return rng.pick({65535U, 65536U, 4294967295U, 2147483648U, 268435456U, 16777216U});
    case 2:
    case 3:
    case 4:
      return rng.pick({16U, 24U, 32U, 48U, 64U, 96U, 128U});
    default:
      return rng.uniform_inclusive(1U, 8U);
  }
}

TensorFormat draw_format(CheckRng& rng, std::size_t rank) {
  const Precision precision =
      rng.pick({Precision{Precision::F8F143{static_cast<std::int8_t>(rng.uniform_inclusive(-128, 127))}},
                Precision{Precision::F16{}}, Precision{Precision::F32{}}});
  ElementOrder order{ElementOrder::RowMajor{}};
  switch (rng.uniform_inclusive(0, 2)) {
    case 0:
      break;
    case 1:
      order = ElementOrder::amp(rng.pick({AmpOrder::Left, AmpOrder::TransposedLeft, AmpOrder::TransposedRight,
                                          AmpOrder::Output, AmpOrder::TransposedOutput}));
      break;
    default: {
      const auto rows = rng.pick({std::uint16_t{0}, std::uint16_t{8}, std::uint16_t{16}, std::uint16_t{24},
                                  std::uint16_t{32}, std::uint16_t{64}, std::uint16_t{65535}});
      const auto columns = rng.pick(
          {std::uint16_t{0}, std::uint16_t{16}, std::uint16_t{16}, std::uint16_t{32}, std::uint16_t{48}});
      order = ElementOrder{ElementOrder::BlockMajor{
          rng.coin() ? BlockMajorOrder{BlockMajorOrder::Matrix{rows, columns}}
                     : BlockMajorOrder{BlockMajorOrder::TransposedMatrix{rows, columns}}}};
    }
  }
  TensorTiling tiling{1, 1, {}};
  if (rank >= 2 && rng.coin()) {
    tiling.axes.push_back(
        AxisTiling::simple({.axis = TensorAxis::from_end(rng.pick({std::uint16_t{1}, std::uint16_t{2}})),
                            .block_size = rng.pick({0U, 16U, 16U, 32U, 48U, 64U}),
                            .padding = Padding::Zero}));
  }
  return TensorFormat{precision, Layout{order, tiling, MemoryClass::Zel21Standard}};
}

std::vector<ShardExtent> draw_shard(CheckRng& rng, std::size_t rank) {
  std::vector<ShardExtent> shard;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    const std::uint32_t size = draw_extent(rng);
    const std::uint32_t start =
        rng.coin() ? 0
                   : rng.uniform_inclusive(
                         0U, static_cast<std::uint32_t>(std::min<std::uint64_t>(100, kU32Max - size)));
    const std::uint32_t end = start + size;
    shard.push_back(
        ShardExtent{static_cast<std::uint16_t>(axis), start, rng.uniform_inclusive(start, end), end});
  }
  return shard;
}

// A sub-box of the shard, the whole shard, or now and then something else.
std::vector<ShardExtent> draw_view(CheckRng& rng, const std::vector<ShardExtent>& shard) {
  std::vector<ShardExtent> view = shard;
  if (rng.uniform_inclusive(0, 4) != 0) {
    for (ShardExtent& extent : view) {
      if (rng.coin()) continue;
      const std::uint32_t start = rng.uniform_inclusive(extent.start, extent.physical_end);
      // Mostly short ranges, so that huge shards get small views.
      const std::uint32_t room = extent.physical_end - start;
      const std::uint32_t size =
          rng.coin() ? rng.uniform_inclusive(0U, std::min(room, 20U)) : rng.uniform_inclusive(0U, room);
      extent.start = start;
      extent.physical_end = start + size;
      extent.logical_end = rng.uniform_inclusive(start, start + size);
    }
  }
  if (rng.uniform_inclusive(0, 9) == 0) {
    switch (rng.uniform_inclusive(0, 3)) {
      case 0:
        if (!view.empty()) view.pop_back();
        break;
      case 1:
        view.push_back(ShardExtent{static_cast<std::uint16_t>(view.size()), 0, 1, 1});
        break;
      case 2:
        if (!view.empty()) view[rng.uniform(std::size_t{0}, view.size())].axis ^= 1;
        break;
      default:
        if (!view.empty()) {
          ShardExtent& extent = view[rng.uniform(std::size_t{0}, view.size())];
          if (extent.physical_end < kU32Max)
            ++extent.physical_end;
          else if (extent.start > 0)
            --extent.start;
        }
    }
  }
  return view;
}

// The product of the sizes, left to right as the storage module multiplies them; none past 64 bits.
std::optional<std::uint64_t> product(const std::vector<ShardExtent>& extents) {
  std::uint64_t count = 1;
  for (const ShardExtent& extent : extents) {
    const unsigned __int128 next = static_cast<unsigned __int128>(count) * extent.physical_size();
    if (next > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    count = static_cast<std::uint64_t>(next);
  }
  return count;
}

bool inside(const std::vector<ShardExtent>& shard, const std::vector<ShardExtent>& view) {
  if (shard.size() != view.size()) return false;
  for (std::size_t i = 0; i < view.size(); ++i) {
    if (view[i].axis != shard[i].axis || view[i].start < shard[i].start ||
        view[i].logical_end < view[i].start || view[i].physical_end < view[i].logical_end ||
        view[i].physical_end > shard[i].physical_end) {
      return false;
    }
  }
  return true;
}

struct Model {
  std::optional<StorageError> error;
  std::vector<ByteSpan> logical;   // merged in logical order
  std::vector<ByteSpan> physical;  // sorted and merged
};

void push_merged(std::vector<ByteSpan>& spans, std::uint32_t offset, std::uint32_t bytes) {
  if (!spans.empty() && std::uint64_t{spans.back().offset} + spans.back().bytes == offset) {
    spans.back().bytes += bytes;
  } else {
    spans.push_back(ByteSpan{offset, bytes});
  }
}

// The element walk: one `physical_index` per element of the view, in logical row-major order.
Model element_walk(const ShardStorage& storage, const std::vector<ShardExtent>& view, std::uint64_t count) {
  Model model;
  if (count == 0) {
    const bool whole = std::equal(view.begin(), view.end(), storage.extents.begin(), storage.extents.end(),
                                  [](const ShardExtent& a, const ShardExtent& b) {
                                    return a.start == b.start && a.physical_end == b.physical_end;
                                  });
    if (whole) model.physical.push_back(ByteSpan{0, 0});
    return model;
  }
  std::vector<std::uint32_t> dimensions;
  for (const ShardExtent& extent : storage.extents) dimensions.push_back(extent.physical_size());
  const std::uint32_t size = storage.format.precision.element_size();
  std::vector<std::uint32_t> coordinates(view.size());
  for (std::size_t i = 0; i < view.size(); ++i) coordinates[i] = view[i].start - storage.extents[i].start;
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t element = 0; element < count; ++element) {
    const auto index = physical_index(storage, dimensions, coordinates);
    if (!index) {
      model.error = index.error();
      return model;
    }
    const unsigned __int128 offset = static_cast<unsigned __int128>(*index) * size;
    if (offset > kU32Max) {
      model.error = StorageError{StorageError::Overflow{}};
      return model;
    }
    offsets.push_back(static_cast<std::uint64_t>(offset));
    for (std::size_t axis = view.size(); axis-- > 0;) {
      if (++coordinates[axis] < view[axis].physical_end - storage.extents[axis].start) break;
      coordinates[axis] = view[axis].start - storage.extents[axis].start;
    }
  }
  for (const std::uint64_t offset : offsets)
    push_merged(model.logical, static_cast<std::uint32_t>(offset), size);
  std::sort(offsets.begin(), offsets.end());
  for (const std::uint64_t offset : offsets)
    push_merged(model.physical, static_cast<std::uint32_t>(offset), size);
  return model;
}

// The spans as a sorted, merged cover; none when two spans overlap.
std::optional<std::vector<ByteSpan>> cover(std::vector<ByteSpan> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const ByteSpan& a, const ByteSpan& b) { return a.offset < b.offset; });
  std::vector<ByteSpan> merged;
  for (const ByteSpan& span : spans) {
    if (span.bytes == 0) continue;
    if (!merged.empty() && std::uint64_t{merged.back().offset} + merged.back().bytes > span.offset)
      return std::nullopt;
    push_merged(merged, span.offset, span.bytes);
  }
  return merged;
}

std::uint64_t total_bytes(const std::vector<ByteSpan>& spans) {
  std::uint64_t total = 0;
  for (const ByteSpan& span : spans) {
    EXPECT_LE(std::uint64_t{span.offset} + span.bytes, kU32Max + 1) << zel_platform::debug_string(span);
    total += span.bytes;
  }
  return total;
}

using SpansResult = std::expected<std::vector<ByteSpan>, StorageError>;

std::string describe(const SpansResult& result) {
  return result ? "Ok(" + zel_platform::debug_string(*result) + ")"
                : "Err(" + zel_platform::debug_string(result.error()) + ")";
}

void expect_refusal_has_message(const SpansResult& result) {
  if (!result) {
    EXPECT_FALSE(fmt::format("{}", result.error()).empty());
  }
}

void one_case(CheckRng& rng) {
  const std::size_t rank = rng.uniform_inclusive<std::size_t>(0, 4);
  const TensorFormat format = draw_format(rng, rank);
  const std::vector<ShardExtent> shard = draw_shard(rng, rank);
  std::vector<ShardExtent> view = draw_view(rng, shard);
  const ShardStorage storage{format, shard};
  const std::uint32_t size = format.precision.element_size();
  const bool valid = inside(shard, view);
  std::optional<std::uint64_t> count = product(view);
  // Shrink a large valid view whose bytes fit 32-bit offsets: its answer may hold a span per element.
  while (valid && count && *count > kLargestWalk &&
         static_cast<unsigned __int128>(*count - 1) * size <= kU32Max) {
    auto widest = std::max_element(view.begin(), view.end(), [](const ShardExtent& a, const ShardExtent& b) {
      return a.physical_size() < b.physical_size();
    });
    widest->physical_end = widest->start + rng.uniform_inclusive(1U, 8U);
    widest->logical_end = widest->physical_end;
    count = product(view);
  }
  SCOPED_TRACE(fmt::format("format {} shard {} view {}", zel_platform::debug_string(format),
                           zel_platform::debug_string(shard), zel_platform::debug_string(view)));

  const auto logical = byte_spans(storage, view, false);
  const auto physical_walk = byte_spans(storage, view, true);
  const auto physical = physical_byte_spans(storage, view);
  for (const auto* result : {&logical, &physical_walk, &physical}) expect_refusal_has_message(*result);
  ASSERT_EQ(logical.has_value(), physical_walk.has_value());
  if (!logical) {
    EXPECT_EQ(describe(logical), describe(physical_walk));
  }
  const StorageError invalid{StorageError::InvalidView{}};

  if (!valid) {
    for (const auto* result : {&logical, &physical_walk, &physical}) {
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error(), invalid);
    }
    return;
  }
  if (count && *count <= kModelElements) {
    const Model model = element_walk(storage, view, *count);
    if (model.error) {
      EXPECT_EQ(describe(logical), describe(std::unexpected(*model.error)));
      EXPECT_EQ(describe(physical), describe(std::unexpected(*model.error)));
      return;
    }
    EXPECT_EQ(describe(logical), describe(model.logical));
    EXPECT_EQ(describe(physical), describe(model.physical));
    if (physical_walk) {
      EXPECT_EQ(cover(*physical_walk), cover(model.logical));
    }
    return;
  }
  // Large views: what every acceptance must hold.
  if (!count) {
    EXPECT_EQ(describe(logical), describe(std::unexpected(StorageError{StorageError::Overflow{}})));
  }
  if (logical) {
    EXPECT_EQ(total_bytes(*logical), *count * size);
    EXPECT_EQ(total_bytes(*physical_walk), *count * size);
    EXPECT_TRUE(cover(*logical).has_value());
  }
  if (physical) {
    EXPECT_EQ(total_bytes(*physical), *count * size);
    for (std::size_t i = 1; i < physical->size(); ++i) {
      EXPECT_LT(std::uint64_t{(*physical)[i - 1].offset} + (*physical)[i - 1].bytes, (*physical)[i].offset);
    }
  } else if (logical) {
    // Only a whole shard's single span can pass 32 bits where the walk's pieces do not.
    EXPECT_EQ(physical.error(), StorageError{StorageError::Overflow{}});
  }
}

TEST(StorageFuzz, ByteSpans) {
  const auto report =
      zel_platform::fuzz::run("storage.byte_spans", one_case, {.case_limit = std::chrono::seconds(10)});
  EXPECT_GT(report.cases, 0U);
}

}  // namespace
}  // namespace zel_codegen::storage::byte_span_fuzz
