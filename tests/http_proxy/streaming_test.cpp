// The HTTP client's streamed calls: request bodies read from a file as they go out (uploads to presigned storage
// URLs) and response bodies pulled buffer by buffer with back-pressure (downloads), against the service double's
// storage and, for the faults it does not make, a scripted loopback server.
#include "http_proxy/http_client.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "../api/fakefarm.hpp"
#include "runtime.hpp"
#include "scripted_server.hpp"

namespace vlx::http {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeFarm;
using testing::ScratchDir;
using testing::ScriptedServer;

constexpr std::uint64_t kMiB = 1 << 20;

// Bytes of a xorshift sequence: a block sent twice, out of order or as zeros shows in the CRC and the comparison.
void write_pattern(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(kMiB / 8);
  std::uint64_t x = seed | 1;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    const auto n = std::min<std::uint64_t>(kMiB, size - written);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

std::string read_range(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::uint32_t crc32_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// The x-amz-checksum-crc32 form: Base64 of the four big-endian bytes.
std::string crc32_wire(std::uint32_t crc) {
  const std::array<unsigned char, 4> raw{static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                                         static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
  std::array<unsigned char, 9> text{};
  EVP_EncodeBlock(text.data(), raw.data(), 4);
  return std::string(reinterpret_cast<const char*>(text.data()), 8);
}

// Waits (at most about 20 s) until `condition` holds; whether it did. For what a test must see happen, not timing.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

Task<bool> eventually_async(std::function<bool()> condition) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000; ++i) {
    if (condition()) co_return true;
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return condition();
}

// A one-way gate a scripted answer waits on (at most 20 s, so a failing test cannot hang the suite).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 20s, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The whole rest of a stream, or its failure.
Task<tl::expected<std::string, TransportError>> drain(Stream& stream) {
  std::string all;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) co_return tl::unexpected(chunk.error());
    if (!*chunk) co_return all;
    all += **chunk;
  }
}

// Every test runs on a client with one transfer thread and on one with three: the transfers of a client spread over
// its threads, and a stream's pauses, resumes and cancels must reach the thread that runs its transfer.
class HttpStreamingTest : public ::testing::TestWithParam<unsigned> {
 protected:
  // On a strand of its own: a task that races two awaitables must not see their cancellation cross threads.
  template <typename T>
  T run(Task<T> task) {
    return block_on(asio::make_strand(runtime_.executor()), std::move(task));
  }
  FetchResult fetch(Request request) { return run(client_->fetch(std::move(request))); }

  // A presigned storage URL of the double for `method`, signing the extra headers.
  std::string storage_url(const std::string& method, const std::string& key, const json& headers = json::object()) {
    return farm_.control("s3/url", json{{"method", method}, {"key", key}, {"headers", headers}})["url"];
  }
  // The double's record of a stored object; null when it holds none.
  json stored(const std::string& key) {
    auto answer = testing::raw_request("GET", farm_.base() + "/__control/s3/object?key=" + key);
    return answer.status == 200 ? answer.json_body() : json();
  }
  // A presigned PUT of `source`, declared with its CRC.
  Request put(const std::string& key, BodySource source, std::uint32_t crc) {
    const std::string wire = crc32_wire(crc);
    return Request{.method = Method::Put,
                   .url = storage_url("PUT", key, {{"x-amz-checksum-crc32", wire}}),
                   .headers = {{"x-amz-checksum-crc32", wire}},
                   .body_source = std::move(source)};
  }

