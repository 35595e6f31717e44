// The typed calls of the upload endpoints, the profile, the credits and the registry, and the records their answers
// are read into.
#include <chrono>

#include <gtest/gtest.h>

#include "../storage/canned_server.hpp"
#include "api/api_client.hpp"
#include "fakefarm.hpp"
#include "runtime.hpp"

namespace vlx::api {
namespace {

using nlohmann::json;
using testing::FakeFarm;

// Builds a response by hand with its middle member left empty, so the decoding tests below need
// neither a server nor a client: the decoder gets just a status and a body.
ApiResponse answer(std::uint16_t status, std::string body) { return ApiResponse{status, {}, std::move(body)}; }

// The error text of a failed decode: outermost line, then the cause.
template <typename T>
std::string failure(const ApiResult<T>& r) {
  // A success gives a fixed text instead of reading error() from a result that holds a value, so a
  // body that unexpectedly decodes shows up as a plain mismatch in EXPECT_EQ.
  return r ? std::string("(decoded)") : r.error().chain();
}

// Runs the record readers on hand-written bodies: the record may sit under "data" or at the top
// level, a field may have several accepted names, and a null optional field reads as absent.
TEST(DecodeDataAnswer, RecordShapes) {
  auto created = decode_data_answer<MpuCreateResp>(answer(200, R"({"data":{"uploadId":"u1","key":"k","lease_token":null}})"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->upload_id, "u1");
  EXPECT_EQ(created->lease_token, std::nullopt);
  // The same record without the envelope, with the other spelling of both names and status 201.
  // The unknown member `extra` is passed over, so the service may add members without breaking the
  // client.
  created = decode_data_answer<MpuCreateResp>(answer(201, R"({"upload_id":"u2","key":"k","leaseToken":"L","extra":1})"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->lease_token, "L");

  // A list-parts answer without `parts` is an empty list. The part signing answer is stricter:
  // UploadWireTest.MultipartCalls expects a refusal there when `parts` is absent.
  auto parts = decode_data_answer<ListPartsResp>(answer(200, R"({"data":{}})"));
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->parts.empty());
  // The capitalised S3 names are accepted as well, and a checksum that is not given stays nullopt
  // rather than becoming an empty string.
  parts = decode_data_answer<ListPartsResp>(answer(200, R"({"parts":[{"PartNumber":3,"ETag":"\"e\"","Size":5}]})"));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->parts.at(0).part_number, 3u);
  EXPECT_EQ(parts->parts.at(0).size, 5u);
  EXPECT_EQ(parts->parts.at(0).crc32, std::nullopt);

  // criticalMissing may be left out and then reads as an empty list; an omitted entry without a
  // tier gets nullopt.
  auto commit = decode_data_answer<CompleteCommitResp>(
      answer(200, R"({"data":{"synced":true,"decision":"complete","omitted":[{"key":"a","reason":"r"}]}})"));
  ASSERT_TRUE(commit);
  EXPECT_TRUE(commit->critical_missing.empty());
  EXPECT_EQ(commit->omitted.at(0), (OmittedEntry{"a", "r", std::nullopt}));

  // An empty `chain` selects the weaker check in the loop below: just the outermost error text is
  // compared, whatever cause hangs beneath it.
  struct Refusal {
    std::string name;
    ApiResponse response;
    std::string chain;
  };
  // Two accepted names for one field count as a duplicate, reported under the snake_case name. A
  // key repeated word for word must be caught too, although an ordinary nlohmann parse into an
  // object keeps just one of the two values. The 502 page fails as unparseable before its status
  // is considered, while the 403 with a JSON body becomes a service error whose code is drawn from
  // the message, as the body has no error_code.
  const Refusal refusals[] = {
      {"no key", answer(200, R"({"data":{"upload_id":"u"}})"), "API response shape mismatch: missing field `key`"},
      {"both names", answer(200, R"({"upload_id":"u","uploadId":"v","key":"k"})"),
       "API response shape mismatch: duplicate field `upload_id`"},
      {"given twice", answer(200, R"({"upload_id":"u","key":"k","key":"j"})"),
       "API response shape mismatch: duplicate field `key`"},
      {"html gateway page", answer(502, "<html>Bad Gateway</html>"), ""},
      {"service error", answer(403, R"({"message":"forbidden-prefix: users/9/"})"),
       "aws.forbidden-prefix: HTTP 403: forbidden-prefix: users/9/"},
  };
  for (const auto& r : refusals) {
    auto decoded = decode_data_answer<MpuCreateResp>(r.response);
    ASSERT_FALSE(decoded) << r.name;
    if (r.chain.empty()) {
      EXPECT_EQ(decoded.error().error().what(), "non-JSON API response") << r.name;
    } else {
      EXPECT_EQ(decoded.error().chain(), r.chain) << r.name;
    }
  }

