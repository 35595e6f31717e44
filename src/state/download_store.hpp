// The download engine's restart-safe ledger: one row per download run of a folder (`download_jobs`), one per
// file of a run (`download_files`) and one per ranged chunk of a large file (`download_chunks`); plus the
// selections that the boot resume and the re-verification of finished downloads need, and the in-memory set
// of files that this launch's runs have already settled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"
#include "state/db.hpp"

namespace vlx::state {

// Only files marked done in the last 24 hours are checked again at start...
inline constexpr std::int64_t REVERIFY_MAX_AGE = 86400;
// ...and of those only the ones finished within 10 minutes of their job's newest done file.
inline constexpr std::int64_t REVERIFY_BURST = 600;
// File systems round modification times; a file touched this little after it was stamped is still ours.
inline constexpr std::int64_t MTIME_SLACK = 2;

struct DownloadFileRow {
  std::optional<std::int64_t> id;  // absent until stored
  std::string job_id;
  std::string prefix;
  std::string key;
  std::string local_path;
  std::int64_t expected_size = 0;
  std::string expected_etag;
  std::optional<std::string> expected_crc32;
  std::string checksum_kind = "unknown";
  std::int64_t bytes_done = 0;
  std::string state = "pending";
  bool is_ranged = false;
  std::optional<std::string> last_error;
  // Read only: the time of the row's last change to "done" (unix seconds), 0 when never stamped. Writes ignore it.
  std::int64_t updated_at = 0;

  friend bool operator==(const DownloadFileRow&, const DownloadFileRow&) = default;
};

// Changes to one file row written together (`DownloadStore::update_files`).
struct DownloadFileUpdate {
  std::optional<std::string> state;
  std::optional<std::int64_t> bytes_done;
  // The checksum kind with its value (none for a kind without one).
  std::optional<std::pair<std::string, std::optional<std::string>>> checksum;
  std::optional<std::string> last_error;

  [[nodiscard]] bool empty() const { return !state && !bytes_done && !checksum && !last_error; }
};

struct DownloadChunkRow {
  std::uint32_t chunk_index = 0;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::optional<std::uint32_t> crc32;  // absent on the crc64nvme path
  std::string state = "pending";

  friend bool operator==(const DownloadChunkRow&, const DownloadChunkRow&) = default;
};

struct DownloadJobRow {
  std::string job_id;
  std::string prefix;
  std::string dest_root;

  friend bool operator==(const DownloadJobRow&, const DownloadJobRow&) = default;
};

struct ReverifyFile {
  std::string job_id;
  std::string key;
  std::string local_path;

  friend bool operator==(const ReverifyFile&, const ReverifyFile&) = default;
};

class DownloadStore {
 public:
  [[nodiscard]] static Task<Result<std::shared_ptr<DownloadStore>>> open(std::filesystem::path db_path);

  // The pool, for the transfer job counter's seeding at start-up.
  [[nodiscard]] const std::shared_ptr<Pool>& pool() const { return pool_; }

  // ---- jobs ----
  [[nodiscard]] Task<Status> upsert_job(std::string job_id, std::string prefix, std::string dest_root);
  // (prefix, dest_root)
  [[nodiscard]] Task<Result<std::optional<std::pair<std::string, std::string>>>> job(std::string job_id);
  // Drops every file and chunk row of the job in one transaction; the job row stays.
  [[nodiscard]] Task<Status> reset_job_files(std::string job_id);
  [[nodiscard]] Task<Result<std::vector<DownloadJobRow>>> jobs_with_pending();
  [[nodiscard]] Task<Result<std::vector<DownloadJobRow>>> jobs_with_recent_done(std::int64_t since);

