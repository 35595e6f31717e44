/*
 * Builds the HTTP clients and turns typed service calls into HTTP exchanges and decoded records.
 * An endpoint method fills an `ApiRequest` and hands it to `send`, which runs `send_authorized`
 * once and, after a 401 to an authenticated request, once more behind a refresh. Any HTTP status
 * comes back from there as an answer, not an error, so each endpoint method judges the status
 * itself or through the decoding helpers. `run_json_request` is a second road over the same
 * `send`, with a deadline and `CmdError` results. Copies of a client share the session state
 * through pointers, while the HTTP client, the account pin and the stall limit belong to each
 * copy.
 */
#include "api/api_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "api/errors.hpp"
#include "http_proxy/url.hpp"
#include "race.hpp"
#include "state/clock.hpp"
#include "text.hpp"

namespace vlx::api {

// ---- HTTP clients ----

http::ClientConfig http_client_config(std::string_view user_agent) {
  http::ClientConfig config;
  config.user_agent = std::string(user_agent);
  config.connect_timeout = std::chrono::seconds(30);
  config.idle_timeout = std::chrono::seconds(90);
  config.tcp_keepalive = std::chrono::seconds(60);
  config.max_idle_connections = 64;
  return config;
}

namespace {
// Half the cores, at most 8: a thread per core's worth of bytes, leaving cores to the checksums, the rest of the
// client and (over loopback) the other end. Beyond about 8 a run's 12 parts or 16 files gain nothing more.
unsigned transfer_threads() {
  // `hardware_concurrency` may answer 0 when the count is unknown, so it is raised to 1 first.
  // Half of 1 is 0, which the clamp lifts back to 1; 6 cores give 3 threads and 32 give 8.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores / 2, 1u, 8u);
}
}  // namespace

http::ClientConfig upload_http_client_config() {
  auto config = http_client_config(kUploadUserAgent);
  config.threads = transfer_threads();
  return config;
}

http::ClientConfig download_http_client_config() {
  auto config = http_client_config(kUserAgent);
  config.threads = transfer_threads();
  return config;
}

namespace {
// Fills in the two settings that come from the caller and creates the client; `which` is used only
// in the error text, to tell which of the clients could not be built.
Result<std::shared_ptr<http::Client>> build_client(http::ClientConfig config, std::string_view which,
                                                  std::vector<std::string> connect_to, std::string ca_file) {
  config.connect_to = std::move(connect_to);
  config.ca_file = std::move(ca_file);
  auto client = http::Client::create(std::move(config));
  if (!client) return tl::unexpected(Error::msg(client.error()).context(fmt::format("build the {} HTTP client", which)));
  return *client;
}
}  // namespace

Result<std::shared_ptr<http::Client>> build_shared_http_client(std::vector<std::string> connect_to, std::string ca_file) {
  return build_client(http_client_config(kUserAgent), "shared", std::move(connect_to), std::move(ca_file));
}
Result<std::shared_ptr<http::Client>> build_upload_http_client(std::vector<std::string> connect_to, std::string ca_file) {
  return build_client(upload_http_client_config(), "upload", std::move(connect_to), std::move(ca_file));
}
Result<std::shared_ptr<http::Client>> build_download_http_client(std::vector<std::string> connect_to, std::string ca_file) {
  return build_client(download_http_client_config(), "download", std::move(connect_to), std::move(ca_file));
}

// ---- plug-in registry cache ----

std::chrono::steady_clock::time_point PluginCache::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

// Takes the mutex because `now` reads `clock_` while `fresh` or `store` holds it. `now` itself
// must not lock: the mutex is not recursive. An empty function brings the steady clock back.
void PluginCache::set_clock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

// The outer optional says whether the cache can answer, the inner one what the answer is: an outer
// value holding none means the registry was asked and nothing is published. Callers must not merge
// the two, or every unpublished plug-in would be fetched again on each call.
std::optional<std::optional<PluginLatestBody>> PluginCache::fresh(const std::string& dcc) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(dcc);
  if (it == entries_.end()) return std::nullopt;
  // The cast drops the fraction, so an entry 599.9 s old counts as 599 and is still served, while
  // one of 600 s is not. An expired entry stays in the map until `store` overwrites it.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now() - it->second.fetched_at).count();
  if (age > kFreshSecs) return std::nullopt;
  return it->second.release;
}

