// The real executable started as a child process in a temporary HOME, served by the browser shell: what a person
// (or the front end) sees of a start, a second start and a start that cannot open its database.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../api/fakefarm.hpp"
#include "../local_http/held_ports.hpp"
#include "../platform/loopback_client.hpp"
#include "../state/state_test_util.hpp"
#include "client_process.hpp"

// Each test launches the client, then judges it from outside: by its exit status, its standard
// error, its daily log, the files it leaves in the home and its answers over HTTP. The fixture
// builds the home; start() launches a client there, wait_served() polls "shell.json" for its port
// and token, and call() posts a command with a token. Clients started in one test share that home,
// so "shell.json" has to be deleted before a later start whose own file matters. The bridge ports
// 2546..2556 belong to the whole machine, not to the home, so the bridge tests occupy them
// themselves.
extern char** environ;

namespace vlx {
namespace {

using app_test::Client;
using app_test::kCannotExecAsUser;
using app_test::kCannotSwitchUser;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
namespace http = boost::beast::http;

// A file that is missing or cannot be opened reads as an empty string, without an error. Polling
// code can therefore call this before the file exists, and failure messages can print it freely.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// gtest builds a new fixture object for each test, so dir_ and everything below it start out
// fresh. A test's local clients are destroyed when its body ends, before dir_ goes with the
// fixture.
class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    for (const auto* dir : {"run", "data", "state", "config", "cache"}) {
      fs::create_directories(home() / dir);
      // fs::permissions replaces the mode by default, so each folder ends up 0700 whatever the
      // umask was.
      fs::permissions(home() / dir, fs::perms::owner_all);
    }
  }

  [[nodiscard]] const fs::path& home() const { return dir_.path(); }
  // The constructor makes only "data", not this path below it; a test that plants a file here
  // before the client has run must create the folders first.
  [[nodiscard]] fs::path data_dir() const { return home() / "data/com.velmorafarm.desktop/VelmoraDesktop"; }
  [[nodiscard]] fs::path log_dir() const { return home() / "state/com.velmorafarm.desktop"; }

  // No display, no session bus: only what the test gives, plus the sanitizers' settings.
  [[nodiscard]] std::vector<std::string> env() const { return app_test::client_env(home()); }

  // Standard error goes to a file of the given name in the home; a client started beside a running
  // one needs its own name to keep the outputs apart. A failed start is reported with EXPECT,
  // because ASSERT cannot be used in a function that returns a value, so the test goes on with the
  // returned client.
  std::unique_ptr<Client> start(std::vector<std::string> args = {}, std::string stderr_name = "stderr.txt",
                                std::optional<uid_t> uid = std::nullopt) {
    auto client = std::make_unique<Client>(env(), std::move(args), home() / stderr_name, uid);
    EXPECT_TRUE(client->started());
    return client;
  }

