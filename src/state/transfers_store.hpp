// The transfer history (`transfers`): display state only, never a resume ledger. The transfer recorder is its one
// writer (the start-up clean-up aside); the history commands only read it. Every statement runs alone, without a
// transaction, on the table's own pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "runtime.hpp"
#include "state/db.hpp"

namespace vlx::state {

// The index of a kind is its number in a run's opening record, so the order is fixed. Kinds from `output` on are
// downloads.
enum class TransferKind { upload, plugin, output, folder, autodl, keys };

[[nodiscard]] constexpr std::string_view kind_text(TransferKind kind) {
  switch (kind) {
    case TransferKind::upload: return "upload";
    case TransferKind::plugin: return "plugin";
    case TransferKind::output: return "output";
    case TransferKind::folder: return "folder";
    case TransferKind::autodl: return "autodl";
    case TransferKind::keys: return "keys";
  }
  return "upload";
}
// Exact, case-sensitive; any other text is an unknown kind.
[[nodiscard]] constexpr std::optional<TransferKind> parse_transfer_kind(std::string_view text) {
  for (auto kind : {TransferKind::upload, TransferKind::plugin, TransferKind::output, TransferKind::folder,
                    TransferKind::autodl, TransferKind::keys}) {
    if (kind_text(kind) == text) return kind;
  }
  return std::nullopt;
}
[[nodiscard]] constexpr bool is_download(TransferKind kind) { return kind >= TransferKind::output; }

// The columns every row read selects. entries_json, last_error and owner_id stay out: they have readers of their own.
inline constexpr std::string_view TRANSFER_COLUMNS =
    "id, kind, engine_id, backend_job_id, job_id, label, prefix, dest, bytes_total, bytes_done, files_total, "
    "files_done, files_failed, state, paused, reason_code, started_at, updated_at, finished_at, target, guide_seen";

// One row as read back, decoded by column name.
struct TransferRow {
  std::int64_t id = 0;
  std::string kind;  // as stored, not parsed
  std::optional<std::string> engine_id;
  // backend_job_id, falling back to job_id: the row keeps one job id.
  std::optional<std::int64_t> backend_job_id;
  std::optional<std::string> label;
  std::optional<std::string> prefix;
  std::optional<std::string> dest;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint32_t files_total = 0;
  std::uint32_t files_done = 0;
  std::uint32_t files_failed = 0;
  std::string state;
  bool paused = false;
  std::optional<std::string> reason_code;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> updated_at;
  std::optional<std::int64_t> finished_at;
  std::optional<std::string> target;
  bool guide_seen = false;

  [[nodiscard]] bool open() const { return !finished_at; }

  friend bool operator==(const TransferRow&, const TransferRow&) = default;
};

// What a new row starts with; the counters of work done, pause and guide flag take their defaults.
struct NewTransfer {
  TransferKind kind = TransferKind::upload;
  std::string engine_id;
  std::optional<std::int64_t> job_id;  // written to both job id columns
  std::optional<std::string> label;
  std::optional<std::string> prefix;
  std::optional<std::string> dest;
  std::uint64_t bytes_total = 0;
  std::uint32_t files_total = 0;
  std::string state = "running";
  std::optional<std::string> owner;  // the account's user id in decimal; none for a row nobody owns
  std::optional<std::string> entries_json;
};

// The counters that the progress, reopen and terminal writes replace together.
struct TransferCounts {
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint32_t files_done = 0;
  std::uint32_t files_total = 0;
};

// One key left out of an upload, as the progress events and the history row carry it.
struct OmittedKeyInfo {
  std::string key;
  std::optional<std::string> reason;

  friend bool operator==(const OmittedKeyInfo&, const OmittedKeyInfo&) = default;
};
// Writes {"key", "reason"} in that order, reason null when none.
void to_json(nlohmann::json& j, const OmittedKeyInfo& info);
void to_json(nlohmann::ordered_json& j, const OmittedKeyInfo& info);
// Throws nlohmann::json::exception when "key" is missing or not a string, or "reason" is neither a string nor null.
void from_json(const nlohmann::json& j, OmittedKeyInfo& info);
void from_json(const nlohmann::ordered_json& j, OmittedKeyInfo& info);

// The entries_json texts the recorder writes: {"keys": [...]} for a row opened with asked keys, and
// {"omitted": [...]} for an upload's left-out keys; both keep the given order.
[[nodiscard]] std::string asked_keys_entries(const std::vector<std::string>& keys);
[[nodiscard]] std::string omitted_entries(const std::vector<OmittedKeyInfo>& omitted);

// n copies of "?", for the callers to join with "," inside "IN (…)".
[[nodiscard]] std::vector<std::string> sql_placeholders(std::size_t n);

// A row's owner as stored: none when the row has no owner.
using TransferOwner = std::optional<std::string>;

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

