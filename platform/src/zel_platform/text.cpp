/*
 * Appends floats, quoted text and integers to the caller's string, as the non-template end of
 * write_debug. Integers arrive widened to 128 bits, so one digit loop serves every width. Existing
 * contents of `out` are kept.
 */
#include "zel_platform/text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

namespace zel_platform::detail {

void write_float(std::string& out, double value, bool is_f32) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Fixed notation with the fewest digits that read back to the same value of the source type.
  char buffer[400];
  // The cast back to float matters: 0.1f widened to double would print as 0.10000000149011612
  // instead of 0.1.
  const auto result = is_f32 ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value),
                                             std::chars_format::fixed)
                             : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (result.ec != std::errc{}) {
    out += fmt::format("{}", value);
    return;
  }
  out.append(buffer, result.ptr);
}

void write_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative where
        // char is signed and being escaped.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void write_unsigned(std::string& out, unsigned __int128 value) {
  // The largest value has 39 digits. They are collected lowest first and appended in reverse, and
  // the do-while lets zero yield one digit.
  char digits[40];
  int length = 0;
  do {
    digits[length++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  while (length > 0) out += digits[--length];
}

void write_signed(std::string& out, __int128 value) {
  if (value < 0) {
    out += '-';
    // Negate in unsigned arithmetic so the most negative value does not overflow.
    write_unsigned(out, static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(value));
  } else {
    write_unsigned(out, static_cast<unsigned __int128>(value));
  }
}

}  // namespace zel_platform::detail
