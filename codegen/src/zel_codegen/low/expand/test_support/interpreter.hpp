// A model of tile memory for tests: executes the operation list of a tile-graph builder on byte images, one
// image per storage root (aliases share their root's image), so that tests can compare what the operations
// leave in every destination with what the copies and sums should produce (test code only).
//
// Executed: local copies (contiguous and strided), exchange phases (each transfer's spans paired in its span
// order), `FillZero`, `Rearrange` (element by element, output padding zeroed), `Cast` between F16 and F32 on
// exactly representable values, `ReductionSum` and `Add`. Anything else is reported as a failure.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "zel_codegen/low/expand/mod.hpp"

namespace zel_codegen::low::expand::test_support {

// Every byte that nothing has written.
inline constexpr std::uint8_t kPoison = 0xFF;

// An element's bytes as a little-endian integer (1, 2 or 4 bytes by precision).
using ElementCode = std::uint32_t;

// The code of a value's element at `coordinates` (tensor coordinates).
using ElementFunction = std::function<ElementCode(std::span<const std::uint32_t> coordinates)>;

// The F16 code of a small integer (exact) and back, for sums.
[[nodiscard]] std::uint16_t f16_of(double value);
[[nodiscard]] double f16_value(std::uint16_t code);

class Interpreter {
 public:
  // The images of the builder's shards; an image is made (all poison) when first touched.
  explicit Interpreter(const TileGraphBuilder& builder) : builder_(builder) {}

  // Writes every logical element of `shard` from `element` and zeroes the rest of its storage.
  void load(graph::BlockValueId shard, const ElementFunction& element);

  // Executes `operations` in order; the first operation that cannot be executed is the error.
  [[nodiscard]] std::expected<void, std::string> run(std::span<const graph::BlockOperation> operations);

  // The element of `shard` at tensor `coordinates`, read through the shard's substitute when it has one.
  [[nodiscard]] std::expected<ElementCode, std::string> element(graph::BlockValueId shard,
                                                                std::span<const std::uint32_t> coordinates);
  // Whether any byte of the shard's storage still holds poison (through its substitute when it has one:
  // then only the substitute view's bytes count).
  [[nodiscard]] std::expected<bool, std::string> poisoned(graph::BlockValueId shard);

  // The image of a shard's storage root.
  [[nodiscard]] std::vector<std::uint8_t>& image(graph::BlockValueId shard);

 private:
  std::expected<void, std::string> copy(const graph::LocalCopy& copy);
  std::expected<void, std::string> exchange(const graph::ExchangePhase& phase);
  std::expected<void, std::string> compute(graph::KernelRunRef run);
  // The byte offset of the element at tensor `coordinates` in `shard`'s storage.
  std::expected<std::uint32_t, std::string> offset(const graph::BlockValue& shard,
                                                   std::span<const std::uint32_t> coordinates) const;
  std::expected<ElementCode, std::string> read(graph::BlockValueId shard, std::span<const std::uint32_t> at);
  std::expected<void, std::string> write(graph::BlockValueId shard, std::span<const std::uint32_t> at,
                                         ElementCode code);
  std::expected<void, std::string> zero_view(graph::ShardViewRef view);

  const TileGraphBuilder& builder_;
  std::map<graph::BlockValueId, std::vector<std::uint8_t>> images_;
};

// Calls `visit(coordinates)` for every logical coordinate of `extents`, last axis fastest.
void for_each_coordinate(std::span<const mid::layout::ShardExtent> extents,
                         const std::function<void(std::span<const std::uint32_t>)>& visit);

}  // namespace zel_codegen::low::expand::test_support
