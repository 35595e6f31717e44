// The plug-in bridge over real loopback HTTP, with the service double behind the shared context.
#include <sys/stat.h>

#include <functional>
#include <future>
#include <set>

#include "bridge_fixture.hpp"
#include "dcc/submission_id.hpp"
#include "local_http/capabilities.hpp"
#include "local_http/guard.hpp"

namespace vlx::local_http::test {
namespace {

// A live bridge is driven over loopback and judged by exact status and body text, and by what it
// leaves behind: files in the autopack folder, the run count, the job and run tables, and emitted
// events. BridgeTest adds nothing to the fixture, and GoogleTest builds a new one per test, so no
// state carries over. Tests of submissions follow one order: sign in if the account matters,
// start, post, wait until runs_ shows the run is held, then open the gate and compare. A waited
// POST blocks until its run ends, so it is sent from another thread.
class BridgeTest : public BridgeFixture {};

TEST_F(BridgeTest, DiscoveryFileIsPrivateOrderedAndReplacesAPlantedTemporary) {
  fs::create_directories(state_dir());
  // A leftover temporary that is a link to a file of someone else's: it is removed, never written through.
  const auto victim = dir_.path() / "victim.txt";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, state_dir() / "bridge.json.tmp");
  ::umask(0);
  // With the umask at 0 the system takes no permission bits away, so the 0600 checked below has to
  // come from the bridge itself.
  start();
  ::umask(022);

  const auto file = state_dir() / "bridge.json";
  const std::string text = read_file(file);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(fs::exists(state_dir() / "bridge.json.tmp"));
  EXPECT_EQ(text.back(), '}');
  // ordered_json keeps the order of the file. Plain json would sort the keys and hide a change of
  // order.
  const auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "token", "pid", "started_at", "version"}));
  EXPECT_EQ(doc["port"], port());
  EXPECT_EQ(doc["pid"], ::getpid());
  EXPECT_EQ(doc["version"], "0.1.50");
  // The start time is the one value the test cannot know, so it is taken from the file. All else
  // comes from the running bridge, and the bytes must match.
  EXPECT_EQ(text, discovery_json(port(), token(), ::getpid(), doc["started_at"].get<std::uint64_t>()));
  EXPECT_NE(text.find("{\n  \"port\": "), std::string::npos) << text;

  const std::string t = doc["token"];
  EXPECT_EQ(t, token());
  // 43 characters is what 32 bytes take in unpadded base64url: 256 bits at 6 bits a character is
  // 42.7, rounded up.
  EXPECT_EQ(t.size(), 43u);
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(new_session_token().value(), new_session_token().value());
}

