// The download engine against the service double: real HTTP over loopback, the real SQLite ledger, real files.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <cstring>
#include <set>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "../../api/fakefarm.hpp"
#include "../../lib/log_capture.hpp"
#include "api/api_client.hpp"
#include "auth/token_store.hpp"
#include "transport/download/file.hpp"
#include "transport/download/transport.hpp"
#include "transport/integrity.hpp"

namespace vlx::transport::download {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeFarm;
using testing::ScratchDir;

constexpr std::uint64_t kChunk = 1 << 20;
constexpr std::string_view kPrefix = "users/42/out";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, size - i));
  }
  return out;
}

// What a test needs to run the engine in this process or in a child.
struct EngineSetup {
  std::string api_base;
  std::string access;
  std::string refresh;
  fs::path db;
  fs::path dest;
};

class Engine {
 public:
  explicit Engine(const EngineSetup& setup, unsigned workers = 4)
      : runtime_(workers, 4),
        api_(setup.api_base, *http::Client::create(api::http_client_config(api::kUserAgent)),
             std::make_shared<auth::MemoryTokenStore>(), runtime_.blocking_pool()),
        dest_(setup.dest) {
    api_.install_session(setup.access, setup.refresh);
    store_ = block_on(runtime_.executor(), state::DownloadStore::open(setup.db)).value();
  }

  std::shared_ptr<DownloadOrchestrator> run(std::string job_id, DownloadConfig config = {},
                                            TransportOptions options = {}) {
    config.range_chunk = kChunk;
    auto transport = DownloadTransport::make(api_, std::move(options));
    auto tracker = ProgressTracker::make([](ProgressEvent) {}, 0, 1);
    auto out = std::make_shared<DownloadOrchestrator>(std::move(job_id), std::string(kPrefix), dest_, config,
                                                      transport, ByteBudget::make(), store_, tracker);
    out->set_blocking_pool(runtime_.blocking_pool());
    // Back-off waits are the retry policy's business, tested on their own; here they would only slow the suite.
    out->retry_env.sleep = [](std::chrono::milliseconds) -> Task<void> { co_return; };
    return out;
  }

  Result<FileOutcome> download(const std::shared_ptr<DownloadOrchestrator>& run, DownloadPlanEntry entry) {
    auto outcome = block_on(runtime_.executor(), download_one_file(run, std::move(entry)));
    block_on(runtime_.executor(), run->ledger_behind().drain());
    return outcome;
  }

  std::optional<state::DownloadFileRow> row(const std::string& job, const std::string& key) {
    return block_on(runtime_.executor(), store_->file_by_key(job, key)).value();
  }
  std::vector<state::DownloadChunkRow> chunks(std::int64_t id) {
    return block_on(runtime_.executor(), store_->chunks_of_file(id)).value();
  }
  state::DownloadStore& store() { return *store_; }
  Runtime& runtime() { return runtime_; }

 private:
  Runtime runtime_;
  api::ApiClient api_;
  fs::path dest_;
  std::shared_ptr<state::DownloadStore> store_;
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [access, refresh] = farm_.sign_in();
    setup_ = {farm_.api_base(), access, refresh, dir_.path() / "resume.sqlite3", dir_.path() / "dest"};
    fs::create_directories(setup_.dest);
    engine_.emplace(setup_);
  }

  // Stores an object of random bytes (served from a local file) and answers its bytes and plan entry.
  std::pair<std::string, DownloadPlanEntry> put_object(const std::string& name, std::size_t size,
                                                        const std::string& checksum, bool ranged, unsigned seed = 7) {
    std::string bytes = random_bytes(size, seed);
    const fs::path source = dir_.path() / ("src-" + std::to_string(seed) + "-" + std::to_string(objects_++));
    std::ofstream(source, std::ios::binary) << bytes;
    const std::string key = std::string(kPrefix) + "/" + name;
    json record = farm_.control("s3/object", json{{"key", key}, {"path", source.string()}, {"checksum", checksum}});
    return {bytes, DownloadPlanEntry{key, record["etag"].get<std::string>(), size, ranged}};
  }

  // The GETs and HEADs of a key, in arrival order.
  json requests_of(const std::string& key, const std::string& method = "GET") {
    json out = json::array();
    const json log = farm_.control("s3/gets");
    for (const auto& r : log["requests"]) {
      if (r["key"] == key && r["method"] == method) out.push_back(r);
    }
    return out;
  }
  void fault(json spec) { farm_.control("s3/fault", std::move(spec)); }

  FakeFarm farm_;
  ScratchDir dir_;
  EngineSetup setup_;
  std::optional<Engine> engine_;
  int objects_ = 0;
};

TEST_F(DownloadTest, WholeAndRangedObjectsLandByteExactForEveryChecksumKind) {
  struct Case {
    std::string checksum;
    std::string recorded;  // the ledger's checksum_kind afterwards
  };
  const std::vector<Case> cases = {
      {"crc32", "crc32"}, {"crc64nvme", "crc64nvme"}, {"none", "none"},
      // A multipart object's composite value proves nothing about the bytes: taken as no checksum, the file kept.
      {"crc32-3", "none"}, {"crc64nvme-4", "none"}};
  int n = 0;
  for (const auto& c : cases) {
    for (const bool ranged : {false, true}) {
      SCOPED_TRACE(c.checksum + (ranged ? " ranged" : " whole"));
      const std::size_t size = ranged ? 24 * kChunk + 3 : 3 * kChunk + 5;
      ++n;
      auto [bytes, entry] = put_object("obj" + std::to_string(n) + ".exr", size, c.checksum, ranged, n);
      // Each answer waits a little before its headers, so chunks that run side by side are seen to overlap however
      // fast or loaded the machine.
      if (ranged) fault({{"key", entry.key}, {"kind", "hold"}, {"seconds", 0.1}, {"method", "GET"}, {"count", 25}});
      auto run = engine_->run("job-1");
      auto outcome = engine_->download(run, entry);
      ASSERT_TRUE(outcome) << outcome.error().chain();
      EXPECT_EQ(*outcome, FileOutcome::Done);
      const fs::path local = setup_.dest / entry.key.substr(kPrefix.size() + 1);
      EXPECT_TRUE(read_all(local) == bytes) << "bytes differ";
      EXPECT_FALSE(fs::exists(partial_file_path(local)));
      auto row = engine_->row("job-1", entry.key);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->state, "done");
      EXPECT_EQ(row->checksum_kind, c.recorded);
      auto gets = requests_of(entry.key);
      if (ranged) {
        EXPECT_EQ(gets.size(), 25u);
        const int peak = farm_.control("s3/gets")["peak_open_per_key"][entry.key].get<int>();
        EXPECT_LE(peak, 16);
        EXPECT_GT(peak, 1) << "chunks run side by side";
        EXPECT_EQ(engine_->chunks(*row->id).size(), 25u);
      } else {
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_TRUE(gets[0]["range"].is_null());
        EXPECT_EQ(row->bytes_done, static_cast<std::int64_t>(size));
      }
    }
  }
}

