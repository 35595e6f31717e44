/*
 * Turns detected installations into rows and posts them from a detached task that a change of the
 * share switch can abandon. The reporting step notes the switch's generation, checks that sharing
 * is on, builds the rows and spawns the send, which races the work against a wait on that
 * generation. The work checks sharing again, needs a cached account key, gets or creates the
 * install id, and compares a digest under a one-permit semaphore before posting. The generation
 * ties the stages together: publishing a choice raises it, so a task still on its way with the old
 * number gives up.
 */
#include "dcc/manage/state_reporter.hpp"

#include <algorithm>
#include <exception>
#include <variant>

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "context/app_context.hpp"
#include "dcc/install/plugin_state.hpp"
#include "log.hpp"
#include "race.hpp"
#include "transport/retry.hpp"

namespace vlx::dcc {

namespace {

constexpr std::string_view kSnapshotPath = "/desktop/plugin-states";
constexpr std::string_view kAppVersion = "0.1.50";
constexpr std::string_view kOs = "linux";
constexpr std::size_t kMaxRows = 32;
constexpr std::size_t kMaxPluginVersion = 32;

using Digest = std::array<unsigned char, 32>;

// The order in which two rows of one (dcc, version) are preferred.
int state_rank(state::PluginStatus status) {
  switch (status) {
    case state::PluginStatus::UpToDate: return 6;
    case state::PluginStatus::UpdateAvailable: return 5;
    case state::PluginStatus::WaitingRestart: return 4;
    case state::PluginStatus::NeedsRepair: return 3;
    case state::PluginStatus::NotInstalled: return 2;
    case state::PluginStatus::Unmanaged: return 1;
    case state::PluginStatus::Unsupported: return 0;
  }
  // Reached only for a value outside the enumerators above.
  return 0;
}

// Plain range checks keep the locale out of it, and bytes from 0x80 up are refused whether char is
// signed or not.
bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// What the service accepts: 1 to 16 characters, letters only in lower case.
bool service_dcc(std::string_view text) {
  return !text.empty() && text.size() <= 16 && std::all_of(text.begin(), text.end(), lower_or_digit);
}
// Also allows three separators: "4.4" passes, while "2026 SP1" fails on its space and its
// capitals.
bool service_version(std::string_view text) {
  return !text.empty() && text.size() <= 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return lower_or_digit(c) || c == '.' || c == '-' || c == '_';
         });
}

std::string or_dash(const std::optional<std::string>& text) { return text ? *text : std::string("-"); }

// ---- the snapshot's work branch ----

SnapshotResult failed(std::string text) { return {SnapshotOutcome::Failed, std::move(text)}; }

// Answers the stored id, or draws 16 random bytes, formats them as a UUID and stores that. An
// error from the store or the random source goes back to the caller, which ends the snapshot as
// Failed.
Task<Result<std::string>> install_id(state::AppSettingsStore& settings) {
  // Arguments of the store's calls are named first: GCC 12 destroys temporaries of a co_await's call twice.
  std::string key(state::setting_key::install_id);
  auto stored = co_await settings.get(key);
  if (!stored) co_return tl::unexpected(std::move(stored.error()));
  // Two layers: the outer result says whether the read worked, the inner optional whether an id
  // exists yet.
  if (*stored) co_return std::move(**stored);

  std::array<unsigned char, 16> bytes{};
  for (std::size_t half = 0; half < 2; ++half) {
    auto drawn = transport::system_random_u64();
    if (!drawn) co_return tl::unexpected(std::move(drawn.error()));
    // Lowest byte first: the first draw fills bytes 0 to 7, the second bytes 8 to 15.
    for (std::size_t i = 0; i < 8; ++i) bytes[half * 8 + i] = static_cast<unsigned char>(*drawn >> (8 * i));
  }
  std::string drawn_id = format_install_id(bytes);
  auto inserted = co_await settings.insert_if_absent(key, std::move(drawn_id));
  if (!inserted) co_return tl::unexpected(std::move(inserted.error()));
  // Read back, so that an id another snapshot stored meanwhile wins over this one.
  auto again = co_await settings.get(key);
  if (!again) co_return tl::unexpected(std::move(again.error()));
  if (!*again) co_return tl::unexpected(Error::msg("install_id missing right after insert"));
  co_return std::move(**again);
}

