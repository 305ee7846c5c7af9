#include "zel_codegen/storage/span_cache.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "zel_platform/testing.hpp"

namespace zel_codegen::storage::span_cache {
namespace {

using mid::layout::AmpOrder;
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

}  // namespace
}  // namespace zel_codegen::storage::span_cache
