/*
 * Builds and reads the perfect-hash tables that map an asset path to its compressed bytes and an
 * HTML page to its script hash sources. The builder compresses and hashes each file as it is
 * added, then searches for one hash key and a set of displacement pairs that give each file, and
 * each page, a slot of its own. A lookup repeats the same hash arithmetic and compares the key
 * stored in that slot, because an unknown key also lands somewhere. Builder and lookup share
 * key_hashes and place, so a change to either makes tables generated earlier unreadable.
 */
#include "embed/asset_table.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <random>
#include <stdexcept>

#include "siphash.hpp"

namespace vlx::embed {

namespace {

struct KeyHashes {
  std::uint32_t g, f1, f2;
};

// Cuts the 128-bit hash into three 32-bit parts: the high half of h1 picks the displacement pair,
// while its low half and the low half of h2 feed the slot formula. The high half of h2 is not
// used.
KeyHashes key_hashes(std::string_view text, std::uint64_t key) {
  const auto [h1, h2] = siphash13_128(text, 0, key);
  return {static_cast<std::uint32_t>(h1 >> 32), static_cast<std::uint32_t>(h1),
          static_cast<std::uint32_t>(h2)};
}

// With f1 = 7, f2 = 5, d = (2, 3) and 10 slots, the index is 3 + 7 * 2 + 5 = 22, which gives slot
// 2. The caller must pass a nonzero slot count.
std::size_t place(const KeyHashes& h, std::pair<std::uint32_t, std::uint32_t> d, std::size_t slots) {
  const std::uint32_t index = d.second + h.f1 * d.first + h.f2;  // wraps modulo 2^32 on purpose
  return index % slots;
}

// Five keys per displacement pair on average keeps the search short and the pair list small.
constexpr std::size_t kKeysPerPair = 5;

struct Layout {
  std::uint64_t key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::vector<std::size_t> slot_of;  // input index -> slot
};

// Tries to give n keys n distinct slots under one hash key, and returns nothing when some bucket
// fits nowhere. The keys must be distinct, since equal ones hash alike and collide under every
// hash key.
std::optional<Layout> try_layout(const std::vector<std::string_view>& keys, std::uint64_t key) {
  const std::size_t n = keys.size();
  // Rounds up, so 11 keys get 3 pairs, and no keys get none.
  const std::size_t pairs = (n + kKeysPerPair - 1) / kKeysPerPair;
  std::vector<KeyHashes> hashes;
  hashes.reserve(n);
  std::vector<std::vector<std::size_t>> buckets(pairs);
  for (std::size_t i = 0; i < n; ++i) {
    hashes.push_back(key_hashes(keys[i], key));
    buckets[hashes.back().g % pairs].push_back(i);
  }
  std::vector<std::size_t> order(pairs);
  std::iota(order.begin(), order.end(), 0);
  // The fullest buckets go first, while many slots are still free, because all their keys must fit
  // at once. The stable sort keeps ties in index order, so the same input gives the same layout.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  Layout layout{key, std::vector<std::pair<std::uint32_t, std::uint32_t>>(pairs),
                std::vector<std::size_t>(n)};
  std::vector<bool> taken(n, false);
  std::vector<std::size_t> tried;
  for (const std::size_t b : order) {
    // An empty bucket needs no search and keeps the pair (0, 0).
    bool placed = buckets[b].empty();
    // d2 shifts the whole bucket alike, while d1 changes the distance between keys whose f1
    // differ. With n = 5, f2 = 0 and f1 of 1 and 3, the pair (0, 0) puts both keys in slot 0, and
    // (1, 0) puts them in slots 1 and 3.
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        tried.clear();
        bool ok = true;
        for (const std::size_t i : buckets[b]) {
          const std::size_t slot = place(hashes[i], {d1, d2}, n);
          // taken holds only earlier buckets; tried catches two keys of this bucket meeting in one
          // slot.
          if (taken[slot] || std::find(tried.begin(), tried.end(), slot) != tried.end()) {
            ok = false;
            break;
          }
          tried.push_back(slot);
        }
        if (!ok) continue;
        // Slots are claimed only once the whole bucket fits, so a failed attempt leaves nothing to
        // undo.
        for (std::size_t j = 0; j < buckets[b].size(); ++j) {
          taken[tried[j]] = true;
          layout.slot_of[buckets[b][j]] = tried[j];
        }
        layout.displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return layout;
}

// Tries first_key, then draws from random until a key works. An empty key list returns at once
// with hash key 0 and draws nothing.
Layout make_layout(const std::vector<std::string_view>& keys, std::mt19937_64& random,
                   std::uint64_t first_key) {
  if (keys.empty()) return {};
  for (std::uint64_t key = first_key;; key = random()) {
    if (auto layout = try_layout(keys, key)) return *std::move(layout);
  }
}

}  // namespace

// Gives a slot for unknown text too, so callers compare the stored key. slots must be the count
// the table was laid out with. The early return keeps both remainders from dividing by zero.
std::size_t PerfectHash::slot(std::string_view text, std::size_t slots) const {
  if (slots == 0 || displacements.empty()) return 0;
  const KeyHashes h = key_hashes(text, key);
  return place(h, displacements[h.g % displacements.size()], slots);
}

const AssetFile* AssetTable::find(std::string_view key) const {
  if (files.empty()) return nullptr;
  const AssetFile& entry = files[files_hash.slot(key, files.size())];
  return entry.key == key ? &entry : nullptr;
}

// Nothing comes back for a stored stream that does not decompress, just as for an absent key.
std::optional<std::string> AssetTable::get(std::string_view key) const {
  const AssetFile* entry = find(key);
  if (!entry) return std::nullopt;
  return brotli_decompress(entry->stored);
}

// An unknown page still gets the shared script hashes. The views point at the table's data, not at
// copies.
std::vector<std::string_view> AssetTable::hash_sources(std::string_view html_key) const {
  std::vector<std::string_view> out(script_hashes.begin(), script_hashes.end());
  if (!page_hashes.empty()) {
    const PageHashes& page = page_hashes[pages_hash.slot(html_key, page_hashes.size())];
    if (page.key == html_key) out.insert(out.end(), page.sources.begin(), page.sources.end());
  }
  return out;
}

// The hash covers the plain bytes, which are what a browser checks, not the compressed ones. The
// suffix test is case-sensitive.
void AssetTableBuilder::add_file(std::string key, std::string_view plain) {
  File file{std::move(key), brotli_compress(plain), {}};
  if (file.key.ends_with(".js")) file.script_hash = script_hash_source(plain);
  files_.push_back(std::move(file));
}

void AssetTableBuilder::add_page_hashes(std::string key, std::vector<std::string> sources) {
  pages_.push_back(Page{std::move(key), std::move(sources), {}});
}

AssetTable AssetTableBuilder::build(std::uint64_t seed) {
  std::vector<std::string_view> file_keys;
  for (const File& f : files_) file_keys.push_back(f.key);
  std::vector<std::string_view> page_keys;
  for (const Page& p : pages_) page_keys.push_back(p.key);
  // A repeated file key could never be laid out, and make_layout would search for ever, so it is
  // refused first.
  for (std::size_t i = 0; i < file_keys.size(); ++i) {
    if (std::count(file_keys.begin(), file_keys.end(), file_keys[i]) > 1) {
      throw std::invalid_argument("asset key given twice: " + std::string(file_keys[i]));
    }
  }

  // The files' key is drawn first; the pages use the same key when it lays them out, as it almost always
  // does.
  std::mt19937_64 random{seed};
  Layout files_layout = make_layout(file_keys, random, random());
  Layout pages_layout;
  // Both maps share one hash key, so a key that suits the files but not the pages costs the files
  // their layout as well.
  for (;;) {
    auto pages = try_layout(page_keys, files_layout.key);
    if (page_keys.empty() || pages) {
      if (pages) pages_layout = *std::move(pages);
      break;
    }
    files_layout = make_layout(file_keys, random, random());
  }

  // From here on the slots hold views into files_ and pages_, so neither vector may grow or move
  // its strings. Script hashes are appended in the order the files were added, not in slot order.
  file_slots_.assign(files_.size(), AssetFile{});
  for (std::size_t i = 0; i < files_.size(); ++i) {
    file_slots_[files_layout.slot_of[i]] = AssetFile{files_[i].key, files_[i].stored};
    if (!files_[i].script_hash.empty()) script_hashes_.push_back(files_[i].script_hash);
  }
  page_slots_.assign(pages_.size(), PageHashes{});
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    Page& page = pages_[i];
    // PageHashes needs a contiguous run of string views, so the views are kept beside the strings
    // they point at.
    page.views.assign(page.sources.begin(), page.sources.end());
    page_slots_[pages_layout.slot_of[i]] = PageHashes{page.key, page.views};
  }
  // The layouts are locals, so the pairs move into members that the returned spans can point at.
  // The move leaves files_layout.key intact for the two hashes below.
  file_displacements_ = std::move(files_layout.displacements);
  page_displacements_ = std::move(pages_layout.displacements);

