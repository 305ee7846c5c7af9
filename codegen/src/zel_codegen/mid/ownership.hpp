// Which tiles own what: rewrites of a planned program that only move values over the program's tiles.
//
// - `assign_parameter_tiles`: rotates every parameter's tile assignment so that the resident parameter bytes
//   spread over the tiles (the planner applies it to every finalist);
// - `best_rotation`: the rotation chooser behind it;
// - `with_overlapped_reductions`: brings independent parallel-reduction sums together so that they share one
//   exchange, with their results on consecutive tiles;
// - `with_disjoint_copy_sources`: puts the reduced sources of a run of independent copies on consecutive
// tiles. The two variants only reorder and move; they price nothing and keep the estimates of the program
// they came from. They give none for a program of tile count 0 (never planned).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>

#include "zel_codegen/mid/program.hpp"

namespace zel_codegen::mid::ownership {

// The rotation r in [0, W) (W = base.size()) minimising max(largest base load, largest over items j of
// base[(j + r) mod W] + items[j], saturating); the smallest r among equal scores; 0 when W or the item count
// is 0. Each item is scored against its tile's base load alone, so this equals the maximum of a full
// per-tile load array only while there are no more items than tiles. W must not exceed 65536.
[[nodiscard]] std::uint16_t best_rotation(std::span<const std::uint64_t> base,
                                          std::span<const std::uint64_t> items);

// Gives every storage group holding a parameter the tile offset that keeps the largest per-tile parameter
// load smallest, group by group in value order (only tile offsets change). Every value's layout must use
// between 1 and the program's tile count tiles. Fails with `Layout` (a layout error of a value) or
// `Storage` (a shard size that overflows); offsets written before the failure stay written.
[[nodiscard]] std::expected<void, LoweringError> assign_parameter_tiles(MidProgram& program);

// `assign_parameter_tiles` over a value table of a program of `tiles` tiles whose parameter inputs have the
// origins `parameter_origins`: the one rule, so that a memory estimate can count parameters on the tiles
// they will own.
[[nodiscard]] std::expected<void, LoweringError> spread_parameter_groups(
    std::span<MidValue> values, const std::set<graph::ValueId>& parameter_origins, std::uint16_t tiles);

// The storage groups that `spread_parameter_groups` spreads: those of the values of the origins
// `parameter_origins`.
[[nodiscard]] std::set<MidValueId> parameter_groups(std::span<const MidValue> values,
                                                    const std::set<graph::ValueId>& parameter_origins);

// A copy of a resolved program in which groups of up to `depth` gatherable sums (one result, whose storage
// is read only by copies and is no output's) are moved together past the independent copies, sums and
// products between them, their results rotated onto consecutive tiles; only the top-level list is scanned.
// None when nothing moved (always for a depth below 2).
[[nodiscard]] std::optional<MidProgram> with_overlapped_reductions(const MidProgram& program,
                                                                   std::uint64_t depth);

// A copy of a resolved program in which the sources of each run of independent copies (as
// `copy::independent_copy_prefix` finds them, by storage group; with `same_source`, within one graph
// operation) that are sum results in `TransposedLeft` order, read once and no output's, are rotated onto
// consecutive tiles; only the top-level list is walked. None when no tile offset changes.
[[nodiscard]] std::optional<MidProgram> with_disjoint_copy_sources(const MidProgram& program,
                                                                   bool same_source);

}  // namespace zel_codegen::mid::ownership