  Runtime runtime_{4, 2};
  FakeFarm farm_;
  ScratchDir dir_;
  std::shared_ptr<Client> client_ = *Client::create(ClientConfig{.user_agent = "vlx-test/1", .threads = GetParam()});
};

INSTANTIATE_TEST_SUITE_P(TransferThreads, HttpStreamingTest, ::testing::Values(1u, 3u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return std::to_string(info.param) + "_threads";
                         });

// A 64 MiB range from the middle of a file reaches the storage byte-exact: the storage checks the declared CRC
// against the bytes it got, and the same bytes come back through a stream whose reader lags far behind, without
// the stream ever holding more than its limit plus one network read.
TEST_P(HttpStreamingTest, FileRangeGoesUpByteExactAndComesBackThroughABoundedStream) {
  const auto path = dir_.path() / "scene.bin";
  const std::uint64_t offset = kMiB + 4099;  // not block-aligned on purpose
  const std::uint64_t length = 64 * kMiB;
  write_pattern(path, offset + length + 3 * kMiB, 7);
  const std::string expected = read_range(path, offset, length);
  const std::uint32_t crc = crc32_of(expected);

  std::vector<std::uint64_t> progress;
  Request request = put("users/42/scene.bin", BodySource::file(path, offset, length), crc);
  request.on_upload_progress = [&](std::uint64_t sent, std::uint64_t total) {
    EXPECT_EQ(total, length);
    progress.push_back(sent);
  };
  auto answer = fetch(std::move(request));
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->header("x-amz-checksum-crc32"), crc32_wire(crc));

  json object = stored("users/42/scene.bin");
  EXPECT_EQ(object["size"], length);
  EXPECT_EQ(object["crc32"], crc32_wire(crc));
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), length);
  // Declared up front, sent without an "Expect: 100-continue" round trip.
  json last = farm_.control("s3/requests").back();
  EXPECT_EQ(last["headers"]["content-length"], std::to_string(length));
  EXPECT_FALSE(last["headers"].contains("expect"));

  // Back down, with a reader that stops after its first buffer until the transfer has been paused for it, and
  // then stays away longer than the request's stall limit: a transfer held for its reader has not stalled.
  constexpr std::size_t limit = kMiB;
  const std::string url = storage_url("GET", "users/42/scene.bin");
  auto download = [&]() -> Task<std::string> {
    // Named first: GCC 12 destroys an aggregate temporary written inside a co_await expression twice.
    Request get{.url = url, .stall_timeout = 1s};
    StreamOptions options{.max_buffered = limit};
    auto stream = co_await client_->open(std::move(get), options);
    EXPECT_TRUE(stream) << stream.error().message;
    if (!stream) co_return "";
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(stream->header("content-length"), std::to_string(length));
    auto first = co_await stream->next();
    EXPECT_TRUE(first && *first);
    if (!first || !*first) co_return "";
    std::string all = std::move(**first);
    EXPECT_TRUE(co_await eventually_async([&] { return stream->pauses() > 0; }));
    asio::steady_timer away(co_await asio::this_coro::executor, 1500ms);
    co_await away.async_wait(asio::use_awaitable);
    auto rest = co_await drain(*stream);
    EXPECT_TRUE(rest) << rest.error().message;
    if (rest) all += *rest;
    EXPECT_LT(stream->peak_buffered(), 2 * limit);
    EXPECT_EQ(stream->buffered(), 0u);
    co_return all;
  };
  const std::string downloaded = run(download());
  EXPECT_EQ(downloaded.size(), expected.size());
  EXPECT_TRUE(downloaded == expected) << "the bytes that came back differ";
}

