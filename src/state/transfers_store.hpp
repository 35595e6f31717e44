// The transfer history (`transfers`): display state only, written by the transfer recorder alone. Only the open
// with its start-up clean-up lives here so far; the rest of the store comes with the recorder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "error.hpp"
#include "runtime.hpp"
#include "state/db.hpp"

namespace vlx::state {

class TransfersStore {
 public:
  // Finished rows are kept for a week, and at most the newest 200 of them.
  static constexpr std::int64_t kKeepSecs = 604800;
  static constexpr std::int64_t kKeepRows = 200;

  // Pool (synchronous NORMAL), schema, the five column additions ("transfers migration failed: {statement}:
  // {error}" on a failure other than a present column) and, only when the version-2 interface was on at start,
  // close_interrupted then prune at now. Any failure fails the open; the caller then runs without history.
  [[nodiscard]] static Task<Result<std::shared_ptr<TransfersStore>>> open(std::filesystem::path db_path, bool ui_v2);

  // Closes every row the previous launch left open: state "interrupted", finished and updated at now.
  // Answers the number of rows changed.
  [[nodiscard]] Task<Result<std::int64_t>> close_interrupted(std::uint64_t now);
  // Deletes finished rows that finished more than kKeepSecs before now or fall outside the kKeepRows newest rows
  // (by COALESCE(updated_at, started_at), then id). Open rows count in the window but are never deleted.
  // Answers the number of rows deleted.
  [[nodiscard]] Task<Result<std::int64_t>> prune(std::uint64_t now);

  [[nodiscard]] const std::shared_ptr<Pool>& pool() const { return pool_; }

 private:
  explicit TransfersStore(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<Pool> pool_;
};

}  // namespace vlx::state
