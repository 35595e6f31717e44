// The object keys that the upload runs of this process are driving now. Their ledger rows and manifest entries look
// just like those of an interrupted run, so the resume asks here and leaves such a file to its run instead of
// driving it a second time next to it (and overwriting the run's "complete" row).
#pragma once

#include <unordered_map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlx::transport {

class RunningUploadKeys : public std::enable_shared_from_this<RunningUploadKeys> {
 public:
  // One run's hold on its keys; destroying it (or `release`) gives them up.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept
        : owner_(std::move(other.owner_)), keys_(std::move(other.keys_)) {}
    Claim& operator=(Claim&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
        keys_ = std::move(other.keys_);
      }
      return *this;
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { release(); }

    void release() {
      if (auto owner = std::move(owner_)) owner->give_up(keys_);
      keys_.clear();
    }

   private:
    friend class RunningUploadKeys;
    Claim(std::shared_ptr<RunningUploadKeys> owner, std::vector<std::string> keys)
        : owner_(std::move(owner)), keys_(std::move(keys)) {}
    std::shared_ptr<RunningUploadKeys> owner_;
    std::vector<std::string> keys_;
  };

  [[nodiscard]] static std::shared_ptr<RunningUploadKeys> make() {
    return std::shared_ptr<RunningUploadKeys>(new RunningUploadKeys());
  }

  // Claims the keys for one run; a key two runs drive stays claimed until both gave it up.
  [[nodiscard]] Claim claim(std::vector<std::string> keys) {
    {
      std::lock_guard lock(mutex_);
      counts_.reserve(counts_.size() + keys.size());
      for (const auto& key : keys) ++counts_[key];
    }
    return Claim(shared_from_this(), std::move(keys));
  }

  [[nodiscard]] bool contains(std::string_view key) const {
    const std::string wanted(key);
    std::lock_guard lock(mutex_);
    return counts_.find(wanted) != counts_.end();
  }

 private:
  RunningUploadKeys() = default;

  void give_up(const std::vector<std::string>& keys) {
    std::lock_guard lock(mutex_);
    for (const auto& key : keys) {
      auto it = counts_.find(key);
      if (it != counts_.end() && --it->second == 0) counts_.erase(it);
    }
  }

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> counts_;
};

}  // namespace vlx::transport
