// Named checks of finalist selection with a packaging step of the check's own: a packaging rejection uses no
// budget, and an infeasible finalist is rejected alone.
#include <cstdint>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/initialization.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/mid/mod.hpp"
#include "zel_codegen/package/selection.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::package::selection {

namespace {

using zel_platform::check::unwrap;

// The config names the host input by the graph's value id, so the two belong together: a config
// from one setup says nothing useful about another setup's graph.
struct GeluSetup {
  graph::ComputeGraph graph;
  mid::PipelineConfig config{4};
};

// One GeLU over the host input "input" [32, 16], planned for 4 tiles with an automatic F16 input.
GeluSetup gelu_setup() {
  GeluSetup setup;
  const graph::ValueId input =
      unwrap(setup.graph.input("input", graph::GraphInputKind::Host, graph::TensorShape({32, 16})));
  const graph::ValueId result =
      unwrap(setup.graph.inferred_result(graph::OperationKind{graph::OperationKind::Gelu{}}, input));
  unwrap(setup.graph.set_outputs(result));
  setup.config.set_automatic_input(input, mid::layout::Precision{mid::layout::Precision::F16{}});
  return setup;
}

// The assertion protects the callers, which take `front()` of the result without looking at its
// size.
std::vector<mid::MidProgram> plan(const GeluSetup& setup) {
  std::vector<mid::MidProgram> planned =
      unwrap(mid::lower_finalists(setup.graph, setup.config, estimate::cycles::Zel21CostModel{}, 1));
  ZEL_ASSERT(!planned.empty(), "planning returned no program");
  return planned;
}

}  // namespace

// The same plan stands in the list twice with a budget of 1. If the refusal of the first call used
// up that budget, selection would end there with an error and `unwrap` would fail, so getting a
// result at all shows that the second finalist was reached.
ZEL_CHECK(package::selection::tests, package_rejection_does_not_consume_finalist_budget) {
  GeluSetup setup = gelu_setup();
  setup.config.packaged_finalists = 1;
  std::vector<mid::MidProgram> planned = plan(setup);
  mid::MidProgram first = std::move(planned.front());
  std::vector<mid::MidProgram> finalists;
  finalists.push_back(first);
  finalists.push_back(std::move(first));
  // A plain integer is enough, because the packaging step is called one call at a time on the
  // selecting thread.
  std::int32_t calls = 0;
  const auto counting = [&calls](const ScheduledPlan&) -> std::expected<std::int32_t, PackageBuildError> {
    const std::int32_t read = calls;
    calls = read + 1;
    // The first call reads 0 and is refused; the second reads 1 and returns 2, the value the last
    // assertion looks for.
    if (read == 0) return std::unexpected(PackageBuildError::invalid("exchange row tables do not fit"));
    return read + 1;
  };
  const auto selected =
      unwrap(select_scheduled_finalist(std::move(finalists), setup.config, std::nullopt, counting));
  ZEL_ASSERT_EQ(selected.packaged, 2);
}

ZEL_CHECK(package::selection::tests, infeasible_extra_finalist_does_not_discard_a_valid_program) {
  const GeluSetup setup = gelu_setup();
  std::vector<mid::MidProgram> planned = plan(setup);
  // Expanded before the empty program goes in at the front, after which `front()` would no longer
  // be the valid plan.
  const std::shared_ptr<const low::graph::TileGraph> graph =
      unwrap(low::expand::expand_tiles(planned.front(), setup.config.diagnostic_checkpoints));
  // The program that cannot be expanded takes index 0 and pushes the valid one to index 1, so its
  // failure comes first.
  planned.insert(planned.begin(), mid::MidProgram{});
  // The step has no value to return, so its packaged type becomes `std::monostate`; this covers
  // the void branch of the wrapper.
  const auto accepting = [](const ScheduledPlan&) -> std::expected<void, PackageBuildError> { return {}; };
  const auto selected =
      unwrap(select_scheduled_finalist(std::move(planned), setup.config, std::nullopt, accepting));

  const low::LowProgram expected =
      low::initialization::project_and_reuse_padding(graph, /*emit_checkpoints=*/false);
  ZEL_ASSERT_EQ(selected.plan.program, expected);
  // Placed afresh from the selected program within the bounds of `DATA_RANGE`; the comparison
  // relies on placement being deterministic.
  const place::Placement placement = unwrap(place::place_with_offset(
      selected.plan.program,
      place::AddressPair{zel_platform::ZEL21_DATA_BASE, zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE}, 0));
  ZEL_ASSERT_EQ(selected.plan.placement, placement);

  // With no valid finalist beside it, the expansion error of the empty program becomes the result,
  // wrapped as `Low`.
  std::vector<mid::MidProgram> infeasible(1);
  const auto failed = select_scheduled_finalist(std::move(infeasible), setup.config, std::nullopt, accepting);
  ZEL_ASSERT(!failed.has_value(), "the empty program was selected");
  ZEL_ASSERT_EQ(failed.error(), (PackageBuildError{PackageBuildError::Low{low::expand::ExpansionError{
                                    low::expand::ExpansionError::EmptyTileGroup{}}}}));
  ZEL_ASSERT_EQ(zel_platform::display_string(failed.error()),
                std::string("tile scheduling failed: tile expansion requires a nonzero tile count"));

  const auto none = select_scheduled_finalist({}, setup.config, std::nullopt, accepting);
  ZEL_ASSERT(!none.has_value(), "an empty finalist list was selected from");
  ZEL_ASSERT_EQ(none.error(), PackageBuildError::invalid(std::string(NO_FINALISTS)));
}

}  // namespace zel_codegen::package::selection