  // Part numbers must be whole JSON numbers that fit 32 unsigned bits: -1 is below the range,
  // 4294967296 is 2^32 and so one past the largest value, 1.5 has a fraction, and the last is a
  // string, which is not converted.
  for (const char* number : {"-1", "4294967296", "1.5", "\"1\""}) {
    auto bad = decode_data_answer<ListPartsResp>(answer(200, std::string(R"({"parts":[{"part_number":)") + number + R"(,"etag":"e"}]})"));
    EXPECT_FALSE(bad) << number;
  }
  // `decision` has no default, unlike criticalMissing, so a commit answer that lacks it is refused
  // instead of being read as some outcome.
  EXPECT_EQ(failure(decode_data_answer<CompleteCommitResp>(answer(200, R"({"synced":false})"))),
            "API response shape mismatch: missing field `decision`");
}

// The paged completion may write each omitted entry as an object or as [key, reason, tier?]; the commit answer
// reads both with the one record reader, and refuses an entry of either form that is short, long or mistyped.
TEST(DecodeDataAnswer, OmittedEntriesInBothForms) {
  // Pastes raw JSON text between the brackets of an otherwise complete commit answer, so a refusal
  // can come only from that text. The text may hold several entries separated by commas, which the
  // mixed case uses.
  auto commit_with = [](const std::string& omitted) {
    return decode_data_answer<CompleteCommitResp>(
        answer(200, R"({"data":{"synced":false,"decision":"partial","omitted":[)" + omitted + "]}}"));
  };
  struct Accepted {
    std::string entry;
    OmittedEntry expected;
  };
  // In both forms the tier may be left out or null with the same result. An unknown member is
  // ignored in the object form, whereas an extra array element is refused further down.
  const Accepted accepted[] = {
      {R"(["k","too large","critical"])", {"k", "too large", "critical"}},
      {R"(["k","too large"])", {"k", "too large", std::nullopt}},
      {R"(["k","too large",null])", {"k", "too large", std::nullopt}},
      {R"({"key":"k","reason":"too large","tier":"critical","extra":1})", {"k", "too large", "critical"}},
      {R"({"key":"k","reason":"too large","tier":null})", {"k", "too large", std::nullopt}},
      {R"({"key":"k","reason":"too large"})", {"k", "too large", std::nullopt}},
  };
  for (const auto& a : accepted) {
    auto commit = commit_with(a.entry);
    ASSERT_TRUE(commit) << a.entry << ": " << commit.error().chain();
    ASSERT_EQ(commit->omitted.size(), 1u) << a.entry;
    EXPECT_EQ(commit->omitted[0], a.expected) << a.entry;
  }
  // The form is chosen entry by entry, not once for the list, and the entries keep their order.
  auto mixed = commit_with(R"(["a","r"],{"key":"b","reason":"s","tier":"t"})");
  ASSERT_TRUE(mixed) << mixed.error().chain();
  EXPECT_EQ(mixed->omitted, (std::vector<OmittedEntry>{{"a", "r", std::nullopt}, {"b", "s", "t"}}));

  // The array form takes two or three elements: the messages for 0 and 1 name the full count of 3
  // although the tier is optional, and a fourth element has its own wording. Null is accepted for
  // the tier but not for the reason. An entry that is neither an array nor an object, such as a
  // bare string, is refused as well.
  const std::pair<std::string, std::string> refused[] = {
      {R"(["k"])", "invalid length 1, expected struct OmittedEntry with 3 elements"},
      {R"([])", "invalid length 0, expected struct OmittedEntry with 3 elements"},
      {R"(["k","r","t","x"])", "invalid length 4, expected fewer elements in array"},
      {R"(["k",3])", "invalid type: integer `3`, expected a string"},
      {R"([1,"r"])", "invalid type: integer `1`, expected a string"},
      {R"(["k","r",true])", "invalid type: boolean `true`, expected a string"},
      {R"({"key":"k"})", "missing field `reason`"},
      {R"({"key":"k","reason":null})", "invalid type: null, expected a string"},
      {R"({"key":"k","reason":"r","tier":7})", "invalid type: integer `7`, expected a string"},
      {R"({"key":"k","reason":"r","key":"j"})", "duplicate field `key`"},
      {R"("k")", "invalid type: string \"k\", expected struct OmittedEntry"},
  };
  // The whole chain is compared, so the entry's own reason must follow the shape mismatch line
  // directly, with no list position or field path in between.
  for (const auto& [entry, reason] : refused) {
    EXPECT_EQ(failure(commit_with(entry)), "API response shape mismatch: " + reason) << entry;
  }
}

TEST(DecodeDataAnswer, Profiles) {
  // `prefix` also says whether the decode should succeed: nullopt means the whole profile must be
  // refused, and the other two expectations are then not looked at.
  struct Case {
    std::string body;
    std::optional<std::string> prefix;
    std::optional<std::string> username;
    std::optional<double> credits;
  };
  // folder_name can supply the space prefix and user_name the username, but user_email does not
  // fill the username. Null credits read as absent, and a whole number such as 3 reads as 3.0. A
  // profile with no prefix under any name is refused, and so is one whose id is a string or has a
  // fraction, even when its prefix is good; an absent id is accepted.
  const Case cases[] = {
      {R"({"data":{"spacePrefix":"p/","user_name":"u","credits":3}})", "p/", "u", 3.0},
      {R"({"folder_name":"f/","user_email":"x","credits":null})", "f/", std::nullopt, std::nullopt},
      {R"({"space_prefix":"s/","credits":2.5,"id":42})", "s/", std::nullopt, 2.5},
      {R"({"email":"a@b"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"space_prefix":"s/","id":"42"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"space_prefix":"s/","id":4.2})", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto profile = decode_data_answer<Profile>(answer(200, c.body));
    // Success is compared with the expectation first and ends the test on a mismatch, so after the
    // `continue` both the profile and c.prefix are known to hold a value.
    ASSERT_EQ(profile.has_value(), c.prefix.has_value()) << c.body;
    if (!profile) continue;
    EXPECT_EQ(profile->space_prefix, *c.prefix);
    EXPECT_EQ(profile->user.username, c.username);
    EXPECT_EQ(profile->credits, c.credits);
  }
}

TEST(ReleaseAnswer, EnsureApiSuccess) {
  // Success is decided by the status alone. The body is not parsed, so text that is not JSON does
  // no harm here, while decode_data_answer would refuse it.
  EXPECT_TRUE(ensure_api_success(answer(204, "not even json")));
  auto failed = ensure_api_success(answer(502, "<html>"));
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().cmd());
  EXPECT_EQ(failed.error().cmd()->code, "api.error");
  // The HTML body offers no service message, so nothing follows the colon. The same kind of page
  // given to decode_data_answer ends as "non-JSON API response" instead.
  EXPECT_EQ(failed.error().cmd()->message, "HTTP 502: ");
}

// Fixture for calls that go over HTTP to the farm double with a signed-in client. The member order
// matters: api_ is built from farm_'s address and runtime_'s pool, so both must be declared before
// it, and they are then destroyed after it.
class CallsTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(Task<T> task) {
    // Blocks the test thread until the coroutine has finished on the runtime's executor, so the
    // calls of a test run strictly one after another and the call counts can be compared exactly.
    return block_on(runtime_.executor(), std::move(task));
  }
  // Signs in at the double and hands the token pair straight to the client, so the calls in each
  // test start out authenticated.
  void SetUp() override {
    auto [access, refresh] = farm_.sign_in();
    api_.install_session(access, refresh);
  }

