// Copy preparation and materialisation executed on the memory model: every destination element equals the
// source element its coordinate mapping names, and no destination byte is left unwritten.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/expand/test_support.hpp"
#include "zel_codegen/low/expand/test_support/interpreter.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::low::expand {
namespace {

using namespace zel_codegen::low::test_support;
using namespace zel_codegen::low::expand::test_support;
using graph::BlockOperation;
using mid::layout::AmpOrder;
using mid::layout::Padding;
using mid::primitive::CoordinateMapping;
using zel_codegen::graph::view::AxisFactorView;
using zel_platform::CheckRng;
using zel_platform::testing::IsOk;

// A distinct code per element (up to 254² elements) whose bytes are never 0 or poison.
test_support::ElementCode code_at(const std::vector<std::uint32_t>& shape, std::span<const std::uint32_t> at,
                                  std::uint32_t element_size) {
  // The index is the element's row-major position in the whole tensor, so a source shard and a
  // destination shard derive the same code for one element however they are cut. For shape {3, 5}
  // at {2, 4} it is 2 * 5 + 4 = 14.
  std::uint64_t index = 0;
  for (std::size_t i = 0; i < shape.size(); ++i) index = index * shape[i] + at[i];
  test_support::ElementCode code = 0;
  // The index is written in base 254, lowest digit in the lowest byte, and each digit is raised by
  // one so that bytes stay within 1 to 254. Index 300 in two bytes gives 300 % 254 + 1 = 47 and 1
  // + 1 = 2, code 0x022f. With one byte, elements 254 apart share a code.
  for (std::uint32_t b = 0; b < element_size; ++b) {
    code |= static_cast<test_support::ElementCode>(1 + index % 254) << (8 * b);
    index /= 254;
  }
  return code;
}

// A layout of `order` that cuts random axes of `shape` into at most `tiles` shards (with replicas), padding
// each cut axis to a random block; packed orders pad both matrix axes of every shard to 16.
Layout random_layout(CheckRng& rng, const std::vector<std::uint32_t>& shape, ElementOrder order,
                     std::uint16_t tiles) {
  const bool packed = !order.is<ElementOrder::RowMajor>();
  std::vector<AxisTiling> axes;
  std::uint16_t used = 1;
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    // Adding to the axis instead of subtracting from the size keeps the unsigned test correct for
    // rank 1, where size minus two would wrap.
    const bool matrix_axis = axis + 2 >= shape.size();
    // An axis is cut only while at least two partitions still fit, and the draw stops at tiles /
    // used, so the product never exceeds the tile budget. With 8 tiles and 3 used, up to 2
    // partitions are allowed; at 6 used, the remaining axes stay whole.
    const std::uint16_t partitions =
        used * 2 <= tiles && rng.coin() ? rng.uniform_inclusive<std::uint16_t>(1, tiles / used) : 1;
    // An uncut axis needs no tiling entry, except a matrix axis of a packed order, which must
    // still carry its shard padding of 16.
    if (partitions == 1 && !(packed && matrix_axis)) continue;
    // The value 1 is listed twice, so about half of the tiled axes get no block padding and the
    // rest are rounded up to 2 or 3.
    const std::uint32_t block = rng.pick(std::vector<std::uint32_t>{1, 1, 2, 3});
    axes.push_back(AxisTiling{.axis = TensorAxis::from_start(static_cast<std::uint16_t>(axis)),
                              .partitions = partitions,
                              .padding_groups = 1,
                              .block_size = block,
                              .padding_multiple = block,
                              .shard_padding_multiple = packed && matrix_axis ? 16u : 1u,
                              .padding = Padding::Zero,
                              .tile_stride = std::nullopt});
    used = static_cast<std::uint16_t>(used * partitions);
  }
  // Replicas come out of the tiles the partitions left over: with 8 tiles and 2 used there may be
  // up to 4 copies. The tile count of the tiling is the product of both, so it too stays within
  // `tiles`.
  const std::uint16_t replicas =
      used * 2 <= tiles && rng.coin() ? rng.uniform_inclusive<std::uint16_t>(1, tiles / used) : 1;
  return Layout{std::move(order),
                TensorTiling{static_cast<std::uint16_t>(used * replicas), replicas, std::move(axes)},
                MemoryClass::Zel21Standard};
}

