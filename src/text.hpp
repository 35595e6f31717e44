// Small text helpers the back end shares.
#pragma once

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

}  // namespace vlx
