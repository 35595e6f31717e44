// The bell: its listener and worker, the enrichment from the service double's views, the two commands and the
// owner's moves at sign-in and sign-out.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "bell/cmd.hpp"
#include "bell/hook.hpp"
#include "bell/owner.hpp"
#include "bell/store.hpp"
#include "state/clock.hpp"
#include "notify_fixture.hpp"
#include "realtime/mod.hpp"

namespace vlx::bell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using notify::test::NotifyFixture;
using notify::test::update;

// Job updates go into a BellHook, whose worker on runtime_'s executor inserts or retires rows of
// bell_items and then has new items enriched from the views that farm_ serves. The tests check the
// result as SQL over the table, as answers of the two commands, or as captured log text. Every
// emit ends in changes_, whichever context it came through. Work started by a hook runs in the
// background, so a test must wait with wait_changes or wait_query before it asserts; a coroutine
// given to run() has finished when run() returns.
class BellTest : public NotifyFixture {
 protected:
  // Each call makes a new semaphore, so only work that shares one context competes for the same
  // permits. The callback captures this, so a context must not be used after the fixture is gone.
  BellContext bell_context() {
    BellContext ctx{ctx_->bell, ctx_->settings, ctx_->api, transport::AsyncSemaphore::make(kEnrichPermits), {}};
    ctx.changed = [this] {
      {
        // The lock ends before notify_all, so a woken waiter does not run straight into a mutex
        // that is still held.
        std::lock_guard lock(changes_mutex_);
        ++changes_;
      }
      changes_cv_.notify_all();
    };
    return ctx;
  }
  // Waits (at most 20 s) for the number of "bell-changed" emits; the number seen.
  int wait_changes(int count) {
    std::unique_lock lock(changes_mutex_);
    // The predicate is tested before sleeping, so emits that came before the call count too. On a
    // timeout the smaller number is returned and the caller's assertion fails with it.
    changes_cv_.wait_for(lock, 20s, [&] { return changes_ >= count; });
    return changes_;
  }
  // Waits (at most 20 s) until the query answers `value`.
  template <typename T>
  T wait_query(const std::string& sql, T value) {
    // Callers name T explicitly: a bare literal 1 would deduce int instead of the std::int64_t
    // that the query reads. When the value never comes, the last one read is returned, so that the
    // failure message shows it.
    T got{};
    for (int i = 0; i < 1000; ++i) {
      got = query<T>(sql);
      if (got == value) break;
      std::this_thread::sleep_for(20ms);
    }
    return got;
  }
  json list(std::string_view payload = "{}") {
    auto answer = invoke("bell_list", payload);
    // EXPECT and not ASSERT, because gtest's fatal assertions only compile in functions that
    // return void. After a failure the caller still gets the error value.
    EXPECT_TRUE(answer.ok) << answer.value;
    return answer.value;
  }
  // Writes a row directly, past the hook and its worker, so nothing is emitted or enriched. The id
  // doubles as the job id, and the key 'k<id>' never equals a 'job_failed:<id>' key. params is
  // pasted between single quotes and must not contain one.
  void add_item(std::int64_t id, std::int64_t owner, std::int64_t at, std::string params = R"({"job":1})",
                int read = 0) {
    exec("INSERT INTO bell_items (id, kind, job_id, text_key, params_json, at, read, dedup_key, owner) VALUES (" +
         std::to_string(id) + ", 'job_failed', " + std::to_string(id) + ", 'app_v2.shell.bell.job_failed', '" +
         params + "', " + std::to_string(at) + ", " + std::to_string(read) + ", 'k" + std::to_string(id) + "', " +
         std::to_string(owner) + ")");
  }

  std::mutex changes_mutex_;
  std::condition_variable changes_cv_;
  // Never reset within a test, so wait_changes takes the total since the test began, not the
  // number of new emits.
  int changes_ = 0;
};

