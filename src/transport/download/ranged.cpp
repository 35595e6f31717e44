// The ranged downloader for large objects: fixed chunks fetched up to `file_parallelism` at a time, each written at
// its own offset of the partial file (through the one handle the file was opened with) and recorded done with its
// CRC-32 in one statement
// once its bytes are in the file, so that a stopped run resumes in the middle: done chunks are checked against their
// CRC, the rest is fetched, and the whole-object CRC-32 is folded from the chunk CRCs without reading the file again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>

#include "transport/download/file.hpp"
#include "transport/download/file_io.hpp"
#include "transport/crc64.hpp"
#include "transport/download/transport.hpp"
#include "transport/integrity.hpp"

namespace vlx::transport::download {

using detail::on_blocking;

std::vector<ChunkSpan> plan_chunks(std::uint64_t size, std::uint64_t chunk) {
  if (chunk == 0) chunk = 1;
  std::vector<ChunkSpan> out;
  std::uint32_t index = 0;
  for (std::uint64_t offset = 0; offset < size; offset += chunk) {
    out.push_back({offset, std::min(chunk, size - offset), index++});
  }
  return out;
}

bool any_chunk_done(const std::vector<state::DownloadChunkRow>& chunks) {
  return std::any_of(chunks.begin(), chunks.end(), [](const auto& c) { return c.state == "done"; });
}

Task<void> record_checksum_kind(state::DownloadStore& store, std::int64_t id, std::optional<ObjectChecksum> checksum) {
  if (id < 1) co_return;
  auto [kind, value] = checksum_columns(checksum);
  (void)co_await store.set_checksum(id, std::move(kind), std::move(value));
}

namespace {

struct RangedFile {
  std::shared_ptr<DownloadOrchestrator> run;
  std::int64_t id = 0;
  DownloadPlanEntry entry;
  BeneathPath partial;
  // The object's ETag as the HEAD answered it: every chunk must come from that very object.
  std::string head_etag;
  // The partial file, opened once and sized before the chunks start; every chunk writes through it, so no chunk
  // opens the name again (and none could meet a file put there since).
  std::shared_ptr<const UniqueFd> fd;
  // Chunks write one at a time: the kernel serialises writes to one file anyway, and threads that meet on its
  // inode lock spin for it, burning more CPU than the copy itself.
  std::shared_ptr<std::mutex> write_lock = std::make_shared<std::mutex>();
};

Task<Status> log_and_note(const RangedFile& f, const Error& error, std::string_view message) {
  VLX_WARN_F(log::fields("key", f.entry.key, "status", detail::status_field(error), "permanent",
                         is_permanent_fetch(error), "error", error.chain()),
             "{}", message);
  f.run->note_first_error(download_error_reason(error));
  std::string text = error.chain();
  (void)co_await f.run->store().set_file_error(f.id, std::move(text));
  co_return Status{};
}

// One chunk: its GET, its bytes written inside its own range only, its CRC-32 recorded with it.
Task<Status> fetch_chunk(const RangedFile& f, SignedGetUrl url, ChunkSpan span) {
  DownloadOrchestrator& run = *f.run;
  if (run.cancelled()) co_return tl::unexpected(cancelled_error());
  // If-Match makes the storage refuse a chunk of an object replaced since the HEAD (412), and the answer's ETag is
  // compared as well, so that two objects are never spliced into one file.
  std::optional<std::string> if_match;
  if (!f.head_etag.empty()) if_match = f.head_etag;
  std::optional<ByteRange> range = ByteRange{span.offset, span.offset + span.length - 1};
  auto response = co_await run.transport().get(range, std::move(url), std::nullopt, std::move(if_match), detail::stop_of(run));
  if (!response) co_return tl::unexpected(std::move(response.error()));
  if (!f.head_etag.empty() && response->etag() && *response->etag() != f.head_etag) {
    co_return tl::unexpected(fetch_error(fmt::format("GET {} → the object changed during the download (ETag {}, "
                                                     "expected {})",
                                                     f.entry.key, *response->etag(), f.head_etag),
                                         std::nullopt, FetchClass::Transient));
  }
  // Bytes of another range, or the whole object, would be written at this chunk's offset.
  const std::uint64_t last = span.offset + span.length - 1;
  if (auto answered = check_range_answer(*response, f.entry.key, span.offset, last, f.entry.size); !answered) {
    co_return tl::unexpected(std::move(answered.error()));
  }
  const std::shared_ptr<const UniqueFd> fd = f.fd;

  const std::uint64_t io_buffer = run.io_buffer();
  std::uint32_t crc = 0;
  std::uint64_t written = 0;
  detail::BodySteps body;
  auto& buffer = body.buffer;
  while (!body.done()) {
    auto permit = co_await detail::next_body_step(run, *response, body);
    if (!permit) co_return tl::unexpected(std::move(permit.error()));
    const std::uint64_t n = std::min<std::uint64_t>(buffer.size(), io_buffer);
    const std::uint64_t to_write = std::min(n, span.length - written);
    if (to_write > 0) {
      auto pieces = buffer.front(to_write);
      for (const std::string_view piece : pieces) crc = crc32_update(crc, piece);
      Status wrote;
      {
        const std::lock_guard lock(*f.write_lock);
        wrote = detail::pwrite_all(fd->get(), std::move(pieces), span.offset + written, f.partial.full().string());
      }
      if (!wrote) co_return tl::unexpected(std::move(wrote.error()));
      written += to_write;
    }
    buffer.consume(n);
  }
  if (body.received != span.length) {
    co_return tl::unexpected(
        Error::fmt("short chunk at offset {}: expected {} bytes, got {}", span.offset, span.length, body.received));
  }
  auto recorded = co_await run.store().record_chunk_done(f.id, span.index, crc);
  if (!recorded) co_return tl::unexpected(std::move(recorded.error()).context("record chunk done"));
  run.tracker().bytes_landed(span.length);
  co_return Status{};
}

// The whole-object CRC-64/NVME of a ranged file, read from the partial file while later chunks still download: it
// follows the finished chunks in file order, so that when the last chunk lands only the chunks behind the earliest
// unfinished one are left to read. The file is still read once, after its bytes were written, through a descriptor
// of its own that must name the very file the chunks write. A read that fails stops the following for good: the
// file is then read whole at the end, as without it.
class Crc64Follower {
 public:
  explicit Crc64Follower(std::vector<ChunkSpan> spans) : spans_(std::move(spans)), done_(spans_.size(), false) {}

