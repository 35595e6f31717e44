// Realtime tests: the shared context on a real database file, pointed at the service double and signed in as user 42
// with the double's own tokens, the real session loop with shortened durations, a recording job listener and a
// recording front-end channel.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../api/fakefarm.hpp"
#include "auth/token_store.hpp"
#include "commands.hpp"
#include "context/app_context.hpp"
#include "ipc/call.hpp"
#include "ipc/dispatcher.hpp"
#include "realtime/apply.hpp"
#include "realtime/client.hpp"
#include "realtime/cmd.hpp"
#include "realtime/mod.hpp"
#include "runtime.hpp"

namespace vlx::realtime::test {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeFarm;

// Every (job, seq) the listener was told, in order, and the forced sign-outs.
class RecordingListener final : public JobListener {
 public:
  void on_job_update(const JobUpdate& update, bool) override {
    std::lock_guard lock(mutex_);
    seen_.emplace_back(update.job_id, update.seq);
  }
  Task<void> on_forced_sign_out() override {
    std::lock_guard lock(mutex_);
    ++forced_;
    co_return;
  }
  [[nodiscard]] std::vector<std::pair<std::int64_t, std::int64_t>> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  [[nodiscard]] int forced() const {
    std::lock_guard lock(mutex_);
    return forced_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::int64_t, std::int64_t>> seen_;
  int forced_ = 0;
};

// The messages of the front end's channels, in the order sent.
class RecordingSink final : public ipc::ChannelSink {
 public:
  void send(std::uint32_t, nlohmann::ordered_json message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
  }
  [[nodiscard]] std::vector<json> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<json> messages_;
};

// Keeps every back-off base it is asked for and sleeps it in full, so the loop's decisions can be read back.
class RecordingJitter final : public Jitter {
 public:
  Millis jitter(Millis duration) override {
    std::lock_guard lock(mutex_);
    bases_.push_back(duration);
    return duration;
  }
  [[nodiscard]] std::vector<Millis> bases() const {
    std::lock_guard lock(mutex_);
    return bases_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Millis> bases_;
};

inline SessionTimings short_timings() {
  SessionTimings t;
  t.poll_window = 300ms;
  t.poll_busy = 50ms;
  t.poll_quiet = 150ms;
  t.failure_window = 2s;
  t.backoff_unit = 20ms;
  t.backoff_cap = 1200ms;
  return t;
}

class RealtimeFixture : public ::testing::Test {
 protected:
  RealtimeFixture() : farm_(testing::two_user_seed()) {
    ContextOptions options;
    options.token_store = std::make_shared<auth::MemoryTokenStore>();
    auto ctx = run(AppContext::create(runtime_.blocking_pool(), farm_.api_base(), dir_.path() / "resume.sqlite3",
                                      std::move(options)));
    if (!ctx) throw std::runtime_error(ctx.error().chain());
    ctx_ = *ctx;
    states_ = std::make_shared<ipc::StateRegistry>();
    states_->manage<AppContext>(ctx_);
    dispatcher_ = std::make_unique<ipc::Dispatcher>(command_table(), runtime_.executor(), states_);
    sign_in(42);
  }

  // The forward loops hold the context; ending them first lets the context go while the runtime still runs.
  ~RealtimeFixture() override {
    stop_session();
    ctx_->realtime_events->close();
    wait_until([&] { return ctx_->realtime_events->receiver_count() == 0; }, 5s);
  }

  template <typename T>
  T run(Task<T> task) {
    return block_on(runtime_.executor(), std::move(task));
  }

  void sign_in(int user) {
    auto [access, refresh] =
        user == 42 ? farm_.sign_in() : farm_.sign_in("second@example.com", "second-password");
    ctx_->api.install_session(access, refresh);
    (void)ctx_->token_store->save_access(access);
    (void)ctx_->token_store->save_refresh(refresh);
    ctx_->current_account->set(CurrentAccount{user, "users/" + std::to_string(user) + "/"});
  }

