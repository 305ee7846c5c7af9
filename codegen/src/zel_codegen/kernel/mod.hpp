// Kernel run materialisation: one kernel run of a tile's work becomes one `ComputeStep` with its symbol, its
// scalar arguments (planned through the codelet build plan) and resolved operand addresses. Kernels address
// each operand with one pointer, so every operand view must be one physical byte span of its shard; the one
// exception is a GEMM writing one row group of a packed block-major output, whose kernel walks the panels.
//
// Materialisation reads only its arguments and caches nothing, so tiles may be materialised in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <variant>

#include "zel_codegen/kernel/build.hpp"
#include "zel_codegen/lib.hpp"
#include "zel_codegen/low/call.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/low/graph/shard_addresses.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::kernel {

struct KernelMaterializationError {
  // Call planning or a packed GEMM output check failed.
  struct Abi {
    low::call::KernelAbiError error;
    ZEL_TUPLE(Abi, error)
  };
  struct Storage {
    storage::StorageError error;
    ZEL_TUPLE(Storage, error)
  };
  struct UnplacedShard {
    std::uint32_t shard = 0;
    ZEL_TUPLE(UnplacedShard, shard)
  };
  struct FragmentedView {
    std::uint32_t shard = 0;
    std::size_t spans = 0;
    ZEL_RECORD(FragmentedView, shard, spans)
  };
  struct AddressOverflow {
    ZEL_UNIT(AddressOverflow)
  };
  std::variant<Abi, Storage, UnplacedShard, FragmentedView, AddressOverflow> value;
  ZEL_UNION(KernelMaterializationError, value)

  void write_display(std::string& out) const;
};

// The compute step of `run`. `shards` is the tile graph's shard table, `shard_addresses` the placement's
// shard addresses, and `overrides` addresses the caller resolves itself (repeat pointers), consulted first.
[[nodiscard]] std::expected<ComputeStep, KernelMaterializationError> materialize_kernel_run(
    low::graph::KernelRunRef run, std::span<const low::graph::BlockValue> shards,
    const low::graph::ShardAddresses& shard_addresses, const build::KernelBuildPlan& plan,
    const std::map<low::graph::BlockValueId, TileAddress>& overrides);

}  // namespace zel_codegen::kernel
