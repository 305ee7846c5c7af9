// Tile ownership rewrites of a planned program.
#include "zel_codegen/mid/ownership.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <vector>

#include "zel_codegen/mid/copy.hpp"
#include "zel_codegen/mid/resolved.hpp"
#include "zel_codegen/mid/rewrite_detail.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::mid::ownership {

using layout::LayoutError;
using zel_platform::checked_add;
using zel_platform::checked_mul;
using zel_platform::saturating_add;

// Moves values over the tiles of a planned program by changing tile offsets per storage group, so
// that values sharing storage stay together. For parameters, origins are collected, each group's
// shards are sized in bytes, and a rotation is chosen against the loads of the groups placed
// before it. The two variants instead build lookup tables of storage groups and reads from the
// given program, edit a copy of it, and return that copy or nothing. One variant also reorders
// operations, which is sound only because it first compares the storage groups they read and
// write.
std::uint16_t best_rotation(std::span<const std::uint64_t> base, std::span<const std::uint64_t> items) {
  const std::size_t tiles = base.size();
  if (tiles == 0 || items.empty()) return 0;
  ZEL_ENSURE(tiles <= std::size_t{UINT16_MAX} + 1, "rotation over more than 65536 tiles");
  // The largest base load bounds every score from below. With base {5, 0, 0} and items {3, 1},
  // rotation 0 scores 8, rotation 1 scores 5 and rotation 2 stops at 6, so the answer is 1.
  const std::uint64_t floor = *std::ranges::max_element(base);
  // Only a strictly lower score replaces this, so if every rotation saturates the result stays 0.
  std::uint64_t best_score = UINT64_MAX;
  std::size_t best = 0;
  for (std::size_t rotation = 0; rotation < tiles; ++rotation) {
    std::uint64_t score = floor;
    // Item j lands on tile (j + rotation) mod W; walk the tile index instead of dividing per item. A score
    // only grows along the items, and only a strictly lower one wins: a rotation stops as soon as it cannot.
    std::size_t tile = rotation;
    for (const std::uint64_t item : items) {
      score = std::max(score, saturating_add(base[tile], item));
      if (score >= best_score) break;
      if (++tile == tiles) tile = 0;
    }
    if (score < best_score) {
      best_score = score;
      best = rotation;
    }
  }
  return static_cast<std::uint16_t>(best);
}

namespace {

std::unexpected<LoweringError> layout_failure(LayoutError error) {
  return std::unexpected(LoweringError{LoweringError::Layout{std::move(error)}});
}
std::unexpected<LoweringError> storage_overflow() {
  return std::unexpected(
      LoweringError{LoweringError::Storage{storage::StorageError{storage::StorageError::Overflow{}}}});
}

// Bytes of one shard, padding included; a size that overflows or reaches 2^32 bytes is a storage overflow.
std::expected<std::uint64_t, LoweringError> shard_bytes(std::span<const layout::ShardExtent> extents,
                                                        std::uint64_t element_size) {
  std::uint64_t bytes = element_size;
  for (const layout::ShardExtent& extent : extents) {
    // The product is checked at each factor, because a wrapped 64-bit value could slip under the
    // 32-bit limit below. An element size of 4 with extents 3 and 5 gives 60 bytes.
    const std::optional<std::uint64_t> product = checked_mul<std::uint64_t>(bytes, extent.physical_size());
    if (!product) return storage_overflow();
    bytes = *product;
  }
  if (bytes > UINT32_MAX) return storage_overflow();
  return bytes;
}

}  // namespace

// Matching goes by origin rather than by value id, so other values that carry a parameter's origin
// are spread as well, not just the program input itself.
std::expected<void, LoweringError> assign_parameter_tiles(MidProgram& program) {
  std::set<graph::ValueId> parameter_origins;
  for (const MidInput& input : program.inputs) {
    if (input.kind == graph::GraphInputKind::Parameter) {
      parameter_origins.insert(rewrite_detail::value_at(program.values, input.value).origin);
    }
  }
  return spread_parameter_groups(program.values, parameter_origins, program.tile_count);
}