TEST_F(BellTest, AFailedJobMakesOneItemThatEnrichmentCompletes) {
  seed_jobs(json::array({{{"id", 5}, {"scene_name", "shot_010.ma"}}}));
  // The code is padded on purpose: the stored reason_code is expected trimmed, as "gpu_oom".
  farm_.control("render/resources",
                json{{"jobs", {{"5", {{"failure-reason", {{"is_failed", true}, {"code", " gpu_oom "}}}}}}}});
  BellHook hook(bell_context(), runtime_.executor());
  hook.on_job_update(update(5, "JobFailed", 42, 1700000000), false);
  // One emit comes from the insert and one from the enrichment. Only after the second are scene
  // and params_json complete enough to be checked.
  ASSERT_GE(wait_changes(2), 2);
  // In SQLite a NULL operand makes the whole || chain NULL, so this one comparison also fails if
  // any of the seven columns was left unset.
  EXPECT_EQ(query<std::string>("SELECT kind || '|' || job_id || '|' || text_key || '|' || at || '|' || read || '|' || "
                               "dedup_key || '|' || owner FROM bell_items"),
            "job_failed|5|app_v2.shell.bell.job_failed|1700000000|0|job_failed:5|42");
  EXPECT_EQ(query<std::string>("SELECT scene FROM bell_items"), "shot_010.ma");
  // Both sides are parsed, so key order and spacing in the stored text do not matter.
  EXPECT_EQ(json::parse(query<std::string>("SELECT params_json FROM bell_items")),
            json::parse(R"({"job":5,"scene":"shot_010.ma","reason_code":"gpu_oom"})"));

  // Again, and replayed: nothing. Then the job runs again: its key is retired, once; a new failure is a new item.
  hook.on_job_update(update(5, "JobFailed", 42, 1700000000), true);
  const auto first = query<std::int64_t>("SELECT id FROM bell_items");
  hook.on_job_update(update(5, "JobRendering"), false);
  // Retiring appends the row's own id, so item 1 would become "job_failed:5:1". That frees
  // "job_failed:5" for the next failure while the old item stays in the list.
  EXPECT_EQ(wait_query<std::string>("SELECT dedup_key FROM bell_items", "job_failed:5:" + std::to_string(first)),
            "job_failed:5:" + std::to_string(first));
  // A second JobRendering finds no row under the live key, so the retired key must not grow
  // another suffix.
  hook.on_job_update(update(5, "JobRendering"), false);
  // JobCompletedNoOutput counts as a failure as well: it makes the second item, under the live key
  // again.
  hook.on_job_update(update(5, "JobCompletedNoOutput", 42, 1700000100), false);
  EXPECT_EQ(wait_query<std::int64_t>("SELECT COUNT(*) FROM bell_items WHERE dedup_key = 'job_failed:5'", 1), 1);
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM bell_items"), 2);
  EXPECT_EQ(query<std::string>("SELECT dedup_key FROM bell_items WHERE id = " + std::to_string(first)),
            "job_failed:5:" + std::to_string(first));
}

TEST_F(BellTest, OwnersTimesAndTheInterfaceFlag) {
  BellHook hook(bell_context(), runtime_.executor());
  // No user id: the bell's owner takes it; without an owner nothing is made. No time: now.
  ctx_->bell->owner()->set(std::nullopt);
  hook.on_job_update(update(1, "JobFailed", 0), false);
  // The owner is set right after job 1 was handed over without one. Job 1 still must not get an
  // item, so the hook has to settle the owner during the call and not when the worker reaches the
  // event.
  ctx_->bell->owner()->set(42);
  // Taken before the update is sent, which makes it a lower bound for the time that replaces the
  // 0.
  const auto before = static_cast<std::int64_t>(state::now_unix_secs());
  hook.on_job_update(update(2, "JobFailed", 0, 0), false);
  hook.on_job_update(update(3, "JobCompleted"), false);
  hook.on_job_update(update(4, "UserDeleted"), false);
  ASSERT_EQ(wait_query<std::int64_t>("SELECT COUNT(*) FROM bell_items", 1), 1);
  EXPECT_EQ(query<std::int64_t>("SELECT owner FROM bell_items WHERE job_id = 2"), 42);
  EXPECT_GE(query<std::int64_t>("SELECT at FROM bell_items WHERE job_id = 2"), before);
  // The v2 interface off when the worker takes the events: no item, no retirement. The worker is run here to the
  // end of a queue of its own.
  put("ui_v2_last", "0");
  auto [sender, receiver] = make_queue<BellEvent>(runtime_.executor());
  // With the interface on, the first event would insert an item for job 6 and the second would
  // retire job 2's key "job_failed:2"; both checks below expect neither.
  sender->send(JobFailed{6, 42, 100});
  sender->send(JobActive{2});
  // Dropping the sender closes the queue. The worker returns once it has drained it; with the
  // sender still alive, run() would wait for more events.
  sender.reset();
  run(bell_worker(bell_context(), std::move(receiver)));
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM bell_items WHERE job_id = 6"), 0);
  EXPECT_EQ(query<std::string>("SELECT dedup_key FROM bell_items WHERE job_id = 2"), "job_failed:2");
}

