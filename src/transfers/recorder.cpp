/*
 * Carries messages from many callers to one writer through a locked queue, which the writer
 * empties a batch at a time. Copies of a handle share one state block and one sender token, so
 * closing the queue through one copy closes it for all. The waker and the event hook are called
 * after their mutex is released. Owner changes are the exception: they are posted with the owner
 * mutex held, so the queue's mutex is taken inside it.
 */
#include "transfers/recorder.hpp"

#include "transfers/writer.hpp"

namespace vlx::transfers {

// ---- the queue ----

namespace detail {

bool RecorderQueue::push(RecorderMsg& msg) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    // Tested before the move, so a refused message is still whole in the caller's hands.
    if (!receiver_ || closed_) return false;
    queue_.push_back(std::move(msg));
    // Clearing the flag makes one wake serve a burst: of three pushes to a sleeping writer, the
    // first wakes it and the others only append.
    if (sleeping_) {
      sleeping_ = false;
      wake = wake_;
    }
  }
  // Called without the lock, so a waker that enters the queue again does not deadlock.
  if (wake) wake();
  return true;
}

void RecorderQueue::close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (sleeping_) {
      sleeping_ = false;
      wake = wake_;
    }
  }
  if (wake) wake();
}

void RecorderQueue::receiver_gone() {
  std::lock_guard lock(mutex_);
  receiver_ = false;
  queue_.clear();
  wake_ = nullptr;
}

RecorderQueue::Took RecorderQueue::take(std::deque<RecorderMsg>& out) {
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) {
    sleeping_ = false;
    // `out` must come in empty: the swap would put leftovers back in the queue, to be delivered
    // again.
    out.swap(queue_);
    return Took::Messages;
  }
  // Reached only with an empty queue, so messages pushed before the close are still handed out
  // first.
  if (closed_) return Took::Closed;
  // Set under the same lock as the emptiness test; a push in between would otherwise find no
  // sleeper and its wake would be lost.
  sleeping_ = true;
  return Took::Empty;
}

void RecorderQueue::set_waker(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

}  // namespace detail

// ---- events ----

std::string_view event_name(const TransfersEvent& event) {
  return std::holds_alternative<RowsChanged>(event) ? "transfers-changed" : "download-dest-unavailable";
}

nlohmann::ordered_json event_payload(const TransfersEvent& event) {
  nlohmann::ordered_json payload;
  if (const auto* rows = std::get_if<RowsChanged>(&event)) {
    payload["ids"] = rows->ids;
  } else {
    const auto& dest = std::get<DestUnavailable>(event);
    payload["code"] = dest.code;
    payload["dest"] = dest.dest;
    payload["kind"] = dest.kind;
  }
  return payload;
}

// ---- the handle ----

TransfersRecorder::TransfersRecorder() : shared_(std::make_shared<RecorderShared>()) {
  auto queue = std::make_shared<detail::RecorderQueue>();
  queue->receiver_gone();
  sender_ = std::make_shared<detail::SenderToken>(std::move(queue));
  // No writer will ever fulfil this promise, so it is done here and waits return at once.
  shared_->writer_done.set_value();
}

TransfersRecorder TransfersRecorder::spawn(asio::any_io_executor ex, std::shared_ptr<state::TransfersStore> store,
                                           bool v2_at_start, std::shared_ptr<state::AppSettingsStore> settings,
                                           std::shared_ptr<state::DownloadStore> downloads, RecorderTiming timing) {
  TransfersRecorder recorder;
  // The constructor's state can't be reused: its promise is already fulfilled, and setting it a
  // second time throws.
  recorder.shared_ = std::make_shared<RecorderShared>();
  recorder.shared_->store = std::move(store);
  recorder.shared_->settings = std::move(settings);
  recorder.shared_->downloads = std::move(downloads);
  recorder.shared_->v2_at_start = v2_at_start;
  recorder.shared_->timing = timing;
  auto queue = std::make_shared<detail::RecorderQueue>();
  recorder.sender_ = std::make_shared<detail::SenderToken>(queue);
  // The writer gets the queue but not the token; holding the token would keep the queue open after
  // the last handle is gone.
  start_writer(std::move(ex), recorder.shared_, std::move(queue));
  return recorder;
}

