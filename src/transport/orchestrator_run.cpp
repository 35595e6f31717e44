// The project run: files largest first through `upload_one_file` with bounded parallelism, the verdict over their
// outcomes (the poison rule first), the project's finalisation with retries, and the run's terminal progress event.
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/errors.hpp"
#include "storage/object_key.hpp"
#include "transport/engine_log.hpp"
#include "transport/lease_book.hpp"
#include "transport/orchestrator.hpp"
#include "transport/project_run.hpp"
#include "transport/s3_multipart.hpp"

namespace vlx::transport {

using log::fields;

namespace {

// The caps of the run's final report: the omitted keys the event carries and the failed keys its log line names.
constexpr std::size_t kMaxOmittedKeys = 500;
constexpr std::size_t kMaxFailedKeysLogged = 20;
// More than one in ten attempted files failing without a code, over at least this many, poisons the project.
constexpr std::uint64_t kPoisonMinAttempted = 20;

using FileResult = std::pair<std::string, FileOutcome>;

bool is_multipart(const UploadSpec& spec) {
  if (spec.size == 0) return false;
  const std::uint64_t part = std::max<std::uint64_t>(spec.part_size, 1);
  return (spec.size + part - 1) / part >= 2;
}

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The single-PUT preparations of a run's streams (`prepare_batch`): the run waits for every one it started.
struct AheadTasks {
  std::shared_ptr<const Orchestrator> run;
  std::shared_ptr<Signal> ended;
  std::atomic<std::size_t> started{0};
};

// One stream's work list, handed out in order to the stream's workers; results in completion order.
struct Stream {
  std::mutex mutex;
  std::vector<UploadSpec> specs;
  std::size_t next = 0;
  // The list index below which single-PUT files were prepared ahead or taken.
  std::size_t prepared = 0;
  // How far ahead of `next` single-PUT files are prepared, and when and at which `next` the look-ahead was last
  // topped up: the pace between two top-ups sets the depth of the next one. The first goes the deepest: a run that
  // started at the shallowest depth waited for its signatures at every top-up until the depth caught up.
  std::size_t depth = kSinglePutAheadMaxDepth;
  std::chrono::steady_clock::time_point topped_up_at{};
  std::size_t topped_up_next = 0;
  std::vector<FileResult> results;
};

// Reads the ledger rows of a batch of upcoming files in one trip, then checksums and signs the files that are not
// already up, a chunk at a time. Sets `handed` to the files given to a chunk's task (which signals each one's end).
Task<void> prepare_batch(std::shared_ptr<AheadTasks> ahead, std::vector<PrepareJob> jobs,
                         std::shared_ptr<std::size_t> handed) {
  std::vector<std::string> keys;
  keys.reserve(jobs.size());
  for (const auto& job : jobs) keys.push_back(job.key);
  // The files not handed a preparation of their own end theirs here, however this ends: a worker may be waiting.
  struct AbandonRest {
    std::shared_ptr<SinglePutAhead> single_ahead;
    std::vector<std::string> keys;
    ~AbandonRest() {
      for (const auto& key : keys) {
        if (!key.empty()) single_ahead->abandon(key);
      }
    }
  } rest{ahead->run->upload->single_ahead, keys};
  auto states = co_await ahead->run->resume->job_states(std::move(keys));
  if (!states) co_return;
  const auto ex = co_await asio::this_coro::executor;
  std::vector<PrepareJob> chunk;
  std::vector<bool> absent;
  auto hand = [&] {
    const std::size_t n = chunk.size();
    *handed += n;
    asio::co_spawn(ex, prepare_unsettled_single_puts(ahead->run, std::exchange(chunk, {}), std::exchange(absent, {})),
                   [ended = ahead->ended, n](std::exception_ptr) {
                     for (std::size_t k = 0; k < n; ++k) ended->try_send(boost::system::error_code{});
                   });
  };
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // A file the ledger has as up is normally settled without a PUT; signing it would be wasted.
    if ((*states)[i] == "complete") continue;
    rest.keys[i].clear();  // its chunk's preparation ends it
    chunk.push_back(std::move(jobs[i]));
    absent.push_back(!(*states)[i].has_value());
    if (chunk.size() == kPrepareChunk) hand();
  }
  if (!chunk.empty()) hand();
}

// The look-ahead depth for a run that took `taken` files in `elapsed`: what it takes in `kSinglePutAheadSpan` at
// that pace, within the bounds.
std::size_t ahead_depth(std::size_t taken, std::chrono::steady_clock::duration elapsed) {
  const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kSinglePutAheadSpan);
  const double depth = static_cast<double>(taken) * static_cast<double>(span.count()) /
                       static_cast<double>(std::max<std::chrono::steady_clock::rep>(elapsed.count(), 1));
  if (!(depth < static_cast<double>(kSinglePutAheadMaxDepth))) return kSinglePutAheadMaxDepth;
  return std::max(kSinglePutAheadDepth, static_cast<std::size_t>(depth));
}

