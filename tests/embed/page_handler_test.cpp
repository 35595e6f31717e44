/*
 * Sends request paths through serve_asset and compares the status, body and headers of the answer.
 * The fixture builds a small table anew for each of its tests; the handler turns a path into a
 * table key, falls back to the index page when nothing matches, and picks a media type from the
 * file's extension or its bytes. HTML answers also carry a content security policy, into which the
 * script hashes collected by the table are merged. The last tests cover tables without an index
 * page and the merging step alone.
 */
#include "embed/page_handler.hpp"

#include <gtest/gtest.h>

#include "embed/generated_context.hpp"

namespace vlx::embed {
namespace {

using namespace std::string_literals;

// These are the eight bytes of the PNG signature; the explicit length takes exactly those from the
// literal.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR";
// The s suffix keeps the zero bytes. Built from a plain character pointer, the string would end
// after "RIFF\x10".
const std::string kWebp = "RIFF\x10\0\0\0WEBPVP8 "s;
const std::string kWoff2 = "wOF2\0\1\0\0"s;
const std::string kWoff = "wOFF\0\1\0\0"s;
const std::string kPage =
    "<!doctype html><html><head><script type=\"module\" src=\"/assets/main-AAAAAAAA.js\">"
    "</script></head><body><div id=\"root\"></div></body></html>";
// The three escaped bytes are one UTF-8 character, so the script shows that bodies and hashes work
// on bytes and are not re-encoded.
const std::string kScript = "console.log('\xE2\x9C\x93');";

// A small front end with one file of every kind the handler tells apart.
class PageHandler : public ::testing::Test {
 protected:
  // Files and page hashes have to be added before build(), which produces the table the tests
  // query.
  void SetUp() override {
    builder_.add_file("/index.html", kPage);
    builder_.add_file("/about.html", "<p>about</p>");
    builder_.add_file("/docs/index.html", "<p>docs</p>");
    builder_.add_file("/assets/main-AAAAAAAA.js", kScript);
    builder_.add_file("/assets/main-BBBBBBBB.css", "body{}");
    builder_.add_file("/assets/logo-CCCCCCCC.png", kPng);
    builder_.add_file("/assets/logo-DDDDDDDD.webp", kWebp);
    builder_.add_file("/assets/font-EEEEEEEE.woff2", kWoff2);
    builder_.add_file("/assets/font-FFFFFFFF.woff", kWoff);
    builder_.add_file("/assets/art-GGGGGGGG.svg", kPng);  // never sniffed
    builder_.add_file("/assets/notes-HHHHHHHH.txt", "plain words");
    // The same bytes as the .svg file, but under an extension that settles nothing, so the type
    // has to come from the content.
    builder_.add_file("/assets/blob-IIIIIIII.bin", kPng);
    builder_.add_file("/assets/a b.js", "spaced");
    // The key contains U+FFFD itself, written as EF BF BD, so that paths with broken percent
    // escapes have a file to land on.
    builder_.add_file("/assets/\xEF\xBF\xBD.js", "replacement");
    // An empty list must leave the policy with the script hashes alone.
    builder_.add_page_hashes("/index.html", {});
    table_ = builder_.build();
  }

