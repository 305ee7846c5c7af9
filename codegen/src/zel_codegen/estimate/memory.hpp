// Per-tile memory of tensors and the memory peaks of programs.
#pragma once

#include <cstdint>
#include <utility>

#include "zel_codegen/mid/layout.hpp"
#include "zel_platform/record.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::estimate::memory {

// How far a standard allocation of `bytes` exceeds the largest one that still fits interleaved-sized
// contiguous storage (0 when it fits).
[[nodiscard]] constexpr std::uint64_t standard_contiguous_overflow(std::uint64_t bytes) noexcept {
  return bytes > zel_platform::ZEL21_INTERLEAVED_CAPACITY ? bytes - zel_platform::ZEL21_INTERLEAVED_CAPACITY
                                                          : 0;
}

// Per-tile memory peaks of a program, in bytes. `standard` and `total` include the exchange-row bytes; the
// standard and interleaved peaks may come from different operations, `total` is the largest sum at one.
struct MemoryPeaks {
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  std::uint64_t total = 0;
  std::uint64_t exchange_rows = 0;
  std::uint64_t maximum_standard_allocation = 0;
  ZEL_RECORD(MemoryPeaks, standard, interleaved, total, exchange_rows, maximum_standard_allocation)

  // How far the largest standard allocation exceeds the contiguous limit (0 when it fits).
  [[nodiscard]] constexpr std::uint64_t standard_contiguous_overflow() const noexcept {
    return memory::standard_contiguous_overflow(maximum_standard_allocation);
  }
};

// The storage of one tile live at one moment, sorted by where placement can put it. The standard data window
// (`ZEL21_DATA_BASE`..`ZEL21_INTERLEAVED_MEMORY_BASE`) holds standard storage; storage larger than the
// whole window, and whatever the window cannot hold beside the rest, goes to interleaved memory, where
// separated storage (whole 16 KiB elements here) takes whole 32 KiB elements. Byte sums saturate.
class DataWindows {
 public:
  // Standard storage of `blocks` blocks of `bytes` at one stride, one allocation (as placement lays out the
  // values of a repeat's iterated sequence); a separated block takes whole elements of the memory it lies in.
  void add_standard(std::uint64_t bytes, bool separated, std::uint64_t blocks = 1) noexcept;
  // Interleaved storage likewise.
  void add_interleaved(std::uint64_t bytes, bool separated = false, std::uint64_t blocks = 1) noexcept;

  // What interleaved memory must hold: its own storage and the standard storage moved there, the separated
  // part of the window's overflow first (the worst case for whole elements). Interleaved memory does not end
  // on an element boundary: separated storage has only its whole elements, and the part past the last one
  // holds plain storage alone. Plain storage too large for that part lies among the elements, so beside
  // separated storage it counts in whole elements, and the demand fits only when every element it needs is
  // whole.
  [[nodiscard]] std::uint64_t interleaved_demand() const noexcept;

 private:
  std::uint64_t standard_plain_ = 0;
  std::uint64_t standard_separated_ = 0;
  // Interleaved storage and standard storage that never fits the window, plain and in whole elements.
  std::uint64_t interleaved_plain_ = 0;
  std::uint64_t interleaved_separated_ = 0;
};

// The largest shard of the tensor as (standard bytes, interleaved bytes), by its memory class.
[[nodiscard]] std::pair<std::uint64_t, std::uint64_t> tensor_memory(
    const ::zel_codegen::mid::layout::TensorType& tensor_type);

}  // namespace zel_codegen::estimate::memory
