/*
 * Keeps tokens as libsecret items found by service and account, using blocking calls. Each
 * operation copies its arguments into terminated strings, makes one libsecret call and sorts the
 * outcome through GErrorHolder and no_keyring. That sorting separates a desktop without a usable
 * keyring from a keyring that failed: the first reads as no token, deletes as success and refuses
 * writes with a coded error, while the second is passed on as an error with context. Log lines
 * carry the service and the size, not the token.
 */
#include "auth/keychain_token_store.hpp"

#include <libsecret/secret.h>
#include "log.hpp"

namespace vlx::auth {

namespace {

// The attribute names must match those passed in the calls below, and the null entry ends the
// list. With SECRET_SCHEMA_NONE the schema name takes part in the lookup too, so renaming it would
// make items already stored unfindable.
const SecretSchema kSchema = {
    "com.velmora.desktop.Token",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Owns a GError for the length of one call.
struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error) g_error_free(error);
  }
  // Needs a set error: it reads the fields without a null check, so callers test error first.
  [[nodiscard]] std::string text() const {
    return fmt::format("{} ({} {})", error->message, g_quark_to_string(error->domain), error->code);
  }
};

// No keyring can keep a secret here: the session bus is missing (GIO and spawn errors come from connecting to
// it), nothing provides the Secret Service, or the service has no default keyring to write into.
bool no_keyring(const GError* error) {
  if (error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR) return true;
  // Error codes are numbered separately in each domain, so the switch is meaningful only once the
  // domain is known to be D-Bus. Codes not listed, such as a denied access, stay real errors.
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
      return true;
    default:
      return false;
  }
}

std::string label_of(std::string_view service) { return fmt::format("Velmora Farm sign-in ({})", service); }

}  // namespace

Result<std::optional<std::string>> KeychainTokenStore::read(std::string_view service, std::string_view account) {
  // libsecret takes null-terminated strings, which a string_view does not promise, hence the
  // copies.
  const std::string s(service);
  const std::string a(account);
  GErrorHolder err;
  gchar* secret = secret_password_lookup_sync(&kSchema, nullptr, &err.error, "service", s.c_str(), "account",
                                              a.c_str(), nullptr);
  // The error is tested before the secret, since a null secret means "no such item" only when no
  // error was set.
  if (err.error) {
    if (no_keyring(err.error)) {
      VLX_DEBUG_F(log::fields("service", s, "error", err.text()), "keychain read: None (no keyring)");
      return std::nullopt;
    }
    VLX_WARN_F(log::fields("service", s, "error", err.text()), "keychain read: Err");
    return tl::unexpected(Error::msg(err.text()).context("read token from keychain"));
  }
  if (!secret) {
    VLX_DEBUG_F(log::fields("service", s), "keychain read: None (NoEntry)");
    return std::nullopt;
  }
  std::string token(secret);
  // The returned buffer belongs to the caller and needs libsecret's own free function, which also
  // wipes it; the copy above must come first.
  secret_password_free(secret);
  VLX_DEBUG_F(log::fields("service", s, "bytes", token.size()), "keychain read: Some");
  return token;
}

Status KeychainTokenStore::write(std::string_view service, std::string_view account, std::string_view token) {
  // The limit is inclusive: 2560 bytes pass, 2561 are refused.
  if (token.size() > kMaxTokenBytes) {
    return fail(fmt::format(
        "JWT is {} bytes, over the {}-byte Windows Credential Manager cap (Inv-7); keep claims lean", token.size(),
        kMaxTokenBytes));
  }
  const std::string s(service);
  const std::string a(account);
  const std::string secret(token);
  GErrorHolder err;
  const gboolean stored = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label_of(service).c_str(),
                                                     secret.c_str(), nullptr, &err.error, "service", s.c_str(),
                                                     "account", a.c_str(), nullptr);
  // A refusal may come without a GError, so the text falls back to a fixed sentence instead of
  // calling text() on a null error.
  if (!stored || err.error) {
    const std::string text = err.error ? err.text() : "the keyring refused the secret";
    VLX_WARN_F(log::fields("service", s, "bytes", token.size(), "error", text), "keychain write FAILED");
    // Only this case gets the code that tells callers to sign in without remembering; other
    // failures keep the keyring's own text.
    if (err.error && no_keyring(err.error)) {
      return fail(CmdError::make(
          kKeychainUnavailableCode,
          "No keyring (Secret Service) is available to remember this sign-in; sign in without \u201cRemember me\u201d"));
    }
    return tl::unexpected(Error::msg(text).context("write token to keychain"));
  }
  VLX_DEBUG_F(log::fields("service", s, "bytes", token.size()), "keychain write ok");
  return {};
}

Status KeychainTokenStore::remove(std::string_view service, std::string_view account) {
  const std::string s(service);
  const std::string a(account);
  GErrorHolder err;
  // The boolean result is not used: false without an error means that nothing matched, which
  // counts as removed.
  secret_password_clear_sync(&kSchema, nullptr, &err.error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (err.error) {
    // Nothing can be stored where no keyring answers, so there is nothing to delete either.
    if (no_keyring(err.error)) return {};
    return tl::unexpected(Error::msg(err.text()).context("delete token from keychain"));
  }
  return {};
}

}  // namespace vlx::auth
