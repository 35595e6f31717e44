// Texts quoted the way the front end's and the log's readers expect: double quotes, with backslash escapes for
// quotes, backslashes and control characters (\n, \r, \t, \0, and \u{..} for the rest).
#pragma once

#include <string>
#include <string_view>

namespace vlx {

[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace vlx
