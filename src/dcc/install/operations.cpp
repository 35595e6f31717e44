/*
 * Runs install and repair as a chain of awaited steps that ends at the first error. The registry's
 * answer comes first, since its latest version is needed to resolve the plug-in folder; then the
 * bundle is downloaded, the process table is read and the install pipeline takes over. Repair puts
 * a health check before the download, and falls back to a check of the folder alone when the
 * registry lookup fails. Blocking work goes to the thread pool in lambdas that capture by value,
 * and a step that throws becomes an "internal" error.
 */
#include "dcc/install/operations.hpp"

#include <unistd.h>

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "dcc/install/download.hpp"
#include "dcc/install/pipeline.hpp"
#include "dcc/install/plugin_state.hpp"
#include "dcc/install/target.hpp"
#include "log.hpp"
#include "unicode_case.hpp"

namespace vlx::dcc {
namespace fs = std::filesystem;

namespace {

CmdResult<PluginTarget> resolve_target(const AppContext& ctx, DccKind kind, const std::string& version,
                                       const std::string& plugin_version) {
  auto target = plugin_target_dir(*ctx.dcc_layout, kind, version, ctx.dcc_layout->os, plugin_version);
  if (!target) return tl::unexpected(CmdError::make("dcc.target", target.error().chain()));
  return std::move(*target);
}

// Blocking steps on the pool; a step that throws is an internal error.
template <typename R, typename Fn>
Task<CmdResult<R>> blocking_step(asio::thread_pool& pool, Fn fn, std::string what) {
  std::optional<CmdResult<R>> out;
  try {
    out.emplace(co_await spawn_blocking(pool, std::move(fn)));
  } catch (const std::exception& e) {
    out.emplace(tl::unexpected(CmdError::make("internal", fmt::format("{}: {}", what, e.what()))));
  }
  co_return std::move(*out);
}

Task<CmdResult<PluginTarget>> target_for(PluginOpsEnv env, DccKind kind, std::string version,
                                         std::string plugin_version) {
  // The shared context is captured by value, so it stays alive while the pool thread works on it.
  auto resolve = [ctx = env.ctx, kind, version = std::move(version), plugin_version = std::move(plugin_version)] {
    return resolve_target(*ctx, kind, version, plugin_version);
  };
  co_return co_await blocking_step<PluginTarget>(*env.blocking, std::move(resolve), "resolve plugin folder");
}

// Steps 4 to 6 of an install: download, look at the process table, run the pipeline; the download file goes after.
Task<CmdResult<bool>> download_and_install(PluginOpsEnv env, DccKind kind, std::string version,
                                           api::PluginLatestBody body, PluginTarget target, bool supported,
                                           bool confirm) {
  AppContext& ctx = *env.ctx;
  auto folder = bundle_download_dir(ctx.env);
  if (!folder) {
    co_return tl::unexpected(CmdError::make("dcc.download-failed", "write bundle: " + folder.error().chain()));
  }
  // The registry's version names the file too: nothing in it may reach another folder.
  std::string stem = fmt::format("vlx-plugin-{}-{}-{}", dcc_token(kind), body.latest_version, version);
  // With the registry version "2.1/../x" the slashes become underscores, giving "2.1_.._x". The
  // dots stay, but without a separator they are just part of one file name.
  for (char& c : stem) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '+';
    if (!plain) c = '_';
  }
  DownloadOptions options{.connect_to = ctx.connect_to, .ca_file = ctx.ca_file};
  const std::string url = body.url.value_or("");
  auto bundle = co_await download_plugin_bundle(*env.blocking, url, *folder, stem, std::move(options));
  if (!bundle) co_return tl::unexpected(std::move(bundle.error()));

  auto look = [processes = ctx.processes, kind]() -> CmdResult<bool> {
    return any_process_running(*processes, dcc_process_names(kind));
  };
  // Looked up after the download, which may take long, so that the choice between swapping now and
  // deferring rests on what runs close to the swap.
  auto running = co_await blocking_step<bool>(*env.blocking, std::move(look), "list processes");

  // From here on no branch returns early: the outcome is kept in `answer`, so that the downloaded
  // archive is unlinked after success and failure alike.
  std::optional<CmdResult<bool>> answer;
  if (!running) {
    answer = tl::unexpected(std::move(running.error()));
  } else {
    BundleInstall install{.kind = kind,
                          .dcc_version = version,
                          .plugin_version = body.latest_version,
                          .expected_sha256 = body.sha256,
                          .archive = bundle->path,
                          .archive_sha256 = bundle->sha256,
                          .target = std::move(target),
                          .supported = supported,
                          .confirmed = confirm,
                          .dcc_running = *running};
    const InstallEnv pipeline{.store = ctx.dcc, .blocking = env.blocking, .files = env.files};
    auto done = co_await install_plugin_bundle(pipeline, std::move(install));
    if (done) {
      answer = *done;
    } else {
      answer = tl::unexpected(CmdError::from_error(std::move(done.error())));
    }
  }
  ::unlink(bundle->path.c_str());
  co_return std::move(*answer);
}

// The health of an installed plug-in against the registry's latest version. Blocking.
PluginHealth health_of(const fs::path& dir, const std::string& latest) {
  // Missing is told apart before the marker is read, since an absent folder has no marker and
  // would otherwise be reported as corrupt.
  if (check_plugin_dir(dir) == kPluginDirMissing) return PluginHealth::Missing;
  const auto marker = read_plugin_marker(dir);
  // A folder that passes the check still counts as corrupt when its marker cannot be read or names
  // no version, because then there is nothing to compare with the registry.
  if (check_plugin_dir(dir) != kPluginDirHealthy || !marker || marker->plugin_version.empty()) {
    return PluginHealth::Corrupt;
  }
  // Equal and newer installed versions fall through to healthy, so repair does not replace a newer
  // plug-in with the registry's older one.
  if (compare_versions(marker->plugin_version, latest) == std::strong_ordering::less) return PluginHealth::Outdated;
  return PluginHealth::Healthy;
}

}  // namespace

