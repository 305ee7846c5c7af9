// Kernel specialisations (`KernelSpecialization`): the compile-time parameters of a run whose symbol is
// specialised, derived from the run alone, so that the codelet build plan records one symbol per
// specialisation and finds it again for any run. The inventory (`KernelInventory`) gathers, over a per-tile
// program, everything the build plan has to produce. Every collection is ordered, so plans are deterministic.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "zel_codegen/low/call.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/operator.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::kernel::specialization {

// The panel order a row-major → panel rearrangement produces.
struct RearrangeTarget {
  struct AmpLeft {
    ZEL_UNIT(AmpLeft)
  };
  struct AmpTransposedRight {
    ZEL_UNIT(AmpTransposedRight)
  };
  // Always of the `Matrix` kind.
  struct BlockMajor {
    std::uint16_t row_block = 0;
    std::uint16_t column_block = 0;
    ZEL_RECORD(BlockMajor, row_block, column_block)
  };
  std::variant<AmpLeft, AmpTransposedRight, BlockMajor> value;
  ZEL_UNION(RearrangeTarget, value)
};

// The panel order a panel → row-major unpack reads.
struct UnpackSource {
  struct AmpOutput {
    ZEL_UNIT(AmpOutput)
  };
  struct AmpTransposedLeft {
    ZEL_UNIT(AmpTransposedLeft)
  };
  struct BlockMajor {
    mid::layout::BlockMajorOrder order;
    ZEL_TUPLE(BlockMajor, order)
  };
  std::variant<AmpOutput, AmpTransposedLeft, BlockMajor> value;
  ZEL_UNION(UnpackSource, value)
};

// One distinct kernel instance; ordered by variant, then by the fields in order.
struct KernelSpecialization {
  struct Gemm {
    mid::layout::Precision multiply;
    mid::operator_::GemmWeightLoad weights = mid::operator_::GemmWeightLoad::Standard;
    std::uint32_t inner_block = 0;
    std::uint32_t output_columns = 0;
    mid::operator_::GemmKernelMode mode = mid::operator_::GemmKernelMode::Initialize;
    std::uint32_t rows = 0;          // the GEMM output row count
    std::uint32_t output_group = 0;  // the row group of a packed output, 0 when not packed
    ZEL_RECORD(Gemm, multiply, weights, inner_block, output_columns, mode, rows, output_group)
  };
  struct FlashAttention {
    low::call::AttentionKernelShape shape;
    ZEL_TUPLE(FlashAttention, shape)
  };
  struct AttentionSoftmax {
    std::uint32_t head_dimension = 0;
    std::uint32_t key_columns = 0;
    std::uint32_t padded_key_columns = 0;
    ZEL_RECORD(AttentionSoftmax, head_dimension, key_columns, padded_key_columns)
  };
  struct AttentionMerge {
    std::uint32_t value_dimension = 0;
    std::uint32_t padded_value_dimension = 0;
    std::uint32_t key_block_columns = 0;
    ZEL_RECORD(AttentionMerge, value_dimension, padded_value_dimension, key_block_columns)
  };
  struct Rearrange {
    RearrangeTarget target;
    std::uint32_t logical_rows = 0;
    std::uint32_t physical_rows = 0;
    std::uint32_t logical_columns = 0;
    std::uint32_t physical_columns = 0;
    ZEL_RECORD(Rearrange, target, logical_rows, physical_rows, logical_columns, physical_columns)
  };
  struct Unpack {
    UnpackSource source;
    std::uint32_t logical_rows = 0;
    std::uint32_t physical_rows = 0;
    std::uint32_t logical_columns = 0;
    std::uint32_t physical_columns = 0;
    ZEL_RECORD(Unpack, source, logical_rows, physical_rows, logical_columns, physical_columns)
  };
  std::variant<Gemm, FlashAttention, AttentionSoftmax, AttentionMerge, Rearrange, Unpack> value;
  ZEL_UNION(KernelSpecialization, value)

  // The instance of a run whose family has specialised symbols; `RequirementMismatch` for other families and
  // for runs outside the family's specialisation rules.
  [[nodiscard]] static std::expected<KernelSpecialization, low::call::KernelAbiError> from_run(
      low::graph::KernelRunRef run);
};

// A GEMM codelet configuration: everything but the mode and the row count.
struct GemmConfiguration {
  mid::layout::Precision multiply;
  mid::operator_::GemmWeightLoad weights = mid::operator_::GemmWeightLoad::Standard;
  std::uint32_t inner_block = 0;
  std::uint32_t output_columns = 0;
  std::uint32_t output_group = 0;
  ZEL_RECORD(GemmConfiguration, multiply, weights, inner_block, output_columns, output_group)
};

// The distinct kernel instances of a program.
struct KernelInventory {
  std::set<std::string, std::less<>> exact_symbols;                          // the exact symbols of every run
  std::map<GemmConfiguration, std::set<std::uint32_t>> gemm_configurations;  // row counts per configuration
  std::set<std::pair<std::uint32_t, std::uint32_t>>
      fp8_casts;  // (input bytes, output bytes) involving F8F143
  std::set<KernelSpecialization::Rearrange> rearranges;
  std::set<KernelSpecialization::Unpack> unpacks;
  std::set<low::call::AttentionKernelShape> attention_shapes;
  std::set<KernelSpecialization> attention_stages;  // only `AttentionSoftmax` and `AttentionMerge`
  ZEL_RECORD(KernelInventory, exact_symbols, gemm_configurations, fp8_casts, rearranges, unpacks,
             attention_shapes, attention_stages)

  // The kernel instances of every tile's work list of `program`, in tile order: what the build plan
  // (`KernelBuildPlan::from_inventory`) and a caller's symbol table both read, so a program is walked once.
  [[nodiscard]] static std::expected<KernelInventory, low::call::KernelAbiError> of_program(
      const low::LowProgram& program);

  // Adds the kernel instances of one tile's work list (repeat bodies once each). Items collected before a
  // failing one stay; the caller discards the inventory on error.
  [[nodiscard]] std::expected<void, low::call::KernelAbiError> collect(const low::LowProgram& program,
                                                                       const low::TileWorkList& work);
};

}  // namespace zel_codegen::kernel::specialization
