// Self-checks of copy composition: composed mappings place every element as the two copies did, and chains of
// copies fold except where a precision change, a live value, a broadcast or padding must stay.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zel_codegen/graph/view.hpp"
#include "zel_codegen/mid/copy.hpp"
#include "zel_codegen/mid/primitive.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::mid::copy::tests {

using graph::TensorShape;
using graph::view::AxisFactorView;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Precision;
using layout::TensorFormat;
using layout::TensorTiling;
using layout::TensorType;
using primitive::CoordinateMapping;
using primitive::Primitive;
using zel_platform::CheckRng;

namespace {

// A value's id is also its index in `values`, so a test can change a value in place before it
// calls compose.
struct Chain {
  std::vector<MidValue> values;
  std::vector<MidOperation> operations;
};

// Copies 0→1, 1→2, 2→3 of [4, 16] half-precision values on one tile.
Chain chain() {
  Chain result;
  for (std::uint32_t i = 0; i < 4; ++i) {
    const Layout layout{ElementOrder{ElementOrder::RowMajor{}}, TensorTiling{1, 1, {}},
                        MemoryClass::Zel21Standard};
    result.values.push_back(MidValue{
        MidValueId{i}, 0, TensorType{TensorShape{4, 16}, TensorFormat{Precision{Precision::F16{}}, layout}},
        graph::ValueId{0}, MidValueId{i}});
  }
  // Starting at 1 makes each copy read value i - 1 and write value i: three copies over four
  // values, with no producer for value 0.
  for (std::uint32_t i = 1; i < 4; ++i) {
    result.operations.push_back(MidOperation{
        std::nullopt,
        {MidValueId{i - 1}},
        {MidValueId{i}},
        MidOperationKind{MidOperationKind::Primitive{Primitive{Primitive::Copy{CoordinateMapping{}, true}}}},
        0,
        0});
  }
  return result;
}

void set_precision(MidValue& value, Precision precision) {
  value.tensor_type.format.precision = precision;
}

// The source coordinate that a destination coordinate reads through `mapping`; `source` is the shape the
// mapping's view reads.
std::vector<std::uint32_t> apply(const CoordinateMapping& mapping, const TensorShape& source,
                                 std::vector<std::uint32_t> coordinate) {
  // An empty offset list counts as zero offsets and leaves the coordinate as it is.
  for (std::size_t axis = 0; axis < std::min(coordinate.size(), mapping.offsets.size()); ++axis) {
    coordinate[axis] += mapping.offsets[axis];
  }
  if (mapping.view) {
    const auto split = static_cast<std::size_t>(mapping.view->split_axis);
    const auto merge = static_cast<std::size_t>(mapping.view->merge_axis);
    const std::uint32_t factor = mapping.view->factor;
    // The split axis must be updated first, because it needs the merge coordinate before the
    // division below. With source [1, 2, 12] and a factor 3 view splitting axis 2 into axis 0,
    // coordinate [2, 1, 3] reads column 3 + (2 % 3) * (12 / 3) = 11 and index 2 / 3 = 0 on axis 0,
    // so [0, 1, 11].
    coordinate[split] += (coordinate[merge] % factor) * (source[split] / factor);
    coordinate[merge] /= factor;
  }
  return coordinate;
}

// A random window of a three-axis shape, optionally through a factor-2 view; none when the view does not
// apply.
std::optional<std::pair<CoordinateMapping, TensorShape>> random_mapping(CheckRng& rng,
                                                                        const TensorShape& shape) {
  const auto split = rng.uniform_inclusive<std::uint64_t>(0, 2);
  const auto step = rng.uniform_inclusive<std::uint64_t>(1, 2);
  // A step of 1 or 2 modulo 3 keeps the merge axis apart from the split axis: split 2 with step 2
  // gives merge 1.
  const std::uint64_t merge = (split + step) % 3;
  std::optional<AxisFactorView> view;
  TensorShape viewed = shape;
  if (rng.coin()) {
    view = AxisFactorView{split, merge, 2, false};
    const auto output = view->output_shape(shape);
    if (!output) return std::nullopt;
    viewed = *output;
  }
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> window;
  for (std::uint32_t extent : viewed.dims) {
    // The offset is 0 or 1 and cannot pass the extent, so the window size below cannot wrap.
    const std::uint32_t offset = rng.uniform_inclusive<std::uint32_t>(0, std::min<std::uint32_t>(extent, 1));
    offsets.push_back(offset);
    window.push_back(extent - offset);
  }
  return std::pair{CoordinateMapping{std::move(offsets), view}, TensorShape{std::move(window)}};
}

}  // namespace

