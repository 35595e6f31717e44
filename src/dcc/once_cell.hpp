// A once-cell for asynchronous runs, and a map of them by key: the means by which two requests for the same
// submission share one run instead of starting two.
//
// The cell holds at most one value, set once. Exactly one caller at a time runs the initialisation; the others
// wait without polling and take the stored value. A runner whose task goes away before it stores a value (its
// coroutine destroyed) hands the turn back, and one of the waiters runs the work itself.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime.hpp"

namespace vlx::dcc {

template <typename T>
class OnceCell {
 public:
  // The stored value, if the cell is filled.
  [[nodiscard]] std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  struct Outcome {
    T value;
    // Whether this caller's own `init` produced the value (false: it took one stored or made by another caller).
    bool ran = false;
  };

  // The cell's value, running `init` (a callable giving Task<T>) when the cell is empty and nobody else is
  // running it; `init` is never started when a value is there or another caller's run ends with one.
  template <typename Init>
  Task<Outcome> get_or_init(Init init) {
    for (;;) {
      std::shared_ptr<Bell> bell;
      {
        std::lock_guard lock(mu_);
        if (value_) co_return Outcome{*value_, false};
        if (!running_) {
          running_ = true;
          break;
        }
        bell = std::make_shared<Bell>(co_await asio::this_coro::executor, 1);
        bells_.push_back(bell);
      }
      // Woken when the run stores its value or gives up its turn; either way look again.
      (void)co_await bell->async_receive(asio::as_tuple(asio::use_awaitable));
    }
    Turn turn(*this);
    T value = co_await init();
    turn.fill(value);
    co_return Outcome{std::move(value), true};
  }

 private:
  using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // The running caller's turn; going out of scope without a value hands it back to the waiters.
  class Turn {
   public:
    explicit Turn(OnceCell& cell) : cell_(cell) {}
    ~Turn() {
      if (!filled_) cell_.release(std::nullopt);
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    void fill(const T& value) {
      filled_ = true;
      cell_.release(value);
    }

   private:
    OnceCell& cell_;
    bool filled_ = false;
  };

  void release(std::optional<T> value) {
    std::vector<std::shared_ptr<Bell>> bells;
    {
      std::lock_guard lock(mu_);
      if (value) value_ = std::move(value);
      running_ = false;
      bells.swap(bells_);
    }
    for (auto& bell : bells) bell->try_send(boost::system::error_code{});
  }

  mutable std::mutex mu_;
  std::optional<T> value_;
  bool running_ = false;
  std::vector<std::shared_ptr<Bell>> bells_;
};

// Runs in flight by key: a key maps to the shared cell of the run working on it.
//
// The key leaves the map as soon as its cell holds a value, whichever caller stored it, and also when the caller
// that created it leaves by any way out: a later request with the key then starts a new run instead of being
// handed an answer that belongs to a finished one. The map's lock is a plain mutex held only for a lookup, an
// insert or a removal, never across a run, so the removal can also run from a destructor.
template <typename T>
class IdempotencyMap {
 public:
  struct Outcome {
    T value;
    bool joined = false;  // the key was already there when this caller came
    bool ran = false;     // this caller's own run produced the value
  };

  template <typename Run>
  Task<Outcome> run(std::string key, Run run) {
    std::shared_ptr<OnceCell<T>> cell;
    bool joined = false;
    {
      std::lock_guard lock(mu_);
      auto& slot = cells_[key];
      joined = slot != nullptr;
      if (!slot) slot = std::make_shared<OnceCell<T>>();
      if (joined) ++joins_;
      cell = slot;
    }
    KeyRelease release(*this, key, cell, !joined);
    auto init = [&]() -> Task<T> {
      T value = co_await run();
      // The key goes with the run's end, before any waiter is woken.
      remove(key, cell);
      co_return value;
    };
    auto outcome = co_await cell->get_or_init(init);
    co_return Outcome{std::move(outcome.value), joined, outcome.ran};
  }

  // How many keys are in the map now.
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mu_);
    return cells_.size();
  }
  [[nodiscard]] bool contains(const std::string& key) const {
    std::lock_guard lock(mu_);
    return cells_.contains(key);
  }
  // How many callers so far found their key's run in flight and joined it.
  [[nodiscard]] std::size_t joins() const {
    std::lock_guard lock(mu_);
    return joins_;
  }

 private:
  class KeyRelease {
   public:
    KeyRelease(IdempotencyMap& map, std::string key, std::shared_ptr<OnceCell<T>> cell, bool creator)
        : map_(map), key_(std::move(key)), cell_(std::move(cell)), creator_(creator) {}
    ~KeyRelease() {
      if (creator_) map_.remove(key_, cell_);
    }
    KeyRelease(const KeyRelease&) = delete;
    KeyRelease& operator=(const KeyRelease&) = delete;

   private:
    IdempotencyMap& map_;
    std::string key_;
    std::shared_ptr<OnceCell<T>> cell_;
    bool creator_;
  };

  // Removes the key only while it still maps to `cell`: a newer run of the same key keeps its own entry.
  void remove(const std::string& key, const std::shared_ptr<OnceCell<T>>& cell) {
    std::lock_guard lock(mu_);
    auto it = cells_.find(key);
    if (it != cells_.end() && it->second == cell) cells_.erase(it);
  }

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<OnceCell<T>>> cells_;
  std::size_t joins_ = 0;
};

}  // namespace vlx::dcc
