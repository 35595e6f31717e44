// Opening the nine stores of the local database at start-up, in their fixed order, each with its own failure
// rule: stores 1 to 8 end start-up when they fail; the history (store 9) only turns itself off for the launch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "error.hpp"
#include "runtime.hpp"
#include "state/app_settings.hpp"
#include "state/bell_store.hpp"
#include "state/dcc_store.hpp"
#include "state/download_store.hpp"
#include "state/notify_log_store.hpp"
#include "state/realtime_store.hpp"
#include "state/render_jobs_store.hpp"
#include "state/resume_store.hpp"
#include "state/transfers_store.hpp"

namespace vlx::state {

struct Stores {
  std::shared_ptr<ResumeStore> resume;
  std::shared_ptr<DownloadStore> downloads;
  std::uint64_t next_job_seq = 1;  // seeded from the ledgers right after the download store opened
  std::shared_ptr<RenderJobStore> render_jobs;
  std::shared_ptr<DccStore> dcc;
  std::shared_ptr<RealtimeStore> realtime;
  std::shared_ptr<AppSettingsStore> settings;
  std::shared_ptr<BellStore> bell;
  std::shared_ptr<NotifyLogStore> notify_log;
};

// Stores 1 to 8, each awaited before the next, with the job counter seeded between the second and the third.
// The first store that fails ends start-up with its error; the stores opened before it are released.
// `verdict` is handed to the DCC store (its support check of listed rows).
[[nodiscard]] Task<Result<Stores>> open_stores(std::filesystem::path db_path, SupportVerdict verdict = {});

// Store 9, opened after the stored access token was read. Its start-up clean-up runs only when the settings'
// cached ui_v2_last is on. A failure is logged ("transfers history unavailable this launch — running without
// it", with the error) and answered with no store: the launch runs without history.
[[nodiscard]] Task<std::shared_ptr<TransfersStore>> open_history(std::filesystem::path db_path,
                                                               const AppSettingsStore& settings);

}  // namespace vlx::state
