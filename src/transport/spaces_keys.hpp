// Downloading a selection of files and folders of the storage space into a local folder: the selection is checked
// against the user's space, what each key stands for is listed, what is already complete in the folder is left out
// and the rest goes to one ordinary download run.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "error.hpp"
#include "runtime.hpp"
#include "state/download_store.hpp"
#include "storage/listing.hpp"
#include "storage/sts.hpp"
#include "transport/download_cmd.hpp"
#include "transport/download_select.hpp"

namespace vlx::transport {

// The base folder with exactly one trailing "/", when it is the user's space or a folder inside it.
[[nodiscard]] CmdResult<std::string> resolve_spaces_base(std::string_view space_prefix, std::string_view base);

// A command error carried in the chain as it is; a transport failure as "net.unreachable"; anything else
// "downloads.manifest-failed" with the whole chain.
[[nodiscard]] CmdError manifest_error_to_cmd(const api::ApiError& error);

// The local paths of the items whose key is neither missing nor unlisted, in selection order.
[[nodiscard]] std::vector<std::string> collect_key_plan(const std::vector<KeySelectionEntry>& items,
                                                        const std::vector<std::string>& missing,
                                                        const std::vector<std::string>& unlisted);

// The single key's last name, or the base folder's.
[[nodiscard]] std::string keys_download_label(std::string_view base, const std::vector<std::string>& keys);

// Of a plan's entries, those still to fetch and how many are already here: a done row counts for an entry when it
// names the key at the local path this selection gives it (`path_of`), its ETag agrees where both have one, and a
// regular file of the listed size is there. Reads the disk: call it off the runtime's threads.
[[nodiscard]] std::pair<std::vector<DownloadPlanEntry>, std::uint32_t> split_already_here(
    const std::vector<DownloadPlanEntry>& entries, const std::vector<state::DownloadFileRow>& rows,
    const std::map<std::string, std::string>& path_of);

// Everything listed under each selected key, in selection order, up to `listing_cap` objects; past the cap the
// listing is cut, `truncated` set and the keys not listed to their end kept in `unlisted`.
struct SelectionListing {
  std::vector<storage::ListedObject> objects;
  std::vector<std::string> unlisted;
  bool truncated = false;
};
[[nodiscard]] Task<CmdResult<SelectionListing>> list_key_selection(std::shared_ptr<http::Client> http,
                                                                   storage::StsSession session,
                                                                   std::vector<std::string> selected,
                                                                   storage::StorageEndpoint endpoint,
                                                                   std::size_t listing_cap);

struct DownloadPlanSummary {
  std::optional<std::string> job_id;
  std::uint32_t total_files = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t already_here = 0;
  std::vector<std::string> paths;
  std::vector<std::string> missing;
  bool truncated = false;

  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

[[nodiscard]] Task<CmdResult<DownloadPlanSummary>> spaces_download_keys(std::shared_ptr<AppContext> ctx,
                                                                       std::string base,
                                                                       std::vector<std::string> keys,
                                                                       std::optional<std::string> dest_folder,
                                                                       ProgressSink sink,
                                                                       std::size_t listing_cap = 200'000);

}  // namespace vlx::transport
