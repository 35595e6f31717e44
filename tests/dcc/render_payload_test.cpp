/*
 * Checks how a plug-in's scene-info sidecar becomes the body of a render request. Most cases parse
 * a small JSON text, run it through the real payload builder on a private runtime, and compare
 * single members of the wire JSON. The output-name helpers are also called directly, because their
 * results are easier to pin down one by one than through a whole body. No farm or account is
 * involved; only the Maya ASCII cases write scene files to disk.
 */
#include "dcc/render_payload.hpp"

#include <gtest/gtest.h>

#include "dcc_fixtures.hpp"

namespace vlx::dcc {
namespace {

using testing::ScratchDir;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Three distinct names, so a mix-up shows: the analyze name has to come out as s3_analyze_path.
const SidecarNames kNames{"id_artist_shot_scene_info.json", "id_artist_shot_analyze.json",
                          "id_artist_shot_files.json"};

class PayloadTest : public ::testing::Test {
 protected:
  // The builder is a coroutine that is given the blocking pool, so block_on waits here until the
  // payload is complete. The two users/42/proj paths stay fixed whatever scene is passed, so a
  // test that changes the scene changes only the local path.
  render::RenderPayload build(const std::string& info, DccKind dcc = DccKind::Maya,
                              std::string scene = "/work/shot.mb") {
    return block_on(runtime_.executor(), build_render_payload(runtime_.blocking_pool(), std::move(scene),
                                                              "users/42/proj/", "users/42/proj/work/shot.mb",
                                                              ordered_json::parse(info), dcc, kNames));
  }
  // The wire body as the queue freezes it.
  json wire(const std::string& info, DccKind dcc = DccKind::Maya, std::string scene = "/work/shot.mb") {
    return build(info, dcc, std::move(scene)).to_json();
  }

