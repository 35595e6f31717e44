/*
 * Finds or accepts DCC installations, stores them as rows and answers from the stored list, so
 * what a caller sees is what the store holds. Disk work is packed into lambdas that own their
 * inputs and runs on the blocking pool, while store calls are awaited in the command itself. A
 * full scan must upsert its rows before it ages the others, because both steps use the same time
 * stamp. Deferred plug-in installs follow, then the list is read, and only then is the management
 * run started.
 */
#include "dcc/detect_cmd.hpp"

#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "dcc/auto_manage.hpp"
#include "dcc/detect/kind.hpp"
#include "dcc/detect/readback.hpp"
#include "dcc/detect/scan.hpp"
#include "dcc/install/deferred.hpp"
#include "log.hpp"
#include "state/clock.hpp"

namespace vlx::dcc {
namespace {

namespace fs = std::filesystem;

std::int64_t read_clock(const UnixClock& now) {
  return now ? now() : static_cast<std::int64_t>(state::now_unix_secs());
}

// The last component of a path as the user gave it ("/Applications/Maya 2025/" gives "Maya 2025"); empty for a
// root or a path ending in "..".
std::string last_component(const std::string& path) {
  // Each part overwrites the one before, so the last real name wins. For "/Applications/Maya
  // 2025/" the parts are "/", "Applications", "Maya 2025" and an empty one for the trailing slash;
  // the root and the empty part are skipped.
  std::string last;
  for (const auto& part : fs::path(path)) {
    const std::string text = part.string();
    if (text.empty() || text == "." || part == part.root_directory()) continue;
    last = text;
  }
  return last == ".." ? std::string() : last;
}

// The browsed folder as a detection, or the refusal of steps 2 and 3. Blocking: it stats the folder and looks
// for the renderers beside it.
CmdResult<DccDetection> browsed_detection(const platform::DccLayout& layout, const platform::EnvLookup& env,
                                          DccKind kind, const std::string& path, bool must_exist) {
  if (must_exist) {
    const nlohmann::json params = {{"path", path}};
    struct stat st {};
    // c_str() ends at the first NUL, so without the first test stat would look at a shorter path
    // than the one stored. Every stat failure counts as missing, a denied parent folder included.
    // A symbolic link to a folder passes, since stat follows links.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
      return tl::unexpected(
          CmdError::make("dcc.folder-missing", fmt::format("there is no folder '{}'", path)).with_params(params));
    }
    if (!S_ISDIR(st.st_mode)) {
      return tl::unexpected(
          CmdError::make("dcc.not-a-folder", fmt::format("'{}' is a file, not the app's folder", path))
              .with_params(params));
    }
  }
  // The version comes from the folder's name alone, so "Maya 2025" gives "2025" whatever the
  // folder holds. A name without a version is refused even when the folder was not checked.
  const std::string name = last_component(path);
  const auto raw = extract_version(name);
  if (!raw) {
    return tl::unexpected(CmdError::make("dcc.version-unparsed", fmt::format("can't parse a version from '{}'", name)));
  }
  // Executable and active renderer stay unset, as nothing here looks for them. The raw text is
  // kept beside the managed key, and support is judged on the raw text.
  DccDetection detection;
  detection.dcc = kind;
  detection.raw_version = *raw;
  detection.version = managed_version_key(kind, *raw);
  detection.install_path = path;
  detection.os = layout.os;
  detection.source_tier = SourceTier::Filesystem;
  detection.renderers = detect_renderers(layout, env, kind, detection.install_path);
  detection.is_supported = is_supported_version(kind, *raw);
  return detection;
}

}  // namespace

