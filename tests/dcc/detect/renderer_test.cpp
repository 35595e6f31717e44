// The renderers of an installation's folder and the current renderer a Maya ASCII scene names.
#include "dcc/detect/renderer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "../dcc_fixtures.hpp"
#include "dcc/detect/scan.hpp"

namespace vlx::dcc {
namespace {

using testing::ScratchDir;

std::string statement(const std::string& name) {
  return "setAttr \".currentRenderer\" -type \"string\" \"" + name + "\";\n";
}

TEST(MayaCurrentRenderer, FirstCompleteStatementDecides) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"//Maya ASCII 2025 scene\n" + statement("arnold") + statement("vray"), "arnold"},
      // An empty name is no match: the next statement with a name is taken.
      {statement("") + statement("vray"), "vray"},
      // Spread over lines, with any white space between the words.
      {"\tsetAttr\n\t\".currentRenderer\"\r\n\t\t-type\f\"string\"\n \"redshift\";", "redshift"},
      // The name is copied as it is: spaces, line breaks, other letters.
      {statement(" my\nrenderer R\xC3\xBC"), " my\nrenderer R\xC3\xBC"},
      {"setAttr\".currentRenderer\" -type \"string\" \"a\";", std::nullopt},
      {"setAttr \".currentRendererX\" -type \"string\" \"a\";", std::nullopt},
      {"setAttr \".currentRenderer\" -type \"int\" 3;\nsetAttr \".currentRenderer\" -type \"string\" \"b\"",
       "b"},
      {"setAttr \".currentRenderer\" -type \"string\" \"unterminated", std::nullopt},
      {"createNode renderGlobals -n \"defaultRenderGlobals\";\n", std::nullopt},
      {"", std::nullopt},
  };
  ScratchDir dir;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [content, expected] = cases[i];
    EXPECT_EQ(read_maya_current_renderer(dir.write("s" + std::to_string(i) + ".ma", content)), expected)
        << content;
  }
}

// Bytes that are not UTF-8 anywhere in the file, before or after the statement, mean no answer.
TEST(MayaCurrentRenderer, InvalidUtf8AnywhereGivesNone) {
  const std::string body = "// Jos\xC3\xA9's scene\n" + statement("arnold");
  const std::vector<std::string> spoiled = {
      "// caf\xE9\n" + body,      // Latin-1
      body + "// caf\xE9\n",      // after the statement
      body + "\xC3",              // a sequence cut by the end of the file
      body + "\xC0\xAF",          // overlong
      body + "\xED\xA0\x80",      // a surrogate
      body + "\xF4\x90\x80\x80",  // beyond U+10FFFF
      body + std::string(600000, 'x') + "\xFF",
  };
  ScratchDir dir;
  EXPECT_EQ(read_maya_current_renderer(dir.write("clean.ma", body)), "arnold");
  for (std::size_t i = 0; i < spoiled.size(); ++i) {
    EXPECT_EQ(read_maya_current_renderer(dir.write("bad" + std::to_string(i) + ".ma", spoiled[i])),
              std::nullopt)
        << i;
  }
}

// The scene is read a piece at a time: a statement, its white space or a UTF-8 sequence cut between two
// pieces is still read whole.
TEST(MayaCurrentRenderer, StatementsAndSequencesAcrossReadsAreWhole) {
  constexpr std::size_t kPiece = std::size_t{256} << 10;
  ScratchDir dir;
  const std::string text = statement("redshift");
  for (std::size_t cut = 0; cut <= text.size() + 1; ++cut) {
    const std::string content = std::string(kPiece - cut, ';') + text;
    EXPECT_EQ(read_maya_current_renderer(dir.write("cut.ma", content)), "redshift") << cut;
  }
  const std::string emoji = "\xF0\x9F\x98\x80";
  for (std::size_t cut = 1; cut < 4; ++cut) {
    const std::string content = std::string(kPiece - cut, ' ') + emoji + statement("x" + emoji);
    EXPECT_EQ(read_maya_current_renderer(dir.write("seq.ma", content)), "x" + emoji) << cut;
  }
  // Long white space inside a statement (800 KiB of it, below the bound), across several pieces.
  const std::string blank(200 << 10, '\n');
  EXPECT_EQ(read_maya_current_renderer(dir.write(
                "blank.ma", "x" + std::string(kPiece - 10, 'y') + "setAttr" + blank + "\".currentRenderer\"" +
                                blank + "-type" + blank + "\"string\"" + blank + "\"vray\"")),
            "vray");
  // A statement longer than the reader holds (its name alone is 2 MiB) is passed over; the next one is read.
  const std::string long_name(std::size_t{2} << 20, 'n');
  EXPECT_EQ(read_maya_current_renderer(dir.write("long.ma", statement(long_name) + statement("arnold"))),
            "arnold");
}

TEST(MayaCurrentRenderer, OnlyRegularFilesAreRead) {
  ScratchDir dir;
  EXPECT_EQ(read_maya_current_renderer(dir.file("missing.ma")), std::nullopt);
  const std::string fifo = dir.file("fifo.ma");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_maya_current_renderer(fifo),
            std::nullopt);  // no writer: a blocking open would wait for good
  std::filesystem::create_directories(dir.file("folder.ma"));
  EXPECT_EQ(read_maya_current_renderer(dir.file("folder.ma")), std::nullopt);
  const std::string link = dir.file("link.ma");
  std::filesystem::create_symlink(dir.write("real.ma", statement("arnold")), link);
  EXPECT_EQ(read_maya_current_renderer(link), "arnold");
}

long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// A scene without a single line break costs the reader a bounded buffer, not the scene's size.
TEST(MayaCurrentRenderer, MemoryStaysBoundedOnASceneWithoutLineBreaks) {
  ScratchDir dir;
  const std::string scene = dir.file("flat.ma");
  {
    std::ofstream out(scene, std::ios::binary);
    const std::string piece = "setAttr \".vt[0:3]\" -type \"double3\" 0.5 -0.25 0.125 0.5 0.5 -0.5; ";
    std::string block;
    while (block.size() < (std::size_t{1} << 20)) block += piece;
    for (int i = 0; i < 48; ++i) out << block;
    out << statement("arnold").substr(0, statement("arnold").size() - 1);
  }
  {
    // The peak so far is reset to what the process holds now.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  const long before = status_kib("VmRSS");
  ASSERT_GT(before, 0);
  EXPECT_EQ(read_maya_current_renderer(scene), "arnold");
  const long peak = status_kib("VmHWM");
  EXPECT_LT(peak - before, 16 * 1024) << "peak RSS grew by " << peak - before << " KiB";
}

TEST(MtoaModule, FirstModuleLineNamingMtoaGivesTheVersion) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"+ mtoa 5.4.2 /opt/mtoa\n", "5.4.2"},
      {"+ MAYAVERSION:2025 PLATFORM:linux mtoa 5.4.2 /opt/mtoa\nPATH+:=bin\n", "5.4.2"},
      {"PATH+:=bin\n+  mtoa\t5.3.0 path\n+ mtoa 9.9 other\n", "5.3.0"},
      {" + mtoa 5.4.2 /opt\n", std::nullopt},
      {"+ mtoa5 1.0 /x\n", std::nullopt},
      {"+ other 1.0 /x\n", std::nullopt},
      {"+ caf\xE9 mtoa 5.1 /x\n", "5.1"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(mtoa_module_version(text), expected) << text;
}

}  // namespace
}  // namespace vlx::dcc
