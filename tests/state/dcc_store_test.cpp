/*
 * Exercises the store of detected installations and its plugin install ledger against a real
 * database file. Tests drive store operations through the fixture, then compare the rows the store
 * returns with what they wrote, or read columns directly over the fixture's bare connection. Time
 * comes in as plain numbers passed by the tests, so the order of scans and updates is exact.
 * Opening the store also brings the tables up to date, which is why tests about older files create
 * their table before the open. The JSON shape sent for an installation is checked without a
 * database.
 */
#include "state/dcc_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "db_fixture.hpp"

namespace vlx::state {
namespace {

// Adds builders and readers for installation rows to the database fixture, which gives each test
// its own empty file.
class DccStoreTest : public DbFixture {
 protected:
  // A row as a plain filesystem scan would report it. The raw version is copied from the member,
  // as the parameter has already been moved from; tests that need the two to differ overwrite it
  // afterwards.
  static DccInstallation inst(std::string dcc, std::string version, std::string path) {
    DccInstallation i;
    i.dcc = std::move(dcc);
    i.version = std::move(version);
    i.install_path = std::move(path);
    i.os = "macos";
    i.source_tier = "filesystem";
    i.raw_version = i.version;
    return i;
  }

  // Flattens rows to texts such as "maya 2025 /A" in the order the store returned them, so
  // comparing the result checks the sorting as well as the selection.
  static std::vector<std::string> listed(const std::vector<DccInstallation>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.dcc + " " + r.version + " " + r.install_path);
    return out;
  }

