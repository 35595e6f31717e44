/*
 * Brings the local job store up to date over REST and moves the feed cursor along. A poll notes
 * the store's owner generation and reads the cursor, then asks for the active jobs when it is zero
 * and for later updates otherwise. Both answers go through apply_active_snapshot before the cursor
 * moves, and the generation is compared again before each event.
 */
#include "realtime/poll.hpp"

#include "api/errors.hpp"
#include "ipc/json_read.hpp"
#include "realtime/deadline.hpp"
#include "realtime/event.hpp"

namespace vlx::realtime {

namespace {

using nlohmann::json;

// Marked by its cause rather than its text, which is what is_renewal_due looks for.
api::ApiError renewal_due() {
  return api::ApiError(Error::msg("realtime: the token renewal came due").with_cause(std::make_shared<RenewalDueCause>()));
}

// An entity tag that may go back in a header: visible ASCII and tabs only.
bool usable_etag(std::string_view tag) {
  for (char ch : tag) {
    const auto c = static_cast<unsigned char>(ch);
    // A CR or LF fails here, so a tag cannot start a new header line.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

bool is_renewal_due(const api::ApiError& error) { return error.error().find<RenewalDueCause>() != nullptr; }

Task<api::ApiResult<std::uint64_t>> apply_active_snapshot(RealtimeClient& client, std::vector<json> events,
                                                        std::uint64_t generation, bool replayed) {
  std::uint64_t count = 0;
  for (const json& element : events) {
    // Held across the whole application of one event, so an account switch waits for it and then takes effect
    // before the next one.
    auto held = co_await client.store->lock();
    // Checked inside the lock, so the owner cannot change between the check and the apply. A
    // mismatch answers the count so far, not an error.
    if (held.reset_count() != generation) co_return count;
    auto event = parse_realtime_event("RENDER_JOB_UPDATE", element);
    if (!event) continue;
    auto applied = co_await apply_realtime_event(*client.apply, std::move(*event), replayed);
    if (!applied) co_return api::api_fail(std::move(applied.error()));
    if (*applied) ++count;
  }
  co_return count;
}

Task<api::ApiResult<std::uint64_t>> fetch_active_jobs(RealtimeClient& client, std::uint64_t generation) {
  // The result has two layers: the outer is empty when `renew_at` came first, the inner holds the
  // request's own failure.
  auto sent = co_await until(client.renew_at, client.api.get("/jobs/active", {}, true));
  if (!sent) co_return api::api_fail(renewal_due());
  if (!*sent) co_return api::api_fail(std::move(sent->error()));
  const api::ApiResponse& answer = **sent;
  // Parsed ahead of the status check, because an error's message is read from the body.
  auto parsed = ipc::parse_strict(answer.body);
  if (!parsed) co_return api::api_fail(Error::msg("jobs/active: non-JSON"));
  json body = std::move(parsed->value);
  if (answer.status < 200 || answer.status > 299) {
    co_return api::api_fail(api::api_error_from_code(answer.status, api::error_message_of(body)));
  }
  auto page = api::parse_job_updates_page(body, 0);
  auto count = co_await apply_active_snapshot(client, std::move(page.events), generation, false);
  if (!count) co_return count;
  auto cursor = co_await client.store->read_cursor();
  if (!cursor) co_return api::api_fail(std::move(cursor.error()));
  // A page that ends at 0 leaves the cursor at zero, so the next poll takes the snapshot again.
  if (*cursor < page.last_seq) {
    auto advanced = co_await client.store->advance_cursor(page.last_seq, generation);
    if (!advanced) co_return api::api_fail(std::move(advanced.error()));
  }
  co_return count;
}

Task<api::ApiResult<std::uint64_t>> poll_job_updates(RealtimeClient& client) {
  // Read before the cursor and the request, so an account switch during either shows as a mismatch
  // later.
  const std::uint64_t generation = co_await client.store->owner();
  auto cursor = co_await client.store->read_cursor();
  if (!cursor) co_return api::api_fail(std::move(cursor.error()));
  if (*cursor == 0) co_return co_await fetch_active_jobs(client, generation);

  api::ApiRequest request;
  request.method = api::ApiMethod::Get;
  request.path = "/jobs/updates";
  request.query = {{"since_seq", std::to_string(*cursor)}};
  if (auto tag = client.etag->get()) request.headers = {{"If-None-Match", *tag}};
  auto sent = co_await until(client.renew_at, client.api.send(std::move(request)));
  if (!sent) co_return api::api_fail(renewal_due());
  if (!*sent) co_return api::api_fail(std::move(sent->error()));
  const api::ApiResponse& answer = **sent;
  // Nothing new, or the service asks us to slow down: the caller's pacing is the only delay.
  if (answer.status == 304 || answer.status == 429) co_return std::uint64_t{0};

  std::optional<std::string> new_tag;
  if (auto tag = answer.header("etag"); tag && usable_etag(*tag)) new_tag = std::string(*tag);
  auto parsed = ipc::parse_strict(answer.body);
  if (!parsed) co_return api::api_fail(Error::msg("jobs/updates: non-JSON"));
  json body = std::move(parsed->value);
  if (answer.status < 200 || answer.status > 299) {
    co_return api::api_fail(api::api_error_from_code(answer.status, api::error_message_of(body)));
  }
  auto page = api::parse_job_updates_page(body, *cursor);
  if (new_tag) client.etag->set(std::move(*new_tag));
  auto count = co_await apply_active_snapshot(client, std::move(page.events), generation, true);
  if (!count) co_return count;
  // With the cursor at 40, a page ending at 57 moves it to 57 and one ending at 40 writes nothing.
  // A failed apply has already returned, leaving the cursor unmoved.
  if (*cursor < page.last_seq) {
    auto advanced = co_await client.store->advance_cursor(page.last_seq, generation);
    if (!advanced) co_return api::api_fail(std::move(advanced.error()));
  }
  co_return count;
}

}  // namespace vlx::realtime
