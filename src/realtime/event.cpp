/*
 * Turns a JSON payload and its event name into one of four typed events, or into nothing. The name
 * is trimmed and upper-cased, or worked out from the payload when the stream gives none, and then
 * selects which fields are read. The field readers return an empty optional for a missing or
 * unusable value, so the code building the event decides between a default and dropping the whole
 * payload. The same text helpers serve names and numbers sent as strings.
 */
#include "realtime/event.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace vlx::realtime {

namespace {

using nlohmann::json;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The length of a Unicode white-space character at the front of `s` (UTF-8), or 0.
std::size_t space_at_front(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty; both callers make sure of that.
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.starts_with("\xC2\x85") || s.starts_with("\xC2\xA0")) return 2;
  if (s.starts_with("\xE1\x9A\x80") || s.starts_with("\xE3\x80\x80")) return 3;
  if (s.size() >= 3 && c == 0xE2) {
    const auto c1 = static_cast<unsigned char>(s[1]);
    const auto c2 = static_cast<unsigned char>(s[2]);
    // U+2000 to U+200A, the line and paragraph separators U+2028 and U+2029, and U+202F.
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c1 == 0x81 && c2 == 0x9F) return 3;
  }
  return 0;
}

// The length of a Unicode white-space character at the end of `s`, or 0.
std::size_t space_at_back(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const std::string_view tail = s.substr(s.size() - n);
    // The match must fill the whole tail: for "x a" the two-byte tail " a" starts with a space of
    // length 1, not 2, so nothing is trimmed.
    if (space_at_front(tail) == n) return n;
  }
  return 0;
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = space_at_front(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const std::size_t n = space_at_back(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string upper(std::string_view name) {
  std::string out(trim(name));
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

// The pointer leads into `payload` and is valid only while that object lives unchanged.
const json* member(const json& payload, const char* name) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(name);
  return it == payload.end() ? nullptr : &*it;
}

std::optional<std::int64_t> read_int(const json& payload, const char* name) {
  const json* v = member(payload, name);
  if (v == nullptr) return std::nullopt;
  // The library counts unsigned values as integers too, so they are kept out here and clamped in
  // the next branch.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::isnan(d)) return 0;
    // The bounds are 2^63 and -2^63, both exact as doubles. Casting a value beyond them would be
    // undefined, so they are tested first; 12.9 then gives 12 and -12.9 gives -12.
    if (d >= 9223372036854775808.0) return kMax;
    if (d < -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v->is_string()) {
    std::string_view text = trim(v->get_ref<const std::string&>());
    // from_chars takes a minus but no plus, so one plus is removed by hand; "+-5" must not then
    // pass as -5.
    if (text.starts_with('+')) {
      text.remove_prefix(1);
      if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
    }
    if (text.empty() || text == "-") return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "12a" and "1.0" give nothing. Text out of range gives
    // nothing as well, while a JSON number out of range is clamped.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> read_text(const json& payload, const char* name) {
  const json* v = member(payload, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

double read_percent(const json& payload) {
  const json* v = member(payload, "percent");
  if (v == nullptr) return 0.0;
  if (v->is_number()) return v->get<double>();
  if (!v->is_string()) return 0.0;
  std::string_view text = trim(v->get_ref<const std::string&>());
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return 0.0;
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // Trailing characters void the value, so "50%" reads as 0.
  if (end != text.data() + text.size()) return 0.0;
  if (ec == std::errc::result_out_of_range) {
    // Out of range reads as the infinity or zero the decimal stands for.
    bool big = false;
    for (char ch : text) {
      if (ch == 'e' || ch == 'E') break;
      if (ch >= '1' && ch <= '9') big = true;
    }
    const auto exp_at = text.find_first_of("eE");
    if (exp_at != std::string_view::npos && text.substr(exp_at + 1).starts_with('-')) big = false;
    value = big ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return 0.0;
  }
  return negative ? -value : value;
}

std::optional<IncomingEvent> job_of(const json& payload) {
  auto job_id = read_int(payload, "job_id");
  auto seq = read_int(payload, "seq");
  // Without both numbers the update is dropped; the remaining fields fall back to 0, an empty text
  // or no message.
  if (!job_id || !seq) return std::nullopt;
  JobUpdate update;
  update.job_id = *job_id;
  update.seq = *seq;
  update.user_id = read_int(payload, "user_id").value_or(0);
  update.status = read_text(payload, "status").value_or("");
  update.percent = read_percent(payload);
  update.frame = read_int(payload, "frame").value_or(0);
  update.total_frames = read_int(payload, "total_frames").value_or(0);
  update.message = read_text(payload, "message");
  update.ts = read_int(payload, "ts").value_or(0);
  return update;
}

}  // namespace

std::optional<IncomingEvent> parse_realtime_event(std::string_view given, const json& payload) {
  std::string name = upper(given);
  if (name.empty() || name == "MESSAGE") {
    // A `type` that is a string wins even when blank; `event` is then not consulted and the
    // payload yields nothing.
    if (auto type = read_text(payload, "type")) {
      name = upper(*type);
    } else if (auto event = read_text(payload, "event")) {
      name = upper(*event);
    } else if (member(payload, "job_id") != nullptr && member(payload, "seq") != nullptr) {
      name = "RENDER_JOB_UPDATE";
    }
  }
  if (name == "JOB_UPDATE" || name == "RENDER_JOB_UPDATE") return job_of(payload);
  if (name == "FORCE_LOGOUT" || name == "FORCE_LOGOUT_CLIENT_APP") return ForceLogout{};
  if (name == "SYNC_VLX_SPACE" || name == "REQUEST_SYNC_VLX_SPACE") return SyncSpace{};
  if (name == "SYNC_JOB_OUTPUT" || name == "REQUEST_SYNC_JOB_OUTPUT") {
    auto job_id = read_int(payload, "job_id");
    if (!job_id) return std::nullopt;
    return SyncJobOutput{*job_id};
  }
  return std::nullopt;
}

bool is_terminal_status(std::string_view status) {
  std::string lower(status);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // Compared whole, since a search would also find "done" in "abandoned".
  if (lower == "done") return true;
  for (std::string_view word : {"complete", "finish", "fail", "cancel", "error"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vlx::realtime