void PluginCache::store(const std::string& dcc, std::optional<PluginLatestBody> release) {
  std::lock_guard lock(mutex_);
  entries_[dcc] = Entry{now(), std::move(release)};
}

// ---- ApiClient ----

ApiClient::ApiClient(std::string base_url, std::shared_ptr<http::Client> http,
                     std::shared_ptr<auth::TokenStore> token_store, asio::thread_pool& blocking)
    : base_url_(std::move(base_url)),
      http_(std::move(http)),
      token_store_(std::move(token_store)),
      refresh_gate_(std::make_shared<RefreshGate>()),
      access_cache_(std::make_shared<TokenSlot>()),
      refresh_slot_(std::make_shared<TokenSlot>()),
      session_epoch_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      signed_out_(std::make_shared<std::atomic<bool>>(false)),
      remember_(std::make_shared<std::atomic<bool>>(true)),
      plugin_cache_(std::make_shared<PluginCache>()),
      server_clock_(std::make_shared<ServerClock>()),
      session_installed_(std::make_shared<std::atomic<bool>>(false)),
      blocking_(&blocking) {}

// Only the copy's HTTP client is replaced; token slots, refresh gate and epoch stay shared, so a
// sign-out or refresh seen by one client is seen by the other.
ApiClient ApiClient::with_http(std::shared_ptr<http::Client> http) const {
  ApiClient copy = *this;
  copy.http_ = std::move(http);
  return copy;
}

// Records the pin without comparing it with the present session; the comparison happens in
// `send_authorized`, for each authenticated attempt. A pin already on the copied client is
// replaced.
ApiClient ApiClient::for_account(std::string_view account_key) const {
  ApiClient copy = *this;
  copy.account_pin_ = std::string(account_key);
  return copy;
}

ApiClient ApiClient::with_stall_limit(std::chrono::seconds limit) const {
  ApiClient copy = *this;
  copy.stall_limit_ = limit;
  return copy;
}

// Makes one attempt and reports any HTTP status as success; errors are a body that cannot be
// serialised, a missing token, an account mismatch or a failed transfer. The request is taken by
// reference and only copied from, because `send` may need it whole for a second attempt, so the
// caller must keep it alive until this coroutine ends.
Task<ApiResult<SentResponse>> ApiClient::send_authorized(const ApiRequest& request,
                                                         std::optional<std::string> expected_key) const {
  const std::string_view method = api_method_name(request.method);
  http::Request out;
  out.url = base_url_ + request.path;
  out.stall_timeout = stall_limit_;
  out.fresh_connection = request.fresh_connection;
  if (request.method == ApiMethod::Get) {
    out.method = http::Method::Get;
    if (!request.query.empty()) out.url += "?" + http::form_urlencode(request.query);
  } else {
    out.method = request.method == ApiMethod::Post ? http::Method::Post : http::Method::Delete;
    if (request.body_text) {
      out.body = *request.body_text;
    } else {
      // `dump` throws on strings that are not valid UTF-8. Catching it here turns that into an
      // ordinary error before a token is looked up or anything is sent.
      try {
        out.body = request.body ? request.body->dump() : std::string("null");
      } catch (const std::exception& e) {
        co_return api_fail(Error::msg(e.what()).context("serialize request body"));
      }
    }
    out.headers.push_back({"Content-Type", "application/json"});
  }
  for (const auto& [name, value] : request.headers) out.headers.push_back({name, value});

  std::optional<std::string> key;
  if (request.authenticated) {
    // The token is resolved on every attempt, which is how the resend after a refresh picks up the
    // new one. The result has two layers: an error means the lookup failed, an empty value means
    // nobody is signed in.
    auto token = co_await resolve_bearer_token();
    if (!token) co_return api_fail(std::move(token.error()));
    if (!*token) {
      co_return api_fail(CmdError::from_literal("auth.no-token",
                                                "not signed in \u2014 no auth token available; please sign in again"));
    }
    // The key comes from the very token that goes into the header below, so a session change
    // during the awaits cannot slip between the check and the send. With a pin of "sub:7" and a
    // token for "sub:9", the request ends here with nothing sent.
    key = account_key_of_token(**token);
    if ((account_pin_ && *account_pin_ != *key) || (expected_key && *expected_key != *key)) {
      co_return api_fail(CmdError::from_literal(
          "auth.account-changed", "the signed-in account changed \u2014 not sent under the other account"));
    }
    // Sensitive: the HTTP layer never prints header values.
    out.headers.push_back({"Authorization", "Bearer " + **token});
  }

  auto answer = co_await http_->fetch(std::move(out));
  if (!answer) co_return api_fail(ApiError(std::move(answer.error())).context(fmt::format("{} {}", method, request.path)));
  if (answer->status >= 200 && answer->status <= 299) {
    const auto local = state::now_unix_secs();
    server_clock_->observe(answer->header("Date"), local);
  }
  co_return SentResponse{std::move(*answer), std::move(key)};
}

