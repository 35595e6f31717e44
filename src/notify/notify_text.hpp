// The texts of OS notifications: the catalogue "i18n/notify.json" compiled into the program, the language they are
// shown in, and the rendering of a text with its one parameter (a plural form included).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "i18n/catalogue.hpp"
#include "runtime.hpp"
#include "state/app_settings.hpp"

namespace vlx::notify {

// Parsed on first use and kept; safe from any thread.
[[nodiscard]] const i18n::Catalogue& notify_catalogue();

// The key's template for the language (else its "en-US" one, else the key itself) with the parameter filled in.
// A template of one plural form ("{n, plural, one {...} other {...}}") picks its form by n (the parameter's value
// when it is named "n", else 0) and puts n for every "#"; any other template has "{name}" replaced by the value.
// Never fails.
[[nodiscard]] std::string notify_text(std::string_view language, std::string_view key, std::string_view param,
                                      std::int64_t value);

// The same over a catalogue of the caller's.
[[nodiscard]] std::string render_text(const i18n::Catalogue& catalogue, std::string_view language,
                                      std::string_view key, std::string_view param, std::int64_t value);

// The interface language while the v2 interface is on (the chosen one when supported, else the OS's), "en-US"
// otherwise or when neither names one.
[[nodiscard]] Task<std::string> notify_language(state::AppSettingsStore& settings,
                                                std::optional<std::string> os_language);

}  // namespace vlx::notify
