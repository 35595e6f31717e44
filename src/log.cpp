/*
 * Turns log calls into spdlog messages and decides which ones pass. A statement's Site derives its
 * target from the source path and caches the filter's verdict; a passing record goes through
 * write, which appends the fields and hands one message to each sink, while record asks the filter
 * on every call. Filter and sinks live together in one shared snapshot that install and uninstall
 * swap under a mutex. Each swap then raises a generation counter, which makes the cached verdicts
 * stale.
 */
#include "log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <mutex>

#include "debug_text.hpp"
#include "text.hpp"

namespace vlx::log {
namespace {

constexpr std::string_view kLibraryTarget = "vlx_desktop_lib";
constexpr std::string_view kExecutableTarget = "vlx_desktop";

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

// Parses a level word; the outer optional is empty when the word is not a level, the inner one when it is
// "off".
std::optional<std::optional<Level>> parse_level(std::string_view word) {
  std::string lower(word);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Made in place: from a moved-in empty optional GCC 12 warns of an uninitialised value.
  if (lower == "off" || lower == "0") return std::optional<std::optional<Level>>{std::in_place};
  // The digits rise with verbosity, the reverse of the enum: "1" is Error, whose enum value is 4,
  // so a digit can't simply be cast to Level.
  if (lower == "error" || lower == "1") return std::optional<Level>{Level::Error};
  if (lower == "warn" || lower == "2") return std::optional<Level>{Level::Warn};
  if (lower == "info" || lower == "3") return std::optional<Level>{Level::Info};
  if (lower == "debug" || lower == "4") return std::optional<Level>{Level::Debug};
  if (lower == "trace" || lower == "5") return std::optional<Level>{Level::Trace};
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::ranges::all_of(target, [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':'; });
}

// The match must end at a module boundary: "vlx_desktop" does not cover "vlx_desktop_lib::state",
// because the remainder "_lib::state" does not begin with "::".
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  return target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::");
}

// A field value is written bare unless a reader could not tell where it ends.
void append_field(std::string& out, const Field& field) {
  out += ' ';
  out += field.name;
  out += '=';
  // An empty value is quoted too, so that it shows as "" and not as a name with nothing after it.
  // Bytes above 0x7F stay bare.
  const bool bare = !field.value.empty() && std::ranges::none_of(field.value, [](unsigned char c) {
    return c <= 0x20 || c == 0x7F || c == '"' || c == '=';
  });
  if (bare) {
    out += field.value;
    return;
  }
  out += debug_quoted(field.value);
}

struct Outputs {
  Filter filter;
  std::vector<SinkPtr> sinks;
};

// Bumped on every install so each site re-checks its cached verdict.
std::atomic<std::uint64_t> g_generation{1};
std::mutex g_outputs_mutex;
// Never destroyed: threads may log while the process exits.
std::shared_ptr<const Outputs>& g_outputs = *new std::shared_ptr<const Outputs>();

// The copy keeps filter and sinks alive for the caller even if another thread uninstalls them
// meanwhile. Sinks are then used with the mutex released, so slow output does not block other
// loggers here.
std::shared_ptr<const Outputs> current_outputs() {
  std::lock_guard lock(g_outputs_mutex);
  return g_outputs;
}

}  // namespace

// The names are indexed by enum value, so their order must follow Level.
std::string_view level_name(Level level) {
  static constexpr std::array<std::string_view, 5> names = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  return names[static_cast<std::size_t>(level)];
}

