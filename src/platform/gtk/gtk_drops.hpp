// Local files dragged from the file manager onto the web view become the page's drag events (platform/drops.hpp)
// instead of reaching WebKit, which would open a dropped file in place of the page. Drags that start inside the
// page (text, links, the page's own elements) stay WebKit's.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

namespace vlx::platform {

using DropEmit = std::function<void(std::string_view event, const nlohmann::json& payload)>;

// Main thread; the view keeps what it needs for its lifetime.
void follow_file_drops(WebKitWebView* view, DropEmit emit);

}  // namespace vlx::platform
