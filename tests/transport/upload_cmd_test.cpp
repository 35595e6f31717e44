// upload_start and the control commands over the dispatcher, against the service double: planning, the manifest,
// the history row, the progress channel, the lease and the cleanup of a run; pause, resume and cancel.
#include <gtest/gtest.h>
#include <fstream>
#include <sys/stat.h>

#include "transport/cmd.hpp"
#include "upload_cmd_fixture.hpp"

namespace vlx::transport::test {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

class UploadStartTest : public UploadCmdFixture {
 protected:
  json start(const json& entries, std::uint32_t progress = 1) {
    auto answer =
        invoke("upload_start", json{{"entries", entries}, {"onProgress", channel(progress)}, {"onPrepare", channel(2)}});
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return answer.value;
  }
};

TEST_F(UploadStartTest, APickedFolderLandsByteExactWithOneRowAndOneFinalize) {
  struct File {
    std::string rel;
    std::uint64_t size;
  };
  const File files[] = {
      {"shot/scene.blend", 17 * kMiB + 3},  // above one 16 MiB part: multipart
      {"shot/tex/wood grain.png", 250'000},
      {"shot/tex/čaj ünïcode.exr", 40'000},
      {"shot/empty.txt", 0},
      {"shot/cache/deep/also empty", 0},
  };
  json entries = json::array();
  std::uint32_t seed = 1;
  for (const auto& f : files) {
    const auto path = write(f.rel, f.size, seed++);
    entries.push_back(json{{"path", path.string()}, {"rel", f.rel}, {"size", f.size}});
  }
  const int commits = calls("POST /api/v2/uploads/complete/commit");
  const json answer = start(entries);
  const std::string job_id = answer.at("job_id").get<std::string>();
  EXPECT_TRUE(job_id.starts_with("job-"));
  wait_run_gone(job_id);

  for (const auto& f : files) EXPECT_EQ(stored("users/42/" + f.rel), bytes_of(pick_ / f.rel)) << f.rel;
  EXPECT_EQ(calls("POST /api/v2/uploads/complete/commit") - commits, 1);
  const json last = final_event(1);
  ASSERT_FALSE(last.is_null());
  EXPECT_EQ(last["outcome"], "complete");
  EXPECT_EQ(last["filesCompleted"], 5);
  EXPECT_EQ(channels_->of(2).back(), (json{{"done", 5}, {"total", 5}}));
  // The manifest went with the completed project; the ledger keys the project with its trailing slash.
  EXPECT_TRUE(manifest().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_jobs WHERE project_prefix = 'users/42/'"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_jobs WHERE project_prefix <> 'users/42/'"), 0);
  // One history row, finished complete.
  ctx_->recorder.close_and_wait(10s);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfers"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfers WHERE state = 'complete' AND files_done = 5"), 1);
  EXPECT_FALSE(ctx_->progress_channels->contains(job_id));
}

TEST_F(UploadStartTest, RefusalsRegisterNothing) {
  const auto fifo = dir_.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto ok_path = write("ok.txt", 10, 1);
  struct Case {
    const char* name;
    json payload;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"nothing picked", json::object(), "uploads.empty-selection", "no files selected"},
      {"empty lists", json{{"entries", json::array()}, {"files", json::array()}}, "uploads.empty-selection",
       "no files selected"},
      {"a traversal anywhere in the pick",
       json{{"entries", {{{"path", ok_path.string()}, {"rel", "ok.txt"}, {"size", std::uint64_t{10}}},
                         {{"path", ok_path.string()}, {"rel", "a/../../b.txt"}, {"size", std::uint64_t{10}}}}}},
       "uploads.key-not-scoped", "path traversal (`..`) is not allowed"},
      {"unknown size of a missing file",
       json{{"entries", {{{"path", (dir_.path() / "gone").string()}, {"rel", "gone"}}}}}, "uploads.stat-failed", ""},
      {"a FIFO is no file to upload", json{{"files", {fifo.string()}}}, "uploads.stat-failed",
       fifo.string() + ": not a regular file"},
      {"a FIFO with a size given", json{{"entries", {{{"path", fifo.string()}, {"rel", "pipe"}, {"size", std::uint64_t{4}}}}}},
       "uploads.stat-failed", fifo.string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json payload = c.payload;
    payload["onProgress"] = channel(1);
    payload["onPrepare"] = channel(2);
    auto answer = invoke("upload_start", payload);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], c.code);
    if (!c.message.empty()) { EXPECT_EQ(answer.value["message"], c.message); }
  }
  EXPECT_EQ(ctx_->cancels->size(), 0u);
  EXPECT_TRUE(manifest().empty());
  EXPECT_TRUE(channels_->of(1).empty());

  // Signed out, an empty pick is still "empty-selection"; a real pick is "auth.no-token".
  ASSERT_TRUE(invoke("auth_logout", json::object()).ok);
  EXPECT_EQ(invoke("upload_start", json{{"onProgress", channel(1)}, {"onPrepare", channel(2)}}).value["code"],
            "uploads.empty-selection");
  EXPECT_EQ(invoke("upload_start", json{{"files", {ok_path.string()}}, {"onProgress", channel(1)}, {"onPrepare", channel(2)}})
                .value["code"],
            "auth.no-token");
}

