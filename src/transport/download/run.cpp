/*
 * Holds the shared state of a download run and the rules its concurrent tasks use it by. Row
 * updates are batched into one store transaction after another, and the destination folder is
 * opened once and reused. Ledger rows kept before the files start are handed out one by one, while
 * object keys are turned into local paths and folders already made are remembered. Separate
 * mutexes guard the batches, the held folder, the first error, the rows and the folder set, so
 * work on one does not block another. A blocking pool has to be set before the destination folder
 * is first asked for.
 */
#include "transport/download/run.hpp"

#include <unordered_set>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "runtime.hpp"
#include "transport/download/errors.hpp"

namespace vlx::transport::download {

DownloadOrchestrator::DownloadOrchestrator(std::string job_id, std::string prefix, std::filesystem::path dest_root,
                                           DownloadConfig config, std::shared_ptr<DownloadTransport> transport,
                                           std::shared_ptr<ByteBudget> budget,
                                           std::shared_ptr<state::DownloadStore> store,
                                           std::shared_ptr<ProgressTracker> tracker)
    : job_id_(std::move(job_id)),
      prefix_(std::move(prefix)),
      dest_root_(std::move(dest_root)),
      config_(config),
      transport_(std::move(transport)),
      budget_(std::move(budget)),
      store_(std::move(store)),
      tracker_(std::move(tracker)),
      file_updates_(std::make_shared<FileUpdates>(store_)),
      transfer_slots_(AsyncSemaphore::make(
          static_cast<std::uint32_t>(std::clamp<std::uint64_t>(config_.file_parallelism, 1, 1U << 16)))) {}

void FileUpdates::write(const asio::any_io_executor& ex, std::int64_t id, state::DownloadFileUpdate update,
                        Heard heard) {
  std::lock_guard lock(mutex_);
  // Both vectors grow under one lock, so index i of each belongs to the same update. An update
  // that finds nothing in flight leaves at once; two more arriving before it ends leave together
  // in the next transaction.
  next_.emplace_back(id, std::move(update));
  next_heard_.push_back(std::move(heard));
  if (!in_flight_) start_next(ex);
}

void FileUpdates::start_next(const asio::any_io_executor& ex) {
  if (next_.empty()) {
    in_flight_ = false;
    return;
  }
  in_flight_ = true;
  auto updates = std::exchange(next_, {});
  auto heard = std::exchange(next_heard_, {});
  // The handler's shared pointer keeps this object alive until the transaction ends, even if the
  // run has let go of it.
  asio::co_spawn(ex, store_->update_files(std::move(updates)),
                 [self = shared_from_this(), ex, heard = std::move(heard)](std::exception_ptr error,
                                                                           Status stored) mutable {
                   // An exception and an error result both count as not stored, and every update
                   // of the batch hears the same answer.
                   self->ended(ex, !error && stored.has_value(), std::move(heard));
                 });
}

void FileUpdates::ended(const asio::any_io_executor& ex, bool stored, std::vector<Heard> heard) {
  {
    std::lock_guard lock(mutex_);
    start_next(ex);
  }
  // Called after the lock is released, because a callback may hand in its row's next update
  // through write(), which takes the same mutex.
  for (auto& one : heard) one(stored);
}

DownloadOrchestrator& DownloadOrchestrator::with_pause_all(std::shared_ptr<PauseGate> gate) {
  pause_all_ = std::move(gate);
  return *this;
}

DownloadOrchestrator& DownloadOrchestrator::with_pause(std::shared_ptr<PauseGate> gate) {
  pause_ = std::move(gate);
  return *this;
}

Task<Result<std::shared_ptr<const platform::HeldFolder>>> DownloadOrchestrator::held_root() {
  {
    std::lock_guard lock(root_mutex_);
    if (held_root_) co_return *held_root_;
  }
  auto open = [this]() -> Result<std::shared_ptr<const platform::HeldFolder>> {
    std::lock_guard lock(root_mutex_);
    // Checked again because several files can pass the first check before the folder is open;
    // those that come second find the answer here.
    if (!held_root_) {
      auto folder = platform::HeldFolder::open(dest_root_, true);
      if (folder) {
        held_root_.emplace(std::make_shared<const platform::HeldFolder>(std::move(*folder)));
      } else {
        held_root_.emplace(tl::unexpected(std::move(folder.error())));
      }
    }
    return *held_root_;
  };
  std::optional<Result<std::shared_ptr<const platform::HeldFolder>>> out;
  try {
    out.emplace(co_await spawn_blocking(blocking(), std::move(open)));
  } catch (...) {
    // Unlike a failed open, this error is not stored in held_root_, so a later file tries again.
    out.emplace(tl::unexpected(Error::msg("background task failed")));
  }
  co_return std::move(*out);
}

Task<Status> DownloadOrchestrator::wait_resumed() const {
  if (cancel_.cancelled()) co_return tl::unexpected(cancelled_error());
  const PauseWait wait = co_await PauseHandle::wait_resumed(pause_all_, pause_, cancel_);
  // The flag is read again because a cancel can arrive just as the wait ends.
  if (wait == PauseWait::Cancelled || cancel_.cancelled()) co_return tl::unexpected(cancelled_error());
  co_return Status{};
}

void DownloadOrchestrator::note_first_error(std::string reason) {
  // Failures that follow a cancel are not recorded as the reason the run failed.
  if (cancel_.cancelled()) return;
  std::lock_guard lock(first_error_mutex_);
  if (!first_error_) first_error_ = std::move(reason);
}

std::optional<std::string> DownloadOrchestrator::first_error() const {
  std::lock_guard lock(first_error_mutex_);
  return first_error_;
}

std::string relative_path_of(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return std::string(key);
  // With prefix "a/b", key "a/b//c.txt" leaves "//c.txt" and then "c.txt". A key equal to the
  // prefix gives an empty path, and one that does not match keeps any leading slashes.
  std::string_view rest = key.substr(prefix.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return std::string(rest);
}

tl::expected<std::filesystem::path, LocalPathError> DownloadOrchestrator::local_path_of(const std::string& key) const {
  return safe_local_path(dest_root_, relative_path_of(key, prefix_));
}

void DownloadOrchestrator::claim_local_paths(const std::vector<DownloadPlanEntry>& plan) {
  for (const auto& entry : plan) {
    if (auto path = local_path_of(entry.key)) (void)claims_.claim(entry.key, *path);
  }
}

void DownloadOrchestrator::keep_rows(std::vector<state::DownloadFileRow> rows,
                                     const std::vector<DownloadPlanEntry>& plan) {
  // The views point into the plan's own strings, so the set must not outlive this call.
  std::unordered_set<std::string_view> planned;
  planned.reserve(plan.size());
  for (const auto& entry : plan) planned.insert(entry.key);
  std::lock_guard lock(rows_mutex_);
  // Set even when no row passes the filter below, so has_rows() tells that rows were handed over,
  // not that some remain.
  rows_kept_ = true;
  for (auto& row : rows) {
    if (!row.id || !planned.contains(row.key)) continue;
    // Copied before the row is moved into the map, since the key is part of that row.
    std::string key = row.key;
    rows_.insert_or_assign(std::move(key), std::move(row));
  }
}

namespace {

// "a/b/c.txt" gives "a/b", and "c.txt" gives "", the entry the set starts with. Only the direct
// parent is named, so noting "a/b" does not mark "a" as made.
std::string folder_of(const std::filesystem::path& rel) { return rel.parent_path().generic_string(); }

}  // namespace

Status prepare_local_file(const BeneathPath& target) {
  auto made = target.create_parents();
  // Only a failure carrying UnsafePathCause is returned. Success therefore does not prove that the
  // folders exist.
  if (!made && made.error().find<UnsafePathCause>()) return made;
  return {};
}

bool DownloadOrchestrator::folder_made(const std::filesystem::path& local) {
  std::lock_guard lock(folders_mutex_);
  return made_folders_.contains(folder_of(local.lexically_relative(dest_root_)));
}

void DownloadOrchestrator::note_folder_made(const std::filesystem::path& local) {
  std::lock_guard lock(folders_mutex_);
  made_folders_.insert(folder_of(local.lexically_relative(dest_root_)));
}

bool DownloadOrchestrator::has_rows() {
  std::lock_guard lock(rows_mutex_);
  return rows_kept_;
}

std::optional<state::DownloadFileRow> DownloadOrchestrator::take_row(const std::string& key) {
  std::lock_guard lock(rows_mutex_);
  auto it = rows_.find(key);
  if (it == rows_.end()) return std::nullopt;
  auto row = std::move(it->second);
  // A row is handed out once; a second call for the same key finds none.
  rows_.erase(it);
  return row;
}

}  // namespace vlx::transport::download
