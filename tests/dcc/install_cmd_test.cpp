// The argument checks of the plug-in commands, and opening the plug-in folder on real folders through the e2e build's
// recording opener (and a real opener program that fails).
#include "dcc/install_cmd.hpp"

#include <gtest/gtest.h>

#include "../api/fakefarm.hpp"
#include "platform/desktop.hpp"
#include "platform/opener.hpp"

namespace vlx::dcc {
namespace {

namespace fs = std::filesystem;
using platform::DccLayout;

// Both checks look at the whole text and hand back either the value or a CmdError that quotes the
// input as given. A token must match exactly: "Maya" fails on its case, " maya" on the leading
// space.
TEST(PluginCommandArgs, DccTokensAndVersionTexts) {
  EXPECT_EQ(parse_dcc_arg("3dsmax"), DccKind::Max3ds);
  EXPECT_EQ(parse_dcc_arg("cinema4d"), DccKind::Cinema4d);
  for (const char* bad : {"Maya", " maya", "c4d", ""}) {
    EXPECT_EQ(parse_dcc_arg(bad).error(), CmdError("dcc.unknown", fmt::format("unknown dcc '{}'", bad)));
  }
  // Sixteen characters pass here and seventeen fail in the list below, which fixes the longest
  // accepted version.
  for (const char* good : {"2026", "4.4", "20.5.278", "1234567890123456"}) EXPECT_EQ(check_version_arg(good), good);
  // Dots may only stand between digits, and letters, spaces, signs and slashes are refused. The
  // version becomes part of a folder path, so "4.4/x" must not get through.
  for (const char* bad : {"", ".4", "4.", "4..4", "R26", "2026 ", "12345678901234567", "4.4/x", "-1"}) {
    EXPECT_EQ(check_version_arg(bad).error(),
              CmdError("dcc.target-unresolved",
                       fmt::format("'{}' is not a DCC version (expected e.g. 2026 or 4.4)", bad)));
  }
}

class OpenPluginFolderTest : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path home() const { return scratch_.path() / "home"; }

  // Builds a fresh layout for this call, so a test can leave out the home folder, and blocks until
  // the command ends. The opener goes in by reference and has to live that long.
  CmdResult<nlohmann::json> open(std::string dcc, std::string version, platform::Opener& opener,
                                 std::optional<fs::path> home_folder) {
    auto layout = std::make_shared<const DccLayout>(DccLayout::linux(scratch_.path() / "root", home_folder));
    return block_on(runtime_.executor(), dcc_open_plugin_folder(std::move(layout), runtime_.blocking_pool(), opener,
                                                                std::move(dcc), std::move(version)));
  }
  CmdResult<nlohmann::json> open(std::string dcc, std::string version) {
    return open(std::move(dcc), std::move(version), recorder_, home());
  }

  vlx::testing::ScratchDir scratch_;
  Runtime runtime_;
  // Must stay above recorder_, whose initializer reads it: members are built in declaration order.
  std::shared_ptr<platform::HeadlessDesktop> desktop_ = std::make_shared<platform::HeadlessDesktop>();
  platform::RecordingOpener recorder_{desktop_};
};

TEST_F(OpenPluginFolderTest, OpensTheFolderOrWhereItWouldGo) {
  const fs::path packages = home() / "houdini20.5";
  // Neither the folder nor its parent: nothing is opened, nothing is made.
  EXPECT_EQ(open("houdini", "20.5").error(),
            CmdError("dcc.folder-missing",
                     fmt::format("{} does not exist yet — install the plugin first", packages.string())));
  EXPECT_FALSE(fs::exists(packages));

  // With just the parent there, the parent is what opens; once vlx_plugin exists, that folder
  // opens instead. Both calls answer null, so only the desktop's record tells them apart.
  fs::create_directories(packages);
  EXPECT_EQ(open("houdini", "20.5"), nlohmann::json(nullptr));
  fs::create_directories(packages / "vlx_plugin");
  EXPECT_EQ(open("houdini", "20.5"), nlohmann::json(nullptr));
  EXPECT_EQ(desktop_->opened(),
            (std::vector<std::string>{platform::file_uri(packages), platform::file_uri(packages / "vlx_plugin")}));
  EXPECT_EQ(platform::file_uri("/h/a b"), "file:///h/a%20b");
}

TEST_F(OpenPluginFolderTest, RefusalsAndTheirOrder) {
  EXPECT_EQ(open("Maya", "2025").error().code, "dcc.unknown");
  EXPECT_EQ(open("nuke", "R26").error(), CmdError("dcc.unknown", "unknown dcc 'nuke'"));  // both wrong: the dcc
  EXPECT_EQ(open("3dsmax", "2025").error(), CmdError("dcc.target-unresolved", "3ds Max is Windows-only"));
  EXPECT_EQ(open("cinema4d", "2025").error(),
            CmdError("dcc.target-unresolved", "Cinema 4D 2025 prefs not found — launch C4D once first"));
  // A bad version is refused before the folder is looked for: without a home folder the answer is still about it.
  EXPECT_EQ(open("maya", "../2025", recorder_, std::nullopt).error(),
            CmdError("dcc.target-unresolved", "'../2025' is not a DCC version (expected e.g. 2026 or 4.4)"));
  // With a valid version the same missing home folder is now what gets reported.
  EXPECT_EQ(open("maya", "2025", recorder_, std::nullopt).error(), CmdError("dcc.target-unresolved", "no home dir"));
  EXPECT_TRUE(desktop_->opened().empty());

  // The system refuses: the opener's own text.
  fs::create_directories(home() / "maya/2025/modules");
  // The folder was just made, so the command gets as far as the opener; the program "false" exits
  // with status 1, which ends up in the message.
  platform::SpawnOpener refusing(runtime_.blocking_pool(), {"false"});
  EXPECT_EQ(open("maya", "2025", refusing, home()).error(),
            CmdError("shell.open-failed", "false exited with status 1"));
}

}  // namespace
}  // namespace vlx::dcc
