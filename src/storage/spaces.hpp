// The storage browser's commands: one folder level listed straight from the bucket, one object or folder marker
// deleted and one folder created through the service, each confined to the user's workspace.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/api_client.hpp"
#include "error.hpp"
#include "runtime.hpp"
#include "storage/listing.hpp"

namespace vlx::storage {

// {"entries": [{key, name, size, is_folder, mtime}], "next_cursor": text or null}
[[nodiscard]] Task<CmdResult<nlohmann::ordered_json>> spaces_list(api::ApiClient api, StorageEndpoint endpoint,
                                                                  std::optional<std::string> prefix,
                                                                  std::optional<std::string> cursor);
// {"deleted": n}
[[nodiscard]] Task<CmdResult<nlohmann::ordered_json>> spaces_delete(api::ApiClient api, std::string key);
// {"key": the folder's key, ending in "/"}
[[nodiscard]] Task<CmdResult<nlohmann::ordered_json>> spaces_create_folder(api::ApiClient api, std::string rel_path);

// The service's answer to a delete.
struct DeleteObjectsResp {
  std::uint64_t deleted = 0;
};

}  // namespace vlx::storage

namespace vlx::api {
template <> struct Decoder<storage::DeleteObjectsResp> {
  static ReadResult<storage::DeleteObjectsResp> decode(const JsonIn& in);
};
}  // namespace vlx::api