TEST_F(BellTest, TheTableKeepsItsNewest200AndRefusesUnknownKinds) {
  // Even ids belong to 42 and odd ones to 7, so the limit of 200 is shown to count the whole table
  // and not one owner's items.
  for (int i = 1; i <= 200; ++i) add_item(i, i % 2 == 0 ? 42 : 7, 1000 + i);
  exec("UPDATE bell_items SET at = 1001 WHERE id = 2");  // ties with item 1: the smaller id goes
  auto& pool = *ctx_->bell->pool();
  // This is the 201st row. Items 1 and 2 are both at 1001, the oldest time, so exactly one goes,
  // and the tie falls on id 1.
  auto added = run(insert_bell_item(pool, failed_job_item(500, 42, 5000)));
  ASSERT_TRUE(added) << added.error().chain();
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM bell_items"), 200);
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM bell_items WHERE id = 1"), 0);
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM bell_items WHERE id = 2"), 1);
  // Older than the 200 newest: in and out again in the same transaction.
  auto old = run(insert_bell_item(pool, failed_job_item(501, 42, 10)));
  ASSERT_TRUE(old);
  // added reports the insert itself and stays 1 although the trim has already removed the row.
  EXPECT_EQ(old->added, 1);
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM bell_items WHERE job_id = 501"), 0);
  auto item = failed_job_item(502, 42, 6000);
  // Differs from the known kind only in its capital letter: kinds are compared case-sensitively.
  item.kind = "Job_failed";
  auto refused = run(insert_bell_item(pool, item));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "bell: unknown kind Job_failed");
}

TEST_F(BellTest, AFailedStatementIsLoggedAndTheWorkerGoesOn) {
  testing::LogCapture logs("info");
  // The trigger aborts inserts for job 9 alone, so one statement fails with a known message while
  // the next job goes through the same worker normally.
  exec("CREATE TRIGGER refuse_9 BEFORE INSERT ON bell_items WHEN NEW.job_id = 9 BEGIN SELECT RAISE(ABORT, 'disk "
       "full'); END");
  BellHook hook(bell_context(), runtime_.executor());
  hook.on_job_update(update(9, "JobFailed"), false);
  hook.on_job_update(update(10, "JobFailed"), false);
  // Job 10 was queued after job 9, so its row shows that the worker is past the failure and the
  // warning can be looked for.
  ASSERT_EQ(wait_query<std::int64_t>("SELECT COUNT(*) FROM bell_items WHERE job_id = 10", 1), 1);
  auto warnings = logs.warnings();
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings[0].find("bell: job update not recorded"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("insert bell_items: disk full"), std::string::npos) << warnings[0];
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM bell_items WHERE job_id = 9"), 0);
}

