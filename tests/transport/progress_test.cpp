// The progress event's JSON, the tracker's throttle, rate and ETA on a driven clock, and the fan-out that a front
// end can attach to again while the upload runs.
#include "transport/progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace vlx::transport::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects what each channel received, in order.
class RecordingSink final : public ipc::ChannelSink {
 public:
  // Takes the lock because the concurrent test delivers from eight threads. Storing the message as
  // plain `json` gives up its member order, so order can only be checked on `to_json`.
  void send(std::uint32_t channel_id, nlohmann::ordered_json message) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(channel_id, std::move(message));
  }
  // Returns copies made under the lock, so a test can inspect them without holding it.
  std::vector<nlohmann::json> of(std::uint32_t channel_id) {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& [id, m] : messages_) {
      if (id == channel_id) out.push_back(m);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, nlohmann::json>> messages_;
};

// A clock the test moves by hand.
struct FakeClock {
  // The time sits behind a shared pointer that `fn` copies into its lambda, so `advance` also
  // moves the clock of a tracker that already holds the function. Starting at 1000 s leaves room
  // to set it back.
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::time_point(1000s));
  MonotonicClock fn() const {
    return [now = now] { return *now; };
  }
  void advance(Clock::duration d) const { *now += d; }
};

// Keeps the events as the tracker emits them, before any JSON is made. There is no lock, so it
// suits only tests that emit from one thread.
struct Recorder {
  std::shared_ptr<std::vector<ProgressEvent>> events = std::make_shared<std::vector<ProgressEvent>>();
  ProgressSink sink() const {
    return [events = events](ProgressEvent e) { events->push_back(std::move(e)); };
  }
};

TEST(ProgressEvent, ItsJsonHasThirteenMembersInOrder) {
  ProgressEvent event;
  event.bytes_completed = 5;
  event.total_bytes = 10;
  event.current_file = "shots/a.exr";
  // JSON has no infinity or NaN, so both numbers are expected as null, while the member itself
  // stays in the text.
  event.bytes_per_sec = std::numeric_limits<double>::infinity();
  event.eta_seconds = std::nan("");
  EXPECT_EQ(to_json(event).dump(),
            R"({"bytesCompleted":5,"totalBytes":10,"filesCompleted":0,"totalFiles":0,"etaSeconds":null,)"
            R"("bytesPerSec":null,"currentFile":"shots/a.exr","finished":false,"outcome":"in-flight","skipped":0,)"
            R"("failed":0,"failedReason":null,"omittedKeys":[]})");

  event.eta_seconds = 1.5;
  event.bytes_per_sec = 2;
  event.finished = true;
  event.outcome = TransferOutcome::Partial;
  event.failed_reason = "uploads.quota-exceeded";
  event.omitted_keys = {{"a", std::string("too-large")}, {"b", std::nullopt}};
  const auto j = to_json(event);
  EXPECT_EQ(j["outcome"], "partial");
  EXPECT_EQ(j["failedReason"], "uploads.quota-exceeded");
  EXPECT_EQ(j["omittedKeys"].dump(), R"([{"key":"a","reason":"too-large"},{"key":"b","reason":null}])");
  // The channel form must carry the same values as the ordered form; the ordered one goes through
  // its text so that both compare as plain JSON.
  EXPECT_EQ(to_channel_json(event), nlohmann::json::parse(j.dump()));

  // Index 5, one past Failed, and the cast value 9 both come out as in flight instead of as an
  // error.
  EXPECT_EQ(outcome_from_index(4), TransferOutcome::Failed);
  EXPECT_EQ(outcome_from_index(5), TransferOutcome::InFlight);
  EXPECT_EQ(outcome_text(static_cast<TransferOutcome>(9)), "in-flight");
}

