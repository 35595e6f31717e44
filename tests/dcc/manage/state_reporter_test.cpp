// The plug-in state snapshot: the rows it keeps, and its post against the service double with a real settings table.
#include "dcc/manage/state_reporter.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../../api/fakefarm.hpp"
#include "../../lib/log_capture.hpp"
#include "context/app_context.hpp"
#include "runtime.hpp"

namespace vlx::dcc {
namespace {

using nlohmann::json;
using state::PluginStatus;

state::InstallationView view(std::string dcc, std::string version, PluginStatus status,
                             std::optional<std::string> installed = std::nullopt) {
  state::InstallationView v;
  v.installation.dcc = std::move(dcc);
  v.installation.version = std::move(version);
  v.plugin.state = status;
  v.plugin.installed_version = std::move(installed);
  return v;
}

PluginStateRow row(std::string dcc, std::string version, std::string status,
                   std::optional<std::string> plugin = std::nullopt) {
  return PluginStateRow{std::move(dcc), std::move(version), std::move(status), std::move(plugin)};
}

// Views are grouped by DCC and version, and each group leaves one row. Maya 2025 keeps NeedsRepair
// because that view has a plug-in version and the UpToDate one has none. Blender 4.10 has three
// versioned views, and UpToDate beats both UpdateAvailable and WaitingRestart, so 1.1 is kept even
// though 1.2 is the higher plug-in version.
TEST(PluginStateRows, OneRowPerVersionPreferringAPluginVersionThenTheHigherState) {
  const auto rows = build_plugin_state_rows({
      view("maya", "2025", PluginStatus::NeedsRepair, "1.2.0"),
      view("maya", "2025", PluginStatus::UpToDate),  // without a plug-in version: loses
      view("blender", "4.10", PluginStatus::UpdateAvailable, "1.0"),
      view("blender", "4.9", PluginStatus::NotInstalled),
      view("blender", "4.10", PluginStatus::UpToDate, "1.1"),  // higher state: takes the earlier row's place
      view("blender", "4.10", PluginStatus::WaitingRestart, "1.2"),
      view("houdini", "20.5", PluginStatus::UpToDate, std::string(33, '1')),  // too long to send
      view("Maya", "2025", PluginStatus::UpToDate),
      view("maya", "2025 X", PluginStatus::UpToDate),
      view(std::string(17, 'a'), "1", PluginStatus::UpToDate),
  });
  // Rows come out sorted by DCC and then by version as numbers, which puts 4.9 before 4.10.
  // Houdini's 33-character plug-in version is left out, but its row stays.
  EXPECT_EQ(rows.kept, (std::vector<PluginStateRow>{
                           row("blender", "4.9", "not_installed"),
                           row("blender", "4.10", "up_to_date", "1.1"),
                           row("houdini", "20.5", "up_to_date"),
                           row("maya", "2025", "needs_repair", "1.2.0"),
                       }));
  // A DCC name or version of the wrong form loses the whole row: a capital letter, a space, or a
  // 17-character DCC name. These pairs keep the input order and do not count as dropped.
  EXPECT_EQ(rows.refused, (std::vector<std::pair<std::string, std::string>>{
                              {"Maya", "2025"}, {"maya", "2025 X"}, {std::string(17, 'a'), "1"}}));
  EXPECT_EQ(rows.dropped, 0u);

  std::vector<state::InstallationView> forty;
  // The loop makes versions 2060 down to 2021. Sorting comes before the cut to 32 rows, so 2021 to
  // 2052 stay and the eight highest, 2053 to 2060, are dropped.
  for (int i = 0; i < 40; ++i) forty.push_back(view("maya", std::to_string(2060 - i), PluginStatus::UpToDate));
  const auto cut = build_plugin_state_rows(forty);
  ASSERT_EQ(cut.kept.size(), 32u);
  EXPECT_EQ(cut.kept.front().dcc_version, "2021");
  EXPECT_EQ(cut.kept.back().dcc_version, "2052");
  EXPECT_EQ(cut.dropped, 8u);
}

TEST(PluginStateRows, TheInstallIdIsAVersionFourUuid) {
  // Opposite bit patterns show which bits are forced: the version digit becomes 4 in both, while
  // the variant digit keeps its two low bits, giving b from all ones and 8 from all zeros.
  std::array<unsigned char, 16> ones{};
  ones.fill(0xFF);
  EXPECT_EQ(format_install_id(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(format_install_id({}), "00000000-0000-4000-8000-000000000000");
}

// A signed-in context over the double and a real database.
class SnapshotTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use ctx_ without a
  // check. The access token is kept for comparing the header and searching the logs.
  void SetUp() override {
    auto made = block_on(runtime_.executor(),
                         AppContext::create(runtime_.blocking_pool(), farm_.api_base(), dir_.path() / "resume.sqlite3",
                                            ContextOptions{.token_store = std::make_shared<auth::MemoryTokenStore>()}));
    ASSERT_TRUE(made) << made.error().chain();
    ctx_ = *made;
    auto [access, refresh] = farm_.sign_in();
    access_ = access;
    ctx_->api.install_session(access, refresh);
  }

  SnapshotResult send(std::vector<PluginStateRow> rows) {
    return block_on(runtime_.executor(), send_async(std::move(rows)));
  }
  // Reads the sharing generation when the coroutine runs and hands it to the send, so a
  // publish_share that comes later can be told from the state the send began with.
  Task<SnapshotResult> send_async(std::vector<PluginStateRow> rows) {
    const auto generation = ctx_->plugin_state_reporter->share_switch().generation;
    return send_plugin_state_snapshot(snapshot_env(*ctx_), std::move(rows), generation);
  }
  std::optional<std::string> stored_install_id() {
    auto stored = block_on(runtime_.executor(), ctx_->settings->get(std::string(state::setting_key::install_id)));
    EXPECT_TRUE(stored);
    return stored ? *stored : std::nullopt;
  }
  json posted() { return farm_.control("plugin-states"); }
  // No log line and no error text carries the token.
  void expect_token_nowhere(const testing::LogCapture& logs) {
    for (const auto& record : logs.records()) EXPECT_EQ(record.text.find(access_), std::string::npos) << record.text;
  }

  Runtime runtime_{2, 2};
  testing::FakeFarm farm_;
  testing::ScratchDir dir_;
  std::shared_ptr<AppContext> ctx_;
  std::string access_;
};

TEST_F(SnapshotTest, PostsOnceWithTheBearerAndTheStoredInstallIdThenHoldsBackTheSameSnapshot) {
  testing::LogCapture logs;
  const std::vector<PluginStateRow> rows = {row("maya", "2025", "up_to_date", "2.3.0"), row("blender", "4.2", "not_installed")};
  EXPECT_EQ(send(rows).outcome, SnapshotOutcome::Sent);
  const auto id = stored_install_id();
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *id;
  json list = posted();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["headers"]["Authorization"], "Bearer " + access_);
  EXPECT_EQ(list[0]["headers"]["Content-Type"], "application/json");
  // The body is compared as raw text, which fixes the key order, the rows in the order given and
  // an explicit null for a missing plug-in version.
  EXPECT_EQ(list[0]["body"].get<std::string>(),
            R"({"install_id":")" + *id + R"(","app_version":"0.1.50","os":"linux","states":[)"
            R"({"dcc":"maya","dcc_version":"2025","plugin_state":"up_to_date","plugin_version":"2.3.0"},)"
            R"({"dcc":"blender","dcc_version":"4.2","plugin_state":"not_installed","plugin_version":null}]})");

  // The rows equal the last ones sent and resend_after has not passed, so no request leaves.
  EXPECT_EQ(send(rows).outcome, SnapshotOutcome::Unchanged);
  EXPECT_EQ(posted().size(), 1u);
  // A day later the same snapshot goes again, with the same id.
  ctx_->plugin_state_reporter->resend_after = std::chrono::seconds(0);
  EXPECT_EQ(send(rows).outcome, SnapshotOutcome::Sent);
  list = posted();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(json::parse(list[1]["body"].get<std::string>())["install_id"], *id);
  expect_token_nowhere(logs);
}

TEST_F(SnapshotTest, NothingIsSentSignedOutOrWithSharingOff) {
  testing::LogCapture logs;
  ctx_->api.forget_access_token();
  EXPECT_EQ(send({}).outcome, SnapshotOutcome::Skipped);

  // Sharing off: the step starts no task, creates no id and says why.
  ctx_->plugin_state_reporter->publish_share(false);
  block_on(runtime_.executor(), report_plugin_states(*ctx_, {view("maya", "2025", PluginStatus::UpToDate)}));
  // The session is still signed out, yet the answer is Cancelled and not Skipped: the sharing
  // switch decides before the missing token does.
  EXPECT_EQ(send({}).outcome, SnapshotOutcome::Cancelled);
  EXPECT_TRUE(posted().empty());
  EXPECT_FALSE(stored_install_id());
  std::vector<std::string> texts;
  for (const auto& r : logs.records()) texts.push_back(r.text);
  // The line for the installation is logged even with sharing off; a dash stands for a missing
  // value.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "plugin-state dcc=maya ver=2025 state=up_to_date plugin=- dir=-"),
            texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "plugin-state snapshot not sent \u2014 sharing is turned off"),
            texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "plugin-state snapshot skipped \u2014 signed out"), texts.end());
}

