/*
 * Answers the front end's commands on automatic downloads and job output folders, with JSON on
 * success and a coded error otherwise. Most commands first resolve the download root, then read or
 * write the realtime store, and hand folder walks to the blocking pool. The commands that only
 * look use a job's pinned folder name or compute one without storing it, whereas asking for the
 * job's folder pins the name. The context, opener and environment are taken by reference across
 * suspensions, so the caller must keep them alive until the task ends.
 */
#include "realtime/output_cmd.hpp"

#include <sys/stat.h>

#include <system_error>

#include "lib/logging.hpp"
#include "realtime/autodl.hpp"
#include "realtime/output_dir.hpp"
#include "realtime/output_scan.hpp"
#include "storage/listing.hpp"
#include "storage/sts.hpp"
#include "transport/download_select.hpp"

namespace vlx::realtime {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

CmdError to_cmd(Error error) { return CmdError::from_error(std::move(error)); }

// Success does not mean that there is a folder: `folder` may be empty, and the callers differ in
// how they treat that. The scans report an empty result, while asking for a job's folder is an
// error.
Task<CmdResult<transport::DownloadRoot>> download_root(AppContext& ctx, const platform::EnvLookup& env) {
  auto root = co_await transport::default_download_folder(*ctx.realtime, ctx.api.blocking_pool(), env);
  if (!root) co_return tl::unexpected(to_cmd(std::move(root.error())));
  co_return std::move(*root);
}

CmdError no_download_folder() {
  return CmdError::from_literal("shell.no-download-folder", "no download folder is configured");
}

// The folder name the read-only commands look under: the pin when there is one, else the computed name.
Task<CmdResult<std::string>> folder_name_for(AppContext& ctx, std::int64_t job_id,
                                             const std::optional<std::string>& scene) {
  // Two layers: the outer one says whether the store could be read, the inner one whether a name
  // is pinned.
  auto pinned = co_await ctx.realtime->job_folder_name(job_id);
  if (!pinned) co_return tl::unexpected(to_cmd(std::move(pinned.error())));
  if (*pinned) co_return std::move(**pinned);
  // Computed but not stored, so looking at a job does not fix its folder name.
  co_return local_folder_name(job_id, scene);
}

// The candidates under the root; a pin that is no plain folder name stands for no folder at all.
CmdResult<std::vector<fs::path>> candidates_for(const std::string& root, std::int64_t job_id,
                                                const std::string& name) {
  if (!is_plain_component(name)) {
    // The join repeats the check that has just failed, so it fails too and supplies the error to
    // return.
    auto joined = join_job_folder(fs::path(root), name);
    return tl::unexpected(to_cmd(std::move(joined.error())));
  }
  return output_dir_candidates(fs::path(root), job_id, name);
}

}  // namespace

// ---- per-job choices ----

Task<CmdResult<json>> auto_download_mode_set(AppContext& ctx, std::string mode, const platform::EnvLookup& env) {
  // Parsed before anything is read or stored, so an unknown mode leaves the settings untouched.
  const auto parsed = parse_auto_download_mode(mode);
  if (!parsed) {
    co_return tl::unexpected(CmdError::make("autodl.invalid-mode", fmt::format("unknown auto-download mode {}", mode)));
  }
  auto root = co_await download_root(ctx, env);
  if (!root) co_return tl::unexpected(std::move(root.error()));
  // The enabled flag and folder just resolved are handed over together with the new mode.
  auto chosen = co_await ctx.realtime->choose_auto_download_mode(root->enabled, root->folder, *parsed);
  if (!chosen) co_return tl::unexpected(to_cmd(std::move(chosen.error())));
  // Set only after the store has accepted the mode; otherwise the cached flag would claim a choice
  // that was not saved.
  ctx.settings->set_auto_download_mode_chosen_cached(true);
  co_return json(nullptr);
}

// Stores the tick alone. What it leads to depends on the mode, the root and the opt-out, which
// `auto_download_job_get` combines.
Task<CmdResult<json>> auto_download_job_set(AppContext& ctx, std::int64_t job_id, bool opted_in) {
  auto set = co_await ctx.realtime->set_job_opted_in(job_id, opted_in);
  if (!set) co_return tl::unexpected(to_cmd(std::move(set.error())));
  co_return json(nullptr);
}

