/*
 * Turns a scene path into a list of local files with object keys, plus a list of what was not
 * found, and carries that package on to upload and queueing. A Packager walks the scene and the
 * scenes it references with a work stack, asks the enumerator for the assets of each, resolves
 * their names through cached folder listings and records the results in one Package. The submit
 * coroutine runs its steps in a fixed order, and a missing asset stops it before the first upload.
 * The functions at the end turn a missing account or a command error into the SubmitError kind
 * that steers the retry.
 */
#include "dcc/package.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>

#include "dcc/render_payload.hpp"
#include "dcc/sequence.hpp"
#include "dcc/sidecar_upload.hpp"
#include "dcc/sidecars.hpp"
#include "dcc/submission_id.hpp"

namespace vlx::dcc {
namespace {

// Valid text passes through the lossy decoder unchanged; a bad byte is replaced, so the two
// strings differ.
bool is_utf8(std::string_view text) { return utf8_lossy(text) == text; }

// Bytes outside A-Z are copied as they are, so multi-byte UTF-8 characters stay intact and the
// locale plays no part: "Wood_É.PNG" becomes "wood_É.png".
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// realpath, or the path as given when it cannot be resolved.
std::string canonical_or_same(const std::string& path) {
  // With a null buffer realpath allocates the result itself, so it must be released with free once
  // it has been copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// A regular file, links followed: only those are packaged (a FIFO would block the upload's read).
bool is_regular_file(const std::string& path) {
  // stat follows links, so a link to a regular file counts as one, and a dangling link fails the
  // call and counts as not regular.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Adds a "/" only where one is needed: "/" and "a.png" give "/a.png", "tex" and "a.png" give
// "tex/a.png", and an empty folder gives the bare name.
std::string join(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (folder.back() == '/') return fmt::format("{}{}", folder, name);
  return fmt::format("{}/{}", folder, name);
}

// (parent, name) of a path the way a path library splits it: no parent when the path has no "/".
std::pair<std::optional<std::string>, std::string> split_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now. "/a.png" splits into "/" and "a.png", "a/b//" into "a" and
  // "b", "tex/" into no parent and "tex", and "/" into "/" and an empty name, which resolve
  // reports as missing.
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::nullopt, std::string(path)};
  std::string parent(path.substr(0, slash));
  if (parent.empty()) parent = "/";
  return {std::move(parent), std::string(path.substr(slash + 1))};
}

// One folder's entries, read once per packaging run however many assets are looked up in it: a scene with
// thousands of textures in one folder would otherwise list that folder thousands of times. The entry types
// the listing gives spare a stat per regular file, and the folder's canonical path a realpath per file.
struct FolderListing {
  struct Entry {
    std::string name;  // valid UTF-8
    // The type readdir reports. DT_UNKNOWN means the file system did not give one, and as_file
    // then asks stat.
    unsigned char type = DT_UNKNOWN;
  };
  std::vector<Entry> entries;            // in byte order of their names
  std::optional<std::string> canonical;  // the folder's realpath
  // Lower-cased name -> indexes in byte order; built on the first name that is not found as written.
  std::optional<std::unordered_map<std::string, std::vector<std::size_t>>> folded;

  // The binary search relies on `entries` being sorted by the same byte comparison. The pointer
  // goes into `entries` and holds as long as that vector is not changed.
  [[nodiscard]] const Entry* exact(const std::string& name) const {
    const auto it = std::lower_bound(entries.begin(), entries.end(), name,
                                     [](const Entry& e, const std::string& n) { return e.name < n; });
    return it != entries.end() && it->name == name ? &*it : nullptr;
  }
  // Not const, because the first call builds the index. Walking `entries` in order keeps each
  // index list in byte order: "Wood.png" at 0 and "wood.png" at 1 give "wood.png" -> {0, 1}.
  const std::vector<std::size_t>* case_folded(const std::string& name) {
    if (!folded) {
      folded.emplace();
      for (std::size_t i = 0; i < entries.size(); ++i) (*folded)[ascii_lower(entries[i].name)].push_back(i);
    }
    const auto it = folded->find(ascii_lower(name));
    return it == folded->end() ? nullptr : &it->second;
  }
};

// A folder that cannot be opened is cached as an empty optional, so it is not tried again in the
// same run. The map does not move its nodes, so a listing pointer stays valid while later lookups
// add folders. A file created after its folder was read is not seen.
class Listings {
 public:
  // None when the folder cannot be listed.
  FolderListing* get(const std::string& folder) {
    auto it = cache_.find(folder);
    if (it == cache_.end()) it = cache_.emplace(folder, list(folder)).first;
    return it->second ? &*it->second : nullptr;
  }

