#include "dcc/detect/scan.hpp"

// Placeholder definitions, replaced by the scan itself.
namespace vlx::dcc {

std::string_view source_tier_text(SourceTier tier) {
  switch (tier) {
    case SourceTier::Registry:
      return "registry";
    case SourceTier::Uninstall:
      return "uninstall";
    case SourceTier::Filesystem:
      return "filesystem";
    case SourceTier::Path:
      return "path";
  }
  return "filesystem";
}

std::vector<DccDetection> scan_installed_dccs(const platform::DccLayout&, const platform::EnvLookup&) { return {}; }
std::vector<std::filesystem::path> list_prefixed_entries(const std::filesystem::path&, std::string_view) { return {}; }
std::optional<std::string> read_bundle_version(const std::filesystem::path&, bool) { return std::nullopt; }
std::optional<std::string> extract_version(std::string_view) { return std::nullopt; }
std::vector<state::RendererInstall> detect_renderers(const platform::DccLayout&, const platform::EnvLookup&, DccKind,
                                                     const std::filesystem::path&) {
  return {};
}
state::DccInstallation installation_row_from_detection(const DccDetection&, std::int64_t) { return {}; }
std::set<std::string> running_dccs(const platform::ProcessList&, const RunningQuery&) { return {}; }
std::optional<std::string> read_maya_current_renderer(const std::string&) { return std::nullopt; }

}  // namespace vlx::dcc
