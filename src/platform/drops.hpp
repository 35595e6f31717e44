// Local files dropped on the main window, as the page hears of them: four events named below, each with a JSON
// payload {paths, position}. The window shell reads the drag's text/uri-list; the browser shell of the e2e build
// plays a drop a test asks for. Only file: URIs of this machine are taken; anything else is not a local file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vlx::platform {

inline constexpr std::string_view kDragEnterEvent = "drag-enter";
inline constexpr std::string_view kDragOverEvent = "drag-over";
inline constexpr std::string_view kDragDropEvent = "drag-drop";
inline constexpr std::string_view kDragLeaveEvent = "drag-leave";

// The local paths of a text/uri-list (RFC 2483): one URI a line, "#" lines are comments. Only "file:" URIs with no
// host or "localhost" count; their percent escapes are decoded, and a path holding a NUL or not starting with "/"
// is left out.
[[nodiscard]] std::vector<std::string> paths_from_uri_list(std::string_view list);

// {paths: [...], position: {x, y}}.
[[nodiscard]] nlohmann::json drag_payload(const std::vector<std::string>& paths, double x, double y);

}  // namespace vlx::platform
