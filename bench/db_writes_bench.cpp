// The hottest database writes of the transfer engines, through the stores as the engines issue them, beside the
// same rows written by one bare prepared statement in one transaction on a connection with the same settings
// (WAL, synchronous NORMAL as both stores use), measured in the same iteration on the same file.
//
// Counters: ours_rows_per_s, bare_rows_per_s and slowdown (our time / the bare time; 1.0 is parity).
// Modes:
//   Serial    one awaited store call after the other (one engine loop)
//   Parallel  8 calls in flight at once (parts and chunks of a run land concurrently)
//   Batched   all rows in one pool job inside one transaction (what a batching store call would give)
//   BareEach  the bare statement committing every row (our per-call durability without the pool), for scale
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/Transaction.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime.hpp"
#include "state/db.hpp"
#include "state/download_store.hpp"
#include "state/resume_store.hpp"

namespace {

using namespace vlx;
using namespace vlx::state;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 1000;
constexpr int kInFlight = 8;

const std::string kRecordPart =
    "INSERT OR REPLACE INTO upload_parts (job_id,part_number,etag,crc32,size,state)\n"
    "             VALUES (?,?,?,?,?,?)";
const std::string kRecordChunkDone =
    "UPDATE download_chunks SET state = 'done', crc32 = ? WHERE file_id = ? AND chunk_index = ?";
const std::string kSetBytesDone = "UPDATE download_files SET bytes_done = ? WHERE id = ?";

enum class Op { UploadPart, ChunkDone, BytesDone };
enum class Mode { Serial, Parallel, Batched, BareEach };

class Bench {
 public:
  Bench() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("vlx-db-bench-" + std::to_string(rd()));
    path_ = dir_ / "resume.sqlite3";
    resume_ = *block_on(rt_.executor(), ResumeStore::open(path_));
    downloads_ = *block_on(rt_.executor(), DownloadStore::open(path_));
    bare_ = connect(path_, Synchronous::Normal, std::chrono::milliseconds(30'000));
  }
  ~Bench() {
    bare_.reset();
    resume_.reset();
    downloads_.reset();
    rt_.shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A fresh parent row (upload job or download file with its seeded chunks) so every round writes new rows.
  std::int64_t new_parent(Op op) {
    ++parents_;
    if (op == Op::UploadPart) {
      UploadJobRow job;
      job.project_prefix = "bench";
      job.key = "bench/" + std::to_string(parents_);
      job.upload_id = "u";
      job.part_size = 8 << 20;
      job.total_size = std::int64_t{kRows} * (8 << 20);
      job.source_path = "/src";
      return *block_on(rt_.executor(), resume_->insert_job(job));
    }
    DownloadFileRow file;
    file.job_id = "job-" + std::to_string(parents_);
    file.prefix = "out/";
    file.key = "out/" + std::to_string(parents_);
    file.local_path = "/dst";
    file.expected_size = std::int64_t{kRows} * (8 << 20);
    file.expected_etag = "e";
    file.is_ranged = true;
    const auto id = *block_on(rt_.executor(), downloads_->insert_file(file));
    SQLite::Transaction tx(*bare_);
    SQLite::Statement seed(*bare_,
                           "INSERT INTO download_chunks (file_id,chunk_index,offset,length,state) VALUES (?,?,?,?,'pending')");
    for (int i = 0; i < kRows; ++i) {
      seed.bind(1, id);
      seed.bind(2, i);
      seed.bind(3, std::int64_t{i} * (8 << 20));
      seed.bind(4, 8 << 20);
      seed.exec();
      seed.reset();
    }
    tx.commit();
    return id;
  }

  Task<Status> store_write(Op op, std::int64_t parent, int i) {
    switch (op) {
      case Op::UploadPart: {
        // Named first: GCC 12 destroys a temporary argument of a coroutine call inside co_await twice.
        UploadPartRow part{static_cast<std::uint32_t>(i + 1), "\"etag-0123456789abcdef\"",
                           0x9E3779B9u * static_cast<std::uint32_t>(i), 8 << 20, "completed"};
        co_return co_await resume_->record_part(parent, std::move(part));
      }
      case Op::ChunkDone:
        co_return co_await downloads_->record_chunk_done(parent, static_cast<std::uint32_t>(i),
                                                         0x9E3779B9u * static_cast<std::uint32_t>(i));
      case Op::BytesDone:
        co_return co_await downloads_->set_bytes_done(parent, std::int64_t{i + 1} * (8 << 20));
    }
    co_return Status{};
  }

  static void bind_row(SQLite::Statement& st, Op op, std::int64_t parent, int i) {
    switch (op) {
      case Op::UploadPart:
        st.bind(1, parent);
        st.bind(2, i + 1);
        st.bind(3, "\"etag-0123456789abcdef\"");
        st.bind(4, static_cast<std::int64_t>(0x9E3779B9u * static_cast<std::uint32_t>(i)));
        st.bind(5, 8 << 20);
        st.bind(6, "completed");
        break;
      case Op::ChunkDone:
        st.bind(1, static_cast<std::int64_t>(0x9E3779B9u * static_cast<std::uint32_t>(i)));
        st.bind(2, parent);
        st.bind(3, i);
        break;
      case Op::BytesDone:
        st.bind(1, std::int64_t{i + 1} * (8 << 20));
        st.bind(2, parent);
        break;
    }
  }
  static const std::string& sql(Op op) {
    return op == Op::UploadPart ? kRecordPart : op == Op::ChunkDone ? kRecordChunkDone : kSetBytesDone;
  }

  // Our side of one round.
  void ours(Op op, Mode mode, std::int64_t parent) {
    switch (mode) {
      case Mode::Serial:
        block_on(rt_.executor(), [this, op, parent]() -> Task<void> {
          for (int i = 0; i < kRows; ++i) check(co_await store_write(op, parent, i));
        }());
        break;
      case Mode::Parallel:
        block_on(rt_.executor(), [this, op, parent]() -> Task<void> {
          // kInFlight lanes, each awaiting its own calls in turn.
          auto lane = [this, op, parent](int first) -> Task<void> {
            for (int i = first; i < kRows; i += kInFlight) check(co_await store_write(op, parent, i));
          };
          using namespace boost::asio::experimental::awaitable_operators;
          co_await (lane(0) && lane(1) && lane(2) && lane(3) && lane(4) && lane(5) && lane(6) && lane(7));
        }());
        break;
      case Mode::Batched: {
        auto pool = op == Op::UploadPart ? resume_pool() : downloads_->pool();
        auto batch = [op, parent](Conn& conn) {
          SQLite::Transaction tx(conn.db(), SQLite::TransactionBehavior::IMMEDIATE);
          for (int i = 0; i < kRows; ++i) {
            auto& st = conn.prepare(sql(op));
            bind_row(st, op, parent, i);
            st.exec();
          }
          tx.commit();
        };
        check(pool->run_blocking("batch", batch));
        break;
      }
      case Mode::BareEach: {
        SQLite::Statement st(*bare_, sql(op));
        for (int i = 0; i < kRows; ++i) {
          bind_row(st, op, parent, i);
          st.exec();
          st.reset();
        }
        break;
      }
    }
  }

  // The baseline: one bare prepared statement, one transaction.
  void bare(Op op, std::int64_t parent) {
    SQLite::Transaction tx(*bare_);
    SQLite::Statement st(*bare_, sql(op));
    for (int i = 0; i < kRows; ++i) {
      bind_row(st, op, parent, i);
      st.exec();
      st.reset();
    }
    tx.commit();
  }

 private:
  static void check(const Status& s) {
    if (!s) throw std::runtime_error(s.error().chain());
  }
  std::shared_ptr<Pool> resume_pool() {
    // The resume store keeps its pool private; a pool with its settings on the same file does the same work.
    if (!resume_pool_) resume_pool_ = *Pool::open(path_, Synchronous::Normal);
    return resume_pool_;
  }

  Runtime rt_{4};
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::shared_ptr<ResumeStore> resume_;
  std::shared_ptr<DownloadStore> downloads_;
  std::shared_ptr<Pool> resume_pool_;
  std::unique_ptr<SQLite::Database> bare_;
  int parents_ = 0;
};

void BM_Writes(benchmark::State& state, Op op, Mode mode) {
  Bench bench;
  double ours_secs = 0;
  double bare_secs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto ours_parent = bench.new_parent(op);
    const auto bare_parent = bench.new_parent(op);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    bench.ours(op, mode, ours_parent);
    const auto t1 = Clock::now();
    bench.bare(op, bare_parent);
    const auto t2 = Clock::now();
    ours_secs += std::chrono::duration<double>(t1 - t0).count();
    bare_secs += std::chrono::duration<double>(t2 - t1).count();
  }
  const double rows = static_cast<double>(state.iterations()) * kRows;
  state.counters["ours_rows_per_s"] = rows / ours_secs;
  state.counters["bare_rows_per_s"] = rows / bare_secs;
  state.counters["slowdown"] = ours_secs / bare_secs;
}

BENCHMARK_CAPTURE(BM_Writes, UploadPart_Serial, Op::UploadPart, Mode::Serial)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Writes, UploadPart_Parallel, Op::UploadPart, Mode::Parallel)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Writes, UploadPart_Batched, Op::UploadPart, Mode::Batched)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Writes, UploadPart_BareEach, Op::UploadPart, Mode::BareEach)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Writes, ChunkDone_Serial, Op::ChunkDone, Mode::Serial)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Writes, ChunkDone_Parallel, Op::ChunkDone, Mode::Parallel)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Writes, ChunkDone_Batched, Op::ChunkDone, Mode::Batched)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Writes, ChunkDone_BareEach, Op::ChunkDone, Mode::BareEach)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Writes, BytesDone_Serial, Op::BytesDone, Mode::Serial)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Writes, BytesDone_Parallel, Op::BytesDone, Mode::Parallel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