// Hashes the account key, a zero byte, the generation as 8 little-endian bytes, then the body.
// Another account or a newly published choice therefore changes the digest, and identical rows are
// posted again instead of counting as unchanged. The zero byte and the fixed width of the
// generation keep the parts from running into each other.
Digest snapshot_digest(std::string_view account_key, std::uint64_t generation, std::string_view body) {
  Digest digest{};
  unsigned char generation_le[8];
  for (int i = 0; i < 8; ++i) generation_le[i] = static_cast<unsigned char>(generation >> (8 * i));
  const unsigned char zero = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DigestUpdate(md, account_key.data(), account_key.size());
  EVP_DigestUpdate(md, &zero, 1);
  EVP_DigestUpdate(md, generation_le, sizeof generation_le);
  EVP_DigestUpdate(md, body.data(), body.size());
  unsigned int length = 0;
  EVP_DigestFinal_ex(md, digest.data(), &length);
  EVP_MD_CTX_free(md);
  return digest;
}

// Takes its arguments by value, because the coroutine outlives the call that started it; the
// reference to the reporter below stays valid through the handle in `env`.
Task<SnapshotResult> snapshot_work(SnapshotEnv env, std::vector<PluginStateRow> rows, std::uint64_t generation) {
  auto& reporter = *env.reporter;
  auto share = co_await read_share_plugin_status(reporter, *env.settings, generation);
  if (!share) co_return failed("settings: " + share.error().chain());
  // False covers both a switch that moved on and a stored setting that is off; either way the
  // outcome is Cancelled.
  if (!*share) co_return SnapshotResult{SnapshotOutcome::Cancelled, {}};

  // The account only as held in memory: a snapshot never waits for the keychain.
  const auto account_key = env.api.cached_account_key();
  if (!account_key) co_return SnapshotResult{SnapshotOutcome::Skipped, {}};

  // Comes after the account check, so a signed-out snapshot never creates an id.
  auto id = co_await install_id(*env.settings);
  if (!id) co_return failed("install_id: " + id.error().chain());

  // Keys keep their insertion order and rows their sorted order, so equal states serialize to
  // equal text, which the digest comparison relies on.
  nlohmann::ordered_json states = nlohmann::ordered_json::array();
  for (auto& row : rows) {
    nlohmann::ordered_json one;
    one["dcc"] = std::move(row.dcc);
    one["dcc_version"] = std::move(row.dcc_version);
    one["plugin_state"] = std::move(row.plugin_state);
    one["plugin_version"] = row.plugin_version ? nlohmann::ordered_json(*row.plugin_version) : nullptr;
    states.push_back(std::move(one));
  }
  nlohmann::ordered_json snapshot;
  snapshot["install_id"] = std::move(*id);
  snapshot["app_version"] = kAppVersion;
  snapshot["os"] = kOs;
  snapshot["states"] = std::move(states);
  std::string body;
  try {
    // dump() throws on text that is not valid UTF-8. The plug-in version is the field to think of:
    // the row builder checks its length but not its characters.
    body = snapshot.dump();
  } catch (const std::exception& e) {
    co_return failed(fmt::format("serialize: {}", e.what()));
  }

  const Digest digest = snapshot_digest(*account_key, generation, body);
  // Taken only once the body is ready, so the settings reads above do not hold up another
  // snapshot. The grant lives until the coroutine returns, which covers the post and the update of
  // `last_sent`.
  auto grant = co_await reporter.last_sent_lock->acquire(1);
  if (!grant) co_return SnapshotResult{SnapshotOutcome::Cancelled, {}};
  // With the default of 86,400 seconds, an equal snapshot 86,399 seconds after the last success is
  // Unchanged, and one at 86,400 is posted. The clock is steady, so setting the system time does
  // not shift this.
  if (reporter.last_sent && reporter.last_sent->digest == digest &&
      PluginStateReporter::Clock::now() - reporter.last_sent->at < reporter.resend_after) {
    co_return SnapshotResult{SnapshotOutcome::Unchanged, {}};
  }

  // Read after the wait for the semaphore, so the post uses the token cached now and not one from
  // before the wait.
  const auto token = env.api.cached_access_token();
  if (!token) {
    Error none(CmdError::from_literal("auth.no-token", "no cached access token \u2014 plugin-state snapshot not sent"));
    co_return failed(none.chain());
  }
  http::Request post;
  post.method = http::Method::Post;
  // The token goes to the service's API base and nowhere else: no redirect is followed with it.
  post.url = env.api.base_url() + std::string(kSnapshotPath);
  post.follow_redirects = false;
  post.headers.push_back({"Authorization", "Bearer " + *token});
  post.headers.push_back({"Content-Type", "application/json"});
  // The body may be moved away here because its digest was taken earlier.
  post.body = std::move(body);
  post.timeout = reporter.request_timeout;
  auto answer = co_await env.api.http()->fetch(std::move(post));
  if (!answer) {
    co_return failed(Error::msg(std::move(answer.error().message)).context(fmt::format("POST {}", kSnapshotPath)).chain());
  }
  // A refused or failed post leaves `last_sent` as it was, so the next snapshot tries again
  // instead of being taken for unchanged.
  if (auto ok = api::ensure_api_success(*answer); !ok) co_return failed(ok.error().chain());
  reporter.last_sent = PluginStateReporter::LastSent{digest, PluginStateReporter::Clock::now()};
  co_return SnapshotResult{SnapshotOutcome::Sent, {}};
}

