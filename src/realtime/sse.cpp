#include "realtime/sse.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VLX_SSE_AVX2 1
#include <immintrin.h>
#endif

namespace vlx::realtime {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the front of `s`, or 0 when it is not one.
std::size_t valid_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (s.size() < 2) return 0;
    const unsigned char c1 = b(1);
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (s.size() < 2) return 0;
    const unsigned char c1 = b(1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The length of the longest prefix of an invalid sequence that is replaced by one U+FFFD (the maximal subpart
// rule: a lead byte and the continuation bytes that could still have followed it).
std::size_t invalid_run(std::string_view s) {
  const unsigned char c = static_cast<unsigned char>(s[0]);
  std::size_t want = 0;
  if (c >= 0xC2 && c <= 0xDF) want = 2;
  else if (c >= 0xE0 && c <= 0xEF) want = 3;
  else if (c >= 0xF0 && c <= 0xF4) want = 4;
  if (want == 0) return 1;
  std::size_t n = 1;
  while (n < want && n < s.size()) {
    const unsigned char cn = static_cast<unsigned char>(s[n]);
    unsigned char low = 0x80, high = 0xBF;
    if (n == 1) {
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    if (cn < low || cn > high) break;
    ++n;
  }
  return n;
}

// The first `c` in the `n` bytes at `p`, or null. An empty chunk's view may carry a null pointer, and memchr must
// never be handed one, whatever the length.
const char* find_byte(const char* p, char c, std::size_t n) {
  return n == 0 ? nullptr : static_cast<const char*>(std::memchr(p, c, n));
}

// Eight bytes at a time: utf8_lossy's quick way out for text that needs no decoding.
bool ascii_only(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

// The bytes are looked at a window at a time, in blocks of 64: one bit per byte for the line ends (CR or LF),
// which are then walked bit by bit, so that a short line ("id: 7", the empty line that ends an event) costs a
// bit step rather than a fresh scan. The same look tells whether the window holds a byte that keeps a line
// off the quick path (above ASCII, which needs the UTF-8 check, or NUL, which an id may not hold); only the
// lines of a window that does are looked at again, one by one. A window keeps the masks on the stack and the
// bytes in the cache between the classification and the walk.
constexpr std::size_t kBlock = 64;
constexpr std::size_t kWindowBlocks = 64;
constexpr std::size_t kWindow = kBlock * kWindowBlocks;

#if defined(__SSE2__)
bool classify_sse2(const char* p, std::size_t blocks, std::uint64_t* ends) {
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i nul = _mm_setzero_si128();
  __m128i unusual = _mm_setzero_si128();
  for (std::size_t k = 0; k < blocks; ++k, p += kBlock) {
    std::uint64_t e = 0;
    for (unsigned part = 0; part < 4; ++part) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
      const auto pe = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))));
      e |= std::uint64_t{pe} << (16 * part);
      // A NUL compares to all ones, whose top bit joins those of the bytes above ASCII.
      unusual = _mm_or_si128(unusual, _mm_or_si128(v, _mm_cmpeq_epi8(v, nul)));
    }
    ends[k] = e;
  }
  return _mm_movemask_epi8(unusual) != 0;
}
#else
// Without SIMD, a byte at a time.
bool classify_bytewise(const char* p, std::size_t blocks, std::uint64_t* ends) {
  bool unusual = false;
  for (std::size_t k = 0; k < blocks; ++k, p += kBlock) {
    std::uint64_t e = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      e |= static_cast<std::uint64_t>(c == '\n' || c == '\r') << i;
      unusual = unusual || c >= 0x80 || c == 0;
    }
    ends[k] = e;
  }
  return unusual;
}
#endif

