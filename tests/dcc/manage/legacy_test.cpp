// The legacy clean-up commands as the command table answers them: nothing of the older app exists here, every time.
#include <gtest/gtest.h>

#include <algorithm>

#include "commands.hpp"

namespace vlx::dcc {
namespace {

TEST(LegacyCleanup, TheTableAnswersTheEmptyScanAndNoUninstallerEveryTime) {
  const auto rows = command_table();
  // Finds the row by name and runs its synchronous handler with an empty invocation; a row that
  // declares arguments fails the check.
  auto call = [&](std::string_view name) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const ipc::CommandRow& r) { return r.name == name; });
    EXPECT_NE(row, rows.end()) << name;
    EXPECT_TRUE(row->args.empty()) << name;
    return row->sync(ipc::Invocation{});
  };
  // The second round shows that a clean-up changes nothing: scan, clean-up and open answer the
  // same again.
  for (int round = 0; round < 2; ++round) {
    auto scan = call("dcc_legacy_scan");
    ASSERT_TRUE(scan);
    // Comparing the dumped text pins the explicit null, the empty list and the key order; the
    // clean-up's report below repeats this scan answer.
    EXPECT_EQ(scan->dump(), R"({"app_uninstaller":null,"plugin_markers":[]})");
    auto cleanup = call("dcc_legacy_cleanup");
    ASSERT_TRUE(cleanup);
    EXPECT_EQ(cleanup->dump(), R"({"results":[],"report":{"app_uninstaller":null,"plugin_markers":[]}})");
    auto open = call("dcc_legacy_open_uninstaller");
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error(), CmdError("dcc.legacy-not-found",
                                     "no legacy Velmora App uninstaller was found \u2014 it may already be gone"));
  }
}

}  // namespace
}  // namespace vlx::dcc