  // Where the running client serves, once it has written "shell.json" (nothing when it ended first).
  struct Served {
    std::uint16_t port = 0;
    std::string token;
  };
  // Polls every 20 ms for up to 30 s. The exit is looked at before the file, so a client that has
  // ended yields nothing even if a "shell.json" is there. While the client still runs, an existing
  // file is taken at once, so one left by an earlier start must be removed beforehand. It also has
  // to be complete when it appears, as a parse error throws.
  std::optional<Served> wait_served(Client& client) {
    const auto info = data_dir() / "shell.json";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (client.wait_exit(0ms)) return std::nullopt;
      if (fs::exists(info)) {
        auto shell = json::parse(read_file(info));
        const auto url = shell.at("url").get<std::string>();
        const auto port_at = url.find(':', url.find("//")) + 1;
        return Served{static_cast<std::uint16_t>(std::stoi(url.substr(port_at))), shell.at("token")};
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Only the port is taken from `s`. The token is passed separately so that a test can send a
  // wrong or empty one to the same server.
  static platform::test::Reply call(const Served& s, const std::string& name, const std::string& token,
                                    std::string body = "{}") {
    return platform::test::send(
        s.port, {http::verb::post, "/ipc/" + name, std::move(body), {{"x-vlx-shell-token", token}}});
  }

  // "vlx-desktop.log.<UTC date>" of today.
  [[nodiscard]] fs::path todays_log() const {
    // The name follows the UTC date at the moment of the call, not the local date, which can be a
    // day off. "%Y-%m-%d" needs 10 characters and a terminator, so 16 bytes are enough.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
    return log_dir() / (std::string("vlx-desktop.log.") + date);
  }

  state::TempDir dir_;
};

TEST_F(StartupTest, ServesItsCommandsToTheBrowserWithAndWithoutHidden) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--hidden"}}) {
    SCOPED_TRACE(args.empty() ? "plain start" : "--hidden");
    // Both rounds use the same home. Without this, the second round could read the first client's
    // file and call a port and token that are no longer served.
    fs::remove(data_dir() / "shell.json");
    auto client = start(args);
    auto served = wait_served(*client);
    ASSERT_TRUE(served) << read_file(home() / "stderr.txt");

    auto platform = call(*served, "os_platform", served->token);
    EXPECT_EQ(platform.status, 200);
    EXPECT_EQ(platform.json(), json("linux"));

    auto locale = call(*served, "ui_locale_get", served->token);
    EXPECT_EQ(locale.status, 200) << locale.body;
    EXPECT_TRUE(locale.json().contains("effective")) << locale.body;

    auto screen = call(*served, "last_screen_get", served->token);
    EXPECT_EQ(screen.status, 200) << screen.body;

    // The token is right here, so the request gets past the 403 check and the answer is about the
    // command name itself.
    auto unknown = call(*served, "nope", served->token);
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.json(), json("Command nope not found"));

    // The wrong token has the length of the real one, so it has to be refused for its content; the
    // call after it covers an empty token.
    auto wrong = call(*served, "os_platform", std::string(served->token.size(), '0'));
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(call(*served, "os_platform", "").status, 403);
  }
}

TEST_F(StartupTest, ASecondLaunchLeavesTheRunningClientAndEndsWithZero) {
  auto first = start();
  auto served = wait_served(*first);
  ASSERT_TRUE(served) << read_file(home() / "stderr.txt");

  auto second = start({"--hidden"}, "second-stderr.txt");
  // The second process has to end by itself within 20 s; an empty status means that it was still
  // running, which fails the test before its value is read.
  const auto status = second->wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // It built nothing of its own: no log, no second server.
  EXPECT_EQ(read_file(home() / "second-stderr.txt"), "");

  // A wait of 0 ms only asks whether the process has ended. The first client must still be running
  // and must still accept the port and token it gave out before the second launch.
  EXPECT_FALSE(first->wait_exit(0ms));
  EXPECT_EQ(call(*served, "os_platform", served->token).status, 200);
  const auto log = read_file(todays_log());
  const std::string start_line = "vlx-desktop starting — upload/download logs are written to this folder";
  // The first and the last occurrence are at the same place, so the second launch added no start
  // line to the log of the shared home.
  EXPECT_EQ(log.find(start_line), log.rfind(start_line)) << log;
}

TEST_F(StartupTest, WritesTheDailyLogFileStartingWithTheStartLine) {
  auto client = start();
  ASSERT_TRUE(wait_served(*client)) << read_file(home() / "stderr.txt");

  const auto log = read_file(todays_log());
  const auto first_line = log.substr(0, log.find('\n'));
  // Time, level, target, message, fields, and nothing in between.
  static const std::regex time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)");
  // 10 characters of date, "T", 8 of time, a dot, 6 digits of microseconds and "Z" make 27, as in
  // "2025-01-31T08:09:10.123456Z". The rest of the line is compared exactly, including the two
  // spaces before INFO.
  const std::size_t time_size = 27;
  EXPECT_TRUE(std::regex_match(first_line.substr(0, time_size), time)) << first_line;
  EXPECT_EQ(first_line.substr(time_size),
            "  INFO vlx_desktop_lib: vlx-desktop starting — upload/download logs are written to this folder "
            "(vlx-desktop.log) version=0.1.50 log_dir=" +
                log_dir().string());
  // The text is compared only up to "old_nofile=", since the limit that follows depends on the
  // machine.
  EXPECT_NE(log.find("fd limit (RLIMIT_NOFILE) raised for high-concurrency uploads old_nofile="), std::string::npos);
}

