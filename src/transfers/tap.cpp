/*
 * Turns what happens in a transfer run into messages for the recorder and prepares runs that
 * resume an earlier row. A tap starts with a pending begin; whichever of sync, apply_progress or
 * record_download_event first supplies totals posts it as Opening, and Progress, OmittedKeys and
 * Finish follow under the same tap id. The tap's mutex guards the pending begin and keeps the
 * Opening ahead of the rest, which the writer needs because it drops messages from a tap it has
 * not bound. The free functions decide which account a run belongs to and which rows can be
 * resumed.
 */
#include "transfers/tap.hpp"

#include <charconv>

#include "log.hpp"

namespace vlx::transfers {

namespace {

// Leaves the snapshot's state unset, so the writer keeps the state text the row already shows, or
// "running" when there is none.
ProgressSnapshot snapshot_of(const transport::ProgressEvent& event) {
  ProgressSnapshot s;
  s.current_file = event.current_file;
  s.bytes_done = event.bytes_completed;
  s.bytes_total = event.total_bytes;
  s.bytes_per_sec = event.bytes_per_sec;
  s.files_done = event.files_completed;
  s.files_total = event.total_files;
  return s;
}

}  // namespace

std::string_view terminal_state(transport::TransferOutcome outcome) {
  return outcome == transport::TransferOutcome::InFlight ? "failed" : transport::outcome_text(outcome);
}

// The tap id is drawn from the member recorder_, since the parameter has been moved from by then.
// This relies on recorder_ being declared before tap_id_ in the class.
TransferTap::TransferTap(TransfersRecorder recorder, TransferBegin begin, std::optional<std::string> owner_id,
                         std::optional<std::vector<std::string>> asked_keys)
    : owner_id_(std::move(owner_id)),
      asked_keys_(std::move(asked_keys)),
      recorder_(std::move(recorder)),
      tap_id_(recorder_.next_tap_id()),
      pending_begin_(std::move(begin)) {}

std::shared_ptr<TransferTap> TransferTap::make(const TransfersRecorder& recorder, TransferBegin begin,
                                               std::optional<std::string> owner_id,
                                               std::optional<std::vector<std::string>> asked_keys) {
  return std::make_shared<TransferTap>(recorder, std::move(begin), std::move(owner_id), std::move(asked_keys));
}

// The list becomes an engaged optional even when it is empty, so the Opening still says that keys
// were asked for.
std::shared_ptr<TransferTap> new_keys_download_run(const TransfersRecorder& recorder, TransferBegin begin,
                                                   std::optional<std::string> owner_id,
                                                   std::vector<std::string> asked_keys) {
  return TransferTap::make(recorder, std::move(begin), std::move(owner_id), std::move(asked_keys));
}

void TransferTap::send_opening(std::uint64_t bytes_total, std::uint32_t files_total) {
  if (!pending_begin_) return;
  Opening opening;
  opening.begin = std::move(*pending_begin_);
  // Moving the begin out leaves the optional engaged, so this reset is what makes later calls
  // return early.
  pending_begin_.reset();
  opening.progress.bytes_total = bytes_total;
  opening.progress.files_total = files_total;
  opening.owner = owner_id_;
  opening.asked_keys = asked_keys_;
  opening.tap_id = tap_id_;
  send_recorder_msg(recorder_, std::move(opening));
}

void TransferTap::sync(std::uint64_t bytes_total, std::uint32_t files_total) {
  std::lock_guard lock(mutex_);
  send_opening(bytes_total, files_total);
}

void TransferTap::apply_progress(transport::ProgressEvent event) {
  // Held to the end, so posts from concurrent calls cannot slip between the Opening, the omitted
  // keys and the Finish.
  std::lock_guard lock(mutex_);
  send_opening(event.total_bytes, event.total_files);
  if (!event.finished) {
    send_recorder_msg(recorder_, Progress{snapshot_of(event), tap_id_});
    return;
  }
  // Must go before the Finish: the writer unbinds the tap when it handles that message and would
  // then ignore the keys.
  if (!event.omitted_keys.empty()) {
    send_recorder_msg(recorder_, OmittedKeys{std::exchange(event.omitted_keys, {}), tap_id_});
  }
  Finish finish;
  finish.progress = snapshot_of(event);
  finish.state = std::string(terminal_state(event.outcome));
  finish.reason = event.failed_reason;
  finish.tap_id = tap_id_;
  finish.files_failed = event.failed;
  send_recorder_msg(recorder_, std::move(finish));
}

void TransferTap::record_download_event(const DownloadStartResult& result) {
  if (result) {
    sync(result->bytes_total, result->files_total);
    return;
  }
  const auto& code = result.error().code;
  // Only these two errors leave a row that opens and fails at once. With another code nothing is
  // posted and the begin stays pending.
  if (code != "downloads.disk-full" && code != "downloads.dest-invalid") return;
  // Taken only here because sync above locks the same non-recursive mutex itself.
  std::lock_guard lock(mutex_);
  send_opening(0, 0);
  Finish finish;
  finish.state = "failed";
  finish.reason = code;
  finish.tap_id = tap_id_;
  send_recorder_msg(recorder_, std::move(finish));
}

// Gives no value for "", "-", "--5" or "12a", while "+5" gives 5 and "-0" gives 0.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read the magnitude as unsigned so that the most negative value parses.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  // The negative range reaches one further than the positive one. "-9223372036854775808" has the
  // magnitude kMax + 1, which does not fit in int64_t before negation, so it is returned as min()
  // directly; "-9223372036854775809" is refused.
  if (magnitude > kMax + 1) return std::nullopt;
  if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

Task<std::optional<std::string>> current_owner_id(const TransfersRecorder& recorder, const api::ApiClient& api) {
  // Read once before the suspension below, so the id returned is the very one that was compared
  // with the key.
  auto owner = recorder.owner();
  if (!owner) co_return std::nullopt;
  auto key = co_await api.current_account_key();
  if (!key) co_return std::nullopt;
  if (key->starts_with("sub:")) {
    if (api::account_key_matches(*key, parse_signed_decimal(*owner))) co_return owner;
    co_return std::nullopt;
  }
  // A key that names no user cannot be compared with the id: only a confirmation for this key counts.
  if (recorder.owner_confirmed_for() == key) co_return owner;
  co_return std::nullopt;
}

Task<std::vector<state::TransferRow>> resumable_transfers(const TransfersRecorder& recorder,
                                                         std::optional<std::string> owner,
                                                         std::vector<TransferKind> kinds) {
  if (!owner || !recorder.is_recording()) co_return std::vector<state::TransferRow>{};
  auto rows = co_await recorder.store()->unfinished(std::move(*owner), std::move(kinds));
  // The caller gets the same empty list as when there is nothing to resume; only the log tells the
  // two apart.
  if (!rows) {
    VLX_WARN_F(log::fields("error", rows.error().chain()), "transfers: could not read the rows a resume finishes");
    co_return std::vector<state::TransferRow>{};
  }
  co_return std::move(*rows);
}

std::shared_ptr<TransferTap> transfer_begin_for_resume(const TransfersRecorder& recorder,
                                                       const state::TransferRow& row,
                                                       std::optional<std::string> owner, ResumeProgress progress) {
  auto kind = state::parse_transfer_kind(row.kind);
  if (!kind) return nullptr;
  TransferBegin begin;
  begin.backend_job_id = row.backend_job_id;
  // The row is named by its id, but the writer also compares kind and engine id before joining a
  // row it holds in memory, so both are carried over from the row.
  begin.link = TransferLink::reopen(row.id);
  begin.engine_id = row.engine_id.value_or("");
  begin.label = row.label;
  begin.prefix = row.prefix;
  begin.dest = row.dest;
  begin.kind = *kind;
  auto tap = TransferTap::make(recorder, std::move(begin), std::move(owner));
  tap->sync(progress.bytes_total, progress.files_total);
  // The Opening carries totals only, so the counts already done follow as an ordinary event.
  // Resuming at 3 of 10 files posts 0 of 10, then 3 of 10.
  transport::ProgressEvent start;
  start.bytes_completed = progress.bytes_done;
  start.total_bytes = progress.bytes_total;
  start.files_completed = progress.files_done;
  start.total_files = progress.files_total;
  tap->apply_progress(std::move(start));
  return tap;
}

}  // namespace vlx::transfers
