#include "zel_codegen/estimate/mid.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <list>
#include <memory>
#include <numeric>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <oneapi/tbb/enumerable_thread_specific.h>

#include "zel_codegen/estimate/cycles.hpp"
#include "zel_codegen/estimate/primitive.hpp"
#include "zel_codegen/estimate/tensor.hpp"
#include "zel_codegen/mid/implementation/distribution.hpp"
#include "zel_codegen/mid/resolved.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::estimate::mid {

using zel_codegen::estimate::memory::MemoryPeaks;
using zel_codegen::estimate::program::ProgramCycles;
using zel_codegen::mid::MidOperation;
using zel_codegen::mid::MidProgram;
using zel_codegen::mid::MidValue;
using zel_codegen::mid::MidValueId;
namespace {

namespace model = ::zel_codegen::mid;
using model::MidOperationKind;
using model::layout::AmpOrder;
using model::layout::ElementOrder;
using model::layout::MemoryClass;
using model::layout::Precision;
using model::layout::TensorType;
using model::operator_::ConversionStrategy;
using model::operator_::ReductionStaging;
using model::operator_::TileKernelSpec;
using model::primitive::Primitive;
using std::uint64_t;
using zel_platform::div_ceil;
using zel_platform::saturating::add;
using zel_platform::saturating::mul;

constexpr uint64_t kStandardElement = zel_platform::TILE_MEMORY_ELEMENT_SIZE;
// An exchange phase: its fixed overhead, and at least this many cycles for every message fragment.
constexpr uint64_t kExchangePhaseCycles = zel_platform::ZEL21_EXCHANGE_PHASE_OVERHEAD_CYCLES;
constexpr uint64_t kExchangeFragmentCycles = cycles::EXCHANGE_FRAGMENT_CYCLES;
constexpr uint64_t kInterleavedElement = zel_platform::ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE;

}  // namespace

// What the estimate needs of one value's resolved layout: its largest shard in bytes (the 64-bit maximum when
// the layout does not resolve) and the type of that shard.
struct ValueFacts {
  std::uint64_t shard_bytes = std::numeric_limits<std::uint64_t>::max();
  std::optional<TensorType> local;
};

namespace {

std::optional<TensorType> local_tensor_of(const TensorType& type,
                                          const model::resolved::ResolvedLayout& resolved) {
  TensorType local{type.shape, type.format};
  if (resolved.is_linear()) {
    const uint64_t elements = resolved.maximum_tile_elements();
    if (elements > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    local.shape.dims = {static_cast<std::uint32_t>(elements)};
    return local;
  }
  local.shape.dims.resize(resolved.axes.size());
  for (std::size_t axis = 0; axis < resolved.axes.size(); ++axis) {
    local.shape.dims[axis] = resolved.axes[axis].maximum_extent();
  }
  return local;
}

// The largest shard only: building every extent of the resolution would dominate the cost of pricing.
ValueFacts facts_of(const TensorType& type) {
  auto largest = model::resolved::largest_shard(type.format.layout, type.shape);
  if (!largest.has_value()) return ValueFacts{};
  ValueFacts facts{
      zel_platform::saturating_mul<uint64_t>(largest->elements, type.format.precision.element_size()),
      std::nullopt};
  if (!largest->linear) {
    facts.local.emplace(graph::TensorShape{std::move(largest->extents)}, type.format);
  } else if (largest->elements <= std::numeric_limits<std::uint32_t>::max()) {
    facts.local.emplace(graph::TensorShape{static_cast<std::uint32_t>(largest->elements)}, type.format);
  }
  return facts;
}

}  // namespace

// The facts of every type one thread of a planning run resolved. The beam's estimates see the same types
// again and again (each branch holds its region's parameters and the values its parent's estimate saw), and
// resolution dominates pricing, so a type is resolved once per thread and run rather than once per estimate.
// Entries stay put while any table refers to them; the memo is emptied, when it has grown large, only while
// none does.
class FactsMemo {
 public:
  static constexpr std::size_t kLargest = 1U << 13;

  void open() {
    if (readers_ == 0 && known_.size() > kLargest) {
      known_.clear();
      at_position_.clear();
    }
    ++readers_;
  }
  void close() noexcept { --readers_; }

  [[nodiscard]] const ValueFacts& facts(const TensorType& type) { return entry(type).second; }