// One value with a parameter origin is enough to select its whole storage group, including members
// of other origins.
std::set<MidValueId> parameter_groups(std::span<const MidValue> values,
                                      const std::set<graph::ValueId>& parameter_origins) {
  std::set<MidValueId> groups;
  for (const MidValue& value : values) {
    if (parameter_origins.contains(value.origin)) groups.insert(value.storage_group);
  }
  return groups;
}

std::expected<void, LoweringError> spread_parameter_groups(std::span<MidValue> values,
                                                           const std::set<graph::ValueId>& parameter_origins,
                                                           std::uint16_t tiles) {
  const std::set<MidValueId> spread = parameter_groups(values, parameter_origins);

  // Bytes placed so far on each tile. On 4 empty tiles, a group with shards {8, 8} gets rotation
  // 0; a following group with one shard of 8 then gets rotation 2, the first that keeps the
  // maximum at 8.
  std::vector<std::uint64_t> loads(tiles, 0);
  std::vector<std::uint64_t> shard_loads;
  std::map<MidValueId, std::uint16_t> group_offsets;
  for (MidValue& value : values) {
    const layout::Layout& layout = value.tensor_type.format.layout;
    const std::uint16_t declared = layout.tiling.tile_count;
    // Both tile count checks come before the parameter filter, so a bad layout on any value fails
    // the call, even one that is not spread.
    if (declared == 0) return layout_failure(LayoutError{LayoutError::EmptyTileGroup{}});
    if (declared > tiles) return layout_failure(LayoutError{LayoutError::TileCapacity{declared, tiles}});
    if (!spread.contains(value.storage_group)) continue;

    auto shards = layout.shard_extents(value.tensor_type.shape);
    if (!shards) return layout_failure(std::move(shards).error());
    const std::uint64_t element_size = value.tensor_type.format.precision.element_size();
    shard_loads.clear();
    for (const auto& [tile, extents] : *shards) {
      auto bytes = shard_bytes(extents, element_size);
      if (!bytes) return std::unexpected(std::move(bytes).error());
      shard_loads.push_back(*bytes);
    }

    // The first value of a group in table order chooses the rotation; later values of the group
    // find the entry and reuse it, since shared storage cannot have two offsets. Their own shards
    // are still added to the loads.
    auto [group, inserted] = group_offsets.try_emplace(value.storage_group, std::uint16_t{0});
    if (inserted) group->second = best_rotation(loads, shard_loads);
    const std::uint16_t rotation = group->second;
    value.tile_offset = rotation;

    // Tiles is nonzero here: a layout of at least one tile fits.
    for (std::size_t k = 0; k < shard_loads.size(); ++k) {
      // The sum is formed in size_t so that it cannot wrap at 16 bits before the modulo. Shard
      // tile 3 with rotation 2 on 4 tiles lands on tile 1.
      const std::size_t tile = (std::size_t{(*shards)[k].first} + rotation) % tiles;
      const std::optional<std::uint64_t> sum = checked_add(loads[tile], shard_loads[k]);
      // The rotation chooser saturates, but the running load must be exact for later groups, so
      // overflow here is an error.
      if (!sum) return storage_overflow();
      loads[tile] = *sum;
    }
  }
  return {};
}

namespace {

using primitive::Primitive;
using rewrite_detail::primitive_of;

std::uint16_t layout_tiles(const MidValue& value) {
  return value.tensor_type.format.layout.tiling.tile_count;
}

// What the ownership variants look up per value and per storage group, built once from the given program.
struct GroupTable {
  std::vector<std::uint32_t> groups;  // the storage group of every value, by value id
  std::set<std::uint32_t> output_groups;

