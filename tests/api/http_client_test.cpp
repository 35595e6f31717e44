/*
 * Drives the coroutine HTTP client against a live server process on loopback and checks what
 * arrived there as well as what the client returned. A typical test arms the double first (a
 * planned answer, a delay or a hold), sends a request, then compares the result with the double's
 * echo endpoint or call counters. Plans are bound to an endpoint and used up by its next requests,
 * so arming has to come before the fetch it is meant for. Tests that need overlap spawn fetches as
 * futures or race them against a timer; the others block on one fetch at a time. The redirect rule
 * and the URL encoders are tested as plain functions, without a server.
 */
#include "http_proxy/http_client.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "fakefarm.hpp"
#include "http_proxy/url.hpp"
#include "runtime.hpp"

namespace vlx::http {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeFarm;

// Every test gets its own double, so the call totals it asserts start from zero and count nothing
// from other tests.
class HttpClientTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the exchange ends, which is why lambdas given to a request may
  // capture the test's locals by reference. The request is taken by value, so a row of a const
  // table is copied in and stays usable for the failure text.
  FetchResult fetch(Request request) { return block_on(runtime_.executor(), client_->fetch(std::move(request))); }

  // Declared first and so destroyed last: the client and the double are gone before the executor
  // that ran the exchanges.
  Runtime runtime_{4, 2};
  FakeFarm farm_;
  std::shared_ptr<Client> client_ = *Client::create(ClientConfig{.user_agent = "vlx-test/1"});
};

TEST_F(HttpClientTest, ManyConcurrentExchangesAllComplete) {
  std::vector<std::future<FetchResult>> futures;
  // All forty are spawned before the first result is awaited, so they overlap on the one shared
  // client instead of running in turn.
  for (int i = 0; i < 40; ++i) {
    futures.push_back(asio::co_spawn(runtime_.executor(),
                                     client_->fetch(Request{.url = farm_.api_base() + "/plugin/latest-version/maya"}),
                                     asio::use_future));
  }
  int ok = 0;
  // Each future is drained even after a bad answer, which only leaves `ok` below 40; no exchange
  // is left running when the fixture is torn down.
  for (auto& f : futures) {
    auto r = f.get();
    if (r && r->status == 200 && json::parse(r->body)["latest_version"] == "2.3.0") ++ok;
  }
  EXPECT_EQ(ok, 40);
  // The server's own count sees what the answers cannot: a request sent twice would give 41 here
  // while `ok` stayed at 40.
  EXPECT_EQ(farm_.calls("GET", "/plugin/latest-version/maya"), 40);
}

TEST_F(HttpClientTest, SendsMethodBodyHeadersAndUserAgent) {
  Request request{.method = Method::Post,
                  .url = farm_.base() + "/__control/echo",
                  .headers = {{"X-Probe", "1"}, {"Content-Type", "application/json"}},
                  .body = R"({"a":1})"};
  auto answer = fetch(std::move(request));
  ASSERT_TRUE(answer) << answer.error().message;
  json echoed = json::parse(answer->body);
  EXPECT_EQ(echoed["method"], "POST");
  EXPECT_EQ(echoed["body"], R"({"a":1})");
  EXPECT_EQ(echoed["headers"]["User-Agent"], "vlx-test/1");
  EXPECT_EQ(echoed["headers"]["X-Probe"], "1");
  // An `Expect` header makes the sender wait for a go-ahead before the body, so the client must
  // not add one of its own.
  EXPECT_FALSE(echoed["headers"].contains("Expect"));
  // The lower-case name has to find the header however the server spelled it, since header names
  // have no case.
  EXPECT_EQ(answer->header("content-type"), "application/json");
}

// A bearer token must never follow a redirect to another host; on the same host it may.
TEST_F(HttpClientTest, AuthorizationStaysOnItsHostAcrossRedirects) {
  struct Case {
    std::string target;
    bool keeps_authorization;
  };
  const Case cases[] = {
      {"http://localhost:" + std::to_string(farm_.port()) + "/__control/echo", false},
      {"http://127.0.0.1:" + std::to_string(farm_.port()) + "/__control/echo", true},
  };
  for (const auto& c : cases) {
    // The count of 1 spends the planned 307 on this row's request, so each row arms its own. The
    // target is the echo endpoint, whose 200 answer lists the headers that survived the hop.
    farm_.fail("GET", "/user/credits", 307, 1, {{"headers", {{"Location", c.target}}}, {"body", json::object()}});
    auto answer = fetch(Request{.url = farm_.api_base() + "/user/credits", .headers = {{"Authorization", "Bearer secret-token"}}});
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_EQ(answer->status, 200) << c.target;
    json echoed = json::parse(answer->body);
    EXPECT_EQ(echoed["headers"].contains("Authorization"), c.keeps_authorization) << c.target;
  }
}

