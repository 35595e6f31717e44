// The steps of one plug-in submission against the service double, signed in as user 42: the sidecar upload,
// and the whole enumerator road from a Maya scene listed by a fake mayapy to the render job.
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

// Drives sidecar uploads and whole submissions against the service double, then reads back what it
// received. Test scenes are written to a scratch folder, an enumerator lists their files, and
// `put_files` stores the package while counting its calls. The sidecars travel through their own
// signing request, and a successful run ends in one render job that names them. Failure tests
// check the error and also that nothing reached storage. The last test skips the upload and puts
// rows into the local queue to see how a failed send is classified.
constexpr std::string_view kSubmission = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
// The 42 is the signed-in user, and the closing slash is needed because `key_of` appends a path
// whose own leading slash was cut off.
constexpr std::string_view kPrefix = "users/42/proj/";

// The upload engine's stand-in for these tests: one signed single PUT per package entry, counted. The
// pipeline binds the real submit upload (with the project lease and progress) into
// `PackageSubmitContext::upload`.
Task<bool> put_one(api::ApiClient api, std::string key, std::string body) {
  // Computed before the body is moved into the request, and used twice: once for signing and once
  // as the header of the PUT.
  const std::string crc = transport::crc32_base64(transport::crc32_of(body));
  api::Pairs files;
  files.emplace_back(key, crc);
  auto signed_urls =
      co_await api.sign_single_puts(std::string("/uploads/sign-batch"), std::move(files), std::nullopt);
  // An empty list counts as a failure too, because `front()` below needs at least one URL.
  if (!signed_urls || signed_urls->urls.empty()) co_return false;
  http::Request put;
  put.method = http::Method::Put;
  put.url = signed_urls->urls.front().url;
  // Has to be the same value that was given for signing, since the URL is bound to it.
  put.headers.emplace_back(std::string("x-amz-checksum-crc32"), crc);
  put.body = std::move(body);
  auto answer = co_await api.http()->fetch(std::move(put));
  // A fetch that got no answer at all is as false as a status other than 200.
  co_return answer && answer->status == 200;
}

// The counter goes up once for the whole package, even an empty one, so it tells whether the
// upload step was reached and not how many files were sent. Entries go one after the other, and
// the first failure ends the upload with its key in the message.
Task<CmdResult<void>> put_files(api::ApiClient api, std::vector<PackageEntry> entries,
                                std::shared_ptr<int> calls) {
  ++*calls;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool stored = co_await put_one(api, entries[i].key, testing::read_file(entries[i].local_path));
    if (!stored) co_return tl::unexpected(CmdError::make("internal", "PUT " + entries[i].key));
  }
  co_return CmdResult<void>{};
}

// A record line of the Maya enumeration script.
std::string record(const std::string& path, const std::string& type) {
  // The newline ends the record, so several calls can simply be joined into one listing.
  return json({{"path", path}, {"type", type}}).dump() + "\n";
}

// Gives each test a scratch folder, an upload counter and two ways in: `upload` sends only the
// sidecars of a scene, `submit` takes the whole road from listing to job. The remaining helpers
// ask the double what it stored and recorded.
class SubmissionSteps : public render::test::RenderFixture {
 protected:
  CmdResult<SidecarNames> upload(const std::string& scene) {
    return run(upload_sidecars(scene, "artist", ctx_->api));
  }
  // The bytes storage holds under a key, none when it holds nothing there.
  std::optional<std::string> stored(const std::string& key) {
    // This first request is used for its status alone; it tells a missing object from one that is
    // stored but empty.
    auto answer = vlx::testing::raw_request("GET", farm_.base() + "/__control/s3/object?key=" + key);
    if (answer.status != 200) return std::nullopt;
    // The content itself is fetched through a signed GET URL.
    const json url = farm_.control("s3/url", json{{"method", "GET"}, {"key", key}});
    return vlx::testing::raw_request("GET", url["url"].get<std::string>()).body;
  }
  std::vector<std::string> stored_keys() {
    return farm_.control("s3/objects").get<std::vector<std::string>>();
  }
  // An array with one element for each recorded signing request; each element is an array of key
  // and CRC pairs, so `[0].size()` is the number of sidecars in the first request.
  json sign_requests() { return farm_.control("sidecars/sign-requests"); }

