/*
 * Turns the text arguments of the plug-in commands into checked values, runs the operation and
 * shapes its answer as JSON or a CmdError. Each command parses the DCC first and the version
 * second, and stops at the first refusal before any work starts. Looking at the disk or the
 * process list goes to the blocking pool, and an exception from there comes back as an "internal"
 * error. Install, reinstall and repair hand over to functions that already answer with a CmdError,
 * while uninstall resolves the folder and checks for a running DCC itself before it calls
 * uninstall_plugin.
 */
#include "dcc/install_cmd.hpp"

#include <sys/stat.h>

#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "dcc/install/target.hpp"
#include "dcc/install/uninstall.hpp"
#include "log.hpp"
#include "storage/listing.hpp"

namespace vlx::dcc {
namespace fs = std::filesystem;

namespace {

// Counts the whole text, dots included.
constexpr std::size_t kMaxVersionBytes = 16;

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a link whose target is missing counts as not there.
  return ::stat(path.c_str(), &st) == 0;
}

// The folder to show: the plug-in's own, else the one it would go into. Blocking.
CmdResult<fs::path> folder_to_open(const platform::DccLayout& layout, DccKind kind, const std::string& version) {
  // The plug-in version is left empty because just the folder is used from the target, not the
  // pointer file texts.
  auto target = plugin_target_dir(layout, kind, version, layout.os, "");
  if (!target) return tl::unexpected(CmdError::make("dcc.target-unresolved", target.error().chain()));
  if (metadata_readable(target->dir)) return target->dir;
  // The fallback goes one level up and no further; when that folder is missing too, the error
  // names it rather than the plug-in folder.
  const fs::path parent = target->dir.has_parent_path() ? target->dir.parent_path() : target->dir;
  if (metadata_readable(parent)) return parent;
  return tl::unexpected(CmdError::make(
      "dcc.folder-missing",
      fmt::format("{} does not exist yet — install the plugin first", storage::utf8_lossy(parent.native()))));
}

}  // namespace

CmdResult<DccKind> parse_dcc_arg(std::string_view dcc) {
  if (auto kind = dcc_from_token(dcc)) return *kind;
  return tl::unexpected(CmdError::make("dcc.unknown", fmt::format("unknown dcc '{}'", dcc)));
}

// Accepts digits in pieces separated by single dots, so no letter, slash or sign gets through to
// the folder rules. In "4.4" the dot follows a filled piece and the last piece is filled, so it
// passes. "4..4" fails at the second dot, ".4" at the first, and "4." at the end because its last
// piece is empty.
CmdResult<std::string> check_version_arg(std::string_view version) {
  bool valid = !version.empty() && version.size() <= kMaxVersionBytes;
  // True while the current piece has no digit yet. It starts true so that a leading dot is
  // refused.
  bool piece_empty = true;
  for (const char c : version) {
    if (!valid) break;
    if (c == '.') {
      valid = !piece_empty;
      piece_empty = true;
    } else if (c >= '0' && c <= '9') {
      piece_empty = false;
    } else {
      valid = false;
    }
  }
  if (valid && !piece_empty) return std::string(version);
  return tl::unexpected(CmdError::make(
      "dcc.target-unresolved", fmt::format("'{}' is not a DCC version (expected e.g. 2026 or 4.4)", version)));
}

// Shows the folder through `opener`. The pool and the opener are taken by reference, so both must
// outlive the returned task; the layout is shared and kept alive by the job that uses it.
Task<CmdResult<nlohmann::json>> dcc_open_plugin_folder(std::shared_ptr<const platform::DccLayout> layout,
                                                       asio::thread_pool& blocking, platform::Opener& opener,
                                                       std::string dcc, std::string version) {
  auto kind = parse_dcc_arg(dcc);
  if (!kind) co_return tl::unexpected(std::move(kind.error()));
  auto checked = check_version_arg(version);
  if (!checked) co_return tl::unexpected(std::move(checked.error()));

  // The job owns everything it needs, since it runs on another thread.
  auto resolve = [layout = std::move(layout), kind = *kind, version = std::move(*checked)] {
    return folder_to_open(*layout, kind, version);
  };
  // An empty path stands in until the job answers, because the result is assigned inside the try
  // block and read after it.
  CmdResult<fs::path> folder = fs::path();
  try {
    folder = co_await spawn_blocking(blocking, std::move(resolve));
  } catch (const std::exception& e) {
    folder = tl::unexpected(CmdError::make("internal", fmt::format("open folder task: {}", e.what())));
  }
  if (!folder) co_return tl::unexpected(std::move(folder.error()));
  const std::string uri = platform::file_uri(*folder);
  auto opened = co_await opener.open_uri(uri);
  if (!opened) co_return tl::unexpected(CmdError::make("shell.open-failed", opened.error().chain()));
  // Success carries no data, so the answer is JSON null.
  co_return nlohmann::json(nullptr);
}

