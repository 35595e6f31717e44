// A plug-in install end to end beside the same work done by standard tools one after the other: the bundle of
// bundle_tree.hpp (5,000 files, 150 MiB unpacked) served over HTTPS by nginx on loopback (bench/setup-deps
// installs nginx-light; the certificate is the service double's test authority's), then
//
//   ours    download_plugin_bundle (the body streamed into a private file and hashed as it arrives), then
//           install_plugin_bundle with that digest (unpack into the staging folder, swap it in, the ledger in a
//           real database file), once as a first install and once as an update over the installed folder, so
//           that the backup and its deletion are in the figure
//   theirs  `curl -s -o` of the same URL with --cacert, `sha256sum` of the file, `unzip -q` into a fresh folder
//
// all on one file system. Goal: theirs/ours >= 1.0, since our hashing overlaps the download where sha256sum reads
// the file again. Our stages: download+hash until the download answers; extract from there until the ledger
// records the staged folder; swap from there until the install answers (the renames, the marker, and in an update
// the old folder's removal, which is also shown on its own beside an `rm -rf` of unzip's folder of the round
// before: on a disk the removal of 5,000 files can cost more than all the rest). The stages of each are printed
// from the best round (by total); round 0 warms the caches and is not counted. Fails when the installed folder
// differs from the generated tree in a byte, or our digest from sha256sum's.
//
//   install_bench [--dir /tmp] [--rounds 3] [--scale 1.0]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "../tests/lib/child_process.hpp"
#include "bundle_tree.hpp"
#include "dcc/install/download.hpp"
#include "dcc/install/file_ops.hpp"
#include "dcc/install/pipeline.hpp"
#include "dcc/install/plugin_state.hpp"
#include "local_nginx.hpp"
#include "runtime.hpp"
#include "state/dcc_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vlx;
using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Runs `command` through the shell; its time in seconds and what it printed.
std::pair<double, std::string> timed_shell(const std::string& command) {
  const auto start = Clock::now();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("failed: " + command);
  std::string out;
  std::array<char, 4096> buffer{};
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), n);
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return {seconds_between(start, Clock::now()), out};
}

// The real file system, noting when the pipeline records each stage in its ledger.
class StageClock final : public dcc::PluginFileOps {
 public:
  Status rename(const fs::path& from, const fs::path& to) override { return real_->rename(from, to); }
  Status remove_tree(const fs::path& path) override {
    const auto start = Clock::now();
    auto removed = real_->remove_tree(path);
    std::lock_guard lock(mutex_);
    removing_ += seconds_between(start, Clock::now());
    return removed;
  }
  Status write_file(const fs::path& path, std::string_view content) override { return real_->write_file(path, content); }
  Status make_folders(const fs::path& path) override { return real_->make_folders(path); }
  void ledger_written(std::string_view state) override {
    std::lock_guard lock(mutex_);
    at_[std::string(state)] = Clock::now();
  }
  // The time spent removing folders (the old plug-in's, once it is a backup).
  double removing() {
    std::lock_guard lock(mutex_);
    return removing_;
  }
  Clock::time_point at(const std::string& state) {
    std::lock_guard lock(mutex_);
    const auto found = at_.find(state);
    if (found == at_.end()) throw std::runtime_error("the install recorded no state " + state);
    return found->second;
  }

 private:
  std::shared_ptr<dcc::PluginFileOps> real_ = dcc::system_file_ops();
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> at_;
  double removing_ = 0;
};

struct Stages {
  double a = 0, b = 0, c = 0;  // ours: download+hash, extract, swap; theirs: curl, sha256sum, unzip
  // Not in the total: ours, the part of the swap that removed the old folder; theirs, `rm -rf` of the folder
  // unzip made in the round before (the same files, about as long on disk as our backup's).
  double removal = 0;
  [[nodiscard]] double total() const { return a + b + c; }
};

struct Setup {
  Runtime& runtime;
  std::shared_ptr<state::DccStore> store;
  std::string url;
  fs::path ca_file;
  fs::path downloads;
  dcc::PluginTarget target;
  std::string expected_sha256;
};

