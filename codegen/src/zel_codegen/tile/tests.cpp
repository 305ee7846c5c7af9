// Named checks of tile-program lowering: the on-tile routine of random contiguous local copies.
#include <cstdint>
#include <string>
#include <vector>

#include "zel_codegen/tile/mod.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace {

using zel_codegen::low::copy::CopyPattern;
using zel_codegen::low::graph::BlockValueId;
using zel_codegen::low::graph::LocalCopy;
using zel_codegen::tile::local_copy_call;

ZEL_CHECK(tile::tests, randomized_local_copy_calls_respect_alignment_and_worker_counts) {
  zel_platform::CheckRng rng(0x636F7079);
  for (int random_case = 0; random_case < 1000; ++random_case) {
    const std::uint32_t bytes = 4 * rng.uniform_inclusive(1U, 4096U);
    const std::uint32_t source = 2 * rng.uniform_inclusive(0U, 3U);
    const std::uint32_t destination = 2 * rng.uniform_inclusive(0U, 3U);
    const LocalCopy copy{BlockValueId{0}, source, BlockValueId{1},
                         destination,     bytes,  CopyPattern{CopyPattern::Contiguous{}}};
    const auto call = local_copy_call(copy);
    ZEL_ASSERT(call.has_value(), "random case {}", random_case);
    const std::vector<std::uint32_t>& arguments = call->arguments;
    if (call->symbol == "copy_u64") {
      ZEL_ASSERT_EQ(source % 8, 0U);
      ZEL_ASSERT_EQ(destination % 8, 0U);
      ZEL_ASSERT_NE(arguments[0], 0U);
      ZEL_ASSERT_EQ(48 * arguments[0] + 8 * arguments[1], bytes);
      ZEL_ASSERT(arguments[1] < 6, "random case {}", random_case);
    } else if (call->symbol == "static_copy_u32") {
      ZEL_ASSERT_EQ(source % 4, 0U);
      ZEL_ASSERT_EQ(destination % 4, 0U);
      ZEL_ASSERT_EQ(arguments, std::vector<std::uint32_t>{bytes / 4});
    } else {
      ZEL_ASSERT_EQ(std::string(call->symbol), "static_copy_u16");
      ZEL_ASSERT_EQ(arguments, std::vector<std::uint32_t>{bytes / 2});
    }
  }
}

}  // namespace
