// The Transfers screen's commands through the dispatcher, over rows the runs wrote and rows arranged in the file.
#include "transfers/history_commands.hpp"

#include <gtest/gtest.h>

#include "history_fixture.hpp"
#include "state/clock.hpp"

namespace vlx::transfers::test {
namespace {

using nlohmann::json;

// Signs account 42 in before each test. Rows come from two sources: arrange() writes finished ones
// straight into the database file, while a TransferTap sends a run through the recorder, as live
// transfers do.
class HistoryCommandsTest : public HistoryFixture {
 protected:
  // The commands answer for the signed-in account, so the sign-in has to be settled before a test
  // invokes one.
  void SetUp() override {
    sign_in_as("42");
    settle();
  }
  // A finished row arranged in the file; answers its id.
  std::int64_t arrange(std::string_view kind, std::optional<std::string> entries, std::string owner = "42",
                       std::int64_t updated_at = 1000) {
    // A connection of its own bypasses the recorder, so a test can store entries the recorder had
    // no part in, malformed JSON included.
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    SQLite::Statement st(db,
                         "INSERT INTO transfers (kind, engine_id, state, started_at, updated_at, finished_at, "
                         "owner_id, entries_json) VALUES (?, 'e', 'complete', 1, ?, ?, ?, ?)");
    st.bind(1, std::string(kind));
    st.bind(2, updated_at);
    // The finish time equals the update time, while started_at stays 1. The default of 1000 is far
    // in the past, so a test that also starts a run should pass a recent time or the insert's
    // prune may drop the row.
    st.bind(3, updated_at);
    st.bind(4, owner);
    if (entries) {
      st.bind(5, *entries);
    } else {
      // Binding without a value stores SQL NULL, which transfer_keys treats differently from text
      // it cannot read.
      st.bind(5);
    }
    st.exec();
    // SQLite keeps the last rowid per connection, so writes made through the recorder cannot
    // change this answer.
    return db.getLastInsertRowid();
  }
  // Keeps the order of the answer, so comparing the ids checks the sorting as well as the
  // selection.
  static std::vector<std::int64_t> ids_of(const json& rows) {
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.at("id").get<std::int64_t>());
    return ids;
  }
  void sign_out() {
    ctx_->recorder.set_signed_in_owner(std::nullopt, false);
    // The recorder is called directly here, so the count of posted messages is raised by hand
    // before settling.
    ++posted_;
    settle();
  }
};

TEST_F(HistoryCommandsTest, ListMergesLiveProgressAndFilters) {
  // Recent enough to survive the prune that the run's insert does.
  const auto now = static_cast<std::int64_t>(state::now_unix_secs());
  // The ages of 300 and 200 seconds fix the order of the two rows and leave room for the `since`
  // bound of 250 seconds to fall between them.
  const auto old_upload = arrange("upload", std::nullopt, "42", now - 300);
  const auto old_folder = arrange("folder", std::nullopt, "42", now - 200);
  arrange("upload", std::nullopt, "7", now - 100);  // another account's
  {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO transfers (kind, state, started_at) VALUES ('upload', 'running', " + std::to_string(now) +
            ")");  // nobody's
  }
  auto running = TransferTap::make(ctx_->recorder, begin_of(TransferKind::upload, "job-9"), std::string("42"));
  running->sync(1000, 4);
  transport::ProgressEvent progress;
  progress.bytes_completed = 250;
  progress.total_bytes = 1000;
  progress.files_completed = 1;
  progress.total_files = 4;
  progress.bytes_per_sec = 125.5;
  progress.current_file = "shot/a.exr";
  running->apply_progress(progress);
  expect_applied(2);

  auto all = invoke("transfers_list");
  ASSERT_TRUE(all.ok) << all.value;
  // The file holds five rows by now: two finished ones of account 42, one of account 7, one
  // without an owner and the running job. Only the three of account 42 may be listed, newest
  // first.
  ASSERT_EQ(all.value.size(), 3u);
  const auto& live = all.value[0];
  EXPECT_EQ(live.at("engineId"), "job-9");
  EXPECT_EQ(live.at("bytesDone"), 250);
  EXPECT_EQ(live.at("filesDone"), 1);
  EXPECT_EQ(live.at("live").at("bytesPerSec"), 125.5);
  EXPECT_EQ(live.at("live").at("currentFile"), "shot/a.exr");
  EXPECT_GT(live.at("live").at("lastProgressAt").get<std::int64_t>(), 0);
  EXPECT_EQ(ids_of(all.value)[1], old_folder);
  EXPECT_EQ(ids_of(all.value)[2], old_upload);
  // A finished row keeps the `live` key with a null value, so readers can rely on the key being
  // present.
  EXPECT_TRUE(all.value[1].at("live").is_null());
  const std::vector<std::string> members = {
      "id",        "kind",   "engineId",  "backendJobId", "label",     "prefix",    "dest",
      "bytesTotal", "bytesDone", "filesTotal", "filesDone", "filesFailed", "state", "paused",
      "reasonCode", "startedAt", "updatedAt", "finishedAt", "live",     "target",   "guideSeen"};
  // The size check together with the lookups below pins the exact set of keys: an added member
  // fails the first, a renamed one the second.
  EXPECT_EQ(all.value[1].size(), members.size());
  for (const auto& m : members) EXPECT_TRUE(all.value[1].contains(m)) << m;

  struct Case {
    const char* filter;
    std::vector<std::int64_t> ids;  // empty with ok: no rows
  };
  const auto live_id = ids_of(all.value)[0];
  // Active false drops the running job, and the bound of now - 250 keeps the folder row at now -
  // 200 but not the upload at now - 300. Arranged rows started at 1, so the bound cannot be on the
  // start time. The string must outlive `cases`, which stores only its pointer.
  const std::string since = R"({"filter":{"active":false,"since":)" + std::to_string(now - 250) + "}}";
  // A null filter and an empty `kinds` list both mean no restriction, whereas a limit of 0 really
  // means no rows. Unknown filter members are ignored.
  const std::vector<Case> cases = {
      {R"({"filter":null})", {live_id, old_folder, old_upload}},
      {R"({"filter":{"kinds":[]}})", {live_id, old_folder, old_upload}},
      {R"({"filter":{"kinds":["upload"]}})", {live_id, old_upload}},
      {R"({"filter":{"active":true}})", {live_id}},
      {since.c_str(), {old_folder}},
      {R"({"filter":{"limit":0}})", {}},
      {R"({"filter":{"limit":2,"unknown":1}})", {live_id, old_folder}},
      {R"({"filter":{"limit":500}})", {live_id, old_folder, old_upload}},
  };
  for (const auto& c : cases) {
    auto answer = invoke("transfers_list", c.filter);
    ASSERT_TRUE(answer.ok) << c.filter << " " << answer.value;
    EXPECT_EQ(ids_of(answer.value), c.ids) << c.filter;
  }

  // One unknown kind refuses the whole request even beside a valid one, and the match is
  // case-sensitive.
  auto bad_kind = invoke("transfers_list", R"({"filter":{"kinds":["upload","Upload"]}})");
  EXPECT_FALSE(bad_kind.ok);
  EXPECT_EQ(bad_kind.value, (json{{"code", "transfers.invalid-kind"}, {"message", "unknown transfer kind \"Upload\""}}));
  EXPECT_FALSE(invoke("transfers_list", R"({"filter":{"limit":-1}})").ok);
  EXPECT_FALSE(invoke("transfers_list", R"({"filter":{"active":"yes"}})").ok);

  sign_out();
  EXPECT_EQ(invoke("transfers_list").value, json::array());
  // The filter is still checked when signed out: a bad kind is an error, not an empty list.
  EXPECT_EQ(invoke("transfers_list", R"({"filter":{"kinds":["nope"]}})").value.at("code"), "transfers.invalid-kind");
}

TEST_F(HistoryCommandsTest, KeysAndOmittedKeysOfARow) {
  struct KeysCase {
    const char* kind;
    std::optional<std::string> entries;
    json answer;  // an answer, or the rejection's message
    bool ok;
  };
  // A folder or output row without a `keys` member stands for the whole transfer, but an empty
  // list is refused instead of being read that way. An output row may not carry keys at all, while
  // a folder row with the same entries may. The message puts "a" before the kind whatever its
  // first letter.
  const std::vector<KeysCase> cases = {
      {"keys", R"({"keys":["users/42/a","users/42/b"]})", json{{"kind", "keys"}, {"keys", {"users/42/a", "users/42/b"}}}, true},
      {"folder", R"({"keys":["users/42/a"]})", json{{"kind", "keys"}, {"keys", {"users/42/a"}}}, true},
      {"folder", std::nullopt, json{{"kind", "whole"}}, true},
      {"output", R"({"other":1})", json{{"kind", "whole"}}, true},
      {"folder", R"({"keys":[]})", "a folder row whose asked keys cannot be read", false},
      {"output", R"({"keys":["users/42/a"]})", "a output row whose asked keys cannot be read", false},
      {"keys", R"({"keys":[1]})", "a keys row whose asked keys cannot be read", false},
      {"keys", "not json", "a keys row whose asked keys cannot be read", false},
      {"upload", std::nullopt, "a upload row whose asked keys cannot be read", false},
  };
  for (const auto& c : cases) {
    const auto id = arrange(c.kind, c.entries);
    auto answer = invoke("transfer_keys", R"({"id":)" + std::to_string(id) + "}");
    SCOPED_TRACE(std::string(c.kind) + " " + c.entries.value_or("NULL"));
    EXPECT_EQ(answer.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(answer.value, c.answer);
    } else {
      EXPECT_EQ(answer.value, (json{{"code", "transfers.keys-unavailable"}, {"message", c.answer}}));
    }
  }
  // This row's keys are readable, so its owner is the only reason for the refusal.
  const auto others = arrange("keys", R"({"keys":["a"]})", "7");
  EXPECT_EQ(invoke("transfer_keys", R"({"id":)" + std::to_string(others) + "}").value.at("message"),
            "no such transfer of this account");

  // The second entry has no reason and is listed with null, although read_omitted_entry refuses
  // that same shape.
  const auto upload = arrange("upload", R"({"omitted":[{"key":"users/42/x","reason":"too big"},{"key":"users/42/y"}]})");
  const auto broken = arrange("upload", "{");
  const auto twice = arrange("upload", R"({"omitted":[],"omitted":[]})");
  EXPECT_EQ(invoke("transfer_omitted", R"({"id":)" + std::to_string(upload) + "}").value,
            json::parse(R"([{"key":"users/42/x","reason":"too big"},{"key":"users/42/y","reason":null}])"));
  // Unlike transfer_keys, this command answers an empty list, not an error, for unreadable
  // entries, an unknown id or a signed-out user.
  EXPECT_EQ(invoke("transfer_omitted", R"({"id":)" + std::to_string(broken) + "}").value, json::array());
  EXPECT_EQ(invoke("transfer_omitted", R"({"id":)" + std::to_string(twice) + "}").value, json::array());
  EXPECT_EQ(invoke("transfer_omitted", R"({"id":999})").value, json::array());

  sign_out();
  EXPECT_EQ(invoke("transfer_keys", R"({"id":1})").value.at("message"), "signed out");
  EXPECT_EQ(invoke("transfer_omitted", R"({"id":)" + std::to_string(upload) + "}").value, json::array());
}

TEST_F(HistoryCommandsTest, TargetIsNormalisedOrRefused) {
  struct Case {
    const char* target;
    std::optional<std::string> normalised;  // none: refused
  };
  // Outer spaces and slashes are trimmed, and nothing left is still a valid, empty target. Inside
  // the path, empty, "." and ".." segments and backslashes are refused, while inner spaces and
  // UTF-8 text pass unchanged.
  const std::vector<Case> cases = {
      {" /renders/shot1/ ", "renders/shot1"},
      {"", ""},
      {"  ", ""},
      {"///", ""},
      {"a//b", std::nullopt},
      {"a/../b", std::nullopt},
      {"./a", std::nullopt},
      {"a\\b", std::nullopt},
      {"\xc3\xa9t\xc3\xa9/take 2", "\xc3\xa9t\xc3\xa9/take 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_target(c.target), c.normalised) << c.target;
  // The limit is inclusive: 1024 bytes pass and 1025 do not.
  EXPECT_EQ(normalise_target(std::string(1024, 'a')), std::string(1024, 'a'));
  EXPECT_EQ(normalise_target(std::string(1025, 'a')), std::nullopt);
  // The explicit length keeps the NUL byte in the string; without it the text would end after "a"
  // and be accepted.
  EXPECT_EQ(normalise_target(std::string("a\0b", 3)), std::nullopt);

  auto tap = TransferTap::make(ctx_->recorder, begin_of(TransferKind::upload, "job-3"), std::string("42"));
  tap->sync(1, 1);
  expect_applied(1);
  EXPECT_EQ(invoke("transfer_set_target", R"({"engineId":"job-3","target":"/renders/shot1/"})").value, json(nullptr));
  auto refused = invoke("transfer_set_target", R"({"engineId":"job-3","target":"a/../b"})");
  EXPECT_EQ(refused.value, (json{{"code", "transfers.bad-target"}, {"message", "target: not a folder of the space"}}));
  // The target is set by engine id but the guide flag by row id, so the id has to be looked up in
  // the list first.
  const auto id = invoke("transfers_list").value[0].at("id").get<std::int64_t>();
  EXPECT_EQ(invoke("transfer_guide_seen", R"({"id":)" + std::to_string(id) + "}").value, json(nullptr));
  // Two changes count here, the accepted target and the guide flag; the refused target adds none.
  expect_applied(2);
  auto listed = invoke("transfers_list").value[0];
  // The stored form is the normalised one, and the refused "a/../b" has not replaced it.
  EXPECT_EQ(listed.at("target"), "renders/shot1");
  EXPECT_EQ(listed.at("guideSeen"), true);
}

// An entry is either an object, where extra members are ignored, or an array of key, reason and
// optional tier. The reason is required in both, and a null tier reads as none.
TEST(OmittedEntryReader, ReadsBothFormsStrictly) {
  EXPECT_EQ(read_omitted_entry(json::parse(R"({"key":"k","reason":"r","extra":1})")).value(),
            (OmittedEntry{"k", "r", std::nullopt}));
  EXPECT_EQ(read_omitted_entry(json::parse(R"({"key":"k","reason":"r","tier":"critical"})")).value(),
            (OmittedEntry{"k", "r", "critical"}));
  EXPECT_EQ(read_omitted_entry(json::parse(R"(["k","r"])")).value(), (OmittedEntry{"k", "r", std::nullopt}));
  EXPECT_EQ(read_omitted_entry(json::parse(R"(["k","r",null])")).value(), (OmittedEntry{"k", "r", std::nullopt}));
  EXPECT_EQ(read_omitted_entry(json::parse(R"({"key":"k"})")).error(), "missing field `reason`");
  EXPECT_FALSE(read_omitted_entry(json::parse(R"({"key":"k","reason":3})")));
  EXPECT_FALSE(read_omitted_entry(json::parse(R"(["k"])")));
  EXPECT_FALSE(read_omitted_entry(json::parse(R"("k")")));
}

}  // namespace
}  // namespace vlx::transfers::test