TEST_F(BridgeTest, GuardRefusesForeignHostsOriginsAndTokens) {
  start();
  std::string changed = token();
  // Swaps one character for another of the same alphabet, so length and form stay right and just
  // the value differs.
  changed[5] = changed[5] == 'A' ? 'B' : 'A';
  std::string upper = token();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string port_text = std::to_string(port());
  struct Case {
    std::string label;
    std::string headers;  // raw header lines
    int status;
  };
  const std::string good = "x-vlx-bridge-token: " + token() + "\r\n";
  const std::vector<Case> cases = {
      {"right host", "Host: 127.0.0.1:" + port_text + "\r\n" + good, 200},
      {"localhost", "Host: localhost:2551\r\n" + good, 200},
      {"bracketed ::1", "Host: [::1]:2546\r\n" + good, 200},
      {"no host", good, 200},
      {"unreadable host", "Host: h\xC3\xA9st\r\n" + good, 200},
      {"evil host", "Host: evil.example\r\n" + good, 403},
      {"bare ::1", "Host: ::1\r\n" + good, 403},
      {"capitals", "Host: LOCALHOST\r\n" + good, 403},
      {"longer name", "Host: localhost.evil.example\r\n" + good, 403},
      {"origin localhost", "Host: 127.0.0.1\r\nOrigin: http://localhost:3000\r\n" + good, 200},
      {"origin ::1", "Host: 127.0.0.1\r\nOrigin: http://[::1]:8080/x\r\n" + good, 200},
      {"origin null", "Host: 127.0.0.1\r\nOrigin: null\r\n" + good, 403},
      {"origin longer", "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1.evil.example\r\n" + good, 403},
      {"origin empty host", "Host: 127.0.0.1\r\nOrigin: http:///x\r\n" + good, 403},
      {"no token", "Host: 127.0.0.1\r\n", 403},
      {"changed token", "Host: 127.0.0.1\r\nx-vlx-bridge-token: " + changed + "\r\n", 403},
      {"longer token", "Host: 127.0.0.1\r\nx-vlx-bridge-token: " + token() + "A\r\n", 403},
      {"shorter token", "Host: 127.0.0.1\r\nx-vlx-bridge-token: " + token().substr(1) + "\r\n", 403},
      {"other case", "Host: 127.0.0.1\r\nx-vlx-bridge-token: " + upper + "\r\n", 403},
  };
  for (const auto& c : cases) {
    // Uses exchange() directly because request() would add its own Host and token lines.
    auto answer = exchange(port(), "GET /capabilities HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
    EXPECT_EQ(answer.status, c.status) << c.label;
    if (c.status == 403) {
      // The body is the same whichever check refused, so the caller does not learn which one it
      // was.
      EXPECT_EQ(answer.body, R"({"msg":"forbidden","status":"failed"})") << c.label;
      EXPECT_EQ(answer.header("content-type"), "application/json");
    }
    // Checked on accepted requests as well: without this header a browser does not let a page of
    // another origin read the answer.
    EXPECT_EQ(answer.header("access-control-allow-origin"), "") << c.label;
  }
}

TEST_F(BridgeTest, RouterAnswers404And405AndHead) {
  start();
  auto missing = request("GET", "/nope");
  EXPECT_EQ(missing.status, 404);
  // The router's own 404 has an empty body, unlike the JSON that an unknown job id gets.
  EXPECT_EQ(missing.body, "");
  // An empty id and an id of two segments match no route, so they end here and not as an unknown
  // job.
  EXPECT_EQ(request("GET", "/jobs/").status, 404);
  EXPECT_EQ(request("GET", "/jobs/a/b").status, 404);
  auto wrong = request("POST", "/jobs/abc", "{}");
  // The path is known but the method is not, which gives 405 with the methods that would work. A
  // GET route lists HEAD as well.
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("allow"), "GET,HEAD");
  EXPECT_EQ(request("GET", "/autopackage").header("allow"), "POST");
  EXPECT_EQ(request("DELETE", "/capabilities").status, 405);

  auto get = request("GET", "/capabilities");
  auto head = request("HEAD", "/capabilities");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD reports the length the GET body has, though it sends none of it.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("content-type"), "application/json");
}