// Starts the preparation of the single-PUT files up to the stream's depth beyond the ones taken so far, once fewer
// than three quarters of it are left prepared ahead (or the list ends sooner); the depth follows the pace the
// workers kept since the last top-up.
// Nothing is prepared while the run is paused or cancelled: a URL signed before a long pause could have expired
// after it, and those files are signed in their own turn.
void prepare_next(const asio::any_io_executor& ex, const Orchestrator& run, Stream& stream,
                  const std::shared_ptr<AheadTasks>& ahead) {
  std::vector<PrepareJob> jobs;
  {
    std::lock_guard lock(stream.mutex);
    const std::size_t from = std::max(stream.prepared, stream.next);
    if (from - stream.next >= single_put_ahead_top_up(stream.depth) && stream.next + stream.depth < stream.specs.size()) {
      return;
    }
    if (PauseHandle::paused(run.global_gate, run.run_gate) || run.cancelled()) return;
    const auto now = std::chrono::steady_clock::now();
    if (stream.topped_up_at != std::chrono::steady_clock::time_point{}) {
      stream.depth = ahead_depth(stream.next - stream.topped_up_next, now - stream.topped_up_at);
    }
    const std::size_t to = std::min(stream.next + stream.depth, stream.specs.size());
    if (from >= to) return;
    stream.topped_up_at = now;
    stream.topped_up_next = stream.next;
    for (std::size_t i = from; i < to; ++i) {
      const UploadSpec& spec = stream.specs[i];
      if (!is_multipart(spec) && run.upload->single_ahead->begin(spec.key)) {
        jobs.push_back(PrepareJob{spec.key, spec.source_path, spec.size, spec.part_size});
      }
    }
    stream.prepared = to;
  }
  if (jobs.empty()) return;
  // Every file counts as started; the ones the batch hands no task of their own end with the batch.
  const std::size_t n = jobs.size();
  ahead->started.fetch_add(n);
  auto handed = std::make_shared<std::size_t>(0);
  asio::co_spawn(ex, prepare_batch(ahead, std::move(jobs), handed),
                 [ended = ahead->ended, handed, n](std::exception_ptr) {
                   for (std::size_t i = *handed; i < n; ++i) ended->try_send(boost::system::error_code{});
                 });
}

Task<void> stream_worker(const Orchestrator& run, std::shared_ptr<Stream> stream, std::shared_ptr<AheadTasks> ahead,
                         std::shared_ptr<http::Lane> lane) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    UploadSpec spec;
    {
      std::lock_guard lock(stream->mutex);
      if (stream->next >= stream->specs.size()) co_return;
      spec = std::move(stream->specs[stream->next++]);
    }
    prepare_next(ex, run, *stream, ahead);
    const std::string key = spec.key;
    FileResult result{key, FileOutcome::failed()};
    bool threw = false;
    try {
      result = co_await run.run_file(std::move(spec), lane);
    } catch (const std::exception&) {
      threw = true;
    }
    if (threw) {
      // A file whose code threw never reached a terminal state: it counts as failed, never as landed.
      VLX_ENGINE_ERROR(fields("key", key), "upload_one_file threw → Failed");
      run.attempted->fetch_add(1);
    }
    std::lock_guard lock(stream->mutex);
    stream->results.push_back(std::move(result));
  }
}