#if defined(VLX_SSE_AVX2)
__attribute__((target("avx2"))) bool classify_avx2(const char* p, std::size_t blocks, std::uint64_t* ends) {
  // A byte is a line end when the entry its low half picks is the byte itself: only those of LF and CR are,
  // the others hold a byte above ASCII, and a byte above ASCII picks zero.
  const __m256i line_ends = _mm256_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, '\n',
                                             -128, -128, '\r', -128, -128, -128, -128, -128, -128, -128, -128,
                                             -128, -128, -128, -128, '\n', -128, -128, '\r', -128, -128);
  const __m256i nul = _mm256_setzero_si256();
  __m256i unusual = _mm256_setzero_si256();
  for (std::size_t k = 0; k < blocks; ++k, p += kBlock) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const auto ea = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(line_ends, a), a)));
    const auto eb = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(line_ends, b), b)));
    ends[k] = ea | (std::uint64_t{eb} << 32);
    const __m256i odd = _mm256_or_si256(_mm256_or_si256(a, _mm256_cmpeq_epi8(a, nul)),
                                        _mm256_or_si256(b, _mm256_cmpeq_epi8(b, nul)));
    unusual = _mm256_or_si256(unusual, odd);
  }
  return _mm256_movemask_epi8(unusual) != 0;
}

// Asked once at start-up; the explicit set-up makes the answer right even when this runs before the runtime's own.
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

bool classify_blocks(const char* p, std::size_t blocks, std::uint64_t* ends) {
#if defined(VLX_SSE_AVX2)
  if (kHasAvx2) return classify_avx2(p, blocks, ends);
#endif
#if defined(__SSE2__)
  return classify_sse2(p, blocks, ends);
#else
  return classify_bytewise(p, blocks, ends);
#endif
}

// The line-end masks of the `n` bytes at `p` (at most a window; no bit past `n`) into `ends`, and whether
// they hold an unusual byte.
bool classify(const char* p, std::size_t n, std::uint64_t* ends) {
  const std::size_t whole = n / kBlock;
  bool unusual = classify_blocks(p, whole, ends);
  const std::size_t rest = n - whole * kBlock;
  if (rest == 0) return unusual;
  // The last bytes, short of a block, looked at in a copy so that no look reads past them, filled up with a
  // byte that is neither a line end nor unusual.
  char tail[kBlock];
  std::memset(tail, ' ', kBlock);
  std::memcpy(tail, p + whole * kBlock, rest);
  return classify_blocks(tail, 1, ends + whole) || unusual;
}

// Whether `line` holds an unusual byte: the lines of a window that holds one, eight bytes at a time.
bool has_unusual(std::string_view line) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kTops = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= line.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, line.data() + i, 8);
    // The top bit of a byte above ASCII, or that of a zero byte (which borrows); the borrow chain only ever
    // marks bytes above a byte already marked, so any mark means one of the two.
    if (((word | ((word - kOnes) & ~word)) & kTops) != 0) return true;
  }
  for (; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c >= 0x80 || c == 0) return true;
  }
  return false;
}

// The first bytes of a line as one word, the first byte in the lowest bits, so that a field name and its
// colon are told by one compare. The patterns below are laid out the same way.
constexpr unsigned byte_shift(std::size_t i) {
  return std::endian::native == std::endian::little ? static_cast<unsigned>(8 * i)
                                                    : static_cast<unsigned>(56 - 8 * i);
}
constexpr std::uint64_t head_of(std::string_view s) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    w |= std::uint64_t{static_cast<unsigned char>(s[i])} << byte_shift(i);
  return w;
}
constexpr std::uint64_t head_mask(std::size_t n) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{0xFF} << byte_shift(i);
  return w;
}
constexpr bool head_byte_is(std::uint64_t head, std::size_t i, char c) {
  return ((head >> byte_shift(i)) & 0xFF) == static_cast<unsigned char>(c);
}

std::uint64_t word_at(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, 8);
  return w;
}

// The last bytes received (fewer than eight) as a word, zeros after them: kept out of line, so that the word
// of every other line stays in a register.
[[gnu::noinline]] std::uint64_t last_word(const char* p, std::size_t n) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  return w;
}

// Whether two short texts are the same, a word at a time (the last word overlapping the one before): an
// event's name is compared once per event, where a library call costs more than the compare.
bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8) return a == b;
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if (word_at(a.data() + i) != word_at(b.data() + i)) return false;
  }
  return word_at(a.data() + n - 8) == word_at(b.data() + n - 8);
}

// `to` made a copy of `from`, in the room it has: the copy of every event, so the general assignment (which
// allows for `from` lying inside `to`) is not worth its cost here.
void copy_into(std::string& to, std::string_view from) {
  to.clear();
  to.append(from.data(), from.size());
}

