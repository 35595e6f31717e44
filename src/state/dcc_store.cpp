/*
 * Runs fixed SQL statements over two SQLite tables through a shared connection pool and turns the
 * rows into structs and JSON. Opening prepares the schema, the added columns and the old rows
 * before a store exists, so the other methods can rely on all of them. A scan upserts what it
 * found under one timestamp and then passes that same timestamp to mark_unseen, which ages the
 * rows left behind. An install starts with ledger_create, whose returned id the later state
 * changes use. Work on the database happens in lambdas or helpers handed to the pool, and failures
 * come back as Result values.
 */
#include "state/dcc_store.hpp"

#include <fmt/format.h>

#include <array>
#include <stdexcept>

#include "state/row_io.hpp"

namespace vlx::state {

namespace {

using namespace row_io;

// SQLite accepts a NOT NULL column in ADD COLUMN only with a non-null default, so each one carries
// it. The defaults also decide what existing rows become: visible, unpinned, managed, with no
// misses and a last_seen_at of 0.
constexpr std::array<std::string_view, 6> kColumnAdditions = {
    "ALTER TABLE dcc_installations ADD COLUMN raw_version TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE dcc_installations ADD COLUMN last_seen_at INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE dcc_installations ADD COLUMN miss_count INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE dcc_installations ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE dcc_installations ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE dcc_installations ADD COLUMN managed INTEGER NOT NULL DEFAULT 1",
};

// Older versions stored the raw version text as the key (4.2.1, 2025.3); scans now key rows by year or
// major.minor, so those rows would show twice. They are hidden as if missed twice and kept for the ledger.
const std::string kHideRawKeyedRows = R"(UPDATE dcc_installations SET hidden = 1, miss_count = ?
             WHERE hidden = 0 AND pinned = 0
               AND ((dcc IN ('blender','houdini') AND version LIKE '%.%.%')
                 OR (dcc IN ('3dsmax','maya','cinema4d') AND version LIKE '%.%')))";

// The placeholders take 13 values: ten up to detected_at, then raw_version, last_seen_at and
// pinned. A new row starts managed because the literal 1 says so; the update branch omits that
// column, which is how an earlier choice survives a rescan. MAX keeps a pin: stored 1 with
// incoming 0 stays 1, stored 0 with incoming 1 becomes 1.
const std::string kUpsertInstallation = R"(INSERT INTO dcc_installations
             (dcc,version,install_path,executable,os,source_tier,renderers_json,active_renderer,is_supported,detected_at,
              raw_version,last_seen_at,miss_count,hidden,pinned,managed)
             VALUES (?,?,?,?,?,?,?,?,?,?, ?,?,0,0,?,1)
             ON CONFLICT(dcc,version,install_path) DO UPDATE SET
               executable=excluded.executable,
               os=excluded.os,
               source_tier=excluded.source_tier,
               renderers_json=excluded.renderers_json,
               active_renderer=excluded.active_renderer,
               is_supported=excluded.is_supported,
               detected_at=excluded.detected_at,
               raw_version=excluded.raw_version,
               last_seen_at=excluded.last_seen_at,
               miss_count=0,
               hidden=0,
               pinned=MAX(dcc_installations.pinned, excluded.pinned))";
// A row counts as reported only if its last_seen_at equals the bound stamp exactly, so the scan's
// upserts must all have used that value as their time.
const std::string kMarkUnseenIncrement = R"(UPDATE dcc_installations SET miss_count = miss_count + 1
             WHERE pinned = 0 AND hidden = 0 AND last_seen_at <> ?)";
// Rows that are already hidden are filtered out, so the change count covers only those hidden by
// this run.
const std::string kMarkUnseenHide = R"(UPDATE dcc_installations SET hidden = 1
             WHERE pinned = 0 AND hidden = 0 AND miss_count >= ?)";
const std::string kListInstallations =
    "SELECT * FROM dcc_installations WHERE hidden = 0 ORDER BY dcc, version";
// The managed updates do not filter on hidden, so a hidden row changes too and still has the
// choice when a scan shows it again. SQLite counts matched rows, including those that already held
// the value.
const std::string kSetManagedVersion =
    "UPDATE dcc_installations SET managed = ? WHERE dcc = ? AND version = ?";
