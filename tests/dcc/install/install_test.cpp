// Plug-in installs end to end against the service double over TLS: the registry look-up, the download into a
// private file, the crash-safe pipeline and the install, reinstall and repair commands, on real folders under a
// temporary home, with zip bundles made by Python's zipfile. File operations that fail on cue stand in for a disk
// that refuses one rename or one removal.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../api/fakefarm.hpp"
#include "install_fixture.hpp"
#include "context/app_context.hpp"
#include "dcc/install/download.hpp"
#include "dcc/install/file_ops.hpp"
#include "dcc/install/operations.hpp"
#include "dcc/install/pipeline.hpp"
#include "dcc/install/target.hpp"
#include "dcc/install/uninstall.hpp"
#include "dcc/install_cmd.hpp"
#include "runtime.hpp"

namespace vlx::dcc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::DccLayout;
using namespace test;

using PluginInstallTest = PluginOpsTest;


// Each step starts from what the step before left on disk, so the order matters: install 1.0.0,
// update to 1.1.0, reinstall, break the marker, delete the folder. A repair's answer names the
// condition it found, not the result, which is why the folder is checked separately after each
// one.
TEST_F(PluginInstallTest, InstallsUpdatesReinstallsAndRepairsEveryDccOnBothLayouts) {
  struct Case {
    DccKind kind;
    const char* version;
  };
  // 3ds Max is left out because its target is refused as Windows-only, as the argument checks
  // further down show.
  const Case cases[] = {{DccKind::Maya, "2025"}, {DccKind::Blender, "4.2"}, {DccKind::Houdini, "20.5"},
                        {DccKind::Cinema4d, "2024"}};
  for (const auto preset : {DccLayout::Preset::Linux, DccLayout::Preset::Macos}) {
    open_client(preset);
    for (const auto& c : cases) {
      const std::string token(dcc_token(c.kind));
      SCOPED_TRACE(token + (preset == DccLayout::Preset::Macos ? " macos" : " linux"));
      const json first = publish(c.kind, "1.0.0", kBundleV1);
      const PluginTarget t = target(c.kind, c.version, "1.0.0");

      ASSERT_EQ(install(token, c.version), json("installed"));
      expect_installed(t.dir, kBundleV1, "1.0.0");
      const auto marker = json::parse(read_file(t.dir / kPluginMarkerFile));
      // The marker must carry the checksum of the published bundle, which ties the folder on disk
      // to one exact download.
      EXPECT_EQ(marker["checksum"], first["sha256"]);
      EXPECT_EQ(marker["dcc"], token);
      EXPECT_EQ(marker["dcc_version"], c.version);
      for (const auto& pointer : t.pointer_files) EXPECT_EQ(read_file(pointer.path), pointer.contents);
      auto row = ledger_row(t.dir);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->state, "installed");
      // The ledger keeps the marker's text byte for byte, so writing the two with different
      // spacing or key order would fail here.
      EXPECT_EQ(row->marker_json, read_file(t.dir / kPluginMarkerFile));
      EXPECT_EQ(row->backup_path, std::nullopt) << "a first install makes no backup";

      // An update through the repair: the old files go, the new ones come, nothing is left beside the folder.
      publish(c.kind, "1.1.0", kBundleV2);
      // The folder holds 1.0.0 while the registry now offers 1.1.0, so the repair answers
      // "outdated" and has already put 1.1.0 in place by the time it returns.
      ASSERT_EQ(repair(token, c.version), json("outdated"));
      expect_installed(t.dir, kBundleV2, "1.1.0");
      EXPECT_EQ(hidden_siblings(t.dir), std::set<std::string>{});
      row = ledger_row(t.dir);
      EXPECT_EQ(row->state, "installed");
      // The row still names the backup path although the check above found no backup folder left.
      // A recorded path therefore does not prove that a backup exists.
      EXPECT_EQ(row->backup_path, path_text(backup_path_for(t.dir, std::nullopt)));

      ASSERT_EQ(reinstall(token, c.version), json("installed"));
      expect_installed(t.dir, kBundleV2, "1.1.0");
      // Here `row` is still the copy read before the reinstall, so equal ids mean the row was
      // reused and no second one was added for the same folder.
      EXPECT_EQ(ledger_row(t.dir)->id, row->id) << "the same row, reset";
      EXPECT_EQ(repair(token, c.version), json("healthy"));

      // The temporary stream truncates the marker and closes it at the end of this statement, so
      // the repair reads the complete new text. A marker that parses but has an empty version
      // counts as corrupt, not as outdated.
      std::ofstream(t.dir / kPluginMarkerFile) << R"({"plugin_version": ""})";
      ASSERT_EQ(repair(token, c.version), json("corrupt"));
      expect_installed(t.dir, kBundleV2, "1.1.0");
      // Only the folder goes and the ledger row stays, so the answer "missing" has to come from
      // looking at the disk.
      fs::remove_all(t.dir);
      ASSERT_EQ(repair(token, c.version), json("missing"));
      expect_installed(t.dir, kBundleV2, "1.1.0");
      EXPECT_EQ(hidden_siblings(t.dir), std::set<std::string>{});
    }
    // Every download went into a file of its own in the private folder, and is gone.
    struct stat st {};
    ASSERT_EQ(::stat(downloads().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(downloads()));
  }
  json requests = farm_.control("plugin-bundle/requests");
  // The log covers both layouts. Without this check an empty log would let the loop below pass
  // without testing a single request.
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    EXPECT_TRUE(r["tls"].get<bool>());
    EXPECT_FALSE(r["authorization"].get<bool>());
  }
}

