/*
 * Joins the stored installation rows with what holds right now: running processes, registry
 * versions, deferred ledger rows and a look at each plug-in folder. Both short entry points lead
 * to the four-argument `read_back_installations`, which gathers the shared answers first and then
 * builds one view per row from them. Blocking work runs on the blocking pool. A failed process
 * listing, registry call, probe or folder lookup leaves a gap in the views and does not end the
 * call. Sorting comes last.
 */
#include "dcc/detect/readback.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "dcc/detect/scan.hpp"
#include "dcc/submission_id.hpp"
#include "log.hpp"

namespace vlx::dcc {
namespace {

// What the registry said for one key during this read-back.
struct RegistryAnswer {
  std::optional<std::string> latest_version;
  // Tells a failed call apart from a registry that answered without a version; `latest_version` is
  // empty in both cases.
  bool unreachable = false;
};

using DeferredRows = std::vector<state::PluginInstallLedgerRow>;

// Moves the row into the view last: the detail fields and the managed flag are copied out first,
// and would come from a moved-from row if the move stood earlier.
state::InstallationView base_view(state::DccInstallation row) {
  state::InstallationView view;
  view.detail.raw_version = row.raw_version;
  view.detail.source_tier = row.source_tier;
  view.detail.install_path = row.install_path;
  view.detail.renderers = read_renderers_json(row.renderers_json);
  view.plugin.managed = row.managed;
  view.installation = std::move(row);
  return view;
}

}  // namespace

std::vector<state::RendererInstall> read_renderers_json(std::string_view text) {
  // With exceptions off, malformed text parses to a discarded value, which is not an array and so
  // takes the same empty return.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) return {};
  std::vector<state::RendererInstall> renderers;
  for (const auto& item : parsed) {
    // One bad item drops the whole list: `[{"name":"vray"},{"name":5}]` gives no renderers, not
    // just vray. A missing or null version is accepted and stays empty.
    if (!item.is_object()) return {};
    const auto name = item.find("name");
    if (name == item.end() || !name->is_string()) return {};
    state::RendererInstall renderer{name->get<std::string>(), std::nullopt};
    if (const auto version = item.find("version"); version != item.end() && !version->is_null()) {
      if (!version->is_string()) return {};
      renderer.version = version->get<std::string>();
    }
    renderers.push_back(std::move(renderer));
  }
  return renderers;
}

Task<CmdResult<std::vector<state::InstallationView>>> list_installation_views(AppContext& ctx) {
  auto rows = co_await ctx.dcc->list_installations();
  if (!rows) co_return tl::unexpected(CmdError::from_error(std::move(rows.error())));
  co_return co_await read_back_installations(ctx, std::move(*rows));
}

Task<CmdResult<std::vector<state::InstallationView>>> read_back_installations(AppContext& ctx,
                                                                              std::vector<state::DccInstallation> rows) {
  auto layout = ctx.dcc_layout;
  PluginProber probe = [layout](DccKind kind, std::string_view version, std::string_view platform,
                                std::string_view latest, const DeferredRows& deferred) {
    return read_plugin_state(*layout, kind, version, platform, latest, deferred);
  };
  co_return co_await read_back_installations(ctx, std::move(rows), std::move(probe), nullptr);
}

Task<CmdResult<std::vector<state::InstallationView>>> read_back_installations(AppContext& ctx,
                                                                              std::vector<state::DccInstallation> rows,
                                                                              PluginProber probe,
                                                                              ReadBackCounts* counts) {
  // `counts` is added to, never reset, and has to stay valid until the task ends, as does `ctx`.
  ReadBackCounts local;
  ReadBackCounts& counted = counts != nullptr ? *counts : local;
  auto& blocking = ctx.api.blocking_pool();

  // 1. Which DCCs run: one reading of the process table for the whole list, none without a known kind.
  std::set<std::string> running;
  if (auto pairs = running_query(rows); !pairs.empty()) {
    ++counted.process_listings;
    auto list = [processes = ctx.processes, pairs = std::move(pairs)] { return running_dccs(*processes, pairs); };
    try {
      running = co_await spawn_blocking(blocking, std::move(list));
    } catch (...) {
      // A listing that died tells nothing: no DCC counts as running.
      running.clear();
    }
  }

  // 2. The registry, once per key, whatever the rows' support and managed flags.
  std::map<std::string, RegistryAnswer, std::less<>> registry;
  for (const auto& row : rows) {
    const auto kind = dcc_from_token(row.dcc);
    if (!kind) continue;
    std::string key(dcc_registry_key(*kind));
    if (registry.contains(key)) continue;
    ++counted.registry_calls;
    std::string asked = key;
    auto fetched = co_await ctx.api.fetch_plugin_latest(std::move(asked));
    RegistryAnswer answer;
    // Three outcomes: a failed call marks the key unreachable, an empty answer leaves both fields
    // at their defaults, and a found plug-in gives its version.
    if (!fetched) {
      answer.unreachable = true;
      VLX_WARN_F(log::fields("software", key, "error", fetched.error().chain()),
                 "plugin registry unreachable \u2014 state read-back proceeds without latest_version");
    } else if (*fetched) {
      answer.latest_version = (*fetched)->latest_version;
    }
    // Failures are stored too, so a registry that is down is asked once per key and not again for
    // each row. Step 4 dereferences its lookup without a check and depends on this entry being
    // there.
    registry.emplace(std::move(key), std::move(answer));
  }

  // 3. The deferred ledger rows, shared read-only with every probe; the one failure that fails the call.
  auto pending = co_await ctx.dcc->pending_deferred();
  if (!pending) co_return tl::unexpected(CmdError::from_error(std::move(pending.error())));
  auto deferred = std::make_shared<const DeferredRows>(std::move(*pending));

  // 4. One view per row. A plug-in folder's last failed install is asked once, however many rows share it.
  std::map<std::string, std::optional<std::string>, std::less<>> failed_errors;
  std::vector<state::InstallationView> views;
  views.reserve(rows.size());
  for (auto& row : rows) {
    // The kind is worked out before `base_view` takes the row's contents; from then on the row is
    // read through `stored`.
    const auto kind = dcc_from_token(row.dcc);
    state::InstallationView view = base_view(std::move(row));
    const state::DccInstallation& stored = view.installation;
    auto& plugin = view.plugin;
    view.dcc_running = running.contains(stored.dcc);
    // An unknown token has no registry key and nothing to probe. The row is still listed, with a
    // status picked from its own flags.
    if (!kind) {
      plugin.state = pick_plugin_status(false, stored.is_supported, stored.managed, std::nullopt, std::nullopt,
                                        std::nullopt);
      views.push_back(std::move(view));
      continue;
    }

    const RegistryAnswer& answer = registry.find(dcc_registry_key(*kind))->second;
    plugin.latest_version = answer.latest_version;
    plugin.registry_unreachable = answer.unreachable;

    ++counted.probes;
    // The closure owns copies of its strings and a share of the deferred rows, because it runs on
    // the pool and `probe` receives only views and references into them.
    auto look = [probe, kind = *kind, version = stored.version, platform = ctx.dcc_layout->os,
                 latest = answer.latest_version.value_or(""), deferred] {
      return probe(kind, version, platform, latest, *deferred);
    };
    PluginProbe found;
    try {
      found = co_await spawn_blocking(blocking, std::move(look));
    } catch (...) {
      // The exception stays with this row; the remaining rows are still probed.
      found = PluginProbe{};
      found.reason = "plugin dir probe panicked";
    }

    std::optional<std::string> failed_error;
    if (!found.target) {
      VLX_DEBUG_F(log::fields("dcc", stored.dcc, "version", stored.version, "error", found.reason.value_or("")),
                  "no plugin target on this host");
      plugin.installable = false;
      plugin.last_error = found.reason;
      plugin.last_error_code = found.note;
    } else {
      std::string dir = utf8_lossy(found.target->string());
      plugin.installable = true;
      plugin.plugin_dir = dir;
      plugin.shared_install = found.shared_install;
      plugin.installed_version = found.installed_version;
      // Keyed by the same text the ledger is asked with. An unreadable ledger, or a ledger row in
      // another state than "failed", is remembered as no error, so a second row sharing the folder
      // asks nothing.
      auto known = failed_errors.find(dir);
      if (known == failed_errors.end()) {
        ++counted.ledger_queries;
        std::string asked = dir;
        auto latest = co_await ctx.dcc->latest_for_target(std::move(asked));
        std::optional<std::string> error;
        if (!latest) {
          VLX_WARN_F(log::fields("dir", dir, "error", latest.error().chain()),
                     "plugin ledger unreadable \u2014 last_error unknown");
        } else if (*latest && (*latest)->state == "failed") {
          error = (*latest)->last_error;
        }
        known = failed_errors.emplace(std::move(dir), std::move(error)).first;
      }
      failed_error = known->second;
      plugin.last_error = failed_error;
    }
    plugin.state = pick_plugin_status(true, stored.is_supported, stored.managed, found, failed_error,
                                      answer.latest_version);
    views.push_back(std::move(view));
  }

  // 5. The answer's own order.
  order_installation_rows(views);
  co_return views;
}

// A later key is looked at only when the earlier ones tie: two rows with the same dcc and version
// are told apart by path alone.
void order_installation_rows(std::vector<state::InstallationView>& views) {
  std::stable_sort(views.begin(), views.end(), [](const state::InstallationView& a, const state::InstallationView& b) {
    const auto& x = a.installation;
    const auto& y = b.installation;
    if (const int dcc = x.dcc.compare(y.dcc); dcc != 0) return dcc < 0;
    if (const auto version = compare_versions(x.version, y.version); version != 0) return version < 0;
    return x.install_path < y.install_path;
  });
}

}  // namespace vlx::dcc
