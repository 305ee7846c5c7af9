#include "zel_codegen/estimate/memory.hpp"

#include "zel_codegen/estimate/tensor.hpp"

namespace zel_codegen::estimate::memory {

std::pair<std::uint64_t, std::uint64_t> tensor_memory(
    const ::zel_codegen::mid::layout::TensorType& tensor_type) {
  const std::uint64_t bytes = tensor::maximum_shard_bytes(tensor_type);
  if (tensor_type.format.layout.memory_class == ::zel_codegen::mid::layout::MemoryClass::Zel21Interleaved)
    return {0, bytes};
  return {bytes, 0};
}

}  // namespace zel_codegen::estimate::memory
