/*
 * Checks that a JWT payload is decoded strictly at every step, from the base64url text to the JSON
 * and the types of its claims, and that the keyring store refuses tokens over its size limit. The
 * JWT cases form a table in which each row expects either claims or the outermost line of an
 * error.
 */
#include "auth/claims.hpp"

#include <gtest/gtest.h>

#include "auth/keychain_token_store.hpp"
#include "tokens.hpp"

namespace vlx::auth {
namespace {

using test::token_with;

std::string b64url(std::string_view raw) { return test::base64url(raw); }

TEST(Base64Url, StrictDecoding) {
  EXPECT_EQ(base64url_decode(b64url("any carnal pleas")), "any carnal pleas");
  // These three bytes encode to "__4_", so the URL alphabet's underscore is covered.
  EXPECT_EQ(base64url_decode(b64url("\xff\xfe?")), "\xff\xfe?");
  EXPECT_EQ(base64url_decode(""), "");
  EXPECT_EQ(base64url_decode("YQ=="), std::nullopt);  // padding
  EXPECT_EQ(base64url_decode("a+b/"), std::nullopt);  // standard alphabet
  EXPECT_EQ(base64url_decode("YWJjZ"), std::nullopt);  // a lone trailing character
  // "YQ" is the one valid spelling of "a". "YR" carries the same eight bits, but its four spare
  // bits are 0001 and not zero.
  EXPECT_EQ(base64url_decode("YR"), std::nullopt);     // stray bits
}

TEST(JwtClaims, Table) {
  struct Case {
    std::string token;
    std::optional<Claims> claims;
    std::string error;  // the outermost line of the error
  };
  // A null "sub" counts as absent, and unknown claims are ignored even with repeated keys inside.
  // "exp" is required and must be an integer, though it may be negative; a repeated "sub" is
  // refused.
  const Case cases[] = {
      {token_with(R"({"sub":"42","exp":1700000000,"iat":1})"), Claims{"42", 1700000000}, ""},
      {token_with(R"({"sub":null,"exp":1})"), Claims{std::nullopt, 1}, ""},
      {token_with(R"({"exp":-5,"other":{"x":1,"x":2}})"), Claims{std::nullopt, -5}, ""},
      {"no-dots-at-all", std::nullopt, "JWT missing payload segment"},
      {"head.a+b.sig", std::nullopt, "JWT payload is not valid base64url"},
      {token_with(R"({"sub":"42"})"), std::nullopt, "JWT payload is not valid claims JSON"},
      {token_with(R"({"sub":42,"exp":1})"), std::nullopt, "JWT payload is not valid claims JSON"},
      {token_with(R"({"sub":"1","sub":"2","exp":1})"), std::nullopt, "JWT payload is not valid claims JSON"},
      {token_with(R"({"sub":"1","exp":1.5})"), std::nullopt, "JWT payload is not valid claims JSON"},
      {token_with(R"(["sub"])"), std::nullopt, "JWT payload is not valid claims JSON"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_jwt_claims(c.token);
    if (c.claims) {
      ASSERT_TRUE(decoded) << c.token << ": " << decoded.error().chain();
      EXPECT_EQ(*decoded, *c.claims);
    } else {
      ASSERT_FALSE(decoded) << c.token;
      EXPECT_EQ(decoded.error().what(), c.error);
    }
  }
}

// The size limit is checked before any keyring is reached, so it holds on any machine.
TEST(KeychainTokenStore, RefusesOversizedTokensBeforeTouchingTheKeyring) {
  KeychainTokenStore store("vlx.test.never-written", "vlx.test.never-written.refresh", "nobody");
  // One byte over the limit of 2560.
  auto refused = store.save_access(std::string(2561, 'a'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "JWT is 2561 bytes, over the 2560-byte Windows Credential Manager cap (Inv-7); keep claims lean");
  EXPECT_FALSE(store.save_refresh(std::string(4000, 'r')));
}

}  // namespace
}  // namespace vlx::auth
