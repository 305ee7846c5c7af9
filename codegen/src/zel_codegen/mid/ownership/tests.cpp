// Self-checks of tile ownership: the rotation of reduced copy sources and of gathered sums on a small
// two-sum program (and where they must refuse), the runs of independent copies, and the rotation chooser
// scored without a per-tile load array against the full array over random load profiles.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/graph/view.hpp"
#include "zel_codegen/mid/copy.hpp"
#include "zel_codegen/mid/ownership.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::mid::ownership::tests {

// Each round draws a random load table and item list, then asks best_rotation for a rotation and
// compares it with a brute-force search that rebuilds every tile's load for every rotation. Both
// must agree on the rotation itself, not just on its score, so ties have to break the same way.
ZEL_CHECK(mid::ownership::tests, rotations_match_full_load_array_scoring) {
  zel_platform::CheckRng rng(0x74696c6573);  // "tiles"
  for (int round = 0; round < 1000; ++round) {
    const auto tiles = rng.uniform_inclusive<std::size_t>(1, 64);
    std::vector<std::uint64_t> base(tiles);
    for (std::uint64_t& load : base) load = rng.uniform_inclusive<std::uint64_t>(0, 4095);
    // There are never more items than tiles, so at a given rotation each item lands on its own
    // tile. The list may be empty: then every rotation scores the largest base load and rotation 0
    // is expected.
    std::vector<std::uint64_t> items(rng.uniform_inclusive<std::size_t>(0, tiles));
    for (std::uint64_t& load : items) load = rng.uniform_inclusive<std::uint64_t>(0, 4095);

    const std::uint16_t chosen = best_rotation(base, items);

    std::uint64_t best_score = UINT64_MAX;
    std::uint16_t reference = 0;
    for (std::size_t rotation = 0; rotation < tiles; ++rotation) {
      std::vector<std::uint64_t> loads = base;
      for (std::size_t j = 0; j < items.size(); ++j) {
        std::uint64_t& load = loads[(j + rotation) % tiles];
        // Cannot clamp here, since a tile holds at most 4095 + 4095 = 8190.
        load = zel_platform::saturating_add(load, items[j]);
      }
      const std::uint64_t score = *std::ranges::max_element(loads);
      // Strictly smaller, so the lowest of several equally good rotations is the reference.
      if (score < best_score) {
        best_score = score;
        reference = static_cast<std::uint16_t>(rotation);
      }
    }
    ZEL_ASSERT_EQ(chosen, reference);
  }
}

namespace {

using graph::TensorShape;
using primitive::CoordinateMapping;
using primitive::Primitive;

// Without a source the operation belongs to no graph operation; two such copies still count as
// having the same source in the checks below.
MidOperation primitive_operation(std::uint32_t input, std::uint32_t result, Primitive primitive,
                                 std::optional<graph::OperationId> source = std::nullopt) {
  return MidOperation::from_primitive(source, {MidValueId(input)}, MidValueId(result), std::move(primitive));
}
MidOperation sum(std::uint32_t input, std::uint32_t result) {
  return primitive_operation(
      input, result,
      Primitive{Primitive::Sum{0, operator_::ReductionStaging{operator_::ReductionStaging::Complete{}}}});
}
MidOperation copy(std::uint32_t input, std::uint32_t result,
                  std::optional<graph::OperationId> source = std::nullopt) {
  return primitive_operation(
      input, result,
      Primitive{Primitive::Copy{CoordinateMapping{{}, graph::view::AxisFactorView(2, 0, 1)}, false}}, source);
}

// Two parallel-reduction sums (4→0, 5→1) feeding two reshaping copies (0→2, 1→3); every value [1, 16, 16]
// in `TransposedLeft` order on 4 of the program's 16 tiles.
MidProgram two_sums() {
  using namespace layout;
  MidProgram program;
  program.tile_count = 16;
  const Layout reduced{
      ElementOrder::amp(AmpOrder::TransposedLeft),
      TensorTiling{4, 1, {AxisTiling::simple({.axis = TensorAxis::from_end(2), .partitions = 4})}},
      MemoryClass::Zel21Standard};
  const TensorType type{TensorShape{1, 16, 16}, TensorFormat{Precision{Precision::F16{}}, reduced}};
  // Ids equal table positions, and each value starts at tile 0 as the only member of its storage
  // group. All six therefore overlap on tiles 0 to 3 until something rotates them.
  for (std::uint32_t k = 0; k < 6; ++k) {
    program.values.push_back(MidValue{MidValueId(k), 0, type, graph::ValueId(k), MidValueId(k)});
  }
  program.operations = {sum(4, 0), sum(5, 1), copy(0, 2), copy(1, 3)};
  return program;
}

std::vector<MidValueId> results_of(const MidOperation& operation) {
  return operation.results;
}

}  // namespace

