/*
 * Reads the claims of a JWT by decoding its payload segment from base64url and parsing the bytes
 * as strict JSON. decode_jwt_claims cuts the segment out, passes it through base64url_decode and
 * fills Claims from the parsed object, so a failed step gives an error and no partly filled
 * claims. Nothing is kept between calls; the decoder only reads a lookup table built at compile
 * time.
 */
#include "auth/claims.hpp"

#include <algorithm>
#include <array>

#include "ipc/json_read.hpp"

namespace vlx::auth {

namespace {

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kTable = make_table();

}  // namespace

std::optional<std::string> base64url_decode(std::string_view text) {
  // A remainder of one character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    const int v = kTable[c];
    if (v < 0) return std::nullopt;
    // Older bits may fall off the top of acc, because at most the lowest 12 are still needed. "QQ"
    // gives 16 and 16, so acc is 1040: the top 8 bits are 65 ('A') and the 4 left over are zero.
    // "QR" leaves 1 there and is refused.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The unused low bits of the last character must be zero, as a canonical encoder writes them.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Result<Claims> decode_jwt_claims(std::string_view token) {
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return fail("JWT missing payload segment");
  std::string_view payload = token.substr(first_dot + 1);
  // The second dot is optional; without it the whole rest is the payload.
  if (const auto second_dot = payload.find('.'); second_dot != std::string_view::npos) {
    payload = payload.substr(0, second_dot);
  }
  const auto bytes = base64url_decode(payload);
  if (!bytes) {
    return tl::unexpected(Error::msg("Invalid symbol or length in base64url text").context("JWT payload is not valid base64url"));
  }
  auto claims_error = [](std::string reason) {
    return tl::unexpected(Error::msg(std::move(reason)).context("JWT payload is not valid claims JSON"));
  };
  auto parsed = ipc::parse_strict(*bytes);
  if (!parsed) return claims_error(parsed.error());
  const auto& value = parsed->value;
  if (!value.is_object()) return claims_error(ipc::invalid_type(value, "struct Claims"));
  // A repeated name matters only for the two claims read here.
  for (const auto& pointer : parsed->duplicates) {
    if (pointer == "/sub" || pointer == "/exp") return claims_error("duplicate field `" + pointer.substr(1) + "`");
  }
  Claims claims;
  if (auto it = value.find("sub"); it != value.end() && !it->is_null()) {
    auto sub = ipc::read_string(*it);
    if (!sub) return claims_error(sub.error());
    claims.sub = std::move(*sub);
  }
  auto it = value.find("exp");
  if (it == value.end()) return claims_error("missing field `exp`");
  auto exp = ipc::read_i64(*it);
  if (!exp) return claims_error(exp.error());
  claims.exp = *exp;
  return claims;
}

}  // namespace vlx::auth
