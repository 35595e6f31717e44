/*
 * Checks what is read from the JSON files that lie beside a scene and the errors a submission gets
 * from them. Scene info ends up as a parsed object and is held to the same size cap as a plain
 * sidecar read; the rows of _files.json are turned into pinned files or searched for signs of
 * pinning. Missing scene info counts as an empty object, while a missing manifest becomes an
 * error. The tests build real files in a scratch directory, or pass rows and flags in directly.
 */
#include "dcc/sidecars.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "dcc_fixtures.hpp"

namespace vlx::dcc {
namespace {

using testing::ScratchDir;
using json = nlohmann::json;

TEST(SceneInfo, MissingIsEmptyAndEveryOtherShapeIsCoded) {
  ScratchDir dir;
  const std::string scene = dir.write("shot/scene.final.ma", "");
  // Only the last extension is dropped before the suffix is added: scene.final.ma gives
  // scene.final_scene_info.json.
  const std::string sidecar = dir.file("shot/scene.final_scene_info.json");
  EXPECT_EQ(sidecar_path(scene, "_scene_info.json"), sidecar);

  auto missing = read_scene_info(scene);
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->dump(), "{}");

  dir.write("shot/scene.final_scene_info.json", R"({"zeta":1,"alpha":{"b":2,"a":1},"render_priority":20})");
  auto read = read_scene_info(scene);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->dump(),
            R"({"alpha":{"a":1,"b":2},"render_priority":20,"zeta":1})");  // byte order, every depth

  // (content, the message's text after the path's opening)
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"[]", "scene_info sidecar must be a JSON object, got an array (" + sidecar + ")"},
      {"null", "scene_info sidecar must be a JSON object, got null (" + sidecar + ")"},
      {"\"x\"", "scene_info sidecar must be a JSON object, got a string (" + sidecar + ")"},
      {"7", "scene_info sidecar must be a JSON object, got a number (" + sidecar + ")"},
      {"true", "scene_info sidecar must be a JSON object, got a bool (" + sidecar + ")"},
      {"\xEF\xBB\xBF{}", "scene_info sidecar is not valid JSON (" + sidecar + "): "},  // a byte-order mark
      {"{\"a\":", "scene_info sidecar is not valid JSON (" + sidecar + "): "},
  };
  // Each content replaces the last in the same file. Only the start of the message is compared,
  // because the JSON parser's own text follows for the invalid ones.
  for (const auto& [content, message] : refused) {
    dir.write("shot/scene.final_scene_info.json", content);
    auto error = read_scene_info(scene);
    ASSERT_FALSE(error) << content;
    EXPECT_EQ(error.error().code, "render.scene-info-invalid");
    EXPECT_TRUE(error.error().message.starts_with(message)) << error.error().message;
  }

  std::filesystem::remove(sidecar);
  std::filesystem::create_directory(sidecar);  // there, but no file to read
  auto unreadable = read_scene_info(scene);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, "render.scene-info-invalid");
  EXPECT_TRUE(unreadable.error().message.starts_with("scene_info sidecar unreadable (" + sidecar + "): "))
      << unreadable.error().message;
}