TEST_F(BellTest, EnrichmentTakesOnlyWhatTheViewsSay) {
  struct Case {
    json reason;
    json job_row;  // the render list row; null: the job is unknown (its view fails)
    // Without a value, the scene column is expected to stay NULL.
    std::optional<std::string> scene;
    // The expected params_json after enrichment; null means that the row must stay untouched and
    // no emit may follow.
    json params;
  };
  // In order: a job that has not failed yields its scene but no code; "true" as a string is no
  // boolean and a blank scene is none; the code "not_failed" and a numeric scene are dropped; a
  // blank code and a missing scene give nothing; a failing job view does not stop the reason from
  // being stored.
  const std::vector<Case> cases = {
      {json{{"is_failed", false}, {"code", "gpu_oom"}}, json{{"scene_name", "s.ma"}}, "s.ma",
       json{{"job", 1}, {"scene", "s.ma"}}},
      {json{{"is_failed", "true"}, {"code", "gpu_oom"}}, json{{"scene_name", "  "}}, std::nullopt, json()},
      {json{{"is_failed", true}, {"code", "not_failed"}}, json{{"scene_name", 5}}, std::nullopt, json()},
      {json{{"is_failed", true}, {"code", "   "}}, json::object(), std::nullopt, json()},
      {json{{"is_failed", true}, {"code", "disk"}}, json(), std::nullopt, json{{"job", 1}, {"reason_code", "disk"}}},
  };
  std::int64_t id = 100;
  for (const auto& c : cases) {
    ++id;
    add_item(id, 42, 1000, R"({"job":1})");
    farm_.control("render/resources", json{{"jobs", {{std::to_string(id), {{"failure-reason", c.reason}}}}}});
    json row = c.job_row;
    if (!row.is_null()) {
      row["id"] = id;
      seed_jobs(json::array({row}));
    } else {
      seed_jobs(json::array());
    }
    // No hook runs in this test, so between here and the checks only the enrichment below can
    // change the counter.
    const int before = changes_;
    run(enrich_bell_item(bell_context(), id, id, json{{"job", 1}}));
    const auto where = " FROM bell_items WHERE id = " + std::to_string(id);
    EXPECT_EQ(query<std::string>("SELECT COALESCE(scene, '(null)')" + where), c.scene.value_or("(null)")) << id;
    if (c.params.is_null()) {
      EXPECT_EQ(changes_, before) << id;  // nothing written, nothing emitted
      // Compared as text, unlike the branch below, because an untouched row must keep its exact
      // bytes.
      EXPECT_EQ(query<std::string>("SELECT params_json" + where), R"({"job":1})") << id;
    } else {
      EXPECT_EQ(changes_, before + 1) << id;
      EXPECT_EQ(json::parse(query<std::string>("SELECT params_json" + where)), c.params) << id;
    }
  }
  // The item went meanwhile: the update changes nothing and the front end is told all the same.
  farm_.control("render/resources", json{{"jobs", {{"999", {{"failure-reason", {{"is_failed", true}, {"code", "x"}}}}}}}});
  const int before = changes_;
  run(enrich_bell_item(bell_context(), 999, 999, json{{"job", 999}}));
  EXPECT_EQ(changes_, before + 1);
}

