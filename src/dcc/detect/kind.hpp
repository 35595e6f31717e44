// The five DCC applications the client knows, with the texts each is known by, and the rules that read their
// version texts: the managed version key an installation is stored and its plug-in installed under, and the farm's
// supported window of each kind. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace vlx::dcc {

// Declared in the order the farm-support answer and the per-DCC tables use.
enum class DccKind : std::uint8_t { Max3ds = 0, Maya = 1, Blender = 2, Cinema4d = 3, Houdini = 4 };

inline constexpr DccKind kAllDccKinds[] = {DccKind::Max3ds, DccKind::Maya, DccKind::Blender, DccKind::Cinema4d,
                                           DccKind::Houdini};

// Exact, case-sensitive: "3dsmax", "maya", "blender", "cinema4d", "houdini"; any other text has no kind.
[[nodiscard]] std::optional<DccKind> dcc_from_token(std::string_view token);
// The text the installations table, the install ledger and the commands carry.
[[nodiscard]] std::string_view dcc_token(DccKind kind);
// What user-facing texts show ("3ds Max", "Cinema 4D").
[[nodiscard]] std::string_view dcc_display_name(DccKind kind);
// Lower-case pieces of process names: the DCC runs when some lower-cased process name contains one.
[[nodiscard]] std::span<const std::string_view> dcc_process_names(DccKind kind);
// The name the plug-in registry is asked under ("c4d" for Cinema 4D, the token otherwise).
[[nodiscard]] std::string_view dcc_registry_key(DccKind kind);

// The year at the start of a text: exactly four leading ASCII digits ("2025.3" gives 2025; "20251", " 2025" none).
[[nodiscard]] std::optional<std::uint32_t> parse_year_version(std::string_view text);
// (major, minor) of a dotted text: the leading digits of its first two pieces; the minor is 0 when it cannot be
// read, and no major means no result ("4.2.1" gives (4, 2), "4.x" gives (4, 0), "x.2" none).
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_dotted_version(std::string_view text);
// The first two pieces of a dotted text as they are ("20.5.278" gives "20.5", "4" gives "4").
[[nodiscard]] std::string major_minor_key(std::string_view text);
// The key an installation is stored under: the year for 3ds Max, Maya and Cinema 4D, major.minor for Blender and
// Houdini; the text is trimmed of Unicode white space first.
[[nodiscard]] std::string managed_version_key(DccKind kind, std::string_view version);
// Whether the farm renders this version of the kind; a text that cannot be read is not supported.
[[nodiscard]] bool is_supported_version(DccKind kind, std::string_view version);

// `is_supported_version` for a stored token: none when the token names no kind. The installations list recomputes
// each row's flag with it.
[[nodiscard]] std::optional<bool> support_verdict(std::string_view token, std::string_view raw_version);

// The answer of `dcc_farm_support`: the windows of `is_supported_version` as display texts, one entry per kind in
// declared order.
[[nodiscard]] nlohmann::ordered_json farm_support_json();

}  // namespace vlx::dcc
