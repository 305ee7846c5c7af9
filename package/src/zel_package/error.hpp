// Errors of the package container library: malformed messages, I/O, text and schema problems, and packages
// whose contents are inconsistent.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "zel_platform/io_error.hpp"
#include "zel_platform/record.hpp"

namespace zel_package {

struct PackageError {
  // The message encoding rejected the data.
  struct Capnp {
    std::string message;
    ZEL_TUPLE(Capnp, message)
  };
  struct Io {
    zel_platform::IoError error;
    ZEL_TUPLE(Io, error)
  };
  // A text field is not valid UTF-8.
  struct Utf8 {
    std::string message;
    ZEL_TUPLE(Utf8, message)
  };
  // An enumeration field holds a value the schema does not define.
  struct SchemaEnum {
    std::uint16_t value;
    ZEL_TUPLE(SchemaEnum, value)
  };
  struct Invalid {
    std::string message;
    ZEL_TUPLE(Invalid, message)
  };
  std::variant<Capnp, Io, Utf8, SchemaEnum, Invalid> value;
  ZEL_UNION(PackageError, value)
  void write_display(std::string& out) const;
};

}  // namespace zel_package
