// upload_resume_all against the service double: interrupted work of the signed-in account is finished project by
// project; nothing is deleted or re-planned before the account is known; a second call joins the running resume.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "transport/resume.hpp"
#include "upload_cmd_fixture.hpp"

namespace vlx::transport::test {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

class UploadResumeTest : public UploadCmdFixture {
 protected:
  json resume_all(std::uint32_t progress) {
    auto answer = invoke("upload_resume_all", json{{"onProgress", channel(progress)}});
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return answer.value;
  }
  void wait_resume_done() {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (ctx_->upload_resume->running()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the resume did not end";
      std::this_thread::sleep_for(5ms);
    }
  }
  void pick(const std::string& prefix, const std::string& rel, const std::filesystem::path& path, std::int64_t size) {
    ASSERT_TRUE(run(ctx_->resume->insert_roots({{prefix, path.string(), rel, size}})));
  }
};

// Two projects resume one after another; the front end sees one run that finishes once, at the end, with every
// file counted. A file picked at one size and grown since is planned at the size it has now.
TEST_F(UploadResumeTest, ProjectsResumeInTurnUnderOneProgressThatEndsOnce) {
  const auto a = write("a/one.bin", 5000, 1);
  const auto b = write("b/two.bin", 7000, 2);
  pick("users/42/a/", "one.bin", a, 5000);
  pick("users/42/b/", "two.bin", b, 10);  // stale size from the pick
  const json answer = resume_all(1);
  EXPECT_EQ(answer["resumed"], (json{"users/42/a/one.bin", "users/42/b/two.bin"}));
  wait_resume_done();
  EXPECT_EQ(stored("users/42/a/one.bin"), bytes_of(a));
  EXPECT_EQ(stored("users/42/b/two.bin"), bytes_of(b));
  EXPECT_TRUE(manifest().empty());
  const auto messages = channels_->of(1);
  ASSERT_FALSE(messages.empty());
  int finished = 0;
  for (const auto& m : messages) finished += m["finished"].get<bool>() ? 1 : 0;
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(messages.back()["finished"].get<bool>());
  EXPECT_EQ(messages.back()["filesCompleted"], 2);
  EXPECT_EQ(messages.back()["totalFiles"], 2);
  EXPECT_EQ(messages.back()["outcome"], "complete");
  EXPECT_FALSE(ctx_->running_uploads->get("resume:all"));
  // Nothing left: a later call resumes nothing.
  EXPECT_EQ(resume_all(2)["resumed"], json::array());
}

// A changed source drops its ledger row, but only once the account is known to own the work.
TEST_F(UploadResumeTest, ChangedRowsAreDroppedOnlyForTheSignedInAccount) {
  const auto path = write("c.bin", 3000, 3);
  state::UploadJobRow row;
  row.project_prefix = "users/42/";
  row.key = "users/42/c.bin";
  row.upload_id = "gone";
  row.part_size = 16 << 20;
  row.total_size = 100;
  row.source_path = path.string();
  row.source_size = 100;  // another source than the file now on disk
  row.source_mtime = 1;
  ASSERT_TRUE(run(ctx_->resume->insert_job(row)));

  ASSERT_TRUE(invoke("auth_logout", json::object()).ok);
  EXPECT_EQ(resume_all(1)["resumed"], json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_jobs"), 1) << "a signed-out resume must not touch the ledger";

  sign_in();
  EXPECT_EQ(resume_all(2)["resumed"], (json{"users/42/c.bin"}));
  wait_resume_done();
  EXPECT_EQ(stored("users/42/c.bin"), bytes_of(path));
}

// A second call joins the running resume: the file goes up once, and from the join on both callers' channels get
// the same progress and the same terminal event.
TEST_F(UploadResumeTest, ASecondCallJoinsTheRunningResume) {
  const auto path = write("j.bin", 4000, 4);
  pick("users/42/", "j.bin", path, 4000);
  ASSERT_TRUE(invoke("upload_pause_all", json::object()).ok);
  EXPECT_EQ(resume_all(1)["resumed"], (json{"users/42/j.bin"}));
  EXPECT_EQ(resume_all(2)["resumed"], (json{"users/42/j.bin"}));
  ASSERT_TRUE(invoke("upload_resume_paused", json::object()).ok);
  wait_resume_done();
  EXPECT_EQ(stored("users/42/j.bin"), bytes_of(path));
  EXPECT_EQ(farm_.control("s3/counters")["puts"]["users/42/j.bin"], 1);
  const auto first = channels_->of(1);
  const auto second = channels_->of(2);
  ASSERT_FALSE(second.empty());
  ASSERT_GE(first.size(), second.size());
  EXPECT_TRUE(std::equal(second.begin(), second.end(), first.end() - static_cast<std::ptrdiff_t>(second.size())));
  EXPECT_EQ(final_event(1)["outcome"], "complete");
  EXPECT_EQ(final_event(2), final_event(1));
}

// A call that comes while the first one still reads the account waits for it and joins what it starts: it answers
// the same keys and watches the same run, instead of answering nothing and taking the first caller's channel.
TEST_F(UploadResumeTest, ACallDuringAnotherCallsPlanningJoinsWithItsKeys) {
  const auto path = write("w.bin", 4000, 7);
  pick("users/42/", "w.bin", path, 4000);
  ASSERT_TRUE(invoke("upload_pause_all", json::object()).ok);
  farm_.hold("GET", "/auth/profile");
  json answers[2];
  std::thread first([&] { answers[0] = resume_all(1); });
  ASSERT_TRUE(farm_.wait_held("GET", "/auth/profile"));
  std::thread second([&] { answers[1] = resume_all(2); });
  // Gives the second call the time to arrive while the first one plans (the check holds however it falls).
  std::this_thread::sleep_for(200ms);
  farm_.release("GET", "/auth/profile");
  first.join();
  second.join();
  EXPECT_EQ(answers[0]["resumed"], (json{"users/42/w.bin"}));
  EXPECT_EQ(answers[1]["resumed"], (json{"users/42/w.bin"}));
  ASSERT_TRUE(invoke("upload_resume_paused", json::object()).ok);
  wait_resume_done();
  EXPECT_EQ(final_event(1)["outcome"], "complete");
  EXPECT_EQ(final_event(2), final_event(1));
}

// A resume while an upload runs leaves that upload's files to it: the run's 4-part file goes up once, and its
// "complete" row is not rewritten by a second driver.
TEST_F(UploadResumeTest, AResumeLeavesTheFilesOfARunningUploadToIt) {
  const auto path = write("run/four.bin", 48 * kMiB + 1000, 6);
  farm_.hold("POST", "/uploads/mpu/sign-batch");
  auto started = invoke("upload_start", json{{"entries", json::array({json{{"path", path.string()},
                                                                          {"rel", "run/four.bin"},
                                                                          {"size", 48 * kMiB + 1000}}})},
                                             {"onProgress", channel(1)},
                                             {"onPrepare", channel(2)}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  ASSERT_TRUE(farm_.wait_held("POST", "/uploads/mpu/sign-batch"));

  EXPECT_EQ(resume_all(3)["resumed"], json::array());
  farm_.release("POST", "/uploads/mpu/sign-batch");
  wait_run_gone(started.value["job_id"].get<std::string>());
  wait_resume_done();
  EXPECT_EQ(final_event(1)["outcome"], "complete");
  EXPECT_EQ(farm_.control("s3/counters")["puts"]["users/42/run/four.bin"], 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_jobs WHERE key = 'users/42/run/four.bin' AND state = 'complete'"), 1);
  EXPECT_EQ(stored("users/42/run/four.bin"), bytes_of(path));
}

// What a client killed between its first multipart creation's answer and the ledger write leaves behind: the
// pick in the manifest, no ledger row, and a project lease on the service that nobody here knows the token of.
// The service frees such a lease only after 300 s; until then the resume cannot create the big file's upload,
// says why, and keeps the file picked. Once the lease has run out, the next resume finishes it.
TEST_F(UploadResumeTest, AnOrphanLeaseOfAKilledClientHoldsTheBigFileUntilItRunsOut) {
  const auto big = write("shot/big.bin", 17 * kMiB, 4);
  const auto small = write("shot/small.bin", 3000, 5);
  pick("users/42/", "shot/big.bin", big, 17 * kMiB);
  pick("users/42/", "shot/small.bin", small, 3000);
  {
    UploadRig killed(farm_.base(), dir_.path() / "killed");
    auto created = killed.run(killed.api().create_multipart_upload("users/42/shot/big.bin", "application/octet-stream",
                                                                    16 * kMiB, 17 * kMiB, "users/42/", std::nullopt));
    ASSERT_TRUE(created) << created.error().chain();
    ASSERT_TRUE(created->lease_token);
  }

  resume_all(1);
  wait_resume_done();
  EXPECT_EQ(final_event(1)["failedReason"], "uploads.project-locked");
  EXPECT_EQ(stored("users/42/shot/small.bin"), bytes_of(small));
  EXPECT_EQ(stored("users/42/shot/big.bin"), "<none>");
  const auto left = manifest();
  EXPECT_TRUE(std::ranges::any_of(left, [](const auto& e) { return e.rel == "shot/big.bin"; }))
      << "the locked file must stay picked for the next resume";

  control("lease-clock", json{{"seconds", 301}});
  EXPECT_EQ(resume_all(2)["resumed"], (json{"users/42/shot/big.bin"}));
  wait_resume_done();
  EXPECT_EQ(final_event(2)["outcome"], "complete");
  EXPECT_EQ(stored("users/42/shot/big.bin"), bytes_of(big));
  EXPECT_TRUE(manifest().empty());
}

TEST(UploadResumePlan, PluginPinnedKeys) {
  const std::string cas(32, 'a');
  struct Case {
    std::string key;
    bool pinned;
  };
  const Case cases[] = {
      {"u/autopackage/scene/_cas/" + cas, true},
      {"u/autopackage/scene/_sub/0123abcd/x.bin", true},
      {"u/autopackage//_cas/" + cas, false},  // empty scene component
      {"u/autopackage/scene/_cas/" + std::string(32, 'A'), false},
      {"u/autopackage/scene/_sub/0123abc", false},
      {"autopackage/s/_cas", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plugin_pinned(c.key), c.pinned) << c.key;
}

TEST(UploadResumePlan, OwnGroupsOfTheSpace) {
  ResumeGroups groups;
  for (const char* prefix : {"s/1", "s/1/", "s/1/x", "s/10", "s/10/x"}) groups[prefix];
  auto [own, other] = partition_by_space(groups, "s/1");
  std::vector<std::string> mine, theirs;
  for (const auto& g : own) mine.push_back(g.first);
  for (const auto& g : other) theirs.push_back(g.first);
  EXPECT_EQ(mine, (std::vector<std::string>{"s/1", "s/1/", "s/1/x"}));
  EXPECT_EQ(theirs, (std::vector<std::string>{"s/10", "s/10/x"}));
}

TEST(UploadResumePlan, TheLongestRowPrefixWinsAndTheNewerOnATie) {
  std::vector<state::TransferRow> rows(3);
  rows[0].id = 9;
  rows[0].prefix = "p/a/";
  rows[1].id = 5;
  rows[1].prefix = "p/";
  rows[2].id = 4;
  rows[2].prefix = "p/a/";
  EXPECT_EQ(longest_prefix_row(rows, "p/a/x"), 0u);
  EXPECT_EQ(longest_prefix_row(rows, "p/b"), 1u);
  EXPECT_EQ(longest_prefix_row(rows, "q"), std::nullopt);
}

}  // namespace
}  // namespace vlx::transport::test
