// The upload of one file against the service double: the storage side verifies every checksum, so a file that
// arrives byte-exact arrived checked. Small part sizes keep the multipart files at a few MiB.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <vector>

#include "transport/sign_coalescer.hpp"
#include "transport/single_put.hpp"
#include "transport/single_put_ahead.hpp"
#include "transport/storage_put.hpp"
#include "../http_proxy/scripted_server.hpp"
#include "upload_fixture.hpp"

namespace vlx::transport::test {
namespace {

using testing::FakeFarm;
using testing::ScratchDir;

constexpr std::uint64_t kMiB = 1 << 20;

class UploadFileTest : public ::testing::Test {
 protected:
  FakeFarm farm_;
  ScratchDir dir_;
  UploadRig rig_{farm_.base(), dir_.path() / "rig"};
};

TEST_F(UploadFileTest, SmallAndLargeFilesArriveByteExact) {
  auto run = rig_.make_run();
  struct Case {
    std::string name;
    std::uint64_t size;
    std::uint64_t part_size;
    bool multipart;
  };
  const Case cases[] = {
      {"empty.bin", 0, kMiB, false},
      {"one-part.bin", kMiB, kMiB, false},  // exactly one part: a single PUT
      {"small.bin", 100'000, kMiB, false},
      {"two-parts.bin", kMiB + 1, kMiB, true},  // one byte more: two parts, the last one byte long
      {"large.bin", 20 * kMiB + 123, kMiB, true},
  };
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = rig_.plan(run, c.name, c.size, c.part_size, seed++);
    auto outcome = rig_.upload(run, spec);
    ASSERT_TRUE(outcome) << outcome.error().chain();
    EXPECT_EQ(*outcome, FileOutcome::completed());
    EXPECT_EQ(rig_.stored_bytes(spec.key), rig_.source_bytes(c.name));
    auto row = rig_.job(spec.key);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, "complete");
    EXPECT_EQ(row->upload_id == "single-put", !c.multipart);
    ASSERT_TRUE(row->full_object_crc);
    EXPECT_EQ(*row->full_object_crc, crc32_of(rig_.source_bytes(c.name)));
    if (c.multipart) {
      const auto parts = rig_.parts_of(*row->id);
      EXPECT_EQ(parts.size(), (c.size + c.part_size - 1) / c.part_size);
      EXPECT_EQ(parts.back().size, static_cast<std::int64_t>(c.size - (parts.size() - 1) * c.part_size));
    }
  }
  EXPECT_EQ(rig_.progress()->files_done(), std::size(cases));
  EXPECT_EQ(rig_.progress()->bytes_done(), 21 * kMiB + 100'000 + kMiB + 1 + 123);
  // Every body was admitted to the budget and given back.
  EXPECT_EQ(rig_.budget()->in_flight_bytes(), 0u);
  EXPECT_GT(rig_.budget()->peak_bytes(), 0u);

  // A second run finds the single-PUT file complete in the ledger and sends nothing.
  auto again = rig_.make_run();
  auto spec = rig_.plan_existing(again, "small.bin", 100'000, kMiB);
  const int puts = rig_.puts_of(spec.key);
  auto outcome = rig_.upload(again, spec);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(*outcome, FileOutcome::completed());
  EXPECT_EQ(rig_.puts_of(spec.key), puts);
}

// 503s, a cut connection, an expired URL and an answer without ETag are each retried within the policy; an expired
// URL is signed again, every other failure reuses the cached one.
TEST_F(UploadFileTest, StorageFaultsAreRetried) {
  auto run = rig_.make_run({1, 5, 8, false});
  auto spec = rig_.plan(run, "faulty.bin", 8 * kMiB, kMiB, 7);
  rig_.fault(spec.key, {{"kind", "status"}, {"status", 503}, {"count", 2}, {"part", 3}});
  rig_.fault(spec.key, {{"kind", "cut"}, {"after_bytes", 300'000}, {"part", 5}});
  rig_.fault(spec.key, {{"kind", "expire"}, {"part", 7}});
  rig_.fault(spec.key, {{"kind", "no-etag"}, {"part", 2}});
  auto outcome = rig_.upload(run, spec);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(*outcome, FileOutcome::completed());
  EXPECT_EQ(rig_.stored_bytes(spec.key), rig_.source_bytes("faulty.bin"));
  EXPECT_EQ(rig_.puts_of(spec.key), 8 + 2 + 1 + 1 + 1);
  EXPECT_EQ(rig_.parts_of(*rig_.job(spec.key)->id).size(), 8u);

  // The single PUT the same way: a fresh URL for every attempt.
  auto small = rig_.plan(run, "faulty-small.bin", 300'000, kMiB, 8);
  rig_.fault(small.key, {{"kind", "status"}, {"status", 503}});
  rig_.fault(small.key, {{"kind", "expire"}});
  outcome = rig_.upload(run, small);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(*outcome, FileOutcome::completed());
  EXPECT_EQ(rig_.stored_bytes(small.key), rig_.source_bytes("faulty-small.bin"));
  EXPECT_EQ(rig_.puts_of(small.key), 3);
  EXPECT_EQ(run.failed_reason->get(), std::nullopt);
}

// A part corrupted on its way is refused as BadDigest and sent again; one that is corrupted every time fails the
// file in the fatal class, and its multipart upload is aborted.
TEST_F(UploadFileTest, CorruptedPartIsRefusedAndResent) {
  auto run = rig_.make_run();
  auto spec = rig_.plan(run, "bitrot.bin", 6 * kMiB, kMiB, 3);
  rig_.fault(spec.key, {{"kind", "flip"}, {"at_byte", 4242}, {"part", 4}});
  auto outcome = rig_.upload(run, spec);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(*outcome, FileOutcome::completed());
  EXPECT_EQ(rig_.stored_bytes(spec.key), rig_.source_bytes("bitrot.bin"));
  EXPECT_EQ(rig_.puts_of(spec.key), 7);

  auto doomed = rig_.plan(run, "always-rotten.bin", 3 * kMiB, kMiB, 4);
  rig_.fault(doomed.key, {{"kind", "flip"}, {"at_byte", 1}, {"part", 2}, {"count", 0}});
  outcome = rig_.upload(run, doomed);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(*outcome, FileOutcome::failed());
  EXPECT_EQ(run.failed_reason->get(), "aws.bad-digest");
  auto row = rig_.job(doomed.key);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, "failed");
  EXPECT_EQ(rig_.stored_bytes(doomed.key), "");
  auto listed = rig_.run(rig_.api().list_multipart_parts(doomed.key, row->upload_id));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().cmd()->code, "aws.no-such-upload");
}

// With more parts than run at once, the later parts are read and signed ahead of their turn: each still goes up
// once, with the CRC its URL was signed with, and a prepared URL that storage finds expired or a prepared part that
// arrives corrupted is signed or sent again like any other.
TEST_F(UploadFileTest, PartsPreparedAheadGoUpOnceEach) {
  struct Case {
    std::string name;
    std::optional<json> fault;
    int retried;
  };
  const Case cases[] = {
      {"ahead.bin", std::nullopt, 0},
      {"ahead-expired.bin", json{{"kind", "expire"}, {"part", 7}}, 1},
      {"ahead-rotten.bin", json{{"kind", "flip"}, {"at_byte", 99}, {"part", 9}}, 1},
  };
  std::uint32_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = rig_.make_run({1, 5, 8, true}, 2);
    auto spec = rig_.plan(run, c.name, 10 * kMiB + 7, kMiB, seed++);
    if (c.fault) rig_.fault(spec.key, *c.fault);
    auto outcome = rig_.upload(run, spec);
    ASSERT_TRUE(outcome) << outcome.error().chain();
    EXPECT_EQ(*outcome, FileOutcome::completed());
    EXPECT_TRUE(rig_.stored_bytes(spec.key) == rig_.source_bytes(c.name)) << "the stored object differs";
    EXPECT_EQ(rig_.puts_of(spec.key), 11 + c.retried);
    EXPECT_EQ(rig_.parts_of(*rig_.job(spec.key)->id).size(), 11u);
    EXPECT_EQ(run.failed_reason->get(), std::nullopt);
  }
}

// A cancel is not a failure: the file ends cancelled, nothing is counted against the run, the multipart upload and
// its ledger stay, and the next run sends only the parts that had not landed.
TEST_F(UploadFileTest, CancelKeepsTheUploadForResume) {
  std::shared_ptr<Orchestrator> cancelled_run;
  auto sink = [&cancelled_run](const ProgressEvent& event) {
    if (event.bytes_completed > 0 && cancelled_run) cancelled_run->cancel.cancel();
  };
  cancelled_run = std::make_shared<Orchestrator>(rig_.make_run({1, 5, 8, true}, 2, sink));
  auto spec = rig_.plan(*cancelled_run, "cancel.bin", 10 * kMiB, kMiB, 5);
  auto outcome = rig_.upload(*cancelled_run, spec);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(*outcome, FileOutcome::cancelled());
  EXPECT_EQ(cancelled_run->failed_reason->get(), std::nullopt);
  EXPECT_EQ(cancelled_run->untyped->load(), 0u);
  auto row = rig_.job(spec.key);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, "uploading");
  const auto landed = rig_.parts_of(*row->id).size();
  ASSERT_GT(landed, 0u);
  ASSERT_LT(landed, 10u);
  auto listed = rig_.run(rig_.api().list_multipart_parts(spec.key, row->upload_id));
  ASSERT_TRUE(listed) << listed.error().chain();

  auto resumed = rig_.make_run();
  spec = rig_.plan_existing(resumed, "cancel.bin", 10 * kMiB, kMiB);
  const int puts = rig_.puts_of(spec.key);
  outcome = rig_.upload(resumed, spec);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(*outcome, FileOutcome::completed());
  EXPECT_EQ(rig_.puts_of(spec.key) - puts, static_cast<int>(10 - landed));
  EXPECT_EQ(rig_.job(spec.key)->upload_id, row->upload_id);
  EXPECT_EQ(rig_.stored_bytes(spec.key), rig_.source_bytes("cancel.bin"));
  // The parts kept from the first run count in the resumed file's progress, which ends at the file's size.
  EXPECT_EQ(rig_.progress()->bytes_done(), 10 * kMiB);
}

// A resume keeps only the ledger's parts that storage still lists and whose bytes still match the source: a part
// whose bytes changed since it landed is sent again with the missing ones.
TEST_F(UploadFileTest, ResumeResendsMissingAndChangedParts) {
  std::shared_ptr<Orchestrator> first;
  auto sink = [&first](const ProgressEvent& event) {
    if (event.bytes_completed > 0 && first) first->cancel.cancel();
  };
  first = std::make_shared<Orchestrator>(rig_.make_run({1, 5, 8, true}, 1, sink));
  auto spec = rig_.plan(*first, "resume.bin", 6 * kMiB, kMiB, 9);
  auto outcome = rig_.upload(*first, spec);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  ASSERT_EQ(*outcome, FileOutcome::cancelled());
  const auto landed = rig_.parts_of(*rig_.job(spec.key)->id);
  ASSERT_FALSE(landed.empty());
  ASSERT_EQ(landed.front().part_number, 1u);

  // Part 1's bytes change, the size stays.
  {
    std::fstream file(rig_.folder() / "resume.bin", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    file.put('\x5a');
  }
  auto second = rig_.make_run();
  spec = rig_.plan_existing(second, "resume.bin", 6 * kMiB, kMiB);
  const int puts = rig_.puts_of(spec.key);
  outcome = rig_.upload(second, spec);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(*outcome, FileOutcome::completed());
  EXPECT_EQ(rig_.puts_of(spec.key) - puts, static_cast<int>(6 - landed.size() + 1));
  EXPECT_EQ(rig_.stored_bytes(spec.key), rig_.source_bytes("resume.bin"));
  EXPECT_EQ(rig_.progress()->bytes_done(), 6 * kMiB);

  // A file whose parts gave up is unsent with its upload aborted; the next run sends it whole again.
  auto third = rig_.make_run({1, 5, 2, true});
  auto unsent = rig_.plan(third, "unsent.bin", 3 * kMiB, kMiB, 10);
  rig_.fault(unsent.key, {{"kind", "status"}, {"status", 500}, {"part", 2}, {"count", 2}});
  outcome = rig_.upload(third, unsent);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(*outcome, FileOutcome::unsent());
  EXPECT_EQ(third.untyped->load(), 1u);
  const auto row = rig_.job(unsent.key);
  EXPECT_EQ(row->state, "unsent");
  EXPECT_EQ(row->attempts, 1);
  auto fourth = rig_.make_run();
  unsent = rig_.plan_existing(fourth, "unsent.bin", 3 * kMiB, kMiB);
  outcome = rig_.upload(fourth, unsent);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(*outcome, FileOutcome::completed());
  EXPECT_NE(rig_.job(unsent.key)->upload_id, row->upload_id);
  EXPECT_EQ(rig_.stored_bytes(unsent.key), rig_.source_bytes("unsent.bin"));
}

// A client stopped after the service completed a file's upload but before its ledger row said so finds the upload
// gone on its next run. The file is complete with nothing sent only when the ledger holds every part and storage
// holds the object those parts make; other stored bytes, or a ledger short of a part, send the file again whole.
TEST_F(UploadFileTest, VanishedUploadIsCompleteOnlyWhenStorageHoldsTheLedgersBytes) {
  struct Case {
    std::string name;
    std::string change;  // "none", "other-bytes" (storage holds other bytes) or "part-missing" (a ledger part lost)
    int resent_puts;
  };
  const Case cases[] = {
      {"stored.bin", "none", 0},
      {"other-bytes.bin", "other-bytes", 4},
      {"part-missing.bin", "part-missing", 4},
  };
  const std::uint64_t size = 3 * kMiB + 7;
  std::uint32_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = rig_.make_run();
    auto spec = rig_.plan(first, c.name, size, kMiB, seed++);
    auto outcome = rig_.upload(first, spec);
    ASSERT_TRUE(outcome) << outcome.error().chain();
    ASSERT_EQ(*outcome, FileOutcome::completed());
    const auto done = *rig_.job(spec.key);
    ASSERT_EQ(rig_.parts_of(*done.id).size(), 4u);
    {
      SQLite::Database db((rig_.folder() / "resume.sqlite3").string(), SQLite::OPEN_READWRITE);
      db.exec("UPDATE upload_jobs SET state = 'uploading' WHERE id = " + std::to_string(*done.id));
      if (c.change == "part-missing") {
        db.exec("DELETE FROM upload_parts WHERE part_number = 2 AND job_id = " + std::to_string(*done.id));
      }
    }
    if (c.change == "other-bytes") {
      farm_.control("s3/object", json{{"key", spec.key}, {"seed", 99}, {"size", size}, {"checksum", "crc32"}});
    }

    auto second = rig_.make_run();
    spec = rig_.plan_existing(second, c.name, size, kMiB);
    const int puts = rig_.puts_of(spec.key);
    outcome = rig_.upload(second, spec);
    ASSERT_TRUE(outcome) << outcome.error().chain();
    EXPECT_EQ(*outcome, FileOutcome::completed());
    EXPECT_EQ(rig_.puts_of(spec.key) - puts, c.resent_puts);
    const auto row = *rig_.job(spec.key);
    EXPECT_EQ(row.state, "complete");
    EXPECT_EQ(row.upload_id == done.upload_id, c.resent_puts == 0);
    EXPECT_EQ(rig_.stored_bytes(spec.key), rig_.source_bytes(c.name));
  }
}

// When completion is refused because a peer owns the key, the file counts as done only when storage holds these very
// bytes; other bytes, or none, leave it unsent.
TEST_F(UploadFileTest, ConditionalRejectionAtCompletionChecksTheStoredObject) {
  struct Case {
    std::string name;
    std::string peer;  // "same", "other" or "none"
    FileOutcome expected;
    std::string row_state;
  };
  const Case cases[] = {
      {"peer-same.bin", "same", FileOutcome::completed(), "complete"},
      {"peer-other.bin", "other", FileOutcome::unsent(), "unsent"},
      {"peer-none.bin", "none", FileOutcome::unsent(), "unsent"},
  };
  std::uint32_t seed = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = rig_.make_run();
    auto spec = rig_.plan(run, c.name, 3 * kMiB + 5, kMiB, seed++);
    farm_.control("fail", json{{"method", "POST"},
                               {"path", "/api/v2/uploads/mpu/complete"},
                               {"status", 409},
                               {"body", {{"message", "conditional-conflict: the key is owned by another upload"},
                                         {"error_code", "conditional-conflict"}}}});
    if (c.peer == "same") {
      farm_.control("s3/object", json{{"key", spec.key}, {"path", spec.source_path.string()}, {"checksum", "crc32"}});
    } else if (c.peer == "other") {
      farm_.control("s3/object", json{{"key", spec.key}, {"seed", 99}, {"size", 3 * kMiB + 5}, {"checksum", "crc32"}});
    }
    auto outcome = rig_.upload(run, spec);
    ASSERT_TRUE(outcome) << outcome.error().chain();
    EXPECT_EQ(*outcome, c.expected);
    EXPECT_EQ(rig_.job(spec.key)->state, c.row_state);
    if (c.expected == FileOutcome::unsent()) {
      EXPECT_EQ(run.failed_reason->get(), "uploads.conditional-conflict");
    }
  }
}

// A single-PUT file checksummed and signed ahead of its turn goes up without a signing request of its own; a file
// that changed after its preparation, or was taken before the preparation ended, is checksummed and signed afresh,
// and in every case the storage holds the file's current bytes.
TEST_F(UploadFileTest, SinglePutUsesItsPreparationOnlyForTheSameFile) {
  enum class Then : std::uint8_t { Nothing, Rewrite, TakeFirst };
  struct Case {
    std::string name;
    Then then;
    int own_sign_requests;
  };
  const Case cases[] = {
      {"ready.bin", Then::Nothing, 0},
      {"rewritten.bin", Then::Rewrite, 1},  // same size, other bytes, other time
      {"taken-first.bin", Then::TakeFirst, 1},
  };
  std::uint32_t seed = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = rig_.make_run();
    auto spec = rig_.plan(run, c.name, 100'000, kMiB, seed++);
    if (c.then == Then::TakeFirst) (void)rig_.run(run.upload->single_ahead->take(spec.key));
    const int before = farm_.calls("POST", "/uploads/sign-batch");
    ASSERT_TRUE(run.upload->single_ahead->begin(spec.key) || c.then == Then::TakeFirst);
    rig_.run(prepare_single_put(std::make_shared<const Orchestrator>(run),
                                PrepareJob{spec.key, spec.source_path, spec.size, spec.part_size}));
    EXPECT_EQ(farm_.calls("POST", "/uploads/sign-batch") - before, 1);
    EXPECT_EQ(run.upload->single_ahead->ready(), c.then == Then::TakeFirst ? 0u : 1u);
    if (c.then == Then::Rewrite) {
      const auto when = std::filesystem::last_write_time(spec.source_path);
      std::ofstream(spec.source_path, std::ios::binary | std::ios::trunc) << pattern_bytes(spec.size, seed + 100);
      std::filesystem::last_write_time(spec.source_path, when + std::chrono::seconds(5));
    }
    auto outcome = rig_.upload(run, spec);
    ASSERT_TRUE(outcome) << outcome.error().chain();
    EXPECT_EQ(*outcome, FileOutcome::completed());
    EXPECT_EQ(farm_.calls("POST", "/uploads/sign-batch") - before, 1 + c.own_sign_requests);
    EXPECT_TRUE(rig_.stored_bytes(spec.key) == rig_.source_bytes(c.name)) << "the stored object differs";
    EXPECT_EQ(rig_.job(spec.key)->full_object_crc, crc32_of(rig_.source_bytes(c.name)));
    EXPECT_EQ(rig_.puts_of(spec.key), 1);
    EXPECT_EQ(run.upload->single_ahead->ready(), 0u);
  }
}

// A storage answering 200 with the checksum of other bytes than the ones sent did not store them: the attempt
// failed and is made again. One that names no checksum is taken at its word.
TEST_F(UploadFileTest, SinglePutAnsweredWithAnotherChecksumIsNotStored) {
  struct Case {
    std::string name;
    int wrong_answers;  // answers naming another checksum before the sent one is echoed
    bool names_checksum;
    FileOutcome outcome;
    std::size_t puts;
    std::string row_state;
  };
  const Case cases[] = {
      {"echoed.bin", 0, true, FileOutcome::completed(), 1, "complete"},
      {"silent.bin", 0, false, FileOutcome::completed(), 1, "complete"},
      {"wrong-once.bin", 1, true, FileOutcome::completed(), 2, "complete"},
      {"always-wrong.bin", 100, true, FileOutcome::unsent(), 8, "unsent"},
  };
  std::uint32_t seed = 120;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> wrong_left{c.wrong_answers};
    testing::ScriptedServer storage([&](int fd, const testing::ScriptedServer::Exchange& exchange) {
      std::string sent;
      std::string lower = exchange.head;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (const auto at = lower.find("\r\nx-amz-checksum-crc32:"); at != std::string::npos) {
        const auto from = exchange.head.find_first_not_of(' ', at + 24);
        sent = exchange.head.substr(from, exchange.head.find("\r\n", from) - from);
      }
      // One answer per connection: the server takes connections one after another, and a retry may open another.
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\nETag: \"e\"\r\n";
      if (c.names_checksum) head += "x-amz-checksum-crc32: " + std::string(wrong_left-- > 0 ? "AAAAAA==" : sent) + "\r\n";
      testing::ScriptedServer::send_all(fd, head + "\r\n");
      return false;
    });
    rig_.control("s3/presign", json{{"base", storage.url("")}});
    auto run = rig_.make_run();
    auto spec = rig_.plan(run, c.name, 10'000, kMiB, seed++);
    auto outcome = rig_.upload(run, spec);
    rig_.control("s3/presign", json{{"base", nullptr}});
    ASSERT_TRUE(outcome) << outcome.error().chain();
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(storage.exchanges().size(), c.puts);
    EXPECT_EQ(rig_.job(spec.key)->state, c.row_state);
    EXPECT_EQ(rig_.progress()->files_done(), c.outcome == FileOutcome::completed() ? 1u : 0u);
  }
}

// A worker that takes its file while the file's preparation still runs waits for it instead of doing the work
// again: one signing request in all, the row the preparation wrote, and the bytes it read go up.
TEST_F(UploadFileTest, SinglePutWaitsForItsPreparationStillRunning) {
  auto run = rig_.make_run();
  auto spec = rig_.plan(run, "racing.bin", 40'000, kMiB, 90);
  const int before = farm_.calls("POST", "/uploads/sign-batch");
  ASSERT_TRUE(run.upload->single_ahead->begin(spec.key));
  auto prepare_and_upload = [&]() -> Task<std::optional<Result<FileOutcome>>> {
    const auto ex = co_await asio::this_coro::executor;
    PrepareJob job{spec.key, spec.source_path, spec.size, spec.part_size};
    auto prepare = prepare_single_put(std::make_shared<const Orchestrator>(run), std::move(job));
    asio::co_spawn(ex, std::move(prepare), asio::detached);
    co_return co_await upload_in(run, spec);
  };
  auto outcome = *rig_.run(prepare_and_upload());
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(*outcome, FileOutcome::completed());
  EXPECT_EQ(farm_.calls("POST", "/uploads/sign-batch") - before, 1);
  EXPECT_TRUE(rig_.stored_bytes(spec.key) == rig_.source_bytes("racing.bin")) << "the stored object differs";
  EXPECT_EQ(rig_.job(spec.key)->state, "complete");
  EXPECT_EQ(rig_.puts_of(spec.key), 1);
}

// The bytes read ahead of their turn are held under the byte budget. They never stand between a request that has to
// wait and its grant: such a request gets them back at once (only their PUTs would give them back otherwise, and
// those may wait behind it), and while it waits nothing more is kept. Their files read the bytes again in their turn.
TEST_F(UploadFileTest, BytesReadAheadAreAdmittedByTheBudgetAndGivenBackToAWaitingRequest) {
  auto run = rig_.make_run();
  auto shared = std::make_shared<const Orchestrator>(run);
  const auto& budget = rig_.budget();
  std::vector<UploadSpec> specs;
  auto prepare = [&](std::size_t from, std::size_t to) {
    std::vector<PrepareJob> jobs;
    for (std::size_t i = from; i < to; ++i) {
      specs.push_back(rig_.plan(run, "ahead-" + std::to_string(i) + ".bin", 30'000 + i, kMiB, 200 + i));
      ASSERT_TRUE(run.upload->single_ahead->begin(specs.back().key));
      jobs.push_back(PrepareJob{specs.back().key, specs.back().source_path, specs.back().size, kMiB});
    }
    std::vector<bool> absent(jobs.size(), true);
    rig_.run(prepare_unsettled_single_puts(shared, std::move(jobs), std::move(absent)));
  };
  prepare(0, 4);
  EXPECT_EQ(run.upload->single_ahead->ready(), 4u);
  EXPECT_EQ(budget->in_flight_bytes(), 4 * 30'000u + 0 + 1 + 2 + 3);

  auto whole = rig_.run(budget->acquire(budget->total_bytes()));
  ASSERT_TRUE(whole);
  EXPECT_EQ(budget->in_flight_bytes(), budget->total_bytes());
  prepare(4, 5);
  EXPECT_EQ(run.upload->single_ahead->ready(), 5u);
  EXPECT_EQ(budget->in_flight_bytes(), budget->total_bytes());
  whole.reset();
  EXPECT_EQ(budget->in_flight_bytes(), 0u);

  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.key);
    auto outcome = rig_.upload(run, spec);
    ASSERT_TRUE(outcome) << outcome.error().chain();
    EXPECT_EQ(*outcome, FileOutcome::completed());
    EXPECT_TRUE(rig_.stored_bytes(spec.key) == rig_.source_bytes(spec.rel)) << "the stored object differs";
    EXPECT_EQ(rig_.puts_of(spec.key), 1);
  }
  EXPECT_EQ(budget->in_flight_bytes(), 0u);
}

// Files prepared together are read in one go, get their new rows in one write and share one signing request. A
// file whose key already has a row is prepared without writing one; a file that changed since planning is left to
// its worker, which signs it in its own turn.
TEST_F(UploadFileTest, FilesPreparedTogetherShareOneSigningRequest) {
  auto run = rig_.make_run();
  const std::vector<std::string> names = {"one.bin", "known.bin", "shrunk.bin", "two.bin"};
  std::vector<UploadSpec> specs;
  std::uint32_t seed = 120;
  for (const auto& name : names) {
    specs.push_back(rig_.plan(run, name, 50'000 + seed, kMiB, seed));
    ++seed;
  }
  // "known.bin" has a row from an earlier run that did not finish; "shrunk.bin" lost bytes after planning.
  auto earlier = rig_.run(run.resume->insert_job(
      single_put_row(run, specs[1].key, specs[1].source_path, kMiB, specs[1].size, 1, 7)));
  ASSERT_TRUE(earlier) << earlier.error().chain();
  std::filesystem::resize_file(specs[2].source_path, specs[2].size - 10);

  std::vector<PrepareJob> jobs;
  for (const auto& spec : specs) {
    ASSERT_TRUE(run.upload->single_ahead->begin(spec.key));
    jobs.push_back(PrepareJob{spec.key, spec.source_path, spec.size, spec.part_size});
  }
  const int before = farm_.calls("POST", "/uploads/sign-batch");
  rig_.run(prepare_unsettled_single_puts(std::make_shared<const Orchestrator>(run), std::move(jobs),
                                         {true, false, true, true}));
  EXPECT_EQ(farm_.calls("POST", "/uploads/sign-batch") - before, 1);
  EXPECT_EQ(run.upload->single_ahead->ready(), 3u);
  for (const std::size_t i : {0u, 3u}) {
    auto row = rig_.job(specs[i].key);
    ASSERT_TRUE(row) << specs[i].key;
    EXPECT_EQ(row->state, "uploading");
    EXPECT_EQ(row->full_object_crc, crc32_of(rig_.source_bytes(names[i])));
  }
  EXPECT_EQ(rig_.job(specs[1].key)->id, *earlier) << "the known row is kept, not written again";
  EXPECT_FALSE(rig_.job(specs[2].key)) << "no row for a file that changed";

  for (const std::size_t i : {0u, 1u, 3u}) {
    auto outcome = rig_.upload(run, specs[i]);
    ASSERT_TRUE(outcome) << outcome.error().chain();
    EXPECT_EQ(*outcome, FileOutcome::completed());
    EXPECT_TRUE(rig_.stored_bytes(specs[i].key) == rig_.source_bytes(names[i])) << specs[i].key;
    EXPECT_EQ(rig_.puts_of(specs[i].key), 1);
    EXPECT_EQ(rig_.job(specs[i].key)->state, "complete");
  }
  EXPECT_EQ(farm_.calls("POST", "/uploads/sign-batch") - before, 1) << "the prepared files signed nothing more";
  auto shrunk = rig_.upload(run, specs[2]);
  ASSERT_TRUE(shrunk) << shrunk.error().chain();
  EXPECT_EQ(*shrunk, FileOutcome::skipped(SourceCheck::Changed));
}

// Parts of one key that ask within the gathering window share one signing request; a later part opens a new batch.
TEST_F(UploadFileTest, PartSigningGathersConcurrentParts) {
  auto run = rig_.make_run();
  auto spec = rig_.plan(run, "gather.bin", 12 * kMiB, kMiB, 11);
  auto created = rig_.run(rig_.api().create_multipart_upload(spec.key, "application/octet-stream", kMiB, 12 * kMiB,
                                                             std::string(kProject) + "/", std::nullopt));
  ASSERT_TRUE(created) << created.error().chain();
  // A wide window, so that the twelve requests surely fall into it however slow the machine.
  auto coalescer = std::make_shared<PartSignCoalescer>(std::chrono::milliseconds(500));
  auto sign_all = [&]() -> Task<std::vector<Result<std::string>>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<std::optional<Result<std::string>>>> slots;
    auto left = std::make_shared<std::atomic<int>>(12);
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto done = std::make_shared<Done>(ex, 12);
    for (std::uint32_t part = 1; part <= 12; ++part) {
      auto slot = std::make_shared<std::optional<Result<std::string>>>();
      slots.push_back(slot);
      asio::co_spawn(ex, coalescer->sign(run.upload, spec.key, created->upload_id, part, crc32_base64(part)),
                     [slot, done](std::exception_ptr, Result<std::string> url) {
                       slot->emplace(std::move(url));
                       done->try_send(boost::system::error_code{});
                     });
    }
    for (int i = 0; i < 12; ++i) co_await done->async_receive(asio::use_awaitable);
    std::vector<Result<std::string>> urls;
    for (auto& slot : slots) urls.push_back(std::move(**slot));
    co_return urls;
  };
  const int before = farm_.calls("POST", "/uploads/mpu/sign-batch");
  auto urls = rig_.run(sign_all());
  EXPECT_EQ(farm_.calls("POST", "/uploads/mpu/sign-batch") - before, 1);
  EXPECT_EQ(coalescer->requests_sent(), 1u);
  for (std::uint32_t part = 1; part <= 12; ++part) {
    ASSERT_TRUE(urls[part - 1]) << urls[part - 1].error().chain();
    EXPECT_NE(urls[part - 1]->find("partNumber=" + std::to_string(part) + "&"), std::string::npos);
  }
  // A part that asks after the batch went out leads a batch of its own.
  auto late = rig_.run(coalescer->sign(run.upload, spec.key, created->upload_id, 13, crc32_base64(13)));
  ASSERT_TRUE(late) << late.error().chain();
  EXPECT_EQ(coalescer->requests_sent(), 2u);
  // A key nobody registered cannot be signed.
  auto unknown = rig_.run(coalescer->sign(run.upload, "users/42/shot/nope", created->upload_id, 1, crc32_base64(1)));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().chain(), "no PartSource registered for users/42/shot/nope");
}

// ---- pure rules ----

TEST(UploadRules, KeepMatchingParts) {
  const std::vector<state::UploadPartRow> rows = {
      {1, "\"e1\"", 11, 100, "completed"},
      {2, "\"e2\"", 22, 100, "completed"},
      {3, "e3", 33, 100, "completed"},
      {4, "\"e4\"", 44, 100, "completed"},
  };
  const std::vector<api::ListedPart> listed = {
      {1, "e1", 100, std::nullopt},           // quotes differ: still the same ETag
      {3, "\"e3\"", 100, std::nullopt},       // the ledger wrote it bare
      {4, "\"e4\"", std::nullopt, std::nullopt},  // no size: counts for nothing
      {2, "\"other\"", 100, std::nullopt},
  };
  const auto kept = keep_matching_parts(rows, listed);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], (CompletedPart{1, "\"e1\"", 11, 100}));
  EXPECT_EQ(kept[1], (CompletedPart{3, "e3", 33, 100}));
}

TEST(UploadRules, PartGeometry) {
  constexpr std::uint64_t k16 = 16 * kMiB;
  EXPECT_EQ(part_length(40 * kMiB, k16, 3), 8 * kMiB);
  EXPECT_EQ(part_length(40 * kMiB, k16, 4), 0u);  // past the end: an empty body
  EXPECT_EQ(part_offset(k16, 3), 32 * kMiB);
  EXPECT_EQ(part_length(0, k16, 1), 0u);
}

TEST(UploadRules, PresignedUrlsAndTheirHeaders) {
  const std::pair<std::string, bool> signs[] = {
      {"https://s/b/k?X-Amz-SignedHeaders=host%3Bx-amz-checksum-crc32&X-Amz-Signature=ab", true},
      {"https://s/b/k?a=1&X-Amz-SignedHeaders=host%3bX-Amz-Checksum-CRC32", true},
      {"https://s/b/k?X-Amz-SignedHeaders=host;x-amz-checksum-crc32", true},
      {"https://s/b/k?X-Amz-SignedHeaders=host", false},
      {"https://s/b/k?X-Amz-SignedHeaders=host%3Bx-amz-checksum-crc32c", false},
      {"https://s/b/k", false},
  };
  for (const auto& [url, expected] : signs) EXPECT_EQ(presign_signs_checksum(url), expected) << url;

  const std::pair<std::string, bool> allowed[] = {
      {"https://bucket.example.com/k?sig=1", true},
      {"http://127.0.0.1:9000/storage/k", true},
      {"http://127.3.4.5/k", true},
      {"http://localhost:80/k", true},
      {"http://[::1]:8080/k", true},
      {"http://bucket.example.com/k", false},
      {"http://128.0.0.1/k", false},
      {"http://127.0.0.1.example.com/k", false},
      {"file:///etc/passwd", false},
      {"https://user:secret@bucket.example.com/k", false},
      {"ftp://127.0.0.1/k", false},
      {"bucket/k", false},
  };
  for (const auto& [url, expected] : allowed) EXPECT_EQ(static_cast<bool>(check_put_url(url)), expected) << url;
  // A refusal never repeats the query, where the credential lives.
  auto refused = check_put_url("http://bucket.example.com/k?X-Amz-Credential=AKIA&X-Amz-Signature=secret");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain().find("secret"), std::string::npos);
  EXPECT_EQ(url_for_log("https://h/p/k?X-Amz-Signature=secret#f"), "https://h/p/k");
}

TEST(UploadRules, PartCellsKeepTheFirstFatalCode) {
  PartCells cells;
  cells.record_code("uploads.quota-exceeded");
  cells.record_code("aws.bad-digest");
  cells.record_code("aws.forbidden-revoked");
  cells.record_code("net.unreachable");
  EXPECT_EQ(cells.code(), "aws.bad-digest");
}

}  // namespace
}  // namespace vlx::transport::test