  // Reads the miss counter from the table itself, so it also works for a hidden row, which the
  // store's listing leaves out. The path must belong to one row, since only the first match is
  // read.
  std::int64_t misses(const std::string& path) {
    return query_int("SELECT miss_count FROM dcc_installations WHERE install_path = '" + path + "'");
  }
};

TEST_F(DccStoreTest, OpenHidesRowsStillKeyedByARawVersion) {
  // A file of an older version: the installation table without the scan bookkeeping columns.
  exec(
      "CREATE TABLE dcc_installations (id INTEGER PRIMARY KEY AUTOINCREMENT, dcc TEXT NOT NULL, "
      "version TEXT NOT NULL, install_path TEXT NOT NULL, executable TEXT, os TEXT NOT NULL, "
      "source_tier TEXT NOT NULL, renderers_json TEXT NOT NULL DEFAULT '[]', active_renderer TEXT, "
      "is_supported INTEGER NOT NULL DEFAULT 0, detected_at INTEGER NOT NULL DEFAULT 0, "
      "UNIQUE(dcc, version, install_path))");
  struct Case {
    std::string dcc;
    std::string version;
    bool hidden;
  };
  // Blender and Houdini rows are keyed by two version parts and Maya, 3ds Max and Cinema 4D rows
  // by the year, so a longer version marks a row to be hidden. Nuke has no such rule here, and its
  // three-part version stays.
  const std::vector<Case> cases = {
      {"blender", "4.2.1", true}, {"blender", "4.2", false},    {"houdini", "20.5.278", true},
      {"houdini", "20.5", false}, {"maya", "2025", false},      {"maya", "2025.3", true},
      {"3dsmax", "2026.1", true}, {"cinema4d", "2025.1", true}, {"cinema4d", "2025", false},
      {"nuke", "15.1.2", false},
  };
  for (const auto& c : cases) {
    exec("INSERT INTO dcc_installations (dcc, version, install_path, os, source_tier) VALUES ('" + c.dcc +
         "', '" + c.version + "', '/Applications/" + c.dcc + c.version + "', 'macos', 'filesystem')");
  }

  // The columns queried below do not exist until this open has added them to the old table.
  auto store = open_store<DccStore>();
  ASSERT_TRUE(store);
  for (const auto& c : cases) {
    const std::string where =
        " FROM dcc_installations WHERE dcc = '" + c.dcc + "' AND version = '" + c.version + "'";
    EXPECT_EQ(query_int("SELECT hidden" + where), c.hidden ? 1 : 0) << c.dcc << " " << c.version;
    // A row hidden by the open carries the same count as one hidden by two missed scans.
    EXPECT_EQ(query_int("SELECT miss_count" + where), c.hidden ? 2 : 0) << c.dcc << " " << c.version;
  }
  // The old table had no such column, so existing rows become managed through the migration.
  EXPECT_EQ(query_int("SELECT managed FROM dcc_installations WHERE dcc = 'maya' AND version = '2025'"), 1);
}

TEST_F(DccStoreTest, APinnedRawKeyedRowStaysVisible) {
  // Opened only to create the current tables, because the insert below needs the pinned column.
  ASSERT_TRUE(open_store<DccStore>());
  exec(
      "INSERT INTO dcc_installations (dcc, version, install_path, os, source_tier, pinned) "
      "VALUES ('blender', '4.2.1', '/opt/blender', 'linux', 'path', 1)");
  // By its version alone this row is of the kind hidden in the test above; the pin must outweigh
  // that.
  auto store = open_store<DccStore>();
  ASSERT_TRUE(store);
  EXPECT_EQ(listed(ok(store->list_installations())),
            (std::vector<std::string>{"blender 4.2.1 /opt/blender"}));
}

TEST_F(DccStoreTest, ScansHideRowsMissedTwiceInARowExceptPinnedOnes) {
  auto store = open_store<DccStore>();
  ASSERT_TRUE(store);
  const auto a = inst("maya", "2025", "/A");
  const auto b = inst("maya", "2026", "/B");
  const auto pinned = inst("blender", "4.2", "/P");
  // Each scan answers how many rows it hid.
  const auto scan = [&](std::int64_t stamp, std::vector<DccInstallation> seen) {
    // The upserts must come before the marking: they put this scan's stamp on the rows seen, and
    // whatever lacks the stamp afterwards counts as missed.
    for (auto& i : seen) ok(store->upsert_installation(i, stamp, false));
    return ok(store->mark_unseen(stamp));
  };
  // Reported once with its pin and then left out of every scan below.
  ok(store->upsert_installation(pinned, 100, true));
  EXPECT_EQ(scan(100, {a, b}), 0);
  EXPECT_EQ(scan(200, {a}), 0);  // b: one miss
  EXPECT_EQ(misses("/B"), 1);
  EXPECT_EQ(scan(300, {a, b}), 0);  // seen again: the count starts over
  EXPECT_EQ(misses("/B"), 0);
  EXPECT_EQ(scan(400, {a}), 0);
  // The misses at 400 and 500 make two in a row. The earlier one at 200 no longer counts, because
  // the scan at 300 reset it.
  EXPECT_EQ(scan(500, {a}), 1);  // b: second miss in a row
  EXPECT_EQ(scan(600, {a}), 0) << "a hidden row is not counted again";
  EXPECT_EQ(listed(ok(store->list_installations())),
            (std::vector<std::string>{"blender 4.2 /P", "maya 2025 /A"}));
  // Absent from the scans at 200 to 600, yet a pinned row does not even collect misses.
  EXPECT_EQ(misses("/P"), 0);

  // A hidden row reported again shows with no misses; a later report without the pin keeps it pinned.
  ok(store->upsert_installation(b, 700, false));
  ok(store->upsert_installation(pinned, 700, false));
  const auto rows = ok(store->list_installations());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(misses("/B"), 0);
  EXPECT_TRUE(rows[0].pinned);
  // The rows are sorted by kind and version, so index 2 is Maya 2026, the row that had been
  // hidden.
  EXPECT_EQ(rows[2].last_seen_at, 700);
}

TEST_F(DccStoreTest, UpsertRefreshesAScannedRowButNeverItsManagedFlag) {
  auto store = open_store<DccStore>();
  ASSERT_TRUE(store);
  auto first = inst("maya", "2025", "/A");
  ok(store->upsert_installation(first, 100, false));
  // Matches on kind, version and path together, so the same version at another path, as in the
  // next line, changes nothing and answers 0.
  EXPECT_EQ(ok(store->set_managed_for_install("maya", "2025", "/A", false)), 1);
  EXPECT_EQ(ok(store->set_managed_for_install("maya", "2025", "/elsewhere", false)), 0);

  // Kind, version and path stay the same, so the second upsert meets the existing row; nearly
  // everything else differs, to show what a rescan overwrites.
  auto rescanned = first;
  rescanned.executable = "/A/bin/maya";
  rescanned.renderers_json = R"([{"name":"arnold","version":"5.4"}])";
  rescanned.active_renderer = "arnold";
  rescanned.is_supported = true;
  rescanned.raw_version = "2025.3";
  rescanned.managed = true;  // not written by a scan
  ok(store->upsert_installation(rescanned, 200, false));

  // The expected row is the rescanned one except for two fields: the time comes from the stamp
  // argument, and the managed flag keeps the user-set false although the scan passed true.
  auto expected = rescanned;
  expected.last_seen_at = 200;
  expected.managed = false;
  // Comparing the whole list also proves that the rescan added no second row.
  EXPECT_EQ(ok(store->list_installations()), std::vector<DccInstallation>{expected});
  EXPECT_EQ(query_int("SELECT detected_at FROM dcc_installations"), 200);
}

TEST_F(DccStoreTest, SetManagedByVersionOrByDcc) {
  auto store = open_store<DccStore>();
  ASSERT_TRUE(store);
  for (const auto& [dcc, version] : std::vector<std::pair<std::string, std::string>>{
           {"maya", "2025"}, {"maya", "2026"}, {"blender", "4.2"}}) {
    ok(store->upsert_installation(inst(dcc, version, "/" + dcc + version), 1, false));
  }
  // Lists afresh on each call, so every expectation below sees the state left by the change before
  // it.
  const auto managed = [&] {
    std::vector<bool> out;
    for (const auto& r : ok(store->list_installations())) out.push_back(r.managed);
    return out;  // blender 4.2, maya 2025, maya 2026
  };
  // Each answers the rows it matched, whether or not their flag changed.
  EXPECT_EQ(ok(store->set_managed("maya", "2026", false)), 1);
  EXPECT_EQ(managed(), (std::vector<bool>{true, true, false}));
  // Without a version the change covers every version of the kind. Maya 2026 is already off and
  // still counts, hence 2.
  EXPECT_EQ(ok(store->set_managed("maya", std::nullopt, false)), 2);
  EXPECT_EQ(managed(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(ok(store->set_managed("maya", std::nullopt, true)), 2);
  EXPECT_EQ(managed(), (std::vector<bool>{true, true, true}));
  // Setting the flag for a kind or version without rows answers 0 and is no error.
  EXPECT_EQ(ok(store->set_managed("houdini", std::nullopt, true)), 0);
  EXPECT_EQ(ok(store->set_managed("maya", "2027", true)), 0);
}

TEST_F(DccStoreTest, ListedSupportComesFromTheVerdictForKnownKindsWithARawVersion) {
  // The farm's Maya window as detection defines it, for this test: 2022 to 2027.
  const SupportVerdict verdict = [](std::string_view dcc, std::string_view raw) -> std::optional<bool> {
    // No value means that the verdict has no opinion on this kind, which leaves the stored flag in
    // force.
    if (dcc != "maya") return std::nullopt;
    // Takes the year from the front, so "2025.3" gives 2025. An empty text would make stoi throw,
    // so the case without a raw version also relies on the store not asking for a verdict there.
    const int year = std::stoi(std::string(raw.substr(0, 4)));
    return year >= 2022 && year <= 2027;
  };
  // Opened directly because the fixture's open_store passes only the path and has no place for a
  // verdict.
  auto opened = wait(DccStore::open(db_path(), verdict));
  ASSERT_TRUE(opened) << opened.error().chain();
  auto& store = **opened;

  struct Case {
    std::string dcc;
    std::string raw_version;
    bool stored;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"maya", "2025.3", false, true},  // inside the window: the stale flag is corrected
      {"maya", "2019", true, false},    // outside: corrected the other way
      {"maya", "", true, true},         // no raw version: the stored flag stands
      {"nuke", "15.1", true, true},     // not a known kind: the stored flag stands
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The case's index serves as the version. It keeps the keys distinct although all rows share
    // one path, and lets the loop below find each row's case whatever the listing order.
    auto row = inst(cases[i].dcc, std::to_string(i), "/p");
    row.raw_version = cases[i].raw_version;
    row.is_supported = cases[i].stored;
    ok(store.upsert_installation(row, 1, false));
  }
  const auto rows = ok(store.list_installations());
  // Checked first, since the loop walks the returned rows and would not notice a missing one.
  ASSERT_EQ(rows.size(), cases.size());
  for (const auto& row : rows) {
    const auto& c = cases[std::stoul(row.version)];
    EXPECT_EQ(row.is_supported, c.listed) << c.dcc << " " << c.raw_version;
  }
}

TEST_F(DccStoreTest, LedgerRowsMoveThroughAnInstallAndAreReusedPerTarget) {
  auto store = open_store<DccStore>();
  ASSERT_TRUE(store);
  // An unknown id or target is an empty answer, not an error.
  EXPECT_EQ(ok(store->ledger_get(1)), std::nullopt);
  EXPECT_EQ(ok(store->latest_for_target("/t")), std::nullopt);

  const auto id = ok(store->ledger_create("maya", "2025", "1.0.0", "/t", 100));
  // Records the state together with both paths; the next call passes no paths and must leave these
  // in place.
  ok(store->ledger_set_state(id, "staged", "/t.staging", "/t.backup", 110));
  ok(store->ledger_set_state(id, "swapped", std::nullopt, std::nullopt, 120));  // the paths stay
  // Adds the text without touching the state: the row still counts as incomplete below, and the
  // text survives the later move to installed.
  ok(store->ledger_note_error(id, "slow disk", 125));
  // A swapped install is not finished yet, so it is offered for recovery; once marked installed it
  // is not.
  EXPECT_EQ(ok(store->recover_incomplete()).size(), 1u);
  ok(store->ledger_mark_installed(id, R"({"version":"1.0.0"})", 130));
  EXPECT_TRUE(ok(store->recover_incomplete()).empty());
  EXPECT_EQ(ok(store->ledger_get(id)),
            (PluginInstallLedgerRow{id, "maya", "2025", "1.0.0", "/t", "/t.staging", "/t.backup", "installed",
                                    R"({"version":"1.0.0"})", "slow disk"}));
  // The backup path remains known after the install has finished.
  EXPECT_EQ(ok(store->backup_paths("/t")), std::vector<std::string>{"/t.backup"});

  // Installing again into the same target reuses the row from the start.
  EXPECT_EQ(ok(store->ledger_create("maya", "2025", "1.1.0", "/t", 200)), id);
  // Reuse starts over: the state is planned again, and the paths, the manifest and the error text
  // of the previous install are gone.
  EXPECT_EQ(ok(store->ledger_get(id)),
            (PluginInstallLedgerRow{id, "maya", "2025", "1.1.0", "/t", std::nullopt, std::nullopt, "planned",
                                    std::nullopt, std::nullopt}));
  // The row keeps its first creation time, while the update time moves to that of the new install.
  EXPECT_EQ(query_int("SELECT created_at FROM plugin_install_ledger"), 100);
  EXPECT_EQ(query_int("SELECT updated_at FROM plugin_install_ledger"), 200);
}

TEST_F(DccStoreTest, LedgerSelectionsAndFolderWideChanges) {
  auto store = open_store<DccStore>();
  ASSERT_TRUE(store);
  // The four rows cover one state each, in two folders: failed and deferred in "/t", uninstalled
  // and planned in "/u".
  const auto failed = ok(store->ledger_create("maya", "2025", "1", "/t", 10));
  ok(store->ledger_mark_failed(failed, "checksum", 20));
  // Another version in the same folder gets its own row, so the folder alone does not identify a
  // ledger row.
  const auto deferred = ok(store->ledger_create("maya", "2026", "1", "/t", 10));
  ok(store->ledger_set_state(deferred, "deferred", std::nullopt, "/t.backup", 20));
  const auto gone = ok(store->ledger_create("blender", "4.2", "1", "/u", 10));
  ok(store->ledger_set_state(gone, "uninstalled", std::nullopt, std::nullopt, 15));
  const auto planned = ok(store->ledger_create("blender", "4.3", "1", "/u", 15));

  const auto deferred_rows = ok(store->pending_deferred());
  ASSERT_EQ(deferred_rows.size(), 1u);
  EXPECT_EQ(deferred_rows[0].id, deferred);
  // Failed, deferred and uninstalled rows are all left out, so only the planned one remains.
  const auto incomplete = ok(store->recover_incomplete());
  ASSERT_EQ(incomplete.size(), 1u);
  EXPECT_EQ(incomplete[0].id, planned);
  auto dirs = ok(store->target_dirs());
  // Sorted here so that the expectation does not depend on the order of the answer. Four rows in
  // two folders give each folder once.
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{"/t", "/u"}));
  // Both rows of the folder were last updated at 20, so the time alone cannot decide.
  EXPECT_EQ(ok(store->latest_for_target("/t"))->id, deferred);  // same updated_at: the larger id

