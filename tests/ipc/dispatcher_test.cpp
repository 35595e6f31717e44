/*
 * Drives the command dispatcher from a call with a JSON payload to its answer. The fixture joins
 * the real command table with test commands that echo, fail, throw or block, and feeds it calls
 * whose answer slot fulfils a promise the test waits on. The tests follow a call through its
 * stages: access check, name lookup, reading of arguments, execution and conversion of the result.
 * Answers may arrive from worker threads, so promises must outlive their calls and shared
 * recordings are locked.
 */
#include "ipc/dispatcher.hpp"

#include <chrono>
#include <future>
#include <latch>
#include <mutex>

#include <gtest/gtest.h>

#include "commands.hpp"
#include "ipc/json_read.hpp"
#include "runtime.hpp"

namespace vlx::ipc {

// An optional member may be left out of the object form, as the accepted entry without restat
// shows. The list form is stricter and is refused when it holds two or five elements.
struct ProbeEntry {
  std::string path;
  std::string rel;
  std::uint64_t size = 0;
  std::optional<bool> restat;
};
template <>
struct RecordInfo<ProbeEntry> {
  // This name, not the C++ type's, appears in rejection texts.
  static constexpr std::string_view name = "UploadEntry";
  // The order matters: an entry sent as a list is matched to the members by position, so
  // ["/p","p",3,true] fills path, rel, size and restat.
  static constexpr auto fields = std::make_tuple(field("path", &ProbeEntry::path), field("rel", &ProbeEntry::rel),
                                                 field("size", &ProbeEntry::size), field("restat", &ProbeEntry::restat));
};

namespace {

using namespace std::chrono_literals;

struct Answer {
  bool ok = false;
  json value;
};

// Records channel messages in order.
struct RecordingSink : ChannelSink {
  // Guards sent, since a command body may send from a worker thread while the test thread reads.
  std::mutex mu;
  std::vector<std::pair<std::uint32_t, json>> sent;
  void send(std::uint32_t id, nlohmann::ordered_json message) override {
    std::lock_guard lock(mu);
    sent.emplace_back(id, std::move(message));
  }
};

struct Ctx {
  int marker = 0;
};

// Echoes its arguments so the tests can see what the reader made of the payload.
Task<CmdResult<ordered_json>> probe_body(Invocation inv) {
  // The numbers passed to inv are positions in the argument list of the probe row in test_rows, so
  // a change in that list's order has to be repeated here.
  json out = json::object();
  out["text"] = inv.text(0);
  // An absent optional value is echoed as JSON null, which lets the tests tell it from an empty
  // one.
  out["optText"] = inv.opt_text(1) ? json(*inv.opt_text(1)) : json();
  out["flag"] = inv.boolean(2);
  out["count"] = inv.int64(3);
  out["limit"] = inv.opt_uint32(4) ? json(*inv.opt_uint32(4)) : json();
  out["scale"] = inv.number(5);
  out["ids"] = inv.opt_ints(6) ? json(*inv.opt_ints(6)) : json();
  if (auto e = inv.opt_record<ProbeEntry>(7)) {
    out["entry"] = {e->path, e->rel, e->size, e->restat ? json(*e->restat) : json()};
  }
  inv.channel(8).send({{"tick", 1}});
  out["channel"] = inv.channel(8).id();
  co_return out;
}

Task<CmdResult<ordered_json>> failing_body(Invocation) {
  co_return tl::unexpected(CmdError::from_literal("job.not-found", "no such job").with_params({{"id", 7}}));
}

Task<CmdResult<ordered_json>> throwing_body(Invocation) {
  throw std::runtime_error("broken invariant");
  // Not reached, but its presence makes this function a coroutine. Without it the exception would
  // leave the call itself instead of being raised inside the task.
  co_return json();
}

Task<CmdResult<ordered_json>> needs_ctx_body(Invocation inv) { co_return json(inv.state<Ctx>(0)->marker); }

// Must point to a live latch before a slow command is invoked; the latch belongs to the test that
// sets it.
std::latch* g_hold = nullptr;
Task<CmdResult<ordered_json>> slow_body(Invocation inv) {
  // Parks a worker thread until the test lets go, so many calls are in flight at once.
  g_hold->arrive_and_wait();
  co_return json(inv.int64(0));
}

std::vector<CommandRow> test_rows() {
  // Starting from the real table keeps os_platform available next to the test commands.
  auto rows = command_table();
  rows.push_back({"probe",
                  {arg::text("path"), arg::opt_text("tag"), arg::boolean("remember"), arg::int64("id"),
                   arg::opt_uint32("limit"), arg::number("scale"), arg::opt_ints("ids"),
                   arg::opt_record<ProbeEntry>("entry"), arg::channel("onProgress")},
                  nullptr,
                  &probe_body});
  rows.push_back({"failing", {}, nullptr, &failing_body});
  rows.push_back({"throwing", {}, nullptr, &throwing_body});
  rows.push_back({"needs_ctx", {arg::state<Ctx>("ctx")}, nullptr, &needs_ctx_body});
  rows.push_back({"slow", {arg::int64("n")}, nullptr, &slow_body});
  rows.push_back({"with_list", {arg::texts("keys"), arg::value("payload")}, nullptr,
                  [](Invocation inv) -> Task<CmdResult<ordered_json>> { co_return json{inv.texts(0), inv.value(1)}; }});
  return rows;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Four worker threads, matched by kInFlight in the test that parks them. With fewer, some slow
  // calls would stay queued, their latch would not reach zero and that test would hang.
  Runtime runtime_{4, 1};
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  // Declared last because it is built from the runtime's executor and the registry above; it is
  // also destroyed before them.
  Dispatcher dispatcher_{test_rows(), runtime_.executor(), states_};

  Call make_call(std::string name, std::string_view payload, std::promise<Answer>& promise) {
    Call call;
    call.name = std::move(name);
    auto parsed = parse_strict(payload);
    EXPECT_TRUE(parsed) << payload;
    // The duplicates travel beside the value because a parsed JSON object keeps one member per
    // name. Without them the reader could not refuse a path given twice.
    call.payload = JsonPayload{std::move(parsed->value), std::move(parsed->duplicates)};
    // Holds the promise by reference, so the caller must keep it alive and in place until the
    // answer has come.
    call.answer = AnswerSlot([&promise](bool ok, json v) { promise.set_value({ok, std::move(v)}); });
    call.channels = sink_;
    return call;
  }

  Answer invoke(std::string name, std::string_view payload = "{}") {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    invoke_command(dispatcher_, make_call(std::move(name), payload, promise));
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }
};

TEST_F(DispatcherTest, UnknownNamesAreRejectedWithTheirName) {
  // Near misses in length, case and trailing space show that names are matched exactly, and the
  // rejection repeats the name unchanged, even when empty.
  for (std::string name : {"bell_lis", "os_platfor", "OS_PLATFORM", "os_platform ", "", "os_platformx"}) {
    Answer a = invoke(name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, json("Command " + name + " not found"));
  }
}

TEST_F(DispatcherTest, AclRefusalComesBeforeTheDispatcher) {
  std::promise<Answer> promise;
  auto future = promise.get_future();
  // The predicate returns whether a name is allowed. Since os_platform exists in the table, this
  // refusal can come from nothing but the predicate.
  invoke_command(dispatcher_, make_call("os_platform", "{}", promise),
                 [](std::string_view name) { return name != "os_platform"; });
  Answer a = future.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, json("Command os_platform not allowed by ACL"));
}

TEST_F(DispatcherTest, SynchronousCommandIsAnsweredInlineWhileOthersRun) {
  constexpr int kInFlight = 4;  // every worker thread parked in a command body
  // One arrival for each slow call and one for the test thread, five in all, so no slow call can
  // finish until the test arrives too.
  std::latch hold(kInFlight + 1);
  g_hold = &hold;
  std::vector<std::promise<Answer>> promises(kInFlight);
  for (int i = 0; i < kInFlight; ++i) {
    invoke_command(dispatcher_, make_call("slow", fmt::format(R"({{"n":{}}})", i), promises[i]));
  }
  std::promise<Answer> sync;
  auto sync_future = sync.get_future();
  EXPECT_TRUE(dispatcher_.dispatch_command(make_call("os_platform", "{}", sync)));
  // A zero wait demands that the answer was given before dispatch_command returned. The latch is
  // still closed here, so the synchronous command cannot have depended on a slow one finishing.
  ASSERT_EQ(sync_future.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(sync_future.get().value, json("linux"));
  // The fifth arrival opens the latch. It has to precede the get calls below, which would
  // otherwise wait forever.
  hold.arrive_and_wait();
  for (int i = 0; i < kInFlight; ++i) EXPECT_EQ(promises[i].get_future().get().value, json(i));
}

TEST_F(DispatcherTest, ArgumentsAreReadOrRejectedExactly) {
  // Supplies the other required arguments, so that most rows vary one thing at a time. Rows that
  // vary one of these spell out the whole payload, since repeating a key would itself be refused.
  const std::string ok_tail = R"("remember":true,"id":5,"scale":150,"onProgress":"__CHANNEL__:9")";
  struct Case {
    std::string payload;
    std::string rejection;  // empty: accepted
  };
  auto reject = [](std::string key, std::string reason) {
    return fmt::format("invalid args `{}` for command `probe`: {}", key, reason);
  };
  // The numeric rows sit on the type limits: 4294967295 fits u32 and one more does not, while
  // 9223372036854775808 is one above the largest i64. Integers do not accept 2.0, yet the f64
  // argument accepts 150. Null is fine for the optional tag but a type error for path, which
  // differs from path being absent. A payload that is a list has no keys, so the first argument is
  // reported missing.
  const Case cases[] = {
      {R"({"path":"a",)" + ok_tail + "}", ""},
      {"{" + ok_tail + "}", reject("path", "command probe missing required key path")},
      {R"({"path":null,)" + ok_tail + "}", reject("path", "invalid type: null, expected a string")},
      {R"({"path":7,)" + ok_tail + "}", reject("path", "invalid type: integer `7`, expected a string")},
      {R"({"path":"a","tag":null,)" + ok_tail + "}", ""},
      {R"({"path":"a","remember":"yes","id":5,"scale":1,"onProgress":"__CHANNEL__:1"})",
       reject("remember", "invalid type: string \"yes\", expected a boolean")},
      {R"({"path":"a","limit":-1,)" + ok_tail + "}", reject("limit", "invalid value: integer `-1`, expected u32")},
      {R"({"path":"a","limit":4294967296,)" + ok_tail + "}",
       reject("limit", "invalid value: integer `4294967296`, expected u32")},
      {R"({"path":"a","limit":4294967295,)" + ok_tail + "}", ""},
      {R"({"path":"a","limit":1.5,)" + ok_tail + "}",
       reject("limit", "invalid type: floating point `1.5`, expected u32")},
      {R"({"path":"a","remember":true,"id":9223372036854775808,"scale":1,"onProgress":"__CHANNEL__:1"})",
       reject("id", "invalid value: integer `9223372036854775808`, expected i64")},
      {R"({"path":"a","remember":true,"id":2.0,"scale":1,"onProgress":"__CHANNEL__:1"})",
       reject("id", "invalid type: floating point `2.0`, expected i64")},
      {R"({"path":"a","remember":true,"id":1,"scale":"big","onProgress":"__CHANNEL__:1"})",
       reject("scale", "invalid type: string \"big\", expected f64")},
      {R"({"path":"a","ids":[1,"2"],)" + ok_tail + "}", reject("ids", "invalid type: string \"2\", expected i64")},
      {R"({"path":"a","ids":{},)" + ok_tail + "}", reject("ids", "invalid type: map, expected a sequence")},
      {R"({"path":"a","remember":true,"id":1,"scale":1,"onProgress":"chan-1"})",
       reject("onProgress", "invalid channel value `chan-1`, expected a string in the `__CHANNEL__:ID` format")},
      {R"({"path":"a","remember":true,"id":1,"scale":1,"onProgress":"__CHANNEL__:"})",
       reject("onProgress", "invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format")},
      {R"({"path":"a","remember":true,"id":1,"scale":1,"onProgress":3})",
       reject("onProgress", "invalid type: integer `3`, expected a string")},
      {R"({"path":"a","entry":{"path":"/p","rel":"p","size":3},)" + ok_tail + "}", ""},
      {R"({"path":"a","entry":["/p","p",3,true],)" + ok_tail + "}", ""},
      {R"({"path":"a","entry":{"path":"/p","size":3},)" + ok_tail + "}", reject("entry", "missing field `rel`")},
      {R"({"path":"a","entry":["/p","p"],)" + ok_tail + "}",
       reject("entry", "invalid length 2, expected struct UploadEntry with 4 elements")},
      {R"({"path":"a","entry":["/p","p",3,true,1],)" + ok_tail + "}",
       reject("entry", "invalid length 5, expected fewer elements in array")},
      {R"({"path":"a","entry":"x",)" + ok_tail + "}",
       reject("entry", "invalid type: string \"x\", expected struct UploadEntry")},
      {R"({"path":"a","entry":{"path":"/p","rel":"p","size":3,"rel":"q"},)" + ok_tail + "}",
       reject("entry", "duplicate field `rel`")},
      {R"({"path":"a","path":"b",)" + ok_tail + "}", reject("path", "duplicate field `path`")},
      {R"([1,2])", reject("path", "command probe missing required key path")},
  };
  for (const auto& c : cases) {
    Answer a = invoke("probe", c.payload);
    if (c.rejection.empty()) {
      EXPECT_TRUE(a.ok) << c.payload << " -> " << a.value.dump();
    } else {
      EXPECT_FALSE(a.ok) << c.payload;
      EXPECT_EQ(a.value, json(c.rejection)) << c.payload;
    }
  }
}

TEST_F(DispatcherTest, ValuesReachTheBody) {
  Answer a = invoke("probe", R"({"path":"a","tag":"fr","remember":false,"id":-4,"limit":7,"scale":150.0,
                                  "ids":[1,-2],"entry":["/p","p",3,null],"onProgress":"__CHANNEL__:42"})");
  ASSERT_TRUE(a.ok) << a.value;
  // The scale stays a floating-point value and the negative numbers keep their sign. The entry,
  // sent as a list with null for restat, comes back with that member empty.
  EXPECT_EQ(a.value, json::parse(R"({"text":"a","optText":"fr","flag":false,"count":-4,"limit":7,"scale":150.0,
                                     "ids":[1,-2],"entry":["/p","p",3,null],"channel":42})"));
  std::lock_guard lock(sink_->mu);
  ASSERT_EQ(sink_->sent.size(), 1u);
  // The id is the number after the colon in the channel string.
  EXPECT_EQ(sink_->sent[0].first, 42u);

  // A null payload counts as present and reaches the body; leaving the key out, as in the next
  // call, is refused.
  Answer b = invoke("with_list", R"({"keys":["x","y"],"payload":null})");
  EXPECT_EQ(b.value, json::parse(R"([["x","y"],null])"));
  EXPECT_EQ(invoke("with_list", R"({"keys":["x"]})").value,
            json("invalid args `payload` for command `with_list`: command with_list missing required key payload"));
}

TEST_F(DispatcherTest, BytesPayloadIsRefusedForPayloadArguments) {
  std::promise<Answer> promise;
  auto future = promise.get_future();
  Call call = make_call("probe", "{}", promise);
  // Replaces the JSON payload, so no argument can be looked up by key and the first one, path, is
  // named in the refusal.
  call.payload = BytesPayload{{1, 2, 3}};
  invoke_command(dispatcher_, std::move(call));
  EXPECT_EQ(future.get().value,
            json("invalid args `path` for command `probe`: command probe expected a value for key path but the IPC "
                 "call used a bytes payload"));
}

TEST_F(DispatcherTest, StateMustBeRegistered) {
  EXPECT_EQ(invoke("needs_ctx").value,
            json("state not managed for field `ctx` on command `needs_ctx`. You must call `.manage()` before using "
                 "this command"));
  auto ctx = std::make_shared<Ctx>();
  ctx->marker = 11;
  // The dispatcher shares this registry, so state added after its construction is seen by the next
  // call.
  states_->manage(ctx);
  Answer a = invoke("needs_ctx");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, json(11));
}

TEST_F(DispatcherTest, BodyFailuresAnswerCmdErrorObjects) {
  Answer a = invoke("failing");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, json::parse(R"({"code":"job.not-found","message":"no such job","params":{"id":7}})"));
  // An exception from the body is turned into an error with code internal and the exception's
  // text, and the answer has no params member.
  Answer b = invoke("throwing");
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.value, json::parse(R"({"code":"internal","message":"broken invariant"})"));
}

TEST_F(DispatcherTest, ManyCallsEachGetTheirOwnAnswer) {
  constexpr int kCalls = 200;
  // Sized once and not grown, because each answer slot refers to its element and a reallocation
  // would leave those references dangling.
  std::vector<std::promise<Answer>> promises(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    // The call's number goes in twice, as text and as a number: call 7 must answer [["7"],7]. An
    // answer delivered to the wrong promise would show up as a mismatch.
    invoke_command(dispatcher_, make_call("with_list", fmt::format(R"({{"keys":["{}"],"payload":{}}})", i, i),
                                          promises[i]));
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(promises[i].get_future().get().value, json::array({json::array({std::to_string(i)}), i}));
  }
}

}  // namespace
}  // namespace vlx::ipc
