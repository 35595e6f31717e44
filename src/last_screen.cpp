/*
 * Checks screen paths against a fixed list and a job pattern, and applies that check both when
 * storing and when reading back. Settings failures are handled by caller: reading logs and falls
 * back, storing returns the error, forgetting only logs.
 */
#include "last_screen.hpp"

#include <algorithm>
#include <array>

#include "log.hpp"

namespace vlx {
namespace {

constexpr std::array<std::string_view, 6> kScreens = {"/jobs",      "/assistant", "/spaces",
                                                      "/transfers", "/dcc-setup", "/settings"};
constexpr std::string_view kJobPrefix = "/jobs/";
constexpr std::size_t kMaxJobDigits = 12;

}  // namespace

// The returned view points into the caller's text, so it must not outlive it.
std::optional<std::string_view> is_v2_screen(std::string_view path) {
  if (std::ranges::find(kScreens, path) != kScreens.end()) return path;
  if (!path.starts_with(kJobPrefix)) return std::nullopt;
  const auto digits = path.substr(kJobPrefix.size());
  // The empty test comes first because front() on an empty view is undefined. "/jobs/42" passes,
  // while "/jobs/" and "/jobs/042" are refused.
  if (digits.empty() || digits.size() > kMaxJobDigits || digits.front() == '0') return std::nullopt;
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return path;
}

Task<std::string> last_screen_get(state::AppSettingsStore& settings) {
  auto loaded = co_await state::AppSettings::load(settings);
  if (!loaded) {
    VLX_WARN_F(log::fields("error", loaded.error().chain()), "last_screen: could not read (default screen)");
    co_return std::string();
  }
  // A path of an older front end stays stored but is not offered.
  if (!is_v2_screen(loaded->last_screen)) co_return std::string();
  co_return std::move(loaded->last_screen);
}

// The path is taken by value so that the coroutine owns it across the wait; settings is a
// reference and must outlive the task.
Task<CmdResult<std::string>> last_screen_set(state::AppSettingsStore& settings, std::string path) {
  if (!is_v2_screen(path)) {
    co_return tl::unexpected(
        CmdError::from_literal("settings.invalid-screen", "last_screen_set: not a v2 screen"));
  }
  // The path is not moved here because it is returned once the store succeeds.
  auto stored = co_await settings.set(std::string(state::setting_key::last_screen), path);
  if (!stored) co_return tl::unexpected(CmdError::from_error(std::move(stored.error())));
  co_return path;
}

Task<void> forget_last_screen(state::AppSettingsStore& settings) {
  auto stored = co_await settings.set(std::string(state::setting_key::last_screen), "");
  if (!stored) {
    VLX_WARN_F(log::fields("error", stored.error().chain()),
               "last_screen: could not forget the stored screen");
  }
}

}  // namespace vlx
