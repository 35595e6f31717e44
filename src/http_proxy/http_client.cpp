#include "http_proxy/http_client.hpp"
#include "http_proxy/url.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

namespace vlx::http {

namespace {

std::string_view trim_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

TransportKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_FAILED_INIT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
      return TransportKind::Build;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return TransportKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return TransportKind::Tls;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportKind::Timeout;
    case CURLE_TOO_MANY_REDIRECTS:
      return TransportKind::Redirect;
    case CURLE_WRITE_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
      return TransportKind::Body;
    case CURLE_BAD_CONTENT_ENCODING:
      return TransportKind::Decode;
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportKind::Cancelled;
    default:
      return TransportKind::Request;
  }
}

std::once_flag g_curl_init;

constexpr int kMaxRedirects = 10;

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The status of a status line ("HTTP/1.1 307 Temporary Redirect", "HTTP/2 200"); 0 when it has none.
long status_of_line(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long status = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

}  // namespace

tl::expected<Method, std::string> redirect_method(std::string_view from_url, std::string_view to_url,
                                                  std::uint16_t status, Method method) {
  const auto from = origin_of(from_url);
  const auto to = origin_of(to_url);
  if (!from || !to) return tl::unexpected(std::string("redirect to an unusable location refused"));
  if (to->scheme != "http" && to->scheme != "https") {
    return tl::unexpected(fmt::format("redirect to {} refused: only http and https are followed", to->text()));
  }
  if (from->scheme == "https" && to->scheme == "http") {
    return tl::unexpected(fmt::format("redirect to {} refused: https is never followed down to http", to->text()));
  }
  Method next = method;
  if ((status == 303 && method != Method::Head) || ((status == 301 || status == 302) && method == Method::Post)) {
    next = Method::Get;
  }
  const bool carries_body = next == Method::Post || next == Method::Put || next == Method::Delete;
  if (carries_body && !from->same(*to)) {
    return tl::unexpected(
        fmt::format("redirect to {} refused: a request body is never sent to another origin", to->text()));
  }
  return next;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals_ascii(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string_view transport_kind_name(TransportKind kind) {
  switch (kind) {
    case TransportKind::Build: return "build";
    case TransportKind::Connect: return "connect";
    case TransportKind::Tls: return "tls";
    case TransportKind::Timeout: return "timeout";
    case TransportKind::Redirect: return "redirect";
    case TransportKind::Request: return "request";
    case TransportKind::Body: return "body";
    case TransportKind::Decode: return "decode";
    case TransportKind::Cancelled: return "cancelled";
  }
  return "request";
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string status_text(std::uint16_t status) {
  const auto phrase = reason_phrase(status);
  if (phrase.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

// ---- request bodies from a source ----

struct BodySource::File {
  std::filesystem::path path;
  int fd = -1;
  std::uint64_t offset = 0;
  // Why the descriptor could not be had (a failed duplicate).
  std::string failure;

  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd >= 0) ::close(fd);
  }

  // Fills `into` from `position` as far as the file goes: one large read per call, so that curl gets whole buffers.
  tl::expected<std::size_t, std::string> read(std::uint64_t position, char* into, std::size_t size) const {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(offset + position + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(std::string(std::strerror(errno)));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }
};

BodySource::Reader BodySource::file_reader(const std::shared_ptr<File>& file) {
  // The reader need not keep the file alive by itself: every copy of the source holds it.
  return [raw = file.get()](std::uint64_t position, char* into, std::size_t size) {
    return raw->read(position, into, size);
  };
}

BodySource BodySource::file(std::filesystem::path path, std::uint64_t offset, std::uint64_t length) {
  auto file = std::make_shared<File>();
  file->path = std::move(path);
  file->offset = offset;
  auto reader = file_reader(file);
  return BodySource(length, std::move(reader), std::move(file));
}

BodySource BodySource::file(int fd, std::uint64_t offset, std::uint64_t length) {
  auto file = std::make_shared<File>();
  file->offset = offset;
  file->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (file->fd < 0) file->failure = fmt::format("cannot use the request body descriptor: {}", std::strerror(errno));
  auto reader = file_reader(file);
  return BodySource(length, std::move(reader), std::move(file));
}

BodySource BodySource::callback(std::uint64_t length, Reader read) {
  return BodySource(length, std::move(read), nullptr);
}

// ---- one transfer ----

// A channel bound to the awaiting task's runtime that the client's thread sends on. Like every I/O object it must
// neither be used nor destroyed once its runtime is gone, yet the client's thread may hold the transfer (and with it
// this slot) longer. So sending and taking the channel away go under one lock, and the runtime's end takes it away
// (see CompletionRegistry): a later send finds no channel, and the transfer is freed whenever it is.
template <typename Signature>
class ChannelSlot {
 public:
  using Channel = asio::experimental::concurrent_channel<Signature>;

  ChannelSlot(const asio::any_io_executor& ex, std::size_t capacity)
      : channel_(std::make_unique<Channel>(ex, capacity)) {}

  template <typename... Args>
  bool try_send(Args&&... args) {
    std::lock_guard lock(mutex_);
    return channel_ && channel_->try_send(std::forward<Args>(args)...);
  }
  // For the awaiting side, which runs on the channel's runtime: the channel is only taken away as that runtime
  // ends, when none of its tasks runs any more.
  [[nodiscard]] Channel& channel() { return *channel_; }
  // The runtime is ending: waiting receives are released with its other work, and the channel goes now.
  void take_away() {
    std::unique_ptr<Channel> gone;
    {
      std::lock_guard lock(mutex_);
      gone = std::move(channel_);
    }
    if (gone) gone->close();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Channel> channel_;
};

using DoneChannel = ChannelSlot<void(boost::system::error_code, FetchResult)>;
// A wake-up with no value: "look at the shared state again". Holding one, a second send is dropped.
using WakeChannel = ChannelSlot<void(boost::system::error_code)>;

// What a `Stream` shares with the client's thread. The body goes into `chunks` on the client's thread and out of it
// on the reader's; the reader is woken through `wake` whenever something changed.
struct Stream::Shared {
  Shared(const asio::any_io_executor& ex, std::size_t limit) : max_buffered(limit), wake(ex, 1) {}

  void notify() { wake.try_send(boost::system::error_code{}); }

  const std::size_t max_buffered;
  WakeChannel wake;
  std::weak_ptr<Client::Job> job;

  mutable std::mutex mutex;
  bool head_ready = false;
  std::uint16_t status = 0;
  Headers headers;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  std::size_t peak_buffered = 0;
  std::uint64_t pauses = 0;
  // The client's thread refused a write because the reader is behind; curl holds the transfer until it is resumed.
  bool paused = false;
  bool resume_asked = false;
  // The transfer is over: the body ended (no `error`) or failed; nothing more comes after `chunks`.
  bool ended = false;
  std::optional<TransportError> error;
  // Touched by the client's thread only: the reader is to be woken once the current round of transfers is over.
  bool wake_due = false;
};

namespace {

// One network read of a streamed body (curl's receive buffer, at most 10 MiB in libcurl): larger reads mean fewer
// wake-ups of the reader and fewer pauses. Queued reads are joined up to this size so that a reader is not handed
// a TLS record at a time.
constexpr long kStreamReadBuffer = 512L << 10;
constexpr std::size_t kChunkTarget = static_cast<std::size_t>(kStreamReadBuffer);
// curl's send buffer for bodies read from a source (its maximum): one read of the source per 2 MiB sent.
constexpr long kUploadBuffer = 2L << 20;

enum class Woke : std::uint8_t { Signal, Deadline, Cancelled };

// Waits for the next wake-up, until `deadline` when there is one; whatever ends the wait, the caller looks at the
// state again. The deadline is a timer that wakes the same channel, so that a wait is one operation: racing two
// with awaitable operators would leave a cancellation to cross threads inside this wait.
// `owner` keeps the channel alive for the timer.
Task<Woke> wait_wake(WakeChannel& wake, std::shared_ptr<const void> owner,
                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  try {
    std::optional<asio::steady_timer> timer;
    auto expired = std::make_shared<std::atomic<bool>>(false);
    if (deadline) {
      timer.emplace(co_await asio::this_coro::executor, *deadline);
      timer->async_wait([channel = &wake, owner = std::move(owner), expired](boost::system::error_code ec) {
        if (ec) return;
        *expired = true;
        channel->try_send(boost::system::error_code{});
      });
    }
    auto [ec] = co_await wake.channel().async_receive(asio::as_tuple(asio::use_awaitable));
    if (timer) timer->cancel();
    if (ec) co_return Woke::Cancelled;
    co_return *expired ? Woke::Deadline : Woke::Signal;
  } catch (const boost::system::system_error&) {
    // A cancellation that arrived while no wait was pending is thrown at the next wait.
    co_return Woke::Cancelled;
  }
}

// Runs `stop` when dropped armed: a task that ends in any other way than planned (its frame destroyed while it
// waited) still stops its transfer.
class StopUnlessDisarmed {
 public:
  explicit StopUnlessDisarmed(std::function<void()> stop) : stop_(std::move(stop)) {}
  StopUnlessDisarmed(const StopUnlessDisarmed&) = delete;
  StopUnlessDisarmed& operator=(const StopUnlessDisarmed&) = delete;
  ~StopUnlessDisarmed() {
    if (stop_) stop_();
  }
  void disarm() { stop_ = nullptr; }

 private:
  std::function<void()> stop_;
};

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::seconds limit) {
  if (limit.count() <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() + limit;
}

}  // namespace

struct Client::Job {
  Job(Request r, const asio::any_io_executor& ex) : request(std::move(r)), done(ex, 1) {}
  ~Job() {
    if (header_list) curl_slist_free_all(header_list);
    if (load) load->fetch_sub(1, std::memory_order_relaxed);
  }

  void complete(FetchResult result) {
    if (!stream) {
      done.try_send(boost::system::error_code{}, std::move(result));
      return;
    }
    {
      std::lock_guard lock(stream->mutex);
      // The reader may have ended it first (its idle limit, a cancel): that stays the answer.
      if (stream->ended) return;
      stream->ended = true;
      stream->paused = false;
      if (!result) {
        stream->error = std::move(result.error());
      } else if (!stream->head_ready) {
        // No head was seen as it arrived (an answer without a body): the finished response is the head.
        stream->head_ready = true;
        stream->status = result->status;
        stream->headers = std::move(result->headers);
      }
    }
    stream->notify();
  }

  // The awaiting side's runtime is going away: nothing may be completed into it any more.
  void close_channels() {
    done.take_away();
    if (stream) stream->wake.take_away();
  }

  Request request;
  Response response;
  // The thread that runs the exchange, and its count of exchanges in progress (this one included until it is gone).
  Engine* engine = nullptr;
  std::shared_ptr<std::atomic<std::size_t>> load;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  bool sink_stopped = false;
  bool stopped_by_caller = false;  // the request's `stop` answered true
  // The status of the response head being received (0 until one arrived).
  long head_status = 0;
  int redirects = 0;
  // `Request::timeout` covers every hop of the exchange together.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  DoneChannel done;
  // Set for `open`: the body goes to the stream instead of `response.body`.
  std::shared_ptr<Stream::Shared> stream;
  // The stream was given the final head (on the client's thread).
  bool head_announced = false;
  // The request body read from `request.body_source`: where curl reads next, and why the source failed.
  std::uint64_t source_position = 0;
  std::string source_failure;
  curl_off_t reported_sent = -1;
  // A lane hold (`Client::hold`): no transfer of its own; once its turn came the lane stays taken until the hold is
  // released.
  bool hold = false;
};

// ---- completions and the runtime's end ----

// The client's thread completes a transfer by waking a channel bound to the awaiting task's executor. A runtime can
// be torn down while transfers are still running (the client outlives it, or a task's frame is only released with
// the runtime): a wake after that would hand work to an event loop that no longer exists. Each runtime therefore
// carries this registry of the transfers awaited on it; as the runtime shuts down it takes their channels away, so the
// waiting tasks are released with the runtime's other work and a later completion finds a closed channel and
// goes nowhere.
class CompletionRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit CompletionRegistry(asio::execution_context& context) : service(context) {}

  static CompletionRegistry& of(const asio::any_io_executor& ex) {
    return asio::use_service<CompletionRegistry>(asio::query(ex, asio::execution::context_as<asio::execution_context&>));
  }

  void track(const std::shared_ptr<Client::Job>& job) {
    std::lock_guard lock(mutex_);
    if (shut_down_) {
      close(*job);
      return;
    }
    // Finished transfers leave expired entries behind; they are swept whenever the list doubled.
    if (jobs_.size() >= sweep_at_) {
      std::erase_if(jobs_, [](const std::weak_ptr<Client::Job>& entry) { return entry.expired(); });
      sweep_at_ = std::max<std::size_t>(64, jobs_.size() * 2);
    }
    jobs_.push_back(job);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Client::Job>> jobs;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      jobs.swap(jobs_);
    }
    for (auto& entry : jobs) {
      if (auto job = entry.lock()) close(*job);
    }
  }

  static void close(Client::Job& job);

  std::mutex mutex_;
  std::vector<std::weak_ptr<Client::Job>> jobs_;
  std::size_t sweep_at_ = 64;
  bool shut_down_ = false;
};

// ---- the curl thread ----

void CompletionRegistry::close(Client::Job& job) { job.close_channels(); }

struct Lane {
  ~Lane() {
    if (lanes_of_engine) lanes_of_engine->fetch_sub(1, std::memory_order_relaxed);
  }
  // The engine is used only while its client is alive.
  std::weak_ptr<Client> client;
  Client::Engine* engine = nullptr;
  // The engine's count of lanes, which this one leaves as it goes (on whatever thread drops it last).
  std::shared_ptr<std::atomic<std::size_t>> lanes_of_engine;
  // Touched by the engine's thread only.
  std::deque<std::shared_ptr<Client::Job>> waiting;
  bool busy = false;
  // The hold whose turn came and that was not released yet (compared only, never followed).
  const Client::Job* holder = nullptr;
};

namespace {
constexpr std::string_view kLaneHeld = "its lane is held";
TransportError foreign_lane() { return TransportError{TransportKind::Build, "the lane is not one of this client's"}; }
}  // namespace

bool refused_by_a_held_lane(const TransportError& error) {
  return error.kind == TransportKind::Cancelled && error.message == kLaneHeld;
}

struct Client::Engine {
  explicit Engine(const ClientConfig& config) : config_(config) {
    for (const auto& entry : config.connect_to) connect_to_ = curl_slist_append(connect_to_, entry.c_str());
  }
  ~Engine() {
    stop();
    if (multi_) curl_multi_cleanup(multi_);
    if (connect_to_) curl_slist_free_all(connect_to_);
  }

  // Exchanges given to this thread and not yet released; read to deal new ones to the least busy thread.
  [[nodiscard]] std::size_t load() const { return load_->load(std::memory_order_relaxed); }

  // Binds the job to this thread (before `submit`).
  void adopt(Job& job) {
    job.engine = this;
    job.load = load_;
    load_->fetch_add(1, std::memory_order_relaxed);
  }

  bool init() {
    multi_ = curl_multi_init();
    if (!multi_) return false;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, config_.max_idle_connections);
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    if (multi_) curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
  }

  // Lanes bound to this thread; the least laden thread takes the next lane.
  [[nodiscard]] std::size_t lane_count() const { return lane_count_->load(std::memory_order_relaxed); }
  void register_lane(const std::shared_ptr<Lane>& lane) {
    lane_count_->fetch_add(1, std::memory_order_relaxed);
    lane->lanes_of_engine = lane_count_;
    std::lock_guard lock(mutex_);
    std::erase_if(lanes_, [](const std::weak_ptr<Lane>& entry) { return entry.expired(); });
    lanes_.push_back(lane);
  }

  // A hold of `lane` was let go: the lane goes on with what waits behind it.
  void release(std::shared_ptr<Lane> lane) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      releases_.push_back(std::move(lane));
    }
    curl_multi_wakeup(multi_);
  }

  void submit(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        job->complete(tl::unexpected(TransportError{TransportKind::Cancelled, "the HTTP client is shutting down"}));
        return;
      }
      incoming_.push_back(std::move(job));
    }
    curl_multi_wakeup(multi_);
  }

  void cancel(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      cancels_.push_back(std::move(job));
    }
    curl_multi_wakeup(multi_);
  }

  // The reader of a paused stream made room: let curl deliver again.
  void resume(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      resumes_.push_back(std::move(job));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void run() {
    for (;;) {
      std::vector<std::shared_ptr<Job>> incoming;
      std::vector<std::shared_ptr<Job>> cancels;
      std::vector<std::shared_ptr<Job>> resumes;
      std::vector<std::shared_ptr<Lane>> releases;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        incoming.swap(incoming_);
        cancels.swap(cancels_);
        resumes.swap(resumes_);
        releases.swap(releases_);
      }
      // Releases first: a hold let go before an exchange was given to its lane must not refuse that exchange.
      for (auto& lane : releases) lane_next(*lane);
      for (auto& job : incoming) admit(std::move(job));
      for (auto& job : cancels) {
        if (job->easy && active_.contains(job->easy)) {
          finish(job->easy, tl::unexpected(TransportError{TransportKind::Cancelled, "request cancelled"}));
        } else if (job->request.lane) {
          drop_from_lane(job);
        }
      }
      for (auto& job : resumes) {
        if (!job->easy || !active_.contains(job->easy)) continue;
        {
          std::lock_guard lock(job->stream->mutex);
          job->stream->paused = false;
          job->stream->resume_asked = false;
        }
        // May deliver the held data at once, through `on_body`, which may pause the transfer again.
        curl_easy_pause(job->easy, CURLPAUSE_CONT);
      }
      // The answers of a round are handed over once the exchanges that waited behind them on their lanes went
      // out: waking an awaiting task costs the thread a system call, and the next request should not wait for it.
      for (;;) {
        int running = 0;
        curl_multi_perform(multi_, &running);
        relayed_ = true;
        next_started_ = false;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
          if (msg->msg != CURLMSG_DONE) continue;
          CURL* easy = msg->easy_handle;
          const CURLcode code = msg->data.result;
          if (code == CURLE_OK && follow_redirect(easy)) continue;
          finish(easy, outcome(easy, code));
        }
        relayed_ = false;
        if (!next_started_) break;
      }
      for (auto& [job, result] : answers_) job->complete(std::move(result));
      answers_.clear();
      wake_readers();
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // Shutting down: nothing more will be served.
    std::vector<std::shared_ptr<Job>> queued;
    {
      std::lock_guard lock(mutex_);
      queued.swap(incoming_);
      cancels_.clear();
      resumes_.clear();
    }
    shutting_down_ = true;
    std::vector<std::weak_ptr<Lane>> lanes;
    {
      std::lock_guard lock(mutex_);
      lanes.swap(lanes_);
    }
    for (auto& entry : lanes) {
      if (auto lane = entry.lock()) {
        for (auto& job : lane->waiting) queued.push_back(std::move(job));
        lane->waiting.clear();
      }
    }
    for (auto& job : queued) {
      job->complete(tl::unexpected(TransportError{TransportKind::Cancelled, "the HTTP client is shutting down"}));
    }
    while (!active_.empty()) {
      finish(active_.begin()->first,
             tl::unexpected(TransportError{TransportKind::Cancelled, "the HTTP client is shutting down"}));
    }
  }

  // A stream's head or body bytes arrived in this round: its reader is woken once the round is over, so that a head,
  // the body bytes and the end that arrive together (a small answer usually does) cost it one wake-up, not three.
  void wake_later(const std::shared_ptr<Stream::Shared>& stream) {
    if (stream->wake_due) return;
    stream->wake_due = true;
    wake_due_.push_back(stream);
  }

  // The end of a round: wakes the readers whose streams got something. A stream that ended meanwhile woke its
  // reader as it ended.
  void wake_readers() {
    for (auto& stream : wake_due_) {
      stream->wake_due = false;
      bool ended = false;
      {
        std::lock_guard lock(stream->mutex);
        ended = stream->ended;
      }
      if (!ended) stream->notify();
    }
    wake_due_.clear();
  }

  FetchResult outcome(CURL* easy, CURLcode code) {
    auto& job = *active_.at(easy);
    if (!job.source_failure.empty()) {
      // The source ran dry or failed mid-body: the request was cut off, never completed with other bytes.
      return tl::unexpected(TransportError{TransportKind::Body, job.source_failure});
    }
    if (code != CURLE_OK) {
      TransportKind kind = kind_of(code);
      std::string message = job.error_text[0] != '\0' ? std::string(job.error_text.data()) : curl_easy_strerror(code);
      if (code == CURLE_WRITE_ERROR && job.sink_stopped) message = "the response body receiver stopped the transfer";
      if (code == CURLE_ABORTED_BY_CALLBACK && job.stopped_by_caller) message = "stopped by its caller";
      // A receive failure before any response head is a failed exchange, not a failed body.
      if (code == CURLE_RECV_ERROR && job.head_status == 0) kind = TransportKind::Request;
      return tl::unexpected(TransportError{kind, std::move(message)});
    }
    if (job.request.on_upload_progress && job.request.body_source) {
      // The last count may not have been reported before the transfer ended.
      curl_off_t sent = 0;
      curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
      if (sent != job.reported_sent) {
        job.reported_sent = sent;
        job.request.on_upload_progress(static_cast<std::uint64_t>(sent), job.request.body_source->length());
      }
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    job.response.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
    return std::move(job.response);
  }

  // A redirect answer of a finished hop: the job goes on with the next hop on a new handle (the connection pool is
  // the multi handle's, so a same-origin hop reuses its connection), or ends with the refusal. False when the
  // answer is not a redirect to act on: it is then the final response.
  bool follow_redirect(CURL* easy) {
    std::shared_ptr<Job> job = active_.at(easy);
    if (!is_redirect_status(job->head_status)) return false;
    char* location = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    if (!location) return false;
    if (job->redirects >= kMaxRedirects) {
      finish(easy, tl::unexpected(TransportError{TransportKind::Redirect,
                                                 fmt::format("too many redirects (more than {})", kMaxRedirects)}));
      return true;
    }
    const std::string target(location);
    Request& req = job->request;
    if (!req.follow_redirects) {
      const auto to = origin_of(target);
      finish(easy, tl::unexpected(TransportError{
                       TransportKind::Redirect,
                       fmt::format("redirect to {} refused: this request is never redirected",
                                   to ? to->text() : std::string("another location"))}));
      return true;
    }
    if (req.redirect_check) {
      if (auto reason = req.redirect_check(target)) {
        const auto to = origin_of(target);
        finish(easy, tl::unexpected(TransportError{
                         TransportKind::Redirect, fmt::format("redirect to {} refused: {}",
                                                              to ? to->text() : std::string("another location"),
                                                              *reason)}));
        return true;
      }
    }
    auto next = redirect_method(req.url, target, static_cast<std::uint16_t>(job->head_status), req.method);
    if (!next) {
      finish(easy, tl::unexpected(TransportError{TransportKind::Redirect, std::move(next.error())}));
      return true;
    }
    active_.erase(easy);
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    job->easy = nullptr;

    const auto from = origin_of(req.url);
    const auto to = origin_of(target);
    if (!from || !to || !from->same(*to)) {
      // The bearer token belongs to the origin it was meant for; once it left, it stays off for the later hops.
      std::erase_if(req.headers, [](const Header& h) { return iequals_ascii(h.name, "Authorization"); });
    }
    if (*next != req.method) {
      req.method = *next;
      req.body.clear();
      req.body_source.reset();
    }
    req.url = target;
    job->response = Response{};
    job->head_status = 0;
    job->error_text[0] = '\0';
    ++job->redirects;
    start(std::move(job));
    return true;
  }

  // ---- lanes ----

  // A new exchange: started at once, or queued behind the one its lane is busy with.
  void admit(std::shared_ptr<Job> job) {
    if (!job->request.lane) {
      start(std::move(job));
      return;
    }
    Lane& lane = *job->request.lane;
    if (lane.busy && lane.holder && !job->hold) {
      job->complete(tl::unexpected(TransportError{TransportKind::Cancelled, std::string(kLaneHeld)}));
      return;
    }
    if (lane.busy) {
      lane.waiting.push_back(std::move(job));
      return;
    }
    lane.busy = true;
    begin_turn(std::move(job));
  }

  // The turn of a lane's exchange (the lane is marked busy): a hold takes the lane, an exchange its caller holds back
  // ends unsent, any other starts. An exchange that ends moves the lane on through `lane_next`.
  void begin_turn(std::shared_ptr<Job> job) {
    Lane& lane = *job->request.lane;
    if (job->hold) {
      lane.holder = job.get();
      job->complete(Response{});
      // What waits behind the hold is refused, holds excepted.
      std::deque<std::shared_ptr<Job>> kept;
      for (auto& waiting : lane.waiting) {
        if (waiting->hold) {
          kept.push_back(std::move(waiting));
        } else {
          waiting->complete(tl::unexpected(TransportError{TransportKind::Cancelled, std::string(kLaneHeld)}));
        }
      }
      lane.waiting = std::move(kept);
      return;
    }
    if (job->request.may_start && !job->request.may_start()) {
      job->complete(tl::unexpected(TransportError{TransportKind::Cancelled, "held back by its caller before it started"}));
      lane.busy = false;
      return;
    }
    job->started = std::chrono::steady_clock::now();
    next_started_ = true;
    start(std::move(job));
  }

  // The lane's exchange (or hold) ended: the next one waiting takes its turn.
  void lane_next(Lane& lane) {
    lane.busy = false;
    lane.holder = nullptr;
    while (!lane.busy && !lane.waiting.empty() && !shutting_down_) {
      auto job = std::move(lane.waiting.front());
      lane.waiting.pop_front();
      lane.busy = true;
      begin_turn(std::move(job));
    }
  }

  // Every end of an exchange that had its turn.
  void ended(const Job& job) {
    if (job.request.lane && !shutting_down_) lane_next(*job.request.lane);
  }

  // The awaiting task of a lane's exchange or hold gave up before it went out: it leaves the queue unsent. A hold
  // whose turn had come is let go.
  void drop_from_lane(const std::shared_ptr<Job>& job) {
    Lane& lane = *job->request.lane;
    if (lane.holder == job.get()) {
      lane_next(lane);
      return;
    }
    auto it = std::find(lane.waiting.begin(), lane.waiting.end(), job);
    if (it == lane.waiting.end()) return;
    lane.waiting.erase(it);
    job->complete(tl::unexpected(TransportError{TransportKind::Cancelled, "request cancelled"}));
  }

  // A start that failed before the transfer existed.
  void fail_start(const std::shared_ptr<Job>& job, TransportError error) {
    job->complete(tl::unexpected(std::move(error)));
    ended(*job);
  }

  void start(std::shared_ptr<Job> job) {
    if (job->header_list) {
      curl_slist_free_all(job->header_list);
      job->header_list = nullptr;
    }
    const Request& req = job->request;
    const bool sends_body = req.method == Method::Post || req.method == Method::Put || req.method == Method::Delete;
    const BodySource* source = sends_body && req.body_source ? &*req.body_source : nullptr;
    if (source && source->file_) {
      auto& file = *source->file_;
      if (file.fd < 0 && !file.path.empty()) {
        // Opened on first use and kept by the source (a later hop or a copy of the source reads the same file).
        file.fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file.fd < 0) {
          fail_start(job, TransportError{TransportKind::Build, fmt::format("cannot open the request body file {}: {}",
                                                                          file.path.string(), std::strerror(errno))});
          return;
        }
      }
      if (file.fd < 0) {
        fail_start(job, TransportError{TransportKind::Build, file.failure});
        return;
      }
    }
    CURL* easy = curl_easy_init();
    if (!easy) {
      fail_start(job, TransportError{TransportKind::Build, "could not create a transfer handle"});
      return;
    }
    job->easy = easy;

    curl_easy_setopt(easy, CURLOPT_PRIVATE, job.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, job->error_text.data());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    // The path goes out as given: libcurl would otherwise fold "." and ".." segments away, and a presigned URL
    // of a key such as "sub/./b.exr" would no longer be the path that was signed.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl would send a 307's body anywhere the Location points, https down to http included: redirects are
    // judged hop by hop in `follow_redirect` instead.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!config_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, config_.ca_file.c_str());
    // A proxy's "200 Connection established" is not the answer (a stream would announce it as its head).
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!config_.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, config_.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(config_.idle_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(config_.tcp_keepalive.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(config_.tcp_keepalive.count()));
    if (connect_to_) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to_);
    if (req.timeout.count() > 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - job->started);
      const auto left = std::max(req.timeout - spent, std::chrono::milliseconds(1));
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (req.stall_timeout.count() > 0) {
      // Less than one byte a second over the whole span: nothing moved. libcurl does not count a transfer paused
      // for a slow stream reader as stalled.
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stall_timeout.count()));
    }
    if (req.fresh_connection) {
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, job.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, job.get());
    if (job->stream) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kStreamReadBuffer);

    switch (req.method) {
      case Method::Get:
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        break;
      case Method::Head:
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        break;
      case Method::Post:
        if (!source) curl_easy_setopt(easy, CURLOPT_POST, 1L);
        break;
      case Method::Put:
      case Method::Delete:
        break;
    }
    if (source) {
      // An upload of a known length: curl reads the body through `on_read` as the connection takes it, and rewinds
      // through `on_seek` when it must send it again.
      job->source_position = 0;
      job->source_failure.clear();
      job->reported_sent = -1;
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_name(req.method).data());
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(source->length()));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Engine::on_read);
      curl_easy_setopt(easy, CURLOPT_READDATA, job.get());
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Engine::on_seek);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, job.get());
      curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    } else if (sends_body) {
      if (req.method != Method::Post) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_name(req.method).data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    }
    if ((req.on_upload_progress && req.body_source) || req.stop) {
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Engine::on_progress);
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, job.get());
    }

    bool has_content_type = false;
    for (const auto& h : req.headers) {
      if (iequals_ascii(h.name, "Content-Type")) has_content_type = true;
      // "Name;" is libcurl's way of sending a header with an empty value.
      const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      job->header_list = curl_slist_append(job->header_list, line.c_str());
    }
    // No "Expect: 100-continue" round trip before larger bodies (presigned storage URLs answer their refusals after
    // reading the body anyway), and no form content type invented by libcurl.
    job->header_list = curl_slist_append(job->header_list, "Expect:");
    if (sends_body && !has_content_type) job->header_list = curl_slist_append(job->header_list, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, job->header_list);

    active_.emplace(easy, job);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      finish(easy, tl::unexpected(TransportError{TransportKind::Build, "could not start the transfer"}));
    }
  }

  void finish(CURL* easy, FetchResult result) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    std::shared_ptr<Job> job = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    job->easy = nullptr;
    if (relayed_) {
      ended(*job);
      answers_.emplace_back(std::move(job), std::move(result));
      return;
    }
    job->complete(std::move(result));
    ended(*job);
  }

  // Whether the head being received is a redirect that will be followed or refused: nobody's answer.
  static bool redirect_pending(Job& job) {
    if (!is_redirect_status(job.head_status)) return false;
    char* location = nullptr;
    curl_easy_getinfo(job.easy, CURLINFO_REDIRECT_URL, &location);
    return location != nullptr;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* job = static_cast<Job*>(user);
    const std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
      // A new response begins (after an interim answer): only the last one's headers count.
      job->response.headers.clear();
      job->head_status = status_of_line(line);
      return bytes;
    }
    std::string_view content = trim_space(line);
    if (content.empty()) {
      // The end of a head: a stream answers with the final one as soon as it is complete. libcurl resolves a
      // redirect's target only after this line, so a redirect is told by its status and Location here.
      const bool redirect = is_redirect_status(job->head_status) && find_header(job->response.headers, "Location");
      if (job->stream && !job->head_announced && job->head_status >= 200 && !redirect) {
        job->head_announced = true;
        {
          std::lock_guard lock(job->stream->mutex);
          job->stream->head_ready = true;
          job->stream->status = static_cast<std::uint16_t>(job->head_status);
          job->stream->headers = job->response.headers;
        }
        job->engine->wake_later(job->stream);
      }
      return bytes;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !job->response.headers.empty()) {
      auto& last = job->response.headers.back().value;
      last.push_back(' ');
      last.append(content);
      return bytes;
    }
    const auto colon = content.find(':');
    if (colon == std::string_view::npos) return bytes;
    job->response.headers.push_back(
        Header{std::string(trim_space(content.substr(0, colon))), std::string(trim_space(content.substr(colon + 1)))});
    return bytes;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* job = static_cast<Job*>(user);
    const std::size_t bytes = size * count;
    if (job->stream) {
      // Before the head was announced the bytes belong to a redirect answer: nobody's body.
      if (!job->head_announced) return bytes;
      auto& stream = *job->stream;
      {
        std::lock_guard lock(stream.mutex);
        if (stream.ended) return bytes;  // the reader gave up; the transfer is being stopped
        if (stream.buffered >= stream.max_buffered) {
          // curl keeps these bytes and reads nothing more from the connection until `resume`.
          stream.paused = true;
          ++stream.pauses;
          return CURL_WRITEFUNC_PAUSE;
        }
        if (!stream.chunks.empty() && stream.chunks.back().size() + bytes <= kChunkTarget) {
          stream.chunks.back().append(data, bytes);
        } else {
          stream.chunks.emplace_back(data, bytes);
        }
        stream.buffered += bytes;
        stream.peak_buffered = std::max(stream.peak_buffered, stream.buffered);
      }
      job->engine->wake_later(job->stream);
      return bytes;
    }
    if (redirect_pending(*job)) return bytes;
    if (job->request.on_body) {
      if (!job->request.on_body(std::string_view(data, bytes))) {
        job->sink_stopped = true;
        return 0;
      }
      return bytes;
    }
    job->response.body.append(data, bytes);
    return bytes;
  }

  static std::size_t on_read(char* into, std::size_t size, std::size_t count, void* user) {
    auto* job = static_cast<Job*>(user);
    const BodySource& source = *job->request.body_source;
    const std::uint64_t position = job->source_position;
    if (position >= source.length()) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, source.length() - position));
    auto got = source.read_(position, into, want);
    if (!got || *got == 0) {
      // Never pad or cut the body: the request is aborted, so the server sees a short body and stores nothing.
      job->source_failure =
          got ? fmt::format("the request body source ended after {} of {} bytes", position, source.length())
              : fmt::format("reading the request body at byte {} failed: {}", position, got.error());
      return CURL_READFUNC_ABORT;
    }
    const std::size_t n = std::min(*got, want);
    job->source_position += n;
    return n;
  }

  static int on_seek(void* user, curl_off_t offset, int origin) {
    auto* job = static_cast<Job*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > job->request.body_source->length()) {
      return CURL_SEEKFUNC_FAIL;
    }
    job->source_position = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
    auto* job = static_cast<Job*>(user);
    if (job->request.stop && job->request.stop()) {
      job->stopped_by_caller = true;
      return 1;  // CURLE_ABORTED_BY_CALLBACK
    }
    if (!job->request.on_upload_progress || !job->request.body_source) return 0;
    if (sent != job->reported_sent) {
      job->reported_sent = sent;
      job->request.on_upload_progress(static_cast<std::uint64_t>(sent), job->request.body_source->length());
    }
    return 0;
  }

  ClientConfig config_;
  CURLM* multi_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  std::thread thread_;

  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Job>> incoming_;
  std::vector<std::shared_ptr<Job>> cancels_;
  std::vector<std::shared_ptr<Job>> resumes_;
  std::vector<std::shared_ptr<Lane>> releases_;
  std::vector<std::weak_ptr<Lane>> lanes_;
  std::shared_ptr<std::atomic<std::size_t>> lane_count_ = std::make_shared<std::atomic<std::size_t>>(0);

  // Touched by the curl thread only.
  bool shutting_down_ = false;
  // Within a round's look at the finished transfers: their answers wait in `answers_`, and whether a lane's next
  // exchange started behind one of them.
  bool relayed_ = false;
  bool next_started_ = false;
  std::vector<std::pair<std::shared_ptr<Job>, FetchResult>> answers_;
  std::unordered_map<CURL*, std::shared_ptr<Job>> active_;
  std::vector<std::shared_ptr<Stream::Shared>> wake_due_;
  // Shared with the jobs, which may be released after the thread ended.
  std::shared_ptr<std::atomic<std::size_t>> load_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// ---- lane holds ----

