// Letter case by the full Unicode rules, for names that must compare the way a case-insensitive file system
// compares them ("Ä" and "ä", "Straße" and "STRASSE" land on one file there).
#pragma once

#include <string>
#include <string_view>

namespace vlx {

// `utf8` in lower case by the full Unicode mapping (ICU's root locale: no language's special rules); one character
// may become several ("İ" gives "i̇"). Bytes that do not decode become U+FFFD first.
[[nodiscard]] std::string lower_full(std::string_view utf8);

}  // namespace vlx
