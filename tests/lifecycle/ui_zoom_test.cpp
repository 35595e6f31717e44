/*
 * Checks ui_zoom_set against a real settings store in a temporary directory and a stub window that
 * records the factor it receives. The stored v2 flag comes first, then the scale must be one of
 * three sizes, and then the window is asked to apply it. A refusal at any of these steps returns
 * its own error code, and a refused scale never reaches the window. The store works
 * asynchronously, so the fixture waits for it through block_on.
 */
#include "lifecycle/ui_zoom.hpp"

#include <gtest/gtest.h>

#include "runtime.hpp"
#include "../state/state_test_util.hpp"

namespace vlx::lifecycle {
namespace {

// A window shell that remembers the zoom it was given, or has lost its window.
class RecordingShell : public platform::Shell {
 public:
  // When set, set_zoom fails and leaves the recorded zoom as it was.
  bool window_gone = false;
  std::optional<double> zoom;

  Status set_zoom(double factor) override {
    if (window_gone) return fail("the main window is gone");
    zoom = factor;
    return {};
  }
  platform::ShellKind kind() const override { return platform::ShellKind::Gtk; }
  void set_dispatcher(std::shared_ptr<ipc::Dispatcher>) override {}
  void set_close_handler(std::function<platform::CloseAction()>) override {}
  void show_main_window() override {}
  void hide_main_window() override {}
  void focus_main_window() override {}
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  std::shared_ptr<ipc::ChannelSink> channel_sink() override { return nullptr; }
  // Runs the task at once on the caller's thread, so nothing is left waiting in a queue.
  void post(std::function<void()> task) override { task(); }
  Result<int> run(SetupHook) override { return 0; }
  void quit(int) override {}
};

class UiZoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = block_on(rt_.executor(), state::AppSettingsStore::open(dir_.path() / "resume.sqlite3"));
    ASSERT_TRUE(opened) << opened.error().chain();
    settings_ = *opened;
  }
  void set_v2(bool on) {
    // A failed ASSERT leaves just this helper; the calling test carries on.
    ASSERT_TRUE(block_on(rt_.executor(), settings_->set_bool(std::string(state::setting_key::ui_v2_last), on)));
  }

  // Members are destroyed in reverse order, so the fixture lets go of the store before the runtime
  // ends and before the directory is removed.
  state::TempDir dir_;
  Runtime rt_{2};
  std::shared_ptr<state::AppSettingsStore> settings_;
  RecordingShell shell_;
};

TEST_F(UiZoomTest, ScalesAreCheckedAgainstTheThreeSizes) {
  set_v2(true);
  struct Case {
    double scale;
    std::string code;  // empty: accepted
    std::string message;
  };
  // The match has a small tolerance: 1.5000000001 passes, being 1e-10 off, while 1.0000001 is 1e-7
  // off and fails. The value is a factor, not a percentage, so 100 is refused. In the largest case
  // 17 digits and 292 zeros spell out a number of 309 digits.
  const Case cases[] = {
      {1.5, "", ""},
      {1.5000000001, "", ""},
      {2.0, "", ""},
      {1.0, "", ""},
      {1.4, "settings.invalid-zoom", "zoom 1.4 is not one of 100 / 150 / 200 %"},
      {1.25, "settings.invalid-zoom", "zoom 1.25 is not one of 100 / 150 / 200 %"},
      {100.0, "settings.invalid-zoom", "zoom 100 is not one of 100 / 150 / 200 %"},
      // The scale is written in plain decimal with its shortest round-trip digits, never with an exponent.
      {1e20, "settings.invalid-zoom", "zoom 100000000000000000000 is not one of 100 / 150 / 200 %"},
      {1e-7, "settings.invalid-zoom", "zoom 0.0000001 is not one of 100 / 150 / 200 %"},
      {1e23, "settings.invalid-zoom", "zoom 100000000000000000000000 is not one of 100 / 150 / 200 %"},
      {1.2345e-5, "settings.invalid-zoom", "zoom 0.000012345 is not one of 100 / 150 / 200 %"},
      {0.1 + 0.2, "settings.invalid-zoom", "zoom 0.30000000000000004 is not one of 100 / 150 / 200 %"},
      {-1.5, "settings.invalid-zoom", "zoom -1.5 is not one of 100 / 150 / 200 %"},
      {0.0, "settings.invalid-zoom", "zoom 0 is not one of 100 / 150 / 200 %"},
      {1.0000001, "settings.invalid-zoom", "zoom 1.0000001 is not one of 100 / 150 / 200 %"},
      {5e-324, "settings.invalid-zoom",
       "zoom 0." + std::string(323, '0') + "5 is not one of 100 / 150 / 200 %"},
      {1.7976931348623157e308, "settings.invalid-zoom",
       "zoom 17976931348623157" + std::string(292, '0') + " is not one of 100 / 150 / 200 %"},
  };
  for (const auto& c : cases) {
    // Emptied first, so a refused scale cannot be mistaken for one left by the previous row.
    shell_.zoom.reset();
    auto r = ui_zoom_set(*settings_, &shell_, c.scale);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << c.scale;
      // The window gets the scale exactly as given; 1.5000000001 is not rounded to 1.5.
      EXPECT_EQ(shell_.zoom, c.scale);
    } else {
      ASSERT_FALSE(r) << c.scale;
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_FALSE(shell_.zoom);
    }
  }
}

TEST_F(UiZoomTest, NeedsTheNewInterfaceAndAWindow) {
  // No flag stored yet, then the flag off: refused before the scale is looked at.
  for (bool store_off : {false, true}) {
    if (store_off) set_v2(false);
    // The scale is a valid one, so the refusal must come from the flag.
    auto r = ui_zoom_set(*settings_, &shell_, 1.5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "settings.zoom-ui-v2-off");
    EXPECT_EQ(r.error().message, "text size is part of the new App only");
  }
  set_v2(true);
  shell_.window_gone = true;
  // A missing shell and a shell without its window give the same answer, so a null pointer is a
  // permitted argument. The casts give both list elements one type, which the loop needs.
  for (platform::Shell* shell : {static_cast<platform::Shell*>(&shell_), static_cast<platform::Shell*>(nullptr)}) {
    auto r = ui_zoom_set(*settings_, shell, 1.5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "settings.zoom");
    EXPECT_EQ(r.error().message, "the main window is gone");
  }
}

}  // namespace
}  // namespace vlx::lifecycle
