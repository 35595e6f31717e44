// A whole project run against the service double: files largest first, the verdict over their outcomes, and the
// finalize in both forms with the service's answers that leave the project incomplete or unconfirmed.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "transport/project_run.hpp"
#include "upload_fixture.hpp"

namespace vlx::transport::test {
namespace {

using testing::FakeFarm;
using testing::ScratchDir;

constexpr std::uint64_t kMiB = 1 << 20;

// Sets the completion switch for one test and puts the earlier value back.
class CompletionForm {
 public:
  // A null value removes the variable for the test, which is not the same case as setting it to
  // some text. Environment changes reach the whole process, so the object has to live as long as
  // the run it is meant for.
  explicit CompletionForm(const char* value) {
    // The old value is copied into a string before anything is changed, because a later setenv or
    // unsetenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(kCompletePagedEnv)) old_ = old;
    if (value) {
      ::setenv(kCompletePagedEnv, value, 1);
    } else {
      ::unsetenv(kCompletePagedEnv);
    }
  }
  ~CompletionForm() {
    if (old_) {
      ::setenv(kCompletePagedEnv, old_->c_str(), 1);
    } else {
      ::unsetenv(kCompletePagedEnv);
    }
  }

 private:
  // Empty means the variable was not set at all, so the destructor removes it again instead of
  // leaving some value behind.
  std::optional<std::string> old_;
};

// Google Test builds a new fixture for each test, so the service double, the scratch folder and
// the captured event start fresh. Within one test they are shared by all its runs, which is why
// the looping tests compare differences of call counts and use new file names per round.
class ProjectRunTest : public ::testing::Test {
 protected:
  // Captures the run's terminal event.
  Orchestrator make_run(OrchestratorConfig config = {}) {
    // Retries run back to back, so the cases that use up eight attempts do not sit through real
    // back-offs. The config is a copy, so the caller's own stays as it was.
    config.retry.no_delay = true;
    // The callback writes into the fixture through this, so the orchestrator must not outlive the
    // test. Progress events before the terminal one are dropped.
    auto run = rig_.make_run(config.retry, config.part_parallelism, [this](ProgressEvent event) {
      if (event.finished) last_ = event;
    });
    // The rig is given only the retry policy and the part parallelism. Without this assignment the
    // other settings, such as file_parallelism and small_file_parallelism, would not reach the
    // run.
    run.config = config;
    return run;
  }
  // The endpoint is the method, a space and the full path. An endpoint missing from the double's
  // counts reads as 0, so a test can assert that a request was not sent.
  int calls(const std::string& endpoint) {
    const json counts = rig_.control("calls");
    return counts.contains(endpoint) ? counts[endpoint].get<int>() : 0;
  }
  // Arms the double to answer the next count POSTs to the path with this status and body. The path
  // is given without its /api/v2 prefix, unlike the names that calls() takes.
  void fail(const std::string& path, int status, json body, int count = 1) {
    rig_.control("fail", json{{"method", "POST"}, {"path", "/api/v2" + path}, {"status", status}, {"body", body},
                              {"count", count}});
  }
  // The specs are taken by value, so a test that passes its own list still has it afterwards to
  // look up keys and source files.
  UploadRunReport run(const Orchestrator& orchestrator, std::vector<UploadSpec> specs) {
    return rig_.run(orchestrator.run(std::move(specs)));
  }

