// The job-board bodies and calls and the paged render lists, the calls against the service double.
#include "api/render_calls.hpp"

#include <gtest/gtest.h>

#include "auth/token_store.hpp"
#include "fakefarm.hpp"
#include "runtime.hpp"

namespace vlx::api {
namespace {

using nlohmann::json;
using testing::FakeFarm;

// `T` cannot be deduced from the text, so each call names the body type it wants; a refusal comes
// back as the result's error text.
template <typename T>
ReadResult<T> read_body(std::string_view text) {
  return decode_document<T>(text);
}

// Accepted bodies are read and written back, and must come out with just the members they came
// with. BoardSayReq has two shapes, and a body must fit exactly one: with both members, or with
// neither, it matches no variant.
TEST(BoardBodies, ReadStrictly) {
  EXPECT_EQ(board_body(read_body<BoardFlagReq>(R"({"ref":"r1","kind":"spam"})").value()),
            (json{{"ref", "r1"}, {"kind", "spam"}}));
  EXPECT_EQ(board_body(read_body<BoardSayReq>(R"({"chip_value":"yes"})").value()), (json{{"chip_value", "yes"}}));
  EXPECT_EQ(board_body(read_body<BoardSayReq>(R"({"text":"hello"})").value()), (json{{"text", "hello"}}));
  EXPECT_EQ(board_body(read_body<BoardAnswerReq>(R"({"answer_key":"a","thread_id":"t"})").value()),
            (json{{"thread_id", "t"}, {"answer_key", "a"}}));

  // Mapping each success to 0 gives results of different body types one common type for the table,
  // while the error text passes through unchanged.
  const std::pair<ReadResult<int>, std::string> refusals[] = {
      {read_body<BoardFlagReq>(R"({"ref":"r","kind":"k","extra":1})").map([](auto&&) { return 0; }),
       "unknown field `extra`, expected `ref` or `kind`"},
      {read_body<BoardFlagReq>(R"({"ref":"r"})").map([](auto&&) { return 0; }), "missing field `kind`"},
      {read_body<BoardFlagReq>(R"({"ref":"r","kind":"k","kind":"j"})").map([](auto&&) { return 0; }),
       "duplicate field `kind`"},
      {read_body<BoardSayReq>(R"({"chip_value":"c","text":"t"})").map([](auto&&) { return 0; }),
       "data did not match any variant of untagged enum BoardSayReq"},
      {read_body<BoardSayReq>(R"({})").map([](auto&&) { return 0; }),
       "data did not match any variant of untagged enum BoardSayReq"},
      {read_body<BoardAnswerReq>(R"({"thread_id":"t","answer_key":5})").map([](auto&&) { return 0; }),
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [result, message] : refusals) {
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error(), message);
  }
}

// A member of the wrong form becomes null and the row survives; only a bad id or a value that is
// no object loses the row. `tasks_total` takes 12.0 as 12 but not 12.5, -1 or 4294967296, one past
// the largest unsigned 32-bit number. Blank text counts as null, while other text keeps its outer
// spaces.
TEST(RenderMetaRows, ReadTheServicesLooseRows) {
  struct Case {
    json row;
    std::string member;
    json expected;
  };
  // For `cost`, an actual value of 0 counts as unset and 12.5 is used, but 3 wins over 12.5; text
  // is not accepted there. `credits_used` is a sum that does read text: 10 plus " 2.5 " gives
  // 12.5. One unreadable part makes the sum null instead of 4, and an explicit null in the row
  // stops the sum from being made.
  const Case cases[] = {
      {{{"id", 1}, {"actual_render_credits", 0}, {"render_credits_v2", 12.5}}, "cost", 12.5},
      {{{"id", 1}, {"actual_render_credits", 3}, {"render_credits_v2", 12.5}}, "cost", 3},
      {{{"id", 1}, {"render_credits_v2", "12.5"}}, "cost", nullptr},
      {{{"id", 1}, {"render_credits_v2", 10}, {"before_restart_credits_v2", " 2.5 "}}, "credits_used", 12.5},
      {{{"id", 1}, {"before_restart_credits_v2", 4}}, "credits_used", 4},
      {{{"id", 1}, {"render_credits_v2", "abc"}, {"before_restart_credits_v2", 4}}, "credits_used", nullptr},
      {{{"id", 1}, {"credits_used", nullptr}, {"render_credits_v2", 10}}, "credits_used", nullptr},
      {{{"id", 1}, {"tasks_total", 12.0}}, "tasks_total", 12},
      {{{"id", 1}, {"tasks_total", 12.5}}, "tasks_total", nullptr},
      {{{"id", 1}, {"tasks_total", -1}}, "tasks_total", nullptr},
      {{{"id", 1}, {"tasks_total", 4294967296}}, "tasks_total", nullptr},
      {{{"id", 1}, {"FrameRangeStart", 1}}, "start_frame", nullptr},
      {{{"id", 1}, {"FrameRangeStart", "1"}}, "start_frame", "1"},
      {{{"id", 1}, {"render_progress", "inf"}}, "render_progress", nullptr},
      {{{"id", 1}, {"camera_v2", "  "}}, "camera_v2", nullptr},
      {{{"id", 1}, {"camera_v2", {{"name", "cam"}}}}, "camera_v2", {{"name", "cam"}}},
      {{{"id", 1}, {"scene_source", " upload "}}, "scene_source", " upload "},
      {{{"id", 1}, {"scene_source", " "}}, "scene_source", nullptr},
  };
  for (const auto& c : cases) {
    auto row = parse_render_meta_row(c.row);
    ASSERT_TRUE(row) << c.row.dump();
    // Indexing this temporary object yields null for an absent member too, so a null expectation
    // does not tell "written as null" from "left out".
    EXPECT_EQ(json(render_meta_row_json(*row))[c.member], c.expected) << c.row.dump();
  }
  // The large id is 2^63, one past the largest signed 64-bit number; the last value is no object
  // at all.
  for (const json& bad : {json{{"id", 1.5}}, json{{"id", "1"}}, json{{"id", 9223372036854775808ull}}, json(1)}) {
    EXPECT_FALSE(parse_render_meta_row(bad)) << bad.dump();
  }
}

// `client_` is declared last and so destroyed first, while the token store and the runtime whose
// blocking pool it was given still exist. It is optional because it can only be built in `SetUp`,
// once the shared HTTP client is known to be there.
class RenderCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto http = build_shared_http_client();
    ASSERT_TRUE(http);
    client_.emplace(farm_.api_base(), *http, store_, runtime_.blocking_pool());
    // Signs in straight at the double and installs the token pair, so the tests start with a
    // session and do not depend on the client's own sign-in.
    auto [access, refresh] = farm_.sign_in();
    client_->install_session(access, refresh);
  }
  template <typename T>
  T run(Task<T> task) {
    return block_on(runtime_.executor(), std::move(task));
  }

