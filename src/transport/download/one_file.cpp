// The per-file step of a download run: the file's ledger row found or created, bytes already on disk trusted only
// while they still match what the ledger says they are, keys that would land outside the destination (or on a file
// another key of the run writes) refused, and the transfer handed to the ranged or the whole-object downloader.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "transport/download/file.hpp"
#include "transport/download/file_io.hpp"

namespace vlx::transport::download {

using detail::on_blocking;

namespace {

enum class Reverify : std::uint8_t { Intact, Mismatch, Cancelled };

struct ReverifyResult {
  Reverify verdict = Reverify::Intact;
  std::uint64_t bytes = 0;  // added to the run's progress
};

// Whether the row holds a whole-object checksum its file can be compared with.
bool has_whole_checksum(const state::DownloadFileRow& row) {
  const auto kind = checksum_kind_of(row.checksum_kind);
  return kind && row.expected_crc32 && is_whole_object_value(*kind, *row.expected_crc32);
}

// Reads a done file again and compares it with the checksum its row recorded. A row without a usable whole-object
// value has nothing to compare with and counts as intact.
Task<ReverifyResult> reverify_done_file(DownloadOrchestrator& run, const state::DownloadFileRow& row,
                                        const BeneathPath& target) {
  if (!has_whole_checksum(row)) co_return ReverifyResult{};
  const auto kind = checksum_kind_of(row.checksum_kind);
  const auto started = std::chrono::steady_clock::now();
  ChecksumHasher hasher(*kind);
  ReverifyResult out;
  auto open = [target] { return target.open_read(); };
  auto fd = co_await on_blocking(run, std::move(open));
  bool intact = false;
  if (fd) {
    const int raw = fd->get();
    const std::size_t size = run.io_buffer();
    auto buffer = std::make_shared<std::string>(size, '\0');
    for (;;) {
      if (auto resumed = co_await run.wait_resumed(); !resumed) {
        run.tracker().take_back_bytes(out.bytes);
        co_return ReverifyResult{Reverify::Cancelled, 0};
      }
      auto read = [raw, buffer]() -> Result<std::size_t> {
        for (;;) {
          const ssize_t got = ::read(raw, buffer->data(), buffer->size());
          if (got >= 0) return static_cast<std::size_t>(got);
          if (errno != EINTR) return tl::unexpected(Error::os(errno, "read"));
        }
      };
      auto n = co_await on_blocking(run, std::move(read));
      if (!n) {
        run.tracker().take_back_bytes(out.bytes);
        co_return ReverifyResult{Reverify::Mismatch, 0};
      }
      if (*n == 0) break;
      hasher.update(std::string_view(buffer->data(), *n));
      out.bytes += *n;
      run.tracker().bytes_landed(*n);
    }
    intact = out.bytes == static_cast<std::uint64_t>(row.expected_size) &&
             checksum_matches(hasher.finish(), ObjectChecksum{*kind, *row.expected_crc32}) == ChecksumVerdict::Equal;
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  VLX_INFO_F(log::fields("key", row.key, "intact", intact, "bytes", out.bytes, "ms", ms),
             "re-verified a done file against its checksum");
  if (!intact) {
    run.tracker().take_back_bytes(out.bytes);
    co_return ReverifyResult{Reverify::Mismatch, 0};
  }
  co_return out;
}

struct OnDisk {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // whole seconds since 1970
};

Task<std::optional<OnDisk>> length_if_readable(DownloadOrchestrator& run, BeneathPath file) {
  try {
    auto fn = [file = std::move(file)]() -> std::optional<OnDisk> {
      auto st = file.stat();
      if (!st || !st->regular) return std::nullopt;
      return OnDisk{st->size, st->mtime};
    };
    co_return co_await spawn_blocking(run.blocking(), std::move(fn));
  } catch (...) {
    co_return std::nullopt;
  }
}

// The destination folder cannot be made or opened: no file of the run can land, and trying again will not change
// that, so the file fails for good with the destination's code instead of as a network failure.
Task<Result<FileOutcome>> refuse_destination(DownloadOrchestrator& run, std::int64_t id, const std::string& key,
                                             const Error& error) {
  VLX_WARN_F(log::fields("key", key, "error", error.chain()), "download FAILED (destination folder unusable)");
  run.note_first_error(std::string(kDestInvalid));
  (void)co_await run.store().set_file_state(id, "failed_permanent");
  std::string last_error = fmt::format("{}: {}", kDestInvalid, error.chain());
  (void)co_await run.store().set_file_error(id, std::move(last_error));
  co_return FileOutcome::Failed;
}

void accept_done(DownloadOrchestrator& run, std::uint64_t size, std::uint64_t already) {
  run.tracker().add_bytes(size > already ? size - already : 0);
  run.tracker().emit(false);
  run.tracker().file_finished();
}

}  // namespace

Task<Result<FileOutcome>> refuse_path(DownloadOrchestrator& run, std::int64_t id, const std::string& key,
                                      std::string text) {
  VLX_WARN_F(log::fields("key", key, "error", text), "download FAILED (unsafe local path)");
  run.note_first_error(std::string(kUnsafeFilePath));
  (void)co_await run.store().set_file_state(id, "failed_permanent");
  std::string last_error = "path: " + text;
  (void)co_await run.store().set_file_error(id, std::move(last_error));
  co_return FileOutcome::Failed;
}

Task<Result<FileOutcome>> download_one_file(std::shared_ptr<DownloadOrchestrator> run, DownloadPlanEntry entry) {
  DownloadOrchestrator& r = *run;
  auto& store = r.store();
  r.tracker().set_current_file(entry.key);

  // The key's local file, or why it has none: a lexical refusal, a file another key of the run writes already.
  std::optional<std::filesystem::path> local;
  std::optional<std::string> refusal;
  if (auto path = r.local_path_of(entry.key)) {
    if (auto taken = r.claims().claim(entry.key, *path)) {
      refusal = std::move(*taken);
    } else {
      local = std::move(*path);
    }
  } else {
    refusal = std::string(path.error().text());
  }
  const std::string local_text = local ? local->string() : std::string();

  // The row the run read ahead with the others, else the ledger's.
  Result<std::optional<state::DownloadFileRow>> found = r.take_row(entry.key);
  if (!*found) found = co_await store.file_by_key(r.job_id(), entry.key);
  if (!found) co_return tl::unexpected(std::move(found.error()));
  std::int64_t id = 0;
  if (!*found) {
    state::DownloadFileRow row;
    row.job_id = r.job_id();
    row.prefix = r.prefix();
    row.key = entry.key;
    row.local_path = local_text;
    row.expected_size = static_cast<std::int64_t>(entry.size);
    row.expected_etag = entry.etag;
    row.is_ranged = entry.is_ranged;
    auto inserted = co_await store.insert_file(std::move(row));
    if (!inserted) co_return tl::unexpected(std::move(inserted.error()).context("insert download_file"));
    id = *inserted;
  } else {
    if (!(*found)->id) co_return tl::unexpected(Error::msg("existing download_file missing id"));
    id = *(*found)->id;
  }
  // A row this call inserted is pending with nothing done: only one found here has anything to judge.
  const std::optional<state::DownloadFileRow>& existing = *found;
  std::uint64_t checkpoint = 0;

  auto root = co_await r.held_root();
  if (!root) co_return co_await refuse_destination(r, id, entry.key, root.error());
  std::optional<BeneathPath> target;
  if (local) {
    if (auto beneath = BeneathPath::of(*root, *local)) target = std::move(*beneath);
  }

  bool reset = false;
  if (existing) {
    const state::DownloadFileRow& row = *existing;
    if (row.bytes_done > 0) checkpoint = static_cast<std::uint64_t>(row.bytes_done);
    const bool stable = r.config().stable_id;
    if (row.state == "done") {
      std::optional<OnDisk> on_disk;
      if (target) on_disk = co_await length_if_readable(r, *target);
      bool looks_intact = target && on_disk && on_disk->size == static_cast<std::uint64_t>(row.expected_size);
      if (stable) looks_intact = looks_intact && on_disk->size == entry.size && row.expected_etag == entry.etag;
      // A file changed after it was marked done is checked against the object's checksum; with none to check it
      // against, its length proves nothing and it is fetched again.
      const bool changed = on_disk && row.updated_at > 0 && on_disk->mtime >= 0 &&
                           on_disk->mtime > row.updated_at + state::MTIME_SLACK;
      if (changed && !has_whole_checksum(row)) looks_intact = false;
      ReverifyResult verified;
      if (looks_intact) verified = co_await reverify_done_file(r, row, *target);
      if (verified.verdict == Reverify::Cancelled) co_return FileOutcome::Unfinished;
      if (verified.verdict == Reverify::Mismatch) {
        VLX_WARN_F(log::fields("key", entry.key, "size", entry.size),
                   "a done file no longer matches its checksum (bytes lost after it was marked done) — fetching it "
                   "again");
        reset = true;
      } else if (looks_intact) {
        accept_done(r, entry.size, verified.bytes);
        co_return FileOutcome::Done;
      } else {
        // A done row whose file is gone, of another length, or changed with nothing to check it against is never
        // reported complete: only a resume or a later run of the same download meets such a row, and it is there
        // to check it.
        auto fields = log::fields("key", entry.key, "size", entry.size);
        if (on_disk) fields.push_back({"on_disk", std::to_string(on_disk->size)});
        if (stable) {
          VLX_INFO_F(fields, "stable-id retry: a done file is missing, short or changed — fetching it again");
        } else {
          VLX_INFO_F(fields, "a done file is missing, of another length or changed since it was marked done — "
                             "fetching it again");
        }
        reset = true;
      }
    } else if (row.expected_etag != entry.etag || row.expected_size != static_cast<std::int64_t>(entry.size)) {
      // Bytes on disk are continued only under the ETag they were written for (the row's, sent as If-Range): the
      // object listed now is another one, and a range of it would be spliced onto the old bytes. Whatever the
      // job, the file starts over.
      VLX_INFO_F(log::fields("key", entry.key, "size", entry.size, "state", row.state),
                 "the object changed since its partial file was written — starting it over");
      reset = true;
    } else if (stable) {
      bool trusted = row.expected_etag == entry.etag && row.expected_size == static_cast<std::int64_t>(entry.size) &&
                     row.is_ranged == entry.is_ranged && row.state != "failed_permanent";
      if (trusted && entry.is_ranged) {
        auto chunks = co_await store.chunks_of_file(id);
        if (!chunks) co_return tl::unexpected(std::move(chunks.error()));
        if (any_chunk_done(*chunks)) {
          trusted = target && co_await detail::length_of(r, target->partial()) == entry.size;
        }
      }
      if (!trusted) {
        VLX_INFO_F(log::fields("key", entry.key, "size", entry.size, "state", row.state),
                   "stable-id retry: the partial file cannot be trusted — starting it over");
        reset = true;
      }
    }
  }
  if (reset) {
    if (target) co_await detail::remove_partial(r, target->partial());
    auto done = co_await store.reset_file(id, local_text, static_cast<std::int64_t>(entry.size), entry.etag,
                                          entry.is_ranged);
    if (!done) co_return tl::unexpected(std::move(done.error()));
    checkpoint = 0;
  }

  if (refusal) co_return co_await refuse_path(r, id, entry.key, std::move(*refusal));
  if (!target) {
    std::string text(LocalPathError{LocalPathErrorKind::EscapesRoot}.text());
    co_return co_await refuse_path(r, id, entry.key, std::move(text));
  }

  // The folders on the way are made without following a link: a key that meets one is refused rather than written
  // through it. A folder is made by its first file; the files after it in that folder go straight on.
  if (!r.folder_made(*local)) {
    auto prepare = [beneath = *target]() -> Status { return prepare_local_file(beneath); };
    const Status prepared = co_await on_blocking(r, std::move(prepare));
    if (!prepared && prepared.error().find<UnsafePathCause>()) {
      std::string text = prepared.error().chain();
      co_return co_await refuse_path(r, id, entry.key, std::move(text));
    }
    if (prepared) r.note_folder_made(*local);
  }
  if (entry.is_ranged) {
    // A ranged file holds its transfer slot throughout: its chunks are its own parallel transfers.
    auto slot = co_await r.transfer_slots().acquire(1);
    if (!slot) co_return FileOutcome::Unfinished;
    co_return co_await download_ranged(run, id, std::move(entry), *local);
  }
  co_return co_await download_whole(run, id, std::move(entry), *local, checkpoint);
}

}  // namespace vlx::transport::download
