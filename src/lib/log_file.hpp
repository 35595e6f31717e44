// The log's file output: one file per UTC day, written by a dedicated thread from a bounded queue.
//
// A thread that logs only formats its line and queues it; it never waits for the disk. When the queue is full
// the new line is dropped, so a stalled disk costs log lines, never progress of an upload.
#pragma once

#include <spdlog/sinks/sink.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error.hpp"

namespace vlx::lib {

// The line layout of every output: UTC time with microseconds, level, target, message, fields.
//   2026-12-16T09:30:00.123456Z  INFO vlx_desktop_lib: vlx-desktop starting — ... version=0.1.50
[[nodiscard]] std::unique_ptr<spdlog::formatter> make_line_formatter();

class DailyLogFile final : public spdlog::sinks::sink {
 public:
  static constexpr std::size_t kQueueLines = 128'000;
  static constexpr std::string_view kFilePrefix = "vlx-desktop.log";

  explicit DailyLogFile(std::filesystem::path dir, std::size_t queue_lines = kQueueLines);
  // Writes out what is queued, then stops the writer thread.
  ~DailyLogFile() override;
  DailyLogFile(const DailyLogFile&) = delete;
  DailyLogFile& operator=(const DailyLogFile&) = delete;

  // "vlx-desktop.log.2026-12-16": the file of the UTC day of `time`.
  [[nodiscard]] static std::string file_name(std::chrono::system_clock::time_point time);

  // Opens (or creates) today's file from the calling thread, so start-up learns at once whether it can log to
  // a file at all.
  [[nodiscard]] Status open_now();

  void log(const spdlog::details::log_msg& msg) override;
  // Waits until every line queued before the call has been handed to the file (or dropped by a failed open).
  void flush() override;
  // The same, giving up after `timeout`; false when lines were still pending then.
  bool flush_for(std::chrono::milliseconds timeout);
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  // Lines waiting for the writer thread.
  [[nodiscard]] std::size_t queued() const;
  // Lines dropped because the queue was full.
  [[nodiscard]] std::uint64_t dropped() const;

 private:
  struct Line {
    std::int64_t day;  // days since 1970-01-01, UTC
    std::string text;
  };

  void run_writer();
  void write_batch(const std::vector<Line>& batch);
  // Makes fd_ the file of `day`; false when it cannot be opened.
  bool open_day(std::int64_t day, std::string* error);

  const std::filesystem::path dir_;
  const std::size_t capacity_;

  mutable std::mutex mutex_;  // the queue, the counters and the formatter
  std::condition_variable wake_;
  std::condition_variable written_cv_;
  std::unique_ptr<spdlog::formatter> formatter_;
  std::vector<Line> queue_;
  std::uint64_t accepted_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  bool stop_ = false;

  std::mutex file_mutex_;  // the open file; held by the writer while it writes a batch
  int fd_ = -1;
  std::int64_t fd_day_ = 0;
  std::int64_t reported_day_ = -1;  // the day whose open failure was last reported on standard error

  std::thread writer_;
};

}  // namespace vlx::lib
