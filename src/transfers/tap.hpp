// A run's handle on its history row. The tap holds the row's opening record back until the run's totals are
// known, turns each progress event into a recorder message and ends the row with the run's outcome. It never
// touches the database and never slows the run: every message is a non-blocking post to the single writer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "error.hpp"
#include "runtime.hpp"
#include "transfers/recorder.hpp"
#include "transport/progress_event.hpp"

namespace vlx::transfers {

// What a download start reports for its run: the planned totals, or the error that stopped it before any file
// moved.
struct DownloadStartTotals {
  std::uint64_t bytes_total = 0;
  std::uint32_t files_total = 0;
};
using DownloadStartResult = tl::expected<DownloadStartTotals, CmdError>;

class TransferTap {
 public:
  // Draws the tap id; posts nothing yet.
  [[nodiscard]] static std::shared_ptr<TransferTap> make(const TransfersRecorder& recorder, TransferBegin begin,
                                                        std::optional<std::string> owner_id,
                                                        std::optional<std::vector<std::string>> asked_keys = {});

  // Posts the opening record with these totals, once; later calls post nothing.
  void sync(std::uint64_t bytes_total, std::uint32_t files_total);
  // One message per event; a finished event ends the row (its omitted keys first).
  void apply_progress(transport::ProgressEvent event);
  void record_download_event(const DownloadStartResult& result);

  [[nodiscard]] std::uint64_t tap_id() const { return tap_id_; }
  [[nodiscard]] const std::optional<std::string>& owner_id() const { return owner_id_; }

  TransferTap(TransfersRecorder recorder, TransferBegin begin, std::optional<std::string> owner_id,
              std::optional<std::vector<std::string>> asked_keys);

 private:
  // Under mutex_: posts Opening when the begin is still pending.
  void send_opening(std::uint64_t bytes_total, std::uint32_t files_total);

  std::optional<std::string> owner_id_;
  std::optional<std::vector<std::string>> asked_keys_;
  TransfersRecorder recorder_;
  std::uint64_t tap_id_;
  std::mutex mutex_;
  std::optional<TransferBegin> pending_begin_;
};

// A key-selection download's tap: the asked keys travel with its opening record.
[[nodiscard]] std::shared_ptr<TransferTap> new_keys_download_run(const TransfersRecorder& recorder,
                                                                 TransferBegin begin,
                                                                 std::optional<std::string> owner_id,
                                                                 std::vector<std::string> asked_keys);

// The state text a finished run's row ends in ("in-flight" means the run ended without an outcome: failed).
[[nodiscard]] std::string_view terminal_state(transport::TransferOutcome outcome);

// Optional sign, at least one digit, nothing else, no overflow.
[[nodiscard]] std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// The user id that new rows of the signed-in account carry. A session whose token carries no user id ("tok:"
// key) gets it only when the service confirmed that id for this very key in this process: such a session owns
// nothing it did not create here.
[[nodiscard]] Task<std::optional<std::string>> current_owner_id(const TransfersRecorder& recorder,
                                                                const api::ApiClient& api);

// The owner's unfinished rows among `kinds`, newest first; empty when signed out, not recording or on a
// database error (logged).
[[nodiscard]] Task<std::vector<state::TransferRow>> resumable_transfers(const TransfersRecorder& recorder,
                                                                      std::optional<std::string> owner,
                                                                      std::vector<TransferKind> kinds);

// The counts a resumed run starts from.
struct ResumeProgress {
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint32_t files_done = 0;
  std::uint32_t files_total = 0;
};

// A tap that reopens `row` for a run driven again by a resume, already opened and showing the run's starting
// point; none for a row of an unknown kind.
[[nodiscard]] std::shared_ptr<TransferTap> transfer_begin_for_resume(const TransfersRecorder& recorder,
                                                                     const state::TransferRow& row,
                                                                     std::optional<std::string> owner,
                                                                     ResumeProgress progress);

}  // namespace vlx::transfers