  AssetTableBuilder builder_;
  AssetTable table_;
};

TEST_F(PageHandler, AnswersEachPathWithTheRightFileAndMediaType) {
  struct Case {
    std::string_view path;
    std::string expected_body;
    std::string_view type;
  };
  // A path is tried in several forms: "/about" finds "/about.html" and "/docs/" finds
  // "/docs/index.html". The query and fragment are dropped before the lookup. A missing script is
  // answered with the page and status 200, not with 404, and plain text of unknown kind is sent as
  // text/html and so gets the policy too.
  const Case cases[] = {
      {"/", kPage, "text/html"},
      {"", kPage, "text/html"},
      {"/index.html", kPage, "text/html"},
      // Screen addresses and missing files fall back to the page.
      {"/jobs", kPage, "text/html"},
      {"/jobs/123/", kPage, "text/html"},
      {"/assets/missing.js", kPage, "text/html"},
      {"/about", "<p>about</p>", "text/html"},
      {"/docs/", "<p>docs</p>", "text/html"},
      {"/assets/main-AAAAAAAA.js", kScript, "text/javascript"},
      {"/assets/main-AAAAAAAA.js?v=2#top", kScript, "text/javascript"},
      {"/assets/main-BBBBBBBB.css", "body{}", "text/css"},
      {"/assets/logo-CCCCCCCC.png", kPng, "image/png"},
      {"/assets/logo-DDDDDDDD.webp", kWebp, "image/webp"},
      {"/assets/font-EEEEEEEE.woff2", kWoff2, "application/font-woff"},
      {"/assets/font-FFFFFFFF.woff", kWoff, "application/font-woff"},
      {"/assets/art-GGGGGGGG.svg", kPng, "image/svg+xml"},
      {"/assets/notes-HHHHHHHH.txt", "plain words", "text/html"},
      {"/assets/blob-IIIIIIII.bin", kPng, "image/png"},
      {"/assets/a%20b.js", "spaced", "text/javascript"},
      {"/assets/%FF.js", "replacement", "text/javascript"},     // invalid UTF-8 reads as U+FFFD
      {"/assets/%E2%82.js", "replacement", "text/javascript"},  // one U+FFFD for a cut-off sequence
  };
  for (const Case& c : cases) {
    // Adds the path to any failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.path);
    const PageResponse r = serve_asset(table_, c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.expected_body);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    // Whatever renders as a page carries the policy; nothing else does.
    EXPECT_EQ(!r.header("Content-Security-Policy").empty(), c.type == "text/html");
  }
}

TEST_F(PageHandler, ThePagePolicyAllowsExactlyTheEmbeddedScripts) {
  const PageResponse r = serve_asset(table_, "/");
  std::string expected_script_src = "script-src 'self'";
  for (const auto hash : table_.script_hashes) expected_script_src += " " + std::string(hash);
  // The closing semicolon makes the search exact: a further source after the last hash would break
  // the match.
  expected_script_src += ";";
  // The scripts are the main one and the two with unusual names; the stylesheet and the other
  // files add no hash.
  ASSERT_EQ(table_.script_hashes.size(), 3u);
  // The lower-case name shows that header() ignores case.
  const std::string_view policy = r.header("content-security-policy");
  EXPECT_NE(policy.find(expected_script_src), std::string_view::npos) << policy;
  EXPECT_NE(policy.find(script_hash_source(kScript)), std::string_view::npos) << policy;
  EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self' 'sha256-")) << policy;
  // The trailing space requires at least one more source after 'self'.
  EXPECT_NE(policy.find("; connect-src 'self' "), std::string_view::npos);
  EXPECT_NE(policy.find("; img-src 'self' data: "), std::string_view::npos);
}

TEST(PageHandlerWithoutPage, AnswersNotFoundWithAContentType) {
  AssetTableBuilder builder;
  builder.add_file("/assets/main-AAAAAAAA.js", "1");
  const AssetTable table = builder.build();
  const PageResponse r = serve_asset(table, "/jobs");
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(r.header("Content-Type").empty());
  // A default-constructed table must be searchable as well.
  EXPECT_EQ(serve_asset(AssetTable{}, "/").status, 404);
}

// Hashes go before the semicolon that ends script-src, leaving the next directive alone. With an
// empty list the policy comes back unchanged, even when script-src is last and has no semicolon.
TEST(PolicyWithScriptHashes, AppendsToScriptSrcOnly) {
  EXPECT_EQ(policy_with_script_hashes("default-src 'self'; script-src 'self'; img-src 'self'",
                                      {"'sha256-a'", "'sha256-b'"}),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; img-src 'self'");
  EXPECT_EQ(policy_with_script_hashes("default-src 'self'; script-src 'self'", {}),
            "default-src 'self'; script-src 'self'");
}

}  // namespace
}  // namespace vlx::embed
