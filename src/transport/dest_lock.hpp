// One download run per local folder tree: the table of held destination folders, the guard a run keeps while it
// writes into its folder, and the callbacks of refused starters that want to hear when the folder is free again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "runtime.hpp"

namespace vlx::transport {

class DestLocks;

// A run's hold on its folder; dropping it (or `release`) frees the folder and calls the waiters once.
class DestLockGuard {
 public:
  DestLockGuard() = default;
  DestLockGuard(std::shared_ptr<DestLocks> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
  DestLockGuard(const DestLockGuard&) = delete;
  DestLockGuard& operator=(const DestLockGuard&) = delete;
  DestLockGuard(DestLockGuard&& other) noexcept : table_(std::move(other.table_)), id_(other.id_) {}
  DestLockGuard& operator=(DestLockGuard&& other) noexcept;
  ~DestLockGuard() { release(); }

  // Frees the folder; a second call does nothing.
  void release();
  [[nodiscard]] bool held() const { return table_ != nullptr; }

 private:
  std::shared_ptr<DestLocks> table_;
  std::uint64_t id_ = 0;
};

// A refused acquire: the engine id of the run that holds a conflicting folder.
struct DestRefused {
  std::string holder;
};

class DestLocks : public std::enable_shared_from_this<DestLocks> {
 public:
  [[nodiscard]] static std::shared_ptr<DestLocks> make() { return std::make_shared<DestLocks>(); }

  // Claims `key` (a lock key, see `dest_lock_key`) for `job_id` unless a holder conflicts: the same job id, the
  // same folder, a folder inside it or one that contains it. A refused starter's `on_free` is kept (the first one
  // per job id) and called once when that holder lets go.
  [[nodiscard]] std::variant<DestLockGuard, DestRefused> try_acquire(const std::filesystem::path& key,
                                                                    const std::string& job_id,
                                                                    std::function<void()> on_free);
  [[nodiscard]] std::size_t size() const;

 private:
  friend class DestLockGuard;
  struct Holder {
    std::filesystem::path key;
    std::string job_id;
    std::map<std::string, std::function<void()>> waiters;
  };
  void release(std::uint64_t id);

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Holder> holders_;
  std::uint64_t last_id_ = 0;
};

// The key a folder is locked under: the path made absolute and lexically normal, the deepest ancestor that exists
// resolved through the file system (symbolic links followed) with the missing components put back after it, then
// lower-cased. Blocking (it asks the file system).
//
// The lower-casing makes "Out" and "out" one key even on a case-sensitive file system: that refuses a second run
// into a folder that only differs in case, which is harmless, and keeps the rule the same on every platform.
[[nodiscard]] std::filesystem::path dest_lock_key(const std::filesystem::path& dest);

// `dest_lock_key` on the blocking pool, then `try_acquire`. Logs a refusal.
[[nodiscard]] Task<std::variant<DestLockGuard, DestRefused>> acquire_dest_lock(std::filesystem::path dest,
                                                                              std::string job_id,
                                                                              std::function<void()> on_free,
                                                                              std::shared_ptr<DestLocks> table,
                                                                              asio::thread_pool& blocking);

}  // namespace vlx::transport
