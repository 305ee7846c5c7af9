/*
 * Prices layout changes and casts for the target, and builds the keys under which the memoising
 * model caches implementations and rearrangement prices. Prices come from the traffic between two
 * layouts or from the largest shard, with saturating arithmetic throughout. An implementation key
 * is serialised into one byte buffer and then hashed, and a cache entry copies those bytes; a
 * rearrangement key view only refers to its fields and hashes them at construction. Equal keys
 * must yield equal hashes, since the comparisons reject on the hash first.
 */
#include "zel_codegen/estimate/cycles/cost_model.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "zel_codegen/estimate/cycles.hpp"
#include "zel_codegen/estimate/primitive.hpp"
#include "zel_codegen/estimate/tensor.hpp"
#include "zel_codegen/estimate/traffic.hpp"
#include "zel_codegen/mid/resolved.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::estimate::cycles {

using zel_codegen::mid::MidProgram;
using zel_codegen::mid::layout::Layout;
using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::ConversionStrategy;
using zel_codegen::mid::operator_::OperatorPlan;
namespace {

using std::uint64_t;
using ::zel_codegen::mid::layout::AmpOrder;
using ::zel_codegen::mid::layout::ElementOrder;
using zel_platform::div_ceil;
using zel_platform::saturating_add;
using zel_platform::saturating_mul;

bool is_row_major(const Layout& layout) {
  return layout.order.is<ElementOrder::RowMajor>();
}

}  // namespace

RearrangementCost Zel21CostModel::rearrangement_cost(const graph::TensorShape& shape,
                                                     const Precision& precision, ConversionStrategy strategy,
                                                     const Layout& from, const Layout& to) const {
  constexpr RearrangementCost unpriceable{zel_platform::UNPRICEABLE_CYCLES, zel_platform::UNPRICEABLE_CYCLES};
  // A staged transform goes through a logical row-major form on one side.
  if (strategy == ConversionStrategy::StageLogicalThenTransform && !is_row_major(from) && !is_row_major(to)) {
    return unpriceable;
  }
  // No traffic means that the layouts do not resolve, which is answered with the unpriceable cost
  // instead of an error.
  const auto traffic = traffic::conversion_traffic(shape, precision, from, to);
  if (!traffic) return unpriceable;
  const uint64_t exchange = exchange_endpoint_cycles(traffic->exchange, 1);
  uint64_t local = 0;
  if (strategy == ConversionStrategy::DirectRetile) {
    // A direct retile pays only for the bytes that stay local, 8 per cycle, plus 288 cycles per
    // local intersection: 1000 bytes in 2 pieces cost 125 + 576 = 701.
    local = saturating_add(div_ceil<uint64_t>(traffic->maximum_local_bytes, 8),
                           saturating_mul<uint64_t>(288, traffic->maximum_local_intersections));
  } else {
    // Other strategies pay for twice the destination bytes and for the full intersection count,
    // not just the local one: 1000 bytes in 2 pieces cost 250 + 576 = 826.
    local =
        saturating_add(div_ceil<uint64_t>(saturating_mul<uint64_t>(2, traffic->maximum_destination_bytes), 8),
                       saturating_mul<uint64_t>(288, traffic->maximum_intersections));
  }
  return RearrangementCost{saturating_add(local, exchange), exchange};
}

