// Accepting a partial upload: the project is committed on the service with the keys that landed (read from the
// resume ledger) and the omissions the user accepted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/records.hpp"
#include "error.hpp"
#include "ipc/json_read.hpp"
#include "runtime.hpp"
#include "transport/cmd.hpp"

namespace vlx {
class AppContext;
}

namespace vlx::transport {

// The object keys of `entries` that `completed` holds, once each, in entry order. Every entry is turned into a key
// first, so a path that cannot be one fails the whole call ("uploads.key-not-scoped") even when nothing landed.
[[nodiscard]] CmdResult<std::vector<std::string>> partial_present_keys(std::string_view project_prefix,
                                                                       const std::vector<UploadEntry>& entries,
                                                                       const std::vector<std::string>& completed);

// The service's commit answer {"synced", "decision", "criticalMissing", "omitted"}.
[[nodiscard]] Task<CmdResult<nlohmann::json>> submit_partial(AppContext& ctx, std::optional<std::string> job_id,
                                                             std::vector<UploadEntry> entries,
                                                             std::vector<api::OmittedEntry> accepted);

}  // namespace vlx::transport

namespace vlx::ipc {
template <>
struct RecordInfo<api::OmittedEntry> {
  static constexpr std::string_view name = "OmittedEntry";
  static constexpr auto fields = std::make_tuple(field("key", &api::OmittedEntry::key),
                                                 field("reason", &api::OmittedEntry::reason),
                                                 field("tier", &api::OmittedEntry::tier));
};
}  // namespace vlx::ipc
