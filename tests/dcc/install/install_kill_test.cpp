// Plug-in installs cut short by a crash. A child process, a fresh copy of this test binary started with kChildJob
// set (only then is the child test registered, so a normal run lists just the parents), installs into an empty
// plug-in folder, updates a full one, stages a deferred install or swaps a deferred one in, and either ends itself
// right after its Nth step (every install-ledger write, rename, removal and file write is a step) or is killed with
// SIGKILL at a random moment while a large bundle is unpacked, swapped in and its backup deleted. The parent then
// does what the next launch does, recovery and the deferred swaps, on the same database and folders, and checks
// that the plug-in folder holds exactly the old bundle or exactly the new one (or nothing, for a first install that
// had not swapped yet), that nothing is left beside it for a later run to take up, and that the ledger says what
// the disk holds.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../api/fakefarm.hpp"
#include "../../lib/child_process.hpp"
#include "install_fixture.hpp"
#include "dcc/install/deferred.hpp"
#include "dcc/install/file_ops.hpp"
#include "dcc/install/pipeline.hpp"
#include "dcc/install/plugin_state.hpp"
#include "dcc/install/recovery.hpp"
#include "dcc/install/target.hpp"
#include "platform/dcc_layout.hpp"
#include "platform/process_list.hpp"
#include "runtime.hpp"
#include "state/dcc_store.hpp"

namespace vlx::dcc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using state::PluginInstallLedgerRow;
using test::Files;

constexpr const char* kChildJob = "VLX_INSTALL_KILL_JOB";  // the child's job, a JSON object
constexpr int kCrashedExit = 77;                           // the child ended itself after the step it was given

// ---- where a plug-in goes ----

// The Houdini folder of one home: a real target with a pointer file beside the folder.
PluginTarget houdini_target(const fs::path& home) {
  const auto layout = platform::DccLayout::linux(home.parent_path() / "root", home);
  auto target = plugin_target_dir(layout, DccKind::Houdini, "20.5", layout.os, "");
  if (!target) throw std::runtime_error(target.error().chain());
  return *target;
}

BundleInstall bundle_install(const fs::path& home, const fs::path& archive, const std::string& version,
                             bool dcc_running) {
  return BundleInstall{.kind = DccKind::Houdini,
                       .dcc_version = "20.5",
                       .plugin_version = version,
                       .archive = archive,
                       .target = houdini_target(home),
                       .dcc_running = dcc_running};
}

// The deferred swaps of `home`'s folders with no DCC running.
DeferredEnv deferred_env_for(InstallEnv env, const fs::path& home) {
  return DeferredEnv{.install = std::move(env), .processes = std::make_shared<test::FakeProcesses>(), .home = home};
}

// ---- the child: one install or one run of the deferred swaps, cut short ----

// Tells the parent one line through the notice pipe (one write: lines of a few children never interleave).
void notify(int fd, std::string line) {
  line += '\n';
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(5);
}

// The real file system, telling the parent every step as it is done; the `crash_at`-th step (counted from 1) is
// followed at once by the end of the process, as a crash right after it would be.
class CrashingFileOps final : public PluginFileOps {
 public:
  CrashingFileOps(std::size_t crash_at, int notice_fd) : crash_at_(crash_at), notice_fd_(notice_fd) {}

  Status rename(const fs::path& from, const fs::path& to) override {
    auto done = real_->rename(from, to);
    step(fmt::format("rename {} -> {}", from.filename().string(), to.filename().string()));
    return done;
  }
  Status remove_tree(const fs::path& path) override {
    auto done = real_->remove_tree(path);
    step("remove " + path.filename().string());
    return done;
  }
  Status write_file(const fs::path& path, std::string_view content) override {
    auto done = real_->write_file(path, content);
    step("write " + path.parent_path().filename().string() + "/" + path.filename().string());
    return done;
  }
  Status make_folders(const fs::path& path) override { return real_->make_folders(path); }
  void ledger_written(std::string_view state) override { step("ledger " + std::string(state)); }

