// `AppContext`: the one state value every command and long-lived task of the back end shares. Built once at start-up
// and never replaced; every field is a handle whose copies share one state, a lockable shared object, a text or an
// atomic, so the context itself is never locked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_client.hpp"
#include "auth/token_store.hpp"
#include "dcc/manage/state_reporter.hpp"
#include "error.hpp"
#include "platform/app_dirs.hpp"
#include "platform/dcc_layout.hpp"
#include "platform/process_list.hpp"
#include "realtime/broadcast.hpp"
#include "runtime.hpp"
#include "state/stores.hpp"
#include "storage/listing.hpp"
#include "transfers/engine_owners.hpp"
#include "transfers/recorder.hpp"
#include "transport/budget.hpp"
#include "transport/dest_lock.hpp"
#include "transport/pause.hpp"
#include "transport/progress.hpp"
#include "transport/resume_slot.hpp"
#include "transport/running_keys.hpp"
#include "transport/shared_lease.hpp"

namespace vlx {

// The signed-in account as the last profile answer gave it.
struct CurrentAccount {
  std::optional<std::int64_t> user_id;
  std::string space_prefix;

  friend bool operator==(const CurrentAccount&, const CurrentAccount&) = default;
};

class CurrentAccountSlot {
 public:
  [[nodiscard]] std::optional<CurrentAccount> get() const {
    std::lock_guard lock(mutex_);
    return account_;
  }
  void set(std::optional<CurrentAccount> account) {
    std::lock_guard lock(mutex_);
    account_ = std::move(account);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<CurrentAccount> account_;
};

// Which sign-in may still install its session. Every sign-in and every sign-out takes the next turn when it starts,
// and a sign-in installs only while its turn is still the latest: a slow sign-in can then neither undo a sign-out
// nor replace the session of a sign-in that started after it. The check and the install share the lock that a
// turn is taken under, so a sign-in that passed the check has installed before a sign-out's turn is handed out,
// and that sign-out's wipe comes after it.
class SignInTurns {
 public:
  [[nodiscard]] std::uint64_t take() {
    std::lock_guard lock(mutex_);
    return ++latest_;
  }
  [[nodiscard]] bool is_latest(std::uint64_t turn) const {
    std::lock_guard lock(mutex_);
    return latest_ == turn;
  }
  // Runs `install` (short, never waiting) only while `turn` is the latest; whether it ran.
  template <typename Fn>
  bool install_if_latest(std::uint64_t turn, Fn&& install) {
    std::lock_guard lock(mutex_);
    if (latest_ != turn) return false;
    std::forward<Fn>(install)();
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t latest_ = 0;
};

// What tests and the e2e build change in the context; the release build passes the defaults.
struct ContextOptions {
  // Replaces the keyring token store.
  std::shared_ptr<auth::TokenStore> token_store{};
  // Endpoint redirection of every HTTP client of the context (http::ClientConfig::connect_to).
  std::vector<std::string> connect_to{};
  // Certificate authorities every HTTP client of the context trusts in place of the system's
  // (http::ClientConfig::ca_file): the service double's test authority in tests and the e2e build.
  std::string ca_file{};
  // Plain HTTP for the storage listing, so that connect_to can reach the service double's storage.
  storage::StorageEndpoint storage_endpoint{};
  // How long a service call may go without progress (tests shorten it).
  std::chrono::seconds service_stall_limit = api::kServiceStallLimit;
  // The farm's support verdict the installations list recomputes each row's flag with.
  state::SupportVerdict support_verdict{};
  // Where DCCs and their add-on folders are looked for; the Linux layout over "/" and the user's home by default.
  std::shared_ptr<const platform::DccLayout> dcc_layout{};
  // The process table; /proc by default.
  std::shared_ptr<const platform::ProcessList> processes{};
  // The environment the DCC scan reads (REDSHIFT_COREDATAPATH); the process's by default.
  platform::EnvLookup env{};
};

class AppContext {
 public:
  // Builds the token store, the two API clients, opens the stores in order, seeds the job counter, reads a
  // remembered access token, opens the history and primes the recorder's owner.
  [[nodiscard]] static Task<Result<std::shared_ptr<AppContext>>> create(asio::thread_pool& blocking,
                                                                        std::string api_base,
                                                                        std::filesystem::path db_path,
                                                                        ContextOptions options = {});