TransfersRecorder TransfersRecorder::disabled(std::shared_ptr<state::AppSettingsStore> settings) {
  TransfersRecorder recorder;
  recorder.shared_->settings = std::move(settings);
  return recorder;
}

bool TransfersRecorder::is_recording() const {
  return shared_->store && shared_->settings && shared_->settings->ui_v2_cached_on();
}

std::optional<RecorderMsg> TransfersRecorder::send(RecorderMsg msg) const {
  if (sender_->queue->push(msg)) return std::nullopt;
  return msg;
}

void TransfersRecorder::set_event_hook(EventHook hook) const {
  auto installed = std::make_shared<const EventHook>(std::move(hook));
  // Declared before the lock, so it is destroyed after the unlock and the old hook's destructor
  // runs outside the mutex.
  std::shared_ptr<const EventHook> previous;
  std::lock_guard lock(shared_->hook_mutex);
  previous = std::exchange(shared_->hook, std::move(installed));
}

void TransfersRecorder::notify_transfers_changed(const TransfersEvent& event) const {
  // The copied pointer keeps the hook alive during the call even if another thread replaces it
  // meanwhile.
  std::shared_ptr<const EventHook> hook;
  {
    std::lock_guard lock(shared_->hook_mutex);
    hook = shared_->hook;
  }
  if (hook && *hook) (*hook)(event);
}

std::map<std::int64_t, LiveProgress> TransfersRecorder::live_snapshot() const {
  std::lock_guard lock(shared_->live_mutex);
  return shared_->live;
}

void TransfersRecorder::set_signed_in_owner(std::optional<std::string> owner, bool forced,
                                            std::optional<std::string> confirmed_for) const {
  std::lock_guard owner_lock(shared_->owner_mutex);
  const bool changed = shared_->owner != owner;
  shared_->owner = owner;
  shared_->owner_confirmed_for = owner ? std::move(confirmed_for) : std::nullopt;
  if (owner) {
    std::lock_guard map_owner_lock(shared_->map_owner_mutex);
    // Sign-out skips this block, so the map outlives it: "7", none, "7" keeps the submissions,
    // while "7", none, "8" clears them.
    if (shared_->map_owner != owner) {
      std::lock_guard map_lock(shared_->per_account_mutex);
      shared_->per_account.clear();
    }
    shared_->map_owner = owner;
  }
  if (!changed && !forced) return;
  // Posted while the owner slot is held, so the queue sees owner changes in the order the slot took them.
  send_recorder_msg(*this, OwnerChanged{std::move(owner), forced});
}

std::optional<std::string> TransfersRecorder::owner() const {
  std::lock_guard lock(shared_->owner_mutex);
  return shared_->owner;
}

std::optional<std::string> TransfersRecorder::owner_confirmed_for() const {
  std::lock_guard lock(shared_->owner_mutex);
  return shared_->owner_confirmed_for;
}

std::optional<std::string> TransfersRecorder::map_owner() const {
  std::lock_guard lock(shared_->map_owner_mutex);
  return shared_->map_owner;
}

void TransfersRecorder::remember_submission(std::string submission_id, std::uint64_t tap_id) const {
  std::lock_guard lock(shared_->per_account_mutex);
  shared_->per_account[std::move(submission_id)] = tap_id;
}

std::optional<std::uint64_t> TransfersRecorder::submission_tap(const std::string& submission_id) const {
  std::lock_guard lock(shared_->per_account_mutex);
  auto it = shared_->per_account.find(submission_id);
  if (it == shared_->per_account.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> TransfersRecorder::forget_submission(const std::string& submission_id) const {
  // Lookup and erase share one lock, so of two callers closing the same submission only one gets
  // the tap id.
  std::lock_guard lock(shared_->per_account_mutex);
  auto it = shared_->per_account.find(submission_id);
  if (it == shared_->per_account.end()) return std::nullopt;
  const std::uint64_t tap = it->second;
  shared_->per_account.erase(it);
  return tap;
}

bool TransfersRecorder::wait_writer_finished(std::chrono::milliseconds timeout) const {
  return shared_->writer_finished.wait_for(timeout) == std::future_status::ready;
}

bool TransfersRecorder::close_and_wait(std::chrono::milliseconds timeout) const {
  // Closing twice does nothing more, so the token's destructor may close again later.
  sender_->queue->close();
  return wait_writer_finished(timeout);
}

}  // namespace vlx::transfers