uint64_t Zel21CostModel::cast_cycles(const TensorType& tensor_type, const Precision& target) const {
  const Precision& precision = tensor_type.format.precision;
  const auto largest =
      ::zel_codegen::mid::resolved::largest_shard(tensor_type.format.layout, tensor_type.shape);
  // Without a resolvable shard the byte count becomes the 64-bit maximum, so the cast gets an
  // enormous element count rather than a free price.
  const uint64_t shard_bytes = largest ? saturating_mul<uint64_t>(largest->elements, precision.element_size())
                                       : std::numeric_limits<uint64_t>::max();
  const uint64_t elements = div_ceil<uint64_t>(shard_bytes, precision.element_size());
  uint64_t width = elements;
  // A linear shard has no usable last extent, so its whole element count stands as the width. The
  // clamp below keeps the division in the Left case away from zero.
  if (largest && !largest->linear && !largest->extents.empty()) width = largest->extents.back();
  width = std::max<uint64_t>(width, 1);

  uint64_t row_width = 0;
  const ElementOrder& order = tensor_type.format.layout.order;
  if (const auto* block = order.get_if<ElementOrder::BlockMajor>()) {
    row_width = block->order.column_block();
  } else if (const auto* amp = order.get_if<ElementOrder::Amp>()) {
    switch (amp->order) {
      case AmpOrder::Left:
        // Dividing by the last extent leaves the product of the others: a shard of 2 × 3 × 4 has
        // 24 elements and a row width of 6.
        row_width = elements / width;
        break;
      case AmpOrder::TransposedLeft:
        row_width = width;
        break;
      case AmpOrder::TransposedRight:
        row_width = 16;
        break;
      case AmpOrder::Output:
      case AmpOrder::TransposedOutput:
        row_width = 0;
        break;
    }
  }
  return primitive::cast_cycles(precision, target, elements, row_width);
}

namespace detail {

// Appends to the key's buffer, growing it into a heap block twice as large when a word might not fit. Keeps
// its own cursor (the key learns its size at the end): byte stores may alias anything, and would otherwise
// make every word reload the key's fields.
class ImplementationKeyBytes::Writer {
 public:
  explicit Writer(ImplementationKeyBytes& key) noexcept
      : key_(key), cursor_(key.data_ + key.size_), limit_(key.data_ + key.capacity_) {}

  void write_u64(std::uint64_t value) {
    // Room for the longest word is secured once, so the loop below needs no bounds test. The
    // buffer may therefore grow although a short value would still have fitted.
    if (static_cast<std::size_t>(limit_ - cursor_) < kMaxWordBytes) [[unlikely]]
      grow(kMaxWordBytes);
    std::byte* out = cursor_;
    // Low groups go first, and the cast to a byte drops the bits above the eighth. The value 300
    // becomes 0xAC, 0x02.
    while (value >= 0x80) {
      *out++ = static_cast<std::byte>(value | 0x80);
      value >>= 7;
    }
    *out++ = static_cast<std::byte>(value);
    cursor_ = out;
  }
  void write_bytes(const void* data, std::size_t size) {
    // An empty range may come with a null pointer, which memcpy must not be given even for size
    // zero.
    if (size == 0) return;
    if (static_cast<std::size_t>(limit_ - cursor_) < size) grow(size);
    std::memcpy(cursor_, data, size);
    cursor_ += size;
  }
  // Until this runs the key still reports its old size, so it must follow the last write and
  // precede any use of the bytes.
  void finish() noexcept { key_.size_ = static_cast<std::size_t>(cursor_ - key_.data_); }

 private:
  // A 64-bit value in seven-bit groups.
  static constexpr std::size_t kMaxWordBytes = 10;

  void grow(std::size_t extra) {
    // The length comes from the cursor, because the key's own size is stale while writing.
    const auto size = static_cast<std::size_t>(cursor_ - key_.data_);
    const std::optional<std::size_t> needed = zel_platform::checked_add(size, extra);
    ZEL_ENSURE(needed.has_value(), "an implementation key outgrows the address space");
    // Doubling keeps repeated growth cheap, and a larger request wins: 1000 bytes used of 1024
    // grow to 2048 for a 100-byte write, but to 6000 for a 5000-byte one.
    const std::size_t capacity =
        std::max(*needed, zel_platform::saturating_mul<std::size_t>(2, key_.capacity_));
    auto grown = std::make_unique_for_overwrite<std::byte[]>(capacity);
    // The copy must come before heap_ is replaced: after an earlier growth data_ points into the
    // old heap block, which the assignment frees.
    std::memcpy(grown.get(), key_.data_, size);
    key_.heap_ = std::move(grown);
    key_.data_ = key_.heap_.get();
    key_.capacity_ = capacity;
    // Both pointers still refer to the old buffer here and must be rebased before the next write.
    cursor_ = key_.data_ + size;
    limit_ = key_.data_ + capacity;
  }

