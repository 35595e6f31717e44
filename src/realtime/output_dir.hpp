// Where a render job's outputs live: the storage prefix "{root}/VelmoraOutput/{segment}/" and the local folder
// "{job}_{scene}" below the download root. Every downloader of a job goes through these rules, so that all runs
// of one job land in the same local folder and read from the same storage prefix; the local name is pinned in
// auto_download_jobs once chosen and never moves afterwards.
//
// Names that come from the service, a scene or the table are untrusted: the service's folder name only enters a
// storage prefix after `output_prefix_for` accepts it, a scene only through `local_folder_name`, and any name
// joined under the root is checked to be one plain component at the join (`join_job_folder`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "error.hpp"
#include "runtime.hpp"
#include "state/realtime_store.hpp"
#include "storage/listing.hpp"
#include "storage/sts.hpp"

namespace vlx::realtime {

// How the service's folder lookup ended; callers word their own errors from it.
enum class FolderLookup : std::uint8_t { Answered, Unreachable, Failed };

struct ResolvedPrefix {
  std::string prefix;  // always ends with "/"
  FolderLookup lookup = FolderLookup::Answered;
};

// The storage output prefix of a job: the service's folder name when it is a safe folder segment, else the job
// number.
[[nodiscard]] std::string output_prefix_for(std::string_view storage_prefix, std::int64_t job_id,
                                            const std::optional<std::string>& folder_name);

// Asks the service for the job's folder name (GET /jobs/{id}/outputs) and keeps it only when storage holds
// something under it. Never fails: every failure falls back to the job number.
[[nodiscard]] Task<ResolvedPrefix> resolve_output_prefix(api::ApiClient client, storage::StsSession session,
                                                         std::int64_t job_id, storage::StorageEndpoint endpoint = {});

// "{job}_{scene stem}", sanitised; the job number alone when the scene leaves nothing. Never empty.
[[nodiscard]] std::string local_folder_name(std::int64_t job_id, const std::optional<std::string>& scene);

// The given name, the job number and "job-{job}", each once, joined under `root`.
[[nodiscard]] std::vector<std::filesystem::path> output_dir_candidates(const std::filesystem::path& root,
                                                                       std::int64_t job_id,
                                                                       std::string_view folder_name);

// Whether `dir` holds a finished output file (not "*.part") at most `depth` folder levels below it. Links below
// `dir` are never followed; `dir` itself may be a link (the user's choice). Blocking.
[[nodiscard]] bool dir_holds_output(const std::filesystem::path& dir, int depth = 4);

// The first candidate folder that holds an output file, as text. Blocking.
[[nodiscard]] std::optional<std::string> first_nonempty_dir(const std::vector<std::filesystem::path>& candidates);

// Whether `name` is one plain path component: not empty, ".", "..", and no "/" or NUL.
[[nodiscard]] bool is_plain_component(std::string_view name);

// `root` / `name`, or "downloads.dest-invalid" when the name is not one plain component.
[[nodiscard]] Result<std::filesystem::path> join_job_folder(const std::filesystem::path& root, std::string_view name);

// The job's pinned local folder name; without one, chooses it (an older folder of the job that already holds
// files wins over the computed name), stores it and answers it.
[[nodiscard]] Task<Result<std::string>> pin_job_folder(state::RealtimeStore& store, asio::thread_pool& blocking,
                                                       std::filesystem::path root, std::int64_t job_id,
                                                       std::optional<std::string> scene);

}  // namespace vlx::realtime