// A source with fewer bytes than it promised never goes out short or padded: the exchange fails with a body error
// that says so, and the storage keeps nothing. A file that cannot be opened fails before anything is sent.
TEST_P(HttpStreamingTest, ShortOrMissingSourceFailsWithoutStoringAnything) {
  const auto path = dir_.path() / "short.bin";
  write_pattern(path, 3 * kMiB + 5, 11);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    std::string name;
    BodySource source;
    TransportKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"path, ends early", BodySource::file(path, kMiB, 4 * kMiB), TransportKind::Body,
       "the request body source ended after 2097157 of 4194304 bytes"},
      {"descriptor, ends early", BodySource::file(fd, 0, 3 * kMiB + 6), TransportKind::Body,
       "the request body source ended after 3145733 of 3145734 bytes"},
      {"offset past the end", BodySource::file(path, 8 * kMiB, 10), TransportKind::Body,
       "the request body source ended after 0 of 10 bytes"},
      {"no such file", BodySource::file(dir_.path() / "gone.bin", 0, 10), TransportKind::Build,
       "cannot open the request body file " + (dir_.path() / "gone.bin").string() + ": No such file or directory"},
      {"reader fails", BodySource::callback(10, [](std::uint64_t, char*, std::size_t) {
         return tl::expected<std::size_t, std::string>(tl::unexpect, "Input/output error");
       }),
       TransportKind::Body, "reading the request body at byte 0 failed: Input/output error"},
  };
  ::close(fd);  // the source holds its own descriptor
  for (const auto& c : cases) {
    std::string key = "users/42/" + c.name;
    std::replace_if(key.begin(), key.end(), [](char ch) { return ch == ' ' || ch == ','; }, '-');
    auto answer = fetch(put(key, c.source, 0));
    ASSERT_FALSE(answer) << c.name << ": answered " << answer->status;
    EXPECT_EQ(answer.error().kind, c.kind) << c.name;
    EXPECT_EQ(answer.error().message, c.message) << c.name;
    EXPECT_TRUE(stored(key).is_null()) << c.name;
  }
  EXPECT_EQ(farm_.control("s3/counters")["bytes_stored"], 0);

  // The same client goes on serving.
  const std::string small = "eleven byte";
  auto good = fetch(put("users/42/small.bin", BodySource::callback(small.size(),
                                                                    [&](std::uint64_t at, char* into, std::size_t n) {
                                                                      const auto k = std::min<std::size_t>(n, small.size() - at);
                                                                      std::memcpy(into, small.data() + at, k);
                                                                      return tl::expected<std::size_t, std::string>(k);
                                                                    }),
                        crc32_of(small)));
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->status, 200);
}

// A task that stops waiting for an upload stops it: the storage sees the connection go and stores nothing, and the
// key can be sent again at once.
TEST_P(HttpStreamingTest, CancellingAnUploadMidBodyStopsIt) {
  using namespace asio::experimental::awaitable_operators;
  const auto path = dir_.path() / "big.bin";
  const std::uint64_t length = 32 * kMiB;
  write_pattern(path, length, 13);
  const std::uint32_t crc = crc32_of(read_range(path, 0, length));
  farm_.control("s3/fault", json{{"key", "users/42/big.bin"}, {"kind", "throttle"}, {"bytes_per_sec", 2 * kMiB}});

  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  Request request = put("users/42/big.bin", BodySource::file(path, 0, length), crc);
  request.on_upload_progress = [sent](std::uint64_t n, std::uint64_t) { *sent = n; };
  auto race = [&]() -> Task<std::size_t> {
    auto upload = client_->fetch(std::move(request));
    auto underway = eventually_async([sent] { return *sent >= kMiB; });
    auto first = co_await (std::move(upload) || std::move(underway));
    co_return first.index();
  };
  ASSERT_EQ(run(race()), 1u) << "the upload ended before it was cancelled";
  EXPECT_LT(sent->load(), length);

  ASSERT_TRUE(eventually([&] {
    json requests = farm_.control("s3/requests");
    return !requests.empty() && requests.back()["status"] == 0;
  })) << "the storage never saw the upload stop";
  EXPECT_TRUE(stored("users/42/big.bin").is_null());

  farm_.control("s3/fault", json{{"key", "users/42/big.bin"}, {"clear", true}});
  auto again = fetch(put("users/42/big.bin", BodySource::file(path, 0, length), crc));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(stored("users/42/big.bin")["size"], length);
}

