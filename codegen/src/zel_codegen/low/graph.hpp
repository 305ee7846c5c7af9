// The tile graph (`TileGraph`): one finalist expanded to tiles. Every shard of every tile, every kernel run,
// local copy and exchange phase, and every structured repeat, in program order, with the tables' ids and the
// provenance of each piece of work (`low/graph/shards.hpp`). Expansion builds a graph once and shares it
// read-only; tile mapping copies it before renumbering tiles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/low/call.hpp"
#include "zel_codegen/low/copy.hpp"
#include "zel_codegen/low/graph/exchange_destinations.hpp"
#include "zel_codegen/low/graph/exchange_transfers.hpp"
#include "zel_codegen/low/graph/kernel_runs.hpp"
#include "zel_codegen/low/graph/shards.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/operator.hpp"
#include "zel_codegen/mid/program.hpp"
#include "zel_codegen/mid/value_id.hpp"
#include "zel_platform/hash.hpp"
#include "zel_platform/id.hpp"
#include "zel_platform/mapped_allocator.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::low::graph {

// The storage root of a shard: the shard reached by following `Alias` and `WritableAlias` links, at most
// (shards + 1) links so that a cycle ends too. An id outside the table stops the process.
[[nodiscard]] BlockValueId storage_root(std::span<const BlockValue> shards, BlockValueId shard);
// The root of every shard, position = shard id.
[[nodiscard]] std::vector<BlockValueId> storage_roots(std::span<const BlockValue> shards);

// The shards of one mid-level value, in creation order.
struct ValueBlocks {
  mid::MidValueId value;
  std::vector<BlockValueId> shards;
  ZEL_RECORD(ValueBlocks, value, shards)
};

// One host input or parameter of the program and its shards.
struct ProgramInput {
  std::string name;
  zel_codegen::graph::GraphInputKind kind = zel_codegen::graph::GraphInputKind::Host;
  mid::MidValueId value;
  std::vector<BlockValueId> shards;
  ZEL_RECORD(ProgramInput, name, kind, value, shards)
};

// A loop-carried shard of a repeat; the four share one storage.
struct RepeatCarried {
  BlockValueId initial;   // holds the value before the first iteration
  BlockValueId argument;  // read by the body
  BlockValueId yielded;   // written by the body for the next iteration
  BlockValueId result;    // holds the value after the last iteration
  ZEL_RECORD(RepeatCarried, initial, argument, yielded, result)
};

// A shard that every iteration reads unchanged; the two share one storage.
struct RepeatInvariant {
  BlockValueId input;
  BlockValueId argument;
  ZEL_RECORD(RepeatInvariant, input, argument)
};

// One block per iteration, laid out `stride_bytes` apart; the body reads the current one through `argument`.
struct RepeatIterated {
  std::vector<BlockValueId> inputs;
  BlockValueId argument;
  std::uint32_t stride_bytes = 0;
  std::uint32_t alignment = 0;
  ZEL_RECORD(RepeatIterated, inputs, argument, stride_bytes, alignment)
};

// The shards one tile brings to a repeat.
struct BlockRepeatBinding {
  std::uint16_t tile = 0;
  std::vector<RepeatCarried> carried;
  std::vector<RepeatInvariant> invariants;
  std::vector<RepeatIterated> iterated;
  ZEL_RECORD(BlockRepeatBinding, tile, carried, invariants, iterated)
};

struct BlockRepeat;

// One step of a region.
struct BlockOperation {
  // Every tile takes part in the exchange phase.
  struct Exchange {
    ExchangePhaseId phase;
    ZEL_TUPLE(Exchange, phase)
  };
  // One local copy on one tile.
  struct Copy {
    std::uint16_t tile = 0;
    LocalCopyId copy;
    ZEL_RECORD(Copy, tile, copy)
  };
  // One kernel run on one tile.
  struct Compute {
    std::uint16_t tile = 0;
    KernelRunId run;
    ZEL_RECORD(Compute, tile, run)
  };
  // A structured repeat, owned; copies are deep and equality compares the repeats.
  struct Repeat {
    std::unique_ptr<BlockRepeat> repeat;

    explicit Repeat(BlockRepeat body);
    Repeat(const Repeat& other);
    Repeat& operator=(const Repeat& other);
    Repeat(Repeat&&) noexcept = default;
    Repeat& operator=(Repeat&&) noexcept = default;
    ~Repeat();

