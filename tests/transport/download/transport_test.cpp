// The download transport and its URL signing against the service double.
#include "transport/download/transport.hpp"

#include <atomic>
#include <ctime>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../../api/fakefarm.hpp"
#include "auth/token_store.hpp"
#include "transport/download/file.hpp"

namespace vlx::transport::download {
namespace {

using nlohmann::json;
using testing::FakeFarm;

// Checks signed download URLs, from plain string tests up to signing round trips with the double.
// The fixture signs a user in, stores one object and builds transports whose clock the test sets
// by hand, so expiry is tested without waiting. Its tests run each coroutine to its end before
// they go on. They read the double's counts of signings and batch requests, or look into the
// transport's cache, to tell a reused URL from a newly signed one. Those counts add up within a
// test, so later expectations build on the calls before them.
TEST(UrlChecks, SignedChecksumModeAndUrlsLeftOutOfTexts) {
  struct Case {
    std::string url;
    bool signs;
  };
  // A percent-encoded separator in either case and a bare semicolon all count, and the header name
  // is matched without regard to case. The parameter name is matched exactly, and so is the whole
  // header name: x-amz-checksum-modes fails although it begins with the right text.
  for (const auto& c : std::vector<Case>{
           {"https://h/k?X-Amz-SignedHeaders=host%3Bx-amz-checksum-mode&X-Amz-Signature=ab", true},
           {"https://h/k?X-Amz-Date=1&X-Amz-SignedHeaders=host%3bX-Amz-Checksum-Mode", true},
           {"https://h/k?X-Amz-SignedHeaders=host;x-amz-checksum-mode", true},
           {"https://h/k?X-Amz-SignedHeaders=host", false},
           {"https://h/k?x-amz-signedheaders=host%3Bx-amz-checksum-mode", false},
           {"https://h/k?X-Amz-SignedHeaders=host%3Bx-amz-checksum-modes", false}}) {
    EXPECT_EQ(url_signs_checksum_mode(c.url), c.signs) << c.url;
  }
  const std::string url = "https://bucket.example/k?X-Amz-Credential=AK&X-Amz-Signature=secret";
  // The secret stands in the text twice, inside the full URL and as a loose parameter. Cutting out
  // the exact URL alone would leave the second one.
  const std::string scrubbed = without_url("Failed to connect to " + url + " and X-Amz-Signature=secret", url);
  EXPECT_EQ(scrubbed.find("secret"), std::string::npos) << scrubbed;
  EXPECT_EQ(headers_timeout_error("GET k").chain(), "GET k → no response headers (timed out)");
  EXPECT_TRUE(error_chain_has_timeout(headers_timeout_error("GET k").context("attempt")));
  // An open end reaches to the end of the object. A closed end includes its last byte, so 0 to
  // 16777215 is 16777216 bytes, one full 16 MiB chunk.
  EXPECT_EQ((ByteRange{8388608, std::nullopt}.header()), "bytes=8388608-");
  EXPECT_EQ((ByteRange{0, 16777215}.header()), "bytes=0-16777215");
}

TEST(ChunkPlan, CoversTheSizeWithAShorterLastChunk) {
  constexpr std::uint64_t kMiB16 = 16777216;
  EXPECT_EQ(plan_chunks(1073741824, kMiB16).size(), 64u);
  auto smallest = plan_chunks(268435457, kMiB16);
  ASSERT_EQ(smallest.size(), 17u);
  // One byte more than 16 full chunks: 16 * 16777216 = 268435456 is the offset of the seventeenth,
  // which is 1 byte long and has index 16, counted from zero.
  EXPECT_EQ(smallest.back(), (ChunkSpan{268435456, 1, 16}));
  EXPECT_TRUE(plan_chunks(0, kMiB16).empty());
  EXPECT_EQ(plan_chunks(3, 0).size(), 3u) << "a chunk size of 0 counts as 1";
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [access, refresh] = farm_.sign_in();
    api_.install_session(access, refresh);
    farm_.control("s3/object", json{{"key", kKey}, {"data", "aGVsbG8="}, {"checksum", "crc64nvme"}});
  }
  template <typename T>
  T run(Task<T> task) {
    return block_on(runtime_.executor(), std::move(task));
  }
  std::shared_ptr<DownloadTransport> transport() {
    TransportOptions options;
    // Reads now_ at each call, so a test that moves now_ ages the cached URLs at once.
    options.now_unix_secs = [this] { return now_.load(); };
    return DownloadTransport::make(api_, options);
  }
  // One GET whose body is left unread: its status or failure.
  Status get_once(std::shared_ptr<DownloadTransport> t, SignedGetUrl url) {
    // The transport and the URL are parameters, not captures, so they live in the coroutine's own
    // frame while it is suspended in get.
    return run([](std::shared_ptr<DownloadTransport> t, SignedGetUrl url) -> Task<Status> {
      auto got = co_await t->get(std::nullopt, std::move(url), std::nullopt);
      if (!got) co_return tl::unexpected(std::move(got.error()));
      co_return Status{};
    }(std::move(t), std::move(url)));
  }
  // A count that stays the same after get_url means the URL came from the cache. The key must have
  // been signed before: a missing entry would read as null, and get<int>() throws on null.
  int signed_gets(const std::string& key) { return farm_.control("downloads/signed")[key]["get"].get<int>(); }