// Runs every stream's workers at once and waits for them all. A stream's limit of files in flight is its number of
// lanes of the upload client: each lane carries one file at a time, and three workers feed it, so that the next
// single PUT already waits on the lane, and goes out the moment the one before ended, while the worker of that one
// hears its answer and writes it down. With two, a lane ran dry about one PUT in seven, whenever the answer of the
// one before reached its worker later than the PUT behind it ended.
using StreamList = std::vector<std::pair<std::shared_ptr<Stream>, std::uint32_t>>;
constexpr std::size_t kWorkersPerLane = 3;

std::size_t workers_of(const Stream& stream, std::uint32_t limit) {
  return std::min<std::size_t>(std::size_t{limit} * kWorkersPerLane, stream.specs.size());
}

Task<void> run_streams(const Orchestrator& run, StreamList streams) {
  std::size_t workers = 0;
  std::size_t files = 0;
  for (auto& [stream, limit] : streams) {
    workers += workers_of(*stream, limit);
    files += stream->specs.size();
  }
  if (workers == 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Signal>(ex, workers);
  auto ahead = std::make_shared<AheadTasks>();
  ahead->run = std::make_shared<const Orchestrator>(run);
  ahead->ended = std::make_shared<Signal>(ex, files);  // each file is prepared at most once
  auto http = run.upload->api.http();
  for (auto& [stream, limit] : streams) {
    const std::size_t n = workers_of(*stream, limit);
    std::vector<std::shared_ptr<http::Lane>> lanes;
    for (std::size_t l = 0; l < std::min<std::size_t>(limit, n); ++l) lanes.push_back(http->make_lane());
    for (std::size_t w = 0; w < n; ++w) {
      asio::co_spawn(ex, stream_worker(run, stream, ahead, lanes[w % lanes.size()]),
                     [done](std::exception_ptr) { done->try_send(boost::system::error_code{}); });
    }
  }
  for (std::size_t w = 0; w < workers; ++w) co_await done->async_receive(asio::use_awaitable);
  // Every file was taken, so no preparation starts any more; the ones still running end before the run does.
  for (std::size_t i = 0; i < ahead->started.load(); ++i) co_await ahead->ended->async_receive(asio::use_awaitable);
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    }
    i += len;
  }
  return true;
}

std::optional<std::string_view> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// One finalize attempt: the service's answer, or the error to classify.
Task<Result<CompletionAnswer>> finalize_once(const Orchestrator& run, const std::string& prefix,
                                             const std::vector<std::string>& keys,
                                             std::optional<std::string> token) {
  if (paged_completion_selected(env_value(kCompletePagedEnv))) {
    auto committed =
        co_await run.api.commit_upload_pages(std::move(token), prefix, new_idempotency_key(), keys, {});
    if (!committed) co_return tl::unexpected(std::move(committed.error()).error());
    co_return CompletionAnswer{committed->synced, committed->critical_missing};
  }
  nlohmann::json body = {{"projectPrefix", prefix}, {"expectedKeys", keys}};
  if (token) body["leaseToken"] = *token;
  auto answer = co_await run.api.post_json("/uploads/complete", std::move(body), true);
  if (!answer) co_return tl::unexpected(std::move(answer.error()).error());
  const nlohmann::json parsed = api::json_or_null(answer->body);
  if (answer->status == 409) co_return legacy_conflict_answer(parsed);
  if (answer->status >= 200 && answer->status <= 299) co_return CompletionAnswer{true, {}};
  co_return tl::unexpected(Error(api::api_error_from_code(answer->status, api::error_message_of(parsed))));
}

