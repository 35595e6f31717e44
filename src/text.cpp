/*
 * Trims Unicode white space and lowers case in UTF-8 text. Trimming decodes one code point at a
 * time from either end and returns a view into the input, while lowering goes through GLib and
 * returns a new string.
 */
#include "text.hpp"

#include <glib.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace vlx {
namespace {

// The code point at `text[at]` and its length in bytes; none for bytes that are not well-formed UTF-8.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view text, std::size_t at) {
  // `at` must lie inside the text, because the lead byte is read before any length check.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return std::pair{char32_t{lead}, std::size_t{1}};
  std::size_t length = 0;
  char32_t cp = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values past U+10FFFF. The bytes C0 A0 give 0x20 in two
  // bytes, below the minimum of 0x80, so they do not pass for a blank.
  if (cp < kShortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, length};
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto cp = decode_at(text, begin);
    if (!cp || !is_unicode_space(cp->first)) break;
    begin += cp->second;
  }
  // Walk back to the start of the last code point: continuation bytes have the form 10xxxxxx.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const auto cp = decode_at(text, start);
    // The code point must end exactly at `end`: for "A" followed by a stray 0x80, the walk back
    // reaches "A", whose length of 1 falls short, and trimming stops.
    if (!cp || start + cp->second != end || !is_unicode_space(cp->first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string unicode_lower(std::string_view text) {
  // An empty view may have a null data pointer, which GLib does not accept.
  if (text.empty()) return {};
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gchar* lower = g_utf8_strdown(valid, -1);
  std::string out(lower);
  g_free(lower);
  g_free(valid);
  return out;
}

}  // namespace vlx
