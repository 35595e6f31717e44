#include "dcc/install/plugin_state.hpp"

#include <algorithm>
#include <charconv>

#include "text.hpp"

namespace vlx::dcc {

PluginProbe read_plugin_state(const platform::DccLayout& layout, DccKind kind, std::string_view version,
                              std::string_view platform, std::string_view latest_version,
                              const std::vector<state::PluginInstallLedgerRow>& deferred) {
  (void)layout, (void)kind, (void)version, (void)platform, (void)latest_version, (void)deferred;
  PluginProbe probe;
  probe.reason = "no plug-in folder is known for this DCC on this host";
  return probe;
}

state::PluginStatus pick_plugin_status(bool kind_known, bool is_supported, bool managed,
                                       const std::optional<PluginProbe>& probe,
                                       const std::optional<std::string>& failed_error,
                                       const std::optional<std::string>& latest_version) {
  using state::PluginStatus;
  if (!kind_known || !probe) return PluginStatus::Unsupported;
  if (!is_supported) return PluginStatus::Unsupported;
  if (!probe->target) return PluginStatus::NotInstalled;
  if (!managed) return PluginStatus::Unmanaged;
  if (probe->deferred) return PluginStatus::WaitingRestart;
  if (!probe->installed_version) return PluginStatus::NotInstalled;
  if (probe->folder_check == 1) return PluginStatus::NotInstalled;
  if (probe->folder_check == 2) return PluginStatus::NeedsRepair;
  if (failed_error) return PluginStatus::NeedsRepair;
  if (!latest_version) return PluginStatus::UpToDate;
  return compare_versions(*probe->installed_version, *latest_version) < 0 ? PluginStatus::UpdateAvailable
                                                                         : PluginStatus::UpToDate;
}

std::vector<std::uint64_t> parse_version_parts(std::string_view version) {
  const std::string_view text = trim_unicode_space(version);
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    std::uint64_t value = 0;
    if (digits > 0) {
      const auto [end, error] = std::from_chars(piece.data(), piece.data() + digits, value);
      if (error != std::errc()) value = 0;
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto left = parse_version_parts(a);
  const auto right = parse_version_parts(b);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const std::uint64_t x = i < left.size() ? left[i] : 0;
    const std::uint64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

}  // namespace vlx::dcc
