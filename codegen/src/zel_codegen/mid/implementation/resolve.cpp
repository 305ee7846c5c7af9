// Resolution of a planned program: every operator is replaced by the primitive work of its implementation,
// whose internal values join the program's value table; streamed conversions are left to the operators that
// read them; copy chains are folded last.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zel_codegen/mid/copy.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/hash.hpp"
#include "zel_platform/small_vector.hpp"

namespace zel_codegen::mid::implementation {

using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::primitive::Primitive;
namespace {

using operator_::OperandMaterialization;
using operator_::OperatorDispatch;
using operator_::OutputAliasing;
using primitive::CoordinateMapping;

constexpr std::size_t kNeverRead = std::numeric_limits<std::size_t>::max();

const MidValue& value_at(std::span<const MidValue> values, MidValueId id) {
  ZEL_ENSURE(id.index() < values.size(), "resolution refers to a value outside the value table");
  return values[id.index()];
}

// Calls `visit` with every value an operation reads: its inputs, a repeat's iterated inputs and the sources
// of an operator's deferred views.
template <class Visit>
void for_each_read(const MidOperation& operation, Visit&& visit) {
  for (MidValueId id : operation.inputs) visit(id);
  if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
    for (const auto& iterations : repeat->repeat->iterated_inputs) {
      for (MidValueId id : iterations) visit(id);
    }
  } else if (const auto* op = operation.kind.get_if<MidOperationKind::Operator>()) {
    for (const auto& deferred : op->deferred_inputs) {
      if (deferred) visit(deferred->source);
    }
  }
}

class RegionResolver {
 public:
  RegionResolver(OperationsView operations, std::vector<MidValue>& values,
                 std::span<const MidValueId> outputs, std::set<MidValueId> resident, ResolutionMemo* memo,
                 std::vector<MidOperation> room = {})
      : operations_(operations),
        values_(values),
        outputs_(outputs),
        resident_(std::move(resident)),
        memo_(memo),
        last_read_(values.size(), kNeverRead),
        read_by_non_operator_(values.size(), false),
        claimed_(values.size(), false),
        resolved_(std::move(room)) {
    for (std::size_t index = 0; index < operations.size(); ++index) {
      const bool operator_reader = operations[index].kind.is<MidOperationKind::Operator>();
      for_each_read(operations[index], [&](MidValueId id) {
        ZEL_ENSURE(id.index() < last_read_.size(), "resolution refers to a value outside the value table");
        last_read_[id.index()] = index;
        if (!operator_reader) read_by_non_operator_[id.index()] = true;
      });
      if (const auto* op = operations[index].kind.get_if<MidOperationKind::Operator>()) {
        for (const auto& deferred : op->deferred_inputs) {
          if (!deferred) continue;
          if (deferred->producer.index() >= claimed_.size()) claimed_.resize(deferred->producer.index() + 1);
          claimed_[deferred->producer.index()] = true;
        }
      }
    }
  }

  std::optional<std::vector<MidOperation>> run() {
    // Room for every spliced operation and internal value up front: a partial plan is resolved for every
    // estimate, and growing the tables step by step moves everything resolved so far again and again.
    std::size_t operations = 0;
    std::size_t values = values_.size();
    for (std::size_t index = 0; index < operations_.size(); ++index) {
      const auto* op = operations_[index].kind.get_if<MidOperationKind::Operator>();
      if (op == nullptr || op->implementation == nullptr) {
        ++operations;
        continue;
      }
      operations += op->implementation->operations.size();
      values += op->implementation->values.size();
    }
    resolved_.reserve(operations);
    values_.reserve(values);
    for (std::size_t index = 0; index < operations_.size(); ++index) {
      const MidOperation& operation = operations_[index];
      if (claimable(operation)) {
        postponed_.emplace(operation.results.front(), index);
      } else if (!resolve_at(index)) {
        return std::nullopt;
      }
    }
    // A claimed view whose consumer never asked for it after all is carried out at the region's end.
    while (!postponed_.empty()) {
      if (!release(postponed_.begin()->first)) return std::nullopt;
    }
    resolved_.erase(resolved_.begin() + static_cast<std::ptrdiff_t>(placed_), resolved_.end());
    copy::compose(resolved_, values_, outputs_);
    return std::move(resolved_);
  }

