// The back end's log: records with a level, a target (the module path of their source), the source location,
// a message and named fields, filtered once and handed to every installed output.
//
//   VLX_INFO("resumed {} pending render submission(s)", n);
//   VLX_WARN_F(log::fields("error", e.chain()), "last_screen: could not read (default screen)");
//
// A file's target follows its place under src/: src/state/db.cpp logs as vlx_desktop_lib::state::db, and the
// start-up code in src/lib/ as the library root vlx_desktop_lib. Until `install` runs nothing is written.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace vlx::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR"
[[nodiscard]] std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;

  friend bool operator==(const Field&, const Field&) = default;
};
using Fields = std::vector<Field>;

namespace detail {
template <typename T>
std::string field_text(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else {
    return fmt::format("{}", value);
  }
}
inline void add_fields(Fields&) {}
template <typename V, typename... Rest>
void add_fields(Fields& out, std::string_view name, const V& value, const Rest&... rest) {
  out.push_back({std::string(name), field_text(value)});
  add_fields(out, rest...);
}
}  // namespace detail

// fields("old_nofile", 256, "new_nofile", 10240): name and value in turn; values are written with fmt.
template <typename... Args>
[[nodiscard]] Fields fields(const Args&... args) {
  static_assert(sizeof...(Args) % 2 == 0, "fields takes name, value pairs");
  Fields out;
  out.reserve(sizeof...(Args) / 2);
  detail::add_fields(out, args...);
  return out;
}

// Which records pass, by target and level: comma-separated directives, each "level", "target=level" or a bare
// "target" (everything of that target). The most specific target wins; a target covers its sub-modules
// (vlx_desktop_lib covers vlx_desktop_lib::state). Levels: trace, debug, info, warn, error, off (any case) or
// 0-5.
class Filter {
 public:
  static constexpr std::string_view kDefault = "info,vlx_desktop_lib=debug";

  // None when any directive does not parse. An empty text gives a filter with no directives, which passes
  // nothing.
  [[nodiscard]] static std::optional<Filter> parse(std::string_view text);
  // The filter of the environment variable's value: the value when it is set, valid UTF-8 and parses, else
  // the default.
  [[nodiscard]] static Filter from_env(const char* value);
  [[nodiscard]] static Filter default_filter();

  // The most verbose level that passes for `target`, or none when nothing does.
  [[nodiscard]] std::optional<Level> max_level(std::string_view target) const;
  [[nodiscard]] bool enabled(std::string_view target, Level level) const {
    auto max = max_level(target);
    return max && level >= *max;
  }

 private:
  struct Directive {
    std::string target;         // empty: every target
    std::optional<Level> most;  // none: off
  };
  std::vector<Directive> directives_;  // the longest target first
};

using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;

// Makes `filter` and `sinks` the process's log outputs, replacing what was installed.
void install(Filter filter, std::vector<SinkPtr> sinks);
// Removes every output; later records are dropped.
void uninstall();
// True once outputs are installed.
[[nodiscard]] bool installed();
// Asks every output to write out what it holds.
void flush();

// The target of a source file: its path below the last "src/" folder as a module path under vlx_desktop_lib
// (src/lib/ is the library root); a file outside src/ belongs to the executable, vlx_desktop.
[[nodiscard]] std::string target_of_file(std::string_view path);
// The path shown for a source file: from its "src/" folder on.
[[nodiscard]] std::string_view display_path(std::string_view path);

// Writes one record that passed the filter check. `message` is the finished message text.
void write(Level level, std::string_view target, std::string_view file, int line, std::string_view function,
           std::string_view message, const Fields& fields);
// Filters and writes one record in one call; for adapters from code that does not use the macros.
void record(Level level, std::string_view target, std::source_location where, std::string_view message,
            const Fields& fields = {});

// One logging statement: its target and location, and its filter verdict cached until the filter changes.
class Site {
 public:
  explicit Site(std::source_location where);
  Site(std::string_view target, std::source_location where);

  [[nodiscard]] bool enabled(Level level) const;
  [[nodiscard]] const std::string& target() const { return target_; }
  [[nodiscard]] std::string_view file() const { return file_; }
  [[nodiscard]] int line() const { return line_; }
  [[nodiscard]] std::string_view function() const { return function_; }

 private:
  std::string target_;
  std::string_view file_;
  int line_;
  std::string_view function_;
  // The filter generation in the upper bits, then 0 for "nothing passes" or 1 + the most verbose level.
  mutable std::atomic<std::uint64_t> verdict_{0};
};

template <typename... Args>
void emit(const Site& site, Level level, const Fields& fields, fmt::format_string<Args...> format,
          Args&&... args) {
  write(level, site.target(), site.file(), site.line(), site.function(),
        fmt::format(format, std::forward<Args>(args)...), fields);
}

}  // namespace vlx::log

#define VLX_LOG_AT(level, fields_expr, ...)                                                             \
  do {                                                                                                  \
    static const ::vlx::log::Site vlx_log_site_{::std::source_location::current()};                     \
    if (vlx_log_site_.enabled(level)) ::vlx::log::emit(vlx_log_site_, level, fields_expr, __VA_ARGS__); \
  } while (false)

#define VLX_TRACE(...) VLX_LOG_AT(::vlx::log::Level::Trace, ::vlx::log::Fields{}, __VA_ARGS__)
#define VLX_DEBUG(...) VLX_LOG_AT(::vlx::log::Level::Debug, ::vlx::log::Fields{}, __VA_ARGS__)
#define VLX_INFO(...) VLX_LOG_AT(::vlx::log::Level::Info, ::vlx::log::Fields{}, __VA_ARGS__)
#define VLX_WARN(...) VLX_LOG_AT(::vlx::log::Level::Warn, ::vlx::log::Fields{}, __VA_ARGS__)
#define VLX_ERROR(...) VLX_LOG_AT(::vlx::log::Level::Error, ::vlx::log::Fields{}, __VA_ARGS__)

#define VLX_TRACE_F(fields_expr, ...) VLX_LOG_AT(::vlx::log::Level::Trace, fields_expr, __VA_ARGS__)
#define VLX_DEBUG_F(fields_expr, ...) VLX_LOG_AT(::vlx::log::Level::Debug, fields_expr, __VA_ARGS__)
#define VLX_INFO_F(fields_expr, ...) VLX_LOG_AT(::vlx::log::Level::Info, fields_expr, __VA_ARGS__)
#define VLX_WARN_F(fields_expr, ...) VLX_LOG_AT(::vlx::log::Level::Warn, fields_expr, __VA_ARGS__)
#define VLX_ERROR_F(fields_expr, ...) VLX_LOG_AT(::vlx::log::Level::Error, fields_expr, __VA_ARGS__)
