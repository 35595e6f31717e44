// The transfer history's single writer. Engines, commands and the sign-in post messages on an unbounded queue and
// never wait; one task applies them in arrival order, keeps the open rows in memory, coalesces progress into at
// most one write per row every 2 s and tells the front end which rows changed, at most once every 250 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime.hpp"
#include "state/app_settings.hpp"
#include "state/download_store.hpp"
#include "state/transfers_store.hpp"

namespace vlx::transfers {

using state::TransferKind;

// The progress block of one run.
struct ProgressSnapshot {
  std::string current_file;
  std::optional<std::string> state;  // a phase to show instead of "running"
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  double bytes_per_sec = 0;
  std::uint32_t files_done = 0;
  std::uint32_t files_total = 0;

  friend bool operator==(const ProgressSnapshot&, const ProgressSnapshot&) = default;
};

// How a run meets the rows already in the table. "The same key" is the same kind, engine id and owner.
enum class LinkMode : std::uint8_t {
  Fresh,       // always a new row
  Accumulate,  // the newest row of the key in any state; its done counts become the run's base
  ResumeOpen,  // the newest row of the key while open or interrupted; without one the run is not recorded
  ReuseOpen,   // the open in-memory row, else the newest open or interrupted row, else a new row
  Reopen,      // exactly the row `row_id`, when it is this owner's and of the run's kind
  Repoint,     // the newest row of the key in any state, with the begin's label, prefix and dest written into it
  Resend,      // the newest row of the earlier run `earlier_engine_id` when it ended short of complete, taken over
               // under the run's own engine id; else a new row (an upload's failed files sent again)
};

struct TransferLink {
  LinkMode mode = LinkMode::Fresh;
  std::int64_t row_id = 0;         // Reopen only
  std::string earlier_engine_id;  // Resend only

  [[nodiscard]] static TransferLink reopen(std::int64_t id) { return {LinkMode::Reopen, id, {}}; }
  [[nodiscard]] static TransferLink resend(std::string earlier) { return {LinkMode::Resend, 0, std::move(earlier)}; }
  friend bool operator==(const TransferLink&, const TransferLink&) = default;
};

// The opening record of one run.
struct TransferBegin {
  std::optional<std::int64_t> backend_job_id;
  TransferLink link;
  std::string engine_id;
  std::optional<std::string> label;
  std::optional<std::string> prefix;
  std::optional<std::string> dest;
  TransferKind kind = TransferKind::upload;
};

// ---- queue messages ----

struct Opening {
  TransferBegin begin;
  ProgressSnapshot progress;
  std::optional<std::string> owner;
  std::optional<std::vector<std::string>> asked_keys;
  std::uint64_t tap_id = 0;
};
struct Progress {
  ProgressSnapshot progress;
  std::uint64_t tap_id = 0;
};
struct Finish {
  std::optional<std::int64_t> job_id;
  ProgressSnapshot progress;
  std::string state;
  std::optional<std::string> reason;
  std::uint64_t tap_id = 0;
  std::uint32_t files_failed = 0;
};
struct Paused {
  std::string engine_id;
  bool paused = false;
};
struct SetTarget {
  std::string engine_id;
  std::string target;
};
struct GuideSeen {
  std::int64_t row_id = 0;
};
struct OmittedKeys {
  std::vector<state::OmittedKeyInfo> keys;
  std::uint64_t tap_id = 0;
};
// The signed-in owner changed (the user id in decimal; none after sign-out), or the caller forced the message.
struct OwnerChanged {
  std::optional<std::string> owner;
  bool forced = false;