  // The same for the value at `position` of a program's table. The thread's estimates see the same tables
  // again and again (a branch holds its parent's values, in the same places), so the entries found for the
  // position the last two times are compared first: an equal type costs a comparison instead of a hash.
  // Two, because sibling branches that planned an operation differently take turns at its positions.
  [[nodiscard]] const ValueFacts& facts(const TensorType& type, std::size_t position) {
    if (position >= at_position_.size()) at_position_.resize(position + 1);
    Recent& recent = at_position_[position];
    if (recent[0] != nullptr && recent[0]->first.type == type) return recent[0]->second;
    if (recent[1] != nullptr && recent[1]->first.type == type) {
      std::swap(recent[0], recent[1]);
      return recent[0]->second;
    }
    const Entry& found = entry(type);
    recent[1] = recent[0];
    recent[0] = &found;
    return found.second;
  }

 private:
  // A type stored with its hash. The standard table keeps no hash codes for a hasher it deems fast, and
  // walking a bucket it hashes every stored key it passes: this table reads the stored hash instead, and
  // compares hashes before types.
  struct HashedType {
    std::size_t hash = 0;
    TensorType type;
  };
  struct HashedTypeView {
    std::size_t hash = 0;
    const TensorType& type;
  };
  struct HashedTypeHash {
    using is_transparent = void;
    [[nodiscard]] std::size_t operator()(const HashedType& key) const noexcept { return key.hash; }
    [[nodiscard]] std::size_t operator()(const HashedTypeView& key) const noexcept { return key.hash; }
  };
  struct HashedTypeEqual {
    using is_transparent = void;
    template <class A, class B>
    [[nodiscard]] bool operator()(const A& a, const B& b) const noexcept {
      return a.hash == b.hash && a.type == b.type;
    }
  };

  using Table = std::unordered_map<HashedType, ValueFacts, HashedTypeHash, HashedTypeEqual>;
  using Entry = Table::value_type;

  [[nodiscard]] const Entry& entry(const TensorType& type) {
    const HashedTypeView key{tensor::TypeHash{}(type), type};
    if (const auto found = known_.find(key); found != known_.end()) return *found;
    return *known_.emplace(HashedType{key.hash, type}, facts_of(type)).first;
  }

  friend class FactsMemos;

  Table known_;
  // Programs that earlier estimates of the thread left for later ones (see `FactsMemos::spare_program`).
  std::vector<std::unique_ptr<MidProgram>> spare_;
  // The entries last found for each position of a table, the latest first (entries of `known_`, which never
  // move).
  using Recent = std::array<const Entry*, 2>;
  std::vector<Recent> at_position_;
  std::size_t readers_ = 0;
};

struct FactsMemos::Tables {
  tbb::enumerable_thread_specific<FactsMemo> of_thread;
};

FactsMemos::FactsMemos() : tables_(std::make_unique<Tables>()) {}
FactsMemos::~FactsMemos() = default;

FactsMemo& FactsMemos::local() {
  return tables_->of_thread.local();
}

std::uint64_t FactsMemos::shard_bytes(const TensorType& type) {
  FactsMemo& memo = local();
  memo.open();
  const std::uint64_t bytes = memo.facts(type).shard_bytes;
  memo.close();
  return bytes;
}

std::unique_ptr<MidProgram> FactsMemos::spare_program() {
  std::vector<std::unique_ptr<MidProgram>>& spare = local().spare_;
  if (spare.empty()) return nullptr;
  std::unique_ptr<MidProgram> program = std::move(spare.back());
  spare.pop_back();
  return program;
}

void FactsMemos::keep(std::unique_ptr<MidProgram> program) {
  if (program != nullptr) local().spare_.push_back(std::move(program));
}

namespace {

// Resolves every value's layout at most once per estimate, and with a memo each type once per thread of the
// run (see `FactsMemo`).
class ValueTable {
 public:
  // `dense` sizes the cache to the table (whole programs); otherwise a short list serves single operations.
  ValueTable(std::span<const MidValue> values, bool dense, FactsMemo* memo) : values_(values), memo_(memo) {
    if (memo_ != nullptr) {
      memo_->open();
      if (dense) shared_.resize(values.size(), nullptr);
    } else if (dense) {
      own_.resize(values.size());
    }
  }
  ~ValueTable() {
    if (memo_ != nullptr) memo_->close();
  }
  ValueTable(const ValueTable&) = delete;
  ValueTable& operator=(const ValueTable&) = delete;

  // None for an id outside the table.
  [[nodiscard]] const MidValue* value(MidValueId id) const noexcept {
    return id.index() < values_.size() ? &values_[id.index()] : nullptr;
  }

  // None for an id outside the table.
  [[nodiscard]] const ValueFacts* facts(MidValueId id) {
    const MidValue* entry = value(id);
    if (entry == nullptr) return nullptr;
    if (memo_ != nullptr) {
      if (shared_.empty()) return &memo_->facts(entry->tensor_type);
      const ValueFacts*& slot = shared_[id.index()];
      if (slot == nullptr) slot = &memo_->facts(entry->tensor_type, id.index());
      return slot;
    }
    if (!own_.empty()) {
      std::optional<ValueFacts>& slot = own_[id.index()];
      if (!slot.has_value()) slot = facts_of(entry->tensor_type);
      return &*slot;
    }
    for (const auto& [known, facts] : sparse_) {
      if (known == id) return &facts;
    }
    sparse_.emplace_back(id, facts_of(entry->tensor_type));
    return &sparse_.back().second;
  }

