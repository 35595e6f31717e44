// Idempotent submission runs of the bridge: a plug-in that posts a scene again while its first submission is
// still running waits for that run and gets the same answer, instead of starting a second submission.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dcc/once_cell.hpp"
#include "runtime.hpp"

namespace vlx::local_http {

// The outcome of one submission run, and the answer of POST /autopackage: {"status":…,"msg":…} in that order.
struct StatusMsg {
  std::string status;  // "ok" or "failed"
  std::string msg;     // the submission id on "ok", the reason to show the artist on "failed"

  friend bool operator==(const StatusMsg&, const StatusMsg&) = default;
};

[[nodiscard]] StatusMsg failed_status(std::string msg);
// The compact JSON of the answer, "status" before "msg".
[[nodiscard]] std::string status_msg_body(const StatusMsg& answer);

// Runs in flight, keyed by account and submission.
using IdempotencyMap = dcc::IdempotencyMap<StatusMsg>;

// No key when nobody is signed in; "{owner}|{sid}" for a UUID sid (one run per account whatever plug-in posts it);
// "{owner}|{client_id}|{sid}" otherwise (a derived id also separates the posting plug-ins).
[[nodiscard]] std::optional<std::string> idempotency_key(const std::optional<std::string>& owner,
                                                         const std::optional<std::string>& client_id,
                                                         std::string_view sid);

// This caller's own run's answer, or the answer of the running one with the same key that it joined.
Task<StatusMsg> run_idempotent(IdempotencyMap& map, std::string key, std::function<Task<StatusMsg>()> run);

}  // namespace vlx::local_http
