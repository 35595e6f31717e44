#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "child_process.hpp"
#include "lib/log_file.hpp"
#include "lib/logging.hpp"
#include "log.hpp"
#include "log_capture.hpp"
#include "state/log_hook.hpp"

namespace vlx::lib {
namespace {

using namespace std::chrono_literals;
using vlx::testing::run_in_child;
using vlx::testing::TempFolder;

constexpr const char* kStartLine =
    "vlx-desktop starting — upload/download logs are written to this folder (vlx-desktop.log)";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every log file of the folder, oldest first, as one text (a run across midnight writes two).
std::string log_files_text(const std::filesystem::path& dir, std::vector<std::string>* names = nullptr) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& f : files) {
    if (names) names->push_back(f.filename().string());
    text += read_file(f);
  }
  return text;
}

struct Line {
  std::string level;
  std::string target;
  std::string text;  // the message, then the fields
};

// Splits a line in the layout of every output (time, level, target, message, fields); an empty level when it
// does not match.
Line parse_line(const std::string& line) {
  static const std::regex layout(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) (\S+): (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, layout)) return {};
  return {m[1], m[2], m[3]};
}

// The start of a child that logs the way the client does: environment first, then the two start-up steps.
void start_like_the_client(const std::filesystem::path& state_home, const char* filter,
                           const char* no_color) {
  ::setenv("XDG_STATE_HOME", state_home.c_str(), 1);
  filter ? ::setenv("SPDLOG_LEVEL", filter, 1) : ::unsetenv("SPDLOG_LEVEL");
  no_color ? ::setenv("NO_COLOR", no_color, 1) : ::unsetenv("NO_COLOR");
  const rlimit limit{256, 10240};
  ::setrlimit(RLIMIT_NOFILE, &limit);
  init_logging();
  raise_open_file_limit();
}

TEST(InitLogging, WritesTheStartLineAndTheFdLineToTheDailyFileAndStandardError) {
  TempFolder tmp;
  const auto before = DailyLogFile::file_name(std::chrono::system_clock::now());
  const int code = run_in_child(
      [&] {
        start_like_the_client(tmp.path() / "state", nullptr, "1");
        VLX_DEBUG("below the default filter: the executable's debug lines are not written");
        state::log_line({state::LogLevel::Warn, "from the database", {{"error", "disk I/O error"}}});
        flush_logging(10s);
        rlimit after{};
        ::getrlimit(RLIMIT_NOFILE, &after);
        return after.rlim_cur == 10240 ? 0 : 3;
      },
      tmp.path() / "stderr");
  ASSERT_EQ(code, 0);
  const auto after = DailyLogFile::file_name(std::chrono::system_clock::now());

  const auto dir = tmp.path() / "state" / "com.velmorafarm.desktop";
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  std::vector<std::string> names;
  const auto file_lines = split_lines(log_files_text(dir, &names));
  ASSERT_FALSE(names.empty());
  EXPECT_TRUE(names.front() == before || names.front() == after) << names.front();

  ASSERT_EQ(file_lines.size(), 3u) << log_files_text(dir);
  const Line start = parse_line(file_lines[0]);
  EXPECT_EQ(start.level, " INFO");
  EXPECT_EQ(start.target, "vlx_desktop_lib");
  EXPECT_EQ(start.text, std::string(kStartLine) + " version=0.1.50 log_dir=" + dir.string());
  const Line fd = parse_line(file_lines[1]);
  EXPECT_EQ(fd.level, " INFO");
  EXPECT_EQ(fd.target, "vlx_desktop_lib");
  EXPECT_EQ(fd.text,
            "fd limit (RLIMIT_NOFILE) raised for high-concurrency uploads old_nofile=256 new_nofile=10240");
  const Line db = parse_line(file_lines[2]);
  EXPECT_EQ(db.level, " WARN");
  EXPECT_EQ(db.target, "vlx_desktop_lib::state");
  EXPECT_EQ(db.text, R"(from the database error="disk I/O error")");

  // Standard error carries the same lines; NO_COLOR keeps them plain.
  EXPECT_EQ(split_lines(read_file(tmp.path() / "stderr")), file_lines);
}

