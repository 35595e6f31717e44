// The cache of the DCC installations that scans found (`dcc_installations`) and the crash-recoverable ledger
// of plug-in installs (`plugin_install_ledger`), plus the JSON form in which an installation reaches the
// front end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"
#include "state/db.hpp"

namespace vlx::state {

// An unpinned row that this many scans in a row did not report is hidden (kept for the ledger, never listed).
inline constexpr std::int64_t MISSES_BEFORE_HIDE = 2;

struct RendererInstall {
  std::string name;
  std::optional<std::string> version;

  friend bool operator==(const RendererInstall&, const RendererInstall&) = default;
};

struct DccInstallation {
  std::string dcc;
  std::string version;  // the managed version key
  std::string install_path;
  std::optional<std::string> executable;
  std::string os;
  std::string source_tier;
  std::string renderers_json = "[]";
  std::optional<std::string> active_renderer;
  bool is_supported = false;
  std::string raw_version;  // the version text as found
  std::int64_t last_seen_at = 0;
  bool hidden = false;
  bool pinned = false;
  bool managed = true;

  friend bool operator==(const DccInstallation&, const DccInstallation&) = default;
};

enum class PluginStatus {
  UpToDate,
  UpdateAvailable,
  NotInstalled,
  WaitingRestart,
  NeedsRepair,
  Unsupported,
  Unmanaged
};
[[nodiscard]] std::string_view plugin_status_text(PluginStatus status);

struct InstallationDetail {
  std::string raw_version;
  std::string source_tier;
  std::string install_path;
  std::vector<RendererInstall> renderers;
};

struct PluginStateView {
  PluginStatus state = PluginStatus::NotInstalled;
  bool installable = false;
  std::optional<std::string> installed_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> last_error;
  bool managed = true;
  std::optional<std::string> plugin_dir;
  bool shared_install = false;
  bool registry_unreachable = false;
  std::optional<CodedNote> last_error_code;  // left out of the JSON when absent
};

// An installation as the front end sees it, with its plug-in state.
struct InstallationView {
  DccInstallation installation;
  InstallationDetail detail;
  PluginStateView plugin;
  bool dcc_running = false;
};

// Members in the fixed order the front end reads; absent optional texts are null.
void to_json(nlohmann::ordered_json& j, const RendererInstall& renderer);
void to_json(nlohmann::ordered_json& j, const DccInstallation& installation);
void to_json(nlohmann::ordered_json& j, const InstallationView& view);

struct PluginInstallLedgerRow {
  std::int64_t id = 0;
  std::string dcc;
  std::string dcc_version;
  std::string plugin_version;
  std::string target_dir;
  std::optional<std::string> staging_path;
  std::optional<std::string> backup_path;
  std::string state;
  std::optional<std::string> marker_json;
  std::optional<std::string> last_error;

  friend bool operator==(const PluginInstallLedgerRow&, const PluginInstallLedgerRow&) = default;
};

// The farm's support verdict for a DCC token and a raw version text: no value when the token names no known
// DCC kind. Detection owns the windows; the store only asks, so that a listed row never shows a stale flag.
using SupportVerdict = std::function<std::optional<bool>(std::string_view dcc, std::string_view raw_version)>;

class DccStore {
 public:
  // Without a verdict every listed row keeps its stored support flag.
  [[nodiscard]] static Task<Result<std::shared_ptr<DccStore>>> open(std::filesystem::path db_path,
                                                                    SupportVerdict verdict = {});

  // ---- installations ----
  // A known (dcc, version, install_path) is refreshed and shown again with its misses cleared; it stays
  // pinned once pinned, and its managed flag is never touched.
  [[nodiscard]] Task<Status> upsert_installation(DccInstallation inst, std::int64_t now, bool pinned);
  // After a scan stamped `scan_stamp`: one more miss for every unpinned visible row it did not report, and
  // MISSES_BEFORE_HIDE misses hide a row; both in one transaction. Answers the number of rows it hid.
  [[nodiscard]] Task<Result<std::int64_t>> mark_unseen(std::int64_t scan_stamp);
  // The visible rows by dcc, then version.
  [[nodiscard]] Task<Result<std::vector<DccInstallation>>> list_installations();
  // Without a version: every version of the dcc. Answers the number of rows changed.
  [[nodiscard]] Task<Result<std::int64_t>> set_managed(std::string dcc, std::optional<std::string> version,
                                                       bool managed);
  // One installation; answers the number of rows changed (0 when it is not stored).
  [[nodiscard]] Task<Result<std::int64_t>> set_managed_for_install(std::string dcc, std::string version,
                                                                   std::string install_path, bool managed);

  // ---- install ledger ----
  // The row id of (dcc, dcc_version, target_dir), reset to "planned" when it exists already.
  [[nodiscard]] Task<Result<std::int64_t>> ledger_create(std::string dcc, std::string dcc_version,
                                                         std::string plugin_version, std::string target_dir,
                                                         std::int64_t now);
  [[nodiscard]] Task<Result<std::optional<PluginInstallLedgerRow>>> ledger_get(std::int64_t id);
  // An absent path leaves the stored one unchanged.
  [[nodiscard]] Task<Status> ledger_set_state(std::int64_t id, std::string state,
                                              std::optional<std::string> staging_path,
                                              std::optional<std::string> backup_path, std::int64_t now);
  [[nodiscard]] Task<Status> ledger_mark_failed(std::int64_t id, std::string last_error, std::int64_t now);
  [[nodiscard]] Task<Status> ledger_mark_installed(std::int64_t id, std::string marker_json,
                                                   std::int64_t now);
  [[nodiscard]] Task<Status> ledger_note_error(std::int64_t id, std::string last_error, std::int64_t now);
  [[nodiscard]] Task<Result<std::vector<PluginInstallLedgerRow>>> pending_deferred();
  // Rows in a non-final state, for the start-up recovery.
  [[nodiscard]] Task<Result<std::vector<PluginInstallLedgerRow>>> recover_incomplete();
  [[nodiscard]] Task<Result<std::optional<PluginInstallLedgerRow>>> latest_for_target(std::string target_dir);
  [[nodiscard]] Task<Result<std::vector<std::string>>> target_dirs();
  [[nodiscard]] Task<Result<std::vector<std::string>>> backup_paths(std::string target_dir);
  // The folder's failed rows lose their error text and stay "failed"; answers how many did.
  [[nodiscard]] Task<Result<std::int64_t>> clear_failed(std::string target_dir);
  // Every row of the folder not yet "uninstalled" becomes so; answers how many did.
  [[nodiscard]] Task<Result<std::int64_t>> mark_uninstalled(std::string target_dir, std::int64_t now);

 private:
  DccStore(std::shared_ptr<Pool> pool, SupportVerdict verdict)
      : pool_(std::move(pool)), verdict_(std::move(verdict)) {}

  [[nodiscard]] Task<Result<std::vector<PluginInstallLedgerRow>>> select_ledger(std::string_view label,
                                                                                std::string sql);

  std::shared_ptr<Pool> pool_;
  SupportVerdict verdict_;
};

}  // namespace vlx::state