// One copy to check. The two tile offsets shift where the shards of each side are placed, so a
// case can make them meet on one tile or keep them apart. `source_of` states the expected mapping
// independently of `mapping`, and the two must describe the same copy.
struct CopyCase {
  std::string name;
  std::uint16_t tiles = 1;
  TensorType source;
  TensorType destination;
  std::uint16_t source_offset = 0;
  std::uint16_t destination_offset = 0;
  CoordinateMapping mapping;
  bool reuse_local = false;
  // The source coordinates of a destination coordinate.
  std::function<std::vector<std::uint32_t>(std::span<const std::uint32_t>)> source_of;
};

// Prepares and materialises the copy, executes it, and compares every destination element.
void expect_copy_preserves_coordinates(const CopyCase& c) {
  // The random rounds differ only in their name, so the trace is what ties a failure below to its
  // layout and mapping.
  SCOPED_TRACE(c.name);
  MidProgram program = program_of(
      c.tiles, {value(0, c.source, c.source_offset), value(1, c.destination, c.destination_offset)});
  auto created = TileGraphBuilder::create(program);
  // A failed assertion leaves only this function; the loop of the calling test goes on with its
  // next round.
  ASSERT_THAT(created, IsOk());
  TileGraphBuilder& builder = *created;
  // The copy is built apart from the program, which holds only the two values, and is handed
  // straight to the preparation step.
  const MidOperation copy = operation_of(
      MidOperationKind{MidOperationKind::Primitive{Primitive{Primitive::Copy{c.mapping, c.reuse_local}}}},
      {0}, {1});
  conversion::MaterializationBatch batch;
  std::vector<BlockOperation> operations;
  const std::uint32_t element_size = c.source.format.precision.element_size();
  // Copies move 16-bit units at least: 8-bit data cut at an odd byte is refused, never copied.
  const auto refused = [&](const std::expected<void, ExpansionError>& result) {
    // Success and errors of another kind both return false, so the assertion after each call still
    // reports an unexpected error.
    if (result || !result.error().is<ExpansionError::OddByteMove>()) return false;
    EXPECT_EQ(element_size, 1u) << "only 8-bit data is cut at an odd byte";
    return true;
  };
  // Preparation fills the batch but may already append zero fills to `operations`; materialisation
  // then appends to the same list, so running that list once executes both in order.
  const auto prepared = builder.prepare_copy_tensor(copy, c.mapping, c.reuse_local, batch, operations);
  if (refused(prepared)) return;
  ASSERT_THAT(prepared, IsOk());
  // The batch is moved from here and must not be read afterwards.
  const auto materialized =
      builder.append_materialization(std::move(batch), operation_provenance(copy), operations);
  if (refused(materialized)) return;
  ASSERT_THAT(materialized, IsOk());

  test_support::Interpreter memory(builder);
  const std::vector<std::uint32_t> source_shape = c.source.shape.dims.to_vector();
  // Source shards are loaded by tensor coordinate, not by position within the shard, so replicas
  // of one element hold equal codes and a copy may read from whichever it likes.
  for (const BlockValueId id : builder.value_shards()[0]) {
    memory.load(id,
                [&](std::span<const std::uint32_t> at) { return code_at(source_shape, at, element_size); });
  }
  const auto ran = memory.run(operations);
  ASSERT_TRUE(ran.has_value()) << ran.error();

  // Replicated destination shards are checked one by one, since a copy that filled just one
  // replica would otherwise pass.
  for (const BlockValueId id : builder.value_shards()[1]) {
    std::size_t mismatches = 0;
    std::string first;
    test_support::for_each_coordinate(builder.shard(id).extents, [&](std::span<const std::uint32_t> at) {
      const std::vector<std::uint32_t> from = c.source_of(at);
      const auto actual = memory.element(id, at);
      const test_support::ElementCode expected = code_at(source_shape, from, element_size);
      // An element the memory cannot produce counts as a mismatch as well. It is printed as 0,
      // which cannot be confused with a real code because no code byte is 0.
      if (!actual || *actual != expected) {
        if (mismatches++ == 0) {
          first = fmt::format("{} of shard {}: {:#x}, expected {:#x}", fmt::join(at, ","), id.value,
                              actual ? *actual : 0u, expected);
        }
      }
    });
    // Mismatches are counted and reported once per shard with the first coordinate, so a wholly
    // misplaced shard does not flood the log.
    EXPECT_EQ(mismatches, 0u) << first;
    // The element comparison visits coordinates inside the extents only; this check also reaches
    // bytes that hold no element, such as padding.
    const auto poisoned = memory.poisoned(id);
    ASSERT_TRUE(poisoned.has_value()) << poisoned.error();
    EXPECT_FALSE(*poisoned) << "destination shard " << id.value << " keeps unwritten bytes";
  }
}

