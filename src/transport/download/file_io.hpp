// The pieces both downloaders and the per-file step share: blocking file work on the run's pool, positioned writes,
// whole-file checksums, the final rename, and the log fields of a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

[[nodiscard]] Task<std::uint64_t> length_of(const DownloadOrchestrator& run, std::filesystem::path path);

// Writes all of `bytes` at `offset`; a failed write carries the OS error number.
[[nodiscard]] Status pwrite_all(int fd, std::string_view bytes, std::uint64_t offset, std::string_view what);

// The checksum of the kind over the whole file (opened without following a link).
[[nodiscard]] Task<Result<ObjectChecksum>> checksum_of_partial(const DownloadOrchestrator& run, BeneathPath partial,
                                                               ChecksumKind kind);

// Moves the partial file onto the final name, replacing a file there.
[[nodiscard]] Task<Status> promote_partial_file(const DownloadOrchestrator& run, BeneathPath partial,
                                                BeneathPath final_path);

// Deletes the partial file; failures are dropped.
[[nodiscard]] Task<void> remove_partial(const DownloadOrchestrator& run, BeneathPath partial);

// The body bytes received and not yet written. Bytes are taken from the front by moving a read position, so a large
// read from the stream is never shifted in memory once per buffer written.
class BodyBuffer {
 public:
  [[nodiscard]] std::size_t size() const { return data_.size() - pos_; }
  [[nodiscard]] bool empty() const { return size() == 0; }
  void append(std::string bytes) {
    if (empty()) {
      data_ = std::move(bytes);
      pos_ = 0;
    } else {
      data_.erase(0, pos_);
      pos_ = 0;
      data_ += bytes;
    }
  }
  [[nodiscard]] std::string_view front(std::size_t n) const { return std::string_view(data_).substr(pos_, n); }
  void consume(std::size_t n) { pos_ += std::min(n, size()); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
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
