// Packaging of a scene that came without a usable files manifest: the scene's enumerator lists its files,
// referenced scenes are followed, each reported path is resolved against the folders where the file may
// really lie (textures move; DCCs write sequences as patterns), and every file found gets its object key
// under the project prefix. A file that cannot be found stops the submission: a job rendered without its
// textures is still paid for.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "api/api_client.hpp"
#include "dcc/enumerate.hpp"
#include "dcc/submit_result.hpp"
#include "error.hpp"
#include "render/payload.hpp"
#include "render/queue.hpp"
#include "runtime.hpp"
#include "state/render_jobs_store.hpp"
#include "storage/object_key.hpp"

namespace vlx::dcc {

struct PackageEntry {
  std::string local_path;  // canonical
  std::string key;
  // The path as the enumerator reported it, for files found through a sequence pattern.
  std::optional<std::string> reference;
  // Found by an ASCII-case-insensitive name match.
  bool case_fold = false;

  friend bool operator==(const PackageEntry&, const PackageEntry&) = default;
};

struct MissingAsset {
  // The reported path, or "unsafe path: {found path}" when the file found could not get a key of its own.
  std::string text;
  // The candidate paths looked at, in order.
  std::vector<std::string> tried;

  friend bool operator==(const MissingAsset&, const MissingAsset&) = default;
};

struct Package {
  std::string scene_key;
  std::vector<PackageEntry> entries;  // the scene first
  std::vector<MissingAsset> missing;
};

// The object key of a local file: storage mirrors its absolute path under the project prefix. A path that is
// already a key of an earlier job's output ("velmora_…_vlxspaces/VelmoraOutput/…") is kept as it is, once it
// passes the NUL, traversal and workspace checks.
[[nodiscard]] tl::expected<std::string, storage::ObjectKeyError> package_object_key(std::string_view prefix,
                                                                                    std::string_view path);

// Blocking (folder listings, enumerator runs that may start a DCC): call it on the blocking pool. An
// enumeration that did not happen fails with "render.not-packaged" and its reason; files that are not found
// are `missing`.
[[nodiscard]] CmdResult<Package> package_scene(std::string_view prefix, const std::string& scene_path,
                                               const SceneEnumerator& enumerator);
[[nodiscard]] Task<CmdResult<Package>> package_scene_on(asio::thread_pool& blocking, std::string prefix,
                                                        std::string scene_path,
                                                        std::shared_ptr<const SceneEnumerator> enumerator);

// "render.not-packaged" with "{n} missing asset(s): {first five}", or nothing when none is missing.
[[nodiscard]] CmdResult<void> check_nothing_missing(const Package& package);

// What the enumerator road needs besides the scene.
struct PackageSubmitContext {
  api::ApiClient api;               // signs the sidecars; its HTTP client sends them
  render::RenderSubmitQueue queue;  // bound to the submitting account
  asio::thread_pool* blocking = nullptr;
  // The upload of the package's entries under the project prefix (the upload engine's submit upload, with the
  // project lease and the progress report bound by the pipeline).
  std::function<Task<CmdResult<void>>(const Package& package, const std::string& project_prefix)> upload;
};

// Packages, uploads, uploads the sidecars, builds the payload (package job id = the submission id) and queues
// the render job; answers the farm's job id.
[[nodiscard]] Task<CmdResult<std::int64_t>> package_and_submit(
    std::string scene_path, std::string project_prefix, std::string user_name, std::string submission_id,
    DccKind dcc, std::shared_ptr<const SceneEnumerator> enumerator, PackageSubmitContext ctx);

// Packages only and answers the note "packaged {n} file(s) for {dcc} — no submit from this path (…)".
[[nodiscard]] Task<CmdResult<std::string>> package_only(asio::thread_pool& blocking, std::string scene_path,
                                                        std::string project_prefix, DccKind dcc,
                                                        std::shared_ptr<const SceneEnumerator> enumerator);

// The DCC token of the packaging note: "3dsmax", "maya", "blender", "cinema4d", "houdini".

// The submitting account's key, or the Offline failure of a submission nobody is signed in for.
[[nodiscard]] tl::expected<std::string, SubmitError> require_account_key(
    const std::optional<std::string>& owner_key);

// The failure an attempt's command error becomes, and whether it is retried. "render.submit-failed" is Final
// only when the newest queue copy of the submission that belongs to its owner (or to nobody) failed for good.
[[nodiscard]] Task<SubmitError> classify_submit_error(CmdError error, std::string submission_id,
                                                      std::shared_ptr<state::RenderJobStore> store);

}  // namespace vlx::dcc