// Offsets may be shorter than the coordinate, in which case the trailing axes are not shifted: {3,
// 4} plus {2} gives {5, 4}. They must not be longer, as the loop runs over the offsets.
std::vector<std::uint32_t> plus(std::span<const std::uint32_t> at,
                                const std::vector<std::uint32_t>& offsets) {
  std::vector<std::uint32_t> result(at.begin(), at.end());
  for (std::size_t i = 0; i < offsets.size(); ++i) result[i] += offsets[i];
  return result;
}

TEST(CopiesPreserveCoordinates, WindowCopies) {
  CheckRng rng(0x77696e64);
  for (int round = 0; round < 60; ++round) {
    const auto tiles = rng.uniform_inclusive<std::uint16_t>(1, 8);
    const std::size_t rank = rng.uniform_inclusive<std::size_t>(1, 3);
    std::vector<std::uint32_t> source_shape;
    std::vector<std::uint32_t> destination_shape;
    std::vector<std::uint32_t> offsets;
    for (std::size_t axis = 0; axis < rank; ++axis) {
      source_shape.push_back(rng.uniform_inclusive<std::uint32_t>(1, 24));
      // The window is at most as long as the source axis and its offset at most the difference, so
      // it stays inside the source. For a source of 24 and a window of 10 the offset reaches 14,
      // and the last element read is 9 + 14 = 23.
      destination_shape.push_back(rng.uniform_inclusive<std::uint32_t>(1, source_shape.back()));
      offsets.push_back(
          rng.uniform_inclusive<std::uint32_t>(0, source_shape.back() - destination_shape.back()));
    }
    // Half of the rounds copy the whole tensor without offset, the only shape of copy in which a
    // source shard can stand in for a destination.
    const bool same = rng.coin();
    if (same) {
      destination_shape = source_shape;
      offsets.assign(rank, 0);
    }
    // Dropping trailing offsets, possibly all of them, exercises mappings that name fewer axes
    // than the tensor has. A missing offset means 0, so the window still fits.
    if (rng.coin()) offsets.resize(rng.uniform_inclusive<std::size_t>(0, rank));
    const Precision precision = rng.pick(std::vector<Precision>{kF16, kF16, kF32, kF8});
    const Layout source_layout = random_layout(rng, source_shape, row_major(), tiles);
    // Sharing one layout in some of the whole-tensor rounds makes source and destination shards
    // match exactly, which two independent draws would seldom do.
    const Layout destination_layout =
        same && rng.coin() ? source_layout : random_layout(rng, destination_shape, row_major(), tiles);
    // Braced initialisation evaluates its elements from left to right, so the random draws inside
    // it happen in a fixed order. The lambda copies `offsets` after the shortening above, which
    // keeps it in step with the mapping.
    CopyCase c{fmt::format("window round {}", round),
               tiles,
               typed(source_shape, source_layout, precision),
               typed(destination_shape, destination_layout, precision),
               rng.uniform_inclusive<std::uint16_t>(0, tiles - 1),
               rng.uniform_inclusive<std::uint16_t>(0, tiles - 1),
               CoordinateMapping{offsets, std::nullopt},
               rng.coin(),
               [offsets](std::span<const std::uint32_t> at) { return plus(at, offsets); }};
    // Local reuse also needs both shards on one tile, so some of these rounds align the tile
    // offsets.
    if (same && rng.coin()) c.destination_offset = c.source_offset;
    expect_copy_preserves_coordinates(c);
  }
}

