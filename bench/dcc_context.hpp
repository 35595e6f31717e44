// What the DCC benchmarks share: a process list over a process folder of their own that counts its listings, the
// folder's 200 entries, and a context on a temporary SQLite file and a Linux layout over a temporary root and home,
// with that process list, no environment and the client's support window.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/api/fakefarm.hpp"
#include "auth/token_store.hpp"
#include "context/app_context.hpp"
#include "dcc/detect/kind.hpp"
#include "platform/dcc_layout.hpp"
#include "platform/process_list.hpp"
#include "runtime.hpp"

namespace vlx::bench {

class CountingProcesses final : public platform::ProcessList {
 public:
  explicit CountingProcesses(std::filesystem::path proc) : inner_(platform::proc_process_list(std::move(proc))) {}
  [[nodiscard]] std::vector<std::string> names() const override {
    ++listings_;
    return inner_->names();
  }
  [[nodiscard]] int listings() const { return listings_.load(); }

 private:
  std::shared_ptr<const platform::ProcessList> inner_;
  mutable std::atomic<int> listings_{0};
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// 200 processes, all "worker" but pid 77, which is Maya.
inline void write_process_table(const std::filesystem::path& proc) {
  for (int pid = 1; pid <= 200; ++pid) write_file(proc / std::to_string(pid) / "comm", pid == 77 ? "maya\n" : "worker\n");
}

// The folders of one benchmark under a scratch folder: root and home of the layout, the process folder, the database.
struct DccBenchFolders {
  std::filesystem::path root;
  std::filesystem::path home;
  std::filesystem::path proc;
  std::filesystem::path database;

  explicit DccBenchFolders(const std::filesystem::path& scratch)
      : root(scratch / "root"), home(scratch / "home"), proc(scratch / "proc"), database(scratch / "resume.sqlite3") {}
};

struct DccBenchContext {
  std::shared_ptr<CountingProcesses> processes;
  std::shared_ptr<const platform::DccLayout> layout;
  platform::EnvLookup env;
  std::shared_ptr<AppContext> ctx;
};

// The context over `folders` against the service double; none (with the error printed) when it cannot be opened.
inline std::optional<DccBenchContext> open_dcc_bench_context(Runtime& runtime, testing::FakeFarm& farm,
                                                             const DccBenchFolders& folders) {
  DccBenchContext out;
  out.processes = std::make_shared<CountingProcesses>(folders.proc);
  out.layout = std::make_shared<const platform::DccLayout>(platform::DccLayout::linux(folders.root, folders.home));
  out.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  ContextOptions options{.token_store = std::make_shared<auth::MemoryTokenStore>()};
  options.support_verdict = &dcc::support_verdict;
  options.dcc_layout = out.layout;
  options.processes = out.processes;
  options.env = out.env;
  auto ctx = block_on(runtime.executor(),
                      AppContext::create(runtime.blocking_pool(), farm.api_base(), folders.database, options));
  if (!ctx) {
    fmt::print(stderr, "context: {}\n", ctx.error().chain());
    return std::nullopt;
  }
  out.ctx = *ctx;
  return out;
}

// The service double's registry requests so far, over every DCC key.
inline int registry_requests(testing::FakeFarm& farm) {
  int total = 0;
  for (const char* key : {"3dsmax", "maya", "blender", "c4d", "houdini"}) {
    total += farm.calls("GET", std::string("/plugin/latest-version/") + key);
  }
  return total;
}

}  // namespace vlx::bench