struct FaultCase {
  std::string name;
  json fault;
  std::string checksum = "crc32";
  FileOutcome outcome;
  std::string state;
  std::optional<std::string> reason;      // the run's first error
  std::optional<std::string> last_error;  // a part of it; none: no last_error
  int gets;                               // GETs sent for the key
};

TEST_F(DownloadTest, EachWholeObjectFaultEndsInItsState) {
  const std::vector<FaultCase> cases = {
      {"server error twice", {{"kind", "status"}, {"status", 500}, {"count", 2}}, "crc32", FileOutcome::Done, "done",
       {}, {}, 3},
      {"server error always", {{"kind", "status"}, {"status", 500}, {"count", 50}}, "crc32", FileOutcome::Unfinished,
       "in_progress", "HTTP 500", "500 Internal Server Error", 8},
      {"not found", {{"kind", "status"}, {"status", 404}}, "crc32", FileOutcome::Failed, "failed_permanent", "HTTP 404",
       "404 Not Found", 1},
      {"refused once: signed again", {{"kind", "status"}, {"status", 403}}, "crc32", FileOutcome::Done, "done", {}, {},
       2},
      // A refused signature never reaches the GET log: the second signing shows the re-sign.
      {"expired URL: signed again", {{"kind", "expire"}}, "crc64nvme", FileOutcome::Done, "done", {}, {}, 1},
      {"refused twice", {{"kind", "status"}, {"status", 403}, {"count", 2}}, "crc32", FileOutcome::Failed,
       "failed_permanent", "HTTP 403", "403 Forbidden", 2},
      {"body cut: resumed", {{"kind", "cut"}, {"after_bytes", 1 << 20}}, "crc64nvme", FileOutcome::Done, "done", {},
       {}, 2},
      {"flipped byte", {{"kind", "flip"}, {"at_byte", 1000}}, "crc64nvme", FileOutcome::Failed, "failed_permanent",
       "integrity check failed", "integrity mismatch", 1},
      {"over-long body with a checksum", {{"kind", "long"}, {"extra_bytes", 4096}}, "crc32", FileOutcome::Done, "done",
       {}, {}, 1},
      {"over-long body without one", {{"kind", "long"}, {"extra_bytes", 4096}}, "none", FileOutcome::Failed,
       "failed_permanent", "integrity check failed", "integrity mismatch", 1},
      {"stall mid-body", {{"kind", "stall"}, {"after_bytes", 1 << 20}, {"seconds", 4}}, "crc32", FileOutcome::Done,
       "done", {}, {}, 2},
      {"no headers in time", {{"kind", "hold"}, {"seconds", 4}, {"method", "GET"}}, "crc32", FileOutcome::Done, "done",
       {}, {}, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    auto [bytes, entry] = put_object("f" + std::to_string(n) + ".exr", 3 * kChunk + 11, c.checksum, false, n);
    json spec = c.fault;
    spec["key"] = entry.key;
    if (!spec.contains("method")) spec["method"] = "GET";
    fault(spec);
    TransportOptions options;
    options.network_timeout = std::chrono::seconds(1);
    auto run = engine_->run("job-2", {}, options);
    auto outcome = engine_->download(run, entry);
    ASSERT_TRUE(outcome) << outcome.error().chain();
    EXPECT_EQ(*outcome, c.outcome);
    auto row = engine_->row("job-2", entry.key);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, c.state);
    EXPECT_EQ(run->first_error(), c.reason);
    if (c.last_error) {
      ASSERT_TRUE(row->last_error);
      EXPECT_NE(row->last_error->find(*c.last_error), std::string::npos) << *row->last_error;
      EXPECT_EQ(row->last_error->find("X-Amz-"), std::string::npos) << "no presigned URL in the ledger";
    }
    const fs::path local = setup_.dest / entry.key.substr(kPrefix.size() + 1);
    if (c.outcome == FileOutcome::Done) {
      EXPECT_TRUE(read_all(local) == bytes) << "bytes differ";
    }
    if (c.state == "failed_permanent" && c.reason == "integrity check failed") {
      EXPECT_FALSE(fs::exists(partial_file_path(local)));
      EXPECT_EQ(row->bytes_done, 0);
    }
    auto gets = requests_of(entry.key);
    EXPECT_EQ(static_cast<int>(gets.size()), c.gets);
    if (c.name.find("signed again") != std::string::npos) {
      EXPECT_EQ(farm_.control("downloads/signed")[entry.key]["get"], 2);
    }
    if (c.name == "body cut: resumed") {
      // The second GET continues from the last checkpoint, conditional on the listed ETag.
      EXPECT_EQ(gets[1]["range"], "bytes=1048576-");
      EXPECT_EQ(gets[1]["if_range"], entry.etag);
    }
    fault({{"key", entry.key}, {"clear", true}});
  }
}

