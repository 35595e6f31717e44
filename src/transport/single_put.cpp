#include "transport/single_put.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "http_proxy/http_client.hpp"
#include "transport/engine_log.hpp"
#include "transport/sign_coalescer.hpp"
#include "transport/single_put_ahead.hpp"
#include "transport/storage_put.hpp"

namespace vlx::transport {

using log::fields;

Result<std::string> read_single_put_body(const std::filesystem::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(Error::msg(std::strerror(errno)).context(fmt::format("open {}", path.string())));
  std::string body(size, '\0');
  std::uint64_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, body.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return tl::unexpected(Error::msg(std::strerror(err)).context("read part bytes"));
    }
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  body.resize(got);
  return body;
}

namespace {

// Why a PUT given to a lane went nowhere: its turn came during a pause (told on the client's thread), or its lane
// was held (told by the answer).
struct LaneTurn {
  std::atomic<bool> paused{false};     // the run was paused or cancelled
  std::atomic<bool> lane_held{false};  // another file of the run holds the lane whole
};

// One attempt's PUT; nothing on a 2xx. On a lane, the PUT waits its turn there, and `turn` tells why it went
// nowhere when it did not go out.
Task<Status> put_object(const Orchestrator& run, const std::string& key, const std::string& url, std::string body,
                        const std::string& crc_wire, std::shared_ptr<http::Lane> lane, std::shared_ptr<LaneTurn> turn) {
  if (auto allowed = check_put_url(url); !allowed) co_return tl::unexpected(std::move(allowed.error()));
  http::Request request;
  request.method = http::Method::Put;
  request.url = url;
  if (presign_signs_checksum(url)) request.headers.push_back({"x-amz-checksum-crc32", crc_wire});
  request.body = std::move(body);
  request.stall_timeout = kStoragePutStallLimit;
  request.stop = [cancel = run.cancel] { return cancel.cancelled(); };
  request.follow_redirects = false;  // a presigned URL is the one place its body and credentials may go
  if (lane) {
    request.lane = std::move(lane);
    request.may_start = [global = run.global_gate, own = run.run_gate, cancel = run.cancel, turn] {
      const bool go = !PauseHandle::paused(global, own) && !cancel.cancelled();
      if (!go) turn->paused.store(true);
      return go;
    };
  }
  auto answer = co_await run.upload->api.http()->fetch(std::move(request));
  if (!answer && http::refused_by_a_held_lane(answer.error())) turn->lane_held.store(true);
  if (!answer) co_return tl::unexpected(Error::msg(answer.error().message).context(fmt::format("single PUT {}", key)));
  const std::uint16_t status = answer->status;
  if (status >= 200 && status <= 299) {
    // A storage that names the checksum of what it stored and names another one did not store these bytes (one
    // that checks would have refused them): the attempt failed.
    if (auto stored = answer->header("x-amz-checksum-crc32"); stored && *stored != crc_wire) {
      co_return fail(fmt::format("single PUT {} {} but storage holds checksum {}, not the {} sent", key,
                                 http::status_text(status), *stored, crc_wire));
    }
    co_return Status{};
  }
  if (status == 400) {
    co_return fail(CmdError::make("aws.bad-digest",
                                  fmt::format("single PUT {} 400 (BadDigest / malformed) — integrity rejection", key)));
  }
  if (status == 403) {
    co_return fail(CmdError::make("aws.forbidden-revoked", fmt::format("single PUT {} 403 (presign expired / revoked)", key)));
  }
  co_return fail(fmt::format("single PUT {} failed: {}", key, http::status_text(status)));
}

}  // namespace

state::UploadJobRow single_put_row(const Orchestrator& run, const std::string& key,
                                   const std::filesystem::path& source_path, std::uint64_t part_size,
                                   std::uint64_t planned_size, std::int64_t mtime, std::uint32_t crc) {
  state::UploadJobRow job;
  job.project_prefix = run.project_prefix;
  job.key = key;
  job.upload_id = std::string(kSinglePutUploadId);
  job.part_size = static_cast<std::int64_t>(part_size);
  job.total_size = static_cast<std::int64_t>(planned_size);
  job.full_object_crc = crc;
  job.source_path = source_path.string();
  job.source_size = static_cast<std::int64_t>(planned_size);
  job.source_mtime = mtime;
  job.state = "uploading";
  return job;
}

