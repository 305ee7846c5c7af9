// Data movements between mid-level values: folding chains of copies and conversions into single copies, and
// measuring runs of mutually independent copies or sums that can share one exchange.
//
// clang-format off
//   compose                  folds copy chains whose intermediates nobody else reads (last step of resolution)
//   factor_view_source_readable  whether expansion can read a factor view straight out of a format
//   independent_copy_prefix  leading run of copies that neither read nor overwrite each other's data
//   independent_sum_prefix   the same for parallel-reduction sums
// clang-format on
//
// None of them fails; an id outside the value (or identity) table is a broken contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zel_codegen/mid/program.hpp"

namespace zel_codegen::mid::copy {

// Folds every copy (or conversion) whose input is read by nothing else into the copy or conversion that
// produced that input, when the composed movement is still one window and view, the chain does not lose a
// precision change and a broadcast from a less replicated staging value stays apart. The absorbed producers
// are removed; a folded copy keeps the position of the last copy of its chain and has zero estimates.
// `outputs` are the values that must stay observable (each counts as one more reader). Idempotent.
void compose(std::vector<MidOperation>& operations, std::span<const MidValue> values,
             std::span<const MidValueId> outputs);

// Whether tile expansion can copy a factor view straight out of storage in `input`'s format: row-major
// storage and the Amp orders it reads element by element (Left, TransposedRight, TransposedOutput), or
// packed storage that it first unpacks on each tile, which only 16-bit storage of whole 16-element panels
// allows. Plans and compositions read a view out of no other format.
[[nodiscard]] bool factor_view_source_readable(const layout::TensorType& input);

// The length of the leading run of `Primitive::Copy` operations in which no operation reads an identity that
// an earlier one of the run wrote, or writes one that an earlier one read or wrote. `identities` is indexed
// by `MidValueId`: two values with the same identity count as the same data. With `same_source` set, the run
// also stops at the first operation whose graph source differs from the first operation's.
[[nodiscard]] std::size_t independent_copy_prefix(std::span<const MidOperation> operations, bool same_source,
                                                  std::span<const std::uint32_t> identities);

// The same as `independent_copy_prefix` for runs of `Primitive::Sum` operations.
[[nodiscard]] std::size_t independent_sum_prefix(std::span<const MidOperation> operations, bool same_source,
                                                 std::span<const std::uint32_t> identities);

}  // namespace zel_codegen::mid::copy
