#include "transport/s3_multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/download_signing.hpp"
#include "api/errors.hpp"
#include "http_proxy/http_client.hpp"
#include "storage/object_key.hpp"
#include "transport/engine_log.hpp"
#include "transport/lease_book.hpp"
#include "transport/sign_coalescer.hpp"
#include "transport/single_put.hpp"
#include "transport/storage_put.hpp"

namespace vlx::transport {

namespace {

using log::fields;

std::string unquoted(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return std::string(etag.substr(1, etag.size() - 2));
  return std::string(etag);
}

// Visible ASCII and tabs only: an ETag goes back to storage verbatim in the completion.
bool usable_etag(std::string_view etag) {
  return std::all_of(etag.begin(), etag.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 32 && u <= 126);
  });
}

template <typename Fn>
auto blocking(const Orchestrator& run, Fn fn) {
  return spawn_blocking(run.api.blocking_pool(), std::move(fn));
}

// The wait after a failed attempt; an error when no back-off could be drawn (the attempts then stop: a random
// source that fails is never replaced by a predictable delay).
Task<Status> back_off(const RetryPolicy& policy, std::uint32_t attempt) {
  if (policy.no_delay) co_return Status{};
  auto delay = retry_backoff(policy.base_ms, policy.max_ms, attempt);
  if (!delay) co_return tl::unexpected(std::move(delay.error()));
  co_await sleep_for(*delay);
  co_return Status{};
}

// One PUT of the part's bytes to its presigned URL: the ETag storage answered, or why the attempt failed.
Task<Result<std::string>> put_part(const Orchestrator& run, const MultipartFile& file, std::uint32_t part_number,
                                   std::uint64_t length, const std::string& url, const std::string& crc_wire) {
  auto source = run.upload->part_source_of(file.key);
  if (!source) co_return tl::unexpected(std::move(source.error()));
  if (auto allowed = check_put_url(url); !allowed) co_return tl::unexpected(std::move(allowed.error()));
  const int fd = ::open(source->source_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    co_return tl::unexpected(Error::msg(std::strerror(errno)).context(fmt::format("open {}", source->source_path.string())));
  }
  const std::uint64_t offset = part_offset(source->part_size, part_number);
  // The body is read from the file as it goes out (the source duplicates the descriptor), so a part of any size
  // costs the HTTP client's buffers, never the part.
  http::Request request;
  request.method = http::Method::Put;
  request.url = url;
  request.headers.push_back({"x-amz-checksum-crc32", crc_wire});
  request.body_source = http::BodySource::file(fd, offset, length);
  request.stall_timeout = kStoragePutStallLimit;
  request.stop = [cancel = run.cancel] { return cancel.cancelled(); };
  request.follow_redirects = false;  // a presigned URL is the one place its body and credentials may go
  ::close(fd);
  auto answer = co_await run.upload->api.http()->fetch(std::move(request));
  if (!answer) co_return tl::unexpected(Error::msg(answer.error().message).context(fmt::format("PUT part {}", part_number)));
  const std::uint16_t status = answer->status;
  if (status == 400) {
    co_return fail(CmdError::make("aws.bad-digest",
                                  fmt::format("part {} PUT 400 (BadDigest / malformed) — integrity rejection", part_number)));
  }
  if (status == 403) {
    run.upload->part_signer->forget_url(file.key, part_number);
    co_return fail(CmdError::make(
        "aws.forbidden-revoked",
        fmt::format("part {} PUT 403 (presign expired / revoked) — re-sign on retry", part_number)));
  }
  if (status >= 200 && status <= 299) {
    auto etag = answer->header("ETag");
    if (!etag || !usable_etag(*etag)) co_return fail(fmt::format("part {} PUT 200 but no ETag", part_number));
    co_return std::string(*etag);
  }
  co_return fail(fmt::format("part {} PUT failed: {}", part_number, http::status_text(status)));
}

}  // namespace

// ---- cells and geometry ----

void PartsAhead::put(std::uint32_t part_number, std::uint32_t crc) {
  std::lock_guard lock(mutex_);
  crcs_[part_number] = crc;
}

std::optional<std::uint32_t> PartsAhead::take(std::uint32_t part_number) {
  std::lock_guard lock(mutex_);
  auto it = crcs_.find(part_number);
  if (it == crcs_.end()) return std::nullopt;
  const std::uint32_t crc = it->second;
  crcs_.erase(it);
  return crc;
}

void PartCells::record_code(std::string_view code) {
  std::lock_guard lock(code_mutex_);
  if (!code_) {
    code_ = std::string(code);
    return;
  }
  if (classify_error_code(*code_).first == ErrorClass::Tolerable && classify_error_code(code).first == ErrorClass::Fatal) {
    code_ = std::string(code);
  }
}

