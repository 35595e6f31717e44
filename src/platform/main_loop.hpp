// The main thread's event loop when there is no toolkit: runs posted tasks in order until asked to quit.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace vlx::platform {

class MainLoop {
 public:
  // Any thread.
  void post(std::function<void()> task);
  // Any thread; the loop stops after the task it is running, and tasks still queued are dropped.
  void quit(int exit_code);
  // Runs tasks on the calling thread until `quit`; gives back its exit code.
  int run();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
};

}  // namespace vlx::platform