  explicit GroupTable(const MidProgram& program) {
    groups.reserve(program.values.size());
    for (const MidValue& value : program.values) {
      // This bound lets other tables sized by the value count be indexed by group number without a
      // further check.
      ZEL_ENSURE(value.storage_group.index() < program.values.size(),
                 "a storage group refers to a value outside the value table");
      groups.push_back(value.storage_group.value);
    }
    // Must follow the loop above, because the lookup reads the finished group vector.
    for (MidValueId id : program.outputs) output_groups.insert(group(id));
  }

  [[nodiscard]] std::uint32_t group(MidValueId id) const {
    ZEL_ENSURE(id.index() < groups.size(), "an ownership rewrite refers to a value outside the value table");
    return groups[id.index()];
  }
  [[nodiscard]] std::set<std::uint32_t> groups_of(std::span<const MidValueId> ids) const {
    std::set<std::uint32_t> result;
    for (MidValueId id : ids) result.insert(group(id));
    return result;
  }
};

// Calls `read(group)` once for every value an operation reads: its inputs and, for a repeat, every value of
// its iterated input lists.
template <class Read>
void for_each_read(const MidOperation& operation, const GroupTable& table, Read&& read) {
  for (MidValueId id : operation.inputs) read(table.group(id));
  if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
    for (const auto& iterations : repeat->repeat->iterated_inputs) {
      for (MidValueId id : iterations) read(table.group(id));
    }
  }
}

struct RotatedGroup {
  std::uint32_t group = 0;
  std::uint16_t tiles = 0;
};

// Places the groups on consecutive tiles from `start` (wrapping at `program_tiles`, which is nonzero): every
// value of each group gets the group's offset. Returns whether some value's offset changed.
bool rotate_groups(std::vector<MidValue>& values, std::span<const RotatedGroup> rotated, std::uint16_t start,
                   std::uint16_t program_tiles) {
  std::map<std::uint32_t, std::uint16_t> offsets;
  // Held in 32 bits so that adding a tile count cannot wrap before the modulo. From start 6 on 8
  // tiles, groups of 3 and 2 tiles get offsets 6 and 1. The start itself is not reduced, so it
  // must already be below the program's tile count.
  std::uint32_t offset = start;
  for (const RotatedGroup& entry : rotated) {
    offsets.insert_or_assign(entry.group, static_cast<std::uint16_t>(offset));
    offset = (offset + entry.tiles) % program_tiles;
  }
  bool changed = false;
  for (MidValue& value : values) {
    const auto found = offsets.find(value.storage_group.value);
    if (found == offsets.end()) continue;
    // The comparison has to precede the assignment, which overwrites the old offset.
    changed = changed || value.tile_offset != found->second;
    value.tile_offset = found->second;
  }
  return changed;
}

// The reading of every storage group by the top-level operations: how many reads, and whether some reader
// is not a copy.
struct GroupReads {
  // Indexed by storage group number. An operation that names the same group twice counts as two
  // reads.
  std::vector<std::uint64_t> count;
  std::vector<bool> read_by_other;

  GroupReads(const MidProgram& program, const GroupTable& table)
      : count(program.values.size(), 0), read_by_other(program.values.size(), false) {
    for (const MidOperation& operation : program.operations) {
      const Primitive* primitive = primitive_of(operation);
      // An operation that is no primitive, such as a repeat, counts as a non-copy reader and so
      // keeps the groups it reads from being gathered.
      const bool copy = primitive != nullptr && primitive->is<Primitive::Copy>();
      for_each_read(operation, table, [&](std::uint32_t group) {
        count[group] = saturating_add<std::uint64_t>(count[group], 1);
        if (!copy) read_by_other[group] = true;
      });
    }
  }
};

// The result of a sum whose storage is read, only by copies, and belongs to no output; none otherwise.
std::optional<MidValueId> gatherable_result(const MidOperation& operation, const GroupTable& table,
                                            const GroupReads& reads) {
  const Primitive* primitive = primitive_of(operation);
  if (primitive == nullptr || !primitive->is<Primitive::Sum>() || operation.results.empty()) {
    return std::nullopt;
  }
  const std::uint32_t group = table.group(operation.results[0]);
  if (table.output_groups.contains(group) || reads.count[group] == 0 || reads.read_by_other[group]) {
    return std::nullopt;
  }
  return operation.results[0];
}

