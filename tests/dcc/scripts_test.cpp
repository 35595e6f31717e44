// The scripts the client carries, run for real: Maya's, Houdini's and Cinema 4D's under python3 with stub DCC
// modules (tests/dcc/stub_dcc) that answer from a JSON "scene"; Blender's inside Debian's blender on a .blend that
// blender itself made. (3ds Max's MAXScript has no interpreter on Linux.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dcc/child_run.hpp"
#include "dcc/enumerate.hpp"
#include "dcc_fixtures.hpp"

namespace vlx::dcc {
namespace {

using json = nlohmann::json;
using testing::ScratchDir;

struct ScriptRun {
  ChildOutcome outcome;
  std::vector<json> records;  // every JSON object line, information records included
};

// Writes the carried script into the scratch directory under its own file name, runs it with the
// interpreter and parses its standard output. A child that could not be run is recorded with
// EXPECT, since ASSERT can't be used in a function that returns a value; the caller then gets a
// default outcome.
ScriptRun run_script(const ScratchDir& dir, ScriptDcc dcc, const std::string& interpreter, const std::string& scene) {
  const EnumScript& script = enum_script(dcc);
  const auto script_path = dir.write(std::string(script.file_name), std::string(script.text));
  std::vector<std::string> argv{interpreter};
  for (auto& argument : script.arguments(script_path, scene)) argv.push_back(argument);
  ChildLimits limits;
  limits.time_limit = std::chrono::minutes(2);
  auto outcome = run_child(argv, limits);
  EXPECT_TRUE(outcome) << outcome.error().chain();
  ScriptRun run{outcome ? *outcome : ChildOutcome{}, {}};
  std::size_t start = 0;
  // A reference into run itself, so the loop may add records but must leave the outcome alone.
  const std::string& out = run.outcome.out;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    // A last line without a newline still counts: for the output "{}", end becomes 2, the whole
    // line is taken, start becomes 3 and the loop stops.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    // Lines that don't open with a brace are skipped, such as what the host program prints itself.
    // A line that does must be valid JSON: json::parse throws otherwise, and the test fails.
    if (!line.empty() && line.front() == '{') run.records.push_back(json::parse(line));
    start = end + 1;
  }
  return run;
}

// Key order doesn't matter here, because json compares objects by their sorted keys; the order of
// records in the expected vectors does.
json record(const std::string& path, const std::string& type, bool missing) {
  return {{"path", path}, {"type", type}, {"missing", missing}};
}

// The editor's answer is a flat list read in threes: path, node attribute, status, where "1" means
// found and "0" missing. The attribute settles the type, so imageName gives a bitmap,
// cacheFileName a cache and notes a plain file. The first path also loses its outer spaces and has
// its backslashes turned into slashes. The last two strings lack a status and give no record.
TEST(MayaScript, ListsEditorFilesReferencesNodeFilesAndRenderer) {
  ScratchDir dir;
  // Node files come without a status, so the disk decides: this file exists and is expected as
  // found, while /sim/b.abc was never written and is expected as missing.
  const auto present = dir.write("tex/wood.png", "png");
  const auto scene = dir.write(
      "shot.json",
      json{{"file_path_editor",
            {" C:\\tex\\wood.png ", "file1.fileTextureName", "1", "/tex/gone.exr", "file2.fileTextureName", "0",
             "/img/plate.png", "ImagePlane1.imageName", "1", "/sim/a.abc", "alembic1.cacheFileName", "1",
             "/misc/notes.txt", "node.notes", "0", "/trailing/incomplete.png", "file9.fileTextureName"}},
           {"file_list", {"/refs/set.mb"}},
           {"references", {{"setRN", "/refs/set.mb"}, {"brokenRN", nullptr}}},
           {"nodes",
            {{"aiStandIn", {{"tree", present}}},
             {"VRayMesh", "raise"},
             {"gpuCache", {{"gpu1", ""}, {"gpu2", nullptr}}},
             {"AlembicNode", {{"abc1", "/sim/b.abc"}}}}},
           {"renderer", "arnold"}}
          .dump());
  const auto run = run_script(dir, ScriptDcc::Maya, testing::stub_interpreter(), scene);
  ASSERT_TRUE(run.outcome.clean_exit()) << run.outcome.err_tail;
  // /refs/set.mb stands in both file_list and references and is expected twice, as repeats aren't
  // merged here. The null reference, the node type that raises and the empty or null gpuCache
  // paths add nothing and don't stop the rest.
  const std::vector<json> expected = {
      record("C:/tex/wood.png", "bitmap", false),  // the editor's status decides, not the disk
      record("/tex/gone.exr", "bitmap", true),
      record("/img/plate.png", "bitmap", false),
      record("/sim/a.abc", "cache", false),
      record("/misc/notes.txt", "file", true),
      record("/refs/set.mb", "reference", true),
      record("/refs/set.mb", "reference", true),
      record(present, "proxy", false),
      record("/sim/b.abc", "cache", true),
      json{{"path", ""}, {"type", "_render_engine"}, {"engine", "arnold"}},
  };
  EXPECT_EQ(run.records, expected);
}

// A path editor that raises costs only its own records: the script writes the reason to standard
// error, goes on to the references and nodes and still exits cleanly. With a null renderer no
// _render_engine record is expected.
TEST(MayaScript, FailingPathEditorStillReportsReferencesAndNodeFiles) {
  ScratchDir dir;
  const auto scene = dir.write("shot.json", json{{"file_path_editor", "raise"},
                                                 {"references", {{"setRN", "/refs/set.mb"}}},
                                                 {"nodes", {{"gpuCache", {{"gpu1", "/c/g.abc"}}}}},
                                                 {"renderer", nullptr}}
                                                .dump());
  const auto run = run_script(dir, ScriptDcc::Maya, testing::stub_interpreter(), scene);
  ASSERT_TRUE(run.outcome.clean_exit()) << run.outcome.err_tail;
  EXPECT_NE(run.outcome.err_tail.find("filePathEditor: filePathEditor is unavailable"), std::string::npos);
  const std::vector<json> expected = {record("/refs/set.mb", "reference", true), record("/c/g.abc", "cache", true)};
  EXPECT_EQ(run.records, expected);
}

TEST(HoudiniScript, ExpandsReferencesKindsFromParmNamesSequencesNeverMissing) {
  ScratchDir dir;
  const auto hip_folder = dir.path().string();
  dir.write("geo/body.bgeo.sc", "g");
  // Each reference pairs a parm name with a path. The name picks the type: file_vdb gives a
  // volume, otlpath an hda, and a null name falls back to texture. $HIP is replaced by the scratch
  // folder, but $F4 stays in the path.
  const auto scene = dir.write(
      "shot.json",
      json{{"references",
            {{"file", "$HIP/geo/body.bgeo.sc"},
             {"sopoutput", "$HIP/cache/sim.$F4.bgeo.sc"},
             {"map", " C:\\tex\\wood_<udim>.png "},
             {"file_vdb", "/vol/smoke.vdb"},
             {"otlpath", "/hda/tool.hda"},
             {"env_map", "$BROKEN/sky.hdr"},
             {"picture", "/tex/frame.####.exr"},
             {nullptr, "/loose/file.png"},
             {"empty", ""}}},
           {"variables", {{"$HIP", hip_folder}}},
           {"out", {"ifd", "Redshift_ROP"}}}
          .dump());
  const auto run = run_script(dir, ScriptDcc::Houdini, testing::stub_interpreter(), scene);
  ASSERT_TRUE(run.outcome.clean_exit()) << run.outcome.err_tail;
  // Paths with $F4, <udim> or #### name no single file, so they are expected as not missing though
  // nothing was written for them. The empty reference gives no record, and each entry of "out"
  // gives one _render_rop record, in order.
  const std::vector<json> expected = {
      record(hip_folder + "/geo/body.bgeo.sc", "texture", false),  // "file" names no cache word
      record(hip_folder + "/cache/sim.$F4.bgeo.sc", "texture", false),
      record("C:/tex/wood_<udim>.png", "texture", false),
      record("/vol/smoke.vdb", "volume", true),
      record("/hda/tool.hda", "hda", true),
      record("$BROKEN/sky.hdr", "texture", true),  // could not be expanded: the raw text
      record("/tex/frame.####.exr", "texture", false),
      record("/loose/file.png", "texture", true),
      json{{"path", ""}, {"type", "_render_rop"}, {"rop_type", "ifd"}},
      json{{"path", ""}, {"type", "_render_rop"}, {"rop_type", "Redshift_ROP"}},
  };
  EXPECT_EQ(run.records, expected);
}

TEST(Cinema4dScript, ReportsEachFileOnceAndExitsTwoOnAnUnloadableScene) {
  ScratchDir dir;
  const auto present = dir.write("tex/on_disk.png", "p");
  // The repeated wood.png must come out once. Entries without "exists" are settled by the disk,
  // which holds on_disk.png but not absent.png, and an empty or null filename gives no record.
  const json assets = {{{"filename", "C:\\tex\\wood.png"}, {"exists", true}},
                       {{"filename", "C:\\tex\\wood.png"}, {"exists", true}},
                       {{"filename", "/tex/gone.png"}, {"exists", false}},
                       {{"filename", present}},
                       {{"filename", "/tex/absent.png"}},
                       {{"filename", ""}},
                       {{"filename", nullptr}}};
  // Both asset calls must lead to the same records; old_api selects GetAllAssets over
  // GetAllAssetsNew, and the scene file is overwritten on each pass.
  for (const bool old_api : {false, true}) {
    const auto scene = dir.write("shot.json", json{{"assets", assets}, {"old_api", old_api}, {"engine", 1023342}}.dump());
    const auto run = run_script(dir, ScriptDcc::Cinema4d, testing::stub_interpreter(), scene);
    ASSERT_TRUE(run.outcome.clean_exit()) << run.outcome.err_tail;
    const std::vector<json> expected = {
        record("C:/tex/wood.png", "bitmap", false),
        record("/tex/gone.png", "bitmap", true),
        record(present, "bitmap", false),
        record("/tex/absent.png", "bitmap", true),
        json{{"path", ""}, {"type", "_render_engine"}, {"engine_id", 1023342}},
    };
    EXPECT_EQ(run.records, expected) << (old_api ? "GetAllAssets" : "GetAllAssetsNew");
  }

  // Render data that raises is only noted on standard error and the exit stays clean, unlike a
  // scene that can't be loaded.
  const auto broken_render_data = dir.write("render.json", json{{"assets", json::array()}, {"engine", "raise"}}.dump());
  const auto render_run = run_script(dir, ScriptDcc::Cinema4d, testing::stub_interpreter(), broken_render_data);
  EXPECT_TRUE(render_run.outcome.clean_exit());
  EXPECT_NE(render_run.outcome.err_tail.find("renderdata: "), std::string::npos);

  // Through the enumerator: the scene Cinema 4D cannot load stops the submission instead of shipping it bare.
  const auto unloadable = dir.write("broken.c4d", json{{"loadable", false}}.dump());
  const auto run = run_script(dir, ScriptDcc::Cinema4d, testing::stub_interpreter(), unloadable);
  EXPECT_EQ(run.outcome.end, ChildOutcome::End::Exited);
  EXPECT_EQ(run.outcome.code, 2);
  EXPECT_TRUE(run.outcome.out.empty());
  auto found = ScriptEnumerator(ScriptDcc::Cinema4d, testing::stub_interpreter()).enumerate(unloadable);
  ASSERT_FALSE(found);
  ASSERT_NE(found.error().cmd(), nullptr);
  EXPECT_EQ(found.error().cmd()->code, "render.not-packaged");
}

// Makes a .blend with blender itself: images from a file (one relative to the .blend, one absolute and missing),
// an image sequence, a generated image, a linked library, Cycles as the engine.
constexpr const char* kMakeBlend = R"py(
import sys
import bpy

out, lib = sys.argv[sys.argv.index("--") + 1:]
bpy.ops.wm.read_factory_settings(use_empty=True)
if lib == "-":
    prop = bpy.data.objects.new("Prop", None)
    bpy.context.scene.collection.objects.link(prop)
else:
    for name, path, source in (("wood", "//tex/wood.png", "FILE"), ("gone", "/nonexistent/gone.png", "FILE"),
                               ("seq", "//seq/frame.0001.png", "SEQUENCE"), ("generated", "", None)):
        image = bpy.data.images.new(name, 4, 4)
        if source:
            image.filepath_raw = path
            image.source = source
        image.use_fake_user = True
    with bpy.data.libraries.load(lib, link=True) as (source_data, linked):
        linked.objects = ["Prop"]
    for obj in linked.objects:
        bpy.context.scene.collection.objects.link(obj)
    bpy.context.scene.render.engine = "CYCLES"
bpy.ops.wm.save_as_mainfile(filepath=out, relative_remap=False)
)py";

