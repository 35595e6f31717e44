/*
 * Opens the stores on one database path, one after another, and gathers them in a Stores value.
 * Each open is awaited and checked before the next begins, so an error leaves at once and the
 * local Stores drops its references to those already open. open_history comes later, as it reads
 * the opened settings store, and turns a failure into a null pointer.
 */
#include "state/stores.hpp"

#include <utility>

#include "state/job_seq.hpp"
#include "state/log_hook.hpp"

namespace vlx::state {

Task<Result<Stores>> open_stores(std::filesystem::path db_path, SupportVerdict verdict) {
  Stores stores;

  auto resume = co_await ResumeStore::open(db_path);
  if (!resume) co_return tl::unexpected(std::move(resume.error()));
  stores.resume = std::move(*resume);

  auto downloads = co_await DownloadStore::open(db_path);
  if (!downloads) co_return tl::unexpected(std::move(downloads.error()));
  stores.downloads = std::move(*downloads);

  // Must follow the download store, whose pool it borrows; before that stores.downloads is null.
  stores.next_job_seq = co_await seed_job_seq(*stores.downloads->pool());

  auto render_jobs = co_await RenderJobStore::open(db_path);
  if (!render_jobs) co_return tl::unexpected(std::move(render_jobs.error()));
  stores.render_jobs = std::move(*render_jobs);

  // The path is copied for each open, but verdict has a single user and is moved.
  auto dcc = co_await DccStore::open(db_path, std::move(verdict));
  if (!dcc) co_return tl::unexpected(std::move(dcc.error()));
  stores.dcc = std::move(*dcc);

  auto realtime = co_await RealtimeStore::open(db_path);
  if (!realtime) co_return tl::unexpected(std::move(realtime.error()));
  stores.realtime = std::move(*realtime);

  auto settings = co_await AppSettingsStore::open(db_path);
  if (!settings) co_return tl::unexpected(std::move(settings.error()));
  stores.settings = std::move(*settings);

  auto bell = co_await BellStore::open(db_path);
  if (!bell) co_return tl::unexpected(std::move(bell.error()));
  stores.bell = std::move(*bell);

  auto notify_log = co_await NotifyLogStore::open(db_path);
  if (!notify_log) co_return tl::unexpected(std::move(notify_log.error()));
  stores.notify_log = std::move(*notify_log);

  co_return stores;
}

Task<std::shared_ptr<TransfersStore>> open_history(std::filesystem::path db_path, const AppSettingsStore& settings) {
  auto history = co_await TransfersStore::open(std::move(db_path), settings.ui_v2_cached_on());
  if (!history) {
    log_line({LogLevel::Error, "transfers history unavailable this launch — running without it",
              {{"error", history.error().chain()}}});
    // Callers must test the result for null before using the history.
    co_return nullptr;
  }
  co_return std::move(*history);
}

}  // namespace vlx::state
