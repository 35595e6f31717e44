// The UI-support and UI-language commands as the front end calls them: through the dispatcher and its command
// table, with the shared context over a real database.
#include <gtest/gtest.h>

#include <future>

#include "auth/token_store.hpp"
#include "commands.hpp"
#include "context/app_context.hpp"
#include "i18n/ui_locale.hpp"
#include "../ipc/invoke.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/json_read.hpp"
#include "log_capture.hpp"
#include "platform/opener.hpp"

namespace vlx {
namespace {

using namespace std::chrono_literals;
using ipc::json;

// Launches nothing: it records each URI it is given and reports success, so a test can check
// exactly what a command let through.
class RecordingOpener final : public platform::Opener {
 public:
  Task<Status> open_uri(std::string uri) override {
    // The coroutine may run on a runtime thread while the test thread reads the list, so both
    // sides take the lock.
    std::lock_guard lock(mutex_);
    opened_.push_back(std::move(uri));
    co_return Status{};
  }
  std::vector<std::string> opened() {
    // The copy is made under the lock, so the caller can compare it after the mutex is released.
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

class UiCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No service call is made by these commands; the base URL only has to be well formed.
    ContextOptions options;
    options.token_store = std::make_shared<auth::MemoryTokenStore>();
    auto ctx = block_on(runtime_.executor(),
                        AppContext::create(runtime_.blocking_pool(), "http://127.0.0.1:9/api/v2",
                                           dir_.path() / "resume.sqlite3", options));
    // A failed create stops here, before the dereference below, and gtest then skips the test
    // body, so no test meets a null dispatcher_.
    ASSERT_TRUE(ctx) << ctx.error().chain();
    ctx_ = *ctx;
    states_->manage<AppContext>(ctx_);
    // Registered under the interface type, not as RecordingOpener, because the registry is keyed
    // by the type named here.
    states_->manage<platform::Opener>(opener_);
    states_->manage<i18n::TrayRefresh>(
        std::make_shared<i18n::TrayRefresh>(i18n::TrayRefresh{[this] { tray_refreshed_.fetch_add(1); }}));
    dispatcher_ = std::make_unique<ipc::Dispatcher>(command_table(), runtime_.executor(), states_);
  }

  ipc::test::Answer invoke(std::string name, std::string_view payload = "{}") {
    return ipc::test::invoke(*dispatcher_, std::move(name), payload, 10s);
  }

  // Members are destroyed in reverse order: the dispatcher goes first, then the registry, the
  // counter its callback uses, the context and the folder. The runtime goes last because the
  // others run work on it.
  Runtime runtime_{2, 2};
  testing::TempFolder dir_;
  std::shared_ptr<AppContext> ctx_;
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  std::atomic<int> tray_refreshed_{0};
  std::shared_ptr<ipc::StateRegistry> states_ = std::make_shared<ipc::StateRegistry>();
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

TEST_F(UiCommandsTest, LastScreenAndUiFlag) {
  EXPECT_EQ(invoke("last_screen_get").value, json(""));
  auto set = invoke("last_screen_set", R"({"path": "/jobs/7"})");
  EXPECT_TRUE(set.ok);
  EXPECT_EQ(set.value, json("/jobs/7"));
  EXPECT_EQ(invoke("last_screen_get").value, json("/jobs/7"));

  // The default payload "{}" has no path, so the answer is a plain string about the arguments; a
  // path that is present but refused gives an object with a code and a message.
  auto missing = invoke("last_screen_set");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value,
            json("invalid args `path` for command `last_screen_set`: command last_screen_set missing "
                 "required key path"));
  auto refused = invoke("last_screen_set", R"({"path": "/jobs/"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(
      refused.value,
      json::parse(R"({"code":"settings.invalid-screen","message":"last_screen_set: not a v2 screen"})"));
  // The refused "/jobs/" did not replace the value stored earlier.
  EXPECT_EQ(invoke("last_screen_get").value, json("/jobs/7"));

  auto flag = invoke("ui_flag_get");
  EXPECT_TRUE(flag.ok);
  EXPECT_EQ(flag.value, json::parse(R"({"ui_v2": false, "known": false})"));
  // Written straight to the store after the flag was already asked for once, so the next answer
  // shows that the command reads the row afresh.
  ASSERT_TRUE(block_on(runtime_.executor(), ctx_->settings->set("ui_v2_last", "1")));
  EXPECT_EQ(invoke("ui_flag_get").value, json::parse(R"({"ui_v2": true, "known": true})"));
}

TEST_F(UiCommandsTest, UiLocaleSetWithNullOrAbsentTagClearsTheChoice) {
  auto chosen = invoke("ui_locale_set", R"({"tag": "ko"})");
  ASSERT_TRUE(chosen.ok) << chosen.value;
  EXPECT_EQ(chosen.value["chosen"], json("ko"));
  EXPECT_EQ(chosen.value["effective"], json("ko"));
  EXPECT_EQ(invoke("ui_locale_get").value["chosen"], json("ko"));

  // The second pass clears a choice that is already cleared, and still succeeds.
  for (const char* payload : {R"({"tag": null})", "{}"}) {
    auto cleared = invoke("ui_locale_set", payload);
    ASSERT_TRUE(cleared.ok) << payload;
    EXPECT_EQ(cleared.value["chosen"], json()) << payload;
  }
  auto refused = invoke("ui_locale_set", R"({"tag": "de"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value,
            json::parse(R"({"code":"settings.invalid-locale","message":"unsupported UI locale \"de\""})"));
  // One refresh for "ko" and one for each of the two clearing calls, even the one that changed
  // nothing. The refused "de" and the read add none.
  EXPECT_EQ(tray_refreshed_.load(), 3);
}

TEST_F(UiCommandsTest, OpenExternalGoesThroughTheRegisteredOpener) {
  auto opened = invoke("open_external", R"({"url": "https://velmorafarm.com/help"})");
  EXPECT_TRUE(opened.ok);
  EXPECT_EQ(opened.value, json());
  // After JSON unescaping one backslash stands before the @. URL parsers disagree on such text:
  // some take evil.example as the host, others velmorafarm.com.
  auto refused = invoke("open_external", R"({"url": "https://evil.example\\@velmorafarm.com/"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], json("shell.url-not-allowed"));
  // Only the first URL is recorded, so the refusal came before the opener was called.
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{"https://velmorafarm.com/help"});
}

}  // namespace
}  // namespace vlx