TEST_F(BridgeTest, BodiesAreRefusedByTheServerBeforeTheGuard) {
  start();
  // Sent with each request in the table, so an answer other than 403 proves that the body was
  // judged before the token.
  const std::string bad = "not the token";
  struct Case {
    std::string label;
    std::string target;
    std::string body;
    std::string type;
    int status;
    std::string text;  // the start of the answer
  };
  // The rows cover the wrong media type (415), text that is not JSON (400), JSON of the wrong
  // shape (422) and one byte over 2 MiB (413). The "twice" row also shows that a type ending in
  // "+json" counts as JSON, since it gets as far as the duplicate field.
  const std::vector<Case> cases = {
      {"text/plain", "/autopackage", R"({"scene_name":"a"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"no json", "/autopackage", "{", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"number", "/autopackage", R"({"scene_name":5})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: scene_name: invalid type: integer `5`"},
      {"twice", "/autopackage", R"({"scene_name":"a","scene_name":"b"})", "application/vnd.x+json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `scene_name`"},
      {"too long", "/jobs/x/actions", std::string(2 * 1024 * 1024 + 1, ' '), "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"actions not json", "/jobs/x/actions", "nope", "application/json; charset=utf-8", 400,
       "Failed to parse the request body as JSON"},
  };
  for (const auto& c : cases) {
    auto answer = request("POST", c.target, c.body, {{"content-type", c.type}}, bad);
    EXPECT_EQ(answer.status, c.status) << c.label;
    // Compares just the start, because the parser's own detail may follow.
    EXPECT_TRUE(answer.body.starts_with(c.text)) << c.label << ": " << answer.body;
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8") << c.label;
  }
  // A chunked body over the limit is refused too.
  std::string raw = "POST /jobs/x/actions HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                    "transfer-encoding: chunked\r\n\r\n";
  const std::string chunk(1024 * 1024, ' ');
  // Three chunks of 1 MiB make 3 MiB, over the 2 MiB limit. No length is announced, so the server
  // has to count the bytes as they arrive.
  for (int i = 0; i < 3; ++i) raw += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  raw += "0\r\n\r\n";
  EXPECT_EQ(exchange(port(), raw).status, 413);
  // A header section over 16 KiB is answered 431, as the browser shell answers its own limit, and the connection
  // ends; one just under the limit is served.
  for (const auto& [pad, status] : {std::pair{std::size_t{17 * 1024}, 431}, std::pair{std::size_t{15 * 1024}, 403}}) {
    auto answer = request("GET", "/capabilities", std::nullopt, {{"x-pad", std::string(pad, 'p')}}, bad);
    // The 15 KiB header gets 403 because the token is wrong, which shows it passed the size limit
    // and reached the guard.
    EXPECT_EQ(answer.status, status) << pad;
    if (status == 431) {
      EXPECT_EQ(answer.body, "request header fields too large");
      EXPECT_EQ(answer.header("connection"), "close");
    }
  }
  // Valid JSON without the token: now the guard refuses, and nothing is written.
  EXPECT_EQ(request("POST", "/jobs/x/actions", "{}", {}, bad).status, 403);
  EXPECT_FALSE(fs::exists(autopack() / "x_confirm_request.json"));
  EXPECT_EQ(runs_.load(), 0);
}

TEST_F(BridgeTest, FileRoutesRefuseUnsafeIdsWithoutTouchingAnything) {
  start();
  // The ids are percent-encoded on purpose. "%2F" stays within one path segment and is decoded
  // after routing, so it reaches the id check and gets 400, where a plain slash would get 404. The
  // others cover double dots, a null byte, a backslash, a line break and a length of 129.
  for (const std::string& id : std::vector<std::string>{"%2F", "a..b", "..", "%00", "a%5Cb", "x%0Ay", std::string(129, 'i')}) {
    for (const auto& [method, suffix] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/actions"}, {"GET", "/pending-actions"}, {"GET", "/action-result"}, {"GET", "/analyze"}}) {
      auto answer = request(method, "/jobs/" + id + suffix, method == "POST" ? std::optional<std::string>("{}") : std::nullopt);
      EXPECT_EQ(answer.status, 400) << id << suffix;
      EXPECT_EQ(answer.body, R"({"msg":"invalid id","status":"failed"})") << id << suffix;
    }
  }
  // Not even the autopack folder was made.
  EXPECT_FALSE(fs::exists(autopack()));
  // The edges that are allowed: 128 characters, and a single dot. The body "1" is enough, as an
  // action may be any JSON value.
  EXPECT_EQ(request("POST", "/jobs/" + std::string(128, 'i') + "/actions", "1").status, 202);
  EXPECT_EQ(request("POST", "/jobs/a.b/actions", "1").status, 202);
  // A segment that is not text after decoding is the server's own refusal.
  EXPECT_EQ(request("GET", "/jobs/%FF/analyze").status, 400);
}

TEST_F(BridgeTest, ConfirmationExchangeDeliversOnceAndRelaysTheResult) {
  start();
  EXPECT_EQ(request("GET", "/jobs/s1/pending-actions").status, 204);
  EXPECT_EQ(request("POST", "/jobs/s1/actions", R"({"b":1,"a":2})").body, R"({"status":"queued"})");
  // A second POST before pickup replaces the first. The file holds the new value in compact form
  // with sorted keys, not the text as sent.
  EXPECT_EQ(request("POST", "/jobs/s1/actions", R"({"b":1,"a":[3, 4]})").status, 202);
  EXPECT_EQ(read_file(autopack() / "s1_confirm_request.json"), R"({"a":[3,4],"b":1})");
  auto first = request("GET", "/jobs/s1/pending-actions");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"a":[3,4],"b":1})");
  // The first GET consumed the request, so a plug-in that polls again does not act on it twice.
  auto second = request("GET", "/jobs/s1/pending-actions");
  EXPECT_EQ(second.status, 204);
  EXPECT_EQ(second.body, "");
  EXPECT_EQ(second.header("content-type"), "");

  EXPECT_EQ(request("POST", "/jobs/s2/actions", R"("just text")").status, 202);
  EXPECT_EQ(request("GET", "/jobs/s2/pending-actions").body, R"("just text")");
  std::ofstream(autopack() / "s3_confirm_request.json") << "{";
  // A file that does not parse counts as nothing pending, but stays in place, so a later poll can
  // still deliver it once it is complete.
  EXPECT_EQ(request("GET", "/jobs/s3/pending-actions").status, 204);
  EXPECT_TRUE(fs::exists(autopack() / "s3_confirm_request.json"));

  auto pending = request("GET", "/jobs/s1/action-result");
  EXPECT_EQ(pending.status, 404);
  EXPECT_EQ(pending.body, R"({"status":"pending"})");
  std::ofstream(autopack() / "s1_confirm_result.json") << R"({"z":true, "choice":"go"})";
  EXPECT_EQ(request("GET", "/jobs/s1/action-result").body, R"({"choice":"go","z":true})");
  // Unlike a pending action, a result is not consumed by reading: the same answer comes again.
  EXPECT_EQ(request("GET", "/jobs/s1/action-result").body, R"({"choice":"go","z":true})");

  EXPECT_EQ(request("GET", "/jobs/s1/analyze").body, R"({"status":"not-found"})");
  std::ofstream(autopack() / "s1_scene_info.json") << R"({"dcc":"maya"})";
  // One of the two files is enough for an answer, with null for the other. With neither, the
  // answer is "not-found".
  EXPECT_EQ(request("GET", "/jobs/s1/analyze").body, R"({"analyze":null,"scene_info":{"dcc":"maya"}})");
  std::ofstream(autopack() / "s1_analyze.json") << R"([1,2])";
  EXPECT_EQ(request("GET", "/jobs/s1/analyze").body, R"({"analyze":[1,2],"scene_info":{"dcc":"maya"}})");
}