// Version 1.0.0 is installed first so that there is something to lose. Each case then offers a
// 2.0.0 that must be refused, and afterwards the plug-in folder, its hidden siblings and the
// download folder are compared with their state before.
TEST_F(PluginInstallTest, BadBundlesFailWithTheirCodesAndLeaveThePluginAsItWas) {
  publish(DccKind::Maya, "1.0.0", kBundleV1);
  ASSERT_EQ(install("maya", "2025"), json("installed"));
  const fs::path dir = target(DccKind::Maya, "2025").dir;
  const Files before = listing(dir);

  const std::string tls = farm_.tls_base();
  const std::string bundle_url = tls + "/files/plugins/maya/2.0.0.zip";
  // A case matches the whole message unless `prefix` is set. The prefix form is for messages whose
  // tail the table does not fix, such as the digest actually computed or the text of a transport
  // error.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string code;
    std::string message;  // the whole message, or its start when `prefix`
    bool prefix = false;
  };
  // Sixty-four characters is the length of a SHA-256 in hex, so the value has the right shape and
  // the refusal comes from comparing digests. The lambdas below capture it by reference, so it
  // must outlive the loop that calls them.
  const std::string zero_sum(64, '0');
  // The cap is 200 * 1024 * 1024 = 209715200 bytes, and the announced size is one byte more, so
  // that refusal can quote both numbers. Without a length the excess shows only while the body is
  // being read, and the message then gives no size.
  const Case cases[] = {
      {"wrong checksum", [&] { publish(DccKind::Maya, "2.0.0", kBundleV2, {{"sha256", zero_sum}}); }, "internal",
       "checksum mismatch: expected " + zero_sum + ", got ", true},
      {"truncated", [&] { publish(DccKind::Maya, "2.0.0", kBundleV2, {{"mode", "truncated"}}); },
       "dcc.download-failed", "read body: ", true},
      {"announced over the cap", [&] { publish(DccKind::Maya, "2.0.0", kBundleV2, {{"mode", "over-cap"}}); },
       "dcc.download-failed", "plugin payload 209715201 bytes exceeds the 209715200-byte cap"},
      {"no length, over the cap", [&] { publish_size(DccKind::Maya, "2.0.0", kBundleCap + 1, "no-length"); },
       "dcc.download-failed", "plugin payload exceeds the size cap"},
      {"redirected to http", [&] { publish(DccKind::Maya, "2.0.0", kBundleV2, {{"mode", "redirect-http"}}); },
       "dcc.download-failed", "GET " + bundle_url + ": ", true},
      {"missing, with a signed query",
       [&] {
         publish(DccKind::Maya, "2.0.0", kBundleV2, {{"mode", "404"}});
         // The registry answer is replaced so that its URL carries a query. The expected message
         // repeats the URL without that query, because a signature in it must not reach an error
         // the user sees.
         registry_answers(DccKind::Maya,
                          {{"latest_version", "2.0.0"}, {"sha256", zero_sum}, {"url", bundle_url + "?sig=secret"}});
       },
       "dcc.download-failed", "GET " + bundle_url + ": HTTP status 404 Not Found for " + bundle_url},
      {"http URL", [&] { registry_answers(DccKind::Maya, {{"latest_version", "2.0.0"}, {"sha256", zero_sum},
                                                          {"url", "http://127.0.0.1:1/b.zip"}}); },
       "dcc.download-failed", "plugin URL must be https: http://127.0.0.1:1/b.zip"},
      {"HTTPS in capitals", [&] { registry_answers(DccKind::Maya, {{"latest_version", "2.0.0"}, {"sha256", zero_sum},
                                                                   {"url", "HTTPS://127.0.0.1:1/b.zip"}}); },
       "dcc.download-failed", "plugin URL must be https: HTTPS://127.0.0.1:1/b.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto answer = install("maya", "2025");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, c.code);
    if (c.prefix) {
      EXPECT_TRUE(answer.error().message.starts_with(c.message)) << answer.error().message;
    } else {
      EXPECT_EQ(answer.error().message, c.message);
    }
    EXPECT_EQ(answer.error().message.find("secret"), std::string::npos);
    // The listing holds file contents as well as names, so a file rewritten in place would be
    // noticed too.
    EXPECT_EQ(listing(dir), before);
    EXPECT_EQ(hidden_siblings(dir), std::set<std::string>{});
    EXPECT_TRUE(fs::is_empty(downloads()));
  }
  // The checksum refusal is the row's error too; nothing was unpacked.
  publish(DccKind::Maya, "2.0.0", kBundleV2, {{"sha256", zero_sum}});
  // The last case of the loop was refused for its URL, so the checksum failure is repeated to make
  // the row read below belong to it.
  ASSERT_FALSE(install("maya", "2025"));
  const auto row = ledger_row(dir);
  EXPECT_EQ(row->state, "failed");
  EXPECT_TRUE(row->last_error.value_or("").starts_with("checksum mismatch")) << row->last_error.value_or("");
  EXPECT_EQ(row->staging_path, std::nullopt);
}

