// The RENDER JOBS commands as the front end calls them: over the browser shell, against the service double.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "../platform/loopback_client.hpp"
#include "embed/asset_table.hpp"
#include "embed/page_handler.hpp"
#include "platform/browser_shell.hpp"
#include "render_fixture.hpp"

namespace vlx::render::test {
namespace {

// The outcome of one command over HTTP: value is the parsed body, or the raw body as a JSON string
// when it does not parse.
struct Called {
  int status = 0;
  json value;
};

// Runs the real command table behind a browser shell on a local port, so each call passes through
// HTTP, the shell token and the dispatcher before it reaches the service double.
class RenderCommandsShellTest : public RenderFixture {
 protected:
  void SetUp() override {
    assets_.add_file("/index.html", "<!doctype html><div id=\"root\"></div>");
    table_ = assets_.build();
    platform::ShellOptions options;
    // The lambda reads table_ through this on each page request, so the table has to be built
    // first and outlive the shell.
    options.pages = [this](std::string_view path) { return embed::serve_asset(table_, path); };
    options.data_dir = dir_.path();
    options.executor = runtime_.executor();
    auto shell = platform::BrowserShell::create(std::move(options));
    ASSERT_TRUE(shell) << shell.error().chain();
    shell_ = std::move(*shell);
    // The dispatcher is in place before serve() starts taking requests.
    shell_->set_dispatcher(dispatcher_ptr());
    ASSERT_TRUE(shell_->serve());
    // Requests must carry the shell's token, which is read from its info file once serve() has
    // succeeded.
    token_ = json::parse(std::ifstream(shell_->info_file())).at("token").get<std::string>();
  }

  // Builds a new dispatcher on each call, over the fixture's executor and the same states_, so
  // commands see the context that the tests change directly.
  std::shared_ptr<ipc::Dispatcher> dispatcher_ptr() {
    return std::make_shared<ipc::Dispatcher>(command_table(), runtime_.executor(), states_);
  }

  // One command call as the page makes it: the answer (200) or the rejection (400).
  Called call(const std::string& name, const json& args = json::object()) {
    auto reply = platform::test::send(shell_->port(), {boost::beast::http::verb::post, "/ipc/" + name, args.dump(),
                                                       {{"x-vlx-shell-token", token_}}});
    Called out{reply.status, json()};
    // An unparsable body is kept as text, so a failed expectation can still print what came back.
    try {
      out.value = reply.json();
    } catch (const std::exception&) {
      out.value = reply.body;
    }
    return out;
  }
  // An empty message means that only the status and code are checked. The ASSERT leaves this
  // helper, not the calling test; it is needed because value() throws on JSON that is not an
  // object.
  void expect_error(const Called& c, std::string_view code, std::string_view message = {}) {
    EXPECT_EQ(c.status, 400) << c.value.dump();
    ASSERT_TRUE(c.value.is_object()) << c.value.dump();
    EXPECT_EQ(c.value.value("code", ""), code) << c.value.dump();
    if (!message.empty()) {
      EXPECT_EQ(c.value.value("message", ""), message);
    }
  }

