// The keyring token store against a real Secret Service: gnome-keyring in a private session bus
// (dbus-run-session), and a process with no session bus at all.
//
// The parent tests re-run this test binary inside those environments with VLX_KEYRING_CHILD set; only then are
// the child tests below registered, so a normal run lists just the parents.
#include "auth/keychain_token_store.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../lib/child_process.hpp"

#include "../api/fakefarm.hpp"
#include "auth/session_state.hpp"
#include "auth/sign_in.hpp"
#include "context/app_context.hpp"
#include "runtime.hpp"

namespace vlx::auth {
namespace {

using nlohmann::json;

constexpr const char* kChildMode = "VLX_KEYRING_CHILD";

using testing::ChildRun;
using testing::on_path;
using testing::run_child;
using testing::self_exe;

// The variables a child keeps from ours; everything about sessions and displays is left behind.
std::vector<std::string> base_env(const std::filesystem::path& home, std::string_view mode) {
  std::vector<std::string> env = {"HOME=" + home.string(), std::string(kChildMode) + "=" + std::string(mode),
                                  "VLX_SOURCE_DIR=" + testing::source_dir().string()};
  for (const char* keep : {"PATH", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"}) {
    if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
  }
  return env;
}

void expect_children_passed(const ChildRun& run, int tests) {
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] " + std::to_string(tests) + " test"), std::string::npos) << run.output;
}

TEST(KeyringIntegration, GnomeKeyringUnderDbusRunSession) {
  const auto dbus_run_session = on_path("dbus-run-session");
  const auto keyring_daemon = on_path("gnome-keyring-daemon");
  const auto dbus_send = on_path("dbus-send");
  if (!dbus_run_session || !keyring_daemon || !dbus_send) {
    GTEST_SKIP() << "dbus-run-session, dbus-send or gnome-keyring-daemon is not installed "
                    "(scripts/setup-deps installs them)";
  }
  testing::ScratchDir home;
  // A fresh login keyring is only created from a non-empty unlock password. The daemon claims its bus name a
  // moment after --unlock returns; asking before that would start a second, locked daemon through D-Bus activation.
  const std::string script =
      "printf '%s' vlx-test-unlock | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1; "
      "i=0; while [ $i -lt 200 ]; do "
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break; "
      "i=$((i+1)); sleep 0.05; done; "
      "exec \"$0\" --gtest_filter='KeyringChild.*'";
  auto run = run_child({*dbus_run_session, "--", "/bin/sh", "-c", script, self_exe()}, base_env(home.path(), "keyring"));
  expect_children_passed(run, 2);
}

TEST(KeyringIntegration, NoSecretServiceRefusesRemember) {
  testing::ScratchDir home;
  auto run = run_child({self_exe(), "--gtest_filter=KeyringAbsent.*"}, base_env(home.path(), "absent"));
  expect_children_passed(run, 2);
}

// ---- the child tests ----

class ChildTest : public ::testing::Test {
 public:
  explicit ChildTest(std::function<void()> body) : body_(std::move(body)) {}
  void TestBody() override { body_(); }

 private:
  std::function<void()> body_;
};

void register_child(const char* suite, const char* name, std::function<void()> body) {
  ::testing::RegisterTest(suite, name, nullptr, nullptr, __FILE__, __LINE__,
                          [body]() -> ::testing::Test* { return new ChildTest(body); });
}

template <typename T>
T run_on(Runtime& runtime, Task<T> task) {
  return block_on(runtime.executor(), std::move(task));
}

void keyring_round_trip() {
  KeychainTokenStore store;
  EXPECT_EQ(store.load_access().value(), std::nullopt);
  const std::string largest(kMaxTokenBytes, 'a');
  ASSERT_TRUE(store.save_access(largest)) << store.save_access(largest).error().chain();
  EXPECT_EQ(store.load_access().value(), largest);
  EXPECT_FALSE(store.save_access(largest + "b"));
  EXPECT_EQ(store.load_access().value(), largest);  // the refused write left the item as it was
  ASSERT_TRUE(store.save_refresh("rt_1"));
  ASSERT_TRUE(store.save_access("replaced"));
  EXPECT_EQ(store.load_access().value(), "replaced");
  EXPECT_EQ(store.load_refresh().value(), "rt_1");
  ASSERT_TRUE(store.clear_access());
  EXPECT_EQ(store.load_access().value(), std::nullopt);
  EXPECT_TRUE(store.clear_access());  // nothing left to delete
  EXPECT_EQ(store.load_refresh().value(), "rt_1");
  ASSERT_TRUE(store.clear_refresh());
}

std::shared_ptr<AppContext> context_for(Runtime& runtime, testing::FakeFarm& farm, const std::filesystem::path& dir) {
  auto ctx = run_on(runtime, AppContext::create(runtime.blocking_pool(), farm.api_base(), dir / "resume.sqlite3"));
  if (!ctx) throw std::runtime_error(ctx.error().chain());
  return *ctx;
}

void keyring_remembers_across_restart() {
  Runtime runtime(4, 4);
  testing::FakeFarm farm;
  testing::ScratchDir dir;
  auto ctx = context_for(runtime, farm, dir.path());
  auto answer = run_on(runtime, auth_login(*ctx, std::string(testing::kEmail), std::string(testing::kPassword), true));
  ASSERT_TRUE(answer) << answer.error().debug();
  ctx.reset();

  ctx = context_for(runtime, farm, dir.path());
  EXPECT_EQ(run_on(runtime, auth_session_state(*ctx)).value(), "signed_in");
  EXPECT_EQ(run_on(runtime, auth_logout(*ctx)).value(), nullptr);
  KeychainTokenStore store;
  EXPECT_EQ(store.load_access().value(), std::nullopt);
  EXPECT_EQ(store.load_refresh().value(), std::nullopt);
}

void absent_keyring_refuses_remember() {
  KeychainTokenStore store;
  EXPECT_EQ(store.load_access().value(), std::nullopt);
  EXPECT_TRUE(store.clear_refresh());
  auto refused = store.save_access("token");
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().cmd());
  EXPECT_EQ(refused.error().cmd()->code, kKeychainUnavailableCode);