TEST_F(DownloadTest, EachRangedFaultEndsInItsStateAndTheNextCallFetchesOnlyWhatIsMissing) {
  const std::size_t size = 20 * kChunk + 9;
  {
    SCOPED_TRACE("a cut chunk");
    auto [bytes, entry] = put_object("cut.exr", size, "crc32", true, 1);
    fault({{"key", entry.key}, {"kind", "cut"}, {"after_bytes", 1000}, {"method", "GET"}});
    auto run = engine_->run("job-3");
    EXPECT_EQ(engine_->download(run, entry).value(), FileOutcome::Unfinished);
    auto row = engine_->row("job-3", entry.key);
    EXPECT_EQ(row->state, "in_progress");
    EXPECT_EQ(run->first_error(), "network error");
    std::size_t pending = 0;
    for (const auto& chunk : engine_->chunks(*row->id)) pending += chunk.state == "pending";
    EXPECT_EQ(pending, 1u);
    const std::size_t before = requests_of(entry.key).size();
    EXPECT_EQ(engine_->download(engine_->run("job-3"), entry).value(), FileOutcome::Done);
    EXPECT_EQ(requests_of(entry.key).size(), before + 1) << "only the pending chunk is fetched again";
    EXPECT_TRUE(read_all(setup_.dest / "cut.exr") == bytes);
  }
  {
    SCOPED_TRACE("a refused chunk: signed again once");
    auto [bytes, entry] = put_object("refused.exr", size, "crc64nvme", true, 2);
    fault({{"key", entry.key}, {"kind", "status"}, {"status", 403}, {"method", "GET"}});
    auto run = engine_->run("job-3");
    EXPECT_EQ(engine_->download(run, entry).value(), FileOutcome::Done);
    EXPECT_EQ(farm_.control("downloads/signed")[entry.key]["get"], 2);
    EXPECT_TRUE(read_all(setup_.dest / "refused.exr") == bytes);
  }
  // CRC-32 is folded from the chunks' own CRCs; CRC-64/NVME is read from the file as the chunks land.
  for (const std::string kind : {"crc32", "crc64nvme"}) {
    SCOPED_TRACE("a flipped byte fails the whole-object " + kind);
    const std::string name = "flip-" + kind + ".exr";
    auto [bytes, entry] = put_object(name, size, kind, true, 3);
    fault({{"key", entry.key}, {"kind", "flip"}, {"at_byte", 5 * kChunk + 17}, {"method", "GET"}, {"count", 100}});
    auto run = engine_->run("job-3");
    EXPECT_EQ(engine_->download(run, entry).value(), FileOutcome::Failed);
    auto row = engine_->row("job-3", entry.key);
    EXPECT_EQ(row->state, "failed_permanent");
    EXPECT_FALSE(fs::exists(setup_.dest / (name + ".part")));
    EXPECT_FALSE(fs::exists(setup_.dest / name));
    for (const auto& chunk : engine_->chunks(*row->id)) EXPECT_EQ(chunk.state, "pending");
  }
  {
    SCOPED_TRACE("the object replaced between chunks is never spliced");
    auto [bytes, entry] = put_object("replaced.exr", size, "none", true, 4);
    fault({{"key", entry.key}, {"kind", "replace"}, {"method", "GET"}});
    // One chunk at a time, so that the chunks after the first one surely ask for the replaced object.
    DownloadConfig one_by_one;
    one_by_one.file_parallelism = 1;
    auto run = engine_->run("job-3", one_by_one);
    EXPECT_EQ(engine_->download(run, entry).value(), FileOutcome::Unfinished);
    auto row = engine_->row("job-3", entry.key);
    EXPECT_EQ(row->state, "in_progress");
    EXPECT_NE(row->last_error.value_or("").find("412 Precondition Failed"), std::string::npos);
    EXPECT_FALSE(fs::exists(setup_.dest / "replaced.exr"));
    // The next call sees the new ETag at its HEAD and starts the file over from the new object.
    EXPECT_EQ(engine_->download(engine_->run("job-3"), entry).value(), FileOutcome::Done);
    const std::string got = read_all(setup_.dest / "replaced.exr");
    EXPECT_EQ(got.size(), size);
    EXPECT_FALSE(got == bytes) << "the new object's bytes";
    auto gets = requests_of(entry.key);
    for (const auto& g : gets) {
      if (g["status"] == 206) {
        EXPECT_FALSE(g["if_match"].is_null()) << g.dump();
      }
    }
  }
}

// A kill after the last byte landed and before the rename leaves a complete partial file, one after the rename and
// before the "done" write a finished file under its own name: either way the next call checks the file in place and
// finishes without sending a GET. A file in place that is not the object is fetched again.
TEST_F(DownloadTest, AKillJustBeforeOrAfterTheRenameFinishesWithoutAnotherGet) {
  for (const bool ranged : {false, true}) {
    for (const bool renamed : {false, true}) {
      SCOPED_TRACE(std::string(ranged ? "ranged" : "whole") +
                   (renamed ? ", after the rename" : ", before the rename"));
      const std::string name = std::string(ranged ? "big" : "small") + (renamed ? "-renamed" : "") + ".exr";
      auto [bytes, entry] = put_object(name, ranged ? 18 * kChunk + 1 : 2 * kChunk + 1, "crc64nvme", ranged, 9);
      auto first = engine_->run("job-4");
      ASSERT_EQ(engine_->download(first, entry).value(), FileOutcome::Done);
      // Put the file back the way a kill before the rename leaves it; after the rename, only the row is behind.
      const fs::path local = setup_.dest / name;
      if (!renamed) fs::rename(local, partial_file_path(local));
      auto row = engine_->row("job-4", entry.key);
      ASSERT_TRUE(block_on(engine_->runtime().executor(), engine_->store().set_file_state(*row->id, "in_progress")));
      const std::size_t gets = requests_of(entry.key).size();
      EXPECT_EQ(engine_->download(engine_->run("job-4"), entry).value(), FileOutcome::Done);
      EXPECT_EQ(requests_of(entry.key).size(), gets) << "no GET";
      EXPECT_TRUE(read_all(local) == bytes);
      EXPECT_FALSE(fs::exists(partial_file_path(local)));
      EXPECT_EQ(engine_->row("job-4", entry.key)->state, "done");
    }
  }
  {
    // The file took its final name while its last checkpoint was still on its way to the ledger: the row holds an
    // earlier one. The object's checksum over the file in place vouches for it; without a checksum the length and
    // ETag alone would not tell it from another file of that length, so it is fetched again.
    struct Case {
      std::string checksum;
      bool fetched;
    };
    for (const Case& c : {Case{"crc32", false}, Case{"none", true}}) {
      SCOPED_TRACE("renamed with an earlier checkpoint in the ledger, checksum " + c.checksum);
      const std::string name = "early-checkpoint-" + c.checksum + ".exr";
      auto [bytes, entry] = put_object(name, 2 * kChunk + 1, c.checksum, false, 12);
      ASSERT_EQ(engine_->download(engine_->run("job-4"), entry).value(), FileOutcome::Done);
      auto row = engine_->row("job-4", entry.key);
      ASSERT_TRUE(block_on(engine_->runtime().executor(), engine_->store().set_file_state(*row->id, "in_progress")));
      ASSERT_TRUE(block_on(engine_->runtime().executor(), engine_->store().set_bytes_done(*row->id, kChunk)));
      const std::size_t gets = requests_of(entry.key).size();
      EXPECT_EQ(engine_->download(engine_->run("job-4"), entry).value(), FileOutcome::Done);
      EXPECT_EQ(requests_of(entry.key).size(), gets + (c.fetched ? 1 : 0));
      EXPECT_TRUE(read_all(setup_.dest / name) == bytes);
      EXPECT_EQ(engine_->row("job-4", entry.key)->state, "done");
    }
  }
  for (const bool ranged : {false, true}) {
    SCOPED_TRACE(ranged ? "a ranged file in place that is wrong is fetched again"
                        : "a whole file in place that is wrong is fetched again");
    const std::string name = ranged ? "big-damaged.exr" : "small-damaged.exr";
    auto [bytes, entry] = put_object(name, ranged ? 18 * kChunk + 1 : 2 * kChunk + 1, "crc32", ranged, 11);
    ASSERT_EQ(engine_->download(engine_->run("job-4"), entry).value(), FileOutcome::Done);
    const fs::path local = setup_.dest / name;
    std::string damaged = bytes;
    damaged[kChunk + 3] ^= 1;
    std::ofstream(local, std::ios::binary | std::ios::trunc) << damaged;
    auto row = engine_->row("job-4", entry.key);
    ASSERT_TRUE(block_on(engine_->runtime().executor(), engine_->store().set_file_state(*row->id, "in_progress")));
    const std::size_t gets = requests_of(entry.key).size();
    EXPECT_EQ(engine_->download(engine_->run("job-4"), entry).value(), FileOutcome::Done);
    EXPECT_GT(requests_of(entry.key).size(), gets);
    EXPECT_TRUE(read_all(local) == bytes);
  }
  {
    SCOPED_TRACE("a complete partial file that is wrong starts over from byte 0");
    auto [bytes, entry] = put_object("wrong.exr", 2 * kChunk + 1, "crc32", false, 10);
    ASSERT_EQ(engine_->download(engine_->run("job-4"), entry).value(), FileOutcome::Done);
    const fs::path local = setup_.dest / "wrong.exr";
    std::string damaged = bytes;
    damaged[10] ^= 1;
    fs::remove(local);
    std::ofstream(partial_file_path(local), std::ios::binary) << damaged;
    auto row = engine_->row("job-4", entry.key);
    ASSERT_TRUE(block_on(engine_->runtime().executor(), engine_->store().set_file_state(*row->id, "in_progress")));
    EXPECT_EQ(engine_->download(engine_->run("job-4"), entry).value(), FileOutcome::Done);
    auto gets = requests_of(entry.key);
    EXPECT_TRUE(gets.back()["range"].is_null()) << gets.back().dump();
    EXPECT_TRUE(read_all(local) == bytes);
  }
}