const std::string kSetManagedDcc = "UPDATE dcc_installations SET managed = ? WHERE dcc = ?";
const std::string kSetManagedForInstall =
    "UPDATE dcc_installations SET managed = ? WHERE dcc = ? AND version = ? AND install_path = ?";

// On conflict the row keeps its id and created_at while everything about the previous attempt is
// cleared. The paths must be nulled here because kLedgerSetState keeps a stored path when it gets
// none, so an old one would otherwise carry over into the new attempt.
const std::string kLedgerCreate = R"(INSERT INTO plugin_install_ledger
             (dcc,dcc_version,plugin_version,target_dir,state,created_at,updated_at)
             VALUES (?,?,?,?, 'planned', ?, ?)
             ON CONFLICT(dcc,dcc_version,target_dir) DO UPDATE SET
               plugin_version=excluded.plugin_version,
               state='planned', staging_path=NULL, backup_path=NULL, marker_json=NULL,
               last_error=NULL, updated_at=excluded.updated_at)";
// The id is looked up by the unique key because SQLite's last insert rowid does not change when an
// upsert takes its update branch.
const std::string kLedgerCreateFetchId =
    "SELECT id FROM plugin_install_ledger WHERE dcc=? AND dcc_version=? AND target_dir=?";
const std::string kLedgerGet = "SELECT * FROM plugin_install_ledger WHERE id=?";
// COALESCE turns a null argument into "keep what is stored", so this statement can set or replace
// a path but never clear one.
const std::string kLedgerSetState = R"(UPDATE plugin_install_ledger SET state=?,
               staging_path=COALESCE(?, staging_path),
               backup_path=COALESCE(?, backup_path),
               updated_at=? WHERE id=?)";
const std::string kLedgerMarkFailed =
    "UPDATE plugin_install_ledger SET state='failed', last_error=?, updated_at=? WHERE id=?";
const std::string kLedgerMarkInstalled =
    "UPDATE plugin_install_ledger SET state='installed', marker_json=?, updated_at=? WHERE id=?";
// Only the text and the time change; the state stays, unlike with kLedgerMarkFailed.
const std::string kLedgerNoteError = "UPDATE plugin_install_ledger SET last_error=?, updated_at=? WHERE id=?";
const std::string kPendingDeferred = "SELECT * FROM plugin_install_ledger WHERE state='deferred'";
// The filter names the states to leave out, so 'planned' and any other text given to
// ledger_set_state count as incomplete. A new final state has to be added to this list, or its
// rows would be picked up for recovery. Deferred rows are excluded because kPendingDeferred
// selects them.
const std::string kRecoverIncomplete =
    "SELECT * FROM plugin_install_ledger WHERE state NOT IN ('installed','failed','deferred','uninstalled')";
// One folder can have several rows, since the key also holds dcc and dcc_version. The id breaks
// ties: if rows 3 and 5 were both updated at 100, row 5 is returned.
const std::string kLatestForTarget =
    "SELECT * FROM plugin_install_ledger WHERE target_dir=? ORDER BY updated_at DESC, id DESC LIMIT 1";
// No statement here deletes ledger rows, so a folder stays in this list after its rows become
// 'uninstalled'.
const std::string kTargetDirs = "SELECT DISTINCT target_dir FROM plugin_install_ledger";
// The null filter lets the reader use get_text on a column that is otherwise optional.
const std::string kBackupPaths =
    "SELECT backup_path FROM plugin_install_ledger WHERE target_dir=? AND backup_path IS NOT NULL";
// The last_error condition keeps the count to rows that really lose a text, so a second call
// answers 0. updated_at is left alone, so clearing does not change which row kLatestForTarget
// picks.
const std::string kClearFailed = R"(UPDATE plugin_install_ledger SET last_error=NULL
             WHERE target_dir=? AND state='failed' AND last_error IS NOT NULL)";
// Clearing backup_path removes these rows from kBackupPaths, so a caller that still needs those
// paths must read them first. Rows already uninstalled are skipped and keep their updated_at.
const std::string kMarkUninstalled =
    R"(UPDATE plugin_install_ledger SET state='uninstalled', staging_path=NULL,
               backup_path=NULL, last_error=NULL, updated_at=?
             WHERE target_dir=? AND state<>'uninstalled')";

