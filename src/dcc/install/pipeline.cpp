/*
 * Unpacks a plug-in bundle into a hidden staging folder and puts it in place with two renames, old
 * folder to backup and staging to target, while a ledger row records the progress.
 * `install_plugin_bundle` holds the target's lock, creates the row and runs one `Install`. When
 * `run` returns an error, `fail_with` undoes the attempt from the backup kept in the object and
 * the staging path kept in the row. While the DCC runs, the swap is left out and a deferred marker
 * names the staged folder and its target.
 */
#include "dcc/install/pipeline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dcc/install/download.hpp"
#include "dcc/install/extract.hpp"
#include "ipc/json_read.hpp"
#include "log.hpp"
#include "platform/held_folder.hpp"
#include "platform/quarantine.hpp"
#include "state/clock.hpp"
#include "storage/listing.hpp"

namespace vlx::dcc {
namespace fs = std::filesystem;

namespace {

std::int64_t now_secs() { return static_cast<std::int64_t>(state::now_unix_secs()); }

// Hex digests may differ in letter case, so "AB12" equals "ab12". Only A to Z are folded, and a
// different length is unequal at once.
bool same_checksum(std::string_view expected, std::string_view actual) {
  if (expected.size() != actual.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(expected[i]) != lower(actual[i])) return false;
  }
  return true;
}

// The two renames of a swap; `moved_aside` is set once the old folder is at `backup`, whatever happens next.
Status swap_steps(PluginFileOps& ops, const fs::path& staging, const fs::path& dir, const fs::path& backup,
                  std::optional<fs::path>& moved_aside) {
  if (!path_exists(dir)) {
    if (auto made = ops.make_folders(dir.parent_path()); !made) {
      return tl::unexpected(std::move(made.error()).context(fmt::format("create {}", path_text(dir.parent_path()))));
    }
  } else {
    if (auto moved = ops.rename(dir, backup); !moved) {
      return tl::unexpected(
          std::move(moved.error()).context(fmt::format("backup {} -> {}", path_text(dir), path_text(backup))));
    }
    moved_aside = backup;
  }
  // The rename does not replace, so `dir` must be free by now. If it fails after the old folder
  // was moved, that folder is still whole at `backup`, and `moved_aside` tells the caller to
  // restore it.
  if (auto moved = ops.rename(staging, dir); !moved) {
    return tl::unexpected(
        std::move(moved.error()).context(fmt::format("swap {} -> {}", path_text(staging), path_text(dir))));
  }
  return {};
}

// What one attempt did that its failure path must know: the backup it made, still to be restored on failure.
struct Attempt {
  std::optional<fs::path> backup;
};

// One attempt for one ledger row: a single `run` and, if that returns an error, a `fail_with`
// after it. `run` undoes nothing on its error returns; `attempt_.backup` and the row carry what
// `fail_with` needs for that.
class Install {
 public:
  // Members are initialised in the order of their declaration, so `dir_` can read `in_`, and
  // `staging_` can read `dir_`. Reordering the declarations would break this.
  Install(InstallEnv env, BundleInstall in, std::int64_t id)
      : env_(std::move(env)), in_(std::move(in)), id_(id), dir_(in_.target.dir),
        staging_(hidden_sibling(dir_, kStagingSuffix)) {}

