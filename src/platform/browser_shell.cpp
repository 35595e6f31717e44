#include "platform/browser_shell.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "embed/page_wire_protocol.hpp"
#include "ipc/json_read.hpp"
#include "log.hpp"
#include "text.hpp"
#include "platform/drops.hpp"
#include "platform/http_refusal.hpp"
#include "platform/page_wire.hpp"
#include "platform/private_file.hpp"
#include "race.hpp"
#include "runtime.hpp"

namespace vlx::platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace wire = embed::page_wire;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Beast's own default, named: the page's requests carry a few short headers.
constexpr std::uint32_t kMaxHeader = 8 * 1024;
// An idle keep-alive connection is dropped after this; the page simply opens a new one.
constexpr auto kReadTimeout = 60s;
constexpr auto kWriteTimeout = 60s;
constexpr std::string_view kInfoFileName = "shell.json";

// One listener of /ipc/events: what is still to be written to it, and a bell rung when there is more.
struct Subscriber {
  explicit Subscriber(asio::any_io_executor ex) : bell(std::move(ex), 1) {}

  void push(std::string_view record) {
    {
      std::lock_guard lock(mu);
      pending.append(record);
    }
    bell.try_send(error_code{});  // a full bell has already been rung: the writer takes everything at once
  }
  std::string take() {
    std::lock_guard lock(mu);
    std::string out;
    out.swap(pending);
    return out;
  }

  std::mutex mu;
  std::string pending;
  asio::experimental::concurrent_channel<void(error_code)> bell;
};

// The ordered stream to the page. Records are appended to every listener under one lock, which fixes their order;
// with nobody listening they wait in the backlog for the next listener.
class EventHub final : public Outbound {
 public:
  void event(std::string_view name, const ordered_json& payload) override {
    publish(wire::sse_record(wire::kSseEvent, wire::event_frame(name, payload)));
  }
  void channel(std::uint32_t id, const ordered_json& frame) override {
    publish(wire::sse_record(wire::kSseChannel, wire::channel_frame(id, frame)));
  }

  std::shared_ptr<Subscriber> subscribe(asio::any_io_executor ex) {
    auto sub = std::make_shared<Subscriber>(std::move(ex));
    std::lock_guard lock(mu_);
    for (auto& record : backlog_.take()) sub->push(record);
    subs_.push_back(sub);
    return sub;
  }
  void unsubscribe(const std::shared_ptr<Subscriber>& sub) {
    std::lock_guard lock(mu_);
    std::erase(subs_, sub);
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& sub : subs_) sub->bell.close();
    subs_.clear();
  }

 private:
  void publish(std::string record) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (subs_.empty()) {
      if (backlog_.push(std::move(record)) && backlog_.dropped() == 1) {
        VLX_WARN("browser shell: no page is listening; dropping the oldest held events");
      }
      return;
    }
    for (auto& sub : subs_) sub->push(record);
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<Subscriber>> subs_;
  Backlog backlog_;
  bool closed_ = false;
};

using AnswerChannel = asio::experimental::concurrent_channel<void(error_code, bool, ordered_json)>;

// The waiting request's end of a call's answer slot. Should every copy of the slot go without an answer (the
// runtime stopping under a running command), the request is still answered instead of hanging.
struct PendingAnswer {
  PendingAnswer(std::shared_ptr<AnswerChannel> ch, std::string command) : channel(std::move(ch)), name(std::move(command)) {}
  ~PendingAnswer() {
    if (!answered) {
      channel->try_send(error_code{}, false, ordered_json(fmt::format("Command {} gave no answer", name)));
    }
  }
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;

  void give(bool ok, ordered_json value) {
    answered = true;
    channel->try_send(error_code{}, ok, std::move(value));
  }

  std::shared_ptr<AnswerChannel> channel;
  std::string name;
  bool answered = false;
};