// The same for a short value (an id) that mostly has the length of the one it replaces: written over in
// place, without a library call when it is at most sixteen bytes.
void copy_short_into(std::string& to, std::string_view from) {
  const std::size_t n = from.size();
  if (to.size() != n || n > 16) return copy_into(to, from);
  char* d = to.data();
  const char* s = from.data();
  // Two words, the second ending at the last byte (they overlap when the value is shorter than two).
  if (n >= 8) {
    const std::uint64_t first = word_at(s);
    const std::uint64_t last = word_at(s + n - 8);
    std::memcpy(d, &first, 8);
    std::memcpy(d + n - 8, &last, 8);
  } else if (n >= 4) {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::memcpy(&first, s, 4);
    std::memcpy(&last, s + n - 4, 4);
    std::memcpy(d, &first, 4);
    std::memcpy(d + n - 4, &last, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
  }
}

}  // namespace

std::string utf8_lossy(std::string_view text) {
  if (ascii_only(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = valid_sequence(text);
    if (n > 0) {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    } else {
      out.append(kReplacement);
      text.remove_prefix(invalid_run(text));
    }
  }
  return out;
}

Result<std::vector<SseEvent>> SseParser::feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  auto count = feed_into(bytes, out);
  if (!count) return tl::unexpected(std::move(count.error()));
  out.resize(*count);
  return out;
}

Result<std::size_t> SseParser::feed_into(std::string_view bytes, std::vector<SseEvent>& out) {
  filled_ = 0;
  const auto too_long = [] { return fail(fmt::format("event stream line longer than {} bytes", kMaxSseLine)); };

  if (!started_) {
    buffer_.append(bytes);
    if (buffer_.size() >= kBom.size()) {
      if (std::string_view(buffer_).starts_with(kBom)) buffer_.erase(0, kBom.size());
      started_ = true;
    } else if (!kBom.starts_with(buffer_)) {
      started_ = true;
    } else {
      return filled_;  // still maybe a byte-order mark
    }
    bytes = {};
  } else if (!buffer_.empty()) {
    // A line is waiting for its end: only the bytes up to the first line end join it, the rest is read in place.
    const char* lf = find_byte(bytes.data(), '\n', bytes.size());
    const std::size_t lf_at = lf ? static_cast<std::size_t>(lf - bytes.data()) : bytes.size();
    const char* cr = find_byte(bytes.data(), '\r', lf_at);
    if (!lf && !cr && buffer_.back() != '\r') {
      // Still no line end: the waiting line only grows. Cutting it again would read it all once per chunk, which
      // a line sent a few bytes at a time would make quadratic.
      if (buffer_.size() + bytes.size() > kMaxSseLine) return too_long();
      buffer_.append(bytes);
      return filled_;
    }
    std::size_t take = bytes.size();
    if (cr) {
      take = static_cast<std::size_t>(cr - bytes.data()) + 1;
      if (take < bytes.size() && bytes[take] == '\n') ++take;
    } else if (lf) {
      take = lf_at + 1;
    }
    buffer_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }

  if (!buffer_.empty()) {
    // A line put together across chunks.
    std::size_t pos = 0;
    if (auto cut = cut_lines(buffer_, pos, out, !bytes.empty()); !cut) return tl::unexpected(std::move(cut.error()));
    if (pos < buffer_.size()) {
      // Still no line end (or a CR that may be half of CR LF): nothing more to read in this chunk.
      buffer_.erase(0, pos);
      if (buffer_.size() > kMaxSseLine) return too_long();
      return filled_;
    }
    buffer_.clear();
  }

  std::size_t pos = 0;
  if (auto cut = cut_lines(bytes, pos, out); !cut) return tl::unexpected(std::move(cut.error()));
  if (bytes.size() - pos > kMaxSseLine) return too_long();
  buffer_.assign(bytes.substr(pos));
  return filled_;
}

Status SseParser::cut_lines(std::string_view text, std::size_t& pos, std::vector<SseEvent>& out, bool more_follows) {
  auto cut = cut_lines_of(text, pos, out, more_follows);
  keep_pending();  // `text` goes away after this call
  return cut;
}

