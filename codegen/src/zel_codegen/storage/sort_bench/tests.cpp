// Manual timing run: the comparison sort against the radix sort that `sort_byte_spans` chooses between.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zel_codegen/storage.hpp"
#include "zel_codegen/storage/tests.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::storage::sort_bench {

using zel_codegen::mid::layout::AmpOrder;
using zel_codegen::mid::layout::BlockMajorOrder;

namespace {

using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::TensorTiling;
using zel_platform::check::unwrap;

// One input order for both sorts. The spans stay in the order they were produced, and the
// benchmark times prefixes of them, so a short run sees only the front of that order.
struct Case {
  std::string label;
  std::vector<ByteSpan> spans;
};

// Views the whole 256 by 256 shard with `physical_order` clear, so the spans come in row-major
// element order and their offsets follow the jumps of the storage order instead of rising
// steadily.
std::vector<ByteSpan> logical_spans_of_whole_shard(ElementOrder order) {
  const auto shard =
      tests::shard(Layout{std::move(order), TensorTiling{1, 1, {}}, MemoryClass::Zel21Standard}, {256, 256});
  return unwrap(byte_spans(ShardStorage{shard.tensor_type->format, shard.extents}, shard.extents, false));
}

// Mean nanoseconds per sort over `repetitions` sorts of fresh copies; only the sort is timed.
template <class Sort>
double time_sort(const std::vector<ByteSpan>& prefix, std::size_t repetitions, Sort sort) {
  zel_platform::u128 total = 0;
  for (std::size_t r = 0; r < repetitions; ++r) {
    // The sorts work in place, so without a new copy every repetition after the first would time
    // already sorted input. The copy is made before the clock starts.
    std::vector<ByteSpan> copy = prefix;
    const auto begin = std::chrono::steady_clock::now();
    sort(copy);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    total += static_cast<zel_platform::u128>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  }
  return static_cast<double>(total) / static_cast<double>(repetitions);
}

// Needs exactly five samples, since index 2 is the middle only then. One unusually slow or fast
// trial does not move the result.
double median_of_five(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  return samples[2];
}

}  // namespace

ZEL_CHECK_IGNORED(storage::sort_bench, benchmark_span_sort, "manual CPU benchmark") {
  std::vector<Case> cases;
  cases.push_back({"amp-output", logical_spans_of_whole_shard(ElementOrder::amp(AmpOrder::Output))});
  cases.push_back({"block-major", logical_spans_of_whole_shard(ElementOrder{ElementOrder::BlockMajor{
                                      BlockMajorOrder{BlockMajorOrder::Matrix{64, 64}}}})});
  // Distinct 4-byte spans at offsets 0, 4, 8 up to 262140, left unmerged so that the count stays
  // at 65536.
  std::vector<ByteSpan> sorted(65536);
  for (std::uint32_t i = 0; i < sorted.size(); ++i) sorted[i] = ByteSpan{4 * i, 4};
  std::vector<ByteSpan> shuffled = sorted;
  // The fixed seed gives every run the same permutation.
  zel_platform::CheckRng rng(42);
  for (std::size_t i = 1; i < shuffled.size(); ++i)
    std::swap(shuffled[i], shuffled[rng.uniform_inclusive<std::size_t>(0, i)]);
  cases.push_back({"sorted", std::move(sorted)});
  cases.push_back({"random", std::move(shuffled)});

  // Both lambdas call their sort directly, bypassing the size threshold and the already-in-order
  // check of `sort_byte_spans`.
  const auto comparison = [](std::vector<ByteSpan>& spans) { comparison_sort_byte_spans(spans); };
  const auto radix = [](std::vector<ByteSpan>& spans) { radix_sort_byte_spans(spans); };
  for (const Case& bench : cases) {
    // The counts lie on both sides of the 255-span threshold, with 256 and 300 just above it.
    for (const std::size_t count : {64, 128, 256, 300, 512, 1024, 4096, 16384, 65536}) {
      if (count > bench.spans.size()) continue;
      const std::vector<ByteSpan> prefix(bench.spans.begin(),
                                         bench.spans.begin() + static_cast<std::ptrdiff_t>(count));
      // Checks that both sorts agree on this prefix before any timing.
      std::vector<ByteSpan> by_comparison = prefix;
      std::vector<ByteSpan> by_radix = prefix;
      comparison(by_comparison);
      radix(by_radix);
      ZEL_ASSERT_EQ(by_comparison, by_radix);

      // Keeps the work per sample roughly level: 64 spans would give 15625 repetitions and are
      // capped at 2048, 4096 give 244, and 65536 give 15.
      const std::size_t repetitions = std::clamp<std::size_t>(1000000 / count, 8, 2048);
      std::vector<double> comparison_samples;
      std::vector<double> radix_samples;
      for (int trial = 0; trial < 5; ++trial) {
        // Alternates which sort goes first, so that drift in machine speed does not always fall on
        // the same one.
        if (trial % 2 == 0) {
          comparison_samples.push_back(time_sort(prefix, repetitions, comparison));
          radix_samples.push_back(time_sort(prefix, repetitions, radix));
        } else {
          radix_samples.push_back(time_sort(prefix, repetitions, radix));
          comparison_samples.push_back(time_sort(prefix, repetitions, comparison));
        }
      }
      const double comparison_median = median_of_five(std::move(comparison_samples));
      const double radix_median = median_of_five(std::move(radix_samples));
      // A speedup above 1 means radix is faster: 3000 ns against 1500 ns prints 2.00x.
      fmt::print("case={} spans={} comparison={:.0f} ns/sort radix={:.0f} ns/sort speedup={:.2f}x\n",
                 bench.label, count, comparison_median, radix_median, comparison_median / radix_median);
    }
  }
}

}  // namespace zel_codegen::storage::sort_bench