Task<ApiResult<ApiResponse>> ApiClient::send(ApiRequest request) const {
  // Read before the first attempt: if another call completes a refresh while this one is in
  // flight, the generation has moved past the snapshot and `refresh_session` can see it. Read
  // after the 401, the snapshot would hide that refresh.
  const std::uint64_t snapshot = refresh_gate_->generation.load();
  auto first = co_await send_authorized(request, std::nullopt);
  if (!first) co_return api_fail(std::move(first.error()));
  // Every status but 401 goes back as it is, a 500 included, and so does a 401 to an
  // unauthenticated request, since new tokens would not change it.
  if (!request.authenticated || first->response.status != 401) co_return std::move(first->response);

  auto refreshed = co_await run_refresh_task(snapshot);
  if (!refreshed) co_return api_fail(std::move(refreshed.error()));

  // A "tok:" key is derived from the token text and changes with every refresh, so only a "sub:" key binds the
  // resend to the first attempt's account.
  std::optional<std::string> expected;
  if (first->account_key && first->account_key->starts_with("sub:")) expected = first->account_key;
  // There is no loop: a second 401 is returned to the caller as a plain answer, so a token the
  // service keeps rejecting cannot cause endless refreshes.
  auto second = co_await send_authorized(request, std::move(expected));
  if (!second) co_return api_fail(std::move(second.error()));
  co_return std::move(second->response);
}

Task<ApiResult<void>> ApiClient::run_refresh_task(std::uint64_t generation_snapshot) const {
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, ApiResult<void>)>;
  auto ex = co_await asio::this_coro::executor;
  // The one-slot buffer lets the task leave its outcome even when nobody is receiving at that
  // moment; without it `try_send` would fail and the outcome be lost. Ownership is shared because
  // either side may finish first.
  auto done = std::make_shared<Done>(ex, 1);
  // The client is captured by value, not through `this`: the task can outlive both the waiting
  // coroutine and the object it was called on.
  auto task = [client = *this, generation_snapshot, done]() -> Task<void> {
    ApiResult<void> outcome;
    // The waiter wakes only through the send below, so an exception has to become an outcome here
    // instead of leaving the coroutine.
    try {
      outcome = co_await refresh_session(client, generation_snapshot);
    } catch (const std::exception& e) {
      outcome = api_fail(Error::fmt("refresh task failed: {}", e.what()));
    }
    done->try_send(boost::system::error_code{}, std::move(outcome));
  };
  // The lambda itself is handed over, not the awaitable it returns. The coroutine reads its
  // captures from the lambda object, and `co_spawn` keeps that object alive until the coroutine
  // ends.
  asio::co_spawn(ex, std::move(task), asio::detached);
  auto [ec, outcome] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return api_fail(Error::fmt("refresh task failed: {}", ec.message()));
  co_return std::move(outcome);
}

Task<ApiResult<ApiResponse>> ApiClient::get(std::string path, Pairs query, bool authenticated) const {
  ApiRequest request;
  request.method = ApiMethod::Get;
  request.authenticated = authenticated;
  request.path = std::move(path);
  request.query = std::move(query);
  co_return co_await send(std::move(request));
}

Task<ApiResult<ApiResponse>> ApiClient::post_json(std::string path, json body, bool authenticated) const {
  ApiRequest request;
  request.method = ApiMethod::Post;
  request.authenticated = authenticated;
  request.path = std::move(path);
  request.body = std::move(body);
  co_return co_await send(std::move(request));
}

Task<ApiResult<ApiResponse>> ApiClient::post_authenticated(std::string path, json body) const {
  co_return co_await post_json(std::move(path), std::move(body), true);
}

// ---- answers ----

