// Whether an upload resume is running now, and the keys it drives: a second `upload_resume_all` joins the running
// one (its channel takes over the progress) instead of driving the same ledger rows a second time.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vlx::transport {

class UploadResumeSlot {
 public:
  // Claims the slot; none when it was free, else the keys of the resume that holds it.
  [[nodiscard]] std::optional<std::vector<std::string>> claim() {
    std::lock_guard lock(mutex_);
    if (running_) return keys_;
    running_ = true;
    keys_.clear();
    return std::nullopt;
  }
  void set_keys(std::vector<std::string> keys) {
    std::lock_guard lock(mutex_);
    keys_ = std::move(keys);
  }
  void release() {
    std::lock_guard lock(mutex_);
    running_ = false;
    keys_.clear();
  }
  [[nodiscard]] bool running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  mutable std::mutex mutex_;
  bool running_ = false;
  std::vector<std::string> keys_;
};

}  // namespace vlx::transport
