// Where each DCC version's plug-in goes on both layouts, the files that point the DCC at it, and how Cinema 4D's
// machine-specific preferences folder is found among real folders.
#include "dcc/install/target.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../api/fakefarm.hpp"
#include "text.hpp"
#include "unicode_case.hpp"

namespace vlx::dcc {
namespace {

namespace fs = std::filesystem;
using platform::DccLayout;

void make_folder(const fs::path& path) { fs::create_directories(path); }

void set_mtime(const fs::path& path, int seconds_ago) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

class PluginTargetTest : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path home() const { return scratch_.path() / "home"; }
  [[nodiscard]] DccLayout macos() const { return DccLayout::macos(scratch_.path() / "root", home()); }
  [[nodiscard]] DccLayout linux_layout() const { return DccLayout::linux(scratch_.path() / "root", home()); }

  vlx::testing::ScratchDir scratch_;
};

TEST_F(PluginTargetTest, FolderTableOfBothLayouts) {
  struct Case {
    bool mac;
    DccKind kind;
    const char* version;
    const char* dir;             // under the home folder
    const char* pointer;         // under the home folder, or ""
    const char* bundle_root;     // or ""
  };
  const Case cases[] = {
      {true, DccKind::Maya, "2025", "Library/Preferences/Autodesk/maya/2025/modules/VelmoraSubmit-maya",
       "Library/Preferences/Autodesk/maya/2025/modules/VelmoraSubmit.mod", "VelmoraSubmit-maya"},
      {true, DccKind::Maya, "2025.3", "Library/Preferences/Autodesk/maya/2025/modules/VelmoraSubmit-maya",
       "Library/Preferences/Autodesk/maya/2025/modules/VelmoraSubmit.mod", "VelmoraSubmit-maya"},
      {true, DccKind::Blender, "4.2.3", "Library/Application Support/Blender/4.2/extensions/user_default/vlx", "", ""},
      {true, DccKind::Blender, "4.2", "Library/Application Support/Blender/4.2/extensions/user_default/vlx", "", ""},
      {true, DccKind::Houdini, "20.5.278", "Library/Preferences/houdini/20.5/vlx_plugin",
       "Library/Preferences/houdini/20.5/packages/vlx.json", ""},
      {true, DccKind::Cinema4d, "2024",
       "Library/Preferences/Maxon/Maxon Cinema 4D 2024_ABCD1234/plugins/VelmoraFarm", "", ""},
      {false, DccKind::Maya, "2025.3", "maya/2025/modules/VelmoraSubmit-maya", "maya/2025/modules/VelmoraSubmit.mod",
       "VelmoraSubmit-maya"},
      {false, DccKind::Blender, "4.2.3", ".config/blender/4.2/extensions/user_default/vlx", "", ""},
      {false, DccKind::Houdini, "20.5.278", "houdini20.5/vlx_plugin", "houdini20.5/packages/vlx.json", ""},
      {false, DccKind::Cinema4d, "2024", ".config/Maxon/Maxon Cinema 4D 2024_ABCD1234/plugins/VelmoraFarm", "", ""},
  };
  make_folder(home() / "Library/Preferences/Maxon/Maxon Cinema 4D 2024_ABCD1234");
  make_folder(home() / ".config/Maxon/Maxon Cinema 4D 2024_ABCD1234");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mac ? "macos " : "linux ") + std::string(dcc_token(c.kind)) + " " + c.version);
    const auto target = plugin_target_dir(c.mac ? macos() : linux_layout(), c.kind, c.version, "macos", "1.4.0");
    ASSERT_TRUE(target) << target.error().chain();
    EXPECT_EQ(target->dir, home() / c.dir);
    std::vector<fs::path> pointers;
    for (const auto& p : target->pointer_files) pointers.push_back(p.path);
    EXPECT_EQ(pointers, std::string_view(c.pointer).empty() ? std::vector<fs::path>{}
                                                            : std::vector<fs::path>{home() / c.pointer});
    EXPECT_EQ(target->bundle_root.value_or(""), c.bundle_root);
    EXPECT_FALSE(target->shared_install);
    EXPECT_TRUE(target->clear_quarantine);
  }
  // The platform text does not choose the folders; the layout does.
  EXPECT_EQ(plugin_target_dir(linux_layout(), DccKind::Blender, "4.2", "linux", "")->dir,
            home() / ".config/blender/4.2/extensions/user_default/vlx");
  // Nothing was created on the way.
  EXPECT_FALSE(fs::exists(home() / "maya"));
  EXPECT_FALSE(fs::exists(home() / "Library/Preferences/houdini"));
}

