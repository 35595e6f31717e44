/*
 * Reads minisign keys and signatures from text and checks a message against them. The parsers
 * split the text into lines, decode the Base64 ones and copy fixed byte ranges into the structs,
 * so their length checks must come before the copies. `verify` does no hashing: the caller looks
 * at `prehashed` and passes the digest or the file's bytes.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace vlx::updater {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

tl::unexpected<Error> refused(std::string message) {
  return fail(CmdError::make("updater.signature", std::move(message)));
}

// Splits without copying, so the views live only as long as `text`. "a\r\nb\n" gives "a" and "b":
// a final line break adds no empty line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

bool sodium_ready() {
  // The static makes libsodium start once, on first use, even with several threads calling.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return fail("libsodium could not start");
  // Three bytes for each four characters, plus three for an incomplete last group: a 56-character
  // key line gets 45 bytes and uses 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports where it stopped instead of failing on leftover
  // characters, so the comparison below is what rejects them.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("not Base64");
  }
  out.resize(length);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  auto all = lines(text);
  std::string_view line = all.size() >= 2 ? all[1] : all.empty() ? std::string_view() : all[0];
  auto raw = base64_decode(line);
  // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return refused("the update public key is not a minisign key");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  auto all = lines(text);
  if (all.size() < 4 || !all[2].starts_with(kTrustedPrefix)) return refused("the update signature is not a minisign signature");
  auto raw = base64_decode(all[1]);
  // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!raw || raw->size() != 74) return refused("the update signature is not a minisign signature");
  Signature sig;
  if (raw->compare(0, 2, "ED") == 0) sig.prehashed = true;
  else if (raw->compare(0, 2, "Ed") != 0) return refused("the update signature uses an unknown algorithm");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Stored without its prefix because the global signature covers only the text after it.
  sig.trusted_comment = std::string(all[2].substr(kTrustedPrefix.size()));
  auto global = base64_decode(all[3]);
  if (!global || global->size() != 64) return refused("the update signature's global signature is malformed");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> message) {
  if (!sodium_ready()) return fail("libsodium could not start");
  // Compared first so that a different key is reported as such and not as changed bytes.
  if (signature.key_id != key.key_id) return refused("the update was signed with another key");
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data()) != 0) {
    return refused("the update's signature does not match its bytes");
  }
  // The global signature covers the 64 signature bytes followed directly by the comment, so this
  // order must stay.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
    return refused("the update signature's trusted comment was changed");
  }
  return {};
}

}  // namespace vlx::updater