// When a kept-alive connection dies under a request, libcurl sends it again on a new one: the body is read again
// from its start, so the second copy is as exact as the first.
TEST_P(HttpStreamingTest, BodySentAgainAfterAReusedConnectionDiedIsWhole) {
  ScriptedServer server([](int fd, const ScriptedServer::Exchange& x) {
    if (x.connection == 1 && x.index == 2) return false;  // read the PUT whole, then hang up without an answer
    ScriptedServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    return true;
  });
  const auto path = dir_.path() / "part.bin";
  write_pattern(path, 6 * kMiB, 17);
  const std::string expected = read_range(path, kMiB, 5 * kMiB);

  auto warm = fetch(Request{.url = server.url("/warm")});
  ASSERT_TRUE(warm) << warm.error().message;
  auto answer = fetch(Request{.method = Method::Put, .url = server.url("/part"),
                              .body_source = BodySource::file(path, kMiB, 5 * kMiB)});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  const auto exchanges = server.exchanges();
  ASSERT_EQ(exchanges.size(), 3u);
  EXPECT_EQ(exchanges[1].connection, 1);
  EXPECT_EQ(exchanges[2].connection, 2);
  for (int i : {1, 2}) {
    EXPECT_TRUE(exchanges[i].head.starts_with("PUT /part HTTP/1.1")) << exchanges[i].head;
    EXPECT_TRUE(exchanges[i].body == expected) << "copy " << i << " differs";
  }
}

// The head comes as soon as it arrived, the body as it arrives: the server holds back the rest of the body until
// the test has seen the head and the first bytes.
TEST_P(HttpStreamingTest, StreamAnswersItsHeadBeforeTheBodyIsThere) {
  Gate rest;
  ScriptedServer server([&](int fd, const ScriptedServer::Exchange&) {
    ScriptedServer::send_all(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\nETag: \"abc\"\r\n\r\nhello");
    rest.wait();
    ScriptedServer::send_all(fd, "world");
    return true;
  });
  auto read = [&]() -> Task<std::string> {
    Request get{.url = server.url("/object"), .headers = {{"Range", "bytes=0-9"}}};
    auto stream = co_await client_->open(std::move(get));
    if (!stream) co_return "open failed: " + stream.error().message;
    std::string seen = std::to_string(stream->status()) + " " + std::string(stream->header("etag").value_or("-"));
    auto first = co_await stream->next();
    if (!first || !*first) co_return seen + " no first bytes";
    seen += " " + **first;
    rest.open();
    auto more = co_await drain(*stream);
    co_return seen + " " + (more ? *more + " end" : "failed: " + more.error().message);
  };
  EXPECT_EQ(run(read()), "206 \"abc\" hello world end");
  EXPECT_NE(server.exchanges().at(0).head.find("Range: bytes=0-9"), std::string::npos);
}

// A body that stalls ends at the idle limit, a head that never comes at the head limit; either way the transfer is
// stopped (the server sees the client hang up) and a stream keeps answering its failure.
TEST_P(HttpStreamingTest, StalledHeadOrBodyEndsAtItsLimit) {
  ScriptedServer server([&](int fd, const ScriptedServer::Exchange& x) {
    if (x.head.starts_with("GET /stalled-body")) {
      ScriptedServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst bytes");
    }
    server.wait_for_hang_up(fd);
    return false;
  });
  auto stalled_body = [&]() -> Task<std::string> {
    Request get{.url = server.url("/stalled-body")};
    StreamOptions options{.idle_timeout = 1s};
    auto stream = co_await client_->open(std::move(get), options);
    if (!stream) co_return "open failed: " + stream.error().message;
    auto first = co_await stream->next();
    if (!first || !*first) co_return "no first bytes";
    std::string seen = **first;
    for (int i = 0; i < 2; ++i) {
      auto next = co_await stream->next();
      if (next) co_return seen + " | unexpected bytes or end";
      seen += " | " + std::string(transport_kind_name(next.error().kind)) + ": " + next.error().message;
    }
    co_return seen;
  };
  EXPECT_EQ(run(stalled_body()), "first bytes | " + std::string(transport_kind_name(TransportKind::Timeout)) +
                                     ": no body bytes for 1s | " +
                                     std::string(transport_kind_name(TransportKind::Timeout)) + ": no body bytes for 1s");
  EXPECT_TRUE(eventually([&] { return server.hang_ups() == 1; }));

  auto no_head = run(client_->open(Request{.url = server.url("/no-head")}, StreamOptions{.head_timeout = 1s}));
  ASSERT_FALSE(no_head);
  EXPECT_EQ(no_head.error().kind, TransportKind::Timeout);
  EXPECT_EQ(no_head.error().message, "no response headers within 1s");
  EXPECT_TRUE(eventually([&] { return server.hang_ups() == 2; }));
}

