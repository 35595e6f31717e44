/*
 * Builds the texts both shells send to the page: scripts to evaluate for one, server-sent event
 * data for the other, plus the browser shell's start address. JSON passes through `compact`, so
 * both routes escape and repair text alike.
 */
#include "embed/page_wire_protocol.hpp"

#include <fmt/format.h>

namespace vlx::embed::page_wire {

namespace {

// Texts from the back end may hold broken UTF-8 (file names); the page gets U+FFFD rather than no message.
std::string compact(const nlohmann::ordered_json& value) {
  // Indent -1 keeps the output on one line, which `sse_record` relies on for its single data line.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
  // The name is dumped as JSON too, so quotes and backslashes in it arrive escaped inside the
  // script.
  return fmt::format("window.{}.event({},{})", kPageGlobal, compact(nlohmann::ordered_json(std::string(event))),
                     compact(payload));
}

std::string channel_script(std::uint32_t id, const nlohmann::ordered_json& frame) {
  return fmt::format("window.{}.channel({},{})", kPageGlobal, id, compact(frame));
}

std::string event_frame(std::string_view event, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["event"] = std::string(event);
  data["payload"] = payload;
  return compact(data);
}

std::string channel_frame(std::uint32_t id, const nlohmann::ordered_json& frame) {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["id"] = id;
  // Members are copied beside "id", not nested: id 7 with {"index":0,"end":true} gives
  // {"id":7,"index":0,"end":true}. A frame that is no object leaves only the id.
  if (frame.is_object()) {
    for (const auto& [key, value] : frame.items()) data[key] = value;
  }
  return compact(data);
}

std::string sse_record(std::string_view type, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", type, data);
}

std::string page_url(std::string_view origin, std::string_view token) {
  return fmt::format("{}/#{}={}", origin, kTokenFragmentKey, token);
}

}  // namespace vlx::embed::page_wire