  friend bool operator==(const OwnerChanged&, const OwnerChanged&) = default;
};
using RecorderMsg = std::variant<Opening, Progress, Finish, Paused, SetTarget, GuideSeen, OmittedKeys, OwnerChanged>;

// ---- what the front end hears ----

struct RowsChanged {
  std::vector<std::int64_t> ids;  // ascending, no duplicates
  friend bool operator==(const RowsChanged&, const RowsChanged&) = default;
};
struct DestUnavailable {
  std::string code;
  std::string dest;
  std::string kind;
  friend bool operator==(const DestUnavailable&, const DestUnavailable&) = default;
};
using TransfersEvent = std::variant<RowsChanged, DestUnavailable>;
using EventHook = std::function<void(const TransfersEvent&)>;

// The front-end event name and payload of an event.
[[nodiscard]] std::string_view event_name(const TransfersEvent& event);
[[nodiscard]] nlohmann::ordered_json event_payload(const TransfersEvent& event);

// One open row's live figures, shown by the transfer list.
struct LiveProgress {
  std::string current_file;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  double bytes_per_sec = 0;
  std::int64_t last_progress_at = 0;  // unix seconds of the last change of bytes_done
  std::uint32_t files_done = 0;
  std::uint32_t files_total = 0;

  friend bool operator==(const LiveProgress&, const LiveProgress&) = default;
};

// The writer's timing; tests and the benchmark may shorten it, the application uses the defaults.
struct RecorderTiming {
  std::chrono::milliseconds progress_every{2000};
  std::chrono::milliseconds emit_every{250};
};

// What the writer did, for tests and the benchmark.
struct RecorderCounters {
  std::atomic<std::uint64_t> messages{0};         // applied, and the flush after each done
  std::atomic<std::uint64_t> progress_messages{0};
  std::atomic<std::uint64_t> statements{0};       // table statements run
  std::atomic<std::uint64_t> progress_writes{0};
  std::atomic<std::uint64_t> events{0};           // RowsChanged handed to the hook
};

namespace detail {

// The unbounded multi-producer queue. Producers only take its lock for a push; the writer is woken through `wake`
// when it sleeps.
class RecorderQueue {
 public:
  // False when the receiving side is gone; the message is then left with the caller.
  bool push(RecorderMsg& msg);
  // Every sender is gone: the writer drains what is queued, flushes and ends.
  void close();
  // The writer is gone: later pushes are refused.
  void receiver_gone();

  enum class Took : std::uint8_t { Messages, Empty, Closed };
  // Moves every queued message into `out`. On Empty, the queue remembers that the writer is about to sleep, so the
  // next push (or the close) calls the waker.
  Took take(std::deque<RecorderMsg>& out);
  void set_waker(std::function<void()> wake);

 private:
  std::mutex mutex_;
  std::deque<RecorderMsg> queue_;
  std::function<void()> wake_;
  bool closed_ = false;
  bool receiver_ = true;
  bool sleeping_ = false;
};

// The queue's sending side, shared by every copy of a handle; the last copy dropped closes the queue.
struct SenderToken {
  explicit SenderToken(std::shared_ptr<RecorderQueue> q) : queue(std::move(q)) {}
  ~SenderToken() { queue->close(); }
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  std::shared_ptr<RecorderQueue> queue;
};

}  // namespace detail

// The state shared by the handle and the writer.
struct RecorderShared {
  std::mutex live_mutex;
  std::map<std::int64_t, LiveProgress> live;

  std::mutex hook_mutex;
  std::shared_ptr<const EventHook> hook;

  std::shared_ptr<state::DownloadStore> downloads;  // absent for a disabled recorder
  std::shared_ptr<state::AppSettingsStore> settings;
  std::shared_ptr<state::TransfersStore> store;  // absent for a disabled recorder
  bool v2_at_start = false;
  RecorderTiming timing;

  // The two owner slots. The first is the signed-in user's id, with the account key that the service confirmed it
  // for in this process (none when it was only remembered from an earlier launch); the second the owner the
  // per-account map was filled for.
  std::mutex owner_mutex;
  std::optional<std::string> owner;
  std::optional<std::string> owner_confirmed_for;
  std::mutex map_owner_mutex;
  std::optional<std::string> map_owner;
  // Plug-in submission id -> tap id of its recorded run.
  std::mutex per_account_mutex;
  std::map<std::string, std::uint64_t> per_account;

