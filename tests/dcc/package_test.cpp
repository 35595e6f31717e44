/*
 * Checks how a scene becomes a list of files to upload, from the storage key of one path up to the
 * error class a failed submission ends in. Where the finding of files is tested, real files go
 * into a scratch folder and a ListedScenes supplies the asset list; package_scene looks for those
 * assets on disk and splits them into entries and missing ones. check_nothing_missing then turns a
 * non-empty missing list into the refusal. The enumeration failures use the real enumerators with
 * a fake or absent interpreter, or an absent scene.
 */
#include "dcc/package.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "dcc_fixtures.hpp"

namespace vlx::dcc {
namespace {

using testing::ScratchDir;
using json = nlohmann::json;
using storage::ObjectKeyError;

constexpr std::string_view kPrefix = "velmora_42_vlxspaces/proj/";

EnumeratedAsset texture(std::string path) {
  return make_enumerated_asset(std::move(path), AssetKind::Texture);
}
EnumeratedAsset reference(std::string path) {
  return make_enumerated_asset(std::move(path), AssetKind::SceneReference);
}

// Answers a fixed list per scene path and counts the runs; the real enumerators run DCC interpreters, which
// the enumeration tests and the submission test below cover.
class ListedScenes final : public SceneEnumerator {
 public:
  std::map<std::string, std::vector<EnumeratedAsset>> assets;
  std::vector<std::string> search;
  // Mutable because enumerate is const in the interface; the counts show whether a scene was
  // listed more than once.
  mutable std::map<std::string, int> runs;