// A request body goes no further than its own origin: the other origin must never receive the request at all.
TEST_F(HttpClientTest, BodyNeverFollowsARedirectToAnotherOrigin) {
  // A second double on the same loopback address differs from the first only by its port, and that
  // alone makes it another origin.
  FakeFarm other;
  const std::string same_echo = farm_.base() + "/__control/echo";
  const std::string other_echo = other.base() + "/__control/echo";
  struct Case {
    int status;
    std::string target;
    bool refused;
    std::string method_there;  // when followed
  };
  // 307 and 308 keep the method and body, so they are refused across origins and followed as a
  // POST within one. 303 and 302 turn the POST into a GET with no body, which may then leave the
  // origin.
  const Case cases[] = {
      {307, other.base() + "/steal?password=hunter2", true, ""},
      {308, other.base() + "/steal?password=hunter2", true, ""},
      {307, same_echo, false, "POST"},
      {308, same_echo, false, "POST"},
      // These go on as a GET without the body, as browsers do; the bearer token stays behind.
      {303, other_echo, false, "GET"},
      {302, other_echo, false, "GET"},
  };
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.status) + " to " + c.target;
    farm_.fail("POST", "/auth/credentials", c.status, 1, {{"headers", {{"Location", c.target}}}, {"body", json::object()}});
    auto answer = fetch(Request{.method = Method::Post,
                                .url = farm_.api_base() + "/auth/credentials",
                                .headers = {{"Authorization", "Bearer secret-token"}, {"Content-Type", "application/json"}},
                                .body = R"({"password":"hunter2"})"});
    if (c.refused) {
      ASSERT_FALSE(answer) << name;
      EXPECT_EQ(answer.error().kind, TransportKind::Redirect) << name;
      // The origin only: the location's path and query may carry anything.
      EXPECT_EQ(answer.error().message,
                "redirect to " + other.base() + " refused: a request body is never sent to another origin");
      // A refused row has no answer to look into; reading `answer->body` below would be invalid.
      continue;
    }
    ASSERT_TRUE(answer) << name << ": " << answer.error().message;
    ASSERT_EQ(answer->status, 200) << name;
    json echoed = json::parse(answer->body);
    EXPECT_EQ(echoed["method"], c.method_there) << name;
    // Only a hop that stayed a POST may still carry the body; after a change to GET the echo has
    // to show an empty one.
    EXPECT_EQ(echoed["body"], c.method_there == "POST" ? R"({"password":"hunter2"})" : "") << name;
    // The token is dropped for a changed port too, as both doubles share the loopback address.
    EXPECT_EQ(echoed["headers"].contains("Authorization"), c.target == same_echo) << name;
    // The redirect answer's own headers and body are not the answer.
    EXPECT_FALSE(answer->header("Location")) << name;
  }
  // The 303 and 302 rows did reach this double, but at its control echo, which the call log does
  // not count. The log must therefore still be an empty object.
  EXPECT_EQ(other.all_calls(), json::object());
  // One call for each of the six rows: a refused row still sent its first request here, and the
  // followed ones went on to the echo path, which has no part in this count.
  EXPECT_EQ(farm_.calls("POST", "/auth/credentials"), 6);

  // A loop ends after ten hops.
  farm_.fail("GET", "/user/credits", 307, 20, {{"headers", {{"Location", farm_.api_base() + "/user/credits"}}}});
  auto looped = fetch(Request{.url = farm_.api_base() + "/user/credits"});
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, TransportKind::Redirect);
  EXPECT_EQ(looped.error().message, "too many redirects (more than 10)");
  // Eleven is the first request plus ten followed hops; the redirect in the eleventh answer is the
  // one refused.
  EXPECT_EQ(farm_.calls("GET", "/user/credits"), 11);

  // A request that must reach its own URL or nothing (a presigned PUT) follows no redirect, not even one that the
  // rule would allow.
  farm_.fail("POST", "/auth/credentials", 307, 1, {{"headers", {{"Location", same_echo}}}, {"body", json::object()}});
  // The same 307 to the same echo was followed in the table above, so only `follow_redirects =
  // false` can cause this refusal.
  auto pinned = fetch(Request{.method = Method::Post,
                              .url = farm_.api_base() + "/auth/credentials",
                              .body = "part bytes",
                              .follow_redirects = false});
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().kind, TransportKind::Redirect);
  EXPECT_EQ(pinned.error().message, "redirect to " + farm_.base() + " refused: this request is never redirected");
  // The six calls of the table plus this one, which is sent once and not repeated.
  EXPECT_EQ(farm_.calls("POST", "/auth/credentials"), 7);
}

