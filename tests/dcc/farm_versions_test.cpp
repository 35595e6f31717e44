// The farm's supported renderer versions: the conversion of the service's lists, and the refresh against the
// service double.
#include "dcc/install/farm_versions.hpp"
#include "dcc/farm_note_cmd.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "../api/fakefarm.hpp"
#include "../lib/log_capture.hpp"
#include "context/app_context.hpp"
#include "runtime.hpp"

namespace vlx::dcc {
namespace {

using nlohmann::json;

json entry(std::string version_value, json renderers) {
  return json{{"software_version_value", std::move(version_value)}, {"farm_renderers", std::move(renderers)}};
}
json renderer(std::string key, json version = "1.0") {
  json r = {{"renderer_key", std::move(key)}, {"addon_name", "addon"}, {"status", "supported"}};
  if (!version.is_discarded()) r["version"] = std::move(version);
  return r;
}
json answer(json data) { return json{{"data", std::move(data)}}; }

TEST(ReadFarmRenderers, BuildsYearsAndRenderersAndDropsWhatDoesNotFit) {
  const json max = answer(json::array({
      entry("max_2025", json::array({renderer("vray", "6.2"), renderer("corona", nullptr)})),
      entry("max_2025", json::array({renderer("vray", "7.0")})),  // a later entry of the year wins
      entry("max_202", json::array({renderer("arnold")})),         // three digits
      entry("max_20255", json::array({renderer("arnold")})),       // five digits
      entry("max_abcd", json::array({renderer("arnold")})),
      entry("2019", json::array({renderer("arnold")})),             // no "_": nothing after one
      entry("max_2024", json::array({renderer("", "1"), renderer("x", 5), json("not an object")})),
      json{{"software_version_value", "max_2023"}},  // no list: skipped
  }));
  json no_version = renderer("arnold");
  no_version.erase("version");
  const json maya = answer(json::array({entry("maya_2025", json::array({no_version}))}));
  const auto value = read_farm_renderers(max, maya);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dump(),
            R"({"3dsmax":{"2025":{"corona":{"addon_name":"addon","status":"supported","version":null},)"
            R"("vray":{"addon_name":"addon","status":"supported","version":"7.0"}}},)"
            R"("maya":{"2025":{"arnold":{"addon_name":"addon","status":"supported","version":null}}}})");
}

TEST(ReadFarmRenderers, NoneForMalformedAnswersOrNoListsAtAll) {
  const json good = answer(json::array({entry("maya_2025", json::array({renderer("arnold")}))}));
  EXPECT_FALSE(read_farm_renderers(json::object(), good));
  EXPECT_FALSE(read_farm_renderers(json{{"data", json::object()}}, good));
  EXPECT_FALSE(read_farm_renderers(answer(json::array({json{{"software_version_value", "max_2025"}, {"farm_renderers", 1}}})), good));
  EXPECT_FALSE(read_farm_renderers(answer(json::array({json{{"software_version_value", "max_2025"}}})),
                                   answer(json::array({json{{"x", 1}}}))));
  // Maya alone has renderers; 3ds Max answers an empty list.
  const auto only_maya = read_farm_renderers(answer(json::array()), good);
  ASSERT_TRUE(only_maya);
  EXPECT_FALSE(only_maya->contains("3dsmax"));
  EXPECT_TRUE(only_maya->contains("maya"));
}

TEST(FarmVersionsRefresh, StoresTheValueOrNoneWithItsTimeToLive) {
  Runtime runtime(2, 2);
  testing::FakeFarm farm;
  testing::ScratchDir dir;
  auto ctx = block_on(runtime.executor(),
                      AppContext::create(runtime.blocking_pool(), farm.api_base(), dir.path() / "resume.sqlite3",
                                         ContextOptions{.token_store = std::make_shared<auth::MemoryTokenStore>()}));
  ASSERT_TRUE(ctx) << ctx.error().chain();
  auto cache = std::make_shared<FarmVersionsCache>();
  cache->running = true;
  block_on(runtime.executor(), refresh_farm_versions(cache, (*ctx)->api));
  auto snapshot = cache->snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(snapshot->value);
  EXPECT_TRUE(snapshot->value->contains("maya"));
  EXPECT_EQ(snapshot->ttl, std::chrono::seconds(3600));
  EXPECT_FALSE(cache->running);

  farm.fail("GET", "/common/software/max", 500);
  block_on(runtime.executor(), refresh_farm_versions(cache, (*ctx)->api));
  snapshot = cache->snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(snapshot->value);
  EXPECT_EQ(snapshot->ttl, std::chrono::seconds(60));
  EXPECT_TRUE(cache->failing);

  // The deadline covers both requests together.
  cache->fetch_timeout = std::chrono::seconds(1);
  farm.control("delay", json{{"method", "GET"}, {"path", "/api/v2/common/software/maya"}, {"seconds", 3}, {"count", 1}});
  block_on(runtime.executor(), refresh_farm_versions(cache, (*ctx)->api));
  EXPECT_FALSE(cache->snapshot()->value);
}

// One context over a running double, for the refresh tests.
struct RefreshFixture {
  Runtime runtime{2, 2};
  testing::FakeFarm farm;
  testing::ScratchDir dir;
  std::shared_ptr<AppContext> ctx;

