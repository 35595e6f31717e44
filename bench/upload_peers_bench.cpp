// upload_peers_bench: whole uploads through the engine beside rclone and the AWS command line, all three sending to
// the same s3_sink in one run. A plain program, not a Google Benchmark one: what it reports are ratios between
// programs.
//
//   upload_peers_bench [--scale F | --quick] [--dir DIR] [--only small|scene] [--rounds N]
//
// Two scenes, each made once in DIR and sent by every contestant to a prefix of its own:
//   small  10,000 files of 64 KiB in 100 folders;
//   scene  one 2 GiB file and 500 textures of 1-20 MiB (sizes drawn from a fixed seed).
// --scale multiplies the file counts and the large file's size (--quick is --scale 0.05).
//
// The engine runs as the front end drives it: `enumerate_dir_files` of the folder, then `upload_start` through
// the command dispatcher of a client signed in to the service double, whose presigned URLs point at the sink;
// its time ends with the run's final progress event, so planning, the ledger, the history row and the project's
// finalisation are in it. The peers sign their requests themselves (Signature Version 4, which the sink takes
// without checking): rclone with `--transfers 8` and with wider settings, `aws s3 cp --recursive` with its
// defaults and with more requests in flight. The sink runs with --md5, so every ETag is the body's MD5 as
// on the storage (rclone compares it with what it sent) and every contestant pays the same for it.
//
// The engine and the rclone rows run in turn, round after round (--rounds, default 3), each round to keys of its
// own: the speed of the machine this runs on can change severalfold within minutes, and taking turns gives every
// contestant the same chances. The AWS rows, some 25 times slower than the rest, run in the first round only. Each
// contestant's row of record is its best round.
//
// Per row: seconds, files/s, MB/s (10^6 bytes), storage requests per file, and signing calls per file: for the
// engine the service's signing round trips (single-PUT and part sign batches), for the peers none (they sign
// locally). Every row is checked against the sink: its listing holds each single-PUT object with its size, the
// bytes received cover the scene, and the program exited 0. The engine's goal is 2x the best row of each peer
// on the small files. `bench/setup-deps` installs rclone and awscli (Debian's packages).
//
// The engine reaches the service through nginx, which hands the single-PUT signing requests to the sink (one
// HMAC per URL, as a service computes it) and everything else to the double: the double's Python signing (about
// 0.1 ms a URL under one interpreter lock) would otherwise be what paces the engine.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/api/fakefarm.hpp"
#include "local_nginx.hpp"
#include "sink_process.hpp"
#include "auth/token_store.hpp"
#include "commands.hpp"
#include "context/app_context.hpp"
#include "ipc/dispatcher.hpp"
#include "runtime.hpp"
#include "state/app_settings.hpp"
#include "state/stores.hpp"
#include "transport/upload_plan.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr const char* kBucket = "velmora-spaces";

struct Options {
  double scale = 1.0;
  fs::path dir = fs::temp_directory_path();
  bool small = true;
  bool scene = true;
  int rounds = 3;
};

[[noreturn]] void usage_error(const std::string& what) {
  std::cerr << "upload_peers_bench: " << what
            << "\nusage: upload_peers_bench [--scale F | --quick] [--dir DIR] [--only small|scene] [--rounds N]\n";
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--quick") {
      o.scale = 0.05;
    } else if (arg == "--scale") {
      try {
        o.scale = std::stod(value());
      } catch (const std::exception&) {
        usage_error("--scale wants a number");
      }
      if (!(o.scale > 0 && o.scale <= 1)) usage_error("--scale must lie in (0, 1]");
    } else if (arg == "--dir") {
      o.dir = value();
    } else if (arg == "--only") {
      const std::string which = value();
      if (which != "small" && which != "scene") usage_error("--only small or --only scene");
      o.small = which == "small";
      o.scene = which == "scene";
    } else if (arg == "--rounds") {
      try {
        o.rounds = std::stoi(value());
      } catch (const std::exception&) {
        usage_error("--rounds wants a number");
      }
      if (o.rounds < 1 || o.rounds > 20) usage_error("--rounds must lie in 1..20");
    } else {
      usage_error("unknown argument " + arg);
    }
  }
  return o;
}

// ---- the scenes ----

struct SceneFile {
  std::string rel;  // under the scene's folder, '/' separated
  std::uint64_t size = 0;
};

