// minisign signatures, checked with libsodium: Ed25519 over the file's BLAKE2b-512 ("ED") or, for signatures made
// the legacy way, over the file itself ("Ed"), plus the global signature over the signature and its trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vlx::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the message is the file's BLAKE2b-512
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// A public-key file's text ("untrusted comment: ...", then the key line) or its key line alone.
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view text);
// A .minisig file's text.
[[nodiscard]] Result<Signature> parse_signature(std::string_view text);
// Standard Base64 with padding; fails on anything else.
[[nodiscard]] Result<std::string> base64_decode(std::string_view text);

// Checks `signature` against `message`, which is the file's BLAKE2b-512 when the signature is prehashed and the
// file's bytes otherwise. Every failure is "updater.signature" with what did not match.
[[nodiscard]] Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> message);

}  // namespace vlx::updater
