// Deferred installs and crash recovery on real folders and a real ledger: installs staged while the DCC ran are
// swapped in once it has quit, retried once and given up after; markers nobody will apply are swept; interrupted
// installs are rolled back from their backups. Installs are made by the pipeline itself, with the DCC "running".
#include <SQLiteCpp/Database.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "../../api/fakefarm.hpp"
#include "../../lib/log_capture.hpp"
#include "dcc/install/deferred.hpp"
#include "dcc/install/pipeline.hpp"
#include "dcc/install/recovery.hpp"
#include "install_fixture.hpp"
#include "runtime.hpp"

namespace vlx::dcc {
namespace {

using namespace test;

// These two versions tell the bundles apart in the ledger. The second is also the "2.0.0" that the
// expected failure texts and the crafted recovery rows spell out, so changing it here means
// changing those literals too.
constexpr std::string_view kHoudiniV1 = "1.0.0";
constexpr std::string_view kHoudiniV2 = "2.0.0";

// Each test gets its own scratch folder, ledger file and runtime. File operations and the process
// list go through doubles that the tests alter between passes, while the folders, archives and
// database are real.
class DeferredInstallTest : public ::testing::Test {
 protected:
  // Opens the ledger before any install can use it and writes both archives. The plug-in folder is
  // only named here; the first install puts it there.
  void SetUp() override {
    auto store = block_on(runtime_.executor(), state::DccStore::open(db_path_));
    ASSERT_TRUE(store) << store.error().chain();
    store_ = *store;
    target_.dir = scratch_.path() / "home/houdini20.5/vlx_plugin";
    write_bundle(v1_, kBundleV1);
    write_bundle(v2_, kBundleV2);
  }

  // Built anew for each call but sharing the same store and file double, so a failure set on
  // `files_` reaches passes started later.
  [[nodiscard]] InstallEnv install_env() { return InstallEnv{store_, &runtime_.blocking_pool(), files_}; }
  [[nodiscard]] DeferredEnv env() { return DeferredEnv{install_env(), processes_, scratch_.path() / "home"}; }

  // An install of `archive` as `version`; `running`: Houdini runs, so it waits staged.
  Result<bool> install(const fs::path& archive, std::string_view version, bool running) {
    BundleInstall in{.kind = DccKind::Houdini, .dcc_version = "20.5", .plugin_version = std::string(version),
                     .archive = archive, .target = target_, .dcc_running = running};
    // The bool in the result is true when the install was left staged for later and false when it
    // went straight in.
    return block_on(runtime_.executor(), install_plugin_bundle(install_env(), std::move(in)));
  }
  // v1 installed, v2 staged behind it.
  void v1_installed_v2_deferred() {
    // Checks only that the call succeeded. A failed ASSERT leaves this helper but not the calling
    // test, which then runs on with an incomplete setup.
    ASSERT_TRUE(install(v1_, kHoudiniV1, false));
    const auto deferred = install(v2_, kHoudiniV2, true);
    // The message separates the two ways to fail: "installed" means the call worked but did not
    // defer, otherwise the error chain is shown.
    ASSERT_TRUE(deferred && *deferred) << (deferred ? "installed" : deferred.error().chain());
  }
  // Runs one pass and returns how many installs it swapped in. An error also gives 0, but the
  // EXPECT has then already failed the test, so a caller expecting 0 cannot pass by mistake.
  std::uint64_t apply() {
    auto applied = block_on(runtime_.executor(), apply_deferred_installs(env()));
    EXPECT_TRUE(applied) << applied.error().chain();
    return applied ? *applied : 0;
  }
  // Looks up the newest row by the text of the current `target_.dir`, so changing `target_`
  // changes which row is read. The result has two layers, a failed read and no row; either one
  // fails the test and gives an empty row instead of dereferencing nothing.
  [[nodiscard]] state::PluginInstallLedgerRow row() {
    auto found = block_on(runtime_.executor(), store_->latest_for_target(path_text(target_.dir)));
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : state::PluginInstallLedgerRow{};
  }
  // Edits the ledger through a second connection, behind the store's back. Without the create
  // flag, a wrong path throws instead of making an empty database. The connection closes on
  // return.
  void sql(const std::string& statement) {
    SQLite::Database db(db_path_.string(), SQLite::OPEN_READWRITE);
    db.exec(statement);
  }
  // Drops the marker file from the listing so that the rest can be compared with a bundle's
  // contents. Erasing a name that is absent does nothing, so a folder without a marker works too.
  [[nodiscard]] Files plugin() const {
    Files found = listing(target_.dir);
    found.erase(std::string(kPluginMarkerFile));
    return found;
  }
  // Worked out from `target_.dir` at each call, like marker() below, so both follow a test that
  // switches the target.
  [[nodiscard]] fs::path staging() const { return hidden_sibling(target_.dir, kStagingSuffix); }
  [[nodiscard]] fs::path marker() const { return hidden_sibling(target_.dir, kDeferredSuffix); }