  [[nodiscard]] RealtimeClient make_client(SessionTimings timings = short_timings()) {
    auto apply = build_apply_context(ctx_, runtime_.blocking_pool(), {listener_}, nullptr);
    RealtimeClient client = build_realtime_client(ctx_, std::move(apply));
    client.timings = timings;
    client.jitter = jitter_;
    if (clock_) client.now = clock_;
    return client;
  }
  // The session as start-up runs it, plus a way to end it: a test's runtime goes away at its end, and no request
  // of the session may still be in flight then.
  void start_session(SessionTimings timings = short_timings()) {
    auto session = realtime_session(make_client(timings));
    auto ended = session_ended_;
    asio::co_spawn(runtime_.executor(), std::move(session),
                   asio::bind_cancellation_slot(stop_->slot(), [ended](std::exception_ptr) { ended->store(true); }));
    session_started_ = true;
  }
  void stop_session() {
    if (!session_started_) return;
    auto stop = stop_;
    asio::post(runtime_.executor(), [stop] { stop->emit(asio::cancellation_type::terminal); });
    wait_until([&] { return session_ended_->load(); }, 10s);
  }

  // `realtime_subscribe` through the dispatcher, as the front end calls it.
  void subscribe(std::shared_ptr<ipc::ChannelSink> channels = nullptr) {
    std::promise<std::pair<bool, json>> answered;
    auto future = answered.get_future();
    ipc::Call call;
    call.name = "realtime_subscribe";
    call.payload = ipc::JsonPayload{json{{"onEvent", "__CHANNEL__:1"}}, {}};
    call.channels = channels ? std::move(channels) : sink_;
    call.answer = ipc::AnswerSlot([&answered](bool ok, json v) { answered.set_value({ok, std::move(v)}); });
    ipc::invoke_command(*dispatcher_, std::move(call));
    auto [ok, value] = future.get();
    ASSERT_TRUE(ok) << value.dump();
    ASSERT_TRUE(value.is_null());
  }

  // Waits (at most `limit`) until `done` holds; whether it did.
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  bool wait_stream_open() {
    return wait_until([&] { return !farm_.control("realtime/streams")["streams"].empty(); });
  }

  // Publishes one update; answers its job seq.
  std::int64_t publish(json data, std::string to = "both", std::optional<std::string> name = "RENDER_JOB_UPDATE",
                       int user = 42) {
    json body = {{"data", std::move(data)}, {"to", std::move(to)}, {"user", user}};
    if (name) body["name"] = *name;
    return farm_.control("realtime/publish", body)["seq"].get<std::int64_t>();
  }

  std::optional<state::LiveJob> live_job(std::int64_t id) {
    auto row = run(ctx_->realtime->live_job(id));
    return row ? *row : std::nullopt;
  }
  // Whether every job the double knows for user 42 is stored with the double's latest seq and status.
  bool store_matches_double() {
    json latest = farm_.control("realtime/latest")["jobs"];
    for (const auto& [id, data] : latest.items()) {
      if (data["user_id"] != 42) continue;
      auto row = live_job(std::stoll(id));
      if (!row || row->last_applied_seq != data["seq"].get<std::int64_t>() || row->status != data["status"]) {
        return false;
      }
    }
    return true;
  }

  // The store is written before the page channel and the listeners hear of an update, on other tasks: a test that
  // saw the row waits here until both heard of (job, seq) too.
  bool wait_heard(std::int64_t job, std::int64_t seq) {
    return wait_until([&] {
      const auto seen = listener_->seen();
      if (std::find(seen.begin(), seen.end(), std::make_pair(job, seq)) == seen.end()) return false;
      for (const auto& m : channel_kind("job")) {
        if (m["backendJobId"] == job && m["seq"] == seq) return true;
      }
      return false;
    });
  }

  std::vector<json> channel_kind(const std::string& kind) {
    std::vector<json> out;
    for (auto& m : sink_->messages()) {
      if (m["kind"] == kind) out.push_back(m);
    }
    return out;
  }

  FakeFarm farm_;
  testing::ScratchDir dir_;
  Runtime runtime_{4, 2};
  std::shared_ptr<AppContext> ctx_;
  std::shared_ptr<ipc::StateRegistry> states_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingJitter> jitter_ = std::make_shared<RecordingJitter>();
  // The session's monotonic clock when set (a test moves it on to pass long waits at once).
  std::function<std::chrono::steady_clock::time_point()> clock_;
  std::shared_ptr<asio::cancellation_signal> stop_ = std::make_shared<asio::cancellation_signal>();
  std::shared_ptr<std::atomic<bool>> session_ended_ = std::make_shared<std::atomic<bool>>(false);
  bool session_started_ = false;
};

}  // namespace vlx::realtime::test
