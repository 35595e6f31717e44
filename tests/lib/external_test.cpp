#include "external.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "log_capture.hpp"
#include "platform/opener.hpp"

namespace vlx {
namespace {

using vlx::testing::TempFolder;

TEST(ExternalLinks, OnlyHttpsLinksOnTheServiceDomain) {
  const std::pair<std::string, bool> cases[] = {
      {"https://velmorafarm.com", true},
      {"https://velmorafarm.com/", true},
      {"https://app.velmorafarm.com/jobs/7?tab=log#end", true},
      {"https://a.b.velmorafarm.com?x=1", true},
      {"https://velmorafarm.com#help", true},
      {"https://APP.VelmoraFarm.COM/Docs", true},
      {"https://velmorafarm.com:8443/a", true},
      {"https://velmorafarm.com:/a", true},
      {"https://velmorafarm.com/a@b", true},  // "@" in the path is not user information
      {"https://velmorafarm.com/search?q=a b", true},
      // Not https, or not exactly the scheme.
      {"http://velmorafarm.com/", false},
      {"HTTPS://velmorafarm.com/", false},
      {" https://velmorafarm.com/", false},
      {"https:/velmorafarm.com/", false},
      {"https:velmorafarm.com", false},
      {"https://", false},
      {"https:///velmorafarm.com/", false},
      {"", false},
      // Another domain.
      {"https://evil.example/", false},
      {"https://evilvelmorafarm.com/", false},
      {"https://velmorafarm.com.evil.example/", false},
      {"https://velmorafarm.co/", false},
      {"https://.velmorafarm.com.", false},
      {"https://velmorafarm.com./", false},
      // User information: refused outright, whichever side names the domain.
      {"https://user@velmorafarm.com/", false},
      {"https://user:pass@velmorafarm.com/", false},
      {"https://velmorafarm.com@evil.example/", false},
      {"https://velmorafarm.com:443@evil.example/", false},
      // A browser ends the host at "\": this one opens evil.example.
      {"https://evil.example\\@velmorafarm.com/", false},
      {"https://velmorafarm.com\\.evil.example/", false},
      {"https://velmorafarm.com/\\evil", false},
      // Hosts a browser decodes or maps before looking them up.
      {"https://velmorafarm%2Ecom/", false},
      {"https://evil.example%2F@velmorafarm.com/", false},
      {"https://v\xd0\xb5lmorafarm.com/", false},
      {"https://[::1]/", false},
      {"https://velmorafarm.com:99999/", false},
      {"https://velmorafarm.com:80a/", false},
      {"https://velmorafarm.com:-1/", false},
      // Control characters a browser would drop or act on.
      {"https://evil.example\t.velmorafarm.com/", false},
      {"https://velmorafarm.com/\n", false},
      {"https://velmorafarm.com/\x7f", false},
      {"https://velmorafarm.com/\xc2\x85", false},
      {std::string("https://velmorafarm.com/\0x", 26), false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(external_link_allowed(url, "velmorafarm.com"), allowed) << url;
  }
}

// Records what it was asked to open; fails when told to.
class RecordingOpener final : public platform::Opener {
 public:
  Task<Status> open_uri(std::string uri) override {
    opened.push_back(uri);
    if (failure) co_return tl::unexpected(*failure);
    co_return Status{};
  }
  std::vector<std::string> opened;
  std::optional<Error> failure;
};

TEST(OpenExternal, OpensAllowedLinksUnchangedAndRefusesTheRest) {
  Runtime rt(1);
  RecordingOpener opener;
  auto ok =
      block_on(rt.executor(), open_external(opener, "https://Help.VelmoraFarm.com/a?b#c", "velmorafarm.com"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://Help.VelmoraFarm.com/a?b#c"});

  const std::string evil = "https://evil.example\\@velmorafarm.com/";
  auto refused = block_on(rt.executor(), open_external(opener, evil, "velmorafarm.com"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            CmdError("shell.url-not-allowed", "refused to open non-allowlisted url: " + evil));
  EXPECT_EQ(opener.opened.size(), 1u);

  opener.failure = Error::msg("No such file or directory (os error 2)").context("could not start xdg-open");
  auto failed = block_on(rt.executor(), open_external(opener, "https://velmorafarm.com/", "velmorafarm.com"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CmdError("shell.open-failed",
                                     "could not start xdg-open: No such file or directory (os error 2)"));
}

// A stand-in for xdg-open that records its arguments, one per line, and exits with the status it was made
// with.
std::filesystem::path fake_opener(const std::filesystem::path& dir, int status) {
  const auto path = dir / "opener";
  std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                      << (dir / "args").string() << "\"\nexit " << status << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(SpawnOpener, PassesTheLinkAsOneArgumentWithoutAShell) {
  TempFolder dir;
  asio::thread_pool pool(1);
  const auto program = fake_opener(dir.path(), 0);
  platform::SpawnOpener opener(pool, {program.string()});
  const std::string url = "https://velmorafarm.com/a?b=$(touch pwned)&c=`id`;d='e'\"f\" g|h";
  auto opened = opener.open_blocking(url);
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_EQ(read_file(dir.path() / "args"), url + "\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

TEST(SpawnOpener, ReportsAFailingOrMissingProgram) {
  TempFolder dir;
  asio::thread_pool pool(1);
  const auto program = fake_opener(dir.path(), 4);
  Runtime rt(1);
  platform::SpawnOpener failing(pool, {program.string()});
  auto failed = block_on(rt.executor(), failing.open_uri("https://velmorafarm.com/"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), program.string() + " exited with status 4");

  platform::SpawnOpener missing(pool, {(dir.path() / "no-such-opener").string()});
  auto absent = missing.open_blocking("https://velmorafarm.com/");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().chain(), "could not start " + (dir.path() / "no-such-opener").string() +
                                        ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vlx
