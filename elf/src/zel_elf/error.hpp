// Errors of the image library: I/O, object files, JSON descriptions, external tools and linking.
#pragma once

#include <string>
#include <variant>

#include "zel_platform/io_error.hpp"
#include "zel_platform/record.hpp"

namespace zel_elf {

struct ElfError {
  struct Io {
    zel_platform::IoError error;
    ZEL_TUPLE(Io, error)
  };
  // An object file is malformed or lacks what linking needs.
  struct Object {
    std::string message;
    ZEL_TUPLE(Object, message)
  };
  struct Json {
    std::string message;
    ZEL_TUPLE(Json, message)
  };
  // An external tool could not run or reported failure.
  struct Tool {
    std::string message;
    ZEL_TUPLE(Tool, message)
  };
  struct Link {
    std::string message;
    ZEL_TUPLE(Link, message)
  };
  std::variant<Io, Object, Json, Tool, Link> value;
  ZEL_UNION(ElfError, value)
  void write_display(std::string& out) const;
};

}  // namespace zel_elf
