// The desktop services around the main window: the tray icon with its menu, the launcher badge, the native message
// dialog and the one handler of menu clicks. The window shell draws them with GTK (platform/gtk/); every other shell
// keeps them as a recording (`HeadlessDesktop`), which tests read and drive (clicks, dialog answers, build failures).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace vlx::platform {

enum class TrayEntryKind : std::uint8_t { Item, Check, Separator };

struct TrayEntry {
  std::string id;  // empty for a separator
  TrayEntryKind kind = TrayEntryKind::Item;
  std::string text;
  bool checked = false;

  friend bool operator==(const TrayEntry&, const TrayEntry&) = default;
};

struct TraySpec {
  std::string id;       // the indicator's id
  std::string tooltip;  // its title
  std::vector<TrayEntry> entries;
  // The icon's RGBA pixels, `width` × `height`, rows top to bottom.
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The built tray: its items changed in place by id. Changes are made on the main thread (posted from any other);
// an unknown id fails. A tick set from code runs no click.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual Status set_text(std::string_view id, std::string_view text) = 0;
  virtual Status set_checked(std::string_view id, bool checked) = 0;
};

enum class DialogAnswer : std::uint8_t { Ok, Cancel };

// A warning message dialog with two buttons; not modal, the answer arrives later.
struct MessageDialog {
  std::string title;
  std::string message;
  std::string ok_label;
  std::string cancel_label;

  friend bool operator==(const MessageDialog&, const MessageDialog&) = default;
};

// The headless desktop: what the tray shows, the badge, the dialogs asked and the menu-click handler, under one lock.
// Tests click items (`click`), answer dialogs (a scripted answer or `answer_dialog`) and make the next tray build
// fail. Any thread.
class HeadlessDesktop : public std::enable_shared_from_this<HeadlessDesktop> {
 public:
  using MenuHandler = std::function<void(const std::string& id)>;
  using DialogCallback = std::function<void(DialogAnswer)>;

  [[nodiscard]] Result<std::shared_ptr<Tray>> build_tray(const TraySpec& spec);
  void set_menu_handler(MenuHandler handler);
  void set_badge(std::optional<std::uint64_t> count);
  // Records the dialog; answered at once when an answer is scripted, else kept open until `answer_dialog`.
  void show_dialog(MessageDialog dialog, DialogCallback answer);
  // Only records a dialog that a real toolkit shows.
  void record_dialog(MessageDialog dialog);
  // Records a URI the opener was asked to open (the e2e build opens nothing).
  void record_opened(std::string uri);

  // Test controls.
  void fail_next_tray_build(std::string reason);
  void script_dialog_answer(std::optional<DialogAnswer> answer);
  // Answers the oldest open dialog; false when none is open.
  bool answer_dialog(DialogAnswer answer);
  // Runs the menu handler with `id`, as a click on an item (or a window accelerator) does; false without a handler.
  bool click(const std::string& id);

  // Inspection.
  [[nodiscard]] std::optional<std::vector<TrayEntry>> tray_entries() const;
  [[nodiscard]] std::optional<TraySpec> tray_spec() const;
  [[nodiscard]] std::optional<std::uint64_t> badge() const;
  [[nodiscard]] std::vector<MessageDialog> dialogs_shown() const;
  [[nodiscard]] std::size_t open_dialogs() const;
  // How many item changes (texts and ticks) the tray received since it was built.
  [[nodiscard]] std::size_t tray_changes() const;
  // The URIs recorded by `record_opened`, in order.
  [[nodiscard]] std::vector<std::string> opened() const;
  // {"tray": null | {"id", "tooltip", "entries": [{id, kind, text, checked}]}, "badge", "dialogs": [...],
  //  "openDialogs", "opened": [URI, ...]}
  [[nodiscard]] nlohmann::json to_json() const;

 private:
  class RecordedTray;
  struct OpenDialog {
    MessageDialog dialog;
    DialogCallback answer;
  };
  Status change(std::string_view id, const std::function<void(TrayEntry&)>& apply);

  mutable std::mutex mu_;
  std::optional<TraySpec> tray_;
  std::size_t tray_changes_ = 0;
  std::optional<std::string> fail_build_;
  MenuHandler handler_;
  std::optional<std::uint64_t> badge_;
  std::vector<MessageDialog> shown_;
  std::vector<OpenDialog> open_;
  std::optional<DialogAnswer> scripted_;
  std::vector<std::string> opened_;
};

}  // namespace vlx::platform