Task<ProjectState> finalize(const Orchestrator& run, const std::vector<std::string>& keys) {
  const std::string prefix = storage::with_trailing_slash(run.project_prefix);
  const RetryPolicy& retry = run.config.retry;
  std::string last_error;
  for (std::uint32_t attempt = 1; attempt <= retry.max_attempts; ++attempt) {
    auto answer = co_await finalize_once(run, prefix, keys, run.lease->get());
    if (!answer) {
      const auto code = error_code_of(answer.error());
      const auto [klass, recorded] = classify_error_code(code ? std::optional<std::string_view>(*code) : std::nullopt);
      if (klass == ErrorClass::Fatal) {
        VLX_ENGINE_ERROR(fields("prefix", prefix, "code", *recorded),
                         "finalize errored with a FATAL code → Failed (not retried)");
        record_failed_reason(*run.failed_reason, *recorded);
        co_return ProjectState{ProjectState::Kind::Failed};
      }
      last_error = answer.error().chain();
      VLX_ENGINE_WARN(fields("prefix", prefix, "attempt", attempt, "error", last_error),
                      "finalize attempt errored (transient); retrying");
    } else if (!answer->missing.empty()) {
      co_return ProjectState::incomplete(static_cast<std::uint32_t>(answer->missing.size()));
    } else if (answer->synced) {
      co_return ProjectState{ProjectState::Kind::Complete};
    } else {
      last_error = "farm-sync not yet confirmed (synced=false)";
    }
    if (attempt < retry.max_attempts && !retry.no_delay) {
      if (auto delay = retry_backoff(retry.base_ms, retry.max_ms, attempt)) co_await sleep_for(*delay);
    }
  }
  VLX_ENGINE_WARN(fields("prefix", prefix, "error", last_error.empty() ? std::string("none") : last_error),
                  "finalize exhausted retries; bytes are up → sync-deferred");
  co_return ProjectState{ProjectState::Kind::SyncDeferred};
}

TransferOutcome outcome_of(const ProjectState& state) {
  switch (state.kind) {
    case ProjectState::Kind::Complete: return TransferOutcome::Complete;
    case ProjectState::Kind::SyncDeferred: return TransferOutcome::SyncDeferred;
    case ProjectState::Kind::IncompleteRetryable: return TransferOutcome::Partial;
    case ProjectState::Kind::Failed: return TransferOutcome::Failed;
    default: return TransferOutcome::InFlight;
  }
}

std::atomic<std::uint64_t> g_idempotency_counter{0};
std::atomic<std::uint32_t> g_random_fallback_counter{0};

}  // namespace

std::string ProjectState::name() const {
  switch (kind) {
    case Kind::Scanning: return "Scanning";
    case Kind::Uploading: return "Uploading";
    case Kind::IncompleteRetryable: return fmt::format("IncompleteRetryable {{ failed: {} }}", failed);
    case Kind::SyncDeferred: return "SyncDeferred";
    case Kind::Complete: return "Complete";
    case Kind::Failed: return "Failed";
  }
  return "Scanning";
}

std::vector<UploadSpec> schedule_largest_first(std::vector<UploadSpec> specs) {
  std::vector<std::size_t> order(specs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return specs[a].size > specs[b].size; });
  std::vector<UploadSpec> sorted;
  sorted.reserve(specs.size());
  for (std::size_t i : order) sorted.push_back(std::move(specs[i]));
  return sorted;
}

std::optional<ProjectState> verdict_before_finalize(const std::vector<std::pair<std::string, FileOutcome>>& files,
                                                    std::uint64_t attempted, std::uint64_t untyped,
                                                    FailedReasonSlot& failed_reason) {
  using K = FileOutcome::Kind;
  std::uint32_t failed = 0, unsent = 0, cancelled = 0, settled = 0;
  for (const auto& [key, outcome] : files) {
    switch (outcome.kind()) {
      case K::Failed: ++failed; break;
      case K::Unsent: ++unsent; break;
      case K::Cancelled: ++cancelled; break;
      case K::Completed:
      case K::Skipped: ++settled; break;
    }
  }
  const std::uint64_t untyped_x10 =
      untyped > std::numeric_limits<std::uint64_t>::max() / 10 ? std::numeric_limits<std::uint64_t>::max() : untyped * 10;
  if (attempted >= kPoisonMinAttempted && untyped_x10 > attempted) {
    record_poisoned(failed_reason);
    if (failed == 0) {
      VLX_ENGINE_ERROR(fields("attempted", attempted, "untyped", untyped),
                       "PROJECT POISONED — untyped-failure fraction over threshold → Failed (not a tolerable tail)");
    }
    return ProjectState{ProjectState::Kind::Failed};
  }
  if (failed > 0) return ProjectState{ProjectState::Kind::Failed};
  if (cancelled > 0) return ProjectState::incomplete(static_cast<std::uint32_t>(files.size()) - settled);
  if (unsent > 0) return ProjectState::incomplete(unsent);
  return std::nullopt;
}

