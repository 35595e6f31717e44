// Render job creation against the service double: the row is on disk before its create leaves, every resend
// carries the frozen bytes, and the farm ends with exactly one job per submission under every fault.
#include <gtest/gtest.h>

#include <future>

#include "../lib/log_capture.hpp"
#include "render_fixture.hpp"

namespace vlx::render::test {
namespace {

// The farm holds one job for `key`, made from the stored body, and never saw a resend with other bytes.
void expect_one_job(const json& jobs, const state::RenderQueueRow& row) {
  ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
  EXPECT_EQ(jobs[0].at("key"), row.idempotency_key);
  EXPECT_EQ(jobs[0].at("body"), row.payload_json);
  EXPECT_EQ(jobs[0].at("mismatched"), 0);
  EXPECT_EQ(row.state, "submitted");
  EXPECT_EQ(row.backend_job_id, jobs[0].at("id").get<std::int64_t>());
}

using RenderQueueTest = RenderFixture;

TEST_F(RenderQueueTest, TheRowIsOnDiskBeforeItsCreateLeaves) {
  create_fault({{"route", kMaya}, {"mode", "hold-commit"}, {"seconds", 1}});
  auto sent = std::async(std::launch::async, [this] { return enqueue(); });
  const json arriving = wait_arriving();

  // The double holds the create before committing it: the row it carries is already in the file.
  const auto row = only_row();
  EXPECT_EQ(arriving, json::array({row.idempotency_key}));
  EXPECT_EQ(row.job_id, row.idempotency_key);
  EXPECT_EQ(row.state, "pending");
  EXPECT_EQ(row.dcc, "maya");
  EXPECT_EQ(row.space_prefix, "users/42/shot/");
  EXPECT_EQ(row.owner_user_id, 42);
  EXPECT_EQ(row.payload_json, frozen_body(maya_payload()));

  auto answer = sent.get();
  ASSERT_TRUE(answer) << answer.error().debug();
  expect_one_job(farm_jobs(), only_row());
  EXPECT_EQ(*answer, only_row().backend_job_id);
}

// A fault after the farm committed the job: the first send cannot tell, the row stays pending with its note, and
// the next drive resends the same key and bytes and closes the row as the job the first send made.
TEST_F(RenderQueueTest, FaultsAfterTheCommitEndWithOneJob) {
  struct Case {
    std::string name;
    json fault;
    std::string code;
    std::string note_prefix;
  };
  const Case cases[] = {
      {"drop", {{"mode", "drop"}}, "render.submit-failed", ""},
      {"hold past the send limit",
       {{"mode", "hold"}, {"seconds", 4}},
       "render.submit-failed",
       "the render farm did not answer within 2s \u2014 the app will send the same request again"},
      {"5xx", {{"mode", "status"}, {"status", 503}, {"message", "maintenance"}}, "render.submit-failed",
       "HTTP 503: maintenance"},
      {"2xx without id", {{"mode", "no-id"}}, "render.no-job-id", "2xx without a job id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The double starts each case afresh (its reset also ends the session); earlier cases' rows are closed.
    farm_.control("reset", json::object());
    sign_in(42);

    json fault = c.fault;
    fault["route"] = kMaya;
    create_fault(fault);
    auto first = enqueue();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, c.code);
    auto held = rows().back();
    EXPECT_EQ(held.state, "pending");
    EXPECT_EQ(held.attempts, 1);
    ASSERT_TRUE(held.last_error);
    EXPECT_TRUE(held.last_error->starts_with(c.note_prefix)) << *held.last_error;
    ASSERT_EQ(farm_jobs().size(), 1u) << "the farm committed before the fault";

    auto resumed = invoke("render_resume_all");
    ASSERT_TRUE(resumed.ok) << resumed.value.dump();
    EXPECT_EQ(resumed.value, 1);
    const json jobs = farm_jobs();
    expect_one_job(jobs, rows().back());
    EXPECT_EQ(jobs[0].at("creates"), 2);
  }
}

// Refusals before any commit end as the outcome table says; 408, 429 and a 5xx that talks of credit are not
// refusals and leave the row for the next drive.
TEST_F(RenderQueueTest, RefusalsEndAsTheirClassSays) {
  struct Case {
    int status;
    std::string message;
    std::optional<std::string> error_code;
    std::string code;
    std::string state;
    std::string last_error;
  };
  const Case cases[] = {
      {402, "pay first", std::nullopt, "render.out-of-money", "failed_permanent", "out of money"},
      {400, "not enough credit on the account", std::nullopt, "render.out-of-money", "failed_permanent", "out of money"},
      {403, "OUT_OF_MONEY", std::nullopt, "render.out-of-money", "failed_permanent", "out of money"},
      {422, "scene_path is required", std::nullopt, "render.submit-failed", "failed_permanent",
       "HTTP 422: scene_path is required"},
      {409, "conflict", std::string("render.other"), "render.submit-failed", "failed_permanent", "HTTP 409: conflict"},
      {409, "closed", std::string("render.idempotency-key-void"), "render.submit-failed", "failed_permanent",
       "the render farm closed this copy of the submission without making a job \u2014 nothing was charged; "
       "submit it again from the plugin"},
      {503, "credit service unavailable", std::nullopt, "render.submit-failed", "pending",
       "HTTP 503: credit service unavailable"},
      {408, "request timeout", std::nullopt, "render.submit-failed", "pending", "HTTP 408: request timeout"},
      {429, "slow down, credit checks are busy", std::nullopt, "render.submit-failed", "pending",
       "HTTP 429: slow down, credit checks are busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.message);
    json body = {{"message", c.message}};
    if (c.error_code) body["error_code"] = *c.error_code;
    farm_.fail("POST", std::string(kMaya), c.status, 1, json{{"body", body}});
    auto answer = enqueue(maya_payload("users/42/shot/" + std::to_string(c.status) + c.message + ".ma"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, c.code);
    const auto row = rows().back();
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(row.last_error, c.last_error);
    EXPECT_EQ(row.attempts, 1);
    if (c.state == "failed_permanent") {
      // A row closed for good answers its reason again without a request.
      const int before = farm_.calls("POST", std::string(kMaya));
      auto again = submit(row);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().code, c.code);
      EXPECT_EQ(farm_.calls("POST", std::string(kMaya)), before);
    }
  }
  EXPECT_TRUE(farm_jobs().empty());
}

TEST_F(RenderQueueTest, TwoDrivesOfOneRowSendOnce) {
  farm_.fail("POST", std::string(kMaya), 503, 1);
  ASSERT_FALSE(enqueue());
  const auto row = only_row();
  // The first drive is held after the commit; the second waits for the row's lock and finds its job id.
  create_fault({{"key", row.idempotency_key}, {"mode", "hold"}, {"seconds", 1}});
  auto first = std::async(std::launch::async, [this, row] { return submit(row); });
  auto second = std::async(std::launch::async, [this, row] { return submit(row); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().debug();
  ASSERT_TRUE(b) << b.error().debug();
  EXPECT_EQ(*a, *b);
  const json jobs = farm_jobs();
  expect_one_job(jobs, only_row());
  EXPECT_EQ(jobs[0].at("creates"), 1) << "the second drive sent nothing";
  EXPECT_EQ(farm_.calls("POST", std::string(kMaya)), 2) << "the refused first send and one create";
}

TEST_F(RenderQueueTest, ANewerCopyWaitsForAnOlderOneInDoubt) {
  // The older copy's send gives up before the farm commits it.
  auto older_payload = maya_payload();
  older_payload.package_job_id = std::string(kSubmission);
  create_fault({{"route", kMaya}, {"mode", "hold-commit"}, {"seconds", 3}});
  auto older = enqueue(older_payload);
  ASSERT_FALSE(older);
  EXPECT_TRUE(older.error().message.starts_with("the render farm did not answer within 2s"));

  // The submission runs again: its newer copy waits for the older one and sends nothing.
  auto newer = enqueue(older_payload);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().message,
            "an earlier copy of this submission is still being sent \u2014 this one waits for it");
  ASSERT_EQ(rows().size(), 2u);
  EXPECT_FALSE(rows()[1].last_error) << "the waiting copy is not written";

  // The resume drives the older copy (asking about the newer key first, which the farm voids) and closes the
  // newer as the same job.
  auto resumed = invoke("render_resume_all");
  ASSERT_TRUE(resumed.ok) << resumed.value.dump();
  EXPECT_EQ(resumed.value, 2);
  const auto both = rows();
  const json jobs = farm_jobs();
  expect_one_job(jobs, both[0]);
  EXPECT_EQ(both[1].state, "submitted");
  EXPECT_EQ(both[1].backend_job_id, both[0].backend_job_id);
}

// An earlier copy the farm reports "pending" blocks the send until its commit window has passed; the follow-up
// then finds the job the earlier copy made and closes both rows as that job.
TEST_F(RenderQueueTest, APendingEarlierCopyIsWaitedForAndFollowedUp) {
  // The window runs from now, whatever the fixture took to start.
  auto timing = short_timing();
  timing.commit_window = 6s;
  ctx_->render_jobs->set_timing(timing);
  {
    auto tracker = ctx_->render_jobs->send_tracker();
    std::lock_guard lock(tracker->mutex);
    tracker->tracker.started = std::chrono::steady_clock::now();
  }
  // An ownerless copy from an older version of the app, whose create the farm is still committing.
  state::RenderQueueRow earlier;
  earlier.job_id = earlier.idempotency_key = new_render_idempotency_key();
  earlier.dcc = "maya";
  earlier.payload_json = frozen_body(maya_payload());
  earlier.package_job_id = std::string(kSubmission);
  ASSERT_TRUE(run(ctx_->render_jobs->enqueue(earlier)));
  create_fault({{"key", earlier.idempotency_key}, {"mode", "hold-commit"}, {"seconds", 2}});
  auto [access, refresh] = farm_.sign_in();
  auto raw = std::async(std::launch::async, [this, access, key = earlier.idempotency_key, body = earlier.payload_json] {
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + access).c_str());
    headers = curl_slist_append(headers, ("Idempotency-Key: " + key).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    const std::string url = farm_.api_base() + std::string(kMaya);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    curl_easy_perform(easy);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
  });
  wait_arriving();

  auto payload = maya_payload();
  payload.package_job_id = std::string(kSubmission);
  auto newer = enqueue(payload);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().message,
            "could not confirm with the render farm whether an earlier copy of this submission already made the job "
            "\u2014 nothing was sent; the app asks again");
  EXPECT_EQ(farm_.calls("POST", std::string(kMaya)), 1) << "only the earlier copy's own create";

  // The follow-up, once the window has passed.
  raw.get();
  // Not a timing check: a guard against a follow-up that never comes, far past the window.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (rows()[1].state != "submitted") {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no follow-up closed the newer copy";
    std::this_thread::sleep_for(20ms);
  }
  const auto all = rows();
  const json jobs = farm_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].at("key"), earlier.idempotency_key);
  EXPECT_EQ(all[0].backend_job_id, jobs[0].at("id").get<std::int64_t>());
  EXPECT_EQ(all[1].backend_job_id, jobs[0].at("id").get<std::int64_t>());
  EXPECT_EQ(farm_.calls("POST", std::string(kMaya)), 1) << "the newer copy was never sent";
}

