// What the loopback servers (the browser shell, the plug-in bridge) share to keep their session tokens private:
// the constant-time comparison of a presented token, and the writer of the file that publishes one.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace vlx::platform {

// Whether `given` equals `expected`. The length of a token is no secret and a different length refuses at once;
// equal lengths are compared over every byte, so the time taken does not tell where the first difference lies.
[[nodiscard]] bool same_secret(std::string_view given, std::string_view expected);

// Writes `content` to `file` through the temporary name `tmp` in the same folder, readable by this user alone. A
// leftover `tmp` is removed first; the new one is created exclusively, without following a planted link, with
// mode 0600 from the start (the token is never readable by others, not even for a moment), written, synced and
// renamed over `file`, so a reader sees the old file or the whole new one. On failure `file` is left as it was and
// `tmp` is removed. Errors: "write {tmp}" (creating or writing), "chmod 600", "rename {tmp} -> {file}", each over
// the system's reason.
[[nodiscard]] Status write_private_file(const std::filesystem::path& file, const std::filesystem::path& tmp,
                                        std::string_view content);

// The system's text of an errno value with its number, as "Address already in use (os error 98)".
[[nodiscard]] std::string os_error_text(int error_number);

}  // namespace vlx::platform
