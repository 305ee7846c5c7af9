/*
 * Prices tile kernels in cycles from their shapes alone, with no state between calls. The common
 * pattern is to work out how rows or elements are dealt to the workers, take the slowest worker or
 * a rounded-up share, and add fixed launch costs. For softmax, both public functions read the same
 * softmax_prices result, so the reported cycles and the choice of variant cannot drift apart.
 */
#include "zel_codegen/kernel/cost.hpp"

#include <algorithm>

#include "zel_platform/arith.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::kernel::cost {
namespace {

using std::uint64_t;
using zel_platform::div_ceil;
using zel_platform::saturating::add;
using zel_platform::saturating::mul;

constexpr uint64_t kWorkers = zel_platform::ZEL21_WORKERS_PER_TILE;

// Cost of one GeLU worker that processes `pairs` element pairs from its first chunk on (tail path).
constexpr uint64_t gelu_pair_worker_cycles(uint64_t pairs) noexcept {
  // Successive 8-pair chunks of one worker start 48 pairs apart. With 49 pairs left, blocks is 1
  // and the tail 1, so the cost is 528 + 120 + 342 = 990.
  const uint64_t blocks = pairs >= 8 ? (pairs - 8) / 48 + 1 : 0;
  const uint64_t covered = mul(48, blocks);
  const uint64_t tail = pairs > covered ? pairs - covered : 0;
  return add(add(mul(528, blocks), mul(120, tail)), tail > 0 ? 342 : 330);
}

// Per-row cost of the unsplit softmax when the key columns are padded (k != p).
constexpr uint64_t padded_softmax_row_cycles(uint64_t key_columns, uint64_t padded_key_columns) noexcept {
  const uint64_t q = key_columns / 16;
  const uint64_t a = (key_columns / 2) % 8;
  const uint64_t b = key_columns % 2;
  const uint64_t s = a + b;  // at most 8
  const uint64_t padded_panels = padded_key_columns / 16;
  uint64_t cost = add(mul(47, q), 31);
  cost = add(cost, q == 0 ? 5 : 11);
  cost = add(cost, 21);
  cost = add(cost, q == 0 ? 2 : 4);
  cost = add(cost, a != 0 ? 2 : 0);
  cost = add(cost, 12 * a + 12 * b);
  // Since s is at most 8, 16 - 2 * s cannot wrap below zero. For 25 columns q is 1, a is 4 and b
  // is 1, so s is 5 and this adds 7.
  cost = add(cost, 16 - 2 * s + (s != 8 ? 1 : 0));
  // Q > q + 1 without overflowing q + 1.
  const uint64_t extra_panels = padded_panels > q ? padded_panels - q : 0;
  cost = add(cost, extra_panels > 1 ? 1 : 0);
  cost = add(cost, mul(10, extra_panels > 1 ? extra_panels - 1 : 0));
  return cost;
}

struct SoftmaxPrices {
  uint64_t unsplit;
  bool has_split;
  uint64_t split;
};

constexpr SoftmaxPrices softmax_prices(uint64_t rows, uint64_t key_columns,
                                       uint64_t padded_key_columns) noexcept {
  uint64_t row_cost;
  uint64_t fixed;
  if (key_columns == padded_key_columns) {
    row_cost = add(mul(47, key_columns / 16), 38);
    fixed = 216;
  } else {
    row_cost = padded_softmax_row_cycles(key_columns, padded_key_columns);
    fixed = 234;
  }
  // Rows are rounded up to a full round of workers, so with six workers 7 and 8 rows both cost 12.
  const uint64_t worker_rows = mul(kWorkers, div_ceil(rows, kWorkers));
  SoftmaxPrices prices{add(mul(worker_rows, row_cost), fixed), false, 0};
  // Below 128 columns split stays 0 and has_split false. Callers must check the flag or the limit
  // before comparing, or 0 would win.
  if (key_columns >= 128) {
    const uint64_t split_row = add(mul(47, div_ceil(padded_key_columns, uint64_t{48})), 128);
    const uint64_t split = mul(mul(kWorkers, div_ceil(rows, uint64_t{2})), split_row);
    prices.has_split = true;
    prices.split = add(add(split, 408), mul(126, div_ceil(rows, kWorkers)));
  }
  return prices;
}

}  // namespace