 private:
  // Whether the operation is a deferred view that an operator of this region claims: it is carried out just
  // before the first operation that reads its result, so that its movement joins the claiming operator's own
  // staging copies and copy composition can fold the two into one copy from the view's source.
  [[nodiscard]] bool claimable(const MidOperation& operation) const {
    const operator_::OperatorPlan* plan = operation.operator_plan();
    return plan != nullptr && plan->deferred_output.has_value() && operation.results.size() == 1 &&
           is_claimed(operation.results.front()) && !is_output(operation.results.front());
  }

  bool resolve_at(std::size_t index) {
    const MidOperation& operation = operations_[index];
    if (operation.kind.is<MidOperationKind::Primitive>()) {
      if (!release_reads(operation.inputs)) return false;
      place(operation);
    } else if (const auto* convert = operation.kind.get_if<MidOperationKind::Convert>()) {
      return resolve_conversion(operation, *convert);
    } else if (const auto* op = operation.kind.get_if<MidOperationKind::Operator>()) {
      return splice_operator(index, operation, *op);
    } else {
      if (!release_reads(operation.inputs)) return false;
      for (const auto& iterations :
           operation.kind.get_if<MidOperationKind::Repeat>()->repeat->iterated_inputs) {
        if (!release_reads(iterations)) return false;
      }
      return resolve_repeat(operation);
    }
    return true;
  }

  // Carries out the postponed producers of the values about to be read.
  bool release_reads(std::span<const MidValueId> reads) {
    if (postponed_.empty()) return true;
    for (const MidValueId id : reads) {
      if (postponed_.contains(id) && !release(id)) return false;
    }
    return true;
  }
  bool release(MidValueId id) {
    const auto found = postponed_.find(id);
    const std::size_t index = found->second;
    postponed_.erase(found);
    return resolve_at(index);
  }

  [[nodiscard]] bool is_claimed(MidValueId id) const {
    return id.index() < claimed_.size() && claimed_[id.index()];
  }
  [[nodiscard]] bool is_output(MidValueId id) const {
    return std::find(outputs_.begin(), outputs_.end(), id) != outputs_.end();
  }
  [[nodiscard]] MidValueId substitute(MidValueId id) const {
    const auto alias = aliases_.find(id);
    return alias == aliases_.end() ? id : alias->second;
  }
  [[nodiscard]] bool read_after(MidValueId id, std::size_t index) const {
    return id.index() < last_read_.size() && last_read_[id.index()] != kNeverRead &&
           last_read_[id.index()] > index;
  }

  bool resolve_conversion(const MidOperation& operation, const MidOperationKind::Convert& convert) {
    const bool streamed = convert.plan->output.materialization == OperandMaterialization::DispatchSlices;
    if (streamed) {
      ZEL_ENSURE(!operation.inputs.empty() && !operation.results.empty(),
                 "a conversion needs an input and a result");
      const bool observable = std::any_of(operation.results.begin(), operation.results.end(),
                                          [&](MidValueId id) { return is_output(id); });
      // Only an operator can read the unconverted value and dispatch the slices itself; any other reader
      // needs the converted value to exist.
      const MidValueId converted = operation.results[0];
      const bool read_by_non_operator =
          converted.index() < read_by_non_operator_.size() && read_by_non_operator_[converted.index()];
      if (!observable && !read_by_non_operator) {
        aliases_.insert_or_assign(operation.results[0], substitute(operation.inputs[0]));
        return true;
      }
    }
    if (!release_reads(operation.inputs)) return false;
    MidOperation kept = operation;
    kept.kind.get_if<MidOperationKind::Convert>()->plan.mutate().output.materialization =
        OperandMaterialization::Complete;
    place(std::move(kept));
    return true;
  }

