// The tray: its texts, its first build at set-up, its refresh and every click.
#include "lifecycle_fixture.hpp"

namespace vlx::lifecycle {
namespace {

using nlohmann::json;

// Without a language the pause entry speaks of uploads, with one it speaks of transfers, which
// tells the two sets of texts apart.
TEST(TrayLabels, TextsByLanguageCountsAndPause) {
  struct Case {
    std::optional<std::string> tag;
    std::uint64_t rendering;
    std::uint64_t plugins;
    bool paused;
    TrayLabels want;
  };
  // A count of 0 leaves the brackets out altogether. English changes the verb with the plugin
  // count, "1 needs" but "3 need", while the German text is the same for 1 and 5.
  const Case cases[] = {
      {std::nullopt, 0, 0, false,
       {"Open Velmora", "Render jobs", "Plugins", "Pause uploads", "Check for updates", "Start at login",
        "Exit Velmora"}},
      {std::nullopt, 2, 1, true,
       {"Open Velmora", "Render jobs (2 rendering)", "Plugins (1 needs attention)", "Resume uploads",
        "Check for updates", "Start at login", "Exit Velmora"}},
      {std::nullopt, 1, 3, false,
       {"Open Velmora", "Render jobs (1 rendering)", "Plugins (3 need attention)", "Pause uploads",
        "Check for updates", "Start at login", "Exit Velmora"}},
      {"en-US", 0, 0, true,
       {"Open Velmora", "Render jobs", "Plugins", "Resume transfers", "Check for updates", "Start at login",
        "Exit Velmora"}},
      {"en-US", 12, 2, false,
       {"Open Velmora", "Render jobs (12 rendering)", "Plugins (2 need attention)", "Pause transfers",
        "Check for updates", "Start at login", "Exit Velmora"}},
      {"de-DE", 3, 1, false,
       {"Velmora öffnen", "Render-Dashboard (3 rendern)", "Plugins (1 zu prüfen)", "Übertragungen pausieren",
        "Nach Updates suchen", "Bei Anmeldung starten", "Velmora beenden"}},
      {"de-DE", 0, 5, true,
       {"Velmora öffnen", "Render-Dashboard", "Plugins (5 zu prüfen)", "Übertragungen fortsetzen",
        "Nach Updates suchen", "Bei Anmeldung starten", "Velmora beenden"}},
      // A language the catalogue lacks reads English from it (not the built-in texts).
      {"xx", 0, 0, true,
       {"Open Velmora", "Render jobs", "Plugins", "Resume transfers", "Check for updates", "Start at login",
        "Exit Velmora"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag.value_or("<none>") + " " + std::to_string(c.rendering) + "/" + std::to_string(c.plugins));
    EXPECT_EQ(tray_labels(c.tag, c.rendering, c.plugins, c.paused), c.want);
  }
}

TEST_F(LifecycleTest, FirstStartSeedsStartAtLoginOnceAndBuildsTheTray) {
  testing::LogCapture logs("info");
  autostart_->refuse_changes = true;  // the seed is refused: the marker is written all the same
  // Paused before set-up, so the first menu must already show the paused state without waiting for
  // a refresh.
  ctx_->pause_all->set(true);
  setup();
  // The refused attempt counts here as well; the number is of calls, not of successes.
  EXPECT_EQ(autostart_->enables, 1);
  EXPECT_EQ(stored("autostart_seeded"), "1");

  auto spec = desktop().tray_spec();
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->id, "vlx-main-tray");
  EXPECT_EQ(spec->tooltip, "Velmora");
  EXPECT_EQ(spec->width, 36u);
  EXPECT_EQ(spec->height, 36u);
  // Four bytes for each pixel, 36 x 36 x 4 = 5184 in total, with alpha as the last of the four.
  ASSERT_EQ(spec->rgba.size(), 36u * 36u * 4u);
  // Drawn for a dark panel: every pixel white, the glyph in the alpha alone.
  bool all_white = true;
  std::size_t opaque = 0;
  for (std::size_t i = 0; i < spec->rgba.size(); i += 4) {
    all_white = all_white && spec->rgba[i] == 0xff && spec->rgba[i + 1] == 0xff && spec->rgba[i + 2] == 0xff;
    // Counts the fully opaque pixels. Softer edge pixels are allowed, but an icon without a single
    // solid pixel fails below.
    opaque += spec->rgba[i + 3] == 0xff;
  }
  EXPECT_TRUE(all_white);
  EXPECT_GT(opaque, 0u);

  using K = platform::TrayEntryKind;
  // An entry is its id, kind, text and tick. Pause is ticked and reads "Resume uploads" because
  // the text names what a click will do while the tick shows the present state. Start at login is
  // unticked since the seed was refused.
  const std::vector<platform::TrayEntry> want = {
      {"lifecycle.open", K::Item, "Open Velmora", false},
      {"", K::Separator, "", false},
      {"lifecycle.jobs", K::Item, "Render jobs", false},
      {"lifecycle.plugins", K::Item, "Plugins", false},
      {"", K::Separator, "", false},
      {"lifecycle.pause", K::Check, "Resume uploads", true},
      {"lifecycle.updates", K::Item, "Check for updates", false},
      {"lifecycle.autostart", K::Check, "Start at login", false},
      {"", K::Separator, "", false},
      {"lifecycle.exit", K::Item, "Exit Velmora", false},
  };
  EXPECT_EQ(spec->entries, want);
  // A start that is not hidden shows the window first and then gives it the focus.
  EXPECT_EQ(shell_.log(), (std::vector<std::string>{"show", "focus"}));

  bool warned = false;
  for (const auto& r : logs.records()) {
    if (r.text.find("autostart seed failed — the Preferences toggle can retry") != std::string::npos) {
      // The target and the facility's own reason must both be in the record that carries the
      // message.
      warned = r.target == "vlx_desktop_lib::lifecycle" && r.text.find("the session refused the entry") != std::string::npos;
    }
  }
  EXPECT_TRUE(warned);

  // A second start of the same database leaves the facility alone.
  autostart_->refuse_changes = false;
  // The facility would accept now, but the stored marker stops a second attempt, so a user who
  // later switches the entry off will not find it back on after a restart.
  setup(/*hidden=*/true);
  EXPECT_EQ(autostart_->enables, 1);
  EXPECT_EQ(shell_.log().back(), "hide");
}

TEST_F(LifecycleTest, WithoutATrayEverythingElseStillRuns) {
  // Has to come before set-up, since it makes the next tray build fail.
  desktop().fail_next_tray_build("no indicator host");
  testing::LogCapture logs("info");
  setup();
  EXPECT_FALSE(desktop().tray_spec());
  ASSERT_TRUE(quit_state());
  // The quit state exists although it holds no menu items, so code that touches the items must
  // allow for their absence.
  EXPECT_FALSE(quit_state()->tray_items);
  bool logged = false;
  for (const auto& r : logs.records()) {
    logged = logged || r.text.find("tray icon could not be built — running without a tray") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // The refresh still sets the badge and the language.
  exec("INSERT INTO plugin_install_ledger (dcc, dcc_version, plugin_version, target_dir, state) "
       "VALUES ('maya','2025','1.0','/a','deferred')");
  refresh();
  // One deferred row in the install ledger makes the badge 1, even with no attention source
  // registered.
  EXPECT_EQ(desktop().badge(), 1u);
  // A click on the exit item still goes through the guard (nothing in flight: the loop ends).
  EXPECT_TRUE(desktop().click("lifecycle.exit"));
  shell_.drain();
  EXPECT_EQ(shell_.exits(), std::vector<int>{0});
}

// Walks one client through successive refreshes: counts, empty sources, a change of language, then
// ticks altered from elsewhere. Later steps build on the state the earlier ones left.
TEST_F(LifecycleTest, RefreshCountsJobsAndPluginsAndRelabelsByLanguage) {
  setup();
  ctx_->current_account->set(CurrentAccount{7, "u7/"});
  // InRendering and JobStarted count as rendering, which gives 2. The match is exact, so a leading
  // blank or lower case keeps jobs 4 and 5 out.
  const std::pair<std::int64_t, std::string> jobs[] = {
      {1, "InRendering"}, {2, "JobStarted"}, {3, "JobCompleted"}, {4, " InRendering"}, {5, "inrendering"}};
  for (const auto& [id, status] : jobs) {
    state::LiveJob job;
    job.backend_job_id = id;
    job.user_id = 7;
    job.status = status;
    job.last_applied_seq = 1;
    ASSERT_TRUE(run(ctx_->realtime->apply_live_job(job)));
  }
  // Another user's rendering job is not ours to count.
  state::LiveJob other;
  other.backend_job_id = 9;
  other.user_id = 8;
  other.status = "InRendering";
  other.last_applied_seq = 1;
  ASSERT_TRUE(run(ctx_->realtime->apply_live_job(other)));
  exec("INSERT INTO plugin_install_ledger (dcc, dcc_version, plugin_version, target_dir, state) "
       "VALUES ('maya','2025','1.0','/a','deferred')");
  // Shared with the source's lambda, so the number can be changed later without registering the
  // source again.
  auto attention = std::make_shared<std::atomic<std::uint64_t>>(3);
  states_->manage<PluginAttention>(std::make_shared<PluginAttention>(PluginAttention{[attention] { return attention->load(); }}));

  refresh();
  EXPECT_EQ(text_of("lifecycle.jobs"), "Render jobs (2 rendering)");
  // The result is 3 and not 4: the ledger row is not added on top of what the source reports.
  EXPECT_EQ(text_of("lifecycle.plugins"), "Plugins (3 need attention)");
  EXPECT_EQ(desktop().badge(), 3u);

  attention->store(0);
  exec("DELETE FROM plugin_install_ledger");
  // The job rows stay in the database; without an account there is no user to count them for, so
  // the bracket disappears.
  ctx_->current_account->set(std::nullopt);
  refresh();
  EXPECT_EQ(text_of("lifecycle.jobs"), "Render jobs");
  EXPECT_EQ(text_of("lifecycle.plugins"), "Plugins");
  // With nothing to report the badge is removed, not set to 0.
  EXPECT_EQ(desktop().badge(), std::nullopt);

  // The v2 interface in German: the next refresh rewrites all seven texts, later ones only the three with counts.
  put("ui_v2_last", "1");
  put("ui_locale", "de-DE");
  // Set-up and the earlier refreshes have changed the tray already, so the test compares
  // differences and not totals.
  const auto before = desktop().tray_changes();
  refresh();
  EXPECT_EQ(desktop().tray_changes() - before, 9u);  // seven texts and two ticks
  EXPECT_EQ(text_of("lifecycle.open"), "Velmora öffnen");
  EXPECT_EQ(text_of("lifecycle.exit"), "Velmora beenden");
  EXPECT_EQ(quit_state()->locale(), "de-DE");
  const auto again = desktop().tray_changes();
  refresh();
  // The jobs, plugins and pause texts depend on more than the language. Those three and the two
  // ticks make 5, written even though nothing has changed.
  EXPECT_EQ(desktop().tray_changes() - again, 5u);

  // Start at login switched off outside the client, transfers paused elsewhere: the ticks follow.
  autostart_->on = true;
  ctx_->pause_all->set(true);
  refresh();
  EXPECT_TRUE(ticked("lifecycle.autostart"));
  EXPECT_TRUE(ticked("lifecycle.pause"));
  EXPECT_EQ(text_of("lifecycle.pause"), "Übertragungen fortsetzen");
  autostart_->on = false;
  autostart_->refuse_question = true;  // a facility that cannot answer reads as off
  refresh();
  EXPECT_FALSE(ticked("lifecycle.autostart"));
}

TEST_F(LifecycleTest, EveryClickDoesItsOwnThing) {
  setup();
  struct Case {
    std::string id;
    std::vector<std::string> window_and_events;
  };
  // Ids are matched exactly, so a capital letter or a trailing blank does nothing.
  // "lifecycle.hide" is handled although the menu built at set-up has no such entry.
  const Case cases[] = {
      {"lifecycle.open", {"show"}},
      {"lifecycle.jobs", {"show", "emit lifecycle-navigate"}},
      {"lifecycle.plugins", {"show", "emit lifecycle-navigate"}},
      {"lifecycle.updates", {"show", "emit lifecycle-check-updates"}},
      {"lifecycle.hide", {"hide"}},
      {"Lifecycle.open", {}},
      {"lifecycle.open ", {}},
      {"lifecycle.quit", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Cleared on each round so that the log holds the effects of one click.
    shell_.clear();
    ASSERT_TRUE(desktop().click(c.id));
    shell_.drain();
    EXPECT_EQ(shell_.log(), c.window_and_events);
    EXPECT_TRUE(shell_.exits().empty());
  }
  // Jobs and plugins send the same event name, so the route in the payload is what tells them
  // apart; the update check carries null.
  shell_.clear();
  desktop().click("lifecycle.jobs");
  desktop().click("lifecycle.plugins");
  desktop().click("lifecycle.updates");
  const auto events = shell_.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].second, json("/jobs"));
  EXPECT_EQ(events[1].second, json("/dcc-setup"));
  EXPECT_EQ(events[2].second, json(nullptr));
}

TEST_F(LifecycleTest, PauseClickFlipsAllTransfersAndTheTrayFollows) {
  testing::LogCapture logs("info");
  setup();
  // Two clicks in a row, on and then off again, prove that the click flips the current state
  // instead of setting a fixed one.
  for (const bool want : {true, false}) {
    shell_.clear();
    desktop().click("lifecycle.pause");
    EXPECT_EQ(ctx_->pause_all->is_paused(), want);
    ASSERT_EQ(shell_.events().size(), 1u);
    // The payload is the state after the click, so the front end need not ask for it.
    EXPECT_EQ(shell_.events()[0], std::make_pair(std::string("lifecycle-paused"), json(want)));
    refresh();  // after the one the click started
    EXPECT_EQ(ticked("lifecycle.pause"), want);
    EXPECT_EQ(text_of("lifecycle.pause"), want ? "Resume uploads" : "Pause uploads");
  }
  int lines = 0;
  for (const auto& r : logs.records()) {
    if (r.text.find("transfers pause toggled from the tray") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 2);
}

TEST_F(LifecycleTest, AutostartClickSwitchesAndAFailedQuestionMeansEnable) {
  setup();  // the seed turned it on
  ASSERT_TRUE(autostart_->on);
  // The click asks the facility for its state first; the answer is on, so it disables.
  desktop().click("lifecycle.autostart");
  EXPECT_FALSE(autostart_->on);
  autostart_->refuse_question = true;
  // The state cannot be read, so it is taken as off and the click enables. Guessing on would leave
  // the user unable to switch it on while the question fails.
  desktop().click("lifecycle.autostart");
  EXPECT_TRUE(autostart_->on);
  EXPECT_EQ(autostart_->disables, 1);
  // One call from the seed at set-up and one from the second click.
  EXPECT_EQ(autostart_->enables, 2);
  EXPECT_EQ(stored("autostart_seeded"), "1");
}

}  // namespace
}  // namespace vlx::lifecycle
