// The daily counters of OS notifications (`notify_log`). Only the open lives here; the counters' operations
// belong to the notification driver.
#pragma once

#include <filesystem>
#include <memory>

#include "error.hpp"
#include "runtime.hpp"
#include "state/db.hpp"

namespace vlx::state {

class NotifyLogStore {
 public:
  // Pool (synchronous NORMAL) and schema; the table has no column additions.
  [[nodiscard]] static Task<Result<std::shared_ptr<NotifyLogStore>>> open(std::filesystem::path db_path);

  [[nodiscard]] const std::shared_ptr<Pool>& pool() const { return pool_; }

 private:
  explicit NotifyLogStore(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<Pool> pool_;
};

}  // namespace vlx::state