// A refused post is not remembered, so the next one goes again; a redirect is not followed with the token, and
// neither the token nor the stored id is touched by the failure.
TEST_F(SnapshotTest, AFailedPostIsTriedAgainAndARedirectIsNotFollowed) {
  testing::LogCapture logs;
  // The stored id is not a UUID and must still go out unchanged below: an existing id is used as
  // it stands.
  ASSERT_TRUE(block_on(runtime_.executor(), ctx_->settings->set(std::string(state::setting_key::install_id), "stored-id")));
  testing::FakeFarm elsewhere;
  // The redirect points at a second service, so a followed request would show up in its own list.
  // A 307 keeps the method and body, which would make following it a real repeat of the post.
  const json redirect = {{"headers", {{"Location", elsewhere.api_base() + "/desktop/plugin-states"}}}};
  struct Case {
    int status;
    json extra;
    std::string error;
  };
  const std::vector<Case> cases = {{500, json::object(), "injected HTTP 500"}, {307, redirect, "POST /desktop/plugin-states"}};
  for (const auto& c : cases) {
    farm_.fail("POST", "/desktop/plugin-states", c.status, 1, c.extra);
    const auto result = send({row("maya", "2025", "up_to_date")});
    EXPECT_EQ(result.outcome, SnapshotOutcome::Failed) << c.status;
    EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find(access_), std::string::npos) << result.error;
  }
  EXPECT_TRUE(elsewhere.control("plugin-states").empty());
  // This is the same row as in the failed posts: had a failure been remembered as sent, the answer
  // would be Unchanged.
  EXPECT_EQ(send({row("maya", "2025", "up_to_date")}).outcome, SnapshotOutcome::Sent);
  EXPECT_EQ(json::parse(posted().at(0)["body"].get<std::string>())["install_id"], "stored-id");
  // One for the 500, one for the 307 and one that got through, so a send does not retry by itself.
  EXPECT_EQ(farm_.calls("POST", "/desktop/plugin-states"), 3);
  expect_token_nowhere(logs);
}

