// Whether two tensor types are distributed alike. Part of module `mid::implementation`, kept apart from
// `mod.hpp` because the program estimate below the operator implementation asks it too.
#pragma once

#include "zel_codegen/mid/layout.hpp"

namespace zel_codegen::mid::implementation {

// Whether two tensor types place identical shards on identical tiles (same shape, tile count, padded shape
// and per-axis partitioning). Element order, memory class and precision are not compared; any failure gives
// false.
[[nodiscard]] bool same_distribution(const layout::TensorType& a, const layout::TensorType& b);

}  // namespace zel_codegen::mid::implementation
