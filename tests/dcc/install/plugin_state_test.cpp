// The state of the submit plug-in in one DCC version, read from real folders: the marker's strict read beside the
// looser folder check, the probe of a resolved folder and the state the rule picks from it.
#include "dcc/install/plugin_state.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "../../api/fakefarm.hpp"
#include "dcc/install/target.hpp"

namespace vlx::dcc {
namespace {

namespace fs = std::filesystem;
using platform::DccLayout;
using state::PluginStatus;

// Puts marker files and folders into a scratch home, then checks what the version compare, the two
// marker readers, the folder probe and the status rule make of them. A marker passes through
// read_plugin_marker and check_plugin_dir on its own terms, read_plugin_state gathers the findings
// for one DCC version into a PluginProbe, and pick_plugin_status turns that probe plus support,
// management, failure and registry facts into one status. The rule is tested first on hand-built
// probes, later on probes read from disk. Disk tests share one scratch folder within a test, so
// steps that follow each other depend on what the earlier ones left there.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the caller reads it back. Opening truncates, which lets a later write replace an earlier
  // marker.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Parts are split at the dots and compared as numbers: "1.10" is {1, 10} and beats "1.9", though
// as text it would sort lower. Missing parts count as 0, and a part keeps only its leading digits,
// so "3-beta" is 3 and "R25" is 0.
TEST(CompareVersions, PartByPartAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering order;
  };
  const Case cases[] = {
      {"2024", "2024.0", std::strong_ordering::equal},
      {"2024", "2024.0.0", std::strong_ordering::equal},
      {"1.10", "1.9", std::strong_ordering::greater},
      {"1.2.0", "1.10.0", std::strong_ordering::less},
      {"1.2.3-beta", "1.2.3", std::strong_ordering::equal},
      {"R25.1", "0.1", std::strong_ordering::equal},
      {"1..2", "1.0.2", std::strong_ordering::equal},
      {"99999999999999999999.1", "0.1", std::strong_ordering::equal},  // too large for 64 bits: 0
      {"18446744073709551615", "18446744073709551614", std::strong_ordering::greater},
      {"", "0", std::strong_ordering::equal},
      {" 1.2 ", "1.2", std::strong_ordering::equal},
      {"1.2.1", "1.2", std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(parse_version_parts(""), std::vector<std::uint64_t>{0});
  // An empty part and a part that does not start with a digit both become 0 but keep their place.
  // The parentheses stop the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(parse_version_parts("1..x3"), (std::vector<std::uint64_t>{1, 0, 0}));
}

// Many rows satisfy several rules at once, so the expected value shows which one is asked first:
// support, then management, then a deferred install, then absence, then repair, and the version
// compare last.
TEST(PickPluginStatus, FirstRuleThatHoldsDecides) {
  PluginProbe healthy;
  healthy.target = "/p";
  healthy.installed_version = "1.2.0";
  healthy.folder_check = kPluginDirHealthy;
  // A default probe has no target, as when no folder could be resolved.
  PluginProbe no_target;
  PluginProbe deferred = healthy;
  // The version is dropped as well, so the waiting state has to win over the missing marker, which
  // alone would give NotInstalled.
  deferred.deferred = true;
  deferred.installed_version.reset();
  PluginProbe no_marker = healthy;
  no_marker.installed_version.reset();
  // The installed version stays "1.2.0" here and in the unusable probe below, so the folder check
  // alone must bring about their states.
  PluginProbe gone = healthy;
  gone.folder_check = kPluginDirMissing;
  PluginProbe unusable = healthy;
  unusable.folder_check = kPluginMarkerUnusable;

  struct Case {
    const char* what;
    bool kind_known;
    bool supported;
    bool managed;
    std::optional<PluginProbe> probe;
    // Text of a failed install; its presence asks for a repair even when the folder itself is
    // healthy.
    std::optional<std::string> failed;
    // Empty when the registry gave no version. With nothing to compare against, a healthy folder
    // then counts as up to date.
    std::optional<std::string> latest;
    PluginStatus expected;
  };
  // In the last three rows the installed version is 1.2.0: 1.10.0 is an update, 1.2 is equal, and
  // 1.1.9 is older, which still gives UpToDate, so no downgrade is offered.
  const Case cases[] = {
      {"no kind", false, true, true, std::nullopt, std::nullopt, "1.0", PluginStatus::Unsupported},
      {"unsupported, no target", true, false, true, no_target, std::nullopt, "1.0", PluginStatus::Unsupported},
      {"unsupported wins over deferred", true, false, false, deferred, "x", "1.0", PluginStatus::Unsupported},
      {"unmanaged, no target", true, true, false, no_target, std::nullopt, "1.0", PluginStatus::NotInstalled},
      {"unmanaged with target", true, true, false, healthy, std::nullopt, "1.0", PluginStatus::Unmanaged},
      {"deferred, no marker", true, true, true, deferred, "x", "9", PluginStatus::WaitingRestart},
      {"no marker", true, true, true, no_marker, std::nullopt, "1.0", PluginStatus::NotInstalled},
      {"folder missing", true, true, true, gone, std::nullopt, "1.0", PluginStatus::NotInstalled},
      {"marker unusable", true, true, true, unusable, std::nullopt, "1.0", PluginStatus::NeedsRepair},
      {"failed install", true, true, true, healthy, "checksum mismatch", "1.0", PluginStatus::NeedsRepair},
      {"registry unreachable", true, true, true, healthy, std::nullopt, std::nullopt, PluginStatus::UpToDate},
      {"older", true, true, true, healthy, std::nullopt, "1.10.0", PluginStatus::UpdateAvailable},
      {"equal", true, true, true, healthy, std::nullopt, "1.2", PluginStatus::UpToDate},
      {"newer", true, true, true, healthy, std::nullopt, "1.1.9", PluginStatus::UpToDate},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_plugin_status(c.kind_known, c.supported, c.managed, c.probe, c.failed, c.latest), c.expected)
        << c.what;
  }
}

// GoogleTest builds a new fixture object for each test, so no folder carries over from one test to
// the next. The fixture does not create home() itself; tests make the folders they need.
class PluginFolderTest : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path home() const { return scratch_.path() / "home"; }
  [[nodiscard]] DccLayout layout() const { return DccLayout::linux(scratch_.path() / "root", home()); }
  // Blender 4.2's plug-in folder on the client's layout.
  [[nodiscard]] fs::path blender_dir() const { return home() / ".config/blender/4.2/extensions/user_default/vlx"; }