// The branch that wins when the switch moves.
Task<SnapshotResult> switch_moved(std::shared_ptr<PluginStateReporter> reporter, std::uint64_t generation) {
  co_await reporter->switched_from(generation);
  co_return SnapshotResult{SnapshotOutcome::Cancelled, {}};
}

// The work branch never throws: the race takes the first branch that succeeds, so a thrown failure would leave it
// waiting for the switch.
Task<SnapshotResult> work_branch(SnapshotEnv env, std::vector<PluginStateRow> rows, std::uint64_t generation) {
  try {
    co_return co_await snapshot_work(std::move(env), std::move(rows), generation);
  } catch (const boost::system::system_error& e) {
    // Cancellation must leave as an exception: a returned value would count as this branch's
    // success. This handler also has to come before the general one, since system_error derives
    // from std::exception.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return failed(e.what());
  } catch (const std::exception& e) {
    co_return failed(e.what());
  }
}

Task<SnapshotResult> first_branch(Task<SnapshotResult> cancel, Task<SnapshotResult> work) {
  using namespace asio::experimental::awaitable_operators;
  // The first branch to return a value wins and the other is cancelled. Both alternatives of the
  // variant have the same type, so the winner is taken out with a visit; std::get by type would
  // not compile.
  auto raced = co_await (std::move(cancel) || std::move(work));
  co_return std::visit([](auto& result) { return std::move(result); }, raced);
}

void log_outcome(const SnapshotResult& result) {
  switch (result.outcome) {
    case SnapshotOutcome::Sent: VLX_INFO("plugin-state snapshot sent"); break;
    case SnapshotOutcome::Unchanged: VLX_DEBUG("plugin-state snapshot unchanged \u2014 not re-sent"); break;
    case SnapshotOutcome::Skipped: VLX_DEBUG("plugin-state snapshot skipped \u2014 signed out"); break;
    case SnapshotOutcome::Cancelled: VLX_INFO("plugin-state snapshot cancelled \u2014 sharing was switched"); break;
    case SnapshotOutcome::Failed:
      VLX_INFO_F(log::fields("error", result.error), "plugin-state snapshot not sent");
      break;
  }
}

}  // namespace

// ---- the share switch ----

void PluginStateReporter::publish_share(bool share) {
  std::vector<std::shared_ptr<Wake>> woken;
  {
    std::lock_guard lock(mutex_);
    switch_.generation += 1;
    switch_.share = share ? ShareChoice::On : ShareChoice::Off;
    // Empties the list under the mutex and wakes afterwards, so no channel is signalled while the
    // mutex is held. A watcher that has to keep waiting adds itself again.
    woken.swap(watchers_);
  }
  for (const auto& wake : woken) wake->try_send(boost::system::error_code{});
}

ShareSwitch PluginStateReporter::share_switch() const {
  std::lock_guard lock(mutex_);
  return switch_;
}

