/*
 * Checks that the data, log and cache folders are found from an injected environment and created
 * for the user alone. env_of turns a map into the lookup that the folder functions take, so the
 * process's real environment plays no part. Each case then compares the returned paths and walks
 * from the leaf up to a temporary home, reading modes from the disk with mode_of. The cases share
 * that home, so the third meets folders the first has already made.
 */
#include "platform/app_dirs.hpp"

#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "../state/state_test_util.hpp"

namespace vlx::platform {
namespace {

namespace fs = std::filesystem;

// The map moves into the closure, so the lookup may outlive the caller's map. A variable set to ""
// comes back as an empty string, distinct from an unset one.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
}

// Masks with 07777, so setuid, setgid and sticky bits would fail the comparisons too.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(AppDirs, FoldersFollowXdgAndAreCreatedPrivate) {
  state::TempDir tmp;
  const auto home = tmp.path() / "home";
  fs::create_directories(home);
  // Set explicitly because the mode from create_directories depends on the umask, and the last
  // mode check expects exactly 0755.
  fs::permissions(home, fs::perms(0755));
  const std::string h = home.string();
  struct Case {
    std::map<std::string, std::string> env;
    fs::path data;
    fs::path logs;
    fs::path cache;
  };
  const std::vector<Case> cases = {
      {{{"HOME", h}},
       home / ".local/share/com.velmorafarm.desktop/VelmoraDesktop",
       home / ".local/state/com.velmorafarm.desktop", home / ".cache/com.velmorafarm.desktop"},
      {{{"HOME", h}, {"XDG_DATA_HOME", h + "/xd"}, {"XDG_STATE_HOME", h + "/xs"}, {"XDG_CACHE_HOME", h + "/xc"}},
       home / "xd/com.velmorafarm.desktop/VelmoraDesktop",
       home / "xs/com.velmorafarm.desktop", home / "xc/com.velmorafarm.desktop"},
      // A relative path is no XDG folder: ignored as if unset.
      {{{"HOME", h}, {"XDG_DATA_HOME", "rel/data"}, {"XDG_STATE_HOME", ""}, {"XDG_CACHE_HOME", "rel"}},
       home / ".local/share/com.velmorafarm.desktop/VelmoraDesktop",
       home / ".local/state/com.velmorafarm.desktop", home / ".cache/com.velmorafarm.desktop"},
  };
  for (const auto& c : cases) {
    auto env = env_of(c.env);
    auto data = data_dir(env);
    auto logs = log_dir(env);
    auto cache = cache_dir(env);
    ASSERT_TRUE(data) << data.error().chain();
    ASSERT_TRUE(cache) << cache.error().chain();
    EXPECT_EQ(*cache, c.cache);
    // The walk ends only on reaching home, so it relies on the folder lying below it.
    for (fs::path p = *cache; p != home; p = p.parent_path()) EXPECT_EQ(mode_of(p), 0700u) << p;
    ASSERT_TRUE(logs) << logs.error().chain();
    EXPECT_EQ(*data, c.data);
    EXPECT_EQ(*logs, c.logs);
    // Every folder the call made is 0700, not just the last one.
    for (fs::path p = *data; p != home; p = p.parent_path()) EXPECT_EQ(mode_of(p), 0700u) << p;
    for (fs::path p = *logs; p != home; p = p.parent_path()) EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  EXPECT_EQ(mode_of(home), 0755u) << "a folder that existed keeps its mode";

  // Without an absolute HOME there is no fallback folder: the call fails.
  EXPECT_FALSE(data_dir(env_of({})));
  EXPECT_FALSE(log_dir(env_of({{"HOME", "relative"}})));
}

}  // namespace
}  // namespace vlx::platform
