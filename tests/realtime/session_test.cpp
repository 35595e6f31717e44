// The realtime session end to end over real HTTP against the service double: hub stream, REST catch-up, the
// sequence guard, the back-off decisions, forced sign-outs and the front-end channel.
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <tuple>

#include "platform/page_wire.hpp"
#include "realtime/poll.hpp"
#include "realtime_fixture.hpp"

namespace vlx::realtime::test {
namespace {

json job(std::int64_t id, std::string status, double percent = 0) {
  return json{{"job_id", id}, {"status", std::move(status)}, {"percent", percent}};
}

// Per job, the seqs the listener saw must rise strictly: no (job, seq) twice and never an older one after a newer.
void expect_rising_per_job(const std::vector<std::pair<std::int64_t, std::int64_t>>& seen) {
  std::map<std::int64_t, std::int64_t> last;
  for (const auto& [id, seq] : seen) {
    auto it = last.find(id);
    if (it != last.end()) { EXPECT_GT(seq, it->second) << "job " << id; }
    last[id] = seq;
  }
}

TEST_F(RealtimeFixture, StoredJobsAreReplayedThenLiveStreamUpdatesFollow) {
  const auto first = publish(job(1, "queued"), "feed");
  ASSERT_TRUE(run(ctx_->realtime->apply_live_job(state::LiveJob{.backend_job_id = 1, .user_id = 42, .status = "queued",
                                                                .message = std::nullopt,
                                                                .last_applied_seq = first, .ts = 5})));
  ASSERT_TRUE(run(ctx_->realtime->apply_live_job(
      state::LiveJob{.backend_job_id = 2, .user_id = 42, .status = "rendering", .message = std::nullopt,
                     .last_applied_seq = 1, .ts = 9})));
  subscribe();
  start_session();
  ASSERT_TRUE(wait_stream_open());
  // Hub only: it can arrive through the stream alone.
  const auto seq = publish(job(1, "rendering", 40), "hub");
  ASSERT_TRUE(wait_until([&] { return live_job(1) && live_job(1)->last_applied_seq == seq; }));
  ASSERT_TRUE(wait_heard(1, seq));

  auto jobs = channel_kind("job");
  ASSERT_GE(jobs.size(), 3u);
  // Newest updated first, each replayed, before any live event.
  EXPECT_EQ(jobs[0]["backendJobId"], 2);
  EXPECT_EQ(jobs[0]["replayed"], true);
  EXPECT_EQ(jobs[1]["backendJobId"], 1);
  EXPECT_EQ(jobs[1]["replayed"], true);
  EXPECT_EQ(jobs.back()["seq"], seq);
  EXPECT_EQ(jobs.back()["status"], "rendering");
  EXPECT_EQ(jobs.back()["replayed"], false);
  EXPECT_EQ(listener_->seen().back(), std::make_pair(std::int64_t{1}, seq));
}

// The page's side of the wire: which channels it was told have ended.
class EndsSeen final : public platform::Outbound {
 public:
  void event(std::string_view, const nlohmann::ordered_json&) override {}
  void channel(std::uint32_t id, const nlohmann::ordered_json& frame) override {
    std::lock_guard lock(mutex_);
    if (frame.contains("end")) ended_.insert(id);
  }
  [[nodiscard]] bool ended(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    return ended_.contains(id);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::uint32_t> ended_;
};

// A reload leaves the old page's subscription with nobody to read it: its loop ends with the page (no event has to
// come first), letting go of its read position and its channel, whose end the wire reports; the reloaded page's
// subscription goes on.
TEST_F(RealtimeFixture, SubscriptionEndsWithItsPage) {
  auto wire = std::make_shared<EndsSeen>();
  auto old_page = std::make_shared<platform::PageLife>();
  subscribe(std::make_shared<platform::CallChannels>(wire, std::vector<std::uint32_t>{1}, old_page));
  subscribe();
  ASSERT_EQ(ctx_->realtime_events->receiver_count(), 2u);

  old_page->end();
  EXPECT_TRUE(wait_until([&] { return ctx_->realtime_events->receiver_count() == 1; }, 10s));
  EXPECT_TRUE(wait_until([&] { return wire->ended(1); }, 10s));

  ASSERT_TRUE(ctx_->realtime_events->send(RealtimeEvent{SyncSpace{}}));
  EXPECT_TRUE(wait_until([&] { return channel_kind("syncSpace").size() == 1; }, 10s));

  // A page gone before its subscription starts never gets one.
  subscribe(std::make_shared<platform::CallChannels>(wire, std::vector<std::uint32_t>{2}, old_page));
  EXPECT_TRUE(wait_until([&] { return wire->ended(2); }, 10s));
  EXPECT_TRUE(wait_until([&] { return ctx_->realtime_events->receiver_count() == 1; }, 10s));
}

TEST_F(RealtimeFixture, DropsDuplicatesAndLateEventsNeitherLoseRepeatNorRollBack) {
  subscribe();
  start_session();
  ASSERT_TRUE(wait_stream_open());
  const auto a = publish(job(10, "rendering", 10));
  ASSERT_TRUE(wait_until([&] { return live_job(10) && live_job(10)->last_applied_seq == a; }));

  // B never reaches the hub; C is cut in the middle of its frame. Both must come through the catch-up.
  const auto b = publish(job(10, "rendering", 50), "feed");
  farm_.control("realtime/drop", json{{"after_bytes", 25}});
  const auto c = publish(job(11, "rendering", 5));
  ASSERT_TRUE(wait_until([&] {
    return live_job(10) && live_job(10)->last_applied_seq == b && live_job(11) && live_job(11)->last_applied_seq == c;
  }));
  ASSERT_TRUE(wait_stream_open());

  // A repeat of B and a late A, then a marker: the stream is applied in order, so once the marker is stored the two
  // before it were seen and dropped by the guard.
  const auto seen_before = listener_->seen().size();
  const auto channel_before = channel_kind("job").size();
  publish(json{{"job_id", 10}, {"seq", b}, {"status", "rendering"}, {"percent", 50}}, "hub");
  publish(json{{"job_id", 10}, {"seq", a}, {"status", "queued"}}, "hub");
  const auto marker = publish(job(12, "rendering"), "hub");
  ASSERT_TRUE(wait_until([&] { return live_job(12).has_value(); }));
  ASSERT_TRUE(wait_heard(12, marker));
  EXPECT_EQ(live_job(12)->last_applied_seq, marker);
  EXPECT_EQ(live_job(10)->last_applied_seq, b);
  EXPECT_EQ(live_job(10)->percent, 50.0);
  EXPECT_EQ(listener_->seen().size(), seen_before + 1);
  EXPECT_EQ(channel_kind("job").size(), channel_before + 1);
  expect_rising_per_job(listener_->seen());
}

// The service may send a percent of "NaN" or "Infinity", which the parser takes: the update is stored with the
// row's last percent (0 for a new row), and neither the updates that came in the same read nor, on the REST path,
// those after it and the cursor are held back by it.
json percent_update(std::int64_t id, json percent, std::optional<std::int64_t> seq = std::nullopt) {
  json update = {{"job_id", id}, {"status", "rendering"}, {"percent", std::move(percent)}, {"user_id", 42}};
  if (seq) update["seq"] = *seq;
  return update;
}

TEST_F(RealtimeFixture, ANonFinitePercentLosesNoUpdateOfItsReadOnTheStream) {
  state::LiveJob known;
  known.backend_job_id = 61;
  known.user_id = 42;
  known.status = "queued";
  known.percent = 40;
  known.last_applied_seq = 1;
  ASSERT_TRUE(run(ctx_->realtime->apply_live_job(known)));
  std::string read;
  for (const auto& update : {percent_update(60, 10, 5), percent_update(61, "NaN", 6), percent_update(62, "Infinity", 7),
                             percent_update(63, 30, 8)}) {
    read += "event: RENDER_JOB_UPDATE\ndata: " + update.dump() + "\n\n";
  }
  farm_.control("realtime/raw", json{{"chunks", json::array({json{{"data", read}}})}, {"then", "silence"}});
  subscribe();
  start_session();
  ASSERT_TRUE(wait_until([&] { return live_job(63).has_value(); }));
  ASSERT_TRUE(wait_heard(63, 8));
  const std::vector<std::tuple<std::int64_t, std::int64_t, double>> stored = {
      {60, 5, 10.0}, {61, 6, 40.0}, {62, 7, 0.0}, {63, 8, 30.0}};
  for (const auto& [id, seq, percent] : stored) {
    auto row = live_job(id);
    ASSERT_TRUE(row) << "job " << id;
    EXPECT_EQ(row->last_applied_seq, seq) << "job " << id;
    EXPECT_EQ(row->status, "rendering") << "job " << id;
    EXPECT_EQ(row->percent, percent) << "job " << id;
  }
}

TEST_F(RealtimeFixture, ANonFinitePercentStopsNeitherTheCatchUpNorTheCursor) {
  RealtimeClient client = make_client();
  // The snapshot (no cursor yet), then the feed after it.
  publish(percent_update(70, 5), "feed");
  publish(percent_update(71, "NaN"), "feed");
  const auto snapshot_last = publish(percent_update(72, 15), "feed");
  auto applied = run(poll_job_updates(client));
  ASSERT_TRUE(applied) << applied.error().chain();
  EXPECT_EQ(*applied, 3u);
  EXPECT_EQ(*run(ctx_->realtime->read_cursor()), snapshot_last);
  EXPECT_EQ(live_job(71)->percent, 0.0);
  EXPECT_EQ(live_job(72)->percent, 15.0);

  publish(percent_update(71, 50), "feed");
  publish(percent_update(72, "-Infinity"), "feed");
  publish(percent_update(71, "nan"), "feed");
  const auto feed_last = publish(percent_update(73, 25), "feed");
  applied = run(poll_job_updates(client));
  ASSERT_TRUE(applied) << applied.error().chain();
  EXPECT_EQ(*applied, 4u);
  EXPECT_EQ(farm_.calls("GET", "/jobs/updates"), 1);
  EXPECT_EQ(*run(ctx_->realtime->read_cursor()), feed_last);
  EXPECT_EQ(live_job(71)->percent, 50.0);
  EXPECT_EQ(live_job(71)->last_applied_seq, feed_last - 1);
  EXPECT_EQ(live_job(72)->percent, 15.0);
  EXPECT_EQ(live_job(72)->last_applied_seq, feed_last - 2);
  EXPECT_EQ(live_job(73)->percent, 25.0);
}

TEST_F(RealtimeFixture, AHubThatAnswersAndClosesBacksOffInsteadOfLooping) {
  // 200 with an empty body, then 200 with an HTML page: each is a stream failure, so the back-off grows.
  farm_.control("realtime/hub", json{{"answer", "close"}});
  start_session();
  ASSERT_TRUE(wait_until([&] { return jitter_->bases().size() >= 3; }));
  farm_.control("realtime/hub", json{{"answer", "html"}});
  ASSERT_TRUE(wait_until([&] { return jitter_->bases().size() >= 7; }));
  auto bases = jitter_->bases();
  const std::vector<Millis> growing = {20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1200ms};
  EXPECT_EQ(std::vector<Millis>(bases.begin(), bases.begin() + 7), growing);
}

// A hub that ends each stream right after it opens (after a comment, "retry: 0" or one event) backs off as a failing
// one does, instead of a token, a catch-up and a hub request several times a second; a stream that ends after it
// lived 30 s is followed by the next at once, and the back-off starts over.
TEST_F(RealtimeFixture, AStreamEndedSoonAfterItOpenedBacksOffALongLivedOneReconnectsAtOnce) {
  auto ahead = std::make_shared<std::atomic<std::int64_t>>(0);  // milliseconds the session's clock runs ahead
  clock_ = [ahead] { return std::chrono::steady_clock::now() + Millis(ahead->load()); };
  const std::vector<std::string> openings = {": hello\n\n", "retry: 0\n\n",
                                             "data: {\"job_id\": 80, \"seq\": 1, \"user_id\": 42}\n\n"};
  for (const auto& opening : openings) {
    farm_.control("realtime/raw", json{{"chunks", json::array({json{{"data", opening}}})}, {"then", "close"}});
  }
  start_session();
  // The three short streams, then the double's own stream, which stays open.
  ASSERT_TRUE(wait_until([&] { return jitter_->bases().size() >= 3 && !farm_.control("realtime/streams")["streams"].empty(); }));
  EXPECT_EQ(jitter_->bases(), (std::vector<Millis>{20ms, 40ms, 80ms}));
  EXPECT_TRUE(live_job(80).has_value()) << "the event of a short stream is applied all the same";

  // 31 s later by the session's clock the hub ends the open stream: the next one is asked for with no back-off, and
  // ends at once again, which backs off from the first step.
  farm_.control("realtime/raw", json{{"chunks", json::array({json{{"data", openings[0]}}})}, {"then", "close"}});
  ahead->store(31'000);
  const auto tokens = farm_.control("realtime/streams")["tokens"].get<int>();
  farm_.control("realtime/drop", json::object());
  ASSERT_TRUE(wait_until([&] { return jitter_->bases().size() >= 4; }));
  EXPECT_EQ(jitter_->bases(), (std::vector<Millis>{20ms, 40ms, 80ms, 20ms}));
  EXPECT_GE(farm_.control("realtime/streams")["tokens"].get<int>(), tokens + 1);
}

TEST_F(RealtimeFixture, ForcedSignOutAtTheHubAndARefusedTokenReachTheChannel) {
  subscribe();
  start_session();
  ASSERT_TRUE(wait_stream_open());
  publish(json::object(), "hub", "FORCE_LOGOUT");
  ASSERT_TRUE(wait_until([&] { return !channel_kind("forceLogout").empty(); }));
  EXPECT_EQ(channel_kind("forceLogout").front()["reason"], "server");
  EXPECT_TRUE(ctx_->api.signed_out());
  EXPECT_FALSE(ctx_->api.cached_user_id());
  EXPECT_FALSE(ctx_->current_account->get());
  EXPECT_FALSE(ctx_->token_store->load_access().value());
  EXPECT_FALSE(ctx_->token_store->load_refresh().value());
  EXPECT_EQ(listener_->forced(), 1);

  // Signed in again; then every token dies, so the next token request is refused even after the refresh.
  sign_in(42);
  ASSERT_TRUE(wait_stream_open());
  farm_.control("expire-tokens", json{{"refresh", true}});
  farm_.control("realtime/drop", json::object());
  ASSERT_TRUE(wait_until([&] { return channel_kind("forceLogout").size() >= 2; }));
  EXPECT_EQ(channel_kind("forceLogout")[1]["reason"], "expired");
}

TEST_F(RealtimeFixture, TheChannelForwardsOnlyTheSignedInUsersJobs) {
  subscribe();
  JobUpdate other;
  other.job_id = 3;
  other.seq = 1;
  other.user_id = 7;
  JobUpdate mine = other;
  mine.user_id = 42;
  ctx_->realtime_events->send(RealtimeEvent::job(other, false));
  ctx_->realtime_events->send(RealtimeEvent{SyncSpace{}});
  ctx_->realtime_events->send(RealtimeEvent::job(mine, false));
  ASSERT_TRUE(wait_until([&] { return sink_->messages().size() >= 2; }));
  std::this_thread::sleep_for(100ms);
  auto messages = sink_->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["kind"], "syncSpace");
  EXPECT_EQ(messages[1]["userId"], 42);
}

TEST_F(RealtimeFixture, TheFeedsCursorEtagAndSnapshotRules) {
  RealtimeClient client = make_client();
  // No cursor yet: the snapshot, never the feed.
  publish(job(20, "rendering"), "feed");
  publish(job(21, "JobCompleted"), "feed");
  auto applied = run(poll_job_updates(client));
  ASSERT_TRUE(applied) << applied.error().chain();
  EXPECT_EQ(*applied, 1u) << "the snapshot lists unfinished jobs only";
  EXPECT_EQ(farm_.calls("GET", "/jobs/active"), 1);
  EXPECT_EQ(farm_.calls("GET", "/jobs/updates"), 0);
  const auto cursor = run(ctx_->realtime->read_cursor());
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, 2);