  ImplementationKeyBytes& key_;
  std::byte* cursor_;
  std::byte* limit_;
};

ImplementationKeyBytes::ImplementationKeyBytes(const OperatorPlan& plan, std::span<const TensorType> inputs,
                                               const TensorType& output) {
  // Every field of the plan but the deferred output, in declaration order: a new field must be placed here.
  static_assert(OperatorPlan::zel_field_names.size() == 4);
  Writer writer(*this);
  zel_platform::hash_append(writer, plan.operator_);
  zel_platform::hash_append(writer, plan.dispatch);
  zel_platform::hash_append(writer, plan.requirements);
  zel_platform::hash_append(writer, inputs);
  zel_platform::hash_append(writer, output);
  writer.finish();
  // Hashing the finished bytes ties the hash to exactly what the equality compares, so equal keys
  // cannot differ in hash.
  zel_platform::FastHasher hasher;
  hasher.write_bytes(data_, size_);
  hash_ = static_cast<std::size_t>(hasher.finish());
}

// The entry takes its own copy of the bytes, as the key object and its buffer may be gone long
// before the entry is. The block is exactly as large as the key, without the builder's spare
// capacity.
ImplementationEntry::ImplementationEntry(const ImplementationKeyBytes& key_bytes,
                                         std::shared_ptr<const MidProgram> built)
    : key(std::make_unique_for_overwrite<std::byte[]>(key_bytes.bytes().size())),
      key_size(key_bytes.bytes().size()),
      hash(key_bytes.hash()),
      program(std::move(built)) {
  std::memcpy(key.get(), key_bytes.bytes().data(), key_size);
}

// The view stores references, so the arguments must outlive it. An owning key built from the same
// values reuses this hash, so every field that takes part in equality is fed in here in one fixed
// order.
RearrangementKeyView::RearrangementKeyView(const graph::TensorShape& shape, const Precision& precision,
                                           ConversionStrategy strategy, const Layout& from, const Layout& to)
    : shape(shape), precision(precision), strategy(strategy), from(from), to(to) {
  zel_platform::FastHasher hasher;
  zel_platform::hash_append(hasher, shape);
  zel_platform::hash_append(hasher, precision);
  zel_platform::hash_append(hasher, strategy);
  tensor::hash_layout(hasher, from);
  tensor::hash_layout(hasher, to);
  hash = static_cast<std::size_t>(hasher.finish());
}

bool RearrangementKeyEqual::operator()(const RearrangementKeyView& a,
                                       const RearrangementKeyView& b) const noexcept {
  // Comparing the hashes first rejects most different keys without walking their layouts. The
  // field comparisons remain necessary, since different keys can share a hash.
  return a.hash == b.hash && a.strategy == b.strategy && a.shape == b.shape && a.precision == b.precision &&
         a.from == b.from && a.to == b.to;
}

uint64_t scale_to_run(uint64_t total, std::uint16_t run_tiles, std::uint16_t from_tiles,
                      std::uint16_t to_tiles) noexcept {
  // Both layouts normally have tiles; two empty layouts are priced as if on one tile.
  const uint64_t divisor = std::max<uint64_t>({from_tiles, to_tiles, 1});
  // Adding divisor - 1 rounds up: a total of 100 on 3 run tiles with layouts of 8 and 4 tiles
  // gives (300 + 7) / 8 = 38. The product of a 64-bit and a 16-bit number needs up to 80 bits,
  // hence the wide type.
  const zel_platform::u128 scaled = (zel_platform::u128{total} * run_tiles + divisor - 1) / divisor;
  // The result can exceed 64 bits only when the run has more tiles than both layouts.
  return scaled > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(scaled);
}

}  // namespace detail
}  // namespace zel_codegen::estimate::cycles