  static constexpr const char* kKey = "users/42/out/a.exr";
  // The client takes the double's address and the runtime's pool, so both are declared before it
  // and destroyed after it.
  Runtime runtime_{4, 2};
  FakeFarm farm_;
  api::ApiClient api_{farm_.api_base(), *http::Client::create(api::http_client_config(api::kUserAgent)),
                      std::make_shared<auth::MemoryTokenStore>(), runtime_.blocking_pool()};
  std::atomic<std::int64_t> now_{1'900'000'000};
};

TEST_F(TransportTest, EveryAnswerFormFilesTheSameUrlsWithTheirExpiry) {
  struct Form {
    json form;
    bool expiry_given;
  };
  // The rows do not try every combination. They make sure that two spellings of the expiry and
  // three unusable values of it all occur.
  const std::vector<Form> forms = {
      {{{"envelope", true}, {"items", "objects"}, {"payload", "object"}, {"expiry", "expiresAt"}}, true},
      {{{"envelope", false}, {"items", "pairs"}, {"payload", "object"}, {"expiry", "expires_at"}}, true},
      {{{"envelope", true}, {"items", "map"}, {"payload", "array"}, {"expiry", "zero"}}, false},
      {{{"envelope", false}, {"items", "objects"}, {"payload", "object"}, {"expiry", "negative"}}, false},
      {{{"envelope", true}, {"items", "objects"}, {"payload", "object"}, {"expiry", "absent"}}, false},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.form.dump());
    farm_.control("downloads/sign-form", f.form);
    auto t = transport();
    auto url = run(t->get_url(kKey));
    ASSERT_TRUE(url) << url.error().chain();
    EXPECT_EQ(url->key, kKey);
    EXPECT_NE(url->url.find("/storage/velmora-spaces/"), std::string::npos);
    // A zero, negative or absent expiry counts as not given and falls back to 900 s from the
    // transport's clock, here 1900000900.
    if (!f.expiry_given) {
      EXPECT_EQ(url->expires_at, now_.load() + 900);
    }
    auto head = run(t->head(kKey));
    ASSERT_TRUE(head) << head.error().chain();
    EXPECT_EQ(head->content_length, 5u);
    ASSERT_TRUE(head->checksum);
    EXPECT_EQ(head->checksum->kind, ChecksumKind::Crc64Nvme);
  }
}

TEST_F(TransportTest, UrlsAreReusedUntilTenMinutesBeforeTheirExpiry) {
  farm_.control("downloads/sign-form", json{{"expiry", "absent"}});  // valid 900 s from signing
  auto t = transport();
  ASSERT_TRUE(run(t->get_url(kKey)));
  // 299 s and then one more leave 900 - 299 = 601 s and 900 - 300 = 600 s, which pins the limit to
  // the second: exactly ten minutes left is already too little.
  now_ += 299;
  ASSERT_TRUE(run(t->get_url(kKey)));
  EXPECT_EQ(signed_gets(kKey), 1) << "601 s left: reused";
  now_ += 1;
  ASSERT_TRUE(run(t->get_url(kKey)));
  EXPECT_EQ(signed_gets(kKey), 2) << "600 s left: signed again";

  // Two files asking at the same moment share one signing.
  const std::string other = "users/42/out/b.exr";
  farm_.control("s3/object", json{{"key", other}, {"data", "aGk="}});
  auto both = run([](std::shared_ptr<DownloadTransport> t, std::string key) -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    auto a = asio::co_spawn(ex, t->get_url(key), asio::use_awaitable);
    auto b = co_await t->get_url(key);
    auto first = co_await std::move(a);
    co_return (first && b && first->url == b->url) ? 1 : 0;
  }(t, other));
  EXPECT_EQ(both, 1);
  EXPECT_EQ(signed_gets(other), 1);
}

