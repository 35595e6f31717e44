/*
 * Drives the browser shell over real loopback HTTP, with a small command table in place of the
 * application's. The fixture builds the shell from an in-memory asset table, a runtime and a
 * temporary data folder; serve() starts it and reads the token back from shell.json, as a browser
 * launcher would. Commands go in as POST requests under /ipc/, while events and channel messages
 * come back on one event stream, read with SseStream. Commands leave their traces in global
 * counters and a global channel map, so a test that uses these resets or clears them itself.
 */
#include "platform/browser_shell.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "embed/asset_table.hpp"
#include "embed/page_handler.hpp"
#include "i18n/ui_locale.hpp"
#include "lifecycle/lifecycle.hpp"
#include "realtime/broadcast.hpp"
#include "runtime.hpp"
#include "../state/state_test_util.hpp"
#include "loopback_client.hpp"

namespace vlx::platform {
namespace {

using nlohmann::json;
using test::SseStream;

// Counts runs of the touch command. A 403 alone would not show that the command was left unrun, so
// tests set this to 0 first and check it after the refusals. It is atomic because the test and the
// server use different threads.
std::atomic<int> g_touched{0};

// Argument numbers are positions in the command's row in test_table, not in the JSON body.
// Reordering a row's arguments means changing the numbers in its handler as well.
CmdResult<ipc::ordered_json> echo_cmd(const ipc::Invocation& inv) { return inv.value(0); }
CmdResult<ipc::ordered_json> touch_cmd(const ipc::Invocation&) {
  ++g_touched;
  return json(nullptr);
}
// Takes the invocation by value, since a coroutine's frame copies value parameters but would hold
// only a reference to a caller's object that may be gone after a suspension. The params travel to
// the page inside the rejection.
Task<CmdResult<ipc::ordered_json>> refuse_cmd(ipc::Invocation) {
  co_return tl::unexpected(CmdError::make("test.refused", "nope").with_params({{"n", 1}}));
}
// Sends `n` messages on its channel from the runtime, then answers `n`.
Task<CmdResult<ipc::ordered_json>> count_cmd(ipc::Invocation inv) {
  const auto n = inv.uint64(1);
  // Every send happens before the co_return, which is what lets the ordering test expect all
  // messages ahead of anything emitted after the reply.
  for (std::uint64_t i = 0; i < n; ++i) inv.channel(0).send({{"i", i}});
  co_return json(n);
}

// Keeps its channel, as a subscription does, and counts the pages it was told are gone.
std::mutex g_held_mu;
// Keyed by the command's name argument; holding the same name again replaces the earlier channel.
// Being global, the map would keep channels beyond the fixture that made them, so the test that
// fills it also empties it.
std::map<std::string, ipc::Channel> g_held;
std::atomic<int> g_told_gone{0};
CmdResult<ipc::ordered_json> hold_cmd(const ipc::Invocation& inv) {
  auto channel = inv.channel(1);
  // Registered before the channel is stored, so there is no moment when a held channel could close
  // uncounted.
  channel.on_close([] { ++g_told_gone; });
  std::lock_guard lock(g_held_mu);
  g_held[inv.text(0)] = channel;
  return json(nullptr);
}
// Uses at(), so asking for a name that was never held throws instead of passing as an open
// channel.
bool held_closed(const std::string& name) {
  std::lock_guard lock(g_held_mu);
  return g_held.at(name).closed();
}

// Answers as the language commands do, and sends a realtime job event on its channel as the subscription does.
CmdResult<ipc::ordered_json> locale_cmd(const ipc::Invocation&) {
  return i18n::UiLocaleState{"de-DE", "de-DE", std::nullopt}.to_json();
}
CmdResult<ipc::ordered_json> realtime_cmd(const ipc::Invocation& inv) {
  realtime::JobUpdate update;
  update.job_id = 5;
  update.seq = 9;
  update.user_id = 42;
  update.status = "rendering";
  // 12.5 has an exact binary form, so it prints as 12.5 in the byte-for-byte comparison. Fields
  // not set here, such as the frame numbers and the time, go out with their defaults.
  update.percent = 12.5;
  inv.channel(0).send(realtime::RealtimeEvent::job(update, false).to_json());
  return ipc::ordered_json(nullptr);
}

// Each row fills one of its two handler slots and leaves the other null: the first is for plain
// functions, the second for coroutines.
std::vector<ipc::CommandRow> test_table() {
  return {
      {"locale", {}, &locale_cmd, nullptr},
      {"realtime", {ipc::arg::channel("onEvent")}, &realtime_cmd, nullptr},
      {"echo", {ipc::arg::value("value")}, &echo_cmd, nullptr},
      {"touch", {}, &touch_cmd, nullptr},
      {"refuse", {}, nullptr, &refuse_cmd},
      {"count", {ipc::arg::channel("onEvent"), ipc::arg::uint64("n")}, nullptr, &count_cmd},
      {"hold", {ipc::arg::text("name"), ipc::arg::channel("onEvent")}, &hold_cmd, nullptr},
  };
}

// Shells made here use the fixture's runtime and asset table. They are locals of the test body, so
// they are destroyed before these members; a shell stored for longer would be left with a dangling
// page handler.
class BrowserShellTest : public ::testing::Test {
 protected:
  BrowserShellTest() {
    assets_.add_file("/index.html", "<!doctype html><div id=\"root\"></div>");
    assets_.add_file("/assets/app-AbCd1234.js", "console.log(1)");
    table_ = assets_.build();
  }

