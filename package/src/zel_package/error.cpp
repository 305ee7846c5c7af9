/*
 * Renders a package error as one line of text, chosen by the alternative its variant holds.
 */
#include "zel_package/error.hpp"

#include <fmt/format.h>

#include "zel_platform/overloaded.hpp"

namespace zel_package {

void PackageError::write_display(std::string& out) const {
  // The visitor has no catch-all, so an alternative added to the variant does not compile until it
  // gets a message here.
  std::visit(
      zel_platform::Overloaded{
          [&out](const Capnp& e) { out += fmt::format("Cap'n Proto error: {}", e.message); },
          [&out](const Io& e) { out += fmt::format("I/O error: {}", e.error); },
          [&out](const Utf8& e) { out += fmt::format("invalid UTF-8 text: {}", e.message); },
          [&out](const SchemaEnum& e) { out += fmt::format("unknown schema enum value: {}", e.value); },
          [&out](const Invalid& e) { out += fmt::format("invalid package: {}", e.message); },
      },
      value);
}

}  // namespace zel_package