// ---- Filter ----

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const auto directive = trim_ascii(text.substr(start, end - start));
    start = end + 1;
    if (directive.empty()) continue;
    const auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      // A level word is tried before a target, so a bare "debug" or "4" sets the level for every
      // target.
      if (auto level = parse_level(directive)) {
        filter.directives_.push_back({"", *level});
      } else if (valid_target(directive)) {
        filter.directives_.push_back({std::string(directive), Level::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    const auto target = trim_ascii(directive.substr(0, eq));
    // Two optionals are at work: "off" gives a filled outer one with an empty inner one and is
    // accepted, while an unknown word leaves the outer one empty and rejects the whole text.
    const auto level = parse_level(trim_ascii(directive.substr(eq + 1)));
    if (!valid_target(target) || !level) return std::nullopt;
    filter.directives_.push_back({std::string(target), *level});
  }
  // Later directives for the same target win, so keep the order stable and search the longest target first.
  std::ranges::stable_sort(filter.directives_, [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  return filter;
}

// The result is dereferenced unchecked, so kDefault must stay parseable.
Filter Filter::default_filter() { return *parse(kDefault); }

Filter Filter::from_env(const char* value) {
  if (value != nullptr && valid_utf8(value)) {
    if (auto parsed = parse(value)) return std::move(*parsed);
  }
  return default_filter();
}

std::optional<Level> Filter::max_level(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // Longest targets come first, so once a match is found a shorter directive can't beat it. With
    // "info,debug" both targets are empty and equally long, so the scan goes on and Debug wins.
    if (best && d.target.size() < best->target.size()) break;
    if (covers(d.target, target)) best = &d;  // the last of equally long matches
  }
  // An "off" on the best match yields none, even where a shorter directive would let the record
  // pass.
  return best ? best->most : std::nullopt;
}

// ---- outputs ----

void install(Filter filter, std::vector<SinkPtr> sinks) {
  auto outputs = std::make_shared<const Outputs>(Outputs{std::move(filter), std::move(sinks)});
  {
    std::lock_guard lock(g_outputs_mutex);
    g_outputs = std::move(outputs);
  }
  // Raised only after the new outputs are in place. The other way round, a site could cache the
  // old filter's verdict under the new generation and keep it.
  g_generation.fetch_add(1);
}

void uninstall() {
  {
    std::lock_guard lock(g_outputs_mutex);
    g_outputs.reset();
  }
  g_generation.fetch_add(1);
}

bool installed() { return current_outputs() != nullptr; }

void flush() {
  if (auto outputs = current_outputs()) {
    for (const auto& sink : outputs->sinks) sink->flush();
  }
}

std::string_view display_path(std::string_view path) {
  // "src/" counts only at the start or after a slash, so "mysrc/a.cpp" is returned whole. The
  // result is a view into the argument and lives no longer than it.
  const auto at = path.rfind("src/");
  if (at == std::string_view::npos || (at > 0 && path[at - 1] != '/')) return path;
  return path.substr(at);
}

std::string target_of_file(std::string_view path) {
  const auto shown = display_path(path);
  if (!shown.starts_with("src/") || shown == "src/main.cpp") return std::string(kExecutableTarget);
  auto rest = shown.substr(4);
  // The extension is cut only when no slash follows the last dot, so a dot in a folder name is
  // left alone.
  if (const auto dot = rest.rfind('.');
      dot != std::string_view::npos && rest.find('/', dot) == std::string_view::npos) {
    rest = rest.substr(0, dot);
  }
  // The start-up code is the library's root module.
  if (rest.starts_with("lib/")) return std::string(kLibraryTarget);
  std::string target(kLibraryTarget);
  std::size_t start = 0;
  // For "state/db" the first pass appends "::state" and moves start to 6, the second appends
  // "::db" and moves it to 9, past the end.
  while (start < rest.size()) {
    auto end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    target += "::";
    target += rest.substr(start, end - start);
    start = end + 1;
  }
  return target;
}

void write(Level level, std::string_view target, std::string_view file, int line, std::string_view function,
           std::string_view message, const Fields& fields) {
  auto outputs = current_outputs();
  if (!outputs) return;
  std::string text(message);
  for (const auto& field : fields) append_field(text, field);
  // spdlog takes plain C strings here, so file and function must be null-terminated; display_path
  // keeps the terminator because it only cuts from the front.
  const spdlog::source_loc where{file.data(), line, function.data()};
  // The message refers to text and target without copying them, so both must outlive the loop over
  // the sinks.
  const spdlog::details::log_msg msg(where, spdlog::string_view_t(target.data(), target.size()),
                                     spdlog_level(level), spdlog::string_view_t(text.data(), text.size()));
  for (const auto& sink : outputs->sinks) {
    try {
      sink->log(msg);
    } catch (...) {
      // A failing output must not take the caller down; the other outputs still get the record.
    }
  }
}

void record(Level level, std::string_view target, std::source_location where, std::string_view message,
            const Fields& fields) {
  auto outputs = current_outputs();
  if (!outputs || !outputs->filter.enabled(target, level)) return;
  write(level, target, display_path(where.file_name()), static_cast<int>(where.line()), where.function_name(),
        message, fields);
}

// ---- Site ----

Site::Site(std::source_location where) : Site(target_of_file(where.file_name()), where) {}

Site::Site(std::string_view target, std::source_location where)
    : target_(target),
      file_(display_path(where.file_name())),
      line_(static_cast<int>(where.line())),
      function_(where.function_name()) {}

bool Site::enabled(Level level) const {
  const std::uint64_t generation = g_generation.load(std::memory_order_acquire);
  std::uint64_t verdict = verdict_.load(std::memory_order_relaxed);
  // A new site holds 0 while generations start at 1, so its first call always computes. At
  // generation 3 with Debug as the limit, most is 2 and the stored word is 3 * 256 + 2 = 770;
  // Trace (0 + 1) then fails and Debug (1 + 1) passes.
  if ((verdict >> 8) != generation) {
    std::uint64_t most = 0;
    if (auto outputs = current_outputs()) {
      if (auto max = outputs->filter.max_level(target_)) most = 1 + static_cast<std::uint64_t>(*max);
    }
    verdict = (generation << 8) | most;
    // Relaxed order is enough, since generation and verdict travel in one word; threads that race
    // here merely repeat the work.
    verdict_.store(verdict, std::memory_order_relaxed);
  }
  const std::uint64_t most = verdict & 0xFF;
  return most != 0 && static_cast<std::uint64_t>(level) + 1 >= most;
}

}  // namespace vlx::log