  // Two new updates through the feed; the answer's tag is kept and sent back, so an unchanged feed answers 304.
  publish(job(20, "rendering", 60), "feed");
  const auto last = publish(job(22, "queued"), "feed");
  applied = run(poll_job_updates(client));
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, 2u);
  EXPECT_EQ(*run(ctx_->realtime->read_cursor()), last);
  ASSERT_TRUE(client.etag->get());
  // The feed after the new cursor is empty (a new tag); asked again unchanged, the double answers 304.
  applied = run(poll_job_updates(client));
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, 0u);
  const auto tag = *client.etag->get();
  EXPECT_EQ(farm_.control("realtime/streams")["not_modified"], 0);
  applied = run(poll_job_updates(client));
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, 0u);
  EXPECT_EQ(farm_.control("realtime/streams")["not_modified"], 1);
  EXPECT_EQ(client.etag->get(), tag);

  // 429 changes nothing and is no error; a 503 is an error that moves nothing; a non-JSON body is refused.
  farm_.fail("GET", "/jobs/updates", 429);
  applied = run(poll_job_updates(client));
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, 0u);
  farm_.fail("GET", "/jobs/updates", 503);
  EXPECT_FALSE(run(poll_job_updates(client)));
  farm_.fail("GET", "/jobs/updates", 200, 1, json{{"raw", "<html>"}});
  auto refused = run(poll_job_updates(client));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "jobs/updates: non-JSON");
  EXPECT_EQ(*run(ctx_->realtime->read_cursor()), last);
  EXPECT_EQ(client.etag->get(), tag);

  // A page answered for an account switched away meanwhile moves nothing.
  const auto generation = run(ctx_->realtime->owner());
  ASSERT_TRUE(run(ctx_->realtime->reset_cursor()));
  auto stale = run(apply_active_snapshot(client, {json{{"job_id", 30}, {"seq", 99}, {"user_id", 42}}}, generation, true));
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, 0u);
  EXPECT_FALSE(live_job(30));
}

