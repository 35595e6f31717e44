/*
 * Builds the shared context in one coroutine that can fail as a whole only until the stores are
 * open; from there on each problem costs one feature. An HTTP client or store error ends `create`
 * with that error, while an unreadable token leaves the recorder's owner unset and an unavailable
 * history gives a disabled recorder. The steps depend on each other: the environment is set before
 * the home folder is looked up, and the settings store before the lease book and the recorder that
 * use it. `next_job_id` then draws on the counter that `create` seeded.
 */
#include "context/app_context.hpp"

#include "auth/claims.hpp"
#include "auth/keychain_token_store.hpp"
#include "platform/home.hpp"
#include "state/job_seq.hpp"
#include "transport/lease_book.hpp"

namespace vlx {

// Strips every trailing slash, so "base//" becomes "base", and a text of slashes alone becomes
// empty.
std::string trim_base_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// A destructor body runs before the members are destroyed, so the context still holds the stores
// the recorder was given while it drains.
AppContext::~AppContext() { recorder.close_and_wait(std::chrono::seconds(5)); }

std::string AppContext::next_job_id() { return state::next_job_id(next_job_seq); }

Task<Result<std::shared_ptr<AppContext>>> AppContext::create(asio::thread_pool& blocking, std::string api_base,
                                                             std::filesystem::path db_path, ContextOptions options) {
  std::shared_ptr<auth::TokenStore> token_store = options.token_store;
  if (!token_store) token_store = std::make_shared<auth::KeychainTokenStore>();

  auto shared_http = api::build_shared_http_client(options.connect_to, options.ca_file);
  if (!shared_http) co_return tl::unexpected(std::move(shared_http.error()));
  // Only the clients get the trimmed URL. Trimming reads `api_base` through a view, so the text is
  // still whole when the context takes it further down, slashes included.
  api::ApiClient api = api::ApiClient(trim_base_url(api_base), std::move(*shared_http), token_store, blocking)
                           .with_stall_limit(options.service_stall_limit);
  auto upload_http = api::build_upload_http_client(options.connect_to, options.ca_file);
  if (!upload_http) co_return tl::unexpected(std::move(upload_http.error()));
  // Derived from the configured client, so it must come before the constructor call below moves
  // `api` away.
  api::ApiClient upload_api = api.with_http(std::move(*upload_http));
  auto download_http = api::build_download_http_client(options.connect_to, options.ca_file);
  if (!download_http) co_return tl::unexpected(std::move(download_http.error()));

  auto stores = co_await state::open_stores(db_path, std::move(options.support_verdict));
  if (!stores) co_return tl::unexpected(std::move(stores.error()));

  // The constructor is private, so `std::make_shared` could not call it.
  std::shared_ptr<AppContext> ctx(new AppContext(std::move(api), std::move(upload_api), token_store));
  ctx->download_http = std::move(*download_http);
  ctx->api_base = std::move(api_base);
  ctx->storage_endpoint = options.storage_endpoint;
  ctx->connect_to = options.connect_to;
  ctx->ca_file = options.ca_file;
  ctx->env = options.env ? std::move(options.env) : platform::process_env();
  ctx->dcc_layout = options.dcc_layout;
  if (!ctx->dcc_layout) {
    auto home = platform::home_folder(ctx->env);
    ctx->dcc_layout = std::make_shared<const platform::DccLayout>(platform::DccLayout::linux(
        "/", home ? std::optional<std::filesystem::path>(*home) : std::nullopt));
  }
  ctx->processes = options.processes ? std::move(options.processes) : platform::proc_process_list();
  ctx->resume = std::move(stores->resume);
  ctx->downloads = std::move(stores->downloads);
  // Replaces the default of 1 with the number the stores worked out, before anyone can ask for a
  // job id.
  ctx->next_job_seq.store(stores->next_job_seq);
  ctx->render_jobs = std::move(stores->render_jobs);
  ctx->dcc = std::move(stores->dcc);
  ctx->realtime = std::move(stores->realtime);
  ctx->settings = std::move(stores->settings);
  // Project leases outlive the process, so that a restart after a kill is not locked out by its own lease.
  ctx->shared_leases->keep_leases_in(std::make_shared<transport::LeaseBook>(ctx->settings));
  ctx->bell = std::move(stores->bell);
  ctx->notify_log = std::move(stores->notify_log);

  // A remembered sign-in's access token; any failure counts as none (the store logs its own outcome).
  auto load = [token_store] { return token_store->load_access(); };
  auto stored = co_await ctx->api.keychain(std::move(load));
  std::optional<std::string> stored_access;
  // Two layers are checked: the read may have failed, or it may have succeeded and found no token.
  if (stored && *stored) stored_access = std::move(**stored);

  // The history's single writer; without its table the launch runs without history.
  auto history = co_await state::open_history(db_path, *ctx->settings);
  if (history) {
    auto ex = co_await asio::this_coro::executor;
    ctx->recorder = transfers::TransfersRecorder::spawn(ex, std::move(history), ctx->settings->ui_v2_cached_on(),
                                                        ctx->settings, ctx->downloads);
  } else {
    ctx->recorder = transfers::TransfersRecorder::disabled(ctx->settings);
  }

  // Prime the recorder's owner from the stored last-screen owner when the remembered token belongs to it, so the
  // history knows its owner before any service call.
  if (stored_access && ctx->recorder.enabled()) {
    auto claims = auth::decode_jwt_claims(*stored_access);
    std::optional<std::string> subject = claims ? claims->sub : std::nullopt;
    auto owner = co_await ctx->settings->get(std::string(state::setting_key::last_screen_owner));
    // A token without a readable subject does not contradict the stored owner. With owner "42", a
    // subject of "42" or none primes the recorder, and "7" leaves it unset.
    if (owner && *owner && !(*owner)->empty() && (!subject || *subject == **owner)) {
      transfers::set_signed_in_owner(ctx->recorder, **owner, false);
    }
  }
  co_return ctx;
}

}  // namespace vlx