  std::atomic<std::uint64_t> next_tap{1};
  RecorderCounters counters;

  // Set when the writer task has ended (after its final flush).
  std::promise<void> writer_done;
  std::shared_future<void> writer_finished = writer_done.get_future().share();
};

class TransfersRecorder {
 public:
  // A handle with no writer behind it and no settings: nothing is recorded and every post comes back.
  TransfersRecorder();

  // Starts the writer on `ex`. `store` is open, migrated and (when v2 was on at start) already cleaned.
  [[nodiscard]] static TransfersRecorder spawn(asio::any_io_executor ex, std::shared_ptr<state::TransfersStore> store,
                                               bool v2_at_start, std::shared_ptr<state::AppSettingsStore> settings,
                                               std::shared_ptr<state::DownloadStore> downloads,
                                               RecorderTiming timing = {});
  // The history is unavailable this launch: the same handle shape, every post refused.
  [[nodiscard]] static TransfersRecorder disabled(std::shared_ptr<state::AppSettingsStore> settings);

  // The recorder has its table (whatever the interface flag says).
  [[nodiscard]] bool enabled() const { return shared_->store != nullptr; }
  // Enabled, and the cached ui_v2_last reads true: only then do runs open taps or post.
  [[nodiscard]] bool is_recording() const;
  [[nodiscard]] const std::shared_ptr<state::TransfersStore>& store() const { return shared_->store; }

  // Posts one message; never waits. The message comes back when the writer is gone.
  std::optional<RecorderMsg> send(RecorderMsg msg) const;
  // Each run draws one id for the life of the process; the first is 1.
  [[nodiscard]] std::uint64_t next_tap_id() const { return shared_->next_tap.fetch_add(1); }

  void set_event_hook(EventHook hook) const;
  // Calls the installed hook outside its lock; nothing without one.
  void notify_transfers_changed(const TransfersEvent& event) const;

  // A copy of the live figures, taken under the live map's lock.
  [[nodiscard]] std::map<std::int64_t, LiveProgress> live_snapshot() const;

  // ---- owners ----

  // The signed-in user (decimal id, none after sign-out). `confirmed_for` is the account key whose profile gave
  // the id in this process. Posts OwnerChanged when the owner changed or `forced`.
  void set_signed_in_owner(std::optional<std::string> owner, bool forced,
                           std::optional<std::string> confirmed_for = std::nullopt) const;
  [[nodiscard]] std::optional<std::string> owner() const;
  [[nodiscard]] std::optional<std::string> owner_confirmed_for() const;
  [[nodiscard]] std::optional<std::string> map_owner() const;
  // The per-account map of plug-in submission runs.
  void remember_submission(std::string submission_id, std::uint64_t tap_id) const;
  [[nodiscard]] std::optional<std::uint64_t> submission_tap(const std::string& submission_id) const;
  // Takes the submission out of the map (its row is being closed); its tap id, when it was there.
  std::optional<std::uint64_t> forget_submission(const std::string& submission_id) const;

  [[nodiscard]] const RecorderCounters& counters() const { return shared_->counters; }
  // Waits until the writer has ended (after the last handle went or `close_and_wait`); false on timeout.
  [[nodiscard]] bool wait_writer_finished(std::chrono::milliseconds timeout) const;
  // At exit: closes the queue even though handles remain (running taps), so the writer writes what is due and
  // ends; waits at most `timeout` for it.
  bool close_and_wait(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<RecorderShared> shared_;
  std::shared_ptr<detail::SenderToken> sender_;
};

inline void set_signed_in_owner(const TransfersRecorder& recorder, std::optional<std::string> owner, bool forced,
                                std::optional<std::string> confirmed_for = std::nullopt) {
  recorder.set_signed_in_owner(std::move(owner), forced, std::move(confirmed_for));
}

// Drops a message that came back: history never stops a transfer.
inline void send_recorder_msg(const TransfersRecorder& recorder, RecorderMsg msg) {
  (void)recorder.send(std::move(msg));
}

}  // namespace vlx::transfers