  Runtime runtime_{1, 1};
};

// A value of the wrong type or outside the accepted set gives the default instead of an error.
// Priority 15 becomes 10, and so do the text "30" and the float 20.0, while the integer 30 passes.
// Price labels are the texts that do count: the 80-node one gives 20, the 200-node one 30. For
// frame_per_task both 0 and 101 fall back to 1, and 100 is still accepted.
TEST_F(PayloadTest, TypedMembersFallBackToDefaults) {
  // (sidecar member, the wire key it shows in, the value sent)
  const std::vector<std::tuple<std::string, std::string, json>> cases = {
      {R"("render_priority": 15)", "render_priority", 10},
      {R"("render_priority": "30")", "render_priority", 10},
      {R"("render_priority": 20.0)", "render_priority", 10},
      {R"("render_priority": 30)", "render_priority", 30},
      {R"("render_priority": "$0.008/GHz-hrs - 80 nodes")", "render_priority", 20},
      {R"("render_priority": "$0.012/GHz-hrs - 200 nodes")", "render_priority", 30},
      {R"("frame_per_task": 0)", "frame_per_task", 1},
      {R"("frame_per_task": 101)", "frame_per_task", 1},
      {R"("frame_per_task": -5)", "frame_per_task", 1},
      {R"("frame_per_task": 100)", "frame_per_task", 100},
      {R"("job_gcpu": " GPU ")", "rendering_processor", "gpu"},
      {R"("job_gcpu": "gpu2")", "rendering_processor", "cpu"},
      {R"("software": "houdini21")", "software_version", "houdini21"},
      {R"("software": "maya_2024")", "software_version", "maya_2024"},
      {R"("software": "maya2024")", "software_version", "maya_2024"},
      {R"("software": "2024")", "software_version", "_2024"},
      {R"("software": "")", "software_version", "maya_2024"},
      {R"("renderer": "  Arnold ")", "engine_version", "arnold"},
      {R"("renderer": "   ")", "engine_version", "vray_6"},
      {R"("scene_path": "elsewhere.mb")", "scene_path", "users/42/proj/work/shot.mb"},
  };
  for (const auto& [member, key, value] : cases) {
    // Each case is a sidecar with a single member, so no other member can influence the result. A
    // key absent from the body makes at() throw, which fails the test too.
    const json body = wire("{" + member + "}");
    EXPECT_EQ(body.at(key), value) << member;
  }
  // The consumed members do not travel on as extras.
  const json consumed = wire(R"({"job_gcpu": "gpu", "render_priority": 20, "frame_per_task": 5})");
  EXPECT_FALSE(consumed.contains("job_gcpu"));
  EXPECT_EQ(consumed.at("render_priority"), 20);
  const json plain = wire("{}");
  EXPECT_EQ(plain.at("render_output_file"), "shot");  // no usable output name: the scene's stem
  EXPECT_EQ(plain.at("submitted_from"), "plugin");
  EXPECT_EQ(plain.at("s3_analyze_path"), kNames.analyze);
  EXPECT_EQ(plain.at("use_cache_assets"), true);
  EXPECT_FALSE(plain.contains("type"));
}

TEST_F(PayloadTest, CamerasTakesAndFrameRange) {
  // One entry of each shape: a plain text, an object with name, an object with camera, and a
  // number, which is skipped.
  const std::string cameras = R"({"render_cameras": ["Cam01", {"name": "Cam02"}, {"camera": "Cam03"}, 4]})";
  const json max = wire(cameras, DccKind::Max3ds, "/work/shot.max");
  EXPECT_EQ(max.at("selected_cameras"), json({"Cam01", "Cam02", "Cam03"}));
  EXPECT_EQ(max.at("camera"), "Cam01");
  EXPECT_FALSE(max.contains("render_cameras"));
  EXPECT_EQ(max.at("type"), "animation");
  EXPECT_EQ(max.at("gamma_correction"), false);
  // The same list leaves a Maya scene as one comma-joined text under its own key, whereas 3ds Max
  // gets an array and its first camera.
  EXPECT_EQ(wire(cameras).at("render_cameras"), "Cam01,Cam02,Cam03");
  EXPECT_FALSE(wire(R"({"render_cameras": []})").contains("render_cameras"));
  EXPECT_EQ(wire(R"({"render_cameras": "persp"})").at("render_cameras"), "persp");

  const std::string takes =
      R"({"render_takes": ["", {"take_name": "Main"}, "Other"], "use_multiple_takes": true})";
  const json c4d = wire(takes, DccKind::Cinema4d, "/work/shot.c4d");
  // Of the three entries only Main is sent, even with use_multiple_takes set.
  EXPECT_EQ(c4d.at("selected_takes"), json({"Main"}));
  EXPECT_FALSE(c4d.contains("render_takes") || c4d.contains("use_multiple_takes"));
  EXPECT_TRUE(wire(takes).contains("render_takes"));  // only Cinema 4D scenes have takes

  // The start comes in both spellings and start_frame's 5 beats startFrame's 1. The end and the
  // step exist only in camel case and are renamed.
  const json range = wire(R"({"startFrame": 1, "start_frame": 5, "endFrame": 24, "incrementStep": 2})");
  EXPECT_EQ(range.at("start_frame"), 5);
  EXPECT_EQ(range.at("end_frame"), 24);
  EXPECT_EQ(range.at("frame_increment"), 2);
  EXPECT_FALSE(range.contains("startFrame") || range.contains("endFrame") || range.contains("incrementStep"));
}

TEST_F(PayloadTest, OutputNamesAndTheHoudiniCheck) {
  // (outputNameFile, outputNameType, composed name or "" for none)
  const std::vector<std::tuple<json, json, std::string>> composed = {
      {" beauty ", " ..exr ", "beauty.exr"},
      {"beauty", "", ""},
      {"a/b", "exr", ""},
      {"beauty", "e\\xr", ""},
      {7, "exr", ""},
  };
  for (const auto& [file, type, expected] : composed) {
    const ordered_json info = {{"outputNameFile", file}, {"outputNameType", type}};
    // " ..exr " loses its blanks and leading dots before the join, giving beauty.exr. A slash or
    // backslash in either part, an empty type or a number yields no name, which value_or turns
    // into "".
    EXPECT_EQ(compose_output_name(info).value_or(""), expected) << info.dump();
  }

  // (name, normalised)
  const std::vector<std::pair<std::string, std::string>> tokens = {
      {"shot.$F4.exr", "shot.F4.exr"},
      {"shot.$F.exr", "shot.F1.exr"},
      {"shot.exr", "shot.F4.exr"},
      {"shot.take2.exr", "shot.take2.F4.exr"},
      {"shot.F2.exr", "shot.F2.exr"},
      {"$F4.exr", "$F4.exr"},
      {".exr", ".exr"},
      {"shot.", "shot."},
      {"noext", "noext"},
      {".hidden.exr", ".hidden.F4.exr"},
  };
  // $F4 loses its dollar sign and a bare $F becomes F1. Without a token, F4 goes in before the
  // last dot, so shot.take2.exr becomes shot.take2.F4.exr. Names lacking a stem or an extension
  // stay as they are.
  for (const auto& [name, expected] : tokens)
    EXPECT_EQ(normalize_houdini_frame_token(name), expected) << name;

  auto houdini = [](json type) {
    return check_houdini_output_name(ordered_json{{"outputNameFile", "beauty"}, {"outputNameType", type}});
  };
  EXPECT_TRUE(houdini(".exr"));
  auto wide = houdini("tiff64");
  // Stops the test if the check passed, so error() is read only from a failed result.
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(),
            CmdError("render.scene-info-invalid",
                     "the Houdini sidecar's output name composes to beauty.F4.tiff64, which the farm "
                     "route refuses (needs name.F<n>.ext) \u2014 nothing was uploaded"));
  auto none = check_houdini_output_name(ordered_json::object());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "the Houdini sidecar has no usable outputNameFile / outputNameType \u2014 the farm output name "
            "cannot be "
            "composed; nothing was uploaded");
  // Both steps in one: beauty and exr compose to beauty.exr, then the frame token makes it
  // beauty.F4.exr.
  EXPECT_EQ(wire(R"({"outputNameFile": "beauty", "outputNameType": "exr"})", DccKind::Houdini, "/w/a.hip")
                .at("render_output_file"),
            "beauty.F4.exr");
}

