// The embedded front-end files: a read-only table of Brotli-compressed files keyed by path ("/index.html",
// "/assets/<name>-<hash>.<ext>"), plus the content-security hash sources of every script.
//
// The table only points at bytes it does not own: the build links a generated one into the executable
// (embedded_assets.hpp), and `AssetTableBuilder` makes one at run time from plain files (the generator and
// tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlx::embed {

// One slot of a perfect-hash map: a key and what it stands for.
struct AssetFile {
  std::string_view key;     // "/index.html", "/assets/main-B3hDk48L.js"
  std::string_view stored;  // the whole file as one Brotli stream (22-bit window)
};

struct PageHashes {
  std::string_view key;                       // the key of an HTML page
  std::span<const std::string_view> sources;  // hash sources of its inline scripts
};

// Hash-and-displace over SipHash-1-3 (128-bit, keyed with 0 and `key`): the slot of a key is
// (d2 + f1 * d1 + f2) mod 2^32 mod slots, where (d1, d2) = displacements[g mod displacements.size()].
struct PerfectHash {
  std::uint64_t key = 0;
  std::span<const std::pair<std::uint32_t, std::uint32_t>> displacements;

  [[nodiscard]] std::size_t slot(std::string_view text, std::size_t slots) const;
};

struct AssetTable {
  PerfectHash files_hash;
  std::span<const AssetFile> files;                 // in slot order
  std::span<const std::string_view> script_hashes;  // "'sha256-<base64>'" of every ".js" file
  PerfectHash pages_hash;                           // same key, its own displacements
  std::span<const PageHashes> page_hashes;          // in slot order

  // The plain bytes of the file under `key`, decompressed afresh on every call; nothing when absent.
  [[nodiscard]] std::optional<std::string> get(std::string_view key) const;
  // The stored (compressed) bytes under `key`, without decompressing.
  [[nodiscard]] const AssetFile* find(std::string_view key) const;
  // `script_hashes` followed by the page's own inline-script hashes.
  [[nodiscard]] std::vector<std::string_view> hash_sources(std::string_view html_key) const;
};

// Builds a table from plain files: compresses each, hashes the scripts, lays out the perfect hash.
// The built table points into the builder, which must outlive it and not be changed afterwards.
class AssetTableBuilder {
 public:
  void add_file(std::string key, std::string_view plain);
  void add_page_hashes(std::string key, std::vector<std::string> sources);

  // Call once, after every add. The seed picks the perfect hash's key, so the same seed lays out the same
  // table.
  [[nodiscard]] AssetTable build(std::uint64_t seed = 0x766c78);

 private:
  struct File {
    std::string key;
    std::string stored;
    std::string script_hash;  // empty for files that are not scripts
  };
  struct Page {
    std::string key;
    std::vector<std::string> sources;
    std::vector<std::string_view> views;
  };
  std::vector<File> files_;
  std::vector<Page> pages_;
  std::vector<AssetFile> file_slots_;
  std::vector<PageHashes> page_slots_;
  std::vector<std::string_view> script_hashes_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> file_displacements_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> page_displacements_;
};

// Brotli with a 22-bit window, as every stored file is.
[[nodiscard]] std::string brotli_compress(std::string_view plain);
// Nothing when the stream is damaged or incomplete.
[[nodiscard]] std::optional<std::string> brotli_decompress(std::string_view stored);
// "'sha256-<standard base64 of SHA-256(plain)>'"
[[nodiscard]] std::string script_hash_source(std::string_view plain);

}  // namespace vlx::embed