TEST(CopiesPreserveCoordinates, FactorViews) {
  CheckRng rng(0x66616374);
  for (int round = 0; round < 60; ++round) {
    const auto tiles = rng.uniform_inclusive<std::uint16_t>(1, 8);
    const std::size_t rank = rng.uniform_inclusive<std::size_t>(2, 4);
    const std::size_t split = rng.uniform<std::size_t>(0, rank);
    // The merge axis is drawn from one value fewer and moved past the split axis, so the two
    // always differ. With rank 3 and split 1, the draws 0 and 1 become axes 0 and 2.
    std::size_t merge = rng.uniform<std::size_t>(0, rank - 1);
    if (merge >= split) ++merge;
    const bool reversed = rng.coin();
    const std::uint32_t factor = rng.uniform_inclusive<std::uint32_t>(1, 4);
    std::vector<std::uint32_t> source_shape;
    for (std::size_t axis = 0; axis < rank; ++axis)
      source_shape.push_back(rng.uniform_inclusive<std::uint32_t>(1, 6));
    // The view divides this axis by the factor: the split axis when forward, the merge axis when
    // reversed. Multiplying its length beforehand guarantees that the division is exact.
    source_shape[reversed ? merge : split] *= factor;
    const AxisFactorView view(split, merge, factor, reversed);
    const auto output = view.output_shape(zel_codegen::graph::TensorShape(source_shape));
    ASSERT_TRUE(output.has_value());
    const std::vector<std::uint32_t> destination_shape = output->dims.to_vector();
    const Layout source_layout = random_layout(rng, source_shape, row_major(), tiles);
    const Layout destination_layout = random_layout(rng, destination_shape, row_major(), tiles);
    const auto source_of = [=](std::span<const std::uint32_t> at) {
      std::vector<std::uint32_t> from(at.begin(), at.end());
      // Forward, the source split axis is `factor` pieces of `width`, and the piece number is the
      // low digit of the merge coordinate. With split length 6 and factor 2 the width is 3, so
      // merge 5, split 1 reads merge 2, split 1 * 3 + 1 = 4.
      if (!reversed) {
        const std::uint32_t width = source_shape[split] / factor;
        from[merge] = at[merge] / factor;
        from[split] = (at[merge] % factor) * width + at[split];
      } else {
        // Reversed, the pieces lie side by side along the destination's split axis and the piece
        // number moves into the merge coordinate. With width 4 and factor 3, merge 1, split 9
        // reads merge 1 * 3 + 2 = 5, split 1.
        const std::uint32_t width = source_shape[split];
        from[merge] = at[merge] * factor + at[split] / width;
        from[split] = at[split] % width;
      }
      return from;
    };
    expect_copy_preserves_coordinates(CopyCase{
        fmt::format("factor round {} (split {}, merge {}, factor {}, reversed {})", round, split, merge,
                    factor, reversed),
        tiles, typed(source_shape, source_layout), typed(destination_shape, destination_layout),
        rng.uniform_inclusive<std::uint16_t>(0, tiles - 1),
        rng.uniform_inclusive<std::uint16_t>(0, tiles - 1), CoordinateMapping{{}, view}, false, source_of});
  }
}

