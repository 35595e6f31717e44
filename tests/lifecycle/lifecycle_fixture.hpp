// The lifecycle over a real database and the headless desktop: a shell whose main loop runs on a thread of its own
// and which remembers what it was asked (events, window operations, loop ends), the shared context, the dispatcher
// with the command table, and start at login in a temporary HOME.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "auth/token_store.hpp"
#include "commands.hpp"
#include "context/app_context.hpp"
#include "../ipc/invoke.hpp"
#include "../lib/log_capture.hpp"
#include "ipc/dispatcher.hpp"
#include "lifecycle/lifecycle.hpp"
#include "platform/main_loop.hpp"

namespace vlx::lifecycle {

class LoopShell final : public platform::Shell {
 public:
  LoopShell() : thread_([this] { loop_.run(); }) {}
  ~LoopShell() override {
    loop_.quit(0);
    thread_.join();
  }

  platform::ShellKind kind() const override { return platform::ShellKind::Browser; }
  void set_dispatcher(std::shared_ptr<ipc::Dispatcher>) override {}
  void set_close_handler(std::function<platform::CloseAction()>) override {}
  void show_main_window() override { note("show"); }
  void hide_main_window() override { note("hide"); }
  void focus_main_window() override { note("focus"); }
  Status set_zoom(double) override { return {}; }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), payload});
    log_.push_back("emit " + std::string(event));
  }
  std::shared_ptr<ipc::ChannelSink> channel_sink() override { return nullptr; }
  void post(std::function<void()> task) override { loop_.post(std::move(task)); }
  Result<int> run(SetupHook) override { return 0; }
  // The loop keeps running: tests read the code the lifecycle let through.
  void quit(int exit_code) override {
    std::lock_guard lock(mu_);
    exits_.push_back(exit_code);
  }

  // Runs `fn` on the main thread and waits for it.
  template <typename Fn>
  auto on_main(Fn fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    loop_.post([&task] { task(); });
    return result.get();
  }
  // Waits until every task posted so far has run.
  void drain() {
    on_main([] { return 0; });
  }

  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<int> exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
    log_.clear();
    exits_.clear();
  }

 private:
  void note(std::string what) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(what));
  }
  platform::MainLoop loop_;
  std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::string> log_;
  std::vector<int> exits_;
  std::thread thread_;
};

// A start-at-login facility that fails on demand (the real one is tested on its own files).
class ScriptedAutostart final : public platform::Autostart {
 public:
  bool on = false;
  bool refuse_changes = false;
  bool refuse_question = false;
  int enables = 0;
  int disables = 0;

  Status enable() override {
    ++enables;
    if (refuse_changes) return fail("the session refused the entry");
    on = true;
    return {};
  }
  Status disable() override {
    ++disables;
    if (refuse_changes) return fail("the session refused the entry");
    on = false;
    return {};
  }
  Result<bool> is_enabled() override {
    if (refuse_question) return fail("the session did not answer");
    return on;
  }
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextOptions options;
    options.token_store = std::make_shared<auth::MemoryTokenStore>();
    auto ctx = block_on(runtime_.executor(), AppContext::create(runtime_.blocking_pool(), "http://127.0.0.1:9/api/v2",
                                                                dir_.path() / "resume.sqlite3", options));
    ASSERT_TRUE(ctx) << ctx.error().chain();
    ctx_ = *ctx;
    states_->manage<AppContext>(ctx_);
    app_ = std::make_shared<LifecycleApp>();
    app_->shell = &shell_;
    // Not owning, as at start-up: the registry holds the application handle, not the other way round.
    app_->states = std::shared_ptr<ipc::StateRegistry>(states_.get(), [](ipc::StateRegistry*) {});
    app_->executor = runtime_.executor();
    app_->autostart = autostart_;
    app_->machine_language = [] { return std::optional<std::string>("en_US.UTF-8"); };
    // The loops must not fire during a test.
    app_->durations.tray_refresh = std::chrono::hours(24);
    app_->durations.auto_manage = std::chrono::hours(24);
    states_->manage<LifecycleApp>(app_);
    dispatcher_ = std::make_unique<ipc::Dispatcher>(command_table(), runtime_.executor(), states_);
  }

  // A refresh started by a click or a command has ended once this one got the lock after it.
  void TearDown() override {
    if (ctx_) refresh();
  }

  template <class T>
  T run(Task<T> task) {
    return block_on(runtime_.executor(), std::move(task));
  }
  void put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(run(ctx_->settings->set(key, value)));
  }
  std::optional<std::string> stored(const std::string& key) {
    auto value = run(ctx_->settings->get(key));
    return value ? *value : std::nullopt;
  }
  void exec(const std::string& sql) {
    auto done = run(ctx_->settings->pool()->run("test", [sql](state::Conn& c) { c.db().exec(sql); }));
    ASSERT_TRUE(done) << done.error().chain();
  }
  void setup(bool hidden = false) {
    shell_.on_main([&] {
      setup_lifecycle(app_, hidden);
      return 0;
    });
  }
  void refresh() { run(refresh_tray(app_)); }
  ipc::test::Answer invoke(std::string name, std::string_view payload = "{}") {
    return ipc::test::invoke(*dispatcher_, std::move(name), payload, std::chrono::seconds(10));
  }
  std::shared_ptr<QuitAskState> quit_state() { return states_->get<QuitAskState>(); }
  platform::HeadlessDesktop& desktop() { return *shell_.headless_desktop(); }
  std::string text_of(std::string_view id) {
    for (const auto& e : desktop().tray_entries().value_or(std::vector<platform::TrayEntry>{})) {
      if (e.id == id) return e.text;
    }
    return "<missing>";
  }
  bool ticked(std::string_view id) {
    for (const auto& e : desktop().tray_entries().value_or(std::vector<platform::TrayEntry>{})) {
      if (e.id == id) return e.checked;
    }
    return false;
  }

  Runtime runtime_{2, 2};
  testing::TempFolder dir_;
  std::shared_ptr<AppContext> ctx_;
  std::shared_ptr<ipc::StateRegistry> states_ = std::make_shared<ipc::StateRegistry>();
  std::shared_ptr<ScriptedAutostart> autostart_ = std::make_shared<ScriptedAutostart>();
  LoopShell shell_;
  std::shared_ptr<LifecycleApp> app_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

}  // namespace vlx::lifecycle