// Files of the autopack folder nested deeper than a request body may be count as not JSON, as a body would: a
// plug-in's 600 KB of nested arrays once took the client down when the answer was written out.
TEST_F(BridgeTest, DeeplyNestedFilesAreInvalidNotACrash) {
  start();
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  fs::create_directories(autopack());
  for (const char* name : {"deep_confirm_request.json", "deep_confirm_result.json", "deep_analyze.json",
                           "deep_scene_info.json"}) {
    // 300,000 opening and as many closing brackets make 600 KB of well-formed JSON, so depth alone
    // is the reason to reject it.
    std::ofstream(autopack() / name) << nested(300'000);
  }
  // Each route treats the deep file as it treats an unreadable or absent one, and the request file
  // is not deleted.
  EXPECT_EQ(request("GET", "/jobs/deep/pending-actions").status, 204);
  EXPECT_TRUE(fs::exists(autopack() / "deep_confirm_request.json"));
  EXPECT_EQ(request("GET", "/jobs/deep/action-result").body, R"({"status":"pending"})");
  EXPECT_EQ(request("GET", "/jobs/deep/analyze").body, R"({"status":"not-found"})");

  // At the limit itself the file is served, a level past it is not.
  std::ofstream(autopack() / "edge_confirm_result.json") << nested(128);
  EXPECT_EQ(request("GET", "/jobs/edge/action-result").body, nested(128));
  std::ofstream(autopack() / "edge_confirm_result.json") << nested(129);
  EXPECT_EQ(request("GET", "/jobs/edge/action-result").status, 404);
  // Inside an answer of its own: the analysis sidecar at the limit sits one level down.
  std::ofstream(autopack() / "edge_analyze.json") << nested(128);
  // The whole answer is 129 levels deep, yet it is served: the limit applies to the file as read,
  // not to the answer built around it.
  EXPECT_EQ(request("GET", "/jobs/edge/analyze").body, R"({"analyze":)" + nested(128) + R"(,"scene_info":null})");
}

TEST_F(BridgeTest, AutopackageRequiresASceneName) {
  start();
  // A blank name, a missing one and a null one are treated alike. The refusal comes with HTTP 200,
  // so a plug-in has to read the status member.
  for (const std::string body : {R"({"scene_name":"   "})", R"({"client_id":"maya"})", R"({"scene_name":null})"}) {
    auto answer = request("POST", "/autopackage", body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"status":"failed","msg":"scene_name is required"})");
    // The same body with a wrong token gets 403, so the guard comes before the check of the scene
    // name.
    EXPECT_EQ(request("POST", "/autopackage", body, {}, "x").status, 403);
  }
  EXPECT_EQ(runs_.load(), 0);
}

