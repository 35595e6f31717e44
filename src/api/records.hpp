// Request bodies and answer records of the upload endpoints, the profile, the credits and the plug-in registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/json_in.hpp"

namespace vlx::api {

// One file left out of a partial project completion; the transfer history keeps the same record. Read from an
// object {"key", "reason", "tier"?} (other members ignored) or an array [key, reason] or [key, reason, tier]; a tier
// that is absent or null is none.
struct OmittedEntry {
  std::string key;
  std::string reason;
  std::optional<std::string> tier;  // written as null when absent

  friend bool operator==(const OmittedEntry&, const OmittedEntry&) = default;
};
void to_json(json& j, const OmittedEntry& entry);

struct MpuCreateResp {
  std::string upload_id;
  std::string key;
  std::optional<std::string> lease_token;
};

// One part to presign: its number and its CRC-32 in the wire form that the part's PUT will declare.
struct PartToSign {
  std::uint32_t part_number = 0;
  std::string crc32;
};

struct SignedPart {
  std::uint32_t part_number = 0;
  std::string url;
};
struct SignBatchResp {
  std::vector<SignedPart> parts;
};

struct ListedPart {
  std::uint32_t part_number = 0;
  std::string etag;
  std::optional<std::uint64_t> size;
  std::optional<std::string> crc32;
};
struct ListPartsResp {
  std::vector<ListedPart> parts;
};

struct SignedPutUrl {
  std::string key;
  std::string url;
};
struct SinglePutSignResp {
  std::vector<SignedPutUrl> urls;
};

struct ManifestPageResp {
  std::string page_token;
};

struct CompleteCommitResp {
  bool synced = false;
  std::string decision;
  std::vector<std::string> critical_missing;
  std::vector<OmittedEntry> omitted;
};

// The signed-in user as the service describes them.
struct User {
  std::optional<std::int64_t> id;
  std::optional<std::string> email;
  std::optional<std::string> username;

  friend bool operator==(const User&, const User&) = default;
};

// {id, email, username}, in that order, null for what the profile does not give.
[[nodiscard]] nlohmann::ordered_json user_answer(const User& user);

struct Profile {
  User user;
  std::string space_prefix;
  std::optional<double> credits;
  std::optional<json> features;
};

// The latest published submit plug-in of one DCC, as the registry answers it.
struct PluginLatestBody {
  std::string latest_version;
  std::optional<std::string> sha256;
  std::optional<std::string> url;

  friend bool operator==(const PluginLatestBody&, const PluginLatestBody&) = default;
};

// The body of the bridge's submission route.
struct AutopackageReq {
  std::optional<std::string> scene_name;
  std::optional<std::string> client_id;
};

template <> struct Decoder<OmittedEntry> { static ReadResult<OmittedEntry> decode(const JsonIn& in); };
template <> struct Decoder<MpuCreateResp> { static ReadResult<MpuCreateResp> decode(const JsonIn& in); };
template <> struct Decoder<SignedPart> { static ReadResult<SignedPart> decode(const JsonIn& in); };
template <> struct Decoder<SignBatchResp> { static ReadResult<SignBatchResp> decode(const JsonIn& in); };
template <> struct Decoder<ListedPart> { static ReadResult<ListedPart> decode(const JsonIn& in); };
template <> struct Decoder<ListPartsResp> { static ReadResult<ListPartsResp> decode(const JsonIn& in); };
template <> struct Decoder<SignedPutUrl> { static ReadResult<SignedPutUrl> decode(const JsonIn& in); };
template <> struct Decoder<SinglePutSignResp> { static ReadResult<SinglePutSignResp> decode(const JsonIn& in); };
template <> struct Decoder<ManifestPageResp> { static ReadResult<ManifestPageResp> decode(const JsonIn& in); };
template <> struct Decoder<CompleteCommitResp> { static ReadResult<CompleteCommitResp> decode(const JsonIn& in); };
template <> struct Decoder<Profile> { static ReadResult<Profile> decode(const JsonIn& in); };
template <> struct Decoder<PluginLatestBody> { static ReadResult<PluginLatestBody> decode(const JsonIn& in); };
template <> struct Decoder<AutopackageReq> { static ReadResult<AutopackageReq> decode(const JsonIn& in); };

// Decodes a whole document (a request or answer body) as T: surrounding white space allowed, nothing after it.
template <typename T>
ReadResult<T> decode_document(std::string_view text) {
  auto parsed = ipc::parse_strict(text);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  return decode<T>(JsonIn{parsed->value, "", parsed->duplicates});
}

}  // namespace vlx::api
