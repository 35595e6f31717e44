// Calling a command the way the front end does: through the dispatcher with a JSON payload, waiting for the answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>

#include "ipc/dispatcher.hpp"
#include "ipc/json_read.hpp"

namespace vlx::ipc::test {

struct Answer {
  bool ok = false;
  nlohmann::json value;  // the answer, or the rejection
};

inline Answer invoke(Dispatcher& dispatcher, std::string name, ParsedJson payload,
                     std::chrono::seconds timeout = std::chrono::seconds(30)) {
  std::promise<Answer> promise;
  auto future = promise.get_future();
  Call call;
  call.name = std::move(name);
  call.payload = JsonPayload{std::move(payload.value), std::move(payload.duplicates)};
  call.answer = AnswerSlot([&promise](bool ok, nlohmann::json v) { promise.set_value({ok, std::move(v)}); });
  invoke_command(dispatcher, std::move(call));
  EXPECT_EQ(future.wait_for(timeout), std::future_status::ready);
  return future.get();
}

// The payload as text, parsed as strictly as the shell parses it (members given twice are kept for the readers).
inline Answer invoke(Dispatcher& dispatcher, std::string name, std::string_view payload = "{}",
                     std::chrono::seconds timeout = std::chrono::seconds(30)) {
  auto parsed = parse_strict(payload);
  EXPECT_TRUE(parsed) << payload;
  return invoke(dispatcher, std::move(name), parsed ? std::move(*parsed) : ParsedJson{}, timeout);
}

}  // namespace vlx::ipc::test