TEST_F(BridgeTest, ParallelWaitedPostsOfOneSceneShareOneRun) {
  // Sharing a run needs an account: posts made while signed out each get their own run.
  sign_in();
  start();
  constexpr int kPosts = 100;
  const std::string body = R"({"scene_name":"/projects/shot.ma","client_id":"maya"})";
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < kPosts; ++i) {
    // The async policy forces a thread per POST. A deferred one would not be sent before get(),
    // and the joins awaited below would not come.
    answers.push_back(std::async(std::launch::async, [&] { return request("POST", "/autopackage", body); }));
  }
  // Should an assertion end the test early, the held runs are let go, so the waiting posts end.
  struct Release {
    // Declared after the futures and so destroyed before them. The destructor of a future from
    // std::async blocks until its thread ends, which needs the gate open.
    std::function<void()> release;
    ~Release() { release(); }
  } release_on_exit{[&] { open_gate(kPosts); }};
  // Waits for both, so the run is known to be held and listed before joins are counted.
  ASSERT_TRUE(eventually([&] { return runs_.load() == 1 && bridge_.state->runs->size() == 1; }));
  // The run ends only once every other POST has arrived and joined it.
  ASSERT_TRUE(eventually([&] { return bridge_.state->runs->joins() == kPosts - 1; }, 60s));
  open_gate();
  std::set<std::string> bodies;
  for (auto& f : answers) {
    auto answer = f.get();
    EXPECT_EQ(answer.status, 200);
    // A set keeps equal bodies once, so a size of 1 means that all posts got the same text.
    bodies.insert(answer.body);
  }
  EXPECT_EQ(runs_.load(), 1);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(*bodies.begin(), R"({"status":"ok","msg":"submitted /projects/shot.ma"})");
  // The run has left the table by the time its answers are out, which is why the later POST below
  // starts a new one.
  EXPECT_EQ(bridge_.state->runs->size(), 0u);
  const auto sent = submitted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].client_id, "maya");
  EXPECT_EQ(sent[0].owner, "sub:42");
  // A waited POST leaves nothing in the job table.
  const auto sid = dcc::derive_submission_id("/projects/shot.ma").id;
  EXPECT_EQ(request("GET", "/jobs/" + sid).status, 404);
  // The event went out once per answer.
  int ready = 0;
  for (const auto& [name, payload] : events()) ready += name == "plugin-submit-ready" ? 1 : 0;
  // One run but 100 answers, so 100 events.
  EXPECT_EQ(ready, kPosts);

  // Another POST after the run is a new run.
  auto later = std::async(std::launch::async, [&] { return request("POST", "/autopackage", body); });
  ASSERT_TRUE(eventually([&] { return runs_.load() == 2; }));
  open_gate();
  EXPECT_EQ(later.get().status, 200);
}

TEST_F(BridgeTest, AWaitedRunGoesOnWhenThePluginHangsUp) {
  sign_in();
  start();
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    // A socket of its own, because exchange() would block for the answer. Leaving this scope
    // closes it with the run still held.
    socket.connect({boost::asio::ip::address_v4::loopback(), port()});
    const std::string body = R"({"scene_name":"/p/hangup.ma"})";
    const std::string raw = "POST /autopackage HTTP/1.1\r\nHost: 127.0.0.1\r\nx-vlx-bridge-token: " + token() +
                            "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
    boost::asio::write(socket, boost::asio::buffer(raw));
    // Hangs up only after the run has begun; earlier, the request might not have been read at all.
    ASSERT_TRUE(eventually([&] { return runs_.load() == 1; }));
  }  // the plug-in goes away
  // Gives the bridge time to notice the closed connection while the run is still waiting.
  std::this_thread::sleep_for(200ms);
  open_gate();
  // Nobody is left to read the answer, so the event is the sign that the run went through to its
  // end.
  ASSERT_TRUE(eventually([&] {
    for (const auto& [name, payload] : events()) {
      if (name == "plugin-submit-ready") return true;
    }
    return false;
  }));
  EXPECT_EQ(bridge_.state->runs->size(), 0u);
}

