// The download engine end to end against the service double on loopback (objects sent by sendfile, so the server is
// not the bottleneck), into a tmpfs folder when /dev/shm exists.
//
//   download_bench --quick    a 300 MiB ranged object (CRC-64/NVME) and a 20 MiB whole one (CRC-32); exits non-zero
//                             unless both land byte-exact.
//   download_bench [--gib N]  one object of N GiB (4 by default), CRC-64/NVME verified, beside the ceiling of 16
//                             ranged curl streams writing one file and the peer, aria2c -x16 -s16 -k16M (installed by
//                             bench/setup-deps), all from the same server in one run, each as a ratio; with our CPU
//                             seconds per GB, ledger writes per GB, peak RSS and the byte budget's peak.
//
// The checksum speeds (CRC-32, CRC-64/NVME beside ISA-L and zlib) are crc_bench's and crc64_bench's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../tests/api/fakefarm.hpp"
#include "api/api_client.hpp"
#include "auth/token_store.hpp"
#include "transport/download/file.hpp"
#include "transport/download/transport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vlx;
using namespace vlx::transport::download;
using vlx::transport::ByteBudget;
using vlx::transport::ProgressTracker;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1 << 20;

fs::path scratch_root() {
  std::random_device rd;
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path out = base / ("vlx-dlbench-" + std::to_string(rd()));
  fs::create_directories(out);
  return out;
}

void write_random(const fs::path& path, std::uint64_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::vector<std::uint64_t> block(kMiB / 8);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& v : block) v = gen();
    const std::uint64_t n = std::min<std::uint64_t>(left, kMiB);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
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

// CPU seconds, user and system, of this process (`who` RUSAGE_SELF) or of its ended children (RUSAGE_CHILDREN).
double cpu_seconds(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

int run_shell(const std::string& command) { return std::system(command.c_str()); }

struct Bench {
  vlx::testing::FakeFarm farm;
  fs::path dir = scratch_root();
  Runtime runtime{8, 8};
  api::ApiClient api{farm.api_base(), *http::Client::create(api::http_client_config(api::kUserAgent)),
                     std::make_shared<auth::MemoryTokenStore>(), runtime.blocking_pool()};
  std::shared_ptr<state::DownloadStore> store;
  std::shared_ptr<ByteBudget> budget = ByteBudget::make();

  Bench() {
    auto [access, refresh] = farm.sign_in();
    api.install_session(access, refresh);
    store = block_on(runtime.executor(), state::DownloadStore::open(dir / "resume.sqlite3")).value();
    fs::create_directories(dir / "dest");
  }
  ~Bench() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  DownloadPlanEntry put(const std::string& name, json source, const std::string& checksum, bool ranged) {
    const std::string key = "users/42/bench/" + name;
    source["key"] = key;
    source["checksum"] = checksum;
    json record = farm.control("s3/object", source);
    return {key, record["etag"].get<std::string>(), record["size"].get<std::uint64_t>(), ranged};
  }

  // One download; answers its seconds, or a negative number when it did not end Done.
  double download(const DownloadPlanEntry& entry) {
    auto tracker = ProgressTracker::make([](transport::ProgressEvent) {}, entry.size, 1);
    auto run = std::make_shared<DownloadOrchestrator>("job-bench", "users/42/bench", dir / "dest", DownloadConfig{},
                                                      DownloadTransport::make(api), budget, store, tracker);
    run->set_blocking_pool(runtime.blocking_pool());
    const auto start = Clock::now();
    auto outcome = block_on(runtime.executor(), download_one_file(run, entry));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!outcome || *outcome != FileOutcome::Done) {
      std::fprintf(stderr, "%s: %s\n", entry.key.c_str(),
                   outcome ? "not done" : outcome.error().chain().c_str());
      return -1;
    }
    return seconds;
  }
};

int quick() {
  Bench bench;
  int failures = 0;
  struct Object {
    std::string name;
    std::uint64_t size;
    std::string checksum;
    bool ranged;
  };
  for (const Object& o : {Object{"ranged.bin", 300 * kMiB, "crc64nvme", true},
                          Object{"whole.bin", 20 * kMiB, "crc32", false}}) {
    const fs::path source = bench.dir / ("src-" + o.name);
    write_random(source, o.size, 42);
    auto entry = bench.put(o.name, json{{"path", source.string()}}, o.checksum, o.ranged);
    const double seconds = bench.download(entry);
    const bool exact = seconds >= 0 && same_bytes(source, bench.dir / "dest" / o.name);
    std::printf("%-10s %5llu MiB  %6.3f s  %6.2f GB/s  %s\n", o.name.c_str(),
                static_cast<unsigned long long>(o.size / kMiB), seconds,
                seconds > 0 ? static_cast<double>(o.size) / seconds / 1e9 : 0.0, exact ? "byte-exact" : "DIFFERENT");
    failures += exact ? 0 : 1;
  }
  std::printf("byte-exact: %d of 2 objects\n", 2 - failures);
  return failures == 0 ? 0 : 1;
}