// Columns are read by name, so SELECT * works whether a column came with the table or was appended
// later by ALTER TABLE. miss_count and detected_at stay in the database and are not carried into
// the struct.
DccInstallation read_installation(const SQLite::Statement& st) {
  DccInstallation row;
  row.dcc = get_text(st, "dcc");
  row.version = get_text(st, "version");
  row.install_path = get_text(st, "install_path");
  row.executable = get_opt_text(st, "executable");
  row.os = get_text(st, "os");
  row.source_tier = get_text(st, "source_tier");
  row.renderers_json = get_text(st, "renderers_json");
  row.active_renderer = get_opt_text(st, "active_renderer");
  row.is_supported = get_bool(st, "is_supported");
  row.raw_version = get_text(st, "raw_version");
  row.last_seen_at = get_i64(st, "last_seen_at");
  row.hidden = get_bool(st, "hidden");
  row.pinned = get_bool(st, "pinned");
  row.managed = get_bool(st, "managed");
  return row;
}

// Designated initializers must follow the declaration order of PluginInstallLedgerRow, so
// reordering its fields means reordering these. The two timestamps are used only inside SQL and
// are not read.
PluginInstallLedgerRow read_ledger_row(const SQLite::Statement& st) {
  return PluginInstallLedgerRow{
      .id = get_i64(st, "id"),
      .dcc = get_text(st, "dcc"),
      .dcc_version = get_text(st, "dcc_version"),
      .plugin_version = get_text(st, "plugin_version"),
      .target_dir = get_text(st, "target_dir"),
      .staging_path = get_opt_text(st, "staging_path"),
      .backup_path = get_opt_text(st, "backup_path"),
      .state = get_text(st, "state"),
      .marker_json = get_opt_text(st, "marker_json"),
      .last_error = get_opt_text(st, "last_error"),
  };
}

// Both arms build a JSON value so that the conditional has one type. An empty string stays "" and
// only an absent one becomes null.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// ---- JSON form ----

