#include "realtime/sse.hpp"

#include <algorithm>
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

// Where a line ends: the index of its first CR or LF (the size of the text when it holds none yet), and whether
// any byte of the line before that is above ASCII.
struct LineEnd {
  std::size_t at = 0;
  bool above_ascii = false;
};

// The bytes from `i` on, one at a time: the tail shorter than a look of the wider scanners.
LineEnd find_line_end_bytewise(const char* base, std::size_t i, std::size_t size, bool above_ascii) {
  for (; i < size; ++i) {
    const auto c = static_cast<unsigned char>(base[i]);
    if (c == '\n' || c == '\r') return {i, above_ascii};
    if (c >= 0x80) above_ascii = true;
  }
  return {size, above_ascii};
}

#if defined(VLX_SSE_AVX2)
// Thirty-two bytes at a time, for the processors that have the instructions (nearly every one a desktop runs on):
// a data line of a job update is a hundred and more bytes, which the sixteen-byte steps take in ten looks.
__attribute__((target("avx2"))) LineEnd find_line_end_avx2(const char* base, std::size_t from, std::size_t size) {
  std::size_t i = from;
  bool above_ascii = false;
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  for (; i + 32 <= size; i += 32) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i));
    const auto ends = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(block, lf), _mm256_cmpeq_epi8(block, cr))));
    auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(block));  // the top bit of every byte
    if (ends != 0) {
      const auto first = static_cast<unsigned>(__builtin_ctz(ends));
      high &= (std::uint32_t{1} << first) - 1;  // only the bytes of this line count
      return {i + first, above_ascii || high != 0};
    }
    above_ascii = above_ascii || high != 0;
  }
  return find_line_end_bytewise(base, i, size, above_ascii);
}

// Asked once at start-up; the explicit set-up makes the answer right even when this runs before the runtime's own.
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// One pass finds both, sixteen bytes at a time where the processor has the instructions: a hub's lines are short
// and nearly always plain ASCII, so a library call per line plus a separate look for the UTF-8 check would cost
// more than the line itself.
LineEnd find_line_end(const char* base, std::size_t from, std::size_t size) {
  std::size_t i = from;
  bool above_ascii = false;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (; i + 16 <= size; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    const auto ends = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, lf), _mm_cmpeq_epi8(block, cr))));
    auto high = static_cast<unsigned>(_mm_movemask_epi8(block));  // the top bit of every byte
    if (ends != 0) {
      const auto first = static_cast<unsigned>(__builtin_ctz(ends));
      high &= (1u << first) - 1;  // only the bytes of this line count
      return {i + first, above_ascii || high != 0};
    }
    above_ascii = above_ascii || high != 0;
#if defined(VLX_SSE_AVX2)
    // Past the first two looks the line is a long one (a data line): the wider steps take the rest.
    if (i - from == 16 && kHasAvx2) {
      LineEnd rest = find_line_end_avx2(base, i + 16, size);
      rest.above_ascii = rest.above_ascii || above_ascii;
      return rest;
    }
#endif
  }
#endif
  return find_line_end_bytewise(base, i, size, above_ascii);
}

// `to` made a copy of `from`, in the room it has: the copy of every event, so the general assignment (which
// allows for `from` lying inside `to`) is not worth its cost here.
void copy_into(std::string& to, std::string_view from) {
  to.clear();
  to.append(from.data(), from.size());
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

// The lines a hub sends (a beat, or a data, event or id field with its colon) in plain ASCII, read without the
// general split of `take_line`, which they would reach once per line otherwise. False: not such a line (or data
// past the cap), for `take_line` to read.
[[gnu::always_inline]] inline bool SseParser::take_plain_line(std::string_view raw) {
  const auto value_after = [&](std::size_t name) {
    std::string_view value = raw.substr(name);
    if (value.starts_with(' ')) value.remove_prefix(1);
    return value;
  };
  switch (raw.front()) {
    case ':':
      return true;
    case 'd':
      if (raw.starts_with("data:") && !data_pending_ && data_.empty()) {
        const std::string_view value = value_after(5);
        if (value.size() + 1 > kMaxSseLine) return false;
        data_view_ = value;
        data_pending_ = true;
        return true;
      }
      return false;
    case 'e':
      if (raw.starts_with("event:")) {
        event_view_ = value_after(6);
        event_pending_ = true;
        return true;
      }
      return false;
    case 'i':
      if (raw.starts_with("id:")) {
        const std::string_view value = value_after(3);
        // An id is a few bytes: a library call to look for a NUL would cost more than the look.
        if (std::none_of(value.begin(), value.end(), [](char c) { return c == '\0'; })) {
          id_view_ = value;
          id_pending_ = true;
        }
        return true;
      }
      return false;
    default:
      return false;
  }
}

Status SseParser::cut_lines_of(std::string_view text, std::size_t& pos, std::vector<SseEvent>& out,
                               bool more_follows) {
  const char* base = text.data();
  const std::size_t size = text.size();
  while (pos < size) {
    if (base[pos] == '\n') {
      // The empty line that ends an event, told without a search.
      dispatch(out);
      ++pos;
      continue;
    }
    const LineEnd found = find_line_end(base, pos, size);
    const std::size_t end = found.at;
    std::size_t next = 0;
    if (end == size) return {};
    if (base[end] == '\r') {
      // A CR as the last byte received may be the first half of CR LF: it waits for the next chunk. When bytes
      // other than LF follow it (outside `text`), it ends its line by itself.
      if (end + 1 == size) {
        if (!more_follows) return {};
        next = end + 1;
      } else {
        next = base[end + 1] == '\n' ? end + 2 : end + 1;
      }
    } else {
      next = end + 1;
    }
    if (end - pos > kMaxSseLine) return fail(fmt::format("event stream line longer than {} bytes", kMaxSseLine));
    const std::string_view line(base + pos, end - pos);
    if (line.empty()) {
      dispatch(out);
    } else if (!(!found.above_ascii && take_plain_line(line)) && !take_line(line, found.above_ascii, out)) {
      return fail(fmt::format("event data longer than {} bytes", kMaxSseLine));
    }
    pos = next;
  }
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
    if (slot.event != name) copy_into(slot.event, name);
    if (id_pending_) {
      if (!slot.id) slot.id.emplace();
      copy_into(*slot.id, id_view_);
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