  Runtime runtime_{4, 2};
  FakeFarm farm_;
  ApiClient api_{farm_.api_base(), *http::Client::create(http_client_config(kUploadUserAgent)),
                 std::make_shared<auth::MemoryTokenStore>(), runtime_.blocking_pool()};
};

// Follows one upload through create, sign, list and abort, then checks what each call says about
// an upload that no longer exists. The order matters, as the later steps rely on the abort and on
// the lease that the create opened.
TEST_F(CallsTest, MultipartCreateAbortAndLeases) {
  // 8 << 20 is a part size of 8 MiB and 20 << 20 a file of 20 MiB, which makes three parts of 8, 8
  // and 4 MiB; the signing below asks for exactly these three.
  auto created = run(api_.create_multipart_upload("users/42/proj/a.bin", "application/octet-stream", 8 << 20, 20 << 20,
                                                  "users/42/proj", std::nullopt));
  ASSERT_TRUE(created) << created.error().chain();
  EXPECT_EQ(created->key, "users/42/proj/a.bin");
  ASSERT_TRUE(created->lease_token);
  auto signed_parts = run(api_.sign_part_batch(created->key, created->upload_id,
                                               {{1, "AAAAAA=="}, {2, "BBBBBB=="}, {3, "CCCCCC=="}}, 8 << 20));
  ASSERT_TRUE(signed_parts) << signed_parts.error().chain();
  ASSERT_EQ(signed_parts->parts.size(), 3u);
  EXPECT_EQ(signed_parts->parts[2].part_number, 3u);
  EXPECT_NE(signed_parts->parts[2].url.find("partNumber=3"), std::string::npos) << signed_parts->parts[2].url;
  // Signing only hands out URLs. No part has been sent to them, so the list is still empty.
  auto listed = run(api_.list_multipart_parts(created->key, created->upload_id));
  ASSERT_TRUE(listed) << listed.error().chain();
  EXPECT_TRUE(listed->parts.empty());
  ASSERT_TRUE(run(api_.abort_multipart_upload(created->key, created->upload_id)));
  // The aborted upload is gone: a resume learns it by its own code.
  auto gone = run(api_.list_multipart_parts(created->key, created->upload_id));
  ASSERT_FALSE(gone);
  ASSERT_TRUE(gone.error().cmd()) << gone.error().chain();
  EXPECT_EQ(gone.error().cmd()->code, "aws.no-such-upload");
  EXPECT_EQ(gone.error().cmd()->message, "uploadId not found");
  // Signing passes on the service's own text with its "NoSuchUpload:" prefix, whereas the list
  // call above answers with a fixed code and message of its own.
  auto unsigned_parts = run(api_.sign_part_batch(created->key, created->upload_id, {{1, "AAAAAA=="}}, 8 << 20));
  ASSERT_FALSE(unsigned_parts);
  EXPECT_EQ(unsigned_parts.error().cmd()->message, "NoSuchUpload: uploadId not found");

  // The signed-in user's space is users/42/, so a key under users/9/ is refused.
  auto outside = run(api_.create_multipart_upload("users/9/x", "text/plain", 1, 1, std::nullopt, std::nullopt));
  ASSERT_FALSE(outside);
  ASSERT_TRUE(outside.error().cmd());
  EXPECT_EQ(outside.error().cmd()->code, "aws.forbidden-prefix");

  // Aborting an upload the service does not know is an error and not a quiet success, so a caller
  // that may abort twice has to expect this answer.
  auto unknown = run(api_.abort_multipart_upload("users/42/proj/a.bin", "no-such-upload"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().cmd()->message, "NoSuchUpload: uploadId not found");

  // The abort left the lease in place, so the first release answers true. Releasing the same token
  // again is still a successful call, but its value is false: the result tells whether a lease was
  // released, not whether the request went through.
  EXPECT_EQ(run(api_.release_upload_lease("users/42/proj", *created->lease_token)).value(), true);
  EXPECT_EQ(run(api_.release_upload_lease("users/42/proj", *created->lease_token)).value(), false);
  // A top-level "released" is not read.
  farm_.fail("POST", "/uploads/lease/release", 200, 1, {{"body", {{"released", true}}}});
  EXPECT_EQ(run(api_.release_upload_lease("users/42/proj", "x")).value(), false);
}

TEST_F(CallsTest, SinglePutSigningOnBothPaths) {
  // Both endpoints take the same request and give the same answer shape, so one call serves them
  // with the path as a parameter. Checking the second URL's key shows that the answer keeps the
  // order of the files.
  for (const char* path : {"/uploads/sign-batch", "/render/plugin/sign-sidecars"}) {
    auto signed_urls = run(api_.sign_single_puts(path, {{"users/42/a.txt", "AAAAAA=="}, {"users/42/b.txt", "BBBBBB=="}},
                                                 std::nullopt));
    ASSERT_TRUE(signed_urls) << path << ": " << signed_urls.error().chain();
    ASSERT_EQ(signed_urls->urls.size(), 2u);
    EXPECT_EQ(signed_urls->urls[1].key, "users/42/b.txt");
  }
}

// Small files of a project whose lease this client holds are signed only when the token goes along; without it (or
// with a stale one) the service takes the request for another client's upload into the same project.
TEST_F(CallsTest, SinglePutSigningCarriesTheLeaseToken) {
  // Creating the upload with a project prefix opens the lease; its token is the one the first
  // signing below presents.
  auto created = run(api_.create_multipart_upload("users/42/proj/big.bin", "application/octet-stream", 8 << 20,
                                                  20 << 20, "users/42/proj/", std::nullopt));
  ASSERT_TRUE(created) << created.error().chain();
  ASSERT_TRUE(created->lease_token);
  const Pairs files = {{"users/42/proj/small.txt", "AAAAAA=="}};

  auto held = run(api_.sign_single_puts("/uploads/sign-batch", files, created->lease_token));
  ASSERT_TRUE(held) << held.error().chain();
  EXPECT_EQ(held->urls.at(0).key, "users/42/proj/small.txt");

  // Another lease's token is refused; a run without a token (small files only never take a lease) is not.
  auto refused = run(api_.sign_single_puts("/uploads/sign-batch", files, std::string("lease_stale")));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().cmd()) << refused.error().chain();
  EXPECT_EQ(refused.error().cmd()->code, "uploads.project-locked");
}

