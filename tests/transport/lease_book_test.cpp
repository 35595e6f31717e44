// The project lease kept across restarts, on a real settings store: what a restarted client finds, and when it
// finds nothing any more.
#include "transport/lease_book.hpp"

#include <gtest/gtest.h>

#include "../api/fakefarm.hpp"
#include "runtime.hpp"

namespace vlx::transport {
namespace {

using namespace std::chrono_literals;

TEST(LeaseBook, AKeptLeaseLastsUntilItsExpiryOrItsGiveBack) {
  testing::ScratchDir dir;
  Runtime runtime{2};
  auto run = [&](auto task) { return block_on(runtime.executor(), std::move(task)); };
  auto settings = run(state::AppSettingsStore::open(dir.path() / "resume.sqlite3"));
  ASSERT_TRUE(settings) << settings.error().chain();
  auto now = std::chrono::system_clock::time_point(1'800'000'000s);
  LeaseBook book(*settings, [&] { return now; });
  const std::string account = "sub:42";
  using Token = std::optional<std::string>;

  run(book.keep(account, "users/42", "t1"));
  EXPECT_EQ(run(book.recall(account, "users/42/")), Token("t1"));  // the prefix is compared with its trailing "/"
  EXPECT_EQ(run(book.recall("sub:43", "users/42/")), Token());
  EXPECT_EQ(run(book.recall(account, "users/43/")), Token());

  // A renewal of the kept token moves its expiry on; one of another token (or a give-back of it) changes nothing.
  now += 200s;
  run(book.renew(account, "users/42/", "t1"));
  now += 200s;
  run(book.renew(account, "users/42/", "t0"));
  run(book.forget(account, "users/42/", "t0"));
  EXPECT_EQ(run(book.recall(account, "users/42/")), Token("t1"));

  // Past its expiry the service has freed it: nothing is found, and the row goes.
  now += 101s;
  EXPECT_EQ(run(book.recall(account, "users/42/")), Token());
  EXPECT_EQ(run((*settings)->get("upload_lease:sub:42")).value(), Token());

  run(book.keep(account, "users/42/", "t2"));
  run(book.forget(account, "users/42/", "t2"));
  EXPECT_EQ(run(book.recall(account, "users/42/")), Token());
}

}  // namespace
}  // namespace vlx::transport