LaneHold& LaneHold::operator=(LaneHold&& other) noexcept {
  if (this != &other) {
    release();
    lane_ = std::move(other.lane_);
  }
  return *this;
}

void LaneHold::release() {
  if (!lane_) return;
  auto lane = std::move(lane_);
  if (auto client = lane->client.lock()) lane->engine->release(std::move(lane));
}

// ---- Client ----

Client::Client(ClientConfig config, std::vector<std::unique_ptr<Engine>> engines)
    : config_(std::move(config)), engines_(std::move(engines)) {}

Client::~Client() {
  for (auto& engine : engines_) engine->stop();
}

Client::Engine& Client::pick_engine() {
  // The least busy thread, the first of equals: exchanges one after another stay on one thread and so reuse its
  // connections; only exchanges at the same time spread.
  Engine* best = engines_.front().get();
  for (std::size_t i = 1; i < engines_.size() && best->load() > 0; ++i) {
    if (engines_[i]->load() < best->load()) best = engines_[i].get();
  }
  return *best;
}

tl::expected<std::shared_ptr<Client>, std::string> Client::create(ClientConfig config) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::vector<std::unique_ptr<Engine>> engines;
  for (unsigned i = 0; i < std::max(config.threads, 1u); ++i) {
    auto engine = std::make_unique<Engine>(config);
    // Engines already started stop as the vector goes.
    if (!engine->init()) return tl::unexpected(std::string("could not set up the HTTP client (libcurl multi handle)"));
    engines.push_back(std::move(engine));
  }
  return std::shared_ptr<Client>(new Client(std::move(config), std::move(engines)));
}

