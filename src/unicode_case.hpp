// Letter case by the full Unicode rules, for names that must compare the way a case-insensitive file system
// compares them ("Ä" and "ä", "Straße" and "STRASSE" land on one file there).
#pragma once

#include <string>
#include <string_view>

namespace vlx {

// `utf8` in lower case by the full Unicode mapping (ICU's root locale: no language's special rules). Text
// that is not UTF-8 is answered unchanged.
[[nodiscard]] std::string lower_full(std::string_view utf8);

}  // namespace vlx
