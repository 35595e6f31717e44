// The registry of plug-in submissions as the front end sees it, the text rule of its notes, and the autopack
// clean-up after a job was made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "../api/fakefarm.hpp"
#include "dcc/autopack_cleanup.hpp"
#include "dcc/pipeline.hpp"
#include "dcc/submissions.hpp"
#include "runtime.hpp"

namespace vlx::dcc::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Checks the submission registry in memory, the small text helpers for its notes, and the autopack
// clean-up on real files. The registry tests feed changes into one entry and read back its state,
// percent, history and sequence number, or listen to what is announced. The clean-up tests build a
// folder layout, run the clean-up to its end and then look at which paths are left. What must
// survive is checked as closely as what must go.
transport::ProgressEvent progress(std::uint64_t done, std::uint64_t total, bool finished,
                                  transport::TransferOutcome outcome = transport::TransferOutcome::InFlight,
                                  double rate = 10) {
  transport::ProgressEvent e;
  e.bytes_completed = done;
  e.total_bytes = total;
  e.finished = finished;
  e.outcome = outcome;
  e.bytes_per_sec = rate;
  return e;
}

TEST(SubmissionRegistry, JsonKeepsItsOrderLeavesOutAMissingCodeAndWritesOtherGapsAsNull) {
  SubmissionRegistry registry;
  registry.register_submission("s1", "shot.ma", "maya", false, std::nullopt, false, std::nullopt);
  registry.mark_failed("s1", std::nullopt, "it broke");
  const auto entry = registry.get("s1");
  ASSERT_TRUE(entry);
  // The whole text is compared, which fixes the field order. "errorCode" is absent while the other
  // gaps are null, and "seq" is 2 because registering and failing each advance it by one.
  EXPECT_EQ(to_json(*entry).dump(),
            R"({"submissionId":"s1","sceneName":"shot.ma","dcc":"maya","state":"failed","percent":0.0,)"
            R"("filesCompleted":0,"totalFiles":0,"bytesCompleted":0,"totalBytes":0,"bytesPerSec":0.0,"jobId":null,)"
            R"("error":"it broke","note":null,"seq":2,"history":["received","failed"],"resumed":false})");
  registry.mark_failed("s1", std::string("render.not-packaged"), "again");
  EXPECT_EQ(to_json(*registry.get("s1"))["errorCode"], "render.not-packaged");
}

// Percent is bytes done over total, kept at 100 at most: 50 of 200 gives 25, and 300 of 200 gives
// 100. The state moves on to "creating" only when the event is both finished and complete. Speed
// drops to 0 once finished and is never shown below 0.
TEST(SubmissionRegistry, ProgressSetsPercentStateAndSpeedByTheUploadsEvents) {
  struct Case {
    std::string name;
    transport::ProgressEvent event;
    double percent;
    std::string state;
    double speed;
  };
  using transport::TransferOutcome;
  const std::vector<Case> cases = {
      {"half way", progress(50, 200, false), 25, "uploading", 10},
      {"nothing to send, finished", progress(0, 0, true, TransferOutcome::Complete), 100, "creating", 0},
      {"nothing to send, running", progress(0, 0, false), 0, "uploading", 10},
      {"more done than total", progress(300, 200, false), 100, "uploading", 10},
      {"complete but not finished", progress(200, 200, false, TransferOutcome::Complete), 100, "uploading", 10},
      {"finished partial", progress(100, 200, true, TransferOutcome::Partial), 50, "uploading", 0},
      {"negative rate", progress(1, 2, false, TransferOutcome::InFlight, -5), 50, "uploading", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case, so no state or percent carries over from the case before.
    SubmissionRegistry registry;
    registry.register_submission("s", "a.ma", "maya", false, std::nullopt, false, std::nullopt);
    registry.update_progress("s", c.event);
    const auto e = *registry.get("s");
    EXPECT_DOUBLE_EQ(e.percent, c.percent);
    EXPECT_EQ(e.state, c.state);
    EXPECT_DOUBLE_EQ(e.bytes_per_sec, c.speed);
  }
}

TEST(SubmissionRegistry, HistoryOrderAndSequenceFollowEveryChange) {
  SubmissionRegistry registry;
  registry.register_submission("a", "a.ma", "maya", false, std::nullopt, false, std::nullopt);
  registry.register_submission("b", "b.ma", "maya", false, std::nullopt, false, std::nullopt);
  // Two progress events in a row add "uploading" to the history once, while each of the two retry
  // marks below adds its own "retrying".
  registry.update_progress("a", progress(1, 4, false));
  registry.update_progress("a", progress(2, 4, false));
  registry.mark_retrying("a", "n1");
  registry.mark_retrying("a", "n2");
  registry.mark_submitted("a", 9);
  registry.mark_packaged("a", "only packaged");
  EXPECT_EQ(registry.get("a")->history,
            (std::vector<std::string>{"received", "uploading", "retrying", "retrying", "submitted", "packaged"}));
  EXPECT_FALSE(registry.get("a")->job_id) << "a packaged entry names no job";
  EXPECT_EQ(registry.get("a")->percent, 100);

  // Taken before two more calls. The first names an unknown id and the second registers "a" again,
  // so the entry ends two higher.
  const std::uint64_t before = registry.get("a")->seq;
  registry.mark_failed("unknown", std::nullopt, "x");  // advances the counter, changes nothing
  registry.register_submission("a", "a.ma", "maya", true, std::nullopt, false, std::nullopt);
  const auto again = *registry.get("a");
  // Registering again starts the history anew, but the sequence carries on, so a listener can
  // still tell newer from older.
  EXPECT_EQ(again.history, std::vector<std::string>{"received"});
  EXPECT_EQ(again.seq, before + 2);
  EXPECT_TRUE(again.resumed);
  const auto order = registry.snapshot();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].submission_id, "a") << "a registration again keeps its first place";
}

