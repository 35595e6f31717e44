#include <gtest/gtest.h>

#include "log.hpp"
#include "log_capture.hpp"
#include "state/log_hook.hpp"

namespace vlx::log {
namespace {

using vlx::testing::LogCapture;

TEST(LogFilter, DecidesByMostSpecificTarget) {
  struct Case {
    const char* filter;
    const char* target;
    Level level;
    bool passes;
  };
  const Case cases[] = {
      // The default: debug for the back end's own modules, info for everything else.
      {"info,vlx_desktop_lib=debug", "vlx_desktop_lib", Level::Debug, true},
      {"info,vlx_desktop_lib=debug", "vlx_desktop_lib::state::db", Level::Debug, true},
      {"info,vlx_desktop_lib=debug", "vlx_desktop_lib::state::db", Level::Trace, false},
      {"info,vlx_desktop_lib=debug", "vlx_desktop", Level::Debug, false},
      {"info,vlx_desktop_lib=debug", "vlx_desktop", Level::Info, true},
      // A target covers its sub-modules, not names that merely start with the same letters.
      {"info,vlx_desktop_lib=debug", "vlx_desktop_libx", Level::Debug, false},
      {"warn", "vlx_desktop_lib", Level::Info, false},
      {"warn", "vlx_desktop_lib::lifecycle", Level::Warn, true},
      {"WARN", "anything", Level::Error, true},
      {"off,vlx_desktop_lib::state=trace", "vlx_desktop_lib::state::db", Level::Trace, true},
      {"off,vlx_desktop_lib::state=trace", "vlx_desktop_lib", Level::Error, false},
      {"vlx_desktop_lib::api", "vlx_desktop_lib::api::client", Level::Trace, true},
      {"vlx_desktop_lib::api", "vlx_desktop_lib", Level::Error, false},
      {"2,vlx_desktop_lib=4", "vlx_desktop_lib::api", Level::Debug, true},
      {"2,vlx_desktop_lib=4", "other", Level::Info, false},
      // Of two directives for one target the later wins.
      {"vlx_desktop_lib=debug,vlx_desktop_lib=warn", "vlx_desktop_lib", Level::Info, false},
      {" info , vlx_desktop_lib = trace ", "vlx_desktop_lib", Level::Trace, true},
      // No directives: nothing passes.
      {"", "vlx_desktop_lib", Level::Error, false},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.filter);
    ASSERT_TRUE(filter) << c.filter;
    EXPECT_EQ(filter->enabled(c.target, c.level), c.passes)
        << "'" << c.filter << "' " << c.target << " " << level_name(c.level);
  }
}

TEST(LogFilter, EnvironmentValueThatDoesNotParseGivesTheDefault) {
  for (const char* bad : {"info,vlx_desktop_lib=loud", "=debug", "vlx desktop", "vlx_desktop_lib[span]=info",
                          "vlx_desktop_lib=", "\xff\xfe"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
    const auto filter = Filter::from_env(bad);
    EXPECT_TRUE(filter.enabled("vlx_desktop_lib::state", Level::Debug)) << bad;
    EXPECT_FALSE(filter.enabled("other", Level::Debug)) << bad;
  }
  EXPECT_TRUE(Filter::from_env(nullptr).enabled("vlx_desktop_lib", Level::Debug));
  EXPECT_FALSE(Filter::from_env("").enabled("vlx_desktop_lib", Level::Error));
  EXPECT_FALSE(Filter::from_env("warn").enabled("vlx_desktop_lib", Level::Info));
}

TEST(LogTarget, FollowsTheSourcePathBelowSrc) {
  const std::pair<const char*, const char*> cases[] = {
      {"/work/main/src/state/db.cpp", "vlx_desktop_lib::state::db"},
      {"/work/main/src/dcc/detect/scan.cpp", "vlx_desktop_lib::dcc::detect::scan"},
      {"/work/main/src/last_screen.cpp", "vlx_desktop_lib::last_screen"},
      {"/work/main/src/lib/logging.cpp", "vlx_desktop_lib"},
      {"/work/main/src/main.cpp", "vlx_desktop"},
      {"/work/main/tests/lib/logging_test.cpp", "vlx_desktop"},
      {"/work/mysrc/x.cpp", "vlx_desktop"},
  };
  for (const auto& [path, target] : cases) EXPECT_EQ(target_of_file(path), target) << path;
  EXPECT_EQ(display_path("/work/main/src/state/db.cpp"), "src/state/db.cpp");
}

TEST(LogMacros, CarryTargetLocationFieldsAndFollowAReplacedFilter) {
  auto log_both = [] {
    VLX_DEBUG("debug {}", 1);
    VLX_WARN_F(fields("error", "disk full", "path", "/tmp/a b", "count", 3), "could not {}", "write");
  };
  {
    LogCapture capture("warn");
    log_both();
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    EXPECT_EQ(records[0].target, "vlx_desktop");
    EXPECT_EQ(records[0].text, R"(could not write error="disk full" path="/tmp/a b" count=3)");
    EXPECT_EQ(records[0].file.substr(records[0].file.rfind('/') + 1), "logging_test.cpp");
    EXPECT_GT(records[0].line, 0);
  }
  {
    // The same statements see a new filter at once.
    LogCapture capture("trace");
    log_both();
    ASSERT_EQ(capture.records().size(), 2u);
    EXPECT_EQ(capture.records()[0].text, "debug 1");
  }
  // With no outputs nothing is written and nothing fails.
  log_both();
}

TEST(LogHook, DatabaseLinesReachTheLogUnderTheStateTarget) {
  LogCapture capture("info,vlx_desktop_lib=debug");
  state::log_line(
      {state::LogLevel::Warn, "transfers history off for this launch", {{"error", "disk I/O error"}}});
  state::log_line({state::LogLevel::Error, "job counter seeded from the clock", {}});
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_EQ(records[0].target, "vlx_desktop_lib::state");
  EXPECT_EQ(records[0].text, R"(transfers history off for this launch error="disk I/O error")");
  EXPECT_EQ(records[1].level, spdlog::level::err);

  // An installed sink still takes precedence, as before.
  std::vector<state::LogLine> seen;
  auto previous = state::set_log_sink([&](const state::LogLine& line) { seen.push_back(line); });
  state::log_line({state::LogLevel::Warn, "to the sink", {}});
  state::set_log_sink(previous);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(capture.records().size(), 2u);
}

}  // namespace
}  // namespace vlx::log