bool paged_completion_selected(std::optional<std::string_view> value) {
  if (!value || !valid_utf8(*value)) return true;
  return *value == "1" || lowercase(*value) == "true";
}

CompletionAnswer legacy_conflict_answer(const nlohmann::json& body) {
  CompletionAnswer answer;
  const nlohmann::json* holder = &body;
  if (body.is_object()) {
    auto data = body.find("data");
    if (data != body.end() && data->is_object()) holder = &*data;
  }
  if (holder->is_object()) {
    auto missing = holder->find("missing");
    if (missing != holder->end() && missing->is_array()) {
      for (const auto& item : *missing) {
        if (item.is_string()) answer.missing.push_back(item.get<std::string>());
      }
    }
  }
  return answer;
}

std::array<std::uint8_t, 16> new_random_u128() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, std::min<std::size_t>(bytes.size() - filled, 256), 0);
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled == bytes.size()) return bytes;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::uint64_t nanos =
      since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  const auto pid = static_cast<std::uint32_t>(getpid());
  const std::uint32_t count = g_random_fallback_counter.fetch_add(1);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(nanos >> (8 * i));
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<std::uint8_t>(pid >> (8 * i));
  for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
  return bytes;
}

std::string new_idempotency_key() {
  std::string key;
  key.reserve(49);
  for (std::uint8_t byte : new_random_u128()) key += fmt::format("{:02x}", byte);
  key += fmt::format("-{:016x}", g_idempotency_counter.fetch_add(1));
  return key;
}

Task<std::pair<std::string, FileOutcome>> Orchestrator::run_file(UploadSpec spec, std::shared_ptr<http::Lane> lane) const {
  std::string key = spec.key;
  if (cancelled()) co_return FileResult{std::move(key), FileOutcome::cancelled()};
  auto result = co_await upload_one_file(*this, std::move(spec), std::move(lane));
  FileOutcome outcome = FileOutcome::failed();
  if (result) {
    outcome = *result;
  } else {
    const auto code = error_code_of(result.error());
    const auto [klass, recorded] = record_file_error(code ? std::optional<std::string_view>(*code) : std::nullopt);
    if (klass == ErrorClass::Fatal) {
      VLX_ENGINE_ERROR(fields("key", key, "code", recorded.value_or(""), "error", result.error().chain()),
                       "upload_one_file errored (pre-terminal, fatal) → Failed");
    } else {
      VLX_ENGINE_WARN(fields("key", key, "reason", code.value_or("none"), "error", result.error().chain()),
                      "upload_one_file errored (pre-terminal, tolerable) → Unsent");
      if (auto row = co_await resume->job_by_key(key); row && *row && (*row)->id) {
        (void)co_await resume->mark_unsent(*(*row)->id, code.value_or(""));
      }
      outcome = FileOutcome::unsent();
    }
  }
  if (outcome.attempted()) attempted->fetch_add(1);
  co_return FileResult{std::move(key), outcome};
}

