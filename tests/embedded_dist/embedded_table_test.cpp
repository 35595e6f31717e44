// Checks the table the build generated from the real front end (frontend/ built by Vite) against the files on
// disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "embed/embedded_assets.hpp"
#include "embed/page_handler.hpp"

namespace vlx::embed {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are, which matters because the result is compared and
// hashed byte for byte. A file that cannot be opened reads as empty.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(EmbeddedTable, HoldsEveryBuiltFileUnchanged) {
  const AssetTable& table = embedded_asset_table();
  std::size_t files = 0;
  // A multiset, because two scripts with equal content are listed twice, and because the directory
  // walk and the table may differ in order.
  std::multiset<std::string> script_hashes;
  for (const auto& entry : fs::recursive_directory_iterator(VLX_DIST_DIR)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Keys are paths below the build directory with forward slashes and a leading one, so
    // assets/a.js becomes "/assets/a.js".
    const std::string key = "/" + fs::relative(entry.path(), VLX_DIST_DIR).generic_string();
    const std::string plain = read_file(entry.path());
    const auto got = table.get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, plain) << key;
    EXPECT_EQ(static_cast<unsigned char>(table.find(key)->stored[0]) & 0x0F, 0x0B)
        << key << ": 22-bit window";
    if (key.ends_with(".js")) script_hashes.insert(script_hash_source(plain));
  }
  // The loop shows that each file on disk is in the table; equal counts then show that the table
  // holds nothing else.
  EXPECT_EQ(table.files.size(), files);
  EXPECT_EQ(std::multiset<std::string>(table.script_hashes.begin(), table.script_hashes.end()),
            script_hashes);
}

TEST(EmbeddedTable, ThePageLoadsItsScriptAndStyleUnderItsOwnPolicy) {
  const AssetTable& table = embedded_asset_table();
  const PageResponse page = serve_asset(table, "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html");
  const std::string_view policy = page.header("Content-Security-Policy");

  std::smatch script;
  // The pattern follows the tag as Vite writes it, including the attribute order and an
  // eight-character suffix in the name. The match refers to page.body, so the page has to stay
  // alive while script is used.
  ASSERT_TRUE(std::regex_search(
      page.body, script,
      std::regex(R"(<script type="module" crossorigin src="(/assets/main-[A-Za-z0-9_-]{8}\.js)\")")))
      << page.body;
  const PageResponse js = serve_asset(table, script[1].str());
  EXPECT_EQ(js.header("Content-Type"), "text/javascript");
  EXPECT_NE(policy.find("script-src 'self' "), std::string_view::npos);
  // The hash is computed from the bytes actually served, so a script altered on the way would no
  // longer be covered by the policy.
  EXPECT_NE(policy.find(script_hash_source(js.body)), std::string_view::npos) << policy;

  std::smatch style;
  ASSERT_TRUE(
      std::regex_search(page.body, style, std::regex(R"(href="(/assets/main-[A-Za-z0-9_-]{8}\.css)\")")));
  EXPECT_EQ(serve_asset(table, style[1].str()).header("Content-Type"), "text/css");

  // A screen address of the front end loads the same page.
  EXPECT_EQ(serve_asset(table, "/jobs/123/").body, page.body);
}

}  // namespace
}  // namespace vlx::embed