  Task<Result<bool>> run() {
    PluginFileOps& ops = *env_.files;
    asio::thread_pool& pool = *env_.blocking;
    const std::string token(dcc_token(in_.kind));

    std::string actual = in_.archive_sha256;
    if (actual.empty()) {
      auto hash = [archive = in_.archive] { return sha256_of_file(archive); };
      auto hashed = co_await run_blocking_step(pool, std::move(hash), "hash file");
      if (!hashed) co_return tl::unexpected(std::move(hashed.error()));
      actual = std::move(*hashed);
    }
    // Compared before anything is extracted, so a damaged download leaves the installed folder and
    // the staging folder untouched.
    if (in_.expected_sha256 && !same_checksum(*in_.expected_sha256, actual)) {
      co_return fail(fmt::format("checksum mismatch: expected {}, got {}", *in_.expected_sha256, actual));
    }
    if (auto set = co_await set_state("downloaded", std::nullopt, std::nullopt); !set) co_return tl::unexpected(set.error());

    // A staging folder an earlier attempt left is not this bundle's.
    if (path_exists(staging_)) {
      auto clear = [&ops, staging = staging_] { return ops.remove_tree(staging); };
      (void)co_await run_blocking_step(pool, std::move(clear), "remove stale staging");
    }
    auto extract = [archive = in_.archive, staging = staging_, root = in_.target.bundle_root] {
      return extract_plugin_bundle(archive, staging, root);
    };
    auto extracted = co_await run_blocking_step(pool, std::move(extract), "join extract");
    if (!extracted) co_return tl::unexpected(std::move(extracted.error()));
    // `fail_with` takes the folder to remove from the row, not from `staging_`, so the path must
    // be recorded. A failed extraction comes before this write; whatever may remain of it is
    // cleared above at the next attempt.
    if (auto set = co_await set_state("staged", path_text(staging_), std::nullopt); !set) {
      co_return tl::unexpected(set.error());
    }

    // Built once, so that a direct install gives the marker file and the ledger row the same text,
    // with the same install time.
    const PluginMarker marker{in_.plugin_version, token, in_.dcc_version, now_secs(), actual};
    const std::string marker_text = plugin_marker_json(marker);

    // A running DCC may have files of its plug-in open, so the current folder stays as it is and
    // the new one waits in staging.
    if (in_.dcc_running) {
      auto stage = [&ops, staging = staging_, dir = dir_, marker_text, pointers = in_.target.pointer_files]() -> Status {
        const fs::path file = staging / kPluginMarkerFile;
        if (auto wrote = ops.write_file(file, marker_text); !wrote) {
          return tl::unexpected(std::move(wrote.error()).context(fmt::format("write {}", path_text(file))));
        }
        if (auto wrote = write_pointer_files(ops, pointers); !wrote) return wrote;
        // The deferred marker comes last: when it is written, the staged folder has its plug-in
        // marker and the pointer files are in place.
        auto marker_path = write_deferred_marker(ops, staging, dir);
        if (!marker_path) return tl::unexpected(std::move(marker_path.error()));
        return {};
      };
      auto staged = co_await run_blocking_step(pool, std::move(stage), "write deferred install");
      if (!staged) co_return tl::unexpected(std::move(staged.error()));
      if (auto set = co_await set_state("deferred", std::nullopt, std::nullopt); !set) {
        co_return tl::unexpected(set.error());
      }
      co_return true;
    }

    const fs::path backup = backup_path_for(dir_, std::nullopt);
    const bool replacing = path_exists(dir_);
    {
      // An earlier deferred marker would point at a staging folder that this swap uses up, so it
      // goes first, as best effort. A backup name that stays taken must stop the install, because
      // the first rename would fail on it.
      auto prepare = [&ops, dir = dir_, backup, replacing]() -> Status {
        (void)ops.remove_tree(hidden_sibling(dir, kDeferredSuffix));
        return replacing ? clear_stale_backup(ops, backup) : Status{};
      };
      auto prepared = co_await run_blocking_step(pool, std::move(prepare), "prepare swap");
      if (!prepared) co_return tl::unexpected(std::move(prepared.error()));
    }
    // Written before the renames, so that a process that ends between them leaves a row naming the
    // backup. A first install has no old folder to put back and skips this state.
    if (replacing) {
      if (auto set = co_await set_state("swapping", std::nullopt, path_text(backup)); !set) {
        co_return tl::unexpected(set.error());
      }
    }
    {
      std::optional<fs::path> moved_aside;
      auto swap = [&ops, staging = staging_, dir = dir_, backup, &moved_aside] {
        return swap_steps(ops, staging, dir, backup, moved_aside);
      };
      auto swapped = co_await run_blocking_step(pool, std::move(swap), "swap");
      // Taken over before the error check, since a failed second rename is exactly the case in
      // which `fail_with` needs the backup.
      attempt_.backup = moved_aside;
      if (!swapped) co_return tl::unexpected(std::move(swapped.error()));
    }
    std::optional<std::string> backup_text;
    if (attempt_.backup) backup_text = path_text(*attempt_.backup);
    if (auto set = co_await set_state("swapped", std::nullopt, backup_text); !set) co_return tl::unexpected(set.error());

    {
      // The plug-in marker is written after the pointer files, so a failure there ends the step
      // before this attempt's marker is in the folder.
      auto finish = [&ops, dir = dir_, marker_text, target = in_.target]() -> Status {
        if (auto wrote = write_pointer_files(ops, target.pointer_files); !wrote) return wrote;
        if (target.clear_quarantine) platform::clear_quarantine(dir);
        const fs::path file = dir / kPluginMarkerFile;
        if (auto wrote = ops.write_file(file, marker_text); !wrote) {
          return tl::unexpected(std::move(wrote.error()).context(fmt::format("write {}", path_text(file))));
        }
        return {};
      };
      auto finished = co_await run_blocking_step(pool, std::move(finish), "finish install");
      if (!finished) co_return tl::unexpected(std::move(finished.error()));
    }
    if (attempt_.backup) {
      // The new folder is complete, so the old one is no longer needed. A failed removal is
      // ignored, as the backup name is cleared before the next swap.
      auto drop = [&ops, backup = *attempt_.backup] { return discard_tree(ops, backup); };
      (void)co_await run_blocking_step(pool, std::move(drop), "remove backup");
      // Reset even if the removal failed: should the ledger write below fail, `fail_with` must
      // keep the finished folder and not roll it back.
      attempt_.backup.reset();
    }
    auto installed = co_await env_.store->ledger_mark_installed(id_, marker_text, now_secs());
    if (!installed) co_return tl::unexpected(std::move(installed.error()));
    ops.ledger_written("installed");
    co_return false;
  }