TEST_F(PluginInstallTest, RegistryAnswersAndArgumentChecks) {
  // Nothing published (the default seed's empty Blender entry), and a release without its checksum.
  EXPECT_EQ(install("blender", "4.2").error(),
            CmdError::make("dcc.not-published", "no plugin has been published for Blender yet — nothing to install")
                .with_params({{"app", "Blender"}}));
  // An answer with a version and a URL but no sha256 is refused at the registry stage, before any
  // download, since there would be nothing to compare the bytes with.
  registry_answers(DccKind::Cinema4d, {{"latest_version", "1.0.0"}, {"url", farm_.tls_base() + "/x.zip"}});
  EXPECT_EQ(install("cinema4d", "2024").error(),
            CmdError::make("dcc.download-failed", "no checksum for the plug-in bundle")
                .with_params({{"app", "Cinema 4D"}, {"stage", "registry"}}));
  // The read-back's view of the same answer stays "nothing published".
  EXPECT_EQ(block_on(runtime_.executor(), ctx_->api.fetch_plugin_latest("c4d")).value(), std::nullopt);
  farm_.fail("GET", "/plugin/latest-version/houdini", 500);
  *clock_ += std::chrono::seconds(600);
  // A failed look-up has the same code and the same `stage` as a missing checksum, so only the
  // message tells the two apart.
  auto unreachable = install("houdini", "20.5");
  EXPECT_EQ(unreachable.error().code, "dcc.download-failed");
  EXPECT_EQ(unreachable.error().message,
            "could not reach the plugin registry: plugin registry returned HTTP 500 Internal Server Error for houdini");
  EXPECT_EQ(unreachable.error().params, (json{{"app", "Houdini"}, {"stage", "registry"}}));

  // Install reports this as "dcc.target", while uninstall gives the same message under
  // "dcc.target-unresolved", so callers that match on codes must handle both.
  EXPECT_EQ(install("3dsmax", "2025").error(), CmdError::make("dcc.target", "3ds Max is Windows-only"));
  // Tokens are case-sensitive: "maya" is accepted throughout these tests, while "Maya" is unknown.
  EXPECT_EQ(install("Maya", "R26").error().code, "dcc.unknown");
  EXPECT_EQ(repair("maya", "20 25").error().code, "dcc.target-unresolved");
  // This has to run before the first real bundle is published below. An empty log at this point
  // shows that every refusal above came before a download.
  EXPECT_TRUE(farm_.control("plugin-bundle/requests").empty()) << "nothing was downloaded";

  // Outside the farm's window: refused after the download unless confirmed; a reinstall never confirms, a repair
  // never asks.
  publish(DccKind::Maya, "1.0.0", kBundleV1);
  const std::string refusal = "version 2019 is not on the farm support matrix — explicit confirmation required";
  EXPECT_EQ(install("maya", "2019").error(), CmdError::make("dcc.needs-confirm", refusal));
  EXPECT_EQ(reinstall("maya", "2019").error(), CmdError::make("dcc.needs-confirm", refusal));
  // The support check runs before the ledger is touched, so a refused version leaves no row, even
  // though its bundle has already been fetched.
  EXPECT_FALSE(ledger_row(target(DccKind::Maya, "2019").dir)) << "no ledger row for a refused install";
  // The third argument is the explicit confirmation. It lets the same version through that was
  // refused just above.
  EXPECT_EQ(install("maya", "2019", true), json("installed"));
  fs::remove_all(target(DccKind::Maya, "2019").dir);
  EXPECT_EQ(repair("maya", "2019"), json("missing"));
}