[[nodiscard]] Result<std::string> random_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return fail("no random bytes for the token");
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Written under a temporary name and renamed, so a reader never sees half a file; 0600 because it holds the token.
[[nodiscard]] Status write_shell_info(const std::filesystem::path& file, std::string_view content) {
  return write_private_file(file, file.string() + fmt::format(".{}.tmp", ::getpid()), content);
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response text_response(http::status status, std::string_view text) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::string(text);
  return res;
}

// Members in the order they were written (an answer's own order).
Response json_response(http::status status, const ordered_json& value) {
  Response res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  return res;
}

// The window operations a page may call here: with no window there is nothing to move, so the controls succeed
// doing nothing and the read-outs are not available.
std::optional<json> browser_window_op(std::string_view operation) {
  static constexpr std::array<std::string_view, 10> kControls = {
      "window.show",     "window.hide",       "window.close",           "window.minimize",  "window.unminimize",
      "window.maximize", "window.unmaximize", "window.toggle_maximize", "window.set_focus", "window.start_dragging"};
  for (auto c : kControls) {
    if (c == operation) return json(nullptr);
  }
  return std::nullopt;
}

}  // namespace

struct BrowserShell::Core {
  Core(asio::any_io_executor executor, std::string secret, ShellOptions& options)
      : ex(std::move(executor)),
        acceptor(asio::make_strand(ex)),
        token(std::move(secret)),
        pages(std::move(options.pages)),
        info_file(options.data_dir / kInfoFileName),
        hub(std::make_shared<EventHub>()),
        page_wire(hub, options.package, options.identifier),
        test_picks(options.test_picks) {}

  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::string token;
  std::string host;    // "127.0.0.1:<port>", the only Host a request may name
  std::string origin;  // "http://127.0.0.1:<port>"
  PageSource pages;
  std::filesystem::path info_file;
  std::shared_ptr<EventHub> hub;
  PageWire page_wire;
  std::atomic<bool> serving{false};
  // Which page instances (the page's kPageHeader) are listening. A page whose stream dropped may reconnect, so it
  // is not gone yet; once another page's stream opens (the reload, or a new tab), every page left without a stream
  // is taken as gone.
  std::mutex pages_mu;
  std::map<std::string, int, std::less<>> page_streams;  // page -> its open streams
  std::set<std::string, std::less<>> pages_without_stream;

  void stream_opened(const std::string& page) {
    std::vector<std::string> gone;
    {
      std::lock_guard lock(pages_mu);
      ++page_streams[page];
      pages_without_stream.erase(page);
      gone.assign(pages_without_stream.begin(), pages_without_stream.end());
      pages_without_stream.clear();
    }
    for (const auto& key : gone) page_wire.end_page(key);
  }
  void stream_closed(const std::string& page) {
    std::lock_guard lock(pages_mu);
    auto it = page_streams.find(page);
    if (it == page_streams.end() || --it->second > 0) return;
    page_streams.erase(it);
    pages_without_stream.insert(page);
  }
  // Answers a /__test/ request (path, whether POST, body) with a status and a JSON body; unset outside the e2e build.
  std::function<std::pair<http::status, json>(std::string_view, bool, const std::string&)> test_route;
  // Routes added by the start-up (add_test_route); filled before serving, only read afterwards.
  std::map<std::string, BrowserShell::TestRoute, std::less<>> added_test_routes;
  // Picks a test queued for "dialog.open", oldest first; each is a list of paths or null (cancelled).
  bool test_picks = false;
  std::mutex picks_mu;
  std::deque<json> picks;
};

