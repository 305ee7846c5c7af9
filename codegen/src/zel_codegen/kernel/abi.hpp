// The calling convention of every tile-kernel family (`TileKernelAbi`): the symbol a kernel run calls, how
// many input pointers it passes, which unsigned 32-bit scalar arguments follow them, and whether a device
// implementation exists. Also the stricter shape rules of each family (`validate_kernel_run`), the evaluation
// of a run's scalar arguments (`scalar_values`) and the byte count of its output (`output_byte_count`).
//
// Calls pass the output address in register 2, the input addresses from register 3 on in operand order, then
// the scalar arguments in the order of `TileKernelAbi::scalars`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>
#include <vector>

#include "zel_codegen/low/call.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/mid/operator.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::kernel::abi {

// The scalar arguments a kernel can take, in the order of their evaluation rules.
ZEL_ENUM(ScalarValue, std::uint8_t, ElementCount, FlattenedRows, QueryRows, KeyRows, SplitSoftmaxRows,
         NumPartials, FeaturePartitions, InputColumns, ScaleExponent, CastSourceScale, CastDestinationScale,
         CastPanelRows, CastSourceElements, InitialBlock, FinalBlock, WordsPerWorker, RemainderWorkers,
         LogicalRows, PhysicalRows, Matrices, LogicalColumns, PhysicalColumns, TargetOrder,
         LeftBroadcastStride, RightBroadcastStride)

// Which symbol a run calls.
struct KernelSymbols {
  // A fixed codelet name (static text).
  struct Exact {
    std::string_view name;
    ZEL_TUPLE(Exact, name)
  };
  // Depends on compile-time parameters of the run; the codelet build plan records it per specialisation.
  struct Specialized {
    ZEL_UNIT(Specialized)
  };
  std::variant<Exact, Specialized> value;
  ZEL_UNION(KernelSymbols, value)
};

// Whether a device implementation exists; a `Required` run can be validated but never built or called.
ZEL_ENUM(KernelAvailability, std::uint8_t, Implemented, Required)

// The calling convention of one run.
struct TileKernelAbi {
  std::vector<ScalarValue> scalars;  // passed after the pointer operands, in this order
  KernelSymbols symbols;
  std::size_t input_pointers = 0;
  KernelAvailability availability = KernelAvailability::Implemented;
  ZEL_RECORD(TileKernelAbi, scalars, symbols, input_pointers, availability)
};

// The family's calling convention for these requirements (only the accesses' formats are read).
[[nodiscard]] std::expected<TileKernelAbi, low::call::KernelAbiError> tile_kernel_abi(
    const mid::operator_::TileKernelSpec& kernel, const low::call::KernelRequirements& requirements);

// The calling convention of the run after the family's shape rules; the first failing rule gives the error.
// A `Required` convention is returned like any other: callers reject it.
[[nodiscard]] std::expected<TileKernelAbi, low::call::KernelAbiError> validate_kernel_run(
    low::graph::KernelRunRef run);

// One unsigned 32-bit value per entry of `abi.scalars`, in order.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, low::call::KernelAbiError> scalar_values(
    low::graph::KernelRunRef run, const TileKernelAbi& abi);

// The byte count of the run's output: a fill's `bytes`, otherwise the output's elements times their size.
[[nodiscard]] std::expected<std::uint32_t, low::call::KernelAbiError> output_byte_count(
    low::graph::KernelRunRef run);

}  // namespace zel_codegen::kernel::abi
