// submit_partial over the dispatcher against the service double, and the choice of the keys it commits.
#include <gtest/gtest.h>

#include "transport/partial.hpp"
#include "upload_cmd_fixture.hpp"

namespace vlx::transport::test {
namespace {

// Both tests take their request counts after `upload_two` and compare against them later, so
// whatever the upload itself sent is not counted.
class PartialSubmitTest : public UploadCmdFixture {
 protected:
  // Writes two files of 2000 bytes, uploads them and returns the job id only once the run is gone,
  // so `submit_partial` meets a job that has ended and not one still in flight.
  std::string upload_two() {
    json entries = json::array();
    for (const char* rel : {"p/a.bin", "p/b.bin"}) {
      const auto path = write(rel, 2000, 1);
      entries.push_back(json{{"path", path.string()}, {"rel", rel}, {"size", std::uint64_t{2000}}});
    }
    auto answer = invoke("upload_start", json{{"entries", entries}, {"onProgress", channel(1)}, {"onPrepare", channel(2)}});
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns a string.
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    const std::string job = answer.value["job_id"];
    wait_run_gone(job);
    return job;
  }
  // Builds entries without a size, whose paths under /x this helper does not create; the tests
  // vary only `rel`.
  static json entries_of(std::vector<std::string> rels) {
    json out = json::array();
    for (auto& rel : rels) out.push_back(json{{"path", "/x/" + rel}, {"rel", rel}});
    return out;
  }
};

// The entries name p/a.bin in two spellings and add p/never.bin, which `upload_two` did not send.
// That last one does not block the commit, since `accepted` lists its key together with a reason.
TEST_F(PartialSubmitTest, CommitsTheLandedKeysWithTheAcceptedOmissions) {
  const std::string job = upload_two();
  const int pages = calls("POST /api/v2/uploads/complete/page");
  const int commits = calls("POST /api/v2/uploads/complete/commit");
  auto answer = invoke("submit_partial",
                       json{{"jobId", job},
                            {"entries", entries_of({"p/a.bin", "p//a.bin", "p/b.bin", "p/never.bin"})},
                            {"accepted", json::array({{{"key", "users/42/p/never.bin"}, {"reason", "unsent"}}})}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["synced"], true);
  EXPECT_TRUE(answer.value["criticalMissing"].empty());
  // The accepted item carried no tier, and the answer reports it as an explicit null instead of
  // leaving the member out.
  EXPECT_EQ(answer.value["omitted"],
            json::array({{{"key", "users/42/p/never.bin"}, {"reason", "unsent"}, {"tier", nullptr}}}));
  EXPECT_EQ(calls("POST /api/v2/uploads/complete/page") - pages, 1);
  EXPECT_EQ(calls("POST /api/v2/uploads/complete/commit") - commits, 1);
}

TEST_F(PartialSubmitTest, RefusalsSendNothing) {
  const std::string job = upload_two();
  // One text serves a job id that is absent, null or unknown: a caller cannot tell these three
  // apart from the answer.
  const std::string other_account =
      "this upload belongs to another account than the one signed in now — nothing was submitted";
  struct Case {
    const char* name;
    json payload;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"no job id", json{{"entries", entries_of({"p/a.bin"})}, {"accepted", json::array()}}, "auth.account-changed",
       other_account},
      {"null job id", json{{"jobId", nullptr}, {"entries", entries_of({"p/a.bin"})}, {"accepted", json::array()}},
       "auth.account-changed", other_account},
      {"a job this process never ran",
       json{{"jobId", "job-777"}, {"entries", entries_of({"p/a.bin"})}, {"accepted", json::array()}},
       "auth.account-changed", other_account},
      {"a traversal anywhere in the entries",
       json{{"jobId", job}, {"entries", entries_of({"p/a.bin", "../b"})}, {"accepted", json::array()}},
       "uploads.key-not-scoped", "path traversal (`..`) is not allowed"},
      {"an accepted key outside the project",
       json{{"jobId", job},
            {"entries", entries_of({"p/a.bin"})},
            {"accepted", json::array({{{"key", "users/7/x.bin"}, {"reason", "unsent"}}})}},
       "uploads.key-not-scoped", "an accepted key lies outside the project: users/7/x.bin"},
  };
  const int pages = calls("POST /api/v2/uploads/complete/page");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = invoke("submit_partial", c.payload);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], c.code);
    EXPECT_EQ(answer.value["message"], c.message);
  }
  // Signing out comes after the table because those cases run signed in. The job and the entry are
  // the ones uploaded above, so this refusal comes from the sign-out.
  ASSERT_TRUE(invoke("auth_logout", json::object()).ok);
  auto signed_out = invoke("submit_partial", json{{"jobId", job}, {"entries", entries_of({"p/a.bin"})}, {"accepted", json::array()}});
  EXPECT_EQ(signed_out.value["code"], "auth.account-changed");
  // Compared once at the end, so the count covers the five table cases and the signed-out call
  // together.
  EXPECT_EQ(calls("POST /api/v2/uploads/complete/page"), pages);
}

TEST(PartialPresentKeys, KeysOfTheEntriesThatLanded) {
  const std::vector<std::string> completed = {"s/a", "s/b", "s/elsewhere"};
  auto entries = [](std::vector<std::string> rels) {
    std::vector<UploadEntry> out;
    for (auto& rel : rels) out.push_back({"/x", rel, std::nullopt, std::nullopt});
    return out;
  };
  // The result follows the order of the entries, not of `completed`: b gives s/b, a gives s/a, ./a
  // resolves to s/a again and is not repeated, and c is left out because it never landed.
  // s/elsewhere landed but has no entry, so it is left out too.
  EXPECT_EQ(partial_present_keys("s/", entries({"b", "a", "./a", "c"}), completed).value(),
            (std::vector<std::string>{"s/b", "s/a"}));
  // One absolute path fails the whole call, even beside a valid entry and with nothing completed.
  auto bad = partial_present_keys("s/", entries({"a", "/abs"}), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "uploads.key-not-scoped");
  EXPECT_EQ(partial_present_keys("", entries({"a"}), completed).error().message, "empty space prefix");
}

}  // namespace
}  // namespace vlx::transport::test
