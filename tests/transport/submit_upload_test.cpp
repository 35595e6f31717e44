// The upload step of a plug-in submission against the service double, and how a run's end becomes the
// submission's verdict.
#include <gtest/gtest.h>

#include "transport/submit_upload.hpp"
#include "upload_fixture.hpp"

namespace vlx::transport::test {
namespace {

using testing::FakeFarm;
using testing::ScratchDir;

// Each test starts with its own service double, scratch folder, rig and lease registry. Files
// written under the rig's folder go through upload_for_submit to the double, and the tests then
// read back the stored objects, the call counters, the final progress event and the lease holders.
class SubmitUploadTest : public ::testing::Test {
 protected:
  // Every call opens the same database file but makes a new pause gate and set of running keys;
  // leases_ is shared, so a test can count holders after the run. The progress callback captures
  // this, so the context must not outlive the fixture.
  SubmitUploadContext context() {
    auto store = rig_.run(state::ResumeStore::open(dir_.path() / "submit.sqlite3"));
    // ASSERT_* needs a void function, so a failed open throws and gtest reports that as the test's
    // failure.
    if (!store) throw std::runtime_error(store.error().chain());
    return SubmitUploadContext{"users/42", rig_.api(), rig_.budget(), PauseGate::make(), *store,
                               [this](ProgressEvent event) {
                                 // Unfinished events are dropped, so an empty last_ means no end
                                 // was reported.
                                 if (event.finished) last_ = event;
                               },
                               leases_, RunningUploadKeys::make()};
  }
  std::filesystem::path write(const std::string& name, std::uint64_t size, std::uint32_t seed) {
    const auto path = rig_.folder() / name;
    // The temporary stream closes at the end of this statement, so the bytes are flushed before
    // the path is handed out.
    std::ofstream(path, std::ios::binary) << pattern_bytes(size, seed);
    return path;
  }
  json calls() { return rig_.control("calls"); }

  FakeFarm farm_;
  ScratchDir dir_;
  // Built from farm_ and dir_, so it has to stay declared after both.
  UploadRig rig_{farm_.base(), dir_.path() / "rig"};
  std::shared_ptr<SharedLeaseRegistry> leases_ = SharedLeaseRegistry::make();
  std::optional<ProgressEvent> last_;
};

TEST_F(SubmitUploadTest, PackagedFilesLandAndTheSubmissionGoesOn) {
  const auto scene = write("scene.hip", 300'000, 1);
  const auto tex = write("tex.png", 0, 2);
  std::vector<PackagedFile> files = {{scene, "users/42/autopackage/scene/_sub/0123abcd/scene.hip", std::nullopt},
                                     {tex, "users/42/autopackage/scene/_sub/0123abcd/tex.png", std::nullopt}};
  auto result = rig_.run(upload_for_submit(files, context()));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(rig_.stored_bytes(files[0].key), rig_.source_bytes("scene.hip"));
  // The key enters the query unescaped, so it must hold no character such as a space or "&".
  EXPECT_EQ(rig_.control("s3/object?key=" + files[1].key)["size"], 0);
  ASSERT_TRUE(last_);
  EXPECT_EQ(last_->outcome, TransferOutcome::Complete);
  // Checked without waiting: the lease share must be given up by the time the task returns.
  EXPECT_EQ(leases_->holder_count("users/42/"), 0u);
}

TEST_F(SubmitUploadTest, NothingToSendOrAMissingFileSendsNothing) {
  // Comparing the whole counter object catches a request to any counted endpoint.
  const json before = calls();
  EXPECT_TRUE(rig_.run(upload_for_submit({}, context())));
  const auto gone = rig_.folder() / "gone.bin";
  auto missing = rig_.run(upload_for_submit({{gone, "users/42/gone.bin", std::nullopt}}, context()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "uploads.stat-failed");
  EXPECT_EQ(missing.error().message, gone.string() + ": No such file or directory");
  EXPECT_EQ(calls(), before);
  EXPECT_EQ(leases_->holder_count("users/42/"), 0u);
}

TEST(SubmitUploadVerdict, RunEndsMapToTheSubmissionsErrors) {
  using K = ProjectState::Kind;
  struct Case {
    ProjectState state;
    std::optional<std::string> reason;
    std::string code;  // "" for success
    std::string message;
  };
  // The state decides before the reason: "uploads.project-locked" is ignored on Complete, generic
  // on Failed, and becomes "render.upload-locked" only on incomplete. Without a reason,
  // incomplete(3) puts its 3 in the message.
  const Case cases[] = {
      {{K::Complete}, "uploads.project-locked", "", ""},
      {{K::Failed}, std::nullopt, "render.not-packaged", "the package upload failed"},
      {{K::Failed}, "auth.account-changed", "render.owner-changed",
       "another account signed in while this submission was uploading — nothing was sent under it"},
      {{K::Failed}, "auth.no-token", "render.upload-auth",
       "the app could not authenticate while the upload was running — make sure you are signed in to the app"},
      {{K::Failed}, "auth.mfa-required", "render.not-packaged", "the package upload failed"},
      {{K::Failed}, "uploads.poisoned", "render.upload-poisoned",
       "most of the upload failed before the files were confirmed — the connection or the storage endpoint gave out "
       "mid-upload"},
      {{K::Failed}, "uploads.project-locked", "render.not-packaged", "the package upload failed"},
      {ProjectState::incomplete(3), "uploads.project-locked", "render.upload-locked",
       "another upload to your VLXSpaces is still in progress, or stopped less than 5 minutes ago — this submit was "
       "not sent to the render farm"},
      {ProjectState::incomplete(3), std::nullopt, "render.upload-incomplete", "3 file(s) did not finish uploading"},
      {{K::SyncDeferred}, std::nullopt, "render.upload-incomplete",
       "the files are uploaded but the render farm has not confirmed them yet"},
      {{K::Uploading}, std::nullopt, "render.upload-incomplete", "the upload stopped before it finished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state.name() + " " + c.reason.value_or("none"));
    auto verdict = submit_upload_verdict(c.state, c.reason);
    if (c.code.empty()) {
      EXPECT_TRUE(verdict);
      continue;
    }
    // Stops the whole table at an unexpected success, because error() may only be read from a
    // failed verdict.
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().code, c.code);
    EXPECT_EQ(verdict.error().message, c.message);
  }
}

}  // namespace
}  // namespace vlx::transport::test