TEST(CopiesPreserveCoordinates, Retiles) {
  CheckRng rng(0x72657469);
  const std::vector<ElementOrder> orders{row_major(),
                                         block_major(16, 16),
                                         transposed_block_major(16, 16),
                                         amp(AmpOrder::Left),
                                         amp(AmpOrder::TransposedLeft),
                                         amp(AmpOrder::TransposedRight),
                                         amp(AmpOrder::Output),
                                         amp(AmpOrder::TransposedOutput)};
  for (int round = 0; round < 80; ++round) {
    const auto tiles = rng.uniform_inclusive<std::uint16_t>(1, 8);
    const ElementOrder& from = rng.pick(orders);
    const ElementOrder& to = rng.pick(orders);
    // A semantic exchange between equal orders pairs its bytes in storage order (`span_order`), which the AMP
    // output orders (no panel family, so never micro-panel pieces) do not keep across shards of other
    // extents.
    if (from == to && (from.is_amp(AmpOrder::Output) || from.is_amp(AmpOrder::TransposedOutput))) continue;
    std::vector<std::uint32_t> shape;
    // The panel split takes one matrix at a time: a leading axis of several matrices only between orders
    // that do not share panels.
    const bool panels = !from.is<ElementOrder::RowMajor>() && !to.is<ElementOrder::RowMajor>();
    if (rng.coin()) shape.push_back(panels ? 1 : rng.uniform_inclusive<std::uint32_t>(1, 2));
    // Lengths up to 40 are mostly no multiple of 16, so packed shards carry padding: an uncut axis
    // of 40 is stored as 48.
    shape.push_back(rng.uniform_inclusive<std::uint32_t>(1, 40));
    shape.push_back(rng.uniform_inclusive<std::uint32_t>(1, 40));
    expect_copy_preserves_coordinates(CopyCase{
        fmt::format("retile round {}: {} to {}", round, zel_platform::debug_string(from),
                    zel_platform::debug_string(to)),
        tiles, typed(shape, random_layout(rng, shape, from, tiles)),
        typed(shape, random_layout(rng, shape, to, tiles)),
        rng.uniform_inclusive<std::uint16_t>(0, tiles - 1),
        rng.uniform_inclusive<std::uint16_t>(0, tiles - 1), CoordinateMapping{}, rng.coin(),
        [](std::span<const std::uint32_t> at) { return std::vector<std::uint32_t>(at.begin(), at.end()); }});
  }
}

// A copy that may reuse local storage reads a source shard in place only where the destination's rows lie
// in one run of its bytes: rows 0 to 16 of a 24-row AMP `Left` shard of two column groups are two runs,
// which no kernel could read as its operand, so they are copied; in row-major order they are one run.
TEST(CopiesPreserveCoordinates, InPlaceReuseOnlyOfOneRunOfBytes) {
  struct Case {
    const char* name;
    ElementOrder order;
    bool reused;  // the first destination shard reads the source in place
  };
  // The 48 rows are cut into 24 + 24 at the source and 16 + 16 + 16 at the destination, so the
  // first destination shard lies wholly inside the first source shard while the second straddles
  // both.
  const Case cases[] = {{"AMP left", amp(AmpOrder::Left), false}, {"row-major", row_major(), true}};
  for (const Case& c : cases) {
    const CopyCase copy{
        c.name,
        3,
        typed({48, 32}, grid(2, 1, 1, c.order)),
        typed({48, 32}, grid(3, 1, 1, c.order)),
        0,
        0,
        CoordinateMapping{},
        true,
        [](std::span<const std::uint32_t> at) { return std::vector<std::uint32_t>(at.begin(), at.end()); }};
    // The contents must be right whether or not storage is reused, so this check alone cannot tell
    // the two apart; the preparation is repeated below on a builder the test can inspect.
    expect_copy_preserves_coordinates(copy);

    MidProgram program = program_of(3, {value(0, copy.source), value(1, copy.destination)});
    TileGraphBuilder builder = *TileGraphBuilder::create(program);
    const MidOperation operation = operation_of(
        MidOperationKind{MidOperationKind::Primitive{Primitive{Primitive::Copy{copy.mapping, true}}}}, {0},
        {1});
    conversion::MaterializationBatch batch;
    std::vector<BlockOperation> operations;
    // Preparation alone decides on reuse and records it in the builder, so nothing needs to be
    // materialised or run here.
    ASSERT_THAT(builder.prepare_copy_tensor(operation, copy.mapping, true, batch, operations), IsOk());
    const BlockValueId first = builder.value_shards()[1].front();
    // A substitution filed under the destination shard means it is read through the source's
    // storage; a shard that is copied has no entry.
    EXPECT_EQ(builder.shard_substitutions.contains(first), c.reused) << c.name;
  }
}

}  // namespace
}  // namespace zel_codegen::low::expand
