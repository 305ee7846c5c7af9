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

std::uint64_t whole_elements(std::uint64_t bytes, std::uint64_t element) noexcept {
  return zel_platform::saturating::mul(zel_platform::div_ceil(bytes, element), element);
}

}  // namespace

void DataWindows::add_standard(std::uint64_t bytes, bool separated, std::uint64_t blocks) noexcept {
  using zel_platform::saturating::mul;
  const std::uint64_t footprint = mul(separated ? whole_elements(bytes, kStandardElement) : bytes, blocks);
  if (footprint > kStandardWindow) {
    interleaved_ =
        add(interleaved_, mul(separated ? whole_elements(bytes, kInterleavedElement) : bytes, blocks));
  } else if (separated) {
    standard_separated_ = add(standard_separated_, footprint);
  } else {
    standard_plain_ = add(standard_plain_, footprint);
  }
}

void DataWindows::add_interleaved(std::uint64_t bytes) noexcept {
  interleaved_ = add(interleaved_, bytes);
}

std::uint64_t DataWindows::interleaved_demand() const noexcept {
  const std::uint64_t standard = add(standard_plain_, standard_separated_);
  if (standard <= kStandardWindow) return interleaved_;
  const std::uint64_t overflow = standard - kStandardWindow;
  // Separated storage moves element by element, each 16 KiB element into a 32 KiB one.
  const std::uint64_t elements =
      std::min(zel_platform::div_ceil(overflow, kStandardElement), standard_separated_ / kStandardElement);
  const std::uint64_t moved = elements * kStandardElement;
  const std::uint64_t plain = overflow > moved ? overflow - moved : 0;
  return add(add(interleaved_, elements * kInterleavedElement), plain);
}

std::pair<std::uint64_t, std::uint64_t> tensor_memory(
    const ::zel_codegen::mid::layout::TensorType& tensor_type) {
  const std::uint64_t bytes = tensor::maximum_shard_bytes(tensor_type);
  if (tensor_type.format.layout.memory_class == ::zel_codegen::mid::layout::MemoryClass::Zel21Interleaved)
    return {0, bytes};
  return {bytes, 0};
}

}  // namespace zel_codegen::estimate::memory