  // Opens the partial file for reading; follows only when it is the file `written` writes.
  Task<void> open(DownloadOrchestrator& run, const BeneathPath& partial, int written) {
    auto read_fd = [partial] { return partial.open_read(); };
    auto opened = co_await on_blocking(run, std::move(read_fd));
    if (!opened) co_return;
    struct stat ours {};
    struct stat theirs {};
    if (::fstat(opened->get(), &ours) != 0 || ::fstat(written, &theirs) != 0 || ours.st_dev != theirs.st_dev ||
        ours.st_ino != theirs.st_ino) {
      co_return;
    }
    fd_ = std::make_shared<const UniqueFd>(std::move(*opened));
  }

  void mark(std::uint32_t index) {
    if (index < done_.size()) done_[index] = true;
  }

  // Reads on over the finished chunks that follow what was read, in one job on the blocking pool.
  Task<void> catch_up(DownloadOrchestrator& run) {
    if (!fd_ || run.cancelled()) co_return;
    std::size_t end = next_;
    while (end < spans_.size() && done_[end]) ++end;
    if (end == next_) co_return;
    const std::uint64_t from = spans_[next_].offset;
    const std::uint64_t to = spans_[end - 1].offset + spans_[end - 1].length;
    auto read = [fd = fd_, from, to, crc = crc_] { return crc64nvme_of_range(fd->get(), from, to, crc); };
    auto crc = co_await on_blocking(run, std::move(read));
    if (!crc) {
      VLX_WARN_F(log::fields("error", crc.error().chain()), "ranged download: CRC-64 follow stopped, read whole at the end");
      fd_.reset();
      co_return;
    }
    crc_ = *crc;
    next_ = end;
  }