Task<CmdResult<json>> auto_download_job_opt_out(AppContext& ctx, std::int64_t job_id, bool opted_out) {
  // Zero and negative ids are refused before the store is touched.
  if (job_id <= 0) {
    co_return tl::unexpected(CmdError::make("autodl.invalid-job", fmt::format("not a job id: {}", job_id)));
  }
  auto set = co_await ctx.realtime->set_job_opted_out(job_id, opted_out);
  if (!set) co_return tl::unexpected(to_cmd(std::move(set.error())));
  co_return json(nullptr);
}

// Predicts whether a job's output will be downloaded, and returns the inputs of that decision with
// it. The three per-job facts are read one after another, and the first failed read ends the
// command, so no partial answer is given.
Task<CmdResult<json>> auto_download_job_get(AppContext& ctx, std::int64_t job_id, const platform::EnvLookup& env) {
  auto root = co_await download_root(ctx, env);
  if (!root) co_return tl::unexpected(std::move(root.error()));
  const bool v2 = ctx.settings->ui_v2_cached_on();
  // The cached choice counts only while the v2 interface is on.
  const bool chosen = v2 && ctx.settings->auto_download_mode_chosen_cached();
  const auto mode = effective_auto_download_mode(root->mode, v2, chosen);
  auto opted_in = co_await ctx.realtime->job_opted_in(job_id);
  if (!opted_in) co_return tl::unexpected(to_cmd(std::move(opted_in.error())));
  auto opted_out = co_await ctx.realtime->job_opted_out(job_id);
  if (!opted_out) co_return tl::unexpected(to_cmd(std::move(opted_out.error())));
  auto from_here = co_await ctx.render_jobs->is_submitted_backend_job(job_id);
  if (!from_here) co_return tl::unexpected(to_cmd(std::move(from_here.error())));
  // Common to both modes: downloads must be enabled and a folder known, whatever the job's own
  // flags say.
  bool will = root->enabled && root->folder.has_value();
  if (mode == state::AutoDownloadMode::Ticked) {
    will = will && *opted_in;
  } else {
    // Here the opt-out beats both reasons to download. A job submitted from this machine and not
    // ticked downloads; once opted out it does not, even if ticked. In ticked mode above, the
    // opt-out has no say.
    will = will && (*opted_in || *from_here) && !*opted_out;
  }
  ordered_json out;
  out["optedIn"] = *opted_in;
  out["optedOut"] = *opted_out;
  out["fromThisMachine"] = *from_here;
  out["willDownload"] = will;
  out["mode"] = std::string(state::auto_download_mode_text(mode));
  out["modeChosen"] = chosen;
  // Passed through text because the ordered and the plain JSON are different types and the command
  // returns the plain one.
  co_return json::parse(out.dump());
}

// ---- root, prefix and folder ----

Task<CmdResult<json>> job_output_prefix(AppContext& ctx, std::int64_t job_id) {
  auto session = co_await storage::fetch_sts_session(ctx.api);
  if (!session) co_return tl::unexpected(to_cmd(std::move(session.error()).error()));
  // This step has no error result: a failed folder lookup still yields a prefix, the one built
  // from the job id. Only the missing storage session above can fail the command.
  const ResolvedPrefix resolved = co_await resolve_output_prefix(ctx.api, *session, job_id, ctx.storage_endpoint);
  co_return json(resolved.prefix);
}

// Returns the folder a job's output belongs in and pins its name on first use, so later calls give
// the same folder even if `scene` changes. The folder itself is not created here.
Task<CmdResult<json>> job_output_dir(AppContext& ctx, std::int64_t job_id, std::optional<std::string> scene,
                                     const platform::EnvLookup& env) {
  auto root = co_await download_root(ctx, env);
  if (!root) co_return tl::unexpected(std::move(root.error()));
  if (!root->folder) co_return tl::unexpected(no_download_folder());
  auto name = co_await pin_job_folder(*ctx.realtime, ctx.api.blocking_pool(), fs::path(*root->folder), job_id,
                                      std::move(scene));
  if (!name) co_return tl::unexpected(to_cmd(std::move(name.error())));
  // A name pinned earlier comes back from the store unchecked, so it must pass the plain-name test
  // here before it becomes a path.
  auto dir = join_job_folder(fs::path(*root->folder), *name);
  if (!dir) co_return tl::unexpected(to_cmd(std::move(dir.error())));
  ordered_json out;
  // A path is raw bytes and need not be valid UTF-8, on which `dump()` would throw.
  out["dir"] = storage::utf8_lossy(dir->native());
  out["folderName"] = *name;
  co_return json::parse(out.dump());
}

