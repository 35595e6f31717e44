/*
 * Runs ledger writes in the background and lets a run wait for them. `LandedRows::add` queues a
 * row and starts at most one writer, which empties the queue batch by batch as one pending write
 * of `WritesBehind`. `drain` waits until the pending count is zero, and `take_failed` then hands
 * over the keys whose writes failed.
 */
#include "transport/writes_behind.hpp"

#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>

#include "state/resume_store.hpp"
#include "transport/engine_log.hpp"
#include "transport/progress.hpp"

namespace vlx::transport {

void WritesBehind::start(const asio::any_io_executor& ex, std::string key, Task<Status> write) {
  {
    std::lock_guard lock(mutex_);
    // Counted before the spawn, so a `drain` that begins right after this call already sees the
    // write.
    ++pending_;
  }
  asio::co_spawn(ex, std::move(write),
                 [self = shared_from_this(), key = std::move(key)](std::exception_ptr error, Status written) mutable {
                   self->end(std::move(key), !error && written.has_value());
                 });
}

void WritesBehind::end(std::string key, bool ok) {
  std::vector<std::shared_ptr<Signal>> wake;
  {
    std::lock_guard lock(mutex_);
    if (!ok) failed_.push_back(std::move(key));
    if (--pending_ == 0) wake.swap(waiters_);
  }
  // Sent outside the lock, so a woken `drain` can take the mutex at once.
  for (auto& waiter : wake) waiter->try_send(boost::system::error_code{});
}

Task<void> WritesBehind::drain() {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Room for one message keeps a wake-up that is sent before the receive below begins.
    auto signal = std::make_shared<Signal>(ex, 1);
    {
      std::lock_guard lock(mutex_);
      // The test and the registration share one lock; otherwise the last write could end between
      // them and nobody would wake this waiter.
      if (pending_ == 0) co_return;
      waiters_.push_back(signal);
    }
    (void)co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

std::vector<std::string> WritesBehind::take_failed() {
  std::lock_guard lock(mutex_);
  return std::exchange(failed_, {});
}

void WritesBehind::record_failed(std::string key) {
  std::lock_guard lock(mutex_);
  failed_.push_back(std::move(key));
}

void LandedRows::add(const asio::any_io_executor& ex, const Targets& targets, Landed landed) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(landed));
    start = !std::exchange(writing_, true);
  }
  if (start) targets.writes->start(ex, std::string(), write(shared_from_this(), targets));
}

Task<Status> LandedRows::write(std::shared_ptr<LandedRows> self, Targets targets) {
  for (;;) {
    std::vector<Landed> batch;
    {
      std::lock_guard lock(self->mutex_);
      if (self->queue_.empty()) {
        // Cleared under the lock that found the queue empty, so an `add` either leaves its row to
        // this writer or starts a new one.
        self->writing_ = false;
        co_return Status{};
      }
      batch.swap(self->queue_);
    }
    std::vector<std::int64_t> rows;
    rows.reserve(batch.size());
    for (const auto& landed : batch) rows.push_back(landed.row);
    auto written = co_await targets.resume->set_jobs_state(std::move(rows), "complete");
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Status outcome = written ? (*written)[i] : Status(tl::unexpected(written.error()));
      if (!outcome) {
        VLX_ENGINE_WARN(log::fields("key", batch[i].key, "error", outcome.error().chain()),
                        "single-PUT complete-row write failed");
        // Recorded while this writer still counts as pending, so the key is there when `drain`
        // returns. The log line above must read the key before it is moved.
        targets.writes->record_failed(std::move(batch[i].key));
        continue;
      }
      targets.progress->bytes_landed(batch[i].size);
      targets.progress->file_finished();
    }
  }
}

}  // namespace vlx::transport