TEST_F(RenderQueueTest, AFollowUpIsScheduledOnceAndSkippedUnderAnotherAccount) {
  farm_.fail("POST", std::string(kMaya), 503, 1);
  ASSERT_FALSE(enqueue());
  const auto row = only_row();
  const auto key = run(ctx_->api.current_account_key());
  auto tracker = ctx_->render_jobs->send_tracker();
  auto follow_ups = [&] {
    std::lock_guard lock(tracker->mutex);
    return tracker->tracker.follow_ups;
  };

  testing::LogCapture logs("info");
  auto q = queue();
  auto ex = runtime_.executor();
  spawn_render_follow_up(ex, q, 1s, ctx_->api.for_account(*key), key, row.job_id, row.owner());
  spawn_render_follow_up(ex, q, 0ms, ctx_->api.for_account(*key), key, row.job_id, row.owner());
  EXPECT_EQ(follow_ups(), std::set<std::string>{row.job_id}) << "one waiting drive per job";
  // Signed out, nothing is scheduled at all.
  spawn_render_follow_up(ex, q, 0ms, ctx_->api, std::nullopt, "other-job", row.owner());
  EXPECT_EQ(follow_ups().size(), 1u);

  sign_in(7);
  auto skipped = [&] {
    for (const auto& r : logs.records()) {
      if (r.text.starts_with("render submit: follow-up drive skipped \u2014 another account is signed in")) return true;
    }
    return false;
  };
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!skipped()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << [&] {
      std::string all;
      for (const auto& r : logs.records()) all += r.text + "\n";
      return all;
    }();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(follow_ups().empty());
  EXPECT_EQ(only_row().state, "pending");
  EXPECT_EQ(farm_.calls("POST", std::string(kMaya)), 1);
}