  // The newest row of the engine id for this owner (none matches only ownerless rows). With
  // open_or_interrupted, that newest row counts only while open or "interrupted"; an older row is not looked for.
  [[nodiscard]] Task<Result<std::optional<TransferRow>>> find_by_engine(TransferKind kind, std::string engine_id,
                                                                        TransferOwner owner,
                                                                        bool open_or_interrupted);
  [[nodiscard]] Task<Result<std::optional<TransferRow>>> get(std::int64_t id);
  // None when there is no such row; otherwise the row's owner, itself none for a row without one.
  [[nodiscard]] Task<Result<std::optional<TransferOwner>>> owner_of(std::int64_t id);

  // Answers the new row id; started and updated at now.
  [[nodiscard]] Task<Result<std::int64_t>> insert(NewTransfer row, std::uint64_t now);
  // Opens a row again for a later run: counts replaced, failures, reason and pause cleared, started_at kept.
  [[nodiscard]] Task<Status> reopen(std::int64_t id, std::string state, TransferCounts counts, std::uint64_t now);
  // Hands the row to another run of the engine (an upload re-sent under a new job id).
  [[nodiscard]] Task<Status> set_engine(std::int64_t id, std::string engine_id);
  // An absent value writes NULL.
  [[nodiscard]] Task<Status> repoint(std::int64_t id, std::optional<std::string> label,
                                     std::optional<std::string> prefix, std::optional<std::string> dest);
  // A finished row is left alone.
  [[nodiscard]] Task<Status> update_progress(std::int64_t id, std::string state, TransferCounts counts,
                                             std::uint64_t now);
  // The terminal write, whether or not the row is open. A job id replaces the stored one only when given.
  [[nodiscard]] Task<Status> finish(std::int64_t id, std::string state, TransferCounts counts,
                                    std::uint32_t files_failed, std::optional<std::string> reason,
                                    std::optional<std::int64_t> job_id, std::uint64_t now);
  // A finished row is left alone.
  [[nodiscard]] Task<Status> set_paused(std::int64_t id, bool paused, std::uint64_t now);

  // The newest upload row of the engine id for this owner.
  [[nodiscard]] Task<Result<std::optional<std::int64_t>>> find_upload_row(std::string engine_id, TransferOwner owner);
  // The next three leave updated_at as it is.
  [[nodiscard]] Task<Status> set_target(std::int64_t id, std::string target);
  // Only an upload row of this owner; answers the number of rows changed, which the caller acts on.
  [[nodiscard]] Task<Result<std::int64_t>> set_guide_seen(std::int64_t id, TransferOwner owner);
  // Only an upload row.
  [[nodiscard]] Task<Status> set_omitted(std::int64_t id, std::string entries_json);

  // Deletes every row that is not this owner's; with none, every row that has an owner. Answers the count.
  [[nodiscard]] Task<Result<std::int64_t>> forget_other_owners(TransferOwner owner);

  // ---- reads of the history commands and of the resumes ----

  // The owner's rows not "complete" among `kinds`, newest first.
  [[nodiscard]] Task<Result<std::vector<TransferRow>>> unfinished(std::string owner, std::vector<TransferKind> kinds);
  // The owner's rows for the transfer list, newest first by COALESCE(updated_at, started_at) then id. `active`:
  // only open rows (true) or only finished ones (false); `since`: last write or start at or after it.
  [[nodiscard]] Task<Result<std::vector<TransferRow>>> list(std::string owner, std::vector<TransferKind> kinds,
                                                            std::optional<bool> active,
                                                            std::optional<std::int64_t> since, std::uint32_t limit);
  struct KindAndEntries {
    std::string kind;
    std::optional<std::string> entries_json;
  };
  // The owner's row's kind and entries_json; none when there is no such row of this owner.
  [[nodiscard]] Task<Result<std::optional<KindAndEntries>>> kind_and_entries(std::int64_t id, std::string owner);
  // An upload row's entries_json: none when there is no such upload row of this owner, an inner none when it is
  // NULL. A value that is not text fails.
  [[nodiscard]] Task<Result<std::optional<std::optional<std::string>>>> upload_entries(std::int64_t id,
                                                                                       std::string owner);
  // The engine id of the owner's open row among `kinds`; none when there is no such row or it has none.
  [[nodiscard]] Task<Result<std::optional<std::string>>> open_engine_id(std::int64_t id, std::string owner,
                                                                        std::vector<TransferKind> kinds);

  [[nodiscard]] const std::shared_ptr<Pool>& pool() const { return pool_; }

 private:
  explicit TransfersStore(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<Pool> pool_;
};

}  // namespace vlx::state