// 20001 keys make two pages (20000 and 1); omitted entries travel on page 0 only; the double checks the page tokens.
TEST_F(CallsTest, PagedCompletion) {
  std::vector<std::string> keys;
  // Keys f0 to f19999 fill page 0 and f20000 goes alone on page 1, the smallest input that needs a
  // second page.
  for (int i = 0; i < 20001; ++i) keys.push_back("users/42/proj/f" + std::to_string(i));
  std::vector<OmittedEntry> omitted = {{"users/42/proj/big.exr", "too large", std::nullopt},
                                       {"users/42/proj/x", "unreadable", "critical"}};
  auto commit = run(api_.commit_upload_pages(std::nullopt, "users/42/proj", "s-1", keys, omitted));
  ASSERT_TRUE(commit) << commit.error().chain();
  // The entries come back equal to those sent, including the one without a tier, so nothing is
  // lost on the way through the page request and the commit answer.
  EXPECT_EQ(commit->omitted, omitted);
  EXPECT_EQ(farm_.calls("POST", "/uploads/complete/page"), 2);
  EXPECT_EQ(farm_.calls("POST", "/uploads/complete/commit"), 1);

  auto empty = run(api_.commit_upload_pages("lease-x", "users/42/empty", "s-2", {}, {}));
  ASSERT_TRUE(empty) << empty.error().chain();
  // The counts add up over the whole test: two pages from the first run and one from this run. An
  // empty project still sends one page, which gives the commit a page token to carry.
  EXPECT_EQ(farm_.calls("POST", "/uploads/complete/page"), 3);

  // The first failing page ends it: no commit.
  farm_.fail("POST", "/uploads/complete/page", 503, 1, {{"body", {{"message", "later"}}}});
  auto failed = run(api_.commit_upload_pages(std::nullopt, "users/42/proj", "s-3", keys, {}));
  ASSERT_FALSE(failed);
  // The refusal has no error_code, and the code expected here is the text of the service's
  // message.
  EXPECT_EQ(failed.error().cmd()->code, "later");
  // The two commits are those of the first two runs; the failed run added none.
  EXPECT_EQ(farm_.calls("POST", "/uploads/complete/commit"), 2);
}