  // Whether the operator at `index` must not overwrite `id`: resident data, data still observable after the
  // region, or data a later operation reads (directly or through a dropped conversion).
  [[nodiscard]] bool must_survive(MidValueId id, std::size_t index) const {
    if (resident_.contains(id) || is_output(id) || read_after(id, index)) return true;
    for (const auto& [alias, source] : aliases_) {
      if (source == id && (is_output(alias) || read_after(alias, index))) return true;
    }
    return false;
  }

  bool splice_operator(std::size_t index, const MidOperation& operation,
                       const MidOperationKind::Operator& op) {
    if (operation.results.empty()) return false;
    // Held on the stack: releasing the reads below may splice another operator first.
    zel_platform::SmallVector<MidValueId, 4> inputs;
    inputs.reserve(operation.inputs.size());
    for (MidValueId id : operation.inputs) inputs.push_back(substitute(id));
    if (!release_reads(inputs)) return false;
    bool reimplement = !std::ranges::equal(inputs, operation.inputs) || op.implementation == nullptr;

    // An in-place result may only take over an input that dies here and lies on the result's own tiles.
    const std::uint16_t result_offset = value_at(values_, operation.results[0]).tile_offset;
    const operator_::OperatorPlan* plan = &*op.plan;
    std::optional<operator_::OperatorPlan> narrowed;
    if (const auto* aliasing =
            op.plan->requirements.output_aliasing.get_if<OutputAliasing::MayAliasInputs>()) {
      std::vector<std::uint16_t> kept;
      for (std::uint16_t position : aliasing->indices) {
        if (position < inputs.size() && (must_survive(inputs[position], index) ||
                                         value_at(values_, inputs[position]).tile_offset != result_offset)) {
          continue;
        }
        kept.push_back(position);
      }
      if (kept.size() != aliasing->indices.size()) {
        narrowed = *op.plan;
        narrowed->requirements.output_aliasing =
            kept.empty() ? OutputAliasing{OutputAliasing::Fresh{}}
                         : OutputAliasing{OutputAliasing::MayAliasInputs{std::move(kept)}};
        plan = &*narrowed;
        reimplement = true;
      }
    }

    std::shared_ptr<const MidProgram> implementation = op.implementation;
    if (reimplement) {
      std::vector<TensorType> input_types;
      input_types.reserve(inputs.size());
      for (MidValueId id : inputs) input_types.push_back(value_at(values_, id).tensor_type);
      const TensorType& output = value_at(values_, operation.results[0]).tensor_type;
      implementation = memo_ != nullptr ? memo_->implement(*plan, input_types, output)
                                        : implement(*plan, input_types, output);
      if (implementation == nullptr) return false;
    }

    std::uint16_t tile_offset = result_offset;
    if (const auto* gemm = op.plan->dispatch.get_if<OperatorDispatch::BlockedGemm>()) {
      // The kernel's left operand decides where the product's own values live.
      const std::size_t left = gemm->orientation == operator_::GemmOrientation::Swapped ? 1 : 0;
      ZEL_ENSURE(left < inputs.size(), "a GEMM operator needs two inputs");
      tile_offset = value_at(values_, inputs[left]).tile_offset;
    }

    zel_platform::SmallVector<std::optional<MidValueId>, 32> slots(implementation->values.size());
    const auto slot = [&](MidValueId id) -> std::optional<MidValueId>& {
      ZEL_ENSURE(id.index() < slots.size(), "an implementation refers to a value it does not hold");
      return slots[id.index()];
    };
    for (std::size_t i = 0; i < std::min(implementation->inputs.size(), inputs.size()); ++i) {
      slot(implementation->inputs[i].value) = inputs[i];
    }
    for (std::size_t i = 0; i < std::min(implementation->outputs.size(), operation.results.size()); ++i) {
      slot(implementation->outputs[i]) = operation.results[i];
    }
    const graph::ValueId origin = value_at(values_, operation.results[0]).origin;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i]) continue;
      const MidValueId id = next_id();
      values_.push_back(MidValue{id, tile_offset, implementation->values[i].tensor_type, origin, id});
      slots[i] = id;
    }

    for (const MidOperation& inner : implementation->operations) {
      // Copied straight into place: every estimate splices every operator of its program.
      const std::size_t at = placed_;
      MidOperation& copied = place(inner);
      copied.source = operation.source;
      for (MidValueId& id : copied.inputs) id = *slot(id);
      for (MidValueId& id : copied.results) id = *slot(id);
      stage_remote_operands(at);
    }
    return true;
  }

  // A computation reads its windows on its own tiles: an operand on another tile rotation is first copied
  // onto the result's. The operation is the last resolved one (at `at`); its staging copies go before it.
  void stage_remote_operands(std::size_t at) {
    std::size_t staged = 0;
    std::uint16_t result_offset = 0;
    {
      const MidOperation& operation = resolved_[at];
      const auto* primitive = operation.kind.get_if<MidOperationKind::Primitive>();
      const auto* compute =
          primitive == nullptr ? nullptr : primitive->primitive.get_if<Primitive::Compute>();
      if (compute == nullptr || operation.results.empty() || compute->operands.empty()) return;
      result_offset = value_at(values_, operation.results[0]).tile_offset;
      staged = std::min(compute->operands.size(), operation.inputs.size());
    }
    bool any = false;
    for (std::size_t i = 0; i < staged; ++i) {
      const MidValueId source = resolved_[at].inputs[i];
      const MidValue& input = value_at(values_, source);
      if (input.tile_offset == result_offset) continue;
      const MidValueId id = next_id();
      MidValue staging{id, result_offset, input.tensor_type, input.origin, id};
      values_.push_back(std::move(staging));
      place(MidOperation::from_primitive(resolved_[at].source, {source}, id,
                                         Primitive{Primitive::Copy{CoordinateMapping{}, true}}));
      resolved_[at].inputs[i] = id;
      any = true;
    }
    if (any)
      std::rotate(resolved_.begin() + static_cast<std::ptrdiff_t>(at),
                  resolved_.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                  resolved_.begin() + static_cast<std::ptrdiff_t>(placed_));
  }

  bool resolve_repeat(const MidOperation& operation) {
    MidOperation copied = operation;
    MidRepeat& repeat = copied.kind.get_if<MidOperationKind::Repeat>()->repeat.mutate();
    // Invariant and iterated arguments are bound to data that outlives one iteration; carried arguments are
    // replaced by the yields and may be overwritten in place.
    std::set<MidValueId> resident = resident_;
    const auto& arguments = repeat.body.arguments;
    const std::size_t carried =
        static_cast<std::size_t>(std::min<std::uint64_t>(repeat.carried_inputs, arguments.size()));
    resident.insert(arguments.begin() + static_cast<std::ptrdiff_t>(carried), arguments.end());
    auto body =
        RegionResolver(repeat.body.operations, values_, repeat.body.yields, std::move(resident), memo_).run();
    if (!body) return false;
    repeat.body.operations = std::move(*body);
    place(std::move(copied));
    return true;
  }

  // The operation resolved next, written over an element left by an earlier resolution where there is one:
  // assigned like for like, its tables keep their storage.
  template <class Operation>
  MidOperation& place(Operation&& operation) {
    if (placed_ < resolved_.size()) {
      resolved_[placed_] = std::forward<Operation>(operation);
    } else {
      resolved_.push_back(std::forward<Operation>(operation));
    }
    return resolved_[placed_++];
  }

  MidValueId next_id() const {
    ZEL_ENSURE(values_.size() < std::numeric_limits<std::uint32_t>::max(), "too many mid-level values");
    return MidValueId{static_cast<std::uint32_t>(values_.size())};
  }

  OperationsView operations_;
  std::vector<MidValue>& values_;
  std::span<const MidValueId> outputs_;
  std::set<MidValueId> resident_;
  ResolutionMemo* memo_;
  std::vector<std::size_t> last_read_;        // by value id: the last operation of the region that reads it
  std::vector<bool> read_by_non_operator_;    // by value id: read by an operation that is not an operator
  std::map<MidValueId, MidValueId> aliases_;  // results of dropped conversions → the values they stand for
  std::vector<bool> claimed_;                 // by value id: results of deferred views an operator claims
  std::map<MidValueId, std::size_t> postponed_;  // claimed view results not yet produced → their operation
  std::vector<MidOperation> resolved_;  // the first `placed_` are resolved; the rest are left to write over
  std::size_t placed_ = 0;
};

}  // namespace

