// The renderers an installation holds, Arnold's module file, and the current renderer a Maya ASCII scene
// names.
#include "dcc/detect/renderer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dcc/detect/files.hpp"
#include "dcc/detect/scan.hpp"
#include "dcc/submission_id.hpp"

namespace vlx::dcc {

const re2::RE2& MTOA_VERSION_RE() {
  static const re2::RE2 pattern(R"re((?m)^\+\s+(?:\S+\s+)*?mtoa\s+(\S+))re");
  return pattern;
}

const re2::RE2& MAYA_CURRENT_RENDERER_RE() {
  static const re2::RE2 pattern(R"re(setAttr\s+"\.currentRenderer"\s+-type\s+"string"\s+"([^"]+)")re");
  return pattern;
}

std::optional<std::string> mtoa_module_version(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string version;
  if (!re2::RE2::PartialMatch(valid, MTOA_VERSION_RE(), &version)) return std::nullopt;
  return version;
}

std::vector<state::RendererInstall> detect_renderers(const platform::DccLayout& layout,
                                                     const platform::EnvLookup& env, DccKind kind,
                                                     const std::filesystem::path& folder) {
  const auto exists = [](const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  };
  std::vector<state::RendererInstall> renderers;
  bool redshift = false;
  if (auto core = env("REDSHIFT_COREDATAPATH"); core && !core->empty() && utf8_lossy(*core) == *core) {
    redshift = exists(*core);
  }
  for (const auto& dir : layout.redshift_dirs) {
    if (redshift) break;
    redshift = exists(dir);
  }
  if (redshift) renderers.push_back({"redshift", std::nullopt});
  switch (kind) {
    case DccKind::Max3ds:
      break;
    case DccKind::Maya:
      for (const auto& file : layout.vray_plugin_files) {
        if (exists(folder / "vray" / "plug-ins" / file)) {
          renderers.push_back({"vray", std::nullopt});
          break;
        }
      }
      break;
    case DccKind::Blender:
      renderers.push_back({"cycles", std::nullopt});
      renderers.push_back({"eevee", std::nullopt});
      break;
    case DccKind::Cinema4d:
      renderers.push_back({"standard", std::nullopt});
      renderers.push_back({"physical", std::nullopt});
      break;
    case DccKind::Houdini:
      renderers.push_back({"karma", std::nullopt});
      break;
  }
  return renderers;
}

namespace {

// ---- UTF-8, checked as the scene streams by ----

// Whether `b` may follow `lead` as the byte at `index` (1..3) of one sequence: the second byte's range rules
// out overlong forms, surrogates and code points beyond U+10FFFF.
constexpr bool continuation_ok(unsigned char lead, std::size_t index, unsigned char b) {
  if (index == 1) {
    if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
    if (lead == 0xED) return b >= 0x80 && b <= 0x9F;
    if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
    if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
  }
  return (b & 0xC0) == 0x80;
}

// Bytes after `lead` in its sequence; none for a byte that cannot begin one.
constexpr std::optional<std::size_t> sequence_tail(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  return std::nullopt;
}

// The first byte at or after `i` that is not ASCII, or `n`. Scenes are nearly all ASCII, so this is where the
// check spends its time: 64 bytes a step.
std::size_t skip_ascii(const unsigned char* data, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  while (i + 64 <= n) {
    const auto* at = reinterpret_cast<const __m128i*>(data + i);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                                     _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
  while (i + 16 <= n) {
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)));
    if (high != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
    i += 16;
  }
#endif
  while (i < n && data[i] < 0x80) ++i;
  return i;
}

// Checks UTF-8 over consecutive pieces of one text; a sequence may be split between two pieces.
class Utf8Check {
 public:
  // False once the bytes seen so far are not UTF-8.
  bool feed(const char* bytes, std::size_t n) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes);
    std::size_t i = 0;
    while (missing_ > 0 && i < n) {
      if (!continuation_ok(lead_, index_, data[i])) return false;
      ++index_;
      --missing_;
      ++i;
    }
    while (i < n) {
      i = skip_ascii(data, i, n);
      if (i == n) break;
      const unsigned char lead = data[i];
      const auto tail = sequence_tail(lead);
      if (!tail) return false;
      std::size_t k = 1;
      for (; k <= *tail && i + k < n; ++k) {
        if (!continuation_ok(lead, k, data[i + k])) return false;
      }
      if (k <= *tail) {
        // The piece ends inside the sequence: the next piece completes it.
        lead_ = lead;
        index_ = k;
        missing_ = *tail + 1 - k;
        return true;
      }
      i += *tail + 1;
    }
    return true;
  }
  // Whether the text ended on a complete sequence.
  [[nodiscard]] bool complete() const { return missing_ == 0; }

 private:
  unsigned char lead_ = 0;
  std::size_t index_ = 0;
  std::size_t missing_ = 0;
};

// ---- the current-renderer statement ----

constexpr std::string_view kLiteral = "currentRenderer";
constexpr std::string_view kStatementWord = "setAttr";
// The longest statement looked for: one that does not fit (a name or white space of more than about 1 MiB)
// may be missed. This bound, with the read size, is all the memory a scene of any size costs.
constexpr std::size_t kStatementLimit = std::size_t{1} << 20;
constexpr std::size_t kReadSize = std::size_t{256} << 10;

// White space as the pattern's \s means it.
constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Where the statement whose literal starts at `at` begins: `setAttr`, white space, then `".` just before the
// literal; none when the bytes before it are something else.
std::optional<std::size_t> statement_start(const char* buf, std::size_t at) {
  if (at < 2 || buf[at - 1] != '.' || buf[at - 2] != '"') return std::nullopt;
  std::size_t i = at - 2;
  const std::size_t blank_end = i;
  while (i > 0 && is_space(buf[i - 1])) --i;
  if (i == blank_end || i < kStatementWord.size()) return std::nullopt;
  i -= kStatementWord.size();
  if (std::string_view(buf + i, kStatementWord.size()) != kStatementWord) return std::nullopt;
  return i;
}

enum class Ending { Complete, NoMatch, NeedMore };

// Whether the statement whose literal starts at `at` goes on as the pattern wants, up to the closing quote of
// a non-empty name (its end in `end`); NeedMore when the held bytes end first and more may follow.
Ending statement_end(const char* buf, std::size_t len, std::size_t at, bool at_eof, std::size_t& end) {
  const Ending short_of = at_eof ? Ending::NoMatch : Ending::NeedMore;
  std::size_t i = at + kLiteral.size();
  const auto word = [&](std::string_view expected) {
    for (const char c : expected) {
      if (i >= len) return short_of;
      if (buf[i] != c) return Ending::NoMatch;
      ++i;
    }
    return Ending::Complete;
  };
  const auto blank = [&] {
    if (i >= len) return short_of;
    if (!is_space(buf[i])) return Ending::NoMatch;
    while (i < len && is_space(buf[i])) ++i;
    return i < len ? Ending::Complete : short_of;
  };
  Ending e = word("\"");
  if (e == Ending::Complete) e = blank();
  if (e == Ending::Complete) e = word("-type");
  if (e == Ending::Complete) e = blank();
  if (e == Ending::Complete) e = word("\"string\"");
  if (e == Ending::Complete) e = blank();
  if (e == Ending::Complete) e = word("\"");
  if (e != Ending::Complete) return e;
  if (i >= len) return short_of;
  if (buf[i] == '"') return Ending::NoMatch;  // an empty name
  const void* close = std::memchr(buf + i, '"', len - i);
  if (close == nullptr) return short_of;
  end = static_cast<std::size_t>(static_cast<const char*>(close) - buf) + 1;
  return Ending::Complete;
}

// Where the held bytes may still begin a statement whose literal has not arrived: the white space before the
// last few bytes and the word before it. A run of white space longer than the statement bound is cut.
std::size_t tail_start(const char* buf, std::size_t len) {
  constexpr std::size_t kQuoteAndLiteral = 2 + kLiteral.size();
  if (len <= kQuoteAndLiteral + kStatementWord.size()) return 0;
  std::size_t j = len - kQuoteAndLiteral;
  while (j > 0 && is_space(buf[j - 1]) && len - j < kStatementLimit) --j;
  return j >= kStatementWord.size() ? j - kStatementWord.size() : 0;
}

}  // namespace