namespace {

using Core = BrowserShell::Core;

Task<Response> call_command(std::shared_ptr<Core> core, const Request& req, std::string name) {
  std::variant<ipc::JsonPayload, ipc::BytesPayload> payload;
  if (req[http::field::content_type].starts_with("application/octet-stream")) {
    payload = ipc::BytesPayload{std::vector<std::uint8_t>(req.body().begin(), req.body().end())};
  } else if (!req.body().empty()) {
    auto parsed = ipc::parse_strict(req.body());
    if (!parsed) {
      co_return json_response(http::status::bad_request,
                              json(fmt::format("invalid JSON arguments for command {}: {}", name, parsed.error())));
    }
    payload = ipc::JsonPayload{std::move(parsed->value), std::move(parsed->duplicates)};
  }

  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<AnswerChannel>(ex, 1);
  auto pending = std::make_shared<PendingAnswer>(channel, name);
  auto on_answer = [pending](bool ok, ordered_json value) { pending->give(ok, std::move(value)); };
  pending.reset();  // the slot alone keeps it, so a slot dropped unanswered still answers
  // The token is handed only to the embedded page, so a caller holding it is the application's own page.
  // A page that names itself gets channels that close when it goes; one that does not keeps them open.
  const std::string_view page_key = req[wire::kPageHeader];
  auto page = page_key.empty() ? nullptr : core->page_wire.page(std::string(page_key));
  core->page_wire.route(std::move(name), std::move(payload), ipc::AnswerSlot(std::move(on_answer)),
                     embed::Caller{"main", true}, &browser_window_op, std::move(page));

  auto [ec, ok, value] = co_await channel->async_receive(use_tuple);
  if (ec) co_return json_response(http::status::service_unavailable, json("the client is shutting down"));
  co_return json_response(ok ? http::status::ok : http::status::bad_request, value);
}

// {paths: [text, ...] | null}: the answer of the next "dialog.open".
Response queue_pick(Core& core, const Request& req) {
  const json body = json::parse(req.body(), nullptr, false);
  const auto it = body.is_object() ? body.find("paths") : body.end();
  const bool ok = it != body.end() && (it->is_null() || (it->is_array() && std::all_of(it->begin(), it->end(), [](const json& p) {
                                                           return p.is_string();
                                                         })));
  if (!ok) return text_response(http::status::bad_request, "expected {\"paths\": [text, ...] | null}");
  std::lock_guard lock(core.picks_mu);
  core.picks.push_back(*it);
  return json_response(http::status::ok, json{{"queued", core.picks.size()}});
}

// {paths: [text, ...]}: a drop of those files on the window, as the window shell reports one: the drag enters,
// moves and is let go, in that order.
Response play_drop(Core& core, const Request& req) {
  const json body = json::parse(req.body(), nullptr, false);
  const auto it = body.is_object() ? body.find("paths") : body.end();
  const bool ok = it != body.end() && it->is_array() && !it->empty() &&
                  std::all_of(it->begin(), it->end(), [](const json& p) { return p.is_string(); });
  if (!ok) return text_response(http::status::bad_request, "expected {\"paths\": [text, ...]}");
  const auto paths = it->get<std::vector<std::string>>();
  core.hub->event(kDragEnterEvent, drag_payload(paths, 0, 0));
  core.hub->event(kDragOverEvent, drag_payload({}, 0, 0));
  core.hub->event(kDragDropEvent, drag_payload(paths, 0, 0));
  return json_response(http::status::ok, json{{"dropped", paths.size()}});
}

Response page(const Core& core, std::string_view target) {
  if (!core.pages) return text_response(http::status::not_found, "not found");
  embed::PageResponse served = core.pages(target);
  Response res{static_cast<http::status>(served.status), 11};
  for (const auto& [name, value] : served.headers) res.set(name, value);
  // Chromium lets one request at a time write a URL's cache entry and parks every other request for that URL behind
  // it; a load cut short by a quick reload can leave the next load's fonts and scripts parked for seconds. The files
  // come from memory over loopback, so nothing is gained by caching them.
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(served.body);
  return res;
}

Task<void> pump_events(std::shared_ptr<Subscriber> sub, beast::tcp_stream& stream) {
  for (;;) {
    auto [ec] = co_await sub->bell.async_receive(use_tuple);
    if (ec) break;
    std::string out = sub->take();
    if (out.empty()) continue;
    auto [wec, n] = co_await asio::async_write(stream, asio::buffer(out), use_tuple);
    if (wec) break;
  }
  // Also ends the read that watches for the page going away.
  beast::get_lowest_layer(stream).cancel();
}

Task<void> watch_close(beast::tcp_stream& stream) {
  std::array<char, 512> scratch{};
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) co_return;
  }
}

