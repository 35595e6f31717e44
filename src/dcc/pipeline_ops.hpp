// The steps the submission pipeline calls but does not own: the sidecar readers and checks, packaging by an
// enumerator, the sidecar upload, the render payload, the error classifier and the submission upload. They come in
// as plain callables filled at set-up, so the pipeline's order, gates and outcomes are tested with stand-ins and
// the real steps plug in without the pipeline knowing their modules.
//
// A callable left empty is a step this build does not have: the pipeline answers it as the failure
// "internal" "<name> is not available in this build" instead of calling it.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api_client.hpp"
#include "dcc/enumerate.hpp"
#include "dcc/sidecars.hpp"
#include "dcc/submit_result.hpp"
#include "error.hpp"
#include "render/payload.hpp"
#include "render/queue.hpp"
#include "runtime.hpp"
#include "transport/integrity.hpp"
#include "transport/progress.hpp"

namespace vlx {
class AppContext;
}

namespace vlx::dcc {

// One file of a manifest submission, in the order the upload takes them.
struct SubmitFileEntry {
  std::optional<transport::SourceFingerprint> pinned;  // set for a file the plug-in pinned and the content check confirmed
  std::string local_path;
  std::string key;  // the object key
  std::optional<std::string> display_name;  // left empty by the manifest road
  bool optional = false;                    // left false by the manifest road

  friend bool operator==(const SubmitFileEntry&, const SubmitFileEntry&) = default;
};

// What became of "<stem>_files.json" for the messages of a submission without a usable manifest.
enum class ManifestPresence : std::uint8_t { Absent, Present, Unreadable };

// The work of one enumerator road: the enumerator chosen for the scene and everything the packaging needs.
struct EnumerateWork {
  std::shared_ptr<const SceneEnumerator> enumerator;
  std::optional<std::string> interpreter;  // none for the Maya ASCII scanner
  std::string scene_path;
  std::string key_prefix;
  std::string username;
  std::string sid;
  std::shared_ptr<AppContext> ctx;
  render::RenderSubmitQueue queue;  // bound to the submission's account
  transport::ProgressSink progress;
  DccKind dcc = DccKind::Maya;  // the scene's DCC, by its file extension
};

// The upload of a manifest submission's files under the project lease, with its history row.
struct SubmitUpload {
  std::shared_ptr<AppContext> ctx;
  api::ApiClient api;  // bound to the submission's account
  std::string key_prefix;
  std::string sid;
  std::vector<SubmitFileEntry> files;
  transport::ProgressSink on_progress;
};

// The render payload's inputs on the manifest road.
struct PayloadInputs {
  std::string scene_path;
  std::string key_prefix;
  std::string scene_key;
  nlohmann::json scene_info;
  std::any sidecars;  // what `upload_sidecars` answered, handed on untouched
  DccKind dcc = DccKind::Maya;
};

struct PipelineOps {
  // "<stem>_scene_info.json" beside the scene as a JSON object ({} when missing); "render.scene-info-invalid"
  // otherwise. Blocking: called on the blocking pool.
  std::function<CmdResult<nlohmann::json>(const std::string& scene_path)> read_scene_info_sidecar;
  // The captured account key, or the `Offline` error "profile: auth.no-token: …" when there is none.
  std::function<tl::expected<std::string, SubmitError>(const std::optional<std::string>& owner_key)>
      require_account_key;
  std::function<CmdResult<void>(const nlohmann::json& scene_info)> check_houdini_output_name;
  std::function<bool(const nlohmann::json& project_files)> manifest_is_pinned;
  std::function<CmdResult<std::vector<PinnedFile>>(const nlohmann::json& project_files)> pinned_manifest_rows;
  // Blocking: called on the blocking pool. Local path -> what the check saw.
  std::function<CmdResult<std::map<std::string, transport::SourceFingerprint>>(const std::vector<PinnedFile>& rows)>
      reverify_packaged_files;
  // The `Final` error of a DCC whose manifest could not be used and whose interpreter is not configured.
  std::function<SubmitError(std::string_view dcc_name, const std::string& scene_path, ManifestPresence manifest,
                            const std::optional<std::string>& fallback_reason)>
      plugin_manifest_failure;
  // Lists, packages and uploads the scene's files, then enqueues and sends the render job: the farm's job id.
  std::function<Task<CmdResult<std::int64_t>>(EnumerateWork work)> enumerate_and_submit;
  // Lists and packages without a submit: the note for the registry.
  std::function<Task<CmdResult<std::string>>(EnumerateWork work)> enumerate_and_package;
  // A work step's error as the attempt's error (message "code: message", the code, the kind by code).
  std::function<Task<SubmitError>(CmdError error, std::string sid)> classify_submit_error;
  // Signs and uploads the sidecars with the submission's account; the result goes to `build_render_payload` as it is.
  std::function<Task<CmdResult<std::any>>(std::string scene_path, std::string username, api::ApiClient api)>
      upload_sidecars;
  // May read the scene (the Maya ASCII renderer line), so it runs off the runtime threads.
  std::function<Task<CmdResult<render::RenderPayload>>(PayloadInputs inputs)> build_render_payload;
  std::function<Task<CmdResult<void>>(SubmitUpload upload)> upload_for_submit;
};

}  // namespace vlx::dcc
