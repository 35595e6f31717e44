// The project lease this client's uploads hold, kept in the settings store under the owner account, so that it
// outlives the process. The service frees a lease only 300 s after it was taken or last renewed; a client killed
// mid-upload that knew its token only in memory was refused by its own lease ("uploads.project-locked") for that
// long after the restart, even for an unrelated folder. The first run of the prefix after the restart finds the
// token here and carries on with it: its creations, signings, finalize and heartbeat send it, and its end gives it
// back as every run's end does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/async_gate.hpp"
#include "runtime.hpp"
#include "state/app_settings.hpp"

namespace vlx::transport {

class UploadContext;

// How long the service keeps a lease that is neither renewed nor given back.
inline constexpr std::chrono::seconds kLeaseLifetime{300};

// One row per account: "upload_lease:" + account key -> {"token", "prefix", "expiry"} (expiry in Unix seconds).
// An account uploads into its one storage space, so one lease at a time is all it holds; a token for another prefix
// replaces the row. Store failures are logged and otherwise read as "nothing kept": the lease then simply lives in
// memory only, as it always did.
class LeaseBook {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  explicit LeaseBook(std::shared_ptr<state::AppSettingsStore> settings, WallClock clock = {});

  // The account's kept token for `prefix` while its lease may still be live; a row past its expiry is deleted.
  [[nodiscard]] Task<std::optional<std::string>> recall(std::string account, std::string prefix);
  // Keeps `token` as the account's lease of `prefix`, live for `kLeaseLifetime` from now.
  [[nodiscard]] Task<void> keep(std::string account, std::string prefix, std::string token);
  // Another `kLeaseLifetime` for the kept token, only while the row still holds `token`: a renewal that lands after
  // the lease was given back brings nothing back.
  [[nodiscard]] Task<void> renew(std::string account, std::string prefix, std::string token);
  // Deletes the row when it holds `token`.
  [[nodiscard]] Task<void> forget(std::string account, std::string prefix, std::string token);

 private:
  struct Kept {
    std::string token;
    std::string prefix;
    std::int64_t expiry = 0;
  };
  [[nodiscard]] Task<std::optional<Kept>> read(const std::string& account);
  [[nodiscard]] Task<void> write(const std::string& account, const std::string& prefix, const std::string& token);
  [[nodiscard]] std::int64_t now_seconds() const;

  std::shared_ptr<state::AppSettingsStore> settings_;
  WallClock clock_;
  // Read, compare and write of the row are one step for each caller.
  std::shared_ptr<api::AsyncGate> gate_ = std::make_shared<api::AsyncGate>();
};

// At the start of a run: when nobody looked yet and the prefix's slot holds no token, the token the run's account
// kept for the prefix goes into the slot. Done under the project lock, so no creation of the prefix goes out
// without it while it is looked up.
[[nodiscard]] Task<void> recall_kept_lease(const UploadContext& upload);

// A multipart creation answered `token`: the slot holds it and, when it is new, the book keeps it before the
// creation's job row is written, so that a kill from then on finds it after the restart.
[[nodiscard]] Task<void> store_lease_token(const UploadContext& upload, std::string token);

}  // namespace vlx::transport