  // A scene without a list is a success with no assets, so a test names only the scenes that refer
  // to something.
  Result<std::vector<EnumeratedAsset>> enumerate(const std::string& scene) const override {
    ++runs[scene];
    auto it = assets.find(scene);
    return it == assets.end() ? std::vector<EnumeratedAsset>{} : it->second;
  }
  Result<std::vector<std::string>> search_folders(const std::string&) const override { return search; }
};

// Works for absolute paths only: the leading slash goes because the prefix already ends in one.
// "/t/a.png" gives "velmora_42_vlxspaces/proj/t/a.png".
std::string key_of(const std::string& local) { return std::string(kPrefix) + local.substr(1); }

TEST(PackageKey, MirrorsTheLocalPathAndChecksOutputKeys) {
  // (path, key or error)
  using Want = std::variant<std::string, ObjectKeyError>;
  // The drive colon leaves no trace, backslashes become slashes and repeated slashes fold into
  // one. The strings with an explicit length hold a NUL byte; built from the bare literal they
  // would end there and the check would see no NUL.
  const std::vector<std::pair<std::string, Want>> cases = {
      {"/Users/a/tex/wood.png", "velmora_42_vlxspaces/proj/Users/a/tex/wood.png"},
      {"C:\\tex\\wood.png", "velmora_42_vlxspaces/proj/C/tex/wood.png"},
      {"///a//b.png", "velmora_42_vlxspaces/proj/a/b.png"},
      {"/a/../b.png", ObjectKeyError::Traversal},
      {std::string("/a/b\0c.png", 10), ObjectKeyError::NulByte},
      // An earlier job's output is already a key of the account's storage and keeps its text.
      {"velmora_42_vlxspaces/VelmoraOutput/5001/beauty.0001.exr",
       "velmora_42_vlxspaces/VelmoraOutput/5001/beauty.0001.exr"},
      // The shortcut still passes the traversal, NUL and workspace checks.
      {"velmora_42_vlxspaces/VelmoraOutput/../../velmora_7_vlxspaces/x.exr", ObjectKeyError::Traversal},
      {"velmora_42_vlxspaces/VelmoraOutput/..\\..\\velmora_7_vlxspaces\\x.exr", ObjectKeyError::Traversal},
      {std::string("velmora_42_vlxspaces/VelmoraOutput/a\0.exr", 41), ObjectKeyError::NulByte},
      {"velmora_7_vlxspaces/VelmoraOutput/5001/beauty.exr", ObjectKeyError::OutsideWorkspace},
  };
  for (const auto& [path, want] : cases) {
    auto key = package_object_key(kPrefix, path);
    if (const auto* text = std::get_if<std::string>(&want)) {
      EXPECT_EQ(key.value_or("<error>"), *text) << path;
    } else {
      ASSERT_FALSE(key) << path << " gave " << *key;
      EXPECT_EQ(key.error(), std::get<ObjectKeyError>(want)) << path;
    }
  }
}

// An asset is looked for at its own path, then by file name in the scene's folder, then in the
// search folders; the places tried for gone.png at the end show this order. A name that differs
// only in case still matches, as "wood.png" finds "Wood.PNG".
TEST(PackageScene, ResolvesMovedCaseFoldedAndPatternedFiles) {
  ScratchDir dir;
  const std::string scene = dir.write("shot/scene.mb", "");
  const std::string wood = dir.write("shot/Wood.PNG", "w");
  const std::string exact = dir.write("shot/metal.png", "m");
  dir.write("search/Metal.png", "other");
  // Two tiles share one pattern: <UDIM> stands for four digits, so 1001 and 1002 match and 100
  // does not.
  const std::string tile1 = dir.write("shot/tex.1001.exr", "1");
  const std::string tile2 = dir.write("shot/tex.1002.exr", "2");
  dir.write("shot/tex.100.exr", "too short for a UDIM");
  // Case-only twins (Linux allows them): the smallest name in byte order, whatever order the folder lists
  // them in.
  const std::string twin = dir.write("twins/Rock.png", "R");
  // Neither twin equals the listed "rock.png". "R" is 0x52 and "r" is 0x72, so Rock.png comes
  // first in byte order.
  dir.write("twins/rOCK.png", "r");
  const std::string in_search = dir.write("search/grass.png", "g");

  ListedScenes listed;
  listed.search = {dir.file("search")};
  listed.assets[scene] = {texture("/old/place/wood.png"), texture("metal.png"),
                          texture("/old/tex.<UDIM>.exr"), texture(dir.file("twins/rock.png")),
                          texture("/old/grass.png"),      texture("/old/gone.png")};
  auto package = package_scene(kPrefix, scene, listed);
  ASSERT_TRUE(package) << package.error().message;
  EXPECT_EQ(package->scene_key, key_of(scene));
  // The third value keeps the pattern a tile came from, and the last is true when the file matched
  // only by ignoring case. The scene comes first, and the others follow in the order listed.
  const std::vector<PackageEntry> expected = {
      {scene, key_of(scene), std::nullopt, false},
      {wood, key_of(wood), std::nullopt, true},
      {exact, key_of(exact), std::nullopt, false},  // the scene folder's exact name before a search folder's
      {tile1, key_of(tile1), "/old/tex.<UDIM>.exr", false},
      {tile2, key_of(tile2), "/old/tex.<UDIM>.exr", false},
      {twin, key_of(twin), std::nullopt, true},
      {in_search, key_of(in_search), std::nullopt, false},
  };
  EXPECT_EQ(package->entries, expected);
  ASSERT_EQ(package->missing.size(), 1u);
  EXPECT_EQ(package->missing[0],
            (MissingAsset{"/old/gone.png",
                          {"/old/gone.png", dir.file("shot/gone.png"), dir.file("search/gone.png")}}));
}

TEST(PackageScene, ReferencedScenesAreFollowedOnceEach) {
  ScratchDir dir;
  const std::string scene = dir.write("shot/scene.mb", "");
  const std::string ref = dir.write("refs/ref.mb", "");
  const std::string tex = dir.write("refs/tex/bark.png", "b");
  ListedScenes listed;
  // The scene references itself and the other scene, which references the scene back.
  listed.assets[scene] = {reference(scene), reference("/moved/ref.mb"), reference(ref)};
  // This closes the cycle; without a record of the scenes already visited, the two would be listed
  // for ever.
  listed.assets[ref] = {reference(scene), texture(tex)};
  // The moved reference is looked up in the scene's folder; make it resolve to the real one there.
  ASSERT_EQ(::symlink(ref.c_str(), dir.file("shot/ref.mb").c_str()), 0);

  auto package = package_scene(kPrefix, scene, listed);
  ASSERT_TRUE(package) << package.error().message;
  // The second scene is reached both through the link and by its real path, and still runs once:
  // the link is resolved to its target before the scenes are compared.
  EXPECT_EQ(listed.runs, (std::map<std::string, int>{{scene, 1}, {ref, 1}}));
  std::vector<std::string> locals;
  for (const auto& entry : package->entries) locals.push_back(entry.local_path);
  EXPECT_EQ(locals, (std::vector<std::string>{scene, ref, tex}));
  EXPECT_TRUE(package->missing.empty());
}

TEST(PackageScene, FilesThatCannotBePackagedStopTheSubmission) {
  ScratchDir dir;
  const std::string scene = dir.write("shot/scene.mb", "");
  // "a:b.png" and "a/b.png" are two files on this system but would share one key: the second must not
  // overwrite the first in storage.
  const std::string colon = dir.write("shot/a:b.png", "colon");
  const std::string nested = dir.write("shot/a/b.png", "nested");
  // A FIFO named like a texture is no file to upload (reading it would block).
  ASSERT_EQ(::mkfifo(dir.file("shot/pipe.png").c_str(), 0600), 0);
  // A file whose key would pass the length limit.
  std::string deep = "shot";
  // Five folders of 200 characters push the key past its limit, while each name stays within the
  // 255 bytes Linux allows for one.
  for (int i = 0; i < 5; ++i) deep += "/" + std::string(200, 'd');
  const std::string too_long = dir.write(deep + "/x.png", "x");

  ListedScenes listed;
  listed.assets[scene] = {texture(colon), texture(nested), texture("pipe.png"), texture(too_long)};
  // Brings the missing list to seven, so the refusal below can show that it counts all of them but
  // names only the first five.
  for (int i = 1; i <= 4; ++i)
    listed.assets[scene].push_back(texture("/old/missing" + std::to_string(i) + ".png"));
  auto package = package_scene(kPrefix, scene, listed);
  ASSERT_TRUE(package) << package.error().message;
  // The scene and the colon file remain. The colon file was listed first and holds the shared key,
  // so the nested one is refused.
  ASSERT_EQ(package->entries.size(), 2u);
  EXPECT_EQ(package->entries[1].local_path, colon);
  std::vector<std::string> missing;
  for (const auto& m : package->missing) missing.push_back(m.text);
  // A file refused because of its key is reported as "unsafe path: " with its full path; an asset
  // with no usable file, the FIFO included, keeps the text the scene used.
  EXPECT_EQ(missing,
            (std::vector<std::string>{"unsafe path: " + nested, "pipe.png", "unsafe path: " + too_long,
                                      "/old/missing1.png", "/old/missing2.png", "/old/missing3.png",
                                      "/old/missing4.png"}));
  auto refused = check_nothing_missing(*package);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CmdError("render.not-packaged", "7 missing asset(s): unsafe path: " + nested +
                                                                 ", pipe.png, unsafe path: " + too_long +
                                                                 ", /old/missing1.png, /old/missing2.png"));
}

TEST(PackageScene, AnEnumerationThatDidNotHappenIsNoEmptyList) {
  ScratchDir dir;
  ChildLimits limits;
  limits.time_limit = std::chrono::milliseconds(1500);
  limits.term_grace = std::chrono::milliseconds(300);
  limits.drain_after_exit = std::chrono::milliseconds(300);
  // (what the interpreter does with the scene, the reason's ending)
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"mode", "print"}, {"exit", 2}}, "exited with status 2 without listing any file"},
      {{{"mode", "hang"}}, "did not finish within 1500 ms"},
  };
  for (const auto& [order, reason] : cases) {
    // The scene file's content is the fake interpreter's order, so each round overwrites the same
    // file with a new one.
    const std::string scene = dir.write("scene.c4d", order.dump());
    const ScriptEnumerator c4d(ScriptDcc::Cinema4d, testing::fake_interpreter(), limits);
    auto package = package_scene(kPrefix, scene, c4d);
    ASSERT_FALSE(package) << order.dump();
    EXPECT_EQ(package.error().code, "render.not-packaged");
    EXPECT_TRUE(package.error().message.ends_with(reason)) << package.error().message << " / " << reason;
  }
  // Here the interpreter itself does not exist: the start fails, and the system's text for error 2
  // must reach the message.
  const std::string scene = dir.write("scene.mb", "");
  auto missing =
      package_scene(kPrefix, scene, ScriptEnumerator(ScriptDcc::Maya, dir.file("no/mayapy"), limits));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "could not list the files of " + scene + ": spawn " +
                                         dir.file("no/mayapy") + ": No such file or directory (os error 2)");
  // A Maya ASCII scene that cannot be read is no empty scene either.
  auto unreadable = package_scene(kPrefix, dir.file("gone.ma"), MayaAsciiScanner());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, "render.not-packaged");
}

