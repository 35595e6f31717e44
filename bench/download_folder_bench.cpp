// Folder downloads through `download_start`, the way the page starts them, beside aria2c and a curl ceiling, all
// fetching the same objects from nginx on loopback (bench/setup-deps installs nginx-light and aria2) in one run:
//
//   small   2,000 files of 64 KiB      files/s  (goals: >= 2x aria2c -j16 -x1, >= 0.6x the ceiling)
//   large     200 files of 32 MiB      MB/s     (goal: >= 0.7x the ceiling)
//
// The ceiling is 16 curl processes, each fetching its share of the URLs over one kept-alive connection; the peer is
// `aria2c -j16 -x1 -i urls` with URLs the service double presigned. Our runs go the whole road: the listing from
// the service double, the URL signing from the service's address (answered by s3_sink, which signs as the service
// does, since the double's Python signing would be what was measured), the bytes from nginx (the presigned URLs
// point there), the ledger in a real database file. Also reported: sign requests and ledger writes per file, the
// peak of open connections to nginx during each run, and how long a pause and a cancel take to hold the bytes.
//
//   download_folder_bench [--scale F]   F times the file counts (1 by default; at least one file of each kind)
//   download_folder_bench --quick       --scale 0.05
//   download_folder_bench --only small|large   one of the two sets (the pause and cancel need the large one)
//   download_folder_bench --rounds N    each set's three rows N times over, one after another
//
// Everything is written under /dev/shm when it exists, so the disk is not what is measured. nginx sends no ETag
// (its own would not be the listed one), so our files are vouched for by their listed size, as for an object
// without a whole-object checksum; the checksum speeds are crc_bench's and crc64_bench's.
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/api/fakefarm.hpp"
#include "local_nginx.hpp"
#include "sink_process.hpp"
#include "auth/sign_in.hpp"
#include "auth/token_store.hpp"
#include "commands.hpp"
#include "context/app_context.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/state_registry.hpp"
#include "runtime.hpp"
#include "storage/listing.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vlx;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBucketHost = "velmora-spaces.s3.us-east-1.amazonaws.com";
constexpr std::string_view kBase = "users/42/fbench/";
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

fs::path scratch_root() {
  std::random_device rd;
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path out = base / ("vlx-dlfolder-" + std::to_string(rd()));
  fs::create_directories(out);
  return out;
}

void write_random(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<std::uint64_t> block(kMiB / 8);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t left = size; left > 0;) {
    const std::uint64_t n = std::min<std::uint64_t>(left, kMiB);
    for (std::size_t i = 0; i < (n + 7) / 8; ++i) block[i] = gen();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(kMiB), q(kMiB);
  while (x && y) {
    x.read(p.data(), kMiB);
    y.read(q.data(), kMiB);
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0) {
      return false;
    }
  }
  return true;
}

std::uint64_t bytes_under(const fs::path& root) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// nginx serving `root` as the storage's object paths, kept-alive connections without a request limit.
class Nginx : public vlx::bench::LocalNginx {
 public:
  Nginx(const std::string& exe, const fs::path& dir, const fs::path& root)
      : LocalNginx(exe, dir, 4,
                   "  sendfile on;\n  tcp_nopush on;\n  etag off;\n  keepalive_requests 1000000;\n"
                   "  keepalive_timeout 120s;\n  default_type application/octet-stream;\n",
                   "    root " + root.string() + ";\n    location = /bench-status { stub_status; }\n") {}
};

// The peak number of connections nginx holds open while it watches, from its status page (less the watcher's own).
class ConnectionWatch {
 public:
  explicit ConnectionWatch(std::uint16_t port) : port_(port), thread_([this] { watch(); }) {}
  ~ConnectionWatch() {
    stop_ = true;
    thread_.join();
  }
  int peak() const { return peak_.load(); }

