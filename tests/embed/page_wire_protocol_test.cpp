/*
 * Guards the contract between the program and its page: the names both sides use, and the exact
 * text of the messages sent. The names are compared by reading the page's TypeScript source at run
 * time. The messages are checked in both forms, as script calls on a page global and as
 * server-sent event records, which wrap the same payloads.
 */
#include "embed/page_wire_protocol.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "ipc/call.hpp"

namespace vlx::embed::page_wire {
namespace {

// The page's copy of the wire names (frontend/src/ipc/wire.ts) must match ours.
TEST(PageWireProtocol, PageUsesTheSameNames) {
  const char* root = std::getenv("VLX_SOURCE_DIR");
  // The test has to stop here, because building a std::string from a null pointer is undefined.
  ASSERT_NE(root, nullptr) << "VLX_SOURCE_DIR is set by ctest";
  std::ifstream in(std::string(root) + "/frontend/src/ipc/wire.ts");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();

  std::map<std::string, std::string> page;
  // Matches only constants in capitals and underscores with a single-quoted value and a semicolon;
  // one written differently is skipped and then shows up as a wrong count.
  const std::regex constant(R"(export const ([A-Z_]+) = '([^']*)';)");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), constant); it != std::sregex_iterator();
       ++it) {
    page[(*it)[1]] = (*it)[2];
  }
  const std::map<std::string, std::string_view> ours = {
      {"MESSAGE_HANDLER", kMessageHandler},
      {"PAGE_GLOBAL", kPageGlobal},
      {"TOKEN_HEADER", kTokenHeader},
      {"PAGE_HEADER", kPageHeader},
      {"TOKEN_FRAGMENT_KEY", kTokenFragmentKey},
      {"IPC_PREFIX", kIpcPrefix},
      {"EVENTS_PATH", kEventsPath},
      {"SSE_EVENT", kSseEvent},
      {"SSE_CHANNEL", kSseChannel},
      {"CHANNEL_PREFIX", ipc::kChannelPrefix},
  };
  // This must run before the loop, because page[name] inserts an empty entry for a missing name
  // and would change the size. It also catches names that exist only on the page's side.
  EXPECT_EQ(page.size(), ours.size());
  for (const auto& [name, value] : ours) EXPECT_EQ(page[name], value) << name;
}

TEST(PageWireProtocol, FramesAreSingleLinesOfJsonEvenForBrokenText) {
  // The byte \xff is not valid UTF-8, and nlohmann's dump throws on it by default, so the
  // serializer has to be told to tolerate it. The newline must leave as an escape, or it would
  // split the frame.
  const nlohmann::json payload = {{"name", std::string("bad \xff byte\nnext line")}};
  const std::string script = event_script("plugin-submission", payload);
  EXPECT_EQ(script.find('\n'), std::string::npos);
  EXPECT_TRUE(script.starts_with("window.__vlxPageWire.event(\"plugin-submission\",{")) << script;

  EXPECT_EQ(channel_script(7, channel_message(0, "x")),
            R"(window.__vlxPageWire.channel(7,{"index":0,"message":"x"}))");
  // The WebKitGTK page gets the members in the order they were written, as the browser page does.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
  // A plain nlohmann::json sorts its members, which would put backendJobId before kind;
  // ordered_json keeps the order of insertion.
  ordered["kind"] = "job";
  ordered["backendJobId"] = 5;
  EXPECT_EQ(event_script("e", ordered), R"(window.__vlxPageWire.event("e",{"kind":"job","backendJobId":5}))");
  EXPECT_EQ(channel_script(2, channel_message(1, ordered)),
            R"(window.__vlxPageWire.channel(2,{"index":1,"message":{"kind":"job","backendJobId":5}}))");
  // Comparing parsed values leaves member order out of the check.
  EXPECT_EQ(nlohmann::json::parse(channel_frame(7, channel_end(3))),
            (nlohmann::json{{"id", 7}, {"index", 3}, {"end", true}}));
  EXPECT_EQ(nlohmann::json::parse(event_frame("bell-changed", nullptr)),
            (nlohmann::json{{"event", "bell-changed"}, {"payload", nullptr}}));
  // The blank line at the end is what completes a server-sent event record.
  EXPECT_EQ(sse_record(kSseEvent, event_frame("e", 1)),
            "event: event\ndata: {\"event\":\"e\",\"payload\":1}\n\n");
  // The token sits in the fragment, which browsers do not send to the server.
  EXPECT_EQ(page_url("http://127.0.0.1:4000", "abc123"), "http://127.0.0.1:4000/#token=abc123");
}

}  // namespace
}  // namespace vlx::embed::page_wire
