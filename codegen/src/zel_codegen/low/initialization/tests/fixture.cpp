// The fixture of the load-time padding checks (shared with the unit tests of the pass).
#include <memory>
#include <vector>

#include "zel_codegen/low/initialization/tests/fixture.hpp"
#include "zel_codegen/low/test_support.hpp"

namespace zel_codegen::low::initialization::tests {

using graph::BlockValueId;
using graph::KernelOperand;
using graph::KernelRun;
using graph::ShardDefinition;
using graph::ShardView;
using graph::WorkProvenance;
using graph::WorkReason;
using mid::operator_::TileKernelSpec;
namespace ts = test_support;

// Each extent gives start, logical end and physical end. An F16 row thus takes 64 * 2 = 128 bytes
// and the whole shard 256.
std::vector<mid::layout::ShardExtent> padded_rows() {
  return ts::extents({{0, 2, 2}, {0, 50, 64}});
}

// 32 bytes are 16 F16 elements, so offset 96 starts at column 48 of row 0 and offset 224 at column
// 48 of row 1.
TileKernelSpec fill(std::uint32_t offset, bool padding_only) {
  return TileKernelSpec{TileKernelSpec::FillZero{offset, 32, padding_only}};
}

LowProgram fixture() {
  auto graph = std::make_shared<graph::TileGraph>();
  graph->tile_count = 1;
  // Ids match positions in the shard table, which the views and the input below rely on when they
  // name shards by number.
  for (std::uint32_t id = 0; id < 3; ++id) {
    graph->shards.push_back(ts::shard(id, 0, ts::tensor(ts::kF16, ts::row_major(), {2, 64}), padded_rows(),
                                      ShardDefinition{ShardDefinition::Staging{}}));
  }
  // This entry is what gives shard 1 its load-time zeros; without it the pass finds no zero
  // weights and keeps the clear.
  graph->inputs.push_back(graph::ProgramInput{
      "weights", zel_codegen::graph::GraphInputKind::Parameter, mid::MidValueId{0}, {BlockValueId{1}}});
  const WorkProvenance provenance{std::nullopt, std::nullopt, WorkReason::LayoutRearrangement};
  const call::KernelRequirements requirements(
      {}, call::KernelAccess{ts::format(ts::kF16, ts::row_major()), 8, 0}, {});
  const auto view = [](std::uint32_t shard) { return ShardView{BlockValueId{shard}, padded_rows()}; };
  // Table position 0 is the clear and position 1 the GEMM. The work list below and the tests
  // address the runs by these positions.
  graph->kernel_runs.push_back(KernelRun(provenance, fill(96, true), {}, view(0), requirements));
  graph->kernel_runs.push_back(
      KernelRun(provenance,
                TileKernelSpec{TileKernelSpec::Gemm{ts::kF16, mid::operator_::AccumulationPrecision::F32,
                                                    mid::operator_::GemmKernelMode::Initialize,
                                                    mid::operator_::GemmWeightLoad::Standard, 64, 16}},
                {KernelOperand{{view(0)}}, KernelOperand{{view(1)}}}, view(2), requirements));
  // The empty last argument means no repeat runs, so only the single tile list is filtered.
  return LowProgram(std::move(graph),
                    {TileWorkList{0,
                                  {TileWork{TileWork::Kernel{graph::KernelRunId{0}}},
                                   TileWork{TileWork::Kernel{graph::KernelRunId{1}}}}}},
                    {});
}

}  // namespace zel_codegen::low::initialization::tests