TEST_F(BridgeTest, RespondAsyncIsQueuedThenSubmittedAndOtherAccountsSeeTheNeutralView) {
  sign_in();
  start();
  const std::string body = R"({"scene_name":"/p/async.ma","client_id":"maya"})";
  const std::string sid = dcc::derive_submission_id("/p/async.ma").id;
  // The capitals show that the preference is matched without regard to case.
  auto accepted = request("POST", "/autopackage", body, {{"prefer", "RESPOND-ASYNC"}});
  EXPECT_EQ(accepted.status, 202);
  EXPECT_EQ(accepted.header("location"), "/jobs/" + sid);
  EXPECT_EQ(accepted.body, json({{"submission_id", sid}}).dump());
  // Stays "queued" for as long as the gate is shut, so this read does not depend on timing.
  EXPECT_EQ(request("GET", "/jobs/" + sid).body, R"({"state":"queued","progress":0.0})");
  EXPECT_EQ(bridge_.state->jobs->entry(sid, std::string("sub:42"))->seq, 1u);

  // The same POST again while it runs: same answer, the entry keeps its state, one run.
  auto again = request("POST", "/autopackage", body, {{"prefer", "respond-async"}});
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.header("location"), "/jobs/" + sid);
  ASSERT_TRUE(eventually([&] { return runs_.load() == 1; }));
  // A second run would start in the background after the 202, so it gets time to show up before
  // the count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runs_.load(), 1);

  open_gate();
  ASSERT_TRUE(eventually([&] { return request("GET", "/jobs/" + sid).json_body()["state"] == "submitted"; }));
  // Compared as text, which also pins the order of members and the "1.0" form of the number.
  EXPECT_EQ(request("GET", "/jobs/" + sid).body,
            R"({"state":"submitted","progress":1.0,"message":"submitted /p/async.ma"})");
  EXPECT_EQ(runs_.load(), 1);

  // "respond-async; x=1" asks for a waited POST.
  auto waited = std::async(std::launch::async, [&] {
    return request("POST", "/autopackage", R"({"scene_name":"/p/waited.ma"})", {{"prefer", "respond-async; x=1"}});
  });
  // The gate is opened after this run shows up, and the 200 with a full result then proves that
  // the parameter turned the preference off.
  ASSERT_TRUE(eventually([&] { return runs_.load() == 2; }));
  open_gate();
  auto waited_answer = waited.get();
  EXPECT_EQ(waited_answer.status, 200);
  EXPECT_EQ(waited_answer.body, R"({"status":"ok","msg":"submitted /p/waited.ma"})");

  // Another account sees only the neutral view.
  sign_out();
  sign_in("second@example.com", "second-password");
  // The first account's job exists and was submitted, yet the second account reads "failed" with a
  // fixed text, so nothing of the real result shows.
  EXPECT_EQ(request("GET", "/jobs/" + sid).body,
            job_status_json(BridgeJobStatus{"failed", 0.0, std::string(kNeutralText), std::nullopt}));
  EXPECT_TRUE(request("GET", "/jobs/" + sid).body.starts_with(R"({"state":"failed","progress":0.0,"error":"the app)"));
  const std::string failing = dcc::derive_submission_id("/p/fail.ma").id;
  EXPECT_EQ(request("POST", "/autopackage", R"({"scene_name":"/p/fail.ma"})", {{"prefer", "respond-async"}}).status, 202);
  // May come before the run reaches its wait, since the gate keeps the message.
  open_gate();
  ASSERT_TRUE(eventually([&] { return request("GET", "/jobs/" + failing).json_body()["state"] == "failed"; }));
  EXPECT_EQ(request("GET", "/jobs/" + failing).body,
            R"({"state":"failed","progress":0.0,"error":"the farm refused the scene"})");
  // An id with no entry gets a 404 that names it, unlike the neutral view of another account's
  // job.
  EXPECT_EQ(request("GET", "/jobs/nothing-here").body, R"({"msg":"job nothing-here not found","status":"failed"})");
  EXPECT_EQ(request("GET", "/jobs/nothing-here").status, 404);
}

TEST_F(BridgeTest, ASidThatCannotGoIntoAHeaderStartsNothing) {
  sign_in();
  start();
  // A sidecar names the submission with a line break in it.
  const auto scene_dir = dir_.path() / "scenes";
  fs::create_directories(scene_dir);
  // In the raw string the escapes stay as JSON text; parsing the file turns them into a real line
  // break inside the id. The file is found by the scene's stem, "split" for "split.ma".
  std::ofstream(scene_dir / "split_scene_info.json") << R"({"submission_id":"abc\r\nx-injected: 1"})";
  const std::string body = json({{"scene_name", (scene_dir / "split.ma").string()}}).dump();
  auto answer = request("POST", "/autopackage", body, {{"prefer", "respond-async"}});
  // The id would go into the location header, where the line break would begin a header of its
  // own. The request fails before a run or a job entry is made.
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "failed to parse header value");
  EXPECT_EQ(answer.header("x-injected"), "");
  // A run started in the background would show within this pause.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runs_.load(), 0);
  EXPECT_FALSE(bridge_.state->jobs->entry("abc\r\nx-injected: 1", std::string("sub:42")));
}

