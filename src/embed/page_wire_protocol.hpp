// The wire between the page's command library (frontend/src/ipc/) and the two shells. Every name the shells
// and the page must agree on is here; frontend/src/ipc/wire.ts holds the same values and a test compares the
// two.
//
// WebKitGTK shell
//   call:    window.webkit.messageHandlers[kMessageHandler].postMessage({cmd: "<name>", args: "<JSON text>"})
//            `args` is the JSON text of the argument object (channels already written as "__CHANNEL__:<id>").
//            The shell replies (webkit_script_message_reply_return_value) with the JSON of
//            {"ok": true, "value": <result>} or {"ok": false, "error": <rejection: a string or a CmdError
//            object>}.
//   ready:   postMessage({ready: true}) once the page's globals below exist; reply anything. Events and
//   channel
//            messages must be held back until then (script evaluated earlier runs against no handler).
//   events:  evaluate_javascript(event_script(name, payload))
//   channel: evaluate_javascript(channel_script(id, channel_message(index, message)))
//            and at the end evaluate_javascript(channel_script(id, channel_end(index))).
//
// Browser shell (HTTP on 127.0.0.1)
//   page:    the shell prints page_url(origin, token); the page reads the token from the fragment, which
//   browsers
//            never send to the server nor put in a Referer.
//   call:    POST kIpcPrefix + "<name>" with the JSON arguments as body and header kTokenHeader: <token>;
//            answered 200 with the JSON result or 400 with the JSON rejection; 403 without the right token.
//   stream:  GET kEventsPath with header kTokenHeader (the page reads it with fetch, not EventSource, so that
//   the
//            token travels as a header), answered as text/event-stream with
//              "event: " kSseEvent,   data {"event": "<name>", "payload": <payload>}  (event_frame)
//              "event: " kSseChannel, data {"id": <id>, ...channel_message or channel_end}  (channel_frame)
//            The page sends no call until the stream's response headers arrived, so nothing a call sends on a
//            channel can precede the stream.
//
// Channel messages carry an index counted from 0 per channel; the page delivers them in index order and
// forgets the channel once every message before the end marker's index was delivered.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vlx::embed::page_wire {

inline constexpr std::string_view kMessageHandler = "vlx";
inline constexpr std::string_view kPageGlobal = "__vlxPageWire";  // window.__vlxPageWire.{event, channel}

inline constexpr std::string_view kTokenHeader = "x-vlx-shell-token";
// The browser page's own random name, sent on its stream and its calls: a reload is a new page, and what the
// old one subscribed to ends once the shell sees it is gone.
inline constexpr std::string_view kPageHeader = "x-vlx-page";
inline constexpr std::string_view kTokenFragmentKey = "token";
inline constexpr std::string_view kIpcPrefix = "/ipc/";
inline constexpr std::string_view kEventsPath = "/ipc/events";
inline constexpr std::string_view kSseEvent = "event";
inline constexpr std::string_view kSseChannel = "channel";

// Frames and payloads are ordered JSON: what the back end wrote first, the page reads first.
[[nodiscard]] inline nlohmann::ordered_json channel_message(std::uint64_t index, nlohmann::ordered_json message) {
  nlohmann::ordered_json frame = nlohmann::ordered_json::object();
  frame["index"] = index;
  frame["message"] = std::move(message);
  return frame;
}
[[nodiscard]] inline nlohmann::ordered_json channel_end(std::uint64_t index) {
  nlohmann::ordered_json frame = nlohmann::ordered_json::object();
  frame["index"] = index;
  frame["end"] = true;
  return frame;
}

// Script for evaluate_javascript: window.__vlxPageWire.event("<name>", <payload>)
[[nodiscard]] std::string event_script(std::string_view event, const nlohmann::ordered_json& payload);
// Script for evaluate_javascript: window.__vlxPageWire.channel(<id>, <frame>)
[[nodiscard]] std::string channel_script(std::uint32_t id, const nlohmann::ordered_json& frame);

// Data lines of the browser shell's stream.
[[nodiscard]] std::string event_frame(std::string_view event, const nlohmann::ordered_json& payload);
// {"id": <id>, then the frame's members}.
[[nodiscard]] std::string channel_frame(std::uint32_t id, const nlohmann::ordered_json& frame);
// A complete server-sent event: "event: <type>\ndata: <data>\n\n" (data never holds a newline: compact JSON).
[[nodiscard]] std::string sse_record(std::string_view type, std::string_view data);

// "http://127.0.0.1:<port>/#token=<token>" for origin "http://127.0.0.1:<port>".
[[nodiscard]] std::string page_url(std::string_view origin, std::string_view token);

}  // namespace vlx::embed::page_wire
