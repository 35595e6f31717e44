/*
 * Checks how a dropped URI list becomes local paths, and how such paths become a JSON payload
 * together with a position.
 */
#include "platform/drops.hpp"

#include <gtest/gtest.h>

namespace vlx::platform {
namespace {

TEST(FileDrops, TakesOnlyLocalFileUris) {
  struct Case {
    const char* list;
    std::vector<std::string> paths;
  };
  // An empty path list means that no line of the input gave a path. In the first two cases %20
  // decodes to a space and %C3%A9 to the two bytes C3 A9.
  const std::vector<Case> cases = {
      {"file:///home/u/scene.max\r\nfile:///home/u/tex%20maps/\r\n", {"/home/u/scene.max", "/home/u/tex maps/"}},
      {"# a comment\nFILE://localhost/tmp/a%C3%A9.png\n\n  file:/tmp/b.png  \n", {"/tmp/a\xC3\xA9.png", "/tmp/b.png"}},
      // Other machines, other schemes and broken escapes are no local files.
      {"file://server/share/a.png\nhttps://example.com/a.png\nfile:///bad%2\nfile:///bad%zz\nfile:///nul%00x\n", {}},
      {"file://localhostile/a.png\nfile:relative/a.png\nfile://\n", {}},
      {"file:///a/b.png?x=1#frag", {"/a/b.png"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_from_uri_list(c.list), c.paths) << c.list;
}

TEST(FileDrops, PayloadCarriesPathsAndPosition) {
  EXPECT_EQ(drag_payload({"/a"}, 3, 4.5), (nlohmann::json{{"paths", {"/a"}}, {"position", {{"x", 3}, {"y", 4.5}}}}));
}

}  // namespace
}  // namespace vlx::platform
