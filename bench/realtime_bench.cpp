// The realtime channel's two hot paths beside a bare baseline measured in the same run:
//
//   SseDecode  a 64 MiB recorded hub stream fed to the event-stream decoder in random chunk sizes (1 B to 16 KiB),
//              against a bare memchr split of the same bytes into lines. Counters: ours_mb_per_s, bare_mb_per_s and
//              ratio (ours / bare; the goal is at least 0.5).
//   Apply      10,000 job updates over 200 jobs as JSON text through parse, `parse_realtime_event` and the apply
//              (the guarded upsert and the broadcast to one receiver), against the same upserts as bare prepared
//              statements on a connection with the same settings. Apply/1 applies each update on its own
//              (`apply_realtime_event`, as the REST catch-up does); Apply/64 applies them as the stream client
//              does, the updates of one read together (`apply_job_updates`), 64 to a read. Counters: ours_per_s,
//              bare_per_s, ratio (goal at least 0.7) and p99_apply_us (from a read's start to its updates'
//              broadcast).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "realtime/apply.hpp"
#include "realtime/broadcast.hpp"
#include "realtime/event.hpp"
#include "realtime/sse.hpp"
#include "runtime.hpp"
#include "state/db.hpp"
#include "state/realtime_store.hpp"

namespace {

using namespace vlx;
using Clock = std::chrono::steady_clock;

std::string recorded_stream(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 512);
  std::int64_t seq = 0;
  while (out.size() < bytes) {
    ++seq;
    if (seq % 50 == 0) out += ":\n";
    out += "id: " + std::to_string(seq) + "\nevent: RENDER_JOB_UPDATE\ndata: {\"job_id\":" +
           std::to_string(1000 + seq % 200) + ",\"seq\":" + std::to_string(seq) +
           ",\"user_id\":42,\"status\":\"rendering\",\"percent\":" + std::to_string(seq % 100) +
           ",\"frame\":12,\"total_frames\":240,\"message\":null,\"ts\":1765000000}\n\n";
  }
  return out;
}

std::vector<std::size_t> chunk_sizes(std::size_t total) {
  std::mt19937 rng(64);
  std::vector<std::size_t> sizes;
  for (std::size_t at = 0; at < total;) {
    const std::size_t n = std::min<std::size_t>(total - at, 1 + rng() % (16 * 1024));
    sizes.push_back(n);
    at += n;
  }
  return sizes;
}

void SseDecode(benchmark::State& state) {
  static const std::string stream = recorded_stream(64u << 20);
  static const std::vector<std::size_t> sizes = chunk_sizes(stream.size());
  double ours_s = 0;
  double bare_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    realtime::SseParser parser;
    std::vector<realtime::SseEvent> decoded;  // kept across chunks, as the session keeps it
    std::size_t events = 0;
    std::size_t at = 0;
    for (std::size_t n : sizes) {
      auto got = parser.feed_into(std::string_view(stream).substr(at, n), decoded);
      events += *got;
      at += n;
    }
    auto t1 = Clock::now();
    // The baseline: every line found with memchr, nothing decoded.
    std::size_t lines = 0;
    const char* p = stream.data();
    const char* end = p + stream.size();
    while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      ++lines;
      p = static_cast<const char*>(hit) + 1;
    }
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(events);
    benchmark::DoNotOptimize(lines);
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    bare_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double mb = static_cast<double>(stream.size()) * static_cast<double>(state.iterations()) / (1 << 20);
  state.counters["ours_mb_per_s"] = mb / ours_s;
  state.counters["bare_mb_per_s"] = mb / bare_s;
  state.counters["ratio"] = bare_s / ours_s;
}
BENCHMARK(SseDecode)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr int kUpdates = 10'000;
constexpr int kJobs = 200;

const std::string kBareUpsert = R"(INSERT INTO live_jobs
             (backend_job_id,user_id,status,percent,frame,total_frames,message,last_applied_seq,ts,updated_at)
             VALUES (?,?,?,?,?,?,?,?,?,?)
             ON CONFLICT(backend_job_id) DO UPDATE SET
               status=excluded.status, percent=excluded.percent, frame=excluded.frame,
               total_frames=excluded.total_frames, message=excluded.message,
               last_applied_seq=excluded.last_applied_seq, ts=excluded.ts, updated_at=excluded.updated_at
             WHERE excluded.last_applied_seq > live_jobs.last_applied_seq)";