// The rule itself, for what the loopback double cannot serve (https).
TEST(RedirectRule, RefusesDowngradesOtherSchemesAndBodiesLeavingTheirOrigin) {
  struct Case {
    std::string from;
    std::string to;
    int status;
    Method method;
    tl::expected<Method, std::string> expected;
  };
  // Wraps a text as the error side of `expected`, so that one column of the table can hold either
  // the method to go on with or a refusal.
  const auto refused = [](std::string text) { return tl::unexpected(std::move(text)); };
  const std::string body_refusal = " refused: a request body is never sent to another origin";
  const Case cases[] = {
      {"https://api.example/a", "http://api.example/a?token=1", 302, Method::Get,
       refused("redirect to http://api.example refused: https is never followed down to http")},
      {"https://api.example/a", "http://api.example:8080/a", 307, Method::Post,
       refused("redirect to http://api.example:8080 refused: https is never followed down to http")},
      {"https://api.example/a", "https://cdn.example/b?sig=x", 302, Method::Get, Method::Get},
      {"http://api.example/a", "https://api.example/a", 301, Method::Get, Method::Get},
      {"https://api.example/a", "https://API.example:443/b", 307, Method::Post, Method::Post},
      {"https://api.example/a", "https://api.example:8443/b", 308, Method::Post,
       refused("redirect to https://api.example:8443" + body_refusal)},
      {"http://api.example/a", "https://api.example/a", 307, Method::Post,
       refused("redirect to https://api.example" + body_refusal)},
      {"https://api.example/a", "https://evil.example/steal?password=x#f", 307, Method::Delete,
       refused("redirect to https://evil.example" + body_refusal)},
      {"https://api.example/a", "https://evil.example/x", 301, Method::Put,
       refused("redirect to https://evil.example" + body_refusal)},
      {"https://api.example/a", "https://evil.example/x", 302, Method::Post, Method::Get},
      {"https://api.example/a", "https://evil.example/x", 303, Method::Put, Method::Get},
      {"https://api.example/a", "https://evil.example/x", 303, Method::Head, Method::Head},
      {"https://api.example/a", "ftp://files.example/x", 302, Method::Get,
       refused("redirect to ftp://files.example refused: only http and https are followed")},
  };
  for (const auto& c : cases) {
    // Compares the whole `expected`, so a refusal for the right reason but with another text fails
    // as well.
    EXPECT_EQ(redirect_method(c.from, c.to, static_cast<std::uint16_t>(c.status), c.method), c.expected)
        << c.status << " " << method_name(c.method) << " " << c.from << " -> " << c.to;
  }
}

TEST_F(HttpClientTest, TransportFailuresAreClassified) {
  // Status 0 makes the double drop the connection without an answer, which the "dropped" row
  // expects to see as a Request failure.
  farm_.fail("GET", "/user/credits", 0);
  // Both delays are far longer than the limits that should end them: 3 s against a total limit of
  // 200 ms, and 30 s of silence against a stall limit of 1 s.
  farm_.control("delay", json{{"method", "GET"}, {"path", "/api/v2/common/software/maya"}, {"seconds", 3}, {"count", 1}});
  farm_.control("delay", json{{"method", "GET"}, {"path", "/api/v2/auth/profile"}, {"seconds", 30}, {"count", 1}});
  // A good status followed by a body that ends early separates a Body failure from a Request
  // failure, where no answer came at all.
  farm_.fail("GET", "/plugin/latest-version/maya", 200, 1, {{"raw", "0123456789abcdef"}, {"cut_body", true}});
  struct Case {
    std::string name;
    Request request;
    TransportKind kind;
  };
  // Each planned failure sits on an endpoint of its own, so the order of the rows does not matter.
  // A URL that cannot be parsed and a scheme that is not allowed both end as Build. The total
  // limit and the stall limit share the kind Timeout, so a caller cannot tell them apart by kind.
  const Case cases[] = {
      {"refused", Request{.url = "http://127.0.0.1:1/x"}, TransportKind::Connect},
      {"malformed url", Request{.url = "http//no scheme"}, TransportKind::Build},
      {"scheme refused", Request{.url = "file:///etc/passwd"}, TransportKind::Build},
      {"dropped", Request{.url = farm_.api_base() + "/user/credits"}, TransportKind::Request},
      {"own time limit", Request{.url = farm_.api_base() + "/common/software/maya", .timeout = 200ms},
       TransportKind::Timeout},
      {"stalled", Request{.url = farm_.api_base() + "/auth/profile", .stall_timeout = 1s}, TransportKind::Timeout},
      {"body cut short", Request{.url = farm_.api_base() + "/plugin/latest-version/maya"}, TransportKind::Body},
  };
  for (const auto& c : cases) {
    auto answer = fetch(c.request);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().kind, c.kind) << c.name << ": " << answer.error().message;
  }
}