  // Puts back what this attempt moved, removes what it staged, and records the error.
  Task<void> fail_with(const Error& error) {
    PluginFileOps& ops = *env_.files;
    asio::thread_pool& pool = *env_.blocking;
    // The row supplies the staging path. If it cannot be read, staging stays where it is, while
    // the rollback still runs.
    auto row = co_await env_.store->ledger_get(id_);
    if (attempt_.backup && path_exists(*attempt_.backup)) {
      auto restore = [&ops, backup = *attempt_.backup, dir = dir_] { return rollback_to_backup(ops, backup, dir); };
      auto restored = co_await run_blocking_step(pool, std::move(restore), "rollback");
      // A failed rollback is logged and the clean-up goes on. The ledger gets the error that made
      // the attempt fail, not this one.
      if (!restored) {
        VLX_WARN_F(log::fields("dir", path_text(dir_), "error", restored.error().chain()),
                   "plugin install: the previous folder could not be put back");
      }
    }
    if (row && *row && (*row)->staging_path) {
      auto clear = [&ops, staging = fs::path(*(*row)->staging_path)] { return ops.remove_tree(staging); };
      (void)co_await run_blocking_step(pool, std::move(clear), "remove staging");
    }
    auto marked = co_await env_.store->ledger_mark_failed(id_, error.chain(), now_secs());
    if (marked) ops.ledger_written("failed");
  }

 private:
  Task<Status> set_state(std::string state, std::optional<std::string> staging, std::optional<std::string> backup) {
    auto set = co_await env_.store->ledger_set_state(id_, state, std::move(staging), std::move(backup), now_secs());
    if (set) env_.files->ledger_written(state);
    co_return set;
  }

  InstallEnv env_;
  BundleInstall in_;
  std::int64_t id_;
  fs::path dir_;
  fs::path staging_;
  Attempt attempt_;
};

}  // namespace

