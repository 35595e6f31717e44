// The part of an access token (a JWT) that the client reads. The signature is never checked: the token is only
// trusted by the service, and the client reads the subject to tell accounts apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vlx::auth {

struct Claims {
  std::optional<std::string> sub;
  std::int64_t exp = 0;  // read, never acted on

  friend bool operator==(const Claims&, const Claims&) = default;
};

// RFC 4648 URL-safe alphabet without padding; none for any other input (padding, other characters, a lone
// trailing character, stray bits in the last character).
[[nodiscard]] std::optional<std::string> base64url_decode(std::string_view text);

[[nodiscard]] Result<Claims> decode_jwt_claims(std::string_view token);

}  // namespace vlx::auth