// The scene streams through one buffer: each piece read is checked for UTF-8 once, and searched for the
// literal "currentRenderer" with memmem; only around a hit are the bytes looked at closely, and the pattern
// itself runs on the one statement found, never on the file. The first complete statement decides; the rest
// of the file is still read, since bytes that are not UTF-8 anywhere in it mean no answer.
std::optional<std::string> read_maya_current_renderer(const std::string& scene_path) {
  const platform::UniqueFd fd = detect::open_regular_file(scene_path);
  if (!fd) return std::nullopt;
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  // Held bytes stay under the statement bound before each read, so a read always has room.
  constexpr std::size_t kCapacity = kStatementLimit + kReadSize;
  const auto buf = std::make_unique_for_overwrite<char[]>(kCapacity);
  std::size_t len = 0;          // bytes held
  std::size_t search_from = 0;  // where the literal may start that was not looked for yet
  Utf8Check utf8;
  std::optional<std::string> found;

  // Looks at the hits from `search_from` on and sets `found` on the first complete statement. Then holds on
  // only to what a later read may still need: a statement that awaits its end (from its start), or else the
  // tail that may begin one.
  const auto scan = [&](bool at_eof) {
    const char* data = buf.get();
    std::size_t pos = search_from;
    while (pos < len) {
      const void* hit = ::memmem(data + pos, len - pos, kLiteral.data(), kLiteral.size());
      if (hit == nullptr) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
      pos = at + 1;
      const auto start = statement_start(data, at);
      if (!start) continue;
      std::size_t end = 0;
      const Ending ending = statement_end(data, len, at, at_eof, end);
      if (ending == Ending::NoMatch) continue;
      if (ending == Ending::Complete) {
        std::string name;
        if (re2::RE2::FullMatch(re2::StringPiece(data + *start, end - *start), MAYA_CURRENT_RENDERER_RE(),
                                &name)) {
          found = std::move(name);
          return;
        }
        continue;
      }
      // Held from its start until it ends, unless it outgrows the bound.
      if (len - *start >= kStatementLimit) continue;
      std::memmove(buf.get(), data + *start, len - *start);
      len -= *start;
      search_from = at - *start;
      return;
    }
    const std::size_t keep = tail_start(data, len);
    const std::size_t unsearched = len >= kLiteral.size() ? len - kLiteral.size() + 1 : 0;
    std::memmove(buf.get(), data + keep, len - keep);
    search_from = unsearched > keep ? unsearched - keep : 0;
    len -= keep;
  };

  while (true) {
    if (found) len = 0;  // only the UTF-8 check is left
    const ssize_t n = ::read(fd.get(), buf.get() + len, std::min(kReadSize, kCapacity - len));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (!utf8.feed(buf.get() + len, static_cast<std::size_t>(n))) return std::nullopt;
    len += static_cast<std::size_t>(n);
    if (!found) scan(false);
  }
  if (!utf8.complete()) return std::nullopt;
  if (!found) scan(true);
  return found;
}

}  // namespace vlx::dcc