// One install of the served bundle as `plugin_version`: the download, then the pipeline with its digest.
Stages install_once(Setup& s, const std::string& plugin_version) {
  Stages out;
  const auto start = Clock::now();
  const dcc::DownloadOptions options{.ca_file = s.ca_file.string()};
  auto bundle = block_on(s.runtime.executor(), dcc::download_plugin_bundle(s.runtime.blocking_pool(), s.url,
                                                                           s.downloads, "vlx-plugin-bench", options));
  if (!bundle) throw std::runtime_error("the download failed: " + bundle.error().message);
  const auto downloaded = Clock::now();
  if (bundle->sha256 != s.expected_sha256) {
    throw std::runtime_error(fmt::format("the download's digest {} is not sha256sum's {}", bundle->sha256,
                                         s.expected_sha256));
  }
  auto stages = std::make_shared<StageClock>();
  dcc::BundleInstall install{.kind = dcc::DccKind::Houdini,
                             .dcc_version = "20.5",
                             .plugin_version = plugin_version,
                             .expected_sha256 = s.expected_sha256,
                             .archive = bundle->path,
                             .archive_sha256 = bundle->sha256,
                             .target = s.target};
  const dcc::InstallEnv env{.store = s.store, .blocking = &s.runtime.blocking_pool(), .files = stages};
  auto done = block_on(s.runtime.executor(), dcc::install_plugin_bundle(env, std::move(install)));
  const auto installed = Clock::now();
  if (!done) throw std::runtime_error("the install failed: " + done.error().chain());
  if (*done) throw std::runtime_error("the install was deferred");
  fs::remove(bundle->path);
  out.a = seconds_between(start, downloaded);
  out.b = seconds_between(downloaded, stages->at("staged"));
  out.c = seconds_between(stages->at("staged"), installed);
  out.removal = stages->removing();
  return out;
}

Stages theirs_once(const Setup& s, const fs::path& work) {
  Stages out;
  const fs::path file = work / "by-curl.zip";
  const fs::path folder = work / "by-unzip";
  fs::remove(file);
  if (fs::exists(folder)) out.removal = timed_shell(fmt::format("rm -rf '{}'", folder.string())).first;
  fs::create_directories(folder);
  out.a = timed_shell(fmt::format("curl -s -o '{}' --cacert '{}' '{}'", file.string(), s.ca_file.string(), s.url))
              .first;
  const auto [hash_time, printed] = timed_shell(fmt::format("sha256sum '{}'", file.string()));
  if (printed.substr(0, 64) != s.expected_sha256) throw std::runtime_error("curl's file has another digest");
  out.b = hash_time;
  out.c = timed_shell(fmt::format("unzip -q '{}' -d '{}'", file.string(), folder.string())).first;
  return out;
}