 private:
  void watch() {
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/bench-status";
    while (!stop_) {
      try {
        const auto answer = testing::raw_request("GET", url, std::nullopt);
        const auto at = answer.body.find("Active connections:");
        if (at != std::string::npos) {
          const int open = std::atoi(answer.body.c_str() + at + 19) - 1;
          if (open > peak_) peak_ = open;
        }
      } catch (const std::exception&) {
        // nginx is going away with the bench
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  std::thread thread_;
};

// A progress channel's messages, with the time its terminal event came.
class Progress final : public ipc::ChannelSink {
 public:
  void send(std::uint32_t, nlohmann::ordered_json message) override {
    std::lock_guard lock(mutex_);
    if (message.value("finished", false) && !end_) {
      end_ = json(message);
      ended_at_ = Clock::now();
    }
    changed_.notify_all();
  }
  std::pair<json, Clock::time_point> wait_finished() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 600s, [&] { return end_.has_value(); });
    return {end_.value_or(json()), ended_at_};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<json> end_;
  Clock::time_point ended_at_;
};

// The client as one launch builds it: the context on a database file, signed in, and the command dispatcher.
class Client {
 public:
  Client(const std::string& api_base, int port, const fs::path& db) {
    storage::s3_skew_secs().store(0);
    ContextOptions options;
    options.token_store = std::make_shared<auth::MemoryTokenStore>();
    options.connect_to = {std::string(kBucketHost) + ":80:127.0.0.1:" + std::to_string(port)};
    options.storage_endpoint.plain_http = true;
    ctx_ = block_on(runtime_.executor(), AppContext::create(runtime_.blocking_pool(), api_base, db, options)).value();
    auto signed_in = block_on(runtime_.executor(), auth::auth_login(*ctx_, std::string(testing::kEmail),
                                                                     std::string(testing::kPassword), false));
    if (!signed_in) throw std::runtime_error(signed_in.error().debug());
    states_->manage<AppContext>(ctx_);
    dispatcher_ = std::make_unique<ipc::Dispatcher>(command_table(), runtime_.executor(), states_);
  }
  ~Client() {
    // Runs outlive their command; none may still be going when the runtime stops.
    for (int i = 0; i < 3000 && (ctx_->cancels->size() > 0 || ctx_->dest_locks->size() > 0); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  std::pair<bool, json> invoke(std::string name, json args, std::shared_ptr<ipc::ChannelSink> progress = {}) {
    std::promise<std::pair<bool, json>> promise;
    auto future = promise.get_future();
    ipc::Call call;
    call.name = std::move(name);
    call.payload = ipc::JsonPayload{std::move(args), {}};
    call.answer = ipc::AnswerSlot([&promise](bool ok, json v) { promise.set_value({ok, std::move(v)}); });
    call.channels = progress ? std::move(progress) : std::make_shared<Progress>();
    ipc::invoke_command(*dispatcher_, std::move(call));
    return future.get();
  }

 private:
  Runtime runtime_{8, 8};
  std::shared_ptr<AppContext> ctx_;
  std::shared_ptr<ipc::StateRegistry> states_ = std::make_shared<ipc::StateRegistry>();
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

struct Set {
  std::string name;
  std::string prefix;  // under kBase
  std::uint64_t size = 0;
  std::vector<std::string> keys;
  std::vector<std::string> urls;
};

struct Row {
  double seconds = -1;
  int peak_connections = 0;
  std::string note;
};

int run_shell(const std::string& command) { return std::system(command.c_str()); }

// Counts the ledger's row writes (files, chunks, jobs) with triggers in the database file itself, so that every
// connection of the client's pool is counted.
void add_write_counter(const fs::path& db_path) {
  SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
  db.exec("CREATE TABLE IF NOT EXISTS bench_writes (n INTEGER NOT NULL); INSERT INTO bench_writes VALUES (0);");
  for (const char* table : {"download_files", "download_chunks", "download_jobs"}) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      db.exec(std::string("CREATE TRIGGER IF NOT EXISTS bench_") + table + "_" + op + " AFTER " + op + " ON " + table +
              " BEGIN UPDATE bench_writes SET n = n + 1; END;");
    }
  }
}
std::int64_t ledger_writes(const fs::path& db_path) {
  SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
  return db.execAndGet("SELECT n FROM bench_writes").getInt64();
}

int sign_requests(const vlx::bench::SinkProcess& signer) { return signer.stats().value("signs", 0); }

void print_row(const char* label, const Set& set, const Row& row) {
  if (row.seconds <= 0) {
    std::printf("  %-28s %s\n", label, row.note.c_str());
    return;
  }
  const double files = static_cast<double>(set.keys.size());
  std::printf("  %-28s %8.3f s %9.0f files/s %9.1f MB/s", label, row.seconds, files / row.seconds,
              files * static_cast<double>(set.size) / row.seconds / 1e6);
  // The peers open 16 connections by construction; ours are counted, with the ones its client keeps alive.
  if (row.peak_connections > 0) std::printf("  peak %d open connections", row.peak_connections);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VLX_SOURCE_DIR", VLX_BENCH_SOURCE_DIR, 0);
  double scale = 1.0;
  std::string only;
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") scale = 0.05;
    if (arg == "--scale" && i + 1 < argc) scale = std::stod(argv[++i]);
    if (arg == "--only" && i + 1 < argc) only = argv[++i];
    if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
  }
  const auto nginx_exe = find_program("nginx");
  const auto aria = find_program("aria2c");
  const auto curl = find_program("curl");
  if (!nginx_exe || !curl) {
    std::fprintf(stderr, "download_folder_bench needs nginx and curl: run bench/setup-deps\n");
    return 2;
  }

  const fs::path dir = scratch_root();
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{dir};
  const fs::path www = dir / "www";
  const fs::path objects = www / "storage" / "velmora-spaces";
  testing::FakeFarm farm;

  std::vector<Set> sets = {
      {"small", "small/", 64 * kKiB, {}, {}},
      {"large", "large/", 32 * kMiB, {}, {}},
  };
  auto chosen = [&](std::size_t s) { return only.empty() || only == sets[s].name; };
  const int counts[] = {std::max(1, static_cast<int>(2000 * scale)), std::max(1, static_cast<int>(200 * scale))};
  std::printf("writing %d files of 64 KiB and %d of 32 MiB under %s\n", counts[0], counts[1], dir.c_str());
  std::uint64_t seed = 1;
  for (std::size_t s = 0; s < sets.size(); ++s) {
    for (int i = 0; chosen(s) && i < counts[s]; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%05d.bin", i);
      const std::string key = std::string(kBase) + sets[s].prefix + name;
      const fs::path path = objects / key;
      fs::create_directories(path.parent_path());
      write_random(path, sets[s].size, seed++);
      farm.control("s3/object", json{{"key", key}, {"path", path.string()}});
      sets[s].keys.push_back(key);
    }
  }

  Nginx nginx(*nginx_exe, dir / "nginx", www);
  if (!nginx.running()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const std::string origin = "http://127.0.0.1:" + std::to_string(nginx.port());
  // Every presigned URL, the client's and the peers', points at nginx.
  farm.control("s3/presign", json{{"base", origin}});
  for (auto& set : sets) {
    for (const auto& key : set.keys) {
      set.urls.push_back(farm.control("s3/url", json{{"method", "GET"}, {"key", key}})["url"].get<std::string>());
    }
  }
  const std::string& probe = (chosen(0) ? sets[0] : sets[1]).urls.at(0);
  for (int i = 0; i < 200; ++i) {
    if (run_shell("curl -sf --noproxy '*' -o /dev/null '" + probe + "'") == 0) break;
    std::this_thread::sleep_for(10ms);
  }

  // The service's download signing is answered by the sink (URLs of nginx, one HMAC-SHA256 each) in front of the
  // double, whose Python signing would otherwise pace the runs; the rest of the service is the double's.
  const vlx::bench::SinkProcess signer({"--signed-origin", origin});
  const vlx::bench::SigningFront front(*nginx_exe, dir / "front", static_cast<std::uint16_t>(farm.port()),
                                       static_cast<std::uint16_t>(signer.port()), {"/api/v2/downloads/sign-batch"});
  Client client(front.base() + "/api/v2", farm.port(), dir / "resume.sqlite3");

  int failures = 0;
  double pause_hold_ms = -1, cancel_end_ms = -1, cancel_hold_ms = -1;
  std::vector<std::size_t> turns;
  for (std::size_t s = 0; s < sets.size(); ++s) {
    for (int r = 0; chosen(s) && r < rounds; ++r) turns.push_back(s);
  }
  for (const std::size_t s : turns) {
    const Set& set = sets[s];
    std::printf("\n%s: %zu files of %llu KiB\n", set.name.c_str(), set.keys.size(),
                static_cast<unsigned long long>(set.size / kKiB));

    // The ceiling: 16 curl processes, each over one kept-alive connection.
    Row ceiling;
    {
      const fs::path out = dir / "curl";
      const int processes = static_cast<int>(std::min<std::size_t>(16, set.keys.size()));
      for (int p = 0; p < processes; ++p) {
        std::ofstream conf(dir / ("curl-" + std::to_string(p) + ".conf"));
        conf << "silent\nnoproxy = \"*\"\ncreate-dirs\n";
        for (std::size_t i = p; i < set.keys.size(); i += 16) {
          conf << "url = \"" << set.urls[i] << "\"\noutput = \"" << (out / set.keys[i]).string() << "\"\n";
        }
      }
      std::string command = "bash -c '";
      for (int p = 0; p < processes; ++p) command += "curl -K " + (dir / ("curl-" + std::to_string(p) + ".conf")).string() + " & ";
      command += "wait'";
      const auto start = Clock::now();
      const int status = run_shell(command);
      ceiling.seconds = seconds_since(start);
      if (status != 0 || bytes_under(out) != set.size * set.keys.size()) {
        ceiling = {-1, 0, "failed"};
      }
      fs::remove_all(out);
    }
    print_row("ceiling (16 curl, keep-alive)", set, ceiling);

    // The peer: aria2c, sixteen downloads at a time, one connection each.
    Row peer{-1, 0, "not installed (bench/setup-deps installs it)"};
    if (aria) {
      const fs::path out = dir / "aria";
      {
        std::ofstream list(dir / "urls");
        for (std::size_t i = 0; i < set.keys.size(); ++i) list << set.urls[i] << "\n  out=" << set.keys[i] << "\n";
      }
      const auto start = Clock::now();
      const int status = run_shell(*aria + " -q -j16 -x1 --allow-overwrite=true --auto-file-renaming=false "
                                   "--file-allocation=none --console-log-level=error -d " + out.string() + " -i " +
                                   (dir / "urls").string());
      peer.seconds = seconds_since(start);
      if (status != 0 || bytes_under(out) != set.size * set.keys.size()) {
        peer = {-1, 0, "failed (status " + std::to_string(status) + ")"};
      }
      fs::remove_all(out);
    }
    print_row("aria2c -j16 -x1 -i urls", set, peer);

    // Ours: the folder through download_start, listing and signing included.
    Row ours;
    const fs::path dest = dir / ("ours-" + set.name);
    const int signs_before = sign_requests(signer);
    {
      ConnectionWatch watch(nginx.port());
      auto progress = std::make_shared<Progress>();
      const auto start = Clock::now();
      auto [ok, answer] = client.invoke("download_start",
                                        {{"prefix", std::string(kBase) + set.prefix},
                                         {"destFolder", dest.string()},
                                         {"onProgress", "__CHANNEL__:1"}},
                                        progress);
      if (!ok) {
        std::fprintf(stderr, "download_start: %s\n", answer.dump().c_str());
        return 1;
      }
      auto [end, ended_at] = progress->wait_finished();
      ours.seconds = std::chrono::duration<double>(ended_at - start).count();
      ours.peak_connections = watch.peak();
      if (end.value("outcome", "") != "complete") {
        ours = {-1, 0, "ended " + end.dump()};
        ++failures;
      }
    }
    const double files = static_cast<double>(set.keys.size());
    const double signs = (sign_requests(signer) - signs_before) / files;
    std::size_t exact = 0;
    for (const auto& key : set.keys) exact += same_bytes(objects / key, dest / key.substr(kBase.size() + set.prefix.size()));
    fs::remove_all(dest);
    print_row("ours (download_start)", set, ours);
    std::printf("  byte-exact %zu of %zu; %.3f sign requests per file\n", exact, set.keys.size(), signs);
    if (exact != set.keys.size()) ++failures;
    if (ours.seconds > 0 && peer.seconds > 0 && s == 0) {
      std::printf("  files/s %.2fx aria2c (goal >= 2x)", peer.seconds / ours.seconds);
      if (ceiling.seconds > 0) std::printf(", %.2fx the ceiling (goal >= 0.6x)", ceiling.seconds / ours.seconds);
      std::printf("\n");
    }
    if (ours.seconds > 0 && ceiling.seconds > 0 && s == 1) {
      std::printf("  MB/s %.2fx the ceiling (goal >= 0.7x)", ceiling.seconds / ours.seconds);
      if (peer.seconds > 0) std::printf(", %.2fx aria2c", peer.seconds / ours.seconds);
      std::printf("\n");
    }
  }

  // Pause and cancel on a run of the large files: from the command's answer to the last byte that still landed
  // (the bytes on their way in the read buffers), and for a cancel to the run's terminal event.
  if (chosen(1)) {
    const Set& set = sets[1];
    const fs::path dest = dir / "control";
    auto progress = std::make_shared<Progress>();
    auto [ok, answer] = client.invoke("download_start",
                                      {{"prefix", std::string(kBase) + set.prefix},
                                       {"destFolder", dest.string()},
                                       {"onProgress", "__CHANNEL__:2"}},
                                      progress);
    const std::string job = ok ? answer["job_id"].get<std::string>() : "";
    const std::uint64_t total = set.size * set.keys.size();
    // Held until the bytes stay put for a quarter of a second; answers ms from `from` to their last change.
    auto hold_ms = [&](Clock::time_point from) {
      std::uint64_t last = bytes_under(dest);
      auto changed = Clock::now();
      while (Clock::now() - changed < 250ms) {
        const std::uint64_t now = bytes_under(dest);
        if (now != last) {
          last = now;
          changed = Clock::now();
        }
      }
      return std::chrono::duration<double, std::milli>(changed - from).count();
    };
    while (ok && bytes_under(dest) < total / 10) std::this_thread::sleep_for(1ms);
    if (ok && bytes_under(dest) < total) {
      const auto paused = Clock::now();
      if (client.invoke("download_pause", {{"id", job}}).first) pause_hold_ms = std::max(0.0, hold_ms(paused));
      client.invoke("download_resume", {{"id", job}});
      const std::uint64_t resumed_at = bytes_under(dest);
      while (bytes_under(dest) == resumed_at) std::this_thread::sleep_for(1ms);
      const auto cancelled = Clock::now();
      if (client.invoke("download_cancel", {{"jobId", job}}).first) {
        auto [end, ended_at] = progress->wait_finished();
        cancel_end_ms = std::chrono::duration<double, std::milli>(ended_at - cancelled).count();
        cancel_hold_ms = std::max(0.0, hold_ms(cancelled));
        if (end.value("outcome", "") != "partial") std::printf("cancel ended %s\n", end.dump().c_str());
      }
    } else if (ok) {
      progress->wait_finished();
    }
    fs::remove_all(dest);
  }
  if (chosen(1)) std::printf("\ncontrol on a run of the large files (16 files in flight):\n");
  if (pause_hold_ms >= 0) {
    std::printf("  pause    bytes held %.0f ms after the command\n", pause_hold_ms);
  } else if (chosen(1)) {
    std::printf("  pause    not measured (the run ended first; try a larger --scale)\n");
  }
  if (cancel_end_ms >= 0) {
    std::printf("  cancel   terminal event after %.0f ms, bytes held %.0f ms after the command\n", cancel_end_ms,
                cancel_hold_ms);
  }
  // The ledger's row writes, counted by triggers on one more (untimed) run of each set into a new folder: the
  // triggers double the cost of every write, so they stay out of the timed runs.
  add_write_counter(dir / "resume.sqlite3");
  std::printf("\nledger writes per file (an untimed run with counting triggers):\n");
  for (std::size_t s = 0; s < sets.size(); ++s) {
    if (!chosen(s)) continue;
    const fs::path dest = dir / ("count-" + sets[s].name);
    const std::int64_t before = ledger_writes(dir / "resume.sqlite3");
    auto progress = std::make_shared<Progress>();
    auto [ok, answer] = client.invoke("download_start",
                                      {{"prefix", std::string(kBase) + sets[s].prefix},
                                       {"destFolder", dest.string()},
                                       {"onProgress", "__CHANNEL__:3"}},
                                      progress);
    if (ok) progress->wait_finished();
    std::printf("  %-6s %.1f\n", sets[s].name.c_str(),
                static_cast<double>(ledger_writes(dir / "resume.sqlite3") - before) /
                    static_cast<double>(sets[s].keys.size()));
    fs::remove_all(dest);
  }
  return failures == 0 ? 0 : 1;
}