namespace detail {

// The body is parsed before the status is looked at, so a 502 with an HTML page is reported as
// "non-JSON API response", while a 502 with a JSON body becomes the service error made from its
// message.
ApiResult<ipc::ParsedJson> parse_answer(const ApiResponse& response) {
  auto parsed = ipc::parse_strict(response.body);
  if (!parsed) return api_fail(Error::msg(std::move(parsed.error())).context("non-JSON API response"));
  if (response.status < 200 || response.status > 299) {
    return api_fail(api_error_from_code(response.status, error_message_of(parsed->value)));
  }
  return std::move(*parsed);
}

// Returns a reference into `body`, which must outlive the result. `pointer` gets the JSON pointer
// of the chosen part: {"data": {"a": 1}} yields the inner object and "/data", an array yields
// itself and an empty pointer. A "data" member that is null is still chosen.
const json& payload_of(const json& body, std::string& pointer) {
  if (body.is_object()) {
    if (auto it = body.find("data"); it != body.end()) {
      pointer = "/data";
      return *it;
    }
  }
  pointer.clear();
  return body;
}

}  // namespace detail

ApiResult<SinglePutSignResp> read_single_put_sign_resp(const ApiResponse& response) {
  return decode_data_answer<SinglePutSignResp>(response);
}

// A 2xx passes without its body being read, so an empty answer is enough, unlike with
// `decode_data_answer`, which needs JSON.
ApiResult<void> ensure_api_success(const ApiResponse& response) {
  if (response.status >= 200 && response.status <= 299) return {};
  return api_fail(api_error_from_code(response.status, error_message_of(json_or_null(response.body))));
}

namespace {

Task<CmdResult<json>> json_exchange(ApiClient client, ApiRequest request, NullData null_data) {
  // Copied before the request is moved into `send`, because the error at the end still names the
  // path.
  const std::string path = request.path;
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return tl::unexpected(cmd_error_from_request_error(sent.error()));
  const auto retry_after = retry_after_secs(sent->headers);
  const std::uint16_t status = sent->status;
  if (status < 200 || status > 299) {
    CmdError error = api_error_from_response(status, json_or_null(sent->body));
    // The wait hint is attached for 429 only; on other statuses a Retry-After header is ignored.
    if (status == 429) error.retry_after_secs = retry_after;
    co_return tl::unexpected(std::move(error));
  }
  json body = json_or_null(sent->body);
  if (body.is_object()) {
    // Unlike `payload_of`, this never falls back to the whole body. With `NullData::Refuse`, a 201
    // carrying {"data": null} falls through to the error "HTTP 201: ... answered without a data
    // envelope"; with `Pass` the same answer yields null.
    if (auto it = body.find("data"); it != body.end() && !(it->is_null() && null_data == NullData::Refuse)) {
      co_return std::move(*it);
    }
  }
  co_return tl::unexpected(
      CmdError::make("api.bad-response", fmt::format("HTTP {}: {} answered without a data envelope", status, path)));
}

}  // namespace

Task<CmdResult<json>> run_json_request(ApiClient client, ApiRequest request, NullData null_data) {
  // Overrides what the caller set: these calls always carry the session token and no headers of
  // their own.
  request.authenticated = true;
  request.headers.clear();
  // The deadline spans everything inside `json_exchange`: token lookup, first attempt, refresh and
  // resend together. An empty outcome means the time ran out, and is reported as unreachable.
  auto outcome =
      co_await within(kJsonRequestDeadline, json_exchange(std::move(client), std::move(request), null_data));
  if (outcome) co_return std::move(*outcome);
  co_return tl::unexpected(CmdError::from_literal("net.unreachable", kUnreachableMessage));
}

Task<CmdResult<json>> get_render_job_resource(ApiClient client, std::int64_t job_id, std::string suffix,
                                              NullData null_data) {
  // The id is checked before a request is built. `suffix` is appended unencoded and brings its own
  // slash: job 42 with "/logs" gives "/render/42/logs".
  auto valid = validate_job_id(job_id);
  if (!valid) co_return tl::unexpected(std::move(valid.error()));
  ApiRequest request;
  request.method = ApiMethod::Get;
  request.path = fmt::format("/render/{}{}", job_id, suffix);
  co_return co_await run_json_request(std::move(client), std::move(request), null_data);
}

