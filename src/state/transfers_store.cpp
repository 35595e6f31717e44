/*
 * Keeps the history of transfers as rows of one table, from insert through progress updates to
 * finish. finished_at carries the life cycle: NULL means open, progress and pause writes touch
 * only open rows, finish sets it and reopen clears it. The query and update methods pass their SQL
 * and arguments to the shared pool and await the result. open must bring the table up to date
 * before they run, since they name columns that older files lack.
 */
#include "state/transfers_store.hpp"

#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "state/clock.hpp"
#include "state/row_io.hpp"

namespace vlx::state {

namespace {

using namespace row_io;

// Statements below are built from this string during start-up. Variables of one source file are
// initialised in the order they are written, so it has to stay above them.
const std::string kSelectColumns = fmt::format("SELECT {} FROM transfers", TRANSFER_COLUMNS);
// IS compares NULL as a value, so an absent owner finds the rows whose owner_id is NULL; with = it
// would find none. When several rows match, the highest id wins.
const std::string kFindByEngine =
    kSelectColumns + " WHERE kind = ? AND engine_id = ? AND owner_id IS ? ORDER BY id DESC LIMIT 1";
const std::string kGet = kSelectColumns + " WHERE id = ?";
const std::string kOwnerOf = "SELECT owner_id FROM transfers WHERE id = ?";
// The 14 placeholders are filled by position in insert, so both must change together. finished_at
// is left out and therefore NULL, which makes a new row open.
const std::string kInsert =
    "INSERT INTO transfers (kind, engine_id, backend_job_id, job_id, label, prefix, dest, "
    "bytes_total, files_total, state, started_at, updated_at, owner_id, entries_json) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
// Clearing finished_at lets progress and pause writes reach the row again. started_at keeps the
// first start time. There is no test for being finished, so an open row is reset as well.
const std::string kReopen =
    "UPDATE transfers SET state = ?, bytes_done = ?, bytes_total = ?, files_done = ?, files_total = ?, "
    "files_failed = 0, reason_code = NULL, paused = 0, finished_at = NULL, updated_at = ? WHERE id = ?";
// An absent label, prefix or dest stores NULL and does not keep the old text, unlike the job ids
// in kFinish.
const std::string kRepoint = "UPDATE transfers SET label = ?, prefix = ?, dest = ? WHERE id = ?";
const std::string kSetEngine = "UPDATE transfers SET engine_id = ? WHERE id = ?";
// The finished_at test shuts out late reports: once finish has run, the row no longer matches and
// its final state and counts stay.
const std::string kUpdateProgress =
    "UPDATE transfers SET state = ?, bytes_done = ?, bytes_total = ?, files_done = ?, files_total = ?, "
    "updated_at = ? WHERE id = ? AND finished_at IS NULL";
// COALESCE keeps a stored job id when finish gets none: with 42 stored, NULL leaves 42 and 57
// replaces it. There is no finished_at test, so a second finish overwrites the first result and
// its time.
const std::string kFinish =
    "UPDATE transfers SET state = ?, bytes_done = ?, bytes_total = ?, files_done = ?, files_total = ?, "
    "files_failed = ?, reason_code = ?, backend_job_id = COALESCE(?, backend_job_id), job_id = COALESCE(?, job_id), "
    "paused = 0, finished_at = ?, updated_at = ? WHERE id = ?";
const std::string kSetPaused =
    "UPDATE transfers SET paused = ?, updated_at = ? WHERE id = ? AND finished_at IS NULL";
const std::string kFindUploadRow =
    "SELECT id FROM transfers WHERE kind = 'upload' AND engine_id = ? AND owner_id IS ? ORDER BY id DESC LIMIT 1";
const std::string kSetTarget = "UPDATE transfers SET target = ? WHERE id = ?";
const std::string kSetGuideSeen =
    "UPDATE transfers SET guide_seen = 1 WHERE id = ? AND kind = 'upload' AND owner_id IS ?";
const std::string kSetOmitted = "UPDATE transfers SET entries_json = ? WHERE id = ? AND kind = 'upload'";
// IS NOT treats NULL as a value too. For owner u1 it deletes the rows of u2 and the rows without
// an owner; for an absent owner it deletes each row that has one. Open rows go as well.
const std::string kForgetOtherOwners = "DELETE FROM transfers WHERE owner_id IS NOT ?";

// Counters are unsigned in the row; a negative stored value (never written by this system) reads as 0.
std::uint64_t get_count64(const SQLite::Statement& st, const char* column) {
  const auto v = get_i64(st, column);
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}
// Values outside the 32-bit range are clamped: -1 reads as 0 and 5000000000 as 4294967295, where a
// bare cast would give 705032704.
std::uint32_t get_count32(const SQLite::Statement& st, const char* column) {
  const auto v = get_i64(st, column);
  if (v < 0) return 0;
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}
// SQLite integers are signed 64-bit. A value from 2^63 upwards turns negative here, and
// get_count64 then reads it back as 0.
std::int64_t as_i64(std::uint64_t v) { return static_cast<std::int64_t>(v); }

TransferRow read_row(const SQLite::Statement& st) {
  TransferRow row;
  row.id = get_i64(st, "id");
  row.kind = get_text(st, "kind");
  row.engine_id = get_opt_text(st, "engine_id");
  row.backend_job_id = get_opt_i64(st, "backend_job_id");
  // Older files gain backend_job_id through ALTER TABLE, which leaves it NULL in their existing
  // rows, so job_id stands in for it. insert writes both.
  if (!row.backend_job_id) row.backend_job_id = get_opt_i64(st, "job_id");
  row.label = get_opt_text(st, "label");
  row.prefix = get_opt_text(st, "prefix");
  row.dest = get_opt_text(st, "dest");
  row.bytes_total = get_count64(st, "bytes_total");
  row.bytes_done = get_count64(st, "bytes_done");
  row.files_total = get_count32(st, "files_total");
  row.files_done = get_count32(st, "files_done");
  row.files_failed = get_count32(st, "files_failed");
  row.state = get_text(st, "state");
  row.paused = get_bool(st, "paused");
  row.reason_code = get_opt_text(st, "reason_code");
  row.started_at = get_i64(st, "started_at");
  row.updated_at = get_opt_i64(st, "updated_at");
  row.finished_at = get_opt_i64(st, "finished_at");
  row.target = get_opt_text(st, "target");
  row.guide_seen = get_bool(st, "guide_seen");
  return row;
}

template <class Json>
void write_omitted(Json& j, const OmittedKeyInfo& info) {
  j = Json::object();
  j["key"] = info.key;
  j["reason"] = info.reason ? Json(*info.reason) : Json(nullptr);
}

template <class Json>
void read_omitted(const Json& j, OmittedKeyInfo& info) {
  info.key = j.at("key").template get<std::string>();
  // The target may hold an earlier reason, so it is cleared first; a missing key and a null then
  // both read as no reason.
  info.reason.reset();
  if (auto it = j.find("reason"); it != j.end() && !it->is_null()) info.reason = it->template get<std::string>();
}

}  // namespace

void to_json(nlohmann::json& j, const OmittedKeyInfo& info) { write_omitted(j, info); }
void to_json(nlohmann::ordered_json& j, const OmittedKeyInfo& info) { write_omitted(j, info); }

void from_json(const nlohmann::json& j, OmittedKeyInfo& info) { read_omitted(j, info); }
void from_json(const nlohmann::ordered_json& j, OmittedKeyInfo& info) { read_omitted(j, info); }

// For keys a and b this gives {"keys":["a","b"]}. dump throws when a key is not valid UTF-8.
std::string asked_keys_entries(const std::vector<std::string>& keys) {
  nlohmann::ordered_json j;
  j["keys"] = keys;
  return j.dump();
}

std::string omitted_entries(const std::vector<OmittedKeyInfo>& omitted) {
  // Starting from array() makes an empty input print as {"omitted":[]}; a default value would
  // print null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& info : omitted) list.push_back(info);
  nlohmann::ordered_json j;
  j["omitted"] = std::move(list);
  return j.dump();
}

std::vector<std::string> sql_placeholders(std::size_t n) { return std::vector<std::string>(n, "?"); }

Task<Result<std::shared_ptr<TransfersStore>>> TransfersStore::open(std::filesystem::path db_path, bool ui_v2) {
  auto pool = Pool::open(db_path, Synchronous::Normal);
  if (!pool) co_return tl::unexpected(std::move(pool.error()));
  if (auto schema = apply_schema(**pool); !schema) co_return tl::unexpected(std::move(schema.error()));
  // On a new file each of these ends as a duplicate, because the schema already has the column; on
  // an older file it adds the column at the end of the table.
  if (auto failed = add_columns(**pool, {
                                            "ALTER TABLE transfers ADD COLUMN engine_id TEXT",
                                            "ALTER TABLE transfers ADD COLUMN backend_job_id INTEGER",
                                            "ALTER TABLE transfers ADD COLUMN reason_code TEXT",
                                            "ALTER TABLE transfers ADD COLUMN updated_at INTEGER",
                                            "ALTER TABLE transfers ADD COLUMN owner_id TEXT",
                                        })) {
    co_return fail(fmt::format("transfers migration failed: {}: {}", failed->statement, failed->error.chain()));
  }
  auto store = std::shared_ptr<TransfersStore>(new TransfersStore(std::move(*pool)));
  if (ui_v2) {
    // One clock reading serves both steps, and closing comes first: rows closed here get
    // updated_at = now, so prune ranks them among the newest.
    const auto now = now_unix_secs();
    if (auto closed = co_await store->close_interrupted(now); !closed) co_return tl::unexpected(std::move(closed.error()));
    if (auto pruned = co_await store->prune(now); !pruned) co_return tl::unexpected(std::move(pruned.error()));
  }
  co_return store;
}

// Marks each open row as interrupted and returns how many changed. It looks at neither the owner
// nor running work, so a call during a transfer would close that row too, and its later progress
// would no longer be stored.
Task<Result<std::int64_t>> TransfersStore::close_interrupted(std::uint64_t now) {
  auto close = [now](Conn& conn) -> std::int64_t {
    auto& st = conn.prepare(
        "UPDATE transfers SET state = ?, paused = 0, finished_at = ?, updated_at = ?\n"
        "             WHERE finished_at IS NULL");
    st.bind(1, "interrupted");
    st.bind(2, static_cast<std::int64_t>(now));
    st.bind(3, static_cast<std::int64_t>(now));
    return st.exec();
  };
  co_return co_await pool_->run("close interrupted transfers", std::move(close));
}

Task<Result<std::int64_t>> TransfersStore::prune(std::uint64_t now) {
  auto prune = [now](Conn& conn) -> std::int64_t {
    // Open rows are never deleted but take up places: with a limit of 3 and two open rows among
    // the newest three, just one finished row survives. The age test is strict, so a row finished
    // exactly kKeepSecs ago passes it. id breaks ties between equal times.
    auto& st = conn.prepare(
        "DELETE FROM transfers WHERE finished_at IS NOT NULL AND (finished_at < ? OR id NOT IN "
        "(SELECT id FROM transfers ORDER BY COALESCE(updated_at, started_at) DESC, id DESC LIMIT ?))");
    st.bind(1, static_cast<std::int64_t>(now) - kKeepSecs);
    st.bind(2, kKeepRows);
    return st.exec();
  };
  co_return co_await pool_->run("prune transfers", std::move(prune));
}

Task<Result<std::optional<TransferRow>>> TransfersStore::find_by_engine(TransferKind kind, std::string engine_id,
                                                                       TransferOwner owner, bool open_or_interrupted) {
  auto find = [kind, engine_id = std::move(engine_id), owner = std::move(owner),
               open_or_interrupted](Conn& conn) -> std::optional<TransferRow> {
    auto& st = conn.prepare(kFindByEngine);
    bind_text(st, 1, std::string(kind_text(kind)));
    bind_text(st, 2, engine_id);
    bind_opt_text(st, 3, owner);
    if (!st.executeStep()) return std::nullopt;
    auto row = read_row(st);
    // The filter comes after LIMIT 1, so it judges the latest row alone: if row 9 fails it, an
    // older interrupted row 7 with the same engine id is not returned.
    if (open_or_interrupted && !row.open() && row.state != "interrupted") return std::nullopt;
    return row;
  };
  co_return co_await pool_->run("find transfer", std::move(find));
}

Task<Result<std::optional<TransferRow>>> TransfersStore::get(std::int64_t id) {
  auto get = [id](Conn& conn) -> std::optional<TransferRow> {
    auto& st = conn.prepare(kGet);
    bind_i64(st, 1, id);
    if (!st.executeStep()) return std::nullopt;
    return read_row(st);
  };
  co_return co_await pool_->run("get transfer", std::move(get));
}

// Two levels of optional tell apart an unknown id (nothing) and a row without an owner (a value
// that holds no text).
Task<Result<std::optional<TransferOwner>>> TransfersStore::owner_of(std::int64_t id) {
  auto select = [id](Conn& conn) -> std::optional<TransferOwner> {
    auto& st = conn.prepare(kOwnerOf);
    bind_i64(st, 1, id);
    if (!st.executeStep()) return std::nullopt;
    return TransferOwner(get_opt_text(st, "owner_id"));
  };
  co_return co_await pool_->run("select transfer owner", std::move(select));
}

Task<Result<std::int64_t>> TransfersStore::insert(NewTransfer row, std::uint64_t now) {
  auto insert = [row = std::move(row), now](Conn& conn) -> std::int64_t {
    auto& st = conn.prepare(kInsert);
    bind_text(st, 1, std::string(kind_text(row.kind)));
    bind_text(st, 2, row.engine_id);
    bind_opt_i64(st, 3, row.job_id);
    bind_opt_i64(st, 4, row.job_id);
    bind_opt_text(st, 5, row.label);
    bind_opt_text(st, 6, row.prefix);
    bind_opt_text(st, 7, row.dest);
    bind_i64(st, 8, as_i64(row.bytes_total));
    bind_u32(st, 9, row.files_total);
    bind_text(st, 10, row.state);
    bind_i64(st, 11, as_i64(now));
    bind_i64(st, 12, as_i64(now));
    bind_opt_text(st, 13, row.owner);
    bind_opt_text(st, 14, row.entries_json);
    st.exec();
    // SQLite keeps the last row id per connection, so it is read in the same lambda, before other
    // work can insert through this connection.
    return conn.db().getLastInsertRowid();
  };
  co_return co_await pool_->run("insert transfer", std::move(insert));
}

Task<Status> TransfersStore::reopen(std::int64_t id, std::string state, TransferCounts counts, std::uint64_t now) {
  co_return co_await exec(*pool_, "reopen transfer", kReopen, std::move(state), as_i64(counts.bytes_done),
                          as_i64(counts.bytes_total), counts.files_done, counts.files_total, as_i64(now), id);
}

Task<Status> TransfersStore::set_engine(std::int64_t id, std::string engine_id) {
  co_return co_await exec(*pool_, "set transfer engine", kSetEngine, std::move(engine_id), id);
}

Task<Status> TransfersStore::repoint(std::int64_t id, std::optional<std::string> label,
                                    std::optional<std::string> prefix, std::optional<std::string> dest) {
  co_return co_await exec(*pool_, "repoint transfer", kRepoint, std::move(label), std::move(prefix), std::move(dest),
                          id);
}

// The counts replace the stored ones and are not added to them, so callers pass running sums: 40
// and then 70 bytes stores 70.
Task<Status> TransfersStore::update_progress(std::int64_t id, std::string state, TransferCounts counts,
                                            std::uint64_t now) {
  co_return co_await exec(*pool_, "update transfer progress", kUpdateProgress, std::move(state),
                          as_i64(counts.bytes_done), as_i64(counts.bytes_total), counts.files_done,
                          counts.files_total, as_i64(now), id);
}

Task<Status> TransfersStore::finish(std::int64_t id, std::string state, TransferCounts counts,
                                   std::uint32_t files_failed, std::optional<std::string> reason,
                                   std::optional<std::int64_t> job_id, std::uint64_t now) {
  // job_id fills the two COALESCE places and now fills finished_at and updated_at, so the 12
  // arguments match the 12 placeholders in order. An absent reason clears a stored one.
  co_return co_await exec(*pool_, "finish transfer", kFinish, std::move(state), as_i64(counts.bytes_done),
                          as_i64(counts.bytes_total), counts.files_done, counts.files_total, files_failed,
                          std::move(reason), job_id, job_id, as_i64(now), as_i64(now), id);
}

Task<Status> TransfersStore::set_paused(std::int64_t id, bool paused, std::uint64_t now) {
  co_return co_await exec(*pool_, "set transfer paused", kSetPaused, paused, as_i64(now), id);
}

Task<Result<std::optional<std::int64_t>>> TransfersStore::find_upload_row(std::string engine_id,
                                                                         TransferOwner owner) {
  auto find = [engine_id = std::move(engine_id), owner = std::move(owner)](Conn& conn) -> std::optional<std::int64_t> {
    auto& st = conn.prepare(kFindUploadRow);
    bind_text(st, 1, engine_id);
    bind_opt_text(st, 2, owner);
    if (!st.executeStep()) return std::nullopt;
    return get_i64(st, "id");
  };
  co_return co_await pool_->run("find upload row", std::move(find));
}

Task<Status> TransfersStore::set_target(std::int64_t id, std::string target) {
  co_return co_await exec(*pool_, "set transfer target", kSetTarget, std::move(target), id);
}

// A count of 0 means this owner has no upload with that id. A row whose guide_seen was already 1
// still counts, since SQLite counts matched rows, not changed values.
Task<Result<std::int64_t>> TransfersStore::set_guide_seen(std::int64_t id, TransferOwner owner) {
  co_return co_await exec_counted(*pool_, "set transfer guide_seen", kSetGuideSeen, id, std::move(owner));
}

Task<Status> TransfersStore::set_omitted(std::int64_t id, std::string entries_json) {
  co_return co_await exec(*pool_, "set transfer omitted keys", kSetOmitted, std::move(entries_json), id);
}

Task<Result<std::int64_t>> TransfersStore::forget_other_owners(TransferOwner owner) {
  co_return co_await exec_counted(*pool_, "forget other owners' transfers", kForgetOtherOwners, std::move(owner));
}

namespace {

std::string in_list(std::size_t n) { return fmt::format("kind IN ({})", fmt::join(sql_placeholders(n), ",")); }

// Fills neighbouring places from first on; SQLite numbers parameters from 1. With first = 2 and
// three kinds these are 2, 3 and 4, so the next free place is 5.
void bind_kinds(SQLite::Statement& st, int first, const std::vector<TransferKind>& kinds) {
  for (std::size_t i = 0; i < kinds.size(); ++i) bind_text(st, first + static_cast<int>(i), std::string(kind_text(kinds[i])));
}

}  // namespace

// The state decides here, not finished_at, so open rows and interrupted ones are both returned.
// The owner is compared with =, so rows without an owner never match. With no kinds the text
// becomes IN (), which SQLite takes as matching nothing.
Task<Result<std::vector<TransferRow>>> TransfersStore::unfinished(std::string owner, std::vector<TransferKind> kinds) {
  auto select = [owner = std::move(owner), kinds = std::move(kinds)](Conn& conn) -> std::vector<TransferRow> {
    const auto sql = fmt::format(
        "SELECT {} FROM transfers WHERE owner_id = ? AND state != 'complete'\nAND kind IN ({}) ORDER BY id DESC",
        TRANSFER_COLUMNS, fmt::join(sql_placeholders(kinds.size()), ","));
    auto& st = conn.prepare(sql);
    bind_text(st, 1, owner);
    bind_kinds(st, 2, kinds);
    std::vector<TransferRow> rows;
    while (st.executeStep()) rows.push_back(read_row(st));
    return rows;
  };
  co_return co_await pool_->run("select resumable transfers", std::move(select));
}

// Builds the WHERE clause from the filters that were given; conditions with placeholders must be
// added in the order of the binds below. Empty kinds means no kind filter, the opposite of
// unfinished.
Task<Result<std::vector<TransferRow>>> TransfersStore::list(std::string owner, std::vector<TransferKind> kinds,
                                                           std::optional<bool> active,
                                                           std::optional<std::int64_t> since, std::uint32_t limit) {
  auto select = [owner = std::move(owner), kinds = std::move(kinds), active, since,
                 limit](Conn& conn) -> std::vector<TransferRow> {
    std::vector<std::string> conditions{"owner_id = ?"};
    if (!kinds.empty()) conditions.push_back(in_list(kinds.size()));
    if (active) conditions.emplace_back(*active ? "finished_at IS NULL" : "finished_at IS NOT NULL");
    // updated_at can be NULL in rows from older files, so started_at stands in, here and in the
    // sort.
    if (since) conditions.emplace_back("COALESCE(updated_at, started_at) >= ?");
    const auto sql = fmt::format("SELECT {} FROM transfers{} ORDER BY {} LIMIT ?", TRANSFER_COLUMNS,
                                 " WHERE " + fmt::format("{}", fmt::join(conditions, " AND ")),
                                 "COALESCE(updated_at, started_at) DESC, id DESC");
    auto& st = conn.prepare(sql);
    // With two kinds and since given, owner takes 1, the kinds 2 and 3, since 4 and limit 5;
    // without since, limit moves to 4. The active filter has no placeholder.
    int index = 1;
    bind_text(st, index++, owner);
    bind_kinds(st, index, kinds);
    index += static_cast<int>(kinds.size());
    if (since) bind_i64(st, index++, *since);
    bind_u32(st, index, limit);
    std::vector<TransferRow> rows;
    while (st.executeStep()) rows.push_back(read_row(st));
    return rows;
  };
  co_return co_await pool_->run("list transfers", std::move(select));
}

Task<Result<std::optional<TransfersStore::KindAndEntries>>> TransfersStore::kind_and_entries(std::int64_t id,
                                                                                           std::string owner) {
  auto select = [id, owner = std::move(owner)](Conn& conn) -> std::optional<KindAndEntries> {
    auto& st = conn.prepare("SELECT kind, entries_json FROM transfers WHERE id = ? AND owner_id = ?");
    bind_i64(st, 1, id);
    bind_text(st, 2, owner);
    if (!st.executeStep()) return std::nullopt;
    return KindAndEntries{get_text(st, "kind"), get_opt_text(st, "entries_json")};
  };
  co_return co_await pool_->run("read transfer keys", std::move(select));
}

Task<Result<std::optional<std::optional<std::string>>>> TransfersStore::upload_entries(std::int64_t id,
                                                                                      std::string owner) {
  auto select = [id, owner = std::move(owner)](Conn& conn) -> std::optional<std::optional<std::string>> {
    auto& st = conn.prepare(
        "SELECT entries_json FROM transfers WHERE id = ? AND kind = 'upload' AND owner_id = ?");
    bind_i64(st, 1, id);
    bind_text(st, 2, owner);
    if (!st.executeStep()) return std::nullopt;
    auto col = st.getColumn("entries_json");
    // The row exists but has no entries. A plain std::nullopt would empty the outer optional and
    // read as no matching row.
    if (col.isNull()) return std::optional<std::string>();
    // A TEXT column can still hold a blob, and getString would hand its bytes on as text, so this
    // throws instead.
    if (!col.isText()) throw std::runtime_error("entries_json is not text");
    return std::optional<std::string>(col.getString());
  };
  co_return co_await pool_->run("read transfer omitted keys", std::move(select));
}

// The result is empty both when no open row matches and when the matching row has a NULL
// engine_id; the caller cannot tell them apart. As in unfinished, an empty kinds list matches no
// row.
Task<Result<std::optional<std::string>>> TransfersStore::open_engine_id(std::int64_t id, std::string owner,
                                                                       std::vector<TransferKind> kinds) {
  auto select = [id, owner = std::move(owner), kinds = std::move(kinds)](Conn& conn) -> std::optional<std::string> {
    const auto sql = fmt::format(
        "SELECT engine_id FROM transfers\nWHERE id = ? AND finished_at IS NULL AND owner_id = ? AND kind IN ({})",
        fmt::join(sql_placeholders(kinds.size()), ","));
    auto& st = conn.prepare(sql);
    bind_i64(st, 1, id);
    bind_text(st, 2, owner);
    bind_kinds(st, 3, kinds);
    if (!st.executeStep()) return std::nullopt;
    return get_opt_text(st, "engine_id");
  };
  co_return co_await pool_->run("select open transfer engine id", std::move(select));
}

}  // namespace vlx::state
