#include "transport/writes_behind.hpp"

#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>

namespace vlx::transport {

void WritesBehind::start(const asio::any_io_executor& ex, std::string key, Task<Status> write) {
  {
    std::lock_guard lock(mutex_);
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
  for (auto& waiter : wake) waiter->try_send(boost::system::error_code{});
}

Task<void> WritesBehind::drain() {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto signal = std::make_shared<Signal>(ex, 1);
    {
      std::lock_guard lock(mutex_);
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

}  // namespace vlx::transport