uint64_t f16_gelu_cycles(uint64_t elements) noexcept {
  if (elements == 0) return 0;
  // Any length that is not a multiple of 16 takes the pair path, even an even one such as 18.
  if (elements % 16 == 0) return add(mul(510, div_ceil(elements, uint64_t{96})), 330);
  // Odd lengths run the pair kernel: chunks of 8 pairs dealt round-robin, worker k starting at pair 8k.
  const uint64_t pairs = div_ceil(elements, uint64_t{2});
  uint64_t slowest = 0;
  for (uint64_t worker = 0; worker < kWorkers; ++worker) {
    const uint64_t start = 8 * worker;
    // Stops before pairs - start would wrap around; later workers start further on and have no
    // work either.
    if (worker > 0 && pairs <= start) break;
    slowest = std::max(slowest, gelu_pair_worker_cycles(pairs - start));
  }
  return slowest;
}

uint64_t f16_softmax_cycles(uint64_t rows, uint64_t key_columns, uint64_t padded_key_columns) noexcept {
  if (rows == 0) return 0;
  const SoftmaxPrices prices = softmax_prices(rows, key_columns, padded_key_columns);
  return prices.has_split ? std::min(prices.unsplit, prices.split) : prices.unsplit;
}

bool f16_softmax_split_rows(uint64_t rows, uint64_t key_columns, uint64_t padded_key_columns) noexcept {
  if (rows == 0 || key_columns < 128) return false;
  const SoftmaxPrices prices = softmax_prices(rows, key_columns, padded_key_columns);
  return prices.split < prices.unsplit;
}

uint64_t f16_packed_gemm_cycles(uint64_t rows, uint64_t inner, uint64_t columns,
                                mid::operator_::GemmWeightLoad weights) noexcept {
  // Rows are dealt to the workers as contiguous ranges; a worker pays per row and per 16-row panel it
  // touches.
  const uint64_t base = rows / kWorkers;
  const uint64_t extra = rows % kWorkers;
  uint64_t slowest = 0;
  for (uint64_t worker = 0; worker < kWorkers; ++worker) {
    const uint64_t count = base + (worker < extra ? 1 : 0);
    if (count == 0) continue;
    // The first extra workers hold one more row. For 128 rows, worker 2 starts at 21 * 2 + 2 = 44.
    const uint64_t start = base * worker + std::min(extra, worker);
    // The offset into the first panel counts too: 21 rows from row 44 give ceil((21 + 12) / 16) =
    // 3 panels, so this worker is slowest at 504 + 552 = 1056.
    const uint64_t panels = div_ceil(add(count, start % 16), uint64_t{16});
    slowest = std::max(slowest, add(mul(24, count), mul(184, panels)));
  }
  const uint64_t pass = weights == mid::operator_::GemmWeightLoad::Interleaved ? 170 : 202;
  const uint64_t panel_passes = mul(div_ceil(inner, uint64_t{16}), div_ceil(columns, uint64_t{16}));
  return add(mul(panel_passes, add(pass, slowest)), 342);
}

uint64_t f16_coefficient_pack_cycles(uint64_t groups, std::uint16_t row_block, uint64_t columns) noexcept {
  const uint64_t per_group = columns == 16 ? 60 : add(mul(140, div_ceil(columns, uint64_t{16})), 12);
  // A partial step costs a full one: 16 rows take two steps of 12.
  const uint64_t row_steps = div_ceil(static_cast<uint64_t>(row_block), uint64_t{12});
  return add(mul(mul(mul(groups, row_steps), kWorkers), per_group), 300);
}

}  // namespace zel_codegen::kernel::cost