  embed::AssetTableBuilder assets_;
  embed::AssetTable table_;
  // Declared after table_, so it is destroyed before the table its page lambda reads.
  std::unique_ptr<platform::BrowserShell> shell_;
  std::string token_;
};

TEST_F(RenderCommandsShellTest, JobViews) {
  // Job 12 exists with a QC report and an empty failure reason, but no plaintext log or analysis
  // result, so the calls below meet both present and absent resources.
  farm_.control("render-jobs", json{{"history", json::array({{{"id", 12}, {"scene_name", "a.ma"}}})}});
  farm_.control("render/resources", json{{"jobs", {{"12", {{"qc-report", {{"score", 9}}}, {"failure-reason", ""}}}}},
                                         {"dialogues", json::array({{{"id", "d1"}}})}});

  EXPECT_EQ(call("render_job_one", {{"id", 12}}).value, (json{{"id", 12}, {"scene_name", "a.ma"}}));
  EXPECT_EQ(call("job_board", {{"id", 12}}).value, (json{{"items", json::array()}}));
  EXPECT_EQ(call("job_qc_report", {{"id", 12}}).value, (json{{"score", 9}}));
  EXPECT_EQ(call("job_failure_reason", {{"id", 12}}).value, "") << "an empty text is an answer";
  expect_error(call("job_plaintext_log", {{"id", 12}}), "common.requested-resource-not-found");
  // A missing analysis result has a code of its own, where the missing log above keeps the
  // service's general one.
  expect_error(call("job_analysis_result", {{"id", 12}}), "analysis.none", "HTTP 404: job 12 has no analysis-result");
  expect_error(call("render_job_one", {{"id", 77}}), "job.not-found", "HTTP 404: render job not found");

  // Ids outside 1 to 10^18 - 1 are refused before anything is sent; 10^18 - 1 itself is asked for.
  for (const json& id : {json(0), json(-1), json(1'000'000'000'000'000'000), json(9223372036854775807)}) {
    expect_error(call("job_board", {{"id", id}}), "job.not-found", "job id " + id.dump());
  }
  EXPECT_EQ(farm_.calls("GET", "/render/0/board"), 0);
  expect_error(call("job_board", {{"id", 999'999'999'999'999'999}}), "job.not-found");
  // The service's refusal and the local one share the code job.not-found, so the request count is
  // what proves that this id was really sent.
  EXPECT_EQ(farm_.calls("GET", "/render/999999999999999999/board"), 1);
  EXPECT_EQ(call("job_board", {{"id", "12"}}).status, 400) << "a text id is the dispatcher's refusal";

  // The envelope and the service's refusals.
  farm_.fail("GET", "/render/12/board", 200, 1, json{{"body", {{"data", nullptr}}}});
  expect_error(call("job_board", {{"id", 12}}), "api.bad-response", "HTTP 200: /render/12/board answered without a data envelope");
  // A null data member under another 2xx status is refused naming that status, views and board actions alike.
  struct NullCase {
    const char* method;
    const char* path;
    const char* command;
    json args;
    int status;
  };
  const NullCase null_cases[] = {
      {"GET", "/render/12/qc-report", "job_qc_report", {{"id", 12}}, 201},
      {"GET", "/render/12/analysis-result", "job_analysis_result", {{"id", 12}}, 203},
      {"GET", "/chat/dialogues", "chat_dialogues", json::object(), 202},
      {"POST", "/render/12/board/flag", "job_board_flag", {{"id", 12}, {"body", {{"ref", "r"}, {"kind", "k"}}}}, 201},
      {"POST", "/render/12/board/say", "job_board_say", {{"id", 12}, {"body", {{"text", "hi"}}}}, 202},
  };
  // Each fault serves one request, which the call right after it uses up; the expected message is
  // built from the same status and path.
  for (const auto& c : null_cases) {
    farm_.fail(c.method, c.path, c.status, 1, json{{"body", {{"data", nullptr}}}});
    expect_error(call(c.command, c.args), "api.bad-response",
                 fmt::format("HTTP {}: {} answered without a data envelope", c.status, c.path));
  }
  farm_.fail("GET", "/render/12/board", 200, 1, json{{"raw", "<html/>"}});
  expect_error(call("job_board", {{"id", 12}}), "api.bad-response", "HTTP 200: /render/12/board answered without a data envelope");
  // Only null counts as a missing envelope: a data member of 0 is a valid answer and is passed on
  // as it is.
  farm_.fail("GET", "/render/12/board", 200, 1, json{{"body", {{"data", 0}}}});
  EXPECT_EQ(call("job_board", {{"id", 12}}).value, 0);
  // The wait from a 429 reaches the page as retryAfterSecs beside the code.
  farm_.fail("GET", "/render/12/analysis-result", 429, 1, json{{"retry_after", 12}});
  auto throttled = call("job_analysis_result", {{"id", 12}});
  expect_error(throttled, "auth.throttled");
  EXPECT_EQ(throttled.value.value("retryAfterSecs", 0), 12);
  // The code is compared whole: with .v2 at its end this 404 keeps the service's code instead of
  // turning into analysis.none.
  farm_.fail("GET", "/render/12/analysis-result", 404, 1,
             json{{"body", {{"message", "x"}, {"error_code", "common.requested-resource-not-found.v2"}}}});
  expect_error(call("job_analysis_result", {{"id", 12}}), "common.requested-resource-not-found.v2");

  // The assistant's dialogues: the query carries only what was given, state first.
  EXPECT_EQ(call("chat_dialogues").value, (json{{"dialogues", json::array({{{"id", "d1"}}})}, {"query", ""}}));
  // Empty text and page 0 count as given, so both are sent.
  EXPECT_EQ(call("chat_dialogues", {{"state", ""}, {"page", 0}}).value.at("query"), "state=&page=0");
  // A null state counts as not given and leaves no state= in the query.
  EXPECT_EQ(call("chat_dialogues", {{"state", nullptr}, {"page", 3}}).value.at("query"), "page=3");
  EXPECT_EQ(call("chat_dialogues", {{"page", -1}}).status, 400);
}

TEST_F(RenderCommandsShellTest, BoardActions) {
  // The board actions need a job the farm knows; here job 12 comes from the recent list.
  farm_.control("render-jobs", json{{"recent", json::array({{{"id", 12}}})}});
  auto flagged = call("job_board_flag", {{"id", 12}, {"body", {{"ref", "r1"}, {"kind", "spam"}}}});
  ASSERT_EQ(flagged.status, 200) << flagged.value.dump();
  // The item echoes the action's name and the members of the body, which shows that they arrived
  // unchanged.
  EXPECT_EQ(flagged.value.at("item"), (json{{"action", "flag"}, {"ref", "r1"}, {"kind", "spam"}}));
  EXPECT_EQ(call("job_board_say", {{"id", 12}, {"body", {{"text", ""}}}}).value.at("item"),
            (json{{"action", "say"}, {"text", ""}}));
  // The count covers all actions on this board so far: one flag and two says make 3, and the
  // answer below makes 4. Adding or moving a call above changes these numbers.
  EXPECT_EQ(call("job_board_say", {{"id", 12}, {"body", {{"chip_value", "yes"}}}}).value.at("count"), 3);
  EXPECT_EQ(call("job_board_answer", {{"id", 12}, {"body", {{"thread_id", "t"}, {"answer_key", "a"}}}}).value.at("count"), 4);

  // Bodies the readers refuse never reach the service, nor does a valid body for an impossible id.
  const std::pair<std::string, json> refused[] = {
      {"job_board_flag", {{"id", 12}, {"body", {{"ref", "r"}}}}},
      {"job_board_flag", {{"id", 12}, {"body", {{"ref", "r"}, {"kind", "k"}, {"extra", "x"}}}}},
      {"job_board_say", {{"id", 12}, {"body", {{"text", "t"}, {"chip_value", "c"}}}}},
      {"job_board_say", {{"id", 12}, {"body", json::object()}}},
      {"job_board_answer", {{"id", 12}, {"body", {{"thread_id", 5}, {"answer_key", "a"}}}}},
      {"job_board_flag", {{"id", 0}, {"body", {{"ref", "r"}}}}},
  };
  // The last entry has both a bad body and id 0. Its error must not be job.not-found, which shows
  // that the body is read before the id is checked.
  for (const auto& [name, args] : refused) {
    auto c = call(name, args);
    EXPECT_EQ(c.status, 400) << name << " " << args.dump();
    EXPECT_FALSE(c.value.is_object() && c.value.value("code", "") == "job.not-found") << "the reader refuses first";
  }
  // Text and chip_value exclude each other; giving both matches neither form of the body, and the
  // message says so.
  auto both = call("job_board_say", {{"id", 12}, {"body", {{"text", "t"}, {"chip_value", "c"}}}});
  EXPECT_NE(both.value.dump().find("data did not match any variant of untagged enum BoardSayReq"), std::string::npos)
      << both.value.dump();
  // With a valid body the same id 0 gets as far as the id check and is refused there.
  expect_error(call("job_board_flag", {{"id", 0}, {"body", {{"ref", "r"}, {"kind", "k"}}}}), "job.not-found", "job id 0");
  // These totals equal the accepted calls above, one flag, two says and one answer, so none of the
  // refused ones was sent.
  EXPECT_EQ(farm_.calls("POST", "/render/12/board/flag"), 1);
  EXPECT_EQ(farm_.calls("POST", "/render/12/board/say"), 2);
  EXPECT_EQ(farm_.calls("POST", "/render/12/board/answer"), 1);
}

TEST_F(RenderCommandsShellTest, LocalQueueOfTheSignedInAccount) {
  // Builds a queue row whose job id doubles as its idempotency key; the arguments are the fields
  // that decide whether and how a row is listed.
  auto row = [](std::string id, std::optional<std::int64_t> owner, std::string prefix, std::string state,
                std::optional<std::int64_t> backend, std::optional<std::string> last_error) {
    state::RenderQueueRow r;
    r.job_id = r.idempotency_key = std::move(id);
    r.dcc = "maya";
    r.space_prefix = std::move(prefix);
    r.payload_json = "{}";
    r.state = std::move(state);
    r.backend_job_id = backend;
    r.owner_user_id = owner;
    r.last_error = std::move(last_error);
    return r;
  };
  const std::string note(kWaitingNote);
  // Seen from account 42 with prefix users/42/: a repeats backend job 900 of the later g, b has
  // another owner despite the prefix, c has no owner but the right prefix, and d has neither. The
  // last_error of e is exactly the waiting note, while f adds text to it.
  const state::RenderQueueRow rows_in_order[] = {
      row("a-old-dup", 42, "users/42/", "submitted", 900, std::nullopt),
      row("b-theirs", 7, "users/42/", "pending", std::nullopt, std::nullopt),
      row("c-legacy", std::nullopt, "users/42/", "failed_permanent", std::nullopt, "HTTP 422: bad"),
      row("d-ownerless", std::nullopt, "", "pending", std::nullopt, std::nullopt),
      row("e-waiting", 42, "users/42/", "pending", std::nullopt, note),
      row("f-note-plus", 42, "users/42/", "pending", std::nullopt, note + " (again)"),
      row("g-new-dup", 42, "users/42/", "submitted", 900, std::nullopt),
  };
  // Rows go in one at a time in array order, because the listing is expected newest first.
  for (const auto& r : rows_in_order) ASSERT_TRUE(run(ctx_->render_jobs->enqueue(r)));

  auto listed = call("render_jobs");
  ASSERT_EQ(listed.status, 200) << listed.value.dump();
  std::vector<std::string> ids;
  for (const auto& v : listed.value) ids.push_back(v.at("job_id").get<std::string>());
  // Of the two rows for backend job 900 the newer one stays; b and d are left out as not belonging
  // to this account.
  EXPECT_EQ(ids, (std::vector<std::string>{"g-new-dup", "f-note-plus", "e-waiting", "c-legacy"}));
  // Comparing the whole object also shows that the owner, prefix, key and payload are not handed
  // to the page.
  EXPECT_EQ(listed.value[0], (json{{"job_id", "g-new-dup"}, {"dcc", "maya"}, {"state", "submitted"},
                                   {"backend_job_id", 900}, {"last_error", nullptr}}));
  EXPECT_EQ(listed.value[1].at("last_error"), note + " (again)");
  EXPECT_TRUE(listed.value[2].at("last_error").is_null()) << "the waiting note is no failure";

  // The legacy row belongs to the prefix only once a profile of this user was seen.
  ctx_->current_account->set(std::nullopt);
  // Rows g, f and e are still matched by owner id 42; only c, which depends on the prefix, drops
  // out.
  EXPECT_EQ(call("render_jobs").value.size(), 3u);
  // Without a session the command answers an empty list rather than an error.
  ASSERT_TRUE(run(ctx_->api.wipe_session()));
  EXPECT_EQ(call("render_jobs").value, json::array());
}

TEST_F(RenderCommandsShellTest, FarmJobListWithQcAndCredits) {
  // Job 12 is in both lists with different statuses, and job 5 only in the history, so three
  // entries must merge into two rows.
  farm_.control("render-jobs",
                json{{"history", json::array({{{"id", 5}}, {{"id", 12}, {"job_status", "old"}}})},
                     {"recent", json::array({{{"id", 12}, {"job_status", "new"}}})}});
  farm_.control("render/resources", json{{"jobs", {{"12", {{"qc-report", {{"score", 9}}}}}}}});
  // Indexes the rows by job_id, so the checks do not depend on their order.
  auto by_id = [](const json& list) {
    std::map<std::int64_t, json> out;
    for (const auto& j : list) out[j.at("job_id").get<std::int64_t>()] = j;
    return out;
  };

  auto meta = by_id(call("render_job_meta").value);
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta[12].at("job_status"), "new") << "the recent list wins";
  EXPECT_EQ(meta[12].at("qc"), (json{{"score", 9}}));
  // Job 5 has no report, so the qc member is absent rather than null.
  EXPECT_FALSE(meta[5].contains("qc"));

  // Only canonical member names count; a null report is a report.
  farm_.fail("GET", "/render/qc-reports", 200, 1,
             json{{"body", {{"data", {{"012", 1}, {"+12", 2}, {"-0", 3}, {"12", 4}, {"5", nullptr}}}}}});
  // Of the four names that could be taken for a number near 12 or 0, just "12" matches job 12, so
  // its report is 4 and not 1 or 2.
  meta = by_id(call("render_job_meta").value);
  EXPECT_EQ(meta[12].at("qc"), 4);
  EXPECT_TRUE(meta[5].contains("qc") && meta[5].at("qc").is_null());

  // A QC service slower than its limit: the list comes without QC.
  farm_.control("delay", json{{"method", "GET"}, {"path", "/api/v2/render/qc-reports"}, {"seconds", 3}, {"count", 1}});
  meta = by_id(call("render_job_meta").value);
  // Both rows must still be there: a late QC answer costs the reports, not the list.
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_FALSE(meta[12].contains("qc"));

  // Both lists failing: no rows and no QC request.
  const int qc_calls = farm_.calls("GET", "/render/qc-reports");
  // One failure for each list is enough, as the next call asks for both.
  farm_.fail("GET", "/render/history", 503, 1);
  farm_.fail("GET", "/render/recent", 503, 1);
  EXPECT_EQ(call("render_job_meta").value, json::array());
  // Earlier calls have already raised this count, so it is compared with the value saved before
  // the failures.
  EXPECT_EQ(farm_.calls("GET", "/render/qc-reports"), qc_calls);

  // Credits.
  EXPECT_EQ(call("credits_check").value, 250.5);
  // The credits member is also read from the top level, without a data envelope.
  farm_.fail("GET", "/user/credits", 200, 1, json{{"body", {{"credits", 3}}}});
  EXPECT_EQ(call("credits_check").value, 3.0);
  // Credits given as text are not converted: "7" reads as 0.0, and the call still succeeds.
  farm_.fail("GET", "/user/credits", 200, 1, json{{"body", {{"data", {{"credits", "7"}}}}}});
  EXPECT_EQ(call("credits_check").value, 0.0);
  // A body that is not JSON is an error, unlike the wrong member type above.
  farm_.fail("GET", "/user/credits", 200, 1, json{{"raw", "<html/>"}});
  auto broken = call("credits_check");
  expect_error(broken, "internal");
  EXPECT_TRUE(broken.value.value("message", "").starts_with("credits: non-JSON response")) << broken.value.dump();
  // Once the session is wiped the two commands differ: credits are refused with auth.no-token,
  // while the job list comes back empty.
  ASSERT_TRUE(run(ctx_->api.wipe_session()));
  expect_error(call("credits_check"), "auth.no-token");
  EXPECT_EQ(call("render_job_meta").value, json::array());
}

}  // namespace
}  // namespace vlx::render::test