 private:
  void step(std::string what) {
    std::lock_guard lock(mutex_);
    notify(notice_fd_, std::move(what));
    if (++steps_ == crash_at_) ::_exit(kCrashedExit);
  }

  const std::size_t crash_at_;
  const int notice_fd_;
  std::shared_ptr<PluginFileOps> real_ = system_file_ops();
  std::mutex mutex_;
  std::size_t steps_ = 0;
};

// Runs the job of kChildJob: {"db", "home", "op" ("install" or "apply"), "archive", "version", "dcc_running",
// "crash_at" (0: never), "notice_fd"}. The notice pipe gets "go" just before the operation starts, then every
// step, then "end " and the operation's result when it ends.
[[noreturn]] void run_child_job() {
  const json job = json::parse(std::getenv(kChildJob));
  const int notices = job.at("notice_fd").get<int>();
  Runtime rt(2, 2);
  auto store = block_on(rt.executor(), state::DccStore::open(job.at("db").get<std::string>()));
  if (!store) ::_exit(3);
  auto files = std::make_shared<CrashingFileOps>(job.at("crash_at").get<std::size_t>(), notices);
  InstallEnv env{*store, &rt.blocking_pool(), files};
  const fs::path home = job.at("home").get<std::string>();
  notify(notices, "go");
  std::string result;
  if (job.at("op") == "install") {
    auto in = bundle_install(home, job.at("archive").get<std::string>(), job.at("version").get<std::string>(),
                             job.at("dcc_running").get<bool>());
    auto done = block_on(rt.executor(), install_plugin_bundle(env, std::move(in)));
    result = done ? (*done ? "deferred" : "installed") : done.error().chain();
  } else {
    auto applied = block_on(rt.executor(), apply_deferred_installs(deferred_env_for(env, home)));
    result = applied ? fmt::format("applied {}", *applied) : applied.error().chain();
  }
  notify(notices, "end " + result);
  ::_exit(0);  // nothing of this process needs tearing down
}

class InstallKillChild : public ::testing::Test {
  void TestBody() override { run_child_job(); }
};

const bool kChildRegistered = [] {
  if (std::getenv(kChildJob) == nullptr) return false;
  ::testing::RegisterTest("InstallKillChild", "RunJob", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new InstallKillChild; });
  return true;
}();

// ---- bundles and what the disk holds ----

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "<unreadable>";
  std::string out(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// Every name beneath `root` but the marker file: "/" for a folder, else the file's bytes; none without `root`. Unlike
// `test::listing` it leaves out the marker and reads a folder of thousands of files quickly, also in the sanitizer
// build.
std::optional<Files> plugin_files(const fs::path& root) {
  if (!fs::exists(fs::symlink_status(root))) return std::nullopt;
  Files out;
  const std::size_t cut = root.native().size() + 1;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().native().substr(cut);
    if (rel == kPluginMarkerFile) continue;
    out[std::move(rel)] = it->is_directory() ? "/" : read_file(it->path());
  }
  return out;
}

struct Bundle {
  std::string version;
  Files files;   // the archive's files: name -> bytes
  Files listed;  // as `plugin_files` shows them unpacked: with the folders their names imply
  fs::path zip;
};

// The bundle `files` of `version`, zipped into `folder`.
Bundle make_bundle(const fs::path& folder, std::string version, Files files) {
  const fs::path zip = folder / ("bundle-" + version + ".zip");
  test::write_bundle(zip, files);
  Files listed = test::as_listed(files);
  return Bundle{std::move(version), std::move(files), std::move(listed), zip};
}