// Done chunks are trusted only after their bytes are read back against their CRC: a damaged chunk is fetched again,
// and only that one.
TEST_F(DownloadTest, ARangedResumeFetchesAgainOnlyTheChunksWhoseBytesWereLost) {
  // With CRC-64/NVME the whole-object read also takes in the chunks kept from the earlier call.
  int seed = 31;
  for (const std::string kind : {"crc32", "crc64nvme"}) {
    SCOPED_TRACE(kind);
    const std::string name = "resumed-" + kind + ".exr";
    auto [bytes, entry] = put_object(name, 18 * kChunk + 7, kind, true, seed++);
    ASSERT_EQ(engine_->download(engine_->run("job-8"), entry).value(), FileOutcome::Done);
    const fs::path local = setup_.dest / name;
    std::string damaged = bytes;
    damaged[3 * kChunk + 5] ^= 0x40;
    fs::remove(local);
    std::ofstream(partial_file_path(local), std::ios::binary) << damaged;
    auto row = engine_->row("job-8", entry.key);
    ASSERT_TRUE(block_on(engine_->runtime().executor(), engine_->store().set_file_state(*row->id, "in_progress")));
    const std::size_t before = requests_of(entry.key).size();
    testing::LogCapture logs("info");
    EXPECT_EQ(engine_->download(engine_->run("job-8"), entry).value(), FileOutcome::Done);
    auto gets = requests_of(entry.key);
    ASSERT_EQ(gets.size(), before + 1);
    EXPECT_EQ(gets.back()["range"], fmt::format("bytes={}-{}", 3 * kChunk, 4 * kChunk - 1));
    EXPECT_TRUE(read_all(local) == bytes);
    bool warned = false;
    for (const auto& r : logs.records()) {
      if (r.text.find("ranged resume: done chunks no longer on disk — fetching them again") != std::string::npos) {
        warned = true;
        EXPECT_NE(r.text.find("refetch=1"), std::string::npos) << r.text;
      }
    }
    EXPECT_TRUE(warned);
  }
}

// A file resumed from what an earlier call left counts those bytes in its progress, which ends at the file's size:
// never short of it, and never beyond it when attempts write bytes again or an answer runs longer than the object.
TEST_F(DownloadTest, AResumedFileCountsTheBytesItKeptAndEndsAtItsSize) {
  struct Case {
    std::string name;
    std::size_t size;
    bool ranged;
    json first_fault;  // ends the first call short of the object
    json second_fault;
  };
  const std::size_t whole = 3 * kChunk + 11;
  const std::size_t large = 6 * kChunk + 5;
  const json none;
  const std::vector<Case> cases = {
      {"whole.bin", whole, false, {{"kind", "cut"}, {"after_bytes", kChunk + 5}}, none},
      {"whole-cut-again.bin", whole, false, {{"kind", "cut"}, {"after_bytes", kChunk + 5}},
       {{"kind", "cut"}, {"after_bytes", kChunk / 2 + 1000}, {"count", 2}}},
      {"whole-long.bin", whole, false, {{"kind", "cut"}, {"after_bytes", kChunk + 5}},
       {{"kind", "long"}, {"extra_bytes", 3 * kChunk}}},
      {"ranged.bin", large, true, {{"kind", "cut"}, {"after_bytes", 1000}, {"count", 2}}, none},
  };
  unsigned seed = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [bytes, entry] = put_object(c.name, c.size, "crc32", c.ranged, seed++);
    json first = c.first_fault;
    first["key"] = entry.key;
    first["method"] = "GET";
    fault(first);
    // One attempt, so that the first call leaves the bytes that landed before the cut.
    DownloadConfig one_by_one;
    one_by_one.file_parallelism = 1;
    DownloadConfig once = one_by_one;
    once.retry.max_attempts = 1;
    auto cut = engine_->run("job-16", once);
    ASSERT_EQ(engine_->download(cut, entry).value(), FileOutcome::Unfinished);
    farm_.control("s3/fault", json{{"key", entry.key}, {"clear", true}});
    if (!c.second_fault.is_null()) {
      json second = c.second_fault;
      second["key"] = entry.key;
      second["method"] = "GET";
      fault(second);
    }
    auto resumed = engine_->run("job-16", one_by_one);
    ASSERT_EQ(engine_->download(resumed, entry).value(), FileOutcome::Done);
    EXPECT_TRUE(read_all(setup_.dest / c.name) == bytes);
    EXPECT_EQ(resumed->tracker().bytes_done(), c.size);
  }
}