TEST_F(BellTest, TwoEnrichmentsAtATime) {
  // All three enrichments must use this one context. A call of bell_context() for each would give
  // each its own permits, and nothing would have to wait.
  auto ctx = bell_context();
  for (int job : {201, 202, 203}) {
    add_item(job, 42, 1000);
    // The holds are placed before anything is spawned; otherwise a request could be answered
    // before the test sees it waiting.
    farm_.hold("GET", "/render/" + std::to_string(job) + "/failure-reason");
  }
  for (int job : {201, 202, 203}) {
    asio::co_spawn(runtime_.executor(), enrich_bell_item(ctx, job, job, json{{"job", job}}), asio::detached);
  }
  int held = 0;
  // Stops at the steady state: two requests held at the service double and the third coroutine
  // queued for a permit. held is counted afresh in each round.
  for (int i = 0; i < 1000 && !(held == 2 && ctx.enrich_permits->waiting() == 1); ++i) {
    held = 0;
    const json all = farm_.control("held");
    for (const auto& [endpoint, n] : all.items()) held += n.is_number() ? n.get<int>() : 0;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(held, 2);
  EXPECT_EQ(ctx.enrich_permits->waiting(), 1u);
  for (int job : {201, 202, 203}) farm_.release("GET", "/render/" + std::to_string(job) + "/failure-reason");
  // The coroutines are detached and cannot be joined, so the full number of permits serves as the
  // sign that all three gave theirs back.
  for (int i = 0; i < 1000 && ctx.enrich_permits->available() != kEnrichPermits; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ctx.enrich_permits->available(), kEnrichPermits);
}

TEST_F(BellTest, ListShowsTheOwnersItemsNewestFirst) {
  for (int i = 1; i <= 60; ++i) add_item(i, 42, 1000 + i / 2);  // pairs share a time
  // The newest item of all, but owner 7's: without the owner filter it would come first. Item 62
  // is 42's oldest and holds text that is not JSON.
  add_item(61, 7, 5000);
  add_item(62, 42, 500, "{");
  auto all = list();
  // Without a limit in the payload, 50 of the owner's 61 items are returned.
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all[0]["id"], 60);
  EXPECT_EQ(all[1]["id"], 59);  // 60 and 61 share no time; 59 and 58 do: the larger id first
  EXPECT_EQ(all[0], json::parse(R"({"id":60,"kind":"job_failed","jobId":60,"scene":null,
      "textKey":"app_v2.shell.bell.job_failed","params":{"job":1},"at":1030,"read":false})"));
  // A limit of 0 is raised to 1; it means neither nothing nor everything.
  EXPECT_EQ(list(R"({"limit":0})").size(), 1u);
  auto most = list(R"({"limit":500})");
  EXPECT_EQ(most.size(), 61u);  // 42's 61 items, never 7's
  EXPECT_EQ(most.back()["id"], 62);
  // Unreadable params become null for that item alone and do not fail the whole list.
  EXPECT_TRUE(most.back()["params"].is_null());

  // Marking: only the owner's unread ones are counted.
  add_item(63, 42, 400, R"({"job":1})", 1);
  // Only 3 counts: 63 is already read and 61 belongs to owner 7.
  EXPECT_EQ(invoke("bell_mark_read", R"({"ids":[3,63,61]})").value, 1);
  // An empty list marks nothing, whereas leaving ids out, as below, marks all: 61 unread items
  // less item 3 make 60.
  EXPECT_EQ(invoke("bell_mark_read", R"({"ids":[]})").value, 0);
  EXPECT_EQ(invoke("bell_mark_read").value, 60);
  EXPECT_EQ(query<std::int64_t>("SELECT read FROM bell_items WHERE id = 61"), 0);

  // Past SQLite's limit of bound values (the owner takes one): a clean internal error, nothing changed.
  auto limit = run(ctx_->bell->pool()->run(
      "limit", [](state::Conn& c) { return sqlite3_limit(c.db().getHandle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1); }));
  ASSERT_TRUE(limit);
  std::string ids = "[";
  // Exactly as many ids as the limit allows; together with the owner the statement needs one value
  // more.
  for (int i = 0; i < *limit; ++i) ids += (i ? "," : "") + std::to_string(i);
  auto too_many = invoke("bell_mark_read", R"({"ids":)" + ids + "]}");
  ASSERT_FALSE(too_many.ok);
  EXPECT_EQ(too_many.value["code"], "internal");
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves
  // SQLite's own wording open.
  EXPECT_EQ(too_many.value["message"].get<std::string>().rfind("mark bell_items read: ", 0), 0u) << too_many.value;

  // Without an owner: nothing, and no statement (a missing table does not matter).
  ctx_->bell->owner()->set(std::nullopt);
  exec("DROP TABLE bell_items");
  EXPECT_EQ(list(), json::array());
  EXPECT_EQ(invoke("bell_mark_read").value, 0);
  // With an owner again the same call reaches the missing table and fails, which shows that the
  // empty answers above came from the owner check.
  ctx_->bell->owner()->set(42);
  auto broken = invoke("bell_list");
  ASSERT_FALSE(broken.ok);
  EXPECT_EQ(broken.value["message"].get<std::string>().rfind("select bell_items: ", 0), 0u) << broken.value;
}