TEST_F(PluginInstallTest, WhileTheDccRunsTheInstallWaitsStaged) {
  publish(DccKind::Maya, "1.0.0", kBundleV1);
  ASSERT_EQ(install("maya", "2025"), json("installed"));
  const PluginTarget t = target(DccKind::Maya, "2025", "1.1.0");
  const Files before = listing(t.dir);
  // The pointer file is removed so that finding it again later shows the deferred install wrote
  // it. Otherwise the file from the first install could satisfy that check.
  fs::remove(t.pointer_files.at(0).path);

  publish(DccKind::Maya, "1.1.0", kBundleV2);
  processes_->set({"bash", "maya.bin"});
  ASSERT_EQ(install("maya", "2025"), json("deferred"));
  EXPECT_EQ(listing(t.dir), before) << "the running DCC keeps its folder";
  const fs::path staging = hidden_sibling(t.dir, ".staging");
  Files staged = listing(staging);
  EXPECT_EQ(json::parse(staged[std::string(kPluginMarkerFile)])["plugin_version"], "1.1.0");
  // The install adds the marker to the staging folder and the bundle does not contain it, so it is
  // taken out before comparing with the bundle's own files.
  staged.erase(std::string(kPluginMarkerFile));
  EXPECT_EQ(staged, as_listed(kBundleV2));
  // The comparison is on exact text. `json` keeps its keys sorted, so "staging" comes before
  // "target" whatever order they are written in here.
  EXPECT_EQ(read_file(hidden_sibling(t.dir, ".deferred_install")),
            json({{"staging", staging.string()}, {"target", t.dir.string()}}).dump());
  EXPECT_EQ(read_file(t.pointer_files.at(0).path), t.pointer_files.at(0).contents);
  const auto row = ledger_row(t.dir);
  EXPECT_EQ(row->state, "deferred");
  // The deferred row must keep its staging path, since that is where the finished files wait. A
  // row that failed on a checksum has none.
  EXPECT_EQ(row->staging_path, staging.string());
  EXPECT_EQ(repair("maya", "2025"), json("outdated")) << "a deferred repair answers what it found";
  EXPECT_EQ(reinstall("maya", "2025"), json("deferred"));

  // Once the DCC has quit, the next install swaps in and drops the waiting marker.
  processes_->set({"bash"});
  ASSERT_EQ(install("maya", "2025"), json("installed"));
  expect_installed(t.dir, kBundleV2, "1.1.0");
  EXPECT_EQ(hidden_siblings(t.dir), std::set<std::string>{});
  // Read the list as five runs: the first install, three deferred ones (install, repair,
  // reinstall), and the final swap. "swapping" appears only in the last run because the first
  // install had no old folder to move out of the way.
  EXPECT_EQ(files_->states, (std::vector<std::string>{"planned", "downloaded", "staged", "swapped", "installed",
                                                      "planned", "downloaded", "staged", "deferred", "planned",
                                                      "downloaded", "staged", "deferred", "planned", "downloaded",
                                                      "staged", "deferred", "planned", "downloaded", "staged",
                                                      "swapping", "swapped", "installed"}));
}

