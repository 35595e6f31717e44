#include "auth/account_switch.hpp"

#include "bell/owner.hpp"
#include "last_screen.hpp"
#include "log.hpp"
#include "ui_flag.hpp"

namespace vlx::auth {

std::optional<std::string> owner_text(std::optional<std::int64_t> user_id) {
  if (!user_id) return std::nullopt;
  return std::to_string(*user_id);
}

namespace {

bool features_ui_v2(const std::optional<nlohmann::json>& features) {
  if (!features || !features->is_object()) return false;
  auto it = features->find("ui_v2");
  return it != features->end() && it->is_boolean() && it->get<bool>();
}

Task<void> move_realtime_state(AppContext& ctx, std::int64_t user_id, const std::string& owner) {
  auto stored_owner = co_await ctx.settings->get(std::string(state::setting_key::realtime_owner));
  const bool same_owner = stored_owner && *stored_owner && **stored_owner == owner;
  auto dropped = co_await ctx.realtime->forget_other_users(user_id);
  if (!dropped) {
    VLX_WARN_F(log::fields("error", dropped.error().chain()), "could not drop other accounts' live_jobs rows");
  }
  if (same_owner) co_return;
  auto reset = co_await ctx.realtime->reset_cursor();
  if (!reset) {
    // The owner stays as it was, so the next switch resets again.
    VLX_WARN_F(log::fields("error", reset.error().chain()), "could not reset the realtime cursor");
    co_return;
  }
  auto stored = co_await ctx.settings->set(std::string(state::setting_key::realtime_owner), owner);
  if (!stored) VLX_WARN_F(log::fields("error", stored.error().chain()), "could not store the realtime owner");
}

}  // namespace

Task<AccountSwitch> on_account_signed_in(AppContext& ctx, const api::Profile& profile) {
  const std::optional<std::int64_t> user_id = profile.user.id;

  // 1. The profile must belong to the account whose token is in use.
  auto key = co_await ctx.api.current_account_key();
  if (!key || !api::account_key_matches(*key, user_id)) {
    VLX_WARN("profile answer for another account than the one signed in now \u2014 ignored");
    co_return AccountSwitch{true, false};
  }

  // 2. The v2 interface flag.
  const bool ui_v2 = features_ui_v2(profile.features);
  if (auto stored = co_await ctx.settings->set_bool(std::string(state::setting_key::ui_v2_last), ui_v2); !stored) {
    VLX_WARN_F(log::fields("error", stored.error().chain()), "ui_flag: could not store ui_v2_last (keeping the previous value)");
  }

  // 3. The last screen belongs to its owner only.
  const auto owner = owner_text(user_id);
  const std::string owner_or_empty = owner.value_or("");
  auto screen_owner = co_await ctx.settings->get(std::string(state::setting_key::last_screen_owner));
  if (!screen_owner) {
    VLX_WARN_F(log::fields("error", screen_owner.error().chain()), "last_screen: could not read the owner (forgetting)");
  }
  const bool same_screen_owner = owner && screen_owner && *screen_owner && **screen_owner == *owner;
  if (!same_screen_owner) {
    co_await forget_last_screen(*ctx.settings);
    auto stored = co_await ctx.settings->set(std::string(state::setting_key::last_screen_owner), owner_or_empty);
    if (!stored) VLX_WARN_F(log::fields("error", stored.error().chain()), "last_screen: could not store the owner");
  }

  // 4 and 5. The bell: its owner in memory, and while the v2 interface is on, its items and stored owner.
  co_await bell::switch_bell_owner(ctx, user_id);

  // 6. The current account.
  ctx.current_account->set(CurrentAccount{user_id, profile.space_prefix});

  // 7. The history's owner, forced so the history hears of every confirmed sign-in.
  // The owner is confirmed for this session's key: a session whose token carries no user id owns rows only through
  // such a confirmation made in this process.
  transfers::set_signed_in_owner(ctx.recorder, owner, true, *key);

  // 8 and 9. The realtime state of the user.
  if (user_id) co_await move_realtime_state(ctx, *user_id, *owner);
  co_return AccountSwitch{false, ui_v2};
}

}  // namespace vlx::auth
