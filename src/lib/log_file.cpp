/*
 * Takes formatted log lines through an in-memory queue to files named by UTC day. Logging threads
 * format and queue under one mutex; the writer thread swaps the whole queue out, releases that
 * mutex and only then takes the file mutex, so the two are never held together and a slow disk
 * blocks no logging thread. Flushing compares two running counters, lines accepted and lines
 * handled, instead of looking at the queue.
 */
#include "lib/log_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vlx::lib {
namespace {

// The level, right-aligned in five columns as the lines of every output show it.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      case spdlog::level::trace:
        text = "TRACE";
        break;
      case spdlog::level::debug:
        text = "DEBUG";
        break;
      case spdlog::level::info:
        text = " INFO";
        break;
      case spdlog::level::warn:
        text = " WARN";
        break;
      // Critical, having no case of its own, is shown as ERROR too.
      default:
        text = "ERROR";
        break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// Rounds down to whole days since 1970-01-01: any time on 2026-12-16 UTC gives 20803.
std::int64_t utc_day(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::days>(time).time_since_epoch().count();
}

std::string day_file_name(std::int64_t day) {
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day}}};
  return fmt::format("{}.{:04}-{:02}-{:02}", DailyLogFile::kFilePrefix, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// A write may take only part of the data, so the loop goes on with the rest; an interrupted call
// is repeated, and any other error gives up on what remains.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag has to be registered before the pattern is set, because the pattern is parsed at that
  // moment and `%*` is resolved then.
  formatter->add_flag<LevelFlag>('*');
  formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  return formatter;
}

DailyLogFile::DailyLogFile(std::filesystem::path dir, std::size_t queue_lines)
    : dir_(std::move(dir)), capacity_(queue_lines), formatter_(make_line_formatter()) {
  writer_ = std::thread([this] { run_writer(); });
}

DailyLogFile::~DailyLogFile() {
  {
    // Setting the flag under the mutex keeps the writer from missing the wake-up between testing
    // its condition and going to sleep.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // The writer still uses the descriptor while it drains the queue, so the file is closed only
  // after the join.
  writer_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string DailyLogFile::file_name(std::chrono::system_clock::time_point time) {
  return day_file_name(utc_day(time));
}

Status DailyLogFile::open_now() {
  // The writer may be switching files at the same moment; both change the descriptor and its day
  // only under this mutex.
  std::lock_guard lock(file_mutex_);
  std::string error;
  if (!open_day(utc_day(std::chrono::system_clock::now()), &error)) return fail(std::move(error));
  return {};
}

void DailyLogFile::log(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    // Formatting happens under the lock because the formatter is shared by all logging threads and
    // can be replaced meanwhile.
    formatter_->format(msg, formatted);
    // The day comes from the message's own time, so a line logged just before midnight goes to the
    // old day's file even when written after it.
    queue_.push_back({utc_day(msg.time), std::string(formatted.data(), formatted.size())});
    ++accepted_;
  }
  wake_.notify_one();
}

void DailyLogFile::flush() { flush_for(std::chrono::milliseconds::max()); }

bool DailyLogFile::flush_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The target is fixed at the call: with 10 lines accepted and 7 handled it waits for 10, and an
  // eleventh line queued meanwhile does not prolong the wait.
  const auto target = accepted_;
  const auto done = [&] { return written_ >= target; };
  // The maximum means no limit and needs its own branch, since adding it to the current time for a
  // timed wait would overflow.
  if (timeout == std::chrono::milliseconds::max()) {
    written_cv_.wait(lock, done);
    return true;
  }
  return written_cv_.wait_for(lock, timeout, done);
}

void DailyLogFile::set_pattern(const std::string& pattern) {
  // A fresh formatter needs the level flag registered again, or `%*` in the new pattern would not
  // be known.
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*');
  formatter->set_pattern(pattern);
  set_formatter(std::move(formatter));
}

void DailyLogFile::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard lock(mutex_);
  formatter_ = std::move(formatter);
}

std::size_t DailyLogFile::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::uint64_t DailyLogFile::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void DailyLogFile::run_writer() {
  std::vector<Line> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything is written
    // The swap empties the queue at once, so the capacity limits only the waiting lines, not the
    // batch being written.
    batch.swap(queue_);
    lock.unlock();
    write_batch(batch);
    const auto count = batch.size();
    batch.clear();
    lock.lock();
    // Lines lost to a failed open count as well; otherwise a flush waiting for them would never
    // end.
    written_ += count;
    written_cv_.notify_all();
  }
}

void DailyLogFile::write_batch(const std::vector<Line>& batch) {
  std::lock_guard lock(file_mutex_);
  std::string chunk;
  std::size_t i = 0;
  while (i < batch.size()) {
    // Lines of one day go out in one write; a line of a new day starts the new day's file.
    const auto day = batch[i].day;
    chunk.clear();
    // Days 20803, 20803, 20804 make two chunks: the first two lines together, then the third in
    // the next day's file.
    for (; i < batch.size() && batch[i].day == day; ++i) chunk += batch[i].text;
    std::string error;
    if (!open_day(day, &error)) {
      if (reported_day_ != day) {
        reported_day_ = day;
        std::fprintf(stderr, "vlx-desktop: log lines lost: %s\n", error.c_str());
      }
      // The index is already past this day's lines, so they are skipped and the loop moves on to
      // the next day.
      continue;
    }
    write_all(fd_, chunk);
  }
}

bool DailyLogFile::open_day(std::int64_t day, std::string* error) {
  if (fd_ >= 0 && fd_day_ == day) return true;
  const auto path = dir_ / day_file_name(day);
  // Never through a symbolic link: the fall-back folder lies in the shared temporary folder.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    *error = fmt::format("could not open {}: {}", path.string(), std::strerror(errno));
    return false;
  }
  // The previous file is closed only once the new one is open; after a failure the descriptor and
  // its day still match, and the next batch tries the open again.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  fd_day_ = day;
  return true;
}

}  // namespace vlx::lib
