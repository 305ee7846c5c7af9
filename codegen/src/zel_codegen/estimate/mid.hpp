// The estimate of a resolved mid-level program (primitives, conversions and repeats): cycles, exchange cycles
// and per-tile memory peaks. Pure functions; every failure is an absent result, which callers read as "this
// plan or rewrite cannot be used".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/memory.hpp"
#include "zel_codegen/estimate/program.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/program.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::estimate::mid {

// What one operation costs on its own.
struct OperationCost {
  std::uint64_t cycles = 0;
  std::uint64_t exchange_cycles = 0;
  std::uint64_t standard_scratch = 0;
  std::uint64_t interleaved_scratch = 0;
  std::uint64_t exchange_rows = 0;
  ZEL_RECORD(OperationCost, cycles, exchange_cycles, standard_scratch, interleaved_scratch, exchange_rows)
};

// How many times a value's storage counts (values not listed count once).
using StorageMultipliers = std::map<zel_codegen::mid::MidValueId, std::uint32_t>;

// The type of one tile's largest shard of the value; none when its layout does not resolve on its shape.
[[nodiscard]] std::optional<::zel_codegen::mid::layout::TensorType> local_tensor(
    const zel_codegen::mid::MidValue& value);

// The cost of one operation over the program's value table; none when it cannot be priced (an unresolved
// operator, a missing operand, an unresolvable layout or axis).
[[nodiscard]] std::optional<OperationCost> operation_cost(const zel_codegen::mid::MidOperation& operation,
                                                          std::span<const zel_codegen::mid::MidValue> values);

class FactsMemo;
// What a planning run's estimates resolved of value layouts, one table per thread (each thread reads and
// fills its own, without locks). Its owner ends the run by dropping it; the estimates are the same with or
// without.
class FactsMemos {
 public:
  FactsMemos();
  ~FactsMemos();
  FactsMemos(const FactsMemos&) = delete;
  FactsMemos& operator=(const FactsMemos&) = delete;

  // The calling thread's table.
  [[nodiscard]] FactsMemo& local();
  // `tensor::maximum_shard_bytes` of the type, from the calling thread's table.
  [[nodiscard]] std::uint64_t shard_bytes(const ::zel_codegen::mid::layout::TensorType& type);
  // A program the calling thread's estimates left behind, or none: an estimate builds its program over it and
  // hands it back with `keep`, so that the next one writes over its tables instead of allocating them anew.
  [[nodiscard]] std::unique_ptr<::zel_codegen::mid::MidProgram> spare_program();
  void keep(std::unique_ptr<::zel_codegen::mid::MidProgram> program);

 private:
  struct Tables;
  std::unique_ptr<Tables> tables_;
};

// Walks the program once: totals of cycles and exchange cycles (repeat bodies times their counts) and the
// largest per-tile memory needs; none when an operation cannot be priced, an iterated input of a repeat is
// empty or a value's size overflows. With `interleaved_demand`, also the largest interleaved storage that
// placement needs at one operation (`memory::DataWindows`: storage that starts on whole elements counts as
// separated). With `largest_values`, also the largest allocations alive at the operation of the total peak,
// largest first (ties by the value that sizes them), at most `LARGEST_PEAK_VALUES`. With `memos`, layouts
// resolved by earlier estimates of the calling thread are taken from there (see `FactsMemos`).
inline constexpr std::size_t LARGEST_PEAK_VALUES = 8;
[[nodiscard]] std::optional<std::pair<program::ProgramCycles, memory::MemoryPeaks>> analyze(
    const zel_codegen::mid::MidProgram& program, const StorageMultipliers& multipliers,
    std::uint64_t* interleaved_demand = nullptr,
    std::vector<zel_codegen::mid::PeakValue>* largest_values = nullptr, FactsMemos* memos = nullptr);

}  // namespace zel_codegen::estimate::mid