TEST(BlenderScript, RunsInsideBlenderOnARealBlendFile) {
  const std::string blender = "/usr/bin/blender";
  if (!std::filesystem::exists(blender)) GTEST_SKIP() << "blender is not installed (scripts/setup-deps installs it)";
  ScratchDir dir;
  const auto maker = dir.write("make_blend.py", kMakeBlend);
  dir.write("tex/wood.png", "png");
  const auto lib = dir.file("lib.blend");
  const auto scene = dir.file("shot.blend");
  ChildLimits limits;
  limits.time_limit = std::chrono::minutes(2);
  // The library is made first, with "-" asking for a scene that holds only Prop. The second pass
  // links Prop from that file, so swapping the two would leave nothing to link.
  for (const auto& [out, library] : {std::pair{lib, std::string("-")}, std::pair{scene, lib}}) {
    auto made = run_child({blender, "-b", "--factory-startup", "-P", maker, "--", out, library}, limits);
    ASSERT_TRUE(made && made->clean_exit() && std::filesystem::exists(out))
        << (made ? made->out + made->err_tail : made.error().chain());
  }

  const auto run = run_script(dir, ScriptDcc::Blender, blender, scene);
  ASSERT_TRUE(run.outcome.clean_exit()) << run.outcome.err_tail;
  // The images come in name order, gone, seq, wood, not in the order they were made. The sequence
  // frame was never written and counts as missing, unlike the Houdini sequences above; the
  // generated image has no path and gives no record.
  const std::vector<json> expected = {
      record("/nonexistent/gone.png", "image", true),
      record(dir.file("seq/frame.0001.png"), "image", true),
      record(dir.file("tex/wood.png"), "image", false),  // "//" made absolute against the .blend's folder
      record(lib, "library", false),
      json{{"path", ""}, {"type", "_render_engine"}, {"engine", "CYCLES"}},
  };
  EXPECT_EQ(run.records, expected);

  // The enumerator reads the same run among blender's own lines on standard output.
  auto found = ScriptEnumerator(ScriptDcc::Blender, blender, limits).enumerate(scene);
  ASSERT_TRUE(found) << found.error().chain();
  // The engine record isn't an asset and drops out. Images become Texture, the library becomes
  // SceneReference, and the two files missing on disk stay in the list.
  const std::vector<EnumeratedAsset> assets = {
      {"/nonexistent/gone.png", false, AssetKind::Texture},
      {dir.file("seq/frame.0001.png"), false, AssetKind::Texture},
      {dir.file("tex/wood.png"), false, AssetKind::Texture},
      {lib, false, AssetKind::SceneReference},
  };
  EXPECT_EQ(*found, assets);
}

}  // namespace
}  // namespace vlx::dcc