// The memo's entries by the hash of their arguments; the arguments are kept to tell equal hashes apart.
struct ResolutionMemo::Implementations {
  struct Entry {
    operator_::OperatorPlan plan;
    std::vector<TensorType> inputs;
    TensorType output;
    std::shared_ptr<const MidProgram> program;
  };
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::vector<Entry>> by_hash;
};

ResolutionMemo::ResolutionMemo() : table_(std::make_unique<Implementations>()) {}
ResolutionMemo::~ResolutionMemo() = default;

std::shared_ptr<const MidProgram> ResolutionMemo::implement(const operator_::OperatorPlan& plan,
                                                            std::span<const TensorType> inputs,
                                                            const TensorType& output) {
  zel_platform::FastHasher hasher;
  zel_platform::hash_append(hasher, plan);
  for (const TensorType& type : inputs) zel_platform::hash_append(hasher, type);
  zel_platform::hash_append(hasher, output);
  const std::uint64_t hash = hasher.finish();
  const auto stored = [&]() -> const Implementations::Entry* {
    const auto bucket = table_->by_hash.find(hash);
    if (bucket == table_->by_hash.end()) return nullptr;
    for (const Implementations::Entry& entry : bucket->second) {
      if (entry.plan == plan && std::ranges::equal(entry.inputs, inputs) && entry.output == output)
        return &entry;
    }
    return nullptr;
  };
  {
    const std::lock_guard lock(table_->mutex);
    if (const Implementations::Entry* entry = stored()) return entry->program;
  }
  // Built without the lock: a build may run nested parallel work.
  std::shared_ptr<const MidProgram> program = implementation::implement(plan, inputs, output);
  const std::lock_guard lock(table_->mutex);
  if (const Implementations::Entry* entry = stored()) return entry->program;
  table_->by_hash[hash].push_back(
      Implementations::Entry{plan, {inputs.begin(), inputs.end()}, output, program});
  return program;
}

std::optional<std::vector<MidOperation>> resolve_region(
    OperationsView operations, std::vector<MidValue>& values, std::span<const MidValueId> outputs,
    std::span<const MidInput> inputs, ResolutionMemo* memo, std::vector<MidOperation> room) {
  // Parameters are loaded with the program and stay resident for every run.
  std::set<MidValueId> resident;
  for (const MidInput& input : inputs) {
    if (input.kind == graph::GraphInputKind::Parameter) resident.insert(input.value);
  }
  return RegionResolver(operations, values, outputs, std::move(resident), memo, std::move(room)).run();
}

std::optional<MidProgram> resolve(MidProgram program) {
  auto operations = resolve_region(program.operations, program.values, program.outputs, program.inputs);
  if (!operations) return std::nullopt;
  program.operations = std::move(*operations);
  return program;
}

}  // namespace zel_codegen::mid::implementation