// The upload calls' requests byte for byte and their answers read, against a server that records what it got and
// gives every request one canned answer.
class UploadWireTest : public ::testing::Test {
 protected:
  // Starts a fresh server and client for one canned answer. The client is dropped before the
  // server it talks to, and it is rebuilt afterwards because its address needs the new server's
  // port. The record starts empty each time, so sent() covers just the requests since the last
  // call of this method.
  void answer_with(int status, std::string body) {
    api_.reset();
    server_.reset();
    server_.emplace(status, std::move(body));
    api_.emplace("http://127.0.0.1:" + std::to_string(server_->port()) + "/api/v2",
                 *http::Client::create(http_client_config(kUploadUserAgent)),
                 std::make_shared<auth::MemoryTokenStore>(), runtime_.blocking_pool());
    // Fixed tokens let the test compare the Authorization header literally.
    api_->install_session("access-1", "refresh-1");
  }
  template <typename T>
  T run(Task<T> task) {
    return block_on(runtime_.executor(), std::move(task));
  }
  // Request line, a line feed and the body of each request, in order.
  std::vector<std::string> sent() {
    // Pairs the recorded heads and bodies by index and cuts each head at its first CRLF, which
    // leaves the request line. A GET without a body therefore ends in a bare line feed.
    std::vector<std::string> out;
    const auto heads = server_->heads();
    const auto bodies = server_->bodies();
    for (std::size_t i = 0; i < heads.size(); ++i) out.push_back(heads[i].substr(0, heads[i].find("\r\n")) + "\n" + bodies[i]);
    return out;
  }
  // The expected text in the same form as sent() builds it. The /api/v2 here is the one
  // answer_with puts into the client's base address, so the two must change together.
  static std::string post(std::string_view path, std::string_view body) {
    return "POST /api/v2" + std::string(path) + " HTTP/1.1\n" + std::string(body);
  }

  Runtime runtime_{2, 2};
  // Both stay empty until answer_with fills them, so a test has to call it before it uses api_ or
  // sent(). Declared after runtime_, they are destroyed before it, the client first.
  std::optional<testing::CannedServer> server_;
  std::optional<ApiClient> api_;
};