Task<UploadRunReport> Orchestrator::run(std::vector<UploadSpec> specs) const {
  // A lease this account held when the client last stopped is the one to carry on with.
  co_await recall_kept_lease(*upload);
  std::vector<UploadSpec> work = schedule_largest_first(std::move(specs));

  // ---- streams ----
  std::vector<FileResult> files;
  if (config.file_parallelism < config.small_file_parallelism) {
    auto multipart = std::make_shared<Stream>();
    auto single = std::make_shared<Stream>();
    for (auto& spec : work) (is_multipart(spec) ? multipart : single)->specs.push_back(std::move(spec));
    StreamList streams;
    streams.emplace_back(multipart, std::max<std::uint32_t>(config.file_parallelism, 1));
    streams.emplace_back(single, std::max<std::uint32_t>(config.small_file_parallelism, 1));
    co_await run_streams(*this, std::move(streams));
    files = std::move(multipart->results);
    for (auto& result : single->results) files.push_back(std::move(result));
  } else {
    auto stream = std::make_shared<Stream>();
    stream->specs = std::move(work);
    StreamList streams;
    streams.emplace_back(stream, std::max<std::uint32_t>(config.file_parallelism, 1));
    co_await run_streams(*this, std::move(streams));
    files = std::move(stream->results);
  }
  // A file whose "complete" row could not be written is not up as far as the ledger knows: it ends as it would had
  // its worker waited for the write, unsent and retryable.
  co_await writes_behind->drain();
  for (const std::string& key : writes_behind->take_failed()) {
    auto it = std::ranges::find_if(files, [&](const FileResult& f) { return f.first == key; });
    if (it == files.end() || it->second != FileOutcome::completed()) continue;
    (void)record_file_error(std::nullopt);
    if (auto row = co_await resume->job_by_key(key); row && *row && (*row)->id) {
      (void)co_await resume->mark_unsent(*(*row)->id, "");
    }
    it->second = FileOutcome::unsent();
  }

  // ---- verdict ----
  using K = FileOutcome::Kind;
  auto count = [&](K kind) {
    return static_cast<std::uint32_t>(std::ranges::count_if(files, [&](const FileResult& f) { return f.second.kind() == kind; }));
  };
  const std::uint32_t n_failed = count(K::Failed);
  const std::uint32_t n_unsent = count(K::Unsent);
  const std::uint32_t n_skipped = count(K::Skipped);
  const std::uint32_t n_completed = count(K::Completed);
  std::optional<ProjectState> verdict = verdict_before_finalize(files, attempted->load(), untyped->load(), *failed_reason);
  ProjectState state;
  if (verdict) {
    state = *verdict;
  } else {
    std::vector<std::string> expected;
    for (const auto& [key, outcome] : files) {
      if (outcome.kind() == K::Completed) expected.push_back(key);
    }
    state = co_await finalize(*this, expected);
  }

  // ---- report ----
  const std::uint32_t failed_count = state.kind == ProjectState::Kind::Failed                ? n_unsent + n_failed
                                     : state.kind == ProjectState::Kind::IncompleteRetryable ? state.failed
                                                                                              : 0;
  std::vector<std::string> failed_keys;
  std::vector<state::OmittedKeyInfo> omitted;
  for (const auto& [key, outcome] : files) {
    if (outcome.kind() == K::Failed && failed_keys.size() < kMaxFailedKeysLogged) failed_keys.push_back(key);
    if (omitted.size() >= kMaxOmittedKeys) continue;
    if (outcome.kind() == K::Skipped) {
      omitted.push_back({key, std::string(outcome.skip_reason() == SourceCheck::Vanished ? "Vanished" : "Changed")});
    } else if (outcome.kind() == K::Unsent) {
      omitted.push_back({key, std::string("unsent")});
    }
  }
  std::optional<std::string> reason = failed_reason->get();
  VLX_ENGINE_INFO(fields("prefix", project_prefix, "terminal", state.name(), "total", files.size(), "completed",
                         n_completed, "failed", failed_count, "skipped", n_skipped, "failed_reason",
                         reason.value_or("none"), "failed_keys", fmt::format("{}", fmt::join(failed_keys, ","))),
                  "PROJECT upload finished");
  publish_transfer_counters(*progress, outcome_of(state), n_skipped, failed_count, reason, std::move(omitted));
  co_return UploadRunReport{std::move(files), std::move(reason), state};
}

}  // namespace vlx::transport