  Runtime runtime(4, 4);
  testing::FakeFarm farm;
  testing::ScratchDir dir;
  auto ctx = context_for(runtime, farm, dir.path());
  auto remembered = run_on(runtime, auth_login(*ctx, std::string(testing::kEmail), std::string(testing::kPassword), true));
  ASSERT_FALSE(remembered);
  EXPECT_EQ(remembered.error().code, "auth.keychain-unavailable");
  EXPECT_FALSE(ctx->api.has_cached_session());

  auto session_only =
      run_on(runtime, auth_login(*ctx, std::string(testing::kEmail), std::string(testing::kPassword), false));
  ASSERT_TRUE(session_only) << session_only.error().debug();
  EXPECT_EQ(run_on(runtime, auth_session_state(*ctx)).value(), "signed_in");
}

// A refused "remember me" leaves the session-only session that was signed in before it as it was: its refreshed
// tokens stay in memory (no keyring write that would fail every refresh), and the refused sign-in's own tokens are
// signed out on the service instead of being left valid there.
void refused_remember_keeps_the_session_only_session() {
  Runtime runtime(4, 4);
  testing::FakeFarm farm;
  testing::ScratchDir dir;
  auto ctx = context_for(runtime, farm, dir.path());
  auto session_only =
      run_on(runtime, auth_login(*ctx, std::string(testing::kEmail), std::string(testing::kPassword), false));
  ASSERT_TRUE(session_only) << session_only.error().debug();
  auto remembered = run_on(runtime, auth_login(*ctx, std::string(testing::kEmail), std::string(testing::kPassword), true));
  ASSERT_FALSE(remembered);
  EXPECT_EQ(remembered.error().code, "auth.keychain-unavailable");

  const json sign_ins = farm.sign_ins();
  ASSERT_EQ(sign_ins.size(), 2U) << sign_ins.dump();
  EXPECT_FALSE(sign_ins[0]["revoked"]) << "the session-only sign-in is still in use";
  EXPECT_TRUE(sign_ins[1]["revoked"]) << "the refused sign-in's refresh token must not stay valid";

  // Past the access token's lifetime, the session-only session refreshes in memory and still answers its user.
  farm.control("expire-tokens", json::object());
  auto user = run_on(runtime, auth_current_user(*ctx));
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->is_object()) << user->dump();
  EXPECT_EQ((*user)["user"]["id"], 42);
  EXPECT_EQ(run_on(runtime, auth_session_state(*ctx)).value(), "signed_in");
  EXPECT_EQ(farm.calls("POST", "/auth/refresh"), 1);
  farm.control("expire-tokens", json::object());
  EXPECT_EQ(run_on(runtime, auth_session_state(*ctx)).value(), "signed_in");
  EXPECT_EQ(farm.calls("POST", "/auth/refresh"), 2);
}

const bool kChildrenRegistered = [] {
  const char* mode = std::getenv(kChildMode);
  if (!mode) return false;
  if (std::string_view(mode) == "keyring") {
    register_child("KeyringChild", "StoreReadsWritesAndDeletes", keyring_round_trip);
    register_child("KeyringChild", "RememberedSignInSurvivesRestart", keyring_remembers_across_restart);
  } else if (std::string_view(mode) == "absent") {
    register_child("KeyringAbsent", "RememberRefusedSessionOnlyWorks", absent_keyring_refuses_remember);
    register_child("KeyringAbsent", "RefusedRememberKeepsTheSessionOnlySession",
                   refused_remember_keeps_the_session_only_session);
  }
  return true;
}();

}  // namespace
}  // namespace vlx::auth
