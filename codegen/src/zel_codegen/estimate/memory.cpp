/*
 * Adds up the storage a tile holds at one moment and works out how much of it interleaved memory
 * must take. Storage is first sorted into four running sums, by memory and by whether it needs
 * whole elements. An allocation too large for the standard window joins the interleaved sums at
 * once; overflow from several smaller ones is settled only when the demand is read, which leaves
 * the sums unchanged.
 */
#include "zel_codegen/estimate/memory.hpp"

#include <algorithm>

#include "zel_codegen/estimate/tensor.hpp"
#include "zel_platform/arith.hpp"

namespace zel_codegen::estimate::memory {

namespace {

using zel_platform::saturating::add;

constexpr std::uint64_t kStandardWindow =
    zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE - zel_platform::ZEL21_DATA_BASE;
constexpr std::uint64_t kStandardElement = zel_platform::TILE_MEMORY_ELEMENT_SIZE;
constexpr std::uint64_t kInterleavedElement = zel_platform::ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE;
// The part of interleaved memory past its last whole element: plain storage only.
constexpr std::uint64_t kInterleavedTail = zel_platform::ZEL21_INTERLEAVED_CAPACITY % kInterleavedElement;

std::uint64_t whole_elements(std::uint64_t bytes, std::uint64_t element) noexcept {
  return zel_platform::saturating::mul(zel_platform::div_ceil(bytes, element), element);
}

}  // namespace

void DataWindows::add_standard(std::uint64_t bytes, bool separated, std::uint64_t blocks) noexcept {
  using zel_platform::saturating::mul;
  // Rounding comes before multiplying because each separated block needs elements of its own.
  const std::uint64_t footprint = mul(separated ? whole_elements(bytes, kStandardElement) : bytes, blocks);
  if (footprint > kStandardWindow) {
    // The unrounded size is passed on, since interleaved elements are larger: ten separated
    // 16384-byte blocks become 327680 bytes there, not 163840.
    add_interleaved(bytes, separated, blocks);
  } else if (separated) {
    standard_separated_ = add(standard_separated_, footprint);
  } else {
    standard_plain_ = add(standard_plain_, footprint);
  }
}

void DataWindows::add_interleaved(std::uint64_t bytes, bool separated, std::uint64_t blocks) noexcept {
  using zel_platform::saturating::mul;
  if (separated) {
    interleaved_separated_ =
        add(interleaved_separated_, mul(whole_elements(bytes, kInterleavedElement), blocks));
  } else {
    interleaved_plain_ = add(interleaved_plain_, mul(bytes, blocks));
  }
}

std::uint64_t DataWindows::interleaved_demand() const noexcept {
  std::uint64_t separated = interleaved_separated_;
  std::uint64_t plain = interleaved_plain_;
  const std::uint64_t standard = add(standard_plain_, standard_separated_);
  if (standard > kStandardWindow) {
    const std::uint64_t overflow = standard - kStandardWindow;
    // Separated storage moves element by element, each 16 KiB element into a 32 KiB one.
    const std::uint64_t elements =
        std::min(zel_platform::div_ceil(overflow, kStandardElement), standard_separated_ / kStandardElement);
    // Whole elements can move more than the overflow. With 150000 plain and 32768 separated bytes
    // the overflow is 20688, yet two elements move 32768, so the subtraction below is guarded
    // against wrapping.
    const std::uint64_t moved = elements * kStandardElement;
    separated = add(separated, elements * kInterleavedElement);
    plain = add(plain, overflow > moved ? overflow - moved : 0);
  }
  if (separated == 0 || plain <= kInterleavedTail) return add(separated, plain);
  // Eleven separated elements beside 40000 plain bytes need two more elements, thirteen in all.
  return add(separated, whole_elements(plain, kInterleavedElement));
}

std::pair<std::uint64_t, std::uint64_t> tensor_memory(
    const ::zel_codegen::mid::layout::TensorType& tensor_type) {
  const std::uint64_t bytes = tensor::maximum_shard_bytes(tensor_type);
  if (tensor_type.format.layout.memory_class == ::zel_codegen::mid::layout::MemoryClass::Zel21Interleaved)
    return {0, bytes};
  // Every other memory class counts as standard.
  return {bytes, 0};
}

}  // namespace zel_codegen::estimate::memory
