// The DCC kinds' texts and the version rules: what an installation is stored under and whether the farm takes it.
#include "dcc/detect/kind.hpp"

#include <gtest/gtest.h>

#include "text.hpp"

namespace vlx::dcc {
namespace {

// Pins the fixed texts and version rules of the DCC kinds with literal tables, so a change to a
// token, key or window fails on the exact input concerned. The tests run from the bottom up:
// tokens and number parsers first, then the key derived from a raw version, then the supported
// windows and the JSON answer that publishes them. The white-space trimmer that some of these
// inputs depend on is checked last. The tests share no state and may run in any order.
TEST(DccKind, TokensAreExactAndRoundTrip) {
  for (const DccKind kind : kAllDccKinds) EXPECT_EQ(dcc_from_token(dcc_token(kind)), kind);
  // Matching is exact on case, spaces and length. "c4d" is the registry key of Cinema 4D and must
  // not be taken as its token.
  for (const char* other : {"Maya", " maya", "c4d", "CINEMA4D", "", "blend"}) {
    EXPECT_FALSE(dcc_from_token(other)) << other;
  }
  EXPECT_EQ(dcc_registry_key(DccKind::Cinema4d), "c4d");
  EXPECT_EQ(dcc_display_name(DccKind::Cinema4d), "Cinema 4D");
  EXPECT_EQ(dcc_process_names(DccKind::Houdini).size(), 2U);
}

TEST(DccVersions, ParsersReadLeadingNumbers) {
  EXPECT_EQ(parse_year_version("2025.3"), 2025U);
  // The year is exactly four leading digits: a fifth digit, a leading space or a letter gives no
  // year, and this parser does no trimming.
  for (const char* none : {"20251", " 2025", "v2025", "", "202"}) EXPECT_FALSE(parse_year_version(none)) << none;
  using Pair = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(parse_dotted_version("4.2.1"), Pair(4, 2));
  EXPECT_EQ(parse_dotted_version("5"), Pair(5, 0));
  EXPECT_EQ(parse_dotted_version("4.x"), Pair(4, 0));
  EXPECT_EQ(parse_dotted_version("21.5b"), Pair(21, 5));
  // An unreadable or overflowing minor becomes 0, while the same fault in the major, as in the
  // next line, leaves no version at all.
  EXPECT_EQ(parse_dotted_version("4.99999999999"), Pair(4, 0));
  for (const char* none : {"x.2", "", "99999999999.1", " 4.2"}) EXPECT_FALSE(parse_dotted_version(none)) << none;
}

TEST(DccVersions, ManagedKeys) {
  struct Case {
    DccKind kind;
    const char* raw;
    const char* key;
  };
  // Unlike the parsers, the key is taken from trimmed text, including the no-break space and the
  // ideographic space. Maya keeps the year, Blender and Houdini major.minor, and "R26.107" is cut
  // at its dot.
  const Case cases[] = {
      {DccKind::Maya, "2025.3", "2025"},         {DccKind::Maya, "2025", "2025"},
      {DccKind::Cinema4d, "R26.107", "R26"},     {DccKind::Blender, " 4.2.3 ", "4.2"},
      {DccKind::Houdini, "20.5.278", "20.5"},    {DccKind::Houdini, "20", "20"},
      {DccKind::Blender, "", ""},                {DccKind::Maya, "\u00a02024.1\u3000", "2024"},
      {DccKind::Blender, "4.2.0 LTS", "4.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(managed_version_key(c.kind, c.raw), c.key) << c.raw;
}

TEST(DccVersions, SupportWindows) {
  struct Case {
    DccKind kind;
    const char* version;
    bool supported;
  };
  // Both ends of a window are inclusive and minors compare as numbers: Blender 4.10 lies above the
  // 4.2 floor, and Houdini 21.10 lies above 21.9. Cinema 4D trims its text where Maya does not,
  // and its 2027.99.9 is in while 2027.100 is out.
  const Case cases[] = {
      {DccKind::Maya, "2022.5", true},        {DccKind::Max3ds, "2022", false},
      {DccKind::Maya, "2027.1", true},        {DccKind::Max3ds, "2027.1", true},
      {DccKind::Maya, "2028", false},         {DccKind::Max3ds, "2028", false},
      {DccKind::Maya, " 2025", false},        {DccKind::Blender, "4.1.1", false},
      {DccKind::Blender, "4.2.0 LTS", true},  {DccKind::Blender, "5.2.9", true},
      {DccKind::Blender, "5.3", false},       {DccKind::Blender, "4.10", true},
      {DccKind::Houdini, "19.0.720", false},  {DccKind::Houdini, "19.5.303", true},
      {DccKind::Houdini, "20.5.278", true},   {DccKind::Houdini, "21.10", false},
      {DccKind::Houdini, "22.0", false},      {DccKind::Cinema4d, "R25.010", false},
      {DccKind::Cinema4d, "S26", false},      {DccKind::Cinema4d, "26.107", false},
      {DccKind::Cinema4d, "2022.2.0", false}, {DccKind::Cinema4d, "2023.0.0", true},
      {DccKind::Cinema4d, "2026.1.2", true},  {DccKind::Cinema4d, "2027.99.9", true},
      {DccKind::Cinema4d, "2028", false},     {DccKind::Cinema4d, "2027.100", false},
      {DccKind::Cinema4d, "2025.1a", true},   {DccKind::Cinema4d, " 2024 ", true},
      {DccKind::Cinema4d, "2025.+1", true},   {DccKind::Cinema4d, "R", false},
      {DccKind::Cinema4d, "99999999999999999999", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_supported_version(c.kind, c.version), c.supported) << dcc_token(c.kind) << " " << c.version;
  }
}

TEST(DccFarmSupport, FiveWindowsWithTheEnDash) {
  const auto answer = farm_support_json();
  ASSERT_EQ(answer.size(), 5U);
  // Comparing the whole dump pins the key order, the bounds as text and the unescaped en dash.
  EXPECT_EQ(answer[0].dump(),
            R"({"dcc":"3dsmax","accepts":"2023 – 2027","floor":"2023","ceiling":"2027","floor_owner":"plugin"})");
  EXPECT_EQ(answer[2]["accepts"], "4.2 \u2013 5.2");
  EXPECT_EQ(answer[3]["floor_owner"], "farm");
  EXPECT_EQ(answer[4]["ceiling"], "21.9");
}

TEST(TrimUnicodeSpace, TrimsWhiteSpaceAndStopsAtBrokenBytes) {
  EXPECT_EQ(trim_unicode_space("\u2028 a b\u00a0\t"), "a b");
  EXPECT_EQ(trim_unicode_space("  "), "");
  // A byte that starts no valid sequence ends the trimming on its side, so the spaces behind it
  // stay.
  EXPECT_EQ(trim_unicode_space("\xff a \xc2"), "\xff a \xc2");
  // The leading space goes, but the two bytes left are the cut start of a three-byte sequence and
  // are kept.
  EXPECT_EQ(trim_unicode_space(" \xe2\x80"), "\xe2\x80");
}

}  // namespace
}  // namespace vlx::dcc