// The lines a hub sends (a beat, or a data, event or id field with its colon) in plain ASCII without NUL,
// read without the general split of `take_line`, which they would reach once per line otherwise. `head`: the
// first eight bytes from the line's start (the line's end and what follows it when the line is shorter; zeros
// past the bytes received). A field name with its colon only matches when the line holds all of it, since a
// line end is never a colon. False: not such a line, for `take_line` to read.
[[gnu::always_inline]] inline bool SseParser::take_plain_line(std::string_view raw, std::uint64_t head) {
  static constexpr std::uint64_t kData = head_of("data:"), kDataMask = head_mask(5);
  static constexpr std::uint64_t kId = head_of("id:"), kIdMask = head_mask(3);
  static constexpr std::uint64_t kEvent = head_of("event:"), kEventMask = head_mask(6);
  // The byte after the colon is in the line, or is its end (never a blank): one blank stripped without a
  // branch.
  const auto value_after = [&](std::size_t name) {
    const std::size_t skip = name + static_cast<std::size_t>(head_byte_is(head, name, ' '));
    return std::string_view(raw.data() + skip, raw.size() - skip);
  };
  if ((head & kDataMask) == kData) {
    if (data_pending_ || !data_.empty()) return false;
    data_view_ = value_after(5);  // shorter than the line, which is within the cap
    data_pending_ = true;
    return true;
  }
  if ((head & kIdMask) == kId) {
    id_view_ = value_after(3);
    id_pending_ = true;
    return true;
  }
  if ((head & kEventMask) == kEvent) {
    event_view_ = value_after(6);
    event_pending_ = true;
    return true;
  }
  return head_byte_is(head, 0, ':');  // a comment (the hub's beat)
}

Status SseParser::cut_lines_of(std::string_view text, std::size_t& pos_out, std::vector<SseEvent>& out,
                               bool more_follows) {
  const char* base = text.data();
  const std::size_t size = text.size();
  std::size_t pos = pos_out;
  std::uint64_t masks[kWindowBlocks];
  // The end of the last window that held an unusual byte (0: none yet): a line that starts before it may hold
  // one.
  std::size_t unusual_end = 0;
  for (std::size_t window = pos; window < size; window += kWindow) {
    const std::size_t length = std::min(kWindow, size - window);
    if (classify(base + window, length, masks)) unusual_end = window + length;
    // The LF of a CR LF whose CR ended the window before was taken with it.
    if (pos > window) masks[0] &= ~std::uint64_t{0} << (pos - window);
    const std::size_t blocks = (length + kBlock - 1) / kBlock;
    for (std::size_t k = 0; k < blocks; ++k) {
      const std::size_t block = window + k * kBlock;
      // The bytes of the next window are asked for while this one is walked, so that its look finds them in
      // the cache rather than waiting on memory.
      if (block + kWindow < size) __builtin_prefetch(base + block + kWindow);
      for (std::uint64_t ends = masks[k]; ends != 0; ends &= ends - 1) {
        const auto bit = static_cast<unsigned>(__builtin_ctzll(ends));
        const std::size_t end = block + bit;
        std::size_t next = end + 1;
        if (base[end] == '\r') {
          // A CR as the last byte received may be the first half of CR LF: it waits for the next chunk. When
          // bytes other than LF follow it (outside `text`), it ends its line by itself.
          if (next == size) {
            if (!more_follows) {
              pos_out = pos;
              return {};
            }
          } else if (base[next] == '\n') {
            ++next;
            // The LF is taken with its CR: its bit goes, in this block or the next (or, past the window,
            // above).
            if (bit < kBlock - 1)
              ends &= ~(std::uint64_t{2} << bit);
            else if (k + 1 < blocks)
              masks[k + 1] &= ~std::uint64_t{1};
          }
        }
        if (end == pos) {
          dispatch(out);  // the empty line that ends an event
        } else {
          if (end - pos > kMaxSseLine) {
            pos_out = pos;
            return fail(fmt::format("event stream line longer than {} bytes", kMaxSseLine));
          }
          const std::string_view line(base + pos, end - pos);
          const bool unusual = unusual_end > pos && has_unusual(line);
          bool taken = false;
          if (!unusual) {
            const std::uint64_t head =
                pos + 8 <= size ? word_at(line.data()) : last_word(line.data(), size - pos);
            taken = take_plain_line(line, head);
          }
          if (!taken && !take_line(line, unusual, out)) {
            pos_out = pos;
            return fail(fmt::format("event data longer than {} bytes", kMaxSseLine));
          }
        }
        pos = next;
      }
    }
  }
  pos_out = pos;
  return {};
}