std::optional<std::string> PartCells::code() const {
  std::lock_guard lock(code_mutex_);
  return code_;
}

std::uint64_t part_offset(std::uint64_t part_size, std::uint32_t part_number) {
  return (std::uint64_t{part_number} - 1) * part_size;
}

std::uint64_t part_length(std::uint64_t planned_size, std::uint64_t part_size, std::uint32_t part_number) {
  const std::uint64_t offset = part_offset(part_size, part_number);
  if (offset >= planned_size) return 0;
  return std::min(part_size, planned_size - offset);
}

// ---- one part ----

Task<std::optional<CompletedPart>> upload_part(std::shared_ptr<const Orchestrator> run_ptr,
                                               std::shared_ptr<const MultipartFile> file_ptr,
                                               std::uint32_t part_number, std::shared_ptr<PartCells> cells) {
  const Orchestrator& run = *run_ptr;
  const MultipartFile& file = *file_ptr;
  // A part stopped by a cancel says so, so that its file ends cancelled instead of failed.
  auto stopped = [&]() {
    if (run.cancelled()) cells->note_cancelled();
    return cells->abort.load() || run.cancelled();
  };
  auto source_moved = [&]() {
    const SourceCheck check = check_source(file.source_path, file.fingerprint);
    if (check == SourceCheck::Unchanged) return false;
    cells->note_source(check);
    cells->abort.store(true);
    return true;
  };

  if (stopped()) co_return std::nullopt;
  if (source_moved()) co_return std::nullopt;

  const std::uint64_t offset = part_offset(file.part_size, part_number);
  const std::uint64_t length = part_length(file.planned_size, file.part_size, part_number);
  // Lambdas with owning captures are named before the co_await (GCC 12 would free them twice).
  auto read_crc = [path = file.source_path, offset, length] { return crc32_of_range(path, offset, length); };
  Result<std::uint32_t> crc = fail("no CRC");
  if (auto ahead = file.ahead ? file.ahead->take(part_number) : std::nullopt) {
    crc = *ahead;
  } else {
    crc = co_await blocking(run, std::move(read_crc));
  }
  if (!crc) {
    VLX_ENGINE_WARN(fields("key", file.key, "part", part_number, "error", crc.error().chain()),
                    "part CRC read failed — failing file");
    cells->abort.store(true);
    co_return std::nullopt;
  }

  (void)co_await run.wait_resumed();
  if (stopped()) co_return std::nullopt;

  // Held through every attempt and back-off wait, so the bytes of all parts in flight stay within the budget.
  auto permit = co_await run.budget->acquire(length);
  if (!permit) {
    if (run.cancelled()) cells->note_cancelled();
    co_return std::nullopt;
  }

  const RetryPolicy& policy = run.config.retry;
  const std::string crc_wire = crc32_base64(*crc);
  std::optional<std::string> last_code;
  std::optional<std::string> etag;
  for (std::uint32_t attempt = 1; attempt <= policy.max_attempts; ++attempt) {
    if (source_moved()) co_return std::nullopt;
    Result<std::string> outcome = fail("no URL");
    std::optional<std::string> url = run.upload->part_signer->cached_url(file.key, part_number);
    if (!url) {
      auto signed_url = co_await run.upload->part_signer->sign(run.upload, file.key, file.upload_id, part_number, crc_wire);
      if (signed_url) {
        run.upload->part_signer->cache_url(file.key, part_number, *signed_url);
        url = std::move(*signed_url);
      } else {
        outcome = tl::unexpected(std::move(signed_url.error()));
      }
    }
    if (url) outcome = co_await put_part(run, file, part_number, length, *url, crc_wire);
    if (outcome) {
      etag = std::move(*outcome);
      break;
    }
    // A cancel cuts the PUT in flight: the part stays for a later resume, not counted as failed.
    if (run.cancelled()) {
      cells->note_cancelled();
      co_return std::nullopt;
    }
    VLX_ENGINE_WARN(fields("key", file.key, "part", part_number, "attempt", attempt, "max_attempts",
                           policy.max_attempts, "error", outcome.error().chain()),
                    "part PUT failed");
    last_code = error_code_of(outcome.error());
    if (attempt >= policy.max_attempts) break;
    if (auto waited = co_await back_off(policy, attempt); !waited) {
      VLX_ENGINE_WARN(fields("key", file.key, "part", part_number, "error", waited.error().chain()),
                      "part retries stopped: no back-off delay could be drawn");
      break;
    }
  }

  if (!etag) {
    cells->abort.store(true);
    cells->note_gave_up();
    if (last_code) cells->record_code(*last_code);
    co_return std::nullopt;
  }

  state::UploadPartRow row{part_number, *etag, *crc, static_cast<std::int64_t>(length), "completed"};
  if (auto written = co_await run.resume->record_part(file.job_id, std::move(row)); !written) {
    VLX_ENGINE_WARN(fields("key", file.key, "part", part_number, "error",
                           std::move(written.error()).context("insert upload_part").chain()),
                    "part ledger write failed — the part is up; a resume will re-PUT it");
  }
  run.progress->bytes_landed(length);
  co_return CompletedPart{part_number, std::move(*etag), *crc, length};
}

