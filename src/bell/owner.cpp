/*
 * Keeps the in-memory owner cell and the stored bell_owner setting in step with the sign-in. Both
 * moves change the cell first, which the bell commands read, and look at the v2 flag only
 * afterwards, so the list follows the account even when a later step fails.
 */
#include "bell/owner.hpp"

#include <string>

#include "bell/store.hpp"
#include "context/app_context.hpp"
#include "log.hpp"
#include "ui_flag.hpp"

namespace vlx::bell {

Task<void> switch_bell_owner(AppContext& ctx, std::optional<std::int64_t> user_id) {
  // An id of 0 or less counts as no owner, and without an owner the delete below removes every
  // row.
  const std::optional<std::int64_t> owner = user_id && *user_id >= 1 ? user_id : std::nullopt;
  state::set_bell_owner(*ctx.bell->owner(), owner);
  if (!(co_await read_ui_v2_flag(*ctx.settings)).on()) co_return;
  auto removed = co_await delete_other_owners(*ctx.bell->pool(), owner);
  if (!removed) {
    VLX_WARN_F(log::fields("error", removed.error().chain()), "bell: could not forget other owners");
  } else if (*removed > 0) {
    VLX_INFO_F(log::fields("rows", *removed), "bell: another account's items forgotten");
  }
  co_await store_bell_owner(owner, *ctx.settings);
}

Task<void> clear_bell_owner(state::BellStore& bell, state::AppSettingsStore& settings) {
  state::set_bell_owner(*bell.owner(), std::nullopt);
  const auto flag = co_await read_ui_v2_flag(settings);
  if (!flag.on()) co_return;
  auto stored = co_await settings.get(std::string(state::setting_key::bell_owner));
  if (!stored) {
    VLX_WARN_F(log::fields("error", stored.error().chain()), "bell: owner unreadable (showing nothing)");
    co_return;
  }
  if (!*stored) co_return;
  // Writes only over a text that parses as an owner id, so other stored texts cause no write.
  if (state::parse_owner_id(**stored)) co_await store_bell_owner(std::nullopt, settings);
}

Task<void> store_bell_owner(std::optional<std::int64_t> user_id, state::AppSettingsStore& settings) {
  std::string text = user_id ? std::to_string(*user_id) : std::string();
  auto stored = co_await settings.set(std::string(state::setting_key::bell_owner), std::move(text));
  if (!stored) VLX_WARN_F(log::fields("error", stored.error().chain()), "bell: could not store the owner");
}

}  // namespace vlx::bell