  // Returns a shell with its dispatcher set but not yet serving, so that no request can arrive
  // before there is a command table. With test_picks on, the shell also takes the /__test/
  // requests for file picks and drops.
  std::unique_ptr<BrowserShell> make_shell(bool test_picks = false) {
    ShellOptions options;
    options.test_picks = test_picks;
    // Captures the fixture and looks the table up at each request.
    options.pages = [this](std::string_view path) { return embed::serve_asset(table_, path); };
    options.data_dir = dir_.path();
    options.executor = runtime_.executor();
    auto shell = BrowserShell::create(std::move(options));
    EXPECT_TRUE(shell) << shell.error().chain();
    (*shell)->set_dispatcher(std::make_shared<ipc::Dispatcher>(test_table(), runtime_.executor(),
                                                               std::make_shared<ipc::StateRegistry>()));
    return std::move(*shell);
  }

  // A served shell and the token it wrote, as a browser would be given them.
  struct Served {
    std::unique_ptr<BrowserShell> shell;
    std::string token;
    std::uint16_t port;
  };
  Served serve(bool test_picks = false) {
    auto shell = make_shell(test_picks);
    EXPECT_TRUE(shell->serve());
    auto info = json::parse(std::ifstream(shell->info_file()));
    // Read before the return statement because braces evaluate from left to right: once the first
    // member has taken the shell, shell->port() would go through a null pointer.
    const auto port = shell->port();
    return {std::move(shell), info.at("token").get<std::string>(), port};
  }

  // Posts a command with the right token, added after the caller's own headers. Tests of a missing
  // or wrong token use test::send directly.
  test::Reply call(const Served& s, std::string name, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("x-vlx-shell-token", s.token);
    return test::send(s.port, {boost::beast::http::verb::post, "/ipc/" + name, std::move(body), std::move(headers)});
  }