  AssetTable table;
  table.files_hash = PerfectHash{files_layout.key, file_displacements_};
  table.files = file_slots_;
  table.script_hashes = script_hashes_;
  table.pages_hash = PerfectHash{files_layout.key, page_displacements_};
  table.page_hashes = page_slots_;
  return table;
}

std::string brotli_compress(std::string_view plain) {
  // The streaming encoder, because the one-shot call writes an empty input with a 16-bit window header.
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) throw std::runtime_error("brotli: out of memory");
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, BROTLI_MAX_QUALITY);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, 22);
  // The hint is capped at 2^30 so that a larger size does not wrap in the 32-bit parameter; all
  // the input is still compressed.
  BrotliEncoderSetParameter(state, BROTLI_PARAM_SIZE_HINT,
                            static_cast<std::uint32_t>(std::min<std::size_t>(plain.size(), 1u << 30)));
  std::string out;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(plain.data());
  std::size_t available_in = plain.size();
  bool ok = true;
  // One call may fill the 64 KiB buffer before the stream ends, so FINISH is repeated until the
  // encoder has handed out everything.
  while (ok && !BrotliEncoderIsFinished(state)) {
    std::uint8_t* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    ok = BrotliEncoderCompressStream(state, BROTLI_OPERATION_FINISH, &available_in, &next_in, &available_out,
                                     &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliEncoderDestroyInstance(state);
  if (!ok) throw std::runtime_error("brotli compression failed");
  return out;
}

std::optional<std::string> brotli_decompress(std::string_view stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  std::size_t available_in = stored.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The whole input is offered at once, so only a full output buffer is a reason to go round
  // again. Empty input ends the loop asking for more and yields nothing.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    result =
        BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  // A stream that wants more input than there is was cut short; trailing bytes after the end are damage too.
  const bool complete = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  BrotliDecoderDestroyInstance(state);
  if (!complete) return std::nullopt;
  return out;
}

std::string script_hash_source(std::string_view plain) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest.data());
  std::array<unsigned char, 45> base64{};  // 4 * ceil(32 / 3) + terminator
  // The returned length leaves out the terminator: 44 characters for a 32-byte digest, so the
  // quoted source is 53 characters long.
  const int written = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" +
         std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(written)) + "'";
}

}  // namespace vlx::embed