// The 100 ms count from the last event sent, forced ones included. Counted from the first call,
// events go out at 0, 51 and 151 ms, while the calls at 50 and 150 ms are dropped.
TEST(ProgressTracker, UnforcedEventsAreThrottledToOneIn100Ms) {
  FakeClock clock;
  Recorder rec;
  auto tracker = ProgressTracker::make(rec.sink(), 1000, 2, clock.fn());
  tracker->bytes_landed(10);   // the first event of a run always goes
  clock.advance(50ms);
  tracker->bytes_landed(10);   // dropped
  clock.advance(1ms);
  tracker->file_finished();    // forced
  clock.advance(99ms);
  tracker->emit(false);        // 99 ms after the forced one: dropped
  clock.advance(1ms);
  tracker->emit(false);        // 100 ms: goes
  ASSERT_EQ(rec.events->size(), 3u);
  EXPECT_EQ((*rec.events)[0].bytes_completed, 10u);
  EXPECT_EQ((*rec.events)[1].bytes_completed, 20u) << "a dropped emit loses nothing: the next one is up to date";
  EXPECT_EQ((*rec.events)[1].files_completed, 1u);

  *clock.now -= 1s;  // a clock that reads earlier than the last event
  // A negative elapsed time counts as inside the window, so the unforced event is dropped; the
  // forced one below goes out whatever the clock says.
  tracker->emit(false);
  EXPECT_EQ(rec.events->size(), 3u);
  tracker->emit(true);
  EXPECT_EQ(rec.events->size(), 4u);
}

TEST(ProgressTracker, TheRateIsSmoothedAndTheEtaFollowsIt) {
  FakeClock clock;
  Recorder rec;
  auto tracker = ProgressTracker::make(rec.sink(), 100'000'000, 1, clock.fn());
  // The first rate is measured from the tracker's creation, so the clock has to move before any
  // bytes land.
  clock.advance(1s);
  tracker->bytes_landed(10'000'000);  // 10 MB in the first second
  clock.advance(1s);
  tracker->bytes_landed(20'000'000);  // 20 MB in the next
  ASSERT_EQ(rec.events->size(), 2u);
  // The first sample is taken as it is: 10 MB in 1 s, with 90 MB left, gives 9 s.
  EXPECT_DOUBLE_EQ((*rec.events)[0].bytes_per_sec, 10'000'000);
  EXPECT_DOUBLE_EQ((*rec.events)[0].eta_seconds, 9.0);
  // The new sample of 20 MB/s moves the stored 10 MB/s by three tenths of the difference: 10 + 0.3
  // * 10 = 13 MB/s. The ETA divides the remaining 70 MB by this smoothed rate, not by the latest
  // sample.
  EXPECT_DOUBLE_EQ((*rec.events)[1].bytes_per_sec, 13'000'000);
  EXPECT_DOUBLE_EQ((*rec.events)[1].eta_seconds, 70'000'000 / 13'000'000.0);

  // Two emits at one instant: the stored rate is kept.
  tracker->emit(true);
  // No time has passed since the previous event, so there is no interval to divide by.
  EXPECT_DOUBLE_EQ(rec.events->back().bytes_per_sec, 13'000'000);
}

// An unknown ETA is -1, which differs from 0, the value for nothing left to do. With 15 of 100
// bytes in 10 s the rate is 1.5, and 85 / 1.5 is about 56.7 s. With 150 of 100 the remainder has
// to stop at 0, since an unsigned 100 - 150 would wrap to a huge number.
TEST(ProgressTracker, EtaIsUnknownAtOrBelowOneBytePerSecondAndNeverNegative) {
  struct Case {
    std::uint64_t total;
    std::uint64_t bytes;  // landed over 10 s
    double eta;
  };
  const std::vector<Case> cases = {
      {100, 10, -1},          // 1.0 byte per second: unknown
      {100, 15, 85 / 1.5},    // 1.5 bytes per second
      {100, 0, -1},           // nothing moved
      {100, 150, 0},          // more than planned landed
      {0, 0, -1},             // a run of 0 bytes
  };
  for (const Case& c : cases) {
    FakeClock clock;
    Recorder rec;
    auto tracker = ProgressTracker::make(rec.sink(), c.total, 1, clock.fn());
    clock.advance(10s);
    // Landing 0 bytes still emits, being the first event of the run, so each case yields exactly
    // one event.
    tracker->bytes_landed(c.bytes);
    ASSERT_EQ(rec.events->size(), 1u);
    EXPECT_DOUBLE_EQ(rec.events->back().eta_seconds, c.eta) << c.total << " " << c.bytes;
    if (c.bytes == 0) { EXPECT_EQ(rec.events->back().bytes_per_sec, 0); }
    // The event never shows more than the run's total, however much was counted.
    EXPECT_EQ(rec.events->back().bytes_completed, c.total > 0 ? std::min(c.bytes, c.total) : c.bytes);
  }
}

