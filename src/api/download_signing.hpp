// The answer of POST "/downloads/sign-batch": presigned GET and HEAD URLs per object key, each map accepted as a
// list of {key, url} (or [key, url]) or as an object keyed by object key, and the expiry of the URLs.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "api/json_in.hpp"

namespace vlx::api {

using KeyUrlMap = std::map<std::string, std::string>;

struct DownloadSignBatchResp {
  KeyUrlMap urls;
  KeyUrlMap heads;
  // Seconds since the Unix epoch; 0 or below means the service gave none.
  std::int64_t expires_at = 0;
};

// One URL map in any of its accepted shapes.
[[nodiscard]] ReadResult<KeyUrlMap> read_key_url_shape(const json& value);

template <> struct Decoder<DownloadSignBatchResp> { static ReadResult<DownloadSignBatchResp> decode(const JsonIn& in); };

}  // namespace vlx::api
