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

namespace vlx::state {
class ResumeStore;
}

namespace vlx::transport {

class ProgressTracker;

class WritesBehind : public std::enable_shared_from_this<WritesBehind> {
 public:
  // Runs `write` on the caller's executor without waiting for it; `drain` waits for it. Held by a shared_ptr.
  // `key` names what the write is for.
  void start(const asio::any_io_executor& ex, std::string key, Task<Status> write);
  // Returns once every write started before or during the wait has ended.
  [[nodiscard]] Task<void> drain();
  // The keys of the writes that ended in an error since the last call.
  [[nodiscard]] std::vector<std::string> take_failed();
  // Counts `key` among them: for a write behind that covers several keys.
  void record_failed(std::string key);

 private:
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  void end(std::string key, bool ok);

  mutable std::mutex mutex_;
  std::size_t pending_ = 0;
  std::vector<std::string> failed_;
  std::vector<std::shared_ptr<Signal>> waiters_;
};

// The "complete" rows of a run's single-PUT files that landed, written behind their workers in batches: the files
// that land while one batch is written go together in the next, so that thousands of small files cost a few
// ledger writes and wake-ups rather than one each. A file counts in the run's progress once its row is written;
// a file whose row could not be written is named failed to the run's writes behind.
class LandedRows : public std::enable_shared_from_this<LandedRows> {
 public:
  struct Landed {
    std::int64_t row = 0;
    std::uint64_t size = 0;
    std::string key;
  };
  // Where the rows go and whom they are told to; one run's, the same for every `add`.
  struct Targets {
    std::shared_ptr<state::ResumeStore> resume;
    std::shared_ptr<ProgressTracker> progress;
    std::shared_ptr<WritesBehind> writes;
  };

  // Queues the file's row, starting a writer on `ex` (one of `targets.writes`) when none is running.
  void add(const asio::any_io_executor& ex, const Targets& targets, Landed landed);

 private:
  [[nodiscard]] static Task<Status> write(std::shared_ptr<LandedRows> self, Targets targets);

  std::mutex mutex_;
  std::vector<Landed> queue_;
  bool writing_ = false;
};

}  // namespace vlx::transport