  vlx::testing::ScratchDir scratch_;
};

// The typed read fails as a whole when a known field has the wrong type or appears twice, while
// the folder check only wants parsable JSON with a non-empty text as plugin_version. Unknown keys
// such as "extra" disturb neither. An installed_at of 9223372036854775808 is one above the signed
// 64-bit maximum, so only the read refuses it.
TEST_F(PluginFolderTest, TypedMarkerReadAndFolderCheckAreDifferentTests) {
  struct Case {
    const char* marker;
    std::optional<std::string> version;  // what the typed read gives
    int check;
  };
  const Case cases[] = {
      {R"({"plugin_version":"1.2.0","dcc":"blender","dcc_version":"4.2","installed_at":17,"checksum":"ab"})", "1.2.0",
       kPluginDirHealthy},
      {R"({"plugin_version":"1.2.0","extra":[1,{"x":null}]})", "1.2.0", kPluginDirHealthy},
      {" \n{\"plugin_version\":\"1.2.0\"}\n\t", "1.2.0", kPluginDirHealthy},
      // The Part's two examples: an empty version reads but checks as unusable; a bad installed_at fails the read
      // only.
      {R"({"plugin_version":""})", "", kPluginMarkerUnusable},
      {R"({"plugin_version":"1.2.0","installed_at":"yesterday"})", std::nullopt, kPluginDirHealthy},
      {R"({"plugin_version":"1.2.0","installed_at":1.5})", std::nullopt, kPluginDirHealthy},
      {R"({"plugin_version":"1.2.0","installed_at":9223372036854775808})", std::nullopt, kPluginDirHealthy},
      {R"({"plugin_version":"1.2.0","dcc":4})", std::nullopt, kPluginDirHealthy},
      {R"({"plugin_version":"1.2.0","checksum":null})", std::nullopt, kPluginDirHealthy},
      {R"({"plugin_version":"1.2.0","plugin_version":"1.3.0"})", std::nullopt, kPluginDirHealthy},
      {R"({"plugin_version":"1.2.0","dcc":"a","dcc":"b"})", std::nullopt, kPluginDirHealthy},
      {R"({"plugin_version":7})", std::nullopt, kPluginMarkerUnusable},
      {R"({"dcc":"blender"})", std::nullopt, kPluginMarkerUnusable},
      {R"(["plugin_version"])", std::nullopt, kPluginMarkerUnusable},
      {R"({"plugin_version":"1.2.0"} x)", std::nullopt, kPluginMarkerUnusable},
      {"{\"plugin_version\":\"1.2\xff\"}", std::nullopt, kPluginMarkerUnusable},
      {"{", std::nullopt, kPluginMarkerUnusable},
      {"", std::nullopt, kPluginMarkerUnusable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    write(blender_dir() / kPluginMarkerFile, c.marker);
    const auto marker = read_plugin_marker(blender_dir());
    // Keeps a failed read (no value) apart from a marker that reads well but holds an empty
    // version.
    EXPECT_EQ(marker ? std::optional(marker->plugin_version) : std::nullopt, c.version);
    EXPECT_EQ(check_plugin_dir(blender_dir()), c.check);
  }
  // A negative installed_at is accepted, so the field is signed and has no lower limit at zero.
  write(blender_dir() / kPluginMarkerFile,
        R"({"plugin_version":"1.2.0","dcc":"blender","dcc_version":"4.2","installed_at":-3,"checksum":"ab"})");
  EXPECT_EQ(read_plugin_marker(blender_dir()), (PluginMarker{"1.2.0", "blender", "4.2", -3, "ab"}));
  write(blender_dir() / kPluginMarkerFile, R"({"plugin_version":"1.2.0"})");
  // Fields left out fall back to empty text and 0, whereas a field that is present with a wrong
  // type fails the read.
  EXPECT_EQ(read_plugin_marker(blender_dir()), (PluginMarker{"1.2.0", "", "", 0, ""}));
}

TEST_F(PluginFolderTest, OnlyARegularMarkerIsRead) {
  // A valid marker outside the folder: a reader that followed the link would report 9.9.9 instead
  // of nothing.
  write(scratch_.path() / "elsewhere.json", R"({"plugin_version":"9.9.9"})");
  fs::create_directories(blender_dir());
  // A link in the marker's place, a FIFO (which must not block the probe), a folder, no marker, no folder.
  fs::create_symlink(scratch_.path() / "elsewhere.json", blender_dir() / kPluginMarkerFile);
  EXPECT_EQ(read_plugin_marker(blender_dir()), std::nullopt);
  EXPECT_EQ(check_plugin_dir(blender_dir()), kPluginMarkerUnusable);
  // Removes the link itself, not the file it points to.
  fs::remove(blender_dir() / kPluginMarkerFile);
  // Must be an ASSERT: without the FIFO the marker would simply be absent, which gives the same
  // results, and the checks below would pass without testing anything.
  ASSERT_EQ(::mkfifo((blender_dir() / kPluginMarkerFile).c_str(), 0600), 0);
  // Nobody opens the FIFO for writing, so an ordinary blocking open for reading would hang the
  // test here.
  EXPECT_EQ(read_plugin_marker(blender_dir()), std::nullopt);
  EXPECT_EQ(check_plugin_dir(blender_dir()), kPluginMarkerUnusable);
  fs::remove(blender_dir() / kPluginMarkerFile);
  fs::create_directory(blender_dir() / kPluginMarkerFile);
  EXPECT_EQ(check_plugin_dir(blender_dir()), kPluginMarkerUnusable);
  fs::remove(blender_dir() / kPluginMarkerFile);
  // A folder without a marker is unusable; only when the folder is gone too, as below, does the
  // check say missing.
  EXPECT_EQ(check_plugin_dir(blender_dir()), kPluginMarkerUnusable);
  // fs::remove deletes a folder only when it is empty, so the marker has to go first. The path
  // must also be free for the link made further down.
  fs::remove(blender_dir());
  EXPECT_EQ(check_plugin_dir(blender_dir()), kPluginDirMissing);
  // The folder itself may be reached through a link.
  write(scratch_.path() / "real/vlx" / kPluginMarkerFile, R"({"plugin_version":"1.0"})");
  fs::create_directory_symlink(scratch_.path() / "real/vlx", blender_dir());
  EXPECT_EQ(check_plugin_dir(blender_dir()), kPluginDirHealthy);
}

TEST_F(PluginFolderTest, StateOfAFixtureFolder) {
  // DCC and version always match the probed ones, so only the row's state and target folder decide
  // whether it counts.
  const auto deferred_row = [&](std::string state, std::string target) {
    state::PluginInstallLedgerRow row;
    row.dcc = "blender";
    row.dcc_version = "4.2";
    row.state = std::move(state);
    row.target_dir = std::move(target);
    return row;
  };
  struct Case {
    const char* what;
    std::optional<std::string> marker;  // none: no folder at all
    std::vector<state::PluginInstallLedgerRow> deferred;
    bool supported;
    bool managed;
    std::optional<std::string> failed;
    std::optional<std::string> latest;
    PluginStatus expected;
  };
  const std::string healthy = R"({"plugin_version":"1.2.0"})";
  // The row for another folder appends "2", giving ".../vlx2": the target must match as a whole
  // path, not as a prefix.
  const std::vector<Case> cases = {
      {"update available", healthy, {}, true, true, std::nullopt, "1.10.0", PluginStatus::UpdateAvailable},
      {"up to date", healthy, {}, true, true, std::nullopt, "1.2", PluginStatus::UpToDate},
      {"registry unreachable", healthy, {}, true, true, std::nullopt, std::nullopt, PluginStatus::UpToDate},
      {"needs repair: empty version", R"({"plugin_version":""})", {}, true, true, std::nullopt, "1.2.0",
       PluginStatus::NeedsRepair},
      {"needs repair: failed install", healthy, {}, true, true, "sha256 mismatch", "1.2.0", PluginStatus::NeedsRepair},
      {"waiting restart, no marker", std::nullopt, {deferred_row("deferred", blender_dir().string())}, true, true,
       std::nullopt, "1.2.0", PluginStatus::WaitingRestart},
      {"another folder's deferred row", std::nullopt, {deferred_row("deferred", blender_dir().string() + "2")}, true,
       true, std::nullopt, "1.2.0", PluginStatus::NotInstalled},
      {"a row not deferred", std::nullopt, {deferred_row("installed", blender_dir().string())}, true, true,
       std::nullopt, "1.2.0", PluginStatus::NotInstalled},
      {"not installed", std::nullopt, {}, true, true, std::nullopt, "1.2.0", PluginStatus::NotInstalled},
      {"unmanaged", healthy, {}, true, false, std::nullopt, "1.10.0", PluginStatus::Unmanaged},
      {"unsupported", healthy, {}, false, true, std::nullopt, "1.10.0", PluginStatus::Unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    // Without this, a row with no marker would find the healthy folder written by the row before
    // it.
    fs::remove_all(home(), ignored);
    if (c.marker) write(blender_dir() / kPluginMarkerFile, *c.marker);
    // The probe takes the registry version as plain text, so an unreachable registry becomes "".
    // The rule below receives the optional itself and can still tell the two apart.
    const auto probe = read_plugin_state(layout(), DccKind::Blender, "4.2", "linux", c.latest.value_or(""), c.deferred);
    // The target is worked out from the layout, so it is set even in rows where no such folder
    // exists.
    EXPECT_EQ(probe.target, blender_dir());
    EXPECT_EQ(probe.reason, std::nullopt);
    EXPECT_EQ(pick_plugin_status(true, c.supported, c.managed, probe, c.failed, c.latest), c.expected);
  }

  // The probe's findings, besides the state.
  fs::remove_all(home());
  write(blender_dir() / kPluginMarkerFile, healthy);
  const auto probe = read_plugin_state(layout(), DccKind::Blender, "4.2", "linux", "1.3", {});
  EXPECT_EQ(probe.installed_version, "1.2.0");
  EXPECT_EQ(probe.folder_check, kPluginDirHealthy);
  EXPECT_FALSE(probe.deferred);
  EXPECT_FALSE(probe.shared_install);
  EXPECT_EQ(probe.note, std::nullopt);
}

// Without a target the probe carries a readable reason and, for Cinema 4D, also a coded note with
// its arguments. The steps build on each other: no preferences at all, then only a variant folder,
// then a usable one.
TEST_F(PluginFolderTest, AFolderThatCannotBeResolvedGivesItsReasonAndNote) {
  const auto max = read_plugin_state(layout(), DccKind::Max3ds, "2025", "linux", "", {});
  EXPECT_EQ(max.target, std::nullopt);
  EXPECT_EQ(max.reason, "3ds Max is Windows-only");
  EXPECT_EQ(max.note, std::nullopt);
  // An unresolved folder is not an error for the rule; it reads as not installed.
  EXPECT_EQ(pick_plugin_status(true, true, true, max, std::nullopt, "1.0"), PluginStatus::NotInstalled);

  const auto none = read_plugin_state(layout(), DccKind::Cinema4d, "2024", "linux", "", {});
  EXPECT_EQ(none.target, std::nullopt);
  EXPECT_EQ(none.reason, "Cinema 4D 2024 prefs not found — launch C4D once first");
  EXPECT_EQ(none.note, (CodedNote{"dcc.prefs_missing", {{"year", "2024"}}}));

  // The "_c" after the eight hex digits keeps this folder from being a candidate, but it is listed
  // in the note as seen.
  fs::create_directories(home() / ".config/Maxon/Maxon Cinema 4D 2024_ABCD1234_c");
  const auto gui = read_plugin_state(layout(), DccKind::Cinema4d, "2024", "linux", "", {});
  EXPECT_EQ(gui.note, (CodedNote{"dcc.gui_prefs_missing",
                                 {{"year", "2024"}, {"seen", {"Maxon Cinema 4D 2024_ABCD1234_c"}}}}));

  // The "_c" folder is still there beside this one and no longer matters once a real candidate
  // exists.
  fs::create_directories(home() / ".config/Maxon/Maxon Cinema 4D 2024_ABCD1234");
  const auto found = read_plugin_state(layout(), DccKind::Cinema4d, "2024", "linux", "", {});
  EXPECT_EQ(found.target, home() / ".config/Maxon/Maxon Cinema 4D 2024_ABCD1234/plugins/VelmoraFarm");
  // Only the preferences folder was made, so the target is resolved while the plug-in folder below
  // it is still missing.
  EXPECT_EQ(found.folder_check, kPluginDirMissing);
}

TEST_F(PluginFolderTest, AnUnusableRegistryVersionDoesNotHideTheFolder) {
  write(home() / "maya/2025/modules/VelmoraSubmit-maya" / kPluginMarkerFile, R"({"plugin_version":"1.0.0"})");
  // The line break would start a new line in Maya's module file, so plugin_target_dir refuses such
  // a version for an install. The probe must still find the folder and report the 1.0.0 already
  // there.
  const auto probe = read_plugin_state(layout(), DccKind::Maya, "2025", "linux", "1.0\n+ PLATFORM:linux x", {});
  EXPECT_EQ(probe.target, home() / "maya/2025/modules/VelmoraSubmit-maya");
  EXPECT_EQ(probe.installed_version, "1.0.0");
}

TEST(PluginStatusText, SevenTexts) {
  // Pins the exact spelling of each text. The table is kept by hand, so a new status needs its own
  // row.
  const std::pair<PluginStatus, const char*> texts[] = {
      {PluginStatus::UpToDate, "up_to_date"},         {PluginStatus::UpdateAvailable, "update_available"},
      {PluginStatus::NotInstalled, "not_installed"},  {PluginStatus::WaitingRestart, "waiting_restart"},
      {PluginStatus::NeedsRepair, "needs_repair"},    {PluginStatus::Unsupported, "unsupported"},
      {PluginStatus::Unmanaged, "unmanaged"},
  };
  for (const auto& [status, text] : texts) EXPECT_EQ(state::plugin_status_text(status), text);
}

}  // namespace
}  // namespace vlx::dcc