// The arguments follow the field order of `UninstallReport`, which is filled by position, so
// reordering that struct would silently change the expected reports. The casts are needed because
// braces do not allow an int variable to narrow to an unsigned type.
nlohmann::ordered_json report(bool dir, int pointers, bool staged, bool marker, int backups, int rows, int unmanaged) {
  return uninstall_report_json(UninstallReport{dir, static_cast<std::uint64_t>(pointers), staged, marker,
                                               static_cast<std::uint64_t>(backups), static_cast<std::uint64_t>(rows),
                                               static_cast<std::uint64_t>(unmanaged)});
}

TEST_F(PluginInstallTest, UninstallRemovesWhatTheInstallsLeftAndStopsManaging) {
  // This recorded installation is what uninstall stops managing, and it accounts for the final 1
  // in the reports below.
  state::DccInstallation row;
  row.dcc = "maya";
  row.version = "2025";
  row.install_path = "/usr/autodesk/maya2025";
  row.os = "linux";
  row.source_tier = "bundle";
  ASSERT_TRUE(block_on(runtime_.executor(), ctx_->dcc->upsert_installation(row, 1, false)));
  publish(DccKind::Maya, "1.0.0", kBundleV1);
  ASSERT_EQ(install("maya", "2025"), json("installed"));
  publish(DccKind::Maya, "1.1.0", kBundleV2);
  ASSERT_EQ(install("maya", "2025"), json("installed"));
  const PluginTarget t = target(DccKind::Maya, "2025", "1.1.0");
  // A backup the ledger names, left by a crash.
  const fs::path backup = backup_path_for(t.dir, std::nullopt);
  // The successful update has already deleted its backup while the ledger still names the path, so
  // the folder is created again for uninstall to find and count.
  fs::create_directories(backup);

  processes_->set({"maya"});
  // Install waits in staging while the DCC runs, but uninstall refuses outright and must do so
  // before it removes anything.
  const auto refused = uninstall("maya", "2025");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CmdError::make("dcc.running", "Maya is running — close it, then uninstall")
                                 .with_params({{"app", "Maya"}}));
  EXPECT_TRUE(fs::exists(t.dir));
  EXPECT_TRUE(fs::exists(backup));
  processes_->set({});

  // A pointer that cannot go ends it: the folder and the ledger stay.
  files_->fail_remove = [&](const fs::path& p) { return p == t.pointer_files.at(0).path; };
  const auto failed = uninstall("maya", "2025");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "internal");
  EXPECT_TRUE(failed.error().message.starts_with("remove pointer " + t.pointer_files.at(0).path.string()));
  // The folder surviving a failed pointer removal shows that pointers go first. The ledger also
  // still says "installed", so a later uninstall can start over with everything on record.
  EXPECT_TRUE(fs::exists(t.dir));
  EXPECT_EQ(ledger_row(t.dir)->state, "installed");
  // The hook stays in force until it is replaced, so it has to be reset or the next uninstall
  // would fail in the same way.
  files_->fail_remove = [](const fs::path&) { return false; };

  // In order: the folder went, one pointer file went, there was no staging folder and no waiting
  // marker, then one backup, one ledger row and one installation no longer managed.
  EXPECT_EQ(uninstall("maya", "2025"), report(true, 1, false, false, 1, 1, 1));
  EXPECT_FALSE(fs::exists(t.dir));
  EXPECT_FALSE(fs::exists(t.pointer_files.at(0).path));
  EXPECT_EQ(hidden_siblings(t.dir), std::set<std::string>{});
  const auto after = ledger_row(t.dir);
  EXPECT_EQ(after->state, "uninstalled");
  EXPECT_EQ(after->backup_path, std::nullopt);
  auto rows = block_on(runtime_.executor(), ctx_->dcc->list_installations());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_FALSE(rows->at(0).managed);

  // A staged install waiting for Maya to quit goes with its marker and its pointer file.
  processes_->set({"maya"});
  // The plug-in folder is already gone here, and the install is still deferred: a running process
  // is enough, with or without old files to protect.
  ASSERT_EQ(install("maya", "2025"), json("deferred"));
  processes_->set({});
  EXPECT_EQ(uninstall("maya", "2025"), report(false, 1, true, true, 0, 1, 1));
  EXPECT_EQ(hidden_siblings(t.dir), std::set<std::string>{});

  // Nothing left: nothing counted, the flag still turned off. A marker naming a folder that is no staging sibling
  // leaves that folder alone.
  const fs::path keep = t.dir.parent_path() / "keep-me";
  fs::create_directories(keep);
  // The marker is planted by hand and points at an ordinary folder. Uninstall deletes the marker
  // and counts it, but must not follow it, or a damaged marker could get an unrelated folder
  // deleted.
  std::ofstream(hidden_sibling(t.dir, ".deferred_install")) << deferred_marker_json(keep, t.dir);
  // The last count is 1 again although the previous uninstall had already turned the flag off, so
  // it counts matching installations and not changes.
  EXPECT_EQ(uninstall("maya", "2025"), report(false, 0, false, true, 0, 0, 1));
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_EQ(uninstall("3dsmax", "2025").error(), CmdError::make("dcc.target-unresolved", "3ds Max is Windows-only"));
}