  // The checksum once every chunk was read; none when the following stopped.
  Task<std::optional<ObjectChecksum>> finish(DownloadOrchestrator& run) {
    std::fill(done_.begin(), done_.end(), true);
    co_await catch_up(run);
    if (!fd_ || next_ != spans_.size()) co_return std::nullopt;
    co_return ObjectChecksum{ChecksumKind::Crc64Nvme, crc64nvme_base64(crc_)};
  }

 private:
  std::vector<ChunkSpan> spans_;
  std::vector<bool> done_;
  std::shared_ptr<const UniqueFd> fd_;
  std::size_t next_ = 0;
  std::uint64_t crc_ = 0;
};

// Runs the to-do chunks, at most `limit` at a time; every transfer runs to its end; one result per span, in order.
// The chunk tasks may finish on any worker thread: each writes only its own result slot and then reports its index
// through a thread-safe channel, which the pass reads before it looks at that slot. With a follower, each finished
// chunk is handed to it once the chunks that take its place are on their way.
Task<std::vector<Status>> fetch_pass(const RangedFile& f, const SignedGetUrl& url, const std::vector<ChunkSpan>& todo,
                                     std::size_t limit, Crc64Follower* follower) {
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;
  std::vector<Status> results(todo.size(), Status{});
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Done>(ex, todo.size());
  std::size_t next = 0;
  std::size_t running = 0;
  std::size_t finished = 0;
  std::optional<std::size_t> landed;
  while (finished < todo.size()) {
    while (running < limit && next < todo.size()) {
      const std::size_t i = next++;
      ++running;
      asio::co_spawn(ex, fetch_chunk(f, url, todo[i]), [&results, done, i](std::exception_ptr e, Status status) {
        results[i] = e ? Status(tl::unexpected(Error::msg("chunk task failed"))) : std::move(status);
        done->try_send(boost::system::error_code{}, i);
      });
    }
    if (follower && landed) {
      follower->mark(todo[*landed].index);
      co_await follower->catch_up(*f.run);
    }
    const std::size_t i = co_await done->async_receive(asio::use_awaitable);
    landed = results[i] ? std::optional<std::size_t>(i) : std::nullopt;
    --running;
    ++finished;
  }
  if (follower && landed) follower->mark(todo[*landed].index);
  co_return results;
}

// Whether the chunk's bytes in the open file `fd` read back with the CRC its row recorded.
Task<Result<bool>> chunk_reads_back(DownloadOrchestrator& run, int fd, const state::DownloadChunkRow& row) {
  const auto offset = static_cast<std::uint64_t>(std::max<std::int64_t>(row.offset, 0));
  const auto length = static_cast<std::uint64_t>(std::max<std::int64_t>(row.length, 0));
  auto read = [fd, offset, length]() -> Result<CrcCount> {
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return tl::unexpected(Error::os(errno, "seek"));
    return crc32_of_file(fd, length);
  };
  auto crc = co_await on_blocking(run, std::move(read));
  if (!crc) co_return tl::unexpected(std::move(crc.error()));
  co_return crc->bytes == length && row.crc32 && *row.crc32 == crc->crc;
}

// Re-reads each done chunk and sets back to pending the ones whose bytes no longer match their CRC.
Task<Status> reverify_done_chunks(const RangedFile& f, const std::vector<state::DownloadChunkRow>& done) {
  DownloadOrchestrator& run = *f.run;
  VLX_INFO_F(log::fields("key", f.entry.key, "chunks", done.size()),
             "ranged resume: re-verifying done chunks against their CRC");
  const auto started = std::chrono::steady_clock::now();
  auto open = [partial = f.partial] { return partial.open_read(); };
  auto fd = co_await on_blocking(run, std::move(open));
  if (!fd) co_return tl::unexpected(std::move(fd.error()));
  const int raw = fd->get();
  std::size_t refetch = 0;
  for (const auto& row : done) {
    if (auto resumed = co_await run.wait_resumed(); !resumed) co_return tl::unexpected(std::move(resumed.error()));
    auto intact = co_await chunk_reads_back(run, raw, row);
    if (!intact) co_return tl::unexpected(std::move(intact.error()));
    if (*intact) {
      run.tracker().bytes_landed(static_cast<std::uint64_t>(std::max<std::int64_t>(row.length, 0)));
      continue;
    }
    ++refetch;
    auto reset = co_await run.store().reset_chunk(f.id, row.chunk_index);
    if (!reset) co_return tl::unexpected(std::move(reset.error()).context("reset download_chunk"));
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (refetch > 0) {
    VLX_WARN_F(log::fields("key", f.entry.key, "verified", done.size(), "refetch", refetch, "ms", ms),
               "ranged resume: done chunks no longer on disk — fetching them again");
  } else {
    VLX_INFO_F(log::fields("key", f.entry.key, "verified", done.size(), "refetch", refetch, "ms", ms),
               "ranged resume: done chunks re-verified against their CRC");
  }
  co_return Status{};
}

// Whether `file` holds every chunk of `rows` (all recorded done, covering the object) with the recorded CRC. Read
// only: nothing is reset.
Task<Result<bool>> chunks_all_in(const RangedFile& f, const BeneathPath& file,
                                 const std::vector<state::DownloadChunkRow>& rows) {
  DownloadOrchestrator& run = *f.run;
  const std::vector<ChunkSpan> spans = plan_chunks(f.entry.size, run.range_chunk());
  if (rows.size() != spans.size()) co_return false;
  for (const auto& row : rows) {
    if (row.state != "done") co_return false;
  }
  auto open = [file] { return file.open_read(); };
  auto fd = co_await on_blocking(run, std::move(open));
  if (!fd) co_return false;
  const int raw = fd->get();
  for (const auto& row : rows) {
    if (auto resumed = co_await run.wait_resumed(); !resumed) co_return tl::unexpected(std::move(resumed.error()));
    auto intact = co_await chunk_reads_back(run, raw, row);
    if (!intact) co_return tl::unexpected(std::move(intact.error()));
    if (!*intact) co_return false;
  }
  co_return true;
}

}  // namespace

Task<Result<FileOutcome>> download_ranged(std::shared_ptr<DownloadOrchestrator> run, std::int64_t id,
                                          DownloadPlanEntry entry, std::filesystem::path final_path) {
  DownloadOrchestrator& r = *run;
  auto& store = r.store();
  auto root = co_await r.held_root();
  if (!root) co_return tl::unexpected(std::move(root.error()));
  auto target = BeneathPath::of(*root, final_path);
  if (!target) co_return tl::unexpected(std::move(target.error()));
  RangedFile f{run, id, entry, target->partial(), {}, {}};

  (void)co_await store.set_file_state(id, "in_progress");
  // A cancelled run sends nothing more: the file keeps its chunks for a later run.
  if (r.cancelled()) {
    (void)co_await store.set_file_error(id, cancelled_error().chain());
    co_return FileOutcome::Unfinished;
  }
  auto head = co_await r.transport().head(entry.key);
  if (!head) {
    const Error& error = head.error();
    co_await log_and_note(f, error, "ranged download HEAD failed");
    if (is_permanent_fetch(error)) {
      (void)co_await store.set_file_state(id, "failed_permanent");
      co_return FileOutcome::Failed;
    }
    co_return FileOutcome::Unfinished;
  }
  co_await record_checksum_kind(store, id, head->checksum);
  f.head_etag = head->etag.value_or("");

  if (head->etag && !head->etag->empty() && *head->etag != entry.etag) {
    co_await detail::remove_partial(r, f.partial);
    auto reset = co_await store.reset_chunks(id);
    if (!reset) co_return tl::unexpected(std::move(reset.error()));
  }
  if (co_await detail::length_of(r, f.partial) < entry.size) {
    // A run stopped after the finished file was renamed into place and before it was recorded done left every
    // chunk done and no partial file. The file in place is the object when every chunk reads back with its CRC:
    // it is recorded done instead of being fetched again.
    if (co_await detail::length_of(r, *target) == entry.size) {
      auto rows = co_await store.chunks_of_file(id);
      if (!rows) co_return tl::unexpected(std::move(rows.error()));
      auto in_place = co_await chunks_all_in(f, *target, *rows);
      if (!in_place) {
        if (is_cancelled_error(in_place.error())) co_return FileOutcome::Unfinished;
        co_return tl::unexpected(std::move(in_place.error()));
      }
      if (*in_place) {
        VLX_INFO_F(log::fields("key", entry.key, "chunks", rows->size()),
                   "ranged resume: the finished file is in place with every chunk's CRC — recorded done");
        r.tracker().bytes_landed(entry.size);
        (void)co_await store.set_file_state(id, "done");
        r.tracker().file_finished();
        co_return FileOutcome::Done;
      }
    }
    auto reset = co_await store.reset_chunks(id);
    if (!reset) co_return tl::unexpected(std::move(reset.error()));
  }
  {
    // On the blocking pool, and a FIFO, device or hard link under the partial name is replaced, never written
    // through (see `platform::WriteOptions`).
    auto open = [partial = f.partial, size = entry.size]() -> Result<UniqueFd> {
      platform::WriteOptions writing;
      writing.replace_unsafe = true;
      auto fd = partial.open_write(writing);
      if (!fd) return fd;
      struct stat st {};
      if (::fstat(fd->get(), &st) != 0) return tl::unexpected(platform::file_error(errno, "stat the partial file"));
      if (static_cast<std::uint64_t>(st.st_size) != size && ::ftruncate(fd->get(), static_cast<off_t>(size)) != 0) {
        return tl::unexpected(platform::file_error(errno, fmt::format("size {}", partial.full().string())));
      }
      return fd;
    };
    auto fd = co_await on_blocking(r, std::move(open));
    if (!fd) {
      if (!is_permanent_local(fd.error()) && !fd.error().find<UnsafePathCause>()) {
        co_return tl::unexpected(std::move(fd.error()));
      }
      co_await log_and_note(f, fd.error(), "ranged download FAILED");
      (void)co_await store.set_file_state(id, "failed_permanent");
      co_return FileOutcome::Failed;
    }
    f.fd = std::make_shared<const UniqueFd>(std::move(*fd));
  }

  {
    auto rows = co_await store.chunks_of_file(id);
    Status verified = Status{};
    if (!rows) {
      verified = tl::unexpected(std::move(rows.error()));
    } else {
      std::vector<state::DownloadChunkRow> done;
      for (auto& row : *rows) {
        if (row.state == "done") done.push_back(row);
      }
      if (!done.empty()) verified = co_await reverify_done_chunks(f, done);
    }
    if (!verified) {
      if (is_cancelled_error(verified.error())) {
        (void)co_await store.set_file_state(id, "in_progress");
        co_return FileOutcome::Unfinished;
      }
      co_return tl::unexpected(std::move(verified.error()));
    }
  }

  const std::vector<ChunkSpan> spans = plan_chunks(entry.size, r.range_chunk());
  for (const auto& span : spans) {
    state::DownloadChunkRow row;
    row.chunk_index = span.index;
    row.offset = static_cast<std::int64_t>(span.offset);
    row.length = static_cast<std::int64_t>(span.length);
    (void)co_await store.seed_chunk(id, std::move(row));
  }
  bool resigned = false;
  const std::size_t limit = std::max<std::uint64_t>(r.config().file_parallelism, 1);
  std::optional<Crc64Follower> follower;
  if (head->checksum && head->checksum->kind == ChecksumKind::Crc64Nvme) {
    follower.emplace(spans);
    co_await follower->open(r, f.partial, f.fd->get());
  }
  for (;;) {
    auto rows = co_await store.chunks_of_file(id);
    if (!rows) co_return tl::unexpected(std::move(rows.error()));
    std::set<std::uint32_t> done;
    for (const auto& row : *rows) {
      if (row.state != "done") continue;
      done.insert(row.chunk_index);
      if (follower) follower->mark(row.chunk_index);
    }
    std::vector<ChunkSpan> todo;
    for (const auto& span : spans) {
      if (!done.contains(span.index)) todo.push_back(span);
    }
    if (todo.empty()) break;
    auto url = co_await r.transport().get_url(entry.key);
    if (!url) co_return tl::unexpected(std::move(url.error()));
    std::vector<Status> results = co_await fetch_pass(f, *url, todo, limit, follower ? &*follower : nullptr);
    const Status* first = nullptr;
    bool permanent = false;
    bool local = false;
    bool refused = false;
    for (const auto& result : results) {
      if (result) continue;
      if (!first) first = &result;
      permanent = permanent || is_permanent_fetch(result.error());
      local = local || is_permanent_local(result.error());
      const auto status = fetch_status(result.error());
      refused = refused || status == 400 || status == 403;
    }
    if (!first) break;
    if (refused && !resigned) {
      resigned = true;
      VLX_WARN_F(log::fields("key", entry.key, "status", detail::status_field(first->error())),
                 "ranged download GET refused — re-signing the URL once");
      continue;
    }
    co_await log_and_note(f, first->error(), "ranged download FAILED");
    // A local file error (a full disk, a read-only folder) will fail the next run the same way: the file fails for
    // good instead of being left in progress for every later run to fetch again. A permanent answer of storage
    // leaves the row in progress with its done chunks, as before.
    if (local) {
      (void)co_await store.set_file_state(id, "failed_permanent");
      co_return FileOutcome::Failed;
    }
    co_return permanent ? FileOutcome::Failed : FileOutcome::Unfinished;
  }

  if (head->checksum) {
    ObjectChecksum computed;
    if (head->checksum->kind == ChecksumKind::Crc32) {
      auto rows = co_await store.chunks_of_file(id);
      if (!rows) co_return tl::unexpected(std::move(rows.error()));
      std::vector<CrcPiece> pieces;
      for (const auto& row : *rows) {
        pieces.push_back({row.crc32.value_or(0), static_cast<std::uint64_t>(std::max<std::int64_t>(row.length, 0))});
      }
      computed = {ChecksumKind::Crc32, crc32_base64(crc32_fold_parts(pieces))};
    } else {
      std::optional<ObjectChecksum> followed;
      if (follower) followed = co_await follower->finish(r);
      if (followed) {
        computed = std::move(*followed);
      } else {
        auto whole = co_await detail::checksum_of_partial(r, f.partial, ChecksumKind::Crc64Nvme);
        if (!whole) co_return tl::unexpected(std::move(whole.error()));
        computed = std::move(*whole);
      }
    }
    if (checksum_matches(computed, head->checksum) == ChecksumVerdict::Different) {
      co_await detail::remove_partial(r, f.partial);
      (void)co_await store.set_file_state(id, "failed_permanent");
      auto reset = co_await store.reset_chunks(id);
      if (!reset) co_return tl::unexpected(std::move(reset.error()));
      co_return FileOutcome::Failed;
    }
  }
  auto moved = co_await detail::promote_partial_file(r, f.partial, *target);
  if (!moved && moved.error().find<UnsafePathCause>()) {
    co_return co_await refuse_path(r, id, f.entry.key, moved.error().chain());
  }
  if (!moved) co_return tl::unexpected(std::move(moved.error()));
  (void)co_await store.set_file_state(id, "done");
  r.tracker().file_finished();
  co_return FileOutcome::Done;
}

}  // namespace vlx::transport::download
