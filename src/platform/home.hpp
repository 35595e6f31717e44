// The user's home folder.
#pragma once

#include <optional>
#include <string>

#include "platform/app_dirs.hpp"

namespace vlx::platform {

// HOME when it is set and not empty, else the user's entry in the password database; none when neither gives one.
[[nodiscard]] std::optional<std::string> home_folder(const EnvLookup& env);

}  // namespace vlx::platform