TEST(SubmissionRegistry, AnEntryOfAnotherAccountIsNotAnnounced) {
  std::vector<std::string> heard;
  // The registry's lookup captures this by reference, so clearing it later acts as a sign-out for
  // the next announcement.
  std::optional<std::int64_t> signed_in = 8;
  SubmissionRegistry registry(
      std::nullopt, [&](const SubmissionProgress& e) { heard.push_back(e.submission_id); },
      [&] { return signed_in; });
  registry.register_submission("mine", "a.ma", "maya", false, std::nullopt, false, 8);
  registry.register_submission("theirs", "b.ma", "maya", false, std::nullopt, false, 7);
  registry.register_submission("nobodys", "c.ma", "maya", false, std::nullopt, false, std::nullopt);
  // With nobody signed in, the entry owned by 8 falls silent as well, while the one without an
  // owner is still announced. That is why "nobodys" is heard twice and "mine" once.
  signed_in.reset();
  registry.mark_retrying("mine", "n");
  registry.mark_retrying("nobodys", "n");
  EXPECT_EQ(heard, (std::vector<std::string>{"mine", "nobodys", "nobodys"}));
}

TEST(SubmissionRegistry, ResumeOwnersAreTakenOnce) {
  SubmissionRegistry registry;
  registry.put_resume_owner("s", std::nullopt);
  // Two layers: the outer optional tells whether anything was put, the inner one is the owner
  // itself.
  const auto taken = registry.take_resume_owner("s");
  ASSERT_TRUE(taken) << "an owner that is itself absent is still a value put";
  EXPECT_FALSE(*taken);
  // Taking removes the value, so a second take finds nothing.
  EXPECT_FALSE(registry.take_resume_owner("s"));
}

TEST(SubmissionNotes, AnErrorTextLosesOnlyALeadingDottedCode) {
  // A code is cut only if it is lower case, has a dot, holds no space and is followed by ": " and
  // some text. Just the first such prefix goes, so "render.owner-changed: x: y" keeps "x: y".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"uploads.project-locked: another upload runs", "another upload runs"},
      {"render.owner-changed: x: y", "x: y"},
      {"Render.owner-changed: x", "Render.owner-changed: x"},
      {"render.owner-changed: ", "render.owner-changed: "},
      {"plain: words", "plain: words"},
      {"a b.c: words", "a b.c: words"},
      {": words", ": words"},
      {"no separator", "no separator"},
  };
  for (const auto& [text, note] : cases) EXPECT_EQ(strip_error_code_prefix(text), note) << text;
}

TEST(SubmissionNotes, CameraNamesComeFromTextsOrNamedObjects) {
  EXPECT_EQ(read_camera_name(json("persp")), "persp");
  // A "name" that is not text is passed over, and "camera" is tried next; with both as text,
  // "name" wins.
  EXPECT_EQ(read_camera_name(json{{"name", 3}, {"camera", "cam1"}}), "cam1");
  EXPECT_EQ(read_camera_name(json{{"name", "front"}, {"camera", "cam1"}}), "front");
  EXPECT_FALSE(read_camera_name(json(4)));
  EXPECT_FALSE(read_camera_name(json::object()));
}

