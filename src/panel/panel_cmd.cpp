/*
 * Exchanges JSON files with the plug-in, one set per submission id. Each task checks the id and
 * folder first, then hands its file work to the blocking pool in a closure that owns its paths and
 * text. The folder arrives as a result that may hold an error, which is reported only after the id
 * has passed. The three "_cmd" functions unpack the arguments by position, resolve the folder anew
 * on each call and shape the answer as JSON.
 */
#include "panel/panel_cmd.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "dcc/sidecars.hpp"
#include "dcc/submission_id.hpp"
#include "ipc/args.hpp"
#include "ipc/json_read.hpp"
#include "local_http/capabilities.hpp"

namespace vlx::panel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kAutopackFolder = "autopack";

// The capability members the panel shows; "farm_versions" and the rest stay with the bridge's route.
constexpr std::array<std::string_view, 7> kPanelCapabilities = {
    "render_priority_enum",
    "render_priority_display",
    "render_priority_display_gpu",
    "gpu_billing_note",
    "gpu_model",
    "gpu_model_by_dcc",
    "distributed_blocked_renderers",
};

// Shared by writes running at once on the pool's threads; together with the process id it keeps
// their temporary names apart.
std::atomic<std::uint64_t> g_tmp_counter{0};

CmdError invalid_id() { return CmdError::from_literal("panel.invalid-id", "invalid submission id"); }

std::string os_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// The request goes to a temporary name in the same folder and is renamed over the final one: the plug-in
// polls the file and must never read half a request, and no link planted under either name is followed.
CmdResult<void> write_request(const std::filesystem::path& dir, const std::string& name,
                              const std::string& text) {
  if (auto made = platform::create_private_dirs(dir); !made) {
    return tl::unexpected(CmdError::make("internal", "mkdir autopack: " + made.error().chain()));
  }
  const auto final_path = dir / name;
  // The first write for id "job1" in process 4120 uses ".job1_confirm_request.json.4120.0.tmp".
  const auto tmp = dir / fmt::format(".{}.{}.{}.tmp", name, ::getpid(), g_tmp_counter.fetch_add(1));
  // O_EXCL makes an existing name an error instead of a file to overwrite, and 0600 keeps the
  // request readable by its owner only.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return tl::unexpected(CmdError::make("internal", "write request: " + os_text(errno)));
  int failure = 0;
  std::size_t done = 0;
  while (failure == 0 && done < text.size()) {
    // A write may take fewer bytes than asked: if 4096 of 10000 go out, the next round continues
    // at offset 4096. An interrupted call is repeated without moving on.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      failure = errno;
    else
      done += static_cast<std::size_t>(n);
  }
  // The descriptor is closed after a failed write too, but an earlier error is kept because it
  // names the real cause.
  if (::close(fd) != 0 && failure == 0) failure = errno;
  // Reached only with the whole text written and closed; the rename replaces an earlier request in
  // one step.
  if (failure == 0 && ::rename(tmp.c_str(), final_path.c_str()) != 0) failure = errno;
  // The error code was saved in `failure`, so the unlink may change errno without changing the
  // message. A request already under the final name stays as it was.
  if (failure != 0) {
    ::unlink(tmp.c_str());
    return tl::unexpected(CmdError::make("internal", "write request: " + os_text(failure)));
  }
  return {};
}

// The checks every command starts with, in their order: the id rule, then the folder.
CmdResult<std::filesystem::path> checked_folder(const CmdResult<std::filesystem::path>& autopack,
                                                const std::string& id) {
  // The id becomes part of a file name, so it must pass before a path is built from it. With a bad
  // id and a failed folder, the caller gets "panel.invalid-id".
  if (!dcc::is_safe_submission_id(id)) return tl::unexpected(invalid_id());
  return autopack;
}

}  // namespace

CmdResult<std::filesystem::path> panel_autopack_dir(const platform::EnvLookup& env) {
  auto data = platform::data_dir(env);
  // data_dir creates the data folder where missing, but "autopack" below it is only made by
  // write_request; until then reads find no file and answer null.
  if (!data) return tl::unexpected(CmdError::make("internal", "app_data_dir: " + data.error().chain()));
  return *data / kAutopackFolder;
}