TEST_F(PluginTargetTest, RefusalsComeBeforeAnyFolderIsNamed) {
  const DccLayout homeless = DccLayout::linux(scratch_.path() / "root", std::nullopt);
  for (const DccKind kind : kAllDccKinds) {
    const auto target = plugin_target_dir(homeless, kind, "2025", "macos", "");
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().chain(), "no home dir");
  }
  EXPECT_EQ(plugin_target_dir(macos(), DccKind::Max3ds, "2025", "macos", "").error().chain(),
            "3ds Max is Windows-only");

  // A plug-in version that could not go into the module file (or a file name) is refused; the empty text is what
  // callers that do not install pass.
  for (const char* bad : {"1.0\n+ PLATFORM:linux Evil 1 /tmp", "1 0", "../1", "1/2", "",
                          "123456789012345678901234567890123"}) {
    EXPECT_FALSE(is_plugin_version_text(bad)) << bad;
    if (!std::string_view(bad).empty()) {
      EXPECT_FALSE(plugin_target_dir(macos(), DccKind::Maya, "2025", "macos", bad)) << bad;
    }
  }
  for (const char* good : {"1.4.0", "2.0.0-beta.1+build7", "12345678901234567890123456789012"}) {
    EXPECT_TRUE(is_plugin_version_text(good)) << good;
    EXPECT_TRUE(plugin_target_dir(macos(), DccKind::Maya, "2025", "macos", good)) << good;
  }
  EXPECT_EQ(check_plugin_version("1\n2").error().chain(),
            R"(plug-in version "1\n2" is not 1 to 32 letters, digits, ".", "-" or "+")");

  // A version piece that would leave the DCC's folder (an absolute piece replaces the path it is joined to).
  for (const auto& [kind, version] : std::vector<std::pair<DccKind, const char*>>{
           {DccKind::Maya, "/etc"}, {DccKind::Blender, "x/.y"}, {DccKind::Houdini, "."}, {DccKind::Maya, ""}}) {
    const auto target = plugin_target_dir(macos(), kind, version, "macos", "");
    ASSERT_FALSE(target) << version << " gave " << target->dir;
    EXPECT_EQ(target.error().chain(), fmt::format("'{}' is not a DCC version (expected e.g. 2026 or 4.4)", version));
  }
}

TEST_F(PluginTargetTest, MayaModuleFileHasThreePlatformBlocks) {
  const auto target = plugin_target_dir(macos(), DccKind::Maya, "2025", "macos", "1.4.0");
  ASSERT_TRUE(target);
  ASSERT_EQ(target->pointer_files.size(), 1u);
  const std::string tail = " VelmoraSubmit 1.4.0 VelmoraSubmit-maya\nPYTHONPATH +:= .\nMAYA_SCRIPT_PATH +:= scripts\n";
  EXPECT_EQ(target->pointer_files[0].contents,
            "+ PLATFORM:win64" + tail + "+ PLATFORM:mac" + tail + "+ PLATFORM:linux" + tail);
}

TEST_F(PluginTargetTest, HoudiniPackageFileNamesTheFolderAsAJsonString) {
  const auto target = plugin_target_dir(macos(), DccKind::Houdini, "20.5.278", "macos", "");
  ASSERT_TRUE(target);
  const std::string dir = target->dir.string();
  EXPECT_EQ(target->pointer_files.at(0).contents,
            "{\n  \"env\": [{ \"VLX_PLUGIN\": \"" + dir + "\" }],\n  \"path\": \"" + dir +
                "\",\n  \"houdini_version\": \">= 20.5\",\n  \"load_package_once\": true\n}\n");

  // A home folder holding a quote, a backslash and a line break still gives a package Houdini can read, naming the
  // folder (backslashes as "/").
  const DccLayout odd = DccLayout::macos("/", fs::path("/Users/a\"b\\c\nd"));
  const auto quoted = plugin_target_dir(odd, DccKind::Houdini, "21.0", "macos", "");
  ASSERT_TRUE(quoted);
  const auto package = nlohmann::json::parse(quoted->pointer_files.at(0).contents);
  const std::string expected = "/Users/a\"b/c\nd/Library/Preferences/houdini/21.0/vlx_plugin";
  EXPECT_EQ(package["path"], expected);
  ASSERT_EQ(package["env"].size(), 1u);
  EXPECT_EQ(package["env"][0]["VLX_PLUGIN"], expected);
  EXPECT_EQ(package["houdini_version"], ">= 21.0");
  EXPECT_EQ(package["load_package_once"], true);
}

