/*
 * Builds the notification texts from a catalogue embedded in the program. notify_text passes that
 * catalogue to render_text, which looks up the template and either picks a plural form or fills in
 * one named placeholder. notify_language supplies the language to ask for.
 */
#include "notify/notify_text.hpp"

#include <cstdio>
#include <cstdlib>

#include "i18n/notify_json.hpp"
#include "i18n/ui_locale.hpp"
#include "text.hpp"

namespace vlx::notify {

namespace {

constexpr std::string_view kPluralHead = "{n, plural,";

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  // An empty search text would match at every step and the loop would not end.
  if (what.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    // Going on behind the inserted text keeps a replacement that contains the search text from
    // being replaced again.
    at += with.size();
  }
  return text;
}

// The form for n of "{n, plural, <selector> {<block>} ...}"; a block ends at its first "}".
std::string plural_form(std::string_view tmpl, std::int64_t n) {
  // The caller has checked the head and the closing brace, so the template is longer than the head
  // and the length cannot wrap below zero. The views point into tmpl until the result is built.
  std::string_view rest = trim_unicode_space(tmpl.substr(kPluralHead.size(), tmpl.size() - kPluralHead.size() - 1));
  std::optional<std::string_view> one;
  std::optional<std::string_view> other;
  for (;;) {
    const auto open = rest.find('{');
    if (open == std::string_view::npos) break;
    const std::string_view selector = trim_unicode_space(rest.substr(0, open));
    const auto close = rest.find('}', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view block = rest.substr(open + 1, close - open - 1);
    // Other selectors are read past and ignored. From "one {# job} other {# jobs}", 1 gives "1
    // job" and 3 gives "3 jobs".
    if (selector == "one") one = block;
    else if (selector == "other") other = block;
    rest = trim_unicode_space(rest.substr(close + 1));
  }
  std::string_view form;
  // Without a "one" block, 1 takes "other" as well; with neither block the result is empty.
  if (n == 1 && one) form = *one;
  else if (other) form = *other;
  return replace_all(std::string(form), "#", std::to_string(n));
}

}  // namespace

const i18n::Catalogue& notify_catalogue() {
  // Parsed on the first call only, and the static keeps the returned reference valid for later
  // callers.
  static const i18n::Catalogue catalogue = [] {
    auto parsed = i18n::parse_catalogue(i18n::embedded::notify_json);
    if (!parsed) {
      // Fixed at build time and checked by the tests: a program carrying a broken catalogue must not run.
      std::fprintf(stderr, "embedded i18n/notify.json: %s\n", parsed.error().chain().c_str());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return catalogue;
}

std::string render_text(const i18n::Catalogue& catalogue, std::string_view language, std::string_view key,
                        std::string_view param, std::int64_t value) {
  const std::string tmpl = i18n::lookup(catalogue, language, key);
  if (tmpl.size() > 10 && tmpl.starts_with(kPluralHead) && tmpl.ends_with('}')) {
    // A plural template counts by n alone, so a value passed under another name is rendered as 0.
    return plural_form(tmpl, param == "n" ? value : 0);
  }
  // With param "job" and value 42, each "{job}" becomes "42"; other placeholders stay as they are.
  return replace_all(tmpl, "{" + std::string(param) + "}", std::to_string(value));
}

std::string notify_text(std::string_view language, std::string_view key, std::string_view param,
                        std::int64_t value) {
  return render_text(notify_catalogue(), language, key, param, value);
}

Task<std::string> notify_language(state::AppSettingsStore& settings, std::optional<std::string> os_language) {
  auto language = co_await i18n::current_ui_locale(settings, std::move(os_language));
  // Failing to find the locale is not passed on: the fallback locale is used, so a notification is
  // not lost over its language.
  co_return language.value_or(std::string(i18n::kFallbackLocale));
}

}  // namespace vlx::notify