  // Removes only the error text: the row stays failed, as checked below, and a second call finds
  // nothing to do.
  EXPECT_EQ(ok(store->clear_failed("/t")), 1);
  EXPECT_EQ(ok(store->clear_failed("/t")), 0);  // no error text left to clear
  const auto cleared = ok(store->ledger_get(failed));
  EXPECT_EQ(cleared->state, "failed");
  EXPECT_EQ(cleared->last_error, std::nullopt);

  EXPECT_EQ(ok(store->mark_uninstalled("/u", 99)), 1);  // the row already uninstalled is not counted
  EXPECT_EQ(ok(store->mark_uninstalled("/u", 100)), 0);
  EXPECT_EQ(ok(store->ledger_get(planned))->state, "uninstalled");
  // Still 99 and not 100, so the second call left the row alone. The row uninstalled earlier
  // likewise keeps its 15.
  EXPECT_EQ(query_int("SELECT updated_at FROM plugin_install_ledger WHERE id = " + std::to_string(planned)),
            99);
  EXPECT_EQ(query_int("SELECT updated_at FROM plugin_install_ledger WHERE id = " + std::to_string(gone)), 15);
}

TEST_F(DccStoreTest, InstallationJsonHasItsFixedShape) {
  InstallationView view;
  view.installation = inst("maya", "2025", "/A");
  view.installation.raw_version = "2025.3";
  view.installation.active_renderer = "arnold";
  // The second renderer has no version and must appear with a null, not lose the key.
  view.detail = {"2025.3", "filesystem", "/A", {{"arnold", "5.4"}, {"redshift", std::nullopt}}};
  view.plugin.state = PluginStatus::WaitingRestart;
  view.plugin.latest_version = "1.2.0";
  view.dcc_running = true;

  // The ordered JSON type keeps keys in the order they were written, so comparing the dumped text
  // fixes the key order as well as names and values.
  const nlohmann::ordered_json j = view;
  EXPECT_EQ(
      j.dump(),
      R"({"dcc":"maya","version":"2025","install_path":"/A","executable":null,"os":"macos",)"
      R"("source_tier":"filesystem","renderers_json":"[]","active_renderer":"arnold","is_supported":false,)"
      R"("raw_version":"2025.3","last_seen_at":0,"hidden":false,"pinned":false,"managed":true,)"
      R"("detail":{"raw_version":"2025.3","source_tier":"filesystem","install_path":"/A",)"
      R"("renderers":[{"name":"arnold","version":"5.4"},{"name":"redshift","version":null}]},)"
      R"("plugin":{"state":"waiting_restart","installable":false,"installed_version":null,)"
      R"("latest_version":"1.2.0","last_error":null,"managed":true,"plugin_dir":null,)"
      R"("shared_install":false,"registry_unreachable":false},"dcc_running":true})");

  // The dump above has no last_error_code key at all, unlike last_error, which is written as null.
  // The key appears only once a note is set.
  view.plugin.last_error_code = CodedNote{"plugin.install-failed", {{"app", "Maya"}}};
  const nlohmann::ordered_json with_note = view;
  EXPECT_EQ(with_note["plugin"]["last_error_code"].dump(),
            R"({"code":"plugin.install-failed","params":{"app":"Maya"}})");

  const std::vector<std::pair<PluginStatus, std::string>> texts = {
      {PluginStatus::UpToDate, "up_to_date"},        {PluginStatus::UpdateAvailable, "update_available"},
      {PluginStatus::NotInstalled, "not_installed"}, {PluginStatus::WaitingRestart, "waiting_restart"},
      {PluginStatus::NeedsRepair, "needs_repair"},   {PluginStatus::Unsupported, "unsupported"},
      {PluginStatus::Unmanaged, "unmanaged"}};
  for (const auto& [status, text] : texts) EXPECT_EQ(plugin_status_text(status), text);
}

TEST_F(DccStoreTest, AFailedColumnAdditionEndsTheOpen) {
  // An older table already at SQLite's column limit: the first addition fails with something else than
  // "duplicate column name".
  std::string columns = "id INTEGER PRIMARY KEY, dcc TEXT";
  // Two named columns and c2 to c1999 make 2000, SQLite's default limit, so adding a single column
  // more must fail.
  for (int i = 2; i < 2000; ++i) columns += ", c" + std::to_string(i);
  exec("CREATE TABLE dcc_installations (" + columns + ")");
  // Opened directly, since the fixture's open_store would report the expected failure as a test
  // failure.
  auto store = wait(DccStore::open(db_path()));
  ASSERT_FALSE(store);
  const std::string prefix =
      "dcc_installations migration failed: ALTER TABLE dcc_installations ADD COLUMN raw_version TEXT NOT "
      "NULL "
      "DEFAULT '': too many columns";
  // Only the beginning is compared, which leaves open what SQLite appends to its message.
  EXPECT_EQ(store.error().chain().substr(0, prefix.size()), prefix) << store.error().chain();
}

}  // namespace
}  // namespace vlx::state
