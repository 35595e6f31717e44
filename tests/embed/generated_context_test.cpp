/*
 * Builds a GeneratedContext from an asset table and an API base address, then reads its updater
 * settings, window definitions and icon and lets it serve a page. Tests that need no files pass an
 * empty AssetTable. The version parser is checked separately, on accepted and refused strings.
 */
#include "embed/generated_context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace vlx::embed {
namespace {

// EVP_DecodeBlock counts padding as decoded bytes, so the '=' signs are subtracted afterwards:
// "QQ==" reports 3 bytes, less 2 for padding, leaving 1. Malformed text gives an empty string. The
// text must have at least two characters, since the count looks at the last two.
std::string base64_decode(std::string_view text) {
  std::string out(text.size() * 3 / 4 + 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n) -
             static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '=')));
  return out;
}

TEST(GeneratedContext, UpdaterAsksTheApiHostForThisBuildsTarget) {
  // The base address may end in a slash or not; both forms must give the same request without a
  // doubled slash.
  for (const std::string_view base :
       {"https://api.velmorafarm.com/api/v2", "https://api.velmorafarm.com/api/v2/"}) {
    const GeneratedContext ctx = build_generated_context(AssetTable{}, base);
    ASSERT_EQ(ctx.updater.endpoints.size(), 1u);
    // The expected address spells out the package version and platform, so raising the version
    // means changing this string as well.
    EXPECT_EQ(
        fill_update_endpoint(ctx.updater.endpoints[0], kUpdaterTarget, kUpdaterArch, ctx.package.version),
        "https://api.velmorafarm.com/api/v2/updates/linux/x86_64?current_version=0.1.50");
  }
}

TEST(GeneratedContext, UpdaterKeyIsAMinisignPublicKeyFile) {
  const GeneratedContext ctx = build_generated_context(AssetTable{}, "https://api.velmorafarm.com/api/v2");
  ASSERT_EQ(ctx.updater.pubkey.size(), 152u);
  // The key is encoded twice: the outer base64 holds a two-line text file, and its second line is
  // base64 again.
  const std::string file = base64_decode(ctx.updater.pubkey);
  const std::size_t newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key "));
  // Subtracting 2 leaves out the first newline and the final one. In "c\nKEY\n" the size is 6 and
  // the newline is at 1, so 3 characters are taken from position 2.
  const std::string key_line = file.substr(newline + 1, file.size() - newline - 2);
  ASSERT_TRUE(file.ends_with("\n"));
  const std::string key = base64_decode(key_line);
  ASSERT_EQ(key.size(), 42u);  // "Ed", 8-byte key id, 32-byte Ed25519 key
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(GeneratedContext, DefinesOnlyTheMainWindowCreatedHidden) {
  const GeneratedContext ctx = build_generated_context(AssetTable{}, "https://api.velmorafarm.com/api/v2");
  const WindowConfig* main = ctx.window("main");
  ASSERT_NE(main, nullptr);
  // Window names are matched with regard to case.
  EXPECT_EQ(ctx.window("Main"), nullptr);
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ((std::pair{main->width, main->height}), (std::pair{1280.0, 820.0}));
  EXPECT_EQ((std::pair{*main->min_width, *main->min_height}), (std::pair{880.0, 560.0}));
  EXPECT_FALSE(main->max_width || main->max_height);
  EXPECT_FALSE(main->zoom_hotkeys_enabled);
}

TEST(GeneratedContext, WindowIconHasTransparentCornersAndAnOpaqueMiddle) {
  const GeneratedContext ctx = build_generated_context(AssetTable{}, "https://api.velmorafarm.com/api/v2");
  // Pixels lie row by row, four bytes each, with alpha last. With a side of 32, the top right
  // corner (31, 0) has its alpha at 31 * 4 + 3 = 127.
  const auto alpha = [&](std::size_t x, std::size_t y) {
    return ctx.window_icon[(y * kWindowIconSide + x) * 4 + 3];
  };
  constexpr std::size_t last = kWindowIconSide - 1;
  // 32 * 32 pixels of 4 bytes make 4096.
  EXPECT_EQ(ctx.window_icon.size(), 4096u);
  for (const auto& [x, y] : {std::pair{0u, 0u}, {last, 0u}, {0u, last}, {last, last}})
    EXPECT_EQ(alpha(x, y), 0);
  EXPECT_EQ(alpha(16, 16), 255);
}

TEST(GeneratedContext, BuildsOnItsOwnThreadAndServesItsFiles) {
  AssetTableBuilder builder;
  builder.add_file("/index.html", "<p>hi</p>");
  const GeneratedContext ctx =
      build_generated_context_on_thread(builder.build(), "https://api.velmorafarm.com/api/v2");
  // There is no file for this path, so the answer is the index page.
  const PageResponse r = ctx.serve("/jobs");
  EXPECT_EQ(r.body, "<p>hi</p>");
  // The table has no scripts and no page hashes, so nothing is appended to the base policy.
  EXPECT_EQ(r.header("Content-Security-Policy"), content_security_policy());
}

// Exactly three numbers are accepted. A lone 0 is a valid part, but a leading zero as in "01" is
// not, and suffixes such as "-beta" are refused.
TEST(SemVer, ParsesOnlyPlainVersions) {
  EXPECT_EQ(parse_semver("0.1.50"), (SemVer{0, 1, 50}));
  EXPECT_EQ(parse_semver("10.0.0"), (SemVer{10, 0, 0}));
  for (const std::string_view bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-beta", "1..3", "-1.2.3"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

}  // namespace
}  // namespace vlx::embed
