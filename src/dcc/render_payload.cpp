/*
 * Turns the scene-info JSON of a plug-in submission into the render payload. Some keys are taken
 * out of the JSON into typed payload fields, software and renderer are read but stay in it, the
 * camera, take and frame keys are rewritten in place, and what is left travels on as the payload's
 * extra data. Unusable values fall back to defaults instead of failing. The output-name rules are
 * shared by the payload and the Houdini check, so both work on the same composed name.
 */
#include "dcc/render_payload.hpp"

#include <fmt/format.h>

#include <array>

#include "dcc/detect/scan.hpp"
#include "dcc/submission_id.hpp"
#include "log.hpp"

namespace vlx::dcc {
namespace {

using nlohmann::ordered_json;

struct DccDefaults {
  std::string_view software;
  std::string_view renderer;
};

// Indexed by `DccKind`.
constexpr std::array<DccDefaults, 5> kDefaults = {{
    {"3dsmax_2025", "vray_6"},
    {"maya_2024", "vray_6"},
    {"blend_45", "blend_cycles_cpu"},
    {"c4d_2024", "standard"},
    {"houdini_21_0", "mantra_cpu"},
}};

// The enum value is the table index, so the rows must follow the order of the enumerators. A DCC
// without a row makes at() throw std::out_of_range.
const DccDefaults& defaults_of(DccKind dcc) { return kDefaults.at(static_cast<std::size_t>(dcc)); }

constexpr std::string_view kBlank = " \t\n\r\f\v";

// The result is a view into the argument, which must outlive it. Text made only of blanks gives an
// empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte characters pass
// through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Removes `key` and answers its value (null when absent).
ordered_json take(ordered_json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  // The value is moved out first because erase destroys the element and invalidates the iterator.
  ordered_json value = std::move(*it);
  object.erase(it);
  return value;
}

// An existing key keeps its position and gets the new value; a new key goes to the end.
void put(ordered_json& object, const std::string& key, ordered_json value) { object[key] = std::move(value); }

// The answer is 10, 20 or 30. The integer 20 stays 20, while 25, -10, the float 20.0 and the
// string "20" all become 10, because strings are matched only against the price labels below.
std::uint64_t priority_of(const ordered_json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    if (value.is_number_unsigned() || value.get<std::int64_t>() >= 0) {
      const auto p = value.get<std::uint64_t>();
      if (p == 10 || p == 20 || p == 30) return p;
    }
    return 10;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "$0.008/GHz-hrs - 80 nodes" || text == "$0.008/GHz-hrs - 100 nodes") return 20;
    if (text == "$0.012/GHz-hrs - 180 nodes" || text == "$0.012/GHz-hrs - 200 nodes") return 30;
  }
  return 10;
}

// Out-of-range values are replaced, not clamped: 100 stays 100, but 101, 0, -5 and the string "10"
// all give 1.
std::uint64_t frames_per_task_of(const ordered_json& value) {
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    const auto n = value.get<std::uint64_t>();
    if (n >= 1 && n <= 100) return n;
  }
  return 1;
}

// A missing, non-string or empty value gives the DCC's default. The year split needs exactly four
// digits at the end without an underscore before them; the n == 4 test comes first so that n - 5
// cannot wrap below zero.
std::string software_of(const ordered_json& value, DccKind dcc) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty())
    return std::string(defaults_of(dcc).software);
  const auto& text = value.get_ref<const std::string&>();
  const std::size_t n = text.size();
  // "maya2024" is how some plug-ins write the token the farm knows as "maya_2024".
  if (n > 3 && is_digit(text[n - 1]) && is_digit(text[n - 2]) && is_digit(text[n - 3]) &&
      is_digit(text[n - 4]) && (n == 4 || text[n - 5] != '_')) {
    // For "maya2024" n is 8, so "maya" and "2024" are joined as "maya_2024". Tokens such as
    // "maya_2024" and "blend_45" do not get here and are returned unchanged.
    return fmt::format("{}_{}", text.substr(0, n - 4), text.substr(n - 4));
  }
  return text;
}

// " VRay_6 " becomes "vray_6"; a blank or non-string value gives the DCC's default.
std::string renderer_of(const ordered_json& value, DccKind dcc) {
  if (value.is_string()) {
    const std::string_view trimmed = trim(value.get_ref<const std::string&>());
    if (!trimmed.empty()) return ascii_lower(trimmed);
  }
  return std::string(defaults_of(dcc).renderer);
}