Task<CmdResult<json>> auto_download_config_get(AppContext& ctx, const platform::EnvLookup& env) {
  auto root = co_await download_root(ctx, env);
  if (!root) co_return tl::unexpected(std::move(root.error()));
  const bool v2 = ctx.settings->ui_v2_cached_on();
  const bool chosen = v2 && ctx.settings->auto_download_mode_chosen_cached();
  std::string_view mode = "ticked";
  // With v2 on and no choice made, the stored mode is passed over and "all_from_this_machine"
  // reported. With v2 off the answer is "ticked", whatever is stored.
  if (v2) mode = chosen ? state::auto_download_mode_text(root->mode) : "all_from_this_machine";
  ordered_json out;
  out["enabled"] = root->enabled;
  out["destFolder"] = root->folder ? ordered_json(*root->folder) : ordered_json(nullptr);
  out["mode"] = std::string(mode);
  out["modeChosen"] = chosen;
  co_return json::parse(out.dump());
}

Task<CmdResult<json>> auto_download_config_set(AppContext& ctx, bool enabled, std::optional<std::string> dest_folder) {
  // An absent folder skips both checks and is passed on as absent.
  if (dest_folder) {
    const std::string& dest = *dest_folder;
    // System calls take a path up to its first NUL, so the folder used would be a shorter one than
    // the folder stored.
    if (dest.find('\0') != std::string::npos) {
      co_return tl::unexpected(
          CmdError::from_literal("downloads.dest-invalid", "the download folder name holds a NUL character"));
    }
    // A blank text is let through to the store; only text with content must be absolute.
    if (!transport::is_blank(dest) && !fs::path(dest).is_absolute()) {
      co_return tl::unexpected(CmdError::make(
          "downloads.dest-invalid", fmt::format("the download folder must be an absolute path: {}", dest)));
    }
  }
  auto set = co_await ctx.realtime->set_auto_download_config(enabled, std::move(dest_folder));
  if (!set) co_return tl::unexpected(to_cmd(std::move(set.error())));
  co_return json(nullptr);
}

// ---- scans ----

Task<CmdResult<json>> output_dirs_scan(AppContext& ctx, const platform::EnvLookup& env) {
  auto root = co_await download_root(ctx, env);
  if (!root) co_return tl::unexpected(std::move(root.error()));
  // No download folder is a normal state for a scan: the list is empty and not truncated.
  if (!root->folder) co_return json{{"entries", json::array()}, {"truncated", false}};
  // Exceptions from the walk or from building the JSON are turned into a coded error here, so they
  // do not leave the command.
  try {
    auto job = [dir = fs::path(*root->folder)] { return scan_output_dirs(dir); };
    auto scan = co_await spawn_blocking(ctx.api.blocking_pool(), std::move(job));
    co_return json::parse(scan.to_json().dump());
  } catch (const std::exception& e) {
    co_return tl::unexpected(CmdError::make("shell.dirs-scan", e.what()));
  }
}

Task<CmdResult<json>> output_local_counts(AppContext& ctx, std::int64_t job_id, std::optional<std::string> scene,
                                          const platform::EnvLookup& env) {
  auto root = co_await download_root(ctx, env);
  if (!root) co_return tl::unexpected(std::move(root.error()));
  // Without a folder the answer is a default-built count, in the same shape as a real one.
  if (!root->folder) co_return json::parse(LocalCounts{}.to_json().dump());
  auto name = co_await folder_name_for(ctx, job_id, scene);
  if (!name) co_return tl::unexpected(std::move(name.error()));
  auto candidates = candidates_for(*root->folder, job_id, *name);
  if (!candidates) co_return tl::unexpected(std::move(candidates.error()));
  try {
    // The closure owns the candidate list, so the pool thread depends on nothing in this frame. It
    // is a named variable so that it outlives the suspension below.
    auto job = [c = std::move(*candidates)] { return count_local_output(c); };
    auto counts = co_await spawn_blocking(ctx.api.blocking_pool(), std::move(job));
    co_return json::parse(counts.to_json().dump());
  } catch (const std::exception& e) {
    co_return tl::unexpected(CmdError::make("shell.local-state", e.what()));
  }
}