ZEL_CHECK(mid::ownership::tests, independent_copy_roots_rotate_without_moving_partials_or_shared_results) {
  using zel_platform::check::unwrap;
  // Storage group of each value, indexed by value id; here no two values share storage.
  const std::vector<std::uint32_t> identities{0, 1, 2, 3, 4, 5};
  MidProgram a = two_sums();

  // subspan(2) skips the two sums, because the prefix is counted from the first copy.
  ZEL_ASSERT_EQ(copy::independent_copy_prefix(std::span(a.operations).subspan(2), true, identities),
                std::size_t{2});
  // Source 0 keeps tiles 0 to 3 and source 1 moves to 4 to 7. The partials 4 and 5 and the copy
  // results 2 and 3 must stay where they are.
  const MidProgram rotated = unwrap(with_disjoint_copy_sources(a, true));
  std::vector<std::uint16_t> offsets;
  for (const MidValue& value : rotated.values) offsets.push_back(value.tile_offset);
  ZEL_ASSERT_EQ(offsets, (std::vector<std::uint16_t>{0, 4, 0, 0, 0, 0}));
  // The rewrite works on its own copy, so the program passed in keeps its offsets.
  for (const MidValue& value : a.values) ZEL_ASSERT_EQ(value.tile_offset, std::uint16_t{0});

  MidProgram delayed = a;
  // The order is now sum 4→0, copy 4→5, sum 5→1. The copy writes what the second sum reads, so the
  // sums can only meet if the first one moves down past the copy; both merely read value 4, which
  // allows that.
  delayed.operations.insert(delayed.operations.begin() + 1, copy(4, 5));
  const MidProgram overlapped = unwrap(with_overlapped_reductions(delayed, 2));
  ZEL_ASSERT_EQ(results_of(overlapped.operations[0]), std::vector<MidValueId>{MidValueId(5)});
  ZEL_ASSERT_EQ(results_of(overlapped.operations[1]), std::vector<MidValueId>{MidValueId(0)});
  ZEL_ASSERT_EQ(results_of(overlapped.operations[2]), std::vector<MidValueId>{MidValueId(1)});
  ZEL_ASSERT_EQ(overlapped.values[1].tile_offset, std::uint16_t{4});
  // A depth of 1 leaves no second sum to gather with the first.
  ZEL_ASSERT(!with_overlapped_reductions(delayed, 1).has_value());

  // Only the kind changes: the operation still reads 4 and writes 5, but it is now a compute,
  // which a sum must not pass here.
  delayed.operations[1].kind = MidOperationKind{MidOperationKind::Primitive{Primitive{Primitive::Compute{
      operator_::TileKernelSpec{operator_::TileKernelSpec::Gelu{}}, {}, std::nullopt, std::size_t{0}}}}};
  ZEL_ASSERT(!with_overlapped_reductions(delayed, 2).has_value(), "no overlap expected");
  // This copy overwrites value 4. Moving the first sum behind it would make the sum read the new
  // contents.
  delayed.operations[1] = copy(5, 4);
  ZEL_ASSERT(!with_overlapped_reductions(delayed, 2).has_value(), "no overlap expected");

  // An output has to stay on its tiles, so source 1 cannot move.
  a.outputs = {MidValueId(1)};
  ZEL_ASSERT(!with_disjoint_copy_sources(a, true).has_value(), "no rotation expected");
  a.outputs.clear();
  // Value 1 is no longer an output itself, but it now shares storage with output 3, which pins it
  // just the same.
  a.values[3].storage_group = MidValueId(1);
  a.outputs = {MidValueId(3)};
  ZEL_ASSERT(!with_disjoint_copy_sources(a, true).has_value(), "no rotation expected");
  a.outputs.clear();
  a.values[3].storage_group = MidValueId(3);
  // Storage is back to normal; this time source 1 has a second reader, which also rules out the
  // rotation.
  a.operations.push_back(copy(1, 2));
  ZEL_ASSERT(!with_disjoint_copy_sources(a, true).has_value(), "no rotation expected");

  // The second copy reads the result of the first, so the run ends after one copy.
  const std::vector<MidOperation> chained{copy(0, 2), copy(2, 3)};
  ZEL_ASSERT_EQ(copy::independent_copy_prefix(chained, false, identities), std::size_t{1});

  // The graph exists only to supply a real operation id for the copy p.
  graph::ComputeGraph graph;
  const graph::ValueId x = unwrap(graph.input("x", graph::GraphInputKind::Host, TensorShape{16}));
  (void)unwrap(graph.inferred_result(graph::OperationKind{graph::OperationKind::Gelu{}}, x));
  const MidOperation p = copy(1, 3, graph.operations().front().id);
  const std::vector<MidOperation> mixed{copy(0, 2), p};
  // The first copy has no source and p has one: the run stops at one copy when sources must match
  // and covers both when they need not.
  ZEL_ASSERT_EQ(copy::independent_copy_prefix(mixed, true, identities), std::size_t{1});
  ZEL_ASSERT_EQ(copy::independent_copy_prefix(mixed, false, identities), std::size_t{2});
  // Value 1 now lies in group 2, which the first copy writes and the second reads.
  ZEL_ASSERT_EQ(copy::independent_copy_prefix(mixed, false, std::vector<std::uint32_t>{0, 2, 2, 3, 4, 5}),
                std::size_t{1});
  // The reverse conflict: value 3 lies in group 0, so the second copy would overwrite what the
  // first one reads.
  ZEL_ASSERT_EQ(copy::independent_copy_prefix(mixed, false, std::vector<std::uint32_t>{0, 1, 2, 0, 4, 5}),
                std::size_t{1});

  // Drops the extra reader added above, leaving the two sums and two copies, so the differing
  // source of p is the only obstacle left.
  a.operations.erase(a.operations.begin() + 4, a.operations.end());
  a.operations[3] = p;
  ZEL_ASSERT(!with_disjoint_copy_sources(a, true).has_value(), "no rotation expected");
  ZEL_ASSERT(with_disjoint_copy_sources(a, false).has_value());
}

}  // namespace zel_codegen::mid::ownership::tests
