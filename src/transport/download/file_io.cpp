/*
 * Takes a response body to disk and finishes the partial file. Each body step waits out a pause,
 * gets a budget permit and fills the buffer; the bytes are written at explicit offsets, and the
 * partial file can then be checksummed and renamed. The task functions hand their file work to the
 * blocking pool in lambdas that own their paths, while `pwrite_all` and `promote_partial_now`
 * block the thread that calls them.
 */
#include "transport/download/file_io.hpp"

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace vlx::transport::download::detail {

Task<std::uint64_t> length_of(const DownloadOrchestrator& run, BeneathPath file) {
  try {
    auto fn = [file = std::move(file)]() -> std::uint64_t {
      auto st = file.stat();
      return st && st->regular && st->links == 1 ? st->size : 0;
    };
    co_return co_await spawn_blocking(run.blocking(), std::move(fn));
  } catch (...) {
    // A failed hand-over to the pool also reads as length 0, the same as a missing file.
    co_return 0;
  }
}

Status pwrite_all(int fd, std::vector<std::string_view> pieces, std::uint64_t offset, std::string_view what) {
  // A call with nothing but empty pieces would write 0 bytes and never move `first`, so the loop
  // would not end.
  std::erase_if(pieces, [](std::string_view piece) { return piece.empty(); });
  std::size_t first = 0;
  while (first < pieces.size()) {
    std::vector<iovec> iov;
    // The system refuses a call with more than IOV_MAX entries; the pieces beyond that wait for a
    // later round.
    for (std::size_t i = first; i < pieces.size() && iov.size() < IOV_MAX; ++i) {
      iov.push_back({const_cast<char*>(pieces[i].data()), pieces[i].size()});
    }
    const ssize_t n = ::pwritev(fd, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(platform::file_error(errno, fmt::format("write {}", what)));
    }
    // What a short write left over stays in the pieces for the next call.
    offset += static_cast<std::uint64_t>(n);
    // With pieces of 4 and 6 bytes and a write of 7, the first piece is used up and the second
    // loses 3 bytes, so the next call starts with its last 3 at the advanced offset.
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      const std::size_t take = std::min(left, pieces[first].size());
      pieces[first].remove_prefix(take);
      left -= take;
      if (pieces[first].empty()) ++first;
    }
  }
  return {};
}

Task<Result<ObjectChecksum>> checksum_of_partial(const DownloadOrchestrator& run, BeneathPath partial,
                                                 ChecksumKind kind) {
  auto fn = [partial = std::move(partial), kind]() -> Result<ObjectChecksum> {
    auto fd = partial.open_read();
    if (!fd) return tl::unexpected(std::move(fd.error()));
    return with_context(checksum_of_file(kind, fd->get()), fmt::format("read {}", partial.full().string()));
  };
  co_return co_await on_blocking(run, std::move(fn));
}

Status promote_partial_now(const BeneathPath& partial, const BeneathPath& final_path) {
  // A name nothing is under takes the file at once; only a taken one is looked at.
  auto moved = partial.rename_new(final_path);
  // The partial file stays in place when this rename fails; this function deletes it only on the
  // symbolic link refusal below.
  if (!moved) return tl::unexpected(std::move(moved.error()));
  if (*moved) return {};
  // Has to be asked before `rename_onto`, since a rename replaces a link itself instead of failing
  // on it.
  if (final_path.is_symlink()) {
    (void)partial.remove();
    return tl::unexpected(Error::fmt("{} is a symbolic link — not followed out of the download folder",
                                     final_path.full().string())
                              .with_cause(std::make_shared<UnsafePathCause>()));
  }
  return partial.rename_onto(final_path);
}

Task<Status> promote_partial_file(const DownloadOrchestrator& run, BeneathPath partial, BeneathPath final_path) {
  auto fn = [partial = std::move(partial), final_path = std::move(final_path)]() -> Status {
    return promote_partial_now(partial, final_path);
  };
  co_return co_await on_blocking(run, std::move(fn));
}

Task<void> remove_partial(const DownloadOrchestrator& run, BeneathPath partial) {
  auto fn = [partial = std::move(partial)]() -> Status { return partial.remove(); };
  (void)co_await on_blocking(run, std::move(fn));
}

std::function<bool()> stop_of(const DownloadOrchestrator& run) {
  // The function keeps its own cancel handle and no reference to `run`.
  return [cancel = run.cancel_handle()] { return cancel.cancelled(); };
}

std::string status_field(const Error& error) {
  auto status = fetch_status(error);
  return status ? std::to_string(*status) : std::string();
}

Task<Result<BudgetPermit>> next_body_step(DownloadOrchestrator& run, ObjectResponse& response, BodySteps& body) {
  // The pause is waited out before the permit is taken, so a paused run does not sit on a share of
  // the byte budget.
  if (auto resumed = co_await run.wait_resumed(); !resumed) co_return tl::unexpected(std::move(resumed.error()));
  const std::uint64_t io_buffer = run.io_buffer();
  auto permit = co_await run.budget().acquire(io_buffer);
  if (!permit) co_return tl::unexpected(cancelled_error());
  // Bytes left from the last step count too, and the last piece may overshoot. With a 256-byte
  // step, 100 left over and pieces of 120, the buffer goes from 220 to 340; after a write of 256,
  // 84 remain for the next step.
  while (!body.ended && body.buffer.size() < io_buffer) {
    // A slow body takes long to fill the buffer: a cancel is seen between its pieces, not after the buffer.
    if (run.cancelled()) co_return tl::unexpected(cancelled_error());
    auto piece = co_await response.next();
    if (!piece) co_return tl::unexpected(std::move(piece.error()));
    if (!*piece) {
      // Once set, later steps no longer read from the response and only give out permits for what
      // is still buffered.
      body.ended = true;
    } else {
      // The size is added before the move, after which the piece's length can no longer be relied
      // on.
      body.received += (*piece)->size();
      body.buffer.append(std::move(**piece));
    }
  }
  co_return std::move(*permit);
}

}  // namespace vlx::transport::download::detail
