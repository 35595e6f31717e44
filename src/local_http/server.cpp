/*
 * Serves a small HTTP interface on the loopback address through which plug-ins submit scenes, poll
 * jobs and exchange confirmation files. start_plugin_bridge binds a port, writes the port and
 * token to a discovery file and only then spawns the accept loop, which gives each connection a
 * coroutine on its own strand. A connection picks the route from the header alone, reads the body
 * if the route stands, and passes the request to a handler. Each handler runs the guard check
 * before it touches the account, the job table or the disk. The shared BridgeState carries the
 * token, the job table and the callbacks between them.
 */
#include "local_http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "api/errors.hpp"
#include "dcc/sidecars.hpp"
#include "dcc/submission_id.hpp"
#include "ipc/json_read.hpp"
#include "local_http/capabilities.hpp"
#include "local_http/guard.hpp"
#include "log.hpp"
#include "platform/app_dirs.hpp"
#include "platform/http_refusal.hpp"
#include "platform/private_file.hpp"
#include "state/clock.hpp"
#include "text.hpp"

namespace vlx::local_http {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using nlohmann::json;
using namespace std::chrono_literals;

// Awaited operations that use this token return their error code as the first tuple element
// instead of throwing, so the loops below can tell a timeout or a closed peer apart and leave in
// order.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kBindIp = "127.0.0.1";
constexpr int kBacklog = 128;
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kJsonType = "application/json";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// ---- answers ----

Response text_response(http::status status, std::string_view text) {
  // 11 is Beast's notation for HTTP/1.1. These builders set neither Content-Length nor keep-alive;
  // serve_connection fills in both just before it writes the answer.
  Response res{status, 11};
  res.set(http::field::content_type, kTextType);
  res.body() = std::string(text);
  return res;
}

Response json_text_response(http::status status, std::string body) {
  Response res{status, 11};
  res.set(http::field::content_type, kJsonType);
  res.body() = std::move(body);
  return res;
}

// An object built on the spot: its keys come out sorted.
Response json_response(http::status status, const json& value) {
  // File contents and ids can reach this point with bytes that are not UTF-8. The replace handler
  // writes U+FFFD for them, where the default one would throw.
  return json_text_response(status, value.dump(-1, ' ', false, json::error_handler_t::replace));
}

Response empty_response(http::status status) { return Response{status, 11}; }

Response forbidden_response() {
  return json_response(http::status::forbidden, json{{"status", "failed"}, {"msg", "forbidden"}});
}

Response invalid_id_response() {
  return json_response(http::status::bad_request, json{{"status", "failed"}, {"msg", "invalid id"}});
}

// ---- the route table ----

enum class RouteId { UserConfigs, Autopackage, Capabilities, JobStatus, Analyze, Actions, PendingActions, ActionResult };

// Check kind before anything else: a NotFound match still carries the default route, and id is
// filled only for Found. allow points at string literals, so the view outlives the match.
struct RouteMatch {
  enum class Kind { Found, NotFound, WrongMethod, BadSegment } kind = Kind::NotFound;
  RouteId route = RouteId::UserConfigs;
  std::string id;          // the percent-decoded {id}
  std::string_view allow;  // the "allow" header of a 405
  bool head = false;       // HEAD on a GET route: answered like GET without a body
};

// Percent-decodes one path segment; an escape that is not two hex digits stays as it is. None when the result is
// not UTF-8 text.
std::optional<std::string> decode_segment(std::string_view raw) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Both digits must lie inside the segment: "%41" becomes "A", while "%4" at the end and "%zz"
    // are copied as they are. "%2F" becomes a slash, so an id may hold one after decoding and path
    // rules must be applied to the decoded text.
    if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
      out += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  // The lossy conversion changes only text that is not valid UTF-8, so any difference marks a bad
  // segment, such as a lone "%FF".
  if (dcc::utf8_lossy(out) != out) return std::nullopt;
  return out;
}

