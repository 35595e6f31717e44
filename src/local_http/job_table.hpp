// The bridge's table of respond-async submissions, which GET /jobs/{id} answers from. Every entry belongs to the
// account that posted it; another account sees only a neutral view.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vlx::local_http {

inline constexpr std::string_view kNeutralText =
    "the app could not confirm the outcome of this submission yet — check RENDER JOBS or the website before "
    "submitting it again";

struct BridgeJobStatus {
  std::string state;  // "queued", "submitted" or "failed"
  double progress = 0.0;
  std::optional<std::string> error;
  std::optional<std::string> message;

  friend bool operator==(const BridgeJobStatus&, const BridgeJobStatus&) = default;
};

// {"state","progress","error"?,"message"?} in that order, the progress always with a fraction.
[[nodiscard]] std::string job_status_json(const BridgeJobStatus& status);

[[nodiscard]] bool is_final_job_state(std::string_view state);

// Two owners are the same when both are none or both are the same text.
using Owner = std::optional<std::string>;

class BridgeJobTable {
 public:
  struct Entry {
    BridgeJobStatus status;
    Owner owner;
    std::uint64_t seq = 0;
  };

  // Writes the (sid, owner) entry, stamped with the next sequence number.
  void put(const std::string& sid, const Owner& owner, BridgeJobStatus status);
  // Writes "queued" unless (sid, owner) already has an unfinished entry, which then keeps its state.
  void put_queued_unless_running(const std::string& sid, const Owner& owner);
  // What GET /jobs/{sid} shows to `owner`: its own entry in full, else the neutral view of the newest entry of
  // another owner; none when the id has no entry.
  [[nodiscard]] std::optional<BridgeJobStatus> view(const std::string& sid, const Owner& owner) const;
  [[nodiscard]] std::optional<Entry> entry(const std::string& sid, const Owner& owner) const;

 private:
  void put_locked(const std::string& sid, const Owner& owner, BridgeJobStatus status);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<Entry>> entries_;
  std::uint64_t seq_ = 0;
};

// The neutral view of another account's entry: a finished one reads "failed" with the neutral text whatever its
// real outcome; an unfinished one shows its state and progress alone.
[[nodiscard]] BridgeJobStatus job_status_body(const BridgeJobTable::Entry& entry);

}  // namespace vlx::local_http
