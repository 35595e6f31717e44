/*
 * Fills an AssetTableBuilder with keyed files, turns it into an AssetTable with build(), and reads
 * the files back through get and find. Contents are stored as Brotli streams, so the lookup tests
 * cover compression too, and a separate test feeds damaged streams to the decompressor. Script
 * hashes and page hashes follow the same path from builder to table.
 */
#include "embed/asset_table.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vlx::embed {
namespace {

// The Brotli stream header: bit 0 set and bits 1-3 = 5 announce a 2^22-byte window.
bool has_22_bit_window(std::string_view stored) {
  // 0x0B is binary 1011: the lowest bit is 1 and the next three are 101, which is 5. The emptiness
  // test must come first, because stored[0] is read right after it.
  return !stored.empty() && (static_cast<unsigned char>(stored[0]) & 0x0F) == 0x0B;
}

// The standard fixes the output of mt19937 for a given seed, so a failure can be reproduced. Each
// draw supplies one byte, its low eight bits.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

TEST(AssetTable, EveryFileComesBackAsItWentInAndAbsentKeysFindNothing) {
  // Many keys, so that absent keys land on occupied slots and must be told apart by the key comparison.
  std::vector<std::pair<std::string, std::string>> files = {
      {"/index.html", "<!doctype html><div id=\"root\"></div>"},
      {"/assets/empty-AAAAAAAA.css", ""},
      {"/assets/noise-BBBBBBBB.woff2", random_bytes(70'000, 1)},
      {"/assets/repeat-CCCCCCCC.js", random_bytes(20'000, 2) + random_bytes(20'000, 2)},
  };
  // Together with the four files above this makes 254 keys; the names run from f0 to f249, so f250
  // below is the first one missing.
  for (int i = 0; i < 250; ++i)
    files.emplace_back("/assets/f" + std::to_string(i) + "-DDDDDDDD.js", "x" + std::to_string(i));

  AssetTableBuilder builder;
  for (const auto& [key, plain] : files) builder.add_file(key, plain);
  const AssetTable table = builder.build();

  ASSERT_EQ(table.files.size(), files.size());
  for (const auto& [key, plain] : files) {
    const auto got = table.get(key);
    // An empty file must still give a result that tests true, which tells it apart from an absent
    // key.
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, plain) << key;
  }
  for (const auto& entry : table.files) EXPECT_TRUE(has_22_bit_window(entry.stored)) << entry.key;
  // Near misses of real keys: get compares exactly, without folding case, adding a slash or
  // accepting a prefix. Falling back to another file is left to serve_asset.
  for (const std::string_view absent : {"", "/", "index.html", "/INDEX.HTML", "/index.html/",
                                        "/assets/f250-DDDDDDDD.js", "/assets/f1-DDDDDDDD.j"}) {
    EXPECT_FALSE(table.get(absent)) << absent;
  }
  for (int i = 0; i < 2000; ++i)
    EXPECT_EQ(table.find("/assets/missing" + std::to_string(i) + ".js"), nullptr);
}

TEST(AssetTable, ListsOneHashSourcePerScriptAndThePageHashesAfterThem) {
  AssetTableBuilder builder;
  builder.add_file("/index.html", "<html></html>");
  builder.add_file("/assets/a-AAAAAAAA.js", "");
  builder.add_file("/assets/b-BBBBBBBB.js", "");  // same bytes: same source, listed again
  builder.add_file("/assets/c-CCCCCCCC.css", "");
  builder.add_page_hashes("/index.html", {"'sha256-inline'"});
  const AssetTable table = builder.build();

  const std::string empty_hash = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";
  // The page and the stylesheet add no entry, so two scripts give two hashes. The assertion also
  // guards the indexing below.
  ASSERT_EQ(table.script_hashes.size(), 2u);
  EXPECT_EQ(table.script_hashes[0], empty_hash);
  EXPECT_EQ(table.script_hashes[1], empty_hash);
  EXPECT_EQ(table.hash_sources("/index.html"),
            (std::vector<std::string_view>{empty_hash, empty_hash, "'sha256-inline'"}));
  // A page without hashes of its own still gets those of the scripts.
  EXPECT_EQ(table.hash_sources("/other.html"), (std::vector<std::string_view>{empty_hash, empty_hash}));
  // A SHA-256 digest is 32 bytes, or 44 base64 characters; the opening quote with "sha256-" adds 8
  // and the closing quote 1, giving 53.
  EXPECT_EQ(script_hash_source("abc").size(), 53u);
}

TEST(AssetTable, SameSeedLaysOutTheSameTable) {
  const auto layout = [](std::uint64_t seed) {
    AssetTableBuilder builder;
    for (int i = 0; i < 40; ++i) builder.add_file("/k" + std::to_string(i), "v");
    const AssetTable table = builder.build(seed);
    std::vector<std::string> keys;
    // The keys are copied into strings because the table is destroyed when the lambda returns.
    for (const auto& f : table.files) keys.emplace_back(f.key);
    return std::make_pair(table.files_hash.key, keys);
  };
  EXPECT_EQ(layout(7), layout(7));
}

TEST(AssetTable, RefusesAKeyGivenTwice) {
  AssetTableBuilder builder;
  builder.add_file("/a", "1");
  builder.add_file("/a", "2");
  // The duplicate is reported by build(), not by the second add_file, which has to return normally
  // for this test to pass.
  EXPECT_THROW((void)builder.build(), std::invalid_argument);
}

TEST(Brotli, DamagedStreamsGiveNothing) {
  const std::string stored = brotli_compress(random_bytes(10'000, 3));
  EXPECT_TRUE(brotli_decompress(stored));
  EXPECT_FALSE(brotli_decompress(stored.substr(0, stored.size() - 1)));  // cut short
  EXPECT_FALSE(brotli_decompress(stored + "x"));                         // bytes after the end
  EXPECT_FALSE(brotli_decompress(""));
  EXPECT_FALSE(brotli_decompress("\xff\xff\xff\xff"));
}

}  // namespace
}  // namespace vlx::embed