// ---- autopack clean-up ----

class AutopackCleanup : public ::testing::Test {
 protected:
  void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  // Waits for the clean-up to finish, so the checks that follow see the final state of the folder.
  void clean(const std::string& scene) { block_on(runtime_.executor(), autopack_cleanup(runtime_.blocking_pool(), root_, scene)); }

  vlx::testing::ScratchDir dir_;
  // Built from `dir_`, which therefore has to be declared before it.
  fs::path root_ = dir_.path() / "autopack";
  Runtime runtime_{2, 2};
};

// In the flat layout the scene lies directly in the autopack folder, and its sidecars are
// recognised by its stem. A neighbour with another stem, such as other.ma, must not be touched.
TEST_F(AutopackCleanup, TheFlatLayoutLosesTheSceneAndItsRegularSidecarsOnly) {
  touch(root_ / "shot.ma");
  touch(root_ / "shot_scene_info.json");
  touch(root_ / "shot_analyze.json");
  fs::create_directories(root_ / "shot_files.json");  // a folder under a sidecar's name stays
  touch(dir_.path() / "outside.json");
  fs::create_symlink(dir_.path() / "outside.json", root_ / "shot_manifest.json");  // a link is not followed
  touch(root_ / "other.ma");
  clean((root_ / "shot.ma").string());
  EXPECT_FALSE(fs::exists(root_ / "shot.ma"));
  EXPECT_FALSE(fs::exists(root_ / "shot_scene_info.json"));
  EXPECT_FALSE(fs::exists(root_ / "shot_analyze.json"));
  EXPECT_TRUE(fs::is_directory(root_ / "shot_files.json"));
  EXPECT_TRUE(fs::is_symlink(root_ / "shot_manifest.json"));
  // Neither the link nor the file it points to may be deleted.
  EXPECT_TRUE(fs::exists(dir_.path() / "outside.json"));
  EXPECT_TRUE(fs::exists(root_ / "other.ma"));
}

TEST_F(AutopackCleanup, APerSubmitFolderGoesWholeALinkedOneStays) {
  // The folder is named like the scene's stem and ends in eight hexadecimal digits, which marks it
  // as made for one submission.
  const fs::path folder = root_ / "shot__0a1b2c3d";
  touch(folder / "shot__0a1b2c3d.ma");
  // A nested file that is no sidecar, to show that the folder is removed with its whole content.
  touch(folder / "tex" / "wood.png");
  clean((folder / "shot__0a1b2c3d.ma").string());
  EXPECT_FALSE(fs::exists(folder));
  // Only the submission's folder goes; the autopack root has to stay for the next one.
  EXPECT_TRUE(fs::exists(root_));

  // A link inside the autopack folder that points at a real folder elsewhere is not the submission's.
  const fs::path elsewhere = dir_.path() / "keep__0a1b2c3d";
  touch(elsewhere / "keep__0a1b2c3d.ma");
  fs::create_directory_symlink(elsewhere, root_ / "keep__0a1b2c3d");
  // By its text this path fits the per-submit layout exactly, so only the check for a link can
  // hold the removal back.
  clean((root_ / "keep__0a1b2c3d" / "keep__0a1b2c3d.ma").string());
  EXPECT_TRUE(fs::exists(elsewhere / "keep__0a1b2c3d.ma"));
  EXPECT_TRUE(fs::is_symlink(root_ / "keep__0a1b2c3d"));
}

TEST_F(AutopackCleanup, ASceneOutsideBothLayoutsIsLeftAlone) {
  const fs::path scene = dir_.path() / "elsewhere" / "shot.ma";
  touch(scene);
  // The root exists, so it is the scene's place that keeps it from being deleted and not a missing
  // autopack folder.
  fs::create_directories(root_);
  clean(scene.string());
  EXPECT_TRUE(fs::exists(scene));
}

TEST(PerSubmitFolderName, EightLowerHexDigitsAfterTheLastDoubleUnderscore) {
  // Among the refused names are one with nothing before the underscores, ten digits, upper-case
  // digits, a single underscore and seven digits. "a__b__0a1b2c3d" passes because the last double
  // underscore counts.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"shot__0a1b2c3d", true},     {"a__b__0a1b2c3d", true},   {"__0a1b2c3d", false},
      {"shot__0a1b2c3d4e", false},  {"shot__0A1B2C3D", false},  {"shot_0a1b2c3d", false},
      {"shot__0a1b2c3", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_per_submit_dir_name(name), ok) << name;
}

}  // namespace
}  // namespace vlx::dcc::test