// A bundle of `count` files in 40 folders, about `mean_bytes` each, of text that deflates about 2:1. Files with the
// same name differ between two versions; every 10th name exists in one version only.
Files large_files(std::uint32_t seed, int count, std::size_t mean_bytes) {
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<std::size_t> size(mean_bytes / 2, mean_bytes * 3 / 2);
  Files out;
  for (int i = 0; i < count; ++i) {
    const bool own = i % 10 == 0;
    std::string name = fmt::format("pkg{:02}/{}mod{:04}.py", i % 40, own ? fmt::format("v{}_", seed) : "", i);
    std::string bytes(size(random), ' ');
    std::uint64_t bits = 0;
    for (std::size_t j = 0; j < bytes.size(); ++j, bits >>= 4) {
      if (j % 16 == 0) bits = random();
      bytes[j] = j % 64 == 63 ? '\n' : "abcdefgh01234567"[bits & 15];
    }
    out[std::move(name)] = std::move(bytes);
  }
  out["__init__.py"] = fmt::format("print('large {}')\n", seed);
  return out;
}

// What a plug-in folder holds.
enum class Held { Nothing, Old, New };

// The first few names in which `found` and `want` differ.
std::string difference(const Files& found, const Bundle& want) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : found) {
    const auto it = want.listed.find(name);
    if (it == want.listed.end()) out.push_back("+" + name);
    else if (it->second != bytes) out.push_back("~" + name);
  }
  for (const auto& [name, bytes] : want.listed) {
    if (!found.contains(name)) out.push_back("-" + name);
  }
  if (out.size() > 6) out.resize(6);
  return fmt::format("{} ({} names)", fmt::join(out, " "), found.size());
}

// ---- the parent ----

// One plug-in folder with its own home and database, as one machine has them.
struct Place {
  fs::path home;
  fs::path db;
  PluginTarget target;

  [[nodiscard]] fs::path dir() const { return target.dir; }
  [[nodiscard]] fs::path staging() const { return hidden_sibling(target.dir, kStagingSuffix); }
  [[nodiscard]] fs::path marker() const { return hidden_sibling(target.dir, kDeferredSuffix); }
};

// The plug-in folder's ledger row before the next launch recovered it and after its recovery and deferred swaps.
struct Launch {
  std::optional<PluginInstallLedgerRow> before;
  std::optional<PluginInstallLedgerRow> after;
};

// Where to kill a child: once it has told the steps that begin with `after`, in this order, `delay` later.
struct KillPlan {
  std::vector<std::string> after;
  std::chrono::microseconds delay{};
};

struct Notice {
  std::string line;
  std::chrono::microseconds at{};  // since "go"
};

struct ChildEnd {
  int status = -1;              // the wait status
  std::vector<Notice> notices;  // the steps it told after "go", and "end ..." when it ended on its own
  std::chrono::microseconds ran{};  // from "go" to its end

  [[nodiscard]] std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& n : notices) {
      if (!n.line.starts_with("end ")) out.push_back(n.line);
    }
    return out;
  }
  [[nodiscard]] std::string result() const {
    return !notices.empty() && notices.back().line.starts_with("end ") ? notices.back().line.substr(4) : "";
  }
  // The time from the first notice that begins with `from` to the one after it.
  [[nodiscard]] std::chrono::microseconds after(std::string_view from) const {
    for (std::size_t i = 0; i + 1 < notices.size(); ++i) {
      if (notices[i].line.starts_with(from)) return notices[i + 1].at - notices[i].at;
    }
    return {};
  }
  // The time from the first notice that begins with `from` to the first later one that begins with `to`.
  [[nodiscard]] std::chrono::microseconds between(std::string_view from, std::string_view to) const {
    std::optional<std::chrono::microseconds> start;
    for (const auto& n : notices) {
      if (!start && n.line.starts_with(from)) start = n.at;
      else if (start && n.line.starts_with(to)) return n.at - *start;
    }
    return {};
  }
};

// The lines of a notice pipe as they come.
class NoticeReader {
 public:
  explicit NoticeReader(int fd) : fd_(fd) {}
  ~NoticeReader() { ::close(fd_); }
  NoticeReader(const NoticeReader&) = delete;
  NoticeReader& operator=(const NoticeReader&) = delete;

