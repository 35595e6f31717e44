// One client per user: the first start listens on a Unix socket in the runtime folder; a later start asks it to
// show its window and ends.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "error.hpp"

namespace vlx::platform {

class SingleInstance {
 public:
  enum class Role {
    Primary,    // this process is the client
    Secondary,  // a running client was asked to show its window: end with status 0
  };

  // Becomes the running client, or asks the one already running to show its window. `on_show` runs on the
  // listener's own thread each time a later start asks (hand it to the main thread from there). A running client
  // that holds the lock but does not answer within about two seconds is given up on and this start goes on as an
  // ordinary one, without a listener.
  [[nodiscard]] static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& runtime_dir,
                                                                       std::function<void()> on_show);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  [[nodiscard]] Role role() const { return role_; }

 private:
  explicit SingleInstance(Role role) : role_(role) {}
  void listen_loop();

  Role role_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  std::function<void()> on_show_;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

}  // namespace vlx::platform