  // An empty list for the operand types of one computation, whose room the table keeps for the next one.
  [[nodiscard]] std::vector<TensorType>& operand_scratch() {
    // Room for a product's operands and a reused input at once, rather than growing on the first ones.
    if (operands_.capacity() == 0) operands_.reserve(4);
    operands_.clear();
    return operands_;
  }

 private:
  std::span<const MidValue> values_;
  FactsMemo* memo_;
  std::vector<TensorType> operands_;
  // With a memo: its entries, by value.
  std::vector<const ValueFacts*> shared_;
  // Without one: the estimate's own.
  std::vector<std::optional<ValueFacts>> own_;
  // A handful of operands; a list keeps earlier answers in place while later ones are added, and unlike a
  // deque allocates nothing while empty (whole programs never use it).
  std::list<std::pair<MidValueId, ValueFacts>> sparse_;
};

// The transfer granule of a retiling into or out of a flattened layout follows the matrix unit's panels.
std::optional<uint64_t> granule_contribution(const TensorType& type) {
  const ElementOrder& order = type.format.layout.order;
  if (order.is_amp(AmpOrder::Left)) return 32;
  if (order.is_amp(AmpOrder::Output)) return mul(16, type.format.precision.element_size());
  return std::nullopt;
}

uint64_t transfer_granule(const TensorType& source, const TensorType& result) {
  const auto& from = source.format.layout.tiling;
  const auto& to = result.format.layout.tiling;
  if (from == to || (from.single_linear() == nullptr && to.single_linear() == nullptr)) return 256;
  const auto a = granule_contribution(source);
  const auto b = granule_contribution(result);
  if (a && b) return std::min(*a, *b);
  if (a) return *a;
  if (b) return *b;
  return 256;
}

std::optional<OperationCost> compute_cost(const MidOperation& operation, const Primitive::Compute& compute,
                                          ValueTable& values, const TensorType& output_local) {
  std::vector<TensorType>& inputs = values.operand_scratch();
  const std::size_t paired = std::min(operation.inputs.size(), compute.operands.size());
  for (std::size_t i = 0; i < paired; ++i) {
    const ValueFacts* facts = values.facts(operation.inputs[i]);
    if (facts == nullptr || !facts->local.has_value()) return std::nullopt;
    TensorType& local = inputs.emplace_back(*facts->local);
    for (const auto& entry : compute.operands[i].entries) {
      if (entry.end < entry.start) return std::nullopt;
      // A window on an axis the operand does not have cannot be priced.
      if (entry.axis >= local.shape.dims.size()) return std::nullopt;
      std::uint32_t& extent = local.shape.dims[entry.axis];
      extent = std::min(extent, entry.end - entry.start);
    }
  }
  TensorType output = output_local;
  TileKernelSpec kernel = compute.kernel;
  uint64_t multiplier = 1;
  if (compute.product.has_value()) {
    // The product axes read both operands: fewer than two priced inputs cannot be a product.
    if (inputs.size() < 2) return std::nullopt;
    const auto left_inner = compute.product->left_inner.index_in(inputs[0].shape.dims.size());
    const auto right_inner = compute.product->right_inner.index_in(inputs[1].shape.dims.size());
    const auto output_column = compute.product->output_column.index_in(output.shape.dims.size());
    if (!left_inner || !right_inner || !output_column) return std::nullopt;
    if (auto* gemm = kernel.get_if<TileKernelSpec::Gemm>()) {
      const std::uint32_t inner_block = gemm->inner_block;
      std::uint32_t column_block = gemm->output_columns;
      if (inner_block == 0 || column_block == 0) return std::nullopt;
      if (const auto group = output.format.layout.order.gemm_output_group()) {
        column_block = std::min<std::uint32_t>(column_block, *group);
      }
      // The kernel is priced for one block and run once per inner and column block.
      const std::uint32_t inner = inputs[0].shape.dims[*left_inner];
      const std::uint32_t columns = output.shape.dims[*output_column];
      const std::uint32_t inner_step = std::min(inner, inner_block);
      const std::uint32_t column_step = std::min(columns, column_block);
      gemm->inner_block = inner_step;
      gemm->output_columns = column_step;
      inputs[0].shape.dims[*left_inner] = inner_step;
      inputs[1].shape.dims[*right_inner] = inner_step;
      output.shape.dims[*output_column] = column_step;
      multiplier = mul(div_ceil(inner, inner_block), div_ceil(columns, column_block));
    }
  }
  OperationCost cost;
  cost.cycles = mul(primitive::kernel_cycles(kernel, inputs, output), multiplier);
  return cost;
}

std::optional<OperationCost> sum_cost(const MidOperation& operation, const Primitive::Sum& sum,
                                      ValueTable& values, const MidValue& result,
                                      const ValueFacts& result_facts) {
  // The partials are stacked along `axis` of input 0: without that input or axis there is nothing to price.
  if (operation.inputs.empty()) return std::nullopt;
  const MidValue* source = values.value(operation.inputs[0]);
  if (source == nullptr || sum.axis >= source->tensor_type.shape.dims.size()) return std::nullopt;
  const uint64_t partials = source->tensor_type.shape.dims[sum.axis];
  const uint64_t received = partials > 0 ? partials - 1 : 0;
  const uint64_t shard = result_facts.shard_bytes;

  uint64_t batch = 1;
  std::visit(
      [&](const auto& staging) {
        using S = std::decay_t<decltype(staging)>;
        if constexpr (std::is_same_v<S, ReductionStaging::Complete>) {
          batch = std::max<uint64_t>(received, 1);
        } else if constexpr (std::is_same_v<S, ReductionStaging::Batched>) {
          // A batch size of 0 is invalid; it sums one partial at a time rather than dividing by zero.
          batch = std::min<uint64_t>(std::max<uint64_t>(received, 1), std::max<uint64_t>(staging.count, 1));
        } else {
          batch = 1;
        }
      },
      sum.staging.value);

  const uint64_t full_batches = received / batch;
  const uint64_t remainder = received % batch;
  const uint64_t batches = full_batches + (remainder > 0 ? 1 : 0);
  const uint64_t received_bytes = mul(shard, received);

  OperationCost cost;
  if (batches > 0 && received_bytes > 0) {
    const uint64_t fragments = std::max(div_ceil<uint64_t>(received_bytes, 256), batches);
    cost.exchange_cycles =
        add(mul(kExchangePhaseCycles, batches),
            std::max(div_ceil<uint64_t>(received_bytes, 4), mul(kExchangeFragmentCycles, fragments)));
    cost.exchange_rows = mul(4, add(mul(9, fragments), batches));
  }
  const uint64_t elements = div_ceil<uint64_t>(shard, result.tensor_type.format.precision.element_size());
  // A batch adds its received partials to the local one.
  const auto batch_cost = [elements](uint64_t count) -> uint64_t {
    return primitive::reduction_sum_cycles(add(count, 1), elements);
  };
  cost.cycles = add(cost.exchange_cycles, mul(full_batches, batch_cost(batch)));
  if (remainder > 0) cost.cycles = add(cost.cycles, batch_cost(remainder));
  cost.standard_scratch = mul(shard, add(batch, 2));
  return cost;
}

std::optional<OperationCost> copy_cost(const MidOperation& operation, ValueTable& values,
                                       const MidValue& result, const ValueFacts& result_facts) {
  if (operation.inputs.empty()) return std::nullopt;
  const MidValue* source = values.value(operation.inputs[0]);
  const ValueFacts* source_facts = values.facts(operation.inputs[0]);
  if (source == nullptr || source_facts == nullptr) return std::nullopt;
  const TensorType& result_local = *result_facts.local;
  const TensorType& from = source->tensor_type;
  const TensorType& to = result.tensor_type;
  const uint64_t bytes = result_facts.shard_bytes;

  const auto* convert = operation.kind.get_if<MidOperationKind::Convert>();
  bool local = convert != nullptr && convert->plan->strategy == ConversionStrategy::LocalKernel;
  if (!local && source->tile_offset == result.tile_offset) {
    const auto* primitive = operation.kind.get_if<MidOperationKind::Primitive>();
    const auto* copy = primitive == nullptr ? nullptr : primitive->primitive.get_if<Primitive::Copy>();
    const bool without_view = convert != nullptr || (copy != nullptr && !copy->mapping.view.has_value());
    local = without_view && model::implementation::same_distribution(from, to);
  }

  OperationCost cost;
  if (!local) {
    const uint64_t from_tiles = from.format.layout.tiling.tile_count;
    const uint64_t to_tiles = to.format.layout.tiling.tile_count;
    const uint64_t spread = div_ceil(mul(bytes, to_tiles), std::max<uint64_t>(from_tiles, 1));
    const uint64_t transfer = std::max(bytes, std::min(source_facts->shard_bytes, spread));
    if (transfer > 0) {
      const uint64_t fragments = std::max<uint64_t>(div_ceil(transfer, transfer_granule(from, to)), 1);
      cost.exchange_cycles = add(kExchangePhaseCycles, std::max(div_ceil<uint64_t>(transfer, 4),
                                                                mul(kExchangeFragmentCycles, fragments)));
      cost.exchange_rows = mul(4, add(mul(9, fragments), 1));
    }
  }

  const ElementOrder& from_order = from.format.layout.order;
  const ElementOrder& to_order = to.format.layout.order;
  const bool same_precision = from.format.precision == to.format.precision;
  bool packs = !(from_order == to_order);
  if (packs && same_precision && !to.format.precision.is<Precision::F32>()) {
    // Panel orders of one orientation share their storage layout up to block sizes: no repacking needed.
    const auto a = from_order.micro_panel_order();
    const auto b = to_order.micro_panel_order();
    if (a && b && *a == *b) packs = false;
  }
  uint64_t packing = 0;
  if (packs) {
    cost.standard_scratch = bytes;
    const uint64_t elements = div_ceil<uint64_t>(bytes, to.format.precision.element_size());
    packing = to_order.is<ElementOrder::RowMajor>() ? mul(10, elements)
                                                    : cycles::row_major_pack_cycles(result_local, elements);
  }

  if (same_precision) {
    cost.cycles = add(add(add(div_ceil<uint64_t>(bytes, 8), cost.exchange_cycles), 288), packing);
  } else {
    const uint64_t elements = div_ceil<uint64_t>(bytes, to.format.precision.element_size());
    const uint64_t row_width = cycles::conversion_row_width(result_local);
    cost.cycles = add(cost.exchange_cycles, primitive::cast_cycles(from.format.precision, to.format.precision,
                                                                   elements, row_width));
  }
  return cost;
}

// Union-find over value ids; each set is represented by its smallest id.
class StorageSets {
 public:
  explicit StorageSets(std::size_t count) : parent_(count) { std::iota(parent_.begin(), parent_.end(), 0u); }

