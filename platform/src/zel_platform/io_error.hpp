// An input/output failure, carried as its message text (the payload of the `Io` variants of the package and
// image libraries' errors). Displayed as that text.
#pragma once

#include <string>

#include "zel_platform/record.hpp"

namespace zel_platform {

struct IoError {
  std::string message;
  ZEL_RECORD(IoError, message)
  void write_display(std::string& out) const { out += message; }
};

}  // namespace zel_platform
