/*
 * Checks which shell operations a page may call, given the window it runs in and whether the page
 * is local. The granted list is compared with the catalogue of facilities, and allows() is then
 * tried with granted, ungranted and unknown names. A caller has to match on both window and origin
 * before the list counts.
 */
#include "embed/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace vlx::embed {
namespace {

constexpr Caller kMainPage{"main", true};

TEST(Permissions, GrantsThe109OperationsOfTheMainWindowEachOnceAndKnownToTheShell) {
  const auto allowed = Permissions::allowed();
  EXPECT_EQ(allowed.size(), 109u);
  // A set drops duplicates, so equal sizes mean that no operation is listed twice.
  EXPECT_EQ(std::set<std::string_view>(allowed.begin(), allowed.end()).size(), allowed.size());
  for (const std::string_view op : allowed) {
    // "window.minimize" splits at position 6 into the facility "window" and the operation
    // "minimize".
    const std::size_t dot = op.find('.');
    const auto facility = std::find_if(Permissions::catalogue().begin(), Permissions::catalogue().end(),
                                       [&](const ShellFacility& f) { return f.name == op.substr(0, dot); });
    // Stops before the end iterator would be dereferenced. A name without a dot also fails here
    // unless a facility has that full name.
    ASSERT_NE(facility, Permissions::catalogue().end()) << op;
    EXPECT_NE(std::find(facility->operations.begin(), facility->operations.end(), op.substr(dot + 1)),
              facility->operations.end())
        << op;
  }
}

TEST(Permissions, MainWindowControlsItselfButNotItsLookNorTheBackEndOnlyFacilities) {
  for (const std::string_view op :
       {"window.start_dragging", "window.minimize", "window.close", "window.toggle_maximize", "dialog.open",
        "updater.download_and_install", "app.version", "event.listen"}) {
    EXPECT_TRUE(Permissions::allows(op, kMainPage)) << op;
  }
  // Unknown names and names without a dot are refused in the same way as real operations that were
  // not granted.
  for (const std::string_view op :
       {"window.set_title", "window.set_size", "window.create", "webview.set_webview_zoom",
        "notification.notify", "opener.open_url", "opener.reveal_item_in_dir", "process.spawn",
        "autostart.enable", "window.no_such_thing", "os_platform"}) {
    EXPECT_FALSE(Permissions::allows(op, kMainPage)) << op;
  }
}

TEST(Permissions, OtherWindowsAndRemotePagesMayCallNothing) {
  // Each caller differs from the main page in one respect, so neither the window name nor being
  // local is enough alone.
  for (const std::string_view op : Permissions::allowed()) {
    EXPECT_FALSE(Permissions::allows(op, Caller{"settings", true})) << op;
    EXPECT_FALSE(Permissions::allows(op, Caller{"main", false})) << op;
  }
  EXPECT_EQ(Permissions::refusal("window.set_title"), "Command window.set_title not allowed by ACL");
}

// The answer depends on the form of the name and says nothing about whether the operation is
// granted.
TEST(Permissions, ShellOperationsAreTheDottedNames) {
  EXPECT_TRUE(Permissions::is_shell_operation("window.show"));
  EXPECT_FALSE(Permissions::is_shell_operation("os_platform"));
}

}  // namespace
}  // namespace vlx::embed
