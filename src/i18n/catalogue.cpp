/*
 * Turns catalogue JSON into nested maps and answers text queries against them. Parsing reports a
 * wrong shape as an error value, while a lookup that finds nothing gives back the key. The tray
 * catalogue is built from the embedded JSON on first use, and tray_text then reads that one
 * shared, constant object.
 */
#include "i18n/catalogue.hpp"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "i18n/tray_json.hpp"

namespace vlx::i18n {

Result<Catalogue> parse_catalogue(std::string_view json_text) {
  // With exceptions off, malformed text yields a discarded value, which is not an object, so the
  // next check covers syntax errors too.
  const auto parsed = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return fail("catalogue: not a JSON object");
  Catalogue catalogue;
  for (const auto& [key, translations] : parsed.items()) {
    if (!translations.is_object())
      return fail(fmt::format("catalogue: key {} is not an object of texts", key));
    Translations texts;
    for (const auto& [tag, text] : translations.items()) {
      if (!text.is_string())
        return fail(fmt::format("catalogue: text {} of key {} is not a string", tag, key));
      texts.emplace(tag, text.get<std::string>());
    }
    catalogue.emplace(key, std::move(texts));
  }
  return catalogue;
}

std::string lookup(const Catalogue& catalogue, std::string_view tag, std::string_view key) {
  const auto entry = catalogue.find(key);
  if (entry == catalogue.end()) return std::string(key);
  if (auto text = entry->second.find(tag); text != entry->second.end()) return text->second;
  // A key with only "en-US" and "ko" texts, asked for "ja", ends here with the English one.
  if (auto text = entry->second.find("en-US"); text != entry->second.end()) return text->second;
  return std::string(key);
}

const Catalogue& tray_catalogue() {
  // The initialiser of a local static runs once; threads arriving meanwhile wait for it.
  static const Catalogue catalogue = [] {
    auto parsed = parse_catalogue(embedded::tray_json);
    if (!parsed) {
      // Fixed at build time and checked by the tests: a program carrying a broken catalogue must not run.
      std::fprintf(stderr, "embedded i18n/tray.json: %s\n", parsed.error().chain().c_str());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return catalogue;
}

std::string tray_text(std::string_view tag, std::string_view key) {
  return lookup(tray_catalogue(), tag, key);
}

}  // namespace vlx::i18n