TEST_F(DownloadTest, DoneRowsAreTrustedOnlyWhileTheirFileMatches) {
  auto [bytes, entry] = put_object("kept.exr", kChunk + 3, "crc32", false, 11);
  ASSERT_EQ(engine_->download(engine_->run("job-5"), entry).value(), FileOutcome::Done);
  const fs::path local = setup_.dest / "kept.exr";
  // Intact: accepted without a GET.
  EXPECT_EQ(engine_->download(engine_->run("job-5"), entry).value(), FileOutcome::Done);
  EXPECT_EQ(requests_of(entry.key).size(), 1u);
  // Deleted by the user, in a run without a stable id: fetched again, not reported done with no file.
  fs::remove(local);
  EXPECT_EQ(engine_->download(engine_->run("job-5"), entry).value(), FileOutcome::Done);
  EXPECT_EQ(requests_of(entry.key).size(), 2u);
  EXPECT_TRUE(read_all(local) == bytes);
  // Same length, other bytes: the checksum finds it.
  std::string damaged = bytes;
  damaged[0] ^= 1;
  std::ofstream(local, std::ios::binary | std::ios::trunc) << damaged;
  EXPECT_EQ(engine_->download(engine_->run("job-5"), entry).value(), FileOutcome::Done);
  EXPECT_EQ(requests_of(entry.key).size(), 3u);
  EXPECT_TRUE(read_all(local) == bytes);

  // Without a checksum to compare with, a file changed after it was marked done (same length, a later time) is
  // fetched again; one untouched since is accepted as it is.
  auto [plain, unchecked] = put_object("unchecked.exr", kChunk + 3, "none", false, 12);
  ASSERT_EQ(engine_->download(engine_->run("job-5"), unchecked).value(), FileOutcome::Done);
  const fs::path other = setup_.dest / "unchecked.exr";
  auto touch = [&](std::int64_t later) {
    const std::int64_t mtime = engine_->row("job-5", unchecked.key)->updated_at + later;
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  };
  touch(0);
  EXPECT_EQ(engine_->download(engine_->run("job-5"), unchecked).value(), FileOutcome::Done);
  EXPECT_EQ(requests_of(unchecked.key).size(), 1u);
  std::string edited = plain;
  edited[5] ^= 1;
  std::ofstream(other, std::ios::binary | std::ios::trunc) << edited;
  touch(60);
  EXPECT_EQ(engine_->download(engine_->run("job-5"), unchecked).value(), FileOutcome::Done);
  EXPECT_EQ(requests_of(unchecked.key).size(), 2u);
  EXPECT_TRUE(read_all(other) == plain);
}

// A run of a job without a stable id (an auto-download's) stopped part-way; the object is then replaced at its key
// and the next run comes with the new listed ETag. The old bytes on disk were written for the old ETag: they are
// never continued with a range of the new object, and the file ends as the new object alone.
TEST_F(DownloadTest, AnInterruptedFileWhoseObjectWasReplacedEndsWithTheNewBytesOnly) {
  struct Case {
    bool ranged;
    std::string checksum;
  };
  int n = 40;
  for (const Case& c : {Case{false, "none"}, Case{false, "crc32"}, Case{true, "none"}}) {
    SCOPED_TRACE(std::string(c.ranged ? "ranged" : "whole") + ", checksum " + c.checksum);
    ++n;
    const std::string name = "replaced-" + std::to_string(n) + ".exr";
    const std::size_t size = c.ranged ? 18 * kChunk + 5 : 3 * kChunk + 5;
    auto [old_bytes, old_entry] = put_object(name, size, c.checksum, c.ranged, n);
    // The first run stops after part of the file landed: one attempt whose body is cut, or a chunk cut while the
    // others landed.
    DownloadConfig stop_early;
    stop_early.retry.max_attempts = 1;
    stop_early.file_parallelism = 1;
    fault({{"key", old_entry.key}, {"kind", "cut"}, {"after_bytes", c.ranged ? 1000 : 1 << 20}, {"method", "GET"}});
    ASSERT_EQ(engine_->download(engine_->run("autodl-7", stop_early), old_entry).value(), FileOutcome::Unfinished);
    auto row = engine_->row("autodl-7", old_entry.key);
    ASSERT_EQ(row->state, "in_progress");
    if (!c.ranged) {
      ASSERT_GT(row->bytes_done, 0);
    }

    auto [new_bytes, entry] = put_object(name, size, c.checksum, c.ranged, n + 100);
    ASSERT_NE(entry.etag, old_entry.etag);
    auto outcome = engine_->download(engine_->run("autodl-7"), entry);
    ASSERT_TRUE(outcome) << outcome.error().chain();
    EXPECT_EQ(*outcome, FileOutcome::Done);
    const std::string got = read_all(setup_.dest / name);
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == new_bytes) << "old bytes spliced with new ones";
    EXPECT_EQ(engine_->row("autodl-7", entry.key)->expected_etag, entry.etag);
  }
}