std::shared_ptr<Lane> Client::make_lane() {
  Engine* best = engines_.front().get();
  for (std::size_t i = 1; i < engines_.size(); ++i) {
    Engine* other = engines_[i].get();
    if (other->lane_count() < best->lane_count() ||
        (other->lane_count() == best->lane_count() && other->load() < best->load())) {
      best = other;
    }
  }
  auto lane = std::make_shared<Lane>();
  lane->client = weak_from_this();
  lane->engine = best;
  best->register_lane(lane);
  return lane;
}

Client::Engine* Client::engine_of(const std::shared_ptr<Lane>& lane) {
  if (!lane) return &pick_engine();
  return lane->client.lock().get() == this ? lane->engine : nullptr;
}

Task<tl::expected<LaneHold, TransportError>> Client::hold(std::shared_ptr<Lane> lane) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  Engine* engine = lane ? engine_of(lane) : nullptr;
  if (!engine) co_return tl::unexpected(foreign_lane());
  Request request;
  request.lane = lane;
  auto job = std::make_shared<Job>(std::move(request), ex);
  job->hold = true;
  auto granted = co_await exchange(*engine, std::move(job), ex);
  if (!granted) co_return tl::unexpected(std::move(granted.error()));
  co_return LaneHold(std::move(lane));
}