  // The next line; none once the child has closed the pipe (it ended) or when nothing came for two minutes, a
  // guard against a child that hangs (no timing is asserted).
  std::optional<std::string> next() {
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 120'000) != 1) {
        hung_ = true;
        return std::nullopt;
      }
      char chunk[1024];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  [[nodiscard]] bool hung() const { return hung_; }

 private:
  int fd_;
  std::string buffer_;
  bool hung_ = false;
};

// The steps with every trash name's random part left out.
std::vector<std::string> without_trash_names(std::vector<std::string> steps) {
  for (auto& step : steps) {
    for (auto at = step.find(".trash-"); at != std::string::npos; at = step.find(".trash-", at + 1)) {
      step.replace(at + 7, std::min<std::size_t>(8, step.size() - at - 7), "*");
    }
  }
  return steps;
}

// What a hidden sibling of the plug-in folder is, by its name.
std::string sibling_kind(const std::string& name) {
  if (name.find(".trash-") != std::string::npos) return "trash";
  for (std::string_view suffix : {kStagingSuffix, kBackupSuffix, kDeferredSuffix}) {
    if (name.ends_with(suffix)) return std::string(suffix.substr(1));
  }
  return name;
}

bool is_interrupted(const std::string& state) {
  return state != "installed" && state != "failed" && state != "deferred" && state != "uninstalled";
}

class InstallKillTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bundles_ = new vlx::testing::ScratchDir;
    const fs::path at = bundles_->path();
    v1_ = new Bundle(make_bundle(at, "1.0.0",
                                 {{"__init__.py", "print('v1')\n"},
                                  {"lib/shared.py", "x = 1\n"},
                                  {"lib/only_v1.py", "old = True\n"},
                                  {"otls/tools.hda", std::string(3000, 'a')}}));
    v2_ = new Bundle(make_bundle(at, "2.0.0",
                                 {{"__init__.py", "print('v2')\n"},
                                  {"lib/shared.py", "x = 2\n"},
                                  {"lib/new/only_v2.py", "new = True\n"},
                                  {"otls/tools.hda", std::string(3000, 'b')}}));
    v3_ = new Bundle(make_bundle(at, "3.0.0",
                                 {{"__init__.py", "print('v3')\n"},
                                  {"lib/shared.py", "x = 3\n"},
                                  {"otls/tools.hda", std::string(3000, 'c')}}));
  }
  static void TearDownTestSuite() {
    delete v1_;
    delete v2_;
    delete v3_;
    delete large1_;
    delete large2_;
    delete bundles_;
  }

  // The large pair, made on first use: 2000 files and about 10 MB each, so that the unpack and the deletion of the
  // backup fill most of an update (sized so that the random kills stay quick in the sanitizer build too).
  static std::pair<const Bundle*, const Bundle*> large_bundles() {
    if (!large1_) {
      large1_ = new Bundle(make_bundle(bundles_->path(), "1.5.0", large_files(1, kLargeFiles, kLargeMeanBytes)));
      large2_ = new Bundle(make_bundle(bundles_->path(), "2.5.0", large_files(2, kLargeFiles, kLargeMeanBytes)));
    }
    return {large1_, large2_};
  }

  Place make_place(const std::string& name) {
    const fs::path at = scratch_.path() / name;
    fs::create_directories(at / "home");
    return Place{at / "home", at / "db.sqlite3", houdini_target(at / "home")};
  }

  std::shared_ptr<state::DccStore> open_store(const Place& place) {
    auto store = block_on(runtime_.executor(), state::DccStore::open(place.db));
    if (!store) throw std::runtime_error(store.error().chain());
    return *store;
  }

  // An install in this process that must succeed.
  void install_here(const Place& place, const Bundle& bundle, bool dcc_running) {
    const InstallEnv env{open_store(place), &runtime_.blocking_pool(), system_file_ops()};
    auto done = block_on(runtime_.executor(),
                         install_plugin_bundle(env, bundle_install(place.home, bundle.zip, bundle.version, dcc_running)));
    ASSERT_TRUE(done) << done.error().chain();
    ASSERT_EQ(*done, dcc_running);
  }

  static json apply_job(const Place& place) {
    return {{"db", place.db.string()}, {"home", place.home.string()}, {"op", "apply"}, {"crash_at", 0}};
  }
  static json install_job(const Place& place, const Bundle& bundle, bool dcc_running, std::size_t crash_at) {
    return {{"db", place.db.string()},        {"home", place.home.string()},  {"op", "install"},
            {"archive", bundle.zip.string()}, {"version", bundle.version},    {"dcc_running", dcc_running},
            {"crash_at", crash_at}};
  }

  // Runs `job` in a child and waits for its end; with a plan, kills it where the plan says (it may have ended by
  // then).
  static ChildEnd run_child(json job, const std::optional<KillPlan>& kill = std::nullopt) {
    int pipe_fds[2] = {-1, -1};
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    job["notice_fd"] = pipe_fds[1];
    const pid_t pid = vlx::testing::start_self_child("InstallKillChild.*",
                                                     {std::string(kChildJob) + "=" + job.dump()}, pipe_fds[1]);
    ::close(pipe_fds[1]);
    NoticeReader reader(pipe_fds[0]);
    ChildEnd end;
    const bool started = reader.next() == "go";
    const auto go = std::chrono::steady_clock::now();
    auto note = [&](std::string line) {
      end.notices.push_back(Notice{std::move(line), std::chrono::duration_cast<std::chrono::microseconds>(
                                                        std::chrono::steady_clock::now() - go)});
    };
    bool reached = started && kill.has_value();
    for (std::size_t i = 0; reached && i < kill->after.size(); ++i) {
      std::optional<std::string> line;
      while ((line = reader.next()) && !line->starts_with(kill->after[i])) note(std::move(*line));
      if (line) note(std::move(*line));
      reached = line.has_value();
    }
    if (reached) {
      std::this_thread::sleep_for(kill->delay);
      end.status = vlx::testing::kill_child(pid);
    } else {
      while (auto line = reader.next()) note(std::move(*line));
      if (reader.hung()) ADD_FAILURE() << "the child hangs";
      end.status = reader.hung() ? vlx::testing::kill_child(pid) : vlx::testing::wait_for_child(pid);
    }
    end.ran = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - go);
    return end;
  }

  // What the next launch does: recovery, then the deferred swaps with no DCC running.
  Launch next_launch(const Place& place) {
    auto store = open_store(place);
    const InstallEnv env{store, &runtime_.blocking_pool(), system_file_ops()};
    Launch launch;
    auto row = [&] {
      auto found = block_on(runtime_.executor(), store->latest_for_target(path_text(place.dir())));
      if (!found) throw std::runtime_error(found.error().chain());
      return *found;
    };
    launch.before = row();
    auto recovered = block_on(runtime_.executor(), recover_on_startup(env));
    EXPECT_TRUE(recovered) << recovered.error().chain();
    auto applied = block_on(runtime_.executor(), apply_deferred_installs(deferred_env_for(env, place.home)));
    EXPECT_TRUE(applied) << applied.error().chain();
    launch.after = row();
    return launch;
  }

  // Checks the folder and its ledger row after the next launch: the folder holds the old bundle (none: nothing)
  // or `fresh`, never a mix; no backup or trash is left, a staging folder and a deferred-install marker only for a
  // row still deferred (and a partly unpacked staging folder that no row names only when `stale_staging_allowed`);
  // an installed row has the bundle of its version with a marker naming it, a deferred one the old folder with
  // `fresh` staged; a row the crash left unfinished is failed with the recovery text. Answers what the folder holds.
  Held expect_consistent(const Place& place, const Bundle* old, const Bundle& fresh, const Launch& launch,
                         bool stale_staging_allowed) {
    const auto found = plugin_files(place.dir());
    Held held = Held::Nothing;
    if (!found) {
      EXPECT_EQ(old, nullptr) << "the plug-in folder is gone";
    } else if (*found == fresh.listed) {
      held = Held::New;
    } else if (old && *found == old->listed) {
      held = Held::Old;
    } else {
      ADD_FAILURE() << "the plug-in folder is a mix: against the new bundle " << difference(*found, fresh)
                    << (old ? "; against the old one " + difference(*found, *old) : std::string());
      return held;
    }
    const auto marker = read_plugin_marker(place.dir());
    if (held == Held::Old) {
      EXPECT_TRUE(marker && marker->plugin_version == old->version) << "the old folder keeps its own marker";
    }

    if (!launch.before || !launch.after) {
      // The child never got as far as the ledger: nothing may have moved.
      EXPECT_NE(held, Held::New) << "a new folder without a ledger row";
      EXPECT_EQ(test::hidden_siblings(place.dir()), std::set<std::string>{});
      return held;
    }
    const PluginInstallLedgerRow& row = *launch.after;
    if (is_interrupted(launch.before->state)) {
      EXPECT_EQ(row.state, "failed") << "interrupted in " << launch.before->state;
      EXPECT_EQ(row.last_error, std::string(kRecoveredText));
    }
    EXPECT_FALSE(is_interrupted(row.state)) << row.state;
    if (row.state == "installed") {
      // The new bundle, or the old one when the run was cut short before its row was reset.
      const bool fresh_row = row.plugin_version == fresh.version;
      EXPECT_TRUE(fresh_row || (old && row.plugin_version == old->version)) << row.plugin_version;
      EXPECT_EQ(held, fresh_row ? Held::New : Held::Old) << "the row says " << row.plugin_version << " is installed";
      EXPECT_TRUE(marker && marker->plugin_version == row.plugin_version) << "an installed folder's marker names it";
      EXPECT_EQ(row.marker_json, read_file(place.dir() / kPluginMarkerFile));
    }

    const bool deferred = row.state == "deferred";
    if (deferred) {
      EXPECT_EQ(held, old ? Held::Old : Held::Nothing) << "a deferred install leaves the folder alone";
      const auto staged = plugin_files(place.staging());
      EXPECT_TRUE(staged == fresh.listed) << "the staged bundle: " << (staged ? difference(*staged, fresh) : "none");
      const auto staged_marker = read_plugin_marker(place.staging());
      EXPECT_TRUE(staged_marker && staged_marker->plugin_version == fresh.version);
      EXPECT_EQ(read_file(place.marker()), deferred_marker_json(place.staging(), place.dir()));
    }
    for (const auto& name : test::hidden_siblings(place.dir())) {
      const fs::path path = place.dir().parent_path() / name;
      if (path == place.staging()) {
        EXPECT_TRUE(deferred || stale_staging_allowed) << "a staging folder left beside a " << row.state << " row";
      } else if (path == place.marker()) {
        EXPECT_TRUE(deferred) << "a deferred-install marker left beside a " << row.state << " row";
      } else {
        ADD_FAILURE() << name << " left beside a " << row.state << " row";
      }
    }
    return held;
  }

  static constexpr int kLargeFiles = 2000;
  static constexpr std::size_t kLargeMeanBytes = 5000;

  static inline vlx::testing::ScratchDir* bundles_ = nullptr;
  static inline Bundle* v1_ = nullptr;
  static inline Bundle* v2_ = nullptr;
  static inline Bundle* v3_ = nullptr;
  static inline Bundle* large1_ = nullptr;
  static inline Bundle* large2_ = nullptr;

  vlx::testing::ScratchDir scratch_;
  Runtime runtime_{2, 2};
};

