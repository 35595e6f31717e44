// Ledger writes a run does not wait for where they are made: a single-PUT file's "complete" row is written while
// its worker already sends the next file. The run waits for every such write before it judges its files and
// finalizes the project, so nothing it decides rests on a write still in flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "error.hpp"
#include "runtime.hpp"

namespace vlx::transport {

class WritesBehind : public std::enable_shared_from_this<WritesBehind> {
 public:
  // Runs `write` on the caller's executor without waiting for it; `drain` waits for it. Held by a shared_ptr.
  // `key` names what the write is for.
  void start(const asio::any_io_executor& ex, std::string key, Task<Status> write);
  // Returns once every write started before or during the wait has ended.
  [[nodiscard]] Task<void> drain();
  // The keys of the writes that ended in an error since the last call.
  [[nodiscard]] std::vector<std::string> take_failed();

 private:
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  void end(std::string key, bool ok);

  mutable std::mutex mutex_;
  std::size_t pending_ = 0;
  std::vector<std::string> failed_;
  std::vector<std::shared_ptr<Signal>> waiters_;
};

}  // namespace vlx::transport
