// Finishing interrupted uploads: `upload_resume_all` rebuilds the signed-in account's unfinished work from the
// resume ledger and the picked manifest, and a background task drives it one project after another, reopening the
// history rows of the interrupted runs and closing them with the resumed result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "ipc/call.hpp"
#include "runtime.hpp"
#include "state/transfers_store.hpp"
#include "transfers/tap.hpp"
#include "transport/progress_event.hpp"
#include "transport/upload_plan.hpp"

namespace vlx {
class AppContext;
}

namespace vlx::transport {

// Project prefix (with its trailing "/") -> its files, in ascending prefix order.
using ResumeGroups = std::map<std::string, std::vector<UploadSpec>>;

// Some four consecutive "/"-separated components are "autopackage", a non-empty component, `tag`, and
// `hex_len` lowercase hex digits.
[[nodiscard]] bool is_autopackage_path(std::string_view path, std::string_view tag, std::size_t hex_len);
// A file a plug-in submission pinned by its content ("_cas" + 32 hex) or its submission ("_sub" + 8 hex): its bytes
// must never change under its key, so a changed source is not resumed.
[[nodiscard]] bool is_plugin_pinned(std::string_view key);

// (own groups, other accounts' groups): own when the prefix without trailing "/" is the space prefix or lies
// below it.
[[nodiscard]] std::pair<ResumeGroups, ResumeGroups> partition_by_space(ResumeGroups groups, std::string_view space_prefix);

// Among the rows whose prefix leads the key, the one with the longest prefix; the earlier row on a tie.
[[nodiscard]] std::optional<std::size_t> longest_prefix_row(const std::vector<state::TransferRow>& rows,
                                                            std::string_view key);

// Closes a reopened history row with the resumed counts: a terminal event with failed = files total - files done.
void report_resumed(transfers::TransferTap& tap, const transfers::ResumeProgress& counts, TransferOutcome outcome);

// {"resumed": [keys]}: the keys the background resume drives, in project order; [] when there is nothing of the
// signed-in account to resume. A call while a resume runs joins it: it answers the running resume's keys, and its
// channel gets the same progress and terminal event as the channels of the callers before it. A file that a
// running upload drives is left to that run.
[[nodiscard]] Task<CmdResult<nlohmann::json>> upload_resume_all(AppContext& ctx, ipc::Channel on_progress);

}  // namespace vlx::transport