TEST(InitLogging, FilterVariableAppliesToBothOutputsAndStandardErrorIsColoured) {
  TempFolder tmp;
  // A set but empty NO_COLOR leaves the colours on.
  const int code = run_in_child(
      [&] {
        start_like_the_client(tmp.path() / "state", "warn", "");
        VLX_WARN("a warning");
        flush_logging(10s);
        return 0;
      },
      tmp.path() / "stderr");
  ASSERT_EQ(code, 0);
  const auto file_lines = split_lines(log_files_text(tmp.path() / "state" / "com.velmorafarm.desktop"));
  ASSERT_EQ(file_lines.size(), 1u);
  EXPECT_EQ(parse_line(file_lines[0]).text, "a warning");
  EXPECT_EQ(file_lines[0].find('\x1b'), std::string::npos);

  const auto err = read_file(tmp.path() / "stderr");
  EXPECT_EQ(err.find("starting"), std::string::npos);
  EXPECT_NE(err.find("\x1b[33m WARN\x1b[m"), std::string::npos) << err;
  EXPECT_NE(err.find("a warning"), std::string::npos);
}

TEST(InitLogging, UnusableLogFolderLeavesStandardErrorOnly) {
  // The state folder is a file, so the log falls back to the temporary folder, where it cannot be made either
  // or is not private to this user: then no file is written at all.
  const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>> cases = {
      {"the temporary folder is a file", [](const auto& tmp) { std::ofstream(tmp) << "not a folder"; }},
      {"the fall-back folder is open to everyone",
       [](const auto& tmp) {
         std::filesystem::create_directories(tmp / "vlx-desktop-logs");
         std::filesystem::permissions(tmp / "vlx-desktop-logs", std::filesystem::perms::all);
       }},
  };
  for (const auto& [name, prepare] : cases) {
    SCOPED_TRACE(name);
    TempFolder tmp;
    { std::ofstream(tmp.path() / "state") << "not a folder"; }
    prepare(tmp.path() / "tmp");
    const int code = run_in_child(
        [&] {
          ::setenv("TMPDIR", (tmp.path() / "tmp").c_str(), 1);
          start_like_the_client(tmp.path() / "state", nullptr, "1");
          VLX_ERROR("still logged");
          flush_logging(10s);
          return 0;
        },
        tmp.path() / "stderr");
    ASSERT_EQ(code, 0);
    std::vector<std::string> texts;
    for (const auto& line : split_lines(read_file(tmp.path() / "stderr")))
      texts.push_back(parse_line(line).text);
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_TRUE(texts[0].starts_with("log file unavailable; logging to standard error only error="))
        << texts[0];
    EXPECT_EQ(texts[1], std::string(kStartLine) + " version=0.1.50 log_dir=\"\"");
    EXPECT_TRUE(texts[2].starts_with("fd limit (RLIMIT_NOFILE) raised"));
    EXPECT_EQ(texts[3], "still logged");
    if (std::filesystem::is_directory(tmp.path() / "tmp" / "vlx-desktop-logs")) {
      EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "tmp" / "vlx-desktop-logs"));
    }
  }
}

TEST(InitLogging, LastLinesBeforeANormalExitReachTheFile) {
  TempFolder tmp;
  // Today's file is a FIFO whose reader starts late, so the writer thread is still behind when the child
  // exits.
  const auto dir = tmp.path() / "state" / "com.velmorafarm.desktop";
  std::filesystem::create_directories(dir);
  const auto fifo = dir / DailyLogFile::file_name(std::chrono::system_clock::now());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::atomic<bool> opening{false};
  std::thread reader([&] {
    opening = true;
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::this_thread::sleep_for(300ms);
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  });
  // Fork only once the reader sits in open(): a thread caught inside the allocator at the fork would leave the
  // child's allocator locked for good.
  while (!opening) std::this_thread::yield();
  std::this_thread::sleep_for(100ms);
  const int code = run_in_child(
      [&]() -> int {
        start_like_the_client(tmp.path() / "state", nullptr, "1");
        for (int i = 0; i < 3000; ++i) VLX_ERROR("line {} {}", i, std::string(100, 'x'));
        std::exit(0);  // no explicit flush: the exit handler drains the queue
      },
      tmp.path() / "stderr");
  // Should the child have died before opening the FIFO, this releases the reader.
  if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
  reader.join();
  ASSERT_EQ(code, 0);
  const auto lines = split_lines(received);
  ASSERT_EQ(lines.size(), 3002u);
  EXPECT_TRUE(parse_line(lines.back()).text.starts_with("line 2999 ")) << lines.back();
}

