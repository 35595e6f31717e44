// The in-memory session of `ApiClient`: where the tokens live while the process runs, the account key, the single
// shared refresh and the local wipe.
#include <charconv>
#include <limits>

#include <openssl/evp.h>

#include "api/api_client.hpp"
#include "api/errors.hpp"
#include "auth/claims.hpp"
#include "log.hpp"

namespace vlx::api {

// ---- account keys ----

namespace {

// Two lowercase digits per byte, high half first, so the 32-byte digest gives 64 characters.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace

// The "sub" claim gives a key that stays the same across tokens of one account. Without it the key
// is a hash of the token, so it changes with each new token but does not reveal the token itself.
std::string account_key_of_token(std::string_view token) {
  auto claims = auth::decode_jwt_claims(token);
  if (claims && claims->sub) return "sub:" + *claims->sub;
  return "tok:" + sha256_hex(token);
}

// Reads "sub:42" as 42 and "sub:-7" as -7; a "tok:" key, a bare "sub:" and text that is not a
// whole number give none.
std::optional<std::int64_t> user_id_of_account_key(std::string_view key) {
  if (!key.starts_with("sub:") || key.size() <= 4) return std::nullopt;
  std::string_view rest = key.substr(4);
  bool negative = false;
  // from_chars takes no leading plus, so the sign is removed here and only a minus is put back.
  if (rest.front() == '+' || rest.front() == '-') {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign so that the most negative id fits.
  const std::string digits = (negative ? "-" : "") + std::string(rest);
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // A digit string too large for 64 bits ends here with none instead of a cut-off id.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

// A key without "sub:" names no user and so cannot contradict one: it matches every id, even a
// missing one. A "sub:" key needs an id and is compared as text, so "sub:007" does not match 7.
bool account_key_matches(std::string_view key, std::optional<std::int64_t> user_id) {
  if (key.size() < 4 || !key.starts_with("sub:")) return true;
  if (!user_id) return false;
  return key == "sub:" + std::to_string(*user_id);
}

// The order of names outranks the place: each name is looked up inside "data" first and then at
// the top level before the next name is tried. A top-level "token" therefore wins over an
// "access_token" inside "data". Values that are not strings are passed over.
std::optional<std::string> extract_token(const json& body, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    const std::string n(name);
    if (body.is_object()) {
      if (auto data = body.find("data"); data != body.end()) {
        if (data->is_object()) {
          if (auto it = data->find(n); it != data->end() && it->is_string()) return it->get<std::string>();
        }
      }
      if (auto it = body.find(n); it != body.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return std::nullopt;
}

// ---- bearer token ----

Task<ApiResult<std::optional<std::string>>> ApiClient::resolve_bearer_token() const {
  {
    // The lock ends with this block because it must not be held across the keychain wait below,
    // where the coroutine may resume on another thread.
    std::shared_lock lock(access_cache_->mutex);
    if (access_cache_->token) {
      VLX_DEBUG_F(log::fields("source", "cache"), "bearer: token resolved");
      co_return access_cache_->token;
    }
  }
  // Taken before signed_out_ is read. wipe_session sets that flag before it moves the epoch, so a
  // wipe shows up either as the flag here or as a changed epoch after the keychain read.
  const std::uint64_t snapshot = session_epoch_->load();
  if (signed_out_->load()) {
    VLX_DEBUG_F(log::fields("source", "none"), "bearer: signed out \u2014 keychain fallback closed");
    co_return std::nullopt;
  }
  auto store = token_store_;
  auto load = [store] { return store->load_access(); };
  auto stored = co_await keychain(std::move(load));
  if (!stored) co_return api_fail(std::move(stored.error()));
  if (!*stored) {
    VLX_DEBUG_F(log::fields("source", "none"), "bearer: NO token in cache or keychain");
    co_return std::nullopt;
  }
  // Installs and wipes move the epoch under this same lock, so no session change can slip between
  // the comparison and the cache write.
  std::unique_lock lock(access_cache_->mutex);
  if (session_epoch_->load() != snapshot) {
    VLX_DEBUG_F(log::fields("source", "store"), "bearer: signed out during the keychain read \u2014 token dropped");
    co_return std::nullopt;
  }
  // Another caller or a refresh may have filled the cache during the keychain read; its token is
  // kept, since the stored one may be older.
  if (access_cache_->token) co_return access_cache_->token;
  access_cache_->token = **stored;
  VLX_DEBUG_F(log::fields("source", "store", "bytes", (*stored)->size()), "bearer: token resolved (cache re-primed)");
  co_return std::move(*stored);
}

// May read the keychain, unlike cached_account_key; a failed read and a missing token both give
// none.
Task<std::optional<std::string>> ApiClient::current_account_key() const {
  auto token = co_await resolve_bearer_token();
  if (!token || !*token) co_return std::nullopt;
  co_return account_key_of_token(**token);
}

std::optional<std::string> ApiClient::cached_account_key() const {
  std::shared_lock lock(access_cache_->mutex);
  if (!access_cache_->token) return std::nullopt;
  return account_key_of_token(*access_cache_->token);
}

std::optional<std::string> ApiClient::cached_access_token() const {
  std::shared_lock lock(access_cache_->mutex);
  return access_cache_->token;
}

bool ApiClient::has_cached_session() const {
  std::shared_lock lock(access_cache_->mutex);
  return access_cache_->token.has_value();
}

std::optional<std::int64_t> ApiClient::cached_user_id() const {
  auto key = cached_account_key();
  if (!key) return std::nullopt;
  return user_id_of_account_key(*key);
}

// An unreadable store is reported as an error, not as an absent session.
Task<CmdResult<bool>> session_absent(const ApiClient& client) {
  auto store = client.token_store();
  auto load = [store] { return store->load_access(); };
  auto stored = co_await client.keychain(std::move(load));
  if (!stored) co_return tl::unexpected(CmdError::from_error(std::move(stored.error())));
  if (*stored) co_return false;
  // A session may live in memory only, when it is not to be remembered, so an empty store alone
  // does not prove absence.
  co_return !client.has_cached_session();
}

// ---- installing and wiping ----

void ApiClient::install_session(std::string access, std::optional<std::string> refresh) const {
  const std::size_t bytes = access.size();
  {
    // Where both locks are held, the access lock is taken first and the refresh lock inside it;
    // the reverse order elsewhere could deadlock.
    std::unique_lock access_lock(access_cache_->mutex);
    // Makes a keychain read or refresh begun under the earlier session discard its result.
    session_epoch_->fetch_add(1);
    access_cache_->token = std::move(access);
    {
      std::unique_lock refresh_lock(refresh_slot_->mutex);
      // Overwrites even with none, so the refresh token of the earlier session cannot be paired
      // with the new access token.
      refresh_slot_->token = std::move(refresh);
    }
    // Tells refresh_session not to fall back to the refresh token in the store.
    session_installed_->store(true);
    signed_out_->store(false);
  }
  VLX_DEBUG_F(log::fields("bytes", bytes), "auth: session replaced (epoch moved, caches primed)");
}

bool ApiClient::install_refreshed_pair(std::string access, std::optional<std::string> refresh,
                                       std::uint64_t epoch) const {
  std::unique_lock access_lock(access_cache_->mutex);
  // The check and the writes share one lock hold, so a pair from a session that has ended is never
  // installed. The epoch itself is not moved: a refresh continues the same session, and the caller
  // compares the epoch again after saving.
  if (session_epoch_->load() != epoch) return false;
  access_cache_->token = std::move(access);
  signed_out_->store(false);
  // An answer without a new refresh token leaves the one in memory in use.
  if (refresh) {
    std::unique_lock refresh_lock(refresh_slot_->mutex);
    refresh_slot_->token = std::move(refresh);
  }
  return true;
}

Task<Status> ApiClient::wipe_session() const {
  {
    std::unique_lock lock(access_cache_->mutex);
    // Closed before the store is cleared, so that resolve_bearer_token cannot bring the token back
    // from the keychain meanwhile.
    signed_out_->store(true);
    session_epoch_->fetch_add(1);
  }
  auto store = token_store_;
  auto clear = [store]() -> Status {
    (void)store->clear_access();
    (void)store->clear_refresh();
    return {};
  };
  Status cleared = co_await keychain(std::move(clear));
  // An install during the keychain wait would have reopened the session, so the flag is set again
  // before the caches are emptied.
  signed_out_->store(true);
  {
    std::unique_lock lock(access_cache_->mutex);
    access_cache_->token.reset();
    // The second move catches work that took its snapshot after the first one, while the store was
    // being cleared.
    session_epoch_->fetch_add(1);
    session_installed_->store(false);
  }
  VLX_DEBUG("auth: access cache cleared");
  {
    std::unique_lock lock(refresh_slot_->mutex);
    refresh_slot_->token.reset();
  }
  remember_->store(true);
  co_return cleared;
}

// Empties the cache only. The epoch and the sign-out flag stay, so the next resolve_bearer_token
// of a live session reads the store again.
void ApiClient::forget_access_token() const {
  std::unique_lock lock(access_cache_->mutex);
  access_cache_->token.reset();
}

Task<Status> ApiClient::sign_out_wipe() const {
  // Lets a running refresh finish first, so its rotated pair is not written around the wipe. The
  // hold lasts until the wipe is done; after 15 seconds the wipe goes ahead without it, and the
  // epoch checks deal with the late refresh.
  auto hold = co_await refresh_gate_->gate->lock_for(std::chrono::seconds(15));
  if (!hold) VLX_WARN("signout: a refresh held the gate past the wait \u2014 wiping anyway");
  co_return co_await wipe_session();
}

// ---- the refresh ----

namespace {

// Only ReuseDetected and Expired end the session with a wipe; the other failures leave it as it
// is.
enum class Outcome { Success, ReuseDetected, Expired, NoRefreshToken, Failed };

struct RefreshOutcome {
  Outcome kind = Outcome::Success;
  std::string message;
};

}  // namespace

// One caller at a time passes the gate. The caller hands in the generation it saw before; if five
// calls wait with the same number, the first refreshes and raises it, and the other four return
// success without sending anything.
Task<ApiResult<void>> refresh_session(ApiClient client, std::uint64_t generation_snapshot) {
  auto hold = co_await client.refresh_gate_->gate->lock();
  if (client.refresh_gate_->generation.load() != generation_snapshot) co_return ApiResult<void>{};

  // Read before the sign-out flag, for the same reason as in resolve_bearer_token, and compared
  // again at each later step that could touch another session.
  const std::uint64_t epoch = client.session_epoch_->load();
  RefreshOutcome outcome;
  std::optional<std::string> refresh_token;
  if (client.signed_out_->load()) {
    outcome.kind = Outcome::NoRefreshToken;
  } else {
    {
      // Copied out under the lock, which is released before the network wait.
      std::shared_lock lock(client.refresh_slot_->mutex);
      refresh_token = client.refresh_slot_->token;
    }
    // A session a sign-in installed without a refresh token has none: the store may still hold the token of an
    // earlier sign-in (possibly another account's), which must never be paired with this session.
    if (!refresh_token && !client.session_installed_->load()) {
      auto store = client.token_store_;
      auto load = [store] { return store->load_refresh(); };
      auto stored = co_await client.keychain(std::move(load));
      if (stored && *stored) refresh_token = std::move(**stored);
    }
    if (!refresh_token) outcome.kind = Outcome::NoRefreshToken;
  }

  if (refresh_token) {
    ApiRequest request;
    request.method = ApiMethod::Post;
    request.authenticated = false;
    request.path = "/auth/refresh";
    request.body = json{{"refresh_token", *refresh_token}};
    // The token rotates: a replay of this request would look like reuse to the service and revoke the session.
    request.fresh_connection = true;
    auto sent = co_await client.send_authorized(request, std::nullopt);
    if (!sent) {
      // Without an answer the token's fate is unknown, so this counts as a plain failure and the
      // session is kept.
      outcome = {Outcome::Failed, sent.error().chain()};
    } else {
      const std::uint16_t status = sent->response.status;
      const json body = json_or_null(sent->response.body);
      if (status >= 200 && status <= 299) {
        auto access = extract_token(body, {"token", "access_token"});
        auto refresh = extract_token(body, {"refresh_token"});
        if (!access) {
          outcome = {Outcome::Failed, "refresh 200 but no token in response"};
        } else if (!client.install_refreshed_pair(*access, refresh, epoch)) {
          // The pair goes into memory first and into the store after, so a sign-out seen here has
          // left nothing to take back.
          VLX_DEBUG("refresh: signed out while on the wire \u2014 rotated pair discarded");
          outcome.kind = Outcome::NoRefreshToken;
        } else if (client.remember_->load()) {
          // Only a remembered session reaches the store; otherwise the new pair lives in memory
          // alone.
          auto store = client.token_store_;
          auto persist = [store, access = *access, refresh]() -> Status {
            // A failed save of the access token stops here, before the refresh token is written.
            if (auto saved = store->save_access(access); !saved) return saved;
            if (refresh) return store->save_refresh(*refresh);
            return {};
          };
          Status written = co_await client.keychain(std::move(persist));
          if (!written) {
            outcome = {Outcome::Failed, "persist rotated tokens: " + written.error().chain()};
          } else if (client.session_epoch_->load() != epoch) {
            // A sign-out happened while the pair was written: take it back out of the store.
            auto clear = [store]() -> Status {
              (void)store->clear_access();
              (void)store->clear_refresh();
              return {};
            };
            (void)co_await client.keychain(std::move(clear));
            outcome.kind = Outcome::NoRefreshToken;
          }
        }
      } else if (status == 401 || status == 403) {
        // Both end in a wipe and differ only in the error the caller gets. The search is
        // case-sensitive.
        outcome.kind = error_message_of(body).find("reuse") != std::string::npos ? Outcome::ReuseDetected : Outcome::Expired;
      } else {
        // A status such as 503 says nothing about the token, so it must not sign the user out.
        outcome = {Outcome::Failed, fmt::format("refresh HTTP {}: {}", status, error_message_of(body))};
      }
    }
  }

  // These verdicts concern the session that was current at the start. Without this check, an
  // expired token of the old session would wipe one installed while the request was on its way.
  if (client.session_epoch_->load() != epoch &&
      (outcome.kind == Outcome::ReuseDetected || outcome.kind == Outcome::Expired ||
       outcome.kind == Outcome::NoRefreshToken)) {
    co_return api_fail(CmdError::from_literal("auth.account-changed",
                                              "the session changed while its token was being refreshed"));
  }
  switch (outcome.kind) {
    case Outcome::Success:
      // Raised on success only, so after a failure the next waiting caller makes its own attempt.
      client.refresh_gate_->generation.fetch_add(1);
      co_return ApiResult<void>{};
    case Outcome::ReuseDetected:
      (void)co_await client.wipe_session();
      // wipe_session is called directly because the gate is already held here; sign_out_wipe would
      // wait for this very refresh until its time ran out.
      co_return api_fail(CmdError::from_literal(
          "auth.reuse-detected", "refresh token reuse detected; the session was revoked \u2014 re-login"));
    case Outcome::Expired:
      (void)co_await client.wipe_session();
      co_return api_fail(CmdError::from_literal("auth.expired", "refresh token expired \u2014 re-login"));
    case Outcome::NoRefreshToken:
      // No wipe here: either the session is already signed out or there was no refresh token to
      // send.
      co_return api_fail(CmdError::from_literal("auth.expired", "no refresh token \u2014 re-login"));
    case Outcome::Failed:
      co_return api_fail(CmdError::make("auth.refresh-failed", std::move(outcome.message)));
  }
  co_return ApiResult<void>{};
}

}  // namespace vlx::api
