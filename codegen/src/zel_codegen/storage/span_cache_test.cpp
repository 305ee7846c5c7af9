#include "zel_codegen/storage/span_cache.hpp"

#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "zel_platform/testing.hpp"

namespace zel_codegen::storage::span_cache {
namespace {

using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::Precision;
using mid::layout::ShardExtent;
using mid::layout::TensorFormat;
using mid::layout::TensorTiling;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsOk;

TensorFormat format_of(AmpOrder order, Precision precision) {
  return TensorFormat{precision,
                      Layout{ElementOrder::amp(order), TensorTiling{1, 1, {}}, MemoryClass::Zel21Standard}};
}

// Rows [row, row + rows) and columns [column, column + columns), without padding.
std::vector<ShardExtent> rows_and_columns(std::uint32_t row, std::uint32_t rows, std::uint32_t column,
                                          std::uint32_t columns) {
  return {ShardExtent{0, row, row + rows, row + rows},
          ShardExtent{1, column, column + columns, column + columns}};
}

// Every answer is the view's own walk, in both orders, for views alike and unlike relative to shards that
// lie anywhere in their tensor; formats that differ only in precision or order never share a walk, and the
// cache answers from its own copy of a format once the caller's is gone. A view the order refuses, or one
// outside its shard, fails as its walk does, every time it is asked.
TEST(SpanCacheTest, AnswersAsTheWalkOfEachView) {
  const struct {
    AmpOrder order;
    Precision precision;
  } formats[] = {{AmpOrder::Output, Precision{Precision::F16{}}},
                 {AmpOrder::Output, Precision{Precision::F8F143{0}}},
                 {AmpOrder::TransposedLeft, Precision{Precision::F16{}}}};
  const std::uint32_t shard_rows[] = {0, 32, 64};
  // (row, rows, column, columns) relative to the shard.
  const std::uint32_t views[][4] = {
      {0, 32, 0, 32}, {1, 1, 8, 16}, {3, 1, 8, 16}, {16, 16, 4, 12}, {0, 32, 16, 16}};
  for (const bool storage_order : {true, false}) {
    SCOPED_TRACE(storage_order);
    SpanCache cache;
    for (int round = 0; round < 2; ++round) {
      for (const auto& f : formats) {
        // A fresh format object each time: the cache must not keep the caller's.
        std::optional<TensorFormat> format = format_of(f.order, f.precision);
        for (const std::uint32_t first_row : shard_rows) {
          const auto shard = rows_and_columns(first_row, 32, 0, 32);
          const ShardStorage storage{*format, shard};
          for (const auto& v : views) {
            const auto view = rows_and_columns(first_row + v[0], v[1], v[2], v[3]);
            SCOPED_TRACE(testing::Message() << round << " " << first_row << " " << v[0] << " " << v[2]);
            const auto cached = cache.spans(storage, view, storage_order);
            const auto walked = storage_order ? physical_byte_spans(storage, view)
                                              : byte_spans(storage, view, /*physical_order=*/false);
            ASSERT_THAT(cached, IsOk());
            ASSERT_THAT(walked, IsOk());
            EXPECT_EQ(**cached, *walked);
          }
        }
        format.reset();
      }
    }
    // Output panels need whole groups of 16 columns; a view past the shard's last row lies outside it.
    const TensorFormat output = format_of(AmpOrder::Output, Precision{Precision::F16{}});
    const auto narrow = rows_and_columns(0, 32, 0, 24);
    const auto shard = rows_and_columns(0, 32, 0, 32);
    for (int round = 0; round < 2; ++round) {
      EXPECT_THAT(cache.spans(ShardStorage{output, narrow}, rows_and_columns(0, 1, 0, 8), storage_order),
                  IsErr("AMP Output storage dimensions are incompatible with its block shape"));
      EXPECT_THAT(cache.spans(ShardStorage{output, shard}, rows_and_columns(31, 2, 0, 8), storage_order),
                  IsErr("view extents are not a valid subset of the shard"));
    }
  }
}

// Many classes of views at once, so that the cache's table grows several times: formats alike in every
// geometry word of the key (the kinds of precision and order alike, or only their contents apart) never
// share a walk; every answer, and every refusal, is the walk's own; an answer handed out early stays where it
// was, unchanged, as the cache grows; and a copy of the cache answers alike once the original is gone.
TEST(SpanCacheTest, KeepsEveryAnswerAsItGrows) {
  const auto layout_of = [](ElementOrder order) {
    return Layout{std::move(order), TensorTiling{1, 1, {}}, MemoryClass::Zel21Standard};
  };
  const ElementOrder row_major{ElementOrder::RowMajor{}};
  const ElementOrder blocks{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::Matrix{16, 16}}}};
  const ElementOrder transposed_blocks{
      ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::TransposedMatrix{16, 16}}}};
  const ElementOrder narrow_blocks{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::Matrix{16, 8}}}};
  const std::vector<TensorFormat> formats{
      TensorFormat{Precision{Precision::F16{}}, layout_of(row_major)},
      TensorFormat{Precision{Precision::F32{}}, layout_of(row_major)},
      TensorFormat{Precision{Precision::F8F143{0}}, layout_of(row_major)},
      TensorFormat{Precision{Precision::F8F143{3}}, layout_of(row_major)},
      TensorFormat{Precision{Precision::F16{}}, layout_of(blocks)},
      TensorFormat{Precision{Precision::F16{}}, layout_of(transposed_blocks)},
      TensorFormat{Precision{Precision::F16{}}, layout_of(narrow_blocks)},
      TensorFormat{Precision{Precision::F16{}}, layout_of(ElementOrder::amp(AmpOrder::Output))},
      TensorFormat{Precision{Precision::F16{}}, layout_of(ElementOrder::amp(AmpOrder::Left))},
  };
  const auto shard = rows_and_columns(32, 32, 0, 32);
  std::vector<std::vector<ShardExtent>> views;
  for (const std::uint32_t row : {0U, 3U, 16U}) {
    for (const std::uint32_t rows : {1U, 13U, 16U}) {
      for (const std::uint32_t column : {0U, 8U, 16U}) {
        for (const std::uint32_t columns : {8U, 16U})
          views.push_back(rows_and_columns(32 + row, rows, column, columns));
      }
    }
  }
  // One view past the shard's last column; and two refused although their key words are those of the first
  // view, asked before them: an axis named wrongly, a logical end past the physical one.
  views.push_back(rows_and_columns(32, 1, 24, 16));
  views.push_back(views.front());
  views.back()[0].axis = 1;
  views.push_back(views.front());
  views.back()[1].logical_end = views.back()[1].physical_end + 1;
  const auto walk = [&](const TensorFormat& format, const std::vector<ShardExtent>& view,
                        bool storage_order) {
    const ShardStorage storage{format, shard};
    return storage_order ? physical_byte_spans(storage, view)
                         : byte_spans(storage, view, /*physical_order=*/false);
  };
  std::optional<SpanCache> cache(std::in_place);
  // (format, view, order) -> the first answer.
  std::map<std::tuple<std::size_t, std::size_t, bool>, const std::vector<ByteSpan>*> first;
  std::size_t refusals = 0;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t f = 0; f < formats.size(); ++f) {
      for (std::size_t v = 0; v < views.size(); ++v) {
        for (const bool storage_order : {false, true}) {
          SCOPED_TRACE(testing::Message() << round << " " << f << " " << v << " " << storage_order);
          const auto cached = cache->spans(ShardStorage{formats[f], shard}, views[v], storage_order);
          const auto walked = walk(formats[f], views[v], storage_order);
          if (!walked) {
            ++refusals;
            ASSERT_FALSE(cached.has_value());
            EXPECT_EQ(cached.error(), walked.error());
            continue;
          }
          ASSERT_THAT(cached, IsOk());
          EXPECT_EQ(**cached, *walked);
          const auto [kept, added] = first.emplace(std::tuple(f, v, storage_order), *cached);
          if (!added) {
            EXPECT_EQ(kept->second, *cached);
          }
        }
      }
    }
  }
  // Both answers and refusals were asked about, and more classes than the cache's first table holds.
  EXPECT_GT(refusals, 0U);
  EXPECT_GT(first.size(), 256U);
  SpanCache copy = *cache;
  cache.reset();
  SpanCache assigned;
  assigned = copy;
  for (const auto& entry : first) {
    const auto& [f, v, storage_order] = entry.first;
    const auto walked = walk(formats[f], views[v], storage_order);
    for (SpanCache* copied : {&copy, &assigned}) {
      const auto spans = copied->spans(ShardStorage{formats[f], shard}, views[v], storage_order);
      ASSERT_THAT(spans, IsOk());
      EXPECT_EQ(**spans, *walked);
    }
  }
}

}  // namespace
}  // namespace zel_codegen::storage::span_cache