// ---- resume matching ----

std::vector<CompletedPart> keep_matching_parts(const std::vector<state::UploadPartRow>& rows,
                                               const std::vector<api::ListedPart>& listed) {
  std::vector<CompletedPart> kept;
  for (const auto& row : rows) {
    const bool listed_same = std::any_of(listed.begin(), listed.end(), [&](const api::ListedPart& part) {
      return part.size && part.part_number == row.part_number &&
             *part.size == static_cast<std::uint64_t>(row.size) && unquoted(part.etag) == unquoted(row.etag);
    });
    if (listed_same) {
      kept.push_back(CompletedPart{row.part_number, row.etag, row.crc32, static_cast<std::uint64_t>(row.size)});
    }
  }
  return kept;
}

// ---- the stored object ----

Task<Result<bool>> stored_object_matches(const Orchestrator& run, std::string key, std::uint64_t size,
                                         std::uint32_t crc) {
  nlohmann::json body = {{"keys", nlohmann::json::array()}, {"headKeys", nlohmann::json::array({key})}};
  auto answer = co_await run.upload->api.post_json("/downloads/sign-batch", std::move(body), true);
  if (!answer) co_return tl::unexpected(std::move(answer.error()).error());
  auto signed_urls = api::decode_data_answer<api::DownloadSignBatchResp>(*answer);
  if (!signed_urls) co_return tl::unexpected(std::move(signed_urls.error()).error());
  auto head_url = signed_urls->heads.find(key);
  if (head_url == signed_urls->heads.end()) co_return fail(fmt::format("no HEAD URL signed for {}", key));
  if (auto allowed = check_put_url(head_url->second); !allowed) co_return tl::unexpected(std::move(allowed.error()));
  http::Request request;
  request.method = http::Method::Head;
  request.url = head_url->second;
  // Storage names an object's checksum only when asked to, and the header must be one the URL signed.
  if (presign_signs_header(head_url->second, "x-amz-checksum-mode")) {
    request.headers.push_back({"x-amz-checksum-mode", "ENABLED"});
  }
  request.stall_timeout = kStoragePutStallLimit;
  request.follow_redirects = false;  // a presigned URL is the one place its body and credentials may go
  auto head = co_await run.upload->api.http()->fetch(std::move(request));
  if (!head) co_return tl::unexpected(Error::msg(head.error().message).context(fmt::format("HEAD {}", key)));
  if (head->status == 404) co_return false;
  if (head->status < 200 || head->status > 299) {
    co_return fail(fmt::format("HEAD {} answered {}", key, http::status_text(head->status)));
  }
  auto length = head->header("Content-Length");
  auto stored_crc = head->header("x-amz-checksum-crc32");
  auto type = head->header("x-amz-checksum-type");
  if (!length || !stored_crc) co_return false;
  if (type && *type != "FULL_OBJECT") co_return false;
  co_return *length == std::to_string(size) && *stored_crc == crc32_base64(crc);
}

// ---- one file ----

