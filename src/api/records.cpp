/*
 * Decodes parsed service answers into typed records and writes omitted entries and users back as
 * JSON. An object first passes Fields::of, then its members are read one at a time through
 * VLX_READ, which returns the first error from the enclosing decode, so a caller gets a whole
 * record or one reason. Records that hold other records reach the inner decoders through the
 * api::decode template. The calls share no state, and the order of the reads decides which error
 * is reported when several members are bad.
 */
#include "api/records.hpp"

namespace vlx::api {

void to_json(json& j, const OmittedEntry& entry) {
  j = json::object();
  j["key"] = entry.key;
  j["reason"] = entry.reason;
  // Both branches are wrapped in json because the conditional operator needs one common type.
  j["tier"] = entry.tier ? json(*entry.tier) : json(nullptr);
}

nlohmann::ordered_json user_answer(const User& user) {
  using nlohmann::ordered_json;
  // ordered_json keeps the order of insertion; plain json sorts its keys and would give email, id,
  // username.
  ordered_json out = ordered_json::object();
  out["id"] = user.id ? ordered_json(*user.id) : ordered_json(nullptr);
  out["email"] = user.email ? ordered_json(*user.email) : ordered_json(nullptr);
  out["username"] = user.username ? ordered_json(*user.username) : ordered_json(nullptr);
  return out;
}

ReadResult<OmittedEntry> Decoder<OmittedEntry>::decode(const JsonIn& in) {
  OmittedEntry out;
  // The paged completion writes its entries either way, [key, reason, tier] being the compact one.
  if (in.value.is_array()) {
    constexpr std::size_t kFields = 3;
    const std::size_t n = in.value.size();
    // Lengths 2 and 3 pass. Four values are refused with "invalid length 4, expected fewer
    // elements in array", a single one with "invalid length 1, expected struct OmittedEntry with 3
    // elements". Both checks come before element(), whose at() throws past the end.
    if (n > kFields) return tl::unexpected(array_too_long(n));
    if (n < 2) return tl::unexpected(array_too_short(n, "OmittedEntry", kFields));
    // The api:: prefix is needed: inside this member function a plain decode would find Decoder's
    // own decode, not the template.
    VLX_READ(out.key, api::decode<std::string>(in.element(0)));
    VLX_READ(out.reason, api::decode<std::string>(in.element(1)));
    // [key, reason] has no index 2, which optional_element reads as none, just like a null there.
    VLX_READ(out.tier, optional_element<std::string>(in, 2));
    return out;
  }
  auto f = Fields::of(in, "OmittedEntry");
  if (!f) return tl::unexpected(std::move(f.error()));
  VLX_READ(out.key, f->required<std::string>({"key"}));
  VLX_READ(out.reason, f->required<std::string>({"reason"}));
  VLX_READ(out.tier, f->optional<std::string>({"tier"}));
  return out;
}

ReadResult<MpuCreateResp> Decoder<MpuCreateResp>::decode(const JsonIn& in) {
  auto f = Fields::of(in, "MpuCreateResp");
  if (!f) return tl::unexpected(std::move(f.error()));
  MpuCreateResp out;
  // An answer with both spellings is refused even when the values are equal. Errors name the first
  // spelling, as in "missing field `upload_id`".
  VLX_READ(out.upload_id, f->required<std::string>({"upload_id", "uploadId"}));
  VLX_READ(out.key, f->required<std::string>({"key"}));
  VLX_READ(out.lease_token, f->optional<std::string>({"lease_token", "leaseToken"}));
  return out;
}

ReadResult<SignedPart> Decoder<SignedPart>::decode(const JsonIn& in) {
  auto f = Fields::of(in, "SignedPart");
  if (!f) return tl::unexpected(std::move(f.error()));
  SignedPart out;
  VLX_READ(out.part_number, f->required<std::uint32_t>({"part_number", "partNumber"}));
  VLX_READ(out.url, f->required<std::string>({"url"}));
  return out;
}

ReadResult<SignBatchResp> Decoder<SignBatchResp>::decode(const JsonIn& in) {
  auto f = Fields::of(in, "SignBatchResp");
  if (!f) return tl::unexpected(std::move(f.error()));
  SignBatchResp out;
  // Absent or null parts are an error here, and one bad element fails the whole list with that
  // element's reason.
  VLX_READ(out.parts, f->required<std::vector<SignedPart>>({"parts"}));
  return out;
}

ReadResult<ListedPart> Decoder<ListedPart>::decode(const JsonIn& in) {
  auto f = Fields::of(in, "ListedPart");
  if (!f) return tl::unexpected(std::move(f.error()));
  ListedPart out;
  VLX_READ(out.part_number, f->required<std::uint32_t>({"part_number", "partNumber", "PartNumber"}));
  VLX_READ(out.etag, f->required<std::string>({"etag", "ETag"}));
  VLX_READ(out.size, f->optional<std::uint64_t>({"size", "Size"}));
  VLX_READ(out.crc32, f->optional<std::string>({"crc32", "ChecksumCRC32"}));
  return out;
}

ReadResult<ListPartsResp> Decoder<ListPartsResp>::decode(const JsonIn& in) {
  auto f = Fields::of(in, "ListPartsResp");
  if (!f) return tl::unexpected(std::move(f.error()));
  ListPartsResp out;
  // Unlike in SignBatchResp, absent or null parts give an empty list and no error.
  VLX_READ(out.parts, f->list<ListedPart>({"parts"}));
  return out;
}

ReadResult<SignedPutUrl> Decoder<SignedPutUrl>::decode(const JsonIn& in) {
  auto f = Fields::of(in, "SignedPutUrl");
  if (!f) return tl::unexpected(std::move(f.error()));
  SignedPutUrl out;
  VLX_READ(out.key, f->required<std::string>({"key"}));
  VLX_READ(out.url, f->required<std::string>({"url"}));
  return out;
}

ReadResult<SinglePutSignResp> Decoder<SinglePutSignResp>::decode(const JsonIn& in) {
  auto f = Fields::of(in, "SinglePutSignResp");
  if (!f) return tl::unexpected(std::move(f.error()));
  SinglePutSignResp out;
  VLX_READ(out.urls, f->required<std::vector<SignedPutUrl>>({"urls"}));
  return out;
}

ReadResult<ManifestPageResp> Decoder<ManifestPageResp>::decode(const JsonIn& in) {
  auto f = Fields::of(in, "ManifestPageResp");
  if (!f) return tl::unexpected(std::move(f.error()));
  ManifestPageResp out;
  VLX_READ(out.page_token, f->required<std::string>({"pageToken"}));
  return out;
}

ReadResult<CompleteCommitResp> Decoder<CompleteCommitResp>::decode(const JsonIn& in) {
  auto f = Fields::of(in, "CompleteCommitResp");
  if (!f) return tl::unexpected(std::move(f.error()));
  CompleteCommitResp out;
  VLX_READ(out.synced, f->required<bool>({"synced"}));
  VLX_READ(out.decision, f->required<std::string>({"decision"}));
  // Both lists may be absent or null and are then empty, while synced and decision must be there.
  // Entries of omitted may mix the object and the array form, since each one is decoded on its
  // own.
  VLX_READ(out.critical_missing, f->list<std::string>({"criticalMissing"}));
  VLX_READ(out.omitted, f->list<OmittedEntry>({"omitted"}));
  return out;
}

ReadResult<Profile> Decoder<Profile>::decode(const JsonIn& in) {
  auto f = Fields::of(in, "Profile");
  if (!f) return tl::unexpected(std::move(f.error()));
  Profile out;
  // Exactly one of the three names may be present; space_prefix together with folder_name is
  // refused as a duplicate.
  VLX_READ(out.space_prefix, f->required<std::string>({"space_prefix", "spacePrefix", "folder_name"}));
  VLX_READ(out.credits, f->optional<double>({"credits"}));
  // Kept as raw JSON of whatever shape. A null becomes none, because optional() tests for null
  // before it decodes.
  VLX_READ(out.features, f->optional<json>({"features"}));
  // The user's members stand beside the others at the top level of the profile object, not in a
  // nested one.
  VLX_READ(out.user.id, f->optional<std::int64_t>({"id"}));
  VLX_READ(out.user.email, f->optional<std::string>({"email"}));
  VLX_READ(out.user.username, f->optional<std::string>({"username", "user_name"}));
  return out;
}

ReadResult<PluginLatestBody> Decoder<PluginLatestBody>::decode(const JsonIn& in) {
  auto f = Fields::of(in, "PluginLatestBody");
  if (!f) return tl::unexpected(std::move(f.error()));
  PluginLatestBody out;
  // Absent is the empty text; null is refused.
  auto version = f->find({"latest_version"});
  if (!version) return tl::unexpected(std::move(version.error()));
  // find() is used because required() would refuse an absent member and optional() would let null
  // pass as none. A null gets through find() and meets the string reading here.
  if (*version) VLX_READ(out.latest_version, api::decode<std::string>(**version));
  VLX_READ(out.sha256, f->optional<std::string>({"sha256"}));
  VLX_READ(out.url, f->optional<std::string>({"url"}));
  return out;
}

ReadResult<AutopackageReq> Decoder<AutopackageReq>::decode(const JsonIn& in) {
  auto f = Fields::of(in, "AutopackageReq");
  if (!f) return tl::unexpected(std::move(f.error()));
  AutopackageReq out;
  // Both members may be missing, so {} is a valid body; a body that is not an object is still
  // refused by Fields::of.
  VLX_READ(out.scene_name, f->optional<std::string>({"scene_name"}));
  VLX_READ(out.client_id, f->optional<std::string>({"client_id"}));
  return out;
}

}  // namespace vlx::api
