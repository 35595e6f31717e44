// The temporary storage session: the bucket, its region, the user's workspace root and short-lived credentials,
// asked of the service before every storage operation (nothing is cached: each operation fetches its own).
#pragma once

#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "api/json_in.hpp"

namespace vlx::storage {

struct StsSession {
  std::string access_key_id;
  // Only ever used to derive the signing key; never logged, never sent.
  std::string secret_access_key;
  std::string session_token;
  // As the service wrote it; carried along, never parsed.
  std::optional<std::string> expiration;
  std::string region;
  std::string bucket;
  // The user's workspace root inside the bucket ("users/42/"): every key the user may touch lies under it.
  std::string prefix;
  bool accelerate = false;
};

// The nested "credentials" object.
struct StsWireCreds {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::optional<std::string> expiration;
};

// The answer as the service may write it: nested or flat credentials, snake_case or camelCase, object or array.
struct StsSessionWire {
  std::optional<StsWireCreds> credentials;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> session_token;
  std::string region;
  std::string bucket;
  std::string prefix;
  bool accelerate = false;
  std::optional<std::string> expiration;
};

// Picks the credentials of a wire record: the nested ones when given, else the flat members.
[[nodiscard]] Result<StsSession> session_from_wire(StsSessionWire wire);

// The session of the service's answer: "non-JSON API response", the service's error for a refused status, or
// "API response shape mismatch" over what the record lacks.
[[nodiscard]] api::ApiResult<StsSession> read_sts_answer(const api::ApiResponse& answer);

// One authenticated GET "/aws/sts/session".
[[nodiscard]] Task<api::ApiResult<StsSession>> fetch_sts_session(const api::ApiClient& client);

}  // namespace vlx::storage

namespace vlx::api {
template <> struct Decoder<storage::StsWireCreds> { static ReadResult<storage::StsWireCreds> decode(const JsonIn& in); };
template <> struct Decoder<storage::StsSessionWire> { static ReadResult<storage::StsSessionWire> decode(const JsonIn& in); };
}  // namespace vlx::api