// ---- upload endpoint calls ----

namespace {
constexpr std::size_t kCompletionPageKeys = 20000;
}  // namespace

Task<ApiResult<MpuCreateResp>> ApiClient::create_multipart_upload(std::string key, std::string content_type,
                                                                  std::uint64_t part_size, std::uint64_t file_size,
                                                                  std::optional<std::string> project_prefix,
                                                                  std::optional<std::string> existing_token) const {
  json body = {{"key", std::move(key)}, {"contentType", std::move(content_type)}, {"partSize", part_size},
               {"fileSize", file_size}};
  // An absent optional leaves its member out of the body altogether instead of sending null.
  if (project_prefix) body["projectPrefix"] = std::move(*project_prefix);
  if (existing_token) body["existingToken"] = std::move(*existing_token);
  auto answer = co_await post_authenticated("/uploads/mpu/create", std::move(body));
  if (!answer) co_return api_fail(std::move(answer.error()));
  co_return decode_data_answer<MpuCreateResp>(*answer);
}

Task<ApiResult<void>> ApiClient::abort_multipart_upload(std::string key, std::string upload_id) const {
  json body = {{"uploadId", std::move(upload_id)}, {"key", std::move(key)}};
  auto answer = co_await post_authenticated("/uploads/mpu/abort", std::move(body));
  if (!answer) co_return api_fail(std::move(answer.error()));
  co_return ensure_api_success(*answer);
}

Task<ApiResult<SignBatchResp>> ApiClient::sign_part_batch(std::string key, std::string upload_id,
                                                          std::vector<PartToSign> parts,
                                                          std::uint64_t part_size) const {
  using nlohmann::ordered_json;
  // Ordered objects keep the members as written: partNumber before crc32, and uploadId, key,
  // parts, partSize below. Plain `json` would sort them by name, which is why this call builds its
  // own request instead of going through `post_authenticated`.
  ordered_json list = ordered_json::array();
  for (auto& part : parts) {
    ordered_json one = ordered_json::object();
    one["partNumber"] = part.part_number;
    one["crc32"] = std::move(part.crc32);
    list.push_back(std::move(one));
  }
  ApiRequest request;
  request.method = ApiMethod::Post;
  request.path = "/uploads/mpu/sign-batch";
  request.body = ordered_json::object();
  (*request.body)["uploadId"] = std::move(upload_id);
  (*request.body)["key"] = std::move(key);
  (*request.body)["parts"] = std::move(list);
  (*request.body)["partSize"] = part_size;
  auto answer = co_await send(std::move(request));
  if (!answer) co_return api_fail(std::move(answer.error()));
  co_return decode_data_answer<SignBatchResp>(*answer);
}

Task<ApiResult<ListPartsResp>> ApiClient::list_multipart_parts(std::string key, std::string upload_id) const {
  Pairs query;
  query.emplace_back("uploadId", std::move(upload_id));
  query.emplace_back("key", std::move(key));
  auto answer = co_await get("/uploads/mpu/list-parts", std::move(query), true);
  if (!answer) co_return api_fail(std::move(answer.error()));
  // Must come before the decoding, which would turn a 404 into a parse error or a general service
  // error and lose the code that a resume looks for.
  if (answer->status == 404) co_return api_fail(CmdError::from_literal("aws.no-such-upload", "uploadId not found"));
  co_return decode_data_answer<ListPartsResp>(*answer);
}

Task<ApiResult<SinglePutSignResp>> ApiClient::sign_single_puts(std::string path, Pairs files,
                                                               std::optional<std::string> lease_token) const {
  // Created explicitly as an array, so that no files are sent as [] and not as null, and so that
  // each two-member list pushed below becomes an object.
  json list = json::array();
  for (auto& [key, crc32] : files) list.push_back({{"key", std::move(key)}, {"crc32", std::move(crc32)}});
  json body = {{"files", std::move(list)}};
  if (lease_token) body["existingToken"] = std::move(*lease_token);
  auto answer = co_await post_authenticated(std::move(path), std::move(body));
  if (!answer) co_return api_fail(std::move(answer.error()));
  co_return read_single_put_sign_resp(*answer);
}

