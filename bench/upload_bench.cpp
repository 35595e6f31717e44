// upload_bench: the upload engine end to end over loopback, a plain program rather than a Google Benchmark one
// because what it reports are ratios against curl in the same run.
//
//   upload_bench --quick [--dir DIR]
//       starts its own service double, signs in, sends a 300 MiB multipart file and a 1 MiB single PUT through the
//       engine into the double's storage and exits non-zero unless the storage holds both with the size and CRC-32
//       of their source files (the double checks every part's checksum as it arrives).
//   upload_bench [--size BYTES|4G] [--dir DIR] [--parallelism N]
//       one file (default 4 GiB) through the engine into s3_sink, the double only signing: the engine's MB/s beside
//       one `curl -T` stream of the same file into the same sink and the sink's ceiling (bench/sink_ceiling.sh:
//       sixteen parallel `curl -T` of its parts), then peak RSS against the byte budget's peak, CPU seconds per GB
//       and what the engine read per uploaded byte. Figures to compare, not pass marks; it fails only when the
//       upload does. MB/s are 10^6 bytes per second.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/transport/upload_fixture.hpp"
#include "sink_process.hpp"
#include "transport/integrity.hpp"
#include "transport/upload_plan.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vlx::testing::FakeFarm;
using vlx::transport::FileOutcome;
using vlx::transport::test::UploadRig;

constexpr std::uint64_t kMiB = 1ull << 20;

struct Options {
  bool quick = false;
  std::uint64_t size = 4ull << 30;
  fs::path dir = fs::temp_directory_path();
  std::uint32_t parallelism = 12;
};

[[noreturn]] void usage_error(const std::string& what) {
  std::cerr << "upload_bench: " << what << "\nusage: upload_bench [--quick] [--size BYTES[K|M|G]] [--dir DIR] "
               "[--parallelism N]\n";
  std::exit(2);
}

std::uint64_t parse_size(const std::string& text) {
  std::size_t used = 0;
  std::uint64_t value = 0;
  try {
    value = std::stoull(text, &used);
  } catch (const std::exception&) {
    usage_error("--size wants a number of bytes, optionally with K, M or G");
  }
  const std::string suffix = text.substr(used);
  if (suffix == "K") return value << 10;
  if (suffix == "M") return value << 20;
  if (suffix == "G") return value << 30;
  if (!suffix.empty()) usage_error("--size wants a number of bytes, optionally with K, M or G");
  return value;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--size") {
      options.size = parse_size(value());
    } else if (arg == "--dir") {
      options.dir = value();
    } else if (arg == "--parallelism") {
      options.parallelism = static_cast<std::uint32_t>(parse_size(value()));
      if (options.parallelism == 0 || options.parallelism > 64) usage_error("--parallelism out of 1..64");
    } else {
      usage_error("unknown argument " + arg);
    }
  }
  if (options.size == 0) usage_error("--size must be above 0");
  return options;
}

// `size` bytes that differ from 8-byte word to word (xorshift), written in large blocks, so that a part sent in the
// wrong place or twice changes the CRC. Answers the file's CRC-32.
std::uint32_t write_file(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(8 * kMiB / sizeof(std::uint64_t));
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  std::uint32_t crc = 0;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    const std::uint64_t n = std::min<std::uint64_t>(size - written, block.size() * sizeof(std::uint64_t));
    const std::string_view bytes(reinterpret_cast<const char*>(block.data()), n);
    out.write(bytes.data(), static_cast<std::streamsize>(n));
    crc = vlx::transport::crc32_update(crc, bytes);
    written += n;
  }
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return crc;
}

// The engine's verdict on one file, the error chain printed when there is one.
bool upload_completed(UploadRig& rig, const vlx::transport::Orchestrator& run,
                      const vlx::transport::UploadSpec& spec) {
  auto outcome = rig.upload(run, spec);
  if (!outcome) {
    std::cerr << spec.rel << ": " << outcome.error().chain() << "\n";
    return false;
  }
  if (*outcome != FileOutcome::completed()) {
    std::cerr << spec.rel << ": ended " << outcome->text() << " (" << run.failed_reason->get().value_or("no code")
              << ")\n";
    return false;
  }
  return true;
}