// Without the registry a healthy plug-in is still healthy, and its folder's stale failure records lose their error;
// a missing one needs the registry.
TEST_F(PluginInstallTest, RepairWithoutTheRegistry) {
  publish(DccKind::Maya, "1.0.0", kBundleV1);
  ASSERT_EQ(install("maya", "2025"), json("installed"));
  // The wrong checksum makes this update fail, which leaves 1.0.0 working on disk next to a ledger
  // row that says "failed" and carries an error.
  publish(DccKind::Maya, "1.1.0", kBundleV2, {{"sha256", std::string(64, 'f')}});
  ASSERT_FALSE(install("maya", "2025"));
  const fs::path dir = target(DccKind::Maya, "2025").dir;
  ASSERT_TRUE(ledger_row(dir)->last_error);

  farm_.fail("GET", "/plugin/latest-version/maya", 503, 2);
  *clock_ += std::chrono::seconds(600);
  EXPECT_EQ(repair("maya", "2025"), json("healthy"));
  const auto row = ledger_row(dir);
  // Only the error text is cleared and the state stays "failed", so code reading the ledger cannot
  // assume that a failed row has an error.
  EXPECT_EQ(row->state, "failed");
  EXPECT_EQ(row->last_error, std::nullopt);
  fs::remove_all(dir);
  EXPECT_EQ(repair("maya", "2025").error().code, "dcc.download-failed");
}

TEST(PluginProcesses, ADccRunsWhenAProcessNameHoldsOneOfItsFragments) {
  struct Case {
    std::vector<std::string> names;
    DccKind kind;
    bool running;
  };
  // A name counts when it contains a fragment, so "maya.bin" and "houdinifx" match without being
  // exact names, and one match among unrelated processes is enough.
  const Case cases[] = {{{"Maya"}, DccKind::Maya, true},         {{"bash", "maya.bin"}, DccKind::Maya, true},
                        {{"Cinema 4D"}, DccKind::Cinema4d, true}, {{"houdinifx"}, DccKind::Houdini, true},
                        {{"bash"}, DccKind::Blender, false},      {{}, DccKind::Maya, false}};
  for (const auto& c : cases) {
    FakeProcesses processes;
    processes.set(c.names);
    EXPECT_EQ(any_process_running(processes, dcc_process_names(c.kind)), c.running) << dcc_token(c.kind);
  }
  FakeProcesses anything;
  anything.set({"maya"});
  EXPECT_FALSE(any_process_running(anything, {})) << "no fragments, nothing runs";
}