Task<void> PluginStateReporter::switched_from(std::uint64_t generation) {
  auto ex = co_await asio::this_coro::executor;
  // Room for one message keeps a wake that arrives after the watcher is listed but before it
  // starts receiving. Without that room, try_send would find no receiver and the wake would be
  // lost.
  auto wake = std::make_shared<Wake>(ex, 1);
  // A watcher that leaves (cancelled) takes itself off the list, so waits that never end in a wake pile up nowhere.
  struct Leave {
    PluginStateReporter& reporter;
    std::shared_ptr<Wake> wake;
    ~Leave() {
      // The mutex is not recursive, but it is free here: on the co_return inside the loop, the
      // inner guard is destroyed before this object.
      std::lock_guard lock(reporter.mutex_);
      std::erase(reporter.watchers_, wake);
    }
  } leave{*this, wake};
  for (;;) {
    {
      // The check and the registration share one lock, so a publish either is seen by the check or
      // finds this watcher on the list; no change falls between the two.
      std::lock_guard lock(mutex_);
      if (switch_.generation != generation) co_return;
      if (std::find(watchers_.begin(), watchers_.end(), wake) == watchers_.end()) watchers_.push_back(wake);
    }
    auto [ec] = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
    // A publish sends an empty code, so an error here comes from the wait itself, such as its
    // cancellation.
    if (ec) throw boost::system::system_error(ec);
  }
}

// ---- entry points ----

SnapshotEnv snapshot_env(const AppContext& ctx) {
  return SnapshotEnv{ctx.plugin_state_reporter, ctx.settings, ctx.api};
}

Task<Result<bool>> read_share_plugin_status(const PluginStateReporter& reporter, state::AppSettingsStore& settings,
                                            std::uint64_t generation) {
  // One copy taken under the lock, so the generation and the choice belong together.
  const ShareSwitch now = reporter.share_switch();
  if (now.generation != generation) co_return false;
  if (now.share != ShareChoice::Unset) co_return now.share == ShareChoice::On;
  // Read only while no choice was published in this process. A publish during this load is not
  // noticed here; the send task catches it through its own generation check and the race.
  auto loaded = co_await state::AppSettings::load(settings);
  if (!loaded) co_return tl::unexpected(std::move(loaded.error()));
  co_return loaded->share_plugin_status;
}

PluginStateRows build_plugin_state_rows(const std::vector<state::InstallationView>& views) {
  PluginStateRows out;
  std::vector<PluginStateRow> rows;
  std::vector<state::PluginStatus> ranks;  // beside `rows`, for the choice between two rows of one pair
  for (const auto& view : views) {
    const auto& dcc = view.installation.dcc;
    const auto& version = view.installation.version;
    if (!service_dcc(dcc) || !service_version(version)) {
      // Refused pairs are collected for the warning and take no part in the choice between
      // duplicates or in the limit.
      out.refused.emplace_back(dcc, version);
      continue;
    }
    PluginStateRow row{dcc, version, std::string(state::plugin_status_text(view.plugin.state)), std::nullopt};
    const auto& installed = view.plugin.installed_version;
    // A version over 32 bytes is left empty and goes out as null; the row itself is kept.
    if (installed && installed->size() <= kMaxPluginVersion) row.plugin_version = *installed;

    auto same = std::find_if(rows.begin(), rows.end(), [&](const PluginStateRow& earlier) {
      return earlier.dcc == row.dcc && earlier.dcc_version == row.dcc_version;
    });
    if (same == rows.end()) {
      rows.push_back(std::move(row));
      ranks.push_back(view.plugin.state);
      continue;
    }
    // A row with a plug-in version beats one without; otherwise the higher state, and on a tie the earlier row.
    const auto at = static_cast<std::size_t>(same - rows.begin());
    const bool had_version = same->plugin_version.has_value();
    const bool has_version = row.plugin_version.has_value();
    // An earlier UpdateAvailable row (5) without a version loses to a NeedsRepair row (3) with
    // one, as the version decides first. If both have versions, 6 replaces 5, while 6 against 6
    // keeps the earlier row.
    const bool wins = has_version != had_version ? has_version : state_rank(view.plugin.state) > state_rank(ranks[at]);
    if (wins) {
      *same = std::move(row);
      // Must change together with the row, or a third row of the same pair would be compared
      // against the wrong state.
      ranks[at] = view.plugin.state;
    }
  }
  // Sorting breaks the pairing with `ranks`, which is not used past this point. Being stable, it
  // keeps the input order of versions that differ as text but compare as equal.
  std::stable_sort(rows.begin(), rows.end(), [](const PluginStateRow& a, const PluginStateRow& b) {
    if (a.dcc != b.dcc) return a.dcc < b.dcc;
    return compare_versions(a.dcc_version, b.dcc_version) == std::strong_ordering::less;
  });
  if (rows.size() > kMaxRows) {
    // Counted before the cut: 40 valid rows give 8 dropped and 32 kept.
    out.dropped = rows.size() - kMaxRows;
    rows.resize(kMaxRows);
  }
  out.kept = std::move(rows);
  return out;
}

