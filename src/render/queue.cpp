/*
 * Drives queued render submissions to a farm job id, a lasting refusal or a later try, while
 * keeping one submission from making two jobs. A new payload is stored as a row first and sent
 * second; new rows, resumed rows and timed follow-ups meet in submit_render_job, which holds a
 * lock for that row while submit_locked runs. That run settles what it can from the stored row,
 * then from other copies of the submission, then by asking the farm about their keys, and sends
 * the create request only when none of these stops it. The runs share the store, its send tracker
 * and its per-row locks. The tracker learns the outcome of a send before the row is written, so a
 * failed write does not lose it.
 */
#include "render/queue.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "api/errors.hpp"
#include "ipc/json_read.hpp"
#include "log.hpp"
#include "race.hpp"

namespace vlx::render {

namespace {

using nlohmann::json;
using state::RenderQueueOwner;
using state::RenderQueueRow;
using Clock = std::chrono::steady_clock;

// The limit for one run. Keys the tracker has already cleared are skipped before the count: with
// nine uncleared copies, eight are asked about and the ninth sets `left_over`, which holds the row
// back and schedules a follow-up.
constexpr std::size_t kMaxResolveRequests = 8;

// Goes into the answer only; the waiting row itself is not written.
constexpr std::string_view kEarlierCopyWaits =
    "an earlier copy of this submission is still being sent \u2014 this one waits for it";
// Stored on the row as well as returned. It serves both a check that failed and a check that has
// to be repeated later.
constexpr std::string_view kConfirmNote =
    "could not confirm with the render farm whether an earlier copy of this submission already made the job "
    "\u2014 nothing was sent; the app asks again";
constexpr std::string_view kResolveMissingNote =
    "the render farm cannot check whether an earlier copy of this submission already made the job, so nothing "
    "was sent \u2014 contact support before submitting it again";
// Together with the sign-in text below, this is answered without writing the row, because the
// submission is waiting for an account and has not failed.
constexpr std::string_view kOwnerChanged =
    "the signed-in account changed before this submission was sent \u2014 it waits for the account that made it";
constexpr std::string_view kWaitsForSignIn = "not signed in \u2014 nothing was sent; this submission waits for a sign-in";
constexpr std::string_view kVoidUnreadable =
    "the render farm refused this copy's key as void and the queue could not be read \u2014 nothing was charged; the "
    "app decides it on the next drive";
// The default reason for a void key; close_void_key prefers the stored error of a copy that was
// itself closed for good.
constexpr std::string_view kVoidClosed =
    "the render farm closed this copy of the submission without making a job \u2014 nothing was charged; submit it "
    "again from the plugin";

CmdError submit_failed(std::string message) { return CmdError::make("render.submit-failed", std::move(message)); }

// Used only ahead of the checks and the create request, so "nothing was sent" holds for the run
// that reports it.
CmdError queue_unreadable(const Error& error) {
  return submit_failed("queue unreadable (" + error.chain() + ") \u2014 nothing was sent");
}

// A row with neither a user id nor a space prefix cannot be tied to an account.
bool ownerless(const RenderQueueRow& row) { return !row.owner_user_id && row.space_prefix.empty(); }

// The wider test, for copies that may already have made the job: an ownerless one might be this
// account's, so its job is taken over and its key is asked about. Waiting for an older copy uses
// the stricter `owned_by` instead.
bool belongs_or_ownerless(const RenderQueueRow& copy, const RenderQueueOwner& owner) {
  return copy.owned_by(owner) || ownerless(copy);
}

// A job id the farm can have given: a JSON integer from 1 to the largest signed 64-bit value.
std::optional<std::int64_t> farm_job_id(const json& value) {
  // Unsigned values come first because nlohmann::json also reports them as integers.
  // 9223372036854775808 is refused here, whereas reading it as a signed value would turn it
  // negative.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u >= 1 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
    // Zero and values above the signed range end here; falling through would let the signed branch
    // read the same number again.
    return std::nullopt;
  }
  // Only signed values reach this point, so -5 gives none. A float such as 7.0 or a text "7"
  // matches neither branch and gives none too.
  if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if (i >= 1) return i;
  }
  return std::nullopt;
}

// The member "data" when the body is an object that has one, else the body.
const json& answer_object(const json& body) {
  // The result is a reference into `body`, so the body has to outlive it. A "data" member that is
  // null is returned as that null, not replaced by the body, and callers therefore test for an
  // object.
  if (body.is_object()) {
    if (auto it = body.find("data"); it != body.end()) return *it;
  }
  return body;
}