 private:
  static std::optional<FolderListing> list(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::nullopt;
    FolderListing listing;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      // A name that is not valid UTF-8 is left out, so no later lookup or sequence match can
      // return it.
      if (name == "." || name == ".." || !is_utf8(name)) continue;
      listing.entries.push_back({std::string(name), entry->d_type});
    }
    ::closedir(dir);
    // readdir gives no useful order. Both the binary search in `exact` and the stable choice
    // between case-only twins depend on this sort.
    std::sort(listing.entries.begin(), listing.entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    // When this fails `canonical` stays empty, and as_file falls back to a stat and a realpath per
    // file.
    if (char* resolved = ::realpath(folder.c_str(), nullptr)) {
      listing.canonical = resolved;
      std::free(resolved);
    }
    return listing;
  }

  std::map<std::string, std::optional<FolderListing>> cache_;
};

struct Found {
  std::string path;   // as found: the candidate folder joined with the entry's name
  std::string local;  // canonical
  // True when the name matched only after ASCII case folding; it ends up in
  // PackageEntry::case_fold.
  bool case_fold = false;
};

// The entry as a file to package: only a regular file (links followed) is one; a FIFO would block the upload.
std::optional<Found> as_file(const FolderListing& listing, const std::string& folder,
                             const FolderListing::Entry& entry, bool case_fold) {
  std::string path = join(folder, entry.name);
  // The last component is known to be no link here, so the folder's canonical path plus the name
  // is already the file's canonical path, and no system call is needed.
  if (entry.type == DT_REG && listing.canonical) {
    std::string local = join(*listing.canonical, entry.name);
    return Found{std::move(path), std::move(local), case_fold};
  }
  // Links and unknown types need the stat below, and so does a regular file whose folder has no
  // canonical path. Directories, FIFOs, sockets and devices are turned away without one.
  if (entry.type != DT_LNK && entry.type != DT_UNKNOWN && entry.type != DT_REG) return std::nullopt;
  if (!is_regular_file(path)) return std::nullopt;
  std::string local = canonical_or_same(path);
  return Found{std::move(path), std::move(local), case_fold};
}

// The file of a plain name in one folder: the exact name, else of the names equal to it without regard to
// ASCII case the smallest in byte order that is a regular file (Linux allows case-only twins; the choice must
// not depend on the order the folder lists them in).
std::optional<Found> find_in(Listings& listings, const std::string& folder, const std::string& name) {
  FolderListing* listing = listings.get(folder);
  if (listing == nullptr) return std::nullopt;
  if (const auto* exact = listing->exact(name)) {
    // An exact name that is, for example, a directory does not end the search: a twin in other
    // case may still be a regular file.
    if (auto found = as_file(*listing, folder, *exact, false)) return found;
  }
  const auto* folded = listing->case_folded(name);
  if (folded == nullptr) return std::nullopt;
  for (const std::size_t i : *folded) {
    // The exact spelling is in its own folded list and was already turned down above.
    if (listing->entries[i].name == name) continue;
    if (auto found = as_file(*listing, folder, listing->entries[i], true)) return found;
  }
  return std::nullopt;
}

// The whole entry name must match the pattern. An empty result stands both for a folder that
// cannot be listed and for one with no match, and the caller then tries its next candidate.
std::vector<Found> find_sequence_in(Listings& listings, const std::string& folder, const re2::RE2& pattern) {
  std::vector<Found> out;
  const FolderListing* listing = listings.get(folder);
  if (listing == nullptr) return out;
  for (const auto& entry : listing->entries) {
    if (!re2::RE2::FullMatch(entry.name, pattern)) continue;
    if (auto found = as_file(*listing, folder, entry, false)) out.push_back(std::move(*found));
  }
  return out;  // already in byte order
}

// classify_submit_error files this code under Final, so the choice of code here also decides that
// such a failure counts as final.
CmdError not_packaged(std::string message) {
  return CmdError::make("render.not-packaged", std::move(message));
}

// An enumeration that did not happen is no empty list: the scene would be rendered without its files.
CmdError enumeration_failure(const std::string& scene, const Error& error) {
  // An error that already carries a command error keeps its own code and message; other errors are
  // wrapped with their cause chain.
  if (const CmdError* cmd = error.cmd()) return *cmd;
  return not_packaged(fmt::format("could not list the files of {}: {}", scene, error.chain()));
}

// Good for one run: the result is moved out of `package_` at the end, and the sets and the listing
// cache belong to that one scene. The enumerator is held by reference and must outlive the run.
class Packager {
 public:
  Packager(std::string_view prefix, const SceneEnumerator& enumerator)
      : prefix_(prefix), enumerator_(enumerator) {}

