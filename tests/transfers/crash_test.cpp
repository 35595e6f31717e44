// The history's writer killed in the middle of a burst. The next start must find a file that opens and passes
// SQLite's integrity check, every run that was still open closed as "interrupted", and every row the dead process
// saw committed exactly as it was.
//
// The burst runs in a fresh copy of this test binary (fork, then exec at once: nothing runs between the two that
// could wait on a lock another thread of ours held at the fork), started with kChildDb set; only then is the child
// test below registered, so a normal run lists just the parent.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../lib/child_process.hpp"
#include "../state/state_test_util.hpp"
#include "runtime.hpp"
#include "state/stores.hpp"
#include "transfers/recorder.hpp"
#include "transfers/tap.hpp"

namespace vlx::transfers::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildDb = "VLX_HISTORY_CRASH_DB";
constexpr const char* kChildFd = "VLX_HISTORY_CRASH_FD";
constexpr const char* kOwner = "42";

// Producer p finishes kFirstRuns + 2p runs, then opens one more that never ends. The staggered lengths put the
// kill where some producers are still opening and finishing rows while others only report progress.
constexpr int kProducers = 8;
constexpr int kFirstRuns = 4;
constexpr int kProgressPerRun = 20;
constexpr int finishing_runs(int producer) { return kFirstRuns + 2 * producer; }
// The kill comes once the never-ending runs of the first half are on disk.
constexpr int kKillAfterProducers = kProducers / 2;

consteval int planned_rows() {
  int rows = 0;
  for (int p = 0; p < kProducers; ++p) rows += finishing_runs(p) + 1;
  return rows;
}
// The start-up prune would otherwise be free to drop finished rows the child reported.
static_assert(planned_rows() < state::TransfersStore::kKeepRows);

// Run `run` of producer `producer`, and the row it ends in when its outcome was written.
struct RunPlan {
  int producer = 0;
  int run = 0;

  [[nodiscard]] bool endless() const { return run == finishing_runs(producer); }
  [[nodiscard]] bool fails() const { return run % 3 == 2; }
  [[nodiscard]] std::string engine_id() const { return "p" + std::to_string(producer) + "-r" + std::to_string(run); }
  [[nodiscard]] std::uint64_t bytes_total() const { return 1000u * static_cast<std::uint64_t>(run + 1) + producer; }
  [[nodiscard]] std::uint64_t final_bytes() const { return fails() ? bytes_total() / 2 : bytes_total(); }
  [[nodiscard]] std::uint32_t final_files() const { return fails() ? 1 : 2; }
  [[nodiscard]] std::string final_state() const { return fails() ? "failed" : "complete"; }
};

std::optional<RunPlan> parse_engine_id(const std::string& id) {
  RunPlan plan;
  char tail = 0;
  if (std::sscanf(id.c_str(), "p%d-r%d%c", &plan.producer, &plan.run, &tail) != 2) return std::nullopt;
  if (plan.producer < 0 || plan.producer >= kProducers || plan.run < 0 || plan.run > finishing_runs(plan.producer)) {
    return std::nullopt;
  }
  return plan;
}

// ---- what the child and the parent read the same way ----

constexpr const char* kSelectRows =
    "SELECT id, engine_id, state, bytes_done, bytes_total, files_done, files_total, files_failed, reason_code, paused, "
    "owner_id, started_at, updated_at, finished_at FROM transfers ORDER BY id";

// Every column of the row, so that "unchanged" means unchanged.
std::string row_text(const SQLite::Statement& st) {
  std::string text;
  for (int i = 0; i < st.getColumnCount(); ++i) {
    if (i > 0) text += '|';
    const auto col = st.getColumn(i);
    text += col.isNull() ? std::string("null") : col.getString();
  }
  return text;
}

// ---- the child ----

void report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(4);
}

[[noreturn]] void child_fail(int fd, const std::string& why) {
  report(fd, "error " + why);
  ::_exit(3);
}

transport::ProgressEvent progress_of(const RunPlan& plan, std::uint64_t bytes, std::uint32_t files) {
  transport::ProgressEvent event;
  event.bytes_completed = bytes;
  event.total_bytes = plan.bytes_total();
  event.files_completed = files;
  event.total_files = 2;
  event.current_file = plan.engine_id() + "/frame.exr";
  return event;
}

void produce(const TransfersRecorder& recorder, int producer) {
  for (int run = 0; run <= finishing_runs(producer); ++run) {
    const RunPlan plan{producer, run};
    TransferBegin begin;
    begin.kind = TransferKind::upload;
    begin.engine_id = plan.engine_id();
    begin.label = "shot " + plan.engine_id();
    auto tap = TransferTap::make(recorder, std::move(begin), kOwner);
    tap->sync(plan.bytes_total(), 2);
    if (plan.endless()) {
      // Progress with no end: the kill always finds these rows open and their progress writes under way.
      for (std::uint64_t step = 1;; ++step) {
        tap->apply_progress(progress_of(plan, step % plan.bytes_total(), 0));
        std::this_thread::sleep_for(500us);
      }
    }
    for (int step = 1; step <= kProgressPerRun; ++step) {
      tap->apply_progress(progress_of(plan, plan.final_bytes() * static_cast<std::uint64_t>(step) / kProgressPerRun,
                                      step == kProgressPerRun ? plan.final_files() : 0));
      std::this_thread::sleep_for(100us);
    }
    auto outcome = progress_of(plan, plan.final_bytes(), plan.final_files());
    outcome.finished = true;
    outcome.outcome = plan.fails() ? transport::TransferOutcome::Failed : transport::TransferOutcome::Complete;
    if (plan.fails()) {
      outcome.failed = 1;
      outcome.failed_reason = "network";
    }
    tap->apply_progress(std::move(outcome));
  }
}