namespace {

// The flag that install_plugin returns is true when the install was put off, and it becomes one of
// two words.
nlohmann::json install_answer(bool deferred) { return deferred ? "deferred" : "installed"; }

}  // namespace

Task<CmdResult<nlohmann::json>> dcc_install_plugin(PluginOpsEnv env, std::string dcc, std::string version,
                                                   bool confirm) {
  auto kind = parse_dcc_arg(dcc);
  if (!kind) co_return tl::unexpected(std::move(kind.error()));
  auto checked = check_version_arg(version);
  if (!checked) co_return tl::unexpected(std::move(checked.error()));
  auto done = co_await install_plugin(env, *kind, std::move(*checked), confirm);
  if (!done) co_return tl::unexpected(std::move(done.error()));
  co_return install_answer(*done);
}

Task<CmdResult<nlohmann::json>> dcc_reinstall_plugin(PluginOpsEnv env, std::string dcc, std::string version) {
  auto kind = parse_dcc_arg(dcc);
  if (!kind) co_return tl::unexpected(std::move(kind.error()));
  auto checked = check_version_arg(version);
  if (!checked) co_return tl::unexpected(std::move(checked.error()));
  // Logged before the install because the next statement moves the version out of `checked`.
  VLX_INFO_F(log::fields("dcc", dcc_token(*kind), "version", *checked), "reinstall: overwrite install requested");
  // The same path as a plain install, with `confirm` fixed to false.
  auto done = co_await install_plugin(env, *kind, std::move(*checked), false);
  if (!done) co_return tl::unexpected(std::move(done.error()));
  co_return install_answer(*done);
}

Task<CmdResult<nlohmann::json>> dcc_repair_plugin(PluginOpsEnv env, std::string dcc, std::string version) {
  auto kind = parse_dcc_arg(dcc);
  if (!kind) co_return tl::unexpected(std::move(kind.error()));
  auto checked = check_version_arg(version);
  if (!checked) co_return tl::unexpected(std::move(checked.error()));
  auto found = co_await repair_plugin(env, *kind, std::move(*checked));
  if (!found) co_return tl::unexpected(std::move(found.error()));
  co_return nlohmann::json(std::move(*found));
}

Task<CmdResult<nlohmann::ordered_json>> dcc_uninstall_plugin(PluginOpsEnv env, std::string dcc, std::string version) {
  auto kind = parse_dcc_arg(dcc);
  if (!kind) co_return tl::unexpected(std::move(kind.error()));
  auto checked = check_version_arg(version);
  if (!checked) co_return tl::unexpected(std::move(checked.error()));

  // The version is copied here, not moved, as uninstall_plugin still needs it further down.
  auto resolve = [layout = env.ctx->dcc_layout, kind = *kind, version = *checked]() -> CmdResult<PluginTarget> {
    auto target = plugin_target_dir(*layout, kind, version, layout->os, "");
    if (!target) return tl::unexpected(CmdError::make("dcc.target-unresolved", target.error().chain()));
    return std::move(*target);
  };
  auto running = [processes = env.ctx->processes, kind = *kind] {
    return any_process_running(*processes, dcc_process_names(kind));
  };
  // A default target holds the place until the job has answered; it is not used if the job throws,
  // since the catch block returns.
  CmdResult<PluginTarget> target = PluginTarget{};
  bool dcc_running = false;
  try {
    target = co_await spawn_blocking(*env.blocking, std::move(resolve));
    // The process list is looked at only once the folder is known, so an unresolved target is
    // reported even while the DCC runs.
    if (target) dcc_running = co_await spawn_blocking(*env.blocking, std::move(running));
  } catch (const std::exception& e) {
    co_return tl::unexpected(CmdError::make("internal", fmt::format("uninstall task: {}", e.what())));
  }
  if (!target) co_return tl::unexpected(std::move(target.error()));
  // This has to come before uninstall_plugin, whose first step already deletes files and which
  // makes no such check itself.
  if (dcc_running) co_return tl::unexpected(running_guard_error(*kind));

  const InstallEnv pipeline{.store = env.ctx->dcc, .blocking = env.blocking, .files = env.files};
  auto report = co_await uninstall_plugin(pipeline, *kind, std::move(*checked), std::move(*target));
  // uninstall_plugin answers with a plain Error, unlike install_plugin and repair_plugin, so it is
  // converted here.
  if (!report) co_return tl::unexpected(CmdError::from_error(std::move(report.error())));
  co_return uninstall_report_json(*report);
}

}  // namespace vlx::dcc
