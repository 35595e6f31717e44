// The installation read-back against the real database file, the service double's plug-in registry and a process
// list read from a folder: what each row shows, what is asked once per call, and the answer's order.
#include "dcc/detect/readback.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "../../lib/log_capture.hpp"
#include "detect_fixture.hpp"

namespace vlx::dcc::test {
namespace {

// Feeds hand-built stored rows through read_back_installations and checks the views that come
// back, along with how often each outside source was asked. The fixture supplies the database, the
// farm double with its call log, and a countable process list. A test first sets up the farm, the
// ledger or the processes, then reads back once and looks up views by install path. Probes are
// passed in as lambdas where a test needs to control what the plug-in folder shows.
state::DccInstallation row(std::string dcc, std::string version, std::string path) {
  state::DccInstallation r;
  r.dcc = std::move(dcc);
  // Copied here because the next line moves the argument away; in the opposite order this field
  // would be filled from a moved-from string.
  r.version = version;
  r.raw_version = std::move(version);
  r.install_path = std::move(path);
  r.os = "linux";
  r.source_tier = "filesystem";
  r.is_supported = true;
  return r;
}

// Flattens each view to "dcc version path" in answer order, so one comparison covers both the
// content and the sorting.
std::vector<std::string> keys(const std::vector<state::InstallationView>& views) {
  std::vector<std::string> out;
  for (const auto& v : views) out.push_back(v.installation.dcc + " " + v.installation.version + " " + v.installation.install_path);
  return out;
}

// The reference points into the caller's vector, so that vector must outlive it. A missing path
// throws, which fails the test with the path in the message.
const state::InstallationView& find(const std::vector<state::InstallationView>& views, const std::string& path) {
  for (const auto& v : views) {
    if (v.installation.install_path == path) return v;
  }
  throw std::runtime_error("no view for " + path);
}

class ReadBackTest : public DetectFixture {
 protected:
  // Leaves the probe and the counters at their defaults; tests that need either call the function
  // directly.
  CmdResult<std::vector<state::InstallationView>> read_back(std::vector<state::DccInstallation> rows) {
    return run(read_back_installations(*ctx_, std::move(rows)));
  }
  std::vector<state::InstallationView> read_back_ok(std::vector<state::DccInstallation> rows) {
    auto views = read_back(std::move(rows));
    // EXPECT is used because ASSERT cannot return from a function that yields a value. The error
    // text is only evaluated on failure, when the result does hold an error, and the caller then
    // gets an empty list.
    EXPECT_TRUE(views) << views.error().display();
    return views ? std::move(*views) : std::vector<state::InstallationView>{};
  }
  // Takes the registry key and not the token, so Cinema 4D is counted under "c4d".
  int registry_calls(const std::string& key) { return farm_.calls("GET", "/plugin/latest-version/" + key); }
};

TEST_F(ReadBackTest, NoRowsListsNothingAsksNothingAndStillNeedsTheDeferredRows) {
  EXPECT_TRUE(read_back_ok({}).empty());
  EXPECT_EQ(processes_->listings(), 0);
  EXPECT_TRUE(farm_.all_calls().empty()) << farm_.all_calls().dump();

  // With the ledger table gone the query for deferred rows must fail. That this surfaces for an
  // empty row list shows the query runs before any shortcut for having no rows.
  exec_sql("DROP TABLE plugin_install_ledger");
  auto failed = read_back({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "internal");
  EXPECT_NE(failed.error().message.find("pending deferred"), std::string::npos) << failed.error().message;
}

// Versions compare by number, part by part, with missing parts as zero. So 2024 and 2024.0 tie and
// the path decides, /y before /z, while 2024.1 stays ahead of 2024.10.
TEST_F(ReadBackTest, OrdersByDccThenNumericVersionThenPath) {
  const auto views = read_back_ok({row("maya", "2025", "/a"), row("maya", "2024.1", "/b"), row("blender", "4.2", "/c"),
                                   row("maya", "2024", "/z"), row("maya", "2024.0", "/y"), row("maya", "2024.10", "/x")});
  EXPECT_EQ(keys(views), (std::vector<std::string>{"blender 4.2 /c", "maya 2024.0 /y", "maya 2024 /z", "maya 2024.1 /b",
                                                    "maya 2024.10 /x", "maya 2025 /a"}));
}

// One registry call per key whatever the rows' flags (Cinema 4D under "c4d"); a key that fails marks its own rows
// alone; a dcc that names no kind is listed as unsupported and asks for nothing.
TEST_F(ReadBackTest, AsksTheRegistryOncePerKeyAndAFailedKeyMarksOnlyItsRows) {
  // Three outcomes are set up at once: blender has a release, maya answers 503, and c4d is
  // reachable but has nothing published.
  farm_.control("plugins", json{{"blender", {{"latest_version", "1.4.0"}, {"sha256", "ab"}, {"url", "{base}/b.zip"}}}});
  farm_.fail("GET", "/plugin/latest-version/maya", 503);
  testing::LogCapture logs("warn");
  auto unsupported = row("maya", "2019", "/m19");
  // The flag changes the state shown for this row, not whether it is probed or its key asked for.
  unsupported.is_supported = false;
  auto unmanaged = row("cinema4d", "2024", "/c24");
  unmanaged.managed = false;
  // This dcc names no kind, so it has no registry key and cannot be probed, yet its row and stored
  // renderers must still be listed.
  auto nuke = row("nuke", "15.1", "/nuke");
  nuke.managed = false;
  nuke.renderers_json = R"([{"name":"scanline","version":null}])";
  ReadBackCounts counts;
  auto views = run(read_back_installations(
      *ctx_,
      {row("cinema4d", "2025", "/c25"), unmanaged, row("maya", "2025", "/m25"), unsupported, row("blender", "4.2", "/b"),
       nuke},
      [](DccKind, std::string_view, std::string_view, std::string_view, const std::vector<state::PluginInstallLedgerRow>&) {
        // A reason without a target stands for a probe that found no plug-in folder; the reason
        // has to reappear as last_error.
        PluginProbe probe;
        probe.reason = "no folder here";
        return probe;
      },
      &counts));
  ASSERT_TRUE(views) << views.error().display();

  EXPECT_EQ(registry_calls("c4d"), 1);
  EXPECT_EQ(registry_calls("cinema4d"), 0);
  EXPECT_EQ(registry_calls("maya"), 1);
  EXPECT_EQ(registry_calls("blender"), 1);
  EXPECT_EQ(registry_calls("nuke"), 0);
  // Six rows fold into three keys: two for c4d, two for maya, one for blender, and nuke has none.
  EXPECT_EQ(counts.registry_calls, 3u);
  EXPECT_EQ(counts.probes, 5u) << "every row of a known kind is probed, unsupported and unmanaged ones too";
  EXPECT_EQ(processes_->listings(), 1);

  // Both Maya rows depend on the one failed call, so both carry the mark, including the
  // unsupported one.
  for (const char* path : {"/m25", "/m19"}) {
    const auto& maya = find(*views, path);
    EXPECT_TRUE(maya.plugin.registry_unreachable) << path;
    EXPECT_FALSE(maya.plugin.latest_version) << path;
  }
  const auto& blender = find(*views, "/b");
  EXPECT_FALSE(blender.plugin.registry_unreachable);
  EXPECT_EQ(blender.plugin.latest_version, "1.4.0");
  EXPECT_EQ(blender.plugin.last_error, "no folder here");
  EXPECT_EQ(blender.plugin.state, state::PluginStatus::NotInstalled);
  EXPECT_FALSE(find(*views, "/c25").plugin.registry_unreachable);
  EXPECT_FALSE(find(*views, "/c25").plugin.latest_version) << "the seed publishes nothing for c4d";
  // The probe found no target here either, so this result shows that an unsupported version is
  // decided before a missing target.
  EXPECT_EQ(find(*views, "/m19").plugin.state, state::PluginStatus::Unsupported);
  EXPECT_EQ(find(*views, "/c24").plugin.state, state::PluginStatus::NotInstalled) << "no target decides first";
  EXPECT_FALSE(find(*views, "/c24").plugin.managed);

  const auto& unknown = find(*views, "/nuke");
  // Converting to ordered_json keeps the order in which the fields are written, which lets the
  // dump below be compared as one text.
  const nlohmann::ordered_json shown = unknown;
  EXPECT_EQ(shown.at("plugin").dump(),
            R"({"state":"unsupported","installable":false,"installed_version":null,"latest_version":null,)"
            R"("last_error":null,"managed":false,"plugin_dir":null,"shared_install":false,"registry_unreachable":false})");
  EXPECT_EQ(shown.at("detail").at("renderers").dump(), R"([{"name":"scanline","version":null}])");
  EXPECT_FALSE(unknown.dcc_running);

  // Only the registry warnings are collected, since other warnings may be logged too. One is
  // expected although two rows share the failed key.
  std::vector<std::string> unreachable;
  for (const auto& text : logs.warnings()) {
    if (text.starts_with("plugin registry unreachable")) unreachable.push_back(text);
  }
  ASSERT_EQ(unreachable.size(), 1u);
  // The start of the line is fixed up to "error="; the text after it comes from the failure and is
  // checked separately for the HTTP status.
  EXPECT_TRUE(unreachable[0].starts_with(
      "plugin registry unreachable \u2014 state read-back proceeds without latest_version software=maya error="))
      << unreachable[0];
  EXPECT_NE(unreachable[0].find("plugin registry returned HTTP 503"), std::string::npos) << unreachable[0];
}

TEST_F(ReadBackTest, ReadsRenderersOnlyFromAnArrayOfRendererRecords) {
  struct Case {
    const char* json;
    std::size_t renderers;
  };
  // The text must be an array of records with a text or null version. A missing version is
  // accepted, as "vray" shows, but a numeric one makes the list empty, and so do broken JSON and a
  // bare object.
  const Case cases[] = {
      {"[]", 0},
      {"not json", 0},
      {R"([{"name":"redshift","version":null}])", 1},
      {R"([{"name":"arnold","version":"5.4.5"},{"name":"vray"}])", 2},
      {R"([{"name":"arnold","version":5}])", 0},
      {R"({"name":"arnold"})", 0},
  };
  for (const auto& c : cases) {
    auto r = row("maya", "2025", "/m");
    r.renderers_json = c.json;
    const auto views = read_back_ok({r});
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].detail.renderers.size(), c.renderers) << c.json;
    EXPECT_EQ(views[0].installation.renderers_json, c.json) << "the stored text is shown unchanged";
  }
}

// Needs the process list of the scan (running_dccs).
TEST_F(ReadBackTest, OneListingMarksEveryRowOfARunningDcc) {
  // The process name "Cinema 4D" differs from the token "cinema4d", so this row is only marked if
  // names are matched through the kind's own process names. "bash" must mark nothing.
  add_process(100, "maya");
  add_process(101, "Cinema 4D");
  add_process(102, "bash");
  const auto views = read_back_ok({row("maya", "2025", "/m25"), row("maya", "2022", "/m22"), row("blender", "4.2", "/b"),
                                   row("cinema4d", "2025", "/c"), row("houdini", "20.5", "/h")});
  // Five rows of four kinds still cost a single listing.
  EXPECT_EQ(processes_->listings(), 1);
  for (const auto& view : views) {
    const bool running = view.installation.dcc == "maya" || view.installation.dcc == "cinema4d";
    EXPECT_EQ(view.dcc_running, running) << view.installation.install_path;
  }
}

// The plug-in folder's last failed install, asked once per folder: rows that share a folder share the answer.
TEST_F(ReadBackTest, TheFolderLedgerIsAskedOncePerFolderAndOnlyAFailedNewestRowCounts) {
  const fs::path plugins = dir_.path() / "plugins";
  const auto folder = [&](std::string_view name) { return (plugins / std::string(name)).string(); };
  // maya (both versions) share one folder; blender's has no ledger; houdini's newest row is installed over an
  // older failure; cinema4d's newest failed without an error text.
  auto& dcc = *ctx_->dcc;
  // Creates a ledger row and marks it failed at the same time stamp. The lambda returns void so
  // that ASSERT compiles, but a failed ASSERT leaves only the lambda and the test goes on.
  const auto failed = [&](std::string target, std::string version, std::string error, std::int64_t at) {
    auto id = run(dcc.ledger_create("x", std::move(version), "1.0.0", std::move(target), at));
    ASSERT_TRUE(id);
    ASSERT_TRUE(run(dcc.ledger_mark_failed(*id, std::move(error), at)));
  };
  failed(folder("maya"), "2025", "bundle checksum mismatch", 100);
  failed(folder("houdini"), "20.0", "older failure", 100);
  // Time 200 makes this the newest houdini row, so the failure recorded at 100 no longer counts.
  auto installed = run(dcc.ledger_create("x", "20.5", "1.0.0", folder("houdini"), 200));
  ASSERT_TRUE(installed);
  ASSERT_TRUE(run(dcc.ledger_mark_installed(*installed, "{}", 200)));
  failed(folder("cinema4d"), "2025", "gone", 100);
  // Clearing follows the failure on the same folder, so cinema4d has a ledger history but no error
  // left to show.
  ASSERT_TRUE(run(dcc.clear_failed(folder("cinema4d"))));

  ReadBackCounts counts;
  PluginProber probe = [&](DccKind kind, std::string_view, std::string_view platform, std::string_view,
                           const std::vector<state::PluginInstallLedgerRow>&) {
    EXPECT_EQ(platform, "linux");
    PluginProbe found;
    // The target depends on the kind alone, which puts both Maya versions in one folder. It must
    // give the same text as folder(), because the ledger is looked up by that path.
    found.target = plugins / std::string(dcc_token(kind));
    found.installed_version = "2.3.0";
    found.folder_check = 0;
    found.shared_install = kind == DccKind::Maya;
    return found;
  };
  auto views = run(read_back_installations(*ctx_,
                                           {row("maya", "2025", "/m25"), row("maya", "2024", "/m24"),
                                            row("blender", "4.2", "/b"), row("houdini", "20.5", "/h"),
                                            row("cinema4d", "2025", "/c")},
                                           probe, &counts));
  ASSERT_TRUE(views) << views.error().display();
  // Five rows resolve to four folders; a count of five would mean the shared Maya folder was asked
  // twice.
  EXPECT_EQ(counts.ledger_queries, 4u);

  for (const char* path : {"/m25", "/m24"}) {
    const auto& maya = find(*views, path);
    EXPECT_EQ(maya.plugin.last_error, "bundle checksum mismatch") << path;
    // Every probe reports version 2.3.0 as installed, yet the failed newest install turns Maya to
    // NeedsRepair while the other kinds stay UpToDate.
    EXPECT_EQ(maya.plugin.state, state::PluginStatus::NeedsRepair) << path;
    EXPECT_EQ(maya.plugin.plugin_dir, folder("maya"));
    EXPECT_TRUE(maya.plugin.installable);
    EXPECT_TRUE(maya.plugin.shared_install);
    EXPECT_EQ(maya.plugin.installed_version, "2.3.0");
  }
  for (const char* path : {"/b", "/h", "/c"}) {
    const auto& view = find(*views, path);
    EXPECT_FALSE(view.plugin.last_error) << path;
    EXPECT_EQ(view.plugin.state, state::PluginStatus::UpToDate) << path;
    EXPECT_FALSE(view.plugin.shared_install) << path;
  }
}

TEST_F(ReadBackTest, AProbeThatDiesCountsAsNoTarget) {
  // The probe's exception must not escape or fail the whole read-back. The lambda spells out its
  // return type because a body that only throws would be deduced as void, and the null counters
  // show that counting is optional.
  auto views = run(read_back_installations(
      *ctx_, {row("houdini", "20.5", "/h")},
      [](DccKind, std::string_view, std::string_view, std::string_view,
         const std::vector<state::PluginInstallLedgerRow>&) -> PluginProbe { throw std::runtime_error("boom"); },
      nullptr));
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 1u);
  // The row shows a fixed text, so the exception's own "boom" does not reach the view.
  EXPECT_EQ((*views)[0].plugin.last_error, "plugin dir probe panicked");
  EXPECT_FALSE((*views)[0].plugin.installable);
  EXPECT_EQ((*views)[0].plugin.state, state::PluginStatus::NotInstalled);
}

}  // namespace
}  // namespace vlx::dcc::test
