// The render payload of a plug-in submission: the scene-info sidecar's render settings, normalised and
// completed with per-DCC defaults, plus the storage names of the scene and its sidecars. Also the output-name
// rules, with the Houdini check the pipeline runs before anything is uploaded.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "dcc/sidecar_upload.hpp"
#include "error.hpp"
#include "render/payload.hpp"
#include "runtime.hpp"

namespace vlx::dcc {

// "{file}.{type}" of outputNameFile and outputNameType (trimmed, the type's leading dots dropped), none when
// either is missing, empty or holds "/" or "\".
[[nodiscard]] std::optional<std::string> compose_output_name(const nlohmann::ordered_json& scene_info);
// A Houdini frame token ("F", "F4", "$F", "$F4"): its padding; none for anything else.
[[nodiscard]] std::optional<int> frame_token_padding(std::string_view token);
// The output name in the farm's frame-token form: shot.$F4.exr -> shot.F4.exr, shot.exr -> shot.F4.exr.
[[nodiscard]] std::string normalize_houdini_frame_token(std::string_view name);
// Nothing, or "render.scene-info-invalid" when the farm would refuse the Houdini output name.
[[nodiscard]] CmdResult<void> check_houdini_output_name(const nlohmann::ordered_json& scene_info);

// The payload of one attempt; never fails (unusable values fall back to defaults). The Maya ASCII read
// (`read_maya_current_renderer`) runs on `blocking`. package_job_id is left for the caller to set.
[[nodiscard]] Task<render::RenderPayload> build_render_payload(
    asio::thread_pool& blocking, std::string scene_path, std::string project_prefix, std::string scene_key,
    nlohmann::ordered_json scene_info, DccKind dcc, SidecarNames sidecars);

}  // namespace vlx::dcc
