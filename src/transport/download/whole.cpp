// The whole-object downloader: one GET per attempt into the partial file, the written length checkpointed behind
// every buffer, later attempts and runs resuming from the checkpoint with a range made conditional on the listed
// ETag (If-Range), transient failures retried with back-off, and the finished file checked against the object's
// whole-object checksum before it takes its final name.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <fmt/format.h>

#include "transport/download/file.hpp"
#include "transport/download/file_io.hpp"
#include "transport/download/transport.hpp"

namespace vlx::transport::download {

namespace {

// A file's ledger writes made behind its bytes: the body goes on while the ledger takes the written length, and
// the file's state changes go in while the file goes on to its next step. One write is in flight at a time; what is
// noted meanwhile is gathered into the next one, each field carrying the latest value noted when it starts (so a slow
// ledger skips lengths instead of holding the bytes back, and a file's last checkpoint, checksum and state usually go
// in as one statement). Every other read or write of the checkpoint settles the lane first, so writes never cross;
// what a file leaves in its lane when its call ends goes on behind it, and the run waits for all of it
// (`DownloadOrchestrator::ledger_behind`) before it ends.
class LedgerBehind : public std::enable_shared_from_this<LedgerBehind> {
 public:
  LedgerBehind(std::shared_ptr<DownloadOrchestrator> run, std::int64_t id) : run_(std::move(run)), id_(id) {}

  // `written` bytes are in the file: record them without waiting.
  void note(const asio::any_io_executor& ex, std::uint64_t written) {
    change(ex, [written](state::DownloadFileUpdate& u) { u.bytes_done = static_cast<std::int64_t>(written); });
  }
  // The file's state, its last error and the object's checksum, as writes behind. They are best effort: a failed
  // one leaves the row as it was and the download goes on.
  void state(const asio::any_io_executor& ex, std::string state) {
    change(ex, [&state](state::DownloadFileUpdate& u) { u.state = std::move(state); });
  }
  // A state that needs no write of its own: it goes in with the next write, or when the lane is settled.
  void state_along(std::string state) {
    std::lock_guard lock(mutex_);
    next_.state = std::move(state);
  }
  void error_text(const asio::any_io_executor& ex, std::string text) {
    change(ex, [&text](state::DownloadFileUpdate& u) { u.last_error = std::move(text); });
  }
  void checksum(const asio::any_io_executor& ex, const std::optional<ObjectChecksum>& checksum) {
    if (id_ < 1) return;
    change(ex, [&checksum](state::DownloadFileUpdate& u) { u.checksum = checksum_columns(checksum); });
  }

  // Waits for every write noted so far; answers the last length the ledger took since the last settle, if any.
  Task<std::optional<std::uint64_t>> settle() {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto signal = std::make_shared<Signal>(ex, 1);
      {
        std::lock_guard lock(mutex_);
        if (!in_flight_ && !start_next(ex)) co_return std::exchange(stored_, std::nullopt);
        waiters_.push_back(signal);
      }
      (void)co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
    }
  }

 private:
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  template <class Fn>
  void change(const asio::any_io_executor& ex, Fn&& fn) {
    std::lock_guard lock(mutex_);
    fn(next_);
    if (!in_flight_) start_next(ex);
  }

  // Under the lock: starts a write of what was noted, if anything; answers whether it did.
  bool start_next(const asio::any_io_executor& ex) {
    if (next_.empty()) {
      in_flight_ = false;
      return false;
    }
    state::DownloadFileUpdate update = std::exchange(next_, {});
    std::optional<std::uint64_t> length;
    if (update.bytes_done) length = static_cast<std::uint64_t>(*update.bytes_done);
    in_flight_ = true;
    run_->file_updates().write(ex, id_, std::move(update), [self = shared_from_this(), ex, length](bool stored) {
      self->ended(ex, stored ? length : std::nullopt);
    });
    return true;
  }