  RefreshFixture() {
    auto made = block_on(runtime.executor(),
                         AppContext::create(runtime.blocking_pool(), farm.api_base(), dir.path() / "resume.sqlite3",
                                            ContextOptions{.token_store = std::make_shared<auth::MemoryTokenStore>()}));
    if (!made) throw std::runtime_error(made.error().chain());
    ctx = std::move(*made);
  }
  void refresh(const std::shared_ptr<FarmVersionsCache>& cache) {
    cache->running = true;
    block_on(runtime.executor(), refresh_farm_versions(cache, ctx->api));
  }
};

// The farm's series of failures: the first is a warning naming what failed (an error answer at once, not a
// time-out), the ones after it are debug lines, and a success ends the series.
TEST(FarmVersionsRefresh, AFailureSeriesWarnsOnceAndASuccessEndsIt) {
  RefreshFixture fx;
  testing::LogCapture logs;
  auto cache = std::make_shared<FarmVersionsCache>();
  cache->fetch_timeout = std::chrono::seconds(1);
  auto farm_lines = [&] {
    std::vector<std::pair<spdlog::level::level_enum, std::string>> out;
    for (const auto& r : logs.records()) {
      if (r.text.starts_with("farm_versions:")) out.emplace_back(r.level, r.text);
    }
    return out;
  };

  // An error answer ends both requests at once: the warning names it, and the deadline never ran out.
  fx.farm.fail("GET", "/common/software/max", 500);
  fx.refresh(cache);
  fx.farm.control("delay", json{{"method", "GET"}, {"path", "/api/v2/common/software/maya"}, {"seconds", 3}, {"count", 1}});
  fx.refresh(cache);
  fx.refresh(cache);  // a success
  fx.farm.fail("GET", "/common/software/maya", 503);
  fx.refresh(cache);

  const auto lines = farm_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, spdlog::level::warn);
  EXPECT_TRUE(lines[0].second.starts_with("farm_versions: refresh failed \u2014 key omitted until api-v2 answers"))
      << lines[0].second;
  EXPECT_NE(lines[0].second.find("common/software/max: HTTP 500"), std::string::npos) << lines[0].second;
  EXPECT_EQ(lines[1].first, spdlog::level::debug);
  EXPECT_TRUE(lines[1].second.starts_with("farm_versions: refresh still failing \u2014 key omitted")) << lines[1].second;
  EXPECT_NE(lines[1].second.find("timed out after 1s"), std::string::npos) << lines[1].second;
  EXPECT_EQ(lines[2].first, spdlog::level::warn);
  EXPECT_NE(lines[2].second.find("common/software/maya: HTTP 503"), std::string::npos) << lines[2].second;
}

// Starts while a refresh runs add none: one request per farm key, whatever the number of starts.
TEST(FarmVersionsRefresh, TwoStartsAtOnceMakeOneRefresh) {
  RefreshFixture fx;
  // The lists as the service gives them now: a year without "_" is no year.
  fx.farm.control("software", json{{"max", answer(json::array({entry("2026", json::array({renderer("vray")})),
                                                                entry("max_2026", json::array({renderer("corona")}))}))}});
  auto cache = std::make_shared<FarmVersionsCache>();
  fx.farm.hold("GET", "/common/software/max");
  start_farm_versions_refresh(cache, fx.ctx->api, fx.runtime.executor());
  start_farm_versions_refresh(cache, fx.ctx->api, fx.runtime.executor());
  ASSERT_TRUE(fx.farm.wait_held("GET", "/common/software/max"));
  start_farm_versions_refresh(cache, fx.ctx->api, fx.runtime.executor());
  fx.farm.release("GET", "/common/software/max");
  for (int i = 0; i < 400 && cache->running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(cache->running);
  EXPECT_EQ(fx.farm.calls("GET", "/common/software/max"), 1);
  EXPECT_EQ(fx.farm.calls("GET", "/common/software/maya"), 1);
  const auto snapshot = cache->snapshot();
  ASSERT_TRUE(snapshot && snapshot->value);
  EXPECT_EQ((*snapshot->value)["3dsmax"].dump(),
            R"({"2026":{"corona":{"addon_name":"addon","status":"supported","version":"1.0"}}})");
}

}  // namespace
}  // namespace vlx::dcc

namespace vlx::dcc {
namespace {

// The command's own slot: a value is kept, a failure answers null and is kept a shorter while; one DCC's answer
// alone is no answer.
TEST(FarmVersionsCommand, CachesTheValueAndAnswersNullPastItsLimit) {
  Runtime runtime(2, 2);
  testing::FakeFarm farm;
  testing::ScratchDir dir;
  auto ctx = block_on(runtime.executor(),
                      AppContext::create(runtime.blocking_pool(), farm.api_base(), dir.path() / "resume.sqlite3",
                                         ContextOptions{.token_store = std::make_shared<auth::MemoryTokenStore>()}));
  ASSERT_TRUE(ctx) << ctx.error().chain();
  auto ask = [&](FarmNoteCache& cache) { return block_on(runtime.executor(), dcc_farm_versions(**ctx, cache)); };

  FarmNoteCache fine;
  const json value = ask(fine);
  ASSERT_TRUE(value.is_object());
  EXPECT_TRUE(value.contains("maya"));
  EXPECT_EQ(ask(fine), value);
  EXPECT_EQ(farm.calls("GET", "/common/software/max"), 1) << "a kept value sends nothing";

  FarmNoteCache partial;
  farm.fail("GET", "/common/software/maya", 500);
  EXPECT_TRUE(ask(partial).is_null());

  // Past the limit the call answers null; a second call inside the failure's time to live sends nothing.
  FarmNoteCache slow(FarmNoteTiming{std::chrono::milliseconds(300), std::chrono::hours(1), std::chrono::minutes(1)});
  farm.control("delay", json{{"method", "GET"}, {"path", "/api/v2/common/software/maya"}, {"seconds", 3}, {"count", 1}});
  EXPECT_TRUE(ask(slow).is_null());
  const int asked = farm.calls("GET", "/common/software/maya");
  EXPECT_TRUE(ask(slow).is_null());
  EXPECT_EQ(farm.calls("GET", "/common/software/maya"), asked);
}

}  // namespace
}  // namespace vlx::dcc