  // A Maya binary scene that the fake mayapy lists: a texture moved and renamed in case, a UDIM set that lies
  // in the scene's folder, and a referenced scene with a texture of its own.
  std::string maya_scene(json order = json::object()) {
    // The .mb files hold JSON orders for the fake interpreter and no Maya data: "out" is the
    // listing it prints, "mode" how it behaves. The texture record of this referenced scene is
    // relative and belongs to the referenced scene's own folder, not to the main scene's.
    const std::string ref = scenes_.write(
        "refs/ref.mb", json({{"mode", "print"}, {"out", record("bark.png", "texture")}}).dump());
    scenes_.write("refs/bark.png", "bark");
    // The listing names /old/place/wood.png, so this file is found only if the search falls back
    // to the scene's folder and ignores case.
    scenes_.write("shot/Wood.PNG", "wood");
    scenes_.write("shot/tex.1001.exr", "tile 1");
    scenes_.write("shot/tex.1002.exr", "tile 2");
    // The output name is split in two here; the job is later expected to carry "beauty.exr". No
    // file-list sidecar is written by this helper.
    scenes_.write("shot/scene_scene_info.json",
                  R"({"generated_at": "t1", "outputNameFile": "beauty", "outputNameType": "exr", )"
                  R"("render_cameras": ["persp"], "render_priority": 20})");
    scenes_.write("shot/scene_analyze.json", R"({"error": [], "findings": []})");
    // A caller's order replaces only the listing; the textures and sidecars above are written
    // either way.
    if (order.empty()) {
      order = {{"mode", "print"},
               {"out", record("/old/place/wood.png", "bitmap") + record("/old/tex.<UDIM>.exr", "image") +
                           record(ref, "reference")}};
    }
    return scenes_.write("shot/scene.mb", order.dump());
  }

  static std::shared_ptr<const SceneEnumerator> mayapy(
      std::string interpreter = testing::fake_interpreter()) {
    ChildLimits limits;
    // The hung-interpreter case expects this number in its message, so change both together. It
    // also bounds how long that case takes.
    limits.time_limit = std::chrono::milliseconds(1500);
    limits.term_grace = std::chrono::milliseconds(300);
    limits.drain_after_exit = std::chrono::milliseconds(300);
    return std::make_shared<ScriptEnumerator>(ScriptDcc::Maya, std::move(interpreter), limits);
  }

  CmdResult<std::int64_t> submit(const std::string& scene,
                                 std::shared_ptr<const SceneEnumerator> enumerator = mayapy()) {
    PackageSubmitContext c{ctx_->api, queue(), &runtime_.blocking_pool(), {}};
    // The closure holds copies of the client and the counter instead of `this`. The entries are
    // copied into `put_files` as well, so its coroutine does not refer to the package after this
    // call returns.
    c.upload = [api = ctx_->api, calls = upload_calls_](const Package& package, const std::string&) {
      return put_files(api, package.entries, calls);
    };
    return run(package_and_submit(scene, std::string(kPrefix), "artist", std::string(kSubmission),
                                  DccKind::Maya, std::move(enumerator), std::move(c)));
  }
  // Expects an absolute path: "/tmp/a.png" becomes "users/42/proj/tmp/a.png".
  std::string key_of(const std::string& local) { return std::string(kPrefix) + local.substr(1); }

  // Shared because the upload closure keeps its own hold on the counter while the test reads it.
  std::shared_ptr<int> upload_calls_ = std::make_shared<int>(0);

  ScratchDir scenes_;
};

