// The transfer history under a burst: 100,000 messages from 64 producer threads, each driving run taps as the
// engines do (an opening record, a stream of progress, the outcome), into the real recorder on a real table. Beside
// it, in the same iteration and on a table of its own, the baseline writes every one of those messages as its own
// statement through the same store from the same 64 threads, as producers would without a recorder (the opening's
// insert comes with the recorder's prune, so the two sides differ only by coalescing).
//
// Counters:
//   post_msgs_per_s       messages / the producers' posting time (first post to last post returned)
//   drain_msgs_per_s      messages / the time until the writer had applied the last of them
//   baseline_msgs_per_s   messages / the baseline's time
//   post_speedup          baseline time / posting time: how much sooner the producers are free
//   drain_speedup         baseline time / drain time: how much sooner the whole burst is on disk
//   p99_post_us           the 99th percentile of a single tap call; max_post_us the slowest one (on a loaded
//                         machine that is a thread waiting for a core, not for the disk)
//   statements            statements the recorder ran; baseline_statements, and statements_saved = messages -
//                         statements, with statement_ratio = baseline_statements / statements
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime.hpp"
#include "state/app_settings.hpp"
#include "state/clock.hpp"
#include "state/transfers_store.hpp"
#include "transfers/recorder.hpp"
#include "transfers/tap.hpp"

namespace {

using namespace vlx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using state::TransferCounts;
using state::TransferKind;

constexpr int kProducers = 64;
constexpr int kProgressPerRun = 48;
constexpr int kMessagesPerRun = kProgressPerRun + 2;  // opening, progress, outcome
constexpr int kRuns = 2000;
constexpr std::uint64_t kMessages = std::uint64_t{kRuns} * kMessagesPerRun;  // 100,000
constexpr std::uint32_t kFilesPerRun = 4;
const std::string kOwner = "42";

static_assert(kMessages == 100'000);

// What run `r` moves, and how it ends: mostly complete, some failed part-way, as a busy queue looks.
struct RunPlan {
  std::string engine_id;
  std::uint64_t bytes_total = 0;
  bool fails = false;

  [[nodiscard]] std::uint64_t bytes_at(int step) const {
    return bytes_total * static_cast<std::uint64_t>(step) / (kProgressPerRun + 1);
  }
  [[nodiscard]] std::uint32_t files_at(int step) const {
    return static_cast<std::uint32_t>(kFilesPerRun * static_cast<std::uint64_t>(step) / (kProgressPerRun + 1));
  }
};

RunPlan plan_of(int round, int run) {
  return RunPlan{"bench-" + std::to_string(round) + "-" + std::to_string(run),
                 std::uint64_t{1 + static_cast<std::uint64_t>(run % 7)} << 20, run % 10 == 9};
}

transport::ProgressEvent progress_event(const RunPlan& plan, int step) {
  transport::ProgressEvent event;
  event.bytes_completed = plan.bytes_at(step);
  event.total_bytes = plan.bytes_total;
  event.files_completed = plan.files_at(step);
  event.total_files = kFilesPerRun;
  event.bytes_per_sec = 8.0 * 1024 * 1024;
  event.current_file = "scene/shot_" + std::to_string(step % kFilesPerRun) + ".exr";
  return event;
}

transport::ProgressEvent outcome_event(const RunPlan& plan) {
  auto event = progress_event(plan, plan.fails ? kProgressPerRun : kProgressPerRun + 1);
  event.finished = true;
  event.outcome = plan.fails ? transport::TransferOutcome::Failed : transport::TransferOutcome::Complete;
  if (plan.fails) {
    event.failed = 1;
    event.failed_reason = "network";
  }
  return event;
}

template <typename T>
T unwrap(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().chain());
  return std::move(*result);
}
void check(const Status& status) {
  if (!status) throw std::runtime_error(status.error().chain());
}

// Starts kProducers threads running `body(producer)` together; answers the time from the start signal until the
// last of them returned.
template <typename Body>
double run_producers(Body body) {
  std::latch start(1);
  std::vector<std::thread> threads;
  threads.reserve(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&start, &body, p] {
      start.wait();
      body(p);
    });
  }
  const auto t0 = Clock::now();
  start.count_down();
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

