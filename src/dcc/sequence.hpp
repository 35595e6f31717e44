// Frame and UDIM sequence patterns: DCCs name a whole series of files by one name holding a placeholder token
// (<UDIM>, $F4, ####, %04d). `sequence_pattern_regex` turns such a name into an RE2 expression that matches the name
// of every file of the series; packaging lists the asset's folder and takes every entry it matches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlx::dcc {

// "\d{N}" for a width, "\d+" without one.
[[nodiscard]] std::string digits_pattern(std::optional<std::uint64_t> width);

// The expression, anchored at both ends with one capturing group per token, for a file name (the last path
// component, no folders); nullopt when the name holds no token and so names a single file. The expression is
// not compiled here: the enumerators only need to know whether there is one.
[[nodiscard]] std::optional<std::string> sequence_pattern_regex(std::string_view file_name);

}  // namespace vlx::dcc
