// The plug-in state snapshot: after every automatic management run the client tells the service which state the
// submit plug-in is in for each detected DCC version, as one POST to "/desktop/plugin-states". Sharing is the user
// setting `share_plugin_status`; a snapshot equal to the last one sent within a day is not sent again, and a change
// of the setting abandons a snapshot on its way.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "api/api_client.hpp"
#include "error.hpp"
#include "runtime.hpp"
#include "state/app_settings.hpp"
#include "state/dcc_store.hpp"
#include "transport/async_semaphore.hpp"

namespace vlx {
class AppContext;
}

namespace vlx::dcc {

// The user's choice as this process last heard it; unset until the setting is changed here.
enum class ShareChoice : std::uint8_t { Unset, Off, On };

struct ShareSwitch {
  std::uint64_t generation = 0;
  ShareChoice share = ShareChoice::Unset;

  friend bool operator==(const ShareSwitch&, const ShareSwitch&) = default;
};

// One row of the snapshot.
struct PluginStateRow {
  std::string dcc;
  std::string dcc_version;
  std::string plugin_state;
  std::optional<std::string> plugin_version;

  friend bool operator==(const PluginStateRow&, const PluginStateRow&) = default;
};

struct PluginStateRows {
  std::vector<PluginStateRow> kept;                           // at most 32, in sending order
  std::vector<std::pair<std::string, std::string>> refused;   // (dcc, version) the service would refuse
  std::size_t dropped = 0;                                    // valid rows beyond 32
};

// How one snapshot task ended; `error` is the failure's text with its causes.
enum class SnapshotOutcome : std::uint8_t { Sent, Unchanged, Skipped, Cancelled, Failed };
struct SnapshotResult {
  SnapshotOutcome outcome = SnapshotOutcome::Failed;
  std::string error;
};

// One per process, owned by the shared context.
class PluginStateReporter {
 public:
  using Clock = std::chrono::steady_clock;

  struct LastSent {
    std::array<unsigned char, 32> digest{};
    Clock::time_point at;
  };

  // Writes {generation + 1, share} and wakes every snapshot watching the switch, whether the choice changed or not.
  void publish_share(bool share);
  [[nodiscard]] ShareSwitch share_switch() const;
  // Ends once the switch's generation is no longer `generation`; throws only when the wait is cancelled.
  [[nodiscard]] Task<void> switched_from(std::uint64_t generation);

  // The post's limit, connect included.
  std::chrono::milliseconds request_timeout{20'000};
  // An unchanged snapshot is sent again once this much time has passed since the last success.
  std::chrono::seconds resend_after{86'400};
  // Once per process: the warnings of rows the service would refuse and of rows beyond 32.
  std::atomic<bool> warned_refused{false};
  std::atomic<bool> warned_dropped{false};

  // Held from the comparison with the last send to the end of the post, so two snapshots never post at once and
  // the second compares against the first one's outcome. `last_sent` is read and written only under it.
  std::shared_ptr<transport::AsyncSemaphore> last_sent_lock = transport::AsyncSemaphore::make(1);
  std::optional<LastSent> last_sent;

 private:
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  mutable std::mutex mutex_;
  ShareSwitch switch_;
  std::vector<std::shared_ptr<Wake>> watchers_;
};

// What a snapshot task works with: shared handles only, so that it may outlive the run that started it.
struct SnapshotEnv {
  std::shared_ptr<PluginStateReporter> reporter;
  std::shared_ptr<state::AppSettingsStore> settings;
  api::ApiClient api;
};
[[nodiscard]] SnapshotEnv snapshot_env(const AppContext& ctx);

// The snapshot step of an automatic management run: logs each installation, decides whether sharing is on and
// starts the post as a task of its own, which nobody awaits. Returns once that task is started (or not needed).
[[nodiscard]] Task<void> report_plugin_states(AppContext& ctx, const std::vector<state::InstallationView>& views);

// Whether sharing is on for a snapshot that saw `generation`: off once the switch moved on, else the switch's
// choice, else the stored setting.
[[nodiscard]] Task<Result<bool>> read_share_plugin_status(const PluginStateReporter& reporter,
                                                          state::AppSettingsStore& settings,
                                                          std::uint64_t generation);

// The rows the service accepts, one per (dcc, version), sorted and cut at 32.
[[nodiscard]] PluginStateRows build_plugin_state_rows(const std::vector<state::InstallationView>& views);

// The detached task: the post raced against a change of the switch. Logs its own outcome and answers it.
[[nodiscard]] Task<SnapshotResult> send_plugin_state_snapshot(SnapshotEnv env, std::vector<PluginStateRow> rows,
                                                              std::uint64_t generation);

// A random version-4 UUID from 16 drawn bytes: 36 lower-case characters in groups of 8, 4, 4, 4 and 12.
[[nodiscard]] std::string format_install_id(std::array<unsigned char, 16> bytes);

}  // namespace vlx::dcc
