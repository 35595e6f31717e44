// The detection commands over a temporary file-system root and home folder, against the real database file and
// the service double: what a scan stores and ages, what a browse pins or refuses, and what the cached list shows.
#include "dcc/detect_cmd.hpp"

#include <gtest/gtest.h>

#include "../../lib/log_capture.hpp"
#include "detect_fixture.hpp"
#include "state/dcc_store.hpp"

namespace vlx::dcc::test {
namespace {

// "dcc version raw_version path" of each view, paths below the test's folder shown from it.
class DetectCmdTest : public DetectFixture {
 protected:
  // Cuts the scratch folder's prefix, whose name is random on each run, so expectations can be
  // written as fixed strings. A path outside it is shown whole, and the order of the views is kept
  // because the tests compare it too.
  std::vector<std::string> shown(const std::vector<state::InstallationView>& views) const {
    std::vector<std::string> out;
    for (const auto& v : views) {
      std::string path = v.installation.install_path;
      const std::string base = dir_.path().string() + "/";
      if (path.starts_with(base)) path = path.substr(base.size());
      out.push_back(v.installation.dcc + " " + v.installation.version + " " + v.installation.raw_version + " " + path);
    }
    return out;
  }

  // Runs a scan with a fixed clock, so `now` is exactly what a found row shows as last_seen_at. A
  // failed scan is recorded as a test failure and gives an empty list, so the caller never
  // dereferences an error.
  std::vector<state::InstallationView> detect(std::int64_t now) {
    auto views = run(dcc_detect(*ctx_, nullptr, [now] { return now; }));
    EXPECT_TRUE(views) << views.error().display();
    return views ? std::move(*views) : std::vector<state::InstallationView>{};
  }
  // Hands the result back unchecked because some tests expect a refusal. The default time of 50
  // lies before the first scan's 100, so a row's "seen" value tells whether a scan has touched it
  // since.
  CmdResult<state::InstallationView> browse(std::string dcc, const fs::path& path, std::optional<bool> must_exist,
                                            std::int64_t now = 50) {
    return run(dcc_browse_for_dcc(*ctx_, std::move(dcc), path.string(), must_exist, [now] { return now; }));
  }