TEST_F(UploadWireTest, MultipartCalls) {
  answer_with(200, R"({"data":{"uploadId":"u-1","key":"users/42/p/a.bin","lease_token":"L1"}})");
  auto created = run(api_->create_multipart_upload("users/42/p/a.bin", "application/octet-stream", 8388608, 20000000,
                                                   "users/42/p/", "L0"));
  ASSERT_TRUE(created) << created.error().chain();
  EXPECT_EQ(created->upload_id, "u-1");
  EXPECT_EQ(created->lease_token, "L1");
  // With neither a project prefix nor a token, both members are left out of the body instead of
  // being sent as null.
  ASSERT_TRUE(run(api_->create_multipart_upload("users/42/p/a.bin", "text/plain", 5, 5, std::nullopt, std::nullopt)));
  // The members stand in alphabetical order, as nlohmann's default object type writes them. The
  // comparison is on raw text, so a change of order or spacing fails it.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        post("/uploads/mpu/create",
                             R"({"contentType":"application/octet-stream","existingToken":"L0","fileSize":20000000,)"
                             R"("key":"users/42/p/a.bin","partSize":8388608,"projectPrefix":"users/42/p/"})"),
                        post("/uploads/mpu/create",
                             R"({"contentType":"text/plain","fileSize":5,"key":"users/42/p/a.bin","partSize":5})")}));
  const std::string head = server_->heads().at(0);
  EXPECT_EQ(testing::CannedServer::header(head, "Authorization"), "Bearer access-1");
  EXPECT_EQ(testing::CannedServer::header(head, "Content-Type"), "application/json");

  // The part signing request keeps its members in the order the service documents.
  answer_with(200, R"({"data":{"parts":[{"part_number":1,"url":"https://s/1"},{"partNumber":3,"url":"https://s/3"}]}})");
  // Part numbers 1 and 3 show that a batch may have gaps, as when only some parts still need
  // sending. The answer spells the number in two ways, and both are read.
  auto parts = run(api_->sign_part_batch("users/42/p/a.bin", "u-1", {{1, "AAAAAA=="}, {3, "BBBBBB=="}}, 8388608));
  ASSERT_TRUE(parts) << parts.error().chain();
  ASSERT_EQ(parts->parts.size(), 2u);
  EXPECT_EQ(parts->parts[1].part_number, 3u);
  EXPECT_EQ(parts->parts[1].url, "https://s/3");
  // uploadId comes before key and partSize comes last, an order that an alphabetically sorting
  // JSON object would not produce.
  EXPECT_EQ(sent(), (std::vector<std::string>{post(
                        "/uploads/mpu/sign-batch",
                        R"({"uploadId":"u-1","key":"users/42/p/a.bin","parts":[{"partNumber":1,"crc32":"AAAAAA=="},)"
                        R"({"partNumber":3,"crc32":"BBBBBB=="}],"partSize":8388608})")}));
  // One entry without a URL fails the whole answer; the caller does not get a shortened list.
  answer_with(200, R"({"data":{"parts":[{"part_number":1}]}})");
  EXPECT_EQ(failure(run(api_->sign_part_batch("k", "u", {{1, "A"}}, 1))),
            "API response shape mismatch: missing field `url`");
  answer_with(200, R"({"data":{}})");
  EXPECT_EQ(failure(run(api_->sign_part_batch("k", "u", {{1, "A"}}, 1))),
            "API response shape mismatch: missing field `parts`");

  answer_with(200, R"({"data":{"parts":[{"PartNumber":2,"ETag":"\"e2\"","Size":8388608,"ChecksumCRC32":"AAAAAA=="}]}})");
  // The space and slashes in this key exercise the query encoding: the space becomes + and each
  // slash %2F, with uploadId ahead of key. The ETag in the answer keeps its inner quotes.
  auto listed = run(api_->list_multipart_parts("users/42/p/a b.bin", "u-1"));
  ASSERT_TRUE(listed) << listed.error().chain();
  ASSERT_EQ(listed->parts.size(), 1u);
  EXPECT_EQ(listed->parts[0].part_number, 2u);
  EXPECT_EQ(listed->parts[0].etag, "\"e2\"");
  EXPECT_EQ(listed->parts[0].size, 8388608u);
  EXPECT_EQ(listed->parts[0].crc32, "AAAAAA==");
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /api/v2/uploads/mpu/list-parts?uploadId=u-1&key=users%2F42%2Fp%2Fa+b.bin "
                                              "HTTP/1.1\n"}));
  // However the body reads, 404 is the upload the service forgot; other refusals keep the service error mapping.
  answer_with(404, "<html>Not Found</html>");
  auto forgotten = run(api_->list_multipart_parts("k", "u-1"));
  ASSERT_FALSE(forgotten);
  ASSERT_TRUE(forgotten.error().cmd());
  EXPECT_EQ(forgotten.error().cmd()->code, "aws.no-such-upload");
  EXPECT_EQ(forgotten.error().cmd()->message, "uploadId not found");
  answer_with(403, R"({"message":"forbidden-prefix"})");
  EXPECT_EQ(failure(run(api_->list_multipart_parts("k", "u-1"))), "aws.forbidden-prefix: HTTP 403: forbidden-prefix");
  // Apart from the 404, a list answer still has to be JSON, so an HTML page with status 500 is
  // reported as unreadable and its status does not become a service error.
  answer_with(500, "<html>oops</html>");
  auto unreadable = run(api_->list_multipart_parts("k", "u-1"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().error().what(), "non-JSON API response");

  // An abort reads no answer but its status, so a gateway's HTML page is the service error, not a parse failure.
  answer_with(200, R"({"data":{"aborted":true}})");
  ASSERT_TRUE(run(api_->abort_multipart_upload("users/42/p/a.bin", "u-1")));
  EXPECT_EQ(sent(), (std::vector<std::string>{post("/uploads/mpu/abort", R"({"key":"users/42/p/a.bin","uploadId":"u-1"})")}));
  answer_with(502, "<html>Bad Gateway</html>");
  EXPECT_EQ(failure(run(api_->abort_multipart_upload("k", "u-1"))), "api.error: HTTP 502: ");
}

