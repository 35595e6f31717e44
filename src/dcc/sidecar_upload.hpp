// The sidecars go to storage beside the job: the farm reads the render settings and the plug-in's file list
// from there, not from the client. Each attempt uploads them under new names, signed one presigned PUT per
// sidecar with the CRC-32 of its body bound into the URL, so storage takes exactly the bytes the client read.
#pragma once

#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "api/records.hpp"
#include "error.hpp"
#include "runtime.hpp"

namespace vlx::dcc {

// The three object names the render payload carries ("s3_scene_info_path", "s3_analyze_path",
// "s3_file_list_path").
struct SidecarNames {
  std::string scene_info;
  std::string analyze;
  std::string files;

  friend bool operator==(const SidecarNames&, const SidecarNames&) = default;
};

struct SidecarSignEntry {
  std::string key;
  std::string crc32;  // the body's CRC-32, big-endian bytes in standard Base64 ("{}" is "o6a/Qw==")
};

// 16 lower-case hex characters from the system random source (a counter, clock and pid mix when it fails).
[[nodiscard]] std::string new_sidecar_name_id();

// One POST "/render/plugin/sign-sidecars"; no retry of its own.
[[nodiscard]] Task<api::ApiResult<std::vector<api::SignedPutUrl>>> sign_sidecars(
    api::ApiClient api, std::vector<SidecarSignEntry> entries);

// "uploads.sidecar-put-failed" with "sidecar PUT {name}: {error}".
[[nodiscard]] CmdError sidecar_put_error(std::string_view object_name, std::string_view error_text);

// Signs and PUTs the scene's sidecars ("{}" for a missing one) and the plug-in's optional manifest; answers
// the three object names. `user_name` is the profile's user name ("unknown" when it has none).
[[nodiscard]] Task<CmdResult<SidecarNames>> upload_sidecars(std::string scene_path, std::string user_name,
                                                            api::ApiClient api);

}  // namespace vlx::dcc
