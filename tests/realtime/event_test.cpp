// Reading hub and feed payloads into events, the terminal statuses, and the channel's form of each event.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include "realtime/broadcast.hpp"
#include "realtime/event.hpp"

namespace vlx::realtime {
namespace {

using nlohmann::json;

// Members not set here keep their defaults, so comparing with this value also checks that the
// parser leaves absent members at their defaults.
JobUpdate job(std::int64_t id, std::int64_t seq) {
  JobUpdate u;
  u.job_id = id;
  u.seq = seq;
  return u;
}

// An event name is matched without regard to case or outer spaces. When the name is "message" or
// empty, the kind comes from the payload's "type" or "event" instead. A job update needs both
// job_id and seq, while a forced logout needs no payload at all, so null is enough.
TEST(ParseRealtimeEvent, KindByNameAndPayload) {
  struct Case {
    const char* name;
    const char* payload;
    std::optional<IncomingEvent> expected;
  };
  JobUpdate full = job(7, 3);
  full.user_id = 42;
  full.status = "rendering";
  full.percent = 55.5;
  full.frame = 4;
  full.total_frames = 10;
  full.message = "ok";
  full.ts = 1700000000;
  const std::vector<Case> cases = {
      {" job_update ", R"({"job_id":7,"seq":3})", job(7, 3)},
      {"RENDER_JOB_UPDATE",
       R"({"job_id":7,"seq":3,"user_id":42,"status":"rendering","percent":"55.5","frame":4,"total_frames":10,"message":"ok","ts":1700000000})",
       full},
      {"message", R"({"type":"force_logout"})", ForceLogout{}},
      {"message", R"({"event":"SYNC_JOB_OUTPUT","job_id":"42"})", SyncJobOutput{42}},
      {"message", R"({"job_id":7,"seq":3,"status":"queued"})", [] { auto u = job(7, 3); u.status = "queued"; return u; }()},
      {"", R"({"type":"request_sync_vlx_space"})", SyncSpace{}},
      {"FORCE_LOGOUT_CLIENT_APP", "null", ForceLogout{}},
      // A named event's payload "type" is not consulted.
      {"status", R"({"type":"JOB_UPDATE","job_id":7,"seq":3})", std::nullopt},
      {"RENDER_JOB_UPDATE", R"({"job_id":7})", std::nullopt},
      {"message", R"({"type":"JOB_UPDATE","job_id":7})", std::nullopt},
      {"SYNC_JOB_OUTPUT", R"({"job_id":true})", std::nullopt},
      {"message", R"({"hello":1})", std::nullopt},
      {"message", R"([1,2])", std::nullopt},
      {"JOB_UPDATE", R"("job_id")", std::nullopt},
  };
  for (const auto& c : cases) {
    // The whole optional is compared, so a wrong kind fails as well as a wrong member.
    EXPECT_EQ(parse_realtime_event(c.name, json::parse(c.payload)), c.expected) << c.name << " " << c.payload;
  }
}

// Text must be a whole integer that fits 64 bits, with outer spaces and a sign allowed. JSON
// numbers are more lenient: fractions are cut towards zero, so -12.9 gives -12, and values out of
// range are held at the nearest limit. The same overflow written as text is refused.
TEST(ParseRealtimeEvent, IntegerAndTextMembers) {
  struct Case {
    json seq;
    std::optional<std::int64_t> expected;  // none: the event is nothing
  };
  const std::vector<Case> cases = {
      {12, 12},
      {"12", 12},
      {" +12 ", 12},
      {"-7", -7},
      {"1 2", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"1_000", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {12.9, 12},
      {-12.9, -12},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
      {json::parse("18446744073709551615"), std::numeric_limits<std::int64_t>::max()},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    // job_id is valid in every case, so seq alone decides whether there is an event.
    auto got = parse_realtime_event("JOB_UPDATE", json{{"job_id", 1}, {"seq", c.seq}});
    if (!c.expected) {
      EXPECT_FALSE(got) << c.seq.dump();
      continue;
    }
    // An assertion, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.seq.dump();
    EXPECT_EQ(std::get<JobUpdate>(*got).seq, *c.expected) << c.seq.dump();
  }

  // Dereferences without a check: job_id and seq are valid here, and an unreadable optional member
  // falls back to a default instead of refusing the event.
  auto read = [](json extra) {
    json payload = {{"job_id", 1}, {"seq", 1}};
    payload.update(extra);
    return std::get<JobUpdate>(*parse_realtime_event("JOB_UPDATE", payload));
  };
  EXPECT_EQ(read({{"percent", "abc"}}).percent, 0.0);
  // Percent is not limited to 100.
  EXPECT_EQ(read({{"percent", 250}}).percent, 250.0);
  EXPECT_EQ(read({{"percent", " -3.5e1 "}}).percent, -35.0);
  // Infinity and NaN are accepted from text, so whatever writes the event out has to cope with
  // them.
  EXPECT_TRUE(std::isinf(read({{"percent", "inf"}}).percent));
  EXPECT_TRUE(std::isnan(read({{"percent", "NaN"}}).percent));
  EXPECT_EQ(read({{"percent", true}}).percent, 0.0);
  EXPECT_EQ(read({{"status", 3}}).status, "");
  // Status text is kept exactly, with its case and spaces.
  EXPECT_EQ(read({{"status", " Done "}}).status, " Done ");
  EXPECT_EQ(read({{"message", nullptr}}).message, std::nullopt);
  // An empty message stays distinct from a null one, which reads as no message.
  EXPECT_EQ(read({{"message", ""}}).message, std::optional<std::string>(""));
  EXPECT_EQ(read({{"user_id", "x"}}).user_id, 0);
}

TEST(TerminalStatus, Words) {
  // Case does not matter, and words such as "error" count with other text around them. "done" is
  // stricter: one trailing space, as in the list below, makes it non-terminal.
  for (const char* s : {"JobCompleted", "RenderFinished", "FAILED", "Cancelled", "render error 3", "done", "DONE"}) {
    EXPECT_TRUE(is_terminal_status(s)) << s;
  }
  for (const char* s : {"done ", "rendering", "queued", ""}) EXPECT_FALSE(is_terminal_status(s)) << s;
}

TEST(RealtimeEventJson, KindFirstAndMembersInTheirOrder) {
  JobUpdate u = job(5, 9);
  u.user_id = 42;
  u.status = "rendering";
  // JSON has no NaN, so the channel's form carries null in its place.
  u.percent = std::nan("");
  u.message = "";
  // Comparing the dumped text rather than parsed values also fixes the order of the members.
  EXPECT_EQ(RealtimeEvent::job(u, true).to_json().dump(),
            R"({"kind":"job","backendJobId":5,"userId":42,"status":"rendering","percent":null,"frame":0,)"
            R"("totalFrames":0,"message":"","seq":9,"ts":0,"replayed":true})");
  u.message.reset();
  u.percent = 12.5;
  EXPECT_EQ(RealtimeEvent::job(u, false).to_json()["message"], nullptr);
  EXPECT_EQ(RealtimeEvent::job(u, false).to_json()["percent"], 12.5);
  EXPECT_EQ(RealtimeEvent{SyncSpace{}}.to_json().dump(), R"({"kind":"syncSpace"})");
  EXPECT_EQ(RealtimeEvent{SyncJobOutput{8}}.to_json().dump(), R"({"kind":"syncJobOutput","backendJobId":8})");
  EXPECT_EQ(RealtimeEvent::force_logout(LogoutReason::Server).to_json().dump(), R"({"kind":"forceLogout","reason":"server"})");
  EXPECT_EQ(RealtimeEvent::force_logout(LogoutReason::Expired).to_json().dump(),
            R"({"kind":"forceLogout","reason":"expired"})");
}

TEST(RealtimeEvents, ALateReceiverIsToldItLaggedAndGoesOnWithTheOldestHeld) {
  Runtime runtime(1, 1);
  auto events = std::make_shared<RealtimeEvents>();
  // Nothing is kept for later subscribers. Were this value held, the receiver below would have
  // missed 45 values instead of 44.
  EXPECT_FALSE(events->send(RealtimeEvent{SyncJobOutput{0}})) << "nobody listens: dropped";
  auto receiver = events->subscribe(runtime.executor());
  for (int i = 1; i <= 300; ++i) ASSERT_TRUE(events->send(RealtimeEvent{SyncJobOutput{i}}));
  auto first = receiver.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<RealtimeReceiver::Lagged>(*first));
  // The channel holds the newest 256 values: 300 sent less 256 held leaves 44 missed.
  EXPECT_EQ(std::get<RealtimeReceiver::Lagged>(*first).missed, 44u);
  // The lag is reported once, then reading resumes at the oldest held value, 45.
  for (int i = 45; i <= 300; ++i) {
    auto got = receiver.try_recv();
    ASSERT_TRUE(got && std::holds_alternative<RealtimeEvent>(*got));
    EXPECT_EQ(std::get<SyncJobOutput>(std::get<RealtimeEvent>(*got).value).job_id, i);
  }
  // With nothing held, try_recv returns empty at once instead of waiting.
  EXPECT_FALSE(receiver.try_recv());

  // A waiting receiver wakes for the next value; after close it reads what is held, then Closed.
  auto waited = std::async(std::launch::async, [&] { return block_on(runtime.executor(), receiver.recv()); });
  // The receiver is already subscribed, so it gets this value whether the other thread is waiting
  // yet or not.
  events->send(RealtimeEvent{SyncSpace{}});
  // Ends the other thread's use of the receiver, which it holds by reference, before this thread
  // reads from it again.
  auto got = waited.get();
  EXPECT_TRUE(std::holds_alternative<RealtimeEvent>(got));
  events->close();
  EXPECT_TRUE(std::holds_alternative<RealtimeReceiver::Closed>(block_on(runtime.executor(), receiver.recv())));
}

}  // namespace
}  // namespace vlx::realtime
