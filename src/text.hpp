// Small text helpers the back end shares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vlx {

// ASCII white space as C's isspace knows it: blank, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `text` without leading and trailing ASCII white space (a view into `text`).
[[nodiscard]] constexpr std::string_view trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(kAsciiSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kAsciiSpace) - first + 1);
}

// Unicode's White_Space characters: ASCII's, NEL, the no-break spaces, the Ogham and typographic spaces, the line
// and paragraph separators and the ideographic space.
[[nodiscard]] constexpr bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` (UTF-8) without leading and trailing Unicode white space (a view into `text`). Bytes that do not decode
// are not white space and stop the trim.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

// Equal but for the case of ASCII letters (header names, month and zone names); other bytes compare as they are.
[[nodiscard]] constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  constexpr auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// `text` in Unicode lower case, bytes that are not UTF-8 first replaced by U+FFFD; the text ends at a NUL byte.
[[nodiscard]] std::string unicode_lower(std::string_view text);

}  // namespace vlx