// What lies in a sidecar's place is read only when it is a small regular file at the name itself: a FIFO never waits
// for a writer, a link (to /dev/zero, to a file elsewhere) is not followed, and a file past 16 MiB is refused before
// it is read, with the code a submission fails with.
TEST(SidecarFile, OnlyASmallRegularFileAtTheNameIsRead) {
  ScratchDir dir;
  const std::string scene = dir.write("shot/scene.ma", "");
  const std::string elsewhere = dir.write("elsewhere.json", R"({"a":1})");
  const std::string sidecar = dir.file("shot/scene_scene_info.json");

  dir.write("shot/scene_scene_info.json", R"({"a":1})");
  // There are two layers to test before reading the text: the outer one holds the error, the inner
  // one may be empty.
  auto small = read_sidecar_file(sidecar);
  ASSERT_TRUE(small && *small);
  EXPECT_EQ(**small, R"({"a":1})");

  // One thing to put at the sidecar's name, and the answer expected for it.
  struct Planted {
    std::string what;
    std::function<void()> plant;
    std::string message;  // empty: refused as too large
  };
  // In the last entry resize_file grows a one-byte file with zero bytes to one past the cap, so no
  // such buffer has to be built and written.
  const std::vector<Planted> planted = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(sidecar.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", sidecar); },
       "a symbolic link, which is not followed"},
      {"a link to a file elsewhere", [&] { std::filesystem::create_symlink(elsewhere, sidecar); },
       "a symbolic link, which is not followed"},
      {"a file one byte past 16 MiB",
       [&] { std::filesystem::resize_file(dir.write("shot/scene_scene_info.json", "{"), kSidecarMaxBytes + 1); }, ""},
  };
  for (const auto& p : planted) {
    // Clears the name for the next plant, since mkfifo and create_symlink fail on a taken one. A
    // link is removed itself; its target, /dev/zero or elsewhere.json, stays.
    std::filesystem::remove(sidecar);
    p.plant();
    auto read = read_sidecar_file(sidecar);
    ASSERT_FALSE(read) << p.what;
    EXPECT_EQ(read.error().too_large, p.message.empty()) << p.what;
    if (!p.message.empty()) {
      EXPECT_EQ(read.error().message, p.message) << p.what;
    }
  }

  // At the cap it is still read; past it, the scene info fails as a submission does.
  std::filesystem::remove(sidecar);
  // The cap is inclusive: exactly kSidecarMaxBytes is read in full, one byte more is refused.
  std::filesystem::resize_file(dir.write("shot/scene_scene_info.json", "{"), kSidecarMaxBytes);
  auto at_cap = read_sidecar_file(sidecar);
  ASSERT_TRUE(at_cap && *at_cap);
  EXPECT_EQ((*at_cap)->size(), kSidecarMaxBytes);
  std::filesystem::resize_file(sidecar, kSidecarMaxBytes + 1);
  auto info = read_scene_info(scene);
  ASSERT_FALSE(info);
  // Too large has its own code, apart from the render.scene-info-invalid that bad JSON and
  // unreadable paths get.
  EXPECT_EQ(info.error().code, "render.not-packaged");
  EXPECT_EQ(info.error().message, "sidecar scene_scene_info.json is larger than 16 MiB");
}

TEST(FilesManifest, PinnedRowsAndTheirErrors) {
  const std::string good(64, 'a');
  // Rows 0 and 1 are passed over without an error, one being no object and the other having no
  // sha256; the two pinned rows come back in their order.
  const json rows = json::array({
      "not a row",
      {{"path_local", "/p/a.png"}, {"path_server", "a.png"}},
      {{"path_local", "/p/b.png"}, {"sha256", good}},
      {{"path_local", "/p/c.png"}, {"sha256", std::string(64, 'b')}},
  });
  auto pinned = pinned_files_of(rows);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(*pinned, (std::vector<PinnedFile>{{"/p/b.png", good}, {"/p/c.png", std::string(64, 'b')}}));

  // (the bad row, placed after a non-object row so that numbering counts every row, and the message)
  const std::vector<std::pair<json, std::string>> bad = {
      {{{"path_local", "/p"}, {"sha256", std::string(64, 'A')}},
       "_files.json row 1: 'sha256' is not 64 lowercase hex characters"},
      {{{"path_local", "/p"}, {"sha256", std::string(63, 'a')}},
       "_files.json row 1: 'sha256' is not 64 lowercase hex characters"},
      {{{"path_local", "/p"}, {"sha256", 7}},
       "_files.json row 1: 'sha256' is not 64 lowercase hex characters"},
      {{{"sha256", good}}, "_files.json row 1: missing 'path_local'"},
      {{{"path_local", 3}, {"sha256", good}}, "_files.json row 1: missing 'path_local'"},
  };
  for (const auto& [row, message] : bad) {
    // The row under test sits at index 1 between 42, which is skipped, and another bad row. The
    // message must name row 1, so the first bad row ends the reading.
    auto error = pinned_files_of(json::array({42, row, {{"sha256", "also bad"}}}));
    ASSERT_FALSE(error) << row.dump();
    EXPECT_EQ(error.error(), CmdError("render.not-packaged", message));
  }
}