TEST_F(StartupTest, ADatabaseThatCannotBeOpenedEndsTheStart) {
  // The two cases fail at different points: a folder cannot be opened as a database file at all,
  // while SQLite opens the file of 4096 'x' and rejects it only when it reads the header.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"a folder", [](const fs::path& db) { fs::create_directories(db); }},
      {"not SQLite", [](const fs::path& db) { std::ofstream(db) << std::string(4096, 'x'); }},
  };
  for (const auto& [name, make_db] : cases) {
    SCOPED_TRACE(name);
    // The folder is emptied for each case; otherwise the directory made by the first case would
    // stand where the second has to write its file.
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    make_db(data_dir() / "resume.sqlite3");

    auto client = start();
    const auto status = client->wait_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    const auto err = read_file(home() / "stderr.txt");
    EXPECT_NE(err.find("Failed to setup app: init AppContext: "), std::string::npos) << err;
    EXPECT_NE(read_file(todays_log()).find("Failed to setup app: init AppContext: "), std::string::npos);
    // Nothing was served.
    EXPECT_FALSE(fs::exists(data_dir() / "shell.json"));
  }
}

// Sets or clears the immutable attribute, which refuses writes to root as well; false where the filesystem or
// the process's capabilities do not allow it.
bool set_immutable(const fs::path& file, bool on) {
  // A read-only descriptor is enough for both ioctls. That matters because the database has mode
  // 0400 by then, and because an immutable file cannot be opened for writing when the attribute is
  // to be cleared.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // The flags are read first and only one bit is changed, so the file's other attributes
    // survive. With FS_IMMUTABLE_FL as 0x10, flags of 0x80000 become 0x80010 when set and 0x80000
    // again when cleared.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

TEST_F(StartupTest, AReadOnlyDatabaseIsNamedWithItsCauseFirst) {
  // A first start makes the whole database; its write-ahead log is folded in and removed, as a clean close
  // leaves the file.
  {
    // The inner block destroys this client before the database is opened below.
    auto client = start();
    ASSERT_TRUE(wait_served(*client)) << read_file(home() / "stderr.txt");
  }
  const auto db = data_dir() / "resume.sqlite3";
  {
    SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
    // TRUNCATE copies the whole write-ahead log into the database file and cuts the log to zero
    // length. Only after that can "-wal" be deleted without losing committed data. fs::remove does
    // not mind if closing the connection has already deleted the two files.
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  for (const auto* suffix : {"-wal", "-shm"}) fs::remove(db.string() + suffix);
  // The last checks expect no "shell.json", so the one from the first start has to go.
  fs::remove(data_dir() / "shell.json");
  // Only the database file loses its write permission; its folder stays writable, so the refusal
  // comes from the file alone.
  fs::permissions(db, fs::perms::owner_read);

  // File modes do not stop root: as root the client runs as "nobody", owner of the whole test home; where it
  // cannot be started that way, the immutable attribute refuses writes to root too.
  std::optional<uid_t> uid;
  std::string cause = "Permission denied (os error 13)";
  if (::geteuid() == 0) {
    uid = 65534;
    // The iterator visits what is inside the home but not the home itself, which is why that gets
    // its own lchown below. lchown changes a symbolic link and not its target, so nothing outside
    // the home changes owner.
    for (const auto& entry : fs::recursive_directory_iterator(home())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), *uid, *uid), 0) << entry.path();
    }
    ASSERT_EQ(::lchown(home().c_str(), *uid, *uid), 0);
  }
  auto client = start({}, "stderr.txt", uid);
  auto status = client->wait_exit(30s);
  ASSERT_TRUE(status);
  // Taken off again however the test ends, or the folder could not be removed.
  struct Immutable {
    fs::path file;
    ~Immutable() {
      // An empty path means that the attribute was not set, so there is nothing to undo. The
      // destructor runs at the end of the test body, before the fixture's dir_ is destroyed.
      if (!file.empty()) set_immutable(file, false);
    }
  } immutable;
  // These two statuses mean that the child could not switch to the other user or run the program
  // as that user. Any other status is the client's own and goes on to the checks below.
  if (uid && (*status == kCannotSwitchUser || *status == kCannotExecAsUser)) {
    if (!set_immutable(db, true)) {
      GTEST_SKIP() << "running as root, and neither another user (status " << *status
                   << ") nor the immutable attribute is available to make the database read-only";
    }
    immutable.file = db;
    // The expected cause changes with the method: a missing write permission gives EACCES (13), an
    // immutable file gives EPERM (1). The client is then started without a uid, so it runs as
    // root.
    cause = "Operation not permitted (os error 1)";
    client = start();
    status = client->wait_exit(30s);
    ASSERT_TRUE(status);
  }
  const auto err = read_file(home() / "stderr.txt");
  const auto log = read_file(todays_log());

  EXPECT_NE(*status, 0);
  // The file and its reason come first, before any store's step.
  const std::string reason = "Failed to setup app: init AppContext: database " + db.string() +
                             " is read-only (could not open it for writing): " + cause + "\n";
  // `reason` ends with a newline, so the cause must also be the end of its line; any text added
  // after it would fail here.
  EXPECT_NE(err.find(reason), std::string::npos) << err;
  EXPECT_NE(log.find(reason), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(data_dir() / "shell.json"));
  // Nothing was written next to it.
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  EXPECT_FALSE(fs::exists(db.string() + "-shm"));
}

