// Notification and bell tests: the shared context on a real database file, signed in at the service double as
// user 42 with the v2 interface and notifications on; a clock the test moves, a local date it sets, and a
// notification service that records what it is shown (the desktop's facility is a platform interface).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "../api/fakefarm.hpp"
#include "../ipc/invoke.hpp"
#include "../lib/log_capture.hpp"
#include "auth/token_store.hpp"
#include "commands.hpp"
#include "context/app_context.hpp"
#include "ipc/dispatcher.hpp"
#include "notify/driver.hpp"
#include "notify/wiring.hpp"
#include "runtime.hpp"

namespace vlx::notify::test {

using namespace std::chrono_literals;
using nlohmann::json;

// Moves only when the test says so; a sleeper wakes once the clock has reached its time.
class FakeClock final : public NotifyClock {
 public:
  explicit FakeClock(std::int64_t unix_start) : unix_start_(unix_start) {}

  [[nodiscard]] std::chrono::nanoseconds monotonic_now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  [[nodiscard]] std::int64_t now_unix() const override {
    std::lock_guard lock(mutex_);
    return unix_start_ + std::chrono::duration_cast<std::chrono::seconds>(now_).count();
  }
  Task<void> sleep_until(std::chrono::nanoseconds at) override {
    auto ex = co_await asio::this_coro::executor;
    auto bell = std::make_shared<Bell>(ex, 1);
    {
      std::lock_guard lock(mutex_);
      if (at <= now_) co_return;
      sleepers_.push_back({at, bell});
    }
    (void)co_await bell->async_receive(asio::as_tuple(asio::use_awaitable));
  }

  // Sets the time since the start and wakes the sleepers it reaches.
  void set(std::chrono::nanoseconds since_start) {
    std::vector<std::shared_ptr<Bell>> woken;
    {
      std::lock_guard lock(mutex_);
      now_ = since_start;
      std::erase_if(sleepers_, [&](const Sleeper& s) {
        if (s.at > now_) return false;
        woken.push_back(s.bell);
        return true;
      });
    }
    for (auto& b : woken) (void)b->try_send(boost::system::error_code{});
  }
  [[nodiscard]] std::size_t sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
  }

 private:
  using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Sleeper {
    std::chrono::nanoseconds at;
    std::shared_ptr<Bell> bell;
  };
  mutable std::mutex mutex_;
  std::chrono::nanoseconds now_{0};
  std::int64_t unix_start_;
  std::vector<Sleeper> sleepers_;
};

// Keeps every notification it is asked to show; refuses them all when told to.
class RecordingService final : public NotificationService {
 public:
  Task<Status> show(const NotificationRequest& request) override {
    {
      std::lock_guard lock(mutex_);
      shown_.push_back(request);
    }
    changed_.notify_all();
    if (refuse) co_return fail("refused by the test");
    co_return Status{};
  }
  // Waits (at most 20 s) until `count` notifications came; all of them so far.
  std::vector<NotificationRequest> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return shown_.size() >= count; });
    return shown_;
  }
  std::vector<NotificationRequest> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::atomic<bool> refuse{false};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<NotificationRequest> shown_;
};

inline constexpr std::int64_t kUnixStart = 1'800'000'000;

// A job update as the realtime session hands it to the listeners.
inline realtime::JobUpdate update(std::int64_t job, std::string status, std::int64_t user = 42, std::int64_t ts = 0) {
  realtime::JobUpdate u;
  u.job_id = job;
  u.status = std::move(status);
  u.user_id = user;
  u.ts = ts;
  return u;
}

class NotifyFixture : public ::testing::Test {
 protected:
  NotifyFixture() : farm_(testing::two_user_seed()) {
    ContextOptions options;
    options.token_store = std::make_shared<auth::MemoryTokenStore>();
    auto ctx = run(AppContext::create(runtime_.blocking_pool(), farm_.api_base(), dir_.path() / "resume.sqlite3",
                                      std::move(options)));
    if (!ctx) throw std::runtime_error(ctx.error().chain());
    ctx_ = *ctx;
    auto [access, refresh] = farm_.sign_in();
    ctx_->api.install_session(access, refresh);
    ctx_->current_account->set(CurrentAccount{42, "users/42/"});
    ctx_->bell->owner()->set(42);
    put("ui_v2_last", "1");
    put("notify_enabled", "1");
    states_ = std::make_shared<ipc::StateRegistry>();
    states_->manage<AppContext>(ctx_);
    dispatcher_ = std::make_unique<ipc::Dispatcher>(command_table(), runtime_.executor(), states_);
  }

  template <typename T>
  T run(Task<T> task) {
    return block_on(runtime_.executor(), std::move(task));
  }
  void put(const std::string& key, const std::string& value) {
    auto stored = run(ctx_->settings->set(key, value));
    ASSERT_TRUE(stored) << stored.error().chain();
  }
  // SQL straight on the file.
  void exec(const std::string& sql) {
    auto done = run(ctx_->bell->pool()->run("test", [sql](state::Conn& c) { c.db().exec(sql); }));
    ASSERT_TRUE(done) << done.error().chain();
  }
  template <typename T>
  T query(const std::string& sql) {
    auto value = run(ctx_->bell->pool()->run("test", [sql](state::Conn& c) {
      SQLite::Statement st(c.db(), sql);
      if (!st.executeStep()) return T{};
      if constexpr (std::is_same_v<T, std::string>) return st.getColumn(0).getString();
      else return static_cast<T>(st.getColumn(0).getInt64());
    }));
    if (!value) throw std::runtime_error(value.error().chain());
    return *value;
  }
  ipc::test::Answer invoke(std::string name, std::string_view payload = "{}") {
    return ipc::test::invoke(*dispatcher_, std::move(name), payload);
  }
  // The render list rows the service answers GET /render/{id} from.
  void seed_jobs(json rows) { farm_.control("render-jobs", json{{"recent", std::move(rows)}}); }

  [[nodiscard]] std::string today() {
    std::lock_guard lock(today_mutex_);
    return today_;
  }
  void set_today(std::string day) {
    std::lock_guard lock(today_mutex_);
    today_ = std::move(day);
  }
  [[nodiscard]] LocalDate today_provider() {
    return [this] { return today(); };
  }

  NotifyDriverParts driver_parts() {
    NotifyDriverParts parts;
    parts.clock = clock_;
    parts.deliver = make_deliverer(service_);
    parts.scenes = scene_lookup_over(ctx_->api);
    parts.today = today_provider();
    parts.os_language = [this] { return os_language_; };
    parts.settings = ctx_->settings;
    parts.pool = ctx_->notify_log->pool();
    parts.owner = ctx_->bell->owner();
    return parts;
  }

  std::int64_t logged(const std::string& day, const std::string& kind) {
    return query<std::int64_t>("SELECT count FROM notify_log WHERE day = '" + day + "' AND kind = '" + kind + "'");
  }

  testing::FakeFarm farm_;
  testing::ScratchDir dir_;
  Runtime runtime_{4};
  std::shared_ptr<AppContext> ctx_;
  std::shared_ptr<ipc::StateRegistry> states_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kUnixStart);
  std::shared_ptr<RecordingService> service_ = std::make_shared<RecordingService>();
  std::optional<std::string> os_language_;
  std::mutex today_mutex_;
  std::string today_ = "2027-01-15";
};

}  // namespace vlx::notify::test