// ---- crashes right after each step ----

struct CrashCase {
  const char* name;
  bool installed_before;  // v1 is in the folder
  bool deferred_before;   // and v2 waits staged for a deferred swap
  bool apply;             // the child runs the deferred swaps, else it installs
  bool dcc_running;       // the child's install is deferred
  const char* ends;       // the result of a child that is never cut short
};

TEST_F(InstallKillTest, ACrashRightAfterAnyStepLeavesTheOldBundleOrTheNewOne) {
  const CrashCase cases[] = {
      {"first install", false, false, false, false, "installed"},
      {"update", true, false, false, false, "installed"},
      {"update while a deferred one waits", true, true, false, false, "installed"},
      {"deferred update", true, false, false, true, "deferred"},
      {"deferred swap", true, true, true, false, "applied 1"},
  };
  std::atomic<std::size_t> runs = 0;
  // The cases run side by side, each on folders and databases of its own.
  auto run_case = [&](const CrashCase& c) {
    SCOPED_TRACE(c.name);
    const Bundle* old = c.installed_before ? v1_ : nullptr;
    const Bundle& fresh = c.deferred_before && !c.apply ? *v3_ : c.installed_before ? *v2_ : *v1_;
    auto prepare = [&](std::string name) {
      std::ranges::replace(name, ' ', '-');
      Place place = make_place(name);
      if (c.installed_before) install_here(place, *v1_, false);
      if (c.deferred_before) install_here(place, *v2_, true);
      return place;
    };
    auto job = [&](const Place& place, std::size_t crash_at) {
      json out = c.apply ? apply_job(place) : install_job(place, fresh, c.dcc_running, 0);
      out["crash_at"] = crash_at;
      return out;
    };

    // One run that is never cut short gives the steps.
    const Place whole = prepare(fmt::format("{}-whole", c.name));
    const ChildEnd end = run_child(job(whole, 0));
    ASSERT_EQ(end.status, 0) << "the child ended abnormally";
    ASSERT_EQ(end.result(), c.ends);
    const auto steps = end.steps();
    ASSERT_FALSE(steps.empty());
    expect_consistent(whole, old, fresh, next_launch(whole), false);

    for (std::size_t n = 1; n <= steps.size(); ++n) {
      const std::vector<std::string> done(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(n));
      SCOPED_TRACE(fmt::format("crashed right after step {} of {}: {}", n, steps.size(), fmt::join(done, ", ")));
      const Place place = prepare(fmt::format("{}-{}", c.name, n));
      const ChildEnd crashed = run_child(job(place, n));
      ASSERT_TRUE(WIFEXITED(crashed.status) && WEXITSTATUS(crashed.status) == kCrashedExit) << crashed.status;
      ASSERT_EQ(without_trash_names(crashed.steps()), without_trash_names(done))
          << "the run took other steps than the whole one";
      expect_consistent(place, old, fresh, next_launch(place), false);
      fs::remove_all(place.home.parent_path());
      ++runs;
    }
  };
  std::vector<std::thread> threads;
  for (const auto& c : cases) threads.emplace_back(run_case, std::cref(c));
  for (auto& t : threads) t.join();
  std::printf("[ install kill ] %zu crash points\n", runs.load());
}

