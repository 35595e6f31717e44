// Where the database layer's log lines go until the back end's logger is wired in at start-up.
//
// The stores log a few degraded paths (a column addition that failed on a store that can go on, the history
// turned off for a launch, the job counter seeded from the clock). They hand each line to one replaceable sink;
// with none installed the line goes to standard error.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vlx::state {

enum class LogLevel { Warn, Error };

struct LogLine {
  LogLevel level;
  std::string message;                                      // the fixed text of the line
  std::vector<std::pair<std::string, std::string>> fields;  // e.g. {"error", "..."}, {"statement", "..."}

  friend bool operator==(const LogLine&, const LogLine&) = default;
};

using LogSink = std::function<void(const LogLine&)>;

// Installs `sink` (an empty function restores standard error) and returns the one it replaces.
LogSink set_log_sink(LogSink sink);
void log_line(LogLine line);

}  // namespace vlx::state
