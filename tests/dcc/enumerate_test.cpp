/*
 * Exercises scene enumeration: finding the files a DCC scene refers to, by scanning Maya ASCII
 * text in-process or by running an interpreter or asset-listing tool and parsing what it prints.
 * The first tests feed strings straight to the word tables, path helpers, parsers and enumerator
 * choice. The later ones start a fake interpreter whose scene file is itself a JSON order telling
 * it what to print, how to exit and which processes to leave behind. Those runs use shortened
 * limits, and afterwards the tests compare the assets or the exact error text and check that no
 * started process is left.
 */
#include "dcc/enumerate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <map>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "dcc_fixtures.hpp"

namespace vlx::dcc {
namespace {

using testing::ScratchDir;
using json = nlohmann::json;

// Short limits: the hang and flood cases end in about a second instead of twenty minutes.
ChildLimits short_limits() {
  // Two of these numbers reappear in messages expected by FailedRunsStopTheSubmission: 1500 ms as
  // it stands, and 1 << 20 as 1048576 bytes. Change them together with those texts.
  ChildLimits limits;
  limits.time_limit = std::chrono::milliseconds(1500);
  limits.term_grace = std::chrono::milliseconds(500);
  limits.drain_after_exit = std::chrono::milliseconds(300);
  limits.stdout_cap = 1 << 20;
  return limits;
}

// Each byte as the code point of the same value: the fake interpreter writes "out" back as Latin-1, so any byte
// sequence can be asked for through JSON.
std::string bytes_for_fake(std::string_view bytes) {
  // A byte below 0x80 is the same in Latin-1 and UTF-8 and is copied; the others become two bytes.
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // For 0xE9 the top two bits are 3, giving 0xC3, and the low six are 0x29, giving 0xA9: the
      // UTF-8 form of U+00E9.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// The returned path is handed to an enumerator as the scene, but the file's content is the order
// for the fake, whatever its extension says. The "out" text must be converted before dump(), which
// throws on a string that is not valid UTF-8.
std::string scene_for_fake(const ScratchDir& dir, const std::string& name, json order) {
  if (order.contains("out")) order["out"] = bytes_for_fake(order["out"].get<std::string>());
  return dir.write(name, order.dump());
}

// The sequence flag is given by hand rather than worked out from the path, so a wrong flag from
// the code under test shows up as a difference.
EnumeratedAsset asset(std::string path, AssetKind kind, bool sequence = false) {
  return EnumeratedAsset{std::move(path), sequence, kind};
}

// An error may carry no command part; the placeholder then makes the comparison fail with readable
// text instead of dereferencing null.
std::string error_code(const Error& error) { return error.cmd() ? error.cmd()->code : "(no code)"; }
std::string error_message(const Error& error) { return error.cmd() ? error.cmd()->message : error.chain(); }

TEST(AssetKinds, ScriptWordsAreExactToolWordsIgnoreCase) {
  // Script words match by exact case, so "Bitmap" falls to Other although "bitmap" is a texture.
  // An unknown or empty word is Other too, not an error.
  const std::vector<std::pair<std::string, AssetKind>> script_words = {
      {"bitmap", AssetKind::Texture},         {"image", AssetKind::Texture},
      {"texture", AssetKind::Texture},        {"image_sequence", AssetKind::Texture},
      {"xref_object", AssetKind::ObjectReference}, {"reference", AssetKind::SceneReference},
      {"library", AssetKind::SceneReference}, {"xref_scene", AssetKind::SceneReference},
      {"proxy", AssetKind::Proxy},            {"redshift", AssetKind::Proxy},
      {"ies", AssetKind::LightProfile},       {"photometric_ies", AssetKind::LightProfile},
      {"cache", AssetKind::Cache},            {"volume", AssetKind::Cache},
      {"movieclip", AssetKind::Cache},        {"general", AssetKind::Other},
      {"Bitmap", AssetKind::Other},           {"hda", AssetKind::Other},
      {"", AssetKind::Other},
  };
  for (const auto& [word, kind] : script_words) EXPECT_EQ(asset_kind_of_script_word(word), kind) << word;

  // The tool has its own smaller vocabulary: "bitmap" and "xref_scene" mean something in a
  // script's output but are Other here, so the two tables cannot be merged.
  const std::vector<std::pair<std::string, AssetKind>> tool_words = {
      {"image", AssetKind::Texture}, {"IMAGE", AssetKind::Texture},        {"Library", AssetKind::SceneReference},
      {"cache", AssetKind::Cache},   {"VOLUME", AssetKind::Cache},         {"MovieClip", AssetKind::Cache},
      {"bitmap", AssetKind::Other},  {"general", AssetKind::Other},        {"xref_scene", AssetKind::Other},
  };
  for (const auto& [word, kind] : tool_words) EXPECT_EQ(asset_kind_of_tool_word(word), kind) << word;
}

TEST(EnumeratedAssets, SequenceFlagComesFromTheFileNameAlone) {
  // The flag is decided from the last path component after trailing separators are dropped.
  // "/tex/shot.$F4.bgeo/" is therefore judged as "shot.$F4.bgeo", while "/tex/<UDIM>/wood.exr" is
  // judged as "wood.exr".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/tex/wood_<UDIM>.exr", true},
      {"/render/shot.####.exr", true},
      {"/tex/wood.1001.exr", false},   // a frame number in plain digits is one file
      {"/tex/<UDIM>/wood.exr", false},  // a token in a folder name does not make the file a series
      {"/tex/shot.$F4.bgeo/", true},    // trailing separators do not hide the name
      {"/tex/..", false},
      {"", false},
      {"/tex/wood_\xff<UDIM>.exr", false},  // a name that is not UTF-8 is tested as no name
  };
  for (const auto& [path, sequence] : cases) {
    EXPECT_EQ(make_enumerated_asset(path, AssetKind::Texture).is_sequence, sequence) << path;
  }
}

TEST(EnumeratedAssets, ManifestPathSitsBesideTheScene) {
  // Only the last extension gives way to "_files.json", so "shot.v2.mb" keeps ".v2". A leading dot
  // starts a name, not an extension, which is why ".hidden" stays whole. The byte 0xFF, never
  // valid in UTF-8, becomes the three bytes of U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/p/shot.ma", "/p/shot_files.json"},
      {"/p/shot.v2.mb", "/p/shot.v2_files.json"},
      {"/p/shot", "/p/shot_files.json"},
      {"/p/.hidden", "/p/.hidden_files.json"},
      {"shot.c4d", "shot_files.json"},
      {"/p/sh\xffot.ma", "/p/sh\xEF\xBF\xBDot_files.json"},
  };
  for (const auto& [scene, manifest] : cases) EXPECT_EQ(sidecar_files_json_path(scene), manifest) << scene;
}

TEST(ScriptOutput, LineProtocol) {
  // Thirteen lines give seven assets. Six are dropped without ending the parse: the banner, the
  // array, the record with an empty path, the one whose path is a number, the broken JSON and the
  // blank line. A type that is absent, unknown or not a string still keeps the record, as Other.
  const std::string output =
      "Maya 2024 starting\n"
      "  {\"path\": \"/t/a.png\", \"type\": \"bitmap\", \"missing\": false}\r\n"
      "{\"path\": \"/t/b.abc\"}\n"
      "[\"/t/array.png\"]\n"
      "{\"path\": \"\", \"type\": \"_render_engine\", \"engine\": \"arnold\"}\n"
      "{\"path\": \"/t/c.png\", \"type\": \"Bitmap\"}\n"
      "{\"path\": \"/t/d.png\", \"type\": 7}\n"
      "{\"path\": 5, \"type\": \"bitmap\"}\n"
      "{\"path\": \"/t/broken.png\", \"type\": \n"
      "\n"
      "{\"path\": \"/t/n\xe9.png\", \"type\": \"proxy\"}\n"
      "{\"path\": \"/t/seq.<UDIM>.exr\", \"type\": \"image\"}\n"
      "{\"path\": \"/t/a.png\", \"type\": \"bitmap\"}";  // a repeat, and no final line break
  // Order follows the output and the repeated a.png stays: the parser does not remove duplicates.
  const std::vector<EnumeratedAsset> expected = {
      asset("/t/a.png", AssetKind::Texture),
      asset("/t/b.abc", AssetKind::Other),
      asset("/t/c.png", AssetKind::Other),
      asset("/t/d.png", AssetKind::Other),
      asset("/t/n\xEF\xBF\xBD.png", AssetKind::Proxy),
      asset("/t/seq.<UDIM>.exr", AssetKind::Texture, true),
      asset("/t/a.png", AssetKind::Texture),
  };
  EXPECT_EQ(parse_script_output(output), expected);
}

TEST(ScriptOutput, AssetListToolLines) {
  // Each line is trimmed, then split at its first tab, and both halves are trimmed again, so "
  // LIBRARY " still matches. A line with no tab is a path of kind Other, and a line of blanks
  // gives nothing.
  const std::string output =
      "/t/a.png\timage\n"
      "  /t/lib.blend \t LIBRARY \r\n"
      "/t/alone.png\n"
      " \t \n"
      "\tcache\n"  // trimmed first: the tab goes, and the word is the path
      "/t/v.vdb\tvolume\textra\n";
  const std::vector<EnumeratedAsset> expected = {
      asset("/t/a.png", AssetKind::Texture),
      asset("/t/lib.blend", AssetKind::SceneReference),
      asset("/t/alone.png", AssetKind::Other),
      asset("cache", AssetKind::Other),
      asset("/t/v.vdb", AssetKind::Other),  // the type is all the text after the first tab
  };
  EXPECT_EQ(parse_asset_list_output(output), expected);
}

TEST(ChooseEnumerator, ByExtensionAndEnvironment) {
  // Stands in for the process environment. The lookup below captures it by reference, so later
  // changes to the map are seen without building a new lookup.
  std::map<std::string, std::string> env;
  const EnvLookup lookup = [&](const char* name) -> std::optional<std::string> {
    const auto found = env.find(name);
    // Absent and empty are different answers: an absent variable leads to NoInterpreter, while an
    // empty one is accepted as a path.
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
  // .ma needs no interpreter at all.
  auto chosen = choose_scene_enumerator("/p/a.ma", lookup);
  // The map is still empty at this point, so success here shows that .ma depends on no variable.
  ASSERT_TRUE(chosen);
  EXPECT_NE(dynamic_cast<MayaAsciiScanner*>(chosen->get()), nullptr);

  struct Case {
    std::string scene;
    std::string dcc_name;
    std::vector<std::string> variables;  // the first is the one used
    std::optional<ScriptDcc> dcc;        // nullopt: the asset-listing tool
  };
  const std::vector<Case> cases = {
      {"/p/A.MB", "Maya", {"VLX_MAYAPY_PATH"}, ScriptDcc::Maya},
      {"/p/a.max", "3ds Max", {"VLX_MAXBATCH_PATH"}, ScriptDcc::Max},
      {"/p/a.c4d", "Cinema 4D", {"VLX_C4DPY_PATH"}, ScriptDcc::Cinema4d},
      {"/p/a.hip", "Houdini", {"VLX_HYTHON_PATH"}, ScriptDcc::Houdini},
      {"/p/a.hipnc", "Houdini", {"VLX_HYTHON_PATH"}, ScriptDcc::Houdini},
      {"/p/a.HIPLC", "Houdini", {"VLX_HYTHON_PATH"}, ScriptDcc::Houdini},
      {"/p/a.blend", "Blender", {"VLX_BLENDER_PATH"}, ScriptDcc::Blender},
      {"/p/a.blend", "Blender", {"VLX_BAT_PATH", "VLX_BLENDER_PATH"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts with no variables set, to see the refusal first; values left from the case
    // before could otherwise supply an interpreter.
    env.clear();
    const auto missing = choose_scene_enumerator(c.scene, lookup);
    ASSERT_FALSE(missing) << c.scene;
    EXPECT_EQ(missing.error().reason, NoEnumerator::Reason::NoInterpreter) << c.scene;
    EXPECT_EQ(missing.error().dcc_name, c.dcc_name) << c.scene;

    // The value spells out the variable it came from, so the path checks below tell which variable
    // was read. In the last Blender case both are set, and the asset-listing tool must win over
    // Blender itself.
    for (const auto& variable : c.variables) env[variable] = "/opt/" + variable;
    const auto found = choose_scene_enumerator(c.scene, lookup);
    ASSERT_TRUE(found) << c.scene;
    if (c.dcc) {
      // The pointer is null if the chosen enumerator has another type, hence the ASSERT before it
      // is used.
      const auto* script = dynamic_cast<ScriptEnumerator*>(found->get());
      ASSERT_NE(script, nullptr) << c.scene;
      EXPECT_EQ(script->dcc(), *c.dcc);
      EXPECT_EQ(script->interpreter(), "/opt/" + c.variables.front());
    } else {
      const auto* tool = dynamic_cast<AssetListEnumerator*>(found->get());
      ASSERT_NE(tool, nullptr) << c.scene;
      EXPECT_EQ(tool->tool(), "/opt/VLX_BAT_PATH");
    }
  }
  // An empty value counts as set (and then fails to start, loudly).
  env = {{"VLX_MAYAPY_PATH", ""}};
  EXPECT_TRUE(choose_scene_enumerator("/p/a.mb", lookup));

  // Only the text after the last dot counts, so "a.MA.bak" is a "bak" file and not Maya ASCII.
  // With no extension at all the message ends in an empty one: "unsupported scene type '.'".
  for (const auto& [scene, extension] : std::vector<std::pair<std::string, std::string>>{
           {"/p/a.abc", "abc"}, {"/p/scene", ""}, {"/p/a.MA.bak", "bak"}}) {
    const auto refused = choose_scene_enumerator(scene, lookup);
    ASSERT_FALSE(refused) << scene;
    EXPECT_EQ(refused.error().reason, NoEnumerator::Reason::UnsupportedType);
    EXPECT_EQ(refused.error().unsupported_message(), "unsupported scene type '." + extension + "'");
  }
}

// --- Maya ASCII ------------------------------------------------------------------------------------------------

TEST(MayaAscii, FindsReferencesAndStringAttributes) {
  ScratchDir dir;
  const std::string long_line(3u << 20, 'x');  // longer than a read block: the scanner must join the pieces
  // Beyond the lines that should match, the scene holds three that must not: the "file -rdi" line
  // for set.mb, the short attribute ".ftn" and the unrelated ".notes", although the last two hold
  // .png paths. Line ends are mixed, and the final line has no line break but must still be
  // scanned.
  const std::string scene = dir.write(
      "shot.ma",
      "//Maya ASCII 2024 scene\n"
      "//Name: shot.ma\n"
      "file -rdi 1 -ns \"set\" -rfn \"setRN\" \"/assets/set.mb\";\n"
      "file -r -ns \"chars\" -dr 1 -rfn \"charsRN\" -typ \"mayaAscii\" \"/assets/chars.ma\";\r\n"
      "createNode file -n \"file1\";\n"
      "\tsetAttr \".ftn\" -type \"string\" \"/tex/short.png\";\n"
      "\tsetAttr \".fileTextureName\" -type \"string\" \"/tex/wood_<UDIM>.exr\";\r\n"
      "\tsetAttr \".cacheName\" -type \"string\" \"/cache/sim\";\n"
      "\tsetAttr \".cachePath\" -type \"string\" \"/cache/path\";\n"
      "\tsetAttr \".filename\" -type \"string\" \"/other/any.txt\";\n"
      "\tsetAttr \".imageName\" -type \"string\" \"/tex/img.####.png\";\n"
      "\tsetAttr \".notes\" -type \"string\" \"/not/a/file.png\";\n"
      "// " + long_line + "\n"
      "file -r \"/assets/both.mb\"; setAttr \".fileName\" -type \"string\" \"/tex/both.png\";\n"
      "\tsetAttr \".fileName\" -type \"string\" \"/tex/last.png\";");
  // In file order. The kind depends on more than the path: "/cache/sim" has no extension and is
  // Cache because of its attribute.
  const std::vector<EnumeratedAsset> expected = {
      asset("/assets/chars.ma", AssetKind::SceneReference),
      asset("/tex/wood_<UDIM>.exr", AssetKind::Texture, true),
      asset("/cache/sim", AssetKind::Cache),
      asset("/cache/path", AssetKind::Cache),
      asset("/other/any.txt", AssetKind::Other),
      asset("/tex/img.####.png", AssetKind::Texture, true),
      asset("/assets/both.mb", AssetKind::SceneReference),  // a line matching both rules gives the reference only
      asset("/tex/last.png", AssetKind::Texture),
  };
  auto found = MayaAsciiScanner().enumerate(scene);
  // Must be an ASSERT: the error's text is there only on failure, and the list read below only on
  // success.
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(*found, expected);
}

// One Latin-1 byte anywhere (an artist's name in a comment) used to end the scan with no assets at all, and the
// scene shipped without textures.
TEST(MayaAscii, InvalidUtf8IsReplacedNotFatal) {
  ScratchDir dir;
  // One bad byte stands in a comment and one inside a path. The first must not hide the lines
  // after it; the second must cost only itself, with the rest of the path kept.
  const std::string scene = dir.write("latin1.ma",
                                      "//Maya ASCII 2024 scene\n"
                                      "//Last modified by: Jos\xe9\n"
                                      "\tsetAttr \".fileTextureName\" -type \"string\" \"/tex/wood.png\";\n"
                                      "\tsetAttr \".fileTextureName\" -type \"string\" \"/tex/caf\xe9.png\";\n");
  auto found = MayaAsciiScanner().enumerate(scene);
  ASSERT_TRUE(found) << found.error().chain();
  const std::vector<EnumeratedAsset> expected = {asset("/tex/wood.png", AssetKind::Texture),
                                                 asset("/tex/caf\xEF\xBF\xBD.png", AssetKind::Texture)};
  EXPECT_EQ(*found, expected);
}

TEST(MayaAscii, UnreadableScenesFailAsNotPackaged) {
  ScratchDir dir;
  const std::string fifo = dir.file("pipe.ma");
  // Without this check a failed mkfifo would turn the FIFO case into a second absent-file case,
  // and the blocking open would go untested.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Three ways of not being a readable scene: nothing there, a FIFO and a directory. All must give
  // the same code, with the path in the message so the user can tell which scene it was.
  for (const std::string& scene : {dir.file("absent.ma"), fifo, dir.path().string()}) {
    auto found = MayaAsciiScanner().enumerate(scene);  // the FIFO must not block waiting for a writer
    ASSERT_FALSE(found) << scene;
    EXPECT_EQ(error_code(found.error()), "render.not-packaged");
    EXPECT_NE(error_message(found.error()).find(scene), std::string::npos) << error_message(found.error());
  }
}

// --- interpreter runs against the fake ------------------------------------------------------------------------

const char* const kTwoRecords =
    "{\"path\": \"/t/a.png\", \"type\": \"bitmap\"}\n"
    "{\"path\": \"/t/ref.mb\", \"type\": \"reference\"}\n";

TEST(ScriptRun, EachDccGetsItsArgvOrderPrivateScriptAndCleanProcess) {
  ScratchDir dir;
  // A descriptor this process leaves open across exec: the child must not see it.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  const std::vector<EnumeratedAsset> expected = {asset("/t/a.png", AssetKind::Texture),
                                                 asset("/t/ref.mb", AssetKind::SceneReference)};
  // The DCC is passed in directly, so the scene needs no matching extension here. The same JSON
  // lines must parse alike whichever DCC's argument order was used to start the fake.
  for (const auto dcc : {ScriptDcc::Maya, ScriptDcc::Max, ScriptDcc::Blender, ScriptDcc::Houdini,
                         ScriptDcc::Cinema4d}) {
    const auto scene = scene_for_fake(dir, "scene", {{"mode", "print"}, {"out", kTwoRecords}});
    const ScriptEnumerator enumerator(dcc, testing::fake_interpreter(), short_limits());
    auto found = enumerator.enumerate(scene);
    ASSERT_TRUE(found) << enum_script(dcc).file_name << ": " << found.error().chain();
    EXPECT_EQ(*found, expected) << enum_script(dcc).file_name;
  }
  // The tool's runs are parsed as tab-separated lines rather than JSON, so the fake is asked for
  // that form.
  const auto scene = scene_for_fake(dir, "scene.blend", {{"mode", "print"}, {"out", "/t/a.png\timage\n"}});
  auto listed = AssetListEnumerator(testing::fake_interpreter(), short_limits()).enumerate(scene);
  ASSERT_TRUE(listed) << listed.error().chain();
  EXPECT_EQ(*listed, std::vector<EnumeratedAsset>{asset("/t/a.png", AssetKind::Texture)});
  ::close(leaked);
}

TEST(ScriptRun, PrivateScriptFolderIsRemovedAfterwards) {
  ScratchDir dir;
  const auto scene = scene_for_fake(dir, "scene.mb", {{"mode", "print"}, {"report_script_dir", true}});
  auto found = ScriptEnumerator(ScriptDcc::Maya, testing::fake_interpreter(), short_limits()).enumerate(scene);
  ASSERT_TRUE(found) << found.error().chain();
  // The fake reports the folder its script was in as the path of its one record, which is how the
  // test learns a name that was chosen inside enumerate().
  ASSERT_EQ(found->size(), 1u);
  const std::filesystem::path folder = found->front().path;
  // rfind with start position 0 can match only at the front, so this is a "starts with" test. It
  // also guards the next check, which any made-up path would pass.
  EXPECT_EQ(folder.filename().string().rfind("vlx-enum-", 0), 0u) << folder;
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
}

TEST(ScriptRun, OutputThatIsNotAClean) {
  ScratchDir dir;
  struct Case {
    std::string name;
    json order;
    std::vector<EnumeratedAsset> expected;
  };
  // What was listed decides, not how the interpreter ended: exit 2 or a crash after two records
  // still succeeds with both. An empty listing is accepted with exit 0; the same exit 2 with
  // nothing listed is a failure in FailedRunsStopTheSubmission.
  const std::vector<Case> cases = {
      {"crlf and garbage",
       {{"mode", "print"},
        {"out", "Loading plug-in...\r\n{\"path\": \"/t/a.png\", \"type\": \"bitmap\"}\r\nTraceback (not json\r\n"
                "{\"path\": \"/t/caf\xe9.png\", \"type\": \"bitmap\"}\r\n\xff\xfe\r\n"}},
       {asset("/t/a.png", AssetKind::Texture), asset("/t/caf\xEF\xBF\xBD.png", AssetKind::Texture)}},
      {"nothing at all, exit 0: a scene with no files", {{"mode", "print"}, {"out", ""}}, {}},
      {"exit 2 after listing", {{"mode", "print"}, {"out", kTwoRecords}, {"exit", 2}},
       {asset("/t/a.png", AssetKind::Texture), asset("/t/ref.mb", AssetKind::SceneReference)}},
      {"crash after listing", {{"mode", "crash"}, {"out", kTwoRecords}},
       {asset("/t/a.png", AssetKind::Texture), asset("/t/ref.mb", AssetKind::SceneReference)}},
      {"exits, leaving a child that holds the output open",
       {{"mode", "leave_child"}, {"out", kTwoRecords}, {"grandchild_pid_file", dir.file("left.pid")}},
       {asset("/t/a.png", AssetKind::Texture), asset("/t/ref.mb", AssetKind::SceneReference)}},
  };
  for (const auto& c : cases) {
    const auto scene = scene_for_fake(dir, "scene.c4d", c.order);
    auto found = ScriptEnumerator(ScriptDcc::Cinema4d, testing::fake_interpreter(), short_limits()).enumerate(scene);
    ASSERT_TRUE(found) << c.name << ": " << found.error().chain();
    EXPECT_EQ(*found, c.expected) << c.name;
  }
  // Once the run is over, the child it left behind has been ended too (and its id may be anyone's by now).
  const auto pid = testing::read_file(dir.file("left.pid"));
  // Without a pid the next check would have nothing to look at, and std::stoi would throw on the
  // empty text.
  ASSERT_FALSE(pid.empty()) << "the fake started no grandchild";
  EXPECT_TRUE(testing::process_ended(std::stoi(pid))) << "the child left behind outlived the run";
}

// An interpreter that could not load the scene (Cinema 4D exits 2), crashed, hung or never started used to count as
// "no files", and the scene went to the farm without its textures.
TEST(ScriptRun, FailedRunsStopTheSubmission) {
  ScratchDir dir;
  struct Case {
    std::string name;
    std::string interpreter;
    json order;
    std::string reason;
  };
  const std::string fake = testing::fake_interpreter();
  // A nonzero exit or a signal fails only when no file was listed, and the engine line does not
  // count as one because its path is empty. The hang case fails although it prints two good
  // records: a listing cut off by the time limit may be incomplete, so it is not used. Signal 6 is
  // SIGABRT.
  const std::vector<Case> cases = {
      {"scene cannot be loaded", fake, {{"mode", "print"}, {"exit", 2}}, "exited with status 2 without listing any file"},
      {"only the engine line", fake,
       {{"mode", "print"}, {"out", "{\"path\": \"\", \"type\": \"_render_engine\", \"engine_id\": 1023342}\n"},
        {"exit", 1}},
       "exited with status 1 without listing any file"},
      {"crash before listing", fake, {{"mode", "crash"}}, "ended by signal 6 without listing any file"},
      {"hang", fake, {{"mode", "hang"}, {"out", kTwoRecords}}, "did not finish within 1500 ms"},
      {"flood", fake, {{"mode", "flood"}}, "printed more than 1048576 bytes"},
      {"missing interpreter", dir.file("no/c4dpy"), {{"mode", "print"}},
       "spawn " + dir.file("no/c4dpy") + ": No such file or directory (os error 2)"},
      {"empty interpreter variable", "", {{"mode", "print"}}, "spawn : No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto scene = scene_for_fake(dir, "scene.c4d", c.order);
    auto found = ScriptEnumerator(ScriptDcc::Cinema4d, c.interpreter, short_limits()).enumerate(scene);
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(error_code(found.error()), "render.not-packaged") << c.name;
    // The whole message is compared. A run that started is described as interpreter, space,
    // reason; a failed start already names the program after "spawn", so nothing goes in front.
    // With an empty interpreter that name is empty too, which gives "spawn : No such file".
    EXPECT_EQ(error_message(found.error()), "could not list the files of " + scene + ": " +
                                                (c.interpreter.empty() || c.reason.rfind("spawn", 0) == 0
                                                     ? c.reason
                                                     : c.interpreter + " " + c.reason))
        << c.name;
  }
}

TEST(ScriptRun, TimeLimitEndsTheWholeProcessGroup) {
  ScratchDir dir;
  // The second round has the fake ignore SIGTERM, so a polite request is not enough to end it and
  // the run has to go further.
  for (const bool ignore_term : {false, true}) {
    // Each round has its own pid file; with a shared one, the second round could pass on the pid
    // left by the first.
    const auto pid_file = dir.file(ignore_term ? "stubborn.pid" : "polite.pid");
    const auto scene = scene_for_fake(
        dir, "scene.hip", {{"mode", "hang"}, {"ignore_term", ignore_term}, {"grandchild_pid_file", pid_file}});
    auto found = ScriptEnumerator(ScriptDcc::Houdini, testing::fake_interpreter(), short_limits()).enumerate(scene);
    ASSERT_FALSE(found);
    EXPECT_NE(error_message(found.error()).find("did not finish"), std::string::npos) << error_message(found.error());
    const auto pid = testing::read_file(pid_file);
    ASSERT_FALSE(pid.empty()) << "the fake started no grandchild";
    EXPECT_TRUE(testing::process_ended(std::stoi(pid))) << "the interpreter's child outlived the time limit";
  }
}

// The processes a scattering fake noted ("pid starttime" lines) that are still there, zombies included: the same
// pid with the same start time. A pid that went to some other process since does not count.
std::vector<std::string> still_there(const std::string& pid_file) {
  std::vector<std::string> found;
  std::istringstream lines(testing::read_file(pid_file));
  // Stops at the first incomplete pair, so a line that lacks its start time is not looked up.
  for (std::string pid, start; lines >> pid >> start;) {
    const std::string stat = testing::read_file("/proc/" + pid + "/stat");
    // The second field of the stat line is the process name in parentheses, which may itself hold
    // spaces and parentheses. Only after the last ')' can the line be split on blanks.
    const auto close = stat.rfind(')');
    // No ')' means there was no stat line to read: the process is gone.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    const std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    // The fields here begin with the third of the stat line, so index 19 is field 22, the start
    // time. Both it and the noted value are compared as text.
    if (fields.size() > 19 && fields[19] == start) found.push_back(pid);
  }
  return found;
}

// Counts line breaks, so a line still being written is not counted yet. That matters where the
// count is polled while the fake is running.
std::size_t noted(const std::string& pid_file) {
  const std::string text = testing::read_file(pid_file);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Children that leave the interpreter's group and session (setsid), and the orphans they leave, are ended with it:
// at the time limit, and once a run that exited on its own is over.
TEST(ScriptRun, NothingTheInterpreterStartedOutlivesTheRun) {
  ScratchDir dir;
  ChildLimits limits = short_limits();
  limits.time_limit = std::chrono::seconds(3);  // room for the fake to start its twenty
  // "hang" is ended by the time limit and must fail; "exit" finishes by itself and must return its
  // two records. The clean-up has to be complete on both paths.
  for (const std::string then : {"hang", "exit"}) {
    const auto pid_file = dir.file(then + ".pids");
    const auto scene = scene_for_fake(dir, "scene-" + then + ".c4d",
                                      {{"mode", "scatter"}, {"count", 10}, {"pid_file", pid_file}, {"then", then},
                                       {"out", kTwoRecords}});
    auto found = ScriptEnumerator(ScriptDcc::Cinema4d, testing::fake_interpreter(), limits).enumerate(scene);
    if (then == "hang") {
      ASSERT_FALSE(found);
      EXPECT_NE(error_message(found.error()).find("did not finish"), std::string::npos) << error_message(found.error());
    } else {
      ASSERT_TRUE(found) << found.error().chain();
      EXPECT_EQ(found->size(), 2u);
    }
    // A count of 10 makes the fake note twenty processes. This check gives the next one its
    // meaning: with an empty pid file, nothing would be still there either.
    EXPECT_EQ(noted(pid_file), 20u) << then;
    EXPECT_EQ(still_there(pid_file), std::vector<std::string>{}) << then;
  }
}

// The client killed outright while the interpreter runs: what the interpreter started ends too. The client is a
// process forked here, under a subreaper of the test's own that waits for everything left to end.
TEST(ScriptRun, TheEndOfTheClientEndsWhatTheInterpreterStarted) {
  ScratchDir dir;
  const auto pid_file = dir.file("scattered.pids");
  const auto scene = scene_for_fake(dir, "scene.lst", {{"mode", "scatter"}, {"count", 10}, {"pid_file", pid_file}});
  const std::vector<std::string> argv{testing::fake_interpreter(), "list", scene};
  // The subreaper setting is made in this extra process, so it does not stay on the test process
  // for the tests that follow.
  const pid_t keeper = ::fork();
  ASSERT_GE(keeper, 0);
  if (keeper == 0) {
    ::alarm(120);  // a tree that never ends fails the test instead of hanging it
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // When the client dies, its orphaned descendants are handed to the nearest subreaper above
    // them, the keeper, which can then wait for them.
    const pid_t client = ::fork();
    if (client == 0) {
      ChildLimits limits;
      // Far longer than the test runs, so it is the client's death and not the time limit that has
      // to end the processes.
      limits.time_limit = std::chrono::minutes(10);
      (void)run_child(argv, limits);
      ::_exit(3);
    }
    // Waits up to 6000 times 10 ms, about a minute and so within the alarm, until all twenty are
    // noted. Killing the client earlier would test a tree that is only half started.
    for (int i = 0; i < 6000 && noted(pid_file) < 20; ++i) ::usleep(10'000);
    ::kill(client, SIGKILL);
    // Runs until no child is left, retrying when a signal interrupts. It also reaps zombies, which
    // still_there would count as present. If some process never ends, the wait blocks until the
    // alarm kills the keeper.
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    ::_exit(noted(pid_file) == 20 && still_there(pid_file).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(keeper, &status, 0), keeper);
  // An alarm shows up here as an end by signal, apart from exit status 1, which means that too few
  // processes were noted or some were still there.
  ASSERT_TRUE(WIFEXITED(status)) << "the keeper ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << testing::read_file(pid_file);
  EXPECT_EQ(still_there(pid_file), std::vector<std::string>{});
}

TEST(ScriptRun, SceneMustBeAnAbsoluteRegularFile) {
  ScratchDir dir;
  const auto fifo = dir.file("scene.mb");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The first two are not absolute, and a name starting with a dash could also be taken for an
  // option by an interpreter. The other three are absolute but are a FIFO, a missing file and a
  // directory.
  for (const std::string& scene : {std::string("relative/scene.mb"), std::string("-scene.mb"), fifo,
                                   dir.file("absent.mb"), dir.path().string()}) {
    auto found = ScriptEnumerator(ScriptDcc::Maya, testing::fake_interpreter(), short_limits()).enumerate(scene);
    ASSERT_FALSE(found) << scene;
    EXPECT_EQ(error_code(found.error()), "render.not-packaged") << scene;
  }
}

TEST(ScriptRun, UnwritableScriptFolderFailsWithTheDccsText) {
  ScratchDir dir;
  const auto scene = scene_for_fake(dir, "scene.mb", {{"mode", "print"}, {"out", kTwoRecords}});
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer getenv returned. The optional keeps "was not
  // set" apart from "was empty", so the right one is restored.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", dir.file("no-such-folder").c_str(), 1);
  // Results are only collected while TMPDIR is wrong and checked after it is restored, so a
  // failing check cannot leave later tests with a broken folder.
  std::vector<std::string> messages;
  for (const auto dcc : {ScriptDcc::Maya, ScriptDcc::Max, ScriptDcc::Blender, ScriptDcc::Houdini,
                         ScriptDcc::Cinema4d}) {
    auto found = ScriptEnumerator(dcc, testing::fake_interpreter(), short_limits()).enumerate(scene);
    messages.push_back(found ? "(enumerated)" : error_message(found.error()));
  }
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  // Same order as the DCC list in the loop above: entry i belongs to message i.
  const std::vector<std::string> texts = {"write mayapy script", "write MAXScript", "write blender script",
                                          "write hython script", "write c4dpy script"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Only the beginning is compared, up to the colon after the DCC's text; the cause that follows
    // is left open.
    EXPECT_EQ(messages[i].rfind("could not list the files of " + scene + ": " + texts[i] + ": ", 0), 0u)
        << messages[i];
  }
}

// The wait for a DCC runs on the blocking pool: with a single runtime worker, other tasks go on meanwhile.
TEST(ScriptRun, WaitingBlocksNoRuntimeThread) {
  ScratchDir dir;
  const auto scene = scene_for_fake(dir, "scene.mb", {{"mode", "hang"}});
  Runtime runtime(1, 2);
  // Set once the enumeration has returned; the other task reads it to tell whether it ran before
  // or after that moment.
  std::atomic<bool> enumeration_done{false};
  std::atomic<bool> other_ran_during{false};
  const std::shared_ptr<const SceneEnumerator> enumerator =
      std::make_shared<ScriptEnumerator>(ScriptDcc::Maya, testing::fake_interpreter(), short_limits());
  auto other = [&]() -> Task<void> {
    // The 20 ms are far below the 1500 ms the hanging fake takes, so on a free worker this task
    // finishes long before the enumeration.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    // If the wait held the only worker, this line would run after enumeration_done was set and
    // would store false.
    other_ran_during = !enumeration_done.load();
  };
  auto both = [&]() -> Task<bool> {
    // Started detached before the enumeration is awaited, so it is already queued when this
    // coroutine gives up the worker.
    asio::co_spawn(runtime.executor(), other(), asio::detached);
    auto found = co_await enumerate_on(runtime.blocking_pool(), enumerator, scene);
    enumeration_done = true;
    co_return found.has_value();
  };
  // False is the expected result: the fake hangs, so the enumeration ends in the time-limit error.
  EXPECT_FALSE(block_on(runtime.executor(), both()));
  EXPECT_TRUE(other_ran_during);
  // Called while the flags and lambdas that the coroutines hold by reference still exist; they are
  // declared after the runtime and so are destroyed before it.
  runtime.shutdown();
}

}  // namespace
}  // namespace vlx::dcc
