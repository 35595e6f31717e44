// Start at login through an XDG autostart entry, in a temporary HOME.
#include "platform/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "../lib/log_capture.hpp"

namespace vlx::platform {
namespace {

// Returns the whole file as text; a file that can't be opened gives an empty string, so a search
// in it finds nothing.
std::string read(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(QuoteExecWord, QuotesEscapesAndRefusesControlCharacters) {
  // Two layers of escaping add up here. Exec quoting turns a double quote into backslash-quote,
  // then the desktop entry's string rule doubles that backslash. One backslash in the path
  // therefore becomes two, then four. A percent sign is doubled because a single one starts a
  // field code in Exec.
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/velmora/vlx-desktop", R"("/opt/velmora/vlx-desktop")"},
      {"/home/a b/100%/x", R"("/home/a b/100%%/x")"},
      {R"(/q"u`o$t\e)", R"("/q\\"u\\`o\\$t\\\\e")"},
      {"--hidden", R"("--hidden")"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(quote_exec_word(word), want) << word;
  // The length 4 keeps the NUL inside the string; built from the bare literal it would end at "/a"
  // and be accepted as a normal word.
  for (const std::string& bad : std::vector<std::string>{"/a\nExec=/bin/evil", std::string("/a\0b", 4), "/a\tb", "/a\x7f"}) {
    auto refused = quote_exec_word(bad);
    ASSERT_FALSE(refused);
    ASSERT_NE(refused.error().cmd(), nullptr);
    EXPECT_EQ(refused.error().cmd()->code, "lifecycle.autostart");
  }
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  testing::TempFolder home_;
  std::filesystem::path dir() const { return home_.path() / ".config" / "autostart"; }
  // The default path holds a space and a percent sign, so the entry written by enable() has to
  // show both the quoting and the doubling.
  XdgAutostart make(std::string program = "/opt/Velmora 1%/vlx-desktop") {
    return XdgAutostart(dir(), program, {"--hidden"});
  }
};

TEST_F(XdgAutostartTest, EnableWritesAPrivateEntryThatStartsUsHidden) {
  auto autostart = make();
  // Asked before the autostart folder exists: that reads as off, not as an error.
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  const std::string text = read(dir() / "com.velmorafarm.desktop.desktop");
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  // The newlines on both sides pin the whole line, so an extra argument or a prefix before Exec
  // would fail.
  EXPECT_NE(text.find("\nExec=\"/opt/Velmora 1%%/vlx-desktop\" \"--hidden\"\n"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "com.velmorafarm.desktop.desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir() / "com.velmorafarm.desktop.desktop.tmp"));

  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_FALSE(std::filesystem::exists(dir() / "com.velmorafarm.desktop.desktop"));
  ASSERT_TRUE(autostart.disable());  // nothing there: nothing to do
}

TEST_F(XdgAutostartTest, EntriesOfOthersAndPlantedLinksAreLeftAlone) {
  std::filesystem::create_directories(dir());
  const auto entry = dir() / "com.velmorafarm.desktop.desktop";
  {
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // entry is read.
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=\"/usr/bin/other\" --hidden\n";
  }
  auto autostart = make();
  // The file name is ours but the Exec line starts another program, so the entry counts as off,
  // and disable() succeeds without removing it.
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.disable());
  EXPECT_TRUE(std::filesystem::exists(entry));  // not ours to remove

  // Our entry switched off by the session (Hidden=true) reads as off.
  {
    // The Exec line is exactly what make() would write, which leaves Hidden=true as the only
    // reason to read the entry as off.
    std::ofstream(entry) << "[Desktop Entry]\nExec=\"/opt/Velmora 1%%/vlx-desktop\" \"--hidden\"\nHidden=true\n";
  }
  EXPECT_EQ(autostart.is_enabled(), false);

  // A link at the entry's name is replaced, never written through.
  std::filesystem::remove(entry);
  const auto target = home_.path() / "target";
  { std::ofstream(target) << "keep"; }
  std::filesystem::create_symlink(target, entry);
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_FALSE(std::filesystem::is_symlink(entry));
  // An enable() that opened the entry by name would have followed the link and overwritten this
  // text.
  EXPECT_EQ(read(target), "keep");
  EXPECT_EQ(autostart.is_enabled(), true);
}

TEST_F(XdgAutostartTest, AProgramPathWithANewlineIsRefused) {
  // The constructor takes the path as it is; the refusal comes from enable(), before an entry
  // appears in the folder.
  auto autostart = make("/opt/a\nX-Evil=1/vlx-desktop");
  auto refused = autostart.enable();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cmd()->code, "lifecycle.autostart");
  EXPECT_FALSE(std::filesystem::exists(dir() / "com.velmorafarm.desktop.desktop"));
}

TEST(XdgAutostartFolder, FromXdgConfigHomeElseHome) {
  auto env = [](std::optional<std::string> xdg, std::optional<std::string> home) {
    return [xdg, home](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_CONFIG_HOME") return xdg;
      if (name == "HOME") return home;
      return std::nullopt;
    };
  };
  auto a = XdgAutostart::for_user(env("/cfg", "/home/u"), "/p", {});
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->entry_path(), "/cfg/autostart/com.velmorafarm.desktop.desktop");
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME with .config added; with neither
  // variable set, for_user fails.
  auto b = XdgAutostart::for_user(env("relative", "/home/u"), "/p", {});
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->entry_path(), "/home/u/.config/autostart/com.velmorafarm.desktop.desktop");
  EXPECT_FALSE(XdgAutostart::for_user(env(std::nullopt, std::nullopt), "/p", {}));
}

}  // namespace
}  // namespace vlx::platform