TEST_F(PluginTargetTest, Cinema4dTakesTheNewestGuiPrefsFolder) {
  const fs::path maxon = scratch_.path() / "Maxon";
  // Created later but modified earlier: the more recently modified one wins.
  make_folder(maxon / "Maxon Cinema 4D 2024_AAAA0000");
  make_folder(maxon / "maxon cinema 4d 2024_bbbb1111");
  make_folder(maxon / "Maxon Cinema 4D 2024");  // the exact name loses to any candidate
  set_mtime(maxon / "Maxon Cinema 4D 2024_AAAA0000", 10);
  set_mtime(maxon / "maxon cinema 4d 2024_bbbb1111", 100);
  EXPECT_EQ(*cinema4d_prefs_dir(maxon, "2024"), maxon / "Maxon Cinema 4D 2024_AAAA0000");
  set_mtime(maxon / "maxon cinema 4d 2024_bbbb1111", 1);
  EXPECT_EQ(*cinema4d_prefs_dir(maxon, "2024"), maxon / "maxon cinema 4d 2024_bbbb1111");

  // Equal times: the path sorting last (byte order: lower case after upper case).
  const auto same = fs::last_write_time(maxon / "Maxon Cinema 4D 2024_AAAA0000");
  fs::last_write_time(maxon / "maxon cinema 4d 2024_bbbb1111", same);
  EXPECT_EQ(*cinema4d_prefs_dir(maxon, "2024"), maxon / "maxon cinema 4d 2024_bbbb1111");

  // Not candidates: seven hex digits, a non-hex digit, another year, a suffix after the digits.
  const fs::path other = scratch_.path() / "Other";
  for (const char* name : {"Maxon Cinema 4D 2024_ABCD123", "Maxon Cinema 4D 2024_ABCD123G",
                           "Maxon Cinema 4D 2025_ABCD1234", "Maxon Cinema 4D 2024_ABCD1234_x",
                           "MAXON CINEMA 4D 2024"}) {
    make_folder(other / name);
  }
  EXPECT_EQ(*cinema4d_prefs_dir(other, "2024"), other / "MAXON CINEMA 4D 2024");
}

TEST_F(PluginTargetTest, MissingCinema4dPrefsNameTheVariantsSeen) {
  const fs::path maxon = scratch_.path() / "Maxon";
  make_folder(maxon / "Maxon Cinema 4D 2024_ABCD1234_c");
  auto missing = cinema4d_prefs_dir(maxon, "2024");
  ASSERT_FALSE(missing);
  // The record survives context lines added on the way up.
  const Error wrapped = std::move(missing.error()).context("resolve plug-in folder");
  const auto* prefs = wrapped.find<PrefsMissing>();
  ASSERT_NE(prefs, nullptr);
  EXPECT_EQ(prefs->year, "2024");
  EXPECT_EQ(prefs->seen, std::vector<std::string>{"Maxon Cinema 4D 2024_ABCD1234_c"});
  EXPECT_EQ(wrapped.causes().back(),
            "Cinema 4D 2024 GUI prefs dir not found — only non-GUI prefs seen (Maxon Cinema 4D 2024_ABCD1234_c); "
            "launch the Cinema 4D 2024 GUI once, then retry");
  EXPECT_EQ(prefs->debug(), R"(PrefsMissing { year: "2024", seen: ["Maxon Cinema 4D 2024_ABCD1234_c"] })");

  // Only folders count, sorted by bytes, at most six; a file and a link to a folder are skipped.
  for (const char* name : {"Maxon Cinema 4D 2024_x8", "Maxon Cinema 4D 2024_x1", "Maxon Cinema 4D 2024_x7",
                           "Maxon Cinema 4D 2024_x3", "Maxon Cinema 4D 2024_x5", "Maxon Cinema 4D 2024_x2",
                           "maxon cinema 4d 2024_x0"}) {
    make_folder(maxon / name);
  }
  std::ofstream(maxon / "Maxon Cinema 4D 2024_file") << "x";
  fs::create_directory_symlink(maxon / "Maxon Cinema 4D 2024_x1", maxon / "Maxon Cinema 4D 2024_link");
  const auto many = cinema4d_prefs_dir(maxon, "2024");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().find<PrefsMissing>()->seen,
            (std::vector<std::string>{"Maxon Cinema 4D 2024_ABCD1234_c", "Maxon Cinema 4D 2024_x1",
                                      "Maxon Cinema 4D 2024_x2", "Maxon Cinema 4D 2024_x3", "Maxon Cinema 4D 2024_x5",
                                      "Maxon Cinema 4D 2024_x7"}));

  // No Maxon folder at all: nothing seen.
  const auto none = cinema4d_prefs_dir(scratch_.path() / "absent", "2023");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().find<PrefsMissing>()->seen.empty());
  EXPECT_EQ(none.error().chain(), "Cinema 4D 2023 prefs not found — launch C4D once first");
  // The client's own layout: Cinema 4D has no Linux release, so normally there is none.
  EXPECT_NE(plugin_target_dir(linux_layout(), DccKind::Cinema4d, "2025", "linux", "").error().find<PrefsMissing>(),
            nullptr);
}

TEST(UnicodeLowerCase, FullMappings) {
  EXPECT_EQ(lower_full("MAXON Cinema 4D 2024_ABCD1234"), "maxon cinema 4d 2024_abcd1234");
  EXPECT_EQ(lower_full("ÀÉÎ ΣΑΣ İ"), "àéî σας i̇");
  EXPECT_EQ(lower_full("A\xff"), "a\xEF\xBF\xBD");
  EXPECT_EQ(lower_full(""), "");
}

}  // namespace
}  // namespace vlx::dcc