struct Scene {
  std::string name;
  fs::path root;
  std::vector<SceneFile> files;
  [[nodiscard]] std::uint64_t bytes() const {
    std::uint64_t n = 0;
    for (const auto& f : files) n += f.size;
    return n;
  }
};

// Bytes that differ from word to word (xorshift), so that no two files share a body.
void write_file(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(std::min<std::uint64_t>(size / 8 + 1, 1 * kMiB));
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ (seed * 0xBF58476D1CE4E5B9ull);
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    const std::uint64_t n = std::min<std::uint64_t>(size - written, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

Scene make_small(const fs::path& dir, double scale) {
  Scene s{"small", dir / "small", {}};
  const auto n = static_cast<std::size_t>(std::max(1.0, 10000 * scale));
  for (std::size_t i = 0; i < n; ++i) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "folder %03zu/tile_%05zu.bin", i % 100, i);
    s.files.push_back({rel, 64 * kKiB});
  }
  return s;
}

Scene make_scene(const fs::path& dir, double scale) {
  Scene s{"scene", dir / "scene", {}};
  s.files.push_back({"render/shot_010.blend", static_cast<std::uint64_t>(2048.0 * scale) * kMiB});
  std::mt19937_64 rng(2026);
  std::uniform_int_distribution<std::uint64_t> size(1 * kMiB, 20 * kMiB);
  const auto n = static_cast<std::size_t>(std::max(1.0, 500 * scale));
  for (std::size_t i = 0; i < n; ++i) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "render/textures/tex_%03zu.exr", i);
    s.files.push_back({rel, size(rng)});
  }
  return s;
}

void write_scene(const Scene& s) {
  std::uint64_t seed = 1;
  for (const auto& f : s.files) write_file(s.root / f.rel, f.size, seed++ + (s.name == "scene" ? 100000 : 0));
}

// ---- the storage sink ----

// The sink with every ETag an MD5 (as the peers check) and the bucket's keys under "/BUCKET".
class Sink : public vlx::bench::SinkProcess {
 public:
  Sink() : SinkProcess({"--md5", "--key-prefix", std::string("/") + kBucket, "--bucket", kBucket}) {}

  // The objects stored under `prefix`: their number and total size, from the sink's own listing.
  std::pair<std::uint64_t, std::uint64_t> listed(const std::string& prefix) {
    std::uint64_t count = 0, bytes = 0;
    std::string token;
    for (;;) {
      std::string url = base() + "/" + kBucket + "?list-type=2&max-keys=1000&prefix=" + escape(prefix);
      if (!token.empty()) url += "&continuation-token=" + token;
      const auto answer = vlx::testing::raw_request("GET", url);
      if (answer.status != 200) throw std::runtime_error("sink listing answered " + std::to_string(answer.status));
      const std::string& xml = answer.body;
      for (std::size_t at = 0; (at = xml.find("<Size>", at)) != std::string::npos; at += 6) {
        ++count;
        bytes += std::stoull(xml.substr(at + 6, xml.find('<', at + 6) - at - 6));
      }
      const auto next = xml.find("<NextContinuationToken>");
      if (next == std::string::npos) break;
      const auto from = next + std::string("<NextContinuationToken>").size();
      token = xml.substr(from, xml.find('<', from) - from);
    }
    return {count, bytes};
  }

 private:
  static std::string escape(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }
};

// ---- the engine, as the front end drives it ----

class Channels : public vlx::ipc::ChannelSink {
 public:
  void send(std::uint32_t channel_id, nlohmann::ordered_json message) override {
    // Only a run's final event wakes the waiting program: the thousands before it are the engine's to send, and
    // waking this thread for each would add its switches to the engine's time.
    if (!message.is_object() || !message.value("finished", false)) return;
    std::lock_guard lock(mutex_);
    finals_[channel_id] = json(message);
    changed_.notify_all();
  }
  std::optional<json> wait_final(std::uint32_t channel_id, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return finals_.contains(channel_id); })) return std::nullopt;
    return finals_[channel_id];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint32_t, json> finals_;
};