  state::TempDir dir_;
  Runtime runtime_{2, 1};
  embed::AssetTableBuilder assets_;
  embed::AssetTable table_;
};

TEST_F(BrowserShellTest, CommandsAnswerWithResultOrRejection) {
  auto s = serve();
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    int status;
    json answer;  // null: only the kind of answer is checked (a string)
  };
  // An empty body counts as a call without arguments, so echo complains about the missing key and
  // not about bad JSON. A repeated key is refused; the last value does not win. The parser's own
  // wording is left unpinned by giving json() as the answer.
  const std::vector<Case> cases = {
      {"echo", R"({"value":{"a":[1,"x"]}})", "", 200, json{{"a", {1, "x"}}}},
      {"refuse", "{}", "", 400, json{{"code", "test.refused"}, {"message", "nope"}, {"params", {{"n", 1}}}}},
      {"nope", "{}", "", 400, json("Command nope not found")},
      {"echo", "", "", 400, json("invalid args `value` for command `echo`: command echo missing required key value")},
      {"echo", R"({"value":1,"value":2})", "", 400, json()},
      {"echo", R"({"value":)", "", 400, json()},
      {"echo", "[1]", "application/octet-stream", 400, json()},
      {"app.version", "{}", "", 200, json("0.1.50")},
      {"window.minimize", "{}", "", 200, json(nullptr)},
      {"window.set_title", R"({"title":"x"})", "", 400, json("Command window.set_title not allowed by ACL")},
      {"notification.notify", "{}", "", 400, json("Command notification.notify not allowed by ACL")},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    auto reply = call(s, c.name, c.body, headers);
    SCOPED_TRACE(c.name + " " + c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.content_type, "application/json");
    // A null answer is ambiguous, so the status decides. With 400 it means "some string", while
    // window.minimize with 200 really has to answer null.
    if (c.answer.is_null() && c.status == 400) EXPECT_TRUE(reply.json().is_string()) << reply.body;
    else EXPECT_EQ(reply.json(), c.answer) << reply.body;
  }
}

TEST_F(BrowserShellTest, FileDialogsAnswerQueuedPicksOnlyInTheTestBuild) {
  auto release = serve();
  auto none = call(release, "dialog.open", R"({"directory":true})");
  EXPECT_EQ(none.status, 400);
  // In a normal build the dialog command reports that it is not available, and the path for
  // queueing picks answers 405 even with the right token.
  EXPECT_EQ(json::parse(none.body), json("Shell operation dialog.open is not available"));
  EXPECT_EQ(test::send(release.port, {boost::beast::http::verb::post, "/__test/pick", R"({"paths":null})",
                                      {{"x-vlx-shell-token", release.token}}})
                .status,
            405);
  // Ends the first shell before the next one starts, since both keep their shell.json in the same
  // data folder.
  release.shell.reset();

  auto s = serve(true);
  auto queue = [&](std::string body, std::string token) {
    return test::send(s.port, {boost::beast::http::verb::post, "/__test/pick", std::move(body),
                               {{"x-vlx-shell-token", std::move(token)}}});
  };
  EXPECT_EQ(queue(R"({"paths":["/a"]})", "wrong").status, 403);
  // None of these may leave a pick behind: the first successful dialog below expects /one and
  // /two.
  for (const char* bad : {R"({"paths":"/a"})", R"({"paths":[1]})", R"({})", "nope"}) EXPECT_EQ(queue(bad, s.token).status, 400) << bad;

  ASSERT_EQ(queue(R"({"paths":["/one","/two"]})", s.token).status, 200);
  ASSERT_EQ(queue(R"({"paths":null})", s.token).status, 200);
  ASSERT_EQ(queue(R"({"paths":["/x","/y"]})", s.token).status, 200);
  struct Case {
    std::string args;
    int status;
    json answer;
  };
  // Picks are used up in order, one per dialog. The refused first call takes none, so the second
  // gets ["/one","/two"] as a list. The queued null answers the third as a cancel. The fourth did
  // not ask for multiple, so of /x and /y it gets just "/x" as a plain string; /y is dropped, and
  // the fifth finds the queue empty.
  const std::vector<Case> cases = {
      {R"({"directory":"yes"})", 400, json("dialog.open: directory must be true or false")},
      {R"({"multiple":true,"title":"Pick"})", 200, json{"/one", "/two"}},
      {R"({"directory":true})", 200, json(nullptr)},
      {R"({"directory":true,"multiple":false})", 200, json("/x")},
      {R"({})", 200, json(nullptr)},  // nothing queued: a cancel
  };
  for (const auto& c : cases) {
    auto r = call(s, "dialog.open", c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(json::parse(r.body), c.answer) << c.args;
  }
}

TEST_F(BrowserShellTest, PlaysTestDropsAsDragEventsOnlyInTheTestBuild) {
  auto drop = [](const Served& s, std::string body, std::string token) {
    return test::send(s.port, {boost::beast::http::verb::post, "/__test/drop", std::move(body),
                               {{"x-vlx-shell-token", std::move(token)}}});
  };
  {
    auto release = serve();
    EXPECT_NE(drop(release, R"({"paths":["/a"]})", release.token).status, 200);
  }
  auto s = serve(true);
  // Opened before the drops, so the stream also shows whether a refused one emitted something.
  SseStream events(s.port, s.token);
  ASSERT_EQ(events.status(), 200);
  EXPECT_EQ(drop(s, R"({"paths":["/a"]})", "wrong").status, 403);
  for (const char* bad : {R"({"paths":[]})", R"({"paths":"/a"})", R"({"paths":[1]})", R"({})", "nope"}) {
    EXPECT_EQ(drop(s, bad, s.token).status, 400) << bad;
  }
  ASSERT_EQ(drop(s, R"({"paths":["/home/u/scene","/home/u/a.png"]})", s.token).status, 200);
  // A marker for the reading loop: the stream stays open, so without it the loop would wait for a
  // record that never comes.
  s.shell->emit("last", nullptr);

  std::vector<std::pair<std::string, json>> seen;
  for (;;) {
    auto record = events.next();
    ASSERT_TRUE(record);
    const auto name = record->data.at("event").get<std::string>();
    if (name == "last") break;
    seen.emplace_back(name, record->data.at("payload"));
  }
  const json paths = {"/home/u/scene", "/home/u/a.png"};
  // One accepted drop gives three events. The exact count also shows that the 403 and 400 drops
  // gave none.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, "drag-enter");
  EXPECT_EQ(seen[0].second.at("paths"), paths);
  EXPECT_EQ(seen[1].first, "drag-over");
  EXPECT_EQ(seen[2].first, "drag-drop");
  EXPECT_EQ(seen[2].second.at("paths"), paths);
}

TEST_F(BrowserShellTest, RefusesRequestsWithoutTheTokenOrFromAnotherHost) {
  auto s = serve();
  g_touched = 0;
  const std::string host = "127.0.0.1:" + std::to_string(s.port);
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {"no token", {}},
      {"wrong token", {{"x-vlx-shell-token", std::string(s.token.size(), '0')}}},
      {"token cut short", {{"x-vlx-shell-token", s.token.substr(0, s.token.size() - 1)}}},
      {"right token, rebound name", {{"x-vlx-shell-token", s.token}, {"Host", "evil.example:" + std::to_string(s.port)}}},
      {"right token, localhost", {{"x-vlx-shell-token", s.token}, {"Host", "localhost:" + std::to_string(s.port)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = test::send(s.port, {boost::beast::http::verb::post, "/ipc/touch", "{}", c.headers});
    EXPECT_EQ(reply.status, 403);
    // Relies on each case listing its token header first. The conditional yields a temporary
    // string, which the const reference keeps alive for the rest of the loop body.
    const auto& token = c.headers.empty() ? std::string() : c.headers.front().second;
    std::string stream_host;
    for (const auto& [name, value] : c.headers) {
      if (name == "Host") stream_host = value;
    }
    SseStream events(s.port, token, stream_host);
    EXPECT_EQ(events.status(), 403);
  }
  EXPECT_EQ(g_touched.load(), 0) << "a refused request reached the dispatcher";

  // The page itself needs no token (a browser cannot send one with a navigation), but the right host.
  auto page = test::send(s.port, {boost::beast::http::verb::get, "/jobs/12?tab=log", "", {}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_NE(page.csp.find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(page.body, "<!doctype html><div id=\"root\"></div>");
  auto rebound = test::send(s.port, {boost::beast::http::verb::get, "/", "", {{"Host", "evil.example"}}});
  EXPECT_EQ(rebound.status, 403);
  // The counterpart to the refusals: the same command with the right token and Host does run, so
  // the zero above was not a counter that never moves.
  EXPECT_EQ(call(s, "touch", "{}").status, 200);
  EXPECT_EQ(g_touched.load(), 1);
}

TEST_F(BrowserShellTest, TheHostIsNamedOnceAndOnlyThisShell) {
  auto s = serve();
  g_touched = 0;
  const std::string host = "127.0.0.1:" + std::to_string(s.port);
  const std::string token = "x-vlx-shell-token: " + s.token + "\r\n";
  // Writes the request by hand, so that doubled, missing and contradictory hosts reach the shell
  // exactly as spelled. The token is right in every case, which leaves the host as the reason for
  // a 403. Content-Length 2 matches the "{}" at the end.
  auto touch = [&](std::string request_line, std::string headers) {
    return test::send_raw(s.port, request_line + "\r\n" + headers + token +
                                      "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  };
  struct Case {
    std::string what;
    std::string request_line;
    std::string headers;
  };
  const std::vector<Case> refused = {
      {"a second Host after the right one", "POST /ipc/touch HTTP/1.1", "Host: " + host + "\r\nHost: evil.example\r\n"},
      {"the right Host after another", "POST /ipc/touch HTTP/1.1", "Host: evil.example\r\nHost: " + host + "\r\n"},
      {"the right Host twice", "POST /ipc/touch HTTP/1.1", "Host: " + host + "\r\nHost: " + host + "\r\n"},
      {"no Host", "POST /ipc/touch HTTP/1.1", ""},
      {"a foreign site in the request line", "POST http://evil.example/ipc/touch HTTP/1.1", "Host: " + host + "\r\n"},
      {"a foreign port in the request line", "POST http://127.0.0.1:1/ipc/touch HTTP/1.1", "Host: " + host + "\r\n"},
      {"this shell's name as a prefix", "POST http://" + host + "0/ipc/touch HTTP/1.1", "Host: " + host + "\r\n"},
      {"another scheme", "POST https://" + host + "/ipc/touch HTTP/1.1", "Host: " + host + "\r\n"},
      {"the server's own form", "OPTIONS * HTTP/1.1", "Host: " + host + "\r\n"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(touch(c.request_line, c.headers).status, 403) << c.what;
  }
  EXPECT_EQ(g_touched.load(), 0) << "a refused request reached the dispatcher";
  // Pages are open without a token, but the host in the request line still counts, even beside a
  // correct Host header.
  for (const std::string page : {"GET http://evil.example/ HTTP/1.1", "GET http://evil.example/jobs HTTP/1.1"}) {
    EXPECT_EQ(test::send_raw(s.port, page + "\r\nHost: " + host + "\r\n\r\n").status, 403) << page;
  }

  // The absolute form naming this shell is the same request as the usual one.
  EXPECT_EQ(touch("POST http://" + host + "/ipc/touch HTTP/1.1", "Host: " + host + "\r\n").status, 200);
  EXPECT_EQ(g_touched.load(), 1);
  // The scheme may be in capitals, and a URL with no path after the host means "/".
  auto page = test::send_raw(s.port, "GET HTTP://" + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
}

TEST_F(BrowserShellTest, OversizedRequestsAreAnsweredBeforeTheirBodyIsRead) {
  auto s = serve();
  g_touched = 0;
  // Ends without the blank line, so each case can add its own length or filler headers before
  // closing the header block.
  const std::string head = "POST /ipc/touch HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                           "\r\nx-vlx-shell-token: " + s.token + "\r\n";
  struct Case {
    std::string what;
    std::string request;
    int status;
  };
  // The bodies are announced but never sent in full: at most two bytes follow. A shell that waited
  // for the rest would not answer, so a 413 has to come from the announced size alone. Chunk sizes
  // are hexadecimal, hence the {:x}. The filler of 9000 bytes passes the header limit of 8192 by
  // itself.
  const std::vector<Case> cases = {
      {"a body one byte over the cap, announced", head + "Content-Length: " + std::to_string(ipc::kMaxCallBody + 1) +
                                                       "\r\n\r\n{}",
       413},
      {"a body far over the cap, announced", head + "Content-Length: 99999999999\r\n\r\n", 413},
      {"a chunk over the cap", head + "Transfer-Encoding: chunked\r\n\r\n" +
                                   fmt::format("{:x}", ipc::kMaxCallBody + 1) + "\r\n{}",
       413},
      {"headers over 8 KiB", head + "x-filler: " + std::string(9000, 'a') + "\r\nContent-Length: 2\r\n\r\n{}", 431},
  };
  for (const auto& c : cases) {
    const auto reply = test::send_raw(s.port, c.request);
    EXPECT_EQ(reply.status, c.status) << c.what;
    // Plain text, where a command's rejection would be JSON: these answers are given before the
    // dispatcher is involved.
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8") << c.what;
  }
  EXPECT_EQ(g_touched.load(), 0);

  // A body of exactly the cap is read and handed on (here to a command that takes no bytes payload).
  auto at_cap = call(s, "echo", std::string(ipc::kMaxCallBody, 'x'), {{"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(at_cap.status, 400);
  // The complaint is about the kind of payload, not its size, which shows that the boundary value
  // itself is let through.
  EXPECT_EQ(at_cap.json(), json("invalid args `value` for command `echo`: command echo expected a value for key value "
                                "but the IPC call used a bytes payload"));
  EXPECT_EQ(call(s, "touch", "{}").status, 200);
}

TEST_F(BrowserShellTest, EventsAndChannelMessagesArriveInOrder) {
  auto s = serve();
  // Sent while nobody listens: held for the first listener.
  s.shell->emit("before", 1);
  s.shell->emit("before", 2);

  SseStream events(s.port, s.token);
  ASSERT_EQ(events.status(), 200);
  EXPECT_NE(events.head().find("text/event-stream"), std::string::npos);

  s.shell->emit("live", nullptr);
  // The call returns only once the command has answered, so its 50 messages are already in line
  // when "after" is emitted below.
  EXPECT_EQ(call(s, "count", R"({"onEvent":"__CHANNEL__:7","n":50})").json(), json(50));
  // A call the dispatcher does not know still ends the channel the page opened for it.
  EXPECT_EQ(call(s, "nope", R"({"onEvent":"__CHANNEL__:8"})").status, 400);
  s.shell->emit("after", nullptr);

  // Several threads at once: each thread's events keep their order.
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The
    // references are good until the join.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) s.shell->emit("burst", {{"t", t}, {"i", i}});
    });
  }
  // Joined before "last" is emitted; otherwise the reader could stop at the marker with bursts
  // still to come.
  for (auto& t : senders) t.join();
  s.shell->emit("last", nullptr);

  std::vector<std::string> names;
  std::vector<json> channel7;
  std::vector<json> channel8;
  // Missing entries start at 0, so each thread's first burst must carry i = 0 and each later one
  // the next number. The interleaving between threads is left open.
  std::map<int, int> next_of_thread;
  int bursts = 0;
  for (;;) {
    auto record = events.next();
    ASSERT_TRUE(record);
    if (record->type == "channel") {
      (record->data.at("id") == 7 ? channel7 : channel8).push_back(record->data);
      // Every message of the call precedes its answer, so it precedes "after".
      if (!record->data.contains("end")) {
        // Bursts are kept out of names, so back() is the latest of the single events. It can't be
        // empty here, as both "before" events were held and come first.
        EXPECT_EQ(names.back(), "live");
      }
      continue;
    }
    ASSERT_EQ(record->type, "event");
    const auto name = record->data.at("event").get<std::string>();
    if (name == "burst") {
      const int t = record->data["payload"]["t"];
      EXPECT_EQ(record->data["payload"]["i"].get<int>(), next_of_thread[t]++);
      ++bursts;
      // Counted but not listed, since the comparison of names below needs a fixed order.
      continue;
    }
    names.push_back(name);
    if (name == "last") break;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"before", "before", "live", "after", "last"}));
  EXPECT_EQ(bursts, kThreads * kEach);

  // 50 messages and one end record. The end takes the next index, 50, so a page can tell whether
  // messages are still outstanding when it sees it.
  ASSERT_EQ(channel7.size(), 51u);
  for (std::size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(channel7[i], (json{{"id", 7}, {"index", i}, {"message", {{"i", i}}}}));
  }
  EXPECT_EQ(channel7[50], (json{{"id", 7}, {"index", 50}, {"end", true}}));
  // The unknown command sent nothing, so its end record is the channel's first, with index 0.
  EXPECT_EQ(channel8, (std::vector<json>{{{"id", 8}, {"index", 0}, {"end", true}}}));
}

// The page reads members in the order the back end wrote them: an answer, a channel message and an event, read as
// the bytes the shell sent.
TEST_F(BrowserShellTest, AnswersChannelMessagesAndEventsKeepTheirMemberOrder) {
  auto s = serve();
  SseStream events(s.port, s.token);
  ASSERT_EQ(events.status(), 200);

  const auto answer = call(s, "locale", "{}");
  EXPECT_EQ(answer.status, 200);
  // Compares the text, because parsing into json sorts the members by name and would hide a
  // changed order: "chosen" would then come before "detected".
  EXPECT_EQ(answer.body, R"({"detected":"de-DE","effective":"de-DE","chosen":null})");

  EXPECT_EQ(call(s, "realtime", R"({"onEvent":"__CHANNEL__:3"})").status, 200);
  lifecycle::TransfersCensus census;
  census.plugin = {"shot.ma"};
  census.ups = 1;
  census.downs = 2;
  // ordered_json keeps insertion order, so assigning seq before census is what puts it first in
  // the expected bytes.
  ipc::ordered_json quit_ask = ipc::ordered_json::object();
  quit_ask["seq"] = 4;
  quit_ask["census"] = census.to_json();
  s.shell->emit("lifecycle-quit-ask", quit_ask);

  auto message = events.next();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->raw,
            R"({"id":3,"index":0,"message":{"kind":"job","backendJobId":5,"userId":42,"status":"rendering",)"
            R"("percent":12.5,"frame":0,"totalFrames":0,"message":null,"seq":9,"ts":0,"replayed":false}})");
  // realtime_cmd keeps no copy of its channel, and the end record follows its single message. A
  // command that stores the channel, as hold_cmd does, keeps it open after answering.
  auto end = events.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->raw, R"({"id":3,"index":1,"end":true})");
  auto event = events.next();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->raw, R"({"event":"lifecycle-quit-ask","payload":{"seq":4,"census":)"
                        R"({"plugin":["shot.ma"],"ups":1,"downs":2,"autos":0}}})");
}

// A page's channels stay open while its stream drops and comes back, and close once another page's stream opens
// while it has none (a reload: the old page's stream ends, the new page's begins). A call that names no page keeps
// its channels for good.
TEST_F(BrowserShellTest, ChannelsCloseWhenTheirPageIsGone) {
  auto s = serve();
  // Holds a channel on behalf of a page, or of none when page is empty and the header is left out.
  // The channel id is the length of the name, so "a" and "b" both use 1, each on its own page.
  const auto hold = [&](const std::string& name, const std::string& page) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!page.empty()) headers.emplace_back("x-vlx-page", page);
    const auto body = json{{"name", name}, {"onEvent", "__CHANNEL__:" + std::to_string(name.size())}}.dump();
    // A failed ASSERT leaves just this lambda, not the test, and needs the lambda to return void.
    ASSERT_EQ(call(s, "hold", body, std::move(headers)).status, 200);
  };
  // Opens `page`'s stream until the shell has taken `gone` as gone (the shell sees a closed stream a moment after
  // the socket closes); whether it did.
  const auto reload_until_closed = [&](const std::string& page, const std::string& gone) {
    // Gives up after 500 tries of 10 ms, about five seconds. Each round opens a fresh stream and
    // drops it at the end of the body, because the check happens when a stream opens: one opened
    // before the shell noticed the old page's end would not close its channels.
    for (int i = 0; i < 500; ++i) {
      SseStream stream(s.port, s.token, {}, page);
      if (held_closed(gone)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  g_told_gone = 0;
  {
    SseStream first(s.port, s.token, {}, "page-a");
    hold("a", "page-a");
    hold("nameless", "");
  }
  {
    SseStream again(s.port, s.token, {}, "page-a");  // the same page reconnecting
    // Checked both while the page is connected again and after it has dropped: having no stream is
    // not enough to lose a channel, another page has to arrive.
    EXPECT_FALSE(held_closed("a"));
  }
  EXPECT_FALSE(held_closed("a"));
  EXPECT_EQ(g_told_gone, 0);

  EXPECT_TRUE(reload_until_closed("page-b", "a"));
  // Exactly one: the nameless channel was not told, and the repeated streams of page-b did not
  // tell "a" twice.
  EXPECT_EQ(g_told_gone, 1);
  hold("b", "page-b");
  hold("late-a", "page-a");  // the old name again is a new page
  // page-b has no stream at this point either, but no other page has opened one since, so its
  // channel stays.
  EXPECT_FALSE(held_closed("b"));
  EXPECT_FALSE(held_closed("late-a"));
  EXPECT_FALSE(held_closed("nameless"));
  {
    std::lock_guard lock(g_held_mu);
    // Lets go of the channels while the shell they belong to still exists.
    g_held.clear();
  }
}

TEST_F(BrowserShellTest, ShellFileIsPrivateAndItsUrlOpensTheApp) {
  const auto file = dir_.path() / "shell.json";
  // Stands in for the file of an earlier run. make_shell() alone must remove it, before serve()
  // has written a new one.
  std::ofstream(file) << R"({"url":"http://127.0.0.1:1/#token=old","token":"old"})";
  auto shell = make_shell();
  EXPECT_FALSE(std::filesystem::exists(file)) << "a file from an earlier run must not name a dead port";

  ASSERT_TRUE(shell->serve());
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The new file is the only entry allowed in the folder, so a temporary file under whatever name
  // would be noticed.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename(), "shell.json") << "temporary file left behind";
  }

  const auto info = json::parse(std::ifstream(file));
  const auto url = info.at("url").get<std::string>();
  const auto token = info.at("token").get<std::string>();
  EXPECT_EQ(url, shell->address());
  // The url as it stands: this origin, the page at "/", the token in the fragment (never sent to a server).
  const std::string origin = "http://127.0.0.1:" + std::to_string(shell->port());
  // Rebuilds the whole URL from the port and token, so an added path, query or second parameter
  // would fail.
  EXPECT_EQ(url, origin + "/#token=" + token);
  EXPECT_EQ(token.size(), 64u);
  const auto page = test::send(shell->port(), {boost::beast::http::verb::get, "/", "", {}});
  EXPECT_EQ(page.status, 200);
  // No page file enters the browser's cache, whose per-URL lock would park the next load's requests.
  EXPECT_EQ(page.cache_control, "no-store");
  // Uses the token from the file by hand, to show that what is written there is enough to run a
  // command.
  auto reply = test::send(shell->port(), {boost::beast::http::verb::post, "/ipc/echo", R"({"value":"hi"})",
                                          {{"x-vlx-shell-token", token}}});
  EXPECT_EQ(reply.json(), json("hi"));
}

TEST_F(BrowserShellTest, RunServesOnlyAfterTheSetupHookAndEndsWithQuit) {
  {
    auto shell = make_shell();
    // A failing hook ends run() with the hook's own error, with no text added around it, and
    // without a shell.json that would point to a shell not serving.
    auto result = shell->run([](Shell&) -> Status { return fail("init AppContext: disk full"); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "init AppContext: disk full");
    EXPECT_FALSE(std::filesystem::exists(shell->info_file()));
  }

  auto shell = make_shell();
  // Sent before the loop runs: it waits in the socket's queue until the setup hook has returned.
  g_touched = 0;
  // The port is known before run(), so a client can connect while the setup is still to come.
  const auto port = shell->port();
  // Hands the token from the setup hook to the client thread, which waits on it before sending.
  std::promise<std::string> token_known;
  auto early = std::async(std::launch::async, [&, port] {
    const auto t = token_known.get_future().get();
    return test::send(port, {boost::beast::http::verb::post, "/ipc/touch", "{}", {{"x-vlx-shell-token", t}}});
  });
  // Starts at -1 so that a hook that never ran can't be taken for one that saw no calls.
  int touched_during_setup = -1;
  std::thread quitter;
  auto result = shell->run([&](Shell& sh) -> Status {
    const auto address = sh.address();
    // Skips the six characters of "token=" to leave the bare token at the end of the address.
    token_known.set_value(address.substr(address.find("token=") + 6));
    // Gives the early request time to arrive. If the shell were already serving, touch would have
    // run by the time the counter is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    touched_during_setup = g_touched.load();
    // Needs its own thread: the request is served only after this hook returns, so waiting here
    // for the counter to move would never end. The quit comes from outside the loop's thread, and
    // its 3 becomes run()'s result.
    quitter = std::thread([&sh] {
      while (g_touched.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      sh.quit(3);
    });
    return {};
  });
  // Joined before the assertions, since a fatal one would leave the test with a joinable thread
  // and end the process.
  quitter.join();
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(*result, 3);
  EXPECT_EQ(touched_during_setup, 0);
  // The quit follows right behind the command, yet the client still gets its complete answer.
  EXPECT_EQ(early.get().status, 200);
}

TEST(ChooseShellKind, FollowsTheDisplayUnlessTheBrowserIsAskedFor) {
  using Env = std::map<std::string, std::string>;
  // An empty DISPLAY counts as no display, and VLX_SHELL=browser wins even when there is one.
  const std::vector<std::pair<Env, ShellKind>> cases = {
      {{}, ShellKind::Browser},
      {{{"DISPLAY", ":0"}}, ShellKind::Gtk},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, ShellKind::Gtk},
      {{{"DISPLAY", ""}}, ShellKind::Browser},
      {{{"DISPLAY", ":0"}, {"VLX_SHELL", "browser"}}, ShellKind::Browser},
  };
  for (const auto& [env, kind] : cases) {
    auto lookup = [&env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(choose_shell_kind(lookup), kind);
  }
}

}  // namespace
}  // namespace vlx::platform
