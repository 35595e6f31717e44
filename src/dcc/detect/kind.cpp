/*
 * Answers questions about a DCC kind from two constant tables, one of texts and one of version
 * windows. Both are indexed by the value of `DccKind`, so their rows must stay in the order of the
 * enum. Small helpers cut a version text into views of the caller's characters and turn digits
 * into numbers, with an empty optional for what cannot be read. The support check picks a reader
 * by kind and compares its result with the window, while the farm answer prints the same windows
 * as text.
 */
#include "dcc/detect/kind.hpp"

#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "text.hpp"

namespace vlx::dcc {
namespace {

struct KindTexts {
  std::string_view token;
  std::string_view display_name;
  std::span<const std::string_view> process_names;
  std::string_view registry_key;
};

// The name lists are arrays of their own at namespace scope because `kKinds` stores only spans,
// which need storage that outlives them.
constexpr std::string_view kMaxProcesses[] = {"3dsmax"};
constexpr std::string_view kMayaProcesses[] = {"maya"};
constexpr std::string_view kBlenderProcesses[] = {"blender"};
constexpr std::string_view kCinemaProcesses[] = {"cinema 4d", "cinema4d"};
constexpr std::string_view kHoudiniProcesses[] = {"houdini", "houdinifx"};

// Indexed by `DccKind`.
constexpr std::array<KindTexts, 5> kKinds = {{
    {"3dsmax", "3ds Max", kMaxProcesses, "3dsmax"},
    {"maya", "Maya", kMayaProcesses, "maya"},
    {"blender", "Blender", kBlenderProcesses, "blender"},
    {"cinema4d", "Cinema 4D", kCinemaProcesses, "c4d"},
    {"houdini", "Houdini", kHoudiniProcesses, "houdini"},
}};

const KindTexts& texts(DccKind kind) { return kKinds.at(static_cast<std::size_t>(kind)); }

// Compares characters directly, so the result depends on no locale and a negative `char` from a
// UTF-8 text is harmless, which `std::isdigit` does not promise.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view leading_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  return text.substr(0, n);
}

template <typename Number>
std::optional<Number> read_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  Number value{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed and the value must fit `Number`: "12a" gives none, and so does
  // "4294967296" for a 32-bit number, rather than a wrapped value.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The piece of `text` between the `index`-th "." and the next, or none when the text has fewer pieces.
std::optional<std::string_view> piece(std::string_view text, std::size_t index) {
  // For "20.5.278" and index 1 the loop moves `start` to 3 and the next dot is at 4, which gives
  // "5". Index 0 gives a piece for every text, even an empty one, so callers may dereference that
  // result unchecked. "4." has an empty second piece, not a missing one.
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) return std::nullopt;
    start = dot + 1;
  }
  const std::size_t dot = text.find('.', start);
  return text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
}

// A whole piece read as an unsigned number, a "+" allowed before it; a missing, empty or other piece counts 0.
std::uint64_t whole_piece(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::string_view digits = *text;
  // `std::from_chars` takes no plus sign, so it is removed here, once: "+5" counts 5, while "++5"
  // and "5b" count 0.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || leading_digits(digits).size() != digits.size()) return 0;
  return read_number<std::uint64_t>(digits).value_or(0);
}

// Cinema 4D versions as one comparable number: year * 1000 + minor * 10 + patch; the older R and S eras give
// their release number alone, which lies below every year.
std::optional<std::uint64_t> cinema_value(std::string_view version) {
  const std::string_view text = trim_unicode_space(version);
  if (text.empty()) return std::nullopt;
  if (text[0] == 'R' || text[0] == 'S' || text[0] == 'r' || text[0] == 's') {
    return read_number<std::uint64_t>(leading_digits(text.substr(1)));
  }
  const auto year = read_number<std::uint64_t>(leading_digits(*piece(text, 0)));
  if (!year) return std::nullopt;
  // A number below 1000 is taken as a release number and returned unscaled, so "26.1" gives 26, as
  // "R26" does. "2024.4.1" goes on to 2024 * 1000 + 4 * 10 + 1 = 2024041.
  if (*year < 1000) return *year;
  return *year * 1000 + whole_piece(piece(text, 1)) * 10 + whole_piece(piece(text, 2));
}

struct Window {
  // Both ends are inclusive. The minors matter only where `dotted` is true; the year kinds leave
  // them 0.
  DccKind kind;
  // Years for the year kinds, (major, minor) for the dotted ones.
  std::uint32_t floor_major, floor_minor, ceiling_major, ceiling_minor;
  bool dotted;
  std::string_view floor_owner;
};

constexpr std::array<Window, 5> kWindows = {{
    {DccKind::Max3ds, 2023, 0, 2027, 0, false, "plugin"},
    {DccKind::Maya, 2022, 0, 2027, 0, false, "plugin"},
    {DccKind::Blender, 4, 2, 5, 2, true, "plugin"},
    {DccKind::Cinema4d, 2023, 0, 2027, 0, false, "farm"},
    {DccKind::Houdini, 19, 5, 21, 9, true, "plugin"},
}};

