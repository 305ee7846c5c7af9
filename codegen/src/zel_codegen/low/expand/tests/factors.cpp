// Self-checks of copies through axis-factor views: a windowed chain of views replayed word by word on one
// tile, and the mappings of a copy whose source is a substitute for another shard's storage.
#include <cstdint>
#include <string>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/lib.hpp"
#include "zel_codegen/low/expand/materialize.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/expand/tests/support.hpp"
#include "zel_codegen/low/test_support.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/mid/test_support/expansion.hpp"
#include "zel_platform/check.hpp"

namespace zel_codegen::low::expand::tests {

using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::Precision;
using mid::layout::TensorFormat;
using mid::layout::TensorTiling;
using zel_codegen::graph::GraphInputKind;
using zel_codegen::graph::view::AxisFactorView;
using zel_platform::check::unwrap;

namespace {

// Applies `view` to coordinates `x` of a tensor of shape `shape`, updating both.
void forward(const AxisFactorView& view, std::vector<std::uint32_t>& x, std::vector<std::uint32_t>& shape) {
  // Shape and coordinates must describe the same tensor on entry. They are updated together, so
  // the next view of a chain can be applied to the result directly.
  const auto s = static_cast<std::size_t>(view.split_axis);
  const auto m = static_cast<std::size_t>(view.merge_axis);
  const std::uint32_t f = view.factor;
  // Cuts the split axis into `f` equal chunks and makes the chunk number the fastest-varying digit
  // of the merge axis. With a split extent of 12, a merge extent of 2 and factor 3, coordinates
  // (9, 1) give chunk 9 / 4 = 2 and remainder 1, so they become (1, 1 * 3 + 2) = (1, 5) in a shape
  // of (4, 6).
  if (!view.reversed) {
    ZEL_ASSERT(shape[s] % f == 0);
    shape[s] /= f;
    shape[m] *= f;
    // `shape[s]` already holds the reduced extent here, so it is the chunk length. The quotient
    // has to be taken before the next line overwrites `x[s]` with the remainder.
    const std::uint32_t q = x[s] / shape[s];
    x[s] %= shape[s];
    x[m] = x[m] * f + q;
  } else {
    ZEL_ASSERT(shape[m] % f == 0);
    // The old extent is the stride between chunks and must be saved before `shape[s]` grows. This
    // branch undoes the other one: (1, 5) in shape (4, 6) with factor 3 gives r = 2, then (1 + 2 *
    // 4, 1) = (9, 1) in shape (12, 2).
    const std::uint32_t split = shape[s];
    shape[m] /= f;
    shape[s] *= f;
    const std::uint32_t r = x[m] % f;
    x[m] /= f;
    x[s] += r * split;
  }
}

// One 32-bit word per four bytes of every shard's storage, all 0xFFFFFFFF.
std::vector<std::vector<std::uint32_t>> word_images(const graph::TileGraph& tile_graph) {
  std::vector<std::vector<std::uint32_t>> images;
  images.reserve(tile_graph.shards.size());
  // Images are pushed in shard table order, because `replay` and the check below look them up by
  // shard index. The fill value is larger than any element number used here, so a word that no
  // copy wrote cannot pass for a correct one.
  for (const graph::BlockValue& shard : tile_graph.shards)
    images.emplace_back(unwrap(shard_storage_bytes(shard)) / 4, 0xFFFFFFFFU);
  return images;
}

// Carries out one local copy on the word images, row by row. Offsets and strides are in bytes and
// are divided by 4 only on access; `at` stops the check if a copy runs outside either shard's
// storage.
void replay(const graph::LocalCopy& copy, std::vector<std::vector<std::uint32_t>>& images) {
  const auto [rows, row_bytes, source_stride, destination_stride] = copy.pattern.rows(copy.bytes);
  const auto& source = images.at(copy.source.index());
  auto& destination = images.at(copy.destination.index());
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint64_t from = copy.source_offset + std::uint64_t{r} * source_stride;
    const std::uint64_t to = copy.destination_offset + std::uint64_t{r} * destination_stride;
    // Rounds up to whole words, so a row of 6 bytes moves two words.
    for (std::uint64_t w = 0; w < (row_bytes + 3) / 4; ++w)
      destination.at((to + 4 * w) / 4) = source.at((from + 4 * w) / 4);
  }
}

}  // namespace

