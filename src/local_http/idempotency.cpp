/*
 * Names a submission run by account and submission id, lets callers with an equal key share it,
 * and writes the answer as JSON.
 */
#include "local_http/idempotency.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "render/uuid.hpp"

namespace vlx::local_http {

StatusMsg failed_status(std::string msg) { return StatusMsg{"failed", std::move(msg)}; }

std::string status_msg_body(const StatusMsg& answer) {
  nlohmann::ordered_json body;
  body["status"] = answer.status;
  body["msg"] = answer.msg;
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string> idempotency_key(const std::optional<std::string>& owner,
                                           const std::optional<std::string>& client_id, std::string_view sid) {
  if (!owner) return std::nullopt;
  // The client id is left out here, so two plug-ins posting one UUID for the same owner meet on
  // one key.
  if (render::is_uuid(sid)) return fmt::format("{}|{}", *owner, sid);
  // An absent client id leaves its place empty, as in "a||s1".
  return fmt::format("{}|{}|{}", *owner, client_id.value_or(""), sid);
}

Task<StatusMsg> run_idempotent(IdempotencyMap& map, std::string key, std::function<Task<StatusMsg>()> run) {
  auto outcome = co_await map.run(std::move(key), run);
  co_return std::move(outcome.value);
}

}  // namespace vlx::local_http