  void ended(const asio::any_io_executor& ex, std::optional<std::uint64_t> stored) {
    std::vector<std::shared_ptr<Signal>> wake;
    {
      std::lock_guard lock(mutex_);
      if (stored) stored_ = stored;
      if (start_next(ex)) return;
      wake.swap(waiters_);
    }
    for (auto& waiter : wake) waiter->try_send(boost::system::error_code{});
  }

  std::shared_ptr<DownloadOrchestrator> run_;
  std::int64_t id_;
  std::mutex mutex_;
  bool in_flight_ = false;
  state::DownloadFileUpdate next_;
  std::optional<std::uint64_t> stored_;
  std::vector<std::shared_ptr<Signal>> waiters_;
};

Task<Status> settled(std::shared_ptr<LedgerBehind> ledger) {
  (void)co_await ledger->settle();
  co_return Status{};
}

// How an attempt ended without an error.
enum class AttemptEnd : std::uint8_t { Promoted, Short, StartOver };

struct WholeFile {
  std::shared_ptr<DownloadOrchestrator> run;
  std::int64_t id = 0;
  DownloadPlanEntry entry;
  BeneathPath target;
  BeneathPath partial;
  // Where the next attempt starts writing: never beyond the partial file's length nor beyond the last checkpoint
  // that reached the ledger, since bytes past either were never vouched for.
  std::uint64_t offset = 0;
  std::uint64_t checkpoint = 0;
  // Bytes this call added to the run's progress, taken back when they are thrown away.
  std::uint64_t counted = 0;
  std::uint32_t attempts = 0;
  bool resigned = false;
  std::shared_ptr<LedgerBehind> ledger{};
};

// Waits for the ledger writes behind the file; `f.checkpoint` is then what the ledger holds.
Task<void> settle_checkpoint(WholeFile& f) {
  if (auto stored = co_await f.ledger->settle()) f.checkpoint = *stored;
}

Task<void> write_checkpoint(WholeFile& f, std::uint64_t written) {
  co_await settle_checkpoint(f);
  auto stored = co_await f.run->store().set_bytes_done(f.id, static_cast<std::int64_t>(written));
  if (stored) f.checkpoint = written;
}

void take_back(WholeFile& f) {
  f.run->tracker().take_back_bytes(f.counted);
  f.counted = 0;
}

// The file's progress is where its next byte goes: the bytes kept from before count, and what lies beyond is not
// counted twice when a later attempt writes it again.
void count_to(WholeFile& f, std::uint64_t position) {
  position = std::min(position, f.entry.size);
  if (position > f.counted) {
    f.run->tracker().bytes_landed(position - f.counted);
  } else if (position < f.counted) {
    f.run->tracker().take_back_bytes(f.counted - position);
  }
  f.counted = position;
}

Task<void> resume_point(WholeFile& f) {
  co_await settle_checkpoint(f);
  // Nothing vouched for: the file starts from its first byte whatever lies on disk.
  if (f.checkpoint == 0) {
    f.offset = 0;
    co_return;
  }
  const std::uint64_t on_disk = co_await detail::length_of(*f.run, f.partial);
  f.offset = std::min(on_disk, f.checkpoint);
}

// The integrity failure: the partial file goes, the checkpoint drops to 0 and the attempt fails permanently.
Task<Error> integrity_mismatch(WholeFile& f) {
  co_await detail::remove_partial(*f.run, f.partial);
  co_await write_checkpoint(f, 0);
  f.offset = 0;
  take_back(f);
  co_return fetch_error(fmt::format("integrity mismatch: {}", f.entry.key), std::nullopt, FetchClass::Permanent);
}

// Whether a file without a whole-object checksum may be accepted: only on the listed length and, when the answer
// names an ETag and the listing did too, the listed ETag.
bool vouched_without_checksum(const WholeFile& f, std::uint64_t length, const std::optional<std::string>& etag) {
  if (length != f.entry.size) return false;
  return !etag || f.entry.etag.empty() || *etag == f.entry.etag;
}

// The file has its final name. Noted after the rename, so a "done" row always has its file in place.
AttemptEnd promoted(WholeFile& f, const asio::any_io_executor& ex) {
  f.ledger->state(ex, "done");
  f.run->tracker().file_finished();
  return AttemptEnd::Promoted;
}

Task<Result<AttemptEnd>> promote(WholeFile& f) {
  auto moved = co_await detail::promote_partial_file(*f.run, f.partial, f.target);
  if (!moved) co_return tl::unexpected(std::move(moved.error()));
  const auto ex = co_await asio::this_coro::executor;
  co_return promoted(f, ex);
}

// Whether `file` (as long as the object) is the object: its whole-object checksum as a HEAD names it, or without
// one (unless `bytes_only`) the listed length and ETag.
Task<Result<bool>> is_the_object(WholeFile& f, const BeneathPath& file, bool bytes_only = false) {
  auto head = co_await f.run->transport().head(f.entry.key);
  if (!head) co_return tl::unexpected(std::move(head.error()));
  co_await record_checksum_kind(f.run->store(), f.id, head->checksum);
  const std::uint64_t on_disk = co_await detail::length_of(*f.run, file);
  if (head->checksum) {
    auto computed = co_await detail::checksum_of_partial(*f.run, file, head->checksum->kind);
    if (!computed) co_return tl::unexpected(std::move(computed.error()));
    co_return on_disk == f.entry.size && checksum_matches(*computed, head->checksum) == ChecksumVerdict::Equal;
  }
  if (bytes_only || !vouched_without_checksum(f, on_disk, head->etag)) co_return false;
  VLX_INFO_F(log::fields("key", f.entry.key), "download verified by size+ETag only (no whole-object checksum available)");
  co_return true;
}

// A partial file already as long as the object (a crash after its last checkpoint, before the rename) is checked
// in place: a range from its end would only be refused (416), so no GET is sent.
Task<Result<AttemptEnd>> verify_in_place(WholeFile& f) {
  auto good = co_await is_the_object(f, f.partial);
  if (!good) co_return tl::unexpected(std::move(good.error()));
  if (!*good) {
    const std::uint64_t on_disk = co_await detail::length_of(*f.run, f.partial);
    VLX_WARN_F(log::fields("key", f.entry.key, "size", f.entry.size, "on_disk", on_disk),
               "download: the complete partial file does not match the object — fetching it again from the start");
    co_await detail::remove_partial(*f.run, f.partial);
    co_await write_checkpoint(f, 0);
    f.offset = 0;
    co_return AttemptEnd::StartOver;
  }
  co_return co_await promote(f);
}

// A run stopped after the finished file took its final name and before its row said so left a begun checkpoint in
// the ledger and no partial file: the whole length, or an earlier checkpoint when the last one was still on its way
// to the ledger behind the bytes. When the file in place is the object it is recorded done instead of being
// fetched again; otherwise (or when it cannot be checked) the download goes on as usual. Short of the whole length
// only the object's checksum over the file's bytes vouches for it: a file of the same length could be another.
Task<bool> finished_in_place(WholeFile& f) {
  if (f.run->cancelled()) co_return false;
  if (f.entry.size == 0 || f.checkpoint == 0 || f.checkpoint > f.entry.size) co_return false;
  if (co_await detail::length_of(*f.run, f.partial) != 0) co_return false;
  if (co_await detail::length_of(*f.run, f.target) != f.entry.size) co_return false;
  auto good = co_await is_the_object(f, f.target, f.checkpoint < f.entry.size);
  if (!good || !*good) co_return false;
  VLX_INFO_F(log::fields("key", f.entry.key, "size", f.entry.size),
             "download: the finished file is in place and matches the object — recorded done");
  f.run->tracker().bytes_landed(f.entry.size);
  (void)co_await f.run->store().set_file_state(f.id, "done");
  f.run->tracker().file_finished();
  co_return true;
}

Task<Result<AttemptEnd>> attempt(WholeFile& f) {
  DownloadOrchestrator& run = *f.run;
  // A cancelled run sends nothing more: the file is left as it is for a later run.
  if (run.cancelled()) co_return tl::unexpected(cancelled_error());
  count_to(f, f.offset);
  if (f.offset > 0 && f.offset >= f.entry.size) co_return co_await verify_in_place(f);
  // Without a listed ETag a range cannot be made conditional, and an unconditional one could splice two objects.
  if (f.entry.etag.empty()) f.offset = 0;
  count_to(f, f.offset);

  auto url = co_await run.transport().get_url(f.entry.key);

  if (!url) co_return tl::unexpected(std::move(url.error()));
  std::optional<ByteRange> range;
  std::optional<std::string> if_range;
  if (f.offset > 0) {
    range = ByteRange{f.offset, std::nullopt};
    if_range = f.entry.etag;
  }
  // The transfer slot is held from the request to the end of the body; a run paused meanwhile sends nothing.
  auto slot = co_await run.transfer_slots().acquire(1);
  if (!slot) co_return tl::unexpected(cancelled_error());
  if (auto resumed = co_await run.wait_resumed(); !resumed) co_return tl::unexpected(std::move(resumed.error()));
  auto response = co_await run.transport().get(range, std::move(*url), if_range, std::nullopt, detail::stop_of(run));
  if (!response) co_return tl::unexpected(std::move(response.error()));
  // Under If-Range a 200 carries the whole object: the object changed, so its bytes start over.
  if (f.offset > 0 && response->status() == 200) {
    f.offset = 0;
    take_back(f);
  }
  const bool resumed = f.offset > 0;
  // A continued file takes only the rest of the object, from where its bytes stopped.
  if (resumed) {
    auto answered = check_range_answer(*response, f.entry.key, f.offset, f.entry.size - 1, f.entry.size);
    if (!answered) co_return tl::unexpected(std::move(answered.error()));
  }
  std::optional<ObjectChecksum> expected = response->checksum();
  std::optional<std::string> answer_etag = response->etag();

  // On the blocking pool: whatever lies under the partial name is looked at before it is written. A FIFO, device
  // or hard link planted there is replaced by a new file, never opened for writing (a FIFO would block the opener,
  // a hard link would carry the bytes into a file elsewhere).
  platform::WriteOptions writing;
  writing.truncate = f.offset == 0;
  writing.replace_unsafe = true;

  const std::uint64_t io_buffer = run.io_buffer();
  std::uint64_t written = f.offset;
  // Bytes the answer sent beyond the listed size: never written, and they leave a file without a checksum
  // unvouched.
  bool overlong = false;
  const auto ex = co_await asio::this_coro::executor;
  detail::BodySteps body;
  auto& buffer = body.buffer;
  // The first step is read before the partial file is opened: a whole object that fits in it is written, closed
  // and, once its bytes are vouched for, renamed onto the final name in one job on the blocking pool.
  auto first = co_await detail::next_body_step(run, *response, body);
  if (!first) co_return tl::unexpected(std::move(first.error()));
  std::optional<BudgetPermit> held;
  held.emplace(std::move(*first));
  std::optional<platform::UniqueFd> fd;
  if (body.ended) slot.reset();
  if (!resumed && body.ended && buffer.size() <= io_buffer && buffer.size() >= f.entry.size) {
    overlong = buffer.size() > f.entry.size;
    const std::vector<std::string_view> pieces = buffer.front(f.entry.size);
    // With a checksum the file is read back and judged as written, as every other file is; without one, by its
    // size and ETag.
    const bool plain_vouched = !expected && !overlong && vouched_without_checksum(f, f.entry.size, answer_etag);
    // The file is read back through the descriptor that wrote it.
    writing.read_back = true;
    auto land = [partial = f.partial, target = f.target, writing, pieces, want = expected,
                 plain_vouched]() -> Result<bool> {
      bool vouched = plain_vouched;
      {
        auto fd = partial.open_write(writing);
        if (!fd) return tl::unexpected(std::move(fd.error()));
        if (auto wrote = detail::pwrite_all(fd->get(), pieces, 0, partial.full().string()); !wrote) {
          return tl::unexpected(std::move(wrote.error()));
        }
        if (want) {
          auto computed = with_context(checksum_of_file(want->kind, fd->get()),
                                       fmt::format("read {}", partial.full().string()));
          if (!computed) return tl::unexpected(std::move(computed.error()));
          vouched = checksum_matches(*computed, want) == ChecksumVerdict::Equal;
        }
      }
      if (!vouched) return false;
      if (auto moved = detail::promote_partial_now(partial, target); !moved) {
        return tl::unexpected(std::move(moved.error()));
      }
      return true;
    };
    auto landed = co_await detail::on_blocking(run, std::move(land));
    if (!landed) co_return tl::unexpected(std::move(landed.error()));
    buffer.consume(buffer.size());
    held.reset();
    written = f.entry.size;
    f.counted += written;
    run.tracker().bytes_landed(written);
    f.ledger->note(ex, written);
    if (*landed) {
      f.ledger->checksum(ex, expected);
      if (!expected) {
        VLX_INFO_F(log::fields("key", f.entry.key),
                   "download verified by size+ETag only (no whole-object checksum available)");
      }
      co_return promoted(f, ex);
    }
    // Not vouched for: judged below from the file as written, as any other.
  } else {
    auto open = [partial = f.partial, writing] { return partial.open_write(writing); };
    auto opened = co_await detail::on_blocking(run, std::move(open));
    if (!opened) co_return tl::unexpected(std::move(opened.error()));
    fd.emplace(std::move(*opened));
  }
  while (!body.done()) {
    // The first step's permit is held already; every later step takes its own.
    if (!held) {
      auto permit = co_await detail::next_body_step(run, *response, body);
      if (!permit) co_return tl::unexpected(std::move(permit.error()));
      held.emplace(std::move(*permit));
    }
    std::uint64_t n = std::min<std::uint64_t>(buffer.size(), io_buffer);
    const std::uint64_t room = f.entry.size > written ? f.entry.size - written : 0;
    const std::uint64_t to_write = std::min(n, room);
    if (to_write < n) overlong = true;
    if (to_write > 0) {
      auto wrote = detail::pwrite_all(fd->get(), buffer.front(to_write), written, f.partial.full().string());
      if (!wrote) co_return tl::unexpected(std::move(wrote.error()));
      written += to_write;
      f.counted += to_write;
      run.tracker().bytes_landed(to_write);
      f.ledger->note(ex, written);
    }
    buffer.consume(n);
    held.reset();
  }
  held.reset();
  slot.reset();
  fd.reset();

  if (written < f.entry.size) co_return AttemptEnd::Short;
  if (resumed) {
    // A range's answer carries no whole-object checksum: the object's own comes from a HEAD.
    auto head = co_await run.transport().head(f.entry.key);
    if (!head) co_return tl::unexpected(std::move(head.error()));
    expected = head->checksum;
  }
  f.ledger->checksum(ex, expected);
  if (expected) {
    auto computed = co_await detail::checksum_of_partial(run, f.partial, expected->kind);
    if (!computed) co_return tl::unexpected(std::move(computed.error()));
    if (checksum_matches(*computed, expected) != ChecksumVerdict::Equal) {
      co_return tl::unexpected(co_await integrity_mismatch(f));
    }
  } else {
    if (overlong || !vouched_without_checksum(f, written, answer_etag)) {
      co_return tl::unexpected(co_await integrity_mismatch(f));
    }
    VLX_INFO_F(log::fields("key", f.entry.key), "download verified by size+ETag only (no whole-object checksum available)");
  }
  co_return co_await promote(f);
}

// The attempts of one file until it is done, failed or left resumable.
Task<FileOutcome> attempts_of(WholeFile& f) {
  const std::shared_ptr<DownloadOrchestrator> run = f.run;
  const auto ex = co_await asio::this_coro::executor;
  if (co_await finished_in_place(f)) co_return FileOutcome::Done;
  co_await resume_point(f);
  // "pending" and "in_progress" are resumed alike: the state goes in with the file's first checkpoint.
  f.ledger->state_along("in_progress");
  const RetryPolicy policy = run->config().retry;

  for (;;) {
    ++f.attempts;
    auto ended = co_await attempt(f);
    if (ended) {
      if (*ended == AttemptEnd::Promoted) co_return FileOutcome::Done;
      if (*ended == AttemptEnd::StartOver) {
        --f.attempts;  // the bytes on disk were judged, nothing was fetched
        continue;
      }
      // Short: the answer ended before the listed size; go again at once from what landed.
      co_await resume_point(f);
      if (f.attempts < policy.max_attempts) continue;
      VLX_WARN_F(log::fields("key", f.entry.key, "attempts", f.attempts, "bytes", f.offset),
                 "download retries exhausted on short reads — left resumable");
      run->note_first_error(std::string(kIncompleteDownload));
      f.ledger->state(ex, "in_progress");
      co_return FileOutcome::Unfinished;
    }
    Error error = std::move(ended.error());
    if (is_cancelled_error(error)) {
      f.ledger->state(ex, "in_progress");
      std::string text = error.chain();
      f.ledger->error_text(ex, std::move(text));
      co_return FileOutcome::Unfinished;
    }
    const bool unsafe = error.find<UnsafePathCause>() != nullptr;
    if (is_permanent_fetch(error) || unsafe || is_permanent_local(error)) {
      const auto status = fetch_status(error);
      if ((status == 400 || status == 403) && !f.resigned) {
        f.resigned = true;
        VLX_WARN_F(log::fields("key", f.entry.key, "status", *status),
                   "download GET refused — re-signing the URL once");
        co_await resume_point(f);
        continue;
      }
      VLX_WARN_F(log::fields("key", f.entry.key, "status", detail::status_field(error), "error", error.chain()),
                 "download FAILED (permanent)");
      run->note_first_error(unsafe ? std::string(kUnsafeFilePath) : download_error_reason(error));
      f.ledger->state(ex, "failed_permanent");
      std::string text = unsafe ? "path: " + error.chain() : error.chain();
      f.ledger->error_text(ex, std::move(text));
      co_return FileOutcome::Failed;
    }
    if (f.attempts >= policy.max_attempts) {
      VLX_WARN_F(log::fields("key", f.entry.key, "status", detail::status_field(error), "attempts", f.attempts,
                             "error", error.chain()),
                 "download retries exhausted — left resumable");
      run->note_first_error(download_error_reason(error));
      f.ledger->state(ex, "in_progress");
      std::string text = error.chain();
      f.ledger->error_text(ex, std::move(text));
      co_return FileOutcome::Unfinished;
    }
    if (!policy.no_delay) {
      auto delay = retry_backoff(policy.base_ms, policy.max_ms, f.attempts, run->retry_env.random);
      if (delay) {
        if (run->retry_env.sleep) {
          co_await run->retry_env.sleep(*delay);
        } else {
          co_await sleep_for(*delay);
        }
      }
    }
    co_await resume_point(f);
  }
}

}  // namespace

Task<Result<FileOutcome>> download_whole(std::shared_ptr<DownloadOrchestrator> run, std::int64_t id,
                                         DownloadPlanEntry entry, std::filesystem::path final_path,
                                         std::uint64_t checkpoint) {
  auto root = co_await run->held_root();
  if (!root) co_return tl::unexpected(std::move(root.error()));
  auto target = BeneathPath::of(*root, final_path);
  if (!target) co_return tl::unexpected(std::move(target.error()));
  WholeFile f{run, id, std::move(entry), *target, target->partial()};
  f.ledger = std::make_shared<LedgerBehind>(run, id);
  f.checkpoint = checkpoint;
  const FileOutcome outcome = co_await attempts_of(f);
  // The file's last writes go on behind it; the run waits for them before it ends.
  const auto ex = co_await asio::this_coro::executor;
  run->ledger_behind().start(ex, f.entry.key, settled(f.ledger));
  co_return outcome;
}

}  // namespace vlx::transport::download
