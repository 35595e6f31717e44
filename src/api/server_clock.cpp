/*
 * Turns the Date header of an answer into an offset between the service's clock and the local one,
 * and adds that offset to the local time on request. A cursor walks the header text from left to
 * right, parse_rfc2822 builds Unix seconds from the pieces, and observe compares them with the
 * local seconds it is given. A mutex guards the accepted offset and a candidate that waits for a
 * second sample. Parsing is done before the lock is taken, so the lock covers only a few
 * comparisons and assignments.
 */
#include "api/server_clock.hpp"

#include <array>
#include <cstdlib>
#include <string>

#include "state/clock.hpp"
#include "text.hpp"

namespace vlx::api {

namespace {

// A small cursor over the header text.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] bool eat(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // 1 to max_len decimal digits; their count in *len.
  [[nodiscard]] std::optional<int> digits(int max_len, int* len = nullptr) {
    int value = 0;
    int n = 0;
    while (pos_ < text_.size() && n < max_len && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++n;
    }
    // A run longer than max_len fails as a whole: with max_len 2, "123" gives none instead of 12
    // with a stray 3 left for the next read.
    if (n == 0 || (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')) return std::nullopt;
    if (len) *len = n;
    return value;
  }
  // May be empty when no letter is next; the name lookups then find no match and the parse fails.
  [[nodiscard]] std::string_view word() {
    const auto start = pos_;
    while (pos_ < text_.size() && ((text_[pos_] >= 'A' && text_[pos_] <= 'Z') || (text_[pos_] >= 'a' && text_[pos_] <= 'z'))) {
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }
  [[nodiscard]] char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Needs m from 1 to 12; the parser has refused an unknown month by then.
  return m == 2 && leap(y) ? 29 : kLen[m - 1];
}

// Offset east of UTC in minutes of an obsolete zone name; military single letters count as unknown (-0000).
std::optional<int> named_zone(std::string_view name) {
  struct Zone {
    std::string_view name;
    int minutes;
  };
  static constexpr Zone kZones[] = {{"UT", 0},       {"GMT", 0},      {"Z", 0},        {"EST", -5 * 60},
                                    {"EDT", -4 * 60}, {"CST", -6 * 60}, {"CDT", -5 * 60}, {"MST", -7 * 60},
                                    {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60}};
  for (const auto& z : kZones) {
    if (iequals_ascii(name, z.name)) return z.minutes;
  }
  if (name.size() == 1 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
      name[0] != 'J' && name[0] != 'j') {
    return 0;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parse_rfc2822(std::string_view text) {
  Scanner s(text);
  s.skip_space();
  std::optional<int> weekday;
  if ((s.peek() >= 'A' && s.peek() <= 'Z') || (s.peek() >= 'a' && s.peek() <= 'z')) {
    const auto name = s.word();
    for (std::size_t i = 0; i < kDays.size(); ++i) {
      if (iequals_ascii(name, kDays[i])) weekday = static_cast<int>(i);
    }
    if (!weekday) return std::nullopt;
    s.skip_space();
    if (!s.eat(',')) return std::nullopt;
    s.skip_space();
  }
  const auto day = s.digits(2);
  if (!day) return std::nullopt;
  s.skip_space();
  const auto month_name = s.word();
  unsigned month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (iequals_ascii(month_name, kMonths[i])) month = static_cast<unsigned>(i + 1);
  }
  if (month == 0) return std::nullopt;
  s.skip_space();
  int year_len = 0;
  auto year_digits = s.digits(4, &year_len);
  if (!year_digits) return std::nullopt;
  std::int64_t year = *year_digits;
  // "49" reads as 2049, "50" as 1950 and the three-digit "100" as 2000.
  if (year_len == 2) {
    year += year < 50 ? 2000 : 1900;
  } else if (year_len == 3) {
    year += 1900;
  }
  s.skip_space();
  const auto hour = s.digits(2);
  if (!hour || !s.eat(':')) return std::nullopt;
  const auto minute = s.digits(2);
  if (!minute) return std::nullopt;
  int second = 0;
  if (s.eat(':')) {
    const auto sec = s.digits(2);
    if (!sec) return std::nullopt;
    second = *sec;
  }
  s.skip_space();
  int zone_minutes = 0;
  if (s.peek() == '+' || s.peek() == '-') {
    const bool negative = s.peek() == '-';
    (void)s.eat(s.peek());
    int len = 0;
    const auto hhmm = s.digits(4, &len);
    if (!hhmm || len != 4 || *hhmm % 100 >= 60) return std::nullopt;
    // "+0530" is read as 530, which gives 5 * 60 + 30 = 330 minutes.
    zone_minutes = (*hhmm / 100) * 60 + *hhmm % 100;
    if (negative) zone_minutes = -zone_minutes;
  } else {
    const auto zone = named_zone(s.word());
    if (!zone) return std::nullopt;
    zone_minutes = *zone;
  }
  s.skip_space();
  // Anything left after the zone, such as a comment in parentheses, makes the whole date
  // unreadable.
  if (!s.at_end()) return std::nullopt;

  // The day can be checked only here, since the length of February depends on the year.
  if (*day < 1 || static_cast<unsigned>(*day) > days_in_month(year, month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || second > 60) return std::nullopt;
  const std::int64_t days = days_from_civil(year, month, static_cast<unsigned>(*day));
  if (weekday) {
    // The remainder may be negative before 1970, hence the + 7. 1994-11-06 is day 9075, remainder
    // 3, and (3 + 7 + 4) % 7 is 0, a Sunday.
    const std::int64_t dow = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
    if (dow != *weekday) return std::nullopt;
  }
  // A leap second reads as the last second of its minute.
  const int sec = second == 60 ? 59 : second;
  // A zone east of UTC is ahead of it, so its offset is subtracted: 08:49 +0100 is 07:49 UTC.
  return days * 86400 + *hour * 3600 + *minute * 60 + sec - static_cast<std::int64_t>(zone_minutes) * 60;
}

void ServerClock::observe(std::optional<std::string_view> date_header, std::uint64_t local_unix_secs) {
  if (!date_header) return;
  for (unsigned char c : *date_header) {
    if (!(c == '\t' || (c >= 32 && c <= 126))) return;
  }
  const auto server = parse_rfc2822(*date_header);
  if (!server) return;
  const std::int64_t offset = *server - static_cast<std::int64_t>(local_unix_secs);
  // The limit itself is already too far: an offset of exactly one day is dropped.
  if (offset >= kMaxOffsetSecs || offset <= -kMaxOffsetSecs) return;
  std::lock_guard lock(mutex_);
  // The very first usable sample is taken at once, as there is nothing to compare it with.
  if (!current_) {
    current_ = offset;
  } else if (std::llabs(offset - *current_) <= kAgreeSecs) {
    // Small drift follows the newest sample. Dropping the candidate means a jump needs two
    // agreeing samples with no sample near the current offset between them.
    current_ = offset;
    candidate_.reset();
  } else if (candidate_ && std::llabs(offset - *candidate_) <= kAgreeSecs) {
    // With current 0, a sample of 500 becomes the candidate and a following 520 is within 60 of
    // it, so 520 becomes current.
    current_ = offset;
    candidate_.reset();
  } else {
    // A far sample that agrees with neither offset replaces the older candidate; the current
    // offset stays in use.
    candidate_ = offset;
  }
}

std::int64_t ServerClock::now() const {
  std::int64_t offset = 0;
  {
    std::lock_guard lock(mutex_);
    offset = current_.value_or(0);
  }
  return static_cast<std::int64_t>(state::now_unix_secs()) + offset;
}

std::optional<std::int64_t> ServerClock::offset() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::optional<std::int64_t> ServerClock::candidate() const {
  std::lock_guard lock(mutex_);
  return candidate_;
}

}  // namespace vlx::api