TEST_F(HttpClientTest, BodySinkStreamsAndCanStop) {
  std::string streamed;
  // A chunk may end anywhere in the document, so the chunks are joined first and parsed after the
  // fetch. Each is copied at once, and returning true asks for the next one.
  auto answer = fetch(Request{.url = farm_.api_base() + "/common/software/maya", .on_body = [&](std::string_view chunk) {
                                streamed.append(chunk);
                                return true;
                              }});
  ASSERT_TRUE(answer);
  // What went to the sink is not collected a second time in the answer.
  EXPECT_TRUE(answer->body.empty());
  EXPECT_EQ(json::parse(streamed)["data"][0]["software_version_value"], "maya_2025");

  // Returning false ends the exchange as a Body error, so a caller that stops on purpose gets a
  // failure and not a short success.
  auto stopped = fetch(Request{.url = farm_.api_base() + "/common/software/maya",
                               .on_body = [](std::string_view) { return false; }});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, TransportKind::Body);
}

// A task that stops waiting (a deadline) stops the transfer; the client keeps serving.
TEST_F(HttpClientTest, CancellingTheAwaitingTaskStopsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  farm_.control("delay", json{{"method", "GET"}, {"path", "/api/v2/common/software/maya"}, {"seconds", 5}, {"count", 1}});
  // The coroutine reaches `this` through the closure object, so `race` has to stay alive until
  // `block_on` returns.
  auto race = [this]() -> Task<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    // Named first: GCC 12 destroys an aggregate temporary written inside a co_await expression twice.
    Request slow{.url = farm_.api_base() + "/common/software/maya"};
    // The operator cancels the loser and waits for it to finish; the index is 0 if the fetch won
    // and 1 for the timer. `as_tuple` hands over the timer's error code as a value, so a cancelled
    // timer does not throw.
    auto winner = co_await (client_->fetch(std::move(slow)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return winner.index();
  };
  // The 200 ms timer beats the 5 s delay, so the timer's index is expected.
  EXPECT_EQ(block_on(runtime_.executor(), race()), 1u);
  auto next = fetch(Request{.url = farm_.api_base() + "/plugin/latest-version/maya"});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

// A lane sends one exchange at a time in the order given; what waits behind a busy lane reaches nobody until its
// turn. An exchange held back by its caller, or whose caller gave up while it waited, is never sent, and the lane
// goes on. A hold keeps the lane until released: an exchange behind it is refused at once, another hold waits.
TEST_F(HttpClientTest, ALaneSendsOneExchangeAtATimeInOrder) {
  using namespace asio::experimental::awaitable_operators;
  const std::string slow = "/common/software/maya";
  const std::string fast = "/plugin/latest-version/maya";
  auto lane = client_->make_lane();
  // Starts an exchange on the shared lane without waiting for it. An empty `may_start` sets no
  // condition.
  auto on_lane = [&](const std::string& path, std::function<bool()> may_start = {}) {
    Request request{.url = farm_.api_base() + path};
    request.lane = lane;
    request.may_start = std::move(may_start);
    return asio::co_spawn(runtime_.executor(), client_->fetch(std::move(request)), asio::use_future);
  };

  farm_.hold("GET", slow);
  auto first = on_lane(slow);
  // Makes sure the slow request has reached the double, so the lane is known to be busy before
  // anything queues behind it.
  ASSERT_TRUE(farm_.wait_held("GET", slow));
  auto held_back = on_lane(fast, [] { return false; });
  // Gives up while it waits behind the held exchange.
  auto gave_up = [&]() -> Task<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    Request request{.url = farm_.api_base() + fast};
    request.lane = lane;
    auto winner = co_await (client_->fetch(std::move(request)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return winner.index();
  };
  EXPECT_EQ(block_on(runtime_.executor(), gave_up()), 1u);
  auto second = on_lane(fast);
  // Gives a request that wrongly overtook the slow one time to arrive; without the pause a count
  // of 0 would prove little.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(farm_.calls("GET", fast), 0) << "nothing passes the exchange on the wire";
  farm_.release("GET", slow);

  auto one = first.get();
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->status, 200);
  auto back = held_back.get();
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().kind, TransportKind::Cancelled);
  auto two = second.get();
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->status, 200);
  // Three fast exchanges were given to the lane: one held back, one given up and `second`. Only
  // the last may reach the double.
  EXPECT_EQ(farm_.calls("GET", fast), 1) << "only the exchange that was still wanted went out";

  auto hold = block_on(runtime_.executor(), client_->hold(lane));
  ASSERT_TRUE(hold);
  // The hold is still in force here, so an exchange that queued instead of being refused would
  // leave this `get` waiting forever.
  auto refused_behind = on_lane(fast).get();
  ASSERT_FALSE(refused_behind);
  EXPECT_TRUE(refused_by_a_held_lane(refused_behind.error()));
  // A second hold is still pending after 200 ms and is granted once the first is released, unlike
  // the exchange above.
  auto next_hold = asio::co_spawn(runtime_.executor(), client_->hold(lane), asio::use_future);
  EXPECT_EQ(next_hold.wait_for(200ms), std::future_status::timeout);
  hold->release();
  auto second_hold = next_hold.get();
  ASSERT_TRUE(second_hold);
  second_hold->release();
  auto after = on_lane(fast).get();
  ASSERT_TRUE(after) << after.error().message;
  // `second` and `after` make two; the exchange refused behind the hold was never sent.
  EXPECT_EQ(farm_.calls("GET", fast), 2);

  // A lane of another client is refused, not used.
  auto other = *Client::create(ClientConfig{});
  Request foreign{.url = farm_.api_base() + fast};
  // Lanes belong to the client that made them; this one comes from `other` but is used with the
  // fixture's client, and ends with the kind a malformed URL gets.
  foreign.lane = other->make_lane();
  auto refused = fetch(std::move(foreign));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TransportKind::Build);
}