  [[nodiscard]] std::uint32_t find(std::uint32_t id) {
    while (parent_[id] != id) {
      parent_[id] = parent_[parent_[id]];
      id = parent_[id];
    }
    return id;
  }
  void join(std::uint32_t a, std::uint32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (a < b) {
      parent_[b] = a;
    } else {
      parent_[a] = b;
    }
  }

 private:
  std::vector<std::uint32_t> parent_;
};

struct FlatOperation {
  const MidOperation* operation;
  uint64_t multiplier;
};

void flatten(std::span<const MidOperation> operations, uint64_t multiplier, std::vector<FlatOperation>& out) {
  for (const MidOperation& operation : operations) {
    if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
      flatten(repeat->repeat->body.operations, mul(multiplier, repeat->repeat->count), out);
    }
    out.push_back(FlatOperation{&operation, multiplier});
  }
}

uint64_t gemm_tail(const Precision& multiply) {
  if (multiply.is<Precision::F8F143>()) return 8;
  if (multiply.is<Precision::F16>()) return 16;
  return 32;
}

}  // namespace

std::optional<TensorType> local_tensor(const MidValue& value) {
  const TensorType& type = value.tensor_type;
  const auto resolved = type.format.layout.resolve(type.shape);
  if (!resolved.has_value()) return std::nullopt;
  return local_tensor_of(type, *resolved);
}