// --quick: the double's storage holds both files with their size and CRC-32, or the program fails.
int quick() {
  FakeFarm farm;
  vlx::testing::ScratchDir scratch;
  UploadRig rig(farm.base(), scratch.path() / "rig");
  struct Case {
    std::string name;
    std::uint64_t size;
    bool multipart;
  };
  const Case cases[] = {{"multipart-300MiB.bin", 300 * kMiB, true}, {"single-1MiB.bin", 1 * kMiB, false}};
  bool all_good = true;
  std::uint64_t seed = 1;
  for (const auto& c : cases) {
    const std::uint64_t part_size = vlx::transport::part_size_for(c.size);
    const std::uint32_t crc = write_file(rig.folder() / c.name, c.size, seed++);
    auto run = rig.make_run();
    auto spec = rig.plan_existing(run, c.name, c.size, part_size);
    const auto t0 = std::chrono::steady_clock::now();
    bool good = upload_completed(rig, run, spec);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    json stored;
    if (good) {
      auto answer = vlx::testing::raw_request("GET", farm.base() + "/__control/s3/object?key=" + spec.key);
      stored = answer.status == 200 ? answer.json_body() : json();
      const bool size_ok = stored.is_object() && stored.value("size", std::uint64_t{0}) == c.size;
      const bool crc_ok = stored.is_object() && stored["crc32"] == vlx::transport::crc32_base64(crc);
      const auto job = rig.job(spec.key);
      const bool way_ok = job && (job->upload_id == "single-put") == !c.multipart;
      good = size_ok && crc_ok && way_ok;
      if (!good) {
        std::cerr << c.name << ": stored " << (stored.is_null() ? std::string("nothing") : stored.dump())
                  << ", expected size " << c.size << " and crc32 " << vlx::transport::crc32_base64(crc)
                  << (way_ok ? "" : (c.multipart ? ", as a multipart upload" : ", as a single PUT")) << "\n";
      }
    }
    std::printf("%-22s %10llu bytes  %-9s %6.2f s  %s\n", c.name.c_str(), static_cast<unsigned long long>(c.size),
                c.multipart ? "multipart" : "single", secs,
                good ? ("stored, crc32 " + stored["crc32"].get<std::string>() + " matches").c_str() : "FAILED");
    all_good = all_good && good;
  }
  std::printf("%s\n", all_good ? "quick: both files stored byte-exact" : "quick: FAILED");
  return all_good ? 0 : 1;
}

using Sink = vlx::bench::SinkProcess;

struct Usage {
  double cpu_s = 0;
  long max_rss_kib = 0;
  std::uint64_t rchar = 0;
  std::uint64_t read_bytes = 0;
};

