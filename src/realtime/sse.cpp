#include "realtime/sse.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

// Eight bytes at a time: a hub's lines are nearly always plain ASCII, and this check is on every line.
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
    // A line put together across chunks: checked line by line.
    may_have_cr_ = true;
    all_ascii_ = false;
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

  // One look over the whole chunk spares one per line: a hub ends its lines with LF alone and sends ASCII JSON.
  may_have_cr_ = find_byte(bytes.data(), '\r', bytes.size()) != nullptr;
  all_ascii_ = ascii_only(bytes);
  std::size_t pos = 0;
  if (auto cut = cut_lines(bytes, pos, out); !cut) return tl::unexpected(std::move(cut.error()));
  if (bytes.size() - pos > kMaxSseLine) return too_long();
  buffer_.assign(bytes.substr(pos));
  return filled_;
}

Status SseParser::cut_lines(std::string_view text, std::size_t& pos, std::vector<SseEvent>& out, bool more_follows) {
  const char* base = text.data();
  const std::size_t size = text.size();
  while (pos < size) {
    // The next LF and the first CR before it; both searched with memchr, so a long stream of LF-ended lines
    // costs two short scans per line.
    const char* lf_hit = find_byte(base + pos, '\n', size - pos);
    const std::size_t lf = lf_hit ? static_cast<std::size_t>(lf_hit - base) : size;
    const char* cr_hit = may_have_cr_ ? find_byte(base + pos, '\r', lf - pos) : nullptr;
    std::size_t end = 0;
    std::size_t next = 0;
    if (cr_hit) {
      end = static_cast<std::size_t>(cr_hit - base);
      // A CR as the last byte received may be the first half of CR LF: it waits for the next chunk. When bytes
      // other than LF follow it (outside `text`), it ends its line by itself.
      if (end + 1 == size) {
        if (!more_follows) return {};
        next = end + 1;
      } else {
        next = base[end + 1] == '\n' ? end + 2 : end + 1;
      }
    } else if (lf_hit) {
      end = lf;
      next = lf + 1;
    } else {
      return {};
    }
    if (end - pos > kMaxSseLine) return fail(fmt::format("event stream line longer than {} bytes", kMaxSseLine));
    if (!take_line(std::string_view(base + pos, end - pos), out)) {
      return fail(fmt::format("event data longer than {} bytes", kMaxSseLine));
    }
    pos = next;
  }
  return {};
}

bool SseParser::take_line(std::string_view raw, std::vector<SseEvent>& out) {
  if (raw.empty()) {
    if (!data_.empty()) {
      const std::size_t length = data_.back() == '\n' ? data_.size() - 1 : data_.size();
      // A slot left from an earlier chunk keeps its strings' room.
      if (filled_ == out.size()) out.emplace_back();
      SseEvent& slot = out[filled_++];
      if (event_.empty()) {
        slot.event.assign("message");
      } else {
        slot.event.assign(event_);
      }
      // Swapped rather than copied: the event takes the gathered bytes, and the gathering goes on in the room
      // the slot's earlier event leaves behind.
      slot.data.swap(data_);
      slot.data.resize(length);
      slot.id = last_id_;
    }
    data_.clear();
    event_.clear();
    return true;
  }
  if (raw.front() == ':') return true;  // a comment (the hub's heartbeat)
  // Only a line with bytes above ASCII needs the decoding copy.
  std::string decoded;
  std::string_view view = raw;
  if (!all_ascii_ && !ascii_only(raw)) {
    decoded = utf8_lossy(raw);
    view = decoded;
  }
  std::string_view field = view;
  std::string_view value;
  if (const auto colon = view.find(':'); colon != std::string_view::npos) {
    field = view.substr(0, colon);
    value = view.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    if (data_.size() + value.size() + 1 > kMaxSseLine) return false;
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) {
      if (!last_id_) last_id_.emplace();
      last_id_->assign(value);
    }
  }
  // Any other field ("retry" included) is ignored: reconnection timing is the session's back-off.
  return true;
}

}  // namespace vlx::realtime