// Works from the request line alone, so a request can be refused before its body is read. Without
// a submit callback the autopackage path falls through to the end and is an ordinary NotFound.
RouteMatch match_route(std::string_view target, http::verb method, bool has_autopackage) {
  const std::string_view path = target.substr(0, target.find('?'));
  RouteMatch m;
  // Fills the captured m as well as returning a copy of it. The call for the /jobs/ routes relies
  // on that and drops the returned value.
  const auto accept = [&](RouteId route, http::verb wanted) {
    m.route = route;
    if (method == wanted || (wanted == http::verb::get && method == http::verb::head)) {
      m.kind = RouteMatch::Kind::Found;
      m.head = method == http::verb::head;
    } else {
      m.kind = RouteMatch::Kind::WrongMethod;
      m.allow = wanted == http::verb::get ? "GET,HEAD" : "POST";
    }
    return m;
  };
  // This path takes any method, so it bypasses accept and never yields a WrongMethod.
  if (path == "/user_configs") {
    m.kind = RouteMatch::Kind::Found;
    m.route = RouteId::UserConfigs;
    m.head = method == http::verb::head;
    return m;
  }
  if (path == "/autopackage" && has_autopackage) return accept(RouteId::Autopackage, http::verb::post);
  if (path == "/capabilities") return accept(RouteId::Capabilities, http::verb::get);

  constexpr std::string_view kJobs = "/jobs/";
  if (!path.starts_with(kJobs)) return m;
  std::string_view rest = path.substr(kJobs.size());
  const std::size_t slash = rest.find('/');
  const std::string_view raw_id = rest.substr(0, slash);
  // "/jobs/abc/analyze" splits into the id "abc" and the tail "/analyze". "/jobs/abc" has no tail
  // and means the job's status, while "/jobs/abc/" has the tail "/" and matches nothing.
  const std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // Covers both "/jobs/" and "/jobs//analyze".
  if (raw_id.empty()) return m;
  RouteId route;
  http::verb wanted = http::verb::get;
  if (tail.empty()) {
    route = RouteId::JobStatus;
  } else if (tail == "/analyze") {
    route = RouteId::Analyze;
  } else if (tail == "/actions") {
    route = RouteId::Actions;
    wanted = http::verb::post;
  } else if (tail == "/pending-actions") {
    route = RouteId::PendingActions;
  } else if (tail == "/action-result") {
    route = RouteId::ActionResult;
  } else {
    return m;
  }
  accept(route, wanted);
  // The method is judged before the id is decoded: a POST to "/jobs/%FF" is a wrong method, a GET
  // to it a bad segment.
  if (m.kind != RouteMatch::Kind::Found) return m;
  auto id = decode_segment(raw_id);
  if (!id) {
    m.kind = RouteMatch::Kind::BadSegment;
    return m;
  }
  m.id = std::move(*id);
  return m;
}

// Decides which routes have their content type checked. A new route whose body is parsed as JSON
// has to be added here as well as in dispatch.
bool takes_json_body(RouteId route) { return route == RouteId::Autopackage || route == RouteId::Actions; }

// "application/json", or any "application/…+json" type, with or without parameters.
bool is_json_content_type(std::string_view value) {
  std::string_view type = trim_ascii(value.substr(0, value.find(';')));
  const auto slash = type.find('/');
  if (slash == std::string_view::npos) return false;
  if (!iequals_ascii(type.substr(0, slash), "application")) return false;
  const std::string_view sub = type.substr(slash + 1);
  if (iequals_ascii(sub, "json")) return true;
  // The size test asks for at least one character before the suffix: "vnd.api+json" passes, a bare
  // "+json" does not.
  return sub.size() > 5 && iequals_ascii(sub.substr(sub.size() - 5), "+json");
}