class EngineClient {
 public:
  EngineClient(const std::string& farm_base, const fs::path& folder) {
    fs::create_directories(folder);
    vlx::ContextOptions options;
    options.token_store = std::make_shared<vlx::auth::MemoryTokenStore>();
    auto ctx = vlx::block_on(runtime_.executor(), vlx::AppContext::create(runtime_.blocking_pool(), farm_base + "/api/v2",
                                                                          folder / "app.sqlite3", options));
    if (!ctx) throw std::runtime_error(ctx.error().chain());
    ctx_ = *ctx;
    // The v2 interface, whose history records every run.
    auto on = vlx::block_on(runtime_.executor(),
                            ctx_->settings->set_bool(std::string(vlx::state::setting_key::ui_v2_last), true));
    if (!on) throw std::runtime_error(on.error().chain());
    states_->manage<vlx::AppContext>(ctx_);
    states_->manage<vlx::BlockingPool>(std::make_shared<vlx::BlockingPool>(vlx::BlockingPool{&runtime_.blocking_pool()}));
    dispatcher_ = std::make_unique<vlx::ipc::Dispatcher>(vlx::command_table(), runtime_.executor(), states_);
    const json signed_in = invoke("auth_login", json{{"username", std::string(vlx::testing::kEmail)},
                                                     {"password", std::string(vlx::testing::kPassword)},
                                                     {"remember", false}});
    (void)signed_in;
  }
  ~EngineClient() {
    if (ctx_) ctx_->recorder.close_and_wait(10s);
  }
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  // The command's answer; a refusal throws.
  json invoke(std::string name, const json& payload) {
    std::promise<std::pair<bool, json>> promise;
    auto future = promise.get_future();
    vlx::ipc::Call call;
    call.name = name;
    call.payload = vlx::ipc::JsonPayload{payload, {}};
    call.channels = channels_;
    call.answer = vlx::ipc::AnswerSlot([&promise](bool ok, json v) { promise.set_value({ok, std::move(v)}); });
    vlx::ipc::invoke_command(*dispatcher_, std::move(call));
    if (future.wait_for(600s) != std::future_status::ready) throw std::runtime_error(name + " did not answer");
    auto [ok, value] = future.get();
    if (!ok) throw std::runtime_error(name + " refused: " + value.dump());
    return value;
  }
  static std::string channel(std::uint32_t id) { return std::string(vlx::ipc::kChannelPrefix) + std::to_string(id); }
  Channels& channels() { return *channels_; }

 private:
  vlx::Runtime runtime_;  // the application's own sizes
  std::shared_ptr<vlx::AppContext> ctx_;
  std::shared_ptr<vlx::ipc::StateRegistry> states_ = std::make_shared<vlx::ipc::StateRegistry>();
  std::unique_ptr<vlx::ipc::Dispatcher> dispatcher_;
  std::shared_ptr<Channels> channels_ = std::make_shared<Channels>();
};

// ---- one contestant's row ----

struct Row {
  std::string name;
  int round = 1;
  double seconds = 0;
  std::uint64_t requests = 0;
  std::uint64_t signing_calls = 0;
  bool ok = false;
  std::string note{};
};

double files_per_s(const Scene& s, const Row& r) { return static_cast<double>(s.files.size()) / r.seconds; }
double mb_per_s(const Scene& s, const Row& r) { return static_cast<double>(s.bytes()) / 1e6 / r.seconds; }

std::uint64_t delta(const json& after, const json& before, const char* field) {
  return after.at(field).get<std::uint64_t>() - before.at(field).get<std::uint64_t>();
}

// What the sink must hold after a contestant sent `scene` under `prefix`: the single-PUT objects listed with their
// sizes, and every byte received (a refused body is not counted: the sink checks each body's CRC-32 or MD5). Files the engine sends in parts are completed through the service,
// which the sink never hears of, so for the engine those are checked by their bytes and parts alone.
std::string check_sink(Sink& sink, const Scene& scene, const std::string& prefix, const json& before,
                       const json& after, bool listed_multipart) {
  std::uint64_t want_count = 0, want_bytes = 0;
  for (const auto& f : scene.files) {
    const bool multipart = f.size > 0 && (f.size + vlx::transport::part_size_for(f.size) - 1) /
                                                 vlx::transport::part_size_for(f.size) >= 2;
    if (multipart && !listed_multipart) continue;
    ++want_count;
    want_bytes += f.size;
  }
  const auto [count, bytes] = sink.listed(prefix);
  std::string problems;
  if (count != want_count || bytes != want_bytes) {
    problems += "listed " + std::to_string(count) + " objects of " + std::to_string(bytes) + " bytes, not " +
                std::to_string(want_count) + " of " + std::to_string(want_bytes) + "; ";
  }
  if (delta(after, before, "body_bytes") < scene.bytes()) {
    problems += "received " + std::to_string(delta(after, before, "body_bytes")) + " bytes of " +
                std::to_string(scene.bytes()) + "; ";
  }
  return problems;
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::uint16_t port_of(const std::string& base) { return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1))); }