namespace {

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct PartRun {
  std::mutex mutex;
  std::size_t next = 0;
  std::vector<std::uint32_t> pending;
  std::vector<std::optional<CompletedPart>> results;
  // Told whenever a worker takes a part, so that the preparation ahead moves on.
  std::shared_ptr<Signal> taken;
};

// Prepares one part ahead of its turn: its CRC-32, then its URL signed with it. Both are kept only when no worker
// has taken the part meanwhile (that worker computes its own CRC and may be signing it: the URL in the cache must
// be the one signed with the CRC its part sends).
Task<void> prepare_part(std::shared_ptr<const Orchestrator> run, std::shared_ptr<const MultipartFile> file,
                        std::shared_ptr<PartRun> parts, std::uint32_t part_number) {
  auto read_crc = [path = file->source_path, offset = part_offset(file->part_size, part_number),
                   length = part_length(file->planned_size, file->part_size, part_number)] {
    return crc32_of_range(path, offset, length);
  };
  auto crc = co_await blocking(*run, std::move(read_crc));
  if (!crc) co_return;
  auto taken = [&] {
    return std::find(parts->pending.begin() + static_cast<std::ptrdiff_t>(parts->next), parts->pending.end(),
                     part_number) == parts->pending.end();
  };
  {
    std::lock_guard lock(parts->mutex);
    if (taken()) co_return;
  }
  auto url = co_await run->upload->part_signer->sign(run->upload, file->key, file->upload_id, part_number,
                                                     crc32_base64(*crc));
  if (!url) co_return;
  std::lock_guard lock(parts->mutex);
  if (taken()) co_return;
  file->ahead->put(part_number, *crc);
  run->upload->part_signer->cache_url(file->key, part_number, std::move(*url));
}

// Keeps the parts just beyond those the workers took, up to `depth` of them, prepared (`prepare_part`), so that
// when a part's turn comes its CRC and its URL are ready and its PUT starts at once. Done in the part's own turn,
// the read and the signing round trip to the service leave its connection idle for that long, which with tens of
// milliseconds per round trip cost more than half the throughput. Nothing here moves bytes or holds the byte
// budget; a part taken before it was prepared is prepared by its worker as usual, and a failed read or signing
// here is dropped (the part then does it in its turn, with its own retries and logs). Parts are prepared at most
// `depth` parts ahead, so a URL waits about two parts' time for its PUT, far from its expiry.
Task<void> prepare_ahead(std::shared_ptr<const Orchestrator> run, std::shared_ptr<const MultipartFile> file,
                         std::shared_ptr<PartCells> cells, std::shared_ptr<PartRun> parts, std::size_t first,
                         std::size_t depth) {
  auto ex = co_await asio::this_coro::executor;
  auto prepared_one = std::make_shared<Signal>(ex, parts->pending.size());
  std::size_t spawned = 0;
  std::size_t prepared = first;  // the pending index below which parts were prepared or taken
  auto stopped = [&] { return cells->abort.load() || run->cancelled(); };
  for (;;) {
    std::size_t from = 0;
    std::size_t to = 0;
    {
      std::lock_guard lock(parts->mutex);
      from = std::max(prepared, parts->next);
      to = std::min(parts->next + depth, parts->pending.size());
    }
    if (from >= parts->pending.size() || stopped()) break;
    if (from >= to) {
      (void)co_await parts->taken->async_receive(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Nothing is signed while the run is paused: a URL signed before a long pause would have expired after it.
    (void)co_await run->wait_resumed();
    if (stopped() || check_source(file->source_path, file->fingerprint) != SourceCheck::Unchanged) break;
    for (std::size_t i = from; i < to; ++i) {
      auto on_end = [prepared_one](std::exception_ptr) { prepared_one->try_send(boost::system::error_code{}); };
      asio::co_spawn(ex, prepare_part(run, file, parts, parts->pending[i]), std::move(on_end));
      ++spawned;
    }
    prepared = to;
  }
  for (std::size_t i = 0; i < spawned; ++i) co_await prepared_one->async_receive(asio::use_awaitable);
}

Task<void> part_worker(std::shared_ptr<const Orchestrator> run, std::shared_ptr<const MultipartFile> file,
                       std::shared_ptr<PartCells> cells, std::shared_ptr<PartRun> parts) {
  for (;;) {
    std::size_t index = 0;
    {
      std::lock_guard lock(parts->mutex);
      if (parts->next >= parts->pending.size()) co_return;
      index = parts->next++;
    }
    parts->taken->try_send(boost::system::error_code{});
    auto done = co_await upload_part(run, file, parts->pending[index], cells);
    std::lock_guard lock(parts->mutex);
    parts->results[index] = std::move(done);
  }
}

// Drives the pending parts in ascending order with at most `parallelism` in flight, the next starting as one ends.
Task<std::vector<std::optional<CompletedPart>>> run_parts(std::shared_ptr<const Orchestrator> run,
                                                          std::shared_ptr<const MultipartFile> file,
                                                          std::shared_ptr<PartCells> cells,
                                                          std::vector<std::uint32_t> pending) {
  auto parts = std::make_shared<PartRun>();
  parts->results.resize(pending.size());
  parts->pending = std::move(pending);
  const std::size_t workers =
      std::min<std::size_t>(std::max<std::uint32_t>(run->config.part_parallelism, 1), parts->pending.size());
  if (workers == 0) co_return std::move(parts->results);
  auto ex = co_await asio::this_coro::executor;
  parts->taken = std::make_shared<Signal>(ex, 1);
  auto done = std::make_shared<Signal>(ex, workers + 1);
  const bool ahead = file->ahead && parts->pending.size() > workers;
  for (std::size_t w = 0; w < workers; ++w) {
    auto on_end = [done, cells](std::exception_ptr error) {
      // A worker that threw leaves its parts unfinished; the file must then not complete.
      if (error) {
        cells->abort.store(true);
        cells->note_gave_up();
      }
      done->try_send(boost::system::error_code{});
    };
    asio::co_spawn(ex, part_worker(run, file, cells, parts), std::move(on_end));
  }
  if (ahead) {
    auto on_end = [done](std::exception_ptr) { done->try_send(boost::system::error_code{}); };
    asio::co_spawn(ex, prepare_ahead(run, file, cells, parts, workers, 2 * workers), std::move(on_end));
  }
  for (std::size_t w = 0; w < workers + (ahead ? 1 : 0); ++w) co_await done->async_receive(asio::use_awaitable);
  std::lock_guard lock(parts->mutex);
  co_return std::move(parts->results);
}

Task<void> abort_upload(const Orchestrator& run, const std::string& key, const std::string& upload_id) {
  // An upload left open at the service is the service's to expire: the abort's error is dropped.
  (void)co_await run.upload->api.abort_multipart_upload(key, upload_id);
}

std::optional<SourceFingerprint> current_fingerprint(const std::filesystem::path& path) {
  auto fingerprint = stat_fingerprint(path);
  if (!fingerprint) return std::nullopt;
  return *fingerprint;
}

// The completion request: 2xx, or the error the service's answer maps to.
Task<Result<void>> complete_upload(const Orchestrator& run, const MultipartFile& file,
                                   const std::vector<CompletedPart>& parts, std::uint32_t whole_crc) {
  using nlohmann::ordered_json;
  api::ApiRequest request;
  request.method = api::ApiMethod::Post;
  request.path = "/uploads/mpu/complete";
  ordered_json list = ordered_json::array();
  for (const auto& part : parts) {
    ordered_json one = ordered_json::object();
    one["PartNumber"] = part.part_number;
    one["ETag"] = part.etag;
    list.push_back(std::move(one));
  }
  ordered_json body = ordered_json::object();
  body["uploadId"] = file.upload_id;
  body["key"] = file.key;
  body["parts"] = std::move(list);
  body["crc32"] = crc32_base64(whole_crc);
  body["checksumType"] = "FULL_OBJECT";
  body["objectSize"] = file.planned_size;
  request.body = std::move(body);
  auto answer = co_await run.upload->api.send(std::move(request));
  if (!answer) co_return tl::unexpected(std::move(answer.error()).error());
  if (answer->status >= 200 && answer->status <= 299) co_return Result<void>{};
  if (answer->status == 400) {
    co_return fail(CmdError::from_literal("aws.bad-digest",
                                          "mpu complete 400 (BadDigest — parts did not fold to the declared checksum)"));
  }
  co_return fail(api::api_error_from_code(answer->status, api::error_message_of(api::json_or_null(answer->body))));
}

// A client stopped after the service finished a file's upload but before the ledger said so finds the upload gone
// on its next run. The bytes are stored already when the ledger holds every part of the grid, the source still
// has those parts' bytes, and storage holds an object of the planned size whose whole-object CRC-32 is the fold of
// the parts' CRCs. Anything short of that (a part missing from the ledger, other bytes, no object, no answer)
// says no, and the file is sent again.
Task<bool> ledger_upload_already_stored(const Orchestrator& run, const UploadSpec& spec,
                                        const std::vector<state::UploadPartRow>& rows, std::uint32_t n_parts) {
  std::map<std::uint32_t, const state::UploadPartRow*> by_number;
  for (const auto& row : rows) by_number[row.part_number] = &row;
  if (by_number.size() != n_parts || by_number.begin()->first != 1 || by_number.rbegin()->first != n_parts) {
    co_return false;
  }
  std::vector<CrcPiece> pieces;
  pieces.reserve(n_parts);
  for (const auto& [number, row] : by_number) {
    const std::uint64_t length = part_length(spec.size, spec.part_size, number);
    if (row->state != "completed" || length == 0 || row->size != static_cast<std::int64_t>(length)) co_return false;
    auto read_crc = [path = spec.source_path, offset = part_offset(spec.part_size, number), length] {
      return crc32_of_range(path, offset, length);
    };
    auto crc = co_await blocking(run, std::move(read_crc));
    if (!crc || *crc != row->crc32) co_return false;
    pieces.push_back(CrcPiece{row->crc32, length});
  }
  auto same = co_await stored_object_matches(run, spec.key, spec.size, crc32_fold_parts(pieces));
  if (!same) {
    VLX_ENGINE_WARN(fields("key", spec.key, "error", same.error().chain()),
                    "could not check the stored object of a vanished upload — sending the file again");
    co_return false;
  }
  co_return *same;
}

}  // namespace

Task<Result<FileOutcome>> upload_one_file(const Orchestrator& run_ref, UploadSpec spec, std::shared_ptr<http::Lane> lane) {
  auto run = std::make_shared<const Orchestrator>(run_ref);
  const std::uint64_t planned = spec.size;
  const std::uint64_t part_size = spec.part_size == 0 ? 1 : spec.part_size;
  const std::uint64_t n_parts64 = planned == 0 ? 1 : (planned + part_size - 1) / part_size;
  const auto n_parts = static_cast<std::uint32_t>(n_parts64);

  // ---- preflight ----
  const std::optional<SourceFingerprint> fingerprint = current_fingerprint(spec.source_path);
  if (spec.verified && (!fingerprint || *fingerprint != *spec.verified)) {
    VLX_ENGINE_INFO(fields("key", spec.key), "source changed since its content was verified — skipping as changed");
    co_await mark_job_skipped(*run, spec.key);
    co_return FileOutcome::skipped(SourceCheck::Changed);
  }
  if (fingerprint && fingerprint->size != planned) {
    VLX_ENGINE_INFO(fields("key", spec.key, "spec_size", planned, "size", fingerprint->size),
                    "source size differs from the planned size — skipping as changed");
    co_await mark_job_skipped(*run, spec.key);
    co_return FileOutcome::skipped(SourceCheck::Changed);
  }
  if (n_parts64 < 2) co_return co_await upload_single_put(fingerprint, *run, spec, planned, std::move(lane));

  // A multipart file is its lane's one file in flight until it ends.
  std::optional<http::LaneHold> lane_hold;
  if (lane) {
    auto held = co_await run->upload->api.http()->hold(std::move(lane));
    if (!held) {
      if (run->cancelled()) co_return FileOutcome::cancelled();
      co_return tl::unexpected(Error::msg(held.error().message).context(fmt::format("hold the lane of {}", spec.key)));
    }
    lane_hold = std::move(*held);
  }

  // ---- resume decision ----
  auto row = co_await run->resume->job_by_key(spec.key);
  if (!row) co_return tl::unexpected(std::move(row.error()));
  std::optional<std::pair<std::string, std::int64_t>> resumed;  // upload id, row id
  std::vector<CompletedPart> kept;
  if (*row) {
    const state::UploadJobRow& job = **row;
    const bool single_put_row = job.upload_id == kSinglePutUploadId;
    const bool usable = !single_put_row && fingerprint &&
                        job.source_size == static_cast<std::int64_t>(planned) && fingerprint->size == planned &&
                        job.part_size == static_cast<std::int64_t>(spec.part_size);
    if (!usable) {
      VLX_ENGINE_INFO(fields("key", spec.key, "row_state", job.state, "row_size", job.source_size, "size",
                             fingerprint ? static_cast<std::int64_t>(fingerprint->size) : -1, "row_part_size",
                             job.part_size, "part_size", spec.part_size, "readable", fingerprint.has_value(),
                             "single_put_row", single_put_row),
                      "resume row describes a different (or unreadable) source or part grid — dropping it "
                      "(aborting its MPU unless single-PUT), uploading the current bytes fresh");
      if (!single_put_row) co_await abort_upload(*run, spec.key, job.upload_id);
      if (job.id) {
        if (auto deleted = co_await run->resume->delete_job(*job.id); !deleted) {
          co_return tl::unexpected(std::move(deleted.error()));
        }
      }
    } else {
      auto rows = co_await run->resume->parts_of_job(*job.id);
      if (!rows) co_return tl::unexpected(std::move(rows.error()));
      auto listed = co_await run->upload->api.list_multipart_parts(spec.key, job.upload_id);
      if (!listed) {
        const bool gone = error_code_of(listed.error().error()) == "aws.no-such-upload";
        bool stored = false;
        if (gone) stored = co_await ledger_upload_already_stored(*run, spec, *rows, n_parts);
        if (stored) {
          VLX_ENGINE_INFO(fields("key", spec.key, "parts", rows->size()),
                          "upload gone but storage holds the ledger's bytes — the file is complete, nothing sent");
          if (auto written = co_await run->resume->set_job_state(*job.id, "complete"); !written) {
            co_return tl::unexpected(std::move(written.error()));
          }
          run->progress->bytes_landed(planned);
          run->progress->file_finished();
          co_return FileOutcome::completed();
        }
        // The service no longer knows the upload (or could not say): start over without aborting anything.
        if (job.id) (void)co_await run->resume->delete_job(*job.id);
      } else {
        for (auto& part : keep_matching_parts(*rows, listed->parts)) {
          auto read_crc = [path = spec.source_path, offset = part_offset(spec.part_size, part.part_number),
                           size = part.size] { return crc32_of_range(path, offset, size); };
          auto crc = co_await blocking(*run, std::move(read_crc));
          if (crc && *crc == part.crc32) kept.push_back(std::move(part));
        }
        VLX_ENGINE_INFO(fields("key", spec.key, "row_mtime", job.source_mtime, "mtime", fingerprint->mtime, "listed",
                               listed->parts.size(), "kept", kept.size()),
                        "resumed MPU: kept only the parts whose bytes still match the source");
        resumed.emplace(job.upload_id, *job.id);
      }
    }
  }

  // ---- create ----
  if (!resumed) {
    if (auto source = run->upload->part_source_of(spec.key); !source) co_return tl::unexpected(std::move(source.error()));
    std::string upload_id;
    {
      auto hold = co_await run->upload->project_lock->lock();
      auto created = co_await run->upload->api.create_multipart_upload(
          spec.key, run->upload->content_type, spec.part_size, planned,
          storage::with_trailing_slash(run->project_prefix), run->upload->lease->get());
      if (!created) co_return tl::unexpected(std::move(created.error()).error());
      if (created->lease_token) {
        std::string token = *created->lease_token;
        co_await store_lease_token(*run->upload, std::move(token));
      }
      upload_id = created->upload_id;
    }
    state::UploadJobRow job;
    job.project_prefix = run->project_prefix;
    job.key = spec.key;
    job.upload_id = upload_id;
    job.part_size = static_cast<std::int64_t>(spec.part_size);
    job.total_size = static_cast<std::int64_t>(planned);
    job.source_path = spec.source_path.string();
    job.source_size = static_cast<std::int64_t>(planned);
    job.source_mtime = fingerprint ? fingerprint->mtime : 0;
    job.state = "uploading";
    if (auto inserted = co_await run->resume->insert_job(std::move(job)); !inserted) {
      co_return tl::unexpected(std::move(inserted.error()));
    }
    auto back = co_await run->resume->job_by_key(spec.key);
    if (!back) co_return tl::unexpected(std::move(back.error()));
    if (!*back || !(*back)->id) co_return fail(fmt::format("job row missing after upsert for {}", spec.key));
    resumed.emplace((*back)->upload_id, *(*back)->id);
    kept.clear();
  }

  auto file = std::make_shared<MultipartFile>();
  file->key = spec.key;
  file->source_path = spec.source_path;
  file->planned_size = planned;
  file->part_size = spec.part_size;
  file->upload_id = resumed->first;
  file->job_id = resumed->second;
  file->fingerprint = fingerprint;
  file->ahead = std::make_shared<PartsAhead>();
  const std::int64_t job_id = file->job_id;

  // ---- parts ----
  std::set<std::uint32_t> kept_numbers;
  std::uint64_t kept_bytes = 0;
  for (const auto& part : kept) {
    kept_numbers.insert(part.part_number);
    kept_bytes += part.size;
  }
  // The parts kept from before are the file's progress so far.
  if (kept_bytes > 0) run->progress->bytes_landed(kept_bytes);
  std::vector<std::uint32_t> pending;
  for (std::uint32_t n = 1; n <= n_parts; ++n) {
    if (!kept_numbers.contains(n)) pending.push_back(n);
  }
  auto cells = std::make_shared<PartCells>();
  auto results = co_await run_parts(run, file, cells, std::move(pending));
  const std::size_t failed_parts =
      static_cast<std::size_t>(std::count_if(results.begin(), results.end(), [](const auto& r) { return !r; }));

  if (auto problem = cells->source_problem()) {
    co_await abort_upload(*run, spec.key, file->upload_id);
    (void)co_await run->resume->set_job_state(job_id, "skipped");
    co_return FileOutcome::skipped(*problem);
  }
  if (failed_parts > 0 || cells->code()) {
    // A cancel is no failure: nothing is counted, and the multipart upload and its ledger rows stay for a resume,
    // which sends only the parts that did not land. Parts that gave up for a reason of their own still fail it.
    if (cells->cancelled() && !cells->gave_up()) {
      VLX_ENGINE_INFO(fields("key", spec.key, "parts_left", failed_parts),
                      "multipart file cancelled — keeping its MPU for a resume");
      co_return FileOutcome::cancelled();
    }
    co_await abort_upload(*run, spec.key, file->upload_id);
    const SourceCheck now = check_source(spec.source_path, fingerprint);
    if (now != SourceCheck::Unchanged) {
      VLX_ENGINE_INFO(fields("key", spec.key, "reason", source_check_text(now)),
                      "part failed and the source changed — skipping, not failing");
      (void)co_await run->resume->set_job_state(job_id, "skipped");
      co_return FileOutcome::skipped(now);
    }
    const auto code = cells->code();
    auto [klass, recorded] = run->record_file_error(code ? std::optional<std::string_view>(*code) : std::nullopt);
    if (klass == ErrorClass::Fatal) {
      VLX_ENGINE_ERROR(fields("key", spec.key, "code", recorded.value_or(""), "failed_parts", failed_parts),
                       "MULTIPART FILE FAILED (fatal class) — aborting MPU");
      if (auto written = co_await run->resume->set_job_state(job_id, "failed"); !written) {
        co_return tl::unexpected(std::move(written.error()));
      }
      co_return FileOutcome::failed();
    }
    const std::string reason = recorded.value_or("untyped");
    VLX_ENGINE_WARN(fields("key", spec.key, "reason", reason, "failed_parts", failed_parts),
                    "MULTIPART FILE UNSENT (tolerable tail) — aborting MPU, retryable");
    if (auto written = co_await run->resume->mark_unsent(job_id, reason); !written) {
      co_return tl::unexpected(std::move(written.error()));
    }
    co_return FileOutcome::unsent();
  }

  // ---- completion ----
  std::vector<CompletedPart> all = std::move(kept);
  for (auto& result : results) all.push_back(std::move(*result));
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.part_number < b.part_number; });
  std::uint64_t covered = 0;
  bool in_order = all.size() == n_parts;
  for (std::size_t i = 0; i < all.size(); ++i) {
    covered += all[i].size;
    if (all[i].part_number != i + 1) in_order = false;
  }
  if (!in_order || covered != planned) {
    VLX_ENGINE_ERROR(fields("key", spec.key, "code", "uploads.parts-incomplete", "parts", all.size(), "n_parts", n_parts),
                     "part list does not cover the object — aborting MPU, never completing");
    co_await abort_upload(*run, spec.key, file->upload_id);
    (void)run->record_file_error(std::string_view("uploads.parts-incomplete"));
    if (auto written = co_await run->resume->set_job_state(job_id, "failed"); !written) {
      co_return tl::unexpected(std::move(written.error()));
    }
    co_return FileOutcome::failed();
  }