TEST_F(TransportTest, AKeyToSignTakesTheNextKeysOfTheRunAlongAndARefusedBatchFallsBackToTheKeyAlone) {
  now_ = static_cast<std::int64_t>(std::time(nullptr));  // the double's URLs expire an hour from the real now
  auto t = transport();
  std::vector<std::string> order;
  for (int i = 0; i < 400; ++i) order.push_back("users/42/out/f" + std::to_string(i));
  t->set_sign_order(order);
  const int before = farm_.calls("POST", "/downloads/sign-batch");
  auto requests = [&] { return farm_.calls("POST", "/downloads/sign-batch") - before; };
  // Gives up quietly after 500 * 10 ms = 5 s and leaves the failure to the expectations that
  // follow. It asks cached_get_url because get_url would sign the key itself.
  auto wait_signed = [&](const std::string& key) {
    for (int waited = 0; waited < 500 && !t->cached_get_url(key); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };

  // The run's start signs its first files' keys, and a background batch after them goes out behind.
  run(t->sign_run_start());
  EXPECT_TRUE(t->cached_get_url(order[kSignAhead]));
  wait_signed(order[kSignAhead + kSignInBackground]);
  EXPECT_EQ(requests(), 2);
  // The key just past the background batch must still be unsigned: signing ahead stops there until
  // files have used up part of the supply.
  EXPECT_FALSE(t->cached_get_url(order[kSignAhead + kSignInBackground + 1]));

  // The keys signed ahead serve the next files. Once fewer than half a background batch of them is left, the keys
  // after them are signed in the background, so no file of the run has to stop and wait for its URL.
  const std::size_t left_at = kSignAhead + kSignInBackground - kSignInBackground / 2 + 1;
  // The last key signed so far has index kSignAhead + kSignInBackground. Once the key at left_at
  // is taken, kSignInBackground / 2 - 1 signed keys remain, the first count below half a batch;
  // with a batch of 100 that would be 49.
  for (std::size_t i = 0; i <= left_at; ++i) ASSERT_TRUE(run(t->get_url(order[i]))) << order[i];
  // The last key of the order arriving with just one more request shows that this batch covers all
  // the rest.
  wait_signed(order.back());
  EXPECT_EQ(requests(), 3);
  for (std::size_t i = left_at + 1; i < order.size(); ++i) ASSERT_TRUE(run(t->get_url(order[i]))) << order[i];
  EXPECT_EQ(requests(), 3) << "every later file of the run found its URL signed ahead";

  // A key outside the order goes alone.
  ASSERT_TRUE(run(t->get_url("users/42/out/elsewhere")));
  EXPECT_EQ(requests(), 4);

  // The service refuses the whole batch for a key taken along; the key asked for is still signed, and nothing is
  // signed ahead behind a refused batch.
  t->set_sign_order({"users/42/out/mine", "users/7/theirs"});
  auto mine = run(t->get_url("users/42/out/mine"));
  ASSERT_TRUE(mine) << mine.error().chain();
  // A background batch would go out after get_url has returned, so the count is taken only after a
  // short wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Two more than the 4 before: the refused batch of both keys, then the wanted key alone.
  EXPECT_EQ(requests(), 6);
  EXPECT_FALSE(t->cached_get_url("users/7/theirs"));
}

TEST_F(TransportTest, RefusalsDropTheCachedUrlAndFailuresAreClassed) {
  auto t = transport();
  auto url = run(t->get_url(kKey));
  ASSERT_TRUE(url);
  struct Case {
    int status;
    FetchClass cls;
    bool evicts;
  };
  for (auto c : std::vector<Case>{{404, FetchClass::Permanent, false},
                                  {503, FetchClass::Transient, false},
                                  {402, FetchClass::Transient, false},
                                  {403, FetchClass::Permanent, true}}) {
    SCOPED_TRACE(c.status);
    // A case that evicts leaves the cache without the URL, so it is put back before each one.
    t->put_cached_get_url(*url);
    farm_.control("s3/fault", json{{"key", kKey}, {"kind", "status"}, {"status", c.status}, {"method", "GET"}});
    auto got = get_once(t, *url);
    ASSERT_FALSE(got);
    const FetchError* fetch = fetch_error_of(got.error());
    ASSERT_NE(fetch, nullptr) << got.error().chain();
    EXPECT_EQ(fetch->status, c.status);
    EXPECT_EQ(fetch->cls, c.cls);
    // The signed parameters would let a reader of the log fetch the object, so the error text may
    // hold none of them.
    EXPECT_EQ(got.error().chain().find("X-Amz"), std::string::npos) << got.error().chain();
    EXPECT_EQ(t->cached_get_url(kKey).has_value(), !c.evicts);
  }
  // A URL that is not https is never requested (plain http is allowed to loopback only when the service itself is
  // reached that way, as here).
  TransportOptions strict;
  // The double is reached over plain http on loopback, so turning this option off is enough to
  // have the same URL refused.
  strict.allow_loopback_http = false;
  auto refusing = DownloadTransport::make(api_, strict);
  auto refused = get_once(refusing, *url);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().chain().find("not https"), std::string::npos) << refused.error().chain();
  EXPECT_EQ(refused.error().chain().find("X-Amz"), std::string::npos);
  SignedGetUrl elsewhere = *url;
  elsewhere.url = "http://192.0.2.1/storage/k?X-Amz-Signature=s";
  EXPECT_FALSE(get_once(t, elsewhere)) << "plain http off loopback";
}