// What a plug-in finds of the client: the bridge the real executable starts, seen from another process.
std::string run_bridge_probe(const fs::path& data_dir) {
  const auto script = vlx::testing::source_dir() / "tests/local_http/bridge_probe.py";
  // -B keeps Python from writing bytecode files into the source tree. 2>&1 puts a Python error
  // into the returned text, where the caller's JSON parse fails and prints it. If popen fails the
  // result is empty, which fails the same parse.
  const std::string command = "python3 -B '" + script.string() + "' '" + data_dir.string() + "' 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

// True once the log holds `line` (the log is written behind the start).
bool log_holds(const fs::path& log, const std::string& line) {
  // Retries for up to 10 s; a log that does not exist yet reads as empty and simply counts as not
  // found.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(log).find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(StartupTest, TheBridgeTakesTheFirstFreePortAndGuardsItsRoutes) {
  local_http::test::HeldPorts held;
  // 2556 is checked free too: the client must find it so.
  if (!held.hold(2546, 2556)) GTEST_SKIP() << "a port of 2546..2556 is in use by another program";
  // The first hold proved all eleven ports free. Now ten are taken again, which leaves 2556 as the
  // only one the client can get, so the checks below can name the exact port.
  held.release();
  ASSERT_TRUE(held.hold(2546, 2555));

  auto client = start();
  const auto discovery = data_dir() / "bridge.json";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The loop ends on the file, on the client's exit or after 30 s. The assertion after it needs
  // only the file, and prints standard error for the other two endings.
  while (!fs::exists(discovery) && !client->wait_exit(0ms) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::exists(discovery)) << read_file(home() / "stderr.txt");

  struct stat st {};
  ASSERT_EQ(::stat(discovery.c_str(), &st), 0);
  // The mask drops the file type bits. The file holds the bridge's token, so only its owner may
  // read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Pretty-printed in this key order, and no newline after the last brace.
  const std::regex layout("\\{\n  \"port\": 2556,\n  \"token\": \"[A-Za-z0-9_-]{43}\",\n  \"pid\": " +
                          std::to_string(client->pid()) +
                          ",\n  \"started_at\": [0-9]+,\n  \"version\": \"0\\.1\\.50\"\n\\}");
  // regex_match has to cover the whole text, so an additional key or a trailing newline fails. The
  // pid must be that of this very child.
  const auto text = read_file(discovery);
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  EXPECT_TRUE(log_holds(todays_log(), "plugin bridge listening on 127.0.0.1:2556"));

  const auto out = run_bridge_probe(data_dir());
  json answers;
  ASSERT_NO_THROW(answers = json::parse(out)) << out;
  // Each label maps to a pair of status and body, such as [200, "{...}"]. The body is a string
  // inside the JSON and is parsed a second time. at() throws on an unknown label, so a missing
  // answer fails the test.
  const auto status = [&](const char* label) { return answers.at(label).at(0).get<int>(); };
  const auto body = [&](const char* label) { return json::parse(answers.at(label).at(1).get<std::string>()); };
  EXPECT_EQ(status("capabilities"), 200);
  EXPECT_EQ(body("capabilities")["protocol_versions"], json({"2.0.0", "1.0.0"}));
  EXPECT_EQ(status("user_configs"), 200);
  EXPECT_EQ(body("user_configs")["isSignedIn"], false);
  EXPECT_EQ(body("user_configs")["autoPackPath"], (data_dir() / "autopack").string());
  // All four refusals share one status and body, so the caller is not told which check stopped it.
  for (const auto* refused : {"no token", "other-case token", "host evil.example", "origin null"}) {
    EXPECT_EQ(status(refused), 403) << refused;
    EXPECT_EQ(body(refused), (json{{"msg", "forbidden"}, {"status", "failed"}})) << refused;
  }
  // The request has no token either, yet gets 415 and not 403: the content type is judged before
  // the token.
  EXPECT_EQ(status("text/plain without token"), 415);
  EXPECT_EQ(status("id a..b"), 400);
  // fs::is_empty throws if the folder does not exist, so this also requires "autopack" to be
  // there.
  EXPECT_TRUE(fs::is_empty(data_dir() / "autopack"));
}

TEST_F(StartupTest, WithEveryBridgePortTakenTheClientRunsOnAndTheOldDiscoveryFileStays) {
  local_http::test::HeldPorts held;
  // `held` is declared before the client and so outlives it; no port of the range becomes free
  // while the client runs.
  if (!held.hold(2546, 2556)) GTEST_SKIP() << "a port of 2546..2556 is in use by another program";
  fs::create_directories(data_dir());
  const std::string old = "{\n  \"port\": 2550,\n  \"token\": \"old\"\n}";
  std::ofstream(data_dir() / "bridge.json") << old;

  auto client = start();
  auto served = wait_served(*client);
  ASSERT_TRUE(served) << read_file(home() / "stderr.txt");
  EXPECT_TRUE(log_holds(todays_log(),
                        "WARN vlx_desktop_lib: plugin bridge :2546 not started: bridge: no free port in "
                        "2546..=2556 on 127.0.0.1: Address already in use (os error 98)"))
      << read_file(todays_log());
  // The planted text lacks keys that the client writes, such as "pid", so any rewrite of the file
  // would show in this comparison.
  EXPECT_EQ(read_file(data_dir() / "bridge.json"), old);
  EXPECT_FALSE(fs::exists(data_dir() / "bridge.json.tmp"));
  EXPECT_EQ(call(*served, "os_platform", served->token).status, 200);
  EXPECT_FALSE(client->wait_exit(0ms));
}

TEST_F(StartupTest, FirstStartRegistersTheLoginEntryBuildsTheTrayAndItsExitItemEndsTheClient) {
  auto client = start();
  auto served = wait_served(*client);
  ASSERT_TRUE(served) << read_file(home() / "stderr.txt");
  const std::vector<std::pair<std::string, std::string>> auth = {{"x-vlx-shell-token", served->token}};

  // The first start registered start at login, launching the program it runs as, hidden.
  const std::string entry = read_file(home() / "config/autostart/com.velmorafarm.desktop.desktop");
  // fs::canonical resolves symbolic links, so the entry must name the real file. The newline in
  // the expected text ends the Exec line right after "--hidden".
  EXPECT_NE(entry.find(std::string("Exec=\"") + fs::canonical(VLX_E2E_EXE).string() + "\" \"--hidden\"\n"),
            std::string::npos)
      << entry;
  EXPECT_EQ(call(*served, "autostart_get", served->token).json(), json(true));

  auto desktop = platform::test::send(served->port, {http::verb::get, "/__test/desktop", "", auth});
  ASSERT_EQ(desktop.status, 200) << desktop.body;
  const json tray = desktop.json()["tray"];
  EXPECT_EQ(tray["id"], json("vlx-main-tray"));
  EXPECT_EQ(tray["tooltip"], json("Velmora"));
  // This has to be an ASSERT: `tray` is const, and indexing a const JSON array past its end is
  // undefined, so entries 0 and 7 may only be read once the size is known.
  ASSERT_EQ(tray["entries"].size(), 10u);
  EXPECT_EQ(tray["entries"][0]["text"], json("Open Velmora"));
  EXPECT_EQ(tray["entries"][7], json::parse(R"({"id":"lifecycle.autostart","kind":"check","text":"Start at login",
    "checked":true})"));
  EXPECT_EQ(platform::test::send(served->port, {http::verb::get, "/__test/desktop", "", {}}).status, 403);

  // Nothing in flight: the tray's exit item passes the guard and the client ends with 0.
  auto clicked = platform::test::send(served->port,
                                      {http::verb::post, "/__test/menu", R"({"id":"lifecycle.exit"})", auth});
  EXPECT_EQ(clicked.status, 200) << clicked.body;
  // wait_exit gives an optional, so the comparison fails on a timeout as well as on a status other
  // than 0.
  EXPECT_EQ(client->wait_exit(20s), 0);
}

// The e2e build opens nothing: what the opener is asked to open shows in GET /__test/desktop's "opened".
TEST_F(StartupTest, FoldersTheOpenerIsAskedToOpenAreRecordedAsFileUris) {
  // Blender 4.2 has run once (its extensions folder exists), the plug-in is not installed yet.
  const fs::path extensions = home() / ".config/blender/4.2/extensions/user_default";
  fs::create_directories(extensions);
  auto client = start();
  auto served = wait_served(*client);
  ASSERT_TRUE(served) << read_file(home() / "stderr.txt");
  const std::vector<std::pair<std::string, std::string>> auth = {{"x-vlx-shell-token", served->token}};

  auto opened = call(*served, "dcc_open_plugin_folder", served->token, R"({"dcc":"blender","version":"4.2"})");
  EXPECT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.json(), json(nullptr));
  // An unknown program and a known one without its folder get different codes. Neither may reach
  // the opener, which the list of exactly three entries at the end confirms.
  auto refused = call(*served, "dcc_open_plugin_folder", served->token, R"({"dcc":"nuke","version":"14"})");
  EXPECT_NE(refused.status, 200);
  EXPECT_EQ(refused.json()["code"], json("dcc.unknown")) << refused.body;
  EXPECT_EQ(refused.json()["message"], json("unknown dcc 'nuke'")) << refused.body;
  auto missing = call(*served, "dcc_open_plugin_folder", served->token, R"({"dcc":"maya","version":"2025"})");
  EXPECT_EQ(missing.json()["code"], json("dcc.folder-missing")) << missing.body;
  EXPECT_EQ(call(*served, "open_log_dir", served->token).status, 200);
  // A downloaded output is revealed by opening its folder.
  const fs::path downloads = home() / "downloads";
  fs::create_directories(downloads);
  std::ofstream(downloads / "frame 1.exr") << "x";
  auto configured = call(*served, "auto_download_config_set", served->token,
                         json({{"enabled", true}, {"destFolder", downloads.string()}}).dump());
  EXPECT_EQ(configured.status, 200) << configured.body;
  auto revealed = call(*served, "reveal_in_folder", served->token,
                       json({{"path", (downloads / "frame 1.exr").string()}}).dump());
  EXPECT_EQ(revealed.status, 200) << revealed.body;

  auto desktop = platform::test::send(served->port, {http::verb::get, "/__test/desktop", "", auth});
  ASSERT_EQ(desktop.status, 200) << desktop.body;
  EXPECT_EQ(desktop.json()["opened"], json({"file://" + extensions.string(), "file://" + log_dir().string(),
                                            "file://" + downloads.string()}))
      << desktop.body;
}

}  // namespace
}  // namespace vlx