// A storage that answers a range other than the one asked for (its Content-Range says so) fails that attempt: its
// bytes are never written at the offset that was asked for, and a file without a whole-object checksum, which
// nothing else would catch, still lands byte-exact.
TEST_F(DownloadTest, AnAnswerForAnotherRangeIsAFailedAttempt) {
  for (const bool ranged : {false, true}) {
    SCOPED_TRACE(ranged ? "a chunk" : "a continued whole file");
    const std::string name = std::string(ranged ? "shifted-big" : "shifted-small") + ".exr";
    auto [bytes, entry] = put_object(name, ranged ? 18 * kChunk + 5 : 3 * kChunk + 5, "none", ranged, 50);
    const std::string job = ranged ? "job-20" : "job-21";
    if (!ranged) {
      // A first run that stops part-way, so that the next one continues with a range.
      DownloadConfig once;
      once.retry.max_attempts = 1;
      fault({{"key", entry.key}, {"kind", "cut"}, {"after_bytes", 1 << 20}, {"method", "GET"}});
      ASSERT_EQ(engine_->download(engine_->run(job, once), entry).value(), FileOutcome::Unfinished);
    }
    fault({{"key", entry.key}, {"kind", "shift"}, {"by", 4096}, {"method", "GET"}});
    auto run = engine_->run(job);
    auto outcome = engine_->download(run, entry);
    ASSERT_TRUE(outcome) << outcome.error().chain();
    if (ranged) {
      // The pass fails with that chunk; the chunk stays pending and the next call fetches it alone.
      EXPECT_EQ(*outcome, FileOutcome::Unfinished);
      auto row = engine_->row(job, entry.key);
      EXPECT_EQ(row->state, "in_progress");
      EXPECT_NE(row->last_error.value_or("").find("answered bytes"), std::string::npos) << row->last_error.value_or("");
      std::size_t pending = 0;
      for (const auto& chunk : engine_->chunks(*row->id)) pending += chunk.state == "pending";
      EXPECT_EQ(pending, 1u);
      EXPECT_EQ(engine_->download(engine_->run(job), entry).value(), FileOutcome::Done);
    } else {
      // Another attempt, the next answer the right one.
      EXPECT_EQ(*outcome, FileOutcome::Done);
      auto gets = requests_of(entry.key);
      ASSERT_GE(gets.size(), 3u);
      EXPECT_EQ(gets[1]["range"], gets[2]["range"]) << "the same range asked again";
    }
    EXPECT_TRUE(read_all(setup_.dest / name) == bytes) << "bytes of another range were written";
  }
}

// Keys with "." segments are keys of their own in storage; their presigned URLs are sent with the path exactly as
// signed (the local file takes the path with the segment dropped).
TEST_F(DownloadTest, KeysWithDotSegmentsAreFetchedUnderTheirOwnSignedPath) {
  struct Case {
    std::string name;
    std::string local;
    bool ranged;
  };
  int n = 60;
  for (const Case& c : {Case{"sub/./dot.exr", "sub/dot.exr", false}, Case{"./lead.exr", "lead.exr", false},
                        Case{"big/./dot.exr", "big/dot.exr", true}}) {
    SCOPED_TRACE(c.name);
    auto [bytes, entry] = put_object(c.name, c.ranged ? 18 * kChunk + 1 : kChunk + 9, "crc32", c.ranged, ++n);
    auto outcome = engine_->download(engine_->run("job-30"), entry);
    ASSERT_TRUE(outcome) << outcome.error().chain();
    EXPECT_EQ(*outcome, FileOutcome::Done) << engine_->row("job-30", entry.key)->last_error.value_or("");
    EXPECT_TRUE(read_all(setup_.dest / c.local) == bytes);
    for (const auto& r : requests_of(entry.key)) EXPECT_EQ(r["status"], c.ranged ? 206 : 200) << r.dump();
  }
}

TEST_F(DownloadTest, KeysThatWouldLeaveTheFolderOrShareAFileAreRefused) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, setup_.dest / "linked");
  struct Case {
    std::string name;
    std::string last_error_part;
  };
  auto [b1, first] = put_object("a?b", 1000, "crc32", false, 12);
  auto [b2, twin] = put_object("a%3Fb", 1000, "crc32", false, 13);
  auto [b3, through] = put_object("linked/x.exr", 1000, "crc32", false, 14);
  auto [b4, dotdot] = put_object("../escape.exr", 1000, "crc32", false, 15);
  auto run = engine_->run("job-6");
  run->claim_local_paths({first, twin, through, dotdot});
  EXPECT_EQ(engine_->download(run, twin).value(), FileOutcome::Failed) << "the later key of the plan";
  EXPECT_EQ(engine_->download(run, first).value(), FileOutcome::Done);
  EXPECT_EQ(engine_->download(run, through).value(), FileOutcome::Failed);
  EXPECT_EQ(engine_->download(run, dotdot).value(), FileOutcome::Failed);
  EXPECT_EQ(run->first_error(), "unsafe file path");
  for (const auto& [entry, part] : std::vector<std::pair<DownloadPlanEntry, std::string>>{
           {twin, "also the local file of key users/42/out/a?b"},
           {through, "symbolic link"},
           {dotdot, "path traversal (`..`) is not allowed"}}) {
    auto row = engine_->row("job-6", entry.key);
    EXPECT_EQ(row->state, "failed_permanent");
    ASSERT_TRUE(row->last_error);
    EXPECT_TRUE(row->last_error->starts_with("path: ")) << *row->last_error;
    EXPECT_NE(row->last_error->find(part), std::string::npos) << *row->last_error;
  }
  EXPECT_TRUE(read_all(setup_.dest / "a%3Fb") == b1);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(requests_of(through.key).size(), 0u);
}

// ---- what is planted in the destination folder ----

// A link planted under a file's final or partial name never carries the file out of the folder: the key is refused
// as an unsafe path, for a small file written in one job and for a ranged one alike, the link stays as it was and no
// partial file is left behind.
TEST_F(DownloadTest, ALinkUnderTheFinalOrPartialNameRefusesTheKey) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "victim") << "precious";
  struct Case {
    std::string name;
    bool ranged;
    bool partial;  // the link is under the partial name, else under the final name
  };
  const std::vector<Case> cases = {
      {"final-small.exr", false, false}, {"final-ranged.exr", true, false}, {"partial-small.exr", false, true}};
  auto run = engine_->run("job-links");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto [bytes, entry] = put_object(c.name, c.ranged ? 2 * kChunk + 1 : 10'000, "crc32", c.ranged,
                                     static_cast<int>(60 + i));
    const fs::path final_path = setup_.dest / c.name;
    const fs::path link = c.partial ? partial_file_path(final_path) : final_path;
    fs::create_symlink(outside / "victim", link);
    EXPECT_EQ(engine_->download(run, entry).value(), FileOutcome::Failed);
    auto row = engine_->row("job-links", entry.key);
    EXPECT_EQ(row->state, "failed_permanent");
    ASSERT_TRUE(row->last_error);
    EXPECT_TRUE(row->last_error->starts_with("path: ")) << *row->last_error;
    EXPECT_NE(row->last_error->find("symbolic link"), std::string::npos) << *row->last_error;
    EXPECT_TRUE(fs::is_symlink(link));
    if (!c.partial) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(partial_file_path(final_path))));
    }
  }
  EXPECT_EQ(run->first_error(), "unsafe file path");
  EXPECT_EQ(read_all(outside / "victim"), "precious");
  block_on(engine_->runtime().executor(), run->ledger_behind().drain());
}