TEST_F(BellTest, TheOwnerFollowsSignInAndSignOut) {
  testing::LogCapture logs("info");
  add_item(1, 7, 1000);
  add_item(2, 42, 1000);
  // This row names no owner, so it is forgotten together with item 1; only item 2 stays, and the
  // log has to give the count 2.
  exec("INSERT INTO bell_items (kind, text_key, at) VALUES ('job_failed', 'k', 1)");
  run(switch_bell_owner(*ctx_, 42));
  EXPECT_EQ(ctx_->bell->owner()->get(), 42);
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM bell_items"), 1);
  EXPECT_EQ(query<std::string>("SELECT value FROM app_settings WHERE key = 'bell_owner'"), "42");
  bool logged = false;
  for (const auto& r : logs.records()) {
    if (r.text.find("bell: another account's items forgotten") != std::string::npos &&
        r.text.find('2') != std::string::npos)
      logged = true;
  }
  EXPECT_TRUE(logged);

  // Sign-out: the cell empties, a positive stored owner is cleared, anything else is left.
  struct Case {
    std::string stored;
    std::string after;
  };
  for (const auto& c : {Case{"42", ""}, Case{"0", "0"}, Case{"abc", "abc"}, Case{"", ""}}) {
    put("bell_owner", c.stored);
    // Set again for each case, since the clear before it emptied the cell.
    ctx_->bell->owner()->set(42);
    run(clear_bell_owner(*ctx_->bell, *ctx_->settings));
    EXPECT_EQ(ctx_->bell->owner()->get(), std::nullopt);
    EXPECT_EQ(query<std::string>("SELECT value FROM app_settings WHERE key = 'bell_owner'"), c.after) << c.stored;
  }
  // The interface off: only the cell moves.
  put("ui_v2_last", "0");
  put("bell_owner", "42");
  run(switch_bell_owner(*ctx_, 9));
  // The cell moves to 9 while 42's item and the stored "42" stay, so with the interface off the
  // cell and the database may differ.
  EXPECT_EQ(ctx_->bell->owner()->get(), 9);
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM bell_items"), 1);
  run(clear_bell_owner(*ctx_->bell, *ctx_->settings));
  EXPECT_EQ(query<std::string>("SELECT value FROM app_settings WHERE key = 'bell_owner'"), "42");
  // No user id (or 0) with the interface on: every item goes and the empty text is stored.
  put("ui_v2_last", "1");
  run(switch_bell_owner(*ctx_, 0));
  EXPECT_EQ(ctx_->bell->owner()->get(), std::nullopt);
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM bell_items"), 0);
  EXPECT_EQ(query<std::string>("SELECT value FROM app_settings WHERE key = 'bell_owner'"), "");
}

TEST_F(BellTest, AForcedSignOutClearsTheOwnerThroughTheRealtimePath) {
  put("bell_owner", "42");
  auto hook = std::make_shared<BellHook>(bell_context(), runtime_.executor());
  // The hook is the only listener given here. The sign-out itself reaches the bell through ctx_,
  // whose owner cell the hook's context shares.
  auto apply = realtime::build_apply_context(ctx_, runtime_.blocking_pool(), {hook}, nullptr);
  auto applied = run(realtime::apply_realtime_event(*apply, realtime::IncomingEvent{realtime::ForceLogout{}}, false));
  ASSERT_TRUE(applied) << applied.error().chain();
  EXPECT_EQ(ctx_->bell->owner()->get(), std::nullopt);
  EXPECT_EQ(query<std::string>("SELECT value FROM app_settings WHERE key = 'bell_owner'"), "");
  // Signed out: a failed job without a user id makes no item.
  hook->on_job_update(update(5, "JobFailed", 0), false);
  // An update that carries its own user id makes an item even while signed out. Coming after job
  // 5, it also shows that the worker has passed that one.
  hook->on_job_update(update(6, "JobFailed", 42), false);
  ASSERT_EQ(wait_query<std::int64_t>("SELECT COUNT(*) FROM bell_items WHERE job_id = 6", 1), 1);
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM bell_items WHERE job_id = 5"), 0);
}

}  // namespace
}  // namespace vlx::bell