TEST_F(SubmissionSteps, MissingSidecarsGoAsEmptyObjectsUnderFreshNames) {
  // Only the last extension is cut off, so the stem in the names below is "scene.v2".
  const std::string scene = scenes_.write("shot/scene.v2.ma", "");
  scenes_.write("shot/scene.v2_analyze.json", R"({"error": []})");
  auto first = upload(scene);
  ASSERT_TRUE(first) << first.error().message;
  // The first 16 characters are new for each attempt but common to the three names, which ties the
  // sidecars of one attempt together.
  const std::string id = first->scene_info.substr(0, 16);
  EXPECT_EQ(first->scene_info, id + "_artist_scene.v2_scene_info.json");
  EXPECT_EQ(first->analyze, id + "_artist_scene.v2_analyze.json");
  EXPECT_EQ(first->files, id + "_artist_scene.v2_files.json");
  EXPECT_EQ(stored(first->scene_info), "{}");
  EXPECT_EQ(stored(first->analyze), R"({"error": []})");
  EXPECT_EQ(stored(first->files), "{}");
  // One request covers the three sidecars, in the order scene info, analyze, files. The two that
  // are missing on disk share a CRC because both are sent as "{}".
  EXPECT_EQ(sign_requests(),
            json::array({json::array({
                {{"key", first->scene_info}, {"crc32", "o6a/Qw=="}},
                {{"key", first->analyze},
                 {"crc32", transport::crc32_base64(transport::crc32_of(R"({"error": []})"))}},
                {{"key", first->files}, {"crc32", "o6a/Qw=="}},
            })}));
  // A repeated attempt uploads under new names.
  auto second = upload(scene);
  ASSERT_TRUE(second);
  // Fresh names keep a second attempt from overwriting what the first one stored.
  EXPECT_NE(second->scene_info.substr(0, 16), id);

  // A scene path without a stem names everything after "scene", the local files too.
  scenes_.write("scene_files.json", R"({"project_files": []})");
  // The folder has to exist, or the system could not follow "bare/.." back to the scratch folder
  // where scene_files.json lies.
  std::filesystem::create_directory(scenes_.file("bare"));
  auto bare = upload(scenes_.file("bare/.."));
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_TRUE(bare->files.ends_with("_artist_scene_files.json")) << bare->files;
  EXPECT_EQ(stored(bare->files), R"({"project_files": []})");
}

TEST_F(SubmissionSteps, TheOptionalManifestNeverFailsTheUpload) {
  const std::string scene = scenes_.write("shot/scene.mb", "");
  // Not JSON on purpose: the manifest is expected in storage exactly as it was on disk.
  scenes_.write("shot/scene_manifest.json", "plugin manifest");
  auto with = upload(scene);
  ASSERT_TRUE(with) << with.error().message;
  const std::string manifest_key = with->scene_info.substr(0, 16) + "_artist_scene_manifest.json";
  EXPECT_EQ(stored(manifest_key), "plugin manifest");
  // The three sidecars plus the manifest, which joins the request only when its file exists.
  EXPECT_EQ(sign_requests()[0].size(), 4u);

  // Signing refused once (not a sign-in problem): signed again without the manifest, which is never sent.
  farm_.control("reset", json::object());
  sign_in(42);
  // Refuses a single signing call, so the second attempt inside the same upload gets through.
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
  // Names are fresh each time, so objects add up: three from the retried upload and three from
  // this one, with no manifest among them.
  EXPECT_EQ(stored_keys().size(), 6u);
  farm_.control("sidecars/drop-url", json{{"ending", "_manifest.json"}});
  EXPECT_TRUE(upload(scene));
  // Six and three more; again the manifest is the one left out.
  EXPECT_EQ(stored_keys().size(), 9u);
}

TEST_F(SubmissionSteps, SidecarUploadFailures) {
  const std::string scene = scenes_.write("shot/scene.mb", "");
  farm_.control("sidecars/drop-url", json{{"ending", "_analyze.json"}});
  auto no_url = upload(scene);
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error(), CmdError("uploads.sidecar-sign-failed", "no presigned URL for analyze sidecar"));
  // Even the scene info, whose URL did arrive, was not sent: a missing URL for a required sidecar
  // has to be noticed before the first PUT.
  EXPECT_TRUE(stored_keys().empty());

  // A folder under the sidecar's name exists but cannot be read as a file. Unlike a missing
  // sidecar, which goes as "{}", this has to stop the upload.
  std::filesystem::create_directory(scenes_.file("shot/scene_files.json"));
  auto unreadable = upload(scene);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(),
            CmdError("uploads.sidecar-read-failed", "files read (" + scenes_.file("shot/scene_files.json") +
                                                        "): Is a directory (os error 21)"));

  // Taken away so that the read error cannot hide the sign-in error that comes next.
  std::filesystem::remove(scenes_.file("shot/scene_files.json"));
  ASSERT_TRUE(run(ctx_->api.wipe_session()));
  auto signed_out = upload(scene);
  ASSERT_FALSE(signed_out);
  // The sign-in code comes through unchanged and is not wrapped in an "uploads." code, so a caller
  // can still recognise it.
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
  // Only the end is compared because the object name begins with an id that differs in each run.
  // The doubled "scene" is right: the stem "scene" followed by "_scene_info.json".
  EXPECT_TRUE(refused.error().message.ends_with("_artist_scene_scene_info.json failed: 400 Bad Request"))
      << refused.error().message;
}

