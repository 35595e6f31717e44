/*
 * Carries realtime events from one sender to many receivers and turns each into the JSON object
 * the front end reads. Values go into a shared ring under a mutex, numbered by a running count;
 * each receiver keeps its own position in that count and copies values out. Waking is separate
 * from the data: a sender pokes every receiver's one-place channel, and the receiver then looks at
 * the ring itself. Closing the broadcast lets receivers drain it first, while stopping a single
 * receiver ends it at once.
 */
#include "realtime/broadcast.hpp"

#include <atomic>
#include <cmath>

#include <boost/asio/use_awaitable.hpp>

namespace vlx::realtime {

using nlohmann::ordered_json;

// Holds at most one pending wake-up: a send that finds it full knows the receiver will look again anyway.
struct RealtimeReceiver::Waker {
  explicit Waker(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  // Set by the stopper from any thread while the receiver reads it without the ring's mutex, hence
  // atomic.
  std::atomic<bool> stopped{false};
};

RealtimeEvent RealtimeEvent::replay_of(const state::LiveJob& row) {
  JobUpdate update;
  update.job_id = row.backend_job_id;
  update.seq = row.last_applied_seq;
  update.user_id = row.user_id;
  update.status = row.status;
  update.percent = row.percent;
  update.frame = row.frame;
  update.total_frames = row.total_frames;
  update.message = row.message;
  update.ts = row.ts;
  return job(std::move(update), true);
}

ordered_json RealtimeEvent::to_json() const {
  ordered_json out = ordered_json::object();
  if (const auto* job = std::get_if<Job>(&value)) {
    const JobUpdate& u = job->update;
    out["kind"] = "job";
    out["backendJobId"] = u.job_id;
    out["userId"] = u.user_id;
    out["status"] = u.status;
    // JSON has no NaN or infinity, so such a percentage is sent as null.
    out["percent"] = std::isfinite(u.percent) ? ordered_json(u.percent) : ordered_json(nullptr);
    out["frame"] = u.frame;
    out["totalFrames"] = u.total_frames;
    out["message"] = u.message ? ordered_json(*u.message) : ordered_json(nullptr);
    out["seq"] = u.seq;
    out["ts"] = u.ts;
    out["replayed"] = job->replayed;
  } else if (std::holds_alternative<SyncSpace>(value)) {
    out["kind"] = "syncSpace";
  } else if (const auto* sync = std::get_if<SyncJobOutput>(&value)) {
    out["kind"] = "syncJobOutput";
    out["backendJobId"] = sync->job_id;
  } else if (const auto* logout = std::get_if<Logout>(&value)) {
    out["kind"] = "forceLogout";
    out["reason"] = logout->reason == LogoutReason::Expired ? "expired" : "server";
  }
  return out;
}

// ---- the ring ----

bool RealtimeEvents::send(RealtimeEvent event) {
  std::list<std::shared_ptr<RealtimeReceiver::Waker>> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || wakers_.empty()) return false;
    slots_[sent_ % slots_.size()] = std::move(event);
    ++sent_;
    // Copied so the channels are signalled after the lock is released; the shared pointers keep a
    // waker alive even if its receiver leaves meanwhile.
    wake = wakers_;
  }
  for (const auto& waker : wake) waker->channel.try_send(boost::system::error_code{});
  return true;
}

RealtimeReceiver RealtimeEvents::subscribe(asio::any_io_executor ex) {
  auto waker = std::make_shared<RealtimeReceiver::Waker>(std::move(ex));
  // Registering and reading `sent_` happen under one lock, so no value can slip in between and be
  // missed.
  std::lock_guard lock(mutex_);
  wakers_.push_back(waker);
  return RealtimeReceiver(shared_from_this(), std::move(waker), sent_);
}

void RealtimeEvents::close() {
  std::list<std::shared_ptr<RealtimeReceiver::Waker>> wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake = wakers_;
  }
  for (const auto& waker : wake) waker->channel.try_send(boost::system::error_code{});
}

std::size_t RealtimeEvents::receiver_count() const {
  std::lock_guard lock(mutex_);
  return wakers_.size();
}

std::optional<RealtimeReceiver::Received> RealtimeEvents::take(std::uint64_t& position) {
  std::lock_guard lock(mutex_);
  const std::uint64_t capacity = slots_.size();
  // With 256 slots, 300 values sent and a position of 10, the oldest value held is number 44: the
  // receiver is told it missed 34 and goes on from 44.
  if (sent_ > capacity && position < sent_ - capacity) {
    const std::uint64_t oldest = sent_ - capacity;
    const std::uint64_t missed = oldest - position;
    position = oldest;
    return RealtimeReceiver::Received{RealtimeReceiver::Lagged{missed}};
  }
  if (position < sent_) {
    RealtimeEvent event = slots_[position % capacity];
    ++position;
    return RealtimeReceiver::Received{std::move(event)};
  }
  // Looked at last, so values still held are delivered before `Closed`.
  if (closed_) return RealtimeReceiver::Received{RealtimeReceiver::Closed{}};
  return std::nullopt;
}

void RealtimeEvents::leave(const std::shared_ptr<RealtimeReceiver::Waker>& waker) {
  std::lock_guard lock(mutex_);
  wakers_.remove(waker);
}

// ---- receivers ----

RealtimeReceiver::~RealtimeReceiver() {
  // A receiver that was moved from has empty pointers and must not sign off.
  if (owner_ && waker_) owner_->leave(waker_);
}

std::optional<RealtimeReceiver::Received> RealtimeReceiver::try_recv() {
  if (waker_->stopped) return Received{Closed{}};
  return owner_->take(position_);
}

std::function<void()> RealtimeReceiver::stopper() const {
  return [weak = std::weak_ptr<Waker>(waker_)] {
    if (auto waker = weak.lock()) {
      // The flag is set before the wake-up, so the woken receiver finds it on its next look.
      waker->stopped = true;
      waker->channel.try_send(boost::system::error_code{});
    }
  };
}

Task<RealtimeReceiver::Received> RealtimeReceiver::recv() {
  for (;;) {
    // A wake-up sent between this look and the wait stays in the channel, so none is lost.
    if (waker_->stopped) co_return Received{Closed{}};
    if (auto got = owner_->take(position_)) co_return std::move(*got);
    // One wake-up can stand for several sends, or for a value already taken, so the loop looks
    // again rather than trusting it.
    co_await waker_->channel.async_receive(asio::use_awaitable);
  }
}

}  // namespace vlx::realtime