// Reports what its own connection sees committed: "open <id> <engine id>" once per open row, "done <id> <row>"
// once a row has finished.
[[noreturn]] void observe(const std::filesystem::path& path, int fd) {
  try {
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    std::set<std::int64_t> open;
    std::set<std::int64_t> done;
    for (;;) {
      SQLite::Statement st(db, kSelectRows);
      while (st.executeStep()) {
        const auto id = st.getColumn(0).getInt64();
        if (st.getColumn(13).isNull()) {
          if (open.insert(id).second) report(fd, fmt::format("open {} {}", id, st.getColumn(1).getString()));
        } else if (done.insert(id).second) {
          report(fd, fmt::format("done {} {}", id, row_text(st)));
        }
      }
      st.reset();
      std::this_thread::sleep_for(1ms);
    }
  } catch (const std::exception& e) {
    child_fail(fd, e.what());
  }
}

void burst_until_killed() {
  const std::filesystem::path path = std::getenv(kChildDb);
  const int fd = std::atoi(std::getenv(kChildFd));
  Runtime rt(4, 4);
  auto stores = block_on(rt.executor(), state::open_stores(path));
  if (!stores) child_fail(fd, stores.error().chain());
  auto on = block_on(rt.executor(), stores->settings->set_bool(std::string(state::setting_key::ui_v2_last), true));
  if (!on) child_fail(fd, on.error().chain());
  auto history = block_on(rt.executor(), state::open_history(path, *stores->settings));
  if (!history) child_fail(fd, "no history");
  // A short progress window, so that progress writes are part of what the kill interrupts.
  auto recorder = TransfersRecorder::spawn(rt.executor(), history, true, stores->settings, stores->downloads,
                                           RecorderTiming{20ms, 250ms});
  recorder.set_signed_in_owner(kOwner, false, std::string("sub:") + kOwner);

  std::vector<std::thread> threads;
  threads.emplace_back([&path, fd] { observe(path, fd); });
  for (int p = 0; p < kProducers; ++p) threads.emplace_back([&recorder, p] { produce(recorder, p); });
  for (auto& t : threads) t.join();
}

class ChildBurst : public ::testing::Test {
  void TestBody() override { burst_until_killed(); }
};

const bool kChildRegistered = [] {
  if (std::getenv(kChildDb) == nullptr) return false;
  ::testing::RegisterTest("HistoryCrashChild", "BurstUntilKilled", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new ChildBurst; });
  return true;
}();

// ---- the parent ----

struct Reports {
  std::map<std::int64_t, std::string> opened;  // id -> engine id
  std::map<std::int64_t, std::string> done;    // id -> row text
  std::vector<std::string> errors;
};

// Starts the child, kills it once the never-ending runs of the first producers are on disk, and answers what it
// reported.
Reports run_child_and_kill(const std::filesystem::path& db) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The report pipe's write end stays open in the child across the exec.
  const pid_t pid = testing::start_self_child(
      "HistoryCrashChild.*",
      {std::string(kChildDb) + "=" + db.string(), std::string(kChildFd) + "=" + std::to_string(fds[1])}, fds[1]);
  ::close(fds[1]);

  std::set<std::string> awaited;
  for (int p = 0; p < kKillAfterProducers; ++p) awaited.insert(RunPlan{p, finishing_runs(p)}.engine_id());
  Reports reports;
  std::string text;
  std::size_t line_start = 0;
  bool killed = false;
  // Not a timing check: only a guard against a child that hangs, far beyond what the burst takes.
  const auto give_up = std::chrono::steady_clock::now() + 180s;
  for (;;) {
    if (!killed && std::chrono::steady_clock::now() > give_up) {
      reports.errors.emplace_back("the child never reached the kill point");
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = text.find('\n', line_start)) != std::string::npos; line_start = nl + 1) {
      const std::string line = text.substr(line_start, nl - line_start);
      std::int64_t id = 0;
      char word[8] = {};
      int rest = 0;
      if (std::sscanf(line.c_str(), "%7s %" SCNd64 " %n", word, &id, &rest) >= 2 && rest > 0) {
        if (std::string_view(word) == "open") {
          reports.opened[id] = line.substr(static_cast<std::size_t>(rest));
          awaited.erase(reports.opened[id]);
          continue;
        }
        if (std::string_view(word) == "done") {
          reports.done[id] = line.substr(static_cast<std::size_t>(rest));
          continue;
        }
      }
      reports.errors.push_back(line);
    }
    if (!killed && awaited.empty()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  ::close(fds[0]);
  const int status = testing::wait_for_child(pid);
  if (!testing::killed_by_sigkill(status)) {
    reports.errors.push_back("the child ended on its own, status " + std::to_string(status));
  }
  return reports;
}