namespace {

std::optional<OperationCost> cost_of(const MidOperation& operation, ValueTable& values) {
  if (operation.kind.is<MidOperationKind::Repeat>()) return OperationCost{};
  if (operation.results.empty() || operation.kind.is<MidOperationKind::Operator>()) return std::nullopt;
  const MidValue* result = values.value(operation.results[0]);
  const ValueFacts* result_facts = values.facts(operation.results[0]);
  if (result == nullptr || !result_facts->local.has_value()) return std::nullopt;

  if (operation.kind.is<MidOperationKind::Convert>())
    return copy_cost(operation, values, *result, *result_facts);
  const Primitive& primitive = operation.kind.get_if<MidOperationKind::Primitive>()->primitive;
  if (const auto* compute = primitive.get_if<Primitive::Compute>()) {
    return compute_cost(operation, *compute, values, *result_facts->local);
  }
  if (const auto* sum = primitive.get_if<Primitive::Sum>()) {
    return sum_cost(operation, *sum, values, *result, *result_facts);
  }
  return copy_cost(operation, values, *result, *result_facts);
}

}  // namespace

std::optional<OperationCost> operation_cost(const MidOperation& operation, std::span<const MidValue> values) {
  ValueTable table(values, false, nullptr);
  return cost_of(operation, table);
}

