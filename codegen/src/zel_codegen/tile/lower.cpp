// Tile-program lowering (see tile/mod.hpp).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zel_codegen/tile/mod.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/overloaded.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::tile {

// ---------------------------------------------------------------------------------------------------------
// Local copies

std::optional<LocalCopyCall> local_copy_call(const low::graph::LocalCopy& copy) {
  using low::copy::CopyPattern;
  const std::uint32_t source = copy.source_offset;
  const std::uint32_t destination = copy.destination_offset;
  const std::uint32_t bytes = copy.bytes;
  if (copy.pattern.is<CopyPattern::Contiguous>()) {
    // The low bits of the OR are zero just when they are zero in both offsets and the length, so
    // one remainder tests all three. Offsets 0 and 8 with 504 bytes give 504, a multiple of 8.
    const std::uint32_t alignment = source | destination | bytes;
    // One round of the 8-byte routine moves 8 bytes on each of the tile's workers.
    constexpr std::uint32_t ROUND = 8 * 6;
    // The routine takes whole rounds and leftover 8-byte words: 504 bytes give 504 / 48 = 10
    // rounds and 63 % 6 = 3 words. An aligned copy under 48 bytes has no whole round and falls
    // through to the 4-byte routine.
    if (alignment % 8 == 0 && bytes >= ROUND) {
      return LocalCopyCall{copy_symbols::COPY_U64, {bytes / ROUND, bytes / 8 % 6}};
    }
    // Zero is a multiple of 4, so without this line an empty copy at aligned offsets would become
    // a call with a count of 0.
    if (bytes == 0) return std::nullopt;
    if (alignment % 4 == 0) return LocalCopyCall{copy_symbols::STATIC_COPY_U32, {bytes / 4}};
    if (alignment % 2 == 0) return LocalCopyCall{copy_symbols::STATIC_COPY_U16, {bytes / 2}};
    return std::nullopt;
  }
  const auto& strided = *copy.pattern.get_if<CopyPattern::Strided>();
  if (strided.rows < 2 || strided.row_bytes == 0) return std::nullopt;
  // The rows must cover exactly the copy's bytes. The product is checked because 0x10000 rows of
  // 0x10000 bytes would wrap to 0 and match a copy of 0 bytes.
  const std::optional<std::uint32_t> total = zel_platform::checked_mul(strided.rows, strided.row_bytes);
  if (!total || *total != bytes) return std::nullopt;
  // Row k starts k strides after the first row, so the strides need the alignment too. The total
  // needs no test of its own, being a multiple of row_bytes.
  const std::uint32_t alignment =
      source | destination | strided.row_bytes | strided.source_stride | strided.destination_stride;
  if (alignment % 8 == 0) {
    return LocalCopyCall{
        copy_symbols::COPY_STRIDED_U64,
        {strided.row_bytes / 8, strided.rows, strided.source_stride, strided.destination_stride}};
  }
  if (alignment % 4 == 0) {
    return LocalCopyCall{
        copy_symbols::COPY_STRIDED_U32,
        {strided.row_bytes / 4, strided.rows, strided.source_stride, strided.destination_stride}};
  }
  // Strided copies have no 2-byte routine here, so a stride of 18 is refused although a contiguous
  // copy with that alignment would pass.
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------
// Tile programs

namespace {

using low::LowProgram;
using low::RepeatRun;
using low::TileWorkList;
using low::TileWorkRef;
using low::graph::BlockValueId;
using Error = TileLoweringError;
using PointerMap = std::map<BlockValueId, TileAddress>;

// Repeat pointers are numbered in 16 bits, so 0xFFFF is the last usable index.
constexpr std::size_t POINTER_LIMIT = 0x10000;

std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

TileStep checkpoint_step(const TileWorkRef::Checkpoint& checkpoint) {
  TileStep::Checkpoint step;
  step.id = checkpoint.operation.value;
  step.breakpoint = checkpoint.parity;
  return TileStep{step};
}

// Leaves out the placed row's repeat patches: they hold one value per iteration, so
// TileLowering::item adds them for exchanges inside a repeat.
ExchangeStep exchange_step(const PlacedExchange& placed) {
  ExchangeStep step;
  step.row = placed.row;
  step.row_address = placed.row_address;
  step.setup_patch = placed.setup_patch;
  step.incoming_base = placed.incoming_base;
  step.active = placed.active;
  return step;
}

// Lowers the work lists of one tile; holds what every item of the tile needs.
class TileLowering {
 public:
  TileLowering(
      const LowProgram& program, const place::Placement& placement,
      const kernel::build::KernelBuildPlan& kernels, const ExchangeRowLayout& layout,
      const std::map<low::graph::ExchangePhaseId, const exchange::PhysicalExchangePhase*>& phase_index,
      std::uint16_t tile)
      : program_(program),
        placement_(placement),
        kernels_(kernels),
        layout_(layout),
        phase_index_(phase_index),
        tile_(tile) {}

  // Gives one step per work item, in list order, and stops at the first item that fails. pointers
  // maps the argument blocks of the enclosing repeat to their repeat pointers and is empty outside
  // one; in_repeat lets exchanges carry patches and makes a further repeat an error.
  std::expected<std::vector<TileStep>, Error> work(const TileWorkList& list, const PointerMap& pointers,
                                                   bool in_repeat) const {
    std::vector<TileStep> steps;
    steps.reserve(list.work.size());
    for (const TileWorkRef item : program_.work(list)) {
      ZEL_TRY(TileStep step, this->item(item, pointers, in_repeat));
      steps.push_back(std::move(step));
    }
    return steps;
  }

  // The program of an extra execution tile: tile 0's phases, repeats and checkpoints without compute.
  std::vector<TileStep> inactive_work(const TileWorkList& list) const {
    std::vector<TileStep> steps;
    // Kernels and local copies match none of the branches below and so leave no step.
    for (const TileWorkRef item : program_.work(list)) {
      if (const auto* exchange = item.get_if<TileWorkRef::Exchange>()) {
        // The phase comes from tile 0's list, the row from this tile's own layout. The return type
        // has no room for an error, so the row's presence is a precondition.
        const auto placed = layout_.phases.find(exchange->phase);
        ZEL_ENSURE(placed != layout_.phases.end(), "extra tile's row layout lacks a phase of tile 0");
        steps.push_back(TileStep{TileStep::Exchange{exchange_step(placed->second)}});
      } else if (const auto* repeat = item.get_if<TileWorkRef::Repeat>()) {
        // Pointers stay empty because no compute in the body could use them; the count is kept so
        // that the extra tile enters each phase as often as tile 0.
        TileStep::Repeat step;
        step.body = inactive_work(repeat->run.body);
        step.count = repeat->run.count;
        steps.push_back(TileStep{std::move(step)});
      } else if (const auto* checkpoint = item.get_if<TileWorkRef::Checkpoint>()) {
        steps.push_back(checkpoint_step(*checkpoint));
      }
    }
    return steps;
  }

 private:
  std::expected<TileStep, Error> item(const TileWorkRef& item, const PointerMap& pointers,
                                      bool in_repeat) const {
    return std::visit(zel_platform::Overloaded{
                          [&](const TileWorkRef::Exchange& exchange) -> std::expected<TileStep, Error> {
                            const auto placed = layout_.phases.find(exchange.phase);
                            if (!phase_index_.contains(exchange.phase) || placed == layout_.phases.end()) {
                              return fail(Error{Error::UnknownExchange{}});
                            }
                            ExchangeStep step = exchange_step(placed->second);
                            if (in_repeat) step.patches = placed->second.patches;
                            return TileStep{TileStep::Exchange{std::move(step)}};
                          },
                          [&](const TileWorkRef::Kernel& kernel) -> std::expected<TileStep, Error> {
                            // Operands can resolve through pointers as well as through the shard
                            // addresses, so a repeat's argument block needs no placed address.
                            auto step = kernel::materialize_kernel_run(kernel.run, program_.graph().shards,
                                                                       placement_.shard_addresses, kernels_,
                                                                       pointers);
                            if (!step) return fail(Error{Error::Kernel{std::move(step).error()}});
                            return TileStep{TileStep::Compute{std::move(*step)}};
                          },
                          [&](const TileWorkRef::LocalCopy& copy) { return local_copy(copy.copy); },
                          [&](const TileWorkRef::Repeat& repeat) -> std::expected<TileStep, Error> {
                            if (in_repeat) return fail(Error{Error::NestedRepeat{}});
                            return this->repeat(repeat.run);
                          },
                          [&](const TileWorkRef::Checkpoint& checkpoint) -> std::expected<TileStep, Error> {
                            return checkpoint_step(checkpoint);
                          },
                      },
                      item.value);
  }

  std::expected<TileStep, Error> local_copy(const low::graph::LocalCopy& copy) const {
    // The tile is a parameter because the two failures name different ones: a missing or
    // overflowing address reports the source shard's tile, a copy without a routine the tile being
    // lowered.
    const auto invalid = [&](std::uint16_t tile) {
      return fail(Error{Error::InvalidLocalCopy{tile, copy.source, copy.destination, copy.source_offset,
                                                copy.destination_offset, copy.bytes}});
    };
    // Empty both for an unplaced shard and for a sum past 32 bits, such as 0xFFFFFFFC + 8.
    const auto placed = [&](BlockValueId shard, std::uint32_t offset) -> std::optional<std::uint32_t> {
      const auto address = placement_.shard_addresses.find(shard);
      if (!address) return std::nullopt;
      return zel_platform::checked_add(*address, offset);
    };
    const std::optional<std::uint32_t> source = placed(copy.source, copy.source_offset);
    const std::optional<std::uint32_t> destination = placed(copy.destination, copy.destination_offset);
    if (!source || !destination) return invalid(program_.graph().shard(copy.source).tile);
    std::optional<LocalCopyCall> call = local_copy_call(copy);
    if (!call) return invalid(tile_);
    ComputeStep step;
    step.symbol = std::string(call->symbol);
    step.inputs = {TileAddress{TileAddress::Absolute{*source}}};
    step.arguments = std::move(call->arguments);
    step.output = TileAddress{TileAddress::Absolute{*destination}};
    return TileStep{TileStep::Compute{std::move(step)}};
  }

  // Describes each iterated value by a base address and a stride, then lowers the body with the
  // argument blocks bound to those pointers. This works only when the placed blocks are evenly
  // spaced, which the loop verifies.
  std::expected<TileStep, Error> repeat(const RepeatRun& run) const {
    PointerMap pointers;
    TileStep::Repeat step;
    step.pointers.reserve(run.iterated.size());
    for (std::size_t k = 0; k < run.iterated.size(); ++k) {
      const low::graph::RepeatIterated& iterated = run.iterated[k];
      std::vector<std::uint32_t> addresses;
      addresses.reserve(iterated.inputs.size());
      for (const BlockValueId block : iterated.inputs) {
        const auto address = placement_.shard_addresses.find(block);
        if (!address) return fail(Error{Error::InvalidRepeat{}});
        addresses.push_back(*address);
      }
      if (addresses.empty()) return fail(Error{Error::InvalidRepeat{}});
      const std::uint32_t base = addresses.front();
      // stride_bytes counts just for a single block. With more, the placement decides: 0x61000,
      // 0x61080 and 0x61100 give base 0x61000 and stride 0x80.
      std::uint32_t stride = iterated.stride_bytes;
      if (addresses.size() >= 2) {
        if (addresses[1] < base) return fail(Error{Error::InvalidRepeat{}});
        stride = addresses[1] - base;
      }
      // The first two blocks define the stride, so checking starts at the third: after 0x1000 and
      // 0x1400 it must be at 0x1800.
      for (std::size_t j = 2; j < addresses.size(); ++j) {
        if (j > 0xFFFFFFFFu) return fail(Error{Error::Overflow{}});
        // Checked arithmetic keeps a wrapped address from passing as a match: blocks at 0x10 and
        // 0x80000010 put the third at 0x100000010, which would wrap to 0x10.
        const auto offset = zel_platform::checked_mul(static_cast<std::uint32_t>(j), stride);
        const auto expected = offset ? zel_platform::checked_add(base, *offset) : std::nullopt;
        if (!expected) return fail(Error{Error::Overflow{}});
        if (addresses[j] != *expected) return fail(Error{Error::InvalidRepeat{}});
      }
      if (k >= POINTER_LIMIT) return fail(Error{Error::Overflow{}});
      // A stride must be a multiple of 4; 0, from blocks sharing one address, passes.
      if (stride % 4 != 0) return fail(Error{Error::InvalidRepeat{}});
      // k is also the position in step.pointers, to which one entry is added per round, so the
      // index in the body's addresses finds its base and stride.
      pointers.insert_or_assign(iterated.argument,
                                TileAddress{TileAddress::RepeatPointer{static_cast<std::uint16_t>(k), 0}});
      step.pointers.push_back(RepeatPointer{base, stride});
    }
    ZEL_TRY(step.body, work(run.body, pointers, /*in_repeat=*/true));
    // Each iteration takes its own value from a patch, so the number of values must equal the
    // count. The body holds no nested repeat by now, so its own steps are all there is to look at.
    for (const TileStep& body_step : step.body) {
      const auto* exchange = body_step.get_if<TileStep::Exchange>();
      if (exchange == nullptr) continue;
      for (const ExchangePatch& patch : exchange->step.patches) {
        if (patch.values.size() != run.count) return fail(Error{Error::InvalidRepeat{}});
      }
    }
    step.count = run.count;
    return TileStep{std::move(step)};
  }

  const LowProgram& program_;
  const place::Placement& placement_;
  const kernel::build::KernelBuildPlan& kernels_;
  const ExchangeRowLayout& layout_;
  const std::map<low::graph::ExchangePhaseId, const exchange::PhysicalExchangePhase*>& phase_index_;
  std::uint16_t tile_;
};

}  // namespace

// Checks that the largest tile's exchange rows fit below the executable limit before a tile is
// lowered, then records the inputs by address. program, placement, kernels and phases must
// therefore outlive the result.
std::expected<TileProgramLowering, TileLoweringError> TileProgramLowering::create(
    const low::LowProgram& program, const place::Placement& placement,
    std::span<const exchange::PhysicalExchangePhase> phases, const kernel::build::KernelBuildPlan& kernels,
    std::uint32_t exchange_code_base, std::uint16_t execution_tiles, bool diagnose_exchange_rows) {
  const std::uint16_t scheduled = program.graph().tile_count;
  if (execution_tiles < scheduled) {
    return fail(Error{Error::MissingExecutionTiles{scheduled, execution_tiles}});
  }
  // Layouts are measured from 0; the real layout starts at the base rounded up to 8, the same alignment, so
  // every address moves by that amount. Tiles are measured on the pool; the first failure in tile order is
  // reported, whatever the thread count. Every extra tile has the same layout: the first one stands for all.
  const std::size_t measured = std::min<std::size_t>(execution_tiles, std::size_t{scheduled} + 1);
  const auto sizes = zel_platform::pool::map_indices(
      measured, [&](std::size_t tile) -> std::expected<std::uint32_t, TileLoweringError> {
        return exchange_rows_end(phases, static_cast<std::uint16_t>(tile), scheduled, 0);
      });
  std::uint32_t largest = 0;
  for (const auto& size : sizes) {
    if (!size) return fail(size.error());
    largest = std::max(largest, *size);
  }
  // The layout of no phases is the area's aligned start.
  ZEL_TRY(const std::uint32_t area, exchange_rows_end({}, 0, 0, exchange_code_base));
  const auto end = zel_platform::checked_add(area, largest);
  if (!end) return fail(Error{Error::Overflow{}});
  // For a base of 0x7FFFC the area starts at 0x80000, so 8 bytes of rows end at 0x80008, past the
  // limit of 0x80000. An end equal to the limit is accepted, since it is the first address after
  // the rows.
  if (*end > EXECUTABLE_MEMORY_LIMIT) {
    return fail(Error{Error::ExchangeCodeMemory{exchange_code_base, *end, EXECUTABLE_MEMORY_LIMIT}});
  }
  TileProgramLowering lowering;
  lowering.program_ = &program;
  lowering.placement_ = &placement;
  lowering.kernels_ = &kernels;
  lowering.phases_ = phases;
  for (const exchange::PhysicalExchangePhase& phase : phases)
    lowering.phase_index_.insert_or_assign(phase.id, &phase);
  lowering.exchange_code_base_ = exchange_code_base;
  lowering.exchange_code_end_ = *end;
  lowering.execution_tiles_ = execution_tiles;
  lowering.diagnose_exchange_rows_ = diagnose_exchange_rows;
  return lowering;
}

// Computes this tile's layout afresh at the real base, as create kept just the largest end. It
// changes no member, so different tiles can be lowered at the same time.
std::expected<TileProgram, TileLoweringError> TileProgramLowering::lower_tile(std::uint16_t tile) const {
  if (tile >= execution_tiles_) {
    // The error names the tile count that would be needed, tile + 1; saturating keeps tile 0xFFFF
    // from wrapping to 0 and reports 65535.
    return fail(Error{Error::MissingExecutionTiles{zel_platform::saturating_add<std::uint16_t>(tile, 1),
                                                   execution_tiles_}});
  }
  const std::uint16_t scheduled = program_->graph().tile_count;
  ZEL_TRY(const ExchangeRowLayout layout,
          layout_exchange_rows(phases_, tile, scheduled, exchange_code_base_, diagnose_exchange_rows_));
  const TileLowering lowering(*program_, *placement_, *kernels_, layout, phase_index_, tile);
  TileProgram result;
  result.tile = tile;
  if (tile < scheduled) {
    ZEL_ENSURE(tile < program_->tiles.size(), "per-tile program lacks a scheduled tile's work list");
    ZEL_TRY(result.steps, lowering.work(program_->tiles[tile], PointerMap{}, /*in_repeat=*/false));
  } else {
    ZEL_ENSURE(!program_->tiles.empty(), "an extra execution tile needs tile 0's work list");
    result.steps = lowering.inactive_work(program_->tiles.front());
  }
  return result;
}

}  // namespace zel_codegen::tile