// Closing a stream mid-body, or cancelling the task that waits on it, stops the transfer.
TEST_P(HttpStreamingTest, ClosingOrCancellingAStreamMidBodyStopsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  ScriptedServer server([&](int fd, const ScriptedServer::Exchange&) {
    ScriptedServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nsome of it");
    server.wait_for_hang_up(fd);
    return false;
  });
  auto closed_early = [&]() -> Task<bool> {
    Request get{.url = server.url("/a")};
    auto stream = co_await client_->open(std::move(get));
    if (!stream) co_return false;
    auto first = co_await stream->next();
    co_return first && *first;
  };  // the stream goes out of scope here
  EXPECT_TRUE(run(closed_early()));
  EXPECT_TRUE(eventually([&] { return server.hang_ups() == 1; }));

  auto cancelled = [&]() -> Task<std::string> {
    Request get{.url = server.url("/b")};
    auto stream = co_await client_->open(std::move(get));
    if (!stream) co_return "open failed";
    auto first = co_await stream->next();
    if (!first || !*first) co_return "no first bytes";
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    auto more = stream->next();
    auto give_up = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto winner = co_await (std::move(more) || std::move(give_up));
    if (winner.index() != 1) co_return "the body went on";
    // The cancelled wait stopped the transfer; the stream says so from now on.
    auto after = co_await stream->next();
    co_return after ? "no failure after the cancel" : std::string(transport_kind_name(after.error().kind));
  };
  EXPECT_EQ(run(cancelled()), transport_kind_name(TransportKind::Cancelled));
  EXPECT_TRUE(eventually([&] { return server.hang_ups() == 2; }));
}

// What a stream answers besides a plain 200: an error answer's own body, a redirect followed hop by hop (its head is
// not the answer), a refused scheme, a refused connection.
TEST_P(HttpStreamingTest, StreamOpensOnTheFinalAnswerOrFailsWithItsKind) {
  auto missing = run(client_->open(Request{.url = storage_url("GET", "users/42/none.bin")}));
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->status(), 404);
  auto body = run(drain(*missing));
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("<Code>NoSuchKey</Code>"), std::string::npos) << *body;

  farm_.fail("GET", "/user/credits", 307, 1, {{"headers", {{"Location", farm_.base() + "/__control/echo"}}}});
  auto redirected = run(client_->open(Request{.url = farm_.api_base() + "/user/credits"}));
  ASSERT_TRUE(redirected) << redirected.error().message;
  EXPECT_EQ(redirected->status(), 200);
  EXPECT_FALSE(redirected->header("Location"));
  auto echoed = run(drain(*redirected));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(json::parse(*echoed)["path"], "/__control/echo");

  const std::pair<std::string, TransportKind> failures[] = {
      {"file:///etc/passwd", TransportKind::Build},
      {"http://127.0.0.1:1/x", TransportKind::Connect},
  };
  for (const auto& [url, kind] : failures) {
    auto failed = run(client_->open(Request{.url = url}));
    ASSERT_FALSE(failed) << url;
    EXPECT_EQ(failed.error().kind, kind) << url << ": " << failed.error().message;
  }
}