  // Every row, hidden ones too: path, miss_count, hidden, pinned, managed, last_seen_at.
  std::vector<std::string> table() {
    // Opens its own read-only connection to the file, beside the context's, so it shows what was
    // really stored and not what a command answered.
    SQLite::Database db(db_path().string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(db,
                         "SELECT install_path, miss_count, hidden, pinned, managed, last_seen_at FROM dcc_installations "
                         "ORDER BY install_path");
    std::vector<std::string> rows;
    const std::string base = dir_.path().string() + "/";
    while (st.executeStep()) {
      std::string path = st.getColumn(0).getString();
      if (path.starts_with(base)) path = path.substr(base.size());
      rows.push_back(path + " miss=" + st.getColumn(1).getString() + " hidden=" + st.getColumn(2).getString() +
                     " pinned=" + st.getColumn(3).getString() + " managed=" + st.getColumn(4).getString() +
                     " seen=" + st.getColumn(5).getString());
    }
    return rows;
  }

  // Installations the Linux layout finds: bundles in ~/Applications and /Applications, the vendors' folders.
  fs::path blender_bundle(const std::string& name, const std::string& version, bool binary = false) {
    // Only Info.plist is written below the bundle, so the version has to come from
    // CFBundleShortVersionString; the folder's name may carry none, as in "Blender.app".
    const fs::path bundle = home() / "Applications" / (name + ".app");
    write_bundle(bundle, {{"CFBundleShortVersionString", version}}, binary);
    return bundle;
  }
  fs::path maya_bundle(const std::string& folder, const std::string& version, bool binary = true) {
    // The row's path is the folder that holds Maya.app, not the bundle itself, so that folder is
    // what gets returned. The version sits under CFBundleVersion here, unlike Blender's key.
    const fs::path entry = home() / "Applications/Autodesk" / folder;
    write_bundle(entry / "Maya.app", {{"CFBundleVersion", version}}, binary);
    return entry;
  }
  // An empty folder is enough, since its name carries the version: hfs20.5.278 is listed as
  // version 20.5 with raw version 20.5.278.
  fs::path houdini_folder(const std::string& name) {
    const fs::path entry = root() / "opt" / name;
    fs::create_directories(entry);
    return entry;
  }
};

// Needs the scan.
TEST_F(DetectCmdTest, AFirstScanStoresOneFreshRowPerInstallationAndAnswersTheList) {
  // The suffix must not reach the row: "4.2.3 LTS" is expected as version 4.2 and raw version
  // 4.2.3.
  blender_bundle("Blender", "4.2.3 LTS");
  blender_bundle("Blender 3.6", "3.6.5", true);
  maya_bundle("maya2025", "2025.3");
  houdini_folder("hfs20.5.278");

  const auto views = detect(100);
  // The order matters beyond this check, because the lines below pick by index: 0 is Blender 3.6,
  // 1 is Blender 4.2, 2 is Houdini and 3 is Maya.
  EXPECT_EQ(shown(views), (std::vector<std::string>{
                              "blender 3.6 3.6.5 home/Applications/Blender 3.6.app",
                              "blender 4.2 4.2.3 home/Applications/Blender.app",
                              "houdini 20.5 20.5.278 root/opt/hfs20.5.278",
                              "maya 2025 2025.3 home/Applications/Autodesk/maya2025",
                          }));
  for (const auto& row : table()) EXPECT_TRUE(row.ends_with("miss=0 hidden=0 pinned=0 managed=1 seen=100")) << row;

  // Stops the test on a wrong count, since indexing views[0] to views[3] would otherwise read past
  // the end.
  ASSERT_EQ(views.size(), 4u);
  const nlohmann::ordered_json blender = views[1];
  EXPECT_EQ(blender.at("os"), "linux");
  EXPECT_EQ(blender.at("source_tier"), "filesystem");
  // The fixture never creates this file, so the executable's path is reported without the file
  // having to be there.
  EXPECT_EQ(blender.at("executable"), (home() / "Applications/Blender.app/Contents/MacOS/Blender").string());
  // The same renderer list is answered twice: here as JSON text inside a string, and under
  // "detail" as a real array, which is why the next check needs dump().
  EXPECT_EQ(blender.at("renderers_json"), R"([{"name":"cycles","version":null},{"name":"eevee","version":null}])");
  EXPECT_EQ(blender.at("detail").at("renderers").dump(), R"([{"name":"cycles","version":null},{"name":"eevee","version":null}])");
  EXPECT_EQ(blender.at("last_seen_at"), 100);
  EXPECT_TRUE(views[1].installation.is_supported);
  EXPECT_FALSE(views[0].installation.is_supported) << "Blender 3.6 lies below the farm's window";
  EXPECT_EQ(views[0].plugin.state, state::PluginStatus::Unsupported);
  EXPECT_EQ(views[2].detail.renderers, (std::vector<state::RendererInstall>{{"karma", std::nullopt}}));

  // One process listing and one registry call per key for the whole list.
  EXPECT_EQ(processes_->listings(), 1);
  // Two Blender installations were found, yet one call is expected for the key "blender": the
  // calls go by kind, not by row.
  for (const char* key : {"blender", "houdini", "maya"}) {
    EXPECT_EQ(farm_.calls("GET", std::string("/plugin/latest-version/") + key), 1) << key;
  }
  EXPECT_EQ(views[3].plugin.latest_version, "2.3.0");
}

// Needs the scan.
TEST_F(DetectCmdTest, RowsMissedByTwoScansHideWhilePinnedOnesStayAndAnEmptyScanChangesNothing) {
  // Has to exist before the first scan, because both the note on hidden rows and the empty-scan
  // warning are looked up in it later.
  testing::LogCapture logs("info");
  blender_bundle("Blender", "4.2.3");
  const fs::path houdini = houdini_folder("hfs20.5.278");
  const fs::path maya = maya_bundle("maya2025", "2025.3");
  // Pinned before any scan: one the scan finds as well, and one it never finds.
  ASSERT_TRUE(browse("houdini", houdini, true));
  // This folder is never created, so no scan can find it; the browse passes only because
  // must_exist is false. Its row should keep seen=60 throughout.
  const fs::path picked = dir_.path() / "picked/Cinema 4D 2024";
  ASSERT_TRUE(browse("cinema4d", picked, false, 60));

  detect(100);
  // Rows come sorted by path, which fixes the indexes used later: 0 is Maya and 2 is Cinema 4D.
  // Houdini was pinned at 50 and now shows seen=100, so a scan refreshes a pinned row without
  // unpinning it.
  EXPECT_EQ(table(), (std::vector<std::string>{
                         "home/Applications/Autodesk/maya2025 miss=0 hidden=0 pinned=0 managed=1 seen=100",
                         "home/Applications/Blender.app miss=0 hidden=0 pinned=0 managed=1 seen=100",
                         "picked/Cinema 4D 2024 miss=0 hidden=0 pinned=1 managed=1 seen=60",
                         "root/opt/hfs20.5.278 miss=0 hidden=0 pinned=1 managed=1 seen=100",
                     }));
  // Turned off before the folder disappears, so the flag can be followed through hiding and
  // return; a scan that wrote its default of 1 would show up below.
  ASSERT_TRUE(run(ctx_->dcc->set_managed_for_install("maya", "2025", maya.string(), false)));

  fs::remove_all(maya);
  EXPECT_EQ(detect(200).size(), 4u) << "one miss leaves the row listed";
  // Second miss in a row for Maya, after the one at 200: it leaves the list, but its row stays in
  // the table with miss=2, hidden=1 and seen=100, the last scan that found it.
  const auto after_two = detect(300);
  EXPECT_EQ(shown(after_two), (std::vector<std::string>{
                                  "blender 4.2 4.2.3 home/Applications/Blender.app",
                                  "cinema4d 2024 2024 picked/Cinema 4D 2024",
                                  "houdini 20.5 20.5.278 root/opt/hfs20.5.278",
                              }));
  EXPECT_EQ(table()[0], "home/Applications/Autodesk/maya2025 miss=2 hidden=1 pinned=0 managed=0 seen=100");
  // Three scans have gone by without finding this folder and its count is still 0: a pinned row is
  // not aged.
  EXPECT_EQ(table()[2], "picked/Cinema 4D 2024 miss=0 hidden=0 pinned=1 managed=1 seen=60");
  std::vector<std::string> hidden_notes;
  for (const auto& record : logs.records()) {
    if (record.text.starts_with("dcc scan: rows unseen")) hidden_notes.push_back(record.text);
  }
  // One note for three scans: those at 100 and 200 hid nothing and so must not have logged one.
  EXPECT_EQ(hidden_notes, (std::vector<std::string>{"dcc scan: rows unseen for 2 scans hidden hidden=1 scan=300"}));

  // Found again: listed with no misses, and its managed flag as the user left it.
  maya_bundle("maya2025", "2025.3");
  EXPECT_EQ(detect(400).size(), 4u);
  EXPECT_EQ(table()[0], "home/Applications/Autodesk/maya2025 miss=0 hidden=0 pinned=0 managed=0 seen=400");

  // Nothing found at all (an unreadable root looks the same): the cache is left exactly as it is.
  const auto before = table();
  // Both places that held findable installations go, leaving the scan with no result. Ageing would
  // raise the miss counts, so comparing the whole table shows that none was touched.
  fs::remove_all(home() / "Applications");
  fs::remove_all(root() / "opt");
  EXPECT_EQ(detect(500).size(), 4u);
  EXPECT_EQ(table(), before);
  bool warned = false;
  for (const auto& text : logs.warnings()) {
    warned |= text == "dcc scan found nothing \u2014 cache left as is (blocked scan or empty box) scan=500";
  }
  EXPECT_TRUE(warned);
}

// Needs the scan (the version of a folder's name).
TEST_F(DetectCmdTest, BrowseRefusesWithItsCodesAndStoresNothingThen) {
  // The name holds a readable version on purpose, so the refusal can only come from this being a
  // file.
  const fs::path file = dir_.path() / "Maya 2025.txt";
  write_file(file, "not a folder");
  const fs::path unnamed = dir_.path() / "Houdini";
  fs::create_directories(unnamed);
  // The parent is missing as well, which lets the last check notice if a browse created any part
  // of the path.
  const fs::path missing = dir_.path() / "gone/Maya 2025";
  struct Case {
    std::string dcc;
    fs::path path;
    std::optional<bool> must_exist;
    std::string code;
    std::string message;
    bool params;
  };
  // The cases also fix the order of the checks: "c4d" comes with a folder whose name has no
  // version, yet the unknown kind is reported. "Maya" is refused for its capital letter alone, as
  // its path may be missing and its name has a version.
  const Case cases[] = {
      {"c4d", unnamed, true, "dcc.unknown", "unknown dcc 'c4d'", false},
      {"Maya", missing, false, "dcc.unknown", "unknown dcc 'Maya'", false},
      {"maya", missing, true, "dcc.folder-missing", "there is no folder '" + missing.string() + "'", true},
      {"maya", file, true, "dcc.not-a-folder", "'" + file.string() + "' is a file, not the app's folder", true},
      {"houdini", unnamed, true, "dcc.version-unparsed", "can't parse a version from 'Houdini'", false},
      {"houdini", unnamed, std::nullopt, "dcc.version-unparsed", "can't parse a version from 'Houdini'", false},
  };
  for (const auto& c : cases) {
    auto refused = browse(c.dcc, c.path, c.must_exist);
    ASSERT_FALSE(refused) << c.code;
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().message, c.message);
    if (c.params) {
      EXPECT_EQ(refused.error().params, (nlohmann::json{{"path", c.path.string()}}));
    } else {
      EXPECT_FALSE(refused.error().params) << c.code;
    }
  }
  EXPECT_TRUE(table().empty());
  EXPECT_FALSE(fs::exists(missing.parent_path())) << "a browse only reads";
}

// Needs the scan (the version of a folder's name).
TEST_F(DetectCmdTest, BrowsePinsAnyKindEvenAFolderNotThereWhenItNeedNotExist) {
  // The trailing slash makes the path's filename() empty, so the version must come from the last
  // named folder. It must also be 2026 and not the 3 of "3ds", while install_path keeps the slash
  // as given.
  const fs::path max = dir_.path() / "picked/3ds Max 2026/";
  // Leaving must_exist unset acts like false here: the folder does not exist and is pinned all the
  // same.
  auto answered = browse("3dsmax", max, std::nullopt, 70);
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(answered->installation.dcc, "3dsmax");
  EXPECT_EQ(answered->installation.version, "2026");
  EXPECT_EQ(answered->installation.raw_version, "2026");
  EXPECT_EQ(answered->installation.install_path, max.string());
  EXPECT_EQ(answered->installation.os, "linux");
  EXPECT_FALSE(answered->installation.executable);
  EXPECT_TRUE(answered->installation.pinned);
  EXPECT_TRUE(answered->installation.is_supported);
  EXPECT_EQ(answered->installation.last_seen_at, 70);
  EXPECT_FALSE(fs::exists(dir_.path() / "picked"));
  // No system here has a 3ds Max plug-in folder: the row is listed with why.
  EXPECT_EQ(answered->plugin.state, state::PluginStatus::NotInstalled);
  EXPECT_FALSE(answered->plugin.installable);
  EXPECT_FALSE(answered->plugin.plugin_dir);
  EXPECT_EQ(answered->plugin.last_error, "3ds Max is Windows-only");

  // Its neighbours are not aged, and the management of other rows is not touched.
  const fs::path maya = dir_.path() / "Maya 2022";
  fs::create_directories(maya);
  auto second = browse("maya", maya, true, 80);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->installation.version, "2022");
  // The first row still shows seen=70 and miss=0 after the browse at 80, so a browse writes its
  // own row only.
  EXPECT_EQ(table(), (std::vector<std::string>{
                         "Maya 2022 miss=0 hidden=0 pinned=1 managed=1 seen=80",
                         "picked/3ds Max 2026/ miss=0 hidden=0 pinned=1 managed=1 seen=70",
                     }));
}

// An empty table answers with an empty list, not an error. After the scan the installation is
// deleted from disk, so the equal answer can only come from the stored rows, whose seen=100 stays.
TEST_F(DetectCmdTest, TheCachedListReadsTheTableWithoutScanning) {
  auto empty = run(dcc_detect_cached(*ctx_));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  blender_bundle("Blender", "4.2.3");
  const auto scanned = detect(100);
  fs::remove_all(home() / "Applications");
  auto cached = run(dcc_detect_cached(*ctx_));
  ASSERT_TRUE(cached);
  EXPECT_EQ(shown(*cached), shown(scanned));
  EXPECT_EQ(table(), (std::vector<std::string>{"home/Applications/Blender.app miss=0 hidden=0 pinned=0 managed=1 seen=100"}));
}

TEST_F(DetectCmdTest, AStoreThatCannotWriteEndsTheScanWithItsError) {
  blender_bundle("Blender", "4.2.3");
  // The trigger lives in the database file, so the context's own connections meet it too. SetUp
  // has already created the table, which the statement needs.
  exec_sql("CREATE TRIGGER refuse BEFORE INSERT ON dcc_installations BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  // Calls the command directly, because detect() would count the expected error as a test failure.
  auto failed = run(dcc_detect(*ctx_, nullptr, [] { return std::int64_t{100}; }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "internal");
  // The message has to name the step that failed, since the code "internal" alone does not tell
  // which write was refused.
  EXPECT_NE(failed.error().message.find("upsert dcc installation"), std::string::npos) << failed.error().message;
}

}  // namespace
}  // namespace vlx::dcc::test