// Accepts a plain string or an object. In an object "name" wins over "camera", and a "name" that
// is not a string is passed over in favour of "camera".
std::optional<std::string> camera_name_of(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    for (const char* key : {"name", "camera"}) {
      auto it = value.find(key);
      if (it != value.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return std::nullopt;
}

// 3ds Max gets the list as "selected_cameras" and its first entry as "camera"; the other DCCs get
// one comma-separated string under the old key, so ["A", {"name": "B"}] becomes "A,B". A value
// that is not an array is left alone.
void rewrite_cameras(ordered_json& info, DccKind dcc) {
  auto it = info.find("render_cameras");
  if (it == info.end() || !it->is_array()) return;
  std::vector<std::string> names;
  for (const auto& element : *it) {
    if (auto name = camera_name_of(element)) names.push_back(std::move(*name));
  }
  // The names are copies, so the array can go now. When it held no usable name, the key stays
  // absent.
  info.erase(it);
  if (names.empty()) return;
  if (dcc == DccKind::Max3ds) {
    put(info, "selected_cameras", names);
    put(info, "camera", names.front());
  } else {
    put(info, "render_cameras", fmt::format("{}", fmt::join(names, ",")));
  }
}

// Only the first usable take survives: ["", {"take_name": "Main"}, "B"] gives selected_takes
// ["Main"].
void rewrite_takes(ordered_json& info) {
  auto it = info.find("render_takes");
  if (it == info.end() || !it->is_array()) return;
  std::optional<std::string> chosen;
  for (const auto& element : *it) {
    if (element.is_string() && !element.get_ref<const std::string&>().empty()) {
      chosen = element.get<std::string>();
      break;
    }
    if (element.is_object()) {
      auto name = element.find("take_name");
      if (name != element.end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
        chosen = name->get<std::string>();
        break;
      }
    }
  }
  // The old keys are removed even when no take was usable; the payload then names no take at all.
  info.erase(it);
  (void)take(info, "use_multiple_takes");
  if (chosen) put(info, "selected_takes", ordered_json::array({*chosen}));
}

void rewrite_frame_range(ordered_json& info) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPairs = {{
      {"startFrame", "start_frame"},
      {"endFrame", "end_frame"},
      {"incrementStep", "frame_increment"},
  }};
  for (const auto& [camel, snake] : kPairs) {
    auto it = info.find(camel);
    if (it == info.end()) continue;
    ordered_json value = take(info, camel);
    // A snake_case value already present wins and the camelCase one is dropped: startFrame 1
    // beside start_frame 5 leaves 5.
    if (!info.contains(snake)) put(info, std::string(snake), std::move(value));
  }
}

// Folders are cut off first, so a dot in a folder name is not taken for an extension. The case of
// the extension does not matter.
bool has_extension_ma(std::string_view scene_path) {
  const auto slash = scene_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? scene_path : scene_path.substr(slash + 1);
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && ascii_lower(name.substr(dot + 1)) == "ma";
}

bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The farm's output-name shape: name.F<digit>.ext, the extension 2 to 5 letters or digits.
bool has_farm_shape(std::string_view name) {
  if (name.find_first_of("/\\\n\r") != std::string_view::npos) return false;
  const auto last = name.rfind('.');
  if (last == std::string_view::npos) return false;
  const std::string_view ext = name.substr(last + 1);
  if (ext.size() < 2 || ext.size() > 5) return false;
  for (char c : ext) {
    if (!is_alnum(c)) return false;
  }
  const std::string_view rest = name.substr(0, last);
  const auto middle_dot = rest.rfind('.');
  if (middle_dot == std::string_view::npos) return false;
  const std::string_view middle = rest.substr(middle_dot + 1);
  // In "shot.F4.exr" the middle part is "F4" and its dot is at index 4. "shot.F10.exr" fails on
  // the two-character limit, and ".F4.exr" because no name stands before the token.
  return middle.size() == 2 && middle[0] == 'F' && is_digit(middle[1]) && middle_dot > 0;
}

}  // namespace

std::optional<std::string> compose_output_name(const ordered_json& scene_info) {
  auto file = scene_info.find("outputNameFile");
  auto type = scene_info.find("outputNameType");
  if (file == scene_info.end() || type == scene_info.end() || !file->is_string() || !type->is_string()) {
    return std::nullopt;
  }
  const std::string_view name = trim(file->get_ref<const std::string&>());
  std::string_view ext = trim(type->get_ref<const std::string&>());
  while (ext.starts_with('.')) ext.remove_prefix(1);
  // Tested after the dots are dropped, so a type of "." counts as empty.
  if (name.empty() || ext.empty()) return std::nullopt;
  if (name.find_first_of("/\\") != std::string_view::npos ||
      ext.find_first_of("/\\") != std::string_view::npos) {
    return std::nullopt;
  }
  return fmt::format("{}.{}", name, ext);
}

std::optional<int> frame_token_padding(std::string_view token) {
  if (token.starts_with('$')) token.remove_prefix(1);
  if (token == "F") return 1;
  // Only one padding digit is accepted: "$F4" gives 4, while "F10" is no token.
  if (token.size() == 2 && token[0] == 'F' && is_digit(token[1])) return token[1] - '0';
  return std::nullopt;
}

