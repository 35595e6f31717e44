// One upload run against the service double: a signed-in upload client, the resume ledger in a real SQLite file,
// the process-wide byte budget, source files written into a temporary folder, and what the double's storage holds.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../api/fakefarm.hpp"
#include "api/api_client.hpp"
#include "auth/token_store.hpp"
#include "runtime.hpp"
#include "state/resume_store.hpp"
#include "transport/orchestrator.hpp"
#include "transport/s3_multipart.hpp"

namespace vlx::transport::test {

using nlohmann::json;

inline constexpr std::string_view kProject = "users/42/shot";

// `size` bytes that differ from file to file and from part to part (a part sent in the wrong place shows).
inline std::string pattern_bytes(std::uint64_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (std::uint64_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = static_cast<char>(x);
  }
  return bytes;
}

// A file outcome has no empty value, which waiting on a task from outside needs.
// One file's upload as its run sees it: with the ledger writes the file left behind it done.
inline Task<std::optional<Result<FileOutcome>>> upload_in(const Orchestrator& run, UploadSpec spec) {
  auto outcome = co_await upload_one_file(run, std::move(spec));
  co_await run.writes_behind->drain();
  co_return outcome;
}

// Connects a signed-in client of the double to its own ledger file; `ledger` may be one another process wrote.
class UploadRig {
 public:
  // `base` is the double's base URL; a child process reaches the parent's double through it.
  UploadRig(std::string base, std::filesystem::path folder)
      : base_(std::move(base)),
        folder_(std::move(folder)),
        api_(base_ + "/api/v2", *http::Client::create(api::upload_http_client_config()),
             std::make_shared<auth::MemoryTokenStore>(), runtime_.blocking_pool()) {
    std::filesystem::create_directories(folder_);
    auto answer = testing::raw_request(
        "POST", base_ + "/api/v2/auth/credentials",
        json{{"username", std::string(testing::kEmail)}, {"password", std::string(testing::kPassword)}});
    if (answer.status != 200) throw std::runtime_error("sign-in answered " + answer.body);
    const json data = answer.json_body()["data"];
    api_.install_session(data["access_token"].get<std::string>(), data["refresh_token"].get<std::string>());
    auto store = run(state::ResumeStore::open(folder_ / "resume.sqlite3"));
    if (!store) throw std::runtime_error(store.error().chain());
    resume_ = *store;
  }

  template <typename T>
  T run(Task<T> task) {
    return block_on(runtime_.executor(), std::move(task));
  }

  // A run of the project with the given retry policy; its files must be registered with `plan`.
  Orchestrator make_run(RetryPolicy retry = {50, 20000, 8, true}, std::uint32_t part_parallelism = 12,
                        ProgressSink sink = {}) {
    // Runs of one project share its lease slot and lock, as the engine's runs do.
    upload_ = UploadContext::make(api_, std::string(kProject), lease_, project_lock_);
    progress_ = ProgressTracker::make(sink ? std::move(sink) : [](ProgressEvent) {}, 0, 0);
    OrchestratorConfig config;
    config.retry = retry;
    config.part_parallelism = part_parallelism;
    return Orchestrator::make(upload_, api_, budget_, resume_, progress_, std::string(kProject), lease_, config);
  }

  // Writes the source file and plans it in the run's context.
  UploadSpec plan(const Orchestrator& run, const std::string& name, std::uint64_t size, std::uint64_t part_size,
                  std::uint32_t seed = 1) {
    const auto path = folder_ / name;
    if (!std::filesystem::exists(path)) std::ofstream(path, std::ios::binary) << pattern_bytes(size, seed);
    return plan_existing(run, name, size, part_size);
  }
  UploadSpec plan_existing(const Orchestrator& run, const std::string& name, std::uint64_t size,
                           std::uint64_t part_size) {
    UploadSpec spec;
    spec.key = std::string(kProject) + "/" + name;
    spec.source_path = folder_ / name;
    spec.rel = name;
    spec.size = size;
    spec.part_size = part_size;
    run.upload->register_part_source(spec.key, spec.source_path, part_size);
    return spec;
  }

  Result<FileOutcome> upload(const Orchestrator& run, const UploadSpec& spec) {
    return *this->run(upload_in(run, spec));
  }

  // The stored object's bytes, read back through a presigned GET of the double (empty when there is none).
  json control(const std::string& name, const std::optional<json>& body = std::nullopt) {
    auto answer = testing::raw_request(body ? "POST" : "GET", base_ + "/__control/" + name, body);
    if (answer.status != 200) throw std::runtime_error("control " + name + " answered " + answer.body);
    return answer.json_body();
  }

  std::string stored_bytes(const std::string& key) {
    json url = control("s3/url", json{{"method", "GET"}, {"key", key}});
    auto answer = testing::raw_request("GET", url["url"].get<std::string>());
    return answer.status == 200 ? answer.body : std::string();
  }
  std::string source_bytes(const std::string& name) {
    std::ifstream in(folder_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // PUT requests the storage received for the key (parts included), whatever their answer.
  int puts_of(const std::string& key) {
    json counters = control("s3/counters");
    auto it = counters["puts"].find(key);
    return it == counters["puts"].end() ? 0 : it->get<int>();
  }
  std::optional<state::UploadJobRow> job(const std::string& key) {
    auto row = run(resume_->job_by_key(key));
    if (!row) throw std::runtime_error(row.error().chain());
    return *row;
  }
  std::vector<state::UploadPartRow> parts_of(std::int64_t job_id) {
    auto rows = run(resume_->parts_of_job(job_id));
    if (!rows) throw std::runtime_error(rows.error().chain());
    return *rows;
  }
  void fault(const std::string& key, json body) {
    body["key"] = key;
    control("s3/fault", body);
  }

  const std::filesystem::path& folder() const { return folder_; }
  api::ApiClient& api() { return api_; }
  const std::shared_ptr<ByteBudget>& budget() const { return budget_; }
  const std::shared_ptr<ProgressTracker>& progress() const { return progress_; }

 private:
  Runtime runtime_{4, 4};
  std::string base_;
  std::filesystem::path folder_;
  api::ApiClient api_;
  std::shared_ptr<state::ResumeStore> resume_;
  std::shared_ptr<ByteBudget> budget_ = ByteBudget::make();
  std::shared_ptr<LeaseSlot> lease_ = std::make_shared<LeaseSlot>();
  std::shared_ptr<ProjectLock> project_lock_ = std::make_shared<ProjectLock>();
  std::shared_ptr<UploadContext> upload_;
  std::shared_ptr<ProgressTracker> progress_;
};

}  // namespace vlx::transport::test
