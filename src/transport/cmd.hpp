// The upload commands of the front end: starting an upload of picked files and steering the running uploads
// (list, attach, cancel, pause and resume one or all).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "ipc/call.hpp"
#include "ipc/json_read.hpp"
#include "runtime.hpp"
#include "transport/upload_plan.hpp"

namespace vlx {
class AppContext;
}

namespace vlx::transport {

// One picked item as the front end sends it.
struct UploadEntry {
  std::string path;
  // Relative to what the user picked, "\" or "/" separated; becomes the key under the project prefix.
  std::string rel;
  // The size the picker saw; none when unknown.
  std::optional<std::uint64_t> size;
  // Re-read the size from the file system instead of trusting `size`.
  std::optional<bool> restat;
};

// A picked item after normalisation.
struct PickedEntry {
  std::filesystem::path path;
  std::string rel;
  std::optional<std::uint64_t> size;

  friend bool operator==(const PickedEntry&, const PickedEntry&) = default;
};

// Planned files between two messages on the prepare channel.
inline constexpr std::uint32_t PREPARE_EVERY = 200;

// `entries` when non-empty (a restat entry takes the size the file system gives, when it gives one); else the bare
// `files`, each relative to the deepest folder all their parents share; else nothing.
[[nodiscard]] std::vector<PickedEntry> normalize_picked(const std::optional<std::vector<UploadEntry>>& entries,
                                                        const std::optional<std::vector<std::string>>& files);

// The leading folders every spec's rel shares ("" for none); the history row's label and prefix are made from it.
[[nodiscard]] std::string common_rel_folder(const std::vector<UploadSpec>& specs);
[[nodiscard]] std::optional<std::string> transfer_label(const std::vector<UploadSpec>& specs);
[[nodiscard]] std::string transfer_target_prefix(std::string_view prefix, const std::vector<UploadSpec>& specs);

// What a stat of a picked path (links followed) found: the errno of a failed stat, or whether it is a regular file
// and its size. Only a regular file is uploaded: a device, FIFO or socket would block or never end when read.
struct PickedStat {
  int error = 0;
  bool regular = false;
  std::uint64_t size = 0;
};
[[nodiscard]] PickedStat stat_picked_path(const std::filesystem::path& path);
// Every picked path's stat, in pick order; a large pick is stat'ed in slices on the blocking pool.
[[nodiscard]] Task<std::vector<PickedStat>> stat_picked(asio::thread_pool& pool, const std::vector<PickedEntry>& picked);

// The plan of a pick: one spec per distinct object key, in pick order. Items whose rels differ only in spelling
// ("a//b", "a\b", "./a/b") reach one key; only the first of them is planned, so that two sources never share one
// ledger row and one signed URL. `stats` are the items' stats from `stat_picked`, or empty to stat each item here.
// A path that cannot be stat'ed, or is not a regular file, refuses the whole plan with "uploads.stat-failed"
// (a picker's size stands for a path that is not there). `on_planned` (done, total) is told every PREPARE_EVERY
// items and after the last.
[[nodiscard]] CmdResult<std::vector<UploadSpec>> plan_picked(
    std::string_view project_prefix, std::vector<PickedEntry> picked, const std::vector<PickedStat>& stats = {},
    const std::function<void(std::uint32_t, std::uint32_t)>& on_planned = {});

// ---- commands ----

// `resend_of`: the job id of an earlier run whose failed files these entries send again; its history row, when it
// ended short of complete, becomes this run's.
[[nodiscard]] Task<CmdResult<nlohmann::json>> upload_start(AppContext& ctx,
                                                           std::optional<std::vector<UploadEntry>> entries,
                                                           std::optional<std::vector<std::string>> files,
                                                           ipc::Channel on_progress, ipc::Channel on_prepare,
                                                           std::optional<std::string> resend_of = std::nullopt);

// "transfers.unknown-id": no running transfer of this id for the signed-in account.
[[nodiscard]] CmdError unknown_transfer_id_error(std::string_view id);

[[nodiscard]] Task<CmdResult<nlohmann::json>> upload_active(AppContext& ctx);
[[nodiscard]] Task<CmdResult<nlohmann::json>> upload_attach(AppContext& ctx, std::string job_id,
                                                            ipc::Channel on_progress);
[[nodiscard]] Task<CmdResult<nlohmann::json>> upload_cancel(AppContext& ctx, std::string job_id);
[[nodiscard]] Task<CmdResult<nlohmann::json>> upload_set_paused(AppContext& ctx, std::string id, bool paused);
[[nodiscard]] CmdResult<nlohmann::json> upload_pause_all(AppContext& ctx);
[[nodiscard]] CmdResult<nlohmann::json> upload_resume_paused(AppContext& ctx);
[[nodiscard]] CmdResult<nlohmann::json> upload_paused(AppContext& ctx);

}  // namespace vlx::transport

namespace vlx::ipc {
template <>
struct RecordInfo<transport::UploadEntry> {
  static constexpr std::string_view name = "UploadEntry";
  static constexpr auto fields =
      std::make_tuple(field("path", &transport::UploadEntry::path), field("rel", &transport::UploadEntry::rel),
                      field("size", &transport::UploadEntry::size), field("restat", &transport::UploadEntry::restat));
};
}  // namespace vlx::ipc
