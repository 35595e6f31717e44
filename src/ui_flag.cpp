/*
 * Turns the stored setting into a flag with two parts: a missing value and a failed read both give
 * off and unknown.
 */
#include "ui_flag.hpp"

#include "log.hpp"

namespace vlx {

Task<UiV2Flag> read_ui_v2_flag(state::AppSettingsStore& settings) {
  auto stored = co_await settings.ui_v2_last();
  if (!stored) {
    VLX_WARN_F(log::fields("error", stored.error().chain()),
               "ui_flag: could not read ui_v2_last (legacy tree)");
    co_return UiV2Flag{};
  }
  if (!*stored) co_return UiV2Flag{};
  co_return UiV2Flag{**stored, true};
}

}  // namespace vlx