    [[nodiscard]] std::tuple<const BlockRepeat&> zel_tie() const noexcept;
    static constexpr ::zel_platform::detail::RecordStyle zel_record_style =
        ::zel_platform::detail::RecordStyle::Tuple;
    static constexpr std::string_view zel_type_name = "Repeat";
    template <class ZelHasher>
    void zel_hash(ZelHasher& hasher) const {
      ::zel_platform::hash_append(hasher, *repeat);
    }
    friend bool operator==(const Repeat& left, const Repeat& right);
  };
  // The end of the work of one source graph operation; the parity alternates 0, 1, 0, … within a region.
  struct Checkpoint {
    std::uint8_t parity = 0;
    zel_codegen::graph::OperationId operation;
    ZEL_TUPLE(Checkpoint, parity, operation)
  };
  std::variant<Exchange, Copy, Compute, Repeat, Checkpoint> value;
  ZEL_UNION_EQ(BlockOperation, value)
};

// Operations in execution order.
struct BlockRegion {
  std::vector<BlockOperation> operations;
  ZEL_RECORD_EQ(BlockRegion, operations)
};

// A structured repeat: `body` runs `count` times on the bound tiles.
struct BlockRepeat {
  WorkProvenance provenance;
  std::uint32_t count = 0;
  std::vector<BlockRepeatBinding> bindings;  // one per tile that takes part
  BlockRegion body;
  ZEL_RECORD_EQ(BlockRepeat, provenance, count, bindings, body)
};

inline BlockOperation::Repeat::Repeat(BlockRepeat body)
    : repeat(std::make_unique<BlockRepeat>(std::move(body))) {}
inline BlockOperation::Repeat::Repeat(const Repeat& other)
    : repeat(std::make_unique<BlockRepeat>(*other.repeat)) {}
inline BlockOperation::Repeat& BlockOperation::Repeat::operator=(const Repeat& other) {
  if (this != &other) repeat = std::make_unique<BlockRepeat>(*other.repeat);
  return *this;
}
inline BlockOperation::Repeat::~Repeat() = default;
inline std::tuple<const BlockRepeat&> BlockOperation::Repeat::zel_tie() const noexcept {
  return std::tuple<const BlockRepeat&>(*repeat);
}
inline bool operator==(const BlockOperation::Repeat& left, const BlockOperation::Repeat& right) {
  return *left.repeat == *right.repeat;
}

// One exchange phase; all tiles take part.
struct ExchangePhase {
  ExchangePhaseId id;  // its position in the phase table
  WorkProvenance provenance;
  ExchangeTransfers transfers;
  ZEL_RECORD(ExchangePhase, id, provenance, transfers)
};

using LocalCopy = copy::CopyOperation<BlockValueId>;

// One finalist expanded to tiles. Tables are indexed by their ids.
struct TileGraph {
  std::uint16_t tile_count = 0;
  // Expansion's own table, taken over whole: a copy into a block of exact size held the table twice as
  // every expansion in flight finished.
  zel_platform::MappedVector<BlockValue> shards;
  std::vector<ExchangePhase> exchange_phases;
  std::vector<ProgramInput> inputs;  // in the order of the mid-level program's inputs
  BlockRegion body;
  KernelRuns kernel_runs;
  std::vector<LocalCopy> local_copies;
  std::vector<ValueBlocks> values;            // every value with shards, in value-table order
  std::vector<ValueBlocks> outputs;           // one per program output
  std::vector<mid::MidValue> logical_values;  // the mid-level program's value table
  // The source operation and result values of the last operation of each run of one source operation.
  std::vector<std::pair<zel_codegen::graph::OperationId, std::vector<mid::MidValueId>>> checkpoints;
  std::uint64_t estimated_cycles = 0;
  std::uint64_t estimated_exchange_cycles = 0;
  ZEL_RECORD_EQ(TileGraph, tile_count, shards, exchange_phases, inputs, body, kernel_runs, local_copies,
                values, outputs, logical_values, checkpoints, estimated_cycles, estimated_exchange_cycles)

  [[nodiscard]] const BlockValue& shard(BlockValueId id) const;
  [[nodiscard]] KernelRunRef kernel_run(KernelRunId id) const;
  [[nodiscard]] const LocalCopy& local_copy(LocalCopyId id) const;
  [[nodiscard]] const ExchangePhase& exchange_phase(ExchangePhaseId id) const;
};

// The one place that edits a tile graph after it is shared (copy-on-write): a graph that another handle also
// holds is copied first, so that no other holder sees the edit; a sole holder edits it in place. Sound
// because every tile graph is created as a mutable object (`std::make_shared<TileGraph>`) and only then
// handed out as const; a null handle stops the process.
[[nodiscard]] TileGraph& edit_tile_graph(std::shared_ptr<const TileGraph>& graph);

}  // namespace zel_codegen::low::graph