Task<CmdResult<json>> output_local_state(AppContext& ctx, std::int64_t job_id, std::optional<std::string> scene,
                                         const platform::EnvLookup& env) {
  auto root = co_await download_root(ctx, env);
  if (!root) co_return tl::unexpected(std::move(root.error()));
  if (!root->folder) co_return json{{"dir", nullptr}, {"present", false}};
  auto name = co_await folder_name_for(ctx, job_id, scene);
  if (!name) co_return tl::unexpected(std::move(name.error()));
  auto candidates = candidates_for(*root->folder, job_id, *name);
  if (!candidates) co_return tl::unexpected(std::move(candidates.error()));
  try {
    // Yields the first candidate that holds output, in the order pinned or computed name, bare id,
    // "job-" and id. Folders that exist but hold no output count as absent.
    auto job = [c = std::move(*candidates)] { return first_nonempty_dir(c); };
    auto found = co_await spawn_blocking(ctx.api.blocking_pool(), std::move(job));
    ordered_json out;
    out["present"] = found.has_value();
    out["dir"] = found ? ordered_json(*found) : ordered_json(nullptr);
    co_return json::parse(out.dump());
  } catch (const std::exception& e) {
    co_return tl::unexpected(CmdError::make("shell.local-state", e.what()));
  }
}

// ---- log folder and reveal ----

namespace {

// The log file's own folder; the temporary fall-back is not offered to the user.
CmdResult<fs::path> shell_log_dir(const platform::EnvLookup& env) {
  auto dir = platform::log_dir(env);
  if (!dir) return tl::unexpected(CmdError::make("shell.no-log-dir", dir.error().chain()));
  return *dir;
}

}  // namespace

// Reports the path without creating the folder, which may therefore not exist yet.
Task<CmdResult<json>> log_dir_get(const platform::EnvLookup& env) {
  auto dir = shell_log_dir(env);
  if (!dir) co_return tl::unexpected(std::move(dir.error()));
  co_return json(storage::utf8_lossy(dir->native()));
}

Task<CmdResult<json>> open_log_dir(platform::Opener& opener, const platform::EnvLookup& env) {
  auto dir = shell_log_dir(env);
  if (!dir) co_return tl::unexpected(std::move(dir.error()));
  // Private like the log itself; a failure to create shows when the folder is opened.
  (void)platform::create_private_dirs(*dir);
  auto opened = co_await opener.open_uri(platform::file_uri(*dir));
  if (!opened) co_return tl::unexpected(CmdError::make("shell.open-failed", opened.error().chain()));
  co_return json(nullptr);
}

// Walks both paths in step, so "/data/out" does not contain "/data/out2", as a plain text prefix
// would have it. Neither links nor ".." are resolved; the caller must pass canonical paths.
bool path_within(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    // "/data/out/" ends in an empty component, which has no counterpart in "/data/out/a" and must
    // not be compared.
    if (o->empty() && std::next(o) == outer.end()) return true;  // a trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// Shows a path in the file manager if it lies in the download folder. The folder is taken from the
// stored configuration and not from `download_root`, so a default folder that was not configured
// is refused.
Task<CmdResult<json>> reveal_in_folder(AppContext& ctx, platform::Opener& opener, std::string path) {
  auto config = co_await ctx.realtime->read_auto_download_config();
  if (!config) co_return tl::unexpected(to_cmd(std::move(config.error())));
  if (!*config || !(*config)->dest_folder) co_return tl::unexpected(no_download_folder());
  const std::string dest = *(*config)->dest_folder;
  std::error_code ec;
  // Both sides are made canonical before the comparison, so a link or ".." in `path` is judged by
  // where it leads. This also requires both to exist.
  const fs::path root = fs::canonical(fs::path(dest), ec);
  if (ec) {
    co_return tl::unexpected(
        CmdError::make("shell.path-not-found", fmt::format("download folder {}: {}", dest, ec.message())));
  }
  const fs::path target = fs::canonical(fs::path(path), ec);
  if (ec) co_return tl::unexpected(CmdError::make("shell.path-not-found", fmt::format("{}: {}", path, ec.message())));
  if (!path_within(root, target)) {
    co_return tl::unexpected(CmdError::from_literal("shell.path-not-allowed",
                                                    "refused to reveal a path outside the download folder"));
  }
  Status shown;
  // A folder is opened itself; a file is shown within its parent. If the type cannot be read the
  // test is false, and resolving the path again below reports the failure.
  if (fs::is_directory(target, ec)) {
    shown = co_await opener.open_uri(platform::file_uri(target));
  } else {
    const fs::path again = fs::canonical(target, ec);
    if (ec) {
      shown = tl::unexpected(Error::msg(ec.message()).context(target.string()));
    } else {
      shown = co_await opener.reveal_uri(platform::file_uri(again), platform::file_uri(again.parent_path()));
    }
  }
  if (!shown) co_return tl::unexpected(CmdError::make("shell.open-failed", shown.error().chain()));
  co_return json(nullptr);
}

}  // namespace vlx::realtime