std::string path_text(const fs::path& path) { return storage::utf8_lossy(path.native()); }

// The ordered JSON type keeps the fields in the order of insertion, and the replace handler puts a
// replacement character for invalid UTF-8, where the default handler would throw.
std::string plugin_marker_json(const PluginMarker& marker) {
  nlohmann::ordered_json j;
  j["plugin_version"] = marker.plugin_version;
  j["dcc"] = marker.dcc;
  j["dcc_version"] = marker.dcc_version;
  j["installed_at"] = marker.installed_at;
  j["checksum"] = marker.checksum;
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string deferred_marker_json(const fs::path& staging, const fs::path& target) {
  nlohmann::ordered_json j;
  j["staging"] = path_text(staging);
  j["target"] = path_text(target);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<DeferredMarker> read_deferred_marker(const fs::path& path) {
  // The limit is 65536 bytes: a file of exactly that size is still read, one byte more is refused
  // before its text is allocated.
  constexpr std::size_t kMaxMarkerBytes = 64 * 1024;
  const std::string what = fmt::format("read {}", path_text(path));
  // A link as the last component makes open fail, and O_NONBLOCK keeps a FIFO under this name from
  // blocking it. Type and size then come from the open descriptor, so they belong to the file
  // being read even if the name is given to another.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(Error::os(errno, what));
  platform::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(Error::os(errno, what));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{}: not a regular file", what));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxMarkerBytes) return fail(fmt::format("{}: too large", what));
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(Error::os(errno, what));
    // End of file before the expected size means that the file was shortened meanwhile; going on
    // would loop without end.
    if (n == 0) return fail(fmt::format("{}: shorter than its size", what));
    done += static_cast<std::size_t>(n);
  }
  const auto parse_error = [](std::string why) {
    return tl::unexpected(Error::msg(std::move(why)).context("parse deferred marker"));
  };
  // A member given twice is refused, not overwritten.
  auto parsed = ipc::parse_strict(text);
  if (!parsed) return parse_error("not JSON");
  const nlohmann::json& j = parsed->value;
  // The pair form is read by position: ["/p/.x.new", "/p/x"] gives the staging folder first, then
  // the target.
  if (j.is_array()) {
    if (j.size() != 2 || !j[0].is_string() || !j[1].is_string()) return parse_error("expected [staging, target]");
    return DeferredMarker{j[0].get<std::string>(), j[1].get<std::string>()};
  }
  if (!j.is_object()) return parse_error("expected an object");
  for (const std::string key : {"staging", "target"}) {
    if (!j.contains(key)) return parse_error(fmt::format("missing field `{}`", key));
    // Duplicates are listed as JSON pointers: "/staging" and "/target" are refused, while a
    // repeated member that is not read here, such as "/note", is let through.
    for (const std::string pointer : parsed->duplicates) {
      if (pointer == "/" + key) return parse_error(fmt::format("duplicate field `{}`", key));
    }
    if (!j[key].is_string()) return parse_error(fmt::format("`{}` is not a string", key));
  }
  return DeferredMarker{j["staging"].get<std::string>(), j["target"].get<std::string>()};
}

bool is_removable_sibling(const fs::path& candidate, const fs::path& dir, std::string_view suffix) {
  const std::string name = path_text(candidate.filename());
  if (name.empty() || !name.starts_with('.') || !name.ends_with(suffix)) return false;
  if (candidate.native() == dir.native() || candidate == dir) return false;
  // The candidate must not be `dir` or one of its ancestors, component by component.
  auto c = candidate.begin();
  auto d = dir.begin();
  for (; c != candidate.end() && d != dir.end(); ++c, ++d) {
    if (*c != *d) return true;
  }
  // If the candidate's components run out first, it is an ancestor: "/p/.a.old" for the `dir`
  // "/p/.a.old/x" gives false. "/p/.x.old" for "/p/x" already returned true in the loop, at the
  // differing last component.
  return c != candidate.end();
}

// The mutex guards just the table; the gate is waited on after it is released. Entries stay for
// the life of the process, so installs into the same folder get the same gate.
std::shared_ptr<api::AsyncGate> target_install_lock(const fs::path& dir) {
  static std::mutex mutex;
  static std::map<fs::path, std::shared_ptr<api::AsyncGate>> table;
  std::lock_guard lock(mutex);
  auto& gate = table[dir];
  if (!gate) gate = std::make_shared<api::AsyncGate>();
  return gate;
}

fs::path backup_path_for(const fs::path& dir, const std::optional<fs::path>& backup_parent) {
  const fs::path sibling = hidden_sibling(dir, kBackupSuffix);
  // For "/p/x" and the parent "/b" the backup is "/b/.x" + suffix; without a parent it is "/p/.x"
  // + suffix.
  return backup_parent ? *backup_parent / sibling.filename() : sibling;
}

Status clear_stale_backup(PluginFileOps& ops, const fs::path& backup) {
  // Tested without following links: a dangling link also takes the name and would make the coming
  // rename fail.
  if (!name_taken(backup)) return {};
  if (auto moved = discard_tree(ops, backup); !moved) {
    return tl::unexpected(std::move(moved.error()).context(fmt::format("move aside the old backup {}", path_text(backup))));
  }
  return {};
}

Result<std::optional<fs::path>> swap_in_staged(PluginFileOps& ops, const fs::path& staging, const fs::path& dir,
                                               const std::optional<fs::path>& backup_parent) {
  const fs::path backup = backup_path_for(dir, backup_parent);
  // A first install has no folder to move, so the backup parent is not created for it.
  if (backup_parent && path_exists(dir)) {
    if (auto made = ops.make_folders(*backup_parent); !made) {
      return tl::unexpected(std::move(made.error()).context(fmt::format("create {}", path_text(*backup_parent))));
    }
  }
  std::optional<fs::path> moved_aside;
  if (auto swapped = swap_steps(ops, staging, dir, backup, moved_aside); !swapped) {
    return tl::unexpected(std::move(swapped.error()));
  }
  return moved_aside;
}

Status rollback_to_backup(PluginFileOps& ops, const fs::path& backup, const fs::path& dir) {
  const std::string what = fmt::format("rollback {} -> {}", path_text(backup), path_text(dir));
  std::optional<fs::path> trash;
  // Whatever is at `dir` is moved away first, because the rename back does not replace. Renaming
  // it, and deleting it only at the end, keeps the time without a folder at `dir` short.
  if (name_taken(dir)) {
    trash = trash_path_for(dir);
    if (auto moved = ops.rename(dir, *trash); !moved) return tl::unexpected(std::move(moved.error()).context(what));
  }
  if (auto moved = ops.rename(backup, dir); !moved) return tl::unexpected(std::move(moved.error()).context(what));
  if (trash) (void)ops.remove_tree(*trash);
  return {};
}

Status write_pointer_files(PluginFileOps& ops, const std::vector<PointerFile>& pointers) {
  for (const auto& pointer : pointers) {
    const std::string what = fmt::format("write pointer {}", path_text(pointer.path));
    if (auto made = ops.make_folders(pointer.path.parent_path()); !made) {
      return tl::unexpected(std::move(made.error()).context(what));
    }
    if (auto wrote = ops.write_file(pointer.path, pointer.contents); !wrote) {
      return tl::unexpected(std::move(wrote.error()).context(what));
    }
  }
  return {};
}

Result<fs::path> write_deferred_marker(PluginFileOps& ops, const fs::path& staging, const fs::path& dir) {
  const fs::path marker = hidden_sibling(dir, kDeferredSuffix);
  const std::string what = fmt::format("write {}", path_text(marker));
  if (auto made = ops.make_folders(marker.parent_path()); !made) return tl::unexpected(std::move(made.error()).context(what));
  if (auto wrote = ops.write_file(marker, deferred_marker_json(staging, dir)); !wrote) {
    return tl::unexpected(std::move(wrote.error()).context(what));
  }
  return marker;
}

Task<Result<bool>> install_plugin_bundle(InstallEnv env, BundleInstall install) {
  // Refused before the lock, the sweep and the ledger row, so an unconfirmed version changes
  // nothing in the ledger or beside the plug-in folder.
  if (!install.supported && !install.confirmed) {
    co_return fail(CmdError::make(
        "dcc.needs-confirm", fmt::format("version {} is not on the farm support matrix — explicit confirmation required",
                                         install.dcc_version)));
  }
  const fs::path dir = install.target.dir;
  auto gate = target_install_lock(dir);
  // Held until the coroutine ends, the clean-up after a failure included, since two attempts on
  // one folder would share its staging and backup names.
  auto hold = co_await gate->lock();

  // Whatever an earlier deletion left under a trash name goes first; nothing ever reads it.
  auto sweep = [files = env.files, dir] { sweep_trash(*files, dir); };
  try {
    co_await spawn_blocking(*env.blocking, std::move(sweep));
  } catch (const std::exception&) {
  }

  const std::string token(dcc_token(install.kind));
  // A shared install is recorded under the version "*", not under the DCC version it was asked
  // for.
  const std::string ledger_version = install.target.shared_install ? "*" : install.dcc_version;
  auto id = co_await env.store->ledger_create(token, ledger_version, install.plugin_version, path_text(dir), now_secs());
  if (!id) co_return tl::unexpected(std::move(id.error()));
  env.files->ledger_written("planned");

  Install attempt(std::move(env), std::move(install), *id);
  auto done = co_await attempt.run();
  if (!done) co_await attempt.fail_with(done.error());
  co_return done;
}

Task<bool> write_plugin_marker(InstallEnv env, state::PluginInstallLedgerRow row, fs::path dir,
                               std::string label) {
  const fs::path file = dir / kPluginMarkerFile;
  // Yields the text that the ledger will store. If the folder's marker already names the row's
  // version, its bytes are kept, and with them its install time and checksum. Otherwise a new
  // marker is written, with an empty checksum because no archive is at hand here.
  auto make_text = [files = env.files, row, file, dir]() -> Result<std::string> {
    if (auto found = read_plugin_marker(dir);
        found && compare_versions(found->plugin_version, row.plugin_version) == std::strong_ordering::equal) {
      std::ifstream in(file, std::ios::binary);
      if (!in) return fail(fmt::format("read {}", path_text(file)));
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
    const PluginMarker marker{row.plugin_version, row.dcc, row.dcc_version, now_secs(), ""};
    std::string text = plugin_marker_json(marker);
    if (auto wrote = files->write_file(file, text); !wrote) {
      return tl::unexpected(std::move(wrote.error()).context(fmt::format("write {}", path_text(file))));
    }
    return text;
  };
  auto text = co_await run_blocking_step(*env.blocking, std::move(make_text), "write marker");
  if (!text) {
    const std::string reason = "plugin files are in place but the marker could not be written: " + text.error().chain();
    VLX_WARN_F(log::fields("dcc", row.dcc, "target", path_text(dir)), "{}", reason);
    (void)co_await env.store->ledger_mark_failed(row.id, reason, now_secs());
    co_return false;
  }
  auto installed = co_await env.store->ledger_mark_installed(row.id, *text, now_secs());
  // Unlike a missing marker, which marks the row failed above, a failed ledger write leaves the
  // row alone: files and marker are already in place and can be recorded later.
  if (!installed) {
    VLX_WARN_F(log::fields("dcc", row.dcc, "target", path_text(dir), "error", installed.error().chain()),
               "{} on disk but the ledger write failed; will re-record at the next scan", label);
    co_return false;
  }
  env.files->ledger_written("installed");
  VLX_INFO_F(log::fields("dcc", row.dcc, "target", path_text(dir), "version", row.plugin_version), "{}", label);
  co_return true;
}

}  // namespace vlx::dcc