// `round` tells the engine's keys, ledger and channels apart from those of its other rounds.
Row run_engine(vlx::testing::FakeFarm& farm, const vlx::bench::SigningFront& front, Sink& sink, const Scene& scene, const fs::path& work,
               std::uint32_t round) {
  Row row{"engine (enumerate_dir_files + upload_start)"};
  const std::string top = "engine-" + scene.name + "-" + std::to_string(round);
  EngineClient client(front.base(), work / top);
  const json calls_before = farm.control("calls");
  const json before = sink.stats();
  const auto t0 = Clock::now();
  const json listed = client.invoke("enumerate_dir_files",
                                    json{{"dir", scene.root.string()}, {"onScan", EngineClient::channel(round * 10 + 1)}});
  // What the front end sends for the walked folder: each file's path, its rel under the run's top folder, its size.
  // Built the cheap way (the walk answers paths below the folder), so that the harness adds little to the time.
  json entries = json::array();
  const std::string below = scene.root.string() + "/";
  for (const auto& f : listed) {
    const auto& path = f.at("path").get_ref<const std::string&>();
    const std::string rel = path.rfind(below, 0) == 0 ? path.substr(below.size())
                                                      : fs::path(path).lexically_relative(scene.root).generic_string();
    entries.push_back(json{{"path", path}, {"rel", top + "/" + rel}, {"size", f.at("size")}});
  }
  client.invoke("upload_start", json{{"entries", std::move(entries)},
                                     {"onProgress", EngineClient::channel(round * 10 + 2)},
                                     {"onPrepare", EngineClient::channel(round * 10 + 3)}});
  const auto final_event = client.channels().wait_final(round * 10 + 2, 3600s);
  row.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const json after = sink.stats();
  const json calls_after = farm.control("calls");
  auto calls_of = [&](const char* endpoint) {
    const auto was = calls_before.contains(endpoint) ? calls_before[endpoint].get<std::uint64_t>() : 0;
    return (calls_after.contains(endpoint) ? calls_after[endpoint].get<std::uint64_t>() : 0) - was;
  };
  row.signing_calls = delta(after, before, "signs") + calls_of("POST /api/v2/uploads/mpu/sign-batch");
  row.requests = delta(after, before, "requests");
  std::string problems;
  if (!final_event) {
    problems = "no final progress event; ";
  } else if ((*final_event)["outcome"] != "complete" || (*final_event)["filesCompleted"] != scene.files.size()) {
    problems = "ended " + final_event->dump() + "; ";
  }
  problems += check_sink(sink, scene, "storage/velmora-spaces/users/42/" + top + "/", before, after, false);
  row.ok = problems.empty();
  row.note = problems;
  return row;
}

// A peer's command line with its settings, run in a clean environment of its own.
struct Peer {
  std::string name;
  std::string command;  // `{src}` and `{dest}` filled in
  std::string dest;     // key prefix under the bucket
};

