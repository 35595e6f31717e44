// Auto-download's two costs, each beside a baseline measured in the same run:
//
//   1. `output_dirs_scan`'s walk of the download root, over 5,000 job folders holding 200,000 files (warm
//   cache),
//      against GNU find printing the size of every file of the same tree (goal: at most 1.2x find's time).
//      The scan reports at most 500 job folders, the highest numbers first, so a second line walks every
//      folder with the same walk, for a figure of the walk itself against find's.
//   2. A finished job of 500 files: from its terminal event published at the service double to the last file
//   in
//      place (realtime stream, apply, eligibility, relist slot, prefix and folder resolution, pin, listing,
//      the download), against `download_start` of the same prefix into an empty folder (goal >= 0.95x: the
//      steps before the download must not show).
//
//   autodl_bench [--scale S] [--dir DIR] [--files N] [--size BYTES] [--rounds R]
//
// --scale multiplies the folders and files of the tree (1 by default); --dir holds it (the temporary folder
// by default, /dev/shm when it exists). The service double's objects and the job's files live in /dev/shm
// too.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/api/fakefarm.hpp"
#include "auth/sign_in.hpp"
#include "auth/token_store.hpp"
#include "context/app_context.hpp"
#include "realtime/autodl.hpp"
#include "realtime/mod.hpp"
#include "realtime/output_scan.hpp"
#include "storage/listing.hpp"
#include "transport/download_cmd.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vlx;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

fs::path unique_folder(const fs::path& base, const std::string& stem) {
  std::random_device rd;
  fs::path out = base / (stem + std::to_string(rd()));
  fs::create_directories(out);
  return out;
}

void write_small(const fs::path& path, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  static const std::string bytes(4096, 'x');
  if (::write(fd, bytes.data(), std::min(size, bytes.size())) < 0) {
    ::close(fd);
    throw std::runtime_error("cannot write " + path.string());
  }
  ::close(fd);
}

