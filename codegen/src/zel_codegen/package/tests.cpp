// Named checks of the packaging stage: value precisions of an expanded attention graph, and the protection
// of a linked image's memory elements in one tile's free-range map.
#include <algorithm>
#include <memory>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/memory.hpp"
#include "zel_codegen/mid/mod.hpp"
#include "zel_codegen/package/mod.hpp"
#include "zel_platform/check.hpp"

namespace zel_codegen::package {

// Expanding the attention yields several values that share the origin `y`, some of them wider
// scratch. The check plans and expands a small graph, proves that such a scratch value is there,
// and then requires the table built by `package_precisions` to give the result's own precision for
// `y`.
ZEL_CHECK(package::tests, attention_scratch_does_not_override_result_precision) {
  using mid::layout::Precision;
  using zel_platform::check::unwrap;
  graph::ComputeGraph source;
  const graph::TensorShape shape({2, 4, 16});
  const graph::ValueId q = unwrap(source.input("q", graph::GraphInputKind::Host, shape));
  const graph::ValueId k = unwrap(source.input("k", graph::GraphInputKind::Host, shape));
  const graph::ValueId v = unwrap(source.input("v", graph::GraphInputKind::Host, shape));
  const graph::ValueId y = unwrap(source.attention(
      q, k, v,
      graph::AttentionOptions{
          .causal = false, .scale = graph::AttentionScale{graph::AttentionScale::InverseSqrtQueryWidth{}}}));
  unwrap(source.set_outputs(y));
  mid::PipelineConfig config(8);
  // All three inputs are fixed to F16, so an F32 value with origin `y` can be told apart from the
  // F16 result.
  for (const graph::ValueId input : {q, k, v}) config.set_automatic_input(input, Precision{Precision::F16{}});

  std::vector<mid::MidProgram> planned =
      unwrap(mid::lower_finalists(source, config, estimate::cycles::Zel21CostModel{}, 1));
  ZEL_ASSERT(!planned.empty(), "planning returned no program");
  const std::shared_ptr<const low::graph::TileGraph> expanded =
      unwrap(low::expand::expand_tiles(planned.front(), false));
  // Without an F32 value of the same origin the final comparison would pass without testing
  // anything, so its presence is asserted first.
  const bool scratch = std::any_of(
      expanded->logical_values.begin(), expanded->logical_values.end(), [&](const mid::MidValue& value) {
        return value.origin == y && value.tensor_type.format.precision == Precision{Precision::F32{}};
      });
  ZEL_ASSERT(scratch, "the tile graph holds no F32 scratch value of the attention result");
  const ValuePrecisions precisions = package_precisions(*expanded);
  const auto entry = precisions.find(y);
  ZEL_ASSERT(entry != precisions.end(), "the precision table has no entry for the attention result");
  ZEL_ASSERT_EQ(entry->second, Precision{Precision::F16{}});
}

ZEL_CHECK(package::tests, linked_sections_protect_their_complete_memory_elements) {
  zel_elf::LinkedImage image;
  // The first two segments leave a gap from 0x5C080 to 0x5C100 inside one 0x4000-byte stretch; the
  // third starts the next stretch at 0x60000.
  image.segments = {{.offset = 0, .size = 0x80, .address = 0x5C000},
                    {.offset = 0x80, .size = 0x80, .address = 0x5C100},
                    {.offset = 0x100, .size = 0x80, .address = 0x60000}};
  image.entry_address = 0x5C000;
  image.load_address = 0x5C000;
  memory::TileMemoryMap map(std::vector<memory::AddressRange>{{0x4C000, 0xE8000}});
  zel_platform::check::unwrap(reserve_linked_image(map, image, "test code"));
  // The image's last byte lies below 0x60080, yet free space resumes only at 0x64000: neither the
  // gap nor the rest of either stretch is offered.
  ZEL_ASSERT_EQ(map.free_ranges(0x5C000, 0x68000),
                (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x64000, 0x68000}}));
  // This range ends exactly where the image begins, so it can be reserved only if the protection
  // did not spread below 0x5C000.
  zel_platform::check::unwrap(map.reserve("runtime state", 0x58000, 0x5C000));
}

}  // namespace zel_codegen::package