std::optional<std::pair<ProgramCycles, MemoryPeaks>> analyze(const MidProgram& program,
                                                             const StorageMultipliers& multipliers,
                                                             uint64_t* interleaved_demand,
                                                             std::vector<model::PeakValue>* largest_values,
                                                             FactsMemos* memos) {
  std::vector<FlatOperation> flat;
  flat.reserve(program.operations.size());
  flatten(program.operations, 1, flat);
  ValueTable table(program.values, true, memos != nullptr ? &memos->local() : nullptr);

  const std::size_t value_count = program.values.size();
  const auto valid = [value_count](MidValueId id) { return id.index() < value_count; };
  const auto all_valid = [&valid](std::span<const MidValueId> ids) {
    return std::all_of(ids.begin(), ids.end(), valid);
  };

  // Storage sharing: in-place results, and repeat arguments bound to their inputs.
  StorageSets sets(value_count);
  for (const FlatOperation& entry : flat) {
    const MidOperation& operation = *entry.operation;
    if (!all_valid(operation.inputs) || !all_valid(operation.results)) return std::nullopt;
    if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
      const model::MidRepeat& loop = *repeat->repeat;
      const auto& arguments = loop.body.arguments;
      if (!all_valid(arguments)) return std::nullopt;
      for (std::size_t j = 0; j < std::min(operation.inputs.size(), arguments.size()); ++j) {
        sets.join(operation.inputs[j].value, arguments[j].value);
      }
      for (std::size_t j = 0; j < std::min(operation.results.size(), operation.inputs.size()); ++j) {
        sets.join(operation.results[j].value, operation.inputs[j].value);
      }
      for (const auto& sequence : loop.iterated_inputs) {
        if (sequence.empty()) return std::nullopt;
        if (!all_valid(sequence)) return std::nullopt;
      }
      const std::size_t iterated_arguments =
          arguments.size() > operation.inputs.size() ? arguments.size() - operation.inputs.size() : 0;
      for (std::size_t j = 0; j < std::min(loop.iterated_inputs.size(), iterated_arguments); ++j) {
        sets.join(arguments[operation.inputs.size() + j].value, loop.iterated_inputs[j].front().value);
      }
      continue;
    }
    const auto* primitive = operation.kind.get_if<MidOperationKind::Primitive>();
    const auto* compute = primitive == nullptr ? nullptr : primitive->primitive.get_if<Primitive::Compute>();
    if (compute != nullptr && compute->reuse_input.has_value() && !operation.results.empty()) {
      if (*compute->reuse_input >= operation.inputs.size()) return std::nullopt;
      sets.join(operation.results[0].value, operation.inputs[*compute->reuse_input].value);
    }
  }

  // What the memory walk keeps per storage set (at its root): one table, since every estimate of every
  // priced plan builds it.
  constexpr std::uint32_t kItself = std::numeric_limits<std::uint32_t>::max();
  constexpr uint64_t kNotCounted = std::numeric_limits<uint64_t>::max();
  struct SetState {
    uint64_t tail = 0;      // bytes the streamed GEMM input may be read past its end
    uint64_t size = 0;      // the largest value of the set, times its storage multiplier
    uint64_t block = 0;     // the largest value of the set, once
    uint64_t blocks = 1;    // the storage multiplier of that value: blocks of one allocation
    uint64_t last_use = 0;  // the last flat operation touching the set
    // The set whose allocation holds this one in the data windows (itself unless it holds a later value of
    // an iterated sequence), and the last flat operation at which that allocation was counted.
    std::uint32_t lead = kItself;
    uint64_t counted_at = kNotCounted;
    MemoryClass memory_class = MemoryClass::Zel21Standard;
    bool aligned = false;  // starts on a whole memory element
    bool alive = false;
  };
  std::vector<SetState> state(value_count);

  // GEMM operands and results start on whole memory elements; the streamed input may be read past its end.
  for (const FlatOperation& entry : flat) {
    const MidOperation& operation = *entry.operation;
    const auto* primitive = operation.kind.get_if<MidOperationKind::Primitive>();
    const auto* compute = primitive == nullptr ? nullptr : primitive->primitive.get_if<Primitive::Compute>();
    const auto* gemm = compute == nullptr ? nullptr : compute->kernel.get_if<TileKernelSpec::Gemm>();
    if (gemm == nullptr) continue;
    if (!operation.inputs.empty()) {
      SetState& root = state[sets.find(operation.inputs[0].value)];
      root.aligned = true;
      root.tail = gemm_tail(gemm->multiply);
    }
    if (!operation.results.empty()) state[sets.find(operation.results[0].value)].aligned = true;
  }

  for (const MidValue& value : program.values) {
    if (value.id.index() >= value_count) return std::nullopt;
    SetState& root = state[sets.find(value.id.value)];
    const auto with_tail = zel_platform::checked_add(table.facts(value.id)->shard_bytes, root.tail);
    if (!with_tail) return std::nullopt;
    uint64_t size = *with_tail;
    const MemoryClass memory_class = value.tensor_type.format.layout.memory_class;
    if (root.aligned) {
      const auto padded = zel_platform::checked_align_up(
          size, memory_class == MemoryClass::Zel21Interleaved ? kInterleavedElement : kStandardElement);
      if (!padded) return std::nullopt;
      size = *padded;
    }
    uint64_t blocks = 1;
    if (const auto it = multipliers.find(value.id); it != multipliers.end()) blocks = it->second;
    const auto scaled = zel_platform::checked_mul<uint64_t>(size, blocks);
    if (!scaled) return std::nullopt;
    if (*scaled > root.size) {
      root.size = *scaled;
      root.block = size;
      root.blocks = blocks;
    }
    root.memory_class = memory_class;
  }

  // Last uses; program outputs are never freed.
  constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
  const auto touch = [&](MidValueId id, uint64_t index) {
    uint64_t& last = state[sets.find(id.value)].last_use;
    last = std::max(last, index);
  };
  for (std::size_t k = 0; k < flat.size(); ++k) {
    const MidOperation& operation = *flat[k].operation;
    for (const MidValueId id : operation.inputs) touch(id, k);
    for (const MidValueId id : operation.results) touch(id, k);
    if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
      for (const auto& sequence : repeat->repeat->iterated_inputs) {
        for (const MidValueId id : sequence) touch(id, k);
      }
    }
  }
  for (const MidValueId id : program.outputs) {
    if (!valid(id)) return std::nullopt;
    state[sets.find(id.value)].last_use = kNever;
  }

  // Placement lays out the values of an iterated sequence as one allocation of equal blocks at one stride,
  // alive while any of them is: the data windows take it whole, as the allocation of the first value's set.
  if (interleaved_demand != nullptr) {
    for (const FlatOperation& entry : flat) {
      const auto* repeat = entry.operation->kind.get_if<MidOperationKind::Repeat>();
      if (repeat == nullptr) continue;
      for (const auto& sequence : repeat->repeat->iterated_inputs) {
        const std::uint32_t lead = sets.find(sequence.front().value);
        if (state[lead].lead != kItself) continue;
        SetState& group = state[lead];
        group.lead = lead;
        group.blocks = sequence.size();
        for (const MidValueId id : std::span(sequence).subspan(1)) {
          const std::uint32_t root = sets.find(id.value);
          if (state[root].lead != kItself) continue;
          state[root].lead = lead;
          group.block = std::max(group.block, state[root].block);
          group.aligned = group.aligned || state[root].aligned;
        }
      }
    }
  }

  // A set alive to the program's end (an output) counts alike at every operation from the one that makes it
  // alive: its storage joins running sums once rather than being walked at every operation (a region's
  // parameters that later operations read are such sets, alive from its first operation). `alive` holds
  // the sets that die within the program.
  constexpr uint64_t kAlways = kNotCounted - 1;  // `counted_at` of an allocation in `lasting_windows`
  std::vector<std::uint32_t> alive;
  alive.reserve(value_count);
  std::vector<std::uint32_t> lasting;
  uint64_t lasting_standard = 0;
  uint64_t lasting_interleaved = 0;
  uint64_t lasting_largest_standard = 0;
  memory::DataWindows lasting_windows;
  // Adds the set's allocation (its lead's, for a later value of an iterated sequence) to `windows` unless it
  // is counted at operation `at` already.
  const auto count_allocation = [&](memory::DataWindows& windows, std::uint32_t root, uint64_t at) {
    SetState& set = state[state[root].lead == kItself ? root : state[root].lead];
    if (set.counted_at == at || set.counted_at == kAlways) return;
    set.counted_at = at;
    if (set.memory_class == MemoryClass::Zel21Interleaved) {
      windows.add_interleaved(set.block, set.aligned, set.blocks);
    } else {
      windows.add_standard(set.block, set.aligned, set.blocks);
    }
  };
  const auto make_alive = [&](MidValueId id) {
    const std::uint32_t root = sets.find(id.value);
    SetState& set = state[root];
    if (set.alive) return;
    set.alive = true;
    if (set.last_use != kNever) {
      alive.push_back(root);
      return;
    }
    lasting.push_back(root);
    if (set.memory_class == MemoryClass::Zel21Interleaved) {
      lasting_interleaved = add(lasting_interleaved, set.size);
    } else {
      lasting_standard = add(lasting_standard, set.size);
      lasting_largest_standard = std::max(lasting_largest_standard, set.size);
    }
    if (interleaved_demand != nullptr) count_allocation(lasting_windows, root, kAlways);
  };
  for (const model::MidInput& input : program.inputs) {
    if (!valid(input.value)) return std::nullopt;
    make_alive(input.value);
  }

  ProgramCycles totals;
  uint64_t exchange_rows = 0;
  uint64_t peak_standard = 0;
  uint64_t peak_interleaved = 0;
  uint64_t peak_total = 0;
  uint64_t peak_largest_standard = 0;
  uint64_t peak_demand = 0;
  // The largest sets alive at the total peak so far, largest first (ties by set).
  std::vector<std::uint32_t> peak_sets;
  for (std::size_t k = 0; k < flat.size(); ++k) {
    const MidOperation& operation = *flat[k].operation;
    for (const MidValueId id : operation.inputs) make_alive(id);
    for (const MidValueId id : operation.results) make_alive(id);

    const auto cost = cost_of(operation, table);
    if (!cost.has_value()) return std::nullopt;
    totals.total = add(totals.total, mul(cost->cycles, flat[k].multiplier));
    totals.exchange = add(totals.exchange, mul(cost->exchange_cycles, flat[k].multiplier));
    exchange_rows = add(exchange_rows, cost->exchange_rows);

    uint64_t standard = add(cost->standard_scratch, lasting_standard);
    uint64_t interleaved = add(cost->interleaved_scratch, lasting_interleaved);
    uint64_t largest_standard = std::max(cost->standard_scratch, lasting_largest_standard);
    for (const std::uint32_t root : alive) {
      const SetState& set = state[root];
      if (set.memory_class == MemoryClass::Zel21Interleaved) {
        interleaved = add(interleaved, set.size);
      } else {
        standard = add(standard, set.size);
        largest_standard = std::max(largest_standard, set.size);
      }
    }
    if (largest_values != nullptr && add(standard, interleaved) > peak_total) {
      peak_sets.assign(alive.begin(), alive.end());
      peak_sets.insert(peak_sets.end(), lasting.begin(), lasting.end());
      const std::size_t shown = std::min(peak_sets.size(), LARGEST_PEAK_VALUES);
      std::partial_sort(peak_sets.begin(), peak_sets.begin() + static_cast<std::ptrdiff_t>(shown),
                        peak_sets.end(), [&](std::uint32_t a, std::uint32_t b) {
                          return std::pair(state[b].size, a) < std::pair(state[a].size, b);
                        });
      peak_sets.resize(shown);
    }
    if (interleaved_demand != nullptr) {
      memory::DataWindows windows = lasting_windows;
      windows.add_standard(cost->standard_scratch, false);
      windows.add_interleaved(cost->interleaved_scratch);
      for (const std::uint32_t root : alive) count_allocation(windows, root, k);
      peak_demand = std::max(peak_demand, windows.interleaved_demand());
    }
    peak_standard = std::max(peak_standard, standard);
    peak_interleaved = std::max(peak_interleaved, interleaved);
    peak_total = std::max(peak_total, add(standard, interleaved));
    peak_largest_standard = std::max(peak_largest_standard, largest_standard);

    std::erase_if(alive, [&](std::uint32_t root) {
      if (state[root].last_use > k) return false;
      state[root].alive = false;
      return true;
    });
  }

  MemoryPeaks peaks;
  peaks.standard = add(peak_standard, exchange_rows);
  peaks.interleaved = peak_interleaved;
  peaks.total = add(peak_total, exchange_rows);
  peaks.exchange_rows = exchange_rows;
  peaks.maximum_standard_allocation = peak_largest_standard;
  if (interleaved_demand != nullptr) *interleaved_demand = peak_demand;
  if (largest_values != nullptr) {
    // Each set shown by the value that sizes it (the first of equal ones), with its storage multiplier.
    std::vector<std::optional<model::PeakValue>> shown(peak_sets.size());
    for (const MidValue& value : program.values) {
      const auto position = std::find(peak_sets.begin(), peak_sets.end(), sets.find(value.id.value));
      if (position == peak_sets.end()) continue;
      const auto multiplier = multipliers.find(value.id);
      const std::uint32_t copies = multiplier != multipliers.end() ? multiplier->second : 1;
      const uint64_t bytes = mul(table.facts(value.id)->shard_bytes, copies);
      auto& entry = shown[static_cast<std::size_t>(position - peak_sets.begin())];
      if (entry.has_value() && entry->bytes >= bytes) continue;
      entry = model::PeakValue{value.origin, value.id, bytes, copies, value.tensor_type.format.layout};
    }
    largest_values->clear();
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (!shown[i].has_value()) continue;
      shown[i]->bytes = state[peak_sets[i]].size;
      largest_values->push_back(std::move(*shown[i]));
    }
  }
  return std::pair{totals, peaks};
}

}  // namespace zel_codegen::estimate::mid
