#include "zel_elf/error.hpp"

#include <fmt/format.h>

namespace zel_elf {

void ElfError::write_display(std::string& out) const {
  struct Display {
    std::string& out;
    void operator()(const Io& e) const { out += fmt::format("I/O error: {}", e.error); }
    void operator()(const Object& e) const { out += fmt::format("object error: {}", e.message); }
    void operator()(const Json& e) const { out += fmt::format("JSON error: {}", e.message); }
    void operator()(const Tool& e) const { out += fmt::format("tool failed: {}", e.message); }
    void operator()(const Link& e) const { out += fmt::format("link error: {}", e.message); }
  };
  std::visit(Display{out}, value);
}

}  // namespace zel_elf
