// The two job listeners of notifications and the bell on the realtime task's path: 1,000,000 job updates (failed,
// completed, running and deleted status words over 1,000 jobs of the signed-in user) through the bell's
// `on_job_update` and then the notification listener's, as the realtime session calls them, with the bell worker
// and the notification driver running behind them on a real database file (the v2 interface stored on, so both
// work on what they are handed). Beside it, in the same run, the baseline pushes the same records into an
// unbounded queue and nothing else.
//
// Three rounds, each the baseline then the listeners (new ones each round, their workers still draining the
// previous round's events); the best round of each side counts.
//
// Counters: listeners_ns (per update, both listeners), baseline_ns (per update), ratio (listeners / baseline;
// the goal is at most 2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "async_queue.hpp"
#include "auth/token_store.hpp"
#include "context/app_context.hpp"
#include "notify/wiring.hpp"
#include "realtime/event.hpp"
#include "runtime.hpp"

namespace {

using namespace vlx;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kUpdates = 1'000'000;
constexpr std::int64_t kJobs = 1000;

std::vector<realtime::JobUpdate> updates() {
  static const std::array<std::string, 4> kWords = {"JobFailed", "JobCompleted", "JobRendering", "UserDeleted"};
  std::mt19937_64 rng(40);
  std::vector<realtime::JobUpdate> out(kUpdates);
  for (std::size_t i = 0; i < kUpdates; ++i) {
    auto& u = out[i];
    u.job_id = static_cast<std::int64_t>(rng() % kJobs) + 1;
    u.seq = static_cast<std::int64_t>(i) + 1;
    u.user_id = 42;
    u.status = kWords[rng() % kWords.size()];
    u.ts = 1'800'000'000 + static_cast<std::int64_t>(i);
  }
  return out;
}

// Shows nothing: the listeners' cost is what is measured, not the desktop's.
class Silent final : public notify::NotificationService {
 public:
  Task<Status> show(const notify::NotificationRequest&) override { co_return Status{}; }
};

void Listeners(benchmark::State& state) {
  const auto records = updates();
  const auto dir = std::filesystem::temp_directory_path() / ("vlx-notify-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Runtime runtime(4);
  ContextOptions options;
  options.token_store = std::make_shared<auth::MemoryTokenStore>();
  auto ctx = block_on(runtime.executor(), AppContext::create(runtime.blocking_pool(), "http://127.0.0.1:9/api/v2",
                                                             dir / "resume.sqlite3", std::move(options)));
  if (!ctx) {
    state.SkipWithError(ctx.error().chain().c_str());
    return;
  }
  (void)block_on(runtime.executor(), (*ctx)->settings->set("ui_v2_last", "1"));
  (*ctx)->bell->owner()->set(42);

  double listeners_ns = 1e18;
  double baseline_ns = 1e18;
  std::vector<notify::JobEventListeners> kept;  // the workers go on with their queues until the end
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      auto queue = std::make_unique<AsyncQueue<realtime::JobUpdate>>(runtime.executor());
      const auto baseline_start = Clock::now();
      for (const auto& u : records) queue->push(u);
      const auto baseline_end = Clock::now();
      benchmark::DoNotOptimize(queue->try_pop());
      queue.reset();

      notify::JobEventParts parts;
      parts.service = std::make_shared<Silent>();
      kept.push_back(notify::start_job_event_listeners(*ctx, runtime.executor(), std::move(parts)));
      auto& bell = *kept.back().bell;
      auto& notifier = *kept.back().notify;
      const auto start = Clock::now();
      for (const auto& u : records) {
        bell.on_job_update(u, false);
        notifier.on_job_update(u, false);
      }
      const auto listeners_end = Clock::now();

      listeners_ns = std::min(
          listeners_ns, std::chrono::duration<double, std::nano>(listeners_end - start).count() / kUpdates);
      baseline_ns = std::min(
          baseline_ns, std::chrono::duration<double, std::nano>(baseline_end - baseline_start).count() / kUpdates);
    }
  }
  state.counters["listeners_ns"] = listeners_ns;
  state.counters["baseline_ns"] = baseline_ns;
  state.counters["ratio"] = listeners_ns / baseline_ns;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace

BENCHMARK(Listeners)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
