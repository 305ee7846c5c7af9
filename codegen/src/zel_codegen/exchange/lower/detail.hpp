// The steps of lowering one exchange phase (see exchange/lower.hpp) that are tested one by one: repeat rows
// and their source addresses, sends in row order and their row patches, and the repeat-safety comparison.
// Internal to exchange lowering: only lower.cpp and its tests include this header.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/exchange/optimize.hpp"
#include "zel_codegen/exchange/prepare.hpp"
#include "zel_codegen/exchange/types.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_exchange/topology.hpp"

namespace zel_codegen::exchange {

// Every iterated repeat argument with its input shard in each iteration, iteration 0 first.
using RepeatRows = std::map<low::graph::BlockValueId, std::vector<low::graph::BlockValueId>>;

// The repeat rows of every run, or `IncompatibleRepeatRows` when two runs bind one argument differently.
[[nodiscard]] std::expected<RepeatRows, ExchangeLoweringError> repeat_rows(const low::LowProgram& program);

// Replaces the transfer's source addresses by those of every iteration when it reads an iterated argument.
// The caller refreshes its source elements.
[[nodiscard]] std::expected<void, ExchangeLoweringError> attach_repeat_source_addresses(
    PendingTransfer& transfer, const RepeatRows& rows, const ShardAddresses& addresses);

// The tile's send provenance (placement order, one entry per send activity, in the same order) in row order:
// by the start cycle of each send, since a transfer placed later may be sent earlier, in a gap between
// sends placed before it. Unchanged when the counts differ.
[[nodiscard]] std::vector<std::pair<low::graph::BlockValueId, std::uint32_t>> provenance_in_row_order(
    std::span<const ExchangeActivity> activities,
    std::span<const std::pair<low::graph::BlockValueId, std::uint32_t>> provenance);

// The row patches of one tile's finished row: per address word of a send that reads an iterated argument, the
// word of each iteration. `provenance` is the tile's (source shard, source offset) per send, in row order.
[[nodiscard]] std::expected<std::vector<ExchangeRowPatch>, ExchangeLoweringError> row_patches(
    std::span<const std::uint32_t> row,
    std::span<const std::pair<low::graph::BlockValueId, std::uint32_t>> provenance, const RepeatRows& rows,
    const ShardAddresses& addresses);

// Optimises the selected schedule's transfers protecting only the first iteration and logs what repeat
// safety costs; the selected schedule is kept. Nothing happens without repeated source addresses.
[[nodiscard]] std::expected<void, ExchangeLoweringError> compare_repeat_safe_schedule(
    low::graph::ExchangePhaseId phase, const ScheduledPending& selected,
    const zel_exchange::Topology& topology, std::uint16_t tile_count);

}  // namespace zel_codegen::exchange