int full(std::uint64_t gib) {
  Bench bench;
  const std::uint64_t size = gib << 30;
  auto entry = bench.put("big.bin", json{{"seed", 7}, {"size", size}}, "crc64nvme", true);
  const std::string url = bench.farm.control("s3/url", json{{"method", "GET"}, {"key", entry.key}})["url"];

  // The ceiling: 16 ranged curl streams, each writing its range of one file.
  const fs::path ceiling = bench.dir / "ceiling.bin";
  std::string streams;
  const std::uint64_t part = size / 16;
  for (int i = 0; i < 16; ++i) {
    const std::uint64_t first = part * static_cast<std::uint64_t>(i);
    const std::uint64_t last = i == 15 ? size - 1 : first + part - 1;
    streams += "curl -s --noproxy '*' -r " + std::to_string(first) + "-" + std::to_string(last) + " '" + url +
               "' | dd of=" + ceiling.string() + " bs=4M seek=" + std::to_string(first) +
               " oflag=seek_bytes conv=notrunc status=none & ";
  }
  const double ceiling_cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  auto start = Clock::now();
  run_shell("bash -c \"" + streams + "wait\"");
  const double ceiling_s = std::chrono::duration<double>(Clock::now() - start).count();
  const double ceiling_cpu = cpu_seconds(RUSAGE_CHILDREN) - ceiling_cpu_before;
  fs::remove(ceiling);

  // The peer: a download manager's sixteen connections. Its time counts only when it ended well with every byte.
  std::string aria = "not installed (bench/setup-deps installs it)";
  double aria_s = -1;
  double aria_cpu = 0;
  if (run_shell("command -v aria2c > /dev/null 2>&1") == 0) {
    const fs::path aria_file = bench.dir / "aria.bin";
    const double aria_cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    start = Clock::now();
    const int status = run_shell("aria2c -q -x16 -s16 -k16M --allow-overwrite=true -d " + bench.dir.string() +
                                 " -o aria.bin '" + url + "'");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    aria_cpu = cpu_seconds(RUSAGE_CHILDREN) - aria_cpu_before;
    std::error_code ec;
    const auto got = fs::file_size(aria_file, ec);
    if (status != 0 || ec || got != size) {
      aria = "failed (status " + std::to_string(status) + ", " + std::to_string(ec ? 0 : got) + " bytes)";
    } else {
      aria_s = seconds;
    }
    fs::remove(aria_file, ec);
  }

  const double cpu_before = cpu_seconds();
  const double ours_s = bench.download(entry);
  const double cpu = cpu_seconds() - cpu_before;
  if (ours_s < 0) return 1;
  const double gb = static_cast<double>(size) / 1e9;
  const auto chunks = static_cast<double>(plan_chunks(size, DownloadConfig{}.range_chunk).size());
  // Per chunk a seed and a done record; per file a handful of state, checksum and HEAD-time writes.
  const double writes = 2 * chunks + 4;
  std::printf("object            %llu GiB, CRC-64/NVME verified, into %s\n", static_cast<unsigned long long>(gib),
              bench.dir.parent_path().c_str());
  // CPU per GB: the ceiling's curl streams with their dd writers, the peer's process, ours; ours against the ceiling.
  std::printf("ceiling (16 curl) %7.3f s  %6.2f GB/s  cpu %.2f s/GB\n", ceiling_s, gb / ceiling_s, ceiling_cpu / gb);
  if (aria_s > 0) {
    std::printf("aria2c -x16       %7.3f s  %6.2f GB/s  cpu %.2f s/GB  %.2fx the ceiling\n", aria_s, gb / aria_s,
                aria_cpu / gb, ceiling_s / aria_s);
  } else {
    std::printf("aria2c -x16       %s\n", aria.c_str());
  }
  std::printf("ours              %7.3f s  %6.2f GB/s  cpu %.2f s/GB  %.2fx the ceiling (goal >= 0.85x)", ours_s,
              gb / ours_s, cpu / gb, ceiling_s / ours_s);
  if (aria_s > 0) std::printf(", %.2fx aria2c", aria_s / ours_s);
  std::printf("\n");
  std::printf("cpu               %.2f s/GB (goal <= 1.0), %.2fx the ceiling's (goal <= 2x)\n", cpu / gb,
              ceiling_cpu > 0 ? cpu / ceiling_cpu : 0.0);
  std::printf("ledger writes     %.1f /GB\npeak RSS          %ld MiB\n", writes / gb, peak_rss_mib());
  std::printf("byte budget peak  %llu MiB of %llu MiB\n",
              static_cast<unsigned long long>(bench.budget->peak_bytes() / kMiB),
              static_cast<unsigned long long>(bench.budget->total_bytes() / kMiB));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VLX_SOURCE_DIR", VLX_BENCH_SOURCE_DIR, 0);
  std::uint64_t gib = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") return quick();
    if (arg == "--gib" && i + 1 < argc) gib = std::stoull(argv[++i]);
  }
  return full(gib);
}
