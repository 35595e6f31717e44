// Encoding of the parts of a URL that the back end builds from values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlx::http {

// application/x-www-form-urlencoded, pairs in order: letters, digits and "*-._" stay, a blank becomes "+",
// every other byte "%XX" (upper-case hex).
[[nodiscard]] std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// One path segment: letters, digits and "-_~" stay, every other byte (including "/", "%", "?", "#" and ".")
// becomes "%XX", so a value can neither leave its segment nor form a dot segment.
[[nodiscard]] std::string encode_path_segment(std::string_view text);

}  // namespace vlx::http