TEST(HistoryCrash, KilledMidBurstTheNextStartClosesOpenRunsAndKeepsFinishedRows) {
  state::TempDir dir;
  const auto db = dir.path() / "VelmoraDesktop" / "resume.sqlite3";
  const auto reports = run_child_and_kill(db);
  ASSERT_TRUE(reports.errors.empty()) << reports.errors.front();
  ASSERT_FALSE(reports.done.empty());

  // The next start: the stores, then the history with its clean-up (the interface flag was left on).
  Runtime rt(2, 2);
  auto stores = block_on(rt.executor(), state::open_stores(db));
  ASSERT_TRUE(stores) << stores.error().chain();
  ASSERT_TRUE(stores->settings->ui_v2_cached_on());
  auto history = block_on(rt.executor(), state::open_history(db, *stores->settings));
  ASSERT_TRUE(history);
  auto integrity = history->pool()->run_blocking(
      "integrity", [](state::Conn& c) { return c.db().execAndGet("PRAGMA integrity_check").getString(); });
  ASSERT_TRUE(integrity) << integrity.error().chain();
  EXPECT_EQ(*integrity, "ok");

  struct Found {
    std::int64_t id;
    std::string text;
    std::string state;
    std::optional<std::int64_t> updated_at;
    std::optional<std::int64_t> finished_at;
    std::uint64_t bytes_done;
    std::uint32_t files_done;
  };
  std::map<int, std::map<int, Found>> by_producer;  // producer -> run -> row
  std::map<std::int64_t, std::string> text_of;
  {
    SQLite::Database file(db.string());
    SQLite::Statement st(file, kSelectRows);
    while (st.executeStep()) {
      const auto engine_id = st.getColumn(1).getString();
      const auto plan = parse_engine_id(engine_id);
      ASSERT_TRUE(plan) << "a row nobody started: " << row_text(st);
      const auto opt = [&st](int i) {
        return st.getColumn(i).isNull() ? std::nullopt : std::optional<std::int64_t>(st.getColumn(i).getInt64());
      };
      Found row{st.getColumn(0).getInt64(),
                row_text(st),
                st.getColumn(2).getString(),
                opt(12),
                opt(13),
                static_cast<std::uint64_t>(st.getColumn(3).getInt64()),
                static_cast<std::uint32_t>(st.getColumn(5).getInt64())};
      text_of[row.id] = row.text;
      ASSERT_TRUE(by_producer[plan->producer].emplace(plan->run, row).second) << "two rows for " << engine_id;
    }
  }

  // Every row the dead process saw committed is still there; a finished one byte for byte.
  for (const auto& [id, engine_id] : reports.opened) {
    EXPECT_TRUE(text_of.contains(id)) << "lost the open row " << id << " (" << engine_id << ")";
  }
  for (const auto& [id, text] : reports.done) {
    ASSERT_TRUE(text_of.contains(id)) << "lost the finished row " << text;
    EXPECT_EQ(text_of[id], text) << "a finished row changed";
  }

  // A producer's runs are posted in order and the writer applies them in order, so its rows are a prefix of its
  // plan: every row but its last ended with its own outcome, and the last one either did too or was open at the
  // kill and is now "interrupted".
  int interrupted = 0;
  for (const auto& [producer, runs] : by_producer) {
    SCOPED_TRACE("producer " + std::to_string(producer));
    int expected_run = 0;
    for (const auto& [run, row] : runs) {
      const RunPlan plan{producer, run};
      SCOPED_TRACE(plan.engine_id());
      EXPECT_EQ(run, expected_run++) << "an earlier run of this producer is missing";
      ASSERT_TRUE(row.finished_at) << "still open after the start: " << row.text;
      const bool last = run == runs.rbegin()->first;
      if (row.state == "interrupted") {
        ++interrupted;
        EXPECT_TRUE(last) << "only the run in progress at the kill can have been cut off";
        EXPECT_EQ(row.updated_at, row.finished_at);
        EXPECT_FALSE(reports.done.contains(row.id)) << "a row seen finished was closed again";
      } else {
        EXPECT_FALSE(plan.endless()) << row.text;
        EXPECT_EQ(row.state, plan.final_state()) << row.text;
        EXPECT_EQ(row.bytes_done, plan.final_bytes()) << row.text;
        EXPECT_EQ(row.files_done, plan.final_files()) << row.text;
      }
    }
  }
  // The first producers had reached the runs that never end: those were open at the kill.
  for (int p = 0; p < kKillAfterProducers; ++p) {
    const RunPlan plan{p, finishing_runs(p)};
    ASSERT_TRUE(by_producer[p].contains(plan.run)) << plan.engine_id();
    EXPECT_EQ(by_producer[p][plan.run].state, "interrupted") << plan.engine_id();
  }
  EXPECT_GE(interrupted, kKillAfterProducers);
}

}  // namespace
}  // namespace vlx::transfers::test
