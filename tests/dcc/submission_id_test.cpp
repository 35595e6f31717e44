// The submission id of a scene and the rule for ids that name files.
#include "dcc/submission_id.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../state/state_test_util.hpp"
#include "render/uuid.hpp"

namespace vlx::dcc {
namespace {

// Table-driven checks of how a submission gets its id. An id may come from the scene-info sidecar
// beside the scene; failing that, it is the file stem plus eight characters hashed from the path
// text. The first test covers the separate byte rule for ids that name files, and the last one the
// UUID format. Only the sidecar test writes to disk; the others pass plain text and need no
// existing scene.
TEST(SubmissionIdRule, AcceptsAndRefusesByBytes) {
  const std::string three_byte_char = "\xE2\x82\xAC";  // €
  // A limit counted in characters would let this one through; the rule counts bytes, so 128 pass
  // and 129 do not.
  std::string of_129;
  for (int i = 0; i < 43; ++i) of_129 += three_byte_char;
  struct Case {
    std::string id;
    bool safe;
  };
  const Case cases[] = {
      {"scene-1a2b3c4d", true},
      {".", true},
      {"a.b", true},
      {"scene.v2.c", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {of_129, false},  // 43 characters, 129 bytes
      {"", false},
      {"..", false},
      {"...", false},
      {"a..b", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},  // "%00" would end the C path at "a"
      {"line\nbreak", false},
      {"tab\tin", false},
      {"del\x7F", false},
      {"caf\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the zero byte and the control characters, so a failing case stays
    // readable in the log.
    EXPECT_EQ(is_safe_submission_id(c.id), c.safe) << ::testing::PrintToString(c.id);
  }
}

TEST(SubmissionId, DerivedIdHashesThePathTextAsSent) {
  EXPECT_EQ(derived_submission_id("abc"), "abc-895a251d");
  // The folder does not exist, so the id has to come from the text alone, without resolving the
  // path.
  const auto a = derive_submission_id("/no/such/folder/scene.final.ma");
  EXPECT_TRUE(a.derived);
  EXPECT_TRUE(a.id.starts_with("scene.final-")) << a.id;
  EXPECT_EQ(a.id.size(), std::string("scene.final-").size() + 8);
  // The same file under another path text is another submission.
  EXPECT_NE(derive_submission_id("/no/such/folder//scene.final.ma").id, a.id);
  EXPECT_EQ(derive_submission_id("/no/such/folder/scene.final.ma"), a);

  // A leading dot starts a name and not an extension, a trailing dot or slash is dropped, and ".."
  // leaves an empty stem. The invalid byte FF turns into the replacement character, so the stem is
  // valid UTF-8.
  EXPECT_EQ(scene_stem("/x/.hidden"), ".hidden");
  EXPECT_EQ(scene_stem("/x/plain"), "plain");
  EXPECT_EQ(scene_stem("/x/name."), "name");
  EXPECT_EQ(scene_stem("/x/.."), "");
  EXPECT_EQ(scene_stem("/x/y/"), "y");
  EXPECT_EQ(scene_stem("bad\xFF.ma"), "bad\xEF\xBF\xBD");
}

TEST(SubmissionId, TheSceneInfoSidecarNamesTheSubmissionWhenItCan) {
  state::TempDir dir;
  const auto scene = (dir.path() / "shot.ma").string();
  const auto sidecar = dir.path() / "shot_scene_info.json";
  const std::string derived = derived_submission_id(scene);
  struct Case {
    std::optional<std::string> content;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, derived},
      {R"({"submission_id":"0b7e1c2a-1111-4222-8333-944445555666"})", "0b7e1c2a-1111-4222-8333-944445555666"},
      {R"({"submission_id":"any text"})", "any text"},
      {R"({"submission_id":""})", derived},
      {R"({"submission_id":12})", derived},
      {R"({"submission_id":null})", derived},
      {R"(["submission_id"])", derived},
      {R"({"submission_id":)", derived},
  };
  for (const auto& c : cases) {
    // Without the removal, the content of the case before would still be there for a case that
    // wants no sidecar.
    std::filesystem::remove(sidecar);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // id is derived.
    if (c.content) std::ofstream(sidecar) << *c.content;
    const auto id = derive_submission_id(scene);
    EXPECT_EQ(id.id, c.expected) << c.content.value_or("(no sidecar)");
    EXPECT_EQ(id.derived, id.id == derived);
  }
}

TEST(SubmissionId, UuidTest) {
  EXPECT_TRUE(render::is_uuid("0b7e1c2a-1111-4222-8333-944445555666"));
  EXPECT_TRUE(render::is_uuid("0B7E1C2A-1111-4222-8333-94444555566F"));
  // In turn: empty, no hyphens, one digit short, a trailing hyphen, a letter outside hexadecimal,
  // and an extra hyphen inside the last group.
  for (const char* text : {"", "0b7e1c2a111142228333944445555666", "0b7e1c2a-1111-4222-8333-94444555566",
                           "0b7e1c2a-1111-4222-8333-944445555666-", "0b7e1c2g-1111-4222-8333-944445555666",
                           "0b7e1c2a-1111-4222-8333-9444-45555666"}) {
    EXPECT_FALSE(render::is_uuid(text)) << text;
  }
}

}  // namespace
}  // namespace vlx::dcc
