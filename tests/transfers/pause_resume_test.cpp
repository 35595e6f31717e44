// Pausing a running transfer by engine id or by history row id, and the ids of folder and output downloads.
#include "transfers/pause_resume.hpp"

#include <gtest/gtest.h>

#include "history_fixture.hpp"

namespace vlx::transfers::test {
namespace {

using transport::EngineKind;

// Drives set_transfer_paused end to end and then, on their own, the owner lookup, the gate and the
// download ids. A pause reaches a run when the id leads to a registered handle of the same kind
// whose owner matches the session; the command then sets the gate behind that handle and posts the
// change to the recorder. The tests therefore register a handle and an owner first, and need a
// recorded row only to pause by row id.
class PauseResumeTest : public HistoryFixture {
 protected:
  void SetUp() override {
    sign_in_as("42");
    settle();
  }
  CmdResult<void> pause(std::string id, EngineKind kind, bool paused = true) {
    return run(set_transfer_paused(*ctx_, std::move(id), kind, paused));
  }
};

TEST_F(PauseResumeTest, EngineIdOrOpenRowIdReachTheOwnersRunningEngine) {
  auto handle = ctx_->pauses->handle(EngineKind::Upload, "job-1");
  // Must match the name sign_in_as gives the session, "sub:42", or the command finds no run for
  // this account.
  ctx_->engine_owners->insert("job-1", "sub:42");
  auto tap = TransferTap::make(ctx_->recorder, begin_of(TransferKind::upload, "job-1"), std::string("42"));
  tap->sync(100, 1);
  expect_applied(1);
  const auto row_id = run(ctx_->recorder.store()->list("42", {}, std::nullopt, std::nullopt, 1)).value()[0].id;

  ASSERT_TRUE(pause("job-1", EngineKind::Upload));
  EXPECT_TRUE(handle.gate()->is_paused());
  // The command itself posts the change to the recorder, so the message is counted here and not by
  // post().
  expect_applied(1);
  EXPECT_TRUE(row(row_id)->paused);

  ASSERT_TRUE(pause(std::to_string(row_id), EngineKind::Upload, false));
  EXPECT_FALSE(handle.gate()->is_paused());
  expect_applied(1);
  EXPECT_FALSE(row(row_id)->paused);

  struct Case {
    std::string id;
    EngineKind kind;
    std::string message;
  };
  // A right id under the wrong kind, ids that are no number, and twenty nines, which exceed a
  // 64-bit integer, all end in the same unknown-id error with the id as it was typed.
  const std::vector<Case> refused = {
      {"job-1", EngineKind::Download, "no running Download transfer with id job-1"},
      {std::to_string(row_id), EngineKind::Download, "no running Download transfer with id " + std::to_string(row_id)},
      {"", EngineKind::Upload, "no running Upload transfer with id "},
      {"-", EngineKind::Upload, "no running Upload transfer with id -"},
      {"99999999999999999999", EngineKind::Upload, "no running Upload transfer with id 99999999999999999999"},
      {"job-404", EngineKind::Upload, "no running Upload transfer with id job-404"},
  };
  for (const auto& c : refused) {
    auto result = pause(c.id, c.kind);
    ASSERT_FALSE(result) << c.id;
    EXPECT_EQ(result.error(), CmdError::make("transfers.unknown-id", c.message));
  }

  // Another account signed in: neither the engine id nor the row id reaches the run.
  sign_in_as("7");
  settle();
  EXPECT_FALSE(pause("job-1", EngineKind::Upload));
  EXPECT_FALSE(pause(std::to_string(row_id), EngineKind::Upload));
  EXPECT_FALSE(handle.gate()->is_paused());
}

TEST_F(PauseResumeTest, FinishedRowOrEndedEngineIsUnknown) {
  std::int64_t row_id = 0;
  {
    auto handle = ctx_->pauses->handle(EngineKind::Upload, "job-2");
    auto tap = TransferTap::make(ctx_->recorder, begin_of(TransferKind::upload, "job-2"), std::string("42"));
    tap->sync(1, 1);
    expect_applied(1);
    row_id = run(ctx_->recorder.store()->list("42", {}, std::nullopt, std::nullopt, 1)).value()[0].id;
  }
  EXPECT_FALSE(ctx_->pauses->contains("job-2", EngineKind::Upload)) << "the entry goes with its last handle";
  EXPECT_FALSE(pause(std::to_string(row_id), EngineKind::Upload));

  // With the history off the gate still flips.
  ASSERT_TRUE(run(ctx_->settings->set_bool(std::string(state::setting_key::ui_v2_last), false)));
  // No tap and no row exist for job-3: with a handle and an owner the engine id is enough to
  // pause.
  auto handle = ctx_->pauses->handle(EngineKind::Download, "job-3");
  auto second = ctx_->pauses->handle(EngineKind::Download, "job-3");
  EXPECT_EQ(handle.gate(), second.gate());
  ctx_->engine_owners->insert("job-3", "sub:42");
  EXPECT_TRUE(pause("job-3", EngineKind::Download));
  EXPECT_TRUE(second.gate()->is_paused());
}

// An id that starts with "resume:" takes the owner stored under "resume:all"; plain "resume" has
// an entry of its own, and the match is case-sensitive.
TEST(EngineOwners, ResumeRunsBelongToTheWholeResume) {
  EngineOwners owners;
  owners.insert("resume:all", "sub:1");
  owners.insert("resume", "sub:2");
  EXPECT_EQ(owners.get("resume:users/1/proj/"), "sub:1");
  EXPECT_EQ(owners.get("resume"), "sub:2");
  EXPECT_EQ(owners.get("Resume:x"), std::nullopt);
}

TEST(PauseGate, SetAnswersThePreviousValueAndAlwaysCountsAChange) {
  auto gate = transport::PauseGate::make();
  EXPECT_FALSE(gate->set(true));
  EXPECT_TRUE(gate->set(true));
  // The second set(true) changes no state but still raises the version from 1 to 2: it counts
  // calls, not flips.
  EXPECT_EQ(gate->version(), 2u);
  EXPECT_TRUE(gate->is_paused());
}

TEST(FolderTransferId, IsTheFnv1aOfPrefixZeroAndDestination) {
  // FNV-1a 64 of the empty input is the offset basis; of a lone zero byte, one round.
  EXPECT_EQ(folder_transfer_id("", ""), "fold-af63bd4c8601b7df");
  const auto id = folder_transfer_id("users/42/shots/", "/home/artist/out");
  EXPECT_EQ(id.size(), 21u);
  EXPECT_EQ(id, folder_transfer_id("users/42/shots/", "/home/artist/out"));
  // Both pairs join to the same text, users/42/shots//home/artist/out; only the zero byte between
  // prefix and destination keeps their ids apart.
  EXPECT_NE(id, folder_transfer_id("users/42/shots", "//home/artist/out"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
}

TEST(CheckFolderTransferId, AcceptsOnlyTheIdOfThisDownload) {
  const std::string prefix = "users/42/shots/";
  const std::string dest = "/home/artist/out";
  EXPECT_TRUE(check_folder_transfer_id(FolderTransferId{folder_transfer_id(prefix, dest)}, TransferKind::folder,
                                       std::nullopt, prefix, dest));
  // The destination is hashed as text, so a trailing slash already names another download.
  EXPECT_FALSE(check_folder_transfer_id(FolderTransferId{folder_transfer_id(prefix, dest)}, TransferKind::folder,
                                        std::nullopt, prefix, dest + "/"));
  struct Case {
    const char* prefix;
    TransferKind kind;
    std::optional<std::int64_t> job;
    bool accepted;
  };
  // An output id passes when the kind is output, the job is 77 too and the folder below the output
  // directory starts with 77. A doubled slash is tolerated; shot_77, another letter case or a
  // missing folder is refused.
  const std::vector<Case> cases = {
      {"users/42/VelmoraOutput/77_shot/", TransferKind::output, 77, true},
      {"users/42/VelmoraOutput//77/", TransferKind::output, 77, true},
      {"users/42/VelmoraOutput/shot_77/", TransferKind::output, 77, false},
      {"users/42/VelmoraOutput/77_shot/", TransferKind::output, 78, false},
      {"users/42/VelmoraOutput/77_shot/", TransferKind::folder, 77, false},
      {"users/42/VelmoraOutput/77_shot/", TransferKind::output, std::nullopt, false},
      {"users/42/velmoraoutput/77/", TransferKind::output, 77, false},
      {"users/42/VelmoraOutput/", TransferKind::output, 77, false},
  };
  for (const auto& c : cases) {
    auto result = check_folder_transfer_id(OutputTransferId{77}, c.kind, c.job, c.prefix, "/d");
    EXPECT_EQ(result.has_value(), c.accepted) << c.prefix;
    if (!result) {
      EXPECT_EQ(result.error(),
                CmdError::make("downloads.invalid-transfer-id", "the transfer id does not name this download"));
    }
  }
}

}  // namespace
}  // namespace vlx::transfers::test
