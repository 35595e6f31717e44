// Downloading chosen files and folders of one render job's output into the job's local folder: the selection is
// checked against the job's output prefix, what each key stands for is listed, what is already complete in the
// job folder is left out, and the rest goes to one download run whose history row has the kind "keys".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "error.hpp"
#include "realtime/output_dir.hpp"
#include "runtime.hpp"
#include "transport/progress.hpp"
#include "transport/spaces_keys.hpp"

namespace vlx::realtime {

// A key outside the prefix is only the user's fault when the service told us the job's folder: after a failed
// or unreachable lookup the prefix itself may be the wrong one, and the error says so.
[[nodiscard]] CmdError explain_outside_key(CmdError error, FolderLookup lookup);

[[nodiscard]] Task<CmdResult<transport::DownloadPlanSummary>> download_keys(std::shared_ptr<AppContext> ctx,
                                                                           std::int64_t job_id,
                                                                           std::optional<std::string> scene,
                                                                           std::vector<std::string> keys,
                                                                           transport::ProgressSink sink,
                                                                           std::size_t listing_cap = 200'000);

}  // namespace vlx::realtime