TEST_F(BridgeTest, AccountChangeDuringAWaitedRunGivesTheNeutralAnswer) {
  sign_in();
  start();
  auto waited = std::async(std::launch::async,
                           [&] { return request("POST", "/autopackage", R"({"scene_name":"/p/switch.ma"})"); });
  ASSERT_TRUE(eventually([&] { return runs_.load() == 1; }));
  // The account changes while the run is held, so the one that posted is no longer signed in when
  // the result arrives.
  sign_out();
  sign_in("second@example.com", "second-password");
  open_gate();
  auto answer = waited.get();
  EXPECT_EQ(answer.body, status_msg_body(failed_status(std::string(kNeutralText))));
  // The event is held back too, or the new account's window would hear of the old account's
  // submission.
  for (const auto& [name, payload] : events()) EXPECT_NE(name, "plugin-submit-ready");
}

TEST_F(BridgeTest, SignedOutPostsAreNeverJoined) {
  start();
  const std::string body = R"({"scene_name":"/p/anon.ma"})";
  auto a = std::async(std::launch::async, [&] { return request("POST", "/autopackage", body); });
  auto b = std::async(std::launch::async, [&] { return request("POST", "/autopackage", body); });
  // Same scene and same moment, yet two runs: with no owner the bridge cannot tell whether both
  // posts come from one user.
  ASSERT_TRUE(eventually([&] { return runs_.load() == 2; }));
  open_gate(2);
  EXPECT_EQ(a.get().status, 200);
  EXPECT_EQ(b.get().status, 200);
  EXPECT_FALSE(submitted()[0].owner);
}

TEST_F(BridgeTest, UserConfigsSignedInAndOut) {
  start();
  auto out = request("GET", "/user_configs");
  EXPECT_EQ(out.status, 200);
  // Signed out, the plug-in still gets the full set of members with neutral values. The json
  // object sorts its keys, so dump() can be compared byte for byte.
  EXPECT_EQ(out.body, json({{"uwf_id", 0},
                            {"vlxspaces", ""},
                            {"vlx_cloud_type", "awss3"},
                            {"display_cloud_type", "awss3"},
                            {"credits", 0.0},
                            {"full_name", ""},
                            {"working_folder_path", ""},
                            {"user_name", ""},
                            {"user_email", ""},
                            {"isSignedIn", false},
                            {"autoPackPath", autopack().string()},
                            {"user_languages", "en"}})
                          .dump());
  // A float written as 0.0, not as the integer 0, keeps the member's type the same with and
  // without credits.
  EXPECT_NE(out.body.find(R"("credits":0.0)"), std::string::npos);

  sign_in();
  // POST works like GET here, and the body is not parsed: "ignored" is not JSON and does no harm.
  auto in = request("POST", "/user_configs", "ignored");
  EXPECT_EQ(in.status, 200);
  auto v = in.json_body();
  EXPECT_EQ(v["isSignedIn"], true);
  EXPECT_EQ(v["uwf_id"], 9001);
  EXPECT_EQ(v["full_name"], "Ann Artist");
  EXPECT_EQ(v["vlxspaces"], "users/42/");
  EXPECT_EQ(v["working_folder_path"], "users/42/");  // "0" stands for none
  EXPECT_EQ(v["user_name"], "artist");
  EXPECT_EQ(v["user_email"], "artist@example.com");
  EXPECT_EQ(v["credits"], 250.5);

  farm_.fail("GET", "/user/credits", 500);
  // A failed credits lookup costs just that figure, which falls back to 0.0.
  EXPECT_EQ(request("GET", "/user_configs").json_body()["credits"], 0.0);
  farm_.fail("GET", "/auth/profile", 503);
  // A failed profile lookup makes the whole answer signed-out, although the sign-in itself still
  // stands.
  EXPECT_EQ(request("GET", "/user_configs").json_body()["isSignedIn"], false);
  EXPECT_EQ(request("GET", "/user_configs", {}, {}, "wrong").status, 403);
}

