// Lookups shared by the post-selection rewrites (elementwise, packing, ownership); not part of their
// interfaces.
#pragma once

#include <span>

#include "zel_codegen/mid/program.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::mid::rewrite_detail {

// The value `id` of the table; an id outside it is a broken contract of the rewrite's caller.
inline const MidValue& value_at(std::span<const MidValue> values, MidValueId id) {
  ZEL_ENSURE(id.index() < values.size(),
             "a post-selection rewrite refers to a value outside the value table");
  return values[id.index()];
}

// The primitive of a `Primitive` operation, else null.
inline const primitive::Primitive* primitive_of(const MidOperation& operation) {
  const auto* kind = operation.kind.get_if<MidOperationKind::Primitive>();
  return kind == nullptr ? nullptr : &kind->primitive;
}

}  // namespace zel_codegen::mid::rewrite_detail
