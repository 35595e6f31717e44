/*
 * Stands in for a real desktop by keeping the tray, badge, dialogs and opened URIs in memory. One
 * mutex guards all of that state, and the readers return copies taken under it. Menu and dialog
 * callbacks are first taken out under the lock and then run after it is released, because they may
 * call back into the same object and the mutex is not recursive. Item changes made through a tray
 * handle come back to the desktop, which finds the entry by id.
 */
#include "platform/desktop.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace vlx::platform {

// Holds the desktop weakly, so a tray handle does not keep it alive; once the desktop is
// destroyed, each change fails instead.
class HeadlessDesktop::RecordedTray final : public Tray {
 public:
  explicit RecordedTray(std::weak_ptr<HeadlessDesktop> desktop) : desktop_(std::move(desktop)) {}
  Status set_text(std::string_view id, std::string_view text) override {
    return apply(id, [text = std::string(text)](TrayEntry& entry) { entry.text = text; });
  }
  Status set_checked(std::string_view id, bool checked) override {
    return apply(id, [checked](TrayEntry& entry) { entry.checked = checked; });
  }

 private:
  Status apply(std::string_view id, const std::function<void(TrayEntry&)>& fn) {
    auto desktop = desktop_.lock();
    if (!desktop) return fail("the tray is gone");
    return desktop->change(id, fn);
  }
  std::weak_ptr<HeadlessDesktop> desktop_;
};

// The desktop must be owned by a shared_ptr, or the handle gets an empty weak pointer and its
// changes fail. A second build replaces the entries and restarts the change count; older handles
// then act on the new tray.
Result<std::shared_ptr<Tray>> HeadlessDesktop::build_tray(const TraySpec& spec) {
  std::lock_guard lock(mu_);
  // The exchange clears the reason, so one request fails one build. An existing tray is left as it
  // was.
  if (fail_build_) return fail(*std::exchange(fail_build_, std::nullopt));
  tray_ = spec;
  tray_changes_ = 0;
  return std::shared_ptr<Tray>(std::make_shared<RecordedTray>(weak_from_this()));
}

Status HeadlessDesktop::change(std::string_view id, const std::function<void(TrayEntry&)>& apply) {
  std::lock_guard lock(mu_);
  if (!tray_) return fail("there is no tray");
  // Separators carry empty ids, so an empty id is made to match nothing rather than the first
  // separator.
  auto entry = std::ranges::find_if(tray_->entries, [&](const TrayEntry& e) { return !id.empty() && e.id == id; });
  if (entry == tray_->entries.end()) return fail(fmt::format("no tray item {}", id));
  apply(*entry);
  ++tray_changes_;
  return {};
}

void HeadlessDesktop::set_menu_handler(MenuHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void HeadlessDesktop::set_badge(std::optional<std::uint64_t> count) {
  std::lock_guard lock(mu_);
  badge_ = count;
}

void HeadlessDesktop::show_dialog(MessageDialog dialog, DialogCallback answer) {
  std::optional<DialogAnswer> scripted;
  {
    std::lock_guard lock(mu_);
    // Copied here because the dialog may be moved into `open_` two lines below.
    shown_.push_back(dialog);
    scripted = scripted_;
    if (!scripted) open_.push_back({std::move(dialog), std::move(answer)});
  }
  // A scripted dialog is answered before this returns and never counts as open.
  if (scripted && answer) answer(*scripted);
}

void HeadlessDesktop::record_dialog(MessageDialog dialog) {
  std::lock_guard lock(mu_);
  shown_.push_back(std::move(dialog));
}

void HeadlessDesktop::fail_next_tray_build(std::string reason) {
  std::lock_guard lock(mu_);
  fail_build_ = std::move(reason);
}

void HeadlessDesktop::script_dialog_answer(std::optional<DialogAnswer> answer) {
  std::lock_guard lock(mu_);
  // Affects later dialogs only; those already open still wait for `answer_dialog`. An empty value
  // goes back to keeping dialogs open.
  scripted_ = answer;
}

bool HeadlessDesktop::answer_dialog(DialogAnswer answer) {
  DialogCallback callback;
  {
    std::lock_guard lock(mu_);
    if (open_.empty()) return false;
    callback = std::move(open_.front().answer);
    // Removed before the callback runs, so a dialog opened from inside it queues behind the
    // remaining ones.
    open_.erase(open_.begin());
  }
  if (callback) callback(answer);
  return true;
}

bool HeadlessDesktop::click(const std::string& id) {
  MenuHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  if (!handler) return false;
  // The id is passed on without looking it up in the tray, and a check item's tick is not flipped.
  handler(id);
  return true;
}

std::optional<std::vector<TrayEntry>> HeadlessDesktop::tray_entries() const {
  std::lock_guard lock(mu_);
  if (!tray_) return std::nullopt;
  return tray_->entries;
}

std::optional<TraySpec> HeadlessDesktop::tray_spec() const {
  std::lock_guard lock(mu_);
  return tray_;
}

std::optional<std::uint64_t> HeadlessDesktop::badge() const {
  std::lock_guard lock(mu_);
  return badge_;
}

std::vector<MessageDialog> HeadlessDesktop::dialogs_shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

std::size_t HeadlessDesktop::open_dialogs() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

std::size_t HeadlessDesktop::tray_changes() const {
  std::lock_guard lock(mu_);
  return tray_changes_;
}

void HeadlessDesktop::record_opened(std::string uri) {
  std::lock_guard lock(mu_);
  opened_.push_back(std::move(uri));
}

std::vector<std::string> HeadlessDesktop::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

nlohmann::json HeadlessDesktop::to_json() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::object();
  if (tray_) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& e : tray_->entries) {
      const char* kind = e.kind == TrayEntryKind::Item ? "item" : e.kind == TrayEntryKind::Check ? "check" : "separator";
      entries.push_back({{"id", e.id}, {"kind", kind}, {"text", e.text}, {"checked", e.checked}});
    }
    out["tray"] = {{"id", tray_->id}, {"tooltip", tray_->tooltip}, {"entries", std::move(entries)}};
  } else {
    out["tray"] = nullptr;
  }
  // No badge gives null, whereas a badge of 0 gives the number 0.
  out["badge"] = badge_ ? nlohmann::json(*badge_) : nlohmann::json(nullptr);
  nlohmann::json dialogs = nlohmann::json::array();
  // Lists every dialog recorded so far, answered ones included; "openDialogs" counts those still
  // waiting.
  for (const auto& d : shown_) {
    dialogs.push_back({{"title", d.title}, {"message", d.message}, {"ok", d.ok_label}, {"cancel", d.cancel_label}});
  }
  out["dialogs"] = std::move(dialogs);
  out["openDialogs"] = open_.size();
  out["opened"] = opened_;
  return out;
}

}  // namespace vlx::platform