// Gathered sums may move past copies, sums and product computes; not past an in-place or pointwise compute,
// an operator, a conversion or a repeat.
bool can_pass_over(const MidOperation& operation) {
  const Primitive* primitive = primitive_of(operation);
  if (primitive == nullptr) return false;
  const auto* compute = primitive->get_if<Primitive::Compute>();
  // Primitives other than computes pass here; a compute passes only if it has a product and reuses
  // no input.
  return compute == nullptr || (!compute->reuse_input.has_value() && compute->product.has_value());
}

bool disjoint(const std::set<std::uint32_t>& groups, std::span<const MidValueId> ids,
              const GroupTable& table) {
  for (MidValueId id : ids) {
    if (groups.contains(table.group(id))) return false;
  }
  return true;
}

}  // namespace

// Works greedily from the front: each gatherable sum opens a block, later sums join it while the
// operations between can be passed over, and a block of two or more is moved to the place of its
// last sum. The lookups use the given program while the copy is reordered.
std::optional<MidProgram> with_overlapped_reductions(const MidProgram& program, std::uint64_t depth) {
  const std::uint16_t tiles = program.tile_count;
  if (depth < 2 || tiles == 0) return std::nullopt;
  const GroupTable table(program);
  const GroupReads reads(program, table);

  MidProgram result = program;
  std::vector<MidOperation>& operations = result.operations;
  bool changed = false;
  std::vector<std::size_t> members;
  std::vector<RotatedGroup> rotated;
  std::size_t c = 0;
  while (c < operations.size()) {
    const std::optional<MidValueId> first =
        operations[c].results.size() == 1 ? gatherable_result(operations[c], table, reads) : std::nullopt;
    if (!first) {
      ++c;
      continue;
    }
    members.assign(1, c);
    rotated.assign(1, RotatedGroup{table.group(*first), layout_tiles(program.values[first->index()])});
    std::uint64_t total = rotated.front().tiles;
    // Every later operation is checked against the union of the members' groups.
    std::set<std::uint32_t> written = table.groups_of(operations[c].results);
    std::set<std::uint32_t> read = table.groups_of(operations[c].inputs);
    // Passed-over operations are not recorded, because they keep their order among themselves and
    // a joining sum only moves down past operations that come after it, each of which is checked
    // against it.
    for (std::size_t y = c + 1; y < operations.size() && members.size() < depth; ++y) {
      const MidOperation& operation = operations[y];
      // A passed-over operation will run before the gathered sums. It must therefore not read what
      // they write, write the same storage, or overwrite what they still have to read.
      if (!can_pass_over(operation) || !disjoint(written, operation.inputs, table) ||
          !disjoint(written, operation.results, table) || !disjoint(read, operation.results, table)) {
        break;
      }
      const std::optional<MidValueId> joining = gatherable_result(operation, table, reads);
      if (!joining) continue;
      const std::uint16_t joining_tiles = layout_tiles(program.values[joining->index()]);
      // The results must fit on distinct tiles, or the rotation would wrap onto the block's own
      // start. With 8 tiles and 6 taken, a sum of 3 ends the block.
      if (total + joining_tiles > tiles) break;
      total += joining_tiles;
      members.push_back(y);
      rotated.push_back(RotatedGroup{table.group(*joining), joining_tiles});
      for (MidValueId id : operation.results) written.insert(table.group(id));
      for (MidValueId id : operation.inputs) read.insert(table.group(id));
    }
    // A lone sum stays where it is, and the scan moves on by one so that the next operation can
    // open a block.
    if (members.size() < 2) {
      ++c;
      continue;
    }

    // The passed-over operations move up; the sums stand together where the last one stood.
    const std::size_t last = members.back();
    std::vector<MidOperation> block;
    block.reserve(members.size());
    // The write position stays behind the read position, since the first operation goes into the
    // block, so no unmoved operation is overwritten. For sum A, copy, sum B at 2, 3 and 4, the
    // copy goes to 2 and the sums to 3 and 4.
    std::size_t kept = c;
    std::size_t member = 0;
    for (std::size_t index = c; index <= last; ++index) {
      if (member < members.size() && members[member] == index) {
        block.push_back(std::move(operations[index]));
        ++member;
      } else {
        operations[kept++] = std::move(operations[index]);
      }
    }
    const std::size_t position = kept;
    for (MidOperation& sum : block) operations[kept++] = std::move(sum);

    // The first sum keeps the offset it has in the given program, and the others follow it.
    const std::uint16_t start = program.values[first->index()].tile_offset;
    rotate_groups(result.values, rotated, start, tiles);
    changed = true;
    // Resumes right after the block, so no sum is gathered twice.
    c = position + members.size();
  }
  if (!changed) return std::nullopt;
  return result;
}

