/*
 * Keeps the state of background submissions per submission id and owner, and renders it as JSON.
 * Writers go through put or put_queued_unless_running, which take the mutex and then share
 * put_locked; readers get copies, so nothing outside the lock refers into the map.
 */
#include "local_http/job_table.hpp"

#include <nlohmann/json.hpp>

namespace vlx::local_http {

std::string job_status_json(const BridgeJobStatus& status) {
  nlohmann::ordered_json body;
  body["state"] = status.state;
  body["progress"] = status.progress;
  if (status.error) body["error"] = *status.error;
  if (status.message) body["message"] = *status.message;
  // The replace handler turns bytes that are not UTF-8 into U+FFFD; the default handler would
  // throw on them.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool is_final_job_state(std::string_view state) { return state == "failed" || state == "submitted"; }

// The caller must hold mu_. A known owner's entry is replaced in place, so each (sid, owner) pair
// has at most one.
void BridgeJobTable::put_locked(const std::string& sid, const Owner& owner, BridgeJobStatus status) {
  const std::uint64_t seq = ++seq_;
  auto& list = entries_[sid];
  for (auto& entry : list) {
    if (entry.owner == owner) {
      entry.status = std::move(status);
      entry.seq = seq;
      return;
    }
  }
  list.push_back(Entry{std::move(status), owner, seq});
}

void BridgeJobTable::put(const std::string& sid, const Owner& owner, BridgeJobStatus status) {
  std::lock_guard lock(mu_);
  put_locked(sid, owner, std::move(status));
}

void BridgeJobTable::put_queued_unless_running(const std::string& sid, const Owner& owner) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(sid); it != entries_.end()) {
    for (const auto& entry : it->second) {
      // Check and write share one lock, so no put can slip in between. An entry at "queued" stays;
      // one at "failed" starts over as "queued" at 0.0.
      if (entry.owner == owner && !is_final_job_state(entry.status.state)) return;
    }
  }
  put_locked(sid, owner, BridgeJobStatus{"queued", 0.0, std::nullopt, std::nullopt});
}

std::optional<BridgeJobTable::Entry> BridgeJobTable::entry(const std::string& sid, const Owner& owner) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(sid);
  if (it == entries_.end()) return std::nullopt;
  for (const auto& entry : it->second) {
    if (entry.owner == owner) return entry;
  }
  return std::nullopt;
}

std::optional<BridgeJobStatus> BridgeJobTable::view(const std::string& sid, const Owner& owner) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(sid);
  if (it == entries_.end() || it->second.empty()) return std::nullopt;
  const Entry* newest = nullptr;
  for (const auto& entry : it->second) {
    if (entry.owner == owner) return entry.status;
    // With owner A at seq 4 and B at seq 7, a caller C gets B's entry through job_status_body.
    if (newest == nullptr || entry.seq > newest->seq) newest = &entry;
  }
  return job_status_body(*newest);
}

BridgeJobStatus job_status_body(const BridgeJobTable::Entry& entry) {
  if (is_final_job_state(entry.status.state)) {
    return BridgeJobStatus{"failed", 0.0, std::string(kNeutralText), std::nullopt};
  }
  return BridgeJobStatus{entry.status.state, entry.status.progress, std::nullopt, std::nullopt};
}

}  // namespace vlx::local_http