// Writes events until the page closes its end (or a write fails).
Task<void> pump_until_closed(std::shared_ptr<Subscriber> sub, beast::tcp_stream& stream) {
  using namespace asio::experimental::awaitable_operators;
  co_await (pump_events(std::move(sub), stream) || watch_close(stream));
}

Task<void> serve_events(std::shared_ptr<Core> core, beast::tcp_stream& stream, std::string page) {
  auto ex = co_await asio::this_coro::executor;
  if (!page.empty()) core->stream_opened(page);
  // Subscribed before the headers go out: once the page has the headers, nothing sent later can miss it.
  auto sub = core->hub->subscribe(ex);
  http::response<http::empty_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(false);  // the stream ends with the connection
  http::response_serializer<http::empty_body> serializer{res};
  stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await http::async_write_header(stream, serializer, use_tuple);
  stream.expires_never();
  if (!ec) {
    co_await on_strand(pump_until_closed(sub, stream));
  }
  core->hub->unsubscribe(sub);
  if (!page.empty()) core->stream_closed(page);
}

enum class Route { Page, Call, Events, TestPick, TestDrop, Forbidden, BadMethod, Test };
constexpr std::string_view kTestPrefix = "/__test/";
constexpr std::string_view kTestPickPath = "/__test/pick";
constexpr std::string_view kTestDropPath = "/__test/drop";

// The request's target in origin form ("/path?query") when the request is meant for this shell, nothing otherwise.
// A page on another site that resolves its own name to 127.0.0.1 (DNS rebinding) still sends its own name: only
// the one Host header naming this shell is taken, and a request line naming a site (absolute form) must name this
// one too, since a server that honours either would be answering for another site.
std::optional<std::string_view> own_target(const Core& core, const Request& req) {
  if (req.count(http::field::host) != 1 || req[http::field::host] != core.host) return std::nullopt;
  std::string_view target = req.target();
  if (target.starts_with('/')) return target;
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || !iequals_ascii(target.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  target.remove_prefix(kScheme.size());
  if (!target.starts_with(core.host)) return std::nullopt;
  target.remove_prefix(core.host.size());
  if (target.empty()) return "/";
  if (!target.starts_with('/')) return std::nullopt;
  return target;
}

// Answers a request that cannot be read whole and ends the connection.
Task<void> refuse_and_close(beast::tcp_stream& stream, http::status status, std::string_view text) {
  co_await platform::refuse_and_close(stream, text_response(status, text), kWriteTimeout);
}

Task<void> session(std::shared_ptr<Core> core, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeader);
    // The length a body announces is checked here once the header is in, so that an oversized body is answered
    // before any of it is read; a body sent in chunks is stopped at the same size as it comes.
    parser.body_limit(boost::none);
    stream.expires_after(kReadTimeout);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (hec == http::error::header_limit) {
      co_await refuse_and_close(stream, http::status::request_header_fields_too_large,
                                "request header fields too large");
      co_return;
    }
    if (hec) break;
    if (parser.content_length().value_or(0) > ipc::kMaxCallBody) {
      co_await refuse_and_close(stream, http::status::payload_too_large, "payload too large");
      co_return;
    }
    parser.body_limit(ipc::kMaxCallBody);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec == http::error::body_limit) {
      co_await refuse_and_close(stream, http::status::payload_too_large, "payload too large");
      co_return;
    }
    if (ec) break;
    Request req = parser.release();
    stream.expires_never();

    const std::optional<std::string_view> target = own_target(*core, req);
    const std::string_view path = target ? target->substr(0, target->find('?')) : std::string_view();
    Route route = Route::Page;
    if (!target) {
      route = Route::Forbidden;
    } else if (path.starts_with(wire::kIpcPrefix)) {
      if (!same_secret(req[wire::kTokenHeader], core->token)) route = Route::Forbidden;
      else if (path == wire::kEventsPath) route = req.method() == http::verb::get ? Route::Events : Route::BadMethod;
      else route = req.method() == http::verb::post ? Route::Call : Route::BadMethod;
    } else if (core->test_picks && path == kTestPickPath) {
      if (!same_secret(req[wire::kTokenHeader], core->token)) route = Route::Forbidden;
      else route = req.method() == http::verb::post ? Route::TestPick : Route::BadMethod;
    } else if (core->test_picks && path == kTestDropPath) {
      if (!same_secret(req[wire::kTokenHeader], core->token)) route = Route::Forbidden;
      else route = req.method() == http::verb::post ? Route::TestDrop : Route::BadMethod;
    } else if (path.starts_with(kTestPrefix) && core->test_route) {
      route = same_secret(req[wire::kTokenHeader], core->token) ? Route::Test : Route::Forbidden;
    } else if (req.method() != http::verb::get) {
      route = Route::BadMethod;
    }

    if (route == Route::Events) {
      co_await serve_events(core, stream, std::string(req[wire::kPageHeader]));
      co_return;
    }
    Response res;
    switch (route) {
      case Route::Forbidden: res = text_response(http::status::forbidden, "forbidden"); break;
      case Route::BadMethod: res = text_response(http::status::method_not_allowed, "method not allowed"); break;
      case Route::Call:
        res = co_await call_command(core, req, std::string(path.substr(wire::kIpcPrefix.size())));
        break;
      case Route::Test: {
        auto [status, body] = core->test_route(path, req.method() == http::verb::post, req.body());
        res = json_response(status, body);
        break;
      }
      case Route::TestPick: res = queue_pick(*core, req); break;
      case Route::TestDrop: res = play_drop(*core, req); break;
      case Route::Page:
      case Route::Events: res = page(*core, *target); break;
    }
    const bool keep_alive = req.keep_alive() && route != Route::Forbidden;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    stream.expires_after(kWriteTimeout);
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    if (wec || !keep_alive) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> accept_loop(std::shared_ptr<Core> core) {
  for (;;) {
    asio::any_io_executor strand = asio::make_strand(core->ex);
    auto [ec, socket] = co_await core->acceptor.async_accept(strand, use_tuple);
    if (!core->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait instead of spinning on the same error.
      VLX_WARN("browser shell: accept failed: {}", ec.message());
      asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    asio::co_spawn(strand, session(core, std::move(socket)), asio::detached);
  }
}

}  // namespace