TEST(LogDir, StateHomeThenHomeThenTheTemporaryFolder) {
  TempFolder tmp;
  { std::ofstream(tmp.path() / "a-file") << "not a folder"; }
  const auto t = tmp.path().string();
  struct Case {
    std::map<std::string, std::string> env;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {{{"XDG_STATE_HOME", t + "/state"}, {"HOME", t + "/home"}}, t + "/state/com.velmorafarm.desktop"},
      {{{"HOME", t + "/home"}}, t + "/home/.local/state/com.velmorafarm.desktop"},
      // A relative XDG path is invalid and ignored.
      {{{"XDG_STATE_HOME", "relative"}, {"HOME", t + "/home2"}},
       t + "/home2/.local/state/com.velmorafarm.desktop"},
      {{{"TMPDIR", t + "/t1"}}, t + "/t1/vlx-desktop-logs"},
      // The log folder cannot be made: the fall-back takes over.
      {{{"XDG_STATE_HOME", t + "/a-file"}, {"TMPDIR", t + "/t2"}}, t + "/t2/vlx-desktop-logs"},
  };
  std::filesystem::create_directories(tmp.path() / "t1");
  std::filesystem::create_directories(tmp.path() / "t2");
  for (const auto& c : cases) {
    const auto dir = resolve_log_dir([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    ASSERT_TRUE(dir) << dir.error().chain();
    EXPECT_EQ(*dir, c.expected);
    if (dir->string().starts_with(t)) {
      struct stat info {};
      ASSERT_EQ(::stat(dir->c_str(), &info), 0) << *dir;
      EXPECT_EQ(info.st_mode & 0777, 0700u) << *dir;
    }
  }
}

// The fall-back lies in the shared temporary folder under a fixed name that anyone can make first. It is used
// only as a real folder of this user that nobody else can enter; anything else there is refused and left as
// it is.
TEST(LogDir, TheFallbackIsAFolderOfThisUserAloneOrNone) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> prepare;  // given the fall-back's path
    bool used;
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"missing: made private", [](const fs::path&) {}, true},
      {"ours and private already",
       [](const fs::path& d) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms::owner_all);
       },
       true},
      {"ours but readable by the group",
       [](const fs::path& d) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
       },
       false},
      {"open to everyone",
       [](const fs::path& d) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms::all);
       },
       false},
      {"a symbolic link to a private folder of ours",
       [](const fs::path& d) {
         fs::create_directory(d.parent_path() / "elsewhere");
         fs::permissions(d.parent_path() / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(d.parent_path() / "elsewhere", d);
       },
       false},
      {"a dangling symbolic link",
       [](const fs::path& d) { fs::create_directory_symlink(d.parent_path() / "nowhere", d); }, false},
      {"a file", [](const fs::path& d) { std::ofstream(d) << "x"; }, false},
      {"another user's private folder",
       [](const fs::path& d) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms::owner_all);
         ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a folder away
    TempFolder tmp;
    const auto fallback = tmp.path() / "vlx-desktop-logs";
    c.prepare(fallback);
    struct stat before {};
    const bool existed = ::lstat(fallback.c_str(), &before) == 0;

    const auto dir = resolve_log_dir([&](std::string_view name) -> std::optional<std::string> {
      if (name == "TMPDIR") return tmp.path().string();
      return std::nullopt;  // no state folder, no home: the fall-back it is
    });
    struct stat after {};
    ASSERT_EQ(::lstat(fallback.c_str(), &after), 0);
    if (c.used) {
      ASSERT_TRUE(dir) << dir.error().chain();
      EXPECT_EQ(*dir, fallback);
      EXPECT_TRUE(S_ISDIR(after.st_mode));
      EXPECT_EQ(after.st_mode & 07777, 0700u);
      EXPECT_EQ(after.st_uid, ::geteuid());
    } else {
      ASSERT_FALSE(dir) << *dir;
      EXPECT_NE(dir.error().chain().find(fallback.string() + " is not a private folder of this user"),
                std::string::npos)
          << dir.error().chain();
      // Refused, not repaired: whoever made it keeps it as it was.
      ASSERT_TRUE(existed);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
    }
    // Nothing was made through a link.
    EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
    if (fs::exists(tmp.path() / "elsewhere")) {
      EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
    }
  }
}

}  // namespace
}  // namespace vlx::lib