// Only the part just before the extension can be the token. "shot.$F.exr" becomes "shot.F1.exr",
// and "shot.v2.exr" becomes "shot.v2.F4.exr" because "v2" is kept as part of the name. A name
// already in the farm's form comes back unchanged.
std::string normalize_houdini_frame_token(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name);
  const std::string_view stem = name.substr(0, dot);
  const std::string_view ext = name.substr(dot + 1);
  if (stem.empty() || ext.empty()) return std::string(name);
  const auto inner = stem.rfind('.');
  if (inner != std::string_view::npos && inner > 0) {
    const std::string_view base = stem.substr(0, inner);
    if (const auto padding = frame_token_padding(stem.substr(inner + 1))) {
      return fmt::format("{}.F{}.{}", base, *padding, ext);
    }
    return fmt::format("{}.F4.{}", stem, ext);
  }
  // A name that is only a token, such as "$F4.exr", has no base to put before it and is returned
  // as it came; has_farm_shape then refuses it.
  if (frame_token_padding(stem)) return std::string(name);
  return fmt::format("{}.F4.{}", stem, ext);
}

CmdResult<void> check_houdini_output_name(const ordered_json& scene_info) {
  const auto composed = compose_output_name(scene_info);
  if (!composed) {
    return tl::unexpected(CmdError::from_literal("render.scene-info-invalid",
                                                 "the Houdini sidecar has no usable outputNameFile / "
                                                 "outputNameType \u2014 the farm output name cannot be "
                                                 "composed; nothing was uploaded"));
  }
  const std::string normalized = normalize_houdini_frame_token(*composed);
  // Normalising adds a missing token but cannot repair the extension: "shot.e" becomes "shot.F4.e"
  // and is still refused for its one-letter extension.
  if (!has_farm_shape(normalized)) {
    return tl::unexpected(CmdError::make(
        "render.scene-info-invalid",
        fmt::format("the Houdini sidecar's output name composes to {}, which the farm route refuses (needs "
                    "name.F<n>.ext) \u2014 nothing was uploaded",
                    normalized)));
  }
  return {};
}

// The arguments are taken by value so that they live in the coroutine across the suspension. The
// pool is held by reference and must outlive the task.
Task<render::RenderPayload> build_render_payload(asio::thread_pool& blocking, std::string scene_path,
                                                 std::string project_prefix, std::string scene_key,
                                                 ordered_json scene_info, DccKind dcc,
                                                 SidecarNames sidecars) {
  // The lookups and insertions below need an object; value() throws on any other JSON type.
  if (!scene_info.is_object()) scene_info = ordered_json::object();
  std::string stem = scene_stem(scene_path);
  if (stem.empty()) stem = "scene";

  render::RenderPayload payload;
  payload.scene_path = std::move(scene_key);
  payload.project_prefix = std::move(project_prefix);
  payload.dcc = dcc;
  // Taken out rather than read, so the raw setting does not also travel in the extra data.
  payload.render_priority = priority_of(take(scene_info, "render_priority"));
  payload.frame_per_task = frames_per_task_of(take(scene_info, "frame_per_task"));
  const ordered_json gcpu = take(scene_info, "job_gcpu");
  payload.job_gcpu =
      gcpu.is_string() && ascii_lower(trim(gcpu.get_ref<const std::string&>())) == "gpu" ? "gpu" : "cpu";
  // Read without removal: the extra data keeps the sidecar's own spelling beside the normalised
  // fields.
  payload.software = software_of(scene_info.value("software", ordered_json()), dcc);
  payload.renderer = renderer_of(scene_info.value("renderer", ordered_json()), dcc);

  // The scene is read only when the sidecar does not name an active renderer. What is found goes
  // into the extra data and does not change payload.renderer, which is already set.
  if (has_extension_ma(scene_path) && !scene_info.contains("active_renderer")) {
    auto read = [path = scene_path] { return read_maya_current_renderer(path); };
    std::optional<std::string> found;
    try {
      found = co_await spawn_blocking(blocking, std::move(read));
    } catch (const std::exception&) {
      // A failed read leaves the sidecar as it was.
    }
    if (found) put(scene_info, "active_renderer", std::move(*found));
  }

  rewrite_cameras(scene_info, dcc);
  if (dcc == DccKind::Cinema4d) rewrite_takes(scene_info);
  rewrite_frame_range(scene_info);
  // Written after the sidecar's own keys, so these values replace entries of the same name.
  put(scene_info, "s3_scene_info_path", sidecars.scene_info);
  put(scene_info, "s3_analyze_path", sidecars.analyze);
  put(scene_info, "s3_file_list_path", sidecars.files);
  put(scene_info, "submitted_from", "plugin");

  if (auto composed = compose_output_name(scene_info)) {
    payload.output_name = std::move(*composed);
  } else {
    VLX_WARN_F(
        log::fields("scene", scene_path),
        "render_output_file: sidecar outputNameFile/outputNameType unusable \u2014 falling back to the scene "
        "stem (extension-less output, B2503 shape)");
    payload.output_name = stem;
  }
  // Also applied to the stem fallback, where a stem without a dot stays as it is.
  if (dcc == DccKind::Houdini) payload.output_name = normalize_houdini_frame_token(payload.output_name);

  if (dcc == DccKind::Max3ds) {
    payload.render_type = "animation";
    payload.gamma_correction = false;
  }
  payload.use_cache_assets = true;
  // Must stay after every use of scene_info above, since the move empties it.
  payload.extra = std::move(scene_info);
  co_return payload;
}

}  // namespace vlx::dcc
