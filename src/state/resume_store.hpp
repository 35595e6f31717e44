// The upload engine's resume ledger: one row per file being uploaded (`upload_jobs`), one per landed part
// (`upload_parts`) and the picked manifest of a run (`upload_roots`). The store decides nothing; it runs the
// engine's statements and maps their rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"
#include "state/db.hpp"

namespace vlx::state {

// An unfinished file is driven again by the boot resume only while its attempts stay below this bound.
inline constexpr std::int64_t MAX_RUN_ROUNDS = 3;

struct UploadJobRow {
  std::optional<std::int64_t> id;  // absent until stored
  std::string project_prefix;
  std::string key;
  std::string upload_id;
  std::int64_t part_size = 0;
  std::int64_t total_size = 0;
  std::optional<std::uint32_t> full_object_crc;
  std::string source_path;
  std::int64_t source_size = 0;
  std::int64_t source_mtime = 0;
  std::optional<std::int64_t> sts_expiry;
  std::string state = "uploading";
  std::int64_t attempts = 0;

  friend bool operator==(const UploadJobRow&, const UploadJobRow&) = default;
};

struct UploadPartRow {
  std::uint32_t part_number = 0;
  std::string etag;
  std::uint32_t crc32 = 0;
  std::int64_t size = 0;
  std::string state;

  friend bool operator==(const UploadPartRow&, const UploadPartRow&) = default;
};

struct PickedRootRow {
  std::string project_prefix;
  std::string source_path;
  std::string rel;
  std::int64_t size = 0;

  friend bool operator==(const PickedRootRow&, const PickedRootRow&) = default;
};

class ResumeStore {
 public:
  [[nodiscard]] static Task<Result<std::shared_ptr<ResumeStore>>> open(std::filesystem::path db_path);

  // The id of the row for the job's key: the stored one when the key is known (nothing written), else a new
  // row.
  [[nodiscard]] Task<Result<std::int64_t>> insert_job(UploadJobRow job);
  // `insert_job` followed by `set_full_crc` of the answered row, in one trip through the pool: the row's id, and
  // whether the CRC write succeeded (a new row is written with `crc` as its CRC; a stored row learns it).
  struct InsertedJob {
    std::int64_t id = 0;
    Status crc_written;
  };
  [[nodiscard]] Task<Result<InsertedJob>> insert_job_with_crc(UploadJobRow job, std::uint32_t crc);
  [[nodiscard]] Task<Result<std::optional<UploadJobRow>>> job_by_key(std::string key);
  // For each of `jobs`, in one write: a new row holding the job when its key has none (the answer's `id`), else the
  // stored row, untouched (the answer's `existing`); the look-up and the insert of a row go together, so no other
  // row can come in between. Each row's own answer, in the order of `jobs`.
  struct NewJob {
    std::optional<std::int64_t> id;
    std::optional<UploadJobRow> existing;
  };
  [[nodiscard]] Task<Result<std::vector<Result<NewJob>>>> insert_new_jobs(std::vector<UploadJobRow> jobs);
  // Each key's row state (absent when the key has no row), in the order of `keys`, in one trip through the pool.
  [[nodiscard]] Task<Result<std::vector<std::optional<std::string>>>> job_states(std::vector<std::string> keys);
  // Rows the boot resume still drives: not complete, failed or skipped, and below MAX_RUN_ROUNDS attempts.
  [[nodiscard]] Task<Result<std::vector<UploadJobRow>>> jobs_pending();
  [[nodiscard]] Task<Status> mark_unsent(std::int64_t id, std::string last_error);
  // Like the other writes, it returns once its row is committed; the state writes and job inserts that wait
  // while one is committing share the next transaction, so thousands of small files finishing together cost a
  // few commits and no fight among the pool's connections for the write lock.
  [[nodiscard]] Task<Status> set_job_state(std::int64_t id, std::string state);
  // `set_job_state` of every row of `ids` in one write; each row's own outcome, in the order of `ids`.
  [[nodiscard]] Task<Result<std::vector<Status>>> set_jobs_state(std::vector<std::int64_t> ids, std::string state);
  [[nodiscard]] Task<Status> set_full_crc(std::int64_t id, std::uint32_t crc);
  // Its parts go with it (foreign key cascade).
  [[nodiscard]] Task<Status> delete_job(std::int64_t id);
  [[nodiscard]] Task<Result<std::vector<std::string>>> completed_keys(std::string project_prefix);

  // A part recorded again replaces the earlier row of the same number.
  [[nodiscard]] Task<Status> record_part(std::int64_t job_id, UploadPartRow part);
  [[nodiscard]] Task<Result<std::vector<UploadPartRow>>> parts_of_job(std::int64_t job_id);

  // The whole pick in one transaction: all entries or none; an already stored (prefix, rel) keeps its row.
  [[nodiscard]] Task<Status> insert_roots(std::vector<PickedRootRow> entries);
  [[nodiscard]] Task<Result<std::vector<PickedRootRow>>> picked_roots();
  [[nodiscard]] Task<Status> clear_roots(std::string project_prefix);
  // Removes the manifest rows of one pick: those of each entry's (project prefix, rel), the manifest's unique key,
  // in one transaction; the rows of other picks under the same prefix stay. Source path and size are not compared.
  [[nodiscard]] Task<Status> clear_picked(std::vector<PickedRootRow> entries);

 private:
  struct WriteGroup;
  explicit ResumeStore(std::shared_ptr<Pool> pool);

  // Runs `fn(Conn&)` inside the next shared write transaction; answers once that transaction committed.
  template <class T, class Fn>
  Task<Result<T>> grouped_write(std::string label, Fn fn);

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<WriteGroup> writes_;
};

}  // namespace vlx::state