Task<FetchResult> Client::exchange(Engine& engine, std::shared_ptr<Job> job, asio::any_io_executor ex) {
  engine.adopt(*job);
  CompletionRegistry::of(ex).track(job);
  engine.submit(job);
  auto [ec, result] = co_await job->done.channel().async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // The awaiting task gave up (a deadline, a cancelled command): stop the transfer on the curl thread.
    engine.cancel(job);
    co_return tl::unexpected(TransportError{TransportKind::Cancelled, "request cancelled"});
  }
  co_return std::move(result);
}

Task<FetchResult> Client::fetch(Request request) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  Engine* picked = engine_of(request.lane);
  if (!picked) co_return tl::unexpected(foreign_lane());
  auto job = std::make_shared<Job>(std::move(request), ex);
  co_return co_await exchange(*picked, std::move(job), ex);
}

Task<OpenResult> Client::open(Request request, StreamOptions options) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  request.on_body = nullptr;
  Engine* picked = engine_of(request.lane);
  if (!picked) co_return tl::unexpected(foreign_lane());
  auto job = std::make_shared<Job>(std::move(request), ex);
  auto shared = std::make_shared<Stream::Shared>(ex, std::max<std::size_t>(options.max_buffered, 1));
  shared->job = job;
  job->stream = shared;
  Engine& engine = *picked;
  engine.adopt(*job);
  CompletionRegistry::of(ex).track(job);
  engine.submit(job);
  // Every way out but the stream's own stops the transfer (stopping a finished one does nothing).
  StopUnlessDisarmed stop([&engine, job] { engine.cancel(job); });

  const auto deadline = deadline_after(options.head_timeout);
  for (bool last_look = false;; ) {
    std::optional<TransportError> failed;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->head_ready) break;
      if (shared->ended) failed = shared->error.value_or(TransportError{TransportKind::Request, "no response"});
    }
    if (failed) co_return tl::unexpected(std::move(*failed));
    if (last_look) {
      co_return tl::unexpected(TransportError{
          TransportKind::Timeout, fmt::format("no response headers within {}s", options.head_timeout.count())});
    }
    const Woke woke = co_await wait_wake(shared->wake, shared, deadline);
    if (woke == Woke::Cancelled) co_return tl::unexpected(TransportError{TransportKind::Cancelled, "request cancelled"});
    last_look = woke == Woke::Deadline;
  }
  stop.disarm();
  std::uint16_t status = 0;
  Headers headers;
  {
    std::lock_guard lock(shared->mutex);
    status = shared->status;
    headers = shared->headers;
  }
  co_return Stream(std::move(self), std::move(shared), status, std::move(headers), options.idle_timeout);
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<Client> client, std::shared_ptr<Shared> shared, std::uint16_t status, Headers headers,
               std::chrono::seconds idle_timeout)
    : client_(std::move(client)),
      shared_(std::move(shared)),
      status_(status),
      headers_(std::move(headers)),
      idle_timeout_(idle_timeout) {}