  // The declaration order matters: the initializer of rig_ reads farm_ and dir_, so both have to
  // be constructed before it. Destruction runs the other way, and the rig goes before the folder
  // it works in.
  FakeFarm farm_;
  ScratchDir dir_;
  UploadRig rig_{farm_.base(), dir_.path() / "rig"};
  // Empty until a run ends. A later run in the same test overwrites it.
  std::optional<ProgressEvent> last_;
};

TEST_F(ProjectRunTest, FilesLandByteExactAndTheProjectIsFinalizedOnceInEitherForm) {
  // The cast gives both list elements the type const char*; a bare nullptr beside a string literal
  // would not let the loop deduce an element type.
  for (const char* form : {static_cast<const char*>(nullptr), "0"}) {
    SCOPED_TRACE(form ? form : "unset");
    CompletionForm switch_(form);
    // The same double serves both rounds, so its counters add up. These baselines let each round
    // check only its own calls.
    const int commits = calls("POST /api/v2/uploads/complete/commit");
    const int legacy = calls("POST /api/v2/uploads/complete");
    auto orchestrator = make_run();
    // Separate names give each round its own keys, so the byte comparison of the second round
    // cannot be met by what the first one stored.
    const std::string tag = form ? "legacy-" : "paged-";
    // The sizes cover an empty file, two files of less than one part, and one of 3 * 1,048,576 + 5
    // = 3,145,733 bytes, which is three full parts and a last one of 5 bytes.
    std::vector<UploadSpec> specs = {
        rig_.plan(orchestrator, tag + "empty.bin", 0, kMiB, 1),
        rig_.plan(orchestrator, tag + "small one.bin", 70'000, kMiB, 2),
        rig_.plan(orchestrator, tag + "multi.bin", 3 * kMiB + 5, kMiB, 3),
        rig_.plan(orchestrator, tag + "small two.bin", 70'000, kMiB, 4),
    };
    const auto report = run(orchestrator, specs);
    EXPECT_EQ(report.state, ProjectState{ProjectState::Kind::Complete});
    ASSERT_EQ(report.files.size(), specs.size());
    for (const auto& spec : specs) {
      EXPECT_EQ(rig_.stored_bytes(spec.key), rig_.source_bytes(spec.rel)) << spec.key;
    }
    // Exactly one finalize goes out, and only in the selected form: with the variable unset the
    // commit count rises by 1 and the legacy count by 0, with "0" the other way round.
    EXPECT_EQ(calls("POST /api/v2/uploads/complete/commit") - commits, form ? 0 : 1);
    EXPECT_EQ(calls("POST /api/v2/uploads/complete") - legacy, form ? 1 : 0);
    ASSERT_TRUE(last_);
    EXPECT_EQ(last_->outcome, TransferOutcome::Complete);
    EXPECT_EQ(last_->files_completed, 4u);
    EXPECT_TRUE(last_->omitted_keys.empty());
  }
}

TEST_F(ProjectRunTest, FinalizeAnswersDecideTheState) {
  // Here count is how many times the double gives the injected answer, and attempts is how many
  // finalize calls the run should make in total. They differ when a retry gets past the injected
  // answers.
  struct Case {
    const char* name;
    const char* form;
    std::string path;
    int status;
    json body;
    int count;
    ProjectState state;
    int attempts;
  };
  // An answer that names missing keys settles the state after one call, since asking again would
  // not bring the files. Otherwise the finalize is repeated: two 503 answers and then a success
  // make three calls, while eight unhelpful answers use up the eight attempts and end as
  // SyncDeferred. In the first row "a" and "b" count and the number 3 does not, hence
  // incomplete(2).
  const Case cases[] = {
      {"legacy 409 names two missing keys (a number is no key)", "0", "/uploads/complete", 409,
       json{{"data", {{"missing", {"a", "b", 3}}}}}, 1, ProjectState::incomplete(2), 1},
      {"legacy 409 without missing keys on every attempt", "0", "/uploads/complete", 409, json{{"message", "later"}},
       8, ProjectState{ProjectState::Kind::SyncDeferred}, 8},
      {"legacy 503 then success", "0", "/uploads/complete", 503, json{{"message", "busy"}}, 2,
       ProjectState{ProjectState::Kind::Complete}, 3},
      {"paged commit not synced with a missing key", nullptr, "/uploads/complete/commit", 200,
       json{{"data", {{"synced", false}, {"decision", "incomplete"}, {"criticalMissing", {"k"}}, {"omitted", json::array()}}}},
       1, ProjectState::incomplete(1), 1},
      {"paged commit not synced, nothing missing, every attempt", nullptr, "/uploads/complete/commit", 200,
       json{{"data", {{"synced", false}, {"decision", "pending"}, {"criticalMissing", json::array()}, {"omitted", json::array()}}}},
       8, ProjectState{ProjectState::Kind::SyncDeferred}, 8},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompletionForm switch_(c.form);
    const int before = calls("POST /api/v2" + c.path);
    auto orchestrator = make_run();
    // The counter gives each case a file of its own, so every run has something new to send in the
    // shared rig.
    std::vector<UploadSpec> specs = {rig_.plan(orchestrator, "case-" + std::to_string(n++) + ".bin", 1000, kMiB)};
    fail(c.path, c.status, c.body, c.count);
    const auto report = run(orchestrator, specs);
    EXPECT_EQ(report.state, c.state) << report.state.name();
    EXPECT_EQ(calls("POST /api/v2" + c.path) - before, c.attempts);
    ASSERT_TRUE(last_);
    // The terminal event has to carry the same count as the returned state, for example 2 in the
    // first case.
    EXPECT_EQ(last_->failed, c.state.failed);
  }
}

TEST_F(ProjectRunTest, NoAttemptAllowedDefersWithoutARequest) {
  OrchestratorConfig config;
  // Zero attempts means the finalize loop never sends anything. That has to end as SyncDeferred,
  // not as Complete or Failed.
  config.retry.max_attempts = 0;
  auto orchestrator = make_run(config);
  // No file either: the policy also governs each file's requests.
  const auto report = run(orchestrator, {});
  EXPECT_EQ(report.state, ProjectState{ProjectState::Kind::SyncDeferred}) << report.state.name();
  EXPECT_EQ(calls("POST /api/v2/uploads/complete/commit"), 0);
}

TEST_F(ProjectRunTest, AnEmptyProjectIsStillFinalized) {
  auto orchestrator = make_run();
  const auto report = run(orchestrator, {});
  EXPECT_EQ(report.state, ProjectState{ProjectState::Kind::Complete});
  EXPECT_TRUE(report.files.empty());
  // No CompletionForm is set here, so this count needs an environment in which the switch is unset
  // or selects the paged form.
  EXPECT_EQ(calls("POST /api/v2/uploads/complete/commit"), 1);
}

TEST_F(ProjectRunTest, ACancelledRunSendsNothingAndStaysRetryable) {
  auto orchestrator = make_run();
  std::vector<UploadSpec> specs = {rig_.plan(orchestrator, "a.bin", 10, kMiB), rig_.plan(orchestrator, "b.bin", 20, kMiB)};
  // Cancelling before the start makes the result certain: no file can have slipped out before the
  // flag was seen.
  orchestrator.cancel.cancel();
  const auto report = run(orchestrator, specs);
  // Both cancelled files count as not landed. The state is incomplete and not Failed, which is
  // what keeps the project retryable.
  EXPECT_EQ(report.state, ProjectState::incomplete(2));
  for (const auto& [key, outcome] : report.files) EXPECT_EQ(outcome, FileOutcome::cancelled()) << key;
  EXPECT_EQ(rig_.puts_of(specs[0].key) + rig_.puts_of(specs[1].key), 0);
  EXPECT_EQ(calls("POST /api/v2/uploads/complete/commit"), 0);
  ASSERT_TRUE(last_);
  EXPECT_EQ(last_->outcome, TransferOutcome::Partial);
}

// One file in flight: whichever PUT goes out first, storage holds it for a second while the other waits its turn on
// the lane. A pause that comes meanwhile keeps the other from going out when its turn comes; it goes once the run
// goes on.
TEST_F(ProjectRunTest, APutWaitingItsTurnIsHeldBackByAPause) {
  using namespace std::chrono_literals;
  OrchestratorConfig config;
  // With both limits at 1 the two small files cannot be in flight together, so one of them has to
  // queue.
  config.file_parallelism = 1;
  config.small_file_parallelism = 1;
  auto orchestrator = make_run(config);
  std::vector<UploadSpec> specs = {rig_.plan(orchestrator, "first.bin", 3000, kMiB, 1),
                                   rig_.plan(orchestrator, "second.bin", 2000, kMiB, 2)};
  // Either file may go first, so both get the hold. The second is therefore also held for a second
  // when it is finally sent.
  for (const auto& spec : specs) rig_.fault(spec.key, json{{"kind", "hold"}, {"seconds", 1}, {"method", "PUT"}});
  auto puts = [&] { return rig_.puts_of(specs[0].key) + rig_.puts_of(specs[1].key); };
  // The run blocks its caller, so it gets a thread of its own while the test works the gate. The
  // lambda refers to the orchestrator and the specs, which are declared earlier and so outlive the
  // future.
  auto running = std::async(std::launch::async, [&] { return run(orchestrator, specs); });
  // One deadline of 20 seconds covers both polling loops together; it guards against a hang and is
  // not a measure of speed.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (puts() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  (void)orchestrator.run_gate->set(true);
  // Only one PUT can be out at this point, so the file with a count of 1 is the one that went
  // first and the other is still waiting.
  const auto& sent = rig_.puts_of(specs[0].key) == 1 ? specs[0] : specs[1];
  // The ledger row is what tells that the first file is done and its place on the lane is free,
  // which a PUT count alone would not show.
  auto landed = [&] {
    auto row = rig_.job(sent.key);
    return row && row->state == "complete";
  };
  while (!landed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(landed());
  // The lane is free now, so a waiting PUT that ignored the pause would go out within this time
  // and raise the count to 2.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(puts(), 1) << "nothing more goes out while the run is paused";
  (void)orchestrator.run_gate->set(false);
  const auto report = running.get();
  EXPECT_EQ(report.state, ProjectState{ProjectState::Kind::Complete});
  for (const auto& spec : specs) {
    // A count of 1 also shows that the held-back file was sent once after the pause, not dropped
    // and not sent twice.
    EXPECT_EQ(rig_.puts_of(spec.key), 1) << spec.key;
    EXPECT_EQ(rig_.stored_bytes(spec.key), rig_.source_bytes(spec.rel)) << spec.key;
  }
}

// One file in flight and a budget of one share: while the multipart file holds the lane, a small file whose PUT
// finds the lane held gives its share back and waits for the lane; every file lands once and the share comes back.
TEST_F(ProjectRunTest, SmallFilesWaitForAMultipartFileThatHoldsTheirLane) {
  OrchestratorConfig config;
  config.file_parallelism = 1;
  config.small_file_parallelism = 1;
  auto orchestrator = make_run(config);
  // With a single permit, a small file that kept its share while waiting for the lane could leave
  // the file on the lane without one, and neither would get on. The test finishing at all is part
  // of what it checks.
  orchestrator.budget = ByteBudget::make(1);
  std::vector<UploadSpec> specs = {rig_.plan(orchestrator, "multi.bin", 3 * kMiB + 5, kMiB, 1),
                                   rig_.plan(orchestrator, "small one.bin", 7000, kMiB, 2),
                                   rig_.plan(orchestrator, "small two.bin", 5000, kMiB, 3)};
  const auto report = run(orchestrator, specs);
  EXPECT_EQ(report.state, ProjectState{ProjectState::Kind::Complete});
  for (const auto& spec : specs) EXPECT_EQ(rig_.stored_bytes(spec.key), rig_.source_bytes(spec.rel)) << spec.key;
  // Giving the share back and waiting must not cost an extra request, so each small file still has
  // exactly one PUT.
  EXPECT_EQ(rig_.puts_of(specs[1].key), 1);
  EXPECT_EQ(rig_.puts_of(specs[2].key), 1);
  // Checked after the run has ended: a share lost on the way would leave 0 here.
  EXPECT_EQ(orchestrator.budget->available_permits(), 1u) << "the share of the budget came back";
}

// The "complete" rows of files that landed together are written together; a row the ledger refuses fails alone:
// its file ends unsent and retryable, the others count as landed, and the project is not finalized.
TEST_F(ProjectRunTest, AFileWhoseCompleteRowIsRefusedEndsUnsentAlone) {
  {
    // The rig has already created the ledger, and OPEN_READWRITE without the create flag throws if
    // the file is not there. The inner scope closes this connection before the run starts; the
    // trigger stays, since it is part of the database schema.
    SQLite::Database db((rig_.folder() / "resume.sqlite3").string(), SQLite::OPEN_READWRITE);
    // The trigger refuses only the change to 'complete' for a key containing "refused", so the
    // later write of 'unsent' to the same row goes through. In SQLite, ABORT undoes the failing
    // statement but keeps the surrounding transaction open, so rows written together with it need
    // not be lost.
    db.exec("CREATE TRIGGER refuse_complete BEFORE UPDATE OF state ON upload_jobs "
            "WHEN NEW.state = 'complete' AND NEW.key LIKE '%refused%' "
            "BEGIN SELECT RAISE(ABORT, 'the disk refused the write'); END");
  }
  auto orchestrator = make_run();
  std::vector<UploadSpec> specs;
  // Twelve small files give the run several rows to write together. Only number 5 has a name that
  // the trigger matches.
  for (std::uint32_t i = 0; i < 12; ++i) {
    specs.push_back(rig_.plan(orchestrator, (i == 5 ? "refused " : "fine ") + std::to_string(i) + ".bin", 3000 + i, kMiB, i));
  }
  const int commits = calls("POST /api/v2/uploads/complete/commit");
  const auto report = run(orchestrator, specs);
  EXPECT_EQ(report.state, ProjectState::incomplete(1));
  for (const auto& [key, outcome] : report.files) {
    EXPECT_EQ(outcome, key == specs[5].key ? FileOutcome::unsent() : FileOutcome::completed()) << key;
    // The ledger has to agree with the reported outcome for every file, because the row is what
    // remains after the run.
    EXPECT_EQ(rig_.job(key)->state, key == specs[5].key ? "unsent" : "complete") << key;
  }
  EXPECT_EQ(calls("POST /api/v2/uploads/complete/commit"), commits);
  ASSERT_TRUE(last_);
  // Of the 12 files, 11 landed; the refused one is not counted although its bytes were sent.
  EXPECT_EQ(last_->files_completed, 11u);
  EXPECT_EQ(last_->outcome, TransferOutcome::Partial);
}

TEST_F(ProjectRunTest, SplitStreamsReportTheMultipartFilesFirst) {
  OrchestratorConfig config;
  config.file_parallelism = 4;
  config.small_file_parallelism = 16;
  auto orchestrator = make_run(config);
  // Only the file of 2,097,153 bytes needs more than one part. The one of exactly kMiB fits into a
  // single part and marks the boundary.
  std::vector<UploadSpec> specs = {
      rig_.plan(orchestrator, "empty.bin", 0, kMiB, 1),
      rig_.plan(orchestrator, "exactly-one-part.bin", kMiB, kMiB, 2),
      rig_.plan(orchestrator, "three-parts.bin", 2 * kMiB + 1, kMiB, 3),
  };
  const auto report = run(orchestrator, specs);
  ASSERT_EQ(report.files.size(), 3u);
  // Only the first place is asserted; the order of the other two is left open.
  EXPECT_EQ(report.files.front().first, specs[2].key);
  EXPECT_EQ(report.state, ProjectState{ProjectState::Kind::Complete});
}

TEST(ProjectRunPlan, LargestFirstKeepsThePickOrderOfEqualSizes) {
  std::vector<UploadSpec> specs;
  // Two pairs of equal sizes, 9 at k1 and k4 and 5 at k0 and k2, show whether the sort is stable.
  const std::uint64_t sizes[] = {5, 9, 5, 0, 9, 7};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    UploadSpec spec;
    spec.key = "k" + std::to_string(i);
    spec.size = sizes[i];
    specs.push_back(spec);
  }
  // Past the small-list threshold too: 30 equal sizes keep their order.
  for (int i = 0; i < 30; ++i) {
    UploadSpec spec;
    spec.key = "e" + std::to_string(i);
    spec.size = 1;
    specs.push_back(spec);
  }
  std::vector<std::string> order;
  for (const auto& spec : schedule_largest_first(specs)) order.push_back(spec.key);
  // By size: 9 for k1 and k4, 7 for k5, 5 for k0 and k2. The thirty files of size 1 follow, and k3
  // with size 0 comes last.
  std::vector<std::string> expected = {"k1", "k4", "k5", "k0", "k2"};
  for (int i = 0; i < 30; ++i) expected.push_back("e" + std::to_string(i));
  expected.push_back("k3");
  EXPECT_EQ(order, expected);
}

TEST(ProjectRunPlan, TheCompletionSwitch) {
  struct Case {
    std::optional<std::string_view> value;
    bool paged;
  };
  // Unset, "1" and "true" in any of the tried spellings select the paged form, and so does a byte
  // that is not valid UTF-8. Other readable words do not, so "yes" turns it off.
  const Case cases[] = {{std::nullopt, true}, {"1", true},     {"TRUE", true},  {"True", true},   {"\xff", true},
                        {"0", false},         {"false", false}, {"yes", false}, {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(paged_completion_selected(c.value), c.paged) << (c.value ? std::string(*c.value) : "unset");
  }
}

TEST(ProjectRunPlan, VerdictPoisonRuleAndOutcomes) {
  using FR = std::pair<std::string, FileOutcome>;
  // Names the outcomes k0, k1 and so on, so a row of the table needs to list only the outcomes.
  auto files = [](std::vector<FileOutcome> outcomes) {
    std::vector<FR> out;
    for (std::size_t i = 0; i < outcomes.size(); ++i) out.emplace_back("k" + std::to_string(i), outcomes[i]);
    return out;
  };
  const auto done = FileOutcome::completed();
  // A state of nullopt means there is no verdict yet and the run goes on to the finalize. An empty
  // reason_after means the slot must still hold what it held before.
  struct Case {
    const char* name;
    std::vector<FR> files;
    std::uint64_t attempted;
    std::uint64_t untyped;
    std::optional<std::string> reason_before;
    std::optional<ProjectState> state;
    std::optional<std::string> reason_after;
  };
  // The poison rule needs at least 20 attempted files, so 19 untyped failures out of 19 do not
  // trigger it. At 20, 2 untyped (10%) pass and 3 (15%) fail the project even though the listed
  // file landed. In the cancelled row the cancelled and the unsent file count, while the landed
  // and the skipped one do not: incomplete(2).
  const Case cases[] = {
      {"19 attempted, all untyped: not poisoned", files({FileOutcome::unsent()}), 19, 19, {},
       ProjectState::incomplete(1), {}},
      {"20 attempted, 2 untyped: not poisoned", files({done}), 20, 2, {}, std::nullopt, {}},
      {"20 attempted, 3 untyped: poisoned", files({done}), 20, 3, {}, ProjectState{ProjectState::Kind::Failed},
       "uploads.poisoned"},
      {"poisoned keeps a quota reason", files({done}), 20, 3, "uploads.quota-exceeded",
       ProjectState{ProjectState::Kind::Failed}, "uploads.quota-exceeded"},
      {"poisoned keeps a fatal reason", files({done}), 20, 3, "aws.bad-digest", ProjectState{ProjectState::Kind::Failed},
       "aws.bad-digest"},
      {"poisoned replaces a tolerable reason", files({done}), 20, 3, "uploads.throttled",
       ProjectState{ProjectState::Kind::Failed}, "uploads.poisoned"},
      {"a failed file beats unsent ones",
       files({FileOutcome::failed(), FileOutcome::unsent(), FileOutcome::unsent(), FileOutcome::unsent()}), 4, 0, {},
       ProjectState{ProjectState::Kind::Failed}, {}},
      {"cancelled counts every file not landed",
       files({FileOutcome::cancelled(), FileOutcome::unsent(), done, FileOutcome::skipped(SourceCheck::Changed)}), 2, 0,
       {}, ProjectState::incomplete(2), {}},
      {"all skipped: finalize", files({FileOutcome::skipped(SourceCheck::Vanished)}), 0, 0, {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailedReasonSlot slot;
    // Filling the slot first shows which earlier reasons the poison verdict keeps and which it
    // replaces.
    if (c.reason_before) record_failed_reason(slot, *c.reason_before);
    EXPECT_EQ(verdict_before_finalize(c.files, c.attempted, c.untyped, slot), c.state);
    EXPECT_EQ(slot.get(), c.reason_after ? c.reason_after : c.reason_before);
  }
}

TEST(ProjectRunPlan, IdempotencyKeysAreFreshAndWellFormed) {
  const std::string a = new_idempotency_key();
  const std::string b = new_idempotency_key();
  // 32 hex digits, a dash and 16 more hex digits make 49 characters.
  ASSERT_EQ(a.size(), 49u);
  EXPECT_EQ(a[32], '-');
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(a.substr(0, 32), b.substr(0, 32));
  // The second half is a counter in hexadecimal that rises by one per key. The check holds only
  // while nothing else in the process makes a key between the two calls.
  EXPECT_EQ(std::stoull(b.substr(33), nullptr, 16), std::stoull(a.substr(33), nullptr, 16) + 1);
}

}  // namespace
}  // namespace vlx::transport::test