// Only "-", ".", "_", "~", letters and digits stay: the key is one path segment whatever the database holds.
std::string encode_key_segment(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte is taken as unsigned so that values from 0x80 up give valid indexes into kHex. "/" is
  // 0x2F and becomes "%2F"; "%" itself becomes "%25", so text that already looks escaped is
  // escaped again.
  for (unsigned char c : key) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// ---- the tracker, under its short lock ----

template <typename Fn>
auto with_tracker(state::RenderJobStore& store, Fn fn) {
  // The lock is held until `fn` returns, so `fn` should stay short and must not wait for anything.
  // The plain `auto` return type hands the result back as a value, so no reference into the
  // tracker leaves the lock.
  auto slot = store.send_tracker();
  std::lock_guard lock(slot->mutex);
  return fn(slot->tracker);
}

// ---- the idempotency key ----

std::atomic<std::uint64_t> g_render_keys{0};
// Counts fallback draws only, apart from the counter that ends each key.
std::atomic<std::uint64_t> g_fallback_draws{0};

// Each step can be undone (an addition, a xor with a shifted copy, a multiplication by an odd
// number), so two different inputs never give the same output. fallback_random relies on this.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// When the OS source fails: the wall clock in nanoseconds, the process id and a counter of such draws, mixed, so
// that two keys of this process still never meet.
std::array<unsigned char, 16> fallback_random() {
  const auto ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const auto pid = static_cast<std::uint64_t>(::getpid());
  const auto n = g_fallback_draws.fetch_add(1);
  const std::uint64_t hi = splitmix64(ns ^ (pid << 32));
  // If two draws read the same clock value, `hi` is equal in both, but `n` differs and so `lo`
  // does as well. If `hi` differs, the bytes differ already.
  const std::uint64_t lo = splitmix64(hi ^ n ^ pid);
  std::array<unsigned char, 16> bytes{};
  // The highest byte goes first: i = 0 takes the top eight bits of each half and i = 7 the lowest.
  // `hi` fills bytes 0 to 7 and `lo` bytes 8 to 15.
  for (int i = 0; i < 8; ++i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(hi >> (56 - 8 * i));
    bytes[static_cast<std::size_t>(8 + i)] = static_cast<unsigned char>(lo >> (56 - 8 * i));
  }
  return bytes;
}

// ---- resolve ----

struct ResolvedCreated {
  // Has passed farm_job_id, so it is at least 1.
  std::int64_t job_id;
};
// The farm will make no job under the key, so the copy no longer stands in the way.
struct ResolvedVoid {};
// The farm has not decided yet; the tracker's commit window says how long that answer holds a
// newer send back.
struct ResolvedPending {};
// Kept apart from CmdError because it gets its own note on the row.
struct ResolveRouteMissing {};
using ResolveAnswer = std::variant<ResolvedCreated, ResolvedVoid, ResolvedPending, ResolveRouteMissing, CmdError>;

// Sorts the farm's answer into one of the five cases. Status 200 with
// {"data":{"state":"created","job_id":42}} gives ResolvedCreated{42}. Any 2xx answer that cannot
// be understood becomes an error and never a void, since a void would let the caller send again.
ResolveAnswer read_resolve_answer(std::uint16_t status, const std::string& text) {
  const json body = api::json_or_null(text);
  if (status >= 200 && status <= 299) {
    const json& object = answer_object(body);
    std::optional<std::string> state;
    if (object.is_object()) {
      if (auto it = object.find("state"); it != object.end() && it->is_string()) state = it->get<std::string>();
    }
    // An empty `state` compares unequal to each of these texts, so a missing or non-text state
    // falls through to the unknown-state error. A match also means that `object` is an object,
    // which the lookup below depends on.
    if (state == "created") {
      if (auto it = object.find("job_id"); it != object.end()) {
        if (auto id = farm_job_id(*it)) return ResolvedCreated{*id};
      }
      // The farm says that a job exists but not which one. As an error this holds the row back,
      // where treating it as unmade could render the scene twice.
      return CmdError::make("api.bad-response", "key resolve: `created` without a job id");
    }
    if (state == "void") return ResolvedVoid{};
    if (state == "pending") return ResolvedPending{};
    const std::string found = state ? fmt::format("Some(\"{}\")", *state) : std::string("None");
    return CmdError::make("api.bad-response", fmt::format("key resolve: unknown state {} (HTTP {})", found, status));
  }
  if (status == 404) return ResolveRouteMissing{};
  if (status >= 500 && status <= 599) {
    return CmdError::make("api.server-error", fmt::format("HTTP {}: {}", status, api::error_message_of(body)));
  }
  return api::api_error_from_response(status, body);
}

// Asks the farm what became of an earlier copy's key, giving up at `deadline` (the request is cancelled).
Task<ResolveAnswer> resolve_key(api::ApiClient client, std::string key, Clock::time_point deadline) {
  std::string path = "/render/submissions/" + encode_key_segment(key) + "/resolve";
  auto raced = co_await within(deadline, client.post_json(std::move(path), json::object(), true));
  if (!raced) co_return CmdError::from_literal("net.unreachable", "the render farm did not answer the check in time");
  auto& sent = *raced;
  if (!sent) co_return api::cmd_error_from_request_error(sent.error());
  co_return read_resolve_answer(sent->status, sent->body);
}

// ---- send ----

enum class SendOutcome : std::uint8_t { Created, NoJobId, OutOfMoney, Rejected, Transient, OwnerChanged, SignedOut, KeyVoid };

// `job_id` counts only for Created, and `text` is filled for refusals and most transient failures.
// The outcome starts as Transient, the value that keeps the row for another try.
struct Classified {
  SendOutcome outcome = SendOutcome::Transient;
  std::string text;
  std::int64_t job_id = 0;
};

// The order of the tests decides the outcome: success first, then the void key, then the money
// cases, then the other 4xx answers. What is left, such as 302 or 503, is transient.
Classified classify_answer(std::uint16_t status, const std::string& text) {
  const json body = api::json_or_null(text);
  if (status >= 200 && status <= 299) {
    const json& object = answer_object(body);
    if (object.is_object()) {
      if (auto it = object.find("id"); it != object.end()) {
        if (auto id = farm_job_id(*it)) return {SendOutcome::Created, {}, *id};
      }
    }
    // The farm accepted the request, so a job may exist although its id cannot be read. This is
    // neither a success nor a refusal, and the key is later noted as in doubt.
    return {SendOutcome::NoJobId, {}, 0};
  }
  const std::string message = api::error_message_of(body);
  std::string line = fmt::format("HTTP {}: {}", status, message);
  // Has to precede the general 4xx branch: there this 409 would count as Rejected, and the row
  // would close without looking for a copy that already has the job.
  if (status == 409 && api::error_code_of(body) == "render.idempotency-key-void") {
    return {SendOutcome::KeyVoid, std::move(line), 0};
  }
  if (status == 402) return {SendOutcome::OutOfMoney, std::move(line), 0};
  if (status >= 400 && status <= 499) {
    // A request time-out and a throttle say "not now", not "never": the row stays pending for the next drive.
    if (status == 408 || status == 429) return {SendOutcome::Transient, std::move(line), 0};
    // Only a refusal can mean the account is out of credit; a 5xx page that mentions credits is an outage.
    if (message.find("OUT_OF_MONEY") != std::string::npos || message.find("credit") != std::string::npos) {
      return {SendOutcome::OutOfMoney, std::move(line), 0};
    }
    return {SendOutcome::Rejected, std::move(line), 0};
  }
  return {SendOutcome::Transient, std::move(line), 0};
}

// `row` and `route` are borrowed, so the caller has to keep both alive until the task has
// finished, as submit_locked does by awaiting it at once. The limit counts from `began`, the same
// moment the tracker receives if the send ends in doubt.
Task<Classified> send_create(api::ApiClient client, const RenderQueueRow& row, std::string_view route,
                             Clock::time_point began, std::chrono::milliseconds limit) {
  api::ApiRequest request;
  request.method = api::ApiMethod::Post;
  request.authenticated = true;
  request.path = std::string(route);
  request.headers = {{"Idempotency-Key", row.idempotency_key}};
  // The stored text goes out as it is: a body parsed and written again could differ by a byte, and the farm
  // refuses a resend of a key whose body changed.
  request.body_text = row.payload_json;
  auto raced = co_await within(began + limit, client.send(std::move(request)));
  // Silence does not show that the farm missed the request, so this is transient; the next send
  // carries the same key and body.
  if (!raced) {
    co_return Classified{SendOutcome::Transient,
                         fmt::format("the render farm did not answer within {}s \u2014 the app will send the same "
                                     "request again",
                                     std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
                         0};
  }
  auto& sent = *raced;
  if (!sent) {
    // These two codes say that the client had no usable account for the request. They are kept out
    // of Transient so that the tracker does not put the key in doubt and the row gets no error
    // text.
    if (const CmdError* cmd = sent.error().cmd()) {
      if (cmd->code == "auth.account-changed") co_return Classified{SendOutcome::OwnerChanged, {}, 0};
      if (cmd->code == "auth.no-token") co_return Classified{SendOutcome::SignedOut, {}, 0};
    }
    co_return Classified{SendOutcome::Transient, sent.error().chain(), 0};
  }
  co_return classify_answer(sent->status, sent->body);
}

// ---- row writes and answers ----

Task<std::optional<std::int64_t>> row_backend_job_id(state::RenderJobStore& store, std::string job_id) {
  // A failed read gives none, just as a row without a job does; callers then go on with the error
  // they already hold.
  auto row = co_await store.job(std::move(job_id));
  if (row && *row && (*row)->backend_job_id) co_return (*row)->backend_job_id;
  co_return std::nullopt;
}

// Holds the row back with a note the user sees, unless another run has meanwhile given it its job.
Task<CmdResult<std::int64_t>> defer_with_note(state::RenderJobStore& store, const RenderQueueRow& row,
                                              std::string why, std::string_view note) {
  VLX_WARN_F(log::fields("job_id", row.job_id, "why", why), "render submit: {}", note);
  if (auto id = co_await row_backend_job_id(store, row.job_id)) co_return *id;
  auto noted = co_await store.set_error(row.job_id, std::string(note));
  // A note that could not be stored changes the answer to the store's error.
  if (!noted) co_return tl::unexpected(CmdError::from_error(std::move(noted.error())));
  co_return tl::unexpected(submit_failed(std::string(note)));
}

// A run that ends in an error looks once more: a concurrent run may have stored the job meanwhile.
Task<CmdResult<std::int64_t>> second_look(state::RenderJobStore& store, const std::string& job_id, CmdError error) {
  if (auto id = co_await row_backend_job_id(store, job_id)) co_return *id;
  co_return tl::unexpected(std::move(error));
}

// The id is returned only after the row holds it. A failed write answers with the store's error
// even though the job exists.
Task<CmdResult<std::int64_t>> mark_and_answer(state::RenderJobStore& store, const std::string& job_id,
                                              std::int64_t backend_job_id) {
  auto marked = co_await store.mark_submitted(job_id, backend_job_id);
  if (!marked) co_return tl::unexpected(CmdError::from_error(std::move(marked.error())));
  co_return backend_job_id;
}

// The farm will never make a job under this key: the row takes a made copy's job, or closes for good.
Task<CmdResult<std::int64_t>> close_void_key(state::RenderJobStore& store, const RenderQueueRow& row) {
  const RenderQueueOwner owner = row.owner();
  std::vector<RenderQueueRow> copies;
  // Without a well-formed submission id there are no copies to compare with; the list stays empty
  // and the row closes with the default reason.
  if (row.package_job_id && is_uuid(*row.package_job_id)) {
    auto read = co_await store.copies_of_submission(*row.package_job_id);
    if (!read) {
      VLX_WARN_F(log::fields("job_id", row.job_id, "error", read.error().chain()), "render submit: {}", kVoidUnreadable);
      // The row is not closed here, because a copy that could not be read may hold the job. Only
      // the note is written, and a later drive decides.
      auto noted = co_await store.set_error(row.job_id, std::string(kVoidUnreadable));
      if (!noted) co_return tl::unexpected(CmdError::from_error(std::move(noted.error())));
      co_return co_await second_look(store, row.job_id, submit_failed(std::string(kVoidUnreadable)));
    }
    copies = std::move(*read);
  }
  // Looking for a made job comes before looking for a reason: one copy with a job turns this row
  // into a success, whatever the other copies say.
  for (const auto& copy : copies) {
    if (copy.job_id != row.job_id && belongs_or_ownerless(copy, owner) && copy.backend_job_id) {
      co_return co_await mark_and_answer(store, row.job_id, *copy.backend_job_id);
    }
  }
  std::string reason(kVoidClosed);
  // Borrows the reason of a copy that was refused for good. If that copy holds "out of money",
  // this row stores the same text and failed_row_error answers with render.out-of-money instead of
  // the general text.
  for (const auto& copy : copies) {
    if (copy.job_id != row.job_id && belongs_or_ownerless(copy, owner) && copy.state == "failed_permanent" &&
        copy.last_error) {
      reason = *copy.last_error;
      break;
    }
  }
  auto closed = co_await store.mark_failed_permanent(row.job_id, reason);
  if (!closed) co_return tl::unexpected(CmdError::from_error(std::move(closed.error())));
  co_return co_await second_look(store, row.job_id, failed_row_error(reason));
}

// Everything after the per-row lock was taken.
Task<CmdResult<std::int64_t>> submit_locked(RenderSubmitQueue queue, api::ApiClient client, RenderQueueRow row) {
  // The reference stays valid across the waits below because `queue` was taken by value and lives
  // in the coroutine frame.
  state::RenderJobStore& store = *queue.store;
  const state::RenderTiming timing = store.timing();
  auto ex = co_await asio::this_coro::executor;

  // 2. What the row is now: a run that waited on the lock finds what the run before it stored.
  auto stored = co_await store.job(row.job_id);
  if (!stored) co_return tl::unexpected(queue_unreadable(stored.error()));
  // A row that is not found is no error; the run goes on with the copy it was given.
  if (*stored) {
    if ((*stored)->backend_job_id) co_return *(*stored)->backend_job_id;
    if ((*stored)->state == "failed_permanent") co_return tl::unexpected(failed_row_error((*stored)->last_error));
  }

  // 3. The other copies of the same submission.
  const RenderQueueOwner owner = row.owner();
  // Filled with each other copy that passes the owner test, wherever it stands in the list, so
  // newer copies are asked about too.
  std::vector<RenderQueueRow> earlier;
  if (row.package_job_id && is_uuid(*row.package_job_id)) {
    auto copies = co_await store.copies_of_submission(*row.package_job_id);
    if (!copies) co_return tl::unexpected(queue_unreadable(copies.error()));
    for (const auto& copy : *copies) {
      if (copy.job_id != row.job_id && belongs_or_ownerless(copy, owner) && copy.backend_job_id) {
        VLX_WARN_F(log::fields("job_id", row.job_id, "backend_job_id", *copy.backend_job_id),
                   "render submit: this submission already landed under another key \u2014 closed as that job, not "
                   "sent again");
        co_return co_await mark_and_answer(store, row.job_id, *copy.backend_job_id);
      }
    }
    // The list is read as newest first, so the entries behind this row are the older ones. With C,
    // B, A in the list, C waits while B or A can still be driven, B waits for A, and A goes ahead.
    // The order runs one way, so two copies never wait for each other.
    auto self = std::find_if(copies->begin(), copies->end(),
                             [&row](const RenderQueueRow& copy) { return copy.job_id == row.job_id; });
    if (self != copies->end()) {
      for (auto older = std::next(self); older != copies->end(); ++older) {
        if (older->owned_by(owner) && older->is_drivable()) {
          co_return tl::unexpected(submit_failed(std::string(kEarlierCopyWaits)));
        }
      }
    }
    // Moves rows out of the list, so it has to stay the last use of `copies`.
    for (auto& copy : *copies) {
      if (copy.job_id != row.job_id && belongs_or_ownerless(copy, owner)) earlier.push_back(std::move(copy));
    }
  }

  // 4. Ask the farm about each earlier copy's key: it may have made the job under one of them.
  if (!earlier.empty()) {
    // One deadline covers all the checks, and each request ends at its own limit or at this one,
    // whichever is sooner. Were a request allowed 10 seconds with 4 left in the phase, it would
    // get 4.
    const auto phase_deadline = Clock::now() + timing.resolve_phase;
    std::optional<Clock::time_point> wait_until;
    std::size_t requests = 0;
    bool left_over = false;
    for (const auto& copy : earlier) {
      const std::string& key = copy.idempotency_key;
      // Clearing is remembered per owner and key, so what one account learned does not skip the
      // check for another.
      const bool cleared = with_tracker(store, [&](state::SendTracker& t) { return t.cleared.contains({owner, key}); });
      if (cleared) continue;
      if (requests == kMaxResolveRequests) {
        left_over = true;
        break;
      }
      ++requests;
      const auto deadline = std::min(Clock::now() + timing.resolve_request, phase_deadline);
      ResolveAnswer answer = co_await resolve_key(client, key, deadline);

      if (auto* created = std::get_if<ResolvedCreated>(&answer)) {
        VLX_WARN_F(log::fields("job_id", row.job_id, "copy", copy.job_id, "backend_job_id", created->job_id),
                   "render submit: the farm made this submission's job under an earlier copy's key \u2014 closed as "
                   "that job, not sent again");
        // The copy is marked before this row. If the second write fails, a later drive finds the
        // job on the copy in step 3 and needs no new request.
        auto copy_marked = co_await store.mark_submitted(copy.job_id, created->job_id);
        if (!copy_marked) co_return tl::unexpected(CmdError::from_error(std::move(copy_marked.error())));
        co_return co_await mark_and_answer(store, row.job_id, created->job_id);
      }
      if (std::holds_alternative<ResolvedVoid>(answer)) {
        // Remembered so that a later drive neither asks about this key again nor counts it against
        // the limit.
        with_tracker(store, [&](state::SendTracker& t) { t.clear_copy(owner, key); });
        continue;
      }
      if (std::holds_alternative<ResolvedPending>(answer)) {
        const auto now = Clock::now();
        with_tracker(store, [&](state::SendTracker& t) {
          // A pending answer blocks only while the copy's send could still commit. Once the
          // tracker calls the key settled, or its window has passed, the key is cleared and the
          // loop moves on.
          const auto window_end = t.commit_window_start(key) + timing.commit_window;
          if (t.is_settled(key) || now >= window_end) {
            t.clear_copy(owner, key);
          } else {
            // Keeps the latest end: with windows closing after 40 and 65 seconds, the row waits
            // 65. The first pending copy is compared with itself and so sets the value.
            wait_until = std::max(wait_until.value_or(window_end), window_end);
          }
        });
        continue;
      }
      if (std::holds_alternative<ResolveRouteMissing>(answer)) {
        co_return co_await defer_with_note(store, row, "resolve route missing (404)", kResolveMissingNote);
      }
      // The other four cases have returned or continued above, so the variant holds a CmdError
      // here.
      CmdError error = std::get<CmdError>(std::move(answer));
      if (error.code == "auth.no-token") co_return tl::unexpected(CmdError::make("auth.no-token", std::string(kWaitsForSignIn)));
      if (error.code == "auth.account-changed") {
        co_return tl::unexpected(CmdError::make("render.owner-changed", std::string(kOwnerChanged)));
      }
      // One copy that cannot be checked stops the whole run, because the job may have been made
      // under exactly that key.
      co_return co_await defer_with_note(store, row, error.code + ": " + error.message, kConfirmNote);
    }

    // 5. An earlier copy may still commit, or some were left unasked: drive this row again later.
    if (wait_until || left_over) {
      const auto now = Clock::now();
      // A known window end takes precedence over the fixed follow-up delay. The lower bound of
      // zero covers a window that ran out while later copies were being asked about.
      const Clock::duration delay = wait_until ? std::max<Clock::duration>(*wait_until - now, Clock::duration::zero())
                                               : Clock::duration(timing.follow_up);
      auto account_key = co_await queue.api.current_account_key();
      // Scheduled before the note is written, so a failed write does not cost the row its next
      // drive.
      spawn_render_follow_up(ex, queue, delay, client, std::move(account_key), row.job_id, owner);
      const char* why = wait_until ? "an earlier copy's send may still be committing"
                                   : "earlier copies are left to ask about";
      co_return co_await defer_with_note(store, row, why, kConfirmNote);
    }
  }

  // 6. The frozen body must be a JSON object; it is never repaired, only refused.
  if (auto body = ipc::parse_strict(row.payload_json); !body) {
    co_return tl::unexpected(submit_failed("bad payload: " + body.error()));
  } else if (!body->value.is_object()) {
    co_return tl::unexpected(submit_failed("bad payload: the body is not a JSON object"));
  }

  // 7. The create request.
  const auto began = Clock::now();
  Classified sent;
  if (auto route = render_route(row.dcc)) {
    sent = co_await send_create(client, row, *route, began, timing.send);
  } else {
    // No route means no request: the row closes for good with a text such as "unsupported dcc
    // xyz".
    sent = {SendOutcome::Rejected, "unsupported dcc " + row.dcc, 0};
  }

  // 8. What this process now knows of the key.
  const std::string& key = row.idempotency_key;
  // Comes before the row is written, so later runs in this process know the state of the key even
  // if that write fails.
  with_tracker(store, [&](state::SendTracker& t) {
    switch (sent.outcome) {
      case SendOutcome::Created:
      // Shares the branch with Created because in both cases the farm has given its last word on
      // the key.
      case SendOutcome::KeyVoid: t.note_created(key); break;
      case SendOutcome::OutOfMoney:
      case SendOutcome::Rejected: t.note_refused(key); break;
      case SendOutcome::NoJobId:
      // The window is measured from the start of the send, the earliest moment the farm can have
      // received it.
      case SendOutcome::Transient: t.note_in_doubt(key, began); break;
      // Nothing was learned about the key, so the tracker keeps what it had.
      case SendOutcome::OwnerChanged:
      case SendOutcome::SignedOut: break;
    }
  });

  // 9 to 11. The row and the answer.
  Status written;
  CmdError error;
  switch (sent.outcome) {
    case SendOutcome::Created: co_return co_await mark_and_answer(store, row.job_id, sent.job_id);
    case SendOutcome::NoJobId:
      written = co_await store.set_error(row.job_id, "2xx without a job id");
      error = CmdError::make("render.no-job-id", "backend returned 2xx without a job id");
      break;
    case SendOutcome::OutOfMoney:
      // failed_row_error compares with this exact text to give a later drive the same error code;
      // the two have to change together.
      written = co_await store.mark_failed_permanent(row.job_id, "out of money");
      error = CmdError::make("render.out-of-money", "insufficient render credits");
      break;
    case SendOutcome::Rejected:
      written = co_await store.mark_failed_permanent(row.job_id, sent.text);
      error = submit_failed(sent.text);
      break;
    case SendOutcome::Transient:
      written = co_await store.set_error(row.job_id, sent.text);
      error = submit_failed(sent.text);
      break;
    case SendOutcome::OwnerChanged: error = CmdError::make("render.owner-changed", std::string(kOwnerChanged)); break;
    case SendOutcome::SignedOut: error = CmdError::make("auth.no-token", std::string(kWaitsForSignIn)); break;
    case SendOutcome::KeyVoid: co_return co_await close_void_key(store, row);
  }
  // A failed row write outranks the send's own error. The two account cases write nothing and rely
  // on `written` still holding its initial value.
  if (!written) co_return tl::unexpected(CmdError::from_error(std::move(written.error())));
  co_return co_await second_look(store, row.job_id, std::move(error));
}

// Runs detached, so it takes its arguments by value. It first drives the job it was scheduled for,
// then the sibling copies that may have been waiting for that job.
Task<void> render_follow_up_drive(RenderSubmitQueue queue, Clock::duration delay, api::ApiClient client,
                                  std::string account_key, std::string job_id, RenderQueueOwner owner) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, delay);
  // The error arrives as a value instead of an exception and is ignored; the checks below decide
  // whether to go on.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Given up before the drive, so the drive itself may schedule the next follow-up of this job.
  with_tracker(*queue.store, [&](state::SendTracker& t) { t.follow_ups.erase(job_id); });

  // The account may have changed during the delay, and a row must not be driven under another one.
  auto key = co_await client.current_account_key();
  if (!key || *key != account_key) {
    VLX_INFO_F(log::fields("job_id", job_id), "render submit: follow-up drive skipped \u2014 another account is signed in");
    co_return;
  }
  // Read again because another run may have finished or closed the row while the timer ran.
  auto stored = co_await queue.store->job(job_id);
  if (!stored || !*stored) co_return;
  const RenderQueueRow row = **stored;
  auto answer = co_await submit_render_job(queue, client, row);
  VLX_INFO_F(log::fields("job_id", job_id, "ok", answer.has_value()), "render submit: follow-up drive done");

  if (!row.package_job_id || !is_uuid(*row.package_job_id)) co_return;
  // Read after the drive above, so the states include what that drive stored.
  auto copies = co_await queue.store->copies_of_submission(*row.package_job_id);
  if (!copies) co_return;
  // Walks the newest-first list backwards. Driving the oldest copy first lets it settle before a
  // newer one checks whether it still has to wait.
  for (auto copy = copies->rbegin(); copy != copies->rend(); ++copy) {
    if (copy->job_id == job_id || copy->state != "pending" || !copy->owned_by(owner)) continue;
    (void)co_await submit_render_job(queue, client, *copy);
  }
}

}  // namespace