Stream::Stream(Stream&&) noexcept = default;

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    stop();
    client_ = std::move(other.client_);
    shared_ = std::move(other.shared_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    idle_timeout_ = other.idle_timeout_;
  }
  return *this;
}

Stream::~Stream() { stop(); }

void Stream::stop() {
  if (!shared_) return;
  abandon(TransportError{TransportKind::Cancelled, "the stream was closed"});
  std::lock_guard lock(shared_->mutex);
  shared_->chunks.clear();
  shared_->buffered = 0;
}

void Stream::abandon(TransportError error) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->ended) return;
    shared_->ended = true;
    shared_->error = std::move(error);
  }
  if (auto job = shared_->job.lock()) job->engine->cancel(job);
}

Task<tl::expected<std::optional<std::string>, TransportError>> Stream::next() {
  if (!shared_) co_return tl::unexpected(TransportError{TransportKind::Cancelled, "the stream was moved from"});
  Shared& shared = *shared_;
  StopUnlessDisarmed stop([this] { abandon(TransportError{TransportKind::Cancelled, "request cancelled"}); });
  const auto deadline = deadline_after(idle_timeout_);
  for (bool last_look = false;;) {
    std::optional<std::string> chunk;
    std::optional<TransportError> failed;
    bool ended = false;
    bool resume = false;
    {
      std::lock_guard lock(shared.mutex);
      if (!shared.chunks.empty()) {
        chunk = std::move(shared.chunks.front());
        shared.chunks.pop_front();
        shared.buffered -= chunk->size();
        if (shared.paused && !shared.resume_asked && shared.buffered < shared.max_buffered) {
          shared.resume_asked = true;
          resume = true;
        }
      } else if (shared.ended) {
        ended = true;
        failed = shared.error;
      }
    }
    if (resume) {
      if (auto job = shared.job.lock()) job->engine->resume(job);
    }
    if (chunk || ended) stop.disarm();
    if (chunk) co_return std::move(chunk);
    if (ended) {
      if (failed) co_return tl::unexpected(std::move(*failed));
      co_return std::nullopt;
    }
    if (last_look) {
      // Nothing came within the idle limit: the body is given up and the transfer stopped; later calls say so too.
      stop.disarm();
      TransportError error{TransportKind::Timeout, fmt::format("no body bytes for {}s", idle_timeout_.count())};
      abandon(error);
      co_return tl::unexpected(std::move(error));
    }
    const Woke woke = co_await wait_wake(shared.wake, shared_, deadline);
    if (woke == Woke::Cancelled) co_return tl::unexpected(TransportError{TransportKind::Cancelled, "request cancelled"});
    last_look = woke == Woke::Deadline;
  }
}

std::size_t Stream::buffered() const {
  if (!shared_) return 0;
  std::lock_guard lock(shared_->mutex);
  return shared_->buffered;
}

std::size_t Stream::peak_buffered() const {
  if (!shared_) return 0;
  std::lock_guard lock(shared_->mutex);
  return shared_->peak_buffered;
}

std::uint64_t Stream::pauses() const {
  if (!shared_) return 0;
  std::lock_guard lock(shared_->mutex);
  return shared_->pauses;
}

}  // namespace vlx::http
