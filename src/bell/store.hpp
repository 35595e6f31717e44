// The bell's statements on bell_items: the insert of a new item with the prune to the newest 200 rows, the dedup
// look-up and retirement, the enrichment update, and the reads and marks of the commands. Every value is bound.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "runtime.hpp"
#include "state/db.hpp"

namespace vlx::bell {

// The kinds the store takes; only "job_failed" is ever produced.
inline constexpr std::array<std::string_view, 7> kAcceptedKinds = {"job_failed", "job_completed", "quoba_asked",
                                                                   "download",   "upload",        "plugin",
                                                                   "app"};
inline constexpr std::int64_t kKeptItems = 200;
inline constexpr std::string_view kJobFailedKey = "app_v2.shell.bell.job_failed";

struct NewBellItem {
  std::string kind;
  std::optional<std::int64_t> job_id;
  std::optional<std::string> scene;
  std::string text_key;
  nlohmann::json params;  // null: stored as NULL
  std::int64_t at = 0;
  std::optional<std::string> dedup_key;
  std::optional<std::int64_t> owner;
};

// "job_failed:<id>".
[[nodiscard]] std::string failed_job_key(std::int64_t job_id);
// The item of a failed job: params {"job": <id>}, the dedup key above.
[[nodiscard]] NewBellItem failed_job_item(std::int64_t job_id, std::int64_t owner, std::int64_t at);

struct Inserted {
  std::int64_t added = 0;  // 0 when the dedup key was taken meanwhile
  std::int64_t id = 0;
};

// Whether an item holds the key ("select bell_items dedup").
[[nodiscard]] Task<Result<bool>> dedup_key_taken(state::Pool& pool, std::string key);
// Refuses a kind outside `kAcceptedKinds` ("bell: unknown kind <kind>"); then inserts and, when a row was added,
// prunes to the newest 200 rows of all owners, in one transaction.
[[nodiscard]] Task<Result<Inserted>> insert_bell_item(state::Pool& pool, NewBellItem item);
// The key becomes "<key>:<item id>" ("retire bell_items dedup_key").
[[nodiscard]] Task<Status> retire_dedup_key(state::Pool& pool, std::string key);
// Sets the scene (when given) and the params of one item; the rows changed ("enrich bell_items").
[[nodiscard]] Task<Result<std::int64_t>> store_enrichment(state::Pool& pool, std::int64_t id,
                                                          std::optional<std::string> scene, std::string params_json);

struct BellItem {
  std::int64_t id = 0;
  std::string kind;
  std::optional<std::int64_t> job_id;
  std::optional<std::string> scene;
  std::string text_key;
  nlohmann::json params;  // null when NULL or not JSON
  std::int64_t at = 0;
  bool read = false;

  // {"id", "kind", "jobId", "scene", "textKey", "params", "at", "read"}, in that order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// The owner's newest `limit` items, by time then id ("select bell_items").
[[nodiscard]] Task<Result<std::vector<BellItem>>> list_bell_items(state::Pool& pool, std::int64_t owner,
                                                                  std::int64_t limit);
// Marks the owner's unread items read: all of them, or those of `ids`; the number changed. Past the database's
// limit of bound values the statement fails like any other.
[[nodiscard]] Task<Result<std::int64_t>> mark_bell_items_read(state::Pool& pool, std::int64_t owner,
                                                              std::optional<std::vector<std::int64_t>> ids);
// Deletes every item not of `owner` (all of them for none); the number deleted
// ("delete other owners' bell_items").
[[nodiscard]] Task<Result<std::int64_t>> delete_other_owners(state::Pool& pool, std::optional<std::int64_t> owner);

}  // namespace vlx::bell