// ---- the handle ----

RenderSubmitQueue RenderSubmitQueue::make(api::ApiClient api, std::shared_ptr<state::RenderJobStore> store) {
  // Copies of the handle share one EnqueuedKey, so a caller that keeps a copy can see the key set
  // by an enqueue running on another.
  return RenderSubmitQueue{std::nullopt, std::move(api), std::move(store), std::make_shared<EnqueuedKey>(), false};
}

std::optional<std::string> RenderSubmitQueue::enqueued() const {
  std::lock_guard lock(enqueued_key->mutex);
  return enqueued_key->key;
}

// ---- keys ----

std::string new_render_idempotency_key() {
  std::array<unsigned char, 16> bytes{};
  // A failed call returns -1 and a short one fewer than 16; either way all the bytes are replaced,
  // not just the missing ones.
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) bytes = fallback_random();
  std::string key;
  // 32 hex digits, one "-" and the 16 digits of the counter.
  key.reserve(49);
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  // The counter keeps two keys of one process apart even if their random parts were equal; the
  // first key ends in "-0000000000000000".
  key += fmt::format("-{:016x}", g_render_keys.fetch_add(1));
  return key;
}

// Checks the 8-4-4-4-12 shape and the hex digits in either case, not the version or variant bits.
// Callers treat text that fails as having no submission id, which skips the comparison with other
// copies.
bool is_uuid(std::string_view text) {
  static constexpr std::array<std::size_t, 5> kGroups = {8, 4, 4, 4, 12};
  std::size_t group = 0;
  std::size_t run = 0;
  for (char c : text) {
    if (c == '-') {
      // The bound is tested before the index. A fifth dash after a full last group moves `group`
      // to 5, and a sixth is then refused without reading past kGroups.
      if (group >= kGroups.size() || run != kGroups[group]) return false;
      ++group;
      run = 0;
      continue;
    }
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
    ++run;
  }
  // The last group has no dash after it and is checked here. Empty text stops at group 0 and
  // fails.
  return group == kGroups.size() - 1 && run == kGroups.back();
}