  std::vector<CrcPiece> pieces;
  pieces.reserve(all.size());
  for (const auto& part : all) pieces.push_back(CrcPiece{part.crc32, part.size});
  const std::uint32_t whole_crc = crc32_fold_parts(pieces);
  if (auto written = co_await run->resume->set_full_crc(job_id, whole_crc); !written) {
    VLX_ENGINE_WARN(fields("key", spec.key, "error", written.error().chain()), "full-object CRC ledger write failed");
  }

  if (const SourceCheck now = check_source(spec.source_path, fingerprint); now != SourceCheck::Unchanged) {
    VLX_ENGINE_INFO(fields("key", spec.key, "reason", source_check_text(now)),
                    "source changed before complete — aborting MPU, skipping");
    co_await abort_upload(*run, spec.key, file->upload_id);
    (void)co_await run->resume->set_job_state(job_id, "skipped");
    co_return FileOutcome::skipped(now);
  }

  auto completed = co_await complete_upload(*run, *file, all, whole_crc);
  if (!completed) {
    const auto code = error_code_of(completed.error());
    if (code != "uploads.conditional-conflict" && code != "uploads.precondition-failed") {
      co_return tl::unexpected(std::move(completed.error()));
    }
    // A peer that owns the key completed it first. That is only our success when storage holds our very bytes;
    // anything else (other bytes, no object, no way to tell) leaves the file unsent for a later run.
    auto same = co_await stored_object_matches(*run, spec.key, planned, whole_crc);
    if (!same || !*same) {
      VLX_ENGINE_WARN(fields("key", spec.key, "code", *code, "error", same ? std::string("stored object differs")
                                                                          : same.error().chain()),
                      "complete: conditional rejection and the stored object is not ours — unsent");
      (void)run->record_file_error(std::string_view(*code));
      if (auto written = co_await run->resume->mark_unsent(job_id, *code); !written) {
        co_return tl::unexpected(std::move(written.error()));
      }
      co_return FileOutcome::unsent();
    }
    VLX_ENGINE_INFO(fields("key", spec.key, "code", *code),
                    "complete: conditional rejection (peer owns this key) → yield, treat as done");
  }
  if (auto written = co_await run->resume->set_job_state(job_id, "complete"); !written) {
    co_return tl::unexpected(std::move(written.error()));
  }
  run->progress->file_finished();
  co_return FileOutcome::completed();
}

}  // namespace vlx::transport
