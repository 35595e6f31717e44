/*
 * Sends each log line to one destination: the installed sink, else the logger if it is installed,
 * else standard error. The sink is shared by all threads and guarded by one mutex.
 */
#include "state/log_hook.hpp"

#include <cstdio>
#include <mutex>
#include <source_location>

#include "log.hpp"

namespace vlx::state {
namespace {

// Function-local statics are built on first use, so logging does not depend on the initialization
// order of other source files.
std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}
LogSink& current_sink() {
  static LogSink sink;
  return sink;
}

void to_stderr(const LogLine& line) {
  std::string text = line.level == LogLevel::Warn ? "WARN " : "ERROR ";
  text += line.message;
  for (const auto& [name, value] : line.fields) text += " " + name + "=" + value;
  text += '\n';
  std::fputs(text.c_str(), stderr);
}

// The stores' lines carry the database layer's target, wherever in it they were raised.
void to_log(const LogLine& line) {
  log::Fields fields;
  fields.reserve(line.fields.size());
  for (const auto& [name, value] : line.fields) fields.push_back({name, value});
  log::record(line.level == LogLevel::Warn ? log::Level::Warn : log::Level::Error, "vlx_desktop_lib::state",
              std::source_location::current(), line.message, fields);
}

}  // namespace

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  std::swap(current_sink(), sink);
  return sink;
}

void log_line(LogLine line) {
  // The sink is copied under the lock and called outside it, so a sink may itself log or replace
  // the sink without deadlock.
  LogSink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current_sink();
  }
  if (sink) {
    sink(line);
  } else if (log::installed()) {
    to_log(line);
  } else {
    to_stderr(line);
  }
}

}  // namespace vlx::state
