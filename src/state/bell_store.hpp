// The in-app bell's table (`bell_items`) and its in-memory owner. Only the open lives here; the bell's
// operations belong to the bell itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "runtime.hpp"
#include "state/db.hpp"

namespace vlx::state {

// The bell's in-memory owner (a user id), shared by every copy of the store.
class BellOwner {
 public:
  [[nodiscard]] std::optional<std::int64_t> get() const {
    std::lock_guard lock(mutex_);
    return owner_;
  }
  void set(std::optional<std::int64_t> owner) {
    std::lock_guard lock(mutex_);
    owner_ = owner;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::int64_t> owner_;
};

inline void set_bell_owner(BellOwner& handle, std::optional<std::int64_t> user_id) { handle.set(user_id); }

class BellStore {
 public:
  // Pool (synchronous NORMAL), schema, the owner column addition ("bell migration failed: {statement}: {error}"
  // on a failure other than a present column), then the owner slot primed from the setting bell_owner.
  [[nodiscard]] static Task<Result<std::shared_ptr<BellStore>>> open(std::filesystem::path db_path);

  [[nodiscard]] const std::shared_ptr<Pool>& pool() const { return pool_; }
  [[nodiscard]] const std::shared_ptr<BellOwner>& owner() const { return owner_; }

 private:
  explicit BellStore(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<BellOwner> owner_ = std::make_shared<BellOwner>();
};

// The owner a stored bell_owner names: the trimmed text read as a signed 64-bit decimal (an optional "+" or "-",
// digits only) when that is at least 1, else none. A stored "0" or negative id never makes an owner.
[[nodiscard]] std::optional<std::int64_t> parse_owner_id(std::string_view text);

}  // namespace vlx::state