// Test builds send a host's requests to the double without touching the URL.
TEST_F(HttpClientTest, EndpointRedirectionKeepsTheUrl) {
  // The four parts are the host and port of the URL, then the address and port to connect to
  // instead. The URL names no port, so it matches through 80, the default for http.
  auto redirected = *Client::create(
      ClientConfig{.connect_to = {"api.velmora.test:80:127.0.0.1:" + std::to_string(farm_.port())}});
  auto answer = block_on(runtime_.executor(), redirected->fetch(Request{.url = "http://api.velmora.test/__control/echo"}));
  ASSERT_TRUE(answer) << answer.error().message;
  // The Host header still names the URL's host, so the server sees the request as if it had been
  // addressed directly.
  EXPECT_EQ(json::parse(answer->body)["headers"]["Host"], "api.velmora.test");
}

// Test builds trust the double's test authority in place of the system store; without it the same listener is
// refused.
TEST_F(HttpClientTest, TrustsTheGivenAuthorityAndStillVerifies) {
  const std::string tls = farm_.tls_base();
  const std::string url = tls + "/__control/echo";
  auto trusting = *Client::create(ClientConfig{.ca_file = vlx::testing::test_ca_file().string()});
  auto answer = block_on(runtime_.executor(), trusting->fetch(Request{.url = url}));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);

  // Takes the port after the last colon and asks for the same listener by name, so the certificate
  // has to be valid for `localhost` as well as for the address.
  auto answer_by_name = block_on(runtime_.executor(),
                                 trusting->fetch(Request{.url = "https://localhost:" + tls.substr(tls.rfind(':') + 1) +
                                                                "/__control/echo"}));
  ASSERT_TRUE(answer_by_name) << answer_by_name.error().message;

  // The fixture's client was created without `ca_file`, so the listener that was accepted above
  // has to fail as Tls.
  auto refused = block_on(runtime_.executor(), client_->fetch(Request{.url = url}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TransportKind::Tls) << refused.error().message;
}

// The two encoders differ on purpose-built input: a space becomes `+` in a form but `%20` in a
// path. Forms keep `*-._` and escape `~`, and é is escaped byte by byte as `%C3%A9`. In a path
// segment the dots and slashes are escaped too, so `../` cannot climb to another endpoint, and a
// percent sign becomes `%25`, so the text is not taken for an existing escape.
TEST(Url, FormEncodingAndPathSegments) {
  EXPECT_EQ(form_urlencode({{"a b", "x&y=z"}, {"k", "caf\xc3\xa9*-._~"}}), "a+b=x%26y%3Dz&k=caf%C3%A9*-._%7E");
  EXPECT_EQ(encode_path_segment("maya"), "maya");
  EXPECT_EQ(encode_path_segment("../auth/profile?x#y"), "%2E%2E%2Fauth%2Fprofile%3Fx%23y");
  EXPECT_EQ(encode_path_segment("3ds max%"), "3ds%20max%25");
}

}  // namespace
}  // namespace vlx::http