TEST_F(SubmissionSteps, AMayaSceneArrivesWithItsFilesSidecarsAndOneRenderJob) {
  const std::string scene = maya_scene();
  auto job = submit(scene);
  ASSERT_TRUE(job) << job.error().message;

  // Every file byte-exact under the key that mirrors its local path.
  for (const std::string name : {"shot/scene.mb", "shot/Wood.PNG", "shot/tex.1001.exr", "shot/tex.1002.exr",
                                 "refs/ref.mb", "refs/bark.png"}) {
    const std::string local = scenes_.file(name);
    EXPECT_EQ(stored(key_of(local)), testing::read_file(local)) << name;
  }
  // The three sidecars, each signed with the CRC of the bytes sent.
  const json requests = sign_requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].size(), 3u);
  const std::vector<std::string> locals = {"shot/scene_scene_info.json", "shot/scene_analyze.json",
                                           "shot/scene_files.json"};
  // The local names stand in the order of the signing request, so one index serves both lists.
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string key = requests[0][i]["key"];
    // A sidecar absent on disk is expected in storage as an empty object.
    const std::string body =
        std::filesystem::exists(scenes_.file(locals[i])) ? testing::read_file(scenes_.file(locals[i])) : "{}";
    EXPECT_EQ(stored(key), body) << key;
    EXPECT_EQ(requests[0][i]["crc32"], transport::crc32_base64(transport::crc32_of(body)));
  }

  // One render create carrying the sidecar's settings and the sidecars' names.
  const json jobs = farm_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  // The id given back to the caller is the service's job id, not the submission id.
  EXPECT_EQ(jobs[0]["id"], *job);
  // The double may hold the body as text or as parsed JSON; both forms are accepted here.
  const json body =
      jobs[0]["body"].is_string() ? json::parse(jobs[0]["body"].get<std::string>()) : jobs[0]["body"];
  // The job names the scene by its storage key, not by its local path.
  EXPECT_EQ(body["scene_path"], key_of(scene));
  EXPECT_EQ(body["render_priority"], 20);
  EXPECT_EQ(body["render_output_file"], "beauty.exr");
  // The sidecar's list with one camera arrives as plain text.
  EXPECT_EQ(body["render_cameras"], "persp");
  EXPECT_EQ(body["s3_scene_info_path"], requests[0][0]["key"]);
  EXPECT_EQ(body["s3_analyze_path"], requests[0][1]["key"]);
  EXPECT_EQ(body["s3_file_list_path"], requests[0][2]["key"]);
  // The local queue row carries the submission id, which links it to the plug-in's submission.
  EXPECT_EQ(only_row().package_job_id, std::string(kSubmission));
}