// When a field is repeated, find gives the first one. The returned view points into the request
// and must not outlive it.
std::optional<std::string_view> first_header(const Request& req, std::string_view name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// A header that is absent goes to the check as none, which keeps it distinct from one that is
// present but empty. The views in GuardHeaders stay valid because req outlives the call.
bool passes_guard(const BridgeState& state, const Request& req) {
  GuardHeaders headers;
  headers.host = first_header(req, "host");
  headers.origin = first_header(req, "origin");
  headers.token = first_header(req, kTokenHeader);
  return check_bridge_request(state.token, headers);
}

std::string parse_error_text(const std::string& what) {
  // The JSON library's messages begin with its own tag, "[json.exception.parse_error.101] ".
  if (what.starts_with("[json.exception.")) {
    // Skips the bracket and the space after it, so only the readable part of the message reaches
    // the client. Text without the closing "] " is returned whole.
    if (auto end = what.find("] "); end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

// ---- blocking file work (on the blocking pool) ----

// The file's JSON value, or none when it is missing, unreadable, not a regular file or not one JSON value.
std::optional<json> read_json_file_now(const std::filesystem::path& path) {
  auto text = dcc::read_sidecar_file(path.string());
  // Two layers are unwrapped, the outcome of the read and the text inside it. Callers get the same
  // none for either and cannot tell a missing file from an unreadable one.
  if (!text || !*text) return std::nullopt;
  // Nesting deeper than the HTTP bodies may have counts as not JSON: the answer is written out recursively.
  auto parsed = ipc::parse_strict(**text);
  if (!parsed) return std::nullopt;
  return std::move(parsed->value);
}

Task<std::optional<json>> read_json_file(const BridgeState& state, std::filesystem::path path) {
  // Named before the co_await: GCC 12 frees an owning lambda written inside the co_await expression twice.
  auto read = [path = std::move(path)] { return read_json_file_now(path); };
  co_return co_await spawn_blocking(*state.blocking, std::move(read));
}

// Together with the process id it gives each write its own temporary name, so two requests for the
// same submission written at once on the blocking pool do not share a file.
std::atomic<std::uint64_t> g_tmp_counter{0};

// Written to a temporary name and renamed, never through a link planted under either name: a poll never reads
// half a request.
bool write_request_file(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  if (!platform::create_private_dirs(dir)) return false;
  const auto final_path = dir / name;
  const auto tmp = dir / fmt::format(".{}.{}.{}.tmp", name, ::getpid(), g_tmp_counter.fetch_add(1));
  // O_EXCL makes the open fail if the name already exists, even as a symbolic link, so the
  // descriptor always belongs to a file this call created. Mode 0600 keeps it readable by the user
  // alone.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    // write may take only part of the text. With 10000 bytes and a first return of 4096, the next
    // round starts at offset 4096 with 5904 left. An interrupted call is repeated without moving
    // done.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // A file system may report a failed write only at close, so the file must not be renamed into
  // place before this result is known.
  if (::close(fd) != 0) ok = false;
  // rename swaps the name in one step and replaces a request that is still waiting there: the
  // newest request wins.
  if (ok && ::rename(tmp.c_str(), final_path.c_str()) != 0) ok = false;
  // Reached only after the exclusive open succeeded, so the file removed is the one created above.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// ---- POST /autopackage ----

struct AutopackageReq {
  // None stands for both a missing key and a JSON null. That scene_name is required is enforced by
  // handle_autopackage, not by the body reader.
  std::optional<std::string> scene_name;
  std::optional<std::string> client_id;
};

Response body_rejection(http::status status, std::string_view prefix, std::string_view detail) {
  return text_response(status, fmt::format("{}: {}", prefix, detail));
}

constexpr std::string_view kParseRejection = "Failed to parse the request body as JSON";
constexpr std::string_view kShapeRejection = "Failed to deserialize the JSON body into the target type";

// The request's body as `AutopackageReq`, or the server's own refusal.
std::variant<AutopackageReq, Response> read_autopackage_body(const std::string& body) {
  auto parsed = ipc::parse_strict(body);
  // Text that is not JSON gets a 400; valid JSON of the wrong shape gets a 422 from the checks
  // that follow.
  if (!parsed) return body_rejection(http::status::bad_request, kParseRejection, parse_error_text(parsed.error()));
  const json& v = parsed->value;
  if (!v.is_object()) {
    return body_rejection(http::status::unprocessable_entity, kShapeRejection,
                          ipc::invalid_type(v, "struct AutopackageReq"));
  }
  for (const auto& dup : parsed->duplicates) {
    // Duplicates are listed as paths with a leading slash, which substr(1) strips for the message.
    // Only the two top-level fields read here count; a key repeated elsewhere in the body is let
    // through.
    if (dup == "/scene_name" || dup == "/client_id") {
      return body_rejection(http::status::unprocessable_entity, kShapeRejection,
                            fmt::format("duplicate field `{}`", dup.substr(1)));
    }
  }
  AutopackageReq req;
  // Pairs each key with the field it fills. scene_name comes first, so it is the one reported when
  // both have the wrong type. Unknown keys are ignored.
  for (const auto& [key, target] : {std::pair{"scene_name", &req.scene_name}, std::pair{"client_id", &req.client_id}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return body_rejection(http::status::unprocessable_entity, kShapeRejection,
                            fmt::format("{}: {}", key, ipc::invalid_type(*it, "a string")));
    }
    *target = it->get<std::string>();
  }
  return req;
}

bool wants_respond_async(const Request& req) {
  auto prefer = first_header(req, "prefer");
  if (!prefer || !is_readable_header_value(*prefer)) return false;
  // The whole value is compared, so "respond-async, wait=10" does not match and the request is
  // answered the waited way.
  return iequals_ascii(*prefer, "respond-async");
}

// A value that can go into a response header as it is: no control byte other than tab. A sid that breaks this
// would otherwise put a line break into "location".
bool fits_header_value(std::string_view value) {
  // The bytes must be unsigned: with a signed char the bytes of "é", 0xC3 and 0xA9, would be
  // negative and fail the test below 0x20. As it is they pass, and a line feed, 0x0A, is refused.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

void emit_plugin_submit_ready(const BridgeState& state, const std::string& sid) {
  // The callback is optional. Exceptions stop here because run_autopackage_in_background still has
  // to record the job's outcome after this call; if one escaped, the job would stay at "queued".
  if (!state.emit) return;
  try {
    state.emit("plugin-submit-ready", json{{"submissionId", sid}});
  } catch (...) {
    // A front end that cannot be told is not the plug-in's problem.
  }
}

// Asks for the account signed in at this moment. The answer can change during a long submission,
// so callers keep the first value and compare it with a later one.
Task<std::optional<std::string>> current_owner(const BridgeState& state) {
  co_return co_await state.ctx->api.current_account_key();
}

// Without a key the submission simply runs. With one it goes through run_idempotent and the shared
// runs table, which needs a callable: the lambda holds its own args and passes them on without
// moving them out, so calling it twice would submit the same arguments.
Task<StatusMsg> run_submission(std::shared_ptr<BridgeState> state, SubmitArgs args, std::optional<std::string> key) {
  if (!key) co_return co_await state->submit(std::move(args));
  std::function<Task<StatusMsg>()> run = [state, args]() { return state->submit(args); };
  co_return co_await run_idempotent(*state->runs, std::move(*key), std::move(run));
}

Task<void> run_autopackage_in_background(std::shared_ptr<BridgeState> state, SubmitArgs args,
                                         std::optional<std::string> key, std::string sid) {
  // Copied out first, because args is moved away on the next line while the owner is still needed
  // to file the outcome.
  const std::optional<std::string> owner = args.owner;
  StatusMsg outcome = co_await run_submission(state, std::move(args), std::move(key));
  BridgeJobStatus status;
  if (outcome.status == "ok") {
    // The outcome's text goes into the message slot for a success and into the error slot for a
    // failure. Progress ends at 1.0 or 0.0 accordingly.
    status = BridgeJobStatus{"submitted", 1.0, std::nullopt, outcome.msg};
    // The front end is told only while the account that posted the scene is still signed in. The
    // job entry below is filed under that account in either case.
    if (co_await current_owner(*state) == owner) emit_plugin_submit_ready(*state, sid);
  } else {
    status = BridgeJobStatus{"failed", 0.0, outcome.msg, std::nullopt};
  }
  // Replaces the "queued" entry that handle_autopackage wrote for the same sid and owner. A poll
  // that comes before this line can still read "queued".
  state->jobs->put(sid, owner, std::move(status));
}

using AnswerChannel = asio::experimental::concurrent_channel<void(error_code, StatusMsg)>;

// The waited POST's run, in a task of its own: a plug-in that drops its connection never cuts a submission short.
Task<void> run_waited(std::shared_ptr<BridgeState> state, SubmitArgs args, std::optional<std::string> key,
                      std::shared_ptr<AnswerChannel> answer) {
  StatusMsg outcome = co_await run_submission(std::move(state), std::move(args), std::move(key));
  // try_send does not wait: the channel has room for one message, so the outcome is stored even if
  // the handler is not receiving yet. The shared pointer keeps the channel alive if the handler
  // has ended first.
  answer->try_send(error_code{}, std::move(outcome));
}

Task<Response> handle_autopackage(std::shared_ptr<BridgeState> state, const Request& req) {
  auto body = read_autopackage_body(req.body());
  if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
  if (!passes_guard(*state, req)) co_return forbidden_response();
  AutopackageReq& in = std::get<AutopackageReq>(body);
  if (!in.scene_name || trim_ascii(*in.scene_name).empty()) {
    // A missing or blank scene name is reported like a failed submission, with status 200 and the
    // failure in the body.
    co_return json_text_response(http::status::ok, status_msg_body(failed_status("scene_name is required")));
  }
  const bool respond_async = wants_respond_async(req);
  // Taken once, before the work starts. The idempotency key, the submission's arguments and the
  // job entry all use this value, so they agree even if the account changes later.
  std::optional<std::string> owner = co_await current_owner(*state);
  const std::string scene_name = *in.scene_name;
  // The lambda owns a copy of the name because it runs on a thread of the blocking pool.
  auto derive = [scene_name] { return dcc::derive_submission_id(scene_name); };
  std::string sid = (co_await spawn_blocking(*state->blocking, std::move(derive))).id;
  std::optional<std::string> key = idempotency_key(owner, in.client_id, sid);
  SubmitArgs args{scene_name, in.client_id, owner};

  auto ex = co_await asio::this_coro::executor;
  if (respond_async) {
    // Checked before anything is written or started: this 500 means no submission was begun.
    if (!fits_header_value(sid)) co_return text_response(http::status::internal_server_error, "failed to parse header value");
    // The entry must exist before the task starts. In the other order a quick run could record
    // "submitted" first, and this call, which overwrites finished entries, would set the job back
    // to "queued". It also means a poll made right after the 202 finds the job.
    state->jobs->put_queued_unless_running(sid, owner);
    // args and key are handed over for good, while sid is copied because the answer below still
    // needs it.
    asio::co_spawn(ex, run_autopackage_in_background(state, std::move(args), std::move(key), sid), asio::detached);
    Response res = json_response(http::status::accepted, json{{"submission_id", sid}});
    res.set(http::field::location, "/jobs/" + sid);
    co_return res;
  }

  // One slot is enough, since run_waited sends exactly one outcome, and it lets that send succeed
  // before the receive below has begun.
  auto answer_channel = std::make_shared<AnswerChannel>(ex, 1);
  asio::co_spawn(ex, run_waited(state, std::move(args), std::move(key), answer_channel), asio::detached);
  auto [ec, answer] = co_await answer_channel->async_receive(use_tuple);
  // If the channel fails, the outcome of the submission is unknown, so the answer is the neutral
  // text rather than a claim that nothing was sent.
  if (ec) answer = failed_status(std::string(kNeutralText));
  // If account A posted the scene and B is signed in by now, the real result is withheld and the
  // neutral text goes out. As the status is then no longer "ok", the front end is not notified
  // either.
  if (co_await current_owner(*state) != owner) answer = failed_status(std::string(kNeutralText));
  if (answer.status == "ok") emit_plugin_submit_ready(*state, answer.msg);
  co_return json_text_response(http::status::ok, status_msg_body(answer));
}

// ---- GET /jobs/{id} ----

Task<Response> handle_job_status(std::shared_ptr<BridgeState> state, const Request& req, std::string id) {
  if (!passes_guard(*state, req)) co_return forbidden_response();
  const std::optional<std::string> owner = co_await current_owner(*state);
  // The id serves only as a map key and as text in the answer, never as a path, so this route does
  // without the submission id rule that the file routes apply.
  auto view = state->jobs->view(id, owner);
  if (!view) {
    co_return json_response(http::status::not_found,
                            json{{"status", "failed"}, {"msg", fmt::format("job {} not found", id)}});
  }
  co_return json_text_response(http::status::ok, job_status_json(*view));
}

// ---- the confirmation exchange and the analysis ----

Task<Response> handle_file_route(std::shared_ptr<BridgeState> state, const Request& req, RouteId route,
                                 std::string id, std::optional<json> body) {
  if (!passes_guard(*state, req)) co_return forbidden_response();
  // Every file name below is built from the id, so this check has to come before the first of
  // them.
  if (!dcc::is_safe_submission_id(id)) co_return invalid_id_response();
  // The id is one path component under the autopack folder: the rule above keeps separators and ".." out.
  const std::filesystem::path dir = state->autopack_dir;
  const std::string request_name = id + "_confirm_request.json";
  switch (route) {
    case RouteId::Actions: {
      // Only the Actions route reads body, and dispatch must have filled it: the other routes pass
      // none, and dereferencing that would be undefined.
      std::string text = body->dump(-1, ' ', false, json::error_handler_t::replace);
      auto write = [dir, request_name, text = std::move(text)] { return write_request_file(dir, request_name, text); };
      const bool ok = co_await spawn_blocking(*state->blocking, std::move(write));
      if (!ok) co_return json_response(http::status::internal_server_error, json{{"status", "failed"}});
      co_return json_response(http::status::accepted, json{{"status", "queued"}});
    }
    case RouteId::PendingActions: {
      const auto path = dir / request_name;
      auto value = co_await read_json_file(*state, path);
      // No request is the normal case for a poll and gets an empty 204. A file that does not hold
      // valid JSON ends up here too and is left on disk.
      if (!value) co_return empty_response(http::status::no_content);
      auto remove = [path] { ::unlink(path.c_str()); };
      // The value is already in memory, so the file can go before the answer is sent. Removing it
      // hands a request out once: the next poll gets the 204 unless a new request has been posted.
      co_await spawn_blocking(*state->blocking, std::move(remove));
      co_return json_response(http::status::ok, *value);
    }
    case RouteId::ActionResult: {
      auto value = co_await read_json_file(*state, dir / (id + "_confirm_result.json"));
      // Reads as "pending" until the result file exists and parses. The file is not removed, so
      // later polls get the same result again.
      if (!value) co_return json_response(http::status::not_found, json{{"status", "pending"}});
      co_return json_response(http::status::ok, *value);
    }
    case RouteId::Analyze: {
      auto analyze = co_await read_json_file(*state, dir / (id + "_analyze.json"));
      auto scene_info = co_await read_json_file(*state, dir / (id + "_scene_info.json"));
      // Only when both files are missing is the answer a 404. With just one, the other's key is
      // null, as in {"analyze":{...},"scene_info":null}.
      if (!analyze && !scene_info) co_return json_response(http::status::not_found, json{{"status", "not-found"}});
      co_return json_response(http::status::ok, json{{"analyze", analyze.value_or(json())},
                                                     {"scene_info", scene_info.value_or(json())}});
    }
    default: break;
  }
  co_return empty_response(http::status::not_found);
}

// ---- /user_configs ----

const json* first_string(const json& profile, std::initializer_list<std::string_view> keys) {
  // The keys are tried in the order given, and one that holds something other than a string is
  // passed over. An empty string does count as found and hides the later keys. The pointer refers
  // into profile and lives no longer than it.
  if (!profile.is_object()) return nullptr;
  for (auto key : keys) {
    auto it = profile.find(key);
    if (it != profile.end() && it->is_string()) return &*it;
  }
  return nullptr;
}

std::string text_of(const json* value) { return value ? value->get<std::string>() : std::string(); }

// A null profile means signed out. Any other profile, even one that is not an object, sets
// isSignedIn, with blank fields where nothing could be read.
json user_configs_record(const BridgeState& state, const json* profile, double credits) {
  const bool signed_in = profile != nullptr;
  json out = json::object();
  std::int64_t uwf_id = 0;
  std::string vlxspaces;
  std::string full_name;
  std::string working;
  std::string user_name;
  std::string user_email;
  if (signed_in && profile->is_object()) {
    if (auto it = profile->find("uwf_id"); it != profile->end() && it->is_number_integer()) {
      // Values the parser stored as unsigned may exceed the signed range. 9223372036854775808 is
      // one more than INT64_MAX, so uwf_id stays 0 instead of turning negative.
      if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) uwf_id = static_cast<std::int64_t>(u);
      } else {
        uwf_id = it->get<std::int64_t>();
      }
    }
    vlxspaces = text_of(first_string(*profile, {"space_prefix", "vlxspaces", "folder_name"}));
    full_name = text_of(first_string(*profile, {"full_name"}));
    working = text_of(first_string(*profile, {"working_folder_name", "working_folder_path"}));
    // Both an empty value and the text "0" count as no working folder. With vlxspaces "team1" and
    // a working folder of "0", the record says "team1".
    if (working.empty() || working == "0") working = vlxspaces;
    user_name = text_of(first_string(*profile, {"user_name", "username"}));
    user_email = text_of(first_string(*profile, {"email", "user_email"}));
  }
  out["uwf_id"] = uwf_id;
  out["vlxspaces"] = vlxspaces;
  out["vlx_cloud_type"] = "awss3";
  out["display_cloud_type"] = "awss3";
  out["credits"] = credits;
  out["full_name"] = full_name;
  out["working_folder_path"] = working;
  out["user_name"] = user_name;
  out["user_email"] = user_email;
  out["isSignedIn"] = signed_in;
  out["autoPackPath"] = state.autopack_dir.string();
  out["user_languages"] = "en";
  return out;
}

Task<api::ApiResult<json>> fetch_profile_body(const BridgeState& state) {
  auto answer = co_await state.ctx->api.get("/auth/profile", {}, true);
  if (!answer) co_return api::api_fail(std::move(answer.error()));
  auto parsed = ipc::parse_strict(answer->body);
  // The body is parsed before the status is looked at, because an error status takes its message
  // from the parsed body. An error page in HTML is therefore reported as a non-JSON response,
  // whatever its status.
  if (!parsed) co_return api::api_fail(Error::msg(parsed.error()).context("profile: non-JSON response"));
  if (answer->status < 200 || answer->status > 299) {
    co_return api::api_fail(api::api_error_from_code(answer->status, api::error_message_of(parsed->value)));
  }
  json body = std::move(parsed->value);
  if (body.is_object()) {
    // An answer such as {"data":{"email":"x"}} is unwrapped to the inner value. Without a "data"
    // key the whole body is taken as the profile.
    if (auto data = body.find("data"); data != body.end()) {
      json profile = std::move(*data);
      co_return profile;
    }
  }
  co_return body;
}

Task<Response> handle_user_configs(std::shared_ptr<BridgeState> state, const Request& req) {
  if (!passes_guard(*state, req)) co_return forbidden_response();
  auto profile = co_await fetch_profile_body(*state);
  // A failed fetch of any kind is still a 200, with the signed-out record; the reason appears only
  // in the debug log.
  if (!profile) {
    VLX_DEBUG_F(log::fields("error", profile.error().chain()),
                "user_configs: profile fetch failed — serving the logged-out body");
    co_return json_response(http::status::ok, user_configs_record(*state, nullptr, 0.0));
  }
  auto credits = co_await state->ctx->api.fetch_credits();
  // A failed credits lookup shows as 0.0 and leaves the user signed in.
  co_return json_response(http::status::ok, user_configs_record(*state, &*profile, credits ? *credits : 0.0));
}

// ---- /capabilities ----

Task<Response> handle_capabilities(std::shared_ptr<BridgeState> state, const Request& req) {
  if (!passes_guard(*state, req)) co_return forbidden_response();
  // One snapshot serves both the age test and the answer, so a refresh that finishes meanwhile
  // shows up only in a later request. With a ttl of 60 s, a snapshot exactly 60 s old already
  // triggers a refresh.
  const auto snapshot = state->farm_versions->snapshot();
  const bool refresh = !snapshot || dcc::FarmVersionsCache::Clock::now() - snapshot->fetched_at >= snapshot->ttl;
  // The route never waits for the farm: it answers what the snapshot held and asks for a refresh.
  if (refresh) dcc::start_farm_versions_refresh(state->farm_versions, state->ctx->api, state->executor);
  co_return json_text_response(http::status::ok, state->capabilities->render(snapshot));
}

// ---- connections ----

struct Server {
  std::shared_ptr<BridgeState> state;
  BridgeLimits limits;
  tcp::acceptor acceptor;
  // Counts the open connections. serve_bridge raises it and ConnectionSlot lowers it on another
  // strand, hence the atomic.
  std::atomic<std::size_t> open{0};

  // The acceptor gets a strand of its own, on which start_plugin_bridge later runs the accept
  // loop.
  Server(std::shared_ptr<BridgeState> s, BridgeLimits l, asio::any_io_executor ex)
      : state(std::move(s)), limits(l), acceptor(asio::make_strand(ex)) {}
};

class ConnectionSlot {
 public:
  // Takes over a count that serve_bridge has already added; it adds none itself. The destructor
  // gives it back however the connection's coroutine ends, and copying is disabled so that this
  // happens once.
  explicit ConnectionSlot(Server& server) : server_(server) {}
  ~ConnectionSlot() { server_.open.fetch_sub(1); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  Server& server_;
};

// m and req are references into the frame of serve_connection, which stays suspended until the
// answer is ready.
Task<Response> dispatch(std::shared_ptr<BridgeState> state, const RouteMatch& m, const Request& req) {
  switch (m.route) {
    case RouteId::UserConfigs: co_return co_await handle_user_configs(state, req);
    case RouteId::Autopackage: co_return co_await handle_autopackage(state, req);
    case RouteId::Capabilities: co_return co_await handle_capabilities(state, req);
    case RouteId::JobStatus: co_return co_await handle_job_status(state, req, m.id);
    case RouteId::Actions: {
      auto parsed = ipc::parse_strict(req.body());
      if (!parsed) co_return body_rejection(http::status::bad_request, kParseRejection, parse_error_text(parsed.error()));
      co_return co_await handle_file_route(state, req, m.route, m.id, std::move(parsed->value));
    }
    case RouteId::Analyze:
    case RouteId::PendingActions:
    case RouteId::ActionResult: co_return co_await handle_file_route(state, req, m.route, m.id, std::nullopt);
  }
  co_return empty_response(http::status::not_found);
}

Task<void> serve_connection(std::shared_ptr<Server> server, tcp::socket socket) {
  // The slot refers to the server, which the coroutine's own shared pointer keeps alive: locals
  // are destroyed before parameters, so the count is lowered while the server still exists.
  ConnectionSlot slot(*server);
  beast::tcp_stream stream(std::move(socket));
  // Lives outside the loop because a read may already have fetched bytes of the next request. The
  // parser, by contrast, holds a single message and is made anew each round.
  beast::flat_buffer buffer;
  const auto& state = server->state;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(server->limits.max_header_bytes);
    parser.body_limit(kMaxBodyBytes);
    // One deadline for the whole request, header and body: a client that trickles bytes is cut off at it.
    stream.expires_after(server->limits.read_deadline);
    // Stops after the header, so that an unknown path, a wrong method or a wrong content type can
    // be answered without taking in the body.
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (hec == http::error::header_limit) {
      co_await platform::refuse_and_close(
          stream, text_response(http::status::request_header_fields_too_large, "request header fields too large"),
          server->limits.read_deadline);
      co_return;
    }
    // A declared length over the limit is refused as soon as the header is in (the fields are read by then).
    bool too_large = hec == http::error::body_limit;
    // Covers a peer that closed the connection, a passed deadline and a malformed header: there is
    // no request to answer, so the connection just ends.
    if (hec && !too_large) break;

    const auto& head = parser.get();
    RouteMatch m = match_route(head.target(), head.method(), static_cast<bool>(state->submit));
    std::optional<Response> early;
    switch (m.kind) {
      case RouteMatch::Kind::NotFound: early = empty_response(http::status::not_found); break;
      case RouteMatch::Kind::WrongMethod:
        early = empty_response(http::status::method_not_allowed);
        early->set(http::field::allow, m.allow);
        break;
      case RouteMatch::Kind::BadSegment:
        early = text_response(http::status::bad_request, "Invalid URL: a path segment is not valid UTF-8");
        break;
      case RouteMatch::Kind::Found:
        if (takes_json_body(m.route)) {
          auto type = first_header(head, "content-type");
          if (!type || !is_json_content_type(*type)) {
            early = text_response(http::status::unsupported_media_type,
                                  "Expected request with `Content-Type: application/json`");
          }
        }
        break;
    }

    bool keep_alive = head.keep_alive();
    Response res;
    if (early) {
      res = std::move(*early);
      // The body was not read: the connection cannot carry another request.
      if (too_large || !parser.is_done()) keep_alive = false;
    } else {
      if (!too_large && !parser.is_done()) {
        auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_tuple);
        // A chunked body declares no length up front, so the limit can also be hit here, while
        // reading.
        too_large = bec == http::error::body_limit;
        if (bec && !too_large) break;
      }
      // The deadline covers only reading and writing. A waited submission may take far longer, so
      // it is lifted while the handler works and set afresh for the write.
      stream.expires_never();
      if (too_large) {
        res = text_response(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
        keep_alive = false;
      } else {
        res = co_await dispatch(state, m, parser.get());
      }
    }

    res.keep_alive(keep_alive);
    // Sets Content-Length from the body. It must come before the HEAD branch, which takes over the
    // headers and leaves the body behind.
    res.prepare_payload();
    stream.expires_after(server->limits.read_deadline);
    error_code wec;
    if (m.head) {
      // HEAD: the GET answer's status and headers, Content-Length included, and no body.
      http::response<http::empty_body> head_only{std::move(res.base())};
      auto [ec, n] = co_await http::async_write(stream, head_only, use_tuple);
      wec = ec;
    } else {
      auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
      wec = ec;
    }
    if (wec || !keep_alive) break;
  }
  error_code ignored;
  // Tells the peer that nothing more will come. It may be gone already, so the error is ignored;
  // the socket itself closes when stream is destroyed.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> serve_bridge(std::shared_ptr<Server> server) {
  const auto ex = server->state->executor;
  for (;;) {
    // Only this loop raises the count, and connections only lower it, so it cannot pass the limit
    // between this test and the increment below.
    if (server->open.load() >= server->limits.max_connections) {
      // At the cap: new connections wait in the listen queue until one of the open ones ends.
      asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    auto strand = asio::make_strand(ex);
    // The new socket is tied to a strand of its own. A connection's reads, writes and timers
    // therefore never overlap, while different connections can run in parallel.
    auto [ec, socket] = co_await server->acceptor.async_accept(strand, use_tuple);
    // A closed acceptor ends the loop, which also releases the loop's hold on the server.
    if (ec == asio::error::operation_aborted || !server->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait instead of spinning on the same error.
      asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    // Counted before the coroutine is spawned: the matching decrement is in its ConnectionSlot,
    // and the next round of this loop must already see the new connection.
    server->open.fetch_add(1);
    asio::co_spawn(strand, serve_connection(server, std::move(socket)), asio::detached);
  }
}

// A non-blocking, close-on-exec listener on 127.0.0.1:port with SO_REUSEADDR (never SO_REUSEPORT, which would let
// another program share the port) and a backlog of 128; the descriptor, or the system's reason.
Result<int> listen_on(in_addr address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(platform::os_error_text(errno));
  // errno is saved first because close may overwrite it, and the caller needs the reason of the
  // call that failed.
  const auto failed = [fd] {
    const int saved = errno;
    ::close(fd);
    return fail(platform::os_error_text(saved));
  };
  const int one = 1;
  // Has to be set before bind to take effect. On Linux it allows binding again to a port whose
  // earlier connections are still in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return failed();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port is converted to network byte order here; the address already has it from inet_pton.
  sa.sin_port = htons(port);
  sa.sin_addr = address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return failed();
  if (::listen(fd, kBacklog) != 0) return failed();
  return fd;
}

}  // namespace

// Draws 32 random bytes from the kernel and writes them as URL-friendly base64 without padding.
// 256 bits make 42 groups of six with 4 bits left over, so the token has 43 characters.
Result<std::string> new_session_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t done = 0;
  while (done < bytes.size()) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on until the array is full.
    const ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("CSPRNG for the bridge session token: {}", platform::os_error_text(errno)));
    done += static_cast<std::size_t>(n);
  }
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // New bits enter at the bottom and are taken from the top. A first byte of 0x4D, 01001101,
    // yields 010011, which is 19 or "T", and leaves the bits 01 for the next round. Older bits
    // remain in acc, but the mask below hides them.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // The last 4 bits are shifted up by two to fill a group, with zeros below them.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

// The ordered type keeps the keys as they are written here, where plain json would sort them.
std::string discovery_json(std::uint16_t port, std::string_view token, std::uint32_t pid, std::uint64_t started_at) {
  nlohmann::ordered_json doc;
  doc["port"] = port;
  doc["token"] = token;
  doc["pid"] = pid;
  doc["started_at"] = started_at;
  doc["version"] = kBridgeVersion;
  return doc.dump(2);
}

// The order matters: bind, create the token, write the discovery file, then accept. A failure at
// any step returns before the accept loop exists, and a client that finds the file finds a port
// that is already listening.
Task<Result<BridgeStarted>> start_plugin_bridge(BridgeOptions options) {
  if (!options.ctx || options.blocking == nullptr) co_return fail("bridge: no shared context or blocking pool");
  in_addr address{};
  if (::inet_pton(AF_INET, std::string(kBindIp).c_str(), &address) != 1) co_return fail("parse bridge bind ip");

  int fd = -1;
  std::string last_error = "no port tried";
  // The counter is wider than a port number on purpose: with last_port at 65535, a 16-bit counter
  // would wrap to 0 and the loop would never end.
  for (std::uint32_t port = options.first_port; port <= options.last_port; ++port) {
    auto bound = listen_on(address, static_cast<std::uint16_t>(port));
    if (bound) {
      fd = *bound;
      break;
    }
    // Each failure overwrites the one before, so the final message names the reason for the last
    // port tried. If first_port is above last_port, it stays "no port tried".
    last_error = bound.error().chain();
  }
  if (fd < 0) {
    co_return fail(fmt::format("bridge: no free port in {}..={} on {}: {}", options.first_port, options.last_port,
                               kBindIp, last_error));
  }

  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<BridgeState>();
  state->autopack_dir = options.autopack_dir;
  state->ctx = options.ctx;
  state->submit = std::move(options.submit);
  state->emit = std::move(options.emit);
  state->blocking = options.blocking;
  state->executor = ex;
  auto server = std::make_shared<Server>(state, options.limits, ex);
  error_code ec;
  // On success the acceptor owns the descriptor and closes it. On failure it does not, which is
  // why the error branch closes fd by hand.
  server->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return fail(fmt::format("bridge: no free port in {}..={} on {}: {}", options.first_port, options.last_port,
                               kBindIp, ec.message()));
  }
  // From here on the listener closes with `server` on any failure.

  auto token = new_session_token();
  if (!token) co_return tl::unexpected(std::move(token.error()));
  // Must be in place before the first request is handled, since passes_guard compares against it.
  // Clients that connect already wait in the listen queue until the accept loop runs.
  state->token = *token;

  // Asked of the socket rather than taken from the loop: for port 0 the kernel picks the number,
  // and the discovery file must name the real one.
  const tcp::endpoint local = server->acceptor.local_endpoint(ec);
  if (ec) co_return tl::unexpected(Error::msg(ec.message()).context("bridge local_addr"));

  // Runs in the background, so startup does not wait for the farm; until it succeeds,
  // /capabilities renders without a snapshot.
  dcc::start_farm_versions_refresh(state->farm_versions, state->ctx->api, ex);

  if (auto made = platform::create_private_dirs(options.state_dir); !made) {
    co_return tl::unexpected(std::move(made.error()).context(fmt::format("create state dir {}", options.state_dir.string())));
  }
  const std::string text = discovery_json(local.port(), state->token, static_cast<std::uint32_t>(::getpid()),
                                          state::now_unix_secs());
  const auto file = options.state_dir / kDiscoveryFile;
  const auto tmp = options.state_dir / kDiscoveryTmp;
  // Capturing by reference works here because file, tmp and text live in this coroutine's frame,
  // which stays suspended until the write has finished.
  auto write = [&] { return platform::write_private_file(file, tmp, text); };
  auto written = co_await spawn_blocking(*options.blocking, std::move(write));
  if (!written) co_return tl::unexpected(std::move(written.error()));

  // The detached loop holds its own shared pointer, so the server lives on after this function
  // returns.
  asio::co_spawn(server->acceptor.get_executor(), serve_bridge(server), asio::detached);
  co_return BridgeStarted{state->token, local, state};
}

}  // namespace vlx::local_http
