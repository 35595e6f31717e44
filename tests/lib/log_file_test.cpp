#include "lib/log_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "log_capture.hpp"

namespace vlx::lib {
namespace {

using namespace std::chrono_literals;
using vlx::testing::TempFolder;

std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, int micros) {
  const std::chrono::sys_days day = std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d};
  return day + std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss) +
         std::chrono::microseconds(micros);
}

void log_at(DailyLogFile& file, std::chrono::system_clock::time_point time, std::string_view text,
            spdlog::level::level_enum level = spdlog::level::info) {
  const spdlog::details::log_msg msg(time, spdlog::source_loc{"src/state/db.cpp", 42, "open"},
                                     "vlx_desktop_lib::state::db", level, text);
  file.log(msg);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(DailyLogFile, NamesEachFileByItsUtcDate) {
  EXPECT_EQ(DailyLogFile::file_name(utc(2026, 12, 16, 23, 59, 59, 999999)), "vlx-desktop.log.2026-12-16");
  EXPECT_EQ(DailyLogFile::file_name(utc(2028, 2, 29, 0, 0, 0, 0)), "vlx-desktop.log.2028-02-29");
  EXPECT_EQ(DailyLogFile::file_name(utc(2031, 1, 1, 0, 0, 0, 1)), "vlx-desktop.log.2031-01-01");
}

TEST(DailyLogFile, RollsAtUtcMidnightAndAppendsToTheDaysFile) {
  TempFolder dir;
  const auto day1 = dir.path() / "vlx-desktop.log.2026-12-16";
  const auto day2 = dir.path() / "vlx-desktop.log.2026-12-17";
  { std::ofstream(day1) << "an earlier run\n"; }
  {
    DailyLogFile file(dir.path());
    log_at(file, utc(2026, 12, 16, 23, 59, 59, 999999), "last of the day error=none");
    log_at(file, utc(2026, 12, 17, 0, 0, 0, 1), "first of the next", spdlog::level::warn);
    log_at(file, utc(2026, 12, 17, 8, 30, 0, 250), "later", spdlog::level::err);
    file.flush();
    EXPECT_EQ(read_file(day1),
              "an earlier run\n"
              "2026-12-16T23:59:59.999999Z  INFO vlx_desktop_lib::state::db: last of the day error=none\n");
    EXPECT_EQ(read_file(day2),
              "2026-12-17T00:00:00.000001Z  WARN vlx_desktop_lib::state::db: first of the next\n"
              "2026-12-17T08:30:00.000250Z ERROR vlx_desktop_lib::state::db: later\n");
  }
  // Nothing deletes old files.
  EXPECT_TRUE(std::filesystem::exists(day1));
}

// Reads from `fd` until `count` newlines arrived or nothing came for a while.
std::string read_lines(int fd, std::size_t count) {
  std::string out;
  while (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(DailyLogFile, FullQueueDropsNewLinesWithoutBlockingTheCaller) {
  TempFolder dir;
  const auto now = std::chrono::system_clock::now();
  // Today's file is a FIFO with no reader: the writer thread blocks opening it, as on a stalled disk.
  const auto fifo = dir.path() / DailyLogFile::file_name(now);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  constexpr std::size_t capacity = 4;
  DailyLogFile file(dir.path(), capacity);
  log_at(file, now, "line 0");
  // Wait until the writer holds line 0 and is stuck in the open.
  for (int i = 0; i < 1000 && file.queued() != 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(file.queued(), 0u);

  auto logging = std::async(std::launch::async, [&] {
    for (int i = 1; i <= 10; ++i) log_at(file, now, "line " + std::to_string(i));
  });
  ASSERT_EQ(logging.wait_for(30s), std::future_status::ready) << "a logging thread waited for the disk";
  EXPECT_EQ(file.queued(), capacity);
  EXPECT_EQ(file.dropped(), 10 - capacity);

  const int reader = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string text = read_lines(reader, 1 + capacity);
  // Once the queue drains, lines are accepted again.
  log_at(file, now, "line 11");
  text += read_lines(reader, 1);
  ::close(reader);

  std::vector<std::string> messages;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) messages.push_back(line.substr(line.rfind(": ") + 2));
  EXPECT_EQ(messages,
            (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4", "line 11"}));
}

}  // namespace
}  // namespace vlx::lib
