// What the upload engine checks before a presigned URL carries bytes, and what it reads from one.
//
// A presigned URL is a credential: whoever holds it may write the object until it expires. So the engine sends
// bodies only over https (plain http only to this machine's loopback, where the test double and a local sink live),
// and never prints a URL's query in a log line or an error: `url_for_log` is the only form that leaves.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vlx::transport {

// A PUT that moves no byte for this long has stalled; the attempt fails and the retry rule takes over.
inline constexpr std::chrono::seconds kStoragePutStallLimit{60};

// Nothing when the URL may carry an upload body: https, or http to 127.0.0.0/8, localhost or [::1]; any other
// scheme (file:// included), user information in the authority or an unparsable URL is refused. The refusal names
// the scheme and host only.
[[nodiscard]] Status check_put_url(std::string_view url);

// Whether the URL's X-Amz-SignedHeaders parameter lists `header` (lower-case), its ";" written plain or as %3B.
[[nodiscard]] bool presign_signs_header(std::string_view url, std::string_view header);
// Whether a single-PUT URL signs "x-amz-checksum-crc32": only then may the PUT carry that header, since storage
// refuses an x-amz-* header that the URL did not sign.
[[nodiscard]] bool presign_signs_checksum(std::string_view url);

// The URL without its query and fragment (which carry the signature and the credential).
[[nodiscard]] std::string url_for_log(std::string_view url);

}  // namespace vlx::transport