class Bench {
 public:
  Bench() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("vlx-recorder-bench-" + std::to_string(rd()));
    const auto recorded = dir_ / "recorded" / "resume.sqlite3";
    settings_ = unwrap(block_on(rt_.executor(), state::AppSettingsStore::open(recorded)));
    check(block_on(rt_.executor(), settings_->set_bool(std::string(state::setting_key::ui_v2_last), true)));
    recorded_ = unwrap(block_on(rt_.executor(), state::TransfersStore::open(recorded, true)));
    baseline_ = unwrap(block_on(rt_.executor(), state::TransfersStore::open(dir_ / "baseline" / "resume.sqlite3", true)));
  }
  ~Bench() {
    recorded_.reset();
    baseline_.reset();
    settings_.reset();
    rt_.shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  struct RecorderRound {
    double post_secs = 0;
    double drain_secs = 0;
    std::vector<double> post_secs_each;  // every tap call
    std::uint64_t statements = 0;
  };

  RecorderRound recorder_round(int round) {
    auto recorder = transfers::TransfersRecorder::spawn(rt_.executor(), recorded_, true, settings_, nullptr);
    recorder.set_signed_in_owner(kOwner, false);
    const auto& counters = recorder.counters();
    while (counters.messages.load() < 1) std::this_thread::sleep_for(100us);
    const auto before = counters.messages.load();
    const auto statements_before = counters.statements.load();

    std::vector<std::vector<double>> each(kProducers);
    RecorderRound out;
    const auto t0 = Clock::now();
    out.post_secs = run_producers([&](int p) {
      auto& mine = each[static_cast<std::size_t>(p)];
      mine.reserve(kMessages / kProducers + kMessagesPerRun);
      auto timed = [&mine](auto&& post) {
        const auto start = Clock::now();
        post();
        mine.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      };
      for (int run = p; run < kRuns; run += kProducers) {
        const auto plan = plan_of(round, run);
        transfers::TransferBegin begin;
        begin.kind = TransferKind::upload;
        begin.engine_id = plan.engine_id;
        begin.label = "shot " + std::to_string(run);
        auto tap = transfers::TransferTap::make(recorder, std::move(begin), kOwner);
        timed([&] { tap->sync(plan.bytes_total, kFilesPerRun); });
        for (int step = 1; step <= kProgressPerRun; ++step) {
          auto event = progress_event(plan, step);
          timed([&] { tap->apply_progress(std::move(event)); });
        }
        auto last = outcome_event(plan);
        timed([&] { tap->apply_progress(std::move(last)); });
      }
    });
    while (counters.messages.load() < before + kMessages) std::this_thread::sleep_for(50us);
    out.drain_secs = std::chrono::duration<double>(Clock::now() - t0).count();
    out.statements = counters.statements.load() - statements_before;
    for (const auto& mine : each) out.post_secs_each.insert(out.post_secs_each.end(), mine.begin(), mine.end());
    if (!recorder.close_and_wait(30s)) throw std::runtime_error("the writer did not end");
    return out;
  }

  struct BaselineRound {
    double secs = 0;
    std::uint64_t statements = 0;
  };

  // Each producer awaits its own statements, one per message.
  BaselineRound baseline_round(int round) {
    std::atomic<std::uint64_t> statements{0};
    BaselineRound out;
    out.secs = run_producers([&](int p) {
      auto& store = *baseline_;
      auto ex = rt_.executor();
      for (int run = p; run < kRuns; run += kProducers) {
        const auto plan = plan_of(round, run);
        state::NewTransfer row;
        row.kind = TransferKind::upload;
        row.engine_id = plan.engine_id;
        row.label = "shot " + std::to_string(run);
        row.bytes_total = plan.bytes_total;
        row.files_total = kFilesPerRun;
        row.owner = kOwner;
        const auto id = unwrap(block_on(ex, store.insert(std::move(row), state::now_unix_secs())));
        unwrap(block_on(ex, store.prune(state::now_unix_secs())));
        for (int step = 1; step <= kProgressPerRun; ++step) {
          const TransferCounts counts{plan.bytes_at(step), plan.bytes_total, plan.files_at(step), kFilesPerRun};
          check(block_on(ex, store.update_progress(id, "running", counts, state::now_unix_secs())));
        }
        const auto last = outcome_event(plan);
        const TransferCounts counts{last.bytes_completed, last.total_bytes, last.files_completed, last.total_files};
        check(block_on(ex, store.finish(id, std::string(transfers::terminal_state(last.outcome)), counts, last.failed,
                                        last.failed_reason, std::nullopt, state::now_unix_secs())));
        statements.fetch_add(kProgressPerRun + 3, std::memory_order_relaxed);
      }
    });
    out.statements = statements.load();
    return out;
  }

 private:
  Runtime rt_{4};
  std::filesystem::path dir_;
  std::shared_ptr<state::AppSettingsStore> settings_;
  std::shared_ptr<state::TransfersStore> recorded_;
  std::shared_ptr<state::TransfersStore> baseline_;
};

void BM_RecorderBurst(benchmark::State& state) {
  Bench bench;
  double post_secs = 0;
  double drain_secs = 0;
  double baseline_secs = 0;
  std::vector<double> post_secs_each;
  std::uint64_t statements = 0;
  std::uint64_t baseline_statements = 0;
  int round = 0;
  for (auto _ : state) {
    const auto ours = bench.recorder_round(round);
    const auto base = bench.baseline_round(round);
    ++round;
    post_secs += ours.post_secs;
    drain_secs += ours.drain_secs;
    post_secs_each.insert(post_secs_each.end(), ours.post_secs_each.begin(), ours.post_secs_each.end());
    statements += ours.statements;
    baseline_secs += base.secs;
    baseline_statements += base.statements;
  }
  const double messages = static_cast<double>(kMessages) * round;
  state.counters["post_msgs_per_s"] = messages / post_secs;
  state.counters["drain_msgs_per_s"] = messages / drain_secs;
  state.counters["baseline_msgs_per_s"] = messages / baseline_secs;
  state.counters["post_speedup"] = baseline_secs / post_secs;
  state.counters["drain_speedup"] = baseline_secs / drain_secs;
  const auto p99 = post_secs_each.begin() + static_cast<std::ptrdiff_t>(post_secs_each.size() * 99 / 100);
  std::nth_element(post_secs_each.begin(), p99, post_secs_each.end());
  state.counters["p99_post_us"] = *p99 * 1e6;
  state.counters["max_post_us"] = *std::max_element(post_secs_each.begin(), post_secs_each.end()) * 1e6;
  state.counters["statements"] = static_cast<double>(statements) / round;
  state.counters["baseline_statements"] = static_cast<double>(baseline_statements) / round;
  state.counters["statements_saved"] = (messages - static_cast<double>(statements)) / round;
  state.counters["statement_ratio"] = static_cast<double>(baseline_statements) / static_cast<double>(statements);
}

BENCHMARK(BM_RecorderBurst)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
