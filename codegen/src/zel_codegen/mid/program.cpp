#include "zel_codegen/mid/program.hpp"

#include <fmt/format.h>

#include "zel_platform/overloaded.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::mid {

const operator_::OperatorPlan* MidOperation::operator_plan() const noexcept {
  const auto* op = kind.get_if<MidOperationKind::Operator>();
  return op == nullptr ? nullptr : &*op->plan;
}

const operator_::ConversionPlan* MidOperation::conversion_plan() const noexcept {
  const auto* convert = kind.get_if<MidOperationKind::Convert>();
  return convert == nullptr ? nullptr : &convert->plan;
}

void LoweringError::write_display(std::string& out) const {
  using zel_platform::debug_string;
  std::visit(
      zel_platform::Overloaded{
          [&out](const InvalidImplementation&) { out += "selected operator implementation is invalid"; },
          [&out](const PlanningThreads& error) {
            out += fmt::format("cannot create planning worker pool: {}", error.message);
          },
          [&out](const Layout& error) { zel_platform::write_display(out, error.error); },
          [&out](const Storage& error) { zel_platform::write_display(out, error.error); },
          [&out](const EmptyTileGroup&) { out += "mid-level lowering requires a nonzero tile count"; },
          [&out](const MissingInputType& error) {
            out += fmt::format("no tensor type was supplied for graph input {}", debug_string(error.value));
          },
          [&out](const MissingShape& error) {
            out += fmt::format("graph has no stored shape for value {}", debug_string(error.value));
          },
          [&out](const NoCandidate& error) {
            out += fmt::format("operation {} has no legal format candidate", debug_string(error.operation));
          },
          [&out](const InsufficientMemory& error) {
            // The exchange tables are printed after the total they are part of.
            out += fmt::format(
                "operation {} has no candidate within tile SRAM (smallest rejected peak: standard {} bytes "
                "plus {} "
                "bytes package support, interleaved {} bytes, total {} bytes including {} bytes estimated "
                "exchange "
                "tables, contiguous-standard overflow {} bytes)",
                debug_string(error.operation), error.standard, error.standard_reservation, error.interleaved,
                error.total, error.exchange_rows, error.standard_contiguous_overflow);
          },
          [&out](const UnsupportedGemmBatching& error) {
            out += fmt::format(
                "GEMM operation {} has per-batch right operands; only weights broadcast across every batch "
                "dimension "
                "are currently supported",
                debug_string(error.operation));
          },
          [&out](const UnknownValue& error) {
            out += fmt::format("internal lowering error: value {} is unavailable", debug_string(error.value));
          },
      },
      value);
}

PipelineConfig::PipelineConfig(std::uint16_t tile_count)
    : operator_candidates(catalogue::default_operator_candidates(tile_count)), tile_count(tile_count) {}

PipelineConfig PipelineConfig::with_active_tile_counts(std::span<const std::uint16_t> counts) && {
  std::vector<catalogue::OperatorCandidate> candidates;
  for (const std::uint16_t count : counts) {
    if (count < 1 || count > tile_count) continue;
    for (catalogue::OperatorCandidate& candidate : catalogue::operator_candidates_for_tile_count(count)) {
      // Only consecutive duplicates are dropped.
      if (!candidates.empty() && candidates.back() == candidate) continue;
      candidates.push_back(std::move(candidate));
    }
  }
  operator_candidates = std::move(candidates);
  shape_aware_tile_counts = false;
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_active_tile_counts(std::span<const std::uint16_t> counts) const& {
  return PipelineConfig(*this).with_active_tile_counts(counts);
}

void PipelineConfig::set_input_format(graph::ValueId input, layout::TensorFormat format) {
  automatic_inputs.erase(input);
  input_types.insert_or_assign(input, std::move(format));
}

void PipelineConfig::set_automatic_input(graph::ValueId input, layout::Precision precision) {
  input_types.erase(input);
  automatic_inputs.insert_or_assign(input, std::move(precision));
}

}  // namespace zel_codegen::mid
