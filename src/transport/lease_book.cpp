/*
 * Keeps an account's upload lease as one JSON row in the settings store and ties that row to the
 * in-memory lease slot of an upload. The public coroutines bring the prefix into its stored form,
 * wait for `gate_`, and then read, compare and change the row while they hold the turn. Of the two
 * free functions, `recall_kept_lease` carries a stored token into the slot when a run starts, and
 * `store_lease_token` carries a newly answered token into the slot and then into the row.
 */
#include "transport/lease_book.hpp"

#include <nlohmann/json.hpp>

#include "log.hpp"
#include "storage/object_key.hpp"
#include "transport/orchestrator.hpp"

namespace vlx::transport {

using log::fields;
using nlohmann::json;

namespace {

std::string row_key(const std::string& account) { return std::string(state::setting_key::upload_lease_of) + account; }

}  // namespace

LeaseBook::LeaseBook(std::shared_ptr<state::AppSettingsStore> settings, WallClock clock)
    : settings_(std::move(settings)), clock_(std::move(clock)) {
  // Calling an empty `std::function` throws, so `now_seconds` relies on this default.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::int64_t LeaseBook::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

Task<std::optional<LeaseBook::Kept>> LeaseBook::read(const std::string& account) {
  std::string key = row_key(account);
  auto stored = co_await settings_->get(std::move(key));
  if (!stored) {
    VLX_WARN_F(fields("error", stored.error().chain()), "upload lease: the kept lease could not be read");
    co_return std::nullopt;
  }
  if (!*stored) co_return std::nullopt;
  // With exceptions switched off, broken text parses to a discarded value, which is no object and
  // so reads as nothing kept. The `contains` tests must precede the lookups, because `[]` on a
  // const object requires the key to exist.
  const json value = json::parse(**stored, nullptr, false);
  if (!value.is_object() || !value.contains("token") || !value["token"].is_string() || !value.contains("prefix") ||
      !value["prefix"].is_string() || !value.contains("expiry") || !value["expiry"].is_number_integer()) {
    co_return std::nullopt;
  }
  co_return Kept{value["token"].get<std::string>(), value["prefix"].get<std::string>(),
                 value["expiry"].get<std::int64_t>()};
}

Task<void> LeaseBook::write(const std::string& account, const std::string& prefix, const std::string& token) {
  // The expiry is an absolute time: a row written at second 1000 holds 1300, so `recall` still
  // returns its token at 1299 and drops the row at 1300.
  const json value{{"token", token}, {"prefix", prefix}, {"expiry", now_seconds() + kLeaseLifetime.count()}};
  std::string key = row_key(account);
  std::string text = value.dump();
  if (auto stored = co_await settings_->set(std::move(key), std::move(text)); !stored) {
    VLX_WARN_F(fields("error", stored.error().chain()), "upload lease: the lease could not be kept");
  }
}

Task<std::optional<std::string>> LeaseBook::recall(std::string account, std::string prefix) {
  const std::string wanted = storage::with_trailing_slash(prefix);
  auto turn = co_await gate_->lock();
  auto kept = co_await read(account);
  if (!kept) co_return std::nullopt;
  if (kept->expiry <= now_seconds()) {
    // The service has freed it by now; a later run starts a lease of its own.
    std::string key = row_key(account);
    (void)co_await settings_->remove(std::move(key));
    co_return std::nullopt;
  }
  // A live row of another prefix stays in place; the caller just gets no token from it.
  if (kept->prefix != wanted) co_return std::nullopt;
  co_return std::move(kept->token);
}

Task<void> LeaseBook::keep(std::string account, std::string prefix, std::string token) {
  const std::string kept_prefix = storage::with_trailing_slash(prefix);
  auto turn = co_await gate_->lock();
  co_await write(account, kept_prefix, token);
}

Task<void> LeaseBook::renew(std::string account, std::string prefix, std::string token) {
  const std::string kept_prefix = storage::with_trailing_slash(prefix);
  auto turn = co_await gate_->lock();
  auto kept = co_await read(account);
  // The turn is held from this comparison through the write. Otherwise a `forget` that ran in
  // between would have its deletion undone.
  if (!kept || kept->token != token || kept->prefix != kept_prefix) co_return;
  co_await write(account, kept_prefix, token);
}

Task<void> LeaseBook::forget(std::string account, std::string prefix, std::string token) {
  const std::string kept_prefix = storage::with_trailing_slash(prefix);
  auto turn = co_await gate_->lock();
  auto kept = co_await read(account);
  // A row that a newer lease has replaced in the meantime is left alone.
  if (!kept || kept->token != token || kept->prefix != kept_prefix) co_return;
  std::string key = row_key(account);
  if (auto removed = co_await settings_->remove(std::move(key)); !removed) {
    VLX_WARN_F(fields("error", removed.error().chain()), "upload lease: the given-back lease could not be dropped");
  }
}

Task<void> recall_kept_lease(const UploadContext& upload) {
  const auto& book = upload.lease->book();
  const auto& account = upload.api.account_pin();
  if (!book || !account) co_return;
  auto hold = co_await upload.project_lock->lock();
  // The hold lasts until the coroutine ends, so a second run of the prefix waits here until the
  // slot has been filled or the lookup has found nothing.
  if (!upload.lease->take_recall_turn() || upload.lease->get()) co_return;
  auto kept = co_await book->recall(*account, upload.project_prefix);
  if (!kept) co_return;
  VLX_INFO_F(fields("project_prefix", upload.project_prefix),
             "upload lease: carrying on with the project lease this client held before it stopped");
  upload.lease->set(std::move(kept));
}

Task<void> store_lease_token(const UploadContext& upload, std::string token) {
  // This must be compared before the slot is set, or the token would look old each time and the
  // row would not be written.
  const bool fresh = upload.lease->get() != token;
  upload.lease->set(token);
  const auto& book = upload.lease->book();
  const auto& account = upload.api.account_pin();
  if (!fresh || !book || !account) co_return;
  co_await book->keep(*account, upload.project_prefix, std::move(token));
}

}  // namespace vlx::transport