void Apply(benchmark::State& state) {
  const auto per_read = static_cast<std::size_t>(state.range(0));
  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() / ("vlx-rt-bench-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  Runtime rt(2, 1);
  auto store = *block_on(rt.executor(), state::RealtimeStore::open(dir / "ours.sqlite3"));
  // The bare side gets the same schema on a file of its own.
  auto bare_schema = *block_on(rt.executor(), state::RealtimeStore::open(dir / "bare.sqlite3"));
  bare_schema.reset();
  auto bare = state::connect(dir / "bare.sqlite3", state::Synchronous::Normal, std::chrono::milliseconds(30'000));

  auto events = std::make_shared<realtime::RealtimeEvents>();
  auto receiver = events->subscribe(rt.executor());
  realtime::ApplyContext ctx;
  ctx.store = store;
  ctx.events = events;

  std::vector<std::string> payloads;
  payloads.reserve(kUpdates);
  std::int64_t seq_base = 0;
  double ours_s = 0;
  double bare_s = 0;
  std::vector<double> latencies;
  for (auto _ : state) {
    payloads.clear();
    for (int i = 0; i < kUpdates; ++i) {
      const std::int64_t seq = seq_base + i + 1;
      payloads.push_back("{\"job_id\":" + std::to_string(i % kJobs) + ",\"seq\":" + std::to_string(seq) +
                         ",\"user_id\":42,\"status\":\"rendering\",\"percent\":" + std::to_string(i % 100) +
                         ",\"frame\":3,\"total_frames\":100,\"message\":null,\"ts\":" + std::to_string(seq) + "}");
    }
    seq_base += kUpdates;

    auto run_ours = [&]() -> Task<void> {
      if (per_read == 1) {
        for (const auto& text : payloads) {
          const auto t = Clock::now();
          auto value = nlohmann::json::parse(text);
          auto event = realtime::parse_realtime_event("RENDER_JOB_UPDATE", value);
          (void)co_await realtime::apply_realtime_event(ctx, std::move(*event), false);
          latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
          while (receiver.try_recv()) {
          }
        }
        co_return;
      }
      std::vector<realtime::JobUpdate> updates;
      for (std::size_t first = 0; first < payloads.size(); first += per_read) {
        const auto t = Clock::now();
        const std::size_t end = std::min(payloads.size(), first + per_read);
        for (std::size_t i = first; i < end; ++i) {
          auto value = nlohmann::json::parse(payloads[i]);
          auto event = realtime::parse_realtime_event("RENDER_JOB_UPDATE", value);
          updates.push_back(std::move(std::get<realtime::JobUpdate>(*event)));
        }
        (void)co_await realtime::apply_job_updates(ctx, std::exchange(updates, {}), false);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t).count();
        latencies.insert(latencies.end(), end - first, us);
        while (receiver.try_recv()) {
        }
      }
    };
    auto t0 = Clock::now();
    block_on(rt.executor(), run_ours());
    auto t1 = Clock::now();
    SQLite::Statement st(*bare, kBareUpsert);
    for (int i = 0; i < kUpdates; ++i) {
      const std::int64_t seq = seq_base - kUpdates + i + 1;
      st.bind(1, static_cast<std::int64_t>(i % kJobs));
      st.bind(2, static_cast<std::int64_t>(42));
      st.bind(3, "rendering");
      st.bind(4, static_cast<double>(i % 100));
      st.bind(5, static_cast<std::int64_t>(3));
      st.bind(6, static_cast<std::int64_t>(100));
      st.bind(7);
      st.bind(8, seq);
      st.bind(9, seq);
      st.bind(10, seq);
      st.exec();
      st.reset();
    }
    auto t2 = Clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    bare_s += std::chrono::duration<double>(t2 - t1).count();
  }
  std::sort(latencies.begin(), latencies.end());
  const double n = static_cast<double>(kUpdates) * static_cast<double>(state.iterations());
  state.counters["ours_per_s"] = n / ours_s;
  state.counters["bare_per_s"] = n / bare_s;
  state.counters["ratio"] = bare_s / ours_s;
  state.counters["p99_apply_us"] = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
  bare.reset();
  store.reset();
  rt.shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(Apply)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