// Runs argv with its standard output into /dev/null and waits; the seconds it took.
double run_quiet(const std::vector<std::string>& program) {
  std::vector<char*> argv;
  for (const auto& a : program) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    throw std::runtime_error("cannot start " + program[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double took = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(program[0] + " failed");
  return took;
}

// --- 1. the root scan
// -------------------------------------------------------------------------------------------

void scan_bench(const fs::path& base, double scale) {
  const auto folders = static_cast<std::size_t>(5000 * scale);
  const auto files = static_cast<std::size_t>(200000 * scale);
  const std::size_t per_folder = std::max<std::size_t>(1, files / std::max<std::size_t>(1, folders));
  const fs::path root = unique_folder(base, "vlx-autodl-scan-");
  // Render-farm shaped: frames at the top of each job folder, a quarter of them as passes one level down.
  std::size_t made = 0;
  for (std::size_t f = 0; f < folders; ++f) {
    const fs::path job = root / (std::to_string(100000 + f) + "_Shot " + std::to_string(f));
    fs::create_directories(job / "passes");
    for (std::size_t i = 0; i < per_folder && made < files; ++i, ++made) {
      const fs::path dir = i % 4 == 3 ? job / "passes" : job;
      write_small(dir / ("frame." + std::to_string(1000 + i) + ".exr"), (f + i) % 512);
    }
  }

  const std::vector<std::string> find = {"find", root.string(), "-printf", "%s\\n"};
  // Warm the cache with both, then alternate.
  (void)run_quiet(find);
  const auto warm = realtime::scan_output_dirs(root);
  std::vector<double> find_s, scan_s, walk_s;
  realtime::OutputDirsScan scan;
  std::uint64_t walked_files = 0;
  for (int round = 0; round < 7; ++round) {
    find_s.push_back(run_quiet(find));
    auto start = Clock::now();
    scan = realtime::scan_output_dirs(root);
    scan_s.push_back(seconds_since(start));
    // Every job folder, by the same walk the scan gives each of the folders it reports.
    start = Clock::now();
    realtime::ScanBudget budget{Clock::now() + 60s, ~std::uint64_t{0}};
    walked_files = 0;
    for (const auto& e : fs::directory_iterator(root)) {
      realtime::OutputCounts counts;  // per folder, as the scan counts them (the file cap is a folder's)
      (void)realtime::walk_output_tree(e.path(), realtime::kScanDepth, counts, budget);
      walked_files += counts.files;
    }
    walk_s.push_back(seconds_since(start));
  }
  fs::remove_all(root);

  const double f = median(find_s), s = median(scan_s), w = median(walk_s);
  std::printf("root scan: %zu job folders, %zu files, warm cache, median of 7, in %s\n", folders, made,
              base.c_str());
  std::printf("  find -printf '%%s'    %8.2f ms  (every file)\n", f * 1e3);
  std::printf("  output_dirs_scan     %8.2f ms  %.2fx find (goal <= 1.2x); %zu folders reported%s\n", s * 1e3,
              s / f, scan.entries.size(), scan.truncated ? ", truncated at the report cap" : "");
  std::printf("  walk of every folder %8.2f ms  %.2fx find; %llu files counted\n", w * 1e3, w / f,
              static_cast<unsigned long long>(walked_files));
  (void)warm;
}

// --- 2. a finished job
// ------------------------------------------------------------------------------------------

constexpr std::string_view kBucketHost = "velmora-spaces.s3.us-east-1.amazonaws.com";

class NullSink final : public ipc::ChannelSink {
 public:
  void send(std::uint32_t, nlohmann::ordered_json) override {}
};

struct JobBench {
  std::unique_ptr<testing::FakeFarm> farm = std::make_unique<testing::FakeFarm>();
  Runtime runtime{8, 8};
  fs::path dir = unique_folder(fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path(),
                               "vlx-autodl-job-");
  std::shared_ptr<AppContext> ctx;
  // Per round, the seconds from the event (or the command) to the run's start.
  std::vector<double> autodl_start_s, plain_start_s;

  template <typename T>
  T run(Task<T> task) {
    return block_on(runtime.executor(), std::move(task));
  }

  JobBench() {
    ContextOptions options;
    options.token_store = std::make_shared<auth::MemoryTokenStore>();
    options.connect_to = {std::string(kBucketHost) + ":80:127.0.0.1:" + std::to_string(farm->port())};
    options.storage_endpoint.plain_http = true;
    auto made =
        run(AppContext::create(runtime.blocking_pool(), farm->api_base(), dir / "resume.sqlite3", options));
    if (!made) throw std::runtime_error(made.error().chain());
    ctx = *made;
    auto signed_in =
        run(auth::auth_login(*ctx, std::string(testing::kEmail), std::string(testing::kPassword), false));
    if (!signed_in) throw std::runtime_error(signed_in.error().debug());
    if (!run(ctx->realtime->set_auto_download_config(true, (dir / "auto").string()))) {
      throw std::runtime_error("cannot store the download root");
    }
    // The realtime session and the hook, as start-up builds them.
    auto hook =
        std::make_shared<realtime::AutoDownloader>(realtime::auto_download_context(ctx, runtime.executor()));
    auto apply = realtime::build_apply_context(ctx, runtime.blocking_pool(), {}, hook);
    realtime::start_realtime_session(runtime.executor(),
                                     realtime::build_realtime_client(ctx, std::move(apply)));
    const auto until = Clock::now() + 30s;
    while (farm->control("realtime/streams")["streams"].empty()) {
      if (Clock::now() > until) throw std::runtime_error("the realtime stream never opened");
      std::this_thread::sleep_for(10ms);
    }
  }

  // Puts the job's objects and its list row; answers the prefix.
  std::string seed_job(std::int64_t job, std::size_t files, std::uint64_t size) {
    const std::string prefix = "users/42/VelmoraOutput/" + std::to_string(job) + "/";
    for (std::size_t i = 0; i < files; ++i) {
      farm->control("s3/object", json{{"key", prefix + "beauty." + std::to_string(1000 + i) + ".exr"},
                                      {"seed", static_cast<int>(job * 1000 + static_cast<std::int64_t>(i))},
                                      {"size", size},
                                      {"checksum", "crc32"}});
    }
    return prefix;
  }

  // Waits until the run registered under `id` has ended; answers the seconds from `since` to its
  // registration.
  double wait_ended(const std::string& id, const Clock::time_point& since) {
    // The run registers itself at its start, before its first file; it ends after its last.
    while (!ctx->cancels->contains(id)) {
      if (seconds_since(since) > 60) throw std::runtime_error(id + " never started");
      std::this_thread::sleep_for(200us);
    }
    const double started = seconds_since(since);
    while (ctx->cancels->contains(id)) std::this_thread::sleep_for(200us);
    return started;
  }

  static std::size_t files_in(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

  double auto_download(std::int64_t job, std::size_t files) {
    if (!run(ctx->realtime->set_job_opted_in(job, true))) throw std::runtime_error("cannot tick the job");
    const auto start = Clock::now();
    farm->control("realtime/publish", json{{"data", json{{"job_id", job}, {"status", "JobCompleted"}}}});
    autodl_start_s.push_back(wait_ended(realtime::auto_download_engine_id(job), start));
    const double took = seconds_since(start);
    const fs::path folder = dir / "auto" / (std::to_string(job) + "_shot");
    if (files_in(folder) != files)
      throw std::runtime_error("auto-download left files out in " + folder.string());
    fs::remove_all(folder);
    return took;
  }

  double download_start(const std::string& prefix, const fs::path& dest, std::size_t files) {
    fs::create_directories(dest);
    const auto start = Clock::now();
    auto answer = run(transport::download_start(
        ctx, prefix, dest.string(), [](transport::ProgressEvent) {}, std::nullopt));
    if (!answer) throw std::runtime_error(answer.error().display());
    plain_start_s.push_back(wait_ended((*answer)["job_id"].get<std::string>(), start));
    const double took = seconds_since(start);
    if (files_in(dest) != files)
      throw std::runtime_error("download_start left files out in " + dest.string());
    fs::remove_all(dest);
    return took;
  }
};

void job_bench(std::size_t files, std::uint64_t size, int rounds) {
  // Never destroyed: the realtime session and the download runs live on its runtime until the process ends,
  // as in the application; only the service double is stopped, whatever happens.
  JobBench& bench = *new JobBench();
  json rows = json::array();
  for (int r = 0; r < rounds; ++r) rows.push_back(json{{"id", 7000 + r}, {"scene_name", "shot.max"}});
  bench.farm->control("render-jobs", json{{"recent", rows}});
  std::vector<double> autodl_s, start_s;
  std::error_code ignored;
  try {
    for (int r = 0; r < rounds; ++r) {
      const std::int64_t job = 7000 + r;
      const std::string prefix = bench.seed_job(job, files, size);
      const fs::path dest = bench.dir / ("plain-" + std::to_string(r));
      // Alternate which goes first, so neither always meets a warmer server.
      if (r % 2 == 0) {
        autodl_s.push_back(bench.auto_download(job, files));
        start_s.push_back(bench.download_start(prefix, dest, files));
      } else {
        start_s.push_back(bench.download_start(prefix, dest, files));
        autodl_s.push_back(bench.auto_download(job, files));
      }
    }
  } catch (...) {
    bench.farm.reset();
    fs::remove_all(bench.dir, ignored);
    throw;
  }
  bench.farm.reset();
  fs::remove_all(bench.dir, ignored);
  const double a = median(autodl_s), d = median(start_s);
  std::printf("finished job: %zu files of %llu bytes, median of %d rounds, into %s\n", files,
              static_cast<unsigned long long>(size), rounds, bench.dir.c_str());
  std::printf("  download_start of the prefix   %8.1f ms  (run started after %.1f ms)\n", d * 1e3,
              median(bench.plain_start_s) * 1e3);
  std::printf(
      "  terminal event to last file    %8.1f ms  (run started after %.1f ms)  %.2fx download_start's speed "
      "(goal >= 0.95x)\n",
      a * 1e3, median(bench.autodl_start_s) * 1e3, d / a);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  setenv("VLX_SOURCE_DIR", VLX_BENCH_SOURCE_DIR, 0);
  // The service double keeps its objects' bytes in files of its temporary folder: in memory, they neither
  // fill a disk nor time one.
  if (fs::exists("/dev/shm")) setenv("TMPDIR", "/dev/shm", 0);
  double scale = 1;
  fs::path dir = fs::temp_directory_path();
  std::size_t files = 500;
  std::uint64_t size = 1 << 20;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--scale")
      scale = std::stod(argv[i + 1]);
    else if (arg == "--dir")
      dir = argv[i + 1];
    else if (arg == "--files")
      files = std::stoul(argv[i + 1]);
    else if (arg == "--size")
      size = std::stoull(argv[i + 1]);
    else if (arg == "--rounds")
      rounds = std::stoi(argv[i + 1]);
  }
  try {
    scan_bench(dir, scale);
    job_bench(files, size, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "autodl_bench: %s\n", e.what());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // Without running destructors: the job benchmark's runtime still carries the realtime session.
  std::fflush(nullptr);
  std::_Exit(0);
}