// CPU seconds, user and system, of the ended children this process waited for.
double children_cpu_s() {
  rusage r{};
  getrusage(RUSAGE_CHILDREN, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

Usage usage_now() {
  Usage u;
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  u.cpu_s = static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
            static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  u.max_rss_kib = r.ru_maxrss;
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") u.rchar = value;
    if (name == "read_bytes:") u.read_bytes = value;
  }
  return u;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c + "\n";
}

double mb_per_s(std::uint64_t bytes, double secs) { return static_cast<double>(bytes) / 1e6 / secs; }

// Runs a shell command and answers its standard output; empty with the exit status in `status`.
std::string capture(const std::string& command, int& status) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    status = -1;
    return {};
  }
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  status = pclose(pipe);
  return out;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int full(const Options& options) {
  const fs::path work = options.dir / ("upload_bench." + std::to_string(getpid()));
  fs::create_directories(work);
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{work};

  FakeFarm farm;
  Sink sink;
  farm.control("s3/presign", json{{"base", sink.base()}});
  UploadRig rig(farm.base(), work / "rig");

  const std::string name = "big.bin";
  const std::uint64_t size = options.size;
  const std::uint64_t part_size = vlx::transport::part_size_for(size);
  std::printf("making a %llu-byte file in %s\n", static_cast<unsigned long long>(size), work.c_str());
  const std::uint32_t crc = write_file(rig.folder() / name, size, 42);
  const std::uint64_t parts = size <= part_size ? 1 : (size + part_size - 1) / part_size;
  std::printf("sink at %s; %llu parts of %llu MiB, %u in flight; %u hardware threads, load average %s",
              sink.base().c_str(), static_cast<unsigned long long>(parts),
              static_cast<unsigned long long>(part_size / kMiB), options.parallelism,
              std::thread::hardware_concurrency(), load_average().c_str());

  // The engine.
  auto run = rig.make_run({50, 20000, 8, true}, options.parallelism);
  auto spec = rig.plan_existing(run, name, size, part_size);
  const json before = sink.stats();
  const Usage u0 = usage_now();
  const auto t0 = std::chrono::steady_clock::now();
  auto outcome = rig.upload(run, spec);
  const double engine_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const Usage u1 = usage_now();
  const json after = sink.stats();
  if (!outcome || *outcome != FileOutcome::completed()) {
    std::cerr << "the engine's upload failed: "
              << (outcome ? outcome->text() + " " + run.failed_reason->get().value_or("") : outcome.error().chain())
              << "\n";
    return 1;
  }
  const auto delta = [&](const char* field) { return after[field].get<std::uint64_t>() - before[field].get<std::uint64_t>(); };
  const std::uint64_t received = delta("body_bytes");
  const std::uint64_t refused = delta("refused");
  const std::uint64_t sent_parts = parts == 1 ? delta("puts") : delta("parts");
  if (received < size || sent_parts < parts) {
    std::cerr << "the sink received " << received << " bytes in " << sent_parts << " bodies, not the file's " << size
              << " in " << parts << "\n";
    return 1;
  }

  // One curl stream of the same file into the same sink, its CRC declared as the engine declares it.
  const std::string curl_url = sink.base() + "/storage/velmora-spaces/bench/curl-one.bin";
  int status = 0;
  const double curl_cpu0 = children_cpu_s();
  const auto c0 = std::chrono::steady_clock::now();
  const std::string code = capture("curl -sS --noproxy '*' -o /dev/null -w '%{http_code}' -T " +
                                       quoted((rig.folder() / name).string()) +
                                       " -H 'x-amz-checksum-crc32: " + vlx::transport::crc32_base64(crc) + "' " +
                                       quoted(curl_url),
                                   status);
  const double curl_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
  const double curl_cpu = children_cpu_s() - curl_cpu0;
  if (status != 0 || code != "200") {
    std::cerr << "curl -T answered " << code << " (status " << status << ")\n";
    return 1;
  }

  // The sink's ceiling: sixteen curl streams of the parts of a file of the same size.
  std::printf("sink ceiling (bench/sink_ceiling.sh, one run):\n");
  std::fflush(stdout);
  const std::string ceiling = capture(quoted(std::string(VLX_BENCH_SOURCE_DIR) + "/bench/sink_ceiling.sh") +
                                          " --runs 1 --size " + std::to_string(size) + " --dir " +
                                          quoted(work.string()) + " --sink " + quoted(VLX_SINK_EXE),
                                      status);
  double ceiling_mbs = 0;
  {
    std::istringstream lines(ceiling);
    std::string line;
    while (std::getline(lines, line)) {
      std::printf("  %s\n", line.c_str());
      unsigned long long one = 0, many = 0;
      int streams = 0;
      if (std::sscanf(line.c_str(), "best: one stream %llu MB/s, %d streams %llu MB/s", &one, &streams, &many) == 3) {
        ceiling_mbs = static_cast<double>(many);
      }
    }
  }
  if (status != 0 || ceiling_mbs == 0) std::printf("  (no ceiling figure: the script exited with %d)\n", status);

  const double engine_mbs = mb_per_s(size, engine_s);
  const double curl_mbs = mb_per_s(size, curl_s);
  const double gb = static_cast<double>(size) / 1e9;
  const auto budget = rig.budget();
  std::printf("\nfile %llu bytes, %llu parts\n", static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(parts));
  std::printf("engine           %8.0f MB/s  (%.2f s; the sink took %llu bytes, %llu refused)\n", engine_mbs, engine_s,
              static_cast<unsigned long long>(received), static_cast<unsigned long long>(refused));
  std::printf("curl -T, 1       %8.0f MB/s  engine/curl %.2fx, curl's CPU %.2f s/GB\n", curl_mbs,
              engine_mbs / curl_mbs, curl_cpu / gb);
  if (ceiling_mbs > 0) {
    std::printf("sink ceiling, 16 %8.0f MB/s  engine/ceiling %.2fx\n", ceiling_mbs, engine_mbs / ceiling_mbs);
  }
  std::printf("peak RSS         %8.0f MiB   budget peak %.0f MiB of %.0f MiB\n",
              static_cast<double>(u1.max_rss_kib) / 1024.0, static_cast<double>(budget->peak_bytes()) / kMiB,
              static_cast<double>(budget->total_bytes()) / kMiB);
  std::printf("CPU              %8.2f s/GB (goal <= 0.6; user + system of this process, service double and sink "
              "excluded)\n",
              (u1.cpu_s - u0.cpu_s) / gb);
  std::printf("reads per byte   %8.2f read() bytes (rchar), %.2f from the block device (read_bytes)\n",
              static_cast<double>(u1.rchar - u0.rchar) / static_cast<double>(size),
              static_cast<double>(u1.read_bytes - u0.read_bytes) / static_cast<double>(size));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // The double is found from the source tree this program was built from.
  setenv("VLX_SOURCE_DIR", VLX_BENCH_SOURCE_DIR, 0);
  const Options options = parse_options(argc, argv);
  try {
    return options.quick ? quick() : full(options);
  } catch (const std::exception& e) {
    std::cerr << "upload_bench: " << e.what() << "\n";
    return 1;
  }
}
