// The project lease as the runs of one process share it: the registry of shares, the heartbeat, the give-back by
// the last run and the plug-in upload's drop-time give-back, against the service double over loopback (and the
// exact request bodies against a recording server).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "../api/fakefarm.hpp"
#include "../lib/log_capture.hpp"
#include "../storage/canned_server.hpp"
#include "api/api_client.hpp"
#include "runtime.hpp"
#include "transport/shared_lease.hpp"

namespace vlx::transport {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Polls `done` until it holds; false when it never did within a bound far above any healthy run (a liveness guard,
// not a speed check).
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Sets a heartbeat's stop flag when the test leaves its scope, also through a failed assertion, so that a thread
// running the heartbeat's loop can end.
struct StopOnExit {
  LeaseStopFlag flag;
  ~StopOnExit() {
    if (flag) flag->store(true);
  }
};

bool logged(const testing::LogCapture& capture, std::string_view text, std::string_view field = {}) {
  for (const auto& record : capture.records()) {
    if (record.text.find(text) != std::string::npos && record.text.find(field) != std::string::npos) return true;
  }
  return false;
}

// ---- the registry ----

TEST(SharedLeaseRegistry, RootsOverlapWhenOneContainsTheOther) {
  struct Case {
    std::vector<std::string> roots;  // acquired in order on one prefix
    bool last_overlaps;
  };
  const Case cases[] = {
      {{"proj/a", "proj/a/b"}, true},
      {{"proj/a/b", "proj/a"}, true},
      {{"proj/a", "proj/ab"}, false},
      {{"proj/a", "proj/a"}, true},
      {{"proj/a", "proj/b", "proj/c"}, false},
      {{"proj/a", "", "proj/a/x"}, true},
      // An empty root (resume, plug-in upload) is never recorded and never overlaps.
      {{"proj/a", ""}, false},
      {{"", "", "proj"}, false},
  };
  for (const auto& c : cases) {
    auto registry = SharedLeaseRegistry::make();
    std::vector<SharedLeaseGuard> guards;
    for (const auto& root : c.roots) guards.push_back(registry->acquire("users/42/proj/", root));
    EXPECT_EQ(guards.back().overlap(), c.last_overlaps) << ::testing::PrintToString(c.roots);
    EXPECT_EQ(registry->holder_count("users/42/proj/"), c.roots.size());
  }
}

TEST(SharedLeaseRegistry, RunsOfOnePrefixShareOneEntryWithOrWithoutTheTrailingSlash) {
  auto registry = SharedLeaseRegistry::make();
  auto first = registry->acquire("users/42/proj/", "users/42/proj/a");
  auto second = registry->acquire("users/42/proj", "");
  EXPECT_EQ(first.project_prefix(), "users/42/proj/");
  EXPECT_EQ(second.project_prefix(), "users/42/proj/");
  EXPECT_EQ(first.lease(), second.lease());
  EXPECT_EQ(first.project_lock(), second.project_lock());
  EXPECT_EQ(registry->holder_count("users/42/proj"), 2u);
  EXPECT_FALSE(first.is_last_holder());
  EXPECT_FALSE(second.is_last_holder());

  first.lease()->set("lease_1");
  // A guard moved into another place is still one share; the moved-from guard holds nothing.
  SharedLeaseGuard moved = std::move(first);
  first.release();
  EXPECT_EQ(registry->holder_count("users/42/proj/"), 2u);
  moved.release();
  EXPECT_TRUE(second.is_last_holder());
  EXPECT_EQ(second.lease()->get(), "lease_1");

  // The last share removes the entry: the next run of the prefix starts without a token.
  second.release();
  EXPECT_EQ(registry->holder_count("users/42/proj/"), 0u);
  EXPECT_FALSE(second.is_last_holder());
  auto later = registry->acquire("users/42/proj/", "");
  EXPECT_EQ(later.lease()->get(), std::nullopt);
  EXPECT_TRUE(later.is_last_holder());

  // Another prefix is another lease.
  auto other = registry->acquire("users/42/other/", "");
  EXPECT_NE(other.lease(), later.lease());
}

TEST(SharedLeaseRegistry, ARootReleasedLeavesTheOthersForTheOverlapTest) {
  auto registry = SharedLeaseRegistry::make();
  auto a = registry->acquire("p/", "p/a");
  {
    auto b = registry->acquire("p/", "p/b");
    EXPECT_FALSE(b.overlap());
  }
  EXPECT_FALSE(registry->acquire("p/", "p/b/c").overlap());
  EXPECT_TRUE(registry->acquire("p/", "p/a/c").overlap());
}

TEST(LeaseDuration, TimeOutTexts) {
  EXPECT_EQ(duration_text(10s), "10s");
  EXPECT_EQ(duration_text(250ms), "250ms");
  EXPECT_EQ(duration_text(1500ms), "1500ms");
}

// ---- the requests on the wire ----

TEST(LeaseWire, HeartbeatAndGiveBackSendThePrefixWithItsSlash) {
  Runtime runtime{2, 2};
  testing::CannedServer server(200, R"({"data":{"renewed":true,"released":true}})");
  api::ApiClient api("http://127.0.0.1:" + std::to_string(server.port()) + "/api/v2",
                     *http::Client::create(api::http_client_config(api::kUploadUserAgent)),
                     std::make_shared<auth::MemoryTokenStore>(), runtime.blocking_pool());
  api.install_session("access-1", "refresh-1");

  auto registry = SharedLeaseRegistry::make();
  auto guard = registry->acquire("users/42/p", "");
  guard.lease()->set("L1");
  auto stop = start_lease_heartbeat(runtime.executor(), api, "users/42/p", guard.lease(), 5ms);
  ASSERT_TRUE(eventually([&] { return !server.bodies().empty(); }));
  stop->store(true);
  const std::string head = server.heads().at(0);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /api/v2/uploads/lease/heartbeat HTTP/1.1");
  EXPECT_EQ(server.bodies().at(0), R"({"leaseToken":"L1","projectPrefix":"users/42/p/"})");

  const std::size_t before = server.heads().size();
  block_on(runtime.executor(), give_back_lease_after_run(guard, false, api, "users/42/p", LeaseReleaseCall::Unbounded));
  bool released = false;
  const auto heads = server.heads();
  const auto bodies = server.bodies();
  for (std::size_t i = before; i < heads.size(); ++i) {
    if (heads[i].starts_with("POST /api/v2/uploads/lease/release ")) {
      EXPECT_EQ(bodies[i], R"({"leaseToken":"L1","projectPrefix":"users/42/p/"})");
      released = true;
    }
  }
  EXPECT_TRUE(released);
}

// ---- against the service double ----

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [access, refresh] = farm_.sign_in();
    api_.install_session(access, refresh);
  }

