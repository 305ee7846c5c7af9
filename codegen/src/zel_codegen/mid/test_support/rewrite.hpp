// Hand-built resolved programs for the tests of the post-selection rewrites (test code only).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zel_codegen/mid/implementation/test_support.hpp"

namespace zel_codegen::mid::test_support {

using namespace implementation::test_support;
using operator_::TileKernelSpec;
using primitive::CoordinateMapping;
using primitive::OperandWindow;
using primitive::Primitive;

// A program under construction: values get consecutive ids and origins, each its own storage group.
struct ProgramBuilder {
  MidProgram program;

  explicit ProgramBuilder(std::uint16_t tiles) { program.tile_count = tiles; }

  MidValueId value(TensorType type, std::uint16_t tile_offset = 0) {
    const MidValueId id(static_cast<std::uint32_t>(program.values.size()));
    program.values.push_back(MidValue{id, tile_offset, std::move(type), graph::ValueId(id.value), id});
    return id;
  }
  MidValueId input(graph::GraphInputKind kind, TensorType type) {
    const MidValueId id = value(std::move(type));
    program.inputs.push_back(MidInput{"input" + std::to_string(id.value), kind, id});
    return id;
  }
  MidValueId host(TensorType type) { return input(graph::GraphInputKind::Host, std::move(type)); }

  MidOperation& primitive(std::vector<MidValueId> inputs, MidValueId result, Primitive primitive) {
    program.operations.push_back(
        MidOperation::from_primitive(std::nullopt, std::move(inputs), result, std::move(primitive)));
    return program.operations.back();
  }
  // A pointwise compute reading every operand whole; `reuse` is appended as the in-place input.
  MidOperation& compute(TileKernelSpec kernel, std::vector<MidValueId> inputs, MidValueId result,
                        std::optional<MidValueId> reuse = std::nullopt) {
    std::vector<OperandWindow> windows(inputs.size());
    std::optional<std::size_t> reuse_input;
    if (reuse) {
      reuse_input = inputs.size();
      inputs.push_back(*reuse);
    }
    return primitive(
        std::move(inputs), result,
        Primitive{Primitive::Compute{std::move(kernel), std::move(windows), std::nullopt, reuse_input}});
  }
  MidOperation& copy(MidValueId from, MidValueId to, CoordinateMapping mapping = {}) {
    return primitive({from}, to, Primitive{Primitive::Copy{std::move(mapping), false}});
  }
  MidOperation& sum(MidValueId from, MidValueId to) {
    return primitive({from}, to, Primitive{Primitive::Sum{0, operator_::ReductionStaging{}}});
  }
};

inline TileKernelSpec kernel_add() {
  return TileKernelSpec{TileKernelSpec::Add{}};
}
inline TileKernelSpec kernel_gelu() {
  return TileKernelSpec{TileKernelSpec::Gelu{}};
}
inline TileKernelSpec kernel_layer_norm() {
  return TileKernelSpec{TileKernelSpec::LayerNorm{}};
}

// The six values of the overlap and disjoint-source programs: [1, 16, 16] in `TransposedLeft` order on 4
// tiles.
inline TensorType reduced() {
  return tensor({1, 16, 16}, 4, {cut(end(2), 4)}, ElementOrder::amp(layout::AmpOrder::TransposedLeft));
}
inline ProgramBuilder six_values(std::uint16_t tiles = 16) {
  ProgramBuilder builder(tiles);
  for (int k = 0; k < 6; ++k) builder.value(reduced());
  return builder;
}
// sum 4→0, copy 4→5, sum 5→1, copy 0→2, copy 1→3: two sums the overlap rewrite can gather.
inline ProgramBuilder delayed_sums(std::uint16_t tiles = 16) {
  ProgramBuilder builder = six_values(tiles);
  const auto v = [](std::uint32_t id) { return MidValueId(id); };
  builder.sum(v(4), v(0));
  builder.copy(v(4), v(5));
  builder.sum(v(5), v(1));
  builder.copy(v(0), v(2));
  builder.copy(v(1), v(3));
  return builder;
}

// The tile offset of every value, in id order.
inline std::vector<std::uint16_t> offsets(const MidProgram& program) {
  std::vector<std::uint16_t> result;
  for (const MidValue& value : program.values) result.push_back(value.tile_offset);
  return result;
}

// Every input of every top-level operation is a program input or the result of an earlier operation.
inline std::vector<MidValueId> unproduced_reads(const MidProgram& program) {
  std::set<MidValueId> available;
  for (const MidInput& input : program.inputs) available.insert(input.value);
  std::vector<MidValueId> missing;
  for (const MidOperation& operation : program.operations) {
    for (MidValueId id : operation.inputs) {
      if (!available.contains(id)) missing.push_back(id);
    }
    available.insert(operation.results.begin(), operation.results.end());
  }
  return missing;
}

}  // namespace zel_codegen::mid::test_support
