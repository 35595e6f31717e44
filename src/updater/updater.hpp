// The client's updater: asks the update endpoint whether a newer version is offered, downloads the new executable
// while checking its minisign signature, and puts the verified bytes in place of the program file recorded at
// start-up. The restart is the person's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "http_proxy/http_client.hpp"
#include "runtime.hpp"

namespace vlx::updater {

inline constexpr std::size_t kManifestLimit = 64 * 1024;
inline constexpr std::uint64_t kArtefactLimit = std::uint64_t{1} << 30;

struct UpdaterConfig {
  // The endpoint with its placeholders filled.
  std::string endpoint;
  // Base64 of the minisign public-key file.
  std::string pubkey;
  std::string current_version;
  // The program file recorded at start-up (/proc/self/exe), replaced by an install.
  std::filesystem::path program;
  // A folder of this user's own (made 0700) for the download.
  std::filesystem::path work_dir;
  // Plain http to the endpoint's own origin when that is a loopback host; the e2e build's service double speaks
  // nothing else.
  bool allow_loopback_http = false;
  std::uint64_t artefact_limit = kArtefactLimit;
};

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string date;
  std::string body;
  std::string url;
  std::string signature;  // the .minisig text

  // {version, currentVersion, date, body}
  [[nodiscard]] nlohmann::json to_json() const;
};

// Semantic versions: major.minor.patch, a pre-release ranks below its release. Nothing when either does not parse.
[[nodiscard]] std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The manifest answer: 204 nothing; 200 an offer when its version is newer than `current`.
[[nodiscard]] Result<std::optional<UpdateInfo>> read_manifest(std::uint16_t status, std::string_view body,
                                                              std::string_view current);

class Updater {
 public:
  using OnEvent = std::function<void(const nlohmann::json&)>;

  Updater(UpdaterConfig config, std::shared_ptr<http::Client> http);
  ~Updater();

  // Asks the endpoint; an offer is also kept as the update the page was last shown (see offered()).
  [[nodiscard]] Task<Result<std::optional<UpdateInfo>>> check();
  // The update the last check that found one offered. A later check that finds nothing or fails leaves it: the page
  // may still hold that offer and ask for it to be downloaded.
  [[nodiscard]] std::optional<UpdateInfo> offered() const;
  // Streams the artefact into a private unnamed file, capped while it arrives, and checks its signature; answers
  // once the bytes are verified. Events: {event: "Started", data: {contentLength}}, {event: "Progress", data:
  // {chunkLength}}, {event: "Finished"}.
  [[nodiscard]] Task<Status> download(UpdateInfo info, OnEvent on_event);
  // Writes the verified bytes beside the program file, makes them executable and renames them over it.
  [[nodiscard]] Status install();
  [[nodiscard]] Task<Status> download_and_install(UpdateInfo info, OnEvent on_event);

  [[nodiscard]] const UpdaterConfig& config() const { return config_; }

 private:
  [[nodiscard]] Status url_allowed(std::string_view url) const;
  [[nodiscard]] http::Request request_to(std::string url) const;

  UpdaterConfig config_;
  std::shared_ptr<http::Client> http_;
  mutable std::mutex mu_;
  std::optional<UpdateInfo> offered_;
  int verified_fd_ = -1;  // the verified artefact, never reachable by a path
  std::uint64_t verified_size_ = 0;
};

}  // namespace vlx::updater