// Two installs of one folder at once each download their own file and both end with the whole new bundle.
TEST_F(PluginInstallTest, InstallsAtOnceEachUseTheirOwnDownload) {
  publish(DccKind::Houdini, "1.0.0", kBundleV1);
  // The coroutine uses captures stored in the lambda object, so the lambda is kept in a named
  // variable that lives until `block_on` returns. Calling a temporary lambda would leave the
  // coroutine with dangling captures.
  auto both = [&]() -> Task<std::tuple<CmdResult<json>, CmdResult<json>>> {
    using namespace asio::experimental::awaitable_operators;
    auto first = dcc_install_plugin(env(), "houdini", "20.5", false);
    auto second = dcc_install_plugin(env(), "houdini", "20.5", false);
    // Neither install starts until it is awaited. The `&&` runs them side by side and completes
    // when both have finished, whereas awaiting one after the other would not test any overlap.
    co_return co_await (std::move(first) && std::move(second));
  };
  auto [a, b] = block_on(runtime_.executor(), both());
  EXPECT_EQ(a, json("installed"));
  EXPECT_EQ(b, json("installed"));
  expect_installed(target(DccKind::Houdini, "20.5").dir, kBundleV1, "1.0.0");
  EXPECT_TRUE(fs::is_empty(downloads()));
}

TEST(PluginDownload, WritesANewPrivateFileAndRefusesAFolderOthersCanEnter) {
  Runtime runtime(2, 2);
  testing::FakeFarm farm;
  testing::ScratchDir scratch;
  farm.control("plugin-bundle", json{{"dcc", "maya"}, {"latest_version", "1.0.0"}, {"size", 3 << 20}});
  const std::string url = farm.tls_base() + "/files/plugins/maya/1.0.0.zip";
  const DownloadOptions options{.ca_file = testing::test_ca_file().string()};
  // The folder does not exist yet, so the first download has to create it.
  const fs::path folder = scratch.path() / "bundles";
  auto get = [&](fs::path into) {
    return block_on(runtime.executor(), download_plugin_bundle(runtime.blocking_pool(), url, into, "b", options));
  };
  auto first = get(folder);
  auto second = get(folder);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  // Both calls pass the same name "b" and the same folder, so the download itself must make each
  // file name unique.
  EXPECT_NE(first->path, second->path);
  EXPECT_EQ(first->size, std::uint64_t{3} << 20);
  EXPECT_EQ(first->sha256, sha256_of_file(first->path).value()) << "the digest is of the bytes written";
  EXPECT_EQ(first->sha256, second->sha256);
  struct stat st {};
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder others may enter, or a link planted in its place, is not written into.
  const fs::path shared = scratch.path() / "shared";
  fs::create_directories(shared);
  // The mode is set explicitly because the one given by `create_directories` depends on the umask.
  // With 0755 other users can enter, which is what the download must refuse.
  fs::permissions(shared, fs::perms(0755));
  fs::create_directory_symlink(shared, scratch.path() / "planted");
  for (const auto& into : {shared, scratch.path() / "planted"}) {
    auto refused = get(into);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "dcc.download-failed");
    EXPECT_TRUE(refused.error().message.starts_with("write ")) << refused.error().message;
    EXPECT_TRUE(fs::is_empty(shared));
  }
}

// The pipeline on its own, over a local archive, with file operations that fail on cue.
class PipelineFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = block_on(runtime_.executor(), state::DccStore::open(scratch_.path() / "db.sqlite3"));
    ASSERT_TRUE(store) << store.error().chain();
    env_ = InstallEnv{*store, &runtime_.blocking_pool(), files_};
    // Only the folder is set and there are no pointer files, so these tests exercise the folder
    // moves alone.
    target_.dir = scratch_.path() / "home/houdini20.5/vlx_plugin";
    write_bundle(v1_, kBundleV1);
    write_bundle(v2_, kBundleV2);
  }

  // The value inside the result is true when the install was deferred and false when it went into
  // place, hence the tests' `updated && !*updated`. A bare `ASSERT_TRUE(install(...))` checks only
  // that there was no error.
  Result<bool> install(const fs::path& archive, const std::string& version) {
    BundleInstall in{.kind = DccKind::Houdini, .dcc_version = "20.5", .plugin_version = version, .archive = archive,
                     .target = target_};
    return block_on(runtime_.executor(), install_plugin_bundle(env_, std::move(in)));
  }
  // The path depends only on the target folder, so a test can plant a stale backup exactly where
  // the next install will look.
  [[nodiscard]] fs::path backup() const { return backup_path_for(target_.dir, std::nullopt); }
  void expect_v2() const {
    Files found = listing(target_.dir);
    found.erase(std::string(kPluginMarkerFile));
    EXPECT_EQ(found, as_listed(kBundleV2));
  }

  // Members are built in this order. The archive paths below are made from `scratch_`, so it must
  // stay ahead of them.
  testing::ScratchDir scratch_;
  Runtime runtime_{2, 2};
  std::shared_ptr<FlakyFileOps> files_ = std::make_shared<FlakyFileOps>();
  InstallEnv env_;
  PluginTarget target_;
  fs::path v1_ = scratch_.path() / "v1.zip";
  fs::path v2_ = scratch_.path() / "v2.zip";
};