Task<CmdResult<std::vector<state::InstallationView>>> dcc_detect(AppContext& ctx,
                                                                 std::shared_ptr<const ipc::StateRegistry> states,
                                                                 UnixClock now_clock) {
  auto& blocking = ctx.api.blocking_pool();

  // 1. The scan, on the blocking pool.
  auto scan = [layout = ctx.dcc_layout, env = ctx.env] { return scan_installed_dccs(*layout, env); };
  std::optional<std::vector<DccDetection>> found;
  // Carries an exception out of the handler, because a coroutine may not await inside one. It is
  // tested before `found` is read, which stays empty when the scan threw.
  std::exception_ptr panicked;
  try {
    found.emplace(co_await spawn_blocking(blocking, std::move(scan)));
  } catch (...) {
    panicked = std::current_exception();
  }
  if (panicked) co_return tl::unexpected(CmdError::make("dcc.scan-join", panic_text(panicked)));

  // 2 and 3. Every detection stored, in the scan's order; rows stored before a failure stay.
  const std::int64_t now = read_clock(now_clock);
  for (const auto& detection : *found) {
    auto row = installation_row_from_detection(detection, now);
    // False here and true for a browsed folder: a scan does not pin what it finds.
    auto stored = co_await ctx.dcc->upsert_installation(std::move(row), now, false);
    if (!stored) co_return tl::unexpected(CmdError::from_error(std::move(stored.error())));
  }

  // 4 and 5. Only a scan that found something ages the cache: an empty one may be a scan that could read nothing.
  if (found->empty()) {
    VLX_WARN_F(log::fields("scan", now), "dcc scan found nothing \u2014 cache left as is (blocked scan or empty box)");
  } else {
    // Takes the stamp the upserts above used, which is how rows of this scan are told from older
    // ones. A failure here ends the command before the deferred installs are tried.
    auto hidden = co_await ctx.dcc->mark_unseen(now);
    if (!hidden) co_return tl::unexpected(CmdError::from_error(std::move(hidden.error())));
    if (*hidden > 0) {
      VLX_INFO_F(log::fields("hidden", *hidden, "scan", now), "dcc scan: rows unseen for 2 scans hidden");
    }
  }

  // 6. Plug-in swaps that waited for their DCC to close: a blocking thread drives them to completion. Best
  // effort; the list is answered whatever happens here.
  auto ex = co_await asio::this_coro::executor;
  // block_on holds its thread until the installs are done, so it is called from the pool while
  // this command is suspended.
  auto apply = [env = deferred_env(ctx, blocking), ex] { return block_on(ex, apply_deferred_installs(env)); };
  std::optional<Result<std::uint64_t>> applied;
  try {
    applied.emplace(co_await spawn_blocking(blocking, std::move(apply)));
  } catch (...) {
    // Still null before this point, since a scan that threw has already returned.
    panicked = std::current_exception();
  }
  // The order of the tests matters: `applied` is empty after an exception, and its count exists
  // only when it holds no error.
  if (panicked) {
    VLX_WARN_F(log::fields("error", panic_text(panicked)), "scan: deferred-install task panicked");
  } else if (!*applied) {
    VLX_WARN_F(log::fields("error", applied->error().chain()), "scan: applying deferred installs failed");
  } else if (**applied > 0) {
    VLX_INFO_F(log::fields("applied", **applied), "scan: deferred plugin installs finished");
  }

  // 7 and 8. The answer.
  auto views = co_await list_installation_views(ctx);
  if (!views) co_return tl::unexpected(std::move(views.error()));

  // 9. A management run after the scan, in the background.
  spawn_auto_manage(std::move(states), AutoManageTrigger::AfterScan);
  co_return std::move(*views);
}

Task<CmdResult<std::vector<state::InstallationView>>> dcc_detect_cached(AppContext& ctx) {
  co_return co_await list_installation_views(ctx);
}

Task<CmdResult<state::InstallationView>> dcc_browse_for_dcc(AppContext& ctx, std::string dcc, std::string path,
                                                            std::optional<bool> must_exist, UnixClock now_clock) {
  const auto kind = dcc_from_token(dcc);
  if (!kind) co_return tl::unexpected(CmdError::make("dcc.unknown", fmt::format("unknown dcc '{}'", dcc)));

  auto build = [layout = ctx.dcc_layout, env = ctx.env, kind = *kind, path, must_exist = must_exist.value_or(false)] {
    return browsed_detection(*layout, env, kind, path, must_exist);
  };
  std::optional<CmdResult<DccDetection>> detection;
  std::exception_ptr panicked;
  try {
    detection.emplace(co_await spawn_blocking(ctx.api.blocking_pool(), std::move(build)));
  } catch (...) {
    panicked = std::current_exception();
  }
  if (panicked) co_return tl::unexpected(CmdError::make("internal", panic_text(panicked)));
  // A refusal keeps its own code, such as dcc.version-unparsed, and nothing has been stored yet.
  if (!*detection) co_return tl::unexpected(std::move(detection->error()));

  const std::int64_t now = read_clock(now_clock);
  auto row = installation_row_from_detection(**detection, now);
  // Copied before the row is moved into the store, to find the same row in the list afterwards.
  const std::string key_dcc = row.dcc;
  const std::string key_version = row.version;
  const std::string key_path = row.install_path;
  auto stored = co_await ctx.dcc->upsert_installation(std::move(row), now, true);
  if (!stored) co_return tl::unexpected(CmdError::from_error(std::move(stored.error())));

  auto views = co_await list_installation_views(ctx);
  if (!views) co_return tl::unexpected(std::move(views.error()));
  for (auto& view : *views) {
    const auto& listed = view.installation;
    // All three are needed: "/Applications/Maya 2025" and "/opt/Maya 2025" share the DCC and
    // version and differ only in path. Moving the view out is fine because the loop ends with it.
    if (listed.dcc == key_dcc && listed.version == key_version && listed.install_path == key_path) {
      co_return std::move(view);
    }
  }
  // The upsert succeeded but the list does not show the row, so the caller gets an error rather
  // than some other installation.
  co_return tl::unexpected(CmdError::from_literal("dcc.browse-lost", "browsed row not listed after upsert"));
}

}  // namespace vlx::dcc
