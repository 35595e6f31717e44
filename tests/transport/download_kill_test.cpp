// A folder download killed with SIGKILL at ten moments of its run: one object large enough to be fetched in
// ranged chunks and fifty whole ones. After each kill a new launch of the client on the same database signs in and
// calls `download_resume_all`, which must finish the folder byte-exact without a partial file left, without fetching
// again a chunk or a file the ledger had recorded done before the kill, and continuing every whole object it had
// begun with a range made conditional on the listed ETag.
//
// The download runs in a fresh copy of this test binary (fork, then exec at once), started with kChildDir set; only
// then is the child test below registered, so a normal run lists just the parent. The double throttles the bodies
// so that the parent can watch the child's ledger and pick its moment.
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../api/fakefarm.hpp"
#include "../lib/child_process.hpp"
#include "auth/sign_in.hpp"
#include "auth/token_store.hpp"
#include "commands.hpp"
#include "context/app_context.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/state_registry.hpp"
#include "realtime/autodl.hpp"
#include "runtime.hpp"
#include "storage/listing.hpp"
#include "transport/download/run.hpp"

namespace vlx::transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kChildDir = "VLX_DOWNLOAD_KILL_DIR";
constexpr const char* kChildApi = "VLX_DOWNLOAD_KILL_API";
constexpr const char* kChildPort = "VLX_DOWNLOAD_KILL_PORT";
constexpr std::string_view kBucketHost = "velmora-spaces.s3.us-east-1.amazonaws.com";
const std::string kBase = "users/42/killed/";
const std::string kBigKey = kBase + "big.bin";
constexpr std::uint64_t kChunk = 16 << 20;
// Just past the size from which an object is fetched in ranged chunks: 16 full chunks and a short 17th.
constexpr std::uint64_t kBigSize = download::kRangedAbove + (1 << 20) + 4321;
constexpr int kSmallFiles = 50;

// Bytes that differ at every 8-byte word and per object, so that a chunk written at the wrong offset shows.
void write_pattern(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t at = 0; at < size;) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      block[i] = ((at / 8 + i) * 0x9E3779B97F4A7C15ULL) ^ seed;
    }
    const std::uint64_t n = std::min<std::uint64_t>(size - at, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    at += n;
  }
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> bx(1 << 20), by(1 << 20);
  for (;;) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (std::memcmp(bx.data(), by.data(), static_cast<std::size_t>(x.gcount())) != 0) return false;
  }
}

// The client as one launch builds it: the context on the database file, signed in, and the command dispatcher.
class Launch {
 public:
  Launch(const std::string& api_base, int port, const fs::path& db) {
    storage::s3_skew_secs().store(0);
    ContextOptions options;
    options.token_store = std::make_shared<auth::MemoryTokenStore>();
    options.connect_to = {std::string(kBucketHost) + ":80:127.0.0.1:" + std::to_string(port)};
    options.storage_endpoint.plain_http = true;
    auto ctx = block_on(runtime_.executor(), AppContext::create(runtime_.blocking_pool(), api_base, db, options));
    if (!ctx) throw std::runtime_error(ctx.error().chain());
    ctx_ = *ctx;
    auto signed_in = block_on(runtime_.executor(), auth::auth_login(*ctx_, std::string(testing::kEmail),
                                                                     std::string(testing::kPassword), false));
    if (!signed_in) throw std::runtime_error(signed_in.error().debug());
    states_->manage<AppContext>(ctx_);
    dispatcher_ = std::make_unique<ipc::Dispatcher>(command_table(), runtime_.executor(), states_);
  }

  // The answer of a command, whose onProgress channel (when it has one) is `progress`.
  std::pair<bool, json> invoke(std::string name, json args, std::shared_ptr<ipc::ChannelSink> progress) {
    std::promise<std::pair<bool, json>> promise;
    auto future = promise.get_future();
    ipc::Call call;
    call.name = std::move(name);
    call.payload = ipc::JsonPayload{std::move(args), {}};
    call.answer = ipc::AnswerSlot([&promise](bool ok, json v) { promise.set_value({ok, std::move(v)}); });
    call.channels = std::move(progress);
    ipc::invoke_command(*dispatcher_, std::move(call));
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no answer from " + call.name);
    return future.get();
  }

