// A linked tile image: its bytes, the segments that load them into tile memory, its symbols and the two
// addresses the loader starts from. The tile-memory reservation reads only the segments' addresses and sizes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zel_platform/record.hpp"

namespace zel_elf {

struct LinkedSegment {
  std::uint64_t offset = 0;   // where the segment's bytes start within the image bytes
  std::uint64_t size = 0;     // bytes occupied in tile memory
  std::uint32_t address = 0;  // load address in tile memory
  ZEL_RECORD(LinkedSegment, offset, size, address)
};

struct LinkedImage {
  std::vector<std::uint8_t> bytes;
  std::vector<LinkedSegment> segments;
  std::map<std::string, std::uint32_t> symbols;  // symbol name to tile-memory address
  std::uint32_t entry_address = 0;
  std::uint32_t load_address = 0;
  ZEL_RECORD(LinkedImage, bytes, segments, symbols, entry_address, load_address)
};

}  // namespace zel_elf