  // The history's writer ends with the context: its queue is closed and what it was still coalescing is written
  // while the runtime it runs on is certainly alive.
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // "job-" and the next transfer job number.
  [[nodiscard]] std::string next_job_id();

  api::ApiClient api;
  std::shared_ptr<CurrentAccountSlot> current_account = std::make_shared<CurrentAccountSlot>();
  std::shared_ptr<SignInTurns> sign_in_turns = std::make_shared<SignInTurns>();
  api::ApiClient upload_api;
  // The downloads' client: listings, signing and bodies of every download run go through it.
  std::shared_ptr<http::Client> download_http;
  std::shared_ptr<auth::TokenStore> token_store;
  std::shared_ptr<state::ResumeStore> resume;
  std::shared_ptr<state::DownloadStore> downloads;
  std::shared_ptr<state::RenderJobStore> render_jobs;
  std::shared_ptr<state::DccStore> dcc;
  std::shared_ptr<state::RealtimeStore> realtime;
  // The realtime job stream to every front-end subscription (256 values; a slow receiver is told it lagged).
  std::shared_ptr<realtime::RealtimeEvents> realtime_events = std::make_shared<realtime::RealtimeEvents>();
  // Bounds the transfer bodies both engines hold in memory at once (2048 permits of 1 MiB).
  std::shared_ptr<transport::ByteBudget> byte_budget = transport::ByteBudget::make();
  std::string api_base;
  // The running runs of both engines by engine id, with their cancel flags.
  std::shared_ptr<transport::ActiveRuns> cancels = std::make_shared<transport::ActiveRuns>();
  // Each running upload's latest progress event, and the front-end channel it reports to now.
  std::shared_ptr<transport::RunningUploads> running_uploads = std::make_shared<transport::RunningUploads>();
  std::shared_ptr<transport::ProgressChannels> progress_channels = std::make_shared<transport::ProgressChannels>();
  std::shared_ptr<state::AppSettingsStore> settings;
  std::shared_ptr<state::BellStore> bell;
  std::shared_ptr<state::NotifyLogStore> notify_log;
  // Tells the service the plug-ins' states after each automatic management run; its share switch starts unset.
  std::shared_ptr<dcc::PluginStateReporter> plugin_state_reporter = std::make_shared<dcc::PluginStateReporter>();
  transfers::TransfersRecorder recorder;
  // The all-transfers gate (tray menu, pause-all), the running engines' gates, and who started each engine.
  std::shared_ptr<transport::PauseGate> pause_all = transport::PauseGate::make();
  std::shared_ptr<transport::PauseRegistry> pauses = transport::PauseRegistry::make();
  std::shared_ptr<transfers::EngineOwners> engine_owners = std::make_shared<transfers::EngineOwners>();
  // The local folders download runs are writing into, one run per folder tree.
  std::shared_ptr<transport::DestLocks> dest_locks = transport::DestLocks::make();
  // One project lease per project prefix, shared by the runs that upload into it at the same time.
  std::shared_ptr<transport::SharedLeaseRegistry> shared_leases = transport::SharedLeaseRegistry::make();
  // The upload resume running now, if any: a second `upload_resume_all` joins it.
  std::shared_ptr<transport::UploadResumeSlot> upload_resume = std::make_shared<transport::UploadResumeSlot>();
  // The object keys the running upload runs drive: the resume leaves them to their runs.
  std::shared_ptr<transport::RunningUploadKeys> running_upload_keys = transport::RunningUploadKeys::make();
  std::atomic<std::uint64_t> next_job_seq{1};
  // How the storage listing reaches the bucket (https, except in tests and the e2e build).
  storage::StorageEndpoint storage_endpoint;
  // The test routing the context's clients were built with, for the clients made per request later (the plug-in
  // bundle downloads): empty in the release build.
  std::vector<std::string> connect_to;
  std::string ca_file;
  std::shared_ptr<const platform::DccLayout> dcc_layout;
  std::shared_ptr<const platform::ProcessList> processes;
  platform::EnvLookup env;

 private:
  AppContext(api::ApiClient api_, api::ApiClient upload_api_, std::shared_ptr<auth::TokenStore> store)
      : api(std::move(api_)), upload_api(std::move(upload_api_)), token_store(std::move(store)) {}
};

// The base URL without any trailing "/".
[[nodiscard]] std::string trim_base_url(std::string_view base);

}  // namespace vlx