// ---- kills at random moments of a large install ----

// Where the kills of one chain of runs fell: the row's state and the folders beside the plug-in folder.
using Landings = std::map<std::string, int>;

TEST_F(InstallKillTest, AKillAtARandomMomentOfALargeInstallLeavesOneWholeBundle) {
  const auto large = large_bundles();
  const Bundle* large1 = large.first;
  const Bundle* large2 = large.second;
  const unsigned seed = std::random_device{}();
  std::printf("[ install kill ] random seed %u\n", seed);

  // Chains of runs side by side, each on its own folders and database: one plug-in folder updated back and forth,
  // each update starting from what the last one left, and every fourth run a first install into an empty home.
  // Each run is killed at a random moment: anywhere in the run, while the bundle is unpacked, or while the old
  // folder is deleted (the two long stretches of an update), each a third of the updates.
  constexpr int kChains = 4;
  constexpr int kRunsPerChain = 38;
  const std::string backup_name = hidden_sibling(houdini_target("/home").dir, kBackupSuffix).filename().string();
  std::mutex merged;
  Landings landed;
  std::vector<std::string> spans;
  auto run_chain = [&](int index) {
    std::mt19937 random(seed + static_cast<unsigned>(index));
    const Place chain = make_place(fmt::format("chain-{}", index));
    // Two runs that are never cut short, timed: the first install and an update.
    const ChildEnd first_run = run_child(install_job(chain, *large1, false, 0));
    EXPECT_EQ(first_run.result(), "installed") << first_run.status;
    expect_consistent(chain, nullptr, *large1, next_launch(chain), false);
    const ChildEnd update_run = run_child(install_job(chain, *large2, false, 0));
    EXPECT_EQ(update_run.result(), "installed") << update_run.status;
    expect_consistent(chain, large1, *large2, next_launch(chain), false);
    if (HasFailure()) return;
    const Bundle* held = large2;
    Landings here;

    for (int run = 0; run < kRunsPerChain && !HasFailure(); ++run) {
      const bool first_install = run % 4 == 3;
      const Place place = first_install ? make_place(fmt::format("chain-{}-first-{}", index, run)) : chain;
      const Bundle* old = first_install ? nullptr : held;
      const Bundle& fresh = first_install || held == large2 ? *large1 : *large2;
      const ChildEnd& timed = first_install ? first_run : update_run;
      KillPlan plan;
      std::chrono::microseconds span = timed.ran;
      switch (first_install ? run / 4 % 2 : run % 3) {
        case 0: break;
        case 1:
          plan.after = {"ledger downloaded"};
          span = timed.between("ledger downloaded", "ledger staged");
          break;
        case 2:
          plan.after = {"ledger swapped", "rename " + backup_name};
          span = timed.after("rename " + backup_name);
          break;
      }
      plan.delay = std::chrono::microseconds(std::uniform_int_distribution<long long>(0, span.count())(random));
      SCOPED_TRACE(fmt::format("chain {} run {}: {} to {}, killed {} us after {}", index, run,
                               first_install ? "first install" : "update", fresh.version, plan.delay.count(),
                               plan.after.empty() ? "it started" : plan.after.back()));
      const bool staging_before = fs::exists(place.staging());

      const ChildEnd end = run_child(install_job(place, fresh, false, 0), plan);
      const bool killed = vlx::testing::killed_by_sigkill(end.status);
      EXPECT_TRUE(killed || end.status == 0) << "the child ended abnormally: " << end.status;
      const auto siblings = test::hidden_siblings(place.dir());
      const Launch launch = next_launch(place);
      std::string where = !killed ? "ended" : launch.before ? launch.before->state : "no row";
      for (const auto& name : killed ? siblings : std::set<std::string>{}) where += ", " + sibling_kind(name);
      ++here[where];

      // A kill inside the unpack leaves a partial staging folder that no row names; the next install removes it.
      const bool unpacking = launch.before && launch.before->state == "downloaded";
      const Held now = expect_consistent(place, old, fresh, launch, staging_before || unpacking);
      if (first_install) {
        fs::remove_all(place.home.parent_path());
      } else if (now == Held::New) {
        held = &fresh;
      }
    }
    std::lock_guard lock(merged);
    for (const auto& [where, count] : here) landed[where] += count;
    spans.push_back(fmt::format("{} ms / {} ms", first_run.ran.count() / 1000, update_run.ran.count() / 1000));
  };
  std::vector<std::thread> chains;
  for (int i = 0; i < kChains; ++i) chains.emplace_back(run_chain, i);
  for (auto& t : chains) t.join();

  int kills = 0;
  std::string summary;
  for (const auto& [where, count] : landed) {
    summary += fmt::format("\n  {:4}  {}", count, where);
    kills += count;
  }
  std::printf("[ install kill ] first install / update: %s; %d runs, where the kills fell:%s\n",
              fmt::format("{}", fmt::join(spans, ", ")).c_str(), kills, summary.c_str());
}

}  // namespace
}  // namespace vlx::dcc