  CmdResult<Package> run(const std::string& scene_path) {
    // The scene's key comes from the path as given, while its local path is canonical. For a scene
    // opened through a link, the key names the link and the entry's local path names the target.
    auto scene_key = package_object_key(prefix_, scene_path);
    if (!scene_key)
      return tl::unexpected(not_packaged("scene key: " + storage::object_key_error_text(scene_key.error())));
    package_.scene_key = *scene_key;
    std::string scene_local = canonical_or_same(scene_path);
    // Recording the scene before its assets keeps it the first entry, stops a reference back to it
    // from adding a second one, and reserves its key against a different file.
    seen_.insert(scene_local);
    keys_.emplace(*scene_key, scene_local);
    package_.entries.push_back({std::move(scene_local), std::move(*scene_key), std::nullopt, false});

    // Used as a stack, so a referenced scene is handled before scenes that were pushed earlier.
    std::vector<std::string> work = {scene_path};
    while (!work.empty()) {
      std::string scene = std::move(work.back());
      work.pop_back();
      // The canonical path makes two links to one scene count as one, and it ends cycles: when A
      // references B and B references A, the second visit to A is skipped here.
      if (!visited_.insert(canonical_or_same(scene)).second) continue;
      // A scene path without a "/" lies in the current directory.
      const std::string scene_folder = split_path(scene).first.value_or(".");
      auto folders = enumerator_.search_folders(scene);
      if (!folders) return tl::unexpected(enumeration_failure(scene, folders.error()));
      auto assets = enumerator_.enumerate(scene);
      if (!assets) return tl::unexpected(enumeration_failure(scene, assets.error()));
      for (const EnumeratedAsset& asset : *assets) resolve(asset, scene_folder, *folders, work);
    }
    return std::move(package_);
  }