  template <typename T>
  T run(Task<T> task) {
    return block_on(runtime_.executor(), std::move(task));
  }

  // Takes the project's lease the way a multipart creation does; the token.
  std::string take_lease(const std::string& prefix, std::optional<std::string> existing = std::nullopt) {
    auto created = run(api_.create_multipart_upload(prefix + "big.bin", "application/octet-stream", 16 << 20,
                                                    64 << 20, prefix, std::move(existing)));
    EXPECT_TRUE(created) << created.error().chain();
    return created && created->lease_token ? *created->lease_token : std::string();
  }
  json lease_of(const std::string& prefix) {
    json leases = farm_.control("leases");
    return leases.contains(prefix) ? leases[prefix] : json::object();
  }
  void set_lease_clock(int seconds) { farm_.control("lease-clock", json{{"seconds", seconds}}); }
  int heartbeats() { return farm_.calls("POST", "/uploads/lease/heartbeat"); }
  int releases() { return farm_.calls("POST", "/uploads/lease/release"); }

  Runtime runtime_{4, 2};
  testing::FakeFarm farm_;
  api::ApiClient api_{farm_.api_base(), *http::Client::create(api::http_client_config(api::kUploadUserAgent)),
                      std::make_shared<auth::MemoryTokenStore>(), runtime_.blocking_pool()};
  std::shared_ptr<SharedLeaseRegistry> registry_ = SharedLeaseRegistry::make();
};