TEST(SubmitErrors, AccountKeyAndClassOfEachCode) {
  EXPECT_EQ(require_account_key("sub:42").value(), "sub:42");
  // Without a key the error carries no separate code, though its text names auth.no-token; the
  // class is Offline.
  EXPECT_EQ(require_account_key(std::nullopt).error(),
            (SubmitError{
                "profile: auth.no-token: not signed in \u2014 no auth token available; please sign in again",
                std::nullopt, std::nullopt, SubmitErrorKind::Offline}));

  Runtime runtime{1, 1};
  const std::vector<std::pair<std::string, SubmitErrorKind>> cases = {
      {"render.out-of-money", SubmitErrorKind::Final},       {"render.not-packaged", SubmitErrorKind::Final},
      {"render.scene-info-invalid", SubmitErrorKind::Final}, {"aws.forbidden-prefix", SubmitErrorKind::Final},
      {"uploads.key-not-scoped", SubmitErrorKind::Final},    {"uploads.quota-exceeded", SubmitErrorKind::Final},
      {"render.upload-auth", SubmitErrorKind::Offline},      {"render.upload-locked", SubmitErrorKind::Offline},
      {"render.upload-poisoned", SubmitErrorKind::Offline},  {"render.owner-changed", SubmitErrorKind::OtherOwner},
      {"auth.account-changed", SubmitErrorKind::OtherOwner}, {"net.unreachable", SubmitErrorKind::Transient},
      {"render.submit-failed", SubmitErrorKind::Transient},  // no store to read: retried
  };
  for (const auto& [code, kind] : cases) {
    // Classified without a store, so the class rests on the code alone.
    const SubmitError failure =
        block_on(runtime.executor(), classify_submit_error(CmdError(code, "why"), "sid", {}));
    // The text is the code and the message joined, as in "net.unreachable: why", and the code is
    // kept on its own as well.
    EXPECT_EQ(failure, (SubmitError{code + ": why", code, std::nullopt, kind})) << code;
  }
}

}  // namespace
}  // namespace vlx::dcc