bool error_is_source_changed(const Error& error) {
  const CmdError* cmd = error.cmd();
  return cmd != nullptr && cmd->code == "uploads.source-changed";
}

Task<void> mark_job_skipped(const Orchestrator& run, std::string key) {
  auto row = co_await run.resume->job_by_key(std::move(key));
  if (row && *row && (*row)->id) (void)co_await run.resume->set_job_state(*(*row)->id, "skipped");
}

Task<Result<FileOutcome>> upload_single_put(std::optional<SourceFingerprint> start, const Orchestrator& run,
                                            UploadSpec spec, std::uint64_t planned_size,
                                            std::shared_ptr<http::Lane> lane) {
  if (run.cancelled()) co_return FileOutcome::cancelled();
  auto& pool = run.api.blocking_pool();
  // What was prepared ahead counts only for the file as it is now: the checksum was taken of these very bytes.
  std::optional<PreparedPut> ahead = co_await run.upload->single_ahead->take(spec.key);
  if (ahead && (!start || ahead->fingerprint != *start)) ahead.reset();

  // ---- what the ledger knows ----
  // A file prepared while the ledger had no row for it, and unchanged since: the preparation wrote its row;
  // otherwise the ledger's row is read and judged first.
  std::int64_t id = 0;
  std::uint32_t file_crc = 0;
  if (ahead && ahead->row_id && check_source(spec.source_path, start) == SourceCheck::Unchanged) {
    id = *ahead->row_id;
    file_crc = ahead->crc;
  }
  if (id == 0) {
    auto read = co_await run.resume->job_by_key(spec.key);
    if (!read) co_return tl::unexpected(std::move(read.error()));
    std::optional<state::UploadJobRow> row = std::move(*read);
    if (row) {
      const state::UploadJobRow& job = *row;
      const bool size_matches = job.source_size == static_cast<std::int64_t>(planned_size) && start &&
                                static_cast<std::int64_t>(start->size) == job.source_size;
      const bool mtime_matches = job.source_mtime != 0 && start && start->mtime == job.source_mtime;
      std::optional<std::uint32_t> computed;
      bool content_matches = size_matches && mtime_matches;
      if (size_matches && !mtime_matches && job.state == "complete" && job.full_object_crc) {
        auto read_crc = [path = spec.source_path, planned_size] { return crc32_of_range(path, 0, planned_size); };
        auto crc = co_await spawn_blocking(pool, std::move(read_crc));
        if (crc && *crc == *job.full_object_crc) {
          computed = *crc;
          content_matches = true;
        }
      }
      if (content_matches && job.state == "complete") {
        if (computed && job.id) {
          // The bytes are the same under a new modification time: the row learns the new time.
          (void)co_await run.resume->delete_job(*job.id);
          state::UploadJobRow fresh = single_put_row(run, spec.key, spec.source_path, spec.part_size, planned_size,
                                                     start ? start->mtime : 0, *computed);
          fresh.upload_id = job.upload_id;
          fresh.state = "complete";
          (void)co_await run.resume->insert_job(std::move(fresh));
        }
        run.progress->bytes_landed(planned_size);
        run.progress->file_finished();
        co_return FileOutcome::completed();
      }
      if (!content_matches) {
        VLX_ENGINE_INFO(fields("key", spec.key, "row_state", job.state, "row_size", job.source_size, "size", planned_size),
                        "resume row describes a different source (size/mtime) — dropping it, uploading the current bytes");
        if (job.id) (void)co_await run.resume->delete_job(*job.id);
      }
    }

    if (const SourceCheck check = check_source(spec.source_path, start); check != SourceCheck::Unchanged) {
      co_await mark_job_skipped(run, spec.key);
      co_return FileOutcome::skipped(check);
    }

    // Lambdas with owning captures are named before the co_await (GCC 12 would free them twice).
    auto read_crc = [path = spec.source_path, planned_size] { return crc32_of_range(path, 0, planned_size); };
    Result<std::uint32_t> crc = ahead ? ahead->crc : 0;
    if (!ahead) crc = co_await spawn_blocking(pool, std::move(read_crc));
    if (!crc) {
      VLX_ENGINE_WARN(fields("key", spec.key, "error", crc.error().chain()),
                      "single-PUT CRC read failed — unsent (tolerable, retryable)");
      (void)run.record_file_error(std::nullopt);
      co_return FileOutcome::unsent();
    }

    auto inserted = co_await run.resume->insert_job_with_crc(
        single_put_row(run, spec.key, spec.source_path, spec.part_size, planned_size, start ? start->mtime : 0, *crc),
        *crc);
    if (!inserted) co_return tl::unexpected(std::move(inserted.error()));
    id = inserted->id;
    file_crc = *crc;
    if (const Status& written = inserted->crc_written; !written) {
      VLX_ENGINE_WARN(fields("key", spec.key, "error", written.error().chain()), "single-PUT CRC ledger write failed");
    }
  }

  // Bytes read ahead are admitted by the budget share they were kept with, and go out without waiting for the
  // budget; any other body waits for its permit here. The share is not held through a pause, nor by a file that
  // will not send those bytes: waiting for a permit while holding one could wait for itself.
  std::shared_ptr<BudgetPermit> share;
  if (ahead) {
    const bool sends_ahead = ahead->body && file_crc == ahead->crc && !PauseHandle::paused(run.global_gate, run.run_gate);
    if (sends_ahead) share = std::move(ahead->budget);
    if (!share) ahead->body.reset();
    ahead->budget.reset();
  }
  if (co_await run.wait_resumed() == PauseWait::Cancelled) co_return FileOutcome::cancelled();
  std::optional<BudgetPermit> permit;
  if (!share) {
    auto admitted = co_await run.budget->acquire(planned_size);
    if (!admitted) co_return FileOutcome::cancelled();
    permit.emplace(std::move(*admitted));
  }
  auto turn = std::make_shared<LaneTurn>();
  // The lane taken whole, once a multipart file of the lane held it when this file's turn came.
  std::optional<http::LaneHold> lane_hold;

  const RetryPolicy& policy = run.config.retry;
  const std::string crc_wire = crc32_base64(file_crc);
  std::optional<Error> last;
  for (std::uint32_t attempt = 1; attempt <= policy.max_attempts; ++attempt) {
    if (const SourceCheck check = check_source(spec.source_path, start); check != SourceCheck::Unchanged) {
      co_await mark_job_skipped(run, spec.key);
      co_return FileOutcome::skipped(check);
    }
    Status outcome;
    // The first attempt uses the URL signed ahead while it is fresh; every later one signs afresh.
    const bool use_ahead = attempt == 1 && ahead && std::chrono::steady_clock::now() - ahead->signed_at < kPreparedUrlMaxAge;
    Result<std::string> url = use_ahead ? ahead->url : std::string();
    if (!use_ahead) url = co_await run.upload->single_signer->sign(run.upload, spec.key, crc_wire);
    if (!url) {
      outcome = tl::unexpected(std::move(url.error()));
    } else {
      auto source = run.upload->part_source_of(spec.key);
      if (!source) {
        outcome = tl::unexpected(std::move(source.error()));
      } else {
        // The first attempt sends the bytes its preparation read, when it kept them.
        Result<std::string> body = std::string();
        if (attempt == 1 && ahead && ahead->body && file_crc == ahead->crc) {
          body = std::move(*ahead->body);
          ahead->body.reset();
        } else {
          auto read = [path = source->source_path, planned_size] { return read_single_put_body(path, planned_size); };
          body = co_await spawn_blocking(pool, std::move(read));
        }
        if (!body) {
          outcome = tl::unexpected(std::move(body.error()));
        } else if (body->size() != planned_size || crc32_of(*body) != file_crc) {
          // The bytes that would go out are not the ones the checksum was taken of.
          outcome = fail(CmdError::make("uploads.source-changed",
                                        fmt::format("single PUT {}: the file changed after its checksum was taken", spec.key)));
        } else {
          turn->paused.store(false);
          turn->lane_held.store(false);
          outcome = co_await put_object(run, spec.key, *url, std::move(*body), crc_wire, lane, turn);
        }
      }
    }
    if (!outcome && (turn->paused.load() || turn->lane_held.load())) {
      // Nothing went out, and the attempt is made again: once the run goes on after a pause, or, when another file
      // held the lane, once this one holds it whole, and then outside the lane's queue. The bytes budget is given
      // back meanwhile, so that no share of it waits on a lane that another file keeps.
      permit.reset();
      share.reset();
      if (turn->lane_held.load()) {
        auto held = co_await run.upload->api.http()->hold(lane);
        if (!held) co_return FileOutcome::cancelled();  // the client is going away with the application
        lane_hold = std::move(*held);
        lane.reset();
      }
      if (co_await run.wait_resumed() == PauseWait::Cancelled) co_return FileOutcome::cancelled();
      auto again = co_await run.budget->acquire(planned_size);
      if (!again) co_return FileOutcome::cancelled();
      permit.emplace(std::move(*again));
      --attempt;
      continue;
    }
    if (outcome) {
      // The worker goes on to its next file while the row is written; the run waits for the write before its
      // verdict, and a file whose row could not be written ends unsent there.
      // The executor is taken on its own: GCC 12 destroys the temporaries of a call that holds a co_await twice.
      const auto ex = co_await asio::this_coro::executor;
      run.landed_rows->add(ex, {run.resume, run.progress, run.writes_behind}, {id, planned_size, spec.key});
      co_return FileOutcome::completed();
    }
    // A cancel cuts the PUT in flight: the file is left for a later resume, not counted as failed.
    if (run.cancelled()) co_return FileOutcome::cancelled();
    if (error_is_source_changed(outcome.error())) {
      VLX_ENGINE_INFO(fields("key", spec.key), "source changed under the single PUT — skipping");
      co_await mark_job_skipped(run, spec.key);
      co_return FileOutcome::skipped(SourceCheck::Changed);
    }
    VLX_ENGINE_WARN(fields("key", spec.key, "attempt", attempt, "max_attempts", policy.max_attempts, "error",
                           outcome.error().chain()),
                    "single-PUT failed");
    last = std::move(outcome.error());
    if (attempt >= policy.max_attempts) break;
    if (!policy.no_delay) {
      auto delay = retry_backoff(policy.base_ms, policy.max_ms, attempt);
      if (!delay) {
        VLX_ENGINE_WARN(fields("key", spec.key, "error", delay.error().chain()),
                        "single-PUT retries stopped: no back-off delay could be drawn");
        break;
      }
      co_await sleep_for(*delay);
    }
  }

  std::optional<std::string> code = last ? error_code_of(*last) : std::nullopt;
  auto [klass, recorded] = run.record_file_error(code ? std::optional<std::string_view>(*code) : std::nullopt);
  if (klass == ErrorClass::Fatal) {
    VLX_ENGINE_ERROR(fields("key", spec.key, "code", recorded.value_or("")),
                     "SINGLE-PUT FILE FAILED (fatal class) after retries");
    if (auto written = co_await run.resume->set_job_state(id, "failed"); !written) {
      co_return tl::unexpected(std::move(written.error()));
    }
    co_return FileOutcome::failed();
  }
  const std::string reason = recorded.value_or(last ? last->chain() : std::string("no attempt allowed"));
  VLX_ENGINE_WARN(fields("key", spec.key, "reason", reason),
                  "SINGLE-PUT FILE UNSENT (tolerable tail) after retries — retryable");
  if (auto written = co_await run.resume->mark_unsent(id, reason); !written) {
    co_return tl::unexpected(std::move(written.error()));
  }
  co_return FileOutcome::unsent();
}

}  // namespace vlx::transport