// No token, no beat; once the project has a token the beats keep its lease alive past the 300 s the service gives
// a silent one; the stop flag ends the task at its next wake.
TEST_F(LeaseTest, HeartbeatRenewsTheLeaseOnceThereIsAToken) {
  const std::string prefix = "users/42/proj/";
  auto guard = registry_->acquire(prefix, "");
  asio::io_context io;
  auto stop = start_lease_heartbeat(io.get_executor(), api_, "users/42/proj", guard.lease(), 5ms);
  // Each step waits for the timer and runs the wake; several wakes pass without a token.
  for (int i = 0; i < 12; ++i) io.run_one();
  EXPECT_EQ(heartbeats(), 0);

  const std::string token = take_lease(prefix);
  guard.lease()->set(token);
  set_lease_clock(280);  // 20 s left
  auto ended = std::async(std::launch::async, [&io] { io.run(); });
  StopOnExit stop_on_exit{stop};
  ASSERT_TRUE(eventually([&] { return lease_of(prefix).value("expires_in", 0.0) > 250; }));
  set_lease_clock(580);  // past the first lease's end: alive only because it was renewed
  ASSERT_TRUE(eventually([&] { return lease_of(prefix).value("expires_in", 0.0) > 250; }));
  EXPECT_EQ(lease_of(prefix)["token"], token);
  EXPECT_GE(heartbeats(), 2);

  const int at_stop = heartbeats();
  stop->store(true);
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "the heartbeat did not end after its stop flag";
  // At most the beat that was already past its flag check when the flag was set.
  EXPECT_LE(heartbeats(), at_stop + 1);
}

TEST_F(LeaseTest, HeartbeatOfAnotherTokenIsProjectLocked) {
  const std::string prefix = "users/42/proj/";
  const std::string token = take_lease(prefix);
  ASSERT_TRUE(run(api_.heartbeat_upload_lease(prefix, token)));
  auto refused = run(api_.heartbeat_upload_lease(prefix, "lease_of_someone_else"));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().cmd()) << refused.error().chain();
  EXPECT_EQ(refused.error().cmd()->code, "uploads.project-locked");
  // A second client's upload into the leased project is refused the same way.
  auto second = run(api_.create_multipart_upload(prefix + "other.bin", "application/octet-stream", 16 << 20,
                                                 64 << 20, prefix, std::nullopt));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().cmd()->code, "uploads.project-locked");
}

// Two runs of one project (an upload start and a resume; one names the prefix without its slash) share one lease:
// the first to end gives nothing back, a completed run leaves the lease to the service, and the last run that did
// not complete gives it back.
TEST_F(LeaseTest, TwoRunsShareOneLeaseAndOnlyTheLastGivesItBack) {
  testing::LogCapture capture("info");
  const std::string prefix = "users/42/proj/";
  auto start_run = registry_->acquire(prefix, "users/42/proj/shots");
  auto resume_run = registry_->acquire("users/42/proj", "");
  const std::string token = take_lease(prefix);
  start_run.lease()->set(token);
  EXPECT_EQ(resume_run.lease()->get(), token);

  auto beat_a = start_lease_heartbeat(runtime_.executor(), api_, prefix, start_run.lease(), 5ms);
  auto beat_b = start_lease_heartbeat(runtime_.executor(), api_, "users/42/proj", resume_run.lease(), 5ms);
  ASSERT_TRUE(eventually([&] { return heartbeats() >= 4; }));
  // Both beat with the one token: a second token would have been refused as another client's.
  EXPECT_EQ(lease_of(prefix)["token"], token);
  beat_a->store(true);

  run(give_back_lease_after_run(start_run, false, api_, prefix, LeaseReleaseCall::Unbounded));
  EXPECT_EQ(releases(), 0);
  start_run.release();
  EXPECT_EQ(lease_of(prefix)["token"], token);

  beat_b->store(true);
  run(give_back_lease_after_run(resume_run, true, api_, "users/42/proj", LeaseReleaseCall::Unbounded));
  EXPECT_EQ(releases(), 0);
  run(give_back_lease_after_run(resume_run, false, api_, "users/42/proj", LeaseReleaseCall::Unbounded));
  EXPECT_EQ(releases(), 1);
  EXPECT_TRUE(lease_of(prefix).empty());
  EXPECT_TRUE(logged(capture, "terminal without finalize: project lease given back early (B2806)", "true"));
  resume_run.release();
  EXPECT_EQ(registry_->holder_count(prefix), 0u);

  // A run of small files alone never got a token: nothing to give back.
  auto small_files = registry_->acquire("users/42/small/", "users/42/small/x");
  run(give_back_lease_after_run(small_files, false, api_, "users/42/small/", LeaseReleaseCall::Unbounded));
  EXPECT_EQ(releases(), 1);
}

