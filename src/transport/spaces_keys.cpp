/*
 * Turns a request for some keys into a started download, with one coroutine driving the helpers in
 * a fixed order. Refusals that need no request come first, then the session, whose prefix decides
 * which base is acceptable, then the listing and the plan made from it. Keys whose listing was cut
 * short are kept apart from those found absent, and the comparison with the disk runs on the
 * blocking pool. The files left after it go to the download run, so a result without an error may
 * still carry no job.
 */
#include "transport/spaces_keys.hpp"

#include <set>
#include <sys/stat.h>

#include <fmt/format.h>

#include "api/errors.hpp"
#include "context/app_context.hpp"
#include "state/clock.hpp"
#include "storage/object_key.hpp"
#include "storage/sts.hpp"
#include "transfers/tap.hpp"

namespace vlx::transport {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Listing failures come here directly; API failures arrive last through `manifest_error_to_cmd`,
// once their own transport kind has been tried. A command error wins over a transport cause, so
// its code reaches the caller unchanged.
CmdError manifest_error_of(const Error& error) {
  if (const CmdError* cmd = error.cmd()) return *cmd;
  if (const auto* transport = error.find<storage::ListingTransportCause>()) {
    return api::transport_error_to_cmd(transport->kind);
  }
  return CmdError::make("downloads.manifest-failed", error.chain());
}

// The result is a view into the caller's text and lives no longer than it. Text made of slashes
// alone comes back empty.
std::string_view trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Only the space prefix is trimmed on both sides; the base loses one trailing slash at most. With
// the space "users/42/", the base "users/42/a" gives "users/42/a/", while "/users/42/a" is
// refused.
CmdResult<std::string> resolve_spaces_base(std::string_view space_prefix, std::string_view base) {
  auto refuse = [&] {
    return tl::unexpected(
        CmdError::make("aws.forbidden-prefix", fmt::format("not a folder of your VLX Spaces: {}", base)));
  };
  const std::string_view space = trim_slashes(space_prefix);
  // With an empty space the prefix test below would hold for any base, and "/x" would pass as a
  // folder inside it.
  if (space.empty()) return refuse();
  // The pieces below are cut at "/" alone, so a backslash would otherwise go through as part of a
  // name.
  if (base.find('\0') != std::string_view::npos || base.find('\\') != std::string_view::npos) return refuse();
  std::string_view b = base;
  if (b.ends_with('/')) b.remove_suffix(1);
  if (b != space) {
    // The slash right after the space is what separates a subfolder from a sibling: for
    // "users/42", the base "users/421/a" shares the prefix but has "1" at index 8.
    if (!b.starts_with(space) || b.size() <= space.size() || b[space.size()] != '/') return refuse();
    std::string_view rest = b.substr(space.size() + 1);
    while (true) {
      const auto slash = rest.find('/');
      const std::string_view piece = rest.substr(0, slash);
      // An empty piece also catches a doubled slash: "users/42/a//" loses one slash, and the piece
      // after "a" is then empty.
      if (piece.empty() || piece == "." || piece == "..") return refuse();
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  return std::string(b) + "/";
}

CmdError manifest_error_to_cmd(const api::ApiError& error) {
  if (const CmdError* cmd = error.cmd()) return *cmd;
  if (auto kind = error.transport()) return api::transport_error_to_cmd(*kind);
  return manifest_error_of(error.error());
}

std::vector<std::string> collect_key_plan(const std::vector<KeySelectionEntry>& items,
                                          const std::vector<std::string>& missing,
                                          const std::vector<std::string>& unlisted) {
  std::set<std::string, std::less<>> drop(missing.begin(), missing.end());
  drop.insert(unlisted.begin(), unlisted.end());
  std::vector<std::string> out;
  for (const auto& item : items) {
    // Keys are compared whole, so a folder item is dropped only when its own key is in one of the
    // lists. The path is made valid UTF-8 because it ends up in JSON, whose serializer throws on
    // invalid bytes.
    if (!drop.contains(item.key)) out.push_back(storage::utf8_lossy(item.local_path.string()));
  }
  return out;
}

// Trailing slashes go first, so a folder key still yields a name: the single key "users/42/shots/"
// gives "shots". Two keys under the base "users/42/a/" give "a".
std::string keys_download_label(std::string_view base, const std::vector<std::string>& keys) {
  std::string_view text = keys.size() == 1 ? std::string_view(keys.front()) : base;
  while (text.ends_with('/')) text.remove_suffix(1);
  const auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

ordered_json DownloadPlanSummary::to_json() const {
  ordered_json out = ordered_json::object();
  // The field stays present as null when no run was started, which happens when the planned files
  // are already here.
  out["jobId"] = job_id ? ordered_json(*job_id) : ordered_json(nullptr);
  out["totalFiles"] = total_files;
  out["totalBytes"] = total_bytes;
  out["alreadyHere"] = already_here;
  out["paths"] = paths;
  out["missing"] = missing;
  out["truncated"] = truncated;
  return out;
}

Task<CmdResult<SelectionListing>> list_key_selection(std::shared_ptr<http::Client> http, storage::StsSession session,
                                                     std::vector<std::string> selected,
                                                     storage::StorageEndpoint endpoint, std::size_t listing_cap) {
  SelectionListing out;
  for (std::size_t i = 0; i < selected.size() && !out.truncated; ++i) {
    std::optional<std::string> token;
    do {
      // Each page passes the token of the one before and a fresh clock reading, as a long listing
      // may take a while.
      auto page = co_await storage::list_objects_recursive(http, session, selected[i], token, state::now_unix_secs(),
                                                           endpoint);
      if (!page) co_return tl::unexpected(manifest_error_of(page.error()));
      for (auto& object : page->objects) out.objects.push_back(std::move(object));
      token = std::move(page->next_token);
      // Reaching the cap exactly is not a cut; one object more is. With a cap of 3 and keys a, b,
      // c, two objects under a and two under b make 4: three are kept, and `unlisted` becomes b
      // and c.
      if (out.objects.size() > listing_cap) {
        out.objects.resize(listing_cap);
        out.truncated = true;
        // The key being listed is included, since objects of it may have been cut off. The `break`
        // leaves the page loop only; the `truncated` flag ends the outer one.
        out.unlisted.assign(selected.begin() + static_cast<std::ptrdiff_t>(i), selected.end());
        break;
      }
    } while (token);
  }
  co_return out;
}

std::pair<std::vector<DownloadPlanEntry>, std::uint32_t> split_already_here(
    const std::vector<DownloadPlanEntry>& entries, const std::vector<state::DownloadFileRow>& rows,
    const std::map<std::string, std::string>& path_of) {
  std::vector<DownloadPlanEntry> keep;
  std::uint32_t here = 0;
  for (const auto& entry : entries) {
    bool present = false;
    const auto wanted = path_of.find(entry.key);
    for (const auto& row : rows) {
      // An entry without a path in `path_of` can match no row, so it is fetched again rather than
      // assumed present.
      if (row.key != entry.key || wanted == path_of.end() || row.local_path != wanted->second) continue;
      // An ETag missing on either side does not rule the row out; the size on disk then decides.
      // Each `continue` lets a later row for the same key still match.
      if (!row.expected_etag.empty() && !entry.etag.empty() && row.expected_etag != entry.etag) continue;
      struct stat info {};
      if (::stat(row.local_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      if (static_cast<std::uint64_t>(info.st_size) != entry.size) continue;
      present = true;
      break;
    }
    if (present) {
      ++here;
    } else {
      keep.push_back(entry);
    }
  }
  return {std::move(keep), here};
}

Task<CmdResult<DownloadPlanSummary>> spaces_download_keys(std::shared_ptr<AppContext> ctx, std::string base,
                                                         std::vector<std::string> keys,
                                                         std::optional<std::string> dest_folder, ProgressSink sink,
                                                         std::size_t listing_cap) {
  if (keys.empty()) co_return tl::unexpected(CmdError::from_literal("downloads.empty-selection", "no key to download"));
  // Checked before the first await, so an oversized request costs neither a session nor a listing.
  if (keys.size() > kMaxSelectedKeys) {
    co_return tl::unexpected(CmdError::make(
        "downloads.too-many-keys", fmt::format("{} keys asked, at most {} per request", keys.size(), kMaxSelectedKeys)));
  }
  auto owner = co_await transfers::current_owner_id(ctx->recorder, ctx->api);
  auto account = co_await ctx->api.current_account_key();
  if (!account) {
    co_return tl::unexpected(CmdError::from_literal("auth.no-token", "not signed in — sign in to download"));
  }
  // The session, the listing and the run below all use this client, made for the account read just
  // above.
  auto api = ctx->api.for_account(*account);

  std::string dest;
  if (dest_folder) {
    dest = std::move(*dest_folder);
  } else {
    auto root = co_await default_download_folder(*ctx->realtime, ctx->api.blocking_pool(), platform::process_env());
    if (!root) co_return tl::unexpected(CmdError::from_error(std::move(root.error())));
    if (!root->folder) {
      co_return tl::unexpected(CmdError::from_literal("shell.no-download-folder", "no download folder is configured"));
    }
    dest = std::move(*root->folder);
  }
  if (is_blank(dest)) {
    co_return tl::unexpected(CmdError::from_literal("downloads.dest-invalid", "no destination folder chosen"));
  }

  auto session = co_await storage::fetch_sts_session(api);
  if (!session) co_return tl::unexpected(manifest_error_to_cmd(session.error()));
  // The base can be judged only now, because the space it must lie in comes with the session.
  auto checked_base = resolve_spaces_base(session->prefix, base);
  if (!checked_base) co_return tl::unexpected(checked_base.error());
  const std::string prefix = std::move(*checked_base);
  auto items = validate_key_selection(prefix, keys, fs::path(dest));
  if (!items) co_return tl::unexpected(items.error());
  std::vector<std::string> selected;
  for (const auto& item : *items) selected.push_back(item.key);

  // Built before the listing so that listing and run share one endpoint.
  DownloadShared shared = download_shared(*ctx, api);
  auto listed = co_await list_key_selection(api.http(), *session, selected, shared.endpoint, listing_cap);
  if (!listed) co_return tl::unexpected(std::move(listed.error()));
  std::vector<storage::ListedObject> listing = std::move(listed->objects);
  std::vector<std::string> unlisted = std::move(listed->unlisted);
  const bool truncated = listed->truncated;

  KeyPlan plan = plan_key_downloads(listing, selected);
  // The plan counts a selected key as missing when the listing shows nothing for it. A key the cap
  // kept from being listed would look the same, so those are taken out again.
  plan.missing = remove_key_from_list(plan.missing, unlisted);
  if (plan.entries.empty()) {
    co_return tl::unexpected(
        CmdError::from_literal("downloads.empty-selection", "none of these items is in VLX Spaces"));
  }
  DownloadPlanSummary summary;
  summary.paths = collect_key_plan(*items, plan.missing, unlisted);
  summary.missing = plan.missing;
  summary.truncated = truncated;

  auto done = co_await ctx->downloads->trusted_done_files_in_folder(dest);
  if (!done) co_return tl::unexpected(CmdError::from_error(std::move(done.error())));

  // A done row counts only for the very file this selection would write: the same key at the same local path.
  std::map<std::string, std::string> path_of;
  // Keys of single files carry their path already; a folder key ends in "/" and names no file, so
  // its entries get theirs in the next loop.
  for (const auto& item : *items) {
    if (!item.key.ends_with('/')) path_of.emplace(item.key, item.local_path.string());
  }
  for (const auto& entry : plan.entries) {
    if (path_of.contains(entry.key)) continue;
    for (const auto& item : *items) {
      if (item.key.ends_with('/') && entry.key.starts_with(item.key)) {
        // The path is relative to the base, not to the selected folder: with base "users/42/", the
        // entry "users/42/shots/a.exr" lands at "shots/a.exr" under the destination. The first
        // selected folder that holds the entry settles it, and an entry refused a local path stays
        // out of the map.
        auto local = download::safe_local_path(fs::path(dest), std::string_view(entry.key).substr(prefix.size()));
        if (local) path_of.emplace(entry.key, local->string());
        break;
      }
    }
  }
  // Captures by value, so the worker thread touches nothing in this coroutine's frame.
  // `plan.entries` is copied, `done` is moved.
  auto compare = [entries = plan.entries, rows = std::move(*done), path_of] {
    return split_already_here(entries, rows, path_of);
  };
  std::pair<std::vector<DownloadPlanEntry>, std::uint32_t> compared;
  try {
    compared = co_await spawn_blocking(ctx->api.blocking_pool(), std::move(compare));
  } catch (const std::exception& e) {
    co_return tl::unexpected(CmdError::make("internal", e.what()));
  }
  summary.already_here = compared.second;
  // Nothing left to fetch is a success: the totals stay 0 and `job_id` unset.
  if (compared.first.empty()) co_return summary;

  const std::string job_id = ctx->next_job_id();
  // The account is noted under the job id before the run is prepared, so the id has its owner by
  // then.
  ctx->engine_owners->insert(job_id, *account);
  std::shared_ptr<transfers::TransferTap> tap;
  ProgressSink run_sink = sink;
  if (ctx->recorder.enabled()) {
    transfers::TransferBegin begin;
    begin.engine_id = job_id;
    begin.label = keys_download_label(prefix, selected);
    begin.prefix = prefix;
    begin.dest = dest;
    begin.kind = state::TransferKind::folder;
    tap = transfers::new_keys_download_run(ctx->recorder, std::move(begin), owner, selected);
    // The callback holds its own reference to the tap, which therefore lives as long as the sink
    // does, even after this coroutine has returned.
    run_sink = progress_tee(sink, [tap](ProgressEvent event) { tap->apply_progress(std::move(event)); });
  }
  DownloadStartRequest request{job_id, prefix, fs::path(dest), standard_download_config(false), shared, run_sink, {},
                               false};
  auto started = co_await prepare_download_run(std::move(request), std::move(compared.first));
  // Recorded before the error return below, so a run that failed to start is written down as well.
  if (tap) {
    tap->record_download_event(started ? transfers::DownloadStartResult(
                                             transfers::DownloadStartTotals{started->total_bytes, started->total_files})
                                       : transfers::DownloadStartResult(tl::unexpected(started.error())));
  }
  if (!started) co_return tl::unexpected(started.error());
  summary.job_id = started->job_id;
  // These totals come from the run, which was given only the remaining entries; files already here
  // are counted in `already_here` alone.
  summary.total_files = started->total_files;
  summary.total_bytes = started->total_bytes;
  co_return summary;
}

}  // namespace vlx::transport