Result<std::unique_ptr<BrowserShell>> BrowserShell::create(ShellOptions options) {
  if (!options.executor) return fail("browser shell: no runtime to serve on");
  auto token = random_token();
  if (!token) return tl::unexpected(std::move(token.error()).context("browser shell"));
  auto core = std::make_shared<Core>(options.executor, std::move(*token), options);
  if (core->test_picks) {
    std::weak_ptr<Core> weak = core;
    core->page_wire.set_dialog_op([weak](std::string_view op, const json& args, ipc::AnswerSlot answer) {
      auto c = weak.lock();
      if (!c || op != "dialog.open") return answer.reject(fmt::format("Shell operation {} is not available", op));
      auto read = open_dialog_args(args);
      if (!read) return answer.reject(read.error().what());
      json pick = nullptr;  // nothing queued: as if the person cancelled
      {
        std::lock_guard lock(c->picks_mu);
        if (!c->picks.empty()) {
          pick = std::move(c->picks.front());
          c->picks.pop_front();
        }
      }
      if (pick.is_array() && pick.empty()) pick = nullptr;
      if (pick.is_array() && !read->multiple) pick = pick.front();
      answer.resolve(std::move(pick));
    });
  }

  error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  core->acceptor.open(loopback.protocol(), ec);
  if (!ec) core->acceptor.bind(loopback, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("browser shell: listen on 127.0.0.1: {}", ec.message()));
  core->port = core->acceptor.local_endpoint().port();
  core->host = fmt::format("127.0.0.1:{}", core->port);
  core->origin = fmt::format("http://{}", core->host);

  // A file from an earlier run names a port nobody answers on; it comes back once this run serves.
  std::error_code ignored;
  std::filesystem::remove(core->info_file, ignored);
  const bool test_routes = options.test_routes;
  auto shell = std::unique_ptr<BrowserShell>(new BrowserShell(std::move(core)));
  if (test_routes) shell->enable_test_routes();
  return shell;
}

