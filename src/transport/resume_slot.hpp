// Whether an upload resume is running now, the keys it drives and who watches it: a second `upload_resume_all`
// joins the running one instead of driving the same ledger rows a second time, and from then on every caller's
// channel gets the same progress and the same terminal event.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/async_gate.hpp"
#include "ipc/call.hpp"

namespace vlx::transport {

// The channels of every caller of one resume, as one channel: each message goes to all of them. Once the terminal
// event went out nothing follows it, and a caller that comes later gets that event at once.
class ResumeWatchers : public ipc::ChannelSink {
 public:
  void send(std::uint32_t channel_id, nlohmann::ordered_json message) override {
    (void)channel_id;
    std::lock_guard lock(mutex_);
    if (terminal_) return;
    if (message.is_object() && message.value("finished", false)) terminal_ = message;
    for (const auto& channel : channels_) channel.send(message);
  }
  void add(ipc::Channel channel) {
    std::lock_guard lock(mutex_);
    if (terminal_) {
      channel.send(*terminal_);
      return;
    }
    channels_.push_back(std::move(channel));
  }

 private:
  std::mutex mutex_;
  std::vector<ipc::Channel> channels_;
  std::optional<nlohmann::ordered_json> terminal_;
};

class UploadResumeSlot {
 public:
  // Calls plan one at a time: a call that comes while another one reads the ledger and the account waits for it,
  // and then joins the resume that call started, with its keys.
  [[nodiscard]] const std::shared_ptr<api::AsyncGate>& planning() const { return planning_; }

  // Claims the slot; none when it was free, else the keys of the resume that holds it. Either way `watcher` is fed
  // the resume's progress from now on, beside the channels of the callers before it.
  [[nodiscard]] std::optional<std::vector<std::string>> claim(ipc::Channel watcher) {
    std::lock_guard lock(mutex_);
    if (running_) {
      watchers_->add(std::move(watcher));
      return keys_;
    }
    running_ = true;
    keys_.clear();
    watchers_ = std::make_shared<ResumeWatchers>();
    watchers_->add(std::move(watcher));
    return std::nullopt;
  }
  // The channel the running resume reports on (to every caller's channel).
  [[nodiscard]] ipc::Channel channel() const {
    std::lock_guard lock(mutex_);
    return ipc::Channel(0, watchers_);
  }
  void set_keys(std::vector<std::string> keys) {
    std::lock_guard lock(mutex_);
    keys_ = std::move(keys);
  }
  void release() {
    std::lock_guard lock(mutex_);
    running_ = false;
    keys_.clear();
    watchers_.reset();
  }
  [[nodiscard]] bool running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  const std::shared_ptr<api::AsyncGate> planning_ = std::make_shared<api::AsyncGate>();
  mutable std::mutex mutex_;
  bool running_ = false;
  std::vector<std::string> keys_;
  std::shared_ptr<ResumeWatchers> watchers_;
};

}  // namespace vlx::transport
