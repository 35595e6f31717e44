/*
 * Builds the JSON that tells DCC plug-ins which renderers, versions, priorities and prices apply,
 * and keeps its serialized text for reuse. Constant tables become JSON arrays through one
 * template, and the manifest is assembled around them. The render step adds the farm versions and
 * serializes again only when the snapshot's fetch time differs from the one last used. The kept
 * text, its stamp and its flag change together under one mutex, so threads can share the object.
 */
#include "local_http/capabilities.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace vlx::local_http {

using nlohmann::json;

namespace {

using Support = std::pair<std::string_view, std::string_view>;

// Keys differ by case on purpose of lookup: "mentalray" is IMPLEMENT while "mentalRay" is
// VALIDATE_ONLY, so they must not be folded together. The array size must match the rows: too many
// do not compile, too few leave empty pairs that would be listed as well.
constexpr std::array<Support, 20> kMaxAndMaya = {{
    {"vray", "IMPLEMENT"},
    {"corona", "IMPLEMENT"},
    {"arnold", "IMPLEMENT"},
    {"redshift", "IMPLEMENT"},
    {"maxwell", "IMPLEMENT"},
    {"mentalray", "IMPLEMENT"},
    {"octane", "VALIDATE_ONLY"},
    {"fstorm", "VALIDATE_ONLY"},
    {"finalrender", "VALIDATE_ONLY"},
    {"a360", "VALIDATE_ONLY"},
    {"iray", "VALIDATE_ONLY"},
    {"irayplus", "VALIDATE_ONLY"},
    {"vue", "VALIDATE_ONLY"},
    {"mayaSoftware", "IMPLEMENT"},
    {"mentalRay", "VALIDATE_ONLY"},
    {"renderMan", "VALIDATE_ONLY"},
    {"ifmIrayPhotoreal", "VALIDATE_ONLY"},
    {"finalRender", "VALIDATE_ONLY"},
    {"mayaHardware2", "VALIDATE_ONLY"},
    {"mayaHardware", "VALIDATE_ONLY"},
}};

// Support is per application: "vray" is IMPLEMENT in the table above but VALIDATE_ONLY here.
constexpr std::array<Support, 9> kCinema4d = {{
    {"redshift", "IMPLEMENT"},
    {"arnold", "IMPLEMENT"},
    {"corona", "IMPLEMENT"},
    {"standard", "IMPLEMENT"},
    {"physical", "IMPLEMENT"},
    {"octane", "VALIDATE_ONLY"},
    {"vray", "VALIDATE_ONLY"},
    {"prorender", "BLOCKED"},
    {"preview_hardware", "BLOCKED"},
}};

constexpr std::array<Support, 9> kBlender = {{
    {"cycles", "IMPLEMENT"},
    {"eevee", "IMPLEMENT"},
    {"workbench", "IMPLEMENT"},
    {"octane", "VALIDATE_ONLY"},
    {"vray", "VALIDATE_ONLY"},
    {"luxcore", "VALIDATE_ONLY"},
    {"renderman", "VALIDATE_ONLY"},
    {"hydra_storm", "VALIDATE_ONLY"},
    {"radeon_prorender", "VALIDATE_ONLY"},
}};

template <std::size_t N>
json renderer_list(const std::array<Support, N>& table) {
  json out = json::array();
  for (const auto& [key, support] : table) out.push_back(json{{"key", key}, {"support", support}});
  return out;
}

}  // namespace

json build_capabilities_manifest() {
  json m = json::object();
  m["protocol_versions"] = json::array({"2.0.0", "1.0.0"});
  m["sidecar_schema_version_max"] = "2.0.0";
  m["supported_renderers"] = renderer_list(kMaxAndMaya);
  m["supported_renderers_c4d"] = renderer_list(kCinema4d);
  m["supported_renderers_blender"] = renderer_list(kBlender);
  // The value types differ by entry: 3ds Max and Maya use whole numbers, Blender and Houdini use
  // strings such as "4.2". Changing a type changes what the plug-ins must parse.
  m["dcc_version_matrix"] = json{
      {"3dsmax",
       {{"min", 2023},
        {"max", 2027},
        {"map", {{"25000", "2023"}, {"26000", "2024"}, {"27000", "2025"}, {"28000", "2026"}}}}},
      {"maya", {{"min", 2022}, {"max", 2027}, {"py3_only", true}}},
      {"blender", {{"min", "4.2"}, {"max", "5.2"}}},
      {"houdini", {{"min", "19.5"}, {"max", "21.9"}}},
      {"cinema4d", {{"min_epoch", 2023000}, {"max_epoch", 2027999}}},
      {"c4d", {{"min", 23000}}},
  };
  m["render_priority_enum"] = json{{"low", 10}, {"normal", 20}, {"high", 30}};
  // One object serves all three tiers, which keeps them equal as the billing note below says;
  // tiers that differ would need a new note.
  const json gpu_tier = {{"rate", 0.003}, {"unit", "OB-hr"}, {"queue", ""}};
  m["render_priority_display_gpu"] = json{{"low", gpu_tier}, {"normal", gpu_tier}, {"high", gpu_tier}};
  m["gpu_billing_note"] =
      "GPU rendering \u00B7 same rate and same queue at every tier \u00B7 billed per OctaneBench-hour, per second";
  m["gpu_model"] = "";
  m["gpu_model_by_dcc"] = json{{"blender", "RTX 5090"}, {"c4d", "RTX 5090"}};
  m["render_priority_display"] = json{
      {"low", {{"rate", 0.004}, {"nodes", 60}}},
      {"normal", {{"rate", 0.008}, {"nodes", 100}}},
      {"high", {{"rate", 0.016}, {"nodes", 200}, {"nodes_label", "200+"}}},
  };
  m["distributed_blocked_renderers"] = json::array({"Redshift", "Iray", "VRayRT"});
  return m;
}

std::string CapabilitiesBody::render(const std::optional<dcc::FarmVersionsCache::Snapshot>& snapshot) {
  std::optional<dcc::FarmVersionsCache::Clock::time_point> stamp;
  if (snapshot) stamp = snapshot->fetched_at;
  std::lock_guard lock(mu_);
  // The flag is needed because a first call without a snapshot has no stamp, which equals the
  // initial empty one; the stamp alone would return the empty body.
  if (rendered_ && stamp_ == stamp) return body_;
  json manifest = build_capabilities_manifest();
  if (snapshot && snapshot->value) manifest["farm_versions"] = *snapshot->value;
  // Invalid UTF-8 in the farm's data is replaced, where the default handler would throw. The stamp
  // is set only afterwards, so a throw leaves the old text with its old stamp.
  body_ = manifest.dump(-1, ' ', false, json::error_handler_t::replace);
  stamp_ = stamp;
  rendered_ = true;
  return body_;
}

}  // namespace vlx::local_http