std::string_view plugin_status_text(PluginStatus status) {
  // There is no default case, which lets a compiler warn when a new enumerator has no text.
  switch (status) {
    case PluginStatus::UpToDate:
      return "up_to_date";
    case PluginStatus::UpdateAvailable:
      return "update_available";
    case PluginStatus::NotInstalled:
      return "not_installed";
    case PluginStatus::WaitingRestart:
      return "waiting_restart";
    case PluginStatus::NeedsRepair:
      return "needs_repair";
    case PluginStatus::Unsupported:
      return "unsupported";
    case PluginStatus::Unmanaged:
      return "unmanaged";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer.
  return "not_installed";
}

void to_json(nlohmann::ordered_json& j, const RendererInstall& renderer) {
  j = nlohmann::ordered_json::object();
  j["name"] = renderer.name;
  j["version"] = text_or_null(renderer.version);
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output. renderers_json goes out as a string that holds JSON text; it is not parsed here.
void to_json(nlohmann::ordered_json& j, const DccInstallation& installation) {
  j = nlohmann::ordered_json::object();
  j["dcc"] = installation.dcc;
  j["version"] = installation.version;
  j["install_path"] = installation.install_path;
  j["executable"] = text_or_null(installation.executable);
  j["os"] = installation.os;
  j["source_tier"] = installation.source_tier;
  j["renderers_json"] = installation.renderers_json;
  j["active_renderer"] = text_or_null(installation.active_renderer);
  j["is_supported"] = installation.is_supported;
  j["raw_version"] = installation.raw_version;
  j["last_seen_at"] = installation.last_seen_at;
  j["hidden"] = installation.hidden;
  j["pinned"] = installation.pinned;
  j["managed"] = installation.managed;
}

void to_json(nlohmann::ordered_json& j, const InstallationView& view) {
  // This has to come first: it replaces j with a fresh object, so members added earlier would be
  // lost. The installation's fields therefore sit at the top level, with detail, plugin and
  // dcc_running after them.
  to_json(j, view.installation);

  nlohmann::ordered_json detail = nlohmann::ordered_json::object();
  detail["raw_version"] = view.detail.raw_version;
  detail["source_tier"] = view.detail.source_tier;
  detail["install_path"] = view.detail.install_path;
  // The vector converts element by element through the RendererInstall overload, giving a real
  // array, unlike the top-level renderers_json text.
  detail["renderers"] = view.detail.renderers;
  j["detail"] = std::move(detail);

  const auto& p = view.plugin;
  nlohmann::ordered_json plugin = nlohmann::ordered_json::object();
  plugin["state"] = plugin_status_text(p.state);
  plugin["installable"] = p.installable;
  plugin["installed_version"] = text_or_null(p.installed_version);
  plugin["latest_version"] = text_or_null(p.latest_version);
  plugin["last_error"] = text_or_null(p.last_error);
  plugin["managed"] = p.managed;
  plugin["plugin_dir"] = text_or_null(p.plugin_dir);
  plugin["shared_install"] = p.shared_install;
  plugin["registry_unreachable"] = p.registry_unreachable;
  if (p.last_error_code) {
    nlohmann::ordered_json note = nlohmann::ordered_json::object();
    note["code"] = p.last_error_code->code;
    note["params"] = p.last_error_code->params;
    plugin["last_error_code"] = std::move(note);
  }
  j["plugin"] = std::move(plugin);

  j["dcc_running"] = view.dcc_running;
}

// ---- open ----

Task<Result<std::shared_ptr<DccStore>>> DccStore::open(std::filesystem::path db_path,
                                                       SupportVerdict verdict) {
  // The ledger has to be readable after a crash, hence the full synchronous mode for this
  // database.
  auto pool = Pool::open(db_path, Synchronous::Full);
  if (!pool) co_return tl::unexpected(std::move(pool.error()));
  // The order matters: the columns can only be added to a table that exists, and the row fix below
  // uses hidden, pinned and miss_count, which may have just been added.
  if (auto schema = apply_schema(**pool); !schema) co_return tl::unexpected(std::move(schema.error()));
  const std::vector<std::string_view> additions(kColumnAdditions.begin(), kColumnAdditions.end());
  if (auto failure = add_columns(**pool, additions)) {
    co_return fail(fmt::format("dcc_installations migration failed: {}: {}", failure->statement,
                               failure->error.chain()));
  }
  // Runs at every open, but a row it has hidden no longer matches hidden = 0, so repeating it
  // changes nothing more. For blender, 4.2.1 matches and 4.2 does not; for maya, 2025.3 matches
  // and 2025 does not.
  auto fix = [](Conn& conn) {
    auto& st = conn.prepare(kHideRawKeyedRows);
    bind_i64(st, 1, MISSES_BEFORE_HIDE);
    st.exec();
  };
  auto fixed = co_await (*pool)->run("hide raw-keyed legacy rows", std::move(fix));
  if (!fixed) co_return tl::unexpected(std::move(fixed.error()));
  // The constructor is private, so std::make_shared could not call it.
  co_return std::shared_ptr<DccStore>(new DccStore(std::move(*pool), std::move(verdict)));
}

// ---- installations ----

Task<Status> DccStore::upsert_installation(DccInstallation inst, std::int64_t now, bool pinned) {
  // The arguments follow the placeholder order of kUpsertInstallation. now is passed twice, for
  // detected_at and last_seen_at; the hidden, pinned, managed and last_seen_at fields of inst are
  // ignored.
  co_return co_await exec(*pool_, "upsert dcc installation", kUpsertInstallation, std::move(inst.dcc),
                          std::move(inst.version), std::move(inst.install_path), std::move(inst.executable),
                          std::move(inst.os), std::move(inst.source_tier), std::move(inst.renderers_json),
                          std::move(inst.active_renderer), inst.is_supported, now, std::move(inst.raw_version), now,
                          pinned);
}

// Counting comes before hiding, so the second miss hides a row in the same run. Take a row last
// seen at 100: the run for 200 raises it to 1 miss and leaves it visible, the run for 300 raises
// it to 2 and hides it. Calling this twice with one stamp would count two misses for one scan.
Task<Result<std::int64_t>> DccStore::mark_unseen(std::int64_t scan_stamp) {
  auto mark = [scan_stamp](Conn& conn) -> Result<std::int64_t> {
    std::int64_t hidden = 0;
    auto done = in_transaction(conn, "mark_unseen begin", "mark_unseen commit", [&]() -> Status {
      auto counted = step("mark_unseen increment", [&] {
        auto& st = conn.prepare(kMarkUnseenIncrement);
        bind_i64(st, 1, scan_stamp);
        st.exec();
      });
      // A failed increment ends the transaction body here, so nothing is hidden on the basis of
      // old counts.
      if (!counted) return counted;
      return step("mark_unseen hide", [&] {
        auto& st = conn.prepare(kMarkUnseenHide);
        bind_i64(st, 1, MISSES_BEFORE_HIDE);
        hidden = st.exec();
      });
    });
    if (!done) return tl::unexpected(std::move(done.error()));
    return hidden;
  };
  co_return co_await pool_->run("mark_unseen begin", std::move(mark));
}

Task<Result<std::vector<DccInstallation>>> DccStore::list_installations() {
  // The verdict is copied into the lambda, so the work given to the pool does not reach back into
  // the store.
  auto select = [verdict = verdict_](Conn& conn) {
    auto& st = conn.prepare(kListInstallations);
    std::vector<DccInstallation> rows;
    while (st.executeStep()) {
      auto row = read_installation(st);
      // The farm's window moves between releases; the stored flag is only as fresh as the last scan.
      if (verdict && !row.raw_version.empty()) {
        // An empty answer, for an unknown DCC, keeps the stored flag. The fresh flag goes only
        // into the returned row; the table is not updated.
        if (auto supported = verdict(row.dcc, row.raw_version)) row.is_supported = *supported;
      }
      rows.push_back(std::move(row));
    }
    return rows;
  };
  co_return co_await pool_->run("list dcc installations", std::move(select));
}

Task<Result<std::int64_t>> DccStore::set_managed(std::string dcc, std::optional<std::string> version, bool managed) {
  // Taken before version is moved into the lambda, because the label further down still depends on
  // it.
  const bool by_version = version.has_value();
  auto update = [dcc = std::move(dcc), version = std::move(version), managed](Conn& conn) -> std::int64_t {
    auto& st = conn.prepare(version ? kSetManagedVersion : kSetManagedDcc);
    bind_bool(st, 1, managed);
    bind_text(st, 2, dcc);
    // The statement without a version has only two placeholders, so a third bind would be out of
    // range.
    if (version) bind_text(st, 3, *version);
    return st.exec();
  };
  co_return co_await pool_->run(by_version ? "set managed where (dcc, version)" : "set managed where (dcc)",
                                std::move(update));
}

Task<Result<std::int64_t>> DccStore::set_managed_for_install(std::string dcc, std::string version,
                                                             std::string install_path, bool managed) {
  co_return co_await exec_counted(*pool_, "set managed", kSetManagedForInstall, managed, std::move(dcc), std::move(version),
                          std::move(install_path));
}

// ---- install ledger ----

Task<Result<std::int64_t>> DccStore::ledger_create(std::string dcc, std::string dcc_version,
                                                   std::string plugin_version, std::string target_dir,
                                                   std::int64_t now) {
  // The key parts are copied because the lookup below needs them again; plugin_version is used
  // only here and can be moved.
  auto upsert = [dcc, dcc_version, plugin_version = std::move(plugin_version), target_dir, now](Conn& conn) {
    auto& st = conn.prepare(kLedgerCreate);
    bind_text(st, 1, dcc);
    bind_text(st, 2, dcc_version);
    bind_text(st, 3, plugin_version);
    bind_text(st, 4, target_dir);
    bind_i64(st, 5, now);
    bind_i64(st, 6, now);
    st.exec();
  };
  if (auto created = co_await pool_->run("ledger create", std::move(upsert)); !created) {
    co_return tl::unexpected(std::move(created.error()));
  }
  auto fetch = [dcc = std::move(dcc), dcc_version = std::move(dcc_version),
                target_dir = std::move(target_dir)](Conn& conn) {
    auto& st = conn.prepare(kLedgerCreateFetchId);
    bind_text(st, 1, dcc);
    bind_text(st, 2, dcc_version);
    bind_text(st, 3, target_dir);
    // A successful upsert leaves a row with this key, so finding none is raised as an error
    // instead of answering with a made-up id.
    if (!st.executeStep()) throw std::runtime_error("no ledger row for this target");
    return get_i64(st, "id");
  };
  co_return co_await pool_->run("ledger create fetch id", std::move(fetch));
}

Task<Result<std::optional<PluginInstallLedgerRow>>> DccStore::ledger_get(std::int64_t id) {
  auto select = [id](Conn& conn) -> std::optional<PluginInstallLedgerRow> {
    auto& st = conn.prepare(kLedgerGet);
    bind_i64(st, 1, id);
    // An unknown id is an ordinary empty answer, not an error.
    if (!st.executeStep()) return std::nullopt;
    return read_ledger_row(st);
  };
  co_return co_await pool_->run("ledger get", std::move(select));
}

Task<Status> DccStore::ledger_set_state(std::int64_t id, std::string state,
                                        std::optional<std::string> staging_path,
                                        std::optional<std::string> backup_path, std::int64_t now) {
  // The state text is stored as given, without a check. An id that matches no row makes the UPDATE
  // change nothing, which SQLite does not treat as an error.
  co_return co_await exec(*pool_, "ledger set state", kLedgerSetState, std::move(state), std::move(staging_path),
                          std::move(backup_path), now, id);
}

Task<Status> DccStore::ledger_mark_failed(std::int64_t id, std::string last_error, std::int64_t now) {
  co_return co_await exec(*pool_, "ledger mark failed", kLedgerMarkFailed, std::move(last_error), now, id);
}

Task<Status> DccStore::ledger_mark_installed(std::int64_t id, std::string marker_json, std::int64_t now) {
  co_return co_await exec(*pool_, "ledger mark installed", kLedgerMarkInstalled, std::move(marker_json), now, id);
}

Task<Status> DccStore::ledger_note_error(std::int64_t id, std::string last_error, std::int64_t now) {
  co_return co_await exec(*pool_, "ledger note error", kLedgerNoteError, std::move(last_error), now, id);
}

// Nothing is bound here, so sql must have no placeholders that need a value. The label is only a
// view and must outlive the coroutine, as the literals passed by the callers do.
Task<Result<std::vector<PluginInstallLedgerRow>>> DccStore::select_ledger(std::string_view label,
                                                                          std::string sql) {
  auto select = [sql = std::move(sql)](Conn& conn) {
    auto& st = conn.prepare(sql);
    std::vector<PluginInstallLedgerRow> rows;
    while (st.executeStep()) rows.push_back(read_ledger_row(st));
    return rows;
  };
  co_return co_await pool_->run(label, std::move(select));
}

Task<Result<std::vector<PluginInstallLedgerRow>>> DccStore::pending_deferred() {
  co_return co_await select_ledger("pending deferred", kPendingDeferred);
}

Task<Result<std::vector<PluginInstallLedgerRow>>> DccStore::recover_incomplete() {
  co_return co_await select_ledger("recover incomplete", kRecoverIncomplete);
}

Task<Result<std::optional<PluginInstallLedgerRow>>> DccStore::latest_for_target(std::string target_dir) {
  // The folder is moved into the lambda, which then owns the text it binds.
  auto select = [target_dir = std::move(target_dir)](Conn& conn) -> std::optional<PluginInstallLedgerRow> {
    auto& st = conn.prepare(kLatestForTarget);
    bind_text(st, 1, target_dir);
    if (!st.executeStep()) return std::nullopt;
    return read_ledger_row(st);
  };
  co_return co_await pool_->run("ledger latest for target", std::move(select));
}

Task<Result<std::vector<std::string>>> DccStore::target_dirs() {
  auto select = [](Conn& conn) {
    auto& st = conn.prepare(kTargetDirs);
    std::vector<std::string> dirs;
    while (st.executeStep()) dirs.push_back(get_text(st, "target_dir"));
    return dirs;
  };
  co_return co_await pool_->run("ledger target dirs", std::move(select));
}

Task<Result<std::vector<std::string>>> DccStore::backup_paths(std::string target_dir) {
  auto select = [target_dir = std::move(target_dir)](Conn& conn) {
    auto& st = conn.prepare(kBackupPaths);
    bind_text(st, 1, target_dir);
    std::vector<std::string> paths;
    while (st.executeStep()) paths.push_back(get_text(st, "backup_path"));
    return paths;
  };
  co_return co_await pool_->run("ledger backup paths", std::move(select));
}

Task<Result<std::int64_t>> DccStore::clear_failed(std::string target_dir) {
  co_return co_await exec_counted(*pool_, "ledger clear failed", kClearFailed, std::move(target_dir));
}

Task<Result<std::int64_t>> DccStore::mark_uninstalled(std::string target_dir, std::int64_t now) {
  // now goes before the folder because the SET clause holds the first placeholder.
  co_return co_await exec_counted(*pool_, "ledger mark uninstalled", kMarkUninstalled, now, std::move(target_dir));
}

}  // namespace vlx::state
