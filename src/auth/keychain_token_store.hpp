// The token store of the desktop: generic secrets in the user's keyring through the Secret Service (libsecret),
// one item per (service, account).
//
// Where no Secret Service answers (no session bus, no keyring daemon, no default keyring to write into), nothing
// can be stored: reads find no token, deletes have nothing to delete, and writes are refused with the coded error
// "auth.keychain-unavailable", so a sign-in that asks to be remembered is refused while a session-only sign-in works
// from memory. Tokens are never written to a file of ours.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "auth/token_store.hpp"
#include "error.hpp"

namespace vlx::auth {

inline constexpr std::string_view kAccessService = "com.velmora.desktop.auth";
inline constexpr std::string_view kRefreshService = "com.velmora.desktop.refresh";
inline constexpr std::string_view kTokenAccount = "session";
// The same limit holds for both tokens: keyrings of other platforms refuse larger secrets.
inline constexpr std::size_t kMaxTokenBytes = 2560;

inline constexpr std::string_view kKeychainUnavailableCode = "auth.keychain-unavailable";

class KeychainTokenStore : public TokenStore {
 public:
  KeychainTokenStore() = default;
  KeychainTokenStore(std::string access_service, std::string refresh_service, std::string account)
      : access_service_(std::move(access_service)),
        refresh_service_(std::move(refresh_service)),
        account_(std::move(account)) {}

  // The item's secret, none when there is no such item, or the error.
  [[nodiscard]] Result<std::optional<std::string>> read(std::string_view service, std::string_view account);
  // Creates or replaces the item's secret; a token over kMaxTokenBytes is refused before the keyring is touched.
  [[nodiscard]] Status write(std::string_view service, std::string_view account, std::string_view token);
  // Removes the item; a missing item counts as success.
  [[nodiscard]] Status remove(std::string_view service, std::string_view account);

  Status save_access(std::string_view token) override { return write(access_service_, account_, token); }
  Result<std::optional<std::string>> load_access() override { return read(access_service_, account_); }
  Status clear_access() override { return remove(access_service_, account_); }
  Status save_refresh(std::string_view token) override { return write(refresh_service_, account_, token); }
  Result<std::optional<std::string>> load_refresh() override { return read(refresh_service_, account_); }
  Status clear_refresh() override { return remove(refresh_service_, account_); }

 private:
  std::string access_service_{kAccessService};
  std::string refresh_service_{kRefreshService};
  std::string account_{kTokenAccount};
};

}  // namespace vlx::auth
