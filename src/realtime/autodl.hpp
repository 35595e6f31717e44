// Auto-download of finished render outputs: whether a job qualifies, the per-job relist slot that turns a burst of
// job events into one listing every 20 seconds, and the run that resolves the job's storage prefix and local
// folder and hands them to the folder download engine under the stable id "autodl-{job}". A run is cheap and
// idempotent: the engine's ledger keeps it from fetching a file twice, and its refusal of a second run of the same
// id sorts out overlapping calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <vector>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "error.hpp"
#include "realtime/apply.hpp"
#include "runtime.hpp"
#include "state/app_settings.hpp"
#include "state/realtime_store.hpp"
#include "state/render_jobs_store.hpp"
#include "transfers/engine_owners.hpp"
#include "transfers/recorder.hpp"
#include "transport/download_cmd.hpp"

namespace vlx {
class AppContext;
}

namespace vlx::realtime {

// The exact stored texts; anything else is no mode (and a stored row then reads as ticked).
[[nodiscard]] std::optional<state::AutoDownloadMode> parse_auto_download_mode(std::string_view text);

// The mode that counts: the stored one only under the v2 interface, where a user who never chose gets every job
// of this machine.
[[nodiscard]] state::AutoDownloadMode effective_auto_download_mode(state::AutoDownloadMode stored, bool v2_on,
                                                                   bool mode_chosen);

// What every run works with; copied per run (shared handles only).
struct AutoDownloadContext {
  std::shared_ptr<state::RealtimeStore> store;
  api::ApiClient api;
  // The engine's shared parts, bound to `api`.
  transport::DownloadShared engine;
  std::optional<transfers::TransfersRecorder> recorder;
  // Without these the mode is always ticked and a job's origin is never read.
  std::shared_ptr<state::AppSettingsStore> settings;
  std::shared_ptr<state::RenderJobStore> render_jobs;
  std::shared_ptr<transfers::EngineOwners> owners;
  asio::thread_pool* blocking = nullptr;
  asio::any_io_executor executor;
};

[[nodiscard]] AutoDownloadContext auto_download_context(const std::shared_ptr<AppContext>& ctx,
                                                        asio::any_io_executor executor);

struct AutoDownloadRequest {
  std::int64_t job_id = 0;
  bool force = false;
  std::optional<std::int64_t> owner_user_id;
  std::optional<std::string> expected_account_key;
};

// Doing nothing is a success: a job that does not qualify, a slot that is not free, nothing new to fetch.
[[nodiscard]] Task<Status> run_auto_download(AutoDownloadContext ctx, AutoDownloadRequest request);

// "autodl-{job}".
[[nodiscard]] std::string auto_download_engine_id(std::int64_t job_id);

// The history label of a job folder: the name without its "{job}_" head when something follows it.
[[nodiscard]] std::string auto_download_label(std::int64_t job_id, std::string_view folder_name);

class AutoDownloader final : public AutoDownloadHook {
 public:
  explicit AutoDownloader(AutoDownloadContext ctx) : ctx_(std::move(ctx)) {}
  void on_job(std::int64_t job_id, bool terminal) override;
  void on_user_job(std::int64_t user_id, std::int64_t job_id, bool terminal) override;
  [[nodiscard]] const AutoDownloadContext& context() const { return ctx_; }

 private:
  void spawn(AutoDownloadRequest request);
  AutoDownloadContext ctx_;
};

}  // namespace vlx::realtime

namespace vlx::realtime {

// Whether the re-verify at start-up looks at a download job of this engine id: auto-download jobs, numbered
// download jobs and the stable transfer ids.
[[nodiscard]] bool reverify_keeps_engine_id(std::string_view engine_id);

// The jobs a start-up resume turned into submitted jobs, ascending; all of `after` when `before` is empty.
[[nodiscard]] std::vector<std::int64_t> nudged_jobs(const std::set<std::int64_t>& before,
                                                    const std::set<std::int64_t>& after);

// Once per launch: runs `resume` (the start-up resume of submissions); under the v2 interface, gives each job it
// turned into a submitted one a forced run; then re-verifies the downloads of the last 24 hours.
[[nodiscard]] Task<void> auto_download_worker(AutoDownloadContext ctx, std::function<Task<void>()> resume,
                                              std::chrono::milliseconds first_wait = std::chrono::seconds(30),
                                              std::uint32_t attempts = 8);

// Re-checks the downloads that finished files in the last 24 hours; what cannot start now is tried again, up to
// `attempts` times with a doubling wait from `first_wait` (capped at 10 minutes), but for a download whose folder
// another run holds: that one is tried again when the holder lets go of the folder.
[[nodiscard]] Task<void> auto_download_boot_reverify(AutoDownloadContext ctx, std::chrono::milliseconds first_wait,
                                                     std::uint32_t attempts);

}  // namespace vlx::realtime
