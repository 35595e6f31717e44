// Small text helpers the back end shares.
#pragma once

#include <cstddef>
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

// Equal but for the case of ASCII letters (header names, month and zone names); other bytes compare as they are.
[[nodiscard]] constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  constexpr auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace vlx