// A lease that ran out while nobody beat is taken again by the next beat; one that another client took meanwhile
// stays that client's: the beats are refused and dropped, and the give-back of the old token frees nothing.
TEST_F(LeaseTest, ALostLeaseIsLeftToItsNewHolder) {
  testing::LogCapture capture("info");
  const std::string prefix = "users/42/proj/";
  auto guard = registry_->acquire(prefix, "");
  const std::string mine = take_lease(prefix);
  guard.lease()->set(mine);

  set_lease_clock(301);
  EXPECT_TRUE(lease_of(prefix).empty());
  {
    asio::io_context io;
    auto stop = start_lease_heartbeat(io.get_executor(), api_, prefix, guard.lease(), 5ms);
    auto ended = std::async(std::launch::async, [&io] { io.run(); });
    StopOnExit stop_on_exit{stop};
    ASSERT_TRUE(eventually([&] { return lease_of(prefix).value("token", "") == mine; }));
    stop->store(true);
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  }

  set_lease_clock(301 + 301);
  const std::string theirs = take_lease(prefix);
  ASSERT_NE(theirs, mine);
  const int before = heartbeats();
  auto stop = start_lease_heartbeat(runtime_.executor(), api_, prefix, guard.lease(), 5ms);
  ASSERT_TRUE(eventually([&] { return heartbeats() >= before + 3; })) << "a refused beat ended the heartbeat";
  stop->store(true);
  EXPECT_EQ(lease_of(prefix)["token"], theirs);

  run(give_back_lease_after_run(guard, false, api_, prefix, LeaseReleaseCall::Unbounded));
  EXPECT_EQ(releases(), 1);
  EXPECT_EQ(lease_of(prefix)["token"], theirs);
  EXPECT_TRUE(logged(capture, "terminal without finalize: project lease given back early (B2806)", "false"));
}

TEST_F(LeaseTest, AReleaseThatDoesNotAnswerTimesOut) {
  testing::LogCapture capture("info");
  const std::string prefix = "users/42/proj/";
  const std::string token = take_lease(prefix);
  farm_.hold("POST", "/uploads/lease/release");
  auto timed_out = run(release_lease_within(api_, prefix, token, 200ms));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().chain(), "lease release timed out after 200ms");
  farm_.release("POST", "/uploads/lease/release");
  // The service still carried out the abandoned request once it was let go.
  ASSERT_TRUE(eventually([&] { return lease_of(prefix).empty(); }));

  // The plug-in upload's bound applies to its end-of-run give-back too; a failed one is left to the TTL.
  const std::string again = take_lease(prefix);
  auto guard = registry_->acquire(prefix, "");
  guard.lease()->set(again);
  farm_.fail("POST", "/uploads/lease/release", 503);
  run(give_back_lease_after_run(guard, false, api_, prefix, LeaseReleaseCall::Within10s));
  EXPECT_TRUE(logged(capture, "terminal without finalize: lease release failed \u2014 the 300 s TTL still frees it"));
  EXPECT_EQ(lease_of(prefix)["token"], again);
}

// A plug-in upload dropped mid-run gives the lease back in the background, unless another run of the project still
// holds it or the upload had already ended on its own.
TEST_F(LeaseTest, ADroppedPluginUploadGivesTheLeaseBackAsLastHolder) {
  testing::LogCapture capture("info");
  const std::string prefix = "users/42/proj/";
  const std::string token = take_lease(prefix);
  asio::io_context io;

  auto other_run = registry_->acquire(prefix, "users/42/proj/a");
  other_run.lease()->set(token);
  { PluginLeaseGuard plugin(registry_->acquire(prefix, ""), api_, io.get_executor()); }
  EXPECT_EQ(io.poll(), 0u) << "a release was started while another run held the lease";
  other_run.release();

  {
    PluginLeaseGuard plugin(registry_->acquire(prefix, ""), api_, io.get_executor());
    plugin.shared().lease()->set(token);
    plugin.disarm();
  }
  io.restart();
  EXPECT_EQ(io.poll(), 0u) << "a disarmed guard started a release";

  {
    PluginLeaseGuard plugin(registry_->acquire(prefix, ""), api_, io.get_executor());
    plugin.shared().lease()->set(token);
    PluginLeaseGuard moved(std::move(plugin));
  }
  EXPECT_EQ(registry_->holder_count(prefix), 0u);
  io.restart();
  io.run();
  EXPECT_EQ(releases(), 1);
  EXPECT_TRUE(lease_of(prefix).empty());
  EXPECT_TRUE(logged(capture, "plugin upload dropped mid-run: project lease given back (B3544)", "true"));
}

}  // namespace
}  // namespace vlx::transport
