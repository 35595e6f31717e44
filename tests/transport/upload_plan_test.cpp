// Part sizes, how files end, the failure bookkeeping, and the run state the per-file code shares.
#include "transport/upload_plan.hpp"

#include <gtest/gtest.h>

#include <random>

#include "api/api_client.hpp"
#include "auth/token_store.hpp"
#include "loop.hpp"
#include "transport/orchestrator.hpp"

namespace vlx::transport::test {
namespace {

// Both units are unsigned 64-bit, so a product such as 9500 * 2 * GiB (20,401,094,656,000) is
// computed in 64 bits; a 32-bit int would overflow.
constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t GiB = 1ull << 30;

// The part size doubles from 16 MiB only when the file would need more than 9500 parts of the
// current size, and stops at 5 GiB.
TEST(PartSizeFor, SixteenMebibytesUntilNinetyFiveHundredPartsNoLongerSuffice) {
  struct Case {
    std::uint64_t size;
    std::uint64_t part;
  };
  // The rows sit on both sides of each step: 9500 parts of 16 MiB still fit, one more byte doubles
  // the part. 50 TB needs about 5.26 GB per part, more than 4 GiB, and fits in 9314 parts of 5
  // GiB. For UINT64_MAX the cap wins over the part count, so 9500 is no longer kept there.
  const std::vector<Case> cases = {
      {0, 16 * MiB},
      {1, 16 * MiB},
      {159'383'552'000, 16 * MiB},       // 9500 x 16 MiB
      {159'383'552'001, 32 * MiB},
      {9500 * 2 * GiB, 2 * GiB},
      {9500 * 2 * GiB + 1, 4 * GiB},
      {20'401'094'656'001, 4 * GiB},
      {50'000'000'000'000, 5 * GiB},     // the next power of two, 8 GiB, is lowered to the cap
      {UINT64_MAX, 5 * GiB},
  };
  for (const Case& c : cases) EXPECT_EQ(part_size_for(c.size), c.part) << c.size;

  // Below the cap every file fits in 9500 parts, and a part size is always a power of two or the cap.
  std::mt19937_64 rng(11);
  // The fixed seed repeats the same 2000 sizes on each run. Sizes stay below 9500 x 4 GiB, so the
  // limit of 9500 can be met without reaching the cap, and the rounded-up division cannot
  // overflow.
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t size = rng() % (9500 * 4 * GiB);
    const std::uint64_t part = part_size_for(size);
    EXPECT_LE((size + part - 1) / part, 9500u) << size;
    EXPECT_TRUE((part & (part - 1)) == 0 || part == MAX_PART_SIZE) << size;
  }
}

// An unsent file counts as attempted, a skipped one does not. A skip also carries its reason,
// which shows in the text and can be read back.
TEST(FileOutcome, ACancelledFileIsNeitherAttemptedNorFailed) {
  EXPECT_TRUE(FileOutcome::completed().attempted());
  EXPECT_TRUE(FileOutcome::unsent().attempted());
  EXPECT_TRUE(FileOutcome::failed().attempted());
  EXPECT_FALSE(FileOutcome::cancelled().attempted());
  EXPECT_FALSE(FileOutcome::skipped(SourceCheck::Vanished).attempted());
  EXPECT_EQ(FileOutcome::skipped(SourceCheck::Vanished).text(), "Skipped(Vanished)");
  EXPECT_EQ(FileOutcome::skipped(SourceCheck::Changed).skip_reason(), SourceCheck::Changed);
  EXPECT_EQ(FileOutcome::cancelled().text(), "Cancelled");
  EXPECT_NE(FileOutcome::cancelled(), FileOutcome::failed());
}

TEST(ErrorClass, OnlyTheListedCodesAreFatalComparedAsExactTexts) {
  for (std::string_view code : FATAL_ERROR_CODES) {
    EXPECT_EQ(classify_error_code(code).first, ErrorClass::Fatal) << code;
  }
  // Near misses stay tolerable: a different case, a trailing space, a bare prefix. So does a
  // missing code.
  for (std::optional<std::string_view> code : std::vector<std::optional<std::string_view>>{
           std::nullopt, "net.unreachable", "uploads.quota-exceeded", "AUTH.EXPIRED", "auth.expired ", "aws"}) {
    EXPECT_EQ(classify_error_code(code).first, ErrorClass::Tolerable) << code.value_or("(none)");
  }
  EXPECT_EQ(classify_error_code("aws.bad-digest").second, "aws.bad-digest");

  // The code must survive added context, since the fatal check depends on it; an error built from
  // plain text has none.
  EXPECT_EQ(error_code_of(Error(CmdError::make("aws.bad-digest", "part 1 PUT 400")).context("upload part")),
            "aws.bad-digest")
      << "found under context lines";
  EXPECT_EQ(error_code_of(Error::msg("connection reset").context("PUT part 1")), std::nullopt);
}

TEST(FailedReason, TheFirstFatalCodeWinsAndATolerableOneOnlyFillsAGap) {
  struct Case {
    std::vector<std::string_view> codes;
    std::string kept;
  };
  // In order: a fatal code replaces a tolerable one, a second fatal code does not replace the
  // first, the earlier of two tolerable codes stays, and a tolerable code never displaces a fatal
  // one.
  const std::vector<Case> cases = {
      {{"uploads.quota-exceeded", "aws.bad-digest"}, "aws.bad-digest"},
      {{"aws.bad-digest", "auth.expired"}, "aws.bad-digest"},
      {{"uploads.quota-exceeded", "net.unreachable"}, "uploads.quota-exceeded"},
      {{"aws.bad-digest", "net.unreachable"}, "aws.bad-digest"},
  };
  for (const Case& c : cases) {
    // A new slot per case, because a kept reason would influence the next sequence.
    FailedReasonSlot slot;
    for (auto code : c.codes) record_failed_reason(slot, code);
    EXPECT_EQ(slot.get(), c.kept);
  }

  // One slot goes through three failures: no code raises the counter to 1 and leaves the slot
  // empty, the tolerable code fills it, and the fatal code then replaces that.
  FailedReasonSlot slot;
  std::atomic<std::uint64_t> untyped{0};
  EXPECT_EQ(record_file_error(slot, untyped, std::nullopt).first, ErrorClass::Tolerable);
  EXPECT_EQ(untyped, 1u);
  EXPECT_EQ(slot.get(), std::nullopt) << "no code leaves the reason as it was";
  EXPECT_EQ(record_file_error(slot, untyped, "net.unreachable").first, ErrorClass::Tolerable);
  EXPECT_EQ(record_file_error(slot, untyped, "auth.account-changed").first, ErrorClass::Fatal);
  EXPECT_EQ(untyped, 1u) << "only failures without a code count as untyped";
  EXPECT_EQ(slot.get(), "auth.account-changed");
}

TEST(UploadRunState, PartSourcesAndAFreshOrchestrator) {
  // Declared before the client that is given its blocking pool, so it is destroyed after it.
  Runtime runtime(1, 1);
  api::ApiClient api("http://127.0.0.1:9/api/v2", api::build_shared_http_client().value(),
                     std::make_shared<auth::MemoryTokenStore>(), runtime.blocking_pool());
  auto lease = std::make_shared<LeaseSlot>();
  auto upload = UploadContext::make(api, "users/42/proj/", lease, std::make_shared<ProjectLock>());
  EXPECT_EQ(upload->content_type, "application/octet-stream");

  // Registering a key again replaces both path and part size; a key never registered yields an
  // error naming it.
  upload->register_part_source("users/42/proj/a.exr", "/tmp/a1.exr", 16 * MiB);
  upload->register_part_source("users/42/proj/a.exr", "/tmp/a2.exr", 32 * MiB);
  EXPECT_EQ(upload->part_source_of("users/42/proj/a.exr").value(), (PartSource{"/tmp/a2.exr", 32 * MiB}));
  auto missing = upload->part_source_of("users/42/proj/b.exr");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "no PartSource registered for users/42/proj/b.exr");

  auto all_transfers = PauseGate::make();
  auto run = Orchestrator::make(upload, api, ByteBudget::make(), nullptr, ProgressTracker::make({}, 0, 0),
                                "users/42/proj/", lease)
                 .with_global_gate(all_transfers);
  // The run holds the very gate it was given, beside a separate gate of its own that starts open.
  EXPECT_EQ(run.global_gate, all_transfers);
  EXPECT_NE(run.run_gate, all_transfers);
  EXPECT_FALSE(run.run_gate->is_paused());
  EXPECT_EQ(run.config.part_parallelism, 12u);
  EXPECT_EQ(run.config.retry, kTransferRetryPolicy);
  EXPECT_EQ(run.failed_reason->get(), std::nullopt);

  // The run's wait honours the application's gate and the run's cancel flag.
  Loop loop;
  // Only the shared gate is paused, so the wait can be held up by nothing else. It is never
  // reopened, which leaves the cancel as the one thing that ends the wait.
  all_transfers->set(true);
  auto waited = loop.spawn(run.wait_resumed());
  loop.settle();
  EXPECT_FALSE(waited->has_value());
  run.cancel.cancel();
  while (!waited->has_value()) loop.run_one();
  EXPECT_EQ(**waited, PauseWait::Cancelled);

  // The run's own method feeds the counter that the run holds, so one failure without a code makes
  // it 1.
  EXPECT_EQ(run.record_file_error(std::nullopt).first, ErrorClass::Tolerable);
  EXPECT_EQ(run.untyped->load(), 1u);
}

}  // namespace
}  // namespace vlx::transport::test
