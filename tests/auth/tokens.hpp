// Unsigned tokens as the service double issues them, for tests that install a session without signing in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vlx::auth::test {

// Base64url without padding.
inline std::string base64url(std::string_view raw) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : raw) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

// A token whose payload is `claims` (a JSON text), with the header {"alg":"none"}.
inline std::string token_with(std::string_view claims) { return "eyJhbGciOiJub25lIn0." + base64url(claims) + ".sig"; }

}  // namespace vlx::auth::test