// A backup whose deletion stops half-way must not stay under the backup's name, where recovery would take it for
// the old plug-in and move it over the new one.
TEST_F(PipelineFaultTest, AFailedBackupDeletionLeavesNoHalfBackup) {
  ASSERT_TRUE(install(v1_, "1.0.0"));
  files_->fail_remove = [](const fs::path&) { return true; };
  // Every removal fails during this update, yet it must still succeed: the new files are already
  // in place, and leftovers are no reason to report an error.
  const auto updated = install(v2_, "2.0.0");
  ASSERT_TRUE(updated && !*updated) << (updated ? "deferred" : updated.error().chain());
  EXPECT_EQ(listing(target_.dir).at("__init__.py"), "print('v2')\n");
  EXPECT_FALSE(fs::exists(backup()));
  files_->fail_remove = [](const fs::path&) { return false; };
  ASSERT_TRUE(install(v2_, "2.0.0"));
  EXPECT_EQ(hidden_siblings(target_.dir), std::set<std::string>{}) << "the next install sweeps the trash";
}

// A backup left by an earlier attempt, whose removal fails, is never rolled over the working plug-in.
TEST_F(PipelineFaultTest, AStaleBackupIsNeverRolledOverThePlugin) {
  ASSERT_TRUE(install(v1_, "1.0.0"));
  fs::create_directories(backup() / "lib");
  std::ofstream(backup() / "__init__.py") << "stale";
  std::ofstream(backup() / "lib/half.py") << "half";
  // Only removals under the backup name fail, so the install has to rename the stale folder out of
  // the way before it can make its own backup.
  files_->fail_remove = [](const fs::path& p) { return named(p, ".backup"); };
  const auto updated = install(v2_, "2.0.0");
  EXPECT_TRUE(updated && !*updated) << (updated ? "deferred" : updated.error().chain());
  expect_v2();
  EXPECT_FALSE(fs::exists(backup()));

  // The stale backup cannot even be moved aside: the install fails before anything moves.
  ASSERT_TRUE(install(v1_, "1.0.0"));
  fs::create_directories(backup());
  std::ofstream(backup() / "__init__.py") << "stale";
  // The removal hook from above is still active, so the stale backup can now be neither deleted
  // nor renamed. Going on would leave no free name for the new backup.
  files_->fail_rename = [](const fs::path& from, const fs::path&) { return named(from, ".backup"); };
  auto failed = install(v2_, "2.0.0");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().chain().starts_with("move aside the old backup")) << failed.error().chain();
  EXPECT_EQ(listing(target_.dir).at("__init__.py"), "print('v1')\n");
  EXPECT_EQ(read_file(backup() / "__init__.py"), "stale");
  EXPECT_FALSE(fs::exists(hidden_sibling(target_.dir, ".staging")));
  EXPECT_EQ(files_->states.back(), "failed");
}

// When putting the new folder in place fails, the old one comes back from the backup this attempt made.
TEST_F(PipelineFaultTest, AFailedSwapPutsTheOldFolderBack) {
  ASSERT_TRUE(install(v1_, "1.0.0"));
  // Only renames that start from the staging folder fail. Moving the old folder to its backup and
  // back again still works, so this reaches the rollback itself.
  files_->fail_rename = [](const fs::path& from, const fs::path&) { return named(from, ".staging"); };
  auto failed = install(v2_, "2.0.0");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().chain().starts_with("swap ")) << failed.error().chain();
  EXPECT_EQ(listing(target_.dir).at("__init__.py"), "print('v1')\n");
  // The rollback must also clear the staging folder, and the backup is gone because it was moved
  // back into place.
  EXPECT_EQ(hidden_siblings(target_.dir), std::set<std::string>{});
}

}  // namespace
}  // namespace vlx::dcc
