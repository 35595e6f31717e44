/*
 * Posting threads append to a mutex-guarded queue and wake `run`, which takes tasks out one at a
 * time.
 */
#include "platform/main_loop.hpp"

namespace vlx::platform {

void MainLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void MainLoop::quit(int exit_code) {
  {
    std::lock_guard lock(mu_);
    // The first exit code stays; later calls do not replace it.
    if (!exit_code_) exit_code_ = exit_code;
  }
  cv_.notify_one();
}

int MainLoop::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return exit_code_.has_value() || !tasks_.empty(); });
      if (exit_code_) return *exit_code_;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The lock is released here, so a task may itself call `post` or `quit`.
    task();
  }
}

}  // namespace vlx::platform
