/*
 * Turns one kernel run into a compute step that carries a symbol, scalar arguments and operand
 * addresses. Control runs in a fixed order: the call is planned first, a packed GEMM output is
 * checked against its row group, then the output view and each input view are resolved to an
 * address. Resolving a view looks up its shard, finds the byte spans it covers and moves the
 * shard's base address on by the first span's offset. The first failure ends the work and comes
 * back as a KernelMaterializationError, so no partial step is returned.
 */
#include "zel_codegen/kernel/mod.hpp"

#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zel_platform/arith.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/overloaded.hpp"

namespace zel_codegen::kernel {

namespace {

using low::call::KernelAbiError;
using low::graph::BlockValue;
using low::graph::BlockValueId;
using low::graph::KernelRun;
using low::graph::KernelRunRef;
using low::graph::ShardView;
using mid::layout::ElementOrder;
using mid::layout::Precision;
using mid::layout::ShardExtent;
using mid::operator_::TileKernelSpec;
using Error = KernelMaterializationError;

std::unexpected<Error> fail(Error::Abi error) {
  return std::unexpected(Error{std::move(error)});
}
std::unexpected<Error> abi_mismatch() {
  return fail(Error::Abi{KernelAbiError{KernelAbiError::RequirementMismatch{}}});
}
std::unexpected<Error> storage_error(storage::StorageError error) {
  return std::unexpected(Error{Error::Storage{std::move(error)}});
}
// Reported both for a shard id past the end of the table and for a shard that has neither an
// override nor a placed address.
std::unexpected<Error> unplaced(BlockValueId shard) {
  return std::unexpected(Error{Error::UnplacedShard{shard.value}});
}

// A resolved operand: its address and the view's physical byte spans.
struct ResolvedView {
  // Already moved on by the first span's offset, so it is where the view starts, not where the
  // shard starts.
  TileAddress address;
  // Offsets are relative to the shard's base. A fill uses the first span's size as its upper
  // bound.
  std::vector<storage::ByteSpan> spans;
};

// `base` moved on by `bytes`; a repeat pointer keeps its index.
std::expected<TileAddress, Error> advance(const TileAddress& base, std::uint32_t bytes) {
  const auto moved = [&](std::uint32_t value) -> std::expected<std::uint32_t, Error> {
    // The sum is checked because a wrapped address would point at unrelated memory: 0xFFFFFFF0
    // plus 64 is an error, not 0x30.
    const auto sum = zel_platform::checked_add(value, bytes);
    if (!sum) return std::unexpected(Error{Error::AddressOverflow{}});
    return *sum;
  };
  return std::visit(zel_platform::Overloaded{
                        [&](const TileAddress::Absolute& absolute) -> std::expected<TileAddress, Error> {
                          ZEL_TRY(const std::uint32_t address, moved(absolute.address));
                          return TileAddress{TileAddress::Absolute{address}};
                        },
                        [&](const TileAddress::RepeatPointer& pointer) -> std::expected<TileAddress, Error> {
                          ZEL_TRY(const std::uint32_t offset, moved(pointer.offset));
                          return TileAddress{TileAddress::RepeatPointer{pointer.index, offset}};
                        },
                    },
                    base.value);
}

// Looks the shard up by its id, asks storage which bytes the view covers, and adds the first
// span's offset to the shard's base address.
std::expected<ResolvedView, Error> resolve_view(low::graph::ShardViewRef view,
                                                std::span<const BlockValue> shards,
                                                const low::graph::ShardAddresses& addresses,
                                                const std::map<BlockValueId, TileAddress>& overrides,
                                                bool several_spans_allowed) {
  if (view.shard.value >= shards.size()) return unplaced(view.shard);
  const BlockValue& shard = shards[view.shard.value];
  // The table is indexed by id value, so entry i must carry id i. Otherwise the spans would be
  // computed from another shard's format and extents.
  if (shard.id != view.shard)
    return storage_error(storage::StorageError{storage::StorageError::WrongShard{}});
  // The spans follow from the shard's own format and extents, not from the format the kernel run
  // asks for.
  ZEL_TRY_WITH(std::vector<storage::ByteSpan> spans,
               storage::physical_byte_spans(storage::ShardStorage{shard.tensor_type->format, shard.extents},
                                            view.extents),
               [](storage::StorageError error) { return Error{Error::Storage{std::move(error)}}; });
  // A view with no spans is refused even when several are allowed, which also keeps the later uses
  // of spans.front() valid. Columns 0 to 16 of an 8 by 32 row-major shard give 8 spans, one per
  // row, and fail here.
  if (spans.size() != 1 && !(several_spans_allowed && spans.size() > 1)) {
    return std::unexpected(Error{Error::FragmentedView{view.shard.value, spans.size()}});
  }
  TileAddress base;
  // An override wins over a placed address, and a shard that has one needs no placement at all.
  if (const auto found = overrides.find(view.shard); found != overrides.end()) {
    base = found->second;
  } else if (const auto placed = addresses.find(view.shard)) {
    base = TileAddress{TileAddress::Absolute{*placed}};
  } else {
    return unplaced(view.shard);
  }
  ZEL_TRY(TileAddress address, advance(base, spans.front().offset));
  return ResolvedView{std::move(address), std::move(spans)};
}

// The row group of a packed F16 GEMM output, none for every other run.
std::optional<std::uint32_t> packed_output_group(KernelRunRef run) {
  const auto* gemm = run.kernel().get_if<TileKernelSpec::Gemm>();
  if (gemm == nullptr || !gemm->multiply.is<Precision::F16>()) return std::nullopt;
  const auto group = run.requirements().output.format.layout.order.gemm_output_group();
  if (!group) return std::nullopt;
  return *group;
}

// A packed output view must cover the shard's whole width and lie inside one group of `group` storage rows.
std::expected<void, Error> check_row_group(KernelRunRef run, std::span<const BlockValue> shards,
                                           std::uint32_t group) {
  const auto& view = run.output.extents;
  const std::size_t n = view.size();
  // Both of the last two axes are indexed below, so a view of fewer axes must stop here.
  if (n < 2) return abi_mismatch();
  // This check runs before resolve_view, so it has to test the table bound itself.
  if (run.output.shard.value >= shards.size()) return unplaced(run.output.shard);
  const auto& shard = shards[run.output.shard.value].extents;
  if (shard.size() < n) return abi_mismatch();
  // The unchecked dereference relies on the caller having obtained `group` from this same order,
  // which must therefore be block-major.
  const bool transposed =
      run.requirements().output.format.layout.order.get_if<ElementOrder::BlockMajor>()->order.is_transposed();
  // Transposition swaps the last two axes, so the groups then run along the last axis instead of
  // the second-to-last.
  const std::size_t group_axis = transposed ? n - 1 : n - 2;
  const std::size_t other_axis = transposed ? n - 2 : n - 1;
  if (view[other_axis] != shard[other_axis]) return abi_mismatch();
  const auto rows = low::call::gemm_rows(run);
  if (!rows) return fail(Error::Abi{rows.error()});
  if (*rows % 16 != 0) return abi_mismatch();
  // Groups are counted from the shard's start, not the tensor's. The checked subtraction refuses a
  // view that begins before its shard.
  const auto first = zel_platform::checked_sub(view[group_axis].start, shard[group_axis].start);
  const auto end = zel_platform::checked_sub(view[group_axis].physical_end, shard[group_axis].start);
  // The emptiness test comes before `*end - 1`, which therefore cannot wrap. With groups of 64,
  // rows 64 to 128 pass since 64 / 64 and 127 / 64 are both 1, while rows 32 to 96 fail with
  // groups 0 and 1.
  if (!first || !end || *end <= *first || *first % 16 != 0 || *first / group != (*end - 1) / group) {
    return abi_mismatch();
  }
  return {};
}

// A fill clears [offset, offset + bytes) of its output view, in whole 8-byte words.
std::expected<TileAddress, Error> fill_address(const TileKernelSpec::FillZero& fill,
                                               const ResolvedView& output) {
  const auto end = zel_platform::checked_add(fill.offset, fill.bytes);
  // Comparing with the first span alone is enough, because a fill never has a packed output group
  // and so its view was resolved to exactly one span.
  if (fill.offset % 8 != 0 || !end || *end > output.spans.front().bytes) {
    return storage_error(storage::StorageError{storage::StorageError::InvalidView{}});
  }
  // The fill's offset counts from the view, whose own offset is already in the address. A view at
  // byte 64 of a shard at 0x60000 with fill offset 16 gives 0x60050.
  return advance(output.address, fill.offset);
}

}  // namespace

void KernelMaterializationError::write_display(std::string& out) const {
  std::visit(zel_platform::Overloaded{
                 [&](const Abi& error) { out += zel_platform::display_string(error.error); },
                 [&](const Storage& error) { out += zel_platform::display_string(error.error); },
                 [&](const UnplacedShard& error) {
                   out += fmt::format("shard {} has no assigned address", error.shard);
                 },
                 [&](const FragmentedView& error) {
                   out += fmt::format("kernel operand view of shard {} has {} physical byte spans",
                                      error.shard, error.spans);
                 },
                 [&](const AddressOverflow&) { out += "placed kernel address overflowed"; },
             },
             value);
}

std::expected<ComputeStep, KernelMaterializationError> materialize_kernel_run(
    KernelRunRef run, std::span<const BlockValue> shards, const low::graph::ShardAddresses& shard_addresses,
    const build::KernelBuildPlan& plan, const std::map<BlockValueId, TileAddress>& overrides) {
  // Planning must come first, since the input loop below takes each operand's first view without
  // testing that there is one.
  auto call = plan.call(run);
  if (!call) return fail(Error::Abi{std::move(call).error()});
  const std::optional<std::uint32_t> group = packed_output_group(run);
  // Passing this check is what permits the output view to have several spans in the next step.
  if (group) ZEL_TRY_VOID(check_row_group(run, shards, *group));
  ZEL_TRY(const ResolvedView output,
          resolve_view(run.output, shards, shard_addresses, overrides, group.has_value()));
  TileAddress output_address = output.address;
  if (const auto* fill = run.kernel().get_if<TileKernelSpec::FillZero>()) {
    ZEL_TRY(output_address, fill_address(*fill, output));
  }
  std::vector<TileAddress> inputs;
  inputs.reserve(run.inputs.size());
  for (const low::graph::KernelOperandRef operand : run.inputs) {
    // Call planning has checked that every operand has exactly one view.
    ZEL_TRY(ResolvedView input, resolve_view(operand.views.front(), shards, shard_addresses, overrides,
                                             /*several_spans_allowed=*/false));
    inputs.push_back(std::move(input.address));
  }
  // The last two fields stay empty; nothing here has a value for them.
  return ComputeStep{std::move(call->symbol),   std::move(inputs), std::move(call->arguments),
                     std::move(output_address), std::nullopt,      std::nullopt};
}

}  // namespace zel_codegen::kernel