 private:
  // Only the last component of the reported path is looked for, in the reported folder, then the
  // scene's folder, then the search folders; the first hit wins. "/old/tex/wood.png" in
  // "/proj/a.ma" with search folder "/lib" tries "/old/tex/wood.png", "/proj/wood.png" and
  // "/lib/wood.png".
  void resolve(const EnumeratedAsset& asset, const std::string& scene_folder,
               const std::vector<std::string>& search, std::vector<std::string>& work) {
    auto [reported_folder, name] = split_path(asset.path);
    std::vector<std::string> candidates;
    if (reported_folder && !reported_folder->empty()) candidates.push_back(*reported_folder);
    candidates.push_back(scene_folder);
    candidates.insert(candidates.end(), search.begin(), search.end());

    MissingAsset missing{asset.path, {}};
    if (!asset.is_sequence) {
      // The listings hold no empty names and none that are invalid UTF-8, so a search could not
      // succeed; the path is reported at once with itself as the one place tried.
      if (name.empty() || !is_utf8(name)) {
        package_.missing.push_back({asset.path, {asset.path}});
        return;
      }
      for (const std::string& folder : candidates) {
        missing.tried.push_back(join(folder, name));
        if (auto found = find_in(listings_, folder, name)) {
          add(asset, *found, std::nullopt, work);
          return;
        }
      }
      package_.missing.push_back(std::move(missing));
      return;
    }
    // The pattern stays empty when the name is not UTF-8 or gives no regex. The loop below still
    // runs then, so that `tried` names the candidate paths in the report.
    const auto pattern_text = is_utf8(name) ? sequence_pattern_regex(name) : std::nullopt;
    std::optional<re2::RE2> pattern;
    if (pattern_text) pattern.emplace(*pattern_text, re2::RE2::Quiet);
    for (const std::string& folder : candidates) {
      missing.tried.push_back(join(folder, name));
      if (!pattern || !pattern->ok()) continue;
      // The first folder with at least one match supplies the whole sequence; frames are not
      // merged across folders.
      const auto files = find_sequence_in(listings_, folder, *pattern);
      if (files.empty()) continue;
      // The reported pattern path goes along as the reference, so an entry can be traced back to
      // the sequence it came from.
      for (const Found& file : files) add(asset, file, asset.path, work);
      return;
    }
    package_.missing.push_back(std::move(missing));
  }

  void add(const EnumeratedAsset& asset, const Found& found, std::optional<std::string> reference,
           std::vector<std::string>& work) {
    const std::string& local = found.local;
    auto key = package_object_key(prefix_, local);
    if (!key) {
      package_.missing.push_back({fmt::format("unsafe path: {}", found.path), {found.path}});
      return;
    }
    // Two different files under one key would overwrite each other in storage (the key rule folds ":" and "\"
    // into "/"): the second is not packaged, and the submission stops on it.
    if (auto [it, inserted] = keys_.emplace(*key, local); !inserted && it->second != local) {
      package_.missing.push_back({fmt::format("unsafe path: {}", found.path), {found.path}});
      return;
    }
    // A file reached through a second asset adds no entry, and the reference and case_fold of the
    // first find stay.
    if (seen_.insert(local).second) {
      package_.entries.push_back({local, std::move(*key), std::move(reference), found.case_fold});
    }
    // Pushed even when the file already has an entry, since it may have been found first as an
    // asset of another kind. The visited check in `run` drops scenes that were already enumerated.
    if (asset.kind == AssetKind::SceneReference) work.push_back(local);
  }

