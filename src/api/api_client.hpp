// `ApiClient`: the one road from the back end to the service's REST API.
//
// A small value whose fields are all shared handles: copies are cheap and every copy sees the same session. It
// builds URLs from the base URL, attaches the signed-in account's bearer token, refuses to send under another
// account than the one a copy is pinned to, refreshes the tokens once and sends again on 401, and feeds the Date
// header of successful answers to the server clock. The session itself (token caches, account key, refresh, wipe)
// lives beside it in session.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "api/async_gate.hpp"
#include "api/records.hpp"
#include "api/server_clock.hpp"
#include "auth/token_store.hpp"
#include "error.hpp"
#include "http_proxy/http_client.hpp"
#include "runtime.hpp"

namespace vlx::api {

using nlohmann::json;

inline constexpr std::string_view kUserAgent = "vlx-desktop/0.1.50";
inline constexpr std::string_view kUploadUserAgent = "vlx-desktop-upload/0.1.50";
// A service call whose answer moves no byte for this long has no answer: a stalled sign-in or profile must end
// as unreachable instead of keeping its command waiting for as long as the connection lives.
inline constexpr std::chrono::seconds kServiceStallLimit{30};

// The settings every HTTP client of the context shares; the user agent and the transfer threads differ.
[[nodiscard]] http::ClientConfig http_client_config(std::string_view user_agent);
// The upload client's: those settings with the upload user agent and several transfer threads, since a run sends
// the bodies of many parts at once and one thread would cap them all at what one core can push.
[[nodiscard]] http::ClientConfig upload_http_client_config();
// The download client's: the shared settings and user agent with the upload client's transfer threads, since a run
// receives many bodies at once and one thread would cap them all at what one core can copy out of the sockets.
[[nodiscard]] http::ClientConfig download_http_client_config();
// `connect_to` is the test builds' endpoint redirection; release builds pass none.
[[nodiscard]] Result<std::shared_ptr<http::Client>> build_shared_http_client(std::vector<std::string> connect_to = {},
                                                                            std::string ca_file = {});
[[nodiscard]] Result<std::shared_ptr<http::Client>> build_upload_http_client(std::vector<std::string> connect_to = {},
                                                                            std::string ca_file = {});
[[nodiscard]] Result<std::shared_ptr<http::Client>> build_download_http_client(std::vector<std::string> connect_to = {},
                                                                            std::string ca_file = {});

enum class ApiMethod : std::uint8_t { Get, Post, Delete };

[[nodiscard]] constexpr std::string_view api_method_name(ApiMethod method) {
  switch (method) {
    case ApiMethod::Get: return "GET";
    case ApiMethod::Post: return "POST";
    case ApiMethod::Delete: return "DELETE";
  }
  return "GET";
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One service request. The path begins with "/" and is appended to the base URL unchanged (path parameters are
// encoded by the caller); the query goes out with GET only, the body with POST and DELETE only (null when absent).
// The body keeps its members in the order they were written, so a request whose order is fixed goes out that way;
// a plain `json` body converts to it with its members in name order.
struct ApiRequest {
  ApiMethod method = ApiMethod::Get;
  bool authenticated = true;
  std::string path;
  Pairs query{};
  Pairs headers{};
  std::optional<nlohmann::ordered_json> body{};
  // JSON text sent byte for byte in place of `body` (a frozen body must not be serialised again).
  std::optional<std::string> body_text{};
  // On a connection of its own, so that it reaches the service at most once (http::Request::fresh_connection).
  bool fresh_connection = false;
};

using ApiResponse = http::Response;

// One attempt's answer and the account key it was sent under (none for unauthenticated requests).
struct SentResponse {
  ApiResponse response;
  std::optional<std::string> account_key;
};

// A token in memory behind a reader-writer lock; held only for short sections that never await.
struct TokenSlot {
  mutable std::shared_mutex mutex;
  std::optional<std::string> token;
};

// The single-flight refresh: one refresh at a time, and a generation that moves after every successful one.
struct RefreshGate {
  std::shared_ptr<AsyncGate> gate = std::make_shared<AsyncGate>();
  std::atomic<std::uint64_t> generation{0};
};

// Answers of the plug-in registry per DCC name, kept ten minutes.
class PluginCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // An entry at most this many whole seconds old is served.
  static constexpr std::int64_t kFreshSecs = 599;

  struct Entry {
    std::chrono::steady_clock::time_point fetched_at;
    std::optional<PluginLatestBody> release;
  };

  [[nodiscard]] std::optional<std::optional<PluginLatestBody>> fresh(const std::string& dcc) const;
  void store(const std::string& dcc, std::optional<PluginLatestBody> release);
  // Tests drive the monotonic clock.
  void set_clock(Clock clock);

 private:
  [[nodiscard]] std::chrono::steady_clock::time_point now() const;

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  Clock clock_;
};

class ApiClient {
 public:
  ApiClient(std::string base_url, std::shared_ptr<http::Client> http, std::shared_ptr<auth::TokenStore> token_store,
            asio::thread_pool& blocking);

  // A copy that shares every piece of session state but sends through another HTTP client (the upload client).
  [[nodiscard]] ApiClient with_http(std::shared_ptr<http::Client> http) const;
  // A copy bound to one account: it refuses to send under any other.
  [[nodiscard]] ApiClient for_account(std::string_view account_key) const;
  // A copy whose requests give up after `limit` without progress (`kServiceStallLimit` otherwise).
  [[nodiscard]] ApiClient with_stall_limit(std::chrono::seconds limit) const;

  // ---- requests ----

  // One request with the 401 rule: on 401 of an authenticated request, one shared refresh and exactly one resend.
  [[nodiscard]] Task<ApiResult<ApiResponse>> send(ApiRequest request) const;
  // One attempt; `expected_key`, when given, must be the account key of the token used.
  [[nodiscard]] Task<ApiResult<SentResponse>> send_authorized(const ApiRequest& request,
                                                              std::optional<std::string> expected_key) const;
  [[nodiscard]] Task<ApiResult<ApiResponse>> get(std::string path, Pairs query, bool authenticated) const;
  [[nodiscard]] Task<ApiResult<ApiResponse>> post_json(std::string path, json body, bool authenticated) const;

  // ---- the session (access tokens, account key, refresh) ----

  // The access token to send: the cache, else (unless signed out) the token store, which then primes the cache.
  [[nodiscard]] Task<ApiResult<std::optional<std::string>>> resolve_bearer_token() const;
  // The account key of the token in use; none when there is none or it cannot be read.
  [[nodiscard]] Task<std::optional<std::string>> current_account_key() const;
  // The account key of the cached token only (never touches the token store).
  [[nodiscard]] std::optional<std::string> cached_account_key() const;
  // The access token held in memory, never the token store's: for a request that sends its own Authorization
  // header and must not wait for the keychain (the plug-in state snapshot).
  [[nodiscard]] std::optional<std::string> cached_access_token() const;
  [[nodiscard]] bool has_cached_session() const;
  // The signed-in user id of the cached token's account, without touching the token store.
  [[nodiscard]] std::optional<std::int64_t> cached_user_id() const;
  // A successful sign-in's pair: caches primed, epoch moved, mark cleared.
  void install_session(std::string access, std::optional<std::string> refresh) const;
  // A refreshed pair, unless the session changed since `epoch`; whether it was installed.
  bool install_refreshed_pair(std::string access, std::optional<std::string> refresh, std::uint64_t epoch) const;
  // The local wipe: memory and both stored tokens; an error only when the keychain task could not complete.
  [[nodiscard]] Task<Status> wipe_session() const;
  // The wipe after waiting at most 15 s for a refresh in flight.
  [[nodiscard]] Task<Status> sign_out_wipe() const;
  // Empties the access cache only, so that the next request finds no cached token.
  void forget_access_token() const;

  // ---- upload endpoint calls ----

  [[nodiscard]] Task<ApiResult<MpuCreateResp>> create_multipart_upload(std::string key, std::string content_type,
                                                                       std::uint64_t part_size,
                                                                       std::uint64_t file_size,
                                                                       std::optional<std::string> project_prefix,
                                                                       std::optional<std::string> existing_token) const;
  [[nodiscard]] Task<ApiResult<void>> abort_multipart_upload(std::string key, std::string upload_id) const;
  // Presigned PUT URLs for parts of one multipart upload; the parts are listed in the caller's order.
  [[nodiscard]] Task<ApiResult<SignBatchResp>> sign_part_batch(std::string key, std::string upload_id,
                                                               std::vector<PartToSign> parts,
                                                               std::uint64_t part_size) const;
  // The parts that storage already holds for a multipart upload. An upload the service no longer knows (completed,
  // aborted or expired) is "aws.no-such-upload", whatever the body says, so a resume can tell it from a failure.
  [[nodiscard]] Task<ApiResult<ListPartsResp>> list_multipart_parts(std::string key, std::string upload_id) const;
  // (key, crc32) per file; `path` is "/uploads/sign-batch" or "/render/plugin/sign-sidecars". The project lease
  // token, when the caller holds one, goes along as "existingToken": the service refuses to sign into a project
  // whose lease another token holds.
  [[nodiscard]] Task<ApiResult<SinglePutSignResp>> sign_single_puts(std::string path, Pairs files,
                                                                    std::optional<std::string> lease_token) const;
  [[nodiscard]] Task<ApiResult<bool>> release_upload_lease(std::string project_prefix, std::string lease_token) const;
  // Keeps the project lease alive for the service's TTL; "uploads.project-locked" when another token holds it.
  [[nodiscard]] Task<ApiResult<void>> heartbeat_upload_lease(std::string project_prefix,
                                                             std::string lease_token) const;
  [[nodiscard]] Task<ApiResult<CompleteCommitResp>> commit_upload_pages(std::optional<std::string> lease_token,
                                                                        std::string project_prefix,
                                                                        std::string session_id,
                                                                        std::vector<std::string> present_keys,
                                                                        std::vector<OmittedEntry> omitted) const;

  // ---- profile, credits and registry ----

  [[nodiscard]] Task<ApiResult<Profile>> fetch_profile() const;
  [[nodiscard]] Task<ApiResult<double>> fetch_credits() const;
  [[nodiscard]] Task<ApiResult<json>> fetch_common_software(std::string dcc) const;
  // The published release of the DCC's plug-in, or none when nothing complete is published.
  [[nodiscard]] Task<ApiResult<std::optional<PluginLatestBody>>> fetch_plugin_latest(std::string dcc) const;
  // The same answer before the checksum is asked for: a release with a version and a URL but no checksum comes out
  // with an empty `sha256`, so that an install can refuse it as such instead of as nothing published.
  [[nodiscard]] Task<ApiResult<std::optional<PluginLatestBody>>> fetch_plugin_release(std::string dcc) const;

  // ---- shared handles ----

  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] const std::shared_ptr<http::Client>& http() const { return http_; }
  [[nodiscard]] const std::shared_ptr<auth::TokenStore>& token_store() const { return token_store_; }
  [[nodiscard]] const std::shared_ptr<RefreshGate>& refresh_gate() const { return refresh_gate_; }
  [[nodiscard]] const std::shared_ptr<ServerClock>& server_clock() const { return server_clock_; }
  [[nodiscard]] const std::shared_ptr<PluginCache>& plugin_cache() const { return plugin_cache_; }
  [[nodiscard]] std::uint64_t session_epoch() const { return session_epoch_->load(); }
  [[nodiscard]] bool signed_out() const { return signed_out_->load(); }
  [[nodiscard]] bool remember() const { return remember_->load(); }
  // Stores the sign-in's choice and answers the previous one.
  bool exchange_remember(bool remember) const { return remember_->exchange(remember); }
  [[nodiscard]] const std::optional<std::string>& account_pin() const { return account_pin_; }
  [[nodiscard]] asio::thread_pool& blocking_pool() const { return *blocking_; }

  // Runs a token store operation on the blocking pool; a task that cannot complete is
  // "keychain blocking task panicked".
  template <typename Fn>
  [[nodiscard]] Task<std::invoke_result_t<Fn>> keychain(Fn fn) const;

 private:
  friend Task<ApiResult<void>> refresh_session(ApiClient client, std::uint64_t generation_snapshot);

  // Starts `refresh_session` as a task of its own and waits for its outcome; the refresh goes on when the waiter
  // gives up, so a rotated pair is never lost half-way.
  [[nodiscard]] Task<ApiResult<void>> run_refresh_task(std::uint64_t generation_snapshot) const;
  [[nodiscard]] Task<ApiResult<ApiResponse>> post_authenticated(std::string path, json body) const;

  std::string base_url_;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<auth::TokenStore> token_store_;
  std::shared_ptr<RefreshGate> refresh_gate_;
  std::shared_ptr<TokenSlot> access_cache_;
  std::shared_ptr<TokenSlot> refresh_slot_;
  std::shared_ptr<std::atomic<std::uint64_t>> session_epoch_;
  std::shared_ptr<std::atomic<bool>> signed_out_;
  std::shared_ptr<std::atomic<bool>> remember_;
  std::shared_ptr<PluginCache> plugin_cache_;
  std::shared_ptr<ServerClock> server_clock_;
  std::optional<std::string> account_pin_;
  std::chrono::seconds stall_limit_ = kServiceStallLimit;
  // Set once a sign-in installed the session in memory: from then on the refresh slot is the only source of the
  // refresh token, so a stored token of an earlier sign-in can never be paired with the new access token.
  std::shared_ptr<std::atomic<bool>> session_installed_;
  asio::thread_pool* blocking_;
};

// The refresh of the 401 rule, under the refresh gate.
[[nodiscard]] Task<ApiResult<void>> refresh_session(ApiClient client, std::uint64_t generation_snapshot);

// ---- account keys ----

// "sub:" and the token's sub claim, or "tok:" and the lower-case hex SHA-256 of the token when it has none.
[[nodiscard]] std::string account_key_of_token(std::string_view token);
// The user id of a "sub:" key; none for any other key.
[[nodiscard]] std::optional<std::int64_t> user_id_of_account_key(std::string_view key);
// Whether a key may belong to a user id ("tok:" keys carry no id and match anything).
[[nodiscard]] bool account_key_matches(std::string_view key, std::optional<std::int64_t> user_id);
// The first string under one of `names`, looked up in "data" first and then at the top level, name by name.
[[nodiscard]] std::optional<std::string> extract_token(const json& body, std::initializer_list<std::string_view> names);
// True when the token store holds no access token and the access cache is empty.
[[nodiscard]] Task<CmdResult<bool>> session_absent(const ApiClient& client);

// ---- answers ----

// The record in the answer's "data" member (or the whole body): "non-JSON API response", the service error of a
// non-2xx status, or "API response shape mismatch".
template <typename T>
[[nodiscard]] ApiResult<T> decode_data_answer(const ApiResponse& response);
// The answer of a single-PUT signing request, read as `decode_data_answer` reads it.
[[nodiscard]] ApiResult<SinglePutSignResp> read_single_put_sign_resp(const ApiResponse& response);
// 2xx passes; anything else is the service error made of the status and the body's message.
[[nodiscard]] ApiResult<void> ensure_api_success(const ApiResponse& response);

// What the envelope runner makes of a 2xx answer whose "data" member is null: a null answer, or no envelope
// ("api.bad-response" naming the status that came with it, a 201 as much as a 200).
enum class NullData : std::uint8_t { Pass, Refuse };

// The envelope runner of the render views, job board and assistant calls: always authenticated, 30 s for the
// whole exchange, the "data" member of the answer or a `CmdError`.
[[nodiscard]] Task<CmdResult<json>> run_json_request(ApiClient client, ApiRequest request,
                                                     NullData null_data = NullData::Pass);
[[nodiscard]] Task<CmdResult<json>> get_render_job_resource(ApiClient client, std::int64_t job_id, std::string suffix,
                                                            NullData null_data = NullData::Pass);

inline constexpr std::chrono::seconds kJsonRequestDeadline{30};

// ---- templates ----

template <typename Fn>
Task<std::invoke_result_t<Fn>> ApiClient::keychain(Fn fn) const {
  using R = std::invoke_result_t<Fn>;
  std::optional<R> out;
  try {
    out.emplace(co_await spawn_blocking(*blocking_, std::move(fn)));
  } catch (...) {
    out.emplace(tl::unexpected(Error::msg("keychain blocking task panicked")));
  }
  co_return std::move(*out);
}

namespace detail {
[[nodiscard]] ApiResult<ipc::ParsedJson> parse_answer(const ApiResponse& response);
[[nodiscard]] const json& payload_of(const json& body, std::string& pointer);
}  // namespace detail

template <typename T>
ApiResult<T> decode_data_answer(const ApiResponse& response) {
  auto parsed = detail::parse_answer(response);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  std::string pointer;
  const json& payload = detail::payload_of(parsed->value, pointer);
  auto record = decode<T>(JsonIn{payload, pointer, parsed->duplicates});
  if (!record) return api_fail(Error::msg(std::move(record.error())).context("API response shape mismatch"));
  return std::move(*record);
}

}  // namespace vlx::api