json read_json_or_null(const std::filesystem::path& path) {
  auto text = dcc::read_sidecar_file(path.string());
  // A failed read and an absent file both end as null, as does a file whose whole content is the
  // JSON value null, so callers can't tell these apart.
  if (!text || !*text) return nullptr;
  auto parsed = ipc::parse_strict(**text);
  return parsed ? std::move(parsed->value) : json(nullptr);
}

Task<CmdResult<ordered_json>> plugin_submit_load(asio::thread_pool& blocking,
                                                 CmdResult<std::filesystem::path> autopack,
                                                 std::string submission_id) {
  auto dir = checked_folder(autopack, submission_id);
  if (!dir) co_return tl::unexpected(std::move(dir.error()));
  auto read = [dir = *dir, id = submission_id] {
    return std::make_pair(read_json_or_null(dir / (id + "_analyze.json")),
                          read_json_or_null(dir / (id + "_scene_info.json")));
  };
  auto [analyze, scene_info] = co_await spawn_blocking(blocking, std::move(read));
  // The panel gets an empty list when the analysis is missing or is not an object. A "findings"
  // member that exists is passed on as it is, whatever its type.
  json findings = json::array();
  if (analyze.is_object()) {
    if (auto it = analyze.find("findings"); it != analyze.end()) findings = *it;
  }
  const json manifest = local_http::build_capabilities_manifest();
  json capabilities = json::object();
  for (const std::string_view key : kPanelCapabilities) {
    // A key the manifest lacks is left out of the answer, not sent as null.
    if (auto it = manifest.find(key); it != manifest.end()) capabilities[std::string(key)] = *it;
  }
  ordered_json answer = ordered_json::object();
  answer["findings"] = findings;
  answer["scene_info"] = scene_info;
  answer["capabilities"] = capabilities;
  co_return answer;
}

Task<CmdResult<void>> plugin_submit_action(asio::thread_pool& blocking,
                                           CmdResult<std::filesystem::path> autopack,
                                           std::string submission_id, std::string action, json payload) {
  auto dir = checked_folder(autopack, submission_id);
  if (!dir) co_return tl::unexpected(std::move(dir.error()));
  // Keys in byte order, so "action" comes first.
  const json request = {{"action", std::move(action)}, {"payload", std::move(payload)}};
  // Invalid UTF-8 in the action or payload becomes the replacement character; with the default
  // handler dump would throw. The -1 gives compact text without line breaks.
  std::string text = request.dump(-1, ' ', false, json::error_handler_t::replace);
  auto write = [dir = *dir, name = submission_id + "_confirm_request.json", text = std::move(text)] {
    return write_request(dir, name, text);
  };
  co_return co_await spawn_blocking(blocking, std::move(write));
}

Task<CmdResult<json>> plugin_submit_result(asio::thread_pool& blocking,
                                           CmdResult<std::filesystem::path> autopack,
                                           std::string submission_id) {
  auto dir = checked_folder(autopack, submission_id);
  if (!dir) co_return tl::unexpected(std::move(dir.error()));
  auto read = [path = *dir / (submission_id + "_confirm_result.json")] { return read_json_or_null(path); };
  // Reading leaves the file in place, so polling again returns the same result until the plug-in
  // changes it.
  co_return co_await spawn_blocking(blocking, std::move(read));
}

Task<CmdResult<json>> plugin_submit_load_cmd(ipc::Invocation inv) {
  auto pool = inv.state<BlockingPool>(1);
  auto answer =
      co_await plugin_submit_load(*pool->pool, panel_autopack_dir(platform::process_env()), inv.text(0));
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  co_return json(std::move(*answer));
}

Task<CmdResult<json>> plugin_submit_action_cmd(ipc::Invocation inv) {
  // The number is the pool's place in the argument list: id 0, action 1, payload 2, pool 3. Adding
  // an argument before it means changing this index.
  auto pool = inv.state<BlockingPool>(3);
  auto done = co_await plugin_submit_action(*pool->pool, panel_autopack_dir(platform::process_env()),
                                            inv.text(0), inv.text(1), inv.value(2));
  if (!done) co_return tl::unexpected(std::move(done.error()));
  // Success carries no value, so the front end receives JSON null.
  co_return json(nullptr);
}

Task<CmdResult<json>> plugin_submit_result_cmd(ipc::Invocation inv) {
  auto pool = inv.state<BlockingPool>(1);
  co_return co_await plugin_submit_result(*pool->pool, panel_autopack_dir(platform::process_env()),
                                          inv.text(0));
}

}  // namespace vlx::panel
