// Named checks of the packaging stage: value precisions of an expanded attention graph, and the protection
// of a linked image's memory elements in one tile's free-range map.
#include "zel_codegen/memory.hpp"
#include "zel_codegen/package/mod.hpp"
#include "zel_platform/check.hpp"

namespace zel_codegen::package {

ZEL_CHECK_IGNORED(package::tests, attention_scratch_does_not_override_result_precision,
                  "needs mid::lower_finalists, which is not built yet") {}

ZEL_CHECK(package::tests, linked_sections_protect_their_complete_memory_elements) {
  zel_elf::LinkedImage image;
  image.segments = {{.offset = 0, .size = 0x80, .address = 0x5C000},
                    {.offset = 0x80, .size = 0x80, .address = 0x5C100},
                    {.offset = 0x100, .size = 0x80, .address = 0x60000}};
  image.entry_address = 0x5C000;
  image.load_address = 0x5C000;
  memory::TileMemoryMap map(std::vector<memory::AddressRange>{{0x4C000, 0xE8000}});
  zel_platform::check::unwrap(reserve_linked_image(map, image, "test code"));
  ZEL_ASSERT_EQ(map.free_ranges(0x5C000, 0x68000),
                (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x64000, 0x68000}}));
  zel_platform::check::unwrap(map.reserve("runtime state", 0x58000, 0x5C000));
}

}  // namespace zel_codegen::package
