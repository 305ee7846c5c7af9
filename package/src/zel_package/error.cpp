#include "zel_package/error.hpp"

#include <fmt/format.h>

namespace zel_package {

void PackageError::write_display(std::string& out) const {
  struct Display {
    std::string& out;
    void operator()(const Capnp& e) const { out += fmt::format("Cap'n Proto error: {}", e.message); }
    void operator()(const Io& e) const { out += fmt::format("I/O error: {}", e.error); }
    void operator()(const Utf8& e) const { out += fmt::format("invalid UTF-8 text: {}", e.message); }
    void operator()(const SchemaEnum& e) const {
      out += fmt::format("unknown schema enum value: {}", e.value);
    }
    void operator()(const Invalid& e) const { out += fmt::format("invalid package: {}", e.message); }
  };
  std::visit(Display{out}, value);
}

}  // namespace zel_package