// A hard link planted under the partial name is never written through (it would change the file it links to,
// outside the folder): the partial file is replaced by one of the download's own, for either downloader.
TEST_F(DownloadTest, AHardLinkPlantedAsThePartialFileIsReplacedNeverWrittenThrough) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  for (const bool ranged : {false, true}) {
    SCOPED_TRACE(ranged ? "ranged" : "whole");
    const std::string name = ranged ? "linked-ranged.exr" : "linked-whole.exr";
    auto [bytes, entry] = put_object(name, ranged ? 2 * kChunk + 5 : 200'000, "crc32", ranged, ranged ? 31 : 32);
    const fs::path victim = outside / name;
    std::ofstream(victim) << "precious, and not part of any download";
    ASSERT_EQ(::link(victim.c_str(), (setup_.dest / (name + ".part")).c_str()), 0);
    auto run = engine_->run("job-link");
    EXPECT_EQ(engine_->download(run, entry).value(), FileOutcome::Done);
    EXPECT_TRUE(read_all(victim) == "precious, and not part of any download") << "the file elsewhere was written";
    EXPECT_TRUE(read_all(setup_.dest / name) == bytes);
  }
}

// The run holds the destination folder it started in: the path renamed and a link to elsewhere put in its place
// mid-run carries no later write of the run out of it.
TEST_F(DownloadTest, ADestinationSwappedForALinkMidRunKeepsTheRunsFilesInTheFolderItStartedIn) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  auto [b1, first] = put_object("first.exr", 50'000, "crc32", false, 33);
  auto [b2, second] = put_object("sub/second.exr", 50'000, "crc32", false, 34);
  auto [b3, third] = put_object("third.exr", 2 * kChunk, "crc32", true, 35);
  auto run = engine_->run("job-swap");
  ASSERT_EQ(engine_->download(run, first).value(), FileOutcome::Done);
  const fs::path moved = dir_.path() / "dest.moved";
  fs::rename(setup_.dest, moved);
  fs::create_directory_symlink(outside, setup_.dest);
  EXPECT_EQ(engine_->download(run, second).value(), FileOutcome::Done);
  EXPECT_EQ(engine_->download(run, third).value(), FileOutcome::Done);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(read_all(moved / "sub/second.exr") == b2);
  EXPECT_TRUE(read_all(moved / "third.exr") == b3);
}

// FIFOs planted as partial files (a FIFO opened for writing blocks its opener until a reader comes) neither stop
// the runtime nor the downloads: the files are opened on the blocking pool, never by a blocking open, and each FIFO
// makes way for a partial file of the download's own.
TEST_F(DownloadTest, FifosPlantedAsPartialFilesNeitherFreezeTheRuntimeNorStopTheirDownloads) {
  std::vector<std::pair<std::string, DownloadPlanEntry>> objects;
  for (int i = 0; i < 4; ++i) {
    const bool ranged = i == 3;
    const std::string name = "fifo-" + std::to_string(i) + ".exr";
    objects.push_back(put_object(name, ranged ? 2 * kChunk + 1 : 100'000, "crc32", ranged, 40 + i));
    ASSERT_EQ(::mkfifo((setup_.dest / (name + ".part")).c_str(), 0644), 0);
  }
  auto run = engine_->run("job-fifo");
  const auto ex = engine_->runtime().executor();
  std::vector<std::future<Result<FileOutcome>>> downloads;
  for (const auto& [bytes, entry] : objects) {
    downloads.push_back(asio::co_spawn(ex, download_one_file(run, entry), asio::use_future));
  }
  // Every download has had its answer from storage, so each is at its partial file or past it.
  for (const auto& [bytes, entry] : objects) {
    while (requests_of(entry.key).empty()) std::this_thread::yield();
  }
  auto ping = []() -> Task<int> { co_return 42; };
  EXPECT_EQ(block_on(ex, ping()), 42) << "the runtime answers while the downloads run";
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    EXPECT_EQ(downloads[i].get().value(), FileOutcome::Done);
    const fs::path final_path = setup_.dest / ("fifo-" + std::to_string(i) + ".exr");
    EXPECT_TRUE(read_all(final_path) == objects[i].first);
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial_file_path(final_path))));
  }
  block_on(ex, run->ledger_behind().drain());
}

// ---- local failures ----

