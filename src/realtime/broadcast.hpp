// What the front end receives on its realtime channel (`RealtimeEvent`), and the broadcast that carries those
// values from the realtime session to every subscription: a ring of 256 slots with one read position per receiver.
// A send never blocks and never waits for a slow receiver: a full ring overwrites its oldest value, and a receiver
// that fell behind is told how many values it lost on its next receive.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "realtime/event.hpp"
#include "runtime.hpp"
#include "state/realtime_store.hpp"

namespace vlx::realtime {

enum class LogoutReason : std::uint8_t { Server, Expired };

struct JobEvent {
  JobUpdate update;
  bool replayed = false;
  friend bool operator==(const JobEvent&, const JobEvent&) = default;
};
struct LogoutEvent {
  LogoutReason reason = LogoutReason::Server;
  friend bool operator==(const LogoutEvent&, const LogoutEvent&) = default;
};

struct RealtimeEvent {
  using Job = JobEvent;
  using Logout = LogoutEvent;
  std::variant<Job, SyncSpace, SyncJobOutput, Logout> value;

  [[nodiscard]] static RealtimeEvent job(JobUpdate update, bool replayed) { return {Job{std::move(update), replayed}}; }
  [[nodiscard]] static RealtimeEvent force_logout(LogoutReason reason) { return {Logout{reason}}; }
  // A stored live job as the replay tells it.
  [[nodiscard]] static RealtimeEvent replay_of(const state::LiveJob& row);

  // The channel's form: one object, "kind" first, members in their fixed order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;

  friend bool operator==(const RealtimeEvent&, const RealtimeEvent&) = default;
};

class RealtimeEvents;

// One read position in the broadcast. Receives values sent after it subscribed, in order.
class RealtimeReceiver {
 public:
  struct Lagged {
    std::uint64_t missed = 0;
  };
  struct Closed {};
  using Received = std::variant<RealtimeEvent, Lagged, Closed>;

  RealtimeReceiver(RealtimeReceiver&&) noexcept = default;
  RealtimeReceiver& operator=(RealtimeReceiver&&) noexcept = default;
  ~RealtimeReceiver();

  // The next value; `Lagged` once when values were overwritten before this receiver read them (it then goes on
  // with the oldest value still held); `Closed` when the broadcast was closed and everything was read.
  [[nodiscard]] Task<Received> recv();
  // The same without waiting: none when nothing is there yet.
  [[nodiscard]] std::optional<Received> try_recv();
  // Ends this receiver from any thread: the receive waiting now, and every later one, answers `Closed`. Holds
  // nothing alive once the receiver is gone.
  [[nodiscard]] std::function<void()> stopper() const;

 private:
  friend class RealtimeEvents;
  struct Waker;
  RealtimeReceiver(std::shared_ptr<RealtimeEvents> owner, std::shared_ptr<Waker> waker, std::uint64_t position)
      : owner_(std::move(owner)), waker_(std::move(waker)), position_(position) {}

  std::shared_ptr<RealtimeEvents> owner_;
  std::shared_ptr<Waker> waker_;
  std::uint64_t position_ = 0;
};

class RealtimeEvents : public std::enable_shared_from_this<RealtimeEvents> {
 public:
  static constexpr std::size_t kCapacity = 256;

  explicit RealtimeEvents(std::size_t capacity = kCapacity) : slots_(capacity) {}

  // Whether any receiver was there to get it; without one the value is dropped and nothing changes.
  bool send(RealtimeEvent event);
  // Starts at the current end: only values sent from now on are received.
  [[nodiscard]] RealtimeReceiver subscribe(asio::any_io_executor ex);
  // No more values; receivers read what is held, then get `Closed`.
  void close();

  [[nodiscard]] std::size_t receiver_count() const;

 private:
  friend class RealtimeReceiver;
  std::optional<RealtimeReceiver::Received> take(std::uint64_t& position);
  void leave(const std::shared_ptr<RealtimeReceiver::Waker>& waker);

  mutable std::mutex mutex_;
  std::vector<RealtimeEvent> slots_;
  std::uint64_t sent_ = 0;  // values ever stored; the next goes to slot sent_ % capacity
  bool closed_ = false;
  std::list<std::shared_ptr<RealtimeReceiver::Waker>> wakers_;
};

}  // namespace vlx::realtime
