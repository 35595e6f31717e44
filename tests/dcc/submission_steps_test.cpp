// The steps of one plug-in submission against the service double, signed in as user 42: the sidecar upload, and
// the whole enumerator road from a Maya scene listed by a fake mayapy to the render job.
#include <gtest/gtest.h>

#include "../render/render_fixture.hpp"
#include "dcc/package.hpp"
#include "dcc/sidecar_upload.hpp"
#include "dcc_fixtures.hpp"
#include "transport/integrity.hpp"

namespace vlx::dcc {
namespace {

using json = nlohmann::json;
using testing::ScratchDir;

constexpr std::string_view kSubmission = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

class SubmissionSteps : public render::test::RenderFixture {
 protected:
  CmdResult<SidecarNames> upload(const std::string& scene) {
    return run(upload_sidecars(scene, "artist", ctx_->api));
  }
  // The bytes storage holds under a key, none when it holds nothing there.
  std::optional<std::string> stored(const std::string& key) {
    auto answer = vlx::testing::raw_request("GET", farm_.base() + "/__control/s3/object?key=" + key);
    if (answer.status != 200) return std::nullopt;
    const json url = farm_.control("s3/url", json{{"method", "GET"}, {"key", key}});
    return vlx::testing::raw_request("GET", url["url"].get<std::string>()).body;
  }
  std::vector<std::string> stored_keys() { return farm_.control("s3/objects").get<std::vector<std::string>>(); }
  json sign_requests() { return farm_.control("sidecars/sign-requests"); }

  ScratchDir scenes_;
};

TEST_F(SubmissionSteps, MissingSidecarsGoAsEmptyObjectsUnderFreshNames) {
  const std::string scene = scenes_.write("shot/scene.v2.ma", "");
  scenes_.write("shot/scene.v2_analyze.json", R"({"error": []})");
  auto first = upload(scene);
  ASSERT_TRUE(first) << first.error().message;
  const std::string id = first->scene_info.substr(0, 16);
  EXPECT_EQ(first->scene_info, id + "_artist_scene.v2_scene_info.json");
  EXPECT_EQ(first->analyze, id + "_artist_scene.v2_analyze.json");
  EXPECT_EQ(first->files, id + "_artist_scene.v2_files.json");
  EXPECT_EQ(stored(first->scene_info), "{}");
  EXPECT_EQ(stored(first->analyze), R"({"error": []})");
  EXPECT_EQ(stored(first->files), "{}");
  EXPECT_EQ(sign_requests(), json::array({json::array({
                                 {{"key", first->scene_info}, {"crc32", "o6a/Qw=="}},
                                 {{"key", first->analyze}, {"crc32", transport::crc32_base64(transport::crc32_of(R"({"error": []})"))}},
                                 {{"key", first->files}, {"crc32", "o6a/Qw=="}},
                             })}));
  // A repeated attempt uploads under new names.
  auto second = upload(scene);
  ASSERT_TRUE(second);
  EXPECT_NE(second->scene_info.substr(0, 16), id);

  // A scene path without a stem names everything after "scene", the local files too.
  scenes_.write("scene_files.json", R"({"project_files": []})");
  std::filesystem::create_directory(scenes_.file("bare"));
  auto bare = upload(scenes_.file("bare/.."));
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_TRUE(bare->files.ends_with("_artist_scene_files.json")) << bare->files;
  EXPECT_EQ(stored(bare->files), R"({"project_files": []})");
}

TEST_F(SubmissionSteps, TheOptionalManifestNeverFailsTheUpload) {
  const std::string scene = scenes_.write("shot/scene.mb", "");
  scenes_.write("shot/scene_manifest.json", "plugin manifest");
  auto with = upload(scene);
  ASSERT_TRUE(with) << with.error().message;
  const std::string manifest_key = with->scene_info.substr(0, 16) + "_artist_scene_manifest.json";
  EXPECT_EQ(stored(manifest_key), "plugin manifest");
  EXPECT_EQ(sign_requests()[0].size(), 4u);

  // Signing refused once (not a sign-in problem): signed again without the manifest, which is never sent.
  farm_.control("reset", json::object());
  sign_in(42);
  farm_.fail("POST", "/render/plugin/sign-sidecars", 500);
  auto retried = upload(scene);
  ASSERT_TRUE(retried) << retried.error().message;
  const json requests = sign_requests();
  ASSERT_EQ(requests.size(), 1u);  // the refused one was not recorded; the retry was
  EXPECT_EQ(requests[0].size(), 3u);
  EXPECT_EQ(stored_keys().size(), 3u);

  // The manifest's PUT refused by storage, or its URL missing: the call still succeeds without it.
  farm_.control("sidecars/resign", json{{"ending", "_manifest.json"}, {"crc32", "AAAAAA=="}});
  auto refused = upload(scene);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(stored_keys().size(), 6u);
  farm_.control("sidecars/drop-url", json{{"ending", "_manifest.json"}});
  EXPECT_TRUE(upload(scene));
  EXPECT_EQ(stored_keys().size(), 9u);
}

TEST_F(SubmissionSteps, SidecarUploadFailures) {
  const std::string scene = scenes_.write("shot/scene.mb", "");
  farm_.control("sidecars/drop-url", json{{"ending", "_analyze.json"}});
  auto no_url = upload(scene);
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error(), CmdError("uploads.sidecar-sign-failed", "no presigned URL for analyze sidecar"));
  EXPECT_TRUE(stored_keys().empty());

  std::filesystem::create_directory(scenes_.file("shot/scene_files.json"));
  auto unreadable = upload(scene);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), CmdError("uploads.sidecar-read-failed",
                                         "files read (" + scenes_.file("shot/scene_files.json") +
                                             "): Is a directory (os error 21)"));

  std::filesystem::remove(scenes_.file("shot/scene_files.json"));
  ASSERT_TRUE(run(ctx_->api.wipe_session()));
  auto signed_out = upload(scene);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().code, "auth.no-token");
}

TEST_F(SubmissionSteps, AStoredBodyMustMatchTheCrcSignedIntoItsUrl) {
  const std::string scene = scenes_.write("shot/scene.mb", "");
  scenes_.write("shot/scene_scene_info.json", R"({"render_priority": 20})");
  // The URL binds another CRC than the body's (as for a body changed on its way): storage refuses it.
  farm_.control("sidecars/resign", json{{"ending", "_scene_info.json"}, {"crc32", "AAAAAA=="}});
  auto refused = upload(scene);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "uploads.sidecar-put-failed");
  EXPECT_TRUE(refused.error().message.ends_with("_artist_scene_scene_info.json failed: 400 Bad Request"))
      << refused.error().message;
}

}  // namespace
}  // namespace vlx::dcc