TEST_F(RenderQueueTest, ResumeSendsOnlyTheSignedInAccountsRows) {
  farm_.fail("POST", std::string(kMaya), 503, 2);
  ASSERT_FALSE(enqueue(maya_payload("users/42/a.ma"), 42));
  sign_in(7);
  auto theirs = maya_payload("users/7/b.ma");
  theirs.project_prefix = "users/7/b/";
  ASSERT_FALSE(enqueue(theirs, 7));

  sign_in(42);
  auto resumed = invoke("render_resume_all");
  ASSERT_TRUE(resumed.ok) << resumed.value.dump();
  EXPECT_EQ(resumed.value, 1);
  const auto all = rows();
  EXPECT_EQ(all[0].state, "submitted");
  EXPECT_EQ(all[1].state, "pending");
  EXPECT_EQ(all[1].attempts, 1) << "the note is no attempt";
  EXPECT_EQ(all[1].last_error, std::string(kWaitingNote));
  const json jobs = farm_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].at("user_id"), 42);

  // Signed out, nothing is sent and nothing is written.
  ASSERT_TRUE(run(ctx_->api.wipe_session()));
  auto signed_out = invoke("render_resume_all");
  ASSERT_TRUE(signed_out.ok);
  EXPECT_EQ(signed_out.value, 0);
  EXPECT_EQ(rows()[1].last_error, std::string(kWaitingNote));
}

