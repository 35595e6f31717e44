// The back end's translated texts: catalogues compiled into the program from src/i18n/*.json, each an object
// from text key to (language tag to text).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vlx::i18n {

using Translations = std::map<std::string, std::string, std::less<>>;  // language tag -> text
using Catalogue = std::map<std::string, Translations, std::less<>>;    // text key -> translations

// Reads a catalogue; anything but an object of objects of strings is refused.
[[nodiscard]] Result<Catalogue> parse_catalogue(std::string_view json_text);

// The key's text for `tag`, else its "en-US" text, else the key itself. Never fails.
[[nodiscard]] std::string lookup(const Catalogue& catalogue, std::string_view tag, std::string_view key);

// The tray and quit-dialog catalogue ("i18n/tray.json"), parsed once on first use; safe from any thread.
[[nodiscard]] const Catalogue& tray_catalogue();
[[nodiscard]] std::string tray_text(std::string_view tag, std::string_view key);

}  // namespace vlx::i18n