Task<void> report_plugin_states(AppContext& ctx, const std::vector<state::InstallationView>& views) {
  // Logged before the sharing check and the filtering, so the log also shows installations that
  // are never sent.
  for (const auto& view : views) {
    VLX_INFO("plugin-state dcc={} ver={} state={} plugin={} dir={}", view.installation.dcc, view.installation.version,
             state::plugin_status_text(view.plugin.state), or_dash(view.plugin.installed_version),
             or_dash(view.plugin.plugin_dir));
  }
  SnapshotEnv env = snapshot_env(ctx);
  // Noted before the setting is read, so a choice published from here on makes this snapshot
  // outdated.
  const std::uint64_t generation = env.reporter->share_switch().generation;
  auto share = co_await read_share_plugin_status(*env.reporter, *env.settings, generation);
  if (!share) {
    VLX_INFO_F(log::fields("error", share.error().chain()), "plugin-state snapshot not sent \u2014 settings unreadable");
    co_return;
  }
  if (!*share) {
    VLX_DEBUG("plugin-state snapshot not sent \u2014 sharing is turned off");
    co_return;
  }
  PluginStateRows rows = build_plugin_state_rows(views);
  // exchange answers the previous value, so only the first caller sees false and warns. It runs
  // only when something was refused, so an ordinary run does not use up the one warning.
  if (!rows.refused.empty() && !env.reporter->warned_refused.exchange(true)) {
    std::string rejected;
    for (const auto& [dcc, version] : rows.refused) {
      // The first placeholder is the separator, empty for the first pair: two pairs read "(Maya,
      // 2026), (nuke, 15 1)".
      rejected += fmt::format("{}({}, {})", rejected.empty() ? "" : ", ", dcc, version);
    }
    VLX_WARN_F(log::fields("rejected", rejected),
               "plugin-state rows the server would refuse (dcc / version charset) \u2014 left out of the snapshot");
  }
  if (rows.dropped > 0 && !env.reporter->warned_dropped.exchange(true)) {
    VLX_WARN_F(log::fields("kept", kMaxRows, "dropped", rows.dropped),
               "plugin-state snapshot has more DCC versions than the server accepts \u2014 sending the first {} (by "
               "DCC, version)",
               kMaxRows);
  }
  auto ex = co_await asio::this_coro::executor;
  // The task owns all it needs: `env` and the rows are moved in, and nothing refers to `ctx` or
  // `views` after this function returns.
  asio::co_spawn(ex, send_plugin_state_snapshot(std::move(env), std::move(rows.kept), generation), asio::detached);
}

Task<SnapshotResult> send_plugin_state_snapshot(SnapshotEnv env, std::vector<PluginStateRow> rows,
                                                std::uint64_t generation) {
  // Has to be built before the next line moves `env` away.
  auto cancel = switch_moved(env.reporter, generation);
  auto work = work_branch(std::move(env), std::move(rows), generation);
  // On a strand of its own, so that the losing branch's cancellation has ended before anything it held resumes.
  auto race = first_branch(std::move(cancel), std::move(work));
  SnapshotResult result = co_await on_strand(std::move(race));
  log_outcome(result);
  co_return result;
}

std::string format_install_id(std::array<unsigned char, 16> bytes) {
  // Puts the version, 4, in the upper half of byte 6 and keeps its lower half: 0xFF becomes 0x4F.
  bytes[6] = static_cast<unsigned char>(0x40 | (bytes[6] & 0x0F));
  // Sets the top two bits of byte 8 to binary 10, the UUID variant: 0xFF becomes 0xBF, so this
  // group starts with 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>(0x80 | (bytes[8] & 0x3F));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The index counts bytes, each two digits, so a dash before byte 4 follows 8 digits; 32 digits
    // and 4 dashes fill the reserved 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace vlx::dcc