Row run_peer(Sink& sink, const Scene& scene, const Peer& peer, const fs::path& work) {
  Row row{peer.name};
  const fs::path home = work / "peer-home";
  fs::create_directories(home);
  std::ofstream(home / "aws-config") << "[default]\nregion = us-east-1\n"
                                        "s3 =\n  addressing_style = path\n";
  std::ofstream(home / "aws-config-wide") << "[default]\nregion = us-east-1\n"
                                             "s3 =\n  addressing_style = path\n  max_concurrent_requests = 64\n"
                                             "  multipart_chunksize = 16MB\n  max_queue_size = 10000\n  payload_signing_enabled = false\n";
  std::string command = peer.command;
  auto fill = [&](const std::string& name, const std::string& value) {
    for (std::size_t at; (at = command.find(name)) != std::string::npos;) command.replace(at, name.size(), value);
  };
  fill("{src}", shell_quoted(scene.root.string()));
  fill("{dest}", shell_quoted(peer.dest));
  fill("{home}", shell_quoted(home.string()));
  // Only what the peers need: no proxy, no CA bundle of the machine's (rclone refuses a custom bundle over
  // plain HTTP), the sink as the one endpoint, throw-away keys (the sink does not check signatures).
  const std::string env = "env -i PATH=/usr/bin:/bin HOME=" + shell_quoted(home.string()) +
                          " AWS_ACCESS_KEY_ID=bench AWS_SECRET_ACCESS_KEY=bench AWS_EC2_METADATA_DISABLED=true"
                          " RCLONE_CONFIG_SINK_TYPE=s3 RCLONE_CONFIG_SINK_PROVIDER=Other"
                          " RCLONE_CONFIG_SINK_ACCESS_KEY_ID=bench RCLONE_CONFIG_SINK_SECRET_ACCESS_KEY=bench"
                          " RCLONE_CONFIG_SINK_FORCE_PATH_STYLE=true RCLONE_CONFIG_SINK_ENDPOINT=" +
                          sink.base() + " SINK=" + sink.base() + " ";
  const fs::path log = work / "peer.log";
  const json before = sink.stats();
  const auto t0 = Clock::now();
  const int status = std::system((env + "sh -c " + shell_quoted(command) + " > " + shell_quoted(log.string()) + " 2>&1").c_str());
  row.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const json after = sink.stats();
  row.requests = delta(after, before, "requests");
  std::string problems;
  if (status != 0) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.size() > 600) text = "..." + text.substr(text.size() - 600);
    problems = "exit status " + std::to_string(status) + ": " + text + "; ";
  }
  problems += check_sink(sink, scene, peer.dest + "/", before, after, true);
  row.ok = problems.empty();
  row.note = problems;
  return row;
}

std::vector<Peer> peers_for(const Scene& scene) {
  const std::string d = "peers/" + scene.name + "/";
  const std::string rclone = "rclone copy {src} sink:velmora-spaces/{dest} --stats 0 ";
  const std::string aws = "/usr/bin/aws --endpoint-url $SINK s3 cp --recursive --only-show-errors {src} s3://velmora-spaces/{dest}";
  std::vector<Peer> peers = {
      {"rclone --transfers 8", rclone + "--transfers 8", d + "rclone-8"},
      {"rclone --transfers 32 (no dest check, no HEAD)",
       rclone + "--transfers 32 --checkers 32 --no-check-dest --s3-no-head --s3-no-check-bucket", d + "rclone-32"},
      {"rclone --transfers 64 (no dest check, no HEAD)",
       rclone + "--transfers 64 --checkers 64 --no-check-dest --s3-no-head --s3-no-check-bucket", d + "rclone-64"},
  };
  if (scene.name == "scene") {
    peers.push_back({"rclone --transfers 16, 16 MiB chunks x 8 (no dest check, no HEAD)",
                     rclone + "--transfers 16 --checkers 16 --no-check-dest --s3-no-head --s3-no-check-bucket --s3-chunk-size 16M "
                              "--s3-upload-concurrency 8 --s3-upload-cutoff 16M",
                     d + "rclone-16c"});
  }
  peers.push_back({"aws s3 cp --recursive", "AWS_CONFIG_FILE={home}/aws-config " + aws, d + "aws"});
  peers.push_back({"aws s3 cp --recursive (64 requests, 16 MB chunks, unsigned payload)", "AWS_CONFIG_FILE={home}/aws-config-wide " + aws,
                   d + "aws-wide"});
  return peers;
}

bool have(const std::string& program) {
  return std::system(("command -v " + program + " > /dev/null 2>&1").c_str()) == 0;
}

void print_rows(const Scene& scene, const std::vector<Row>& rows) {
  std::printf("\n%s: %zu files, %.1f MB\n", scene.name.c_str(), scene.files.size(), static_cast<double>(scene.bytes()) / 1e6);
  std::printf("  %-72s %8s %9s %8s %9s %9s\n", "", "seconds", "files/s", "MB/s", "req/file", "sign/file");
  for (const auto& r : rows) {
    const double n = static_cast<double>(scene.files.size());
    const std::string name = "#" + std::to_string(r.round) + " " + r.name;
    std::printf("  %-72s %8.2f %9.0f %8.0f %9.2f %9.3f%s%s\n", name.c_str(), r.seconds, files_per_s(scene, r),
                mb_per_s(scene, r), static_cast<double>(r.requests) / n, static_cast<double>(r.signing_calls) / n,
                r.ok ? "" : "  FAILED: ", r.note.c_str());
  }
}