TEST_F(UploadWireTest, SigningLeaseAndCompletionCalls) {
  answer_with(200, R"({"data":{"urls":[{"key":"users/42/p/s.txt","url":"https://s/s"}]}})");
  auto urls = run(api_->sign_single_puts("/uploads/sign-batch", {{"users/42/p/s.txt", "AAAAAA=="}}, "L1"));
  ASSERT_TRUE(urls) << urls.error().chain();
  EXPECT_EQ(urls->urls.at(0).url, "https://s/s");
  // The second endpoint takes a bare file name as its key. Without a token the existingToken
  // member is absent from the body.
  ASSERT_TRUE(run(api_->sign_single_puts("/render/plugin/sign-sidecars", {{"a_scene_info.json", "BBBBBB=="}},
                                         std::nullopt)));
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        post("/uploads/sign-batch",
                             R"({"existingToken":"L1","files":[{"crc32":"AAAAAA==","key":"users/42/p/s.txt"}]})"),
                        post("/render/plugin/sign-sidecars", R"({"files":[{"crc32":"BBBBBB==","key":"a_scene_info.json"}]})")}));
  // Calls the answer reader directly, so this refusal needs neither a server nor a request.
  EXPECT_EQ(failure(read_single_put_sign_resp(ApiResponse{200, {}, R"({"data":{"urls":[{"key":"k"}]}})"})),
            "API response shape mismatch: missing field `url`");

  answer_with(200, R"({"data":{"released":true}})");
  EXPECT_EQ(run(api_->release_upload_lease("users/42/p/", "L1")).value(), true);
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        post("/uploads/lease/release", R"({"leaseToken":"L1","projectPrefix":"users/42/p/"})")}));

  // One canned answer serves as both a page answer and the commit answer.
  answer_with(200, R"({"data":{"pageToken":"pt","synced":true,"decision":"complete","criticalMissing":["c"]}})");
  // A single key makes one page. The token that page's answer returns, "pt", must then appear in
  // the commit's pageTokens.
  auto commit = run(api_->commit_upload_pages("L1", "users/42/p/", "s-1", {"users/42/p/a"},
                                              {{"users/42/p/x", "missing", std::nullopt}}));
  ASSERT_TRUE(commit) << commit.error().chain();
  EXPECT_EQ(commit->critical_missing, (std::vector<std::string>{"c"}));
  ASSERT_TRUE(run(api_->commit_upload_pages(std::nullopt, "users/42/p/", "s-2", {}, {})));
  // Absence is written in two ways: an omitted entry without a tier carries an explicit null,
  // while a commit without a lease leaves leaseToken out. An empty run still sends empty lists as
  // page 0.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        post("/uploads/complete/page",
                             R"({"omitted":[{"key":"users/42/p/x","reason":"missing","tier":null}],"pageIndex":0,)"
                             R"("presentKeys":["users/42/p/a"],"projectPrefix":"users/42/p/","sessionId":"s-1"})"),
                        post("/uploads/complete/commit",
                             R"({"leaseToken":"L1","pageTokens":["pt"],"projectPrefix":"users/42/p/","sessionId":"s-1"})"),
                        post("/uploads/complete/page",
                             R"({"omitted":[],"pageIndex":0,"presentKeys":[],"projectPrefix":"users/42/p/","sessionId":"s-2"})"),
                        post("/uploads/complete/commit",
                             R"({"pageTokens":["pt"],"projectPrefix":"users/42/p/","sessionId":"s-2"})")}));
}

TEST_F(CallsTest, ProfileCreditsAndSoftware) {
  auto profile = run(api_.fetch_profile());
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->user, (User{42, "artist@example.com", "artist"}));
  EXPECT_EQ(profile->space_prefix, "users/42/");
  EXPECT_EQ(run(api_.fetch_credits()).value(), 250.5);
  // Credits given as a string are not converted and do not fail the call: "12" reads as 0.0.
  farm_.fail("GET", "/user/credits", 200, 1, {{"body", {{"data", {{"credits", "12"}}}}}});
  EXPECT_EQ(run(api_.fetch_credits()).value(), 0.0);

  auto software = run(api_.fetch_common_software("maya"));
  ASSERT_TRUE(software);
  // The software list is returned as the service's whole JSON answer, envelope included, so
  // callers reach through "data" themselves.
  EXPECT_EQ((*software)["data"][0]["software_version_value"], "maya_2025");
  auto missing = run(api_.fetch_common_software("nuke"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "common/software/nuke: HTTP 404 Not Found");
}