// Spellings of one key ("a//b", "a\b", "./a/b") would share a ledger row and a signed URL, and the object could end
// with the bytes of either source: only the first is planned.
TEST_F(UploadStartTest, ItemsThatMeetInOneKeyArePlannedOnce) {
  const auto first = write("one/b.txt", 1000, 1);
  const auto second = write("two/b.txt", 1000, 2);
  const auto third = write("three/b.txt", 1000, 3);
  const json answer = start(json::array({
      {{"path", first.string()}, {"rel", "a//b.txt"}, {"size", std::uint64_t{1000}}},
      {{"path", second.string()}, {"rel", "a\\b.txt"}, {"size", std::uint64_t{1000}}},
      {{"path", third.string()}, {"rel", "./a/b.txt"}, {"size", std::uint64_t{1000}}},
  }));
  wait_run_gone(answer["job_id"]);
  EXPECT_EQ(stored("users/42/a/b.txt"), bytes_of(first));
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_jobs"), 1);
  EXPECT_EQ(final_event(1)["totalFiles"], 1);
}

TEST_F(UploadStartTest, PauseHoldsTheBytesUntilResumeAndCancelKeepsTheWorkForLater) {
  const auto path = write("p.bin", 300'000, 1);
  ASSERT_TRUE(invoke("upload_pause_all", json::object()).ok);
  EXPECT_EQ(invoke("upload_paused", json::object()).value, true);
  const std::string job = start(json::array({{{"path", path.string()}, {"rel", "p.bin"}, {"size", std::uint64_t{300'000}}}}))["job_id"];
  // Also paused by its own id: lifting the switch alone must not let it go.
  ASSERT_TRUE(invoke("upload_pause", json{{"id", job}}).ok);
  ASSERT_TRUE(invoke("upload_resume_paused", json::object()).ok);
  EXPECT_EQ(invoke("upload_paused", json::object()).value, false);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stored("users/42/p.bin"), "<none>");
  EXPECT_TRUE(final_event(1).is_null());
  ASSERT_TRUE(invoke("upload_resume", json{{"id", job}}).ok);
  wait_run_gone(job);
  EXPECT_EQ(stored("users/42/p.bin"), bytes_of(path));

  // A cancelled run ends partial, keeps its manifest for a later resume and leaves the registries.
  const auto big = write("big.bin", 17 * kMiB, 2);
  ASSERT_TRUE(invoke("upload_pause_all", json::object()).ok);
  const std::string second =
      start(json::array({{{"path", big.string()}, {"rel", "big.bin"}, {"size", 17 * kMiB}}}), 3)["job_id"];
  // The cancel ends the run while everything is still paused: nobody has to resume a run to be rid of it.
  ASSERT_TRUE(invoke("upload_cancel", json{{"jobId", second}}).ok);
  wait_run_gone(second);
  EXPECT_EQ(invoke("upload_paused", json::object()).value, true);
  ASSERT_TRUE(invoke("upload_resume_paused", json::object()).ok);
  EXPECT_EQ(final_event(3)["outcome"], "partial");
  EXPECT_EQ(manifest().size(), 1u);
  EXPECT_EQ(stored("users/42/big.bin"), "<none>");
}

// A cancel cuts a part that is still going out, paused or not: the run ends without waiting for a slow PUT.
TEST_F(UploadStartTest, ACancelCutsAPartStillGoingOut) {
  const auto big = write("slow.bin", 17 * kMiB, 4);
  control("s3/fault", json{{"key", "users/42/slow.bin"}, {"kind", "throttle"}, {"bytes_per_sec", 5'000},
                           {"method", "PUT"}, {"count", 100}});
  const std::string job =
      start(json::array({{{"path", big.string()}, {"rel", "slow.bin"}, {"size", 17 * kMiB}}}), 5)["job_id"];
  // Its parts are signed, then the first one goes out at the double's crawl.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (calls("POST /api/v2/uploads/mpu/sign-batch") == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no part was signed";
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(invoke("upload_pause", json{{"id", job}}).ok);
  ASSERT_TRUE(invoke("upload_cancel", json{{"jobId", job}}).ok);
  wait_run_gone(job);
  EXPECT_EQ(final_event(5)["outcome"], "partial");
  EXPECT_EQ(manifest().size(), 1u);
  EXPECT_EQ(stored("users/42/slow.bin"), "<none>");
}

TEST_F(UploadStartTest, ControlCommandsOfUnknownOrOtherRuns) {
  auto cancel = invoke("upload_cancel", json{{"jobId", "job-999"}});
  ASSERT_FALSE(cancel.ok);
  EXPECT_EQ(cancel.value["code"], "transfers.unknown-id");
  EXPECT_EQ(cancel.value["message"], "no running transfer with id job-999");
  EXPECT_EQ(invoke("upload_active", json::object()).value, json::array());
  EXPECT_TRUE(invoke("upload_attach", json{{"jobId", "job-999"}, {"onProgress", channel(7)}}).value.is_null());
  EXPECT_FALSE(invoke("upload_pause", json{{"id", "job-999"}}).ok);

  // "resume:all" cancels every resumed project run and nothing else.
  const RunHandle a, b, job;
  ctx_->engine_owners->insert("resume:all", *run(ctx_->api.current_account_key()));
  ctx_->engine_owners->insert("job-5", *run(ctx_->api.current_account_key()));
  ctx_->cancels->insert("resume:users/42/a/", a);
  ctx_->cancels->insert("resume:users/42/b/", b);
  ctx_->cancels->insert("job-5", job);
  ASSERT_TRUE(invoke("upload_cancel", json{{"jobId", "resume:all"}}).ok);
  EXPECT_TRUE(a.cancelled());
  EXPECT_TRUE(b.cancelled());
  EXPECT_FALSE(job.cancelled());
}

// Another client holds the project's lease: the run cannot create its upload and says why.
TEST_F(UploadStartTest, AnotherClientsLeaseGivesProjectLocked) {
  UploadRig other(farm_.base(), dir_.path() / "other");
  auto created = other.run(other.api().create_multipart_upload("users/42/shot/x.bin", "application/octet-stream",
                                                               16 * kMiB, 32 * kMiB, "users/42/", std::nullopt));
  ASSERT_TRUE(created) << created.error().chain();
  ASSERT_TRUE(created->lease_token);
  const auto big = write("big.bin", 17 * kMiB, 2);
  const std::string job = start(json::array({{{"path", big.string()}, {"rel", "big.bin"}, {"size", 17 * kMiB}}}))["job_id"];
  wait_run_gone(job);
  const json last = final_event(1);
  EXPECT_EQ(last["outcome"], "partial");
  EXPECT_EQ(last["failedReason"], "uploads.project-locked");
  EXPECT_EQ(stored("users/42/big.bin"), "<none>");
}

TEST(UploadStartPlan, PickNormalisation) {
  auto picked = normalize_picked(std::nullopt, std::vector<std::string>{"/u/p/x/1.txt", "/u/p/y/2.txt"});
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].rel, "x/1.txt");
  EXPECT_EQ(picked[1].rel, "y/2.txt");
  picked = normalize_picked(std::vector<UploadEntry>{}, std::vector<std::string>{"/a/b.txt"});
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].rel, "b.txt");
  // A size given for a missing file stays, with or without restat.
  picked = normalize_picked(std::vector<UploadEntry>{{"/nowhere/f", "f", 5, false}, {"/nowhere/g", "g", 5, true}}, {});
  EXPECT_EQ(picked[0].size, 5u);
  EXPECT_EQ(picked[1].size, 5u);
}

// A pick large enough to be stat'ed in slices on the blocking pool is judged item by item as a small one is.
TEST(UploadStartPlan, ASlicedStatKeepsThePickOrderAndRefusesWhatIsNoFile) {
  vlx::testing::ScratchDir dir;
  const auto file = dir.path() / "f";
  std::ofstream(file) << "12345";
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<PickedEntry> picked;
  for (std::uint32_t i = 0; i < 1300; ++i) picked.push_back({file, "f" + std::to_string(i), std::nullopt});
  picked[700] = {dir.path() / "gone", "gone", 3};  // a picker's size stands for a path that is not there
  Runtime runtime{2, 3};
  auto stats = block_on(runtime.executor(), stat_picked(runtime.blocking_pool(), picked));
  ASSERT_EQ(stats.size(), picked.size());
  EXPECT_EQ(stats[0].size, 5u);
  EXPECT_EQ(stats[700].error, ENOENT);
  auto specs = plan_picked("users/42/", picked, stats);
  ASSERT_TRUE(specs) << specs.error().message;
  ASSERT_EQ(specs->size(), picked.size());
  EXPECT_EQ((*specs)[1299].size, 5u);
  EXPECT_EQ((*specs)[700].size, 3u);

  picked[1200] = {fifo, "pipe", std::nullopt};
  stats = block_on(runtime.executor(), stat_picked(runtime.blocking_pool(), picked));
  auto refused = plan_picked("users/42/", picked, stats);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "uploads.stat-failed");
  EXPECT_EQ(refused.error().message, fifo.string() + ": not a regular file");
}

TEST(UploadStartPlan, PrepareMessagesEvery200AndAtTheEnd) {
  vlx::testing::ScratchDir dir;
  for (std::uint32_t n : {1u, 200u, 201u}) {
    std::vector<PickedEntry> picked;
    for (std::uint32_t i = 0; i < n; ++i) picked.push_back({dir.path() / "f", "f" + std::to_string(i), 1});
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    auto specs = plan_picked("users/42/", picked, {}, [&](std::uint32_t d, std::uint32_t t) { seen.emplace_back(d, t); });
    ASSERT_TRUE(specs);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
    if (n >= 200) expected.emplace_back(200, n);
    if (n != 200) expected.emplace_back(n, n);
    EXPECT_EQ(seen, expected) << n;
  }
}

TEST(UploadStartPlan, HistoryLabelAndTargetPrefix) {
  auto specs_of = [](std::vector<std::string> rels) {
    std::vector<UploadSpec> specs;
    for (auto& rel : rels) {
      UploadSpec spec;
      spec.rel = rel;
      specs.push_back(spec);
    }
    return specs;
  };
  struct Case {
    std::vector<std::string> rels;
    std::string folder;
    std::optional<std::string> label;
    std::string target;
  };
  const Case cases[] = {
      {{"shot/a/1.txt", "shot/a/b/2.txt"}, "shot/a", "a", "users/42/shot/a/"},
      {{"x.txt", "p/y.txt"}, "", "x.txt", "users/42/"},
      {{"only.txt"}, "", "only.txt", "users/42/"},
      {{"a/b/1.txt", "a/bc/2.txt", "a/b/3.txt"}, "a", "a", "users/42/a/"},  // whole pieces only
      {{"a//1.txt", "a//2.txt"}, "a/", "a", "users/42/a//"},                  // an empty piece counts as one
      {{}, "", std::nullopt, "users/42/"},
  };
  for (const auto& c : cases) {
    const auto specs = specs_of(c.rels);
    EXPECT_EQ(common_rel_folder(specs), c.folder);
    EXPECT_EQ(transfer_label(specs), c.label);
    EXPECT_EQ(transfer_target_prefix("users/42/", specs), c.target);
  }
}

}  // namespace
}  // namespace vlx::transport::test