  std::string prefix_;
  const SceneEnumerator& enumerator_;
  Package package_;
  Listings listings_;
  // Canonical paths of the scenes whose files were asked for.
  std::set<std::string> visited_;
  // Canonical paths that already have an entry, whatever kind of asset led to them.
  std::set<std::string> seen_;
  std::map<std::string, std::string> keys_;  // key -> canonical path
};

// Searched for anywhere in the path; together with the "velmora_" start it marks a path that is
// already a key.
constexpr std::string_view kOutputMarker = "_vlxspaces/VelmoraOutput/";

// A key that names an earlier job's output must still stay inside the account's workspace (the prefix's first
// component), with no NUL and no ".." component under either separator.
tl::expected<std::string, storage::ObjectKeyError> check_output_key(std::string_view prefix,
                                                                    std::string_view path) {
  const std::string_view root = storage::trimmed_root(prefix);
  // For a trimmed root "velmora_1/shots" the workspace is "velmora_1"; a root without a "/" is
  // used whole.
  const std::string_view workspace = root.substr(0, root.find('/'));
  std::string checked(path);
  // Only the copy is changed, so that the check sees ".." behind a backslash too. The key returned
  // keeps its original separators.
  std::replace(checked.begin(), checked.end(), '\\', '/');
  if (auto ok = storage::check_delete_key(workspace, checked); !ok) return tl::unexpected(ok.error());
  return std::string(path);
}

}  // namespace

tl::expected<std::string, storage::ObjectKeyError> package_object_key(std::string_view prefix,
                                                                      std::string_view path) {
  if (path.starts_with("velmora_") && path.find(kOutputMarker) != std::string_view::npos) {
    return check_output_key(prefix, path);
  }
  // "C:\proj\a.png" becomes "C//proj/a.png" and "/proj/a.png" becomes "proj/a.png" before scoping.
  // The folding is not reversible: "/a:b" and "/a/b" both give "a/b", which is why Packager::add
  // compares the paths behind equal keys.
  std::string rel(path);
  std::replace(rel.begin(), rel.end(), ':', '/');
  std::replace(rel.begin(), rel.end(), '\\', '/');
  const auto first = rel.find_first_not_of('/');
  rel.erase(0, first == std::string::npos ? rel.size() : first);
  return storage::scoped_key(prefix, rel);
}

CmdResult<Package> package_scene(std::string_view prefix, const std::string& scene_path,
                                 const SceneEnumerator& enumerator) {
  return Packager(prefix, enumerator).run(scene_path);
}

Task<CmdResult<Package>> package_scene_on(asio::thread_pool& blocking, std::string prefix,
                                          std::string scene_path,
                                          std::shared_ptr<const SceneEnumerator> enumerator) {
  // The closure owns its strings and a share of the enumerator, because it runs on a pool thread
  // and must not depend on this coroutine's parameters.
  auto work = [prefix = std::move(prefix), scene_path = std::move(scene_path),
               enumerator = std::move(enumerator)] { return package_scene(prefix, scene_path, *enumerator); };
  try {
    co_return co_await spawn_blocking(blocking, std::move(work));
  } catch (const std::exception& e) {
    // A standard exception from the pool work becomes an ordinary command error, so callers have
    // one kind of failure to handle.
    co_return tl::unexpected(not_packaged(fmt::format("packaging did not finish: {}", e.what())));
  }
}

CmdResult<void> check_nothing_missing(const Package& package) {
  if (package.missing.empty()) return {};
  std::vector<std::string_view> first;
  // The views point into `package`, which outlives the formatting below. With seven missing assets
  // the message starts with "7 missing asset(s)" and names five.
  for (std::size_t i = 0; i < package.missing.size() && i < 5; ++i) first.push_back(package.missing[i].text);
  return tl::unexpected(
      not_packaged(fmt::format("{} missing asset(s): {}", package.missing.size(), fmt::join(first, ", "))));
}

Task<CmdResult<std::int64_t>> package_and_submit(std::string scene_path, std::string project_prefix,
                                                 std::string user_name, std::string submission_id,
                                                 DccKind dcc,
                                                 std::shared_ptr<const SceneEnumerator> enumerator,
                                                 PackageSubmitContext ctx) {
  // Read before anything is packaged or sent, so an unreadable scene info costs no upload. The
  // value is kept until the payload is built.
  auto scene_info = read_scene_info(scene_path);
  if (!scene_info) co_return tl::unexpected(std::move(scene_info.error()));
  auto package = co_await package_scene_on(*ctx.blocking, project_prefix, scene_path, std::move(enumerator));
  if (!package) co_return tl::unexpected(std::move(package.error()));
  // Must come before the upload: past this point files are sent, and then the job is queued.
  if (auto complete = check_nothing_missing(*package); !complete)
    co_return tl::unexpected(std::move(complete.error()));
  if (auto uploaded = co_await ctx.upload(*package, project_prefix); !uploaded) {
    co_return tl::unexpected(std::move(uploaded.error()));
  }
  auto sidecars = co_await upload_sidecars(scene_path, std::move(user_name), ctx.api);
  if (!sidecars) co_return tl::unexpected(std::move(sidecars.error()));
  render::RenderPayload payload =
      co_await build_render_payload(*ctx.blocking, scene_path, project_prefix, package->scene_key,
                                    std::move(*scene_info), dcc, std::move(*sidecars));
  // Ties the queued job to the submission: by_package_job_id looks copies up by this id to learn
  // whether a submission was already enqueued.
  payload.package_job_id = std::move(submission_id);
  co_return co_await render::enqueue_render_job(std::move(ctx.queue), std::move(payload));
}

// Shares the packaging and the missing-asset check with package_and_submit, then stops without
// uploading or queueing.
Task<CmdResult<std::string>> package_only(asio::thread_pool& blocking, std::string scene_path,
                                          std::string project_prefix, DccKind dcc,
                                          std::shared_ptr<const SceneEnumerator> enumerator) {
  auto package = co_await package_scene_on(blocking, std::move(project_prefix), std::move(scene_path),
                                           std::move(enumerator));
  if (!package) co_return tl::unexpected(std::move(package.error()));
  if (auto complete = check_nothing_missing(*package); !complete)
    co_return tl::unexpected(std::move(complete.error()));
  co_return fmt::format(
      "packaged {} file(s) for {} \u2014 no submit from this path (the submit comes from the DCC plugin's "
      "sidecar "
      "fast path; no bypass-ready sidecar manifest was found next to the scene)",
      package->entries.size(), dcc_token(dcc));
}

tl::expected<std::string, SubmitError> require_account_key(const std::optional<std::string>& owner_key) {
  if (owner_key) return *owner_key;
  const CmdError signed_out = CmdError::from_literal(
      "auth.no-token", "not signed in \u2014 no auth token available; please sign in again");
  // The failure carries no error code and no queue key; its text is the signed-out error behind
  // "profile: ".
  return tl::unexpected(
      SubmitError{"profile: " + signed_out.display(), std::nullopt, std::nullopt, SubmitErrorKind::Offline});
}

Task<SubmitError> classify_submit_error(CmdError error, std::string submission_id,
                                        std::shared_ptr<state::RenderJobStore> store) {
  // A code in none of the three sets stays Transient, apart from "render.submit-failed", which is
  // decided from the queue below.
  static const std::set<std::string_view> kFinal = {"render.out-of-money",       "render.not-packaged",
                                                    "render.scene-info-invalid", "aws.forbidden-prefix",
                                                    "uploads.key-not-scoped",    "uploads.quota-exceeded"};
  static const std::set<std::string_view> kOffline = {"render.upload-auth", "render.upload-locked",
                                                      "render.upload-poisoned"};
  static const std::set<std::string_view> kOtherOwner = {"render.owner-changed", "auth.account-changed"};
  SubmitError out{fmt::format("{}: {}", error.code, error.message), error.code, std::nullopt,
                  SubmitErrorKind::Transient};
  if (kFinal.contains(error.code)) {
    out.kind = SubmitErrorKind::Final;
  } else if (kOffline.contains(error.code)) {
    out.kind = SubmitErrorKind::Offline;
  } else if (kOtherOwner.contains(error.code)) {
    out.kind = SubmitErrorKind::OtherOwner;
  } else if (error.code == "render.submit-failed" && store) {
    // A read that fails, or an in-flight row that is gone, leaves the kind at Transient.
    auto inflight = co_await store->inflight_get(submission_id);
    if (inflight && *inflight) {
      auto copies = co_await store->by_package_job_id(submission_id);
      if (copies) {
        const state::InflightOwner& owner = (*inflight)->owner;
        for (const state::RenderQueueRow& row : *copies) {  // newest first
          const bool unowned = !row.owner_user_id && row.space_prefix.empty();
          const bool owned =
              owner && row.owned_by(state::RenderQueueOwner{owner->user_id, owner->space_prefix});
          // Copies of other accounts are passed over, and the first one left decides. With another
          // account's "failed_permanent", then an own "pending", then an own "failed_permanent",
          // the loop stops at "pending" and the error stays Transient.
          if (!unowned && !owned) continue;
          if (row.state == "failed_permanent") out.kind = SubmitErrorKind::Final;
          break;
        }
      }
    }
  }
  co_return out;
}

}  // namespace vlx::dcc
