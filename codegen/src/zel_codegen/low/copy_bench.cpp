// Timing of local-copy construction for a 256 × 1024 F16 shard copied from row-major into block-major
// 16 × 16 storage and back, and of the uncovered bytes of the block-major destination.
#include <benchmark/benchmark.h>

#include "zel_codegen/low/copy.hpp"
#include "zel_codegen/low/test_support.hpp"

namespace {

namespace ts = zel_codegen::low::test_support;
using zel_codegen::low::copy::CopyMapping;
using zel_codegen::low::copy::CopyOperation;
using zel_codegen::low::copy::CopyOrder;
using zel_codegen::storage::ShardStorage;

// The spans are built once before the loop, so the two `from_spans` calls are timed on ready
// lists. `uncovered_copy_bytes` gets no cache and therefore has to produce its view's spans in
// every iteration.
void BM_CopySpans(benchmark::State& state) {
  const auto extents = ts::whole({256, 1024});
  const auto rows = ts::format(ts::kF16, ts::row_major());
  const auto blocks = ts::format(ts::kF16, ts::block_major(16, 16));
  const ShardStorage row_storage{rows, extents};
  const ShardStorage block_storage{blocks, extents};
  const auto row_spans = zel_codegen::storage::byte_spans(row_storage, extents, false);
  const auto block_spans = zel_codegen::storage::byte_spans(block_storage, extents, false);
  // Both results are dereferenced in the loop, so a failed span walk ends the benchmark here.
  if (!row_spans || !block_spans) {
    state.SkipWithError("the storages give no spans");
    return;
  }
  const CopyMapping mapping{row_storage, extents, extents};
  std::size_t copies = 0;
  for (auto _ : state) {
    const auto there = CopyOperation<std::int32_t>::from_spans(0, 1, *row_spans, *block_spans);
    // The ids are swapped along with the spans. They differ in both directions, so the
    // destination-ordered pairing is part of the measured work whenever the walk leaves more than
    // one copy.
    const auto back = CopyOperation<std::int32_t>::from_spans(1, 0, *block_spans, *row_spans);
    const auto uncovered = zel_codegen::low::copy::uncovered_copy_bytes(block_storage, std::span(&mapping, 1),
                                                                        CopyOrder::Semantic);
    if (!there || !back || !uncovered) state.SkipWithError("copy construction failed");
    copies = there->size() + back->size();
    benchmark::DoNotOptimize(uncovered);
  }
  // Reported beside the time so that a faster run that yields more copies can be told apart.
  state.counters["copies"] = static_cast<double>(copies);
}
BENCHMARK(BM_CopySpans)->Unit(benchmark::kMillisecond);

}  // namespace