TEST_F(RenderQueueTest, SignedOutEnqueueWritesNothingAndABadPayloadIsNeverSent) {
  ASSERT_TRUE(run(ctx_->api.wipe_session()));
  auto answer = enqueue();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), CmdError("auth.no-token", "not signed in \u2014 nothing was sent"));
  EXPECT_TRUE(rows().empty());

  sign_in(42);
  const std::pair<std::string, std::string> bad[] = {{"maya", "[1,2]"}, {"maya", "{\"a\":"}, {"../../auth/logout", "{}"}};
  for (const auto& [dcc, body] : bad) {
    state::RenderQueueRow row;
    row.job_id = row.idempotency_key = new_render_idempotency_key();
    row.dcc = dcc;
    row.payload_json = body;
    row.owner_user_id = 42;
    ASSERT_TRUE(run(ctx_->render_jobs->enqueue(row)));
    auto sent = submit(row);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, "render.submit-failed");
    if (dcc == "maya") {
      EXPECT_TRUE(sent.error().message.starts_with("bad payload: ")) << sent.error().message;
      EXPECT_EQ(rows().back().state, "pending");
    } else {
      EXPECT_EQ(sent.error().message, "unsupported dcc ../../auth/logout");
      EXPECT_EQ(rows().back().state, "failed_permanent");
    }
  }
  EXPECT_EQ(farm_.all_calls().count("POST /api/v2/auth/logout"), 0u);
  EXPECT_EQ(farm_.calls("POST", std::string(kMaya)), 0);
}

}  // namespace
}  // namespace vlx::render::test
