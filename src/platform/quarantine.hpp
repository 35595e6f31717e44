// The download-quarantine mark a desktop puts on files from the internet, which a DCC may refuse to load.
#pragma once

#include <filesystem>

namespace vlx::platform {

// Clears the mark from `dir` and everything inside it, ignoring every failure. Linux desktops set no such mark:
// this does nothing here.
void clear_quarantine(const std::filesystem::path& dir);

}  // namespace vlx::platform