  // Must stay the first member: the database and archive paths below are initialised from it.
  // Members are destroyed in reverse, so the store is released before the runtime and the scratch
  // folder goes last.
  testing::ScratchDir scratch_;
  fs::path db_path_ = scratch_.path() / "db.sqlite3";
  Runtime runtime_{2, 4};
  std::shared_ptr<state::DccStore> store_;
  // Held by its concrete type so that a test can set `fail_rename` after the environments have
  // been handed out; `processes_` is held that way for set().
  std::shared_ptr<FlakyFileOps> files_ = std::make_shared<FlakyFileOps>();
  std::shared_ptr<FakeProcesses> processes_ = std::make_shared<FakeProcesses>();
  PluginTarget target_;
  fs::path v1_ = scratch_.path() / "v1.zip";
  fs::path v2_ = scratch_.path() / "v2.zip";
};

TEST_F(DeferredInstallTest, WaitsWhileTheDccRunsThenSwapsInOnceAndOnlyOnce) {
  v1_installed_v2_deferred();
  // "houdinifx" has to count as Houdini running; "bash" stands for a process that does not matter.
  processes_->set({"bash", "houdinifx"});
  // Taken before the pass, to show afterwards that waiting leaves the staged files exactly as they
  // were.
  const Files staged = listing(staging());
  EXPECT_EQ(apply(), 0u);
  EXPECT_EQ(plugin(), as_listed(kBundleV1)) << "the running DCC keeps its folder";
  EXPECT_EQ(listing(staging()), staged);
  EXPECT_EQ(row().state, "deferred");

  // Two passes at once: one applies it, the other finds the row finished under the lock.
  processes_->set({"bash"});
  using namespace asio::experimental::awaitable_operators;
  // The environments are taken by value so that they live in the coroutine's frame while both
  // passes are suspended. The lambda captures nothing, so its closure need not outlive the call.
  auto both = [](DeferredEnv a, DeferredEnv b) -> Task<std::uint64_t> {
    auto [x, y] = co_await (apply_deferred_installs(std::move(a)) && apply_deferred_installs(std::move(b)));
    // A failed pass adds 100, which keeps errors apart from counts: 1 + 0 = 1 is the wanted
    // result, 2 would be a double swap, and 101 one swap beside one error.
    co_return (x ? *x : 100) + (y ? *y : 100);
  };
  EXPECT_EQ(block_on(runtime_.executor(), both(env(), env())), 1u);
  EXPECT_EQ(plugin(), as_listed(kBundleV2));
  // Staging folder, backup and deferred marker are all gone after a finished swap.
  EXPECT_EQ(hidden_siblings(target_.dir), std::set<std::string>{});
  const auto done = row();
  EXPECT_EQ(done.state, "installed");
  // A row without marker JSON parses as an empty object, whose missing field reads as null, so the
  // comparison fails cleanly instead of throwing.
  EXPECT_EQ(nlohmann::json::parse(done.marker_json.value_or("{}"))["plugin_version"], kHoudiniV2);
  EXPECT_EQ(apply(), 0u);
}

// A deferred row of a token no DCC has is never applied: nobody can tell whether it runs.
TEST_F(DeferredInstallTest, AnUnknownDccTokenKeepsTheRowWaiting) {
  v1_installed_v2_deferred();
  // There is no WHERE, so every row in this test's ledger gets the unknown token, including the
  // deferred one.
  sql("UPDATE plugin_install_ledger SET dcc='lightwave'");
  // Started after the installs, so the exact comparison below sees only warnings from the pass
  // itself.
  testing::LogCapture logs("info");
  EXPECT_EQ(apply(), 0u);
  EXPECT_EQ(row().state, "deferred");
  EXPECT_EQ(plugin(), as_listed(kBundleV1));
  EXPECT_EQ(logs.warnings(), std::vector<std::string>{"deferred swap kept: unknown DCC token, cannot check whether it is "
                                                      "running dcc=lightwave target=" + target_.dir.string()});
}

// When the marker or the staged files are gone, the row is recorded by what is really in the folder.
TEST_F(DeferredInstallTest, NothingLeftToApplyIsRecordedByWhatTheFolderHolds) {
  struct Case {
    const char* name;
    bool payload_live;  // the new version is in place already
    bool drop_staging;  // else the marker is deleted
    const char* state;
    const char* last_error;
  };
  const Case cases[] = {
      {"marker gone, v2 live", true, false, "installed", nullptr},
      {"marker gone, v1 in place", false, false, "failed",
       "deferred install could not be finished: the deferred marker is gone and nothing of version 2.0.0 is "
       "installed \u2014 click Install"},
      {"staging gone, v1 in place", false, true, "failed",
       "deferred install could not be finished: the staged files are gone and nothing of version 2.0.0 is "
       "installed \u2014 click Install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a plug-in folder. Ledger rows from earlier cases remain, which is
    // harmless because row() reads the newest one.
    fs::remove_all(target_.dir);
    v1_installed_v2_deferred();
    if (c.payload_live) {
      fs::remove_all(target_.dir);
      // Imitates a swap that reached the disk but not the ledger: v2 is now the live folder and
      // the staging folder no longer exists.
      fs::rename(staging(), target_.dir);
    }
    fs::remove_all(c.drop_staging ? staging() : marker());
    // The count covers swaps made by this pass, so it is 0 even in the first case, where the row
    // ends as "installed".
    EXPECT_EQ(apply(), 0u) << "nothing was swapped";
    const auto done = row();
    EXPECT_EQ(done.state, c.state);
    EXPECT_EQ(done.last_error.value_or(""), c.last_error ? c.last_error : "");
    EXPECT_EQ(plugin(), as_listed(c.payload_live ? kBundleV2 : kBundleV1));
    EXPECT_FALSE(fs::exists(marker()));
  }
}

// A marker that cannot be read, or that names folders other than the row's, gives the install up: nothing it
// names is moved or deleted, the old plug-in stays.
TEST_F(DeferredInstallTest, AnUnreadableOrForeignMarkerGivesUpWithoutTouchingWhatItNames) {
  // Has the name and shape of a real staging folder but belongs to another plug-in folder, so a
  // check of the name alone would accept it.
  const fs::path elsewhere = scratch_.path() / "home/other/.vlx_plugin.staging";
  const fs::path other_target = scratch_.path() / "home/other/vlx_plugin";
  struct Case {
    const char* name;
    std::string content;
    std::string reason;  // how the give-up message ends
  };
  // The repeated field is assembled as text because a JSON object in memory cannot hold the same
  // key twice. The "another target" case uses the array form, whose order is staging, then target.
  const Case cases[] = {
      {"invalid JSON", "{\"staging\": ", "parse deferred marker: not JSON"},
      {"trailing text", nlohmann::json({{"staging", staging().string()}, {"target", target_.dir.string()}}).dump() + "x",
       "parse deferred marker: not JSON"},
      {"repeated field",
       "{\"staging\":\"" + staging().string() + "\",\"staging\":\"" + staging().string() + "\",\"target\":\"" +
           target_.dir.string() + "\"}",
       "parse deferred marker: duplicate field `staging`"},
      {"another target", nlohmann::json::array({staging().string(), other_target.string()}).dump(),
       "it names the plugin dir " + other_target.string() + ", not " + target_.dir.string()},
      {"another staging", nlohmann::json({{"staging", elsewhere.string()}, {"target", target_.dir.string()}}).dump(),
       "it names the staging dir " + elsewhere.string() + ", not the install's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target_.dir);
    v1_installed_v2_deferred();
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "keep.py") << "keep";
    fs::create_directories(other_target);
    std::ofstream(other_target / "keep.py") << "keep";
    // Replaces the valid marker the pipeline has just written; the row and the staged files stay
    // as they were.
    std::ofstream(marker(), std::ios::trunc) << c.content;

    EXPECT_EQ(apply(), 0u);
    const auto done = row();
    // Given up on the first pass, unlike a failed swap, which gets a second try.
    EXPECT_EQ(done.state, "failed");
    EXPECT_EQ(done.last_error.value_or(""),
              "the deferred marker " + marker().string() + " is unreadable: " + c.reason);
    EXPECT_EQ(plugin(), as_listed(kBundleV1));
    EXPECT_EQ(hidden_siblings(target_.dir), std::set<std::string>{}) << "the staged install and the marker went";
    EXPECT_EQ(read_file(elsewhere / "keep.py"), "keep");
    EXPECT_EQ(read_file(other_target / "keep.py"), "keep");
  }
  // The array form naming the row's own folders is read like the object.
  fs::remove_all(target_.dir);
  v1_installed_v2_deferred();
  std::ofstream(marker(), std::ios::trunc)
      << nlohmann::json::array({staging().string(), target_.dir.string()}).dump();
  EXPECT_EQ(apply(), 1u);
  EXPECT_EQ(plugin(), as_listed(kBundleV2));
}

// Two passes meet the same failure. The first keeps the row deferred and the staged files in place
// for another try; the second marks the row failed and clears the leftovers. The old plug-in is
// back in its folder after both.
TEST_F(DeferredInstallTest, AFailedSwapIsRetriedOnceThenGivenUpWithTheOldPluginBack) {
  v1_installed_v2_deferred();
  // Fails only the rename of the staging folder onto the plug-in folder. Moving the old folder to
  // its backup and back still works, since the source is then not the staging folder. The path is
  // captured by value because the hook outlives this statement.
  files_->fail_rename = [dir = target_.dir](const fs::path& from, const fs::path& to) {
    return named(from, ".staging") && to == dir;
  };
  EXPECT_EQ(apply(), 0u);
  auto first = row();
  EXPECT_EQ(first.state, "deferred");
  EXPECT_TRUE(first.last_error.value_or("").starts_with("deferred swap retry: swap ")) << first.last_error.value_or("");
  EXPECT_EQ(plugin(), as_listed(kBundleV1)) << "the old folder came back from the backup";
  EXPECT_TRUE(fs::exists(staging()));

  // The hook is still set, so this pass fails in the same place.
  EXPECT_EQ(apply(), 0u);
  auto second = row();
  EXPECT_EQ(second.state, "failed");
  EXPECT_TRUE(second.last_error.value_or("").starts_with("finishing the deferred install failed twice: swap "))
      << second.last_error.value_or("");
  EXPECT_TRUE(second.last_error.value_or("").ends_with(" \u2014 click Install or Repair to reinstall"));
  EXPECT_EQ(plugin(), as_listed(kBundleV1));
  EXPECT_EQ(hidden_siblings(target_.dir), std::set<std::string>{});
}

// A swap cut short between its two renames (the old folder already at the backup) is finished, not lost.
TEST_F(DeferredInstallTest, ASwapCutShortBetweenItsRenamesIsFinished) {
  v1_installed_v2_deferred();
  // Leaves the disk as after the first rename: no plug-in folder, v1 at the backup path, v2 still
  // staged with its marker.
  fs::rename(target_.dir, backup_path_for(target_.dir, std::nullopt));
  EXPECT_EQ(apply(), 1u);
  EXPECT_EQ(plugin(), as_listed(kBundleV2));
  EXPECT_EQ(hidden_siblings(target_.dir), std::set<std::string>{});
}

// A marker beside a folder without a deferred row goes; the staging folder it names goes only when it is one of
// the folder's own hidden siblings.
TEST_F(DeferredInstallTest, StaleMarkersAreSweptWithoutTouchingForeignFolders) {
  // Installed with Houdini not running, so the folder has a finished row and no deferred one; any
  // marker beside it is stale.
  ASSERT_TRUE(install(v1_, kHoudiniV1, false));
  const fs::path plain = scratch_.path() / "home/houdini20.5/plain";
  struct Case {
    const char* name;
    fs::path staging;
    bool removed;
  };
  const Case cases[] = {
      {"own staging sibling", staging(), true},
      {"not hidden", plain, false},
      {"the folder itself", target_.dir, false},
      {"an ancestor", target_.dir.parent_path(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.staging);
    // A probe file: whether it survives shows if the sweep removed the folder the marker names.
    // For the last two cases, removing that folder would take the live plug-in with it.
    std::ofstream(c.staging / "x.py") << "x";
    std::ofstream(marker(), std::ios::trunc)
        << nlohmann::json({{"staging", c.staging.string()}, {"target", target_.dir.string()}}).dump();
    EXPECT_EQ(apply(), 0u);
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(fs::exists(c.staging / "x.py"), !c.removed);
    // Clears the probe from folders that were kept, the live plug-in among them. Where the sweep
    // already took it, the removal is a no-op.
    fs::remove(c.staging / "x.py");
  }
  // With a deferred row the marker is that row's and stays.
  ASSERT_TRUE(install(v2_, kHoudiniV2, true));
  // Houdini has to run here, or the pass would swap v2 in and use up the marker, leaving nothing
  // to check.
  processes_->set({"houdini"});
  EXPECT_EQ(apply(), 0u);
  EXPECT_TRUE(fs::exists(marker()));
}

TEST(LegacyMaxLoaders, SweptFromEveryVersionAndLanguageFolder) {
  testing::ScratchDir scratch;
  const fs::path home = scratch.path() / "home";
  const fs::path root = home / "Library/Application Support/Autodesk/3dsMax";
  // The loader comes in two forms, a `vlx` folder here and a single `vlx.ms` file below, under
  // different versions and languages. The unrelated `other.ms` beside it has to survive.
  fs::create_directories(root / "2024 - 64bit/ENU/scripts/startup/vlx");
  std::ofstream(root / "2024 - 64bit/ENU/scripts/startup/vlx/a.ms") << "a";
  fs::create_directories(root / "2025 - 64bit/FRA/scripts/startup");
  std::ofstream(root / "2025 - 64bit/FRA/scripts/startup/vlx.ms") << "b";
  std::ofstream(root / "2025 - 64bit/FRA/scripts/startup/other.ms") << "c";
  testing::LogCapture logs("info");
  sweep_legacy_max_loaders(home);
  EXPECT_FALSE(fs::exists(root / "2024 - 64bit/ENU/scripts/startup/vlx"));
  EXPECT_FALSE(fs::exists(root / "2025 - 64bit/FRA/scripts/startup/vlx.ms"));
  EXPECT_TRUE(fs::exists(root / "2025 - 64bit/FRA/scripts/startup/other.ms"));
  // One line sums up the whole sweep: the folder and the file make candidates=2.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].text, "B2521: swept pre-0.1.8 Max loaders candidates=2");
  sweep_legacy_max_loaders(home);
  // Without a home folder the sweep does nothing and logs nothing.
  sweep_legacy_max_loaders(std::nullopt);
  EXPECT_EQ(logs.records().size(), 1u) << "nothing found, nothing logged";
}

// ---- crash recovery ----

class RecoveryTest : public DeferredInstallTest {
 protected:
  // A ledger row of this folder in `state`, with the paths given.
  std::int64_t crafted(const std::string& state, std::optional<fs::path> staging_dir, std::optional<fs::path> backup) {
    // Takes two steps, creating the row and then forcing its state and paths, so a test can have a
    // row stopped at any stage without interrupting a real install.
    auto id = block_on(runtime_.executor(),
                       store_->ledger_create("houdini", "20.5", "2.0.0", path_text(target_.dir), 1));
    EXPECT_TRUE(id);
    std::optional<std::string> staging_text;
    std::optional<std::string> backup_text;
    if (staging_dir) staging_text = path_text(*staging_dir);
    if (backup) backup_text = path_text(*backup);
    EXPECT_TRUE(block_on(runtime_.executor(), store_->ledger_set_state(*id, state, staging_text, backup_text, 1)));
    return *id;
  }
  // Needs only the install environment: unlike a deferred pass, recovery is given no process list.
  Result<std::uint64_t> recover() { return block_on(runtime_.executor(), recover_on_startup(install_env())); }
};

TEST_F(RecoveryTest, InterruptedRowsAreRolledBackAndFailed) {
  struct Case {
    const char* name;
    const char* state;
    bool with_staging;
    bool with_backup;      // the row names the backup
    bool backup_on_disk;   // and it is there
    const Files* after;    // the plug-in folder afterwards
  };
  // v2 is live before every recovery, so the folder afterwards shows what was done. Only a backup
  // that is really on disk brings v1 back; a row naming a missing backup leaves v2 where it is
  // rather than emptying the folder.
  const Case cases[] = {
      {"swapped, backup there", "swapped", false, true, true, &kBundleV1},
      {"swapping, backup gone", "swapping", false, true, false, &kBundleV2},
      {"staged", "staged", true, false, false, &kBundleV2},
      {"planned", "planned", false, false, false, &kBundleV2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target_.dir);
    // This install adds a finished row of its own. Recovery has to skip it, which is why the count
    // below is 1 and not 2.
    ASSERT_TRUE(install(v2_, kHoudiniV2, false));  // the new folder in place
    const fs::path backup = backup_path_for(target_.dir, std::nullopt);
    if (c.backup_on_disk) {
      fs::create_directories(backup);
      // Fills the backup by hand with v1's files, creating parent folders first because bundle
      // names may contain subfolders.
      for (const auto& [name, bytes] : kBundleV1) {
        fs::create_directories((backup / name).parent_path());
        std::ofstream(backup / name) << bytes;
      }
    }
    if (c.with_staging) {
      // A half-written staging folder, which recovery has to delete.
      fs::create_directories(staging() / "lib");
      std::ofstream(staging() / "lib/half.py") << "half";
    }
    const auto id = crafted(c.state, c.with_staging ? std::optional(staging()) : std::nullopt,
                            c.with_backup ? std::optional(backup) : std::nullopt);
    const auto n = recover();
    ASSERT_TRUE(n) << n.error().chain();
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(plugin(), as_listed(*c.after));
    EXPECT_EQ(hidden_siblings(target_.dir), std::set<std::string>{});
    // Read by id, to check the crafted row itself and not whichever row is newest for the folder.
    const auto done = block_on(runtime_.executor(), store_->ledger_get(id));
    EXPECT_EQ((*done)->state, "failed");
    EXPECT_EQ((*done)->last_error, std::string(kRecoveredText));
  }
  const auto none = recover();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u) << "finished rows are left alone";
}

TEST_F(RecoveryTest, TheResumeCommandCountsBothAndAnswersALedgerItCannotRead) {
  // One deferred row of another folder whose DCC has quit, one interrupted row here.
  const PluginTarget here = target_;
  // The helpers act on `target_`, so it is pointed at another folder for the deferred install and
  // then put back. The two rows thus belong to different folders.
  target_.dir = scratch_.path() / "home/houdini20.0/vlx_plugin";
  v1_installed_v2_deferred();
  target_ = here;
  ASSERT_TRUE(install(v1_, kHoudiniV1, false));
  crafted("downloaded", std::nullopt, std::nullopt);
  // One interrupted row rolled back plus one deferred install applied gives 2.
  EXPECT_EQ(block_on(runtime_.executor(), dcc_install_resume_all(env())), nlohmann::json(2));

  // With the table gone, the open store's next query fails. The command has to answer with an
  // error then, not with a count of 0 that would look like nothing to do.
  sql("DROP TABLE plugin_install_ledger");
  const auto broken = block_on(runtime_.executor(), dcc_install_resume_all(env()));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "internal");
  EXPECT_TRUE(broken.error().message.starts_with("recover incomplete: ")) << broken.error().message;
}

}  // namespace
}  // namespace vlx::dcc
