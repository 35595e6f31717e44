// OS notifications through libnotify against the notification service double (tools/fakedesktop notifyd) on a
// private session bus, with the realtime path, the service double and the database all real.
//
// The parent tests re-run this test binary inside a private bus (dbus-run-session with a configuration of its own,
// so nothing installed on the machine is activated) with VLX_NOTIFYD_CHILD set; only then are the child tests
// registered, so a normal run lists just the parents.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "../lib/child_process.hpp"

#include "notify/deliver.hpp"
#include "notify_fixture.hpp"
#include "realtime/mod.hpp"
#include "state/clock.hpp"

namespace vlx::notify::test {
namespace {

// Each parent test starts this same binary again with a mode in the environment, usually behind a
// private bus and a notification double, and judges the child by its exit code and output. In the
// child, the static initializer at the end registers a single test named after the mode. That test
// sends failed jobs through the realtime path to the libnotify listener, or calls the service
// directly, and reads back the double's log and the database. The two processes share only the
// environment and the files in dir_, and the double must own its bus name before the child test
// starts.
constexpr const char* kChildMode = "VLX_NOTIFYD_CHILD";
// Names the file to which the double appends one JSON line for each notification it accepts; the
// shell script and the child both read the path from this variable.
constexpr const char* kLogVar = "VLX_NOTIFYD_LOG";

using testing::ChildRun;
using testing::on_path;
using testing::run_child;
using testing::self_exe;

// A session bus that listens in its own folder and activates nothing.
std::filesystem::path write_bus_config(const std::filesystem::path& dir) {
  const auto path = dir / "session.conf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the bus daemon is given the path.
  std::ofstream(path) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:dir="
                      << dir.string()
                      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                         "<allow own=\"*\"/></policy></busconfig>\n";
  return path;
}

class DesktopNotifyParent : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also keeps the test bodies from running, and in_bus relies on that: it
    // dereferences on_path("dbus-run-session") without a check.
    if (!on_path("dbus-run-session") || access("/usr/bin/python3", X_OK) != 0) {
      GTEST_SKIP() << "dbus-run-session or /usr/bin/python3 is missing (scripts/setup-deps installs them)";
    }
  }
  // Builds the child's whole environment from nothing. The bus address of the session running the
  // tests is not carried over, so "no-bus" really has none and the other modes see only the
  // private bus.
  std::vector<std::string> env(std::string_view mode) {
    std::vector<std::string> out = {std::string(kChildMode) + "=" + std::string(mode),
                                    std::string(kLogVar) + "=" + (dir_.path() / "notify.jsonl").string(),
                                    "HOME=" + dir_.path().string(), "VLX_SOURCE_DIR=" + testing::source_dir().string()};
    for (const char* keep : {"PATH", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"}) {
      // A variable that is not set is left out and not passed on as an empty one.
      if (const char* value = std::getenv(keep)) out.push_back(std::string(keep) + "=" + value);
    }
    return out;
  }
  // The child tests run inside a private bus, with the service double owning its name first when `notifyd` says
  // how to start it.
  ChildRun in_bus(std::string_view mode, std::optional<std::string_view> notifyd_args) {
    std::string script;
    // An empty string still starts the double, just without extra options; only nullopt leaves the
    // bus without a notification service.
    if (notifyd_args) {
      // The double runs in the background and the loop waits for "ready" in its output, at most
      // 400 times 0.05 s, or 20 s. Without the wait the child could send before anyone owns the
      // name.
      script = "/usr/bin/python3 \"$1\" notifyd --log \"$VLX_NOTIFYD_LOG\" " + std::string(*notifyd_args) +
               " > \"$2\" & i=0; while [ $i -lt 400 ]; do grep -q ready \"$2\" 2>/dev/null && break; "
               "i=$((i+1)); sleep 0.05; done; ";
    }
    // The child's exit code is saved before the double is killed; otherwise the script would end
    // with the status of kill. Without a double, kill finds no job and its complaint is discarded.
    script += "\"$0\" --gtest_filter='DesktopNotifyChild.*'; code=$?; kill %1 2>/dev/null; exit $code";
    const auto config = write_bus_config(dir_.path());
    // The arguments after the script become its $0, $1 and $2: this binary, the double's program
    // and the file for the double's output.
    return run_child({*on_path("dbus-run-session"), "--config-file=" + config.string(), "--", "/bin/sh", "-c", script,
                      self_exe(), (testing::source_dir() / "tools/fakedesktop/fakedesktop.py").string(),
                      (dir_.path() / "notifyd.out").string()},
                     env(mode));
  }
  static void expect_passed(const ChildRun& run) {
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // The exit code is not enough: a filter that matches no test can also end with 0. The text
    // shows that the one registered test really ran.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
  }
  testing::ScratchDir dir_;
};

TEST_F(DesktopNotifyParent, AFailedJobReachesTheNotificationServiceAndTheBell) {
  expect_passed(in_bus("shown", ""));
}
TEST_F(DesktopNotifyParent, ARefusedNotificationIsLoggedAndCounted) { expect_passed(in_bus("refused", "--refuse")); }
TEST_F(DesktopNotifyParent, NoServiceOnTheBusIsARefusal) { expect_passed(in_bus("no-service", std::nullopt)); }
TEST_F(DesktopNotifyParent, NoBusIsARefusal) {
  // Started directly, without dbus-run-session around it.
  expect_passed(run_child({self_exe(), "--gtest_filter=DesktopNotifyChild.*"}, env("no-bus")));
}

// ---- the child tests ----

std::vector<json> log_lines(const std::string& path) {
  std::vector<json> out;
  // A file that does not exist yet simply yields no lines, so callers can poll before the double
  // has written anything.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

class DesktopNotifyChild : public NotifyFixture {
 public:
  explicit DesktopNotifyChild(std::string mode) : mode_(std::move(mode)) {}
  // Overridden by hand because the test is registered at run time and not through TEST_F. Both
  // "no-service" and "no-bus" end in the last branch: either way the notification must be refused.
  void TestBody() override {
    if (mode_ == "shown") shown();
    else if (mode_ == "refused") refused();
    else refusal_without_service();
  }

 private:
  std::shared_ptr<realtime::ApplyContext> start() {
    JobEventParts parts;
    parts.service = std::make_shared<LibnotifyService>(runtime_.blocking_pool(), "Velmora");
    parts.today = today_provider();
    // Kept in a member so that the listeners outlive this function; the apply context returned
    // below is built on them.
    events_ = start_job_event_listeners(ctx_, runtime_.executor(), std::move(parts));
    return realtime::build_apply_context(ctx_, runtime_.blocking_pool(), events_.listeners(), nullptr);
  }
  bool apply(const realtime::ApplyContext& apply, std::int64_t job, std::int64_t seq) {
    realtime::JobUpdate u;
    u.job_id = job;
    u.seq = seq;
    u.user_id = 42;
    u.status = "JobFailed";
    u.ts = static_cast<std::int64_t>(state::now_unix_secs());
    auto applied = run(realtime::apply_realtime_event(apply, realtime::IncomingEvent{u}, false));
    EXPECT_TRUE(applied) << applied.error().chain();
    // True only when the event was applied and was news. An error is recorded as a failure above
    // and then also reads as false.
    return applied && *applied;
  }
  std::vector<json> wait_lines(std::size_t count) {
    std::vector<json> lines;
    for (int i = 0; i < 1000 && lines.size() < count; ++i) {
      // The whole file is read again in each round, so the result counts from the start of the
      // test and may hold more lines than asked for.
      lines = log_lines(std::getenv(kLogVar));
      if (lines.size() < count) std::this_thread::sleep_for(20ms);
    }
    return lines;
  }
  std::int64_t wait_logged(const std::string& kind, std::int64_t count) {
    std::int64_t got = 0;
    for (int i = 0; i < 1000 && (got = logged(today(), kind)) < count; ++i) std::this_thread::sleep_for(20ms);
    return got;
  }

  void shown() {
    // Job 5's scene is padded and expected trimmed in both the notification and the bell. Job 6's
    // holds markup characters.
    seed_jobs(json::array({{{"id", 5}, {"scene_name", "  shot_010.ma "}},
                           {{"id", 6}, {"scene_name", "<a href=\"x\">s</a> & t"}}}));
    farm_.control("render/resources",
                  json{{"jobs", {{"5", {{"failure-reason", {{"is_failed", true}, {"code", "gpu_oom"}}}}}}}});
    auto ctx = start();
    ASSERT_TRUE(apply(*ctx, 5, 1));
    auto lines = wait_lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["summary"], "Render job #5 failed");
    EXPECT_EQ(lines[0]["body"], "shot_010.ma");
    EXPECT_EQ(lines[0]["app_name"], "Velmora");
    EXPECT_EQ(lines[0]["actions"], json::array());
    EXPECT_EQ(wait_logged("failed:42", 1), 1);
    // The bell's item, enriched with the scene and the reason.
    std::string params;
    // Enrichment runs in the background after the item is inserted, so the row is polled until the
    // reason appears. COALESCE turns a NULL into text that can be searched.
    for (int i = 0; i < 1000; ++i) {
      params = query<std::string>("SELECT COALESCE(params_json, '') FROM bell_items WHERE job_id = 5");
      if (params.find("reason_code") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(json::parse(params), json::parse(R"({"job":5,"scene":"shot_010.ma","reason_code":"gpu_oom"})"));

    // The same update again is no news; a scene with markup shows as its text.
    EXPECT_FALSE(apply(*ctx, 5, 1));
    ASSERT_TRUE(apply(*ctx, 6, 2));
    lines = wait_lines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["summary"], "Render job #6 failed");
    // The notification body is read as markup, so the scene has to arrive escaped for the user to
    // see its literal text.
    EXPECT_EQ(lines[1]["body"], "&lt;a href=&quot;x&quot;&gt;s&lt;/a&gt; &amp; t");
    EXPECT_EQ(wait_logged("failed:42", 2), 2);
    EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM bell_items"), 2);
  }

  void refused() {
    testing::LogCapture logs("info");
    auto ctx = start();
    ASSERT_TRUE(apply(*ctx, 5, 1));
    // A refused notification is still recorded for the day, under the same kind and user as a
    // shown one.
    EXPECT_EQ(wait_logged("failed:42", 1), 1);
    bool warned = false;
    for (const auto& w : logs.warnings()) warned |= w.find("notify: the OS refused the notification") != std::string::npos;
    EXPECT_TRUE(warned);
    EXPECT_TRUE(log_lines(std::getenv(kLogVar)).empty());
  }

  void refusal_without_service() {
    LibnotifyService service(runtime_.blocking_pool(), "Velmora");
    // Calls the service without listeners or a job event: the failure has to come back as an error
    // result and not as an exception.
    auto shown = run(service.show(NotificationRequest{{5}, "Render job #5 failed", std::nullopt, NotifyKind::Failed}));
    EXPECT_FALSE(shown);
  }

  std::string mode_;
  // As a member of the derived class it is destroyed before the fixture's context and runtime,
  // which the listeners use.
  JobEventListeners events_;
};

// Runs during static initialization, before gtest collects the tests to run. The factory returns
// the fixture type because gtest takes the suite's fixture class from it, and it captures its own
// copy of the name because it is called later.
[[maybe_unused]] const bool kChildRegistered = [] {
  const char* mode = std::getenv(kChildMode);
  if (mode == nullptr) return false;
  std::string name = mode;
  ::testing::RegisterTest("DesktopNotifyChild", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [name]() -> NotifyFixture* { return new DesktopNotifyChild(name); });
  return true;
}();

}  // namespace
}  // namespace vlx::notify::test