// Rebuilds the error of a closed row from its stored text, so a repeated submit gets the same kind
// of answer as the first one.
CmdError failed_row_error(const std::optional<std::string>& last_error) {
  if (!last_error) return submit_failed("the render farm rejected this submission");
  if (*last_error == "out of money") return CmdError::make("render.out-of-money", "insufficient render credits");
  return submit_failed(*last_error);
}

// ---- enqueue and send ----

Task<CmdResult<std::int64_t>> enqueue_render_job(RenderSubmitQueue queue, RenderPayload payload) {
  // 1. The client: every request of this enqueue goes out under the account that made it.
  std::optional<api::ApiClient> client;
  // A pinned handle already carries the client to use; otherwise the client is bound to the
  // account signed in now, so a switch during the waits below cannot redirect the request.
  if (queue.pinned) {
    client = queue.api;
  } else {
    auto key = co_await queue.api.current_account_key();
    if (!key) co_return tl::unexpected(CmdError::from_literal("auth.no-token", "not signed in \u2014 nothing was sent"));
    client = queue.api.for_account(*key);
  }

  // 2 to 5. The row, on disk before anything goes over the wire.
  RenderQueueRow row;
  row.payload_json = frozen_body(payload);
  row.idempotency_key = new_render_idempotency_key();
  // One string serves as row id and idempotency key, so the row lock, the tracker entry and the
  // farm's header all refer to the same value.
  row.job_id = row.idempotency_key;
  row.dcc = std::string(dcc_text(payload.dcc));
  row.space_prefix = payload.project_prefix;
  row.package_job_id = payload.package_job_id;
  row.state = "pending";
  row.owner_user_id = queue.owner_user_id;
  auto inserted = co_await queue.store->enqueue(row);
  // Without a stored row nothing may be sent, as no later drive could repeat the request under the
  // same key.
  if (!inserted) co_return tl::unexpected(CmdError::from_error(std::move(inserted.error())));

  // 6 and 7.
  with_tracker(*queue.store, [&](state::SendTracker& t) { t.fresh.insert(row.idempotency_key); });
  {
    // Published after the insert and before the send, so a caller can learn which row is its own
    // while the farm has not answered yet.
    std::lock_guard lock(queue.enqueued_key->mutex);
    queue.enqueued_key->key = row.job_id;
  }

  // 8.
  co_return co_await submit_render_job(std::move(queue), std::move(*client), std::move(row));
}

