/*
 * Lower-cases text, taking a short path without ICU when every byte is ASCII.
 */
#include "unicode_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "text.hpp"

namespace vlx {

std::string lower_full(std::string_view utf8) {
  // For pure ASCII the root locale changes just A to Z, so both paths agree; a single byte from
  // 0x80 up sends the whole text through ICU.
  if (std::ranges::all_of(utf8, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Bytes that do not decode become U+FFFD on the way in.
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace vlx
