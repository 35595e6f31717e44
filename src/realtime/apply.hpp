// Every realtime event, from the stream or from the REST catch-up, is applied here and only here: a job update is
// written under the per-job sequence guard (live_jobs.last_applied_seq) and only an update newer than what is
// stored goes on to the front end's broadcast, the auto-download hook and the job listeners. A forced sign-out
// signs the client out locally; sync requests are passed on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "api/api_client.hpp"
#include "auth/token_store.hpp"
#include "context/app_context.hpp"
#include "error.hpp"
#include "realtime/broadcast.hpp"
#include "realtime/event.hpp"
#include "runtime.hpp"
#include "state/realtime_store.hpp"
#include "transfers/recorder.hpp"

namespace vlx::realtime {

// Told about applied updates of the signed-in (or unidentified) user and about forced sign-outs. `on_job_update`
// runs inside the realtime task, and for REST events inside the realtime store's lock: it must only hand the
// update to its own worker and return.
class JobListener {
 public:
  virtual ~JobListener() = default;
  virtual void on_job_update(const JobUpdate& update, bool replayed) = 0;
  // The listener's own sign-out work, run to its end before the next listener's.
  [[nodiscard]] virtual Task<void> on_forced_sign_out() { co_return; }
};

// The auto-download side of the channel; both calls return at once and start their work in the background.
class AutoDownloadHook {
 public:
  virtual ~AutoDownloadHook() = default;
  // A job's outputs may be ready; its owner is not identified.
  virtual void on_job(std::int64_t job_id, bool terminal) = 0;
  // A job of a known user changed; `terminal` tells whether its status reads as finished.
  virtual void on_user_job(std::int64_t user_id, std::int64_t job_id, bool terminal) = 0;
};

// Who the signed-in account is, as the history and the account slot hold it.
struct OwnerSlots {
  transfers::TransfersRecorder recorder;
  std::shared_ptr<CurrentAccountSlot> current_account;
};

// Built once at start-up and shared read-only by every call.
struct ApplyContext {
  std::vector<std::shared_ptr<JobListener>> listeners;
  std::shared_ptr<state::RealtimeStore> store;
  std::shared_ptr<RealtimeEvents> events;
  // Deletes the stored tokens at a forced sign-out when there is no sign-out handle.
  std::shared_ptr<auth::TokenStore> token_store;
  asio::thread_pool* blocking = nullptr;
  std::shared_ptr<AutoDownloadHook> auto_download;
  // The session whose `sign_out_wipe` a forced sign-out runs.
  std::optional<api::ApiClient> sign_out;
  std::optional<OwnerSlots> owner_slots;
  // The session whose cached token names the current user; emptied at a forced sign-out.
  std::optional<api::ApiClient> access_cache;
};

// Whether the event changed the live job table (only a job update newer than the stored one does). The only error
// is a database error of the live job write; nothing is announced then.
[[nodiscard]] Task<Result<bool>> apply_realtime_event(const ApplyContext& ctx, IncomingEvent event, bool replayed);

// Job updates that came together (one read of the stream), applied as `apply_realtime_event` applies each in turn,
// but stored in one database job: all of them first, then each one that changed its row is announced, in order.
// How many changed their row; on a database error none is stored and none announced.
[[nodiscard]] Task<Result<std::size_t>> apply_job_updates(const ApplyContext& ctx, std::vector<JobUpdate> updates,
                                                          bool replayed);

}  // namespace vlx::realtime