TEST_F(BridgeTest, CapabilitiesWithAndWithoutFarmVersions) {
  // Set before start(), because the bridge asks for the farm versions as soon as it is up. Holding
  // the answer keeps the first manifest without them.
  farm_.hold("GET", "/common/software/max");
  start();
  ASSERT_TRUE(farm_.wait_held("GET", "/common/software/max"));
  auto before = request("GET", "/capabilities");
  EXPECT_EQ(before.status, 200);
  auto manifest = before.json_body();
  EXPECT_FALSE(manifest.contains("farm_versions"));
  EXPECT_EQ(manifest, build_capabilities_manifest());
  EXPECT_EQ(manifest["supported_renderers"].size(), 20u);
  // Looks in the raw body, since parsing would hide how the rate 0.003 is written.
  EXPECT_NE(before.body.find(R"("render_priority_display_gpu":{"high":{"queue":"","rate":0.003,"unit":"OB-hr"})"),
            std::string::npos);
  EXPECT_NE(before.body.find("\"gpu_billing_note\":\"GPU rendering \xC2\xB7 same rate"), std::string::npos);
  EXPECT_TRUE(before.body.starts_with(R"({"dcc_version_matrix":{"3dsmax":{"map":{"25000":"2023")"));

  farm_.release("GET", "/common/software/max");
  ASSERT_TRUE(eventually([&] { return bridge_.state->farm_versions->snapshot().has_value(); }));
  auto after = request("GET", "/capabilities").json_body();
  ASSERT_TRUE(after.contains("farm_versions"));
  // The seed's "maya_2025" turns up under maya and 2025, with the renderer key below it.
  EXPECT_EQ(after["farm_versions"]["maya"]["2025"]["arnold"]["addon_name"], "mtoa");
  EXPECT_EQ(request("GET", "/capabilities").body, request("GET", "/capabilities").body);

  // The answer follows a later refresh, and one that ended without a value drops the member again.
  const json newer = {{"maya", {{"2026", json::object()}}}};
  // Puts a value straight into the cache, so the check does not depend on another answer from the
  // farm.
  bridge_.state->farm_versions->store({newer, dcc::FarmVersionsCache::Clock::now(), std::chrono::hours(1)});
  EXPECT_EQ(request("GET", "/capabilities").json_body()["farm_versions"], newer);
  bridge_.state->farm_versions->store({std::nullopt, dcc::FarmVersionsCache::Clock::now(), std::chrono::hours(1)});
  EXPECT_EQ(request("GET", "/capabilities").json_body(), build_capabilities_manifest());
}

TEST_F(BridgeTest, WithoutASubmissionPipelineThereIsNoAutopackageRoute) {
  // Without a submit callback the path does not exist at all, hence 404 and not a 405 or a failed
  // status.
  start({}, false);
  EXPECT_EQ(request("POST", "/autopackage", R"({"scene_name":"a"})").status, 404);
}

}  // namespace
}  // namespace vlx::local_http::test

namespace vlx::local_http::test {
namespace {

// The fake plug-in (tests/local_http/fake_plugin.py), a real child process, drives every route and sends hostile
// requests; afterwards the respond-async submission it made has ended as submitted, once.
TEST_F(BridgeTest, FakePluginDrivesEveryRoute) {
  sign_in();
  BridgeLimits limits;
  // Has to be set before start(), which copies the limits into the bridge's options.
  limits.read_deadline = 1s;
  start(limits);
  const auto scenes = dir_.path() / "scenes";
  fs::create_directories(scenes);
  // Error output is folded into the pipe so a failure can show it, and -B keeps Python from
  // writing bytecode files into the source tree.
  const std::string command = "python3 -B " + (testing::source_dir() / "tests/local_http/fake_plugin.py").string() +
                              " " + state_dir().string() + " " + scenes.string() + " 1 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  // Reads until the child closes its end. If the pipe were left to fill up, the child would block
  // on its output and not finish.
  std::string output;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, child)) output.append(chunk, n);
  // Waits for the child and gives its wait status, which is 0 just when it exited with code 0.
  const int status = ::pclose(child);
  // The run is held until the plug-in is done: it reads the job as "queued" on its way, whatever the timing.
  EXPECT_TRUE(eventually([this] { return runs_.load() == 1; }, 30s));
  open_gate();
  // Checked after the gate is open, with the script's whole output as the message.
  EXPECT_EQ(status, 0) << output;
  ASSERT_TRUE(eventually([&] {
    return request("GET", "/jobs/0b7e1c2a-1111-4222-8333-944445555666").json_body()["state"] == "submitted";
  }));
  EXPECT_EQ(runs_.load(), 1);
}

}  // namespace
}  // namespace vlx::local_http::test
