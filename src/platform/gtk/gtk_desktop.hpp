// The GTK side of the desktop services: the AppIndicator tray with its GtkMenu, the warning dialog and the
// launcher-entry count. Main thread only, except where said.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop.hpp"

namespace vlx::platform {

using MainPoster = std::function<void(std::function<void()>)>;

// Writes the icon to `icon_dir` (created 0700), builds the indicator and its menu. A click on an item calls
// `on_click` with its id; a tick set through the returned tray runs no click. Changes made through the returned tray
// go to the GTK items (on the main thread, through `post`) and to `recorder`.
[[nodiscard]] Result<std::shared_ptr<Tray>> build_gtk_tray(const TraySpec& spec, const std::filesystem::path& icon_dir,
                                                           std::function<void(const std::string&)> on_click,
                                                           MainPoster post, std::shared_ptr<Tray> recorder);

// A non-modal warning dialog; `answer` runs on the main thread once the person answers or closes it.
void show_gtk_dialog(const MessageDialog& dialog, std::function<void(DialogAnswer)> answer);

// The launcher-entry count signal on the session bus; none hides the count. Any thread.
void send_launcher_count(std::string_view desktop_id, std::optional<std::uint64_t> count);

}  // namespace vlx::platform
