// Which account started each running engine, by engine id; commands that act on a run check it first.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vlx::transfers {

class EngineOwners {
 public:
  // Records (or replaces) the account that owns the engine id.
  void insert(std::string engine_id, std::string account_key) {
    std::lock_guard lock(mutex_);
    owners_[std::move(engine_id)] = std::move(account_key);
  }
  void remove(std::string_view engine_id) {
    std::lock_guard lock(mutex_);
    if (auto it = owners_.find(engine_id); it != owners_.end()) owners_.erase(it);
  }
  // Every project run of an upload resume runs as "resume:<prefix>"; the whole resume belongs to the owner of
  // "resume:all".
  [[nodiscard]] std::optional<std::string> get(std::string_view engine_id) const {
    if (engine_id.starts_with("resume:")) engine_id = "resume:all";
    std::lock_guard lock(mutex_);
    auto it = owners_.find(engine_id);
    if (it == owners_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> owners_;
};

}  // namespace vlx::transfers