  AppContext& ctx() { return *ctx_; }
  const std::shared_ptr<AppContext>& shared_ctx() { return ctx_; }
  Runtime& runtime() { return runtime_; }

 private:
  Runtime runtime_{4, 4};
  std::shared_ptr<AppContext> ctx_;
  std::shared_ptr<ipc::StateRegistry> states_ = std::make_shared<ipc::StateRegistry>();
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

// The messages of channel 1, with a wait for its terminal event.
class Progress final : public ipc::ChannelSink {
 public:
  void send(std::uint32_t, nlohmann::ordered_json message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
    changed_.notify_all();
  }
  std::vector<json> wait_finished() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 120s, [&] {
      return std::any_of(messages_.begin(), messages_.end(), [](const json& m) { return m.value("finished", false); });
    });
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> messages_;
};

// ---- the child ----

class ChildDownload : public ::testing::Test {
  void TestBody() override {
    const fs::path dir = std::getenv(kChildDir);
    Launch launch(std::getenv(kChildApi), std::atoi(std::getenv(kChildPort)), dir / "resume.sqlite3");
    auto progress = std::make_shared<Progress>();
    auto [ok, answer] = launch.invoke(
        "download_start", {{"prefix", kBase}, {"destFolder", (dir / "out").string()}, {"onProgress", "__CHANNEL__:1"}},
        progress);
    if (!ok) ::_exit(4);
    // The parent kills this process before the run ends; one that ends anyway says so by its status.
    progress->wait_finished();
    ::_exit(3);
  }
};

const bool kChildRegistered = [] {
  if (std::getenv(kChildDir) == nullptr) return false;
  ::testing::RegisterTest("DownloadKillChild", "DownloadUntilKilled", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new ChildDownload; });
  return true;
}();

// ---- the parent ----

struct FileAtKill {
  std::string state;
  std::int64_t bytes_done = 0;
};

struct LedgerAtKill {
  std::string job_id;
  std::map<std::string, FileAtKill> files;
  std::set<std::pair<std::int64_t, std::int64_t>> done_chunks;  // offset, length of the large object's
  // What the parent watches for its moment: whole files done plus chunks done.
  int landed() const {
    int n = static_cast<int>(done_chunks.size());
    for (const auto& [key, f] : files) n += key != kBigKey && f.state == "done";
    return n;
  }
};

LedgerAtKill read_ledger(const fs::path& db_path) {
  LedgerAtKill out;
  try {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
    db.setBusyTimeout(1000);
    SQLite::Statement jobs(db, "SELECT job_id FROM download_jobs");
    if (jobs.executeStep()) out.job_id = jobs.getColumn(0).getString();
    SQLite::Statement files(db, "SELECT key, state, bytes_done FROM download_files");
    while (files.executeStep()) {
      out.files[files.getColumn(0).getString()] = {files.getColumn(1).getString(), files.getColumn(2).getInt64()};
    }
    SQLite::Statement chunks(db,
                             "SELECT c.offset, c.length FROM download_chunks c JOIN download_files f ON f.id = c.file_id "
                             "WHERE c.state = 'done'");
    while (chunks.executeStep()) out.done_chunks.insert({chunks.getColumn(0).getInt64(), chunks.getColumn(1).getInt64()});
  } catch (const std::exception&) {
    // not created yet, or mid-migration: nothing to see
  }
  return out;
}