TEST_F(TransportTest, SigningFailuresCarryTheirContextAndLeaveTheCaches) {
  auto t = transport();
  // The fault is meant for one call, so the next request meets the normal service and is refused
  // for its prefix instead.
  farm_.fail("POST", "/downloads/sign-batch", 502, 1, json{{"raw", "<html>bad gateway</html>"}});
  auto html = run(t->get_url(kKey));
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().chain().starts_with("downloads/sign-batch: non-JSON API response")) << html.error().chain();
  auto outside = run(t->get_url("users/9/secret.exr"));
  ASSERT_FALSE(outside);
  ASSERT_NE(outside.error().cmd(), nullptr) << outside.error().chain();
  EXPECT_EQ(outside.error().cmd()->code, "aws.forbidden-prefix");
  EXPECT_FALSE(t->cached_get_url(kKey));
  // The byte 0xff never occurs in valid UTF-8, so the JSON library throws while it writes the
  // body. The failure must come back as an error value, before a request is sent.
  auto bad_text = run(t->get_url("users/42/\xff.exr"));
  ASSERT_FALSE(bad_text);
  EXPECT_TRUE(bad_text.error().chain().starts_with("downloads/sign-batch: serialize request body")) << bad_text.error().chain();
}

}  // namespace
}  // namespace vlx::transport::download
