/*
 * Builds a regular expression from a file name by scanning it once from left to right. At each
 * byte token_at decides whether a placeholder begins; if so, the literal text before it is escaped
 * and the token becomes a digit group. The rest of the name is escaped at the end.
 */
#include "dcc/sequence.hpp"

#include <limits>

namespace vlx::dcc {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The width a run of decimal digits asks for: nullopt for an empty run, zero, or a number past 64 bits, all of
// which mean "any number of digits".
std::optional<std::uint64_t> width_of(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: value * 10 + digit fits in 64 bits exactly when this
    // comparison is false.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::size_t digit_run(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && is_ascii_digit(text[end])) ++end;
  return end - from;
}

bool is_regex_special(char c) {
  switch (c) {
    case '#': case '$': case '&': case '(': case ')': case '*': case '+': case '-': case '.': case '?':
    case '[': case '\\': case ']': case '^': case '{': case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

// Without the escape, the dot in "tex.exr" would match any character.
void append_escaped(std::string& out, std::string_view literal) {
  // Only ASCII bytes are ever special, so copying every other byte unchanged keeps multi-byte characters whole.
  for (const char c : literal) {
    if (is_regex_special(c)) out += '\\';
    out += c;
  }
}

struct Token {
  std::size_t length = 0;  // bytes consumed
  std::string digits;      // the group's digit pattern
};

// The caller must pass an index inside the name. The length is at least 1 for every token, so the
// scan moves forward.
std::optional<Token> token_at(std::string_view name, std::size_t at) {
  const char c = name[at];
  if (c == '<') {
    const std::size_t close = name.find('>', at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inner = name.substr(at + 1, close - at - 1);
    // The digit count is a minimum, so 1001 and longer numbers both match. Case is ignored here,
    // unlike in the $F token.
    if (equals_ascii_nocase(inner, "UDIM")) return Token{close - at + 1, "\\d{4,}"};
    if (equals_ascii_nocase(inner, "f") || equals_ascii_nocase(inner, "frame")) {
      return Token{close - at + 1, digits_pattern(std::nullopt)};
    }
    // Other bracketed words are ordinary text.
    return std::nullopt;
  }
  if (c == '$' && at + 1 < name.size() && name[at + 1] == 'F') {
    const std::size_t run = digit_run(name, at + 2);
    // "$F4" has a run of one digit, so 3 bytes are consumed and the pattern is \d{4}; a bare "$F"
    // takes 2 bytes and matches any number of digits.
    return Token{2 + run, digits_pattern(width_of(name.substr(at + 2, run)))};
  }
  if (c == '#') {
    std::size_t end = at;
    while (end < name.size() && name[end] == '#') ++end;
    // The width is the number of signs: "####" gives \d{4}.
    return Token{end - at, digits_pattern(end - at)};
  }
  if (c == '%') {
    std::size_t pos = at + 1;
    // The padding zero is skipped, so "%04d" and "%4d" both give \d{4}, and "%d" gives \d+.
    if (pos < name.size() && name[pos] == '0') ++pos;
    const std::size_t run = digit_run(name, pos);
    if (pos + run < name.size() && name[pos + run] == 'd') {
      return Token{pos + run + 1 - at, digits_pattern(width_of(name.substr(pos, run)))};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string digits_pattern(std::optional<std::uint64_t> width) {
  if (!width) return "\\d+";
  return "\\d{" + std::to_string(*width) + "}";
}

// "tex.<UDIM>.exr" becomes ^tex\.(\d{4,})\.exr$.
std::optional<std::string> sequence_pattern_regex(std::string_view file_name) {
  std::string out = "^";
  bool found = false;
  std::size_t literal_from = 0;
  std::size_t at = 0;
  while (at < file_name.size()) {
    if (const auto token = token_at(file_name, at)) {
      append_escaped(out, file_name.substr(literal_from, at - literal_from));
      out += '(';
      out += token->digits;
      out += ')';
      at += token->length;
      // The next literal stretch starts after the token, so its own characters are not copied into
      // the expression.
      literal_from = at;
      found = true;
    } else {
      // Every token begins with an ASCII byte, so stepping one byte never starts a token inside a multi-byte
      // character.
      ++at;
    }
  }
  if (!found) return std::nullopt;
  append_escaped(out, file_name.substr(literal_from));
  out += '$';
  return out;
}

}  // namespace vlx::dcc
