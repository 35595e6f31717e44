// Test helpers: records captured in memory from the process-wide log, and a settings store in a temporary
// folder with ways to make its table fail for real.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "log.hpp"

namespace vlx::testing {

struct CapturedRecord {
  spdlog::level::level_enum level;
  std::string target;
  std::string text;  // message and fields
  std::string file;
  int line = 0;
};

class RecordingSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mutex_);
    records_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                        std::string(msg.payload.data(), msg.payload.size()),
                        msg.source.filename ? msg.source.filename : "", msg.source.line});
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  [[nodiscard]] std::vector<CapturedRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

// Installs itself as the only log output for its lifetime.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace") : sink_(std::make_shared<RecordingSink>()) {
    log::install(*log::Filter::parse(filter), {sink_});
  }
  ~LogCapture() { log::uninstall(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<CapturedRecord> records() const { return sink_->records(); }
  // The texts of the warnings, in order.
  [[nodiscard]] std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.level == spdlog::level::warn) out.push_back(r.text);
    }
    return out;
  }

 private:
  std::shared_ptr<RecordingSink> sink_;
};

class TempFolder {
 public:
  TempFolder() {
    std::random_device rd;
    path_ =
        std::filesystem::temp_directory_path() / ("vlx-lib-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vlx::testing