TEST_F(SubmissionSteps, ASceneThatCannotBePackagedUploadsNothing) {
  struct Case {
    std::string name;
    // Called inside the loop and not while the table is built, because the cases share one scratch
    // folder. The first case deletes a texture that the next `maya_scene` call writes again.
    std::function<std::string()> prepare;  // answers the scene
    std::shared_ptr<const SceneEnumerator> enumerator;
    std::string message_end;
  };
  const std::vector<Case> cases = {
      {"missing texture",
       [&] {
         const std::string scene = maya_scene();
         // The listing still names the texture, and now no file in the scene's folder can take its
         // place.
         std::filesystem::remove(scenes_.file("shot/Wood.PNG"));
         return scene;
       },
       mayapy(), "1 missing asset(s): /old/place/wood.png"},
      {"hung interpreter",
       [&] {
         return maya_scene({{"mode", "hang"}});
       },
       mayapy(), "did not finish within 1500 ms"},
      {"missing interpreter", [&] { return maya_scene(); }, mayapy("/nonexistent/mayapy"),
       "spawn /nonexistent/mayapy: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto job = submit(c.prepare(), c.enumerator);
    ASSERT_FALSE(job) << c.name;
    EXPECT_EQ(job.error().code, "render.not-packaged") << c.name;
    // The start of the message is left open; the end has to name the actual cause, such as the
    // missing path or the time limit.
    EXPECT_TRUE(job.error().message.ends_with(c.message_end)) << c.name << ": " << job.error().message;
  }
  // Checked once after the loop: a single upload, signing request or job from any of the cases
  // would show here.
  EXPECT_EQ(*upload_calls_, 0);
  EXPECT_TRUE(sign_requests().empty());
  EXPECT_TRUE(stored_keys().empty());
  EXPECT_TRUE(farm_jobs().empty());
}

TEST_F(SubmissionSteps, AMayaAsciiSceneWithAStrayLatin1ByteShipsItsTextures) {
  const std::string texture = scenes_.write("shot/tex/cafe.png", "texture");
  // The lone byte E9 is not valid UTF-8. It stands in a comment ahead of the texture line, so a
  // scanner that gave up on it would miss the texture.
  const std::string scene = scenes_.write("shot/scene.ma",
                                          "//Maya ASCII 2024 scene\n// saved by Jos\xE9\n"
                                          "setAttr \".currentRenderer\" -type \"string\" \"arnold\";\n"
                                          "setAttr \".fileTextureName\" -type \"string\" \"" +
                                              texture + "\";\n");
  // This scanner takes the place of the fake mayapy, so the texture has to be found in the text of
  // the scene.
  auto job = submit(scene, std::make_shared<MayaAsciiScanner>());
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(stored(key_of(texture)), "texture");
  const json body = json::parse(farm_jobs()[0]["body"].get<std::string>());
  // The scene is not UTF-8 throughout, so it names no current renderer: the request goes without one.
  EXPECT_FALSE(body.contains("active_renderer")) << body.dump();
}

TEST_F(SubmissionSteps, AFailedSendIsFinalOnlyWhenTheOwnersNewestCopyFailedForGood) {
  const std::string sid(kSubmission);
  // The error is the same each time, so a different answer can only come from the rows stored in
  // between.
  auto classify = [&] {
    return run(classify_submit_error(CmdError("render.submit-failed", "no job"), sid, ctx_->render_jobs))
        .kind;
  };
  // The job id doubles as the idempotency key, so each call needs a new one. The order of the
  // calls decides which copy is the newest.
  auto copy = [&](std::string job_id, std::string state, std::optional<std::int64_t> owner,
                  std::string prefix) {
    state::RenderQueueRow row;
    row.job_id = row.idempotency_key = std::move(job_id);
    row.dcc = "maya";
    row.space_prefix = std::move(prefix);
    row.payload_json = "{}";
    row.package_job_id = sid;
    row.state = std::move(state);
    row.owner_user_id = owner;
    // ASSERT leaves only this lambda; the test goes on, although it is marked as failed.
    ASSERT_TRUE(run(ctx_->render_jobs->enqueue(std::move(row))));
  };
  copy("k1", "failed_permanent", 42, "users/42/");
  EXPECT_EQ(classify(), SubmitErrorKind::Transient);  // no in-flight row: the owner is unknown

  // `value_or(false)` makes a database error fail the check just like a row that was not begun.
  ASSERT_TRUE(
      run(ctx_->render_jobs->inflight_begin(sid, "/w/scene.mb", std::nullopt, false, 1, 42)).value_or(false));
  ASSERT_TRUE(run(ctx_->render_jobs->inflight_claim(sid, 42, "users/42/")));
  // The in-flight row now names user 42 as owner, so k1 counts as that owner's newest copy, and it
  // failed for good.
  EXPECT_EQ(classify(), SubmitErrorKind::Final);
  copy("k2", "failed_permanent", 7, "users/7/");  // another account's newer copy changes nothing
  EXPECT_EQ(classify(), SubmitErrorKind::Final);
  copy("k3", "pending", std::nullopt, "");  // a newer copy of nobody's counts
  EXPECT_EQ(classify(), SubmitErrorKind::Transient);
}

}  // namespace
}  // namespace vlx::dcc
