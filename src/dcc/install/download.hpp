// Asking the plug-in registry for the current plug-in of a DCC, and downloading its bundle.
//
// A bundle is written into a new file of its own (created exclusively, never through a link) in a private folder
// of the user's cache folder, and hashed as it is written: the install pipeline checks that digest and unpacks
// that same file, so two installs never share a download and nothing unpacked went unhashed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "dcc/detect/kind.hpp"
#include "error.hpp"
#include "platform/app_dirs.hpp"
#include "runtime.hpp"

namespace vlx::dcc {

// The largest bundle accepted: 200 MiB.
inline constexpr std::uint64_t kBundleCap = 209'715'200;

// The registry's answer for `kind`, or "dcc.not-published" (nothing published), or "dcc.download-failed" with
// params {app, stage: "registry"} (the registry could not be asked, or it published a bundle without a checksum).
[[nodiscard]] Task<CmdResult<api::PluginLatestBody>> lookup_plugin_latest(const api::ApiClient& api, DccKind kind);

// The folder downloads go into: "plugin-bundles" in the cache folder, private to this user (0700).
[[nodiscard]] Result<std::filesystem::path> bundle_download_dir(const platform::EnvLookup& env);

// A downloaded bundle: the file this download created, and the SHA-256 (64 lower-case hex digits) of the bytes it
// wrote into it.
struct DownloadedBundle {
  std::filesystem::path path;
  std::string sha256;
  std::uint64_t size = 0;
};

struct DownloadOptions {
  // Test routing of the download's own HTTP client (see `api::build_shared_http_client`).
  std::vector<std::string> connect_to{};
  std::string ca_file{};
  std::uint64_t cap = kBundleCap;
};

// Fetches the https `url` into a new file "{stem}-{random}.zip" of `folder` (a private folder of this user). Every
// failure is "dcc.download-failed" and removes the file; messages show the URL without its query.
[[nodiscard]] Task<CmdResult<DownloadedBundle>> download_plugin_bundle(asio::thread_pool& blocking, std::string url,
                                                                       std::filesystem::path folder,
                                                                       std::string stem, DownloadOptions options);

// The URL as messages show it: without its query and fragment.
[[nodiscard]] std::string url_for_message(std::string_view url);

// The SHA-256 of the file at `path` as 64 lower-case hex digits, read in pieces of 8192 bytes. Errors: "open {}"
// and "hash file". Blocking.
[[nodiscard]] Result<std::string> sha256_of_file(const std::filesystem::path& path);

}  // namespace vlx::dcc
