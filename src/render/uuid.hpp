// The UUID test of submission ids.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace vlx::render {

// True when `text`, split at every "-", has exactly five groups of 8, 4, 4, 4 and 12 ASCII hexadecimal digits
// (either case).
[[nodiscard]] constexpr bool is_uuid(std::string_view text) {
  constexpr std::array<std::size_t, 5> kGroups = {8, 4, 4, 4, 12};
  std::size_t group = 0;
  std::size_t length = 0;
  for (char c : text) {
    if (c == '-') {
      if (group >= kGroups.size() || length != kGroups[group]) return false;
      ++group;
      length = 0;
      continue;
    }
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
    ++length;
  }
  return group == kGroups.size() - 1 && length == kGroups.back();
}

}  // namespace vlx::render