Task<ApiResult<bool>> ApiClient::release_upload_lease(std::string project_prefix, std::string lease_token) const {
  json body = {{"projectPrefix", std::move(project_prefix)}, {"leaseToken", std::move(lease_token)}};
  auto answer = co_await post_json("/uploads/lease/release", std::move(body), true);
  if (!answer) co_return api_fail(std::move(answer.error()));
  const json parsed = json_or_null(answer->body);
  if (answer->status < 200 || answer->status > 299) {
    co_return api_fail(api_error_from_code(answer->status, error_message_of(parsed)));
  }
  if (parsed.is_object()) {
    auto data = parsed.find("data");
    if (data != parsed.end() && data->is_object()) {
      auto released = data->find("released");
      if (released != data->end() && released->is_boolean()) co_return released->get<bool>();
    }
  }
  // A 2xx without a boolean "released" counts as not released instead of failing, so false does
  // not tell a refusal from an answer of another shape.
  co_return false;
}

Task<ApiResult<void>> ApiClient::heartbeat_upload_lease(std::string project_prefix, std::string lease_token) const {
  json body = {{"projectPrefix", std::move(project_prefix)}, {"leaseToken", std::move(lease_token)}};
  auto answer = co_await post_json("/uploads/lease/heartbeat", std::move(body), true);
  if (!answer) co_return api_fail(std::move(answer.error()));
  co_return ensure_api_success(*answer);
}

// Sends the present keys page by page, collects one token per page and then commits the tokens in
// page order. The pages go out one after another, and the first failure returns before the commit
// is sent.
Task<ApiResult<CompleteCommitResp>> ApiClient::commit_upload_pages(std::optional<std::string> lease_token,
                                                                   std::string project_prefix,
                                                                   std::string session_id,
                                                                   std::vector<std::string> present_keys,
                                                                   std::vector<OmittedEntry> omitted) const {
  // Rounds up: 20,000 keys make 1 page, 20,001 make 2 and 45,000 make 3, the last with 5,000 keys.
  // An empty list still makes one page, since the omitted entries travel on page 0 and the commit
  // needs a token.
  const std::size_t pages = present_keys.empty() ? 1 : (present_keys.size() + kCompletionPageKeys - 1) / kCompletionPageKeys;
  json tokens = json::array();
  for (std::size_t page = 0; page < pages; ++page) {
    const std::size_t first = page * kCompletionPageKeys;
    const std::size_t last = std::min(present_keys.size(), first + kCompletionPageKeys);
    json keys = json::array();
    // Each key belongs to exactly one page, so it can be moved out; `present_keys` holds spent
    // strings afterwards and only its size may still be used.
    for (std::size_t i = first; i < last; ++i) keys.push_back(std::move(present_keys[i]));
    json omitted_here = json::array();
    if (page == 0) {
      for (const auto& entry : omitted) omitted_here.push_back(entry);
    }
    // The prefix and session id are copied for every page and moved only into the commit, after
    // the loop has finished with them.
    json body = {{"projectPrefix", project_prefix},
                 {"sessionId", session_id},
                 {"pageIndex", static_cast<std::uint32_t>(page)},
                 {"presentKeys", std::move(keys)},
                 {"omitted", std::move(omitted_here)}};
    auto answer = co_await post_authenticated("/uploads/complete/page", std::move(body));
    if (!answer) co_return api_fail(std::move(answer.error()));
    auto page_answer = decode_data_answer<ManifestPageResp>(*answer);
    if (!page_answer) co_return api_fail(std::move(page_answer.error()));
    tokens.push_back(std::move(page_answer->page_token));
  }
  json commit = {{"projectPrefix", std::move(project_prefix)},
                 {"sessionId", std::move(session_id)},
                 {"pageTokens", std::move(tokens)}};
  // The lease token goes with the commit only; the page requests do not carry it.
  if (lease_token) commit["leaseToken"] = std::move(*lease_token);
  auto answer = co_await post_authenticated("/uploads/complete/commit", std::move(commit));
  if (!answer) co_return api_fail(std::move(answer.error()));
  co_return decode_data_answer<CompleteCommitResp>(*answer);
}

// ---- profile, credits and registry ----

Task<ApiResult<Profile>> ApiClient::fetch_profile() const {
  auto answer = co_await get("/auth/profile", {}, true);
  if (!answer) co_return api_fail(std::move(answer.error()));
  co_return decode_data_answer<Profile>(*answer);
}

