/*
 * Reads the answer to a batch signing request from JSON into two key-to-URL maps and an expiry.
 * The decoder takes an array by position or an object by field name, and both routes pass the maps
 * through the same shape reader. Parts that are left out keep their defaults, while one entry of
 * the wrong shape fails its whole map.
 */
#include "api/download_signing.hpp"

namespace vlx::api {

namespace {

constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum Shape";

// {"key", "url", ...} or ["key", "url"].
bool read_key_url(const json& element, std::string& key, std::string& url) {
  if (element.is_object()) {
    auto k = element.find("key");
    auto u = element.find("url");
    if (k == element.end() || u == element.end() || !k->is_string() || !u->is_string()) return false;
    key = k->get<std::string>();
    url = u->get<std::string>();
    return true;
  }
  // The pair must be exactly two strings, whereas the object form above ignores extra fields.
  if (element.is_array() && element.size() == 2 && element[0].is_string() && element[1].is_string()) {
    key = element[0].get<std::string>();
    url = element[1].get<std::string>();
    return true;
  }
  return false;
}

}  // namespace

// Null reads as an empty map. A single pair still has to sit inside a list: [["k","u"]] gives one
// entry, while ["k","u"] fails because its first element is a bare string.
ReadResult<KeyUrlMap> read_key_url_shape(const json& value) {
  KeyUrlMap out;
  if (value.is_null()) return out;
  if (value.is_array()) {
    for (const auto& element : value) {
      std::string key;
      std::string url;
      if (!read_key_url(element, key, url)) return tl::unexpected(std::string(kNoVariant));
      // A key given twice keeps its later URL.
      out.insert_or_assign(std::move(key), std::move(url));
    }
    return out;
  }
  if (value.is_object()) {
    for (const auto& [key, url] : value.items()) {
      if (!url.is_string()) return tl::unexpected(std::string(kNoVariant));
      out.insert_or_assign(key, url.get<std::string>());
    }
    return out;
  }
  return tl::unexpected(std::string(kNoVariant));
}

ReadResult<DownloadSignBatchResp> Decoder<DownloadSignBatchResp>::decode(const JsonIn& in) {
  // The positional form [urls, heads, expiresAt]: trailing items may be left out.
  if (in.value.is_array()) {
    if (in.value.size() > 3) {
      return tl::unexpected("invalid length " + std::to_string(in.value.size()) + ", expected at most 3 elements");
    }
    DownloadSignBatchResp out;
    // For [[["a","u"]], null] urls gets one entry, heads is read as empty and expires_at stays 0.
    if (in.value.size() > 0) VLX_READ(out.urls, read_key_url_shape(in.value[0]));
    if (in.value.size() > 1) VLX_READ(out.heads, read_key_url_shape(in.value[1]));
    if (in.value.size() > 2) VLX_READ(out.expires_at, api::decode<std::int64_t>(in.element(2)));
    return out;
  }
  auto f = Fields::of(in, "DownloadSignBatchResp");
  if (!f) return tl::unexpected(std::move(f.error()));
  DownloadSignBatchResp out;
  auto urls = f->find({"urls"});
  if (!urls) return tl::unexpected(std::move(urls.error()));
  if (*urls) VLX_READ(out.urls, read_key_url_shape((*urls)->value));
  auto heads = f->find({"heads"});
  if (!heads) return tl::unexpected(std::move(heads.error()));
  if (*heads) VLX_READ(out.heads, read_key_url_shape((*heads)->value));
  auto expires = f->find({"expiresAt", "expires_at"});
  if (!expires) return tl::unexpected(std::move(expires.error()));
  if (*expires) VLX_READ(out.expires_at, api::decode<std::int64_t>(**expires));
  return out;
}

}  // namespace vlx::api