TEST(FilesManifest, PinnedRowTestAndPackagePaths) {
  // A row counts as pinned by its sha256 key, whatever the value, or by its server path:
  // autopackage, one folder, then _cas with 32 lowercase hex digits or _sub with 8. Thus the 32
  // 'F' and the seven-digit 0123abc are turned down, while backslashes serve as separators too. An
  // object in place of the array has no pinned rows.
  const std::string cas(32, 'f');
  // (rows, has a pinned row)
  const std::vector<std::pair<json, bool>> cases = {
      {json::array(), false},
      {json::array({{{"path_server", "tex/a.png"}}}), false},
      {json::array({{{"sha256", nullptr}}}), true},  // any type counts here
      {json::array({"x", {{"path_server", "p/autopackage/shot/_cas/" + cas + "/a.png"}}}), true},
      {json::array({{{"path_server", "p\\autopackage\\shot\\_sub\\0123abcd\\a.png"}}}), true},
      {json::array({{{"path_server", "p/autopackage/shot/_cas/" + std::string(32, 'F') + "/a.png"}}}), false},
      {json::array({{{"path_server", "p/autopackage/_cas/" + cas + "/a.png"}}}),
       false},  // the middle one missing
      {json::array({{{"path_server", "p/autopackage/shot/_sub/0123abc/a.png"}}}), false},
      {json::object({{"sha256", "x"}}), false},
  };
  for (const auto& [rows, expected] : cases)
    EXPECT_EQ(manifest_has_pinned_rows(rows), expected) << rows.dump();
}

// Two inputs choose the text. A given reason is quoted; without one, a manifest that was not found
// asks for a new submission, and one that was found gives the general packaging failure. Of the
// three, only the not-found text shows the full path.
TEST(FilesManifest, ManifestFailureTexts) {
  const std::string scene = "/work/shot/scene.v2.mb";
  EXPECT_EQ(manifest_failure("Maya", scene, true, "row 3 is bad").message,
            "Maya plugin manifest scene.v2_files.json could not be used: row 3 is bad");
  EXPECT_EQ(
      manifest_failure("Maya", scene, false, std::nullopt).message,
      "Maya plugin manifest not found next to the scene (expected /work/shot/scene.v2_files.json) \u2014 "
      "submit again from the Velmora plugin");
  const SubmitError found = manifest_failure("Cinema 4D", scene, true, std::nullopt);
  EXPECT_EQ(found,
            (SubmitError{"Cinema 4D scene could not be packaged from the plugin manifest scene.v2_files.json",
                         std::nullopt, std::nullopt, SubmitErrorKind::Final}));

  for (auto dcc :
       {InterpreterDcc::Cinema4d, InterpreterDcc::Houdini, InterpreterDcc::Max3ds, InterpreterDcc::Maya}) {
    // An interpreter that is set comes back unchanged even with no manifest; only an unset one
    // turns into the manifest failure, whose text opens with the DCC's name.
    EXPECT_EQ(interpreter_or_manifest_failure(dcc, "", scene, false, std::nullopt).value(), "");
    auto unset = interpreter_or_manifest_failure(dcc, std::nullopt, scene, false, std::nullopt);
    ASSERT_FALSE(unset);
    EXPECT_TRUE(unset.error().message.starts_with(std::string(interpreter_dcc_name(dcc)) +
                                                  " plugin manifest not found"));
  }
}

}  // namespace
}  // namespace vlx::dcc
