// The pieces both downloaders and the per-file step share: blocking file work on the run's pool, positioned writes,
// whole-file checksums, the final rename, and the log fields of a failure.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "log.hpp"
#include "runtime.hpp"
#include "transport/download/checksum.hpp"
#include "transport/download/errors.hpp"
#include "transport/download/local_path.hpp"
#include "transport/download/run.hpp"
#include "transport/download/transport.hpp"

namespace vlx::transport::download::detail {

// Runs `fn` on the run's blocking pool; a hand-over that fails is "background task failed".
template <typename Fn>
Task<std::invoke_result_t<Fn>> on_blocking(const DownloadOrchestrator& run, Fn fn) {
  using R = std::invoke_result_t<Fn>;
  std::optional<R> out;
  try {
    out.emplace(co_await spawn_blocking(run.blocking(), std::move(fn)));
  } catch (...) {
    out.emplace(tl::unexpected(Error::msg("background task failed")));
  }
  co_return std::move(*out);
}

// The length of the regular file of one link at `file`; 0 for anything else (missing, unreadable, a FIFO or device,
// a hard link to a file elsewhere), whose bytes are not this download's to keep.
[[nodiscard]] Task<std::uint64_t> length_of(const DownloadOrchestrator& run, BeneathPath file);

// Writes all of `pieces`, one after another from `offset`, in as few calls as the system takes them; a failed write
// carries the OS error number.
[[nodiscard]] Status pwrite_all(int fd, std::vector<std::string_view> pieces, std::uint64_t offset,
                                std::string_view what);

// The checksum of the kind over the whole file (opened without following a link), on the blocking pool.
[[nodiscard]] Task<Result<ObjectChecksum>> checksum_of_partial(const DownloadOrchestrator& run, BeneathPath partial,
                                                               ChecksumKind kind);

// Moves the partial file onto the final name, replacing a file there. A symbolic link there refuses the key (with
// `UnsafePathCause`) rather than give way to the file, and the partial file goes. The `_now` form runs on the
// calling thread, for a job already on the blocking pool.
[[nodiscard]] Status promote_partial_now(const BeneathPath& partial, const BeneathPath& final_path);
[[nodiscard]] Task<Status> promote_partial_file(const DownloadOrchestrator& run, BeneathPath partial,
                                                BeneathPath final_path);

// Deletes the partial file; failures are dropped.
[[nodiscard]] Task<void> remove_partial(const DownloadOrchestrator& run, BeneathPath partial);

// The body bytes received and not yet written, kept as the pieces they arrived in: bytes are taken from the front
// by moving a read position, and written from the pieces themselves, so no byte is copied on its way to the file.
class BodyBuffer {
 public:
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  void append(std::string bytes) {
    if (bytes.empty()) return;
    size_ += bytes.size();
    pieces_.push_back(std::move(bytes));
  }
  // The first `n` bytes (at most all of them), as views of the pieces that hold them, in order.
  [[nodiscard]] std::vector<std::string_view> front(std::size_t n) const {
    std::vector<std::string_view> out;
    std::size_t skip = pos_;
    for (const auto& piece : pieces_) {
      if (n == 0) break;
      const std::string_view view = std::string_view(piece).substr(skip, n);
      skip = 0;
      out.push_back(view);
      n -= view.size();
    }
    return out;
  }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    while (n > 0) {
      const std::size_t left = pieces_.front().size() - pos_;
      if (n < left) {
        pos_ += n;
        return;
      }
      n -= left;
      pieces_.pop_front();
      pos_ = 0;
    }
  }

 private:
  std::deque<std::string> pieces_;
  std::size_t pos_ = 0;  // read position in the first piece
  std::size_t size_ = 0;
};

// The body of one GET, taken in steps of the run's I/O buffer.
struct BodySteps {
  BodyBuffer buffer;
  bool ended = false;
  std::uint64_t received = 0;  // body bytes read so far, written or not

  [[nodiscard]] bool done() const { return ended && buffer.empty(); }
};

// One step: waits while the run is paused, takes one I/O buffer's worth of the byte budget, then reads until the
// buffer holds that much or the body has ended. The caller writes at most one I/O buffer from the buffer's front
// while it holds the permit, and consumes what it took. Fails on a cancelled run or a failed read.
[[nodiscard]] Task<Result<BudgetPermit>> next_body_step(DownloadOrchestrator& run, ObjectResponse& response,
                                                        BodySteps& body);

// The status field of a failure's log line: its `FetchError`'s status, or empty.
// What a GET of the run asks now and then: whether the run was cancelled, so a cancel cuts its body at once.
[[nodiscard]] std::function<bool()> stop_of(const DownloadOrchestrator& run);
[[nodiscard]] std::string status_field(const Error& error);

}  // namespace vlx::transport::download::detail