// The given row may be out of date by the time the lock is free; submit_locked therefore reads the
// stored one again. The lock covers this row alone, and copies of one submission are ordered by
// step 3 instead.
Task<CmdResult<std::int64_t>> submit_render_job(RenderSubmitQueue queue, api::ApiClient client,
                                                state::RenderQueueRow row) {
  // 1. One run per row at a time; the hold is released on every way out.
  auto gate = queue.store->send_locks()->of(row.job_id);
  auto hold = co_await gate->lock();
  co_return co_await submit_locked(std::move(queue), std::move(client), std::move(row));
}

// ---- drives ----

void spawn_render_follow_up(asio::any_io_executor ex, const RenderSubmitQueue& queue, Clock::duration delay,
                            api::ApiClient client, std::optional<std::string> account_key, std::string job_id,
                            RenderQueueOwner owner) {
  if (!account_key) return;
  // `insert` reports true only for a job id not yet in the set, so a second request for the same
  // job adds no second timer. The drive removes the id when its delay is over.
  const bool first = with_tracker(*queue.store, [&](state::SendTracker& t) { return t.follow_ups.insert(job_id).second; });
  if (!first) return;
  auto drive = render_follow_up_drive(RenderSubmitQueue::make(queue.api, queue.store), delay, std::move(client),
                                      std::move(*account_key), std::move(job_id), std::move(owner));
  asio::co_spawn(ex, std::move(drive), asio::detached);
}