TEST_F(PayloadTest, MayaAsciiRendererIsReadFromTheSceneWhenTheSidecarHasNone) {
  ScratchDir dir;
  // The upper-case extension shows that case is ignored, and the two setAttr lines show that the
  // first renderer found wins.
  const std::string scene = dir.write("shot.MA",
                                      "//Maya ASCII 2024 scene\n// caf\xC3\xA9 by an artist\r\n"
                                      "setAttr \".currentRenderer\" -type \"string\" \"arnold\";\n"
                                      "setAttr \".currentRenderer\" -type \"string\" \"vray\";\n");
  EXPECT_EQ(build("{}", DccKind::Maya, scene).extra.at("active_renderer"), "arnold");
  // The plug-in's own value wins and the scene is not consulted, even when that value is null.
  EXPECT_EQ(build(R"({"active_renderer": "redshift"})", DccKind::Maya, scene).extra.at("active_renderer"),
            "redshift");
  EXPECT_TRUE(build(R"({"active_renderer": null})", DccKind::Maya, scene).extra.at("active_renderer").is_null());
  // A scene with bytes that are not UTF-8 names none: nothing is decoded in part.
  const std::string stray = dir.write("stray.ma",
                                      "//Maya ASCII 2024 scene\n// caf\xE9 by \xFF artist\r\n"
                                      "setAttr \".currentRenderer\" -type \"string\" \"arnold\";\n");
  EXPECT_FALSE(build("{}", DccKind::Maya, stray).extra.contains("active_renderer"));
  // Only .ma scenes are read; a missing one leaves the sidecar as it was.
  EXPECT_FALSE(build("{}", DccKind::Maya, dir.file("gone.ma")).extra.contains("active_renderer"));
  // Holds the same renderer line as the ASCII scene, so only the .mb extension can keep it from
  // being read.
  const std::string binary =
      dir.write("shot.mb", "setAttr \".currentRenderer\" -type \"string\" \"arnold\";\n");
  EXPECT_FALSE(build("{}", DccKind::Maya, binary).extra.contains("active_renderer"));
}

}  // namespace
}  // namespace vlx::dcc
