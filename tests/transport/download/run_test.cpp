/*
 * Checks the bookkeeping of a download run without starting a transfer: which error is kept, how
 * the byte count moves back, and how a key is shortened by its prefix.
 */
#include "transport/download/run.hpp"

#include <gtest/gtest.h>

namespace vlx::transport::download {
namespace {

TEST(DownloadRun, TheFirstReasonWinsAndNoneIsKeptAfterCancelling) {
  auto tracker = ProgressTracker::make([](ProgressEvent) {}, 100, 1);
  DownloadOrchestrator run("job-1", "users/42/out", "/dest", {}, nullptr, ByteBudget::make(), nullptr, tracker);
  run.note_first_error("HTTP 404");
  run.note_first_error("timed out");
  EXPECT_EQ(run.first_error(), "HTTP 404");

  DownloadOrchestrator cancelled("job-2", "users/42/out", "/dest", {}, nullptr, ByteBudget::make(), nullptr, tracker);
  // Cancelling has to come before the error is noted, as that order is what is tested.
  cancelled.cancel_handle().cancel();
  cancelled.note_first_error("network error");
  EXPECT_EQ(cancelled.first_error(), std::nullopt);

  tracker->add_bytes(30);
  tracker->take_back_bytes(10);
  EXPECT_EQ(tracker->bytes_done(), 20u);
  // Taking 50 from 20 stops at 0, where plain unsigned subtraction would wrap around.
  tracker->take_back_bytes(50);
  EXPECT_EQ(tracker->bytes_done(), 0u) << "never below 0";
}

TEST(DownloadRun, RelativePathsOfKeys) {
  EXPECT_EQ(relative_path_of("out/job/a.exr", "out/job"), "a.exr");
  EXPECT_EQ(relative_path_of("out/job//sub/a.exr", "out/job/"), "sub/a.exr");
  // A key outside the prefix comes back whole.
  EXPECT_EQ(relative_path_of("out/job/a.exr", "other/"), "out/job/a.exr");
}

}  // namespace
}  // namespace vlx::transport::download