TEST_F(RealtimeFixture, AHubBeatingSlowerThanTheIdleLimitLosesNothing) {
  // Scaled down from a stock hub's 40 s beat against the 28 s limit: every quiet stream fails, and the catch-up
  // on each reconnect brings what the hub sent while no stream was open.
  farm_.control("realtime/hub", json{{"heartbeat", 1.43}});
  SessionTimings timings = short_timings();
  timings.stream_idle = 1s;
  subscribe();
  start_session(timings);
  ASSERT_TRUE(wait_stream_open());
  // Bursts with quiet gaps longer than the limit: the stream dies in each gap, and some updates are sent while
  // the next one is being set up.
  for (int i = 0; i < 18; ++i) {
    publish(job(40 + i % 5, "rendering", i));
    std::this_thread::sleep_for(i % 3 == 2 ? 1200ms : 30ms);
  }
  ASSERT_TRUE(wait_until([&] { return store_matches_double(); }));
  EXPECT_GE(farm_.control("realtime/streams")["tokens"].get<int>(), 2) << "the idle limit ended quiet streams";
  expect_rising_per_job(listener_->seen());
}

TEST_F(RealtimeFixture, SoakOfDropsRepeatsReordersRenewalsAndASignOutConvergesOnTheDoublesState) {
  farm_.control("realtime/hub", json{{"token_ttl", 2}, {"heartbeat", 0.5}});
  subscribe();
  start_session();
  ASSERT_TRUE(wait_stream_open());
  std::mt19937 rng(2026);
  std::map<std::int64_t, std::vector<std::int64_t>> sent;  // job -> seqs published
  const char* statuses[] = {"queued", "rendering", "rendering", "rendering", "Completed"};
  for (int i = 0; i < 2000; ++i) {
    const std::int64_t id = 100 + static_cast<std::int64_t>(rng() % 50);
    const auto roll = rng() % 100;
    if (roll < 5 && !sent[id].empty()) {
      // A repeat or an older update arriving late, on the hub only.
      const auto old = sent[id][rng() % sent[id].size()];
      publish(json{{"job_id", id}, {"seq", old}, {"status", "stale"}, {"percent", -1}}, "hub");
      continue;
    }
    const std::string to = roll < 20 ? "feed" : "both";
    const auto seq = publish(job(id, statuses[rng() % 5], static_cast<double>(i % 100)), to);
    sent[id].push_back(seq);
    if (roll >= 97) farm_.control("realtime/drop", json{{"after_bytes", static_cast<int>(rng() % 120)}});
    if (i == 1000) {
      // The hub gives a forced sign-out only to the streams open as it is sent, and a drop asked for above may cut
      // it mid-frame: it goes again, on an open stream, until the client signed out. A late first copy and a
      // second one never sign out twice: the first one applied ends the stream the other came on.
      // The sign-in below waits for the whole sign-out, which the channel hears of last: the wipe marks the client
      // signed out before it clears the session, and a sign-in made in between would be cleared with it.
      const auto server_sign_out_heard = [&] {
        const auto sent = channel_kind("forceLogout");
        return std::any_of(sent.begin(), sent.end(), [](const json& m) { return m["reason"] == "server"; });
      };
      bool signed_out = false;
      for (int attempt = 0; attempt < 10 && !signed_out; ++attempt) {
        ASSERT_TRUE(wait_stream_open());
        publish(json::object(), "hub", "FORCE_LOGOUT");
        signed_out = wait_until(server_sign_out_heard, 5s);
      }
      ASSERT_TRUE(signed_out);
      ASSERT_TRUE(ctx_->api.signed_out());
      sign_in(42);
    }
  }
  ASSERT_TRUE(wait_until([&] { return store_matches_double(); }, 60s));

  // Each job's last channel message is the double's latest (the channel hears after the store, so it is waited
  // for); the listener saw every (job, seq) at most once, rising.
  json latest = farm_.control("realtime/latest")["jobs"];
  std::map<std::int64_t, json> last_message;
  wait_until([&] {
    last_message.clear();
    for (auto& m : channel_kind("job")) last_message[m["backendJobId"].get<std::int64_t>()] = m;
    for (const auto& [id, data] : latest.items()) {
      if (last_message[std::stoll(id)]["seq"] != data["seq"]) return false;
    }
    return true;
  });
  for (const auto& [id, data] : latest.items()) {
    const auto& m = last_message[std::stoll(id)];
    EXPECT_EQ(m["seq"], data["seq"]) << "job " << id;
    EXPECT_EQ(m["status"], data["status"]) << "job " << id;
  }
  auto seen = listener_->seen();
  expect_rising_per_job(seen);
  std::set<std::pair<std::int64_t, std::int64_t>> unique(seen.begin(), seen.end());
  EXPECT_EQ(unique.size(), seen.size());
  EXPECT_EQ(listener_->forced(), 1);
}

}  // namespace
}  // namespace vlx::realtime::test