TEST(ProgressTracker, TheTerminalPublishAlwaysGoesOutWithTheRunsEnd) {
  FakeClock clock;
  Recorder rec;
  auto tracker = ProgressTracker::make(rec.sink(), 0, 3, clock.fn());
  tracker->set_current_file("a.exr");
  tracker->emit(false);
  EXPECT_FALSE(rec.events->back().finished);
  EXPECT_EQ(rec.events->back().outcome, TransferOutcome::InFlight);
  EXPECT_EQ(rec.events->back().current_file, "a.exr");
  EXPECT_FALSE(rec.events->back().failed_reason.has_value());
  EXPECT_TRUE(rec.events->back().omitted_keys.empty());

  // The clock has not moved since the event above, so an unforced event would be throttled here.
  // The outcome, counts, reason and omitted keys passed in must all show up in this one event.
  publish_transfer_counters(*tracker, TransferOutcome::Partial, 1, 1, "uploads.quota-exceeded",
                            {{"b.exr", std::string("too-large")}});
  ASSERT_EQ(rec.events->size(), 2u) << "forced, though it follows at once";
  const auto& end = rec.events->back();
  EXPECT_TRUE(end.finished);
  EXPECT_EQ(end.outcome, TransferOutcome::Partial);
  EXPECT_EQ(end.skipped, 1u);
  EXPECT_EQ(end.failed, 1u);
  EXPECT_EQ(end.failed_reason, "uploads.quota-exceeded");
  ASSERT_EQ(end.omitted_keys.size(), 1u);
  // The run has 0 planned bytes and no time has passed, so there is no rate to estimate from, even
  // at the end.
  EXPECT_EQ(end.eta_seconds, -1);
  EXPECT_EQ(end.total_files, 3u);
}

// The fan-out and `attach_progress_channel` meet in two tables keyed by job id: `running_` keeps
// the latest event of a run, `channels_` the channel that receives its events. The tests read both
// directly to check what is left between steps.
class Fanout : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<RunningUploads> running_ = std::make_shared<RunningUploads>();
  std::shared_ptr<ProgressChannels> channels_ = std::make_shared<ProgressChannels>();
  // Channels of different ids share the one sink, and `of` separates them again by id.
  ipc::Channel channel(std::uint32_t id) { return ipc::Channel(id, sink_); }

  static ProgressEvent at(std::uint64_t bytes, bool finished = false) {
    ProgressEvent e;
    e.bytes_completed = bytes;
    e.total_bytes = 100;
    e.finished = finished;
    if (finished) e.outcome = TransferOutcome::Complete;
    return e;
  }
};

