#include "render/payload.hpp"

#include <array>
#include <cmath>
#include <utility>

namespace vlx::render {

namespace {

struct DccRoute {
  DccKind kind;
  std::string_view text;
  std::string_view route;
};

constexpr std::array<DccRoute, 5> kRoutes = {{
    {DccKind::Max3ds, "3dsmax", "/render/create/simple/3dsmax"},
    {DccKind::Maya, "maya", "/render/create/simple/maya"},
    {DccKind::Blender, "blend", "/render/create/plugin/blend"},
    {DccKind::Cinema4d, "c4d", "/render/create/simple/c4d"},
    {DccKind::Houdini, "houdini", "/render/create/plugin/houdini"},
}};

// A gamma of the 3ds Max body: the value or 1.0, and null for a value JSON cannot carry.
nlohmann::json gamma(std::optional<double> value) {
  const double v = value.value_or(1.0);
  return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view dcc_text(DccKind dcc) {
  for (const auto& r : kRoutes) {
    if (r.kind == dcc) return r.text;
  }
  return "maya";
}

std::optional<std::string_view> render_route(std::string_view dcc) {
  for (const auto& r : kRoutes) {
    if (r.text == dcc) return r.route;
  }
  return std::nullopt;
}

nlohmann::json RenderPayload::to_json() const {
  // nlohmann::json keeps its members in a std::map, so the keys come out in byte order whatever order they were
  // set in: two enqueues of equal payloads freeze equal texts.
  nlohmann::json body = nlohmann::json::object();
  body["scene_path"] = scene_path;
  body["render_priority"] = render_priority;
  body["rendering_processor"] = job_gcpu;
  body["software_version"] = software;
  body["engine_version"] = renderer;
  body["frame_per_task"] = frame_per_task;
  body["render_output_file"] = output_name;
  body["use_cache_assets"] = use_cache_assets;
  if (dcc == DccKind::Max3ds) {
    body["type"] = render_type.value_or("animation");
    const bool corrected = gamma_correction.value_or(false);
    body["gamma_correction"] = corrected;
    if (corrected) {
      body["input_gamma"] = gamma(input_gamma);
      body["output_gamma"] = gamma(output_gamma);
    }
  }
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) {
      if (!body.contains(key)) body[key] = nlohmann::json(value);
    }
  }
  return body;
}

std::string frozen_body(const RenderPayload& payload) {
  // Invalid UTF-8 from a sidecar is replaced rather than refused: the body must be written once, whatever came in.
  return payload.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vlx::render
