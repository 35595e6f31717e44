// Showing one OS notification: a title and an optional body, nothing else (no sound, icon, group or actions).
// The Linux deliverer speaks to the session bus's notification service through libnotify; its D-Bus round trip
// runs on the blocking pool, never on the runtime's or the window's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"

namespace vlx::notify {

enum class NotifyKind : std::uint8_t { Failed, CompletedBatch };

// "Failed" or "CompletedBatch".
[[nodiscard]] std::string_view notify_kind_name(NotifyKind kind);

struct NotificationRequest {
  std::vector<std::int64_t> jobs;
  std::string title;
  std::optional<std::string> body;
  NotifyKind kind = NotifyKind::Failed;
};

// The desktop's notification facility.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // Shows the notification; the error is the facility's refusal.
  [[nodiscard]] virtual Task<Status> show(const NotificationRequest& request) = 0;
};

// libnotify on the session bus. Without a bus, or without a service owning org.freedesktop.Notifications, every
// show fails. When the service advertises "body-markup" the body is escaped, so service texts (scene names)
// always show as text.
class LibnotifyService final : public NotificationService {
 public:
  LibnotifyService(asio::thread_pool& blocking, std::string app_name);
  [[nodiscard]] Task<Status> show(const NotificationRequest& request) override;

 private:
  asio::thread_pool& blocking_;
  std::string app_name_;
  // libnotify keeps process-wide state; one round trip at a time.
  std::shared_ptr<std::mutex> calls_ = std::make_shared<std::mutex>();
};

// Shows the request; a refusal is logged as "notify: the OS refused the notification" with the error and the
// kind. The caller learns nothing, and there is no retry.
using Deliverer = std::function<Task<void>(NotificationRequest)>;
[[nodiscard]] Deliverer make_deliverer(std::shared_ptr<NotificationService> service);

}  // namespace vlx::notify