Task<ApiResult<double>> ApiClient::fetch_credits() const {
  auto answer = co_await get("/user/credits", {}, true);
  if (!answer) co_return api_fail(std::move(answer.error()));
  auto parsed = ipc::parse_strict(answer->body);
  if (!parsed) co_return api_fail(Error::msg(std::move(parsed.error())).context("credits: non-JSON response"));
  const json& body = parsed->value;
  if (answer->status < 200 || answer->status > 299) {
    co_return api_fail(api_error_from_code(answer->status, error_message_of(body)));
  }
  std::string pointer;
  const json& payload = detail::payload_of(body, pointer);
  if (payload.is_object()) {
    auto credits = payload.find("credits");
    if (credits != payload.end() && credits->is_number()) co_return credits->get<double>();
  }
  // A missing or non-numeric "credits" reads as zero, not as an error, so zero alone does not
  // prove an empty balance.
  co_return 0.0;
}

Task<ApiResult<json>> ApiClient::fetch_common_software(std::string dcc) const {
  auto answer = co_await get("/common/software/" + http::encode_path_segment(dcc), {}, false);
  if (!answer) co_return api_fail(std::move(answer.error()));
  // The status is checked before parsing, so an error page that is not JSON is still reported by
  // its status. On success the whole document is returned, with any "data" envelope left in place.
  if (answer->status < 200 || answer->status > 299) {
    co_return api_fail(Error::fmt("common/software/{}: HTTP {}", dcc, http::status_text(answer->status)));
  }
  auto parsed = ipc::parse_strict(answer->body);
  if (!parsed) {
    co_return api_fail(Error::msg(std::move(parsed.error())).context(fmt::format("common/software/{}: non-JSON response", dcc)));
  }
  co_return std::move(parsed->value);
}

namespace {

std::string trimmed_copy(std::string_view text) { return std::string(trim_ascii(text)); }

// Changes the letters A to Z only and ignores the locale; all other bytes stay. It brings a
// checksum to one spelling, "AB12" to "ab12".
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

Task<ApiResult<std::optional<PluginLatestBody>>> ApiClient::fetch_plugin_latest(std::string dcc) const {
  auto release = co_await fetch_plugin_release(std::move(dcc));
  // The filter runs on the result, not on the cache, so `fetch_plugin_release` still sees a
  // release without a checksum after this call.
  if (release && *release && (*release)->sha256.value_or("").empty()) co_return std::nullopt;
  co_return release;
}

Task<ApiResult<std::optional<PluginLatestBody>>> ApiClient::fetch_plugin_release(std::string dcc) const {
  // A cached "nothing published" is returned here too. No lock is held between this lookup and the
  // store below, so two calls at once may both ask the registry, and the later store wins.
  if (auto cached = plugin_cache_->fresh(dcc)) co_return std::move(*cached);
  // The DCC name is one path segment: a name holding "/", "?" or dots must not reach another endpoint.
  auto answer = co_await get("/plugin/latest-version/" + http::encode_path_segment(dcc), {}, false);
  if (!answer) co_return api_fail(std::move(answer.error()));
  // This and the other failures return before the store, so only a decoded answer is cached and
  // the next call asks again.
  if (answer->status < 200 || answer->status > 299) {
    co_return api_fail(CmdError::make(
        "dcc.download-failed",
        fmt::format("plugin registry returned HTTP {} for {}", http::status_text(answer->status), dcc)));
  }
  auto body = decode_document<PluginLatestBody>(answer->body);
  if (!body) {
    co_return api_fail(Error::msg(std::move(body.error())).context(fmt::format("decode plugin registry body for {}", dcc)));
  }
  PluginLatestBody cleaned;
  cleaned.latest_version = trimmed_copy(body->latest_version);
  // Trimming makes a blank value equal to a missing one, and `value_or` leaves the field set even
  // when empty, which the dereference of `cleaned.url` below relies on.
  cleaned.url = trimmed_copy(body->url.value_or(""));
  cleaned.sha256 = lower_ascii(trimmed_copy(body->sha256.value_or("")));
  std::optional<PluginLatestBody> release;
  // Without a version or a URL nothing is published; a missing checksum is the caller's to refuse.
  if (!cleaned.latest_version.empty() && !cleaned.url->empty()) release = std::move(cleaned);
  plugin_cache_->store(dcc, release);
  co_return release;
}

}  // namespace vlx::api