// Every input word holds its own element number, the lowered copies are replayed on host memory,
// and each element is then looked up where `forward` says it must land. The loops cover five view
// chains, a full and a shifted output window, ranks 2 to 5 and every ordered pair of distinct
// axes.
ZEL_CHECK(low::expand::tests, factor_copies_and_offset_windows_preserve_coordinates) {
  const TensorFormat single{
      Precision{Precision::F32{}},
      Layout{ElementOrder{ElementOrder::RowMajor{}}, TensorTiling{1, 1, {}}, MemoryClass::Zel21Standard}};
  for (std::uint32_t c = 0; c < 5; ++c) {
    for (const std::uint32_t o : {0U, 1U}) {
      for (std::size_t n = 2; n <= 5; ++n) {
        for (std::size_t i = 0; i < n; ++i) {
          for (std::size_t j = 0; j < n; ++j) {
            if (i == j) continue;
            std::vector<AxisFactorView> views;
            std::size_t expected_operations = 1;
            switch (c) {
              case 0:
                views = {AxisFactorView(i, j, 3)};
                break;
              case 1:
                // Two splits in the same direction are expected to fold into one copy, as they
                // equal a single split by 6: coordinate 9 of 12 gives digits 2 and 0, which is 2 *
                // 2 + 0 = 4 = 9 / 2, with remainder 1 either way.
                views = {AxisFactorView(i, j, 3), AxisFactorView(i, j, 2)};
                break;
              case 2:
                // The second view splits the axis the first one merged into. Extents go from (12,
                // 2) to (4, 6) and then (8, 3), and the two steps are expected to stay separate
                // operations.
                views = {AxisFactorView(i, j, 3), AxisFactorView(j, i, 2)};
                expected_operations = 2;
                break;
              case 3:
                // The second view is the exact inverse of the first, so the shape returns to the
                // input's. Two operations are still expected.
                views = {AxisFactorView(i, j, 3), AxisFactorView(i, j, 3, true)};
                expected_operations = 2;
                break;
              default:
                // The roles of the axes are swapped: the reversed view divides axis `i` from 12 to
                // 4 and grows axis `j` from 2 to 6.
                views = {AxisFactorView(j, i, 3, true)};
                break;
            }
            std::vector<std::uint32_t> input_shape(n, 2);
            // 12 is divisible by 3 and by 3 * 2, which the chains need. With 2 on the other axes,
            // every output extent stays at least 2, so removing an offset of 1 never leaves an
            // empty axis.
            input_shape[i] = 12;
            zel_codegen::graph::ComputeGraph graph;
            const auto input = unwrap(
                graph.input("input", GraphInputKind::Host, zel_codegen::graph::TensorShape(input_shape)));
            zel_codegen::graph::ValueId last = input;
            for (const AxisFactorView& view : views) last = unwrap(graph.view(last, view));
            (void)unwrap(graph.set_outputs(last));
            mid::PipelineConfig config(1);
            config.set_input_format(input, single);
            const mid::MidProgram planned =
                unwrap(mid::planner::lower(graph, config, estimate::cycles::Zel21CostModel{}));
            mid::MidProgram program = unwrap(mid::implementation::resolve(planned));
            ZEL_ASSERT_EQ(program.operations.size(), expected_operations);

            const mid::MidValueId out = program.outputs.at(0);
            // Shrinks the program's output by the offset on each axis. This goes together with the
            // copy offsets set below: the window starts at coordinate `o` and still ends at the
            // last coordinate of the full view.
            for (auto& extent : program.values.at(out.index()).tensor_type.shape.dims) extent -= o;
            // Only the operation that writes the output gets the window. In the two-step chains
            // the first copy still produces its whole intermediate tensor.
            const auto writer =
                std::ranges::find_if(program.operations, [&](const mid::MidOperation& operation) {
                  return std::ranges::find(operation.results, out) != operation.results.end();
                });
            ZEL_ASSERT(writer != program.operations.end());
            auto* primitive = writer->kind.get_if<mid::MidOperationKind::Primitive>();
            auto* copy = primitive ? primitive->primitive.get_if<mid::primitive::Primitive::Copy>() : nullptr;
            if (copy == nullptr) ZEL_FAIL("view must resolve to a copy");
            copy->mapping.offsets.assign(n, o);

            const LowProgram lowered = unwrap(mid::test_support::lower_to_tiles(program, false));
            const graph::TileGraph& tile_graph = lowered.graph();
            auto images = word_images(tile_graph);
            std::uint32_t elements = 1;
            for (const std::uint32_t extent : input_shape) elements *= extent;
            auto& source = images.at(tile_graph.inputs.at(0).shards.at(0).index());
            // With 32-bit elements in row-major order on one tile, word index and element number
            // are the same.
            for (std::uint32_t e = 0; e < elements; ++e) source.at(e) = e;
            // Follows the tile's work order, since in a two-step chain the second copy reads what
            // the first one wrote.
            for (const TileWorkRef& item : lowered.work(lowered.tiles.at(0))) {
              if (const auto* exchange = item.get_if<TileWorkRef::Exchange>()) {
                // With a single tile there is nothing to send, so an exchange phase may appear in
                // the work list only if it has no transfers.
                ZEL_ASSERT(tile_graph.exchange_phase(exchange->phase).transfers.empty());
              } else if (const auto* local = item.get_if<TileWorkRef::LocalCopy>()) {
                replay(local->copy, images);
              } else {
                ZEL_FAIL("row-major view should only require copies");
              }
            }

            const auto& result = images.at(tile_graph.outputs.at(0).shards.at(0).index());
            const auto& reduced = program.values.at(out.index()).tensor_type.shape.dims;
            for (std::uint32_t e = 0; e < elements; ++e) {
              std::vector<std::uint32_t> x(n);
              std::uint32_t rest = e;
              // Decodes the element number into input coordinates, last axis first. In shape (12,
              // 2), element 19 becomes (9, 1).
              for (std::size_t axis = n; axis-- > 0;) {
                x[axis] = rest % input_shape[axis];
                rest /= input_shape[axis];
              }
              std::vector<std::uint32_t> shape = input_shape;
              for (const AxisFactorView& view : views) forward(view, x, shape);
              // Elements before the window start are absent from the output. The views map
              // coordinates one to one, so the remaining elements hit each output position exactly
              // once.
              if (std::ranges::any_of(x, [&](std::uint32_t coordinate) { return coordinate < o; })) continue;
              std::size_t index = 0;
              // Row-major position inside the shrunken output. Element 19 reaches (1, 5) after a
              // split by 3; with offset 1 and a reduced shape of (3, 5) it must be at 0 * 5 + 4 =
              // 4.
              for (std::size_t axis = 0; axis < n; ++axis) index = index * reduced[axis] + (x[axis] - o);
              ZEL_ASSERT(index < result.size());
              if (result[index] != e) {
                ZEL_FAIL("rank {}, split {}, merge {}, offset {}: {} != {}", n, i, j, o, result[index], e);
              }
            }
          }
        }
      }
    }
  }
}