ZEL_CHECK(mid::copy::tests, composed_windows_and_factor_views_preserve_coordinates) {
  CheckRng rng(0x636f6d706f7365);
  std::array<std::uint64_t, 4> counters{};
  const TensorShape source{12, 12, 12};
  for (int number = 0; number < 4000; ++number) {
    const auto first = random_mapping(rng, source);
    if (!first) continue;
    const auto second = random_mapping(rng, first->second);
    if (!second) continue;
    const auto& [first_mapping, intermediate] = *first;
    const auto& [second_mapping, output] = *second;
    const auto composed = first_mapping.compose(second_mapping, source, intermediate, output);
    if (!composed) continue;
    // The index tells which mappings have a view: 0 neither, 1 the second, 2 the first, 3 both.
    ++counters[2 * (first_mapping.view ? 1 : 0) + (second_mapping.view ? 1 : 0)];
    for (int sample = 0; sample < 10; ++sample) {
      std::vector<std::uint32_t> y;
      for (std::uint32_t extent : output.dims) y.push_back(rng.uniform<std::uint32_t>(0, extent));
      // Coordinates are traced from output back to source, so the second mapping is applied first.
      // With plain offsets of 1 in both, output 3 becomes 4 and then 5, which the composed mapping
      // must reach in one step.
      const auto chained = apply(first_mapping, source, apply(second_mapping, intermediate, y));
      const auto direct = apply(*composed, source, y);
      ZEL_ASSERT_EQ(chained, direct);
    }
  }
  // Pairs that compose declines are skipped above, so this makes sure that each of the four
  // combinations was really compared.
  for (std::uint64_t counter : counters) {
    ZEL_ASSERT(counter >= 1, "{}", zel_platform::debug_string(counters));
  }
}

ZEL_CHECK(mid::copy::tests, composition_keeps_required_precision_changes_and_cropped_zeros) {
  Chain fixture = chain();
  // Copy 0→1 now goes from F32 to F16 and must survive, while 1→2 and 2→3 fold into one copy that
  // still reads value 1.
  set_precision(fixture.values[0], Precision{Precision::F32{}});
  const std::array outputs{MidValueId{3}};
  compose(fixture.operations, fixture.values, outputs);
  ZEL_ASSERT_EQ(fixture.operations.size(), std::size_t{2});
  ZEL_ASSERT_EQ(fixture.operations[1].inputs, std::vector{MidValueId{1}});

  const CoordinateMapping view{{}, AxisFactorView{2, 0, 3, false}};
  const CoordinateMapping identity{};
  const TensorShape source{1, 2, 12};
  const TensorShape full{3, 2, 4};
  const TensorShape cropped{3, 2, 2};
  const TensorShape padded{3, 2, 8};
  ZEL_ASSERT_EQ(view.compose(identity, source, full, padded), std::optional{view});
  // The crop keeps columns 0 and 1 of the view's four, so output columns 2 and 3 must be padding.
  // The view alone would fill them with source data, hence no composed mapping; with the full
  // intermediate above, padding starts only where the view ends.
  ZEL_ASSERT_EQ(view.compose(identity, source, cropped, padded), std::optional<CoordinateMapping>{});
}

ZEL_CHECK(mid::copy::tests, composition_preserves_shared_results_broadcast_staging_and_padding) {
  struct Case {
    const char* name;
    void (*prepare)(Chain&);
    std::vector<MidValueId> outputs;
  };
  const std::array cases{
      Case{"shared result", [](Chain&) {}, {MidValueId{1}, MidValueId{3}}},
      Case{"broadcast staging",
           [](Chain& fixture) {
             // The higher tiling counts make value 1 the less replicated staging value of a
             // broadcast, so the copy that fills it stays.
             for (std::size_t i : {2, 3})
               fixture.values[i].tensor_type.format.layout.tiling = TensorTiling{2, 2, {}};
           },
           {MidValueId{3}}},
      Case{"padding",
           [](Chain& fixture) {
             // Copy 0→1 now widens 16 columns to 20 and stays; the copies after it have equal
             // shapes and fold.
             for (std::size_t i : {1, 2, 3}) fixture.values[i].tensor_type.shape = TensorShape{4, 20};
           },
           {MidValueId{3}}},
  };
  for (const Case& c : cases) {
    Chain fixture = chain();
    c.prepare(fixture);
    compose(fixture.operations, fixture.values, c.outputs);
    ZEL_ASSERT(fixture.operations.size() == 2, "{}: {} operations", c.name, fixture.operations.size());
    ZEL_ASSERT(fixture.operations[1].inputs == std::vector{MidValueId{1}}, "{}", c.name);
  }
}

ZEL_CHECK(mid::copy::tests, copy_chains_drop_temporaries_and_intermediate_rounding) {
  Chain fixture = chain();
  for (MidValue& value : fixture.values) set_precision(value, Precision{Precision::F32{}});
  // The rounding to F16 lies between F32 ends, so the chain may skip it and become a single copy
  // 0→3.
  set_precision(fixture.values[1], Precision{Precision::F16{}});
  const std::array outputs{MidValueId{3}};
  compose(fixture.operations, fixture.values, outputs);
  ZEL_ASSERT_EQ(fixture.operations.size(), std::size_t{1});
  ZEL_ASSERT_EQ(fixture.operations[0].inputs, std::vector{MidValueId{0}});
  ZEL_ASSERT_EQ(fixture.operations[0].results, std::vector{MidValueId{3}});

  const std::vector<MidOperation> once = fixture.operations;
  compose(fixture.operations, fixture.values, outputs);
  ZEL_ASSERT_EQ(fixture.operations, once);
}

}  // namespace zel_codegen::mid::copy::tests
