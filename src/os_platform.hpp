#pragma once

#include <string_view>

namespace vlx {

// The platform the client runs on, as the front end branches on it (keyboard labels, folder names).
[[nodiscard]] constexpr std::string_view os_platform() { return "linux"; }

}  // namespace vlx