void BrowserShell::enable_test_routes() {
  // The shell outlives its server: the routes run only while the process does.
  core_->test_route = [this](std::string_view path, bool post, const std::string& body)
      -> std::pair<http::status, json> {
    const auto desktop = headless_desktop();
    const json args = body.empty() ? json::object() : json::parse(body, nullptr, false);
    if (path == "/__test/desktop" && !post) return {http::status::ok, desktop->to_json()};
    if (!post || !args.is_object()) return {http::status::bad_request, json("a POST with a JSON object")};
    if (path == "/__test/menu" && args.contains("id") && args["id"].is_string()) {
      post_to_main([desktop, id = args["id"].get<std::string>()] { (void)desktop->click(id); });
      return {http::status::ok, json(nullptr)};
    }
    if (path == "/__test/exit" && args.contains("code") && args["code"].is_number_integer()) {
      request_exit(args["code"].get<int>());
      return {http::status::ok, json(nullptr)};
    }
    if (path == "/__test/quit-dialog" && args.contains("answer") && args["answer"].is_string()) {
      const std::string answer = args["answer"].get<std::string>();
      if (answer != "ok" && answer != "cancel") return {http::status::bad_request, json("answer: ok or cancel")};
      const auto given = answer == "ok" ? DialogAnswer::Ok : DialogAnswer::Cancel;
      // An open dialog is answered now; otherwise the next one will be.
      post_to_main([desktop, given] {
        if (!desktop->answer_dialog(given)) desktop->script_dialog_answer(given);
      });
      return {http::status::ok, json(nullptr)};
    }
    if (auto added = core_->added_test_routes.find(path); added != core_->added_test_routes.end()) {
      auto [status, answer] = added->second(args);
      return {static_cast<http::status>(status), std::move(answer)};
    }
    return {http::status::not_found, json("no such test route")};
  };
}

void BrowserShell::add_test_route(std::string path, TestRoute route) {
  core_->added_test_routes.insert_or_assign(std::move(path), std::move(route));
}

BrowserShell::~BrowserShell() {
  core_->hub->close();
  asio::post(core_->acceptor.get_executor(), [core = core_] {
    error_code ignored;
    core->acceptor.close(ignored);
  });
}

void BrowserShell::set_dispatcher(std::shared_ptr<ipc::Dispatcher> dispatcher) {
  core_->page_wire.set_dispatcher(std::move(dispatcher));
}

void BrowserShell::emit(std::string_view event, const nlohmann::ordered_json& payload) { core_->hub->event(event, payload); }

std::shared_ptr<ipc::ChannelSink> BrowserShell::channel_sink() { return core_->page_wire.channels_for({}); }

std::string BrowserShell::address() const { return wire::page_url(core_->origin, core_->token); }
std::string BrowserShell::origin() const { return core_->origin; }
std::uint16_t BrowserShell::port() const { return core_->port; }
std::filesystem::path BrowserShell::info_file() const { return core_->info_file; }

Status BrowserShell::serve() {
  if (core_->serving.exchange(true)) return {};
  const json info = {{"url", address()}, {"token", core_->token}};
  if (auto written = write_shell_info(core_->info_file, info.dump()); !written) {
    core_->serving = false;
    return tl::unexpected(std::move(written.error()).context("browser shell"));
  }
  asio::co_spawn(core_->acceptor.get_executor(), accept_loop(core_), asio::detached);
  return {};
}

Result<int> BrowserShell::run(SetupHook setup) {
  if (setup) {
    if (auto ready = setup(*this); !ready) return tl::unexpected(std::move(ready.error()));
  }
  if (auto served = serve(); !served) return tl::unexpected(std::move(served.error()));
  return loop_.run();
}

}  // namespace vlx::platform