// Switching sharing while the post waits in the service abandons it at once and frees the lock for the next one,
// which differs (a new generation) and goes out.
TEST_F(SnapshotTest, ASwitchAbandonsThePostInFlight) {
  testing::LogCapture logs;
  farm_.hold("POST", "/desktop/plugin-states");
  auto pending = asio::co_spawn(runtime_.executor(), send_async({row("maya", "2025", "up_to_date")}), asio::use_future);
  // The switch must come after the post has reached the service; any earlier, the send could be
  // cancelled before posting and nothing would be in flight.
  ASSERT_TRUE(farm_.wait_held("POST", "/desktop/plugin-states"));
  ctx_->plugin_state_reporter->publish_share(false);
  // Waits before the hold is released, so the result comes from the switch and not from the
  // service's answer.
  const auto result = pending.get();
  farm_.release("POST", "/desktop/plugin-states");
  EXPECT_EQ(result.outcome, SnapshotOutcome::Cancelled);
  // One free permit means the abandoned send gave the lock back; otherwise the send below would
  // have to wait for it.
  EXPECT_EQ(ctx_->plugin_state_reporter->last_sent_lock->available(), 1u);
  const auto warnings = logs.records();
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const testing::CapturedRecord& r) {
    return r.level == spdlog::level::info && r.text == "plugin-state snapshot cancelled \u2014 sharing was switched";
  }));

  ctx_->plugin_state_reporter->publish_share(true);
  EXPECT_EQ(send({row("maya", "2025", "up_to_date")}).outcome, SnapshotOutcome::Sent);
}

}  // namespace
}  // namespace vlx::dcc
