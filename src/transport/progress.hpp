// The progress of one transfer run: the tracker that the run's tasks add landed bytes and files to and that turns
// them into throttled `ProgressEvent`s with a smoothed rate and an ETA, and the sinks those events go to: the fan-out
// that keeps each running upload's latest event and forwards it to whichever front-end channel is attached now (so a
// reloaded window can attach again), and the tee that also feeds the run's history tap.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "ipc/call.hpp"
#include "transport/progress_event.hpp"

namespace vlx::transport {

// Receives every event of a run; called from any task of the run, never with a tracker lock held.
using ProgressSink = std::function<void(ProgressEvent)>;
// A monotonic clock; tests drive their own.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Unforced events closer together than this are dropped: about ten a second per run is all a progress bar needs.
inline constexpr std::chrono::milliseconds kProgressThrottle{100};

class ProgressTracker {
 public:
  [[nodiscard]] static std::shared_ptr<ProgressTracker> make(ProgressSink sink, std::uint64_t total_bytes,
                                                             std::uint32_t total_files, MonotonicClock clock = {});
  ProgressTracker(ProgressSink sink, std::uint64_t total_bytes, std::uint32_t total_files, MonotonicClock clock);

  // Counting alone; the caller emits.
  void add_bytes(std::uint64_t bytes) { bytes_done_.fetch_add(bytes); }
  void add_files(std::uint64_t files) { files_done_.fetch_add(files); }
  // Bytes that landed: counted, then an unforced emit.
  void bytes_landed(std::uint64_t bytes) {
    add_bytes(bytes);
    emit(false);
  }
  // Bytes counted for work that was thrown away (a download started over, a re-verification that failed or was
  // cancelled): taken back, never below 0, then an unforced emit.
  void take_back_bytes(std::uint64_t bytes) {
    std::uint64_t now = bytes_done_.load();
    while (!bytes_done_.compare_exchange_weak(now, now > bytes ? now - bytes : 0)) {
    }
    emit(false);
  }
  // A file that finished: counted, then a forced emit.
  void file_finished() {
    add_files(1);
    emit(true);
  }
  // The next event carries it; sends nothing.
  void set_current_file(std::string file);

  // Builds one event and hands it to the sink. Unforced, it is dropped when the last event went out less than
  // 100 ms ago (or the clock reads earlier than then); the first event of a run always goes out. Never fails.
  void emit(bool force);

  [[nodiscard]] std::uint64_t total_bytes() const { return total_bytes_; }
  [[nodiscard]] std::uint32_t total_files() const { return total_files_; }
  [[nodiscard]] std::uint64_t bytes_done() const { return bytes_done_.load(); }
  [[nodiscard]] std::uint64_t files_done() const { return files_done_.load(); }
  [[nodiscard]] bool finished() const { return finished_.load(); }

 private:
  friend void publish_transfer_counters(ProgressTracker& tracker, TransferOutcome outcome, std::uint32_t skipped,
                                        std::uint32_t failed, std::optional<std::string> failed_reason,
                                        std::vector<state::OmittedKeyInfo> omitted);

  ProgressSink sink_;
  MonotonicClock clock_;
  const std::uint64_t total_bytes_;
  const std::uint32_t total_files_;
  std::atomic<std::uint64_t> bytes_done_{0};
  std::atomic<std::uint64_t> files_done_{0};
  std::atomic<std::uint32_t> skipped_{0};
  std::atomic<std::uint32_t> failed_{0};
  std::atomic<bool> finished_{false};
  std::atomic<std::uint8_t> outcome_{0};

  std::mutex reason_mutex_;
  std::optional<std::string> failed_reason_;
  std::mutex omitted_mutex_;
  std::vector<state::OmittedKeyInfo> omitted_;

  // The sampler: the throttle decision, the rate sample and the send instant are one step under its lock.
  std::mutex sampler_mutex_;
  std::string current_file_;
  std::chrono::steady_clock::time_point last_sample_;
  std::optional<std::chrono::steady_clock::time_point> last_emit_;
  double rate_ = 0;
  std::uint64_t bytes_at_sample_ = 0;
};

// The terminal publish of a run, once at its end: stores the outcome, counts, reason and omitted keys, marks the
// tracker finished and emits forced, so the terminal event always goes out.
void publish_transfer_counters(ProgressTracker& tracker, TransferOutcome outcome, std::uint32_t skipped,
                               std::uint32_t failed, std::optional<std::string> failed_reason,
                               std::vector<state::OmittedKeyInfo> omitted);

// Each running upload's latest event by its id ("job-<n>", or "resume:all"): what `upload_active` lists,
// `upload_attach` replays and the quit census counts.
class RunningUploads {
 public:
  void insert(std::string job_id, ProgressEvent event);
  std::optional<ProgressEvent> remove(std::string_view job_id);
  [[nodiscard]] std::optional<ProgressEvent> get(std::string_view job_id) const;
  [[nodiscard]] std::vector<std::pair<std::string, ProgressEvent>> list() const;
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ProgressEvent, std::less<>> events_;
};

// The front-end channel attached to each running upload now.
class ProgressChannels {
 public:
  // Answers the channel it replaces.
  std::optional<ipc::Channel> insert(std::string job_id, ipc::Channel channel);
  std::optional<ipc::Channel> remove(std::string_view job_id);
  [[nodiscard]] bool contains(std::string_view job_id) const;

 private:
  friend ProgressSink progress_fanout(std::string, std::shared_ptr<RunningUploads>, std::shared_ptr<ProgressChannels>);
  friend bool attach_progress_channel(RunningUploads&, ProgressChannels&, const std::string&, ipc::Channel);

  mutable std::mutex mutex_;
  std::map<std::string, ipc::Channel, std::less<>> channels_;
};

// The wire step: the event as one JSON message on the channel. Fails only when the event cannot be serialised (a
// text that is not UTF-8); nothing is sent then.
[[nodiscard]] Status send_progress_event(const ipc::Channel& channel, const ProgressEvent& event);

// The sink of an upload run started or resumed from the front end: keeps the job's latest event (a finished event
// removes it) and hands each event to the job's attached channel, detaching the channel after the terminal event.
// Send failures are dropped; the run goes on.
[[nodiscard]] ProgressSink progress_fanout(std::string job_id, std::shared_ptr<RunningUploads> running,
                                           std::shared_ptr<ProgressChannels> channels);

// Feeds `first` a copy of every event, then `second` the event (the fan-out and the run's history tap).
[[nodiscard]] ProgressSink progress_tee(ProgressSink first, ProgressSink second);

// Re-attaches a running upload to a new front-end channel: replays the job's latest event on it and makes it the
// channel the fan-out feeds, replacing the old one. False, with nothing sent or attached, when the job has no event
// (finished, or no event yet). Holds the channel table's lock throughout, so the terminal event either comes before
// (no event: not attached) or reaches the new channel.
bool attach_progress_channel(RunningUploads& running, ProgressChannels& channels, const std::string& job_id,
                             ipc::Channel channel);

}  // namespace vlx::transport