std::string_view plugin_health_text(PluginHealth health) {
  switch (health) {
    case PluginHealth::Healthy: return "healthy";
    case PluginHealth::Missing: return "missing";
    case PluginHealth::Corrupt: return "corrupt";
    case PluginHealth::Outdated: return "outdated";
  }
  return "healthy";
}

bool any_process_running(const platform::ProcessList& processes, std::span<const std::string_view> fragments) {
  if (fragments.empty()) return false;
  std::vector<std::string> lowered;
  // Lowered once up front, since the fragments are compared with one process name after another. A
  // substring is enough: the fragment "Max" matches a process called "3dsmax.exe".
  for (const auto fragment : fragments) lowered.push_back(lower_full(fragment));
  for (const auto& name : processes.names()) {
    const std::string lower = lower_full(name);
    for (const auto& fragment : lowered) {
      if (lower.find(fragment) != std::string::npos) return true;
    }
  }
  return false;
}

Task<void> clear_stale_failed_rows(state::DccStore& store, fs::path dir) {
  const std::string text = path_text(dir);
  auto cleared = co_await store.clear_failed(text);
  if (!cleared) {
    // Only logged: a repair that found the folder healthy must not fail over ledger housekeeping.
    VLX_WARN_F(log::fields("dir", text, "error", cleared.error().chain()),
               "repair: could not clear stale failed ledger rows");
  } else if (*cleared > 0) {
    VLX_INFO_F(log::fields("dir", text, "cleared", *cleared), "repair: dir healthy — stale failed ledger row(s) cleared");
  }
}

Task<CmdResult<bool>> install_plugin(PluginOpsEnv env, DccKind kind, std::string version, bool confirm) {
  auto body = co_await lookup_plugin_latest(env.ctx->api, kind);
  if (!body) co_return tl::unexpected(std::move(body.error()));
  auto target = co_await target_for(env, kind, version, body->latest_version);
  if (!target) co_return tl::unexpected(std::move(target.error()));
  // Decided here but enforced in the pipeline, so an unsupported version without confirmation is
  // refused after the bundle has been downloaded.
  const bool supported = is_supported_version(kind, version);
  co_return co_await download_and_install(env, kind, std::move(version), *body, std::move(*target), supported,
                                          confirm);
}

Task<CmdResult<std::string>> repair_plugin(PluginOpsEnv env, DccKind kind, std::string version) {
  auto body = co_await lookup_plugin_latest(env.ctx->api, kind);
  if (!body) {
    // Without the registry a healthy folder is still healthy; anything else needs the registry's bundle.
    auto target = co_await target_for(env, kind, version, "");
    if (!target) co_return tl::unexpected(std::move(target.error()));
    auto check = [dir = target->dir]() -> CmdResult<int> { return check_plugin_dir(dir); };
    auto checked = co_await blocking_step<int>(*env.blocking, std::move(check), "check plugin folder");
    if (checked && *checked == kPluginDirHealthy) {
      co_await clear_stale_failed_rows(*env.ctx->dcc, target->dir);
      co_return std::string(plugin_health_text(PluginHealth::Healthy));
    }
    // The registry's error is reported even when the folder check itself failed, as that is what
    // kept the repair from going on.
    co_return tl::unexpected(std::move(body.error()));
  }
  auto target = co_await target_for(env, kind, version, body->latest_version);
  if (!target) co_return tl::unexpected(std::move(target.error()));
  auto look = [dir = target->dir, latest = body->latest_version]() -> CmdResult<PluginHealth> {
    return health_of(dir, latest);
  };
  auto health = co_await blocking_step<PluginHealth>(*env.blocking, std::move(look), "check plugin folder");
  if (!health) co_return tl::unexpected(std::move(health.error()));
  if (*health == PluginHealth::Healthy) {
    co_await clear_stale_failed_rows(*env.ctx->dcc, target->dir);
    co_return std::string(plugin_health_text(*health));
  }
  // The two true arguments pass the version as supported and confirmed, so the pipeline's
  // confirmation gate does not stop a repair.
  auto done = co_await download_and_install(env, kind, std::move(version), *body, std::move(*target), true, true);
  if (!done) co_return tl::unexpected(std::move(done.error()));
  // The text is the health found before the reinstall: an outdated plug-in that was just updated
  // still returns "outdated".
  co_return std::string(plugin_health_text(*health));
}

}  // namespace vlx::dcc
