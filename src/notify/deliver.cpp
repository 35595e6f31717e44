/*
 * Shows one notification through libnotify and logs a refusal. A Deliverer starts deliver_with,
 * which awaits the service's show; LibnotifyService moves the work to the blocking pool, where
 * show_now starts the library if needed, prepares the body and makes the call. A mutex shared by a
 * service's calls keeps them one at a time, and failures come back as a Status up to deliver_with,
 * which ends them in a warning.
 */
#include "notify/deliver.hpp"

#include <libnotify/notify.h>

#include "log.hpp"

namespace vlx::notify {

namespace {

bool server_has_body_markup() {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* cap = caps; cap != nullptr; cap = cap->next) {
    if (std::string_view(static_cast<const char*>(cap->data)) == "body-markup") found = true;
  }
  // The caller owns both the list and its strings, so the scan must not keep a pointer into them.
  // A null list gives false.
  g_list_free_full(caps, g_free);
  return found;
}

// One Notify call on the calling (blocking) thread.
Status show_now(const std::string& app_name, const NotificationRequest& request) {
  // Initialisation is left to the first notification and tried again on the next one if it fails.
  // Callers hold the lock, so two threads cannot both find the library not started.
  if (!notify_is_initted() && !notify_init(app_name.c_str())) return fail("libnotify could not start");
  std::optional<std::string> body = request.body;
  // The server is asked only when there is a body. A server without markup support would show the
  // escapes themselves, so the body then goes out unchanged.
  if (body && server_has_body_markup()) {
    gchar* escaped = g_markup_escape_text(body->c_str(), static_cast<gssize>(body->size()));
    body = std::string(escaped);
    g_free(escaped);
  }
  NotifyNotification* note = notify_notification_new(request.title.c_str(), body ? body->c_str() : nullptr, nullptr);
  GError* error = nullptr;
  const gboolean shown = notify_notification_show(note, &error);
  g_object_unref(note);
  if (shown) return {};
  // The message is copied before g_error_free releases it.
  std::string text = error != nullptr && error->message != nullptr ? error->message : "no notification service";
  if (error != nullptr) g_error_free(error);
  return fail(std::move(text));
}

}  // namespace

std::string_view notify_kind_name(NotifyKind kind) {
  return kind == NotifyKind::Failed ? "Failed" : "CompletedBatch";
}

LibnotifyService::LibnotifyService(asio::thread_pool& blocking, std::string app_name)
    : blocking_(blocking), app_name_(std::move(app_name)) {}

Task<Status> LibnotifyService::show(const NotificationRequest& request) {
  // The call owns copies of all it uses, the mutex included through its shared_ptr, so on the pool
  // thread it touches neither this object nor the caller's request.
  auto call = [calls = calls_, app_name = app_name_, request]() -> Status {
    std::lock_guard lock(*calls);
    return show_now(app_name, request);
  };
  co_return co_await spawn_blocking(blocking_, std::move(call));
}

namespace {

Task<void> deliver_with(std::shared_ptr<NotificationService> service, NotificationRequest request) {
  Status shown = co_await service->show(request);
  if (!shown) {
    VLX_WARN_F(log::fields("error", shown.error().chain(), "kind", notify_kind_name(request.kind)),
               "notify: the OS refused the notification");
  }
}

}  // namespace

Deliverer make_deliverer(std::shared_ptr<NotificationService> service) {
  // The task holds its own copies: the caller's function object may be gone before it ends.
  return [service = std::move(service)](NotificationRequest request) { return deliver_with(service, std::move(request)); };
}

}  // namespace vlx::notify
