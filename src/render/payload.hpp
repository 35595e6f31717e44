// The render payload: what one plug-in submission asks the farm to render, and the frozen request body made of
// it. The body is written once, at enqueue, and every later send of the queue row carries that text unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dcc/detect/kind.hpp"

namespace vlx::render {

using dcc::DccKind;

// The `dcc` text a queue row stores for the kind ("3dsmax", "maya", "blend", "c4d", "houdini").
[[nodiscard]] std::string_view dcc_text(DccKind dcc);
// The create route of a stored `dcc` text; none for any other text, which therefore never becomes a path.
[[nodiscard]] std::optional<std::string_view> render_route(std::string_view dcc);

struct RenderPayload {
  std::string scene_path;
  // Stored by the queue row as its space prefix.
  std::string project_prefix;
  std::optional<std::string> package_job_id;
  DccKind dcc = DccKind::Maya;
  std::uint64_t render_priority = 10;
  std::uint64_t frame_per_task = 1;
  std::string job_gcpu = "cpu";
  std::string software;
  std::string renderer;
  std::string output_name;
  std::optional<std::string> render_type;
  bool use_cache_assets = true;
  std::optional<bool> gamma_correction;
  std::optional<double> input_gamma;
  std::optional<double> output_gamma;
  // The scene-info members that go to the farm as they are, unless a typed member of the same name exists.
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();

  // The wire body: keys in byte order, the 3ds Max members only for 3ds Max, then the extra members that do not
  // collide with a typed one.
  [[nodiscard]] nlohmann::json to_json() const;
};

// The body as it is frozen into the queue: compact, keys in byte order.
[[nodiscard]] std::string frozen_body(const RenderPayload& payload);

}  // namespace vlx::render
