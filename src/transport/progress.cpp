#include "transport/progress.hpp"

#include <algorithm>
#include <cmath>

namespace vlx::transport {

namespace {

MonotonicClock or_steady(MonotonicClock clock) {
  if (clock) return clock;
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace

std::shared_ptr<ProgressTracker> ProgressTracker::make(ProgressSink sink, std::uint64_t total_bytes,
                                                       std::uint32_t total_files, MonotonicClock clock) {
  return std::make_shared<ProgressTracker>(std::move(sink), total_bytes, total_files, std::move(clock));
}

ProgressTracker::ProgressTracker(ProgressSink sink, std::uint64_t total_bytes, std::uint32_t total_files,
                                 MonotonicClock clock)
    : sink_(std::move(sink)),
      clock_(or_steady(std::move(clock))),
      total_bytes_(total_bytes),
      total_files_(total_files),
      last_sample_(clock_()) {}

void ProgressTracker::set_current_file(std::string file) {
  std::lock_guard lock(sampler_mutex_);
  current_file_ = std::move(file);
}

void ProgressTracker::emit(bool force) {
  ProgressEvent event;
  {
    std::lock_guard sampler(sampler_mutex_);
    const auto now = clock_();
    if (!force && last_emit_ && (now < *last_emit_ || now - *last_emit_ < kProgressThrottle)) return;

    const std::uint64_t bytes = bytes_done_.load();
    const double dt = now > last_sample_ ? std::chrono::duration<double>(now - last_sample_).count() : 0.0;
    if (dt > 0) {
      const double moved = bytes > bytes_at_sample_ ? static_cast<double>(bytes - bytes_at_sample_) : 0.0;
      const double inst = moved / dt;
      rate_ = rate_ == 0 ? inst : 0.3 * inst + 0.7 * rate_;
      bytes_at_sample_ = bytes;
      last_sample_ = now;
    }
    double eta = -1;
    if (rate_ > 1.0) {
      const double remaining = total_bytes_ > bytes ? static_cast<double>(total_bytes_ - bytes) : 0.0;
      eta = remaining / rate_;
      if (!std::isfinite(eta)) eta = -1;
    }
    // Bytes counted beyond the run's total are not shown as progress; a tracker made without a total shows what
    // it counted.
    event.bytes_completed = total_bytes_ > 0 ? std::min(bytes, total_bytes_) : bytes;
    event.eta_seconds = eta;
    event.bytes_per_sec = std::isfinite(rate_) ? rate_ : 0;
    event.current_file = current_file_;
    event.outcome = outcome_from_index(outcome_.load());
    event.skipped = skipped_.load();
    event.failed = failed_.load();
    {
      std::lock_guard reason(reason_mutex_);
      event.failed_reason = failed_reason_;
    }
    {
      std::lock_guard omitted(omitted_mutex_);
      event.omitted_keys = omitted_;
    }
    last_emit_ = now;
  }
  event.finished = finished_.load();
  event.files_completed = static_cast<std::uint32_t>(files_done_.load());
  event.total_files = total_files_;
  event.total_bytes = total_bytes_;
  if (sink_) sink_(std::move(event));
}

void publish_transfer_counters(ProgressTracker& tracker, TransferOutcome outcome, std::uint32_t skipped,
                               std::uint32_t failed, std::optional<std::string> failed_reason,
                               std::vector<state::OmittedKeyInfo> omitted) {
  tracker.outcome_.exchange(static_cast<std::uint8_t>(outcome));
  tracker.skipped_.exchange(skipped);
  tracker.failed_.exchange(failed);
  {
    std::lock_guard lock(tracker.reason_mutex_);
    tracker.failed_reason_ = std::move(failed_reason);
  }
  {
    std::lock_guard lock(tracker.omitted_mutex_);
    tracker.omitted_ = std::move(omitted);
  }
  tracker.finished_.store(true);
  tracker.emit(true);
}

// ---- RunningUploads ----

void RunningUploads::insert(std::string job_id, ProgressEvent event) {
  std::lock_guard lock(mutex_);
  events_.insert_or_assign(std::move(job_id), std::move(event));
}

std::optional<ProgressEvent> RunningUploads::remove(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  auto it = events_.find(job_id);
  if (it == events_.end()) return std::nullopt;
  ProgressEvent event = std::move(it->second);
  events_.erase(it);
  return event;
}

std::optional<ProgressEvent> RunningUploads::get(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  auto it = events_.find(job_id);
  if (it == events_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, ProgressEvent>> RunningUploads::list() const {
  std::lock_guard lock(mutex_);
  return {events_.begin(), events_.end()};
}

std::size_t RunningUploads::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

// ---- ProgressChannels ----

std::optional<ipc::Channel> ProgressChannels::insert(std::string job_id, ipc::Channel channel) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = channels_.try_emplace(std::move(job_id), channel);
  if (inserted) return std::nullopt;
  return std::exchange(it->second, std::move(channel));
}

std::optional<ipc::Channel> ProgressChannels::remove(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(job_id);
  if (it == channels_.end()) return std::nullopt;
  ipc::Channel channel = std::move(it->second);
  channels_.erase(it);
  return channel;
}

bool ProgressChannels::contains(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  return channels_.find(job_id) != channels_.end();
}

// ---- sinks ----

Status send_progress_event(const ipc::Channel& channel, const ProgressEvent& event) {
  nlohmann::ordered_json message = to_json(event);
  // The shell renders the message later, under its own lock; a text that is not UTF-8 must be refused here.
  try {
    (void)message.dump();
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(Error::msg(e.what()).context("serialize progress event"));
  }
  channel.send(std::move(message));
  return {};
}

ProgressSink progress_fanout(std::string job_id, std::shared_ptr<RunningUploads> running,
                             std::shared_ptr<ProgressChannels> channels) {
  struct Order {
    std::mutex mutex;
    bool finished = false;
  };
  // A run's tasks emit concurrently, so an event built before the terminal one can reach the sink after it; it must
  // neither bring back the finished job's snapshot nor follow the terminal event on the channel.
  auto order = std::make_shared<Order>();
  return [job_id = std::move(job_id), running = std::move(running), channels = std::move(channels),
          order = std::move(order)](ProgressEvent event) {
    std::lock_guard sequence(order->mutex);
    if (order->finished) return;
    order->finished = event.finished;
    if (event.finished) {
      (void)running->remove(job_id);
    } else {
      running->insert(job_id, event);
    }
    // The send happens under the table's lock, so an attach never interleaves with a send to the old channel.
    std::lock_guard lock(channels->mutex_);
    auto it = channels->channels_.find(job_id);
    if (it == channels->channels_.end()) return;
    (void)send_progress_event(it->second, event);
    if (event.finished) channels->channels_.erase(it);
  };
}

ProgressSink progress_tee(ProgressSink first, ProgressSink second) {
  return [first = std::move(first), second = std::move(second)](ProgressEvent event) {
    if (first) first(event);
    if (second) second(std::move(event));
  };
}

bool attach_progress_channel(RunningUploads& running, ProgressChannels& channels, const std::string& job_id,
                             ipc::Channel channel) {
  std::lock_guard lock(channels.mutex_);
  // The snapshot is read under the channel lock (the fan-out never holds both locks, so the order is safe): a
  // terminal event that removed it has already been sent to the old channel, and one that comes later waits for
  // this lock and goes to the new channel.
  auto latest = running.get(job_id);
  if (!latest) return false;
  (void)send_progress_event(channel, *latest);
  channels.channels_.insert_or_assign(job_id, std::move(channel));
  return true;
}

}  // namespace vlx::transport
