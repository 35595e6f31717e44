// Which submission a scene is, and which submission ids may name a file.
#pragma once

#include <string>
#include <string_view>

namespace vlx::dcc {

// The longest id, in bytes, that names a file of the autopack folder.
inline constexpr std::size_t kMaxSubmissionIdBytes = 128;

// Whether `id` may become part of a file name in the autopack folder ("<id>_confirm_request.json" and the like):
// 1 to 128 bytes, no "/" or "\", no ".." anywhere, and no control byte (below 0x20, or 0x7F). A NUL would cut
// the C path short and a line break would reach logs and headers, so those are refused with the separators. The
// bridge's routes and the submission panel's commands share this one rule.
[[nodiscard]] bool is_safe_submission_id(std::string_view id);

struct SubmissionId {
  std::string id;
  // True when the id was made from the scene path (no usable sidecar id).
  bool derived = false;

  friend bool operator==(const SubmissionId&, const SubmissionId&) = default;
};

// The submission id of a scene, from the scene path exactly as the plug-in sent it: the "submission_id" of the
// scene-info sidecar "<stem>_scene_info.json" beside the scene when it holds a non-empty text, otherwise
// "<stem>-<8 hex digits>" hashed from the path text. Reads the sidecar (blocking); never fails.
[[nodiscard]] SubmissionId derive_submission_id(std::string_view scene_name);

// The derived form alone, without looking for a sidecar.
[[nodiscard]] std::string derived_submission_id(std::string_view scene_name);

// The scene's file stem: its last component without the last extension ("scene.final.ma" gives "scene.final";
// ".hidden" and "plain" stay whole); invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string scene_stem(std::string_view scene_name);

// SipHash-1-3 with both keys zero, the 64-bit result.
[[nodiscard]] std::uint64_t siphash13_zero_key(std::string_view bytes);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view text);

}  // namespace vlx::dcc
