// Pausing and resuming one running transfer, named either by its engine id (the live views) or by its history row
// id (the Transfers screen), and the transfer ids that name folder and job-output downloads before they start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"
#include "runtime.hpp"
#include "state/transfers_store.hpp"
#include "transport/pause.hpp"

namespace vlx {
class AppContext;
}

namespace vlx::transfers {

// Resolves `id` to a running engine of `kind` owned by the signed-in account, flips its gate and tells the
// history. "transfers.unknown-id" when there is no such engine.
[[nodiscard]] Task<CmdResult<void>> set_transfer_paused(AppContext& ctx, std::string id, transport::EngineKind kind,
                                                        bool paused);

// True only when both the engine's owner and the signed-in account are known and are the same key.
[[nodiscard]] Task<bool> engine_owned_by_current_account(AppContext& ctx, std::string_view engine_id);

// "fold-" and 16 lowercase hex digits: FNV-1a 64 of the prefix, one zero byte, then the destination.
[[nodiscard]] std::string folder_transfer_id(std::string_view prefix, std::string_view dest);

// The two forms of a transfer id once parsed: the whole "fold-…" text, or the job id of "out-<n>".
struct FolderTransferId {
  std::string text;
};
struct OutputTransferId {
  std::int64_t job_id = 0;
};
using TransferId = std::variant<FolderTransferId, OutputTransferId>;

// Whether a transfer id given to a download start names that download; "downloads.invalid-transfer-id" if not.
[[nodiscard]] CmdResult<void> check_folder_transfer_id(const TransferId& id, state::TransferKind download_kind,
                                                       std::optional<std::int64_t> backend_job_id,
                                                       std::string_view prefix, std::string_view dest);

}  // namespace vlx::transfers