// A destination deleted since its download began (a resume after the user removed the folder) is made again with
// its missing ancestors; one that cannot be made fails each file for good with the destination's code, without a
// request to storage and without being retried as a network failure.
TEST_F(DownloadTest, AMissingDestinationIsMadeAgainAndOneThatCannotBeFailsAsDestInvalid) {
  auto [bytes, entry] = put_object("again.exr", 50'000, "crc32", false, 50);
  fs::remove_all(setup_.dest);
  EXPECT_EQ(engine_->download(engine_->run("job-gone"), entry).value(), FileOutcome::Done);
  EXPECT_TRUE(read_all(setup_.dest / "again.exr") == bytes);

  auto [b2, blocked] = put_object("blocked.exr", 50'000, "crc32", false, 51);
  fs::remove_all(setup_.dest);
  std::ofstream(setup_.dest) << "a file where the folder belongs";
  auto run = engine_->run("job-blocked");
  EXPECT_EQ(engine_->download(run, blocked).value(), FileOutcome::Failed);
  EXPECT_EQ(run->first_error(), "downloads.dest-invalid");
  auto row = engine_->row("job-blocked", blocked.key);
  EXPECT_EQ(row->state, "failed_permanent");
  ASSERT_TRUE(row->last_error);
  EXPECT_TRUE(row->last_error->starts_with("downloads.dest-invalid: ")) << *row->last_error;
  EXPECT_NE(row->last_error->find(setup_.dest.string()), std::string::npos) << *row->last_error;
  EXPECT_EQ(requests_of(blocked.key).size(), 0u);
}

// A small tmpfs mounted in the destination, for a full or a read-only file system; none where the test may not
// mount (it then says so and the case is left out).
class ScratchMount {
 public:
  ScratchMount(const fs::path& at, const std::string& options) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", options == "ro" ? MS_RDONLY : 0,
                       options == "ro" ? nullptr : options.c_str()) == 0;
  }
  ~ScratchMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;
  [[nodiscard]] bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// Local file errors are no network failures: another attempt will not mend them, so the file fails at once (one
// GET, not eight, and not left in progress to be fetched again on every later run), its last error naming the
// path and what the system answered, the run's reason saying what kind of failure it was.
TEST_F(DownloadTest, LocalFileErrorsFailTheFileAtOnceSayingWhatTheyAre) {
  struct Case {
    std::string what;
    std::string name;
    bool ranged;
    std::string last_error_part;
    std::string reason;
  };
  ScratchMount full(setup_.dest / "full", "size=64k");
  ScratchMount read_only(setup_.dest / "ro", "ro");
  fs::create_directories(setup_.dest / "locked");
  fs::permissions(setup_.dest / "locked", fs::perms(0555));
  // The final name fits the file system, the partial name (".part" more) does not.
  const std::string long_name(252, 'n');
  const std::vector<Case> cases = {
      {"name too long", long_name, false, "file name too long", "file name too long"},
      {"no permission", "locked/x.exr", false, "permission denied", "cannot write to the download folder"},
      {"read-only", "ro/x.exr", false, "read-only file system", "cannot write to the download folder"},
      {"full", "full/x.exr", false, "no space left on device", "no space left on disk"},
      {"full, ranged", "full/y.exr", true, "no space left on device", "no space left on disk"},
  };
  unsigned seed = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == "no permission" && ::geteuid() == 0) {
      std::cout << "[ note ] left out: " << c.what << " — root writes whatever the permission bits say\n";
      continue;
    }
    if ((c.what == "read-only" && !read_only.mounted()) || (c.what.starts_with("full") && !full.mounted())) {
      std::cout << "[ note ] left out: " << c.what << " — this test may not mount a tmpfs here\n";
      continue;
    }
    auto [bytes, entry] = put_object(c.name, c.ranged ? 2 * kChunk : 300'000, "crc32", c.ranged, seed++);
    const std::string job = "job-local-" + std::to_string(seed);
    auto run = engine_->run(job);
    EXPECT_EQ(engine_->download(run, entry).value(), FileOutcome::Failed);
    EXPECT_EQ(run->first_error(), c.reason);
    auto row = engine_->row(job, entry.key);
    EXPECT_EQ(row->state, "failed_permanent");
    ASSERT_TRUE(row->last_error);
    EXPECT_NE(row->last_error->find(c.last_error_part), std::string::npos) << *row->last_error;
    EXPECT_NE(row->last_error->find((setup_.dest / c.name).string()), std::string::npos) << *row->last_error;
    // The whole-object downloader sent its one GET; the ranged one a GET per chunk, in one pass.
    EXPECT_LE(requests_of(entry.key).size(), c.ranged ? 2u : 1u);
  }
  fs::permissions(setup_.dest / "locked", fs::perms(0755));
}

// ---- a download killed mid-way resumes in a new process ----

// The child side: runs one download from the environment's description and never returns normally.
TEST(DownloadChild, RunsTheDescribedDownload) {
  const char* spec = std::getenv("VLX_DOWNLOAD_CHILD");
  if (!spec) GTEST_SKIP() << "only as the child of a kill test";
  json d = json::parse(spec);
  EngineSetup setup{d["api"], d["access"], d["refresh"], d["db"].get<std::string>(), d["dest"].get<std::string>()};
  Engine engine(setup);
  DownloadPlanEntry entry{d["key"], d["etag"], d["size"], d["ranged"]};
  auto outcome = engine.download(engine.run("job-7"), entry);
  std::_Exit(outcome ? 0 : 3);
}

TEST_F(DownloadTest, AfterASigkillTheNextCallFetchesOnlyWhatDidNotLand) {
  for (const bool ranged : {true, false}) {
    SCOPED_TRACE(ranged ? "ranged" : "whole");
    const std::string name = ranged ? "killed-big.exr" : "killed-small.exr";
    auto [bytes, entry] = put_object(name, ranged ? 20 * kChunk + 5 : 6 * kChunk + 5, "crc32", ranged, 21);
    // Slow enough to be caught mid-way.
    fault({{"key", entry.key}, {"kind", "throttle"}, {"bytes_per_sec", 4 << 20}, {"count", 1000}, {"method", "GET"}});
    json spec{{"api", setup_.api_base}, {"access", setup_.access}, {"refresh", setup_.refresh},
              {"db", setup_.db.string()}, {"dest", setup_.dest.string()}, {"key", entry.key},
              {"etag", entry.etag}, {"size", entry.size}, {"ranged", ranged}};
    const pid_t child = fork();
    if (child == 0) {
      setenv("VLX_DOWNLOAD_CHILD", spec.dump().c_str(), 1);
      execl("/proc/self/exe", "vlx_tests", "--gtest_filter=DownloadChild.RunsTheDescribedDownload", nullptr);
      _exit(127);
    }
    ASSERT_GT(child, 0);
    // Wait until part of the file is recorded as landed, then kill without warning.
    bool landed = false;
    for (int i = 0; i < 600 && !landed; ++i) {
      usleep(50 * 1000);
      auto row = engine_->row("job-7", entry.key);
      if (!row) continue;
      if (ranged) {
        int done = 0;
        for (const auto& c : engine_->chunks(*row->id)) done += c.state == "done";
        landed = done >= 3;
      } else {
        landed = row->bytes_done >= static_cast<std::int64_t>(2 * kChunk);
      }
    }
    ASSERT_TRUE(landed);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    fault({{"key", entry.key}, {"clear", true}});

    auto row = engine_->row("job-7", entry.key);
    std::set<std::string> missing;
    if (ranged) {
      for (const auto& c : engine_->chunks(*row->id)) {
        if (c.state != "done") missing.insert(fmt::format("bytes={}-{}", c.offset, c.offset + c.length - 1));
      }
    }
    const std::size_t before = requests_of(entry.key).size();
    EXPECT_EQ(engine_->download(engine_->run("job-7"), entry).value(), FileOutcome::Done);
    auto gets = requests_of(entry.key);
    std::vector<json> after(gets.begin() + static_cast<std::ptrdiff_t>(before), gets.end());
    if (ranged) {
      std::set<std::string> fetched;
      for (const auto& g : after) fetched.insert(g["range"].get<std::string>());
      EXPECT_EQ(fetched, missing);
    } else {
      ASSERT_EQ(after.size(), 1u);
      ASSERT_TRUE(after[0]["range"].is_string());
      EXPECT_NE(after[0]["range"], "bytes=0-");
      EXPECT_EQ(after[0]["if_range"], entry.etag);
      EXPECT_EQ(after[0]["status"], 206);
    }
    EXPECT_TRUE(read_all(setup_.dest / name) == bytes);
    EXPECT_FALSE(fs::exists(setup_.dest / (name + ".part")));
  }
}

}  // namespace
}  // namespace vlx::transport::download