// Asks for view mappings from a shard that has no storage of its own and checks that they name the
// shard that stands behind it.
ZEL_CHECK(low::expand::tests, factor_mappings_resolve_locally_reused_source_storage) {
  zel_codegen::graph::ComputeGraph graph;
  const auto input = unwrap(graph.input("input", GraphInputKind::Host, {1, 4, 32}));
  (void)unwrap(graph.set_outputs(input));
  mid::PipelineConfig config(1);
  config.set_input_format(input, row_split(1));
  const mid::MidProgram program =
      unwrap(mid::planner::lower(graph, config, estimate::cycles::Zel21CostModel{}));
  TileGraphBuilder builder = unwrap(TileGraphBuilder::create(program));
  ZEL_ASSERT(!builder.shards.empty());
  const graph::BlockValueId source = builder.shards.front().id;
  graph::BlockValue substitute = builder.shards.front();
  substitute.definition = graph::ShardDefinition{graph::ShardDefinition::Unmaterialized{}};
  const graph::BlockValueId reuse = unwrap(builder.push_shard(std::move(substitute)));
  // The substitution entry links the unmaterialised shard to the full view of `source`; the
  // mappings below must be resolved through it.
  builder.shard_substitutions.emplace(reuse, builder.full_view(source));

  const AxisFactorView view(2, 0, 2);
  graph::BlockValue target = builder.shards.front();
  mid::layout::TensorType target_type = *target.tensor_type;
  // Splitting axis 2 by 2 into axis 0 turns {1, 4, 32} into {2, 4, 16}. The type is edited as a
  // copy and shared anew, so the source shard keeps its own shape.
  target_type.shape = unwrap(view.output_shape(target_type.shape));
  target.tensor_type = builder.share_type(std::move(target_type));
  // The shard was copied from the input, so its extents must be brought in line with the new
  // shape; axis 1 is unchanged.
  low::test_support::edit_extents(target, [](graph::ShardExtents& extents) {
    extents.at(0).logical_end = extents.at(0).physical_end = 2;
    extents.at(2).logical_end = extents.at(2).physical_end = 16;
  });
  const graph::BlockValueId destination = unwrap(builder.push_shard(std::move(target)));

  const graph::BlockValueId sources[] = {reuse};
  const graph::BlockValueId destinations[] = {destination};
  const auto mappings = unwrap(materialize::window_view_mappings(builder, sources, destinations, view, {}));
  // One mapping per half of the split axis: source columns 0 to 15 go to index 0 of axis 0,
  // columns 16 to 31 to index 1.
  ZEL_ASSERT_EQ(mappings.size(), std::size_t{2});
  for (const auto& [from, to] : mappings) ZEL_ASSERT_EQ(from.shard, source);
}

}  // namespace zel_codegen::low::expand::tests
