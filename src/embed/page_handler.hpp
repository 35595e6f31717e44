// Answers the web view's requests for the application's own pages from the embedded table: the WebKitGTK
// custom scheme and the browser shell both serve through `serve_asset`.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embed/asset_table.hpp"

namespace vlx::embed {

struct PageResponse {
  int status = 200;  // 200, or 404 when not even "index.html" exists
  // Always holds "Content-Type" (WebKitGTK drops the response's MIME type once headers are set, so send this
  // header list as it is); HTML pages also carry "Content-Security-Policy".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  [[nodiscard]] std::string_view header(
      std::string_view name) const;  // "" when absent; name case-insensitive
};

// `path` is the request's path as it arrived, still percent-encoded ("/", "/jobs/123/",
// "/assets/x-AbCd1234.js"); a query or fragment after it is ignored. Any path that names no file is answered
// with "index.html", so the front end's screen addresses load the page.
[[nodiscard]] PageResponse serve_asset(const AssetTable& table, std::string_view path);

// The same with the policy given explicitly instead of the build's own (`content_security_policy()`).
[[nodiscard]] PageResponse serve_asset(const AssetTable& table, std::string_view policy,
                                       std::string_view path);

// The media type the handler sends for a file.
[[nodiscard]] std::string_view media_type(std::string_view key, std::string_view plain);

}  // namespace vlx::embed