void SseParser::keep_pending() {
  if (data_pending_) {
    data_.assign(data_view_);
    data_.push_back('\n');
    data_pending_ = false;
  }
  if (event_pending_) {
    event_.assign(event_view_);
    event_pending_ = false;
  }
  if (id_pending_) {
    if (!last_id_) last_id_.emplace();
    last_id_->assign(id_view_);
    id_pending_ = false;
  }
}

void SseParser::dispatch(std::vector<SseEvent>& out) {
  if (data_pending_ || !data_.empty()) {
    // A slot left from an earlier chunk keeps its strings' room.
    if (filled_ == out.size()) out.emplace_back();
    SseEvent& slot = out[filled_++];
    if (data_pending_) {
      copy_into(slot.data, data_view_);  // the event's one data line: its only copy
    } else {
      const std::size_t length = data_.back() == '\n' ? data_.size() - 1 : data_.size();
      // Swapped rather than copied: the event takes the gathered bytes, and the gathering goes on in the room
      // the slot's earlier event leaves behind.
      slot.data.swap(data_);
      slot.data.resize(length);
    }
    std::string_view name = event_pending_ ? event_view_ : std::string_view(event_);
    if (name.empty()) name = "message";
    // A kept slot mostly held an event of the same name already.
    if (!same_text(slot.event, name)) copy_into(slot.event, name);
    if (id_pending_) {
      if (!slot.id) slot.id.emplace();
      copy_short_into(*slot.id, id_view_);
    } else {
      slot.id = last_id_;
    }
  }
  data_.clear();
  data_pending_ = false;
  event_.clear();
  event_pending_ = false;
}

bool SseParser::take_line(std::string_view raw, bool above_ascii, std::vector<SseEvent>& out) {
  if (raw.empty()) {
    dispatch(out);
    return true;
  }
  if (raw.front() == ':') return true;  // a comment (the hub's heartbeat)
  // Only a line with bytes above ASCII needs the decoding copy; its values are copied at once, since they point
  // into that copy. Those of a plain line are kept as views into the bytes being cut until they are needed.
  std::string decoded;
  std::string_view view = raw;
  if (above_ascii) {
    decoded = utf8_lossy(raw);
    view = decoded;
  }
  // The three fields a hub sends are told by their first bytes; anything else is split at its first colon.
  enum class Field { Data, Event, Id, Other };
  Field field = Field::Other;
  std::string_view value;
  if (view.starts_with("data:")) {
    field = Field::Data;
    value = view.substr(5);
  } else if (view.starts_with("event:")) {
    field = Field::Event;
    value = view.substr(6);
  } else if (view.starts_with("id:")) {
    field = Field::Id;
    value = view.substr(3);
  } else {
    std::string_view name = view;
    if (const auto colon = view.find(':'); colon != std::string_view::npos) {
      name = view.substr(0, colon);
      value = view.substr(colon + 1);
    }
    if (name == "data") field = Field::Data;
    else if (name == "event") field = Field::Event;
    else if (name == "id") field = Field::Id;
  }
  if (value.starts_with(' ')) value.remove_prefix(1);
  switch (field) {
    case Field::Data:
      if (!data_pending_ && data_.empty() && !above_ascii) {
        if (value.size() + 1 > kMaxSseLine) return false;
        data_view_ = value;
        data_pending_ = true;
        break;
      }
      if (data_pending_) {
        data_.assign(data_view_);
        data_.push_back('\n');
        data_pending_ = false;
      }
      if (data_.size() + value.size() + 1 > kMaxSseLine) return false;
      data_.append(value);
      data_.push_back('\n');
      break;
    case Field::Event:
      if (above_ascii) {
        event_.assign(value);
        event_pending_ = false;
      } else {
        event_view_ = value;
        event_pending_ = true;
      }
      break;
    case Field::Id:
      if (std::find(value.begin(), value.end(), '\0') == value.end()) {
        if (above_ascii) {
          if (!last_id_) last_id_.emplace();
          last_id_->assign(value);
          id_pending_ = false;
        } else {
          id_view_ = value;
          id_pending_ = true;
        }
      }
      break;
    case Field::Other:
      // Any other field ("retry" included) is ignored: reconnection timing is the session's back-off.
      break;
  }
  return true;
}

}  // namespace vlx::realtime
