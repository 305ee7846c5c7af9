/*
 * Appends an error's display text to the caller's string, with one visitor arm and prefix per
 * variant; the visit compiles only if each alternative has an arm, so a new variant needs one
 * here.
 */
#include "zel_elf/error.hpp"

#include <fmt/format.h>

#include "zel_platform/overloaded.hpp"

namespace zel_elf {

void ElfError::write_display(std::string& out) const {
  std::visit(zel_platform::Overloaded{
                 [&out](const Io& e) { out += fmt::format("I/O error: {}", e.error); },
                 [&out](const Object& e) { out += fmt::format("object error: {}", e.message); },
                 [&out](const Json& e) { out += fmt::format("JSON error: {}", e.message); },
                 [&out](const Tool& e) { out += fmt::format("tool failed: {}", e.message); },
                 [&out](const Link& e) { out += fmt::format("link error: {}", e.message); },
             },
             value);
}

}  // namespace zel_elf