  FakeFarm farm_;
  Runtime runtime_{2, 2};
  std::shared_ptr<auth::MemoryTokenStore> store_ = std::make_shared<auth::MemoryTokenStore>();
  std::optional<ApiClient> client_;
};

TEST_F(RenderCallsTest, PagesAndBoard) {
  // The middle row has the id 1.5, which the row reader refuses. The list drops that row and keeps
  // its neighbours: three rows in, two out.
  json history = json::array({{{"id", 5}, {"scene_name", "a.ma"}}, {{"id", 1.5}}, {{"id", 6}, {"job_status", "done"}}});
  farm_.control("render-jobs", json{{"history", history}, {"recent", json::array({{{"id", 9}}})}});
  auto rows = run(fetch_render_job_pages(*client_, 1, false));
  ASSERT_TRUE(rows) << rows.error().chain();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->at(0).job_id, 5);
  EXPECT_EQ(rows->at(0).scene_name, "a.ma");
  EXPECT_EQ(rows->at(1).job_status, "done");
  // The last argument selects the recent list, whose single row tells it apart from the two of the
  // history.
  auto recent = run(fetch_render_job_pages(*client_, 1, true));
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->size(), 1u);

  // No paginate member is an empty page; a page that is no JSON is an error.
  farm_.fail("GET", "/render/history", 200, 1, json{{"body", {{"data", json::object()}}}});
  EXPECT_TRUE(run(fetch_render_job_pages(*client_, 2, false)).value().empty());
  // The status is 502 as well, yet the error speaks of the body that could not be parsed.
  farm_.fail("GET", "/render/history", 502, 1, json{{"raw", "<html/>"}});
  auto broken = run(fetch_render_job_pages(*client_, 2, false));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().error().what(), "render metadata: non-JSON");

  // The service takes only the exact bodies; each answer is its "data".
  auto flagged = run(board_flag(*client_, 5, BoardFlagReq{"r1", "spam"}));
  ASSERT_TRUE(flagged) << flagged.error().debug();
  EXPECT_EQ((*flagged)["item"], (json{{"action", "flag"}, {"ref", "r1"}, {"kind", "spam"}}));
  ASSERT_TRUE(run(board_say(*client_, 5, BoardSayReq(BoardSayText{"hi"}))));
  auto answered = run(board_answer(*client_, 5, BoardAnswerReq{"t1", "yes"}));
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["count"], 3);

  // Here 404 is a job id, not a status; the code comes from the double's answer for a job it does
  // not have.
  auto missing = run(board_flag(*client_, 404, BoardFlagReq{"r", "k"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "job.not-found");
  // Id 0 gives the same code without asking the service, as the zero call count below shows.
  auto zero = run(board_flag(*client_, 0, BoardFlagReq{"r", "k"}));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), CmdError("job.not-found", "job id 0"));
  EXPECT_EQ(farm_.calls("POST", "/render/0/board/flag"), 0);
}

}  // namespace
}  // namespace vlx::api