// Many transfers of one client at once, both ways: 32 ranges of one file up, then the 32 objects down through
// streams read side by side, each byte-exact.
TEST_P(HttpStreamingTest, ThirtyTwoTransfersAtOnceEachWayStayExact) {
  constexpr int kCount = 32;
  constexpr std::uint64_t kSize = 2 * kMiB + 333;
  const auto path = dir_.path() / "many.bin";
  write_pattern(path, kCount * kSize, 19);
  std::vector<std::string> expected;
  std::vector<std::future<FetchResult>> uploads;
  for (int i = 0; i < kCount; ++i) {
    expected.push_back(read_range(path, i * kSize, kSize));
    uploads.push_back(asio::co_spawn(
        runtime_.executor(),
        client_->fetch(put("users/42/many/" + std::to_string(i), BodySource::file(path, i * kSize, kSize),
                           crc32_of(expected.back()))),
        asio::use_future));
  }
  for (int i = 0; i < kCount; ++i) {
    auto answer = uploads[i].get();
    ASSERT_TRUE(answer) << i << ": " << answer.error().message;
    EXPECT_EQ(answer->status, 200) << i << ": " << answer->body;
  }

  std::vector<std::string> urls;
  for (int i = 0; i < kCount; ++i) urls.push_back(storage_url("GET", "users/42/many/" + std::to_string(i)));
  auto read_one = [this](std::string url) -> Task<std::string> {
    Request get{.url = std::move(url)};
    StreamOptions options{.max_buffered = 256 << 10};
    auto stream = co_await client_->open(std::move(get), options);
    if (!stream) co_return "open failed: " + stream.error().message;
    auto all = co_await drain(*stream);
    co_return all ? *all : "failed: " + all.error().message;
  };
  std::vector<std::future<std::string>> downloads;
  for (int i = 0; i < kCount; ++i) downloads.push_back(asio::co_spawn(runtime_.executor(), read_one(urls[i]), asio::use_future));
  for (int i = 0; i < kCount; ++i) {
    const std::string got = downloads[i].get();
    EXPECT_EQ(got.size(), expected[i].size()) << i << ": " << got.substr(0, 200);
    EXPECT_TRUE(got == expected[i]) << i;
  }
}

// A runtime torn down while its tasks still await a fetch and a stream mid-body: the tasks are released with the
// runtime (nothing resumes them, and they let go of the client), and the transfers that finish afterwards on the
// client's thread, or are ended by the client's own shutdown, complete into nothing instead of into the gone
// event loop.
TEST(HttpClientTeardown, TransfersOutlivingTheirRuntimeCompleteIntoNothing) {
  Gate answer;
  std::atomic<int> served{0};
  ScriptedServer slow_fetch([&](int fd, const ScriptedServer::Exchange&) {
    ++served;
    answer.wait();
    ScriptedServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    return false;
  });
  ScriptedServer slow_body([&](int fd, const ScriptedServer::Exchange&) {
    ScriptedServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nhello");
    ++served;
    answer.wait();
    ScriptedServer::send_all(fd, "world");
    return false;
  });
  auto client = *Client::create(ClientConfig{.user_agent = "vlx-test/1"});
  std::weak_ptr<Client> client_alive = client;
  std::atomic<bool> stream_open{false};
  std::atomic<int> resumed{0};
  auto runtime = std::make_unique<Runtime>(2, 1);
  auto fetch = [&]() -> Task<void> {
    Request held{.url = slow_fetch.url("/held")};
    (void)co_await client->fetch(std::move(held));
    ++resumed;
  };
  auto stream = [&]() -> Task<void> {
    Request body{.url = slow_body.url("/body")};
    auto opened = co_await client->open(std::move(body));
    if (!opened) co_return;
    stream_open = true;
    (void)co_await opened->next();  // "hello"
    (void)co_await opened->next();  // waits for the rest
    ++resumed;
  };
  asio::co_spawn(runtime->executor(), fetch(), asio::detached);
  asio::co_spawn(runtime->executor(), stream(), asio::detached);
  for (int i = 0; i < 2000 && (served < 2 || !stream_open); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(served, 2);
  ASSERT_TRUE(stream_open);

  runtime.reset();
  EXPECT_EQ(client.use_count(), 1) << "a task frame still holds the client after its runtime ended";
  answer.open();
  // The transfers finish now (or the client's shutdown ends them): either way they complete on the client's thread.
  client.reset();
  EXPECT_TRUE(client_alive.expired());
  EXPECT_EQ(resumed, 0);
}

}  // namespace
}  // namespace vlx::http