TEST_F(CallsTest, PluginRegistryIsCachedTenMinutes) {
  // The cache's clock reads this shared time point, and the lambda holds a copy of the pointer.
  // Moving *now therefore ages the cached entries at once, without any waiting.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  api_.plugin_cache()->set_clock([now] { return *now; });

  // Replaces a single answer with untidy values: the version is trimmed, and the hash is trimmed
  // and put in lower case, so " ABCDEF \n" becomes "abcdef". These fields are read from the top
  // level of the body.
  farm_.fail("GET", "/plugin/latest-version/maya", 200, 1,
             {{"body", {{"latest_version", " 2.4.0 "}, {"sha256", " ABCDEF \n"}, {"url", "https://x/p.zip"}}}});
  auto release = run(api_.fetch_plugin_latest("maya"));
  ASSERT_TRUE(release);
  // Two layers are checked: the outer result says whether the registry answered, the inner
  // optional whether it has a release.
  ASSERT_TRUE(*release);
  EXPECT_EQ(**release, (PluginLatestBody{"2.4.0", "abcdef", "https://x/p.zip"}));

  *now += std::chrono::seconds(599);
  // At 599 seconds the entry is still used. One more second makes 600, exactly ten minutes, and
  // that already counts as expired, so the next call goes to the registry again.
  EXPECT_EQ(run(api_.fetch_plugin_latest("maya")).value(), *release);
  EXPECT_EQ(farm_.calls("GET", "/plugin/latest-version/maya"), 1);
  *now += std::chrono::seconds(1);
  ASSERT_TRUE(run(api_.fetch_plugin_latest("maya")));
  EXPECT_EQ(farm_.calls("GET", "/plugin/latest-version/maya"), 2);

  // Nothing published is an answer too, and cached; a failure is not.
  EXPECT_EQ(run(api_.fetch_plugin_latest("blender")).value(), std::nullopt);
  EXPECT_EQ(run(api_.fetch_plugin_latest("blender")).value(), std::nullopt);
  EXPECT_EQ(farm_.calls("GET", "/plugin/latest-version/blender"), 1);
  farm_.fail("GET", "/plugin/latest-version/houdini", 500);
  auto failed = run(api_.fetch_plugin_latest("houdini"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().cmd()->code, "dcc.download-failed");
  EXPECT_EQ(failed.error().cmd()->message, "plugin registry returned HTTP 500 Internal Server Error for houdini");
  // The injected 500 was used up by the first call. As the failure was not cached, this call asks
  // again, which makes the second request counted below, and learns that nothing is published.
  EXPECT_EQ(run(api_.fetch_plugin_latest("houdini")).value(), std::nullopt);
  EXPECT_EQ(farm_.calls("GET", "/plugin/latest-version/houdini"), 2);

  // A version under "data" is not looked for, so this answer counts as nothing published. A
  // latest_version that is present but null, as in the next case, is an error instead.
  farm_.fail("GET", "/plugin/latest-version/c4d", 200, 1, {{"body", {{"data", {{"latest_version", "1"}}}}}});
  EXPECT_EQ(run(api_.fetch_plugin_latest("c4d")).value(), std::nullopt);
  farm_.fail("GET", "/plugin/latest-version/3dsmax", 200, 1, {{"raw", R"({"latest_version":null})"}});
  auto null_version = run(api_.fetch_plugin_latest("3dsmax"));
  ASSERT_FALSE(null_version);
  EXPECT_EQ(null_version.error().error().what(), "decode plugin registry body for 3dsmax");
}

// The registry is public and its DCC name comes from outside the service: it stays inside its path segment.
TEST_F(CallsTest, RegistryNameCannotLeaveItsPathSegment) {
  // The name is percent-encoded as a whole, dots included. With plain dots, ".." could be resolved
  // as a step up the path and the request would arrive at /auth/profile. Error messages keep the
  // name as it was given.
  auto answer = run(api_.fetch_plugin_latest("../../auth/profile"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().cmd()->message, "plugin registry returned HTTP 404 Not Found for ../../auth/profile");
  EXPECT_EQ(farm_.calls("GET", "/auth/profile"), 0);
  EXPECT_EQ(farm_.calls("GET", "/plugin/latest-version/%2E%2E%2F%2E%2E%2Fauth%2Fprofile"), 1);
  // The question mark must stay part of the name. If it began a query, the request would ask for
  // plain "maya", which the double does answer, and no 404 would come back.
  EXPECT_EQ(run(api_.fetch_common_software("maya?x=1")).error().chain(),
            "common/software/maya?x=1: HTTP 404 Not Found");
}

}  // namespace
}  // namespace vlx::api