// The fastest good row among those whose name starts with `prefix`, of round `round` or of any round (0).
const Row* best_of(const std::vector<Row>& rows, std::string_view prefix, int round = 0) {
  const Row* best = nullptr;
  for (const auto& r : rows) {
    if (!r.ok || r.name.rfind(prefix, 0) != 0 || (round != 0 && r.round != round)) continue;
    if (!best || r.seconds < best->seconds) best = &r;
  }
  return best;
}

// The engine's best round against the best row of each peer (by time); the goal applies to the small files. The
// ratios of each round, engine against the best rclone row of that round, show how far the machine let them
// spread.
void print_ratios(const Scene& scene, const std::vector<Row>& rows) {
  const Row* engine = best_of(rows, "engine");
  if (!engine) return;
  for (const char* peer : {"rclone", "aws"}) {
    const Row* best = best_of(rows, peer);
    if (!best) continue;
    const double ratio = best->seconds / engine->seconds;
    std::printf("  engine / best %-6s %5.2fx  (#%d %s against the engine's #%d)%s\n", peer, ratio, best->round,
                best->name.c_str(), engine->round,
                scene.name == "small" ? (ratio >= 2 ? "  goal 2x: met" : "  goal 2x: NOT met") : "");
  }
  std::string each;
  for (int round = 1;; ++round) {
    const Row* e = best_of(rows, "engine", round);
    const Row* r = best_of(rows, "rclone", round);
    if (!e && !r) break;
    if (!e || !r) continue;
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, " %.2fx", r->seconds / e->seconds);
    each += ratio;
  }
  if (!each.empty()) std::printf("  engine / rclone, round by round:%s\n", each.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setenv("VLX_SOURCE_DIR", VLX_BENCH_SOURCE_DIR, 0);
  const Options options = parse_options(argc, argv);
  for (const char* program : {"rclone", "/usr/bin/aws", "/usr/sbin/nginx"}) {
    if (!have(program)) {
      std::cerr << "upload_peers_bench: " << program << " is missing; bench/setup-deps installs it\n";
      return 2;
    }
  }
  const fs::path work = options.dir / ("upload_peers_bench." + std::to_string(getpid()));
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{work};
  try {
    fs::create_directories(work);
    vlx::testing::FakeFarm farm;
    Sink sink;
    farm.control("s3/presign", json{{"base", sink.base()}});
    // The single-PUT signing goes to the sink, the rest to the double.
    const vlx::bench::SigningFront front("/usr/sbin/nginx", work / "nginx", port_of(farm.base()), sink.port(),
                                         {"/api/v2/uploads/sign-batch"});
    std::printf("scale %.3g; sink at %s (--md5); %u hardware threads; files in %s\n", options.scale, sink.base().c_str(),
                std::thread::hardware_concurrency(), work.c_str());

    bool all_ok = true;
    std::uint32_t round = 1;
    std::vector<Scene> scenes;
    if (options.small) scenes.push_back(make_small(work, options.scale));
    if (options.scene) scenes.push_back(make_scene(work, options.scale));
    for (const Scene& scene : scenes) {
      std::printf("writing %s (%zu files, %.1f MB)...\n", scene.name.c_str(), scene.files.size(),
                  static_cast<double>(scene.bytes()) / 1e6);
      std::fflush(stdout);
      write_scene(scene);
      std::vector<Row> rows;
      for (int r = 1; r <= options.rounds; ++r) {
        std::printf("  round %d: engine...\n", r);
        std::fflush(stdout);
        rows.push_back(run_engine(farm, front, sink, scene, work, round++));
        rows.back().round = r;
        for (Peer peer : peers_for(scene)) {
          if (r > 1 && peer.name.rfind("aws", 0) == 0) continue;
          std::printf("  round %d: %s...\n", r, peer.name.c_str());
          std::fflush(stdout);
          peer.dest += "-" + std::to_string(r);
          rows.push_back(run_peer(sink, scene, peer, work));
          rows.back().round = r;
        }
      }
      print_rows(scene, rows);
      print_ratios(scene, rows);
      for (const auto& r : rows) all_ok = all_ok && r.ok;
      std::error_code ignored;
      fs::remove_all(scene.root, ignored);
    }
    return all_ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "upload_peers_bench: " << e.what() << "\n";
    return 1;
  }
}