const Window& window(DccKind kind) { return kWindows.at(static_cast<std::size_t>(kind)); }

}  // namespace

std::optional<DccKind> dcc_from_token(std::string_view token) {
  for (const DccKind kind : kAllDccKinds) {
    if (texts(kind).token == token) return kind;
  }
  return std::nullopt;
}

std::string_view dcc_token(DccKind kind) { return texts(kind).token; }
std::string_view dcc_display_name(DccKind kind) { return texts(kind).display_name; }
std::span<const std::string_view> dcc_process_names(DccKind kind) { return texts(kind).process_names; }
std::string_view dcc_registry_key(DccKind kind) { return texts(kind).registry_key; }

std::optional<std::uint32_t> parse_year_version(std::string_view text) {
  const std::string_view digits = leading_digits(text);
  if (digits.size() != 4) return std::nullopt;
  return read_number<std::uint32_t>(digits);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_dotted_version(std::string_view text) {
  const auto major = read_number<std::uint32_t>(leading_digits(*piece(text, 0)));
  if (!major) return std::nullopt;
  const auto second = piece(text, 1);
  const std::uint32_t minor = second ? read_number<std::uint32_t>(leading_digits(*second)).value_or(0) : 0;
  return std::pair{*major, minor};
}

std::string major_minor_key(std::string_view text) {
  // The pieces are copied without a check for digits, so "4.2 LTS" stays "4.2 LTS".
  const std::string_view first = *piece(text, 0);
  const auto second = piece(text, 1);
  if (!second) return std::string(first);
  return fmt::format("{}.{}", first, *second);
}

std::string managed_version_key(DccKind kind, std::string_view version) {
  const std::string_view text = trim_unicode_space(version);
  if (kind == DccKind::Blender || kind == DccKind::Houdini) return major_minor_key(text);
  return std::string(*piece(text, 0));
}

bool is_supported_version(DccKind kind, std::string_view version) {
  switch (kind) {
    case DccKind::Max3ds:
    case DccKind::Maya: {
      const auto year = parse_year_version(version);
      return year && *year >= window(kind).floor_major && *year <= window(kind).ceiling_major;
    }
    case DccKind::Blender:
    case DccKind::Houdini: {
      const auto dotted = parse_dotted_version(version);
      if (!dotted) return false;
      const Window& w = window(kind);
      const auto [major, minor] = *dotted;
      if (major < w.floor_major || major > w.ceiling_major) return false;
      // The minor counts only at the two edge majors. For Blender, 4.1 is out, 4.2 and any 5.0 to
      // 5.2 are in, and 5.3 is out.
      if (major == w.floor_major && minor < w.floor_minor) return false;
      if (major == w.ceiling_major && minor > w.ceiling_minor) return false;
      return true;
    }
    case DccKind::Cinema4d: {
      const auto value = cinema_value(version);
      const std::uint64_t floor = std::uint64_t{window(kind).floor_major} * 1000;
      // The floor is tested first because the unsigned subtraction would wrap below it. The width
      // 5000 covers the five years 2023 to 2027 and has to be kept in step with the ceiling in
      // `kWindows`: 2027.4.1 lies 4041 above the floor and passes, 2028 lies 5000 above and does
      // not.
      return value && *value >= floor && *value - floor < 5000;
    }
  }
  return false;
}

nlohmann::ordered_json farm_support_json() {
  auto answer = nlohmann::ordered_json::array();
  for (const Window& w : kWindows) {
    std::string floor = w.dotted ? fmt::format("{}.{}", w.floor_major, w.floor_minor) : fmt::format("{}", w.floor_major);
    std::string ceiling =
        w.dotted ? fmt::format("{}.{}", w.ceiling_major, w.ceiling_minor) : fmt::format("{}", w.ceiling_major);
    nlohmann::ordered_json entry;
    entry["dcc"] = dcc_token(w.kind);
    // Formatted before the two texts are moved into the entry below. `ordered_json` keeps the
    // order of insertion, so these assignments also fix the order of the keys.
    entry["accepts"] = fmt::format("{} \u2013 {}", floor, ceiling);
    entry["floor"] = std::move(floor);
    entry["ceiling"] = std::move(ceiling);
    entry["floor_owner"] = w.floor_owner;
    answer.push_back(std::move(entry));
  }
  return answer;
}

std::optional<bool> support_verdict(std::string_view token, std::string_view raw_version) {
  const auto kind = dcc_from_token(token);
  // An unknown token ends here with none, so false always means a known kind with an unsupported
  // version: "blender" with "4.1" gives false, "Blender" gives none.
  if (!kind) return std::nullopt;
  return is_supported_version(*kind, raw_version);
}

}  // namespace vlx::dcc