  // ---- files ----
  [[nodiscard]] Task<Result<std::optional<DownloadFileRow>>> file_by_key(std::string job_id, std::string key);
  // The id of the row for (job id, key): the stored one when known (nothing written), else a new row.
  [[nodiscard]] Task<Result<std::int64_t>> insert_file(DownloadFileRow file);
  // One "pending" row for every file of a plan that has none yet, in one transaction, so that a run killed before
  // it reached a file still leaves that file for the resume to find; rows already stored stay as they are.
  [[nodiscard]] Task<Status> insert_planned_files(std::vector<DownloadFileRow> files);
  // The job row (as `upsert_job`) and its plan's "pending" rows (as `insert_planned_files`) in one transaction: a
  // kill can never leave a job row without the files a resume must fetch. Answers the rows as stored: the plan's
  // new rows, or every row of the job when some were stored before.
  [[nodiscard]] Task<Result<std::vector<DownloadFileRow>>> upsert_job_with_planned_files(
      std::string job_id, std::string prefix, std::string dest_root, std::vector<DownloadFileRow> files);
  // Starts the file over (pending, no bytes, no checksum, no chunks) in one transaction.
  [[nodiscard]] Task<Status> reset_file(std::int64_t id, std::string local_path, std::int64_t expected_size,
                                        std::string expected_etag, bool is_ranged);
  [[nodiscard]] Task<Result<std::vector<DownloadFileRow>>> files_of_job(std::string job_id);
  [[nodiscard]] Task<Result<std::vector<DownloadFileRow>>> done_files_in_folder(std::string dest_root);
  // Stamps updated_at with the current time when, and only when, the new state is "done".
  [[nodiscard]] Task<Status> set_file_state(std::int64_t id, std::string state);
  [[nodiscard]] Task<Status> set_file_error(std::int64_t id, std::string last_error);
  [[nodiscard]] Task<Status> set_bytes_done(std::int64_t id, std::int64_t bytes_done);
  [[nodiscard]] Task<Status> set_checksum(std::int64_t id, std::string checksum_kind,
                                          std::optional<std::string> expected_crc32);
  // Updates of several rows in one transaction, all of them or none. Each row's update makes several of the four
  // writes above in one statement: each field that is set is written as its own setter would write it, the others
  // are left as they are.
  [[nodiscard]] Task<Status> update_files(std::vector<std::pair<std::int64_t, DownloadFileUpdate>> updates);
  // The job's recently finished files not settled this launch, whether or not they are still as this client wrote
  // them (a file changed or gone since is one to check again).
  [[nodiscard]] Task<Result<std::vector<ReverifyFile>>> done_files_to_reverify(std::string job_id);
  // The same for every job downloading into the folder, each measured against its own job's newest done file.
  [[nodiscard]] Task<Result<std::vector<ReverifyFile>>> done_files_to_reverify_in_folder(
      std::string dest_root);
  // The done rows of the folder that can be trusted now: those still waiting for their re-verify (not settled this
  // launch), and those whose file is gone or was changed after it was marked done, are left out.
  [[nodiscard]] Task<Result<std::vector<DownloadFileRow>>> trusted_done_files_in_folder(std::string dest_root);

  // ---- chunks ----
  [[nodiscard]] Task<Result<std::vector<DownloadChunkRow>>> chunks_of_file(std::int64_t file_id);
  // A chunk that is already stored keeps its row, state and CRC.
  [[nodiscard]] Task<Status> seed_chunk(std::int64_t file_id, DownloadChunkRow chunk);
  [[nodiscard]] Task<Status> record_chunk_done(std::int64_t file_id, std::uint32_t chunk_index,
                                               std::optional<std::uint32_t> crc32);
  [[nodiscard]] Task<Status> reset_chunk(std::int64_t file_id, std::uint32_t chunk_index);
  [[nodiscard]] Task<Status> reset_chunks(std::int64_t file_id);

  // ---- settled files of this launch (never stored) ----
  void add_settled(std::string job_id, std::string key);
  [[nodiscard]] bool is_settled(const std::string& job_id, const std::string& key) const;

 private:
  struct Settled {
    mutable std::mutex mutex;
    std::set<std::pair<std::string, std::string>> pairs;
  };

  explicit DownloadStore(std::shared_ptr<Pool> pool)
      : pool_(std::move(pool)), settled_(std::make_shared<Settled>()) {}

  // Runs one of the two re-verification selections and its filters.
  [[nodiscard]] Task<Result<std::vector<ReverifyFile>>> reverify(std::string_view label, std::string sql,
                                                                 std::string scope, bool bind_scope_twice);

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Settled> settled_;
};

}  // namespace vlx::state
