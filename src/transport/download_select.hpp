// Small rules the download starters share with the job-output downloads: stable transfer ids, checking and planning
// a selection of storage keys, the default download folder, the blank test of a destination and the free space of
// the volume a download lands on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform/app_dirs.hpp"
#include "runtime.hpp"
#include "state/realtime_store.hpp"
#include "storage/listing.hpp"
#include "transfers/pause_resume.hpp"
#include "transport/download/run.hpp"

namespace vlx::transport {

// "out-" and a job number (1 to 18 digits, no sign, no leading zero), or "fold-" and exactly 16 lower-case hex
// digits; anything else is none.
[[nodiscard]] std::optional<transfers::TransferId> parse_transfer_id(std::string_view text);

// A destination that is empty or only Unicode white space names no folder.
[[nodiscard]] bool is_blank(std::string_view text);

inline constexpr std::size_t kMaxSelectedKeys = 200;

struct KeySelectionEntry {
  std::string key;
  std::filesystem::path local_path;
};

// The distinct keys in request order with their local paths under `dest`; every key must lie below `prefix` and
// map to a safe path. A folder key ("…/") maps to its folder.
[[nodiscard]] CmdResult<std::vector<KeySelectionEntry>> validate_key_selection(std::string prefix,
                                                                               const std::vector<std::string>& keys,
                                                                               const std::filesystem::path& dest);

struct KeyPlan {
  std::vector<download::DownloadPlanEntry> entries;
  std::vector<std::string> missing;
};

// The listed objects that the keys select (a key ending in "/" selects everything below it), each planned once in
// listing order, and the keys that selected nothing. Folder markers (keys ending in "/") are never planned: they
// hold no file, and one would collide with the folder of the same name.
[[nodiscard]] KeyPlan plan_key_downloads(const std::vector<storage::ListedObject>& listing,
                                         const std::vector<std::string>& keys);

// The keys of `keys` that are not in `excluded`, in order.
[[nodiscard]] std::vector<std::string> remove_key_from_list(const std::vector<std::string>& keys,
                                                            const std::vector<std::string>& excluded);

// "Velmora" in the user's download folder: the XDG download folder (XDG_DOWNLOAD_DIR, else the user-dirs.dirs
// entry), else HOME/Downloads; none without a home folder.
[[nodiscard]] std::optional<std::filesystem::path> default_download_root(const platform::EnvLookup& env);

struct DownloadRoot {
  std::optional<std::string> folder;
  bool enabled = true;
  state::AutoDownloadMode mode = state::AutoDownloadMode::Ticked;
};

// The configured auto-download destination when it is not blank, else the default root, stored as the destination
// and created (a failure to create it is logged; the root is answered anyway).
[[nodiscard]] Task<Result<DownloadRoot>> default_download_folder(state::RealtimeStore& store,
                                                                 asio::thread_pool& blocking,
                                                                 const platform::EnvLookup& env);

// Free bytes for an unprivileged writer on the volume of `path` (fragment size times available blocks), none when
// the volume cannot be asked.
[[nodiscard]] std::optional<unsigned __int128> free_space_of(const std::filesystem::path& path);

// Sizes summed without wrapping: a sum past the largest 64-bit value stays there.
[[nodiscard]] std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace vlx::transport