// Returns how many rows ended with a job id, including those that took over a copy's job. An
// unreadable queue, a missing sign-in and a missing profile all give 0 and leave the rows as they
// are.
Task<std::uint64_t> resume_all(RenderSubmitQueue queue) {
  auto rows = co_await queue.store->pending();
  if (!rows || rows->empty()) co_return 0;
  const std::size_t count = rows->size();

  auto key = co_await queue.api.current_account_key();
  if (!key) {
    VLX_INFO_F(log::fields("rows", count), "resume: signed out \u2014 pending render submissions wait");
    co_return 0;
  }
  const api::ApiClient bound = queue.api.for_account(*key);
  auto profile = co_await bound.fetch_profile();
  if (!profile) {
    VLX_INFO_F(log::fields("error", profile.error().chain(), "rows", count),
               "resume: no profile \u2014 pending render submissions wait");
    co_return 0;
  }
  // The profile read takes time, so the key is read once more and also matched with the profile's
  // user. Without this, rows could be judged by one account's profile and sent under another.
  auto again = co_await queue.api.current_account_key();
  if (!again || *again != *key || !api::account_key_matches(*again, profile->user.id)) {
    VLX_WARN_F(log::fields("rows", count), "resume: the signed-in account changed during the profile read \u2014 nothing sent");
    co_return 0;
  }

  const RenderQueueOwner owner{profile->user.id, profile->space_prefix};
  std::uint64_t made = 0;
  for (const auto& row : *rows) {
    if (row.owned_by(owner)) {
      // Rows go one at a time, and a failed one does not stop the rest.
      auto answer = co_await submit_render_job(queue, bound, row);
      if (answer) ++made;
      continue;
    }
    VLX_WARN_F(log::fields("job_id", row.job_id), "resume: render submission belongs to another account \u2014 kept, not sent");
    // A note that cannot be written is only logged; the row is left unsent in either case.
    auto noted = co_await queue.store->note_owner_mismatch(row.job_id, std::string(kWaitingNote));
    if (!noted) {
      VLX_WARN_F(log::fields("job_id", row.job_id, "error", noted.error().chain()), "resume: owner note not written");
    }
  }
  co_return made;
}

}  // namespace vlx::render