std::optional<std::string> nginx_program() {
  if (auto found = testing::on_path("nginx")) return found;
  if (::access("/usr/sbin/nginx", X_OK) == 0) return "/usr/sbin/nginx";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [dir, rounds, scale] = bench::parse_bundle_bench_options(argc, argv);
  const auto nginx_exe = nginx_program();
  if (!nginx_exe) {
    std::fprintf(stderr, "install_bench serves the bundle from nginx: run bench/setup-deps\n");
    return 2;
  }
  for (const char* program : {"curl", "sha256sum", "zip", "unzip"}) {
    if (!testing::on_path(program)) {
      std::fprintf(stderr, "install_bench needs %s: scripts/setup-deps installs it\n", program);
      return 2;
    }
  }
  const fs::path work = dir / fmt::format("vlx-install-bench-{}", ::getpid());
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{work};
  const fs::path tree = work / "tree";
  const fs::path www = work / "www";
  fs::create_directories(www);
  const auto bundle = bench::write_bundle(tree, www / "bundle.zip", scale);
  const auto archive_size = fs::file_size(www / "bundle.zip");

  const fs::path tls_dir = fs::path(VLX_BENCH_SOURCE_DIR) / "tools/fakefarm/tls";
  const bench::LocalNginx nginx(*nginx_exe, work / "nginx", 2,
                                "  sendfile on;\n  tcp_nopush on;\n  default_type application/octet-stream;\n",
                                "    root " + www.string() + ";\n",
                                bench::NginxTls{tls_dir / "server.pem", tls_dir / "server.key"});
  if (!nginx.running()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }

  Runtime runtime;
  auto store = block_on(runtime.executor(), state::DccStore::open(work / "state.sqlite3"));
  if (!store) {
    std::fprintf(stderr, "the ledger did not open: %s\n", store.error().chain().c_str());
    return 1;
  }
  Setup setup{.runtime = runtime,
              .store = *store,
              .url = fmt::format("https://127.0.0.1:{}/bundle.zip", nginx.port()),
              .ca_file = tls_dir / "ca.pem",
              .downloads = work / "cache/plugin-bundles",
              .target = {},
              .expected_sha256 = {}};
  fs::create_directories(setup.downloads.parent_path());  // the cache folder; the download makes its own inside
  setup.target.dir = work / "home/houdini20.5/vlx_plugin";
  setup.target.bundle_root = bench::kBundleRoot;
  setup.expected_sha256 =
      timed_shell(fmt::format("sha256sum '{}'", (www / "bundle.zip").string())).second.substr(0, 64);
  // nginx is a child of ours that takes a moment to listen.
  for (int i = 0; i < 200 && std::system(fmt::format("curl -sf -o /dev/null --cacert '{}' '{}'",
                                                     setup.ca_file.string(), setup.url)
                                             .c_str()) != 0;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  std::optional<Stages> theirs, first, update;
  auto keep_best = [](std::optional<Stages>& best, const Stages& round) {
    if (!best || round.total() < best->total()) best = round;
  };
  try {
    for (int round = 0; round <= rounds; ++round) {
      fs::remove_all(setup.target.dir);
      const Stages t = theirs_once(setup, work);
      const Stages f = install_once(setup, fmt::format("1.0.{}", round));
      const Stages u = install_once(setup, fmt::format("2.0.{}", round));
      if (round == 0) continue;
      keep_best(theirs, t);
      keep_best(first, f);
      keep_best(update, u);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  // Byte for byte what was generated, less the marker the install adds.
  const int differs = std::system(fmt::format("diff -r -x '{}' '{}' '{}' >/dev/null", dcc::kPluginMarkerFile,
                                              (tree / bench::kBundleRoot).string(), setup.target.dir.string())
                                      .c_str());
  if (differs != 0) {
    std::fprintf(stderr, "the installed folder differs from the generated tree\n");
    return 1;
  }

  std::printf("bundle          %zu files, %.1f MiB unpacked, %.1f MiB zipped, from nginx over TLS on loopback\n",
              bundle.files, static_cast<double>(bundle.bytes) / (1 << 20),
              static_cast<double>(archive_size) / (1 << 20));
  std::printf("best of %d rounds, in seconds   first install   update\n", rounds);
  std::printf("ours   download+hash   %13.3f %9.3f\n", first->a, update->a);
  std::printf("       extract         %13.3f %9.3f\n", first->b, update->b);
  std::printf("       swap            %13.3f %9.3f\n", first->c, update->c);
  std::printf("       total           %13.3f %9.3f\n", first->total(), update->total());
  std::printf("       (of the swap: removing the old folder %9.3f)\n", update->removal);
  std::printf("theirs curl -s -o      %13.3f\n", theirs->a);
  std::printf("       sha256sum       %13.3f\n", theirs->b);
  std::printf("       unzip -q        %13.3f\n", theirs->c);
  std::printf("       sum             %13.3f\n", theirs->total());
  std::printf("       (not summed: rm -rf of unzip's folder %5.3f)\n", theirs->removal);
  std::printf("theirs/ours            %12.2fx %8.2fx   (goal >= 1.0x)\n", theirs->total() / first->total(),
              theirs->total() / update->total());
  return 0;
}
