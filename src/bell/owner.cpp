#include "bell/owner.hpp"

#include <string>

#include "log.hpp"
#include "ui_flag.hpp"

namespace vlx::bell {

Task<void> check_bell_owner(state::BellStore& bell, state::AppSettingsStore& settings) {
  state::set_bell_owner(*bell.owner(), std::nullopt);
  const auto flag = co_await read_ui_v2_flag(settings);
  if (!flag.on()) co_return;
  auto stored = co_await settings.get(std::string(state::setting_key::bell_owner));
  if (!stored) {
    VLX_WARN_F(log::fields("error", stored.error().chain()), "bell: owner unreadable (showing nothing)");
    co_return;
  }
  if (!*stored) co_return;
  const auto id = state::parse_owner_id(**stored);
  if (id && *id >= 1) co_await store_bell_owner(std::nullopt, settings);
}

Task<void> store_bell_owner(std::optional<std::int64_t> user_id, state::AppSettingsStore& settings) {
  std::string text = user_id ? std::to_string(*user_id) : std::string();
  auto stored = co_await settings.set(std::string(state::setting_key::bell_owner), std::move(text));
  if (!stored) VLX_WARN_F(log::fields("error", stored.error().chain()), "bell: could not store the owner");
}

}  // namespace vlx::bell
