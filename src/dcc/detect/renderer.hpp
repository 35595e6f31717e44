// The renderer module's two patterns and the reading of Arnold's module file. `detect_renderers` and
// `read_maya_current_renderer` themselves are declared with the scan (dcc/detect/scan.hpp).
#pragma once

#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>

namespace vlx::dcc {

// A module line of Maya's mtoa.mod naming Arnold's version: "+", then any words, then "mtoa" and the version
// word (group 1). Compiled once, on first use, and shared by all threads.
[[nodiscard]] const re2::RE2& MTOA_VERSION_RE();
// The statement of a Maya ASCII scene that sets its current renderer; group 1 is the renderer's name. White
// space between the words may be any white space, line breaks included. Compiled once, on first use.
[[nodiscard]] const re2::RE2& MAYA_CURRENT_RENDERER_RE();

// Arnold's version in the text of an mtoa.mod: group 1 of the first match of `MTOA_VERSION_RE`; none when no
// line matches. Bytes that are not UTF-8 are replaced first.
[[nodiscard]] std::optional<std::string> mtoa_module_version(std::string_view text);

}  // namespace vlx::dcc