TEST(DownloadKill, KilledAtTenMomentsAFolderDownloadIsFinishedByTheResumeWithoutFetchingWhatLanded) {
  testing::FakeFarm farm;
  testing::ScratchDir dir;
  // The objects, from files the double serves and the test compares with.
  std::map<std::string, fs::path> sources;
  std::map<std::string, std::string> etags;
  auto put = [&](const std::string& key, std::uint64_t size, std::uint64_t seed) {
    const fs::path source = dir.path() / ("src-" + std::to_string(seed));
    write_pattern(source, size, seed);
    sources[key] = source;
    etags[key] = farm.control("s3/object", json{{"key", key}, {"path", source.string()}})["etag"].get<std::string>();
  };
  put(kBigKey, kBigSize, 1);
  for (int i = 0; i < kSmallFiles; ++i) {
    // Sizes differ, so the run's order is fixed; each is more than one read of the body.
    put(kBase + (i % 2 ? "shots/" : "") + "f" + std::to_string(i) + ".bin", (1 << 20) + 7919 * i, 100 + i);
  }
  auto slow_down = [&] {
    // Eight chunks of the large object come slowly and the others at once, so a kill can find some of its chunks
    // done and others not; every whole object is slow enough to be caught part-way.
    farm.control("s3/fault", json{{"key", kBigKey}, {"kind", "throttle"}, {"bytes_per_sec", 8 << 20}, {"count", 8},
                                  {"method", "GET"}});
    for (const auto& [key, path] : sources) {
      if (key == kBigKey) continue;
      farm.control("s3/fault", json{{"key", key}, {"kind", "throttle"}, {"bytes_per_sec", 1 << 20}, {"count", 100},
                                    {"method", "GET"}});
    }
  };
  auto speed_up = [&] {
    for (const auto& [key, path] : sources) farm.control("s3/fault", json{{"key", key}, {"clear", true}});
  };
  auto chunk_ranges = [] {
    std::set<std::pair<std::int64_t, std::int64_t>> all;
    for (std::uint64_t at = 0; at < kBigSize; at += kChunk) {
      all.insert({static_cast<std::int64_t>(at), static_cast<std::int64_t>(std::min(kChunk, kBigSize - at))});
    }
    return all;
  };

  // Landed whole files and chunks at which each kill comes; -1: as soon as the run has written its job row.
  const std::vector<int> moments = {-1, 0, 3, 8, 14, 20, 27, 35, 45, 56};
  int resumed_with_range = 0;
  int chunks_split = 0;
  for (std::size_t m = 0; m < moments.size(); ++m) {
    SCOPED_TRACE("moment " + std::to_string(m) + " (landed " + std::to_string(moments[m]) + ")");
    const fs::path folder = dir.path() / ("run-" + std::to_string(m));
    fs::create_directories(folder);
    const fs::path db = folder / "resume.sqlite3";
    const fs::path out = folder / "out";
    slow_down();

    const pid_t child = testing::start_self_child(
        "DownloadKillChild.*", {std::string(kChildDir) + "=" + folder.string(),
                                std::string(kChildApi) + "=" + farm.api_base(),
                                std::string(kChildPort) + "=" + std::to_string(farm.port())});
    // Not a timing check: only a guard against a child that hangs, far beyond what the download takes.
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    bool ready = false;
    int status = 0;
    while (std::chrono::steady_clock::now() < give_up) {
      if (::waitpid(child, &status, WNOHANG) == child) break;  // ended on its own: reported below
      const LedgerAtKill seen = read_ledger(db);
      if (!seen.job_id.empty() && seen.landed() >= moments[m]) {
        ready = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    const int killed = testing::kill_child(child);
    ASSERT_TRUE(ready) << "the child never reached the moment";
    ASSERT_TRUE(testing::killed_by_sigkill(killed)) << "the child ended on its own, status " << killed;

    const LedgerAtKill at_kill = read_ledger(db);
    ASSERT_FALSE(at_kill.job_id.empty());
    // Whole files that had taken their final name, no partial file left, when the kill came.
    std::set<std::string> in_place;
    for (const auto& [key, source] : sources) {
      const fs::path final_path = out / key.substr(kBase.size());
      std::error_code ec;
      if (fs::file_size(final_path, ec) == fs::file_size(source) && !ec &&
          !fs::exists(final_path.string() + ".part")) {
        in_place.insert(key);
      }
    }
    speed_up();
    const std::size_t log_before = farm.control("s3/gets")["requests"].size();

    // The next launch: signed in again, it resumes what the ledger shows.
    {
      Launch next(farm.api_base(), farm.port(), db);
      auto progress = std::make_shared<Progress>();
      auto [ok, answer] = next.invoke("download_resume_all", {{"onProgress", "__CHANNEL__:1"}}, progress);
      ASSERT_TRUE(ok) << answer.dump();
      EXPECT_EQ(answer["resumed"], json::array({at_kill.job_id}));
      const auto messages = progress->wait_finished();
      int terminal = 0;
      json end;
      for (const auto& message : messages) {
        if (message.value("finished", false)) {
          ++terminal;
          end = message;
        }
      }
      EXPECT_EQ(terminal, 1);
      EXPECT_EQ(end["outcome"], "complete") << end.dump();
      // The run gives everything back before the launch ends.
      const auto until = std::chrono::steady_clock::now() + 60s;
      while ((next.ctx().cancels->size() > 0 || next.ctx().dest_locks->size() > 0) &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
    }

    // Every file byte-exact and no partial file left.
    for (const auto& [key, source] : sources) {
      EXPECT_TRUE(same_bytes(out / key.substr(kBase.size()), source)) << key;
    }
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
    }

    // What went out after the kill, per key.
    std::map<std::string, std::vector<json>> gets;
    const json log = farm.control("s3/gets")["requests"];
    for (std::size_t i = log_before; i < log.size(); ++i) {
      if (log[i]["method"] == "GET") gets[log[i]["key"].get<std::string>()].push_back(log[i]);
    }
    // The large object: exactly the chunks not recorded done, each by its own range.
    std::set<std::pair<std::int64_t, std::int64_t>> missing = chunk_ranges();
    for (const auto& chunk : at_kill.done_chunks) missing.erase(chunk);
    if (!at_kill.done_chunks.empty() && !missing.empty()) ++chunks_split;
    std::set<std::pair<std::int64_t, std::int64_t>> fetched;
    for (const auto& g : gets[kBigKey]) {
      ASSERT_TRUE(g["range"].is_string()) << g.dump();
      std::int64_t first = 0, last = 0;
      ASSERT_EQ(std::sscanf(g["range"].get<std::string>().c_str(), "bytes=%ld-%ld", &first, &last), 2) << g.dump();
      fetched.insert({first, last - first + 1});
    }
    const auto big = at_kill.files.find(kBigKey);
    if (big == at_kill.files.end() || big->second.state != "done") {
      EXPECT_EQ(fetched, missing);
    } else {
      EXPECT_TRUE(fetched.empty());
    }
    // The whole objects: none done is fetched again; one begun continues where its ledger row stopped, unless it
    // had already taken its final name while its last checkpoint was on its way to the ledger: that file is
    // checked in place and not fetched again.
    for (const auto& [key, source] : sources) {
      if (key == kBigKey) continue;
      SCOPED_TRACE(key);
      const auto size = static_cast<std::int64_t>(fs::file_size(source));
      const auto row = at_kill.files.find(key);
      const auto& sent = gets[key];
      const bool begun = row != at_kill.files.end() && row->second.bytes_done > 0;
      if (row != at_kill.files.end() && row->second.state == "done") {
        EXPECT_TRUE(sent.empty());
      } else if (begun && in_place.contains(key)) {
        EXPECT_TRUE(sent.empty()) << sent.size() << " GETs";
      } else if (begun && row->second.bytes_done < size) {
        ++resumed_with_range;
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["range"], "bytes=" + std::to_string(row->second.bytes_done) + "-");
        EXPECT_EQ(sent[0]["if_range"], etags[key]);
        EXPECT_EQ(sent[0]["status"], 206);
      } else if (row == at_kill.files.end() || row->second.bytes_done == 0) {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(sent[0]["range"].is_null()) << sent[0].dump();
      }
    }
    fs::remove_all(folder);
  }
  // The moments did catch the states the resume has to handle.
  EXPECT_GT(resumed_with_range, 0);
  EXPECT_GT(chunks_split, 0);
}

// The start-up re-verification finishes a folder download that a kill stopped mid-flight, and its history row,
// left "interrupted" by the kill, ends as the files do: "complete" with every file counted, so that nothing is left
// for a resume to correct.
TEST(DownloadKill, AKilledDownloadThatTheStartUpReverifyFinishesEndsItsHistoryRowComplete) {
  testing::FakeFarm farm;
  testing::ScratchDir dir;
  constexpr int kFiles = 6;
  std::map<std::string, fs::path> sources;
  for (int i = 0; i < kFiles; ++i) {
    const std::string key = kBase + "f" + std::to_string(i) + ".bin";
    const fs::path source = dir.path() / ("src-" + std::to_string(i));
    write_pattern(source, (1 << 20) + 4099 * i, 300 + i);
    sources[key] = source;
    farm.control("s3/object", json{{"key", key}, {"path", source.string()}});
    // The first file lands well before the others, which take seconds more: the kill, sent once one file has
    // landed, finds some files done and others not even on a loaded machine.
    farm.control("s3/fault", json{{"key", key}, {"kind", "throttle"}, {"bytes_per_sec", i == 0 ? 8 << 20 : 1 << 18},
                                  {"count", 100}, {"method", "GET"}});
  }
  const fs::path db = dir.path() / "resume.sqlite3";
  const fs::path out = dir.path() / "out";
  const pid_t child = testing::start_self_child(
      "DownloadKillChild.*", {std::string(kChildDir) + "=" + dir.path().string(),
                              std::string(kChildApi) + "=" + farm.api_base(),
                              std::string(kChildPort) + "=" + std::to_string(farm.port())});
  // Not a timing check: only a guard against a child that hangs.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  bool ready = false;
  int status = 0;
  while (std::chrono::steady_clock::now() < give_up) {
    if (::waitpid(child, &status, WNOHANG) == child) break;
    if (read_ledger(db).landed() >= 1) {
      ready = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  const int killed = testing::kill_child(child);
  ASSERT_TRUE(ready) << "the child never landed a file";
  ASSERT_TRUE(testing::killed_by_sigkill(killed)) << "the child ended on its own, status " << killed;
  const LedgerAtKill at_kill = read_ledger(db);
  ASSERT_LT(at_kill.landed(), kFiles) << "every file had landed before the kill";
  for (const auto& [key, path] : sources) farm.control("s3/fault", json{{"key", key}, {"clear", true}});

  auto row_of = [&](const std::string& engine_id) {
    SQLite::Database history(db.string(), SQLite::OPEN_READONLY);
    history.setBusyTimeout(1000);
    SQLite::Statement st(history,
                         "SELECT state, files_done, files_total, bytes_done, bytes_total FROM transfers WHERE "
                         "engine_id = ?");
    st.bind(1, engine_id);
    json row;
    if (st.executeStep()) {
      row = {{"state", st.getColumn(0).getString()}, {"files_done", st.getColumn(1).getInt64()},
             {"files_total", st.getColumn(2).getInt64()}, {"bytes_done", st.getColumn(3).getInt64()},
             {"bytes_total", st.getColumn(4).getInt64()}};
    }
    return row;
  };

  // The next launch: the kill's row is closed as interrupted, and the start-up re-verification runs.
  Launch next(farm.api_base(), farm.port(), db);
  EXPECT_EQ(row_of(at_kill.job_id)["state"], "interrupted");
  block_on(next.runtime().executor(),
           realtime::auto_download_boot_reverify(
               realtime::auto_download_context(next.shared_ctx(), next.runtime().executor()), 30s, 1));
  std::uint64_t total = 0;
  for (const auto& [key, source] : sources) total += fs::file_size(source);
  const auto until = std::chrono::steady_clock::now() + 60s;
  json row = row_of(at_kill.job_id);
  while (row["state"] != "complete" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    row = row_of(at_kill.job_id);
  }
  EXPECT_EQ(row, (json{{"state", "complete"}, {"files_done", kFiles}, {"files_total", kFiles},
                       {"bytes_done", total}, {"bytes_total", total}}));
  for (const auto& [key, source] : sources) {
    EXPECT_TRUE(same_bytes(out / key.substr(kBase.size()), source)) << key;
  }
  // Nothing is left for a resume.
  while ((next.ctx().cancels->size() > 0 || next.ctx().dest_locks->size() > 0) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  auto progress = std::make_shared<Progress>();
  auto [ok, answer] = next.invoke("download_resume_all", {{"onProgress", "__CHANNEL__:1"}}, progress);
  ASSERT_TRUE(ok) << answer.dump();
  EXPECT_EQ(answer, (json{{"resumed", json::array()}}));
}

}  // namespace
}  // namespace vlx::transport