TEST_F(Fanout, KeepsTheLatestEventAndDetachesTheChannelAfterTheEnd) {
  auto fanout = progress_fanout("job-1", running_, channels_);
  EXPECT_FALSE(attach_progress_channel(*running_, *channels_, "job-1", channel(9)))
      << "before the first event there is nothing to attach to";
  // A refused attach must not leave its channel behind in the table.
  EXPECT_FALSE(channels_->contains("job-1"));

  // Registered directly in the table, because attaching is refused until an event exists.
  channels_->insert("job-1", channel(1));
  fanout(at(10));
  fanout(at(40));
  EXPECT_EQ(running_->get("job-1")->bytes_completed, 40u);

  // The window reloads: the new channel gets the latest event at once, then everything; the old one nothing more.
  EXPECT_TRUE(attach_progress_channel(*running_, *channels_, "job-1", channel(2)));
  fanout(at(70));
  fanout(at(100, true));
  fanout(at(90));  // built before the terminal event, delivered after it: dropped

  // Channel 1 has the events of 10 and 40 bytes only. Channel 2 starts with the stored 40, then
  // gets 70 and the terminal event.
  ASSERT_EQ(sink_->of(1).size(), 2u);
  const auto second = sink_->of(2);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0]["bytesCompleted"], 40);
  EXPECT_EQ(second[1]["bytesCompleted"], 70);
  EXPECT_EQ(second[2]["finished"], true);
  EXPECT_EQ(second[2]["outcome"], "complete");
  // This also guards the late event: had it been stored, the ended job would look like a running
  // one and could be attached to again.
  EXPECT_FALSE(running_->get("job-1").has_value()) << "a finished run leaves no snapshot";
  EXPECT_FALSE(channels_->contains("job-1"));

  EXPECT_FALSE(attach_progress_channel(*running_, *channels_, "job-1", channel(3))) << "after the end";
  EXPECT_FALSE(channels_->contains("job-1"));
  EXPECT_TRUE(sink_->of(3).empty());
}

TEST_F(Fanout, TeeFeedsBothAndAFailedSerialisationSendsNothing) {
  std::vector<std::string> order;
  auto tee = progress_tee([&order](ProgressEvent e) { order.push_back("first " + std::to_string(e.bytes_completed)); },
                          [&order](ProgressEvent e) { order.push_back("second " + std::to_string(e.bytes_completed)); });
  tee(at(5));
  EXPECT_EQ(order, (std::vector<std::string>{"first 5", "second 5"}));

  ProgressEvent bad = at(1);
  // The bytes 0xff and 0xfe never occur in UTF-8, and nlohmann's default `dump` throws on such a
  // string. The send has to turn that into an error value.
  bad.current_file = "\xff\xfe.exr";  // a file name that is not UTF-8
  auto sent = send_progress_event(channel(4), bad);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().chain().find("serialize progress event"), std::string::npos);
  EXPECT_TRUE(sink_->of(4).empty());

  // Through the fan-out the failure is dropped and the run goes on.
  channels_->insert("job-2", channel(5));
  auto fanout = progress_fanout("job-2", running_, channels_);
  fanout(bad);
  fanout(at(2));
  // Only the event of 2 bytes arrived: the bad one before it neither reached the channel nor
  // removed it from the table.
  ASSERT_EQ(sink_->of(5).size(), 1u);
}

// Runs on the real clock, so how many events get past the throttle varies from run to run; only
// the last event and the emptied tables are checked.
TEST_F(Fanout, ConcurrentEmitsEndWithTheTerminalEventLast) {
  channels_->insert("job-3", channel(6));
  auto tracker = ProgressTracker::make(progress_fanout("job-3", running_, channels_), 8 * 1000, 8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&tracker] {
      for (int i = 0; i < 1000; ++i) tracker->bytes_landed(1);
      tracker->file_finished();
    });
  }
  // Joining first means every byte and file is counted before the terminal event is built: 8
  // threads of 1000 single bytes make 8000, and one file each makes 8. It also keeps `tracker`,
  // captured by reference, alive for the threads.
  for (auto& t : threads) t.join();
  publish_transfer_counters(*tracker, TransferOutcome::Complete, 0, 0, std::nullopt, {});
  const auto got = sink_->of(6);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back()["finished"], true);
  EXPECT_EQ(got.back()["bytesCompleted"], 8000);
  EXPECT_EQ(got.back()["filesCompleted"], 8);
  EXPECT_EQ(running_->size(), 0u);
  EXPECT_FALSE(channels_->contains("job-3"));
}

}  // namespace
}  // namespace vlx::transport::test