// Splits the operations into runs of independent copies, collects the eligible sources of each
// run, and lays them end to end from the first one's offset. Operation order is left alone.
std::optional<MidProgram> with_disjoint_copy_sources(const MidProgram& program, bool same_source) {
  const std::uint16_t tiles = program.tile_count;
  if (tiles == 0) return std::nullopt;
  const GroupTable table(program);
  const GroupReads reads(program, table);
  // Holds value ids, not groups: a copy qualifies only if it reads the very value a sum produced,
  // not another value in the same storage.
  std::set<MidValueId> sum_results;
  for (const MidOperation& operation : program.operations) {
    const Primitive* primitive = primitive_of(operation);
    if (primitive != nullptr && primitive->is<Primitive::Sum>()) {
      sum_results.insert(operation.results.begin(), operation.results.end());
    }
  }

  MidProgram result = program;
  const std::span<const MidOperation> operations = program.operations;
  bool changed = false;
  std::vector<RotatedGroup> sources;
  for (std::size_t i = 0; i < operations.size();) {
    const std::size_t run = copy::independent_copy_prefix(operations.subspan(i), same_source, table.groups);
    sources.clear();
    std::uint64_t total = 0;
    std::optional<std::uint16_t> start;
    for (const MidOperation& operation : operations.subspan(i, run)) {
      const Primitive* primitive = primitive_of(operation);
      const auto* copy = primitive == nullptr ? nullptr : primitive->get_if<Primitive::Copy>();
      // An ineligible copy is skipped without ending the run, so sources on either side of it are
      // still placed together.
      if (copy == nullptr || operation.inputs.empty() || !copy->mapping.view.has_value()) continue;
      const MidValueId source = operation.inputs[0];
      const std::uint32_t group = table.group(source);
      // A single read also means that a group enters the source list at most once, so no group is
      // given two offsets.
      if (!sum_results.contains(source) || reads.count[group] != 1 || table.output_groups.contains(group)) {
        continue;
      }
      const MidValue& value = program.values[source.index()];
      if (!value.tensor_type.format.layout.order.is_amp(layout::AmpOrder::TransposedLeft)) continue;
      if (!start) start = value.tile_offset;
      sources.push_back(RotatedGroup{group, layout_tiles(value)});
      total += layout_tiles(value);
    }
    // A single source has nothing to be separated from, and sources needing more tiles than the
    // program has would overlap after wrapping. On 8 tiles, two sources of 3 from offset 4 get
    // offsets 4 and 7, the second covering tiles 7, 0 and 1.
    if (sources.size() >= 2 && total <= tiles) {
      // The call stands first because the other order would short-circuit and skip the rotation
      // once an earlier run had changed something.
      changed = rotate_groups(result.values, sources, *start, tiles) || changed;
    }
    // A run may be empty when the operation here starts no copy prefix; stepping by at least one
    // keeps the loop advancing.
    i += std::max<std::size_t>(run, 1);
  }
  if (!changed) return std::nullopt;
  return result;
}

}  // namespace zel_codegen::mid::ownership
