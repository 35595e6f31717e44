// Folder and key-selection downloads through the commands, against the service double: real HTTP over loopback,
// the real database file, real files in a temporary folder.
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "../api/fakefarm.hpp"
#include "../auth/tokens.hpp"
#include "auth/sign_in.hpp"
#include "auth/token_store.hpp"
#include "commands.hpp"
#include "context/app_context.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/state_registry.hpp"
#include "runtime.hpp"
#include "storage/listing.hpp"
#include "transfers/pause_resume.hpp"
#include "transport/download_cmd.hpp"
#include "transport/spaces_keys.hpp"

namespace vlx::transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeFarm;

// Drives whole downloads, mostly through the command dispatcher, and checks the traces they leave:
// the answer, the channel events, the files on disk and the ledger rows. The fixture sends the
// storage host name to the double's port, signs in and registers the context that commands look
// up. A command answers while its run goes on in the background, so tests wait for the terminal
// event, and for the cancel registry and folder locks to empty, before they start a next run in
// the same folder. To play a new launch, a test opens a second store on the same database file and
// puts it into the context.
constexpr std::string_view kBucketHost = "velmora-spaces.s3.us-east-1.amazonaws.com";
// The space of the signed-in user; keys under users/7/ stand for another account. The closing
// slash matters, as "users/42" alone would also be the beginning of "users/421/".
constexpr std::string_view kSpace = "users/42/";

// Binary mode keeps each byte as it is. A file that cannot be opened reads as an empty string, so
// a missing file shows up as a mismatch wherever content is expected.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// mt19937 gives the same sequence for the same seed everywhere, so a failing run can be repeated,
// and files made with different seeds differ. Each draw supplies one byte, its lowest eight bits.
std::string bytes_of(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Looks at every depth below root, which must exist, because the iterator throws on a missing
// folder. An empty result after a run means that no partial file was left behind.
std::vector<fs::path> part_files(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().string().ends_with(".part")) out.push_back(e.path());
  }
  return out;
}

// Every message of every channel, and a wait for the terminal event of one.
class Channels final : public ipc::ChannelSink {
 public:
  // Runs may send from the runtime's threads while the test thread reads, so the map is touched
  // only under the mutex. All waiters are woken, and each looks again at its own channel.
  void send(std::uint32_t id, nlohmann::ordered_json message) override {
    std::lock_guard lock(mutex_);
    messages_[id].push_back(std::move(message));
    changed_.notify_all();
  }
  // Returns a copy, so the caller can go through it while more messages arrive. An id without
  // messages gives an empty list.
  std::vector<json> of(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    return messages_[id];
  }
  // Returns the first message with "finished" set. The condition is checked before the first wait,
  // so an event that came earlier is not missed. Messages are kept, not consumed: a run needs a
  // channel id of its own, or the wait would return an older run's event at once.
  json wait_finished(std::uint32_t id) {
    std::unique_lock lock(mutex_);
    const bool seen = changed_.wait_for(lock, 60s, [&] {
      for (const auto& m : messages_[id]) {
        if (m.value("finished", false)) return true;
      }
      return false;
    });
    // A timeout is recorded as a failure and gives the caller null, so the test moves on to its
    // teardown instead of hanging.
    EXPECT_TRUE(seen) << "no terminal event on channel " << id;
    for (const auto& m : messages_[id]) {
      if (m.value("finished", false)) return m;
    }
    return json();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint32_t, std::vector<json>> messages_;
};

// On success value holds the command's result, otherwise its error, for refusals an object with
// "code" and "message".
struct Answer {
  bool ok = false;
  json value;
};

// Each test gets its own double, database and folder, so keys and job ids may repeat between
// tests. Members are destroyed in reverse order: the dispatcher and the context go before the
// folder with the database, the runtime they work on and the double they talk to.
class DownloadCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skew is shared by the whole process, so it is put back to zero in case an earlier test
    // left another value.
    storage::s3_skew_secs().store(0);
    ContextOptions options;
    options.token_store = std::make_shared<auth::MemoryTokenStore>();
    // URLs keep the real host name, while connections to it on port 80 go to the double's port on
    // loopback. Port 80 fits plain http only, so the setting below belongs to this one.
    options.connect_to = {std::string(kBucketHost) + ":80:127.0.0.1:" + std::to_string(farm_.port())};
    options.storage_endpoint.plain_http = true;
    auto ctx = block_on(runtime_.executor(), AppContext::create(runtime_.blocking_pool(), farm_.api_base(),
                                                                 dir_.path() / "resume.sqlite3", options));
    ASSERT_TRUE(ctx) << ctx.error().chain();
    ctx_ = *ctx;
    auto signed_in = block_on(runtime_.executor(), auth::auth_login(*ctx_, std::string(testing::kEmail),
                                                                     std::string(testing::kPassword), false));
    ASSERT_TRUE(signed_in) << signed_in.error().debug();
    // The commands find the context through this registry, so it has to be there before the first
    // invoke.
    states_->manage<AppContext>(ctx_);
    dispatcher_ = std::make_unique<ipc::Dispatcher>(command_table(), runtime_.executor(), states_);
  }

  // A run outlives the command that started it; none may still be going when the runtime stops.
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, possibly before there was a context, hence the
    // check for null.
    if (ctx_) wait_until([&] { return ctx_->cancels->size() == 0 && ctx_->dest_locks->size() == 0; });
  }

  // Turns a command with a callback into a blocking call: the answer slot fulfils a promise, and
  // the test waits on its future. The slot holds the promise by reference, so this frame has to
  // stay until the answer has come. A command may answer only once, since a second set_value would
  // throw.
  Answer invoke(std::string name, json args) {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    ipc::Call call;
    call.name = std::move(name);
    call.payload = ipc::JsonPayload{std::move(args), {}};
    call.answer = ipc::AnswerSlot([&promise](bool ok, json v) { promise.set_value({ok, std::move(v)}); });
    call.channels = channels_;
    ipc::invoke_command(*dispatcher_, std::move(call));
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }
  // The form in which a command's JSON arguments name a channel; the number after the colon is the
  // id under which Channels files the messages.
  static std::string channel(std::uint32_t id) { return "__CHANNEL__:" + std::to_string(id); }

  // An object with its bytes, for the double to list, sign and serve.
  std::string put(const std::string& key, const std::string& bytes) {
    // The double answers with the object's ETag. It is kept for tests that write ledger rows
    // themselves and need the one that matches the stored object.
    etags_[key] = farm_.control("s3/object", json{{"key", key}, {"data", base64(bytes)}})["etag"].get<std::string>();
    return bytes;
  }
  std::map<std::string, std::string> etags_;
  static std::string base64(const std::string& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() is unsigned: size() - 2 would wrap around for input
    // shorter than two bytes. The casts to unsigned char matter too, as a negative char would be
    // extended with ones over the bits of its neighbours.
    for (; i + 2 < bytes.size(); i += 3) {
      const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                         static_cast<unsigned char>(bytes[i + 2]);
      for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
    }
    // One byte left over gives two characters and two padding signs, two bytes give three and one.
    // The single byte "x", 0x78, has the indexes 30 and 0 and becomes "eA==".
    if (i < bytes.size()) {
      unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
      if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
      out.push_back(kAlphabet[(v >> 18) & 63]);
      out.push_back(kAlphabet[(v >> 12) & 63]);
      out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
      out.push_back('=');
    }
    return out;
  }
  // Slows the reads of one key, so that a run is still going while the test acts on it. With a
  // count of 100, repeated requests for the key stay slow as well, until unthrottle clears the
  // fault.
  void throttle(const std::string& key, int bytes_per_sec) {
    farm_.control("s3/fault", json{{"key", key}, {"kind", "throttle"}, {"bytes_per_sec", bytes_per_sec}, {"count", 100}});
  }
  void unthrottle(const std::string& key) { farm_.control("s3/fault", json{{"key", key}, {"clear", true}}); }
  // The storage requests that reached the double: listings and object reads.
  std::size_t listings() { return farm_.control("s3/requests").size(); }
  // Counts requests, not files: a file fetched again adds to the number, and other methods in the
  // same log are left out. Tests therefore compare with zero, with a lower bound or with an
  // earlier count.
  std::size_t gets_of(const std::string& key) {
    std::size_t n = 0;
    const json log = farm_.control("s3/gets");
    for (const auto& r : log["requests"]) {
      if (r["key"] == key && r["method"] == "GET") ++n;
    }
    return n;
  }
  // Polls every 5 ms for at most 30 s. The failing ASSERT leaves only this helper, not the test,
  // which goes on with its next line after the failure is recorded.
  void wait_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the condition never came";
      std::this_thread::sleep_for(5ms);
    }
  }
  // value() throws when the store reports an error, which ends the test as failed.
  std::vector<state::DownloadFileRow> rows_of(const std::string& job) {
    return block_on(runtime_.executor(), ctx_->downloads->files_of_job(job)).value();
  }

  FakeFarm farm_;
  Runtime runtime_{4, 4};
  testing::ScratchDir dir_;
  std::shared_ptr<AppContext> ctx_;
  std::shared_ptr<ipc::StateRegistry> states_ = std::make_shared<ipc::StateRegistry>();
  std::shared_ptr<Channels> channels_ = std::make_shared<Channels>();
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

// Follows one transfer from its first start through its finished ledger to a second start that
// fetches nothing again. The keys bring in blanks, nested folders and an empty object, each of
// which has to find its way into a local path.
TEST_F(DownloadCmdTest, AFolderWithNestedKeysSpacesAndFolderMarkersLandsByteExactWithOneTerminalEvent) {
  const std::string base = std::string(kSpace) + "shots/";
  std::map<std::string, std::string> files = {
      {"a.exr", bytes_of(70'000, 1)},
      {"shot 01/beauty 0001.exr", bytes_of(3'000, 2)},
      {"sub/deep/notes.txt", bytes_of(10, 3)},
      {"empty.txt", ""},
  };
  for (const auto& [rel, bytes] : files) put(base + rel, bytes);
  // The markers a folder creation leaves: one equal to the prefix, one beside the folder it names.
  put(base, "");
  // Six objects are stored now, but total_files must be 4: neither marker counts as a file, while
  // "sub" still has to exist as a folder.
  put(base + "sub/", "");
  const fs::path dest = dir_.path() / "out";
  // The id is derived from the prefix and the folder together. A start given an id that does not
  // belong to both is refused.
  const std::string id = transfers::folder_transfer_id(base, dest.string());

  auto started = invoke("download_start", {{"prefix", base}, {"destFolder", dest.string()}, {"onProgress", channel(1)},
                                           {"transferId", id}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  EXPECT_EQ(started.value["job_id"], id);
  EXPECT_EQ(started.value["total_files"], files.size());
  const json end = channels_->wait_finished(1);
  EXPECT_EQ(end["outcome"], "complete") << end.dump();
  EXPECT_EQ(end["failed"], 0);

  for (const auto& [rel, bytes] : files) {

    // A plain EXPECT_EQ would print both texts on a mismatch, up to 70,000 bytes of binary data.
    EXPECT_TRUE(read_all(dest / rel) == bytes) << rel;

  }
  EXPECT_TRUE(fs::is_directory(dest / "sub"));
  EXPECT_TRUE(part_files(dest).empty());
  std::size_t terminal = 0;
  // wait_finished returns at the first terminal event, so a duplicate can be seen only by counting
  // over the whole channel.
  for (const auto& m : channels_->of(1)) terminal += m["finished"].get<bool>() ? 1 : 0;
  EXPECT_EQ(terminal, 1u);
  for (const auto& row : rows_of(id)) {
    EXPECT_EQ(row.state, "done") << row.key;
  }

  // The run gave back its registration and its folder: the same transfer id starts again and finds the ledger.
  wait_until([&] { return !ctx_->cancels->contains(id) && ctx_->dest_locks->size() == 0; });
  // Taken before the second start, because an intact file alone would not tell whether it was kept
  // or fetched again.
  const std::size_t gets_before = gets_of(base + "a.exr");
  auto again = invoke("download_start", {{"prefix", base}, {"destFolder", dest.string()}, {"onProgress", channel(2)},
                                         {"transferId", id}});
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(channels_->wait_finished(2)["outcome"], "complete");
  EXPECT_EQ(gets_of(base + "a.exr"), gets_before) << "a done, intact file was fetched again";

  // And the run has its history row.
  SQLite::Database db((dir_.path() / "resume.sqlite3").string());
  // The history row may be written after the terminal event has gone out, so it is polled for
  // instead of read once.
  wait_until([&] {
    return db.execAndGet("SELECT COUNT(*) FROM transfers WHERE engine_id = '" + id + "'").getInt64() == 1;
  });
}

TEST_F(DownloadCmdTest, RefusalsBeforeAnythingIsListed) {
  put(std::string(kSpace) + "x/a.bin", "abc");
  // A real object under the other account, so that a refusal there cannot be mistaken for an empty
  // listing.
  put("users/7/theirs/b.bin", "def");
  const fs::path dest = dir_.path() / "refused";
  struct Case {
    json args;
    std::string code;
    std::string message;
  };
  // The second prefix lacks its closing slash and so reaches beyond the user's space. The blank
  // destination also holds a no-break and an ideographic space, which have to be trimmed like a
  // tab. Of the two ids, the upper-case one fails on its form; the lower-case one is well formed
  // but was not derived from this prefix and folder.
  const std::vector<Case> cases = {
      {json::object({{"prefix", "users/7/theirs/"}, {"destFolder", dest.string()}}), "aws.forbidden-prefix",
       "download prefix escapes the workspace"},
      {json::object({{"prefix", "users/42"}, {"destFolder", dest.string()}}), "aws.forbidden-prefix",
       "download prefix escapes the workspace"},
      {json::object({{"prefix", "users/42/x/"}, {"destFolder", " \t\u00a0\u3000"}}), "downloads.dest-invalid",
       "no destination folder chosen"},
      {json::object({{"prefix", "users/42/x/"}, {"destFolder", dest.string()}, {"transferId", "fold-0123456789ABCDEF"}}),
       "downloads.invalid-transfer-id", "not a download transfer id: fold-0123456789ABCDEF"},
      {json::object({{"prefix", "users/42/x/"}, {"destFolder", dest.string()}, {"transferId", "fold-0123456789abcdef"}}),
       "downloads.invalid-transfer-id", "the transfer id does not name this download"},
      {json::object({{"prefix", "users/42/nothing/"}, {"destFolder", dest.string()}}), "downloads.empty-selection",
       "nothing to download under this prefix"},
  };
  for (const auto& c : cases) {
    const std::size_t listed = listings();
    json args = c.args;
    args["onProgress"] = channel(9);
    auto answer = invoke("download_start", args);
    ASSERT_FALSE(answer.ok) << c.args.dump();
    ASSERT_TRUE(answer.value.is_object()) << answer.value.dump();
    EXPECT_EQ(answer.value["code"], c.code) << c.args.dump();
    EXPECT_EQ(answer.value["message"], c.message) << c.args.dump();
    // Only a listing can show that a selection is empty, so there the count must grow. That case
    // also proves that the counter moves; without it, the equal counts of the other cases would
    // mean nothing.
    if (c.code != "downloads.empty-selection") {
      EXPECT_EQ(listings(), listed) << "listed before refusing";
    } else {
      EXPECT_GT(listings(), listed) << "the listing log does not show listings";
    }
  }
  // Nothing but the folder the start creates first was written.
  if (fs::exists(dest)) {
    EXPECT_TRUE(fs::is_empty(dest));
  }
  // A registration left behind by a refusal would block later starts with the same id.
  EXPECT_EQ(ctx_->cancels->size(), 0u);

  // Key selections: outside the space, a base with "..", "\" or NUL, a key outside its base.
  const std::vector<std::pair<json, std::string>> keys_cases = {
      {json::object({{"base", "users/7/theirs/"}, {"keys", json::array({"users/7/theirs/b.bin"})}}), "aws.forbidden-prefix"},
      {json::object({{"base", "users/42/x/../../7/"}, {"keys", json::array({"users/42/x/a.bin"})}}), "aws.forbidden-prefix"},
      {json::object({{"base", "users/42\\x/"}, {"keys", json::array({"users/42/x/a.bin"})}}), "aws.forbidden-prefix"},
      {json::object({{"base", std::string("users/42/x\0/", 12)}, {"keys", json::array({"users/42/x/a.bin"})}}), "aws.forbidden-prefix"},
      {json::object({{"base", "users/42/x/"}, {"keys", json::array({"users/42/y/a.bin"})}}), "downloads.key-outside-output"},
      {json::object({{"base", "users/42/x/"}, {"keys", json::array({"users/42/x/../../7/theirs/b.bin"})}}), "downloads.key-outside-output"},
      {json::object({{"base", "users/42/x/"}, {"keys", json::array()}}), "downloads.empty-selection"},
  };
  // None of these needs a listing, not even the empty selection, since an empty key list is known
  // at once. The base with the NUL is built with its length of 12, because a plain C string would
  // end at the zero byte and drop what follows it.
  for (const auto& [args0, code] : keys_cases) {
    const std::size_t listed = listings();
    json args = args0;
    args["destFolder"] = dest.string();
    args["onProgress"] = channel(9);
    auto answer = invoke("spaces_download_keys", args);
    ASSERT_FALSE(answer.ok) << args.dump();
    ASSERT_TRUE(answer.value.is_object()) << answer.value.dump();
    EXPECT_EQ(answer.value["code"], code) << args.dump();
    EXPECT_EQ(listings(), listed) << "listed before refusing " << args.dump();
  }
  if (fs::exists(dest)) {
    EXPECT_TRUE(fs::is_empty(dest));
  }
}

// Keeps one slow run going while other calls try to get at it: a second start with its id, starts
// in overlapping folders, a pause and a resume, a foreign cancel and finally the owner's. The
// order matters, as everything before the owner's cancel needs the run alive.
TEST_F(DownloadCmdTest, ARunningDownloadHoldsItsIdAndFolderTreeAndOnlyItsOwnerCancelsIt) {
  const std::string base = std::string(kSpace) + "slow/";
  const std::string slow_key = base + "big.bin";
  // Larger than one read buffer (512 KiB), so that the run looks at its cancel flag while the body streams.
  const std::string slow = put(slow_key, bytes_of(1'600'000, 9));
  put(base + "small.bin", "small");
  // 1,600,000 bytes at 300,000 per second take about 5.3 s, the time in which the calls below must
  // find the run still going.
  throttle(slow_key, 300'000);
  // Spelled with a capital letter so that "out" further down shows that the folder lock ignores
  // case, even where the file system does not.
  const fs::path dest = dir_.path() / "Out";
  const std::string id = transfers::folder_transfer_id(base, dest.string());
  auto started = invoke("download_start", {{"prefix", base}, {"destFolder", dest.string()}, {"onProgress", channel(1)},
                                           {"transferId", id}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  wait_until([&] { return gets_of(slow_key) > 0; });

  // Both the id and the folder are taken here. The message speaks of the download id, not of a
  // holder of the folder, so the id is what decides.
  auto second = invoke("download_start", {{"prefix", base}, {"destFolder", dest.string()}, {"onProgress", channel(2)},
                                          {"transferId", id}});
  EXPECT_EQ(second.value["code"], "downloads.already-running");
  EXPECT_EQ(second.value["message"], "download " + id + " is already running");

  // The same folder, one inside it, its parent, another spelling of it, and a link to it; a sibling is free.
  fs::create_symlink(dest, dir_.path() / "link");
  // Overlap counts in both directions, since a run in a parent folder and one in an inner folder
  // could write the same files. The "x" below the link does not exist yet, so the link has to be
  // resolved from the part of the path that does.
  for (const fs::path& other : {dest, dest / "inner", dir_.path(), dir_.path() / "out", dir_.path() / "link" / "x"}) {
    // No transferId is given, so the folder is the only thing that can clash with the running
    // download.
    auto refused = invoke("download_start", {{"prefix", base}, {"destFolder", other.string()},
                                             {"onProgress", channel(3)}});
    ASSERT_FALSE(refused.ok) << other;
    EXPECT_EQ(refused.value["code"], "downloads.already-running") << other;
    EXPECT_NE(refused.value["message"].get<std::string>().find("by " + id + " —"), std::string::npos)
        << refused.value.dump();
  }
  // The prefix is a complete key, so this run fetches just the small file. Its folder has only the
  // parent in common with the held one.
  auto sibling = invoke("download_start", {{"prefix", base + "small.bin"}, {"destFolder", (dir_.path() / "side").string()},
                                           {"onProgress", channel(4)}});
  EXPECT_TRUE(sibling.ok) << sibling.value.dump();

  // Pause and resume reach it by engine id; an unknown id is refused in the command's words.
  EXPECT_TRUE(invoke("download_pause", {{"id", id}}).ok);
  EXPECT_TRUE(invoke("download_resume", {{"id", id}}).ok);
  auto unknown = invoke("download_pause", {{"id", "job-999999"}});
  EXPECT_EQ(unknown.value["code"], "transfers.unknown-id");
  EXPECT_EQ(unknown.value["message"], "no running Download transfer with id job-999999");

  // Another account may not cancel it.
  const auto own = block_on(runtime_.executor(), ctx_->api.resolve_bearer_token()).value().value();
  // The session is swapped for one with another subject and put back after the try. The foreign
  // caller gets the same answer as for an id that does not exist, and so does not learn that
  // someone else's run has it.
  ctx_->api.install_session(auth::test::token_with(R"({"sub":"7","exp":4102444800})"), std::nullopt);
  auto foreign = invoke("download_cancel", {{"jobId", id}});
  EXPECT_EQ(foreign.value["code"], "transfers.unknown-id");
  EXPECT_EQ(foreign.value["message"], "no running transfer with id " + id);
  EXPECT_FALSE(ctx_->cancels->find(id)->cancelled());
  ctx_->api.install_session(own, std::nullopt);

  // Its owner cancels it, twice: the run ends "partial", leaves resumable rows and gives everything back.
  EXPECT_TRUE(invoke("download_cancel", {{"jobId", id}}).ok);
  // The second cancel may meet a run that is already ending, and still has to succeed.
  EXPECT_TRUE(invoke("download_cancel", {{"jobId", id}}).ok);
  const json end = channels_->wait_finished(1);
  EXPECT_EQ(end["outcome"], "partial") << end.dump();
  wait_until([&] { return !ctx_->cancels->contains(id); });
  wait_until([&] { return ctx_->dest_locks->size() == 0; });
  // How far the file got depends on timing, so no exact state is expected, only that it is not
  // failed for good: the start below has to be able to finish it.
  for (const auto& row : rows_of(id)) {
    if (row.key == slow_key) {
      EXPECT_NE(row.state, "failed_permanent");
    }
  }
  // Afterwards the same id starts again and continues the ledger.
  unthrottle(slow_key);
  auto later = invoke("download_start", {{"prefix", base}, {"destFolder", dest.string()}, {"onProgress", channel(5)},
                                         {"transferId", id}});
  ASSERT_TRUE(later.ok) << later.value.dump();
  EXPECT_EQ(channels_->wait_finished(5)["outcome"], "complete");
  EXPECT_TRUE(read_all(dest / "big.bin") == slow);
}

TEST_F(DownloadCmdTest, WhilePausedARunSendsNoGetAndWritesNothingUntilItIsResumed) {
  const std::string base = std::string(kSpace) + "wait/";
  const std::string bytes = put(base + "f.bin", bytes_of(50'000, 5));
  const fs::path dest = dir_.path() / "wait";
  // Paused before the start, so the run is held from its first step. A pause sent afterwards might
  // come later than the first GET.
  ctx_->pause_all->set(true);
  auto started = invoke("download_start", {{"prefix", base}, {"destFolder", dest.string()}, {"onProgress", channel(1)}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  // Nothing may happen while paused: give a wrongly running run the time to show itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gets_of(base + "f.bin"), 0u);
  // is_empty throws on a missing folder, so this also shows that the start had made it. Not even a
  // partial file may be in it.
  EXPECT_TRUE(fs::is_empty(dest));
  ctx_->pause_all->set(false);
  EXPECT_EQ(channels_->wait_finished(1)["outcome"], "complete");
  EXPECT_TRUE(read_all(dest / "f.bin") == bytes);
}

// A cancel has to wake a paused run by itself. No resume follows, so a run that looked at its
// cancel flag only after being resumed would never send its terminal event, and the wait would
// time out.
TEST_F(DownloadCmdTest, ACancelEndsAPausedRunWithoutAResume) {
  const std::string key = std::string(kSpace) + "held/f.bin";
  put(key, bytes_of(1'600'000, 4));
  throttle(key, 300'000);
  auto started = invoke("download_start", {{"prefix", std::string(kSpace) + "held/"},
                                           {"destFolder", (dir_.path() / "held").string()},
                                           {"onProgress", channel(1)}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string job = started.value["job_id"];
  // Nothing waits for the first GET, so the pause may fall before the transfer or into its body;
  // the cancel must work in both cases.
  EXPECT_TRUE(invoke("download_pause", {{"id", job}}).ok);
  EXPECT_TRUE(invoke("download_cancel", {{"jobId", job}}).ok);
  EXPECT_EQ(channels_->wait_finished(1)["outcome"], "partial");
  wait_until([&] { return !ctx_->cancels->contains(job) && ctx_->dest_locks->size() == 0; });
}

// Files a cancelled run never started are ended like the others: "in_progress" with last error "cancelled", not
// left "pending" as if no run had met them.
TEST_F(DownloadCmdTest, ACancelEndsEveryFileOfTheRunEvenThoseNeverStarted) {
  const std::string base = std::string(kSpace) + "never/";
  put(base + "whole.bin", bytes_of(40'000, 6));
  put(base + "sub/other.bin", bytes_of(30'000, 7));
  // With everything paused neither file can begin, so the cancel meets two files that were never
  // started.
  ctx_->pause_all->set(true);
  auto started = invoke("download_start", {{"prefix", base}, {"destFolder", (dir_.path() / "never").string()},
                                           {"onProgress", channel(1)}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string job = started.value["job_id"];
  EXPECT_TRUE(invoke("download_cancel", {{"jobId", job}}).ok);
  EXPECT_EQ(channels_->wait_finished(1)["outcome"], "partial");
  wait_until([&] { return !ctx_->cancels->contains(job) && ctx_->dest_locks->size() == 0; });
  // Lifted only once the run has given everything back; earlier, a file might have begun and
  // spoiled the count of zero GETs.
  ctx_->pause_all->set(false);
  const auto rows = rows_of(job);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.state, "in_progress") << row.key;
    EXPECT_EQ(row.last_error.value_or(""), "cancelled") << row.key;
  }
  EXPECT_EQ(gets_of(base + "whole.bin") + gets_of(base + "sub/other.bin"), 0u);
}

// A cancel cuts a body that is still arriving: the run does not wait for the slow file to finish.
TEST_F(DownloadCmdTest, ACancelCutsAFileStillArriving) {
  const std::string key = std::string(kSpace) + "slow/f.bin";
  put(key, bytes_of(1'600'000, 5));
  // 1,600,000 bytes at 5,000 per second take 320 s, far more than the 60 s of wait_finished, so a
  // run that waited for the whole body would fail the test.
  throttle(key, 5'000);
  auto started = invoke("download_start", {{"prefix", std::string(kSpace) + "slow/"},
                                           {"destFolder", (dir_.path() / "slow").string()},
                                           {"onProgress", channel(1)}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string job = started.value["job_id"];
  wait_until([&] { return gets_of(key) > 0; });
  // A logged GET says only that the request has arrived; the pause lets the body begin. In 200 ms
  // about 1,000 bytes come in, far less than a read buffer, so the run cannot depend on a full
  // buffer to notice the cancel.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(invoke("download_cancel", {{"jobId", job}}).ok);
  EXPECT_EQ(channels_->wait_finished(1)["outcome"], "partial");
  wait_until([&] { return !ctx_->cancels->contains(job) && ctx_->dest_locks->size() == 0; });
}

// The ledger rows are written by hand to look like runs broken off earlier. One call then has to
// pick out the jobs of the signed-in user, finish what can be finished and report over a single
// channel.
TEST_F(DownloadCmdTest, ResumeDrivesTheSignedInUsersJobsAndEndsInOneTerminalEvent) {
  auto& store = *ctx_->downloads;
  auto run = [&](auto task) { return block_on(runtime_.executor(), std::move(task)); };
  // Two interrupted jobs of this user (one with a file that is gone from storage), one of another user.
  const std::string a = put(std::string(kSpace) + "r1/a.bin", bytes_of(5'000, 11));
  const std::string b = put(std::string(kSpace) + "r2/b.bin", bytes_of(7'000, 12));
  const std::string theirs = put("users/7/r3/c.bin", "not yours");
  const fs::path d1 = dir_.path() / "d1", d2 = dir_.path() / "d2", d3 = dir_.path() / "d3";
  // Writes a job and one file of it. The second call for job-10 repeats the job itself, which
  // upsert_job accepts.
  auto pending = [&](const std::string& job, const std::string& prefix, const fs::path& dest, const std::string& key,
                     std::int64_t size) {
    ASSERT_TRUE(run(store.upsert_job(job, prefix, dest.string())));
    // The folder of the foreign job is left out, so finding it at the end would show that the
    // resume had touched that job.
    if (job != "job-11") fs::create_directories(dest);  // an interrupted run had made its folder
    state::DownloadFileRow row;
    row.job_id = job;
    row.prefix = prefix;
    row.key = key;
    // A stored path that points elsewhere is never written to: the path is derived from the key again.
    row.local_path = job == "job-10" ? (dir_.path() / "elsewhere.bin").string()
                                     : (dest / fs::path(key).filename()).string();
    row.expected_size = size;
    // gone.bin was never stored in the double and so has no ETag to look up. It gets an invented
    // one, and its fetch is the one failure expected below.
    row.expected_etag = etags_.count(key) ? etags_[key] : "\"gone\"";
    ASSERT_TRUE(run(store.insert_file(row)));
  };
  pending("job-9", std::string(kSpace) + "r1/", d1, std::string(kSpace) + "r1/a.bin", 5'000);
  pending("job-10", std::string(kSpace) + "r2/", d2, std::string(kSpace) + "r2/b.bin", 7'000);
  pending("job-10", std::string(kSpace) + "r2/", d2, std::string(kSpace) + "r2/gone.bin", 3);
  pending("job-11", "users/7/r3/", d3, "users/7/r3/c.bin", static_cast<std::int64_t>(theirs.size()));

  auto answer = invoke("download_resume_all", {{"onProgress", channel(1)}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  // The other account's job-11 must not appear. The comparison is exact, so the order counts as
  // well: job-10 stands before job-9, although it was written later.
  EXPECT_EQ(answer.value["resumed"], json({"job-10", "job-9"}));
  const json end = channels_->wait_finished(1);
  wait_until([&] { return ctx_->dest_locks->size() == 0 && ctx_->cancels->size() == 0; });
  std::size_t terminal = 0;
  for (const auto& m : channels_->of(1)) terminal += m["finished"].get<bool>() ? 1 : 0;
  EXPECT_EQ(terminal, 1u) << "one terminal event for the whole resume";
  // Three files in two jobs: two arrive and one fails, which makes the whole resume "partial". The
  // foreign job's file is in none of these numbers.
  EXPECT_EQ(end["outcome"], "partial");
  EXPECT_EQ(end["failed"], 1) << end.dump();
  EXPECT_EQ(end["totalFiles"], 3);
  EXPECT_TRUE(read_all(d1 / "a.bin") == a);
  EXPECT_TRUE(read_all(d2 / "b.bin") == b);
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere.bin"));
  EXPECT_FALSE(fs::exists(d3));
  EXPECT_EQ(rows_of("job-11").front().state, "pending");

  // A done file cut short within the re-verify window, its modification time put back, is fetched again.
  const fs::path file = d1 / "a.bin";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  fs::resize_file(file, 100);
  // Cutting the file changed its modification time, so both times are put back to what they were.
  // Only the size, 100 instead of 5,000 bytes, can now give the change away.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // A new launch: nothing is settled yet.
  auto fresh = block_on(runtime_.executor(), state::DownloadStore::open(dir_.path() / "resume.sqlite3"));
  ASSERT_TRUE(fresh);
  // What counts as settled belongs to the store object, not to the database file. The old store
  // would still take the file for checked.
  ctx_->downloads = *fresh;
  auto again = invoke("download_resume_all", {{"onProgress", channel(2)}});
  ASSERT_TRUE(again.ok) << again.value.dump();
  // All files of job-9 are done; it comes back only because its file is checked again. Other jobs
  // may be listed beside it, so it is searched for instead of comparing the whole list.
  EXPECT_NE(std::find(again.value["resumed"].begin(), again.value["resumed"].end(), "job-9"),
            again.value["resumed"].end());
  channels_->wait_finished(2);
  EXPECT_TRUE(read_all(file) == a);
}

// The skipped job is the only one, so no file event can end the channel; the resume itself has to
// send the terminal event.
TEST_F(DownloadCmdTest, ResumeWithEveryJobSkippedStillEndsInOneTerminalEvent) {
  const std::string key = std::string(kSpace) + "busy/a.bin";
  put(key, "abc");
  const fs::path dest = dir_.path() / "busy";
  ASSERT_TRUE(block_on(runtime_.executor(), ctx_->downloads->upsert_job("job-5", std::string(kSpace) + "busy/", dest.string())));
  state::DownloadFileRow row;
  row.job_id = "job-5";
  row.prefix = std::string(kSpace) + "busy/";
  row.key = key;
  row.expected_size = 3;
  row.expected_etag = etags_[key];
  ASSERT_TRUE(block_on(runtime_.executor(), ctx_->downloads->insert_file(row)));
  // Another run holds the folder when the job's turn comes.
  auto held = ctx_->dest_locks->try_acquire(dest_lock_key(dest / "inner"), "job-other", {});
  // The lock is on a folder inside the job's destination, so overlap alone makes the job skip. The
  // guard stays in held until the test body ends: released earlier it would let the job run, and
  // kept longer it would make TearDown wait in vain.
  ASSERT_TRUE(std::holds_alternative<DestLockGuard>(held));
  auto answer = invoke("download_resume_all", {{"onProgress", channel(1)}});
  // The answer still names the job, since it comes before the job's turn for the folder. The skip
  // shows only in the terminal event, and the row stays "pending" for a later resume.
  EXPECT_EQ(answer.value["resumed"], json({"job-5"}));
  const json end = channels_->wait_finished(1);
  EXPECT_EQ(end["outcome"], "partial");
  EXPECT_EQ(end["skipped"], 1);
  EXPECT_EQ(rows_of("job-5").front().state, "pending");
}

// The destination of an interrupted job was deleted before the resume: it is made again and the job finishes. One
// whose folder cannot be made (a file stands where a folder on its way belongs) ends its file failed for good as
// "downloads.dest-invalid", instead of staying in progress after eight attempts that fail as network errors.
TEST_F(DownloadCmdTest, AResumeIntoADeletedDestinationMakesItAgainAndOneThatCannotBeMadeFailsForGood) {
  const std::string bytes = put(std::string(kSpace) + "gone/a.bin", bytes_of(6'000, 21));
  put(std::string(kSpace) + "blocked/b.bin", "bbb");
  // No folder can be made below a plain file, whatever rights the test runs with, so this blocks
  // the path even for a superuser, whom a read-only folder would not stop.
  std::ofstream(dir_.path() / "plain-file") << "x";
  const fs::path gone = dir_.path() / "deleted/dest", blocked = dir_.path() / "plain-file/dest";
  auto pending = [&](const std::string& job, const std::string& folder, const fs::path& dest, std::int64_t size) {
    const std::string prefix = std::string(kSpace) + folder + "/";
    ASSERT_TRUE(block_on(runtime_.executor(), ctx_->downloads->upsert_job(job, prefix, dest.string())));
    state::DownloadFileRow row;
    row.job_id = job;
    row.prefix = prefix;
    row.key = prefix + (folder == "gone" ? "a.bin" : "b.bin");
    row.expected_size = size;
    row.expected_etag = etags_[row.key];
    // The state of a file whose run was broken off after it had begun.
    row.state = "in_progress";
    ASSERT_TRUE(block_on(runtime_.executor(), ctx_->downloads->insert_file(row)));
  };
  pending("job-21", "gone", gone, 6'000);
  pending("job-22", "blocked", blocked, 3);
  auto answer = invoke("download_resume_all", {{"onProgress", channel(1)}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const json end = channels_->wait_finished(1);
  // The two jobs end independently: the blocked one counts as the single failure, and the other
  // still gets its folder and its file.
  EXPECT_EQ(end["failed"], 1) << end.dump();
  EXPECT_TRUE(read_all(gone / "a.bin") == bytes);
  EXPECT_EQ(rows_of("job-21").front().state, "done");
  const auto row = rows_of("job-22").front();
  EXPECT_EQ(row.state, "failed_permanent");
  ASSERT_TRUE(row.last_error);
  EXPECT_TRUE(row.last_error->starts_with("downloads.dest-invalid: ")) << *row.last_error;
}

TEST_F(DownloadCmdTest, ALedgerStartSkipsDoneKeysAndChecksRecentOnesAgainWhileHoldingTheFolder) {
  const std::string base = std::string(kSpace) + "auto/";
  const std::string a = put(base + "a.bin", bytes_of(20'000, 31));
  const std::string b = put(base + "b.bin", bytes_of(1'600'000, 32));
  const fs::path dest = dir_.path() / "auto";
  // Turns the events of a run started directly into messages of the shape that commands send, so
  // wait_finished works for them too.
  auto sink_to = [this](std::uint32_t id) -> ProgressSink {
    return [this, id](ProgressEvent e) {
      channels_->send(id, json{{"finished", e.finished}, {"outcome", std::string(outcome_text(e.outcome))},
                               {"totalFiles", e.total_files}});
    };
  };
  // Calls the start function directly, with a fixed job id, a callback for the freed folder and
  // the last field set to true, which asks for the ledger start: done files are left out of the
  // plan and recent ones are checked first.
  auto start = [&](std::uint32_t id, std::function<void()> on_free) {
    DownloadStartRequest request{"autodl-1", base, dest, standard_download_config(false),
                                 download_shared(*ctx_, ctx_->api), sink_to(id), std::move(on_free), true};
    return block_on(runtime_.executor(), start_folder_download(std::move(request)));
  };
  auto first = start(1, {});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->total_files, 2u);
  EXPECT_EQ(channels_->wait_finished(1)["outcome"], "complete");
  wait_until([&] { return ctx_->dest_locks->size() == 0 && !ctx_->cancels->contains("autodl-1"); });

  // The next launch: b.bin lost its tail (its modification time put back), and a new object came.
  auto fresh = block_on(runtime_.executor(), state::DownloadStore::open(dir_.path() / "resume.sqlite3"));
  ASSERT_TRUE(fresh);
  ctx_->downloads = *fresh;
  const fs::path cut = dest / "b.bin";
  struct stat before {};
  ASSERT_EQ(::stat(cut.c_str(), &before), 0);
  fs::resize_file(cut, 1000);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, cut.c_str(), times, 0), 0);
  const std::string c = put(base + "c.bin", bytes_of(3'000, 33));
  // Fetching b.bin again now takes about five seconds, so the re-verification run still holds the
  // folder when the start asks for it.
  throttle(base + "b.bin", 300'000);

  // The re-verification run holds the folder under the job id, so the start is refused and called back once.
  std::promise<void> freed;
  int calls = 0;
  auto refused = start(2, [&] {
    // A promise can be fulfilled only once. Counting first keeps a repeated callback from throwing
    // and leaves it to the check of calls to report it.
    if (++calls == 1) freed.set_value();
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "downloads.already-running");
  EXPECT_NE(refused.error().message.find("by autodl-1 —"), std::string::npos) << refused.error().message;
  ASSERT_EQ(freed.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(read_all(cut) == b) << "the cut file was not fetched again";
  // The first download and the fetch after the cut make two; further requests for the same file
  // would add to that, hence a lower bound.
  EXPECT_GE(gets_of(base + "b.bin"), 2u);
  EXPECT_EQ(calls, 1);

  // Called back, the start plans only what is not done yet.
  wait_until([&] { return ctx_->dest_locks->size() == 0 && !ctx_->cancels->contains("autodl-1"); });
  auto third = start(3, {});
  ASSERT_TRUE(third) << third.error().message;
  // a.bin and b.bin are done in the ledger, so only the new c.bin is planned.
  EXPECT_EQ(third->total_files, 1u);
  EXPECT_EQ(channels_->wait_finished(3)["outcome"], "complete");
  EXPECT_TRUE(read_all(dest / "c.bin") == c);
  EXPECT_TRUE(read_all(dest / "a.bin") == a);
  wait_until([&] { return ctx_->dest_locks->size() == 0; });
  auto nothing = start(4, {});
  // With every file done, the start ends in the same code as an empty folder, so a caller that
  // repeats it has to expect this as the normal outcome when nothing is new.
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().code, "downloads.empty-selection");
}

TEST_F(DownloadCmdTest, KeySelectionsAnswerAlreadyHereMissingAndTruncated) {
  const std::string base = std::string(kSpace) + "sel/";
  const std::string one = put(base + "one.exr", bytes_of(2'000, 21));
  // Begins with the whole text of a selected key, so a selection that compared only beginnings
  // would take it along.
  put(base + "one.exr.bak", "longer key, not selected");
  put(base + "dir/", "");
  const std::string two = put(base + "dir/two.exr", bytes_of(3'000, 22));
  const fs::path dest = dir_.path() / "sel";
  // The list names a file, a folder, the same file once more and a key that does not exist. The
  // repeated key counts once and the folder brings in one file, so totalFiles is 2.
  json args = {{"base", base},
               {"keys", {base + "one.exr", base + "dir/", base + "one.exr", base + "nope.exr"}},
               {"destFolder", dest.string()},
               {"onProgress", channel(1)}};
  auto first = invoke("spaces_download_keys", args);
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["totalFiles"], 2);
  EXPECT_EQ(first.value["alreadyHere"], 0);
  EXPECT_EQ(first.value["missing"], json({base + "nope.exr"}));
  // The paths follow the selection, not the files: "dir" stands for the two.exr inside it, and the
  // missing key has no path.
  EXPECT_EQ(first.value["paths"], json({(dest / "one.exr").string(), (dest / "dir").string()}));
  EXPECT_EQ(first.value["truncated"], false);
  EXPECT_EQ(channels_->wait_finished(1)["outcome"], "complete");
  EXPECT_TRUE(read_all(dest / "one.exr") == one);
  EXPECT_TRUE(read_all(dest / "dir" / "two.exr") == two);
  EXPECT_FALSE(fs::exists(dest / "one.exr.bak"));
  wait_until([&] { return ctx_->dest_locks->size() == 0; });

  // Settled in this launch and on disk at the listed size: already here, no run.
  args["onProgress"] = channel(2);
  auto second = invoke("spaces_download_keys", args);
  ASSERT_TRUE(second.ok) << second.value.dump();
  // No job was started, so no terminal event is due on channel 2 and the test goes on without
  // waiting for one.
  EXPECT_TRUE(second.value["jobId"].is_null());
  EXPECT_EQ(second.value["alreadyHere"], 2);
  EXPECT_EQ(second.value["totalFiles"], 0);

  // The same key from another base lands elsewhere in the folder: the done row of "one.exr" is not its file.
  json nested = {{"base", std::string(kSpace)},
                 {"keys", json::array({base + "one.exr"})},
                 {"destFolder", dest.string()},
                 {"onProgress", channel(3)}};
  auto third = invoke("spaces_download_keys", nested);
  ASSERT_TRUE(third.ok) << third.value.dump();
  EXPECT_EQ(third.value["alreadyHere"], 0);
  // The local path is the key without its base. From users/42/sel/ the object lands as one.exr,
  // from users/42/ as sel/one.exr.
  EXPECT_EQ(third.value["paths"], json({(dest / "sel" / "one.exr").string()}));
  EXPECT_EQ(channels_->wait_finished(3)["outcome"], "complete");
  EXPECT_TRUE(read_all(dest / "sel" / "one.exr") == one);

  // Everything missing.
  auto none = invoke("spaces_download_keys", {{"base", base}, {"keys", json::array({base + "nope.exr"})}, {"destFolder", dest.string()},
                                              {"onProgress", channel(4)}});
  // Here no key is left to fetch, which is an error; a missing key beside existing ones is only
  // reported in "missing", as in the first selection.
  EXPECT_EQ(none.value["code"], "downloads.empty-selection");
  EXPECT_EQ(none.value["message"], "none of these items is in VLX Spaces");
}

// A file the user changed after it was downloaded is never taken for the object: whether its download finished
// within the last day (when it would be checked again anyway) or before, it is fetched again, not "alreadyHere".
TEST_F(DownloadCmdTest, AKeySelectionNeverCountsAFileChangedSinceItsDownloadAsAlreadyHere) {
  const std::string base = std::string(kSpace) + "edit/";
  const std::string bytes = put(base + "one.exr", bytes_of(4'000, 41));
  const fs::path dest = dir_.path() / "edit";
  const fs::path file = dest / "one.exr";
  json args = {{"base", base}, {"keys", json::array({base + "one.exr"})}, {"destFolder", dest.string()},
               {"onProgress", channel(1)}};
  ASSERT_TRUE(invoke("spaces_download_keys", args).ok);
  EXPECT_EQ(channels_->wait_finished(1)["outcome"], "complete");
  wait_until([&] { return ctx_->dest_locks->size() == 0; });

  struct Case {
    std::string name;
    std::int64_t age;  // how long ago the download was marked done
    bool edited;       // changed on disk a minute after that, keeping its length
    int already_here;
  };
  // 2 * 86,400 s lies outside the one-day window and 600 s inside it. Only the untouched file may
  // count as already here. In the last case neither the age of the download nor the file's length
  // gives a reason to look again, so the modification time has to.
  const std::vector<Case> cases = {
      {"untouched, two days ago", 2 * 86'400, false, 1},
      {"edited, within the day", 600, true, 0},
      {"edited, two days ago", 2 * 86'400, true, 0},
  };
  SQLite::Database db((dir_.path() / "resume.sqlite3").string(), SQLite::OPEN_READWRITE);
  // The context's store has the same database open. This connection waits up to 5,000 ms for a
  // lock instead of failing at once.
  db.setBusyTimeout(5000);
  std::uint32_t id = 10;
  // Each case ends with the original bytes on disk and the row done, which is where the next one
  // begins.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new launch: nothing is settled.
    auto fresh = block_on(runtime_.executor(), state::DownloadStore::open(dir_.path() / "resume.sqlite3"));
    ASSERT_TRUE(fresh);
    ctx_->downloads = *fresh;
    const std::int64_t stamp = static_cast<std::int64_t>(std::time(nullptr)) - c.age;
    db.exec("UPDATE download_files SET updated_at = " + std::to_string(stamp) + " WHERE state = 'done'");
    if (c.edited) {
      std::string changed = bytes;
      // XOR with a value other than zero always changes the byte. The length stays at 4,000, so a
      // comparison of sizes finds nothing.
      changed[7] ^= 0x5A;
      // The stream is a temporary and is closed at the end of the statement, so the bytes are
      // written before the file's time is set below.
      std::ofstream(file, std::ios::binary | std::ios::trunc) << changed;
    }
    // The untouched file gets exactly the time in its row, the edited one a time 60 s later. This
    // has to come after the write, which sets the modification time to the present.
    const std::int64_t mtime = c.edited ? stamp + 60 : stamp;
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    // Each case gets a channel of its own, 11 to 13, so no wait can meet the terminal event of an
    // earlier one.
    args["onProgress"] = channel(++id);
    auto answer = invoke("spaces_download_keys", args);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["alreadyHere"], c.already_here);
    if (c.already_here == 0) {
      EXPECT_EQ(answer.value["totalFiles"], 1);
      EXPECT_EQ(channels_->wait_finished(id)["outcome"], "complete");
    }
    wait_until([&] { return ctx_->dest_locks->size() == 0 && ctx_->cancels->size() == 0; });
    EXPECT_TRUE(read_all(file) == bytes);
  }
}

TEST_F(DownloadCmdTest, AListingPastTheCapIsTruncatedAndTheUnlistedKeysAreNeitherMissingNorPaths) {
  const std::string base = std::string(kSpace) + "cap/";
  for (int i = 0; i < 5; ++i) put(base + "a/" + std::to_string(i), "x");
  put(base + "b.bin", "y");
  const fs::path dest = dir_.path() / "cap";
  std::vector<std::string> keys = {base + "a/", base + "b.bin", base + "zzz"};
  ProgressSink sink = [this](ProgressEvent e) { channels_->send(1, json{{"finished", e.finished}}); };
  // Called directly in order to pass a cap of 3. The folder "a/" alone holds five objects, so the
  // listing stops inside it and never gets to b.bin or zzz. Nothing is known about those two, so
  // neither is reported missing, and no path is given, not even for the folder that is only partly
  // planned.
  auto summary = block_on(runtime_.executor(), spaces_download_keys(ctx_, base, keys, dest.string(), sink, 3));
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_TRUE(summary->truncated);
  EXPECT_EQ(summary->total_files, 3u);
  EXPECT_TRUE(summary->missing.empty());
  EXPECT_EQ(summary->paths, std::vector<std::string>{});
  // The run goes on after the answer; the test ends with it.
  channels_->wait_finished(1);
  wait_until([&] { return ctx_->dest_locks->size() == 0; });
}

TEST_F(DownloadCmdTest, AListingThatClaimsMoreThanTheDiskHoldsIsRefusedAsDiskFull) {
  const fs::path dest = dir_.path() / "full";
  // 2^63 is one more than a signed 64-bit number can hold and would turn negative if converted,
  // which would look as if it fitted. In the second claim 2^64 - 6 plus 10 would wrap around to 4
  // bytes.
  const std::vector<std::vector<std::uint64_t>> claims = {
      {std::uint64_t{1} << 63},
      {std::numeric_limits<std::uint64_t>::max() - 5, 10},  // wraps to a small number without saturation
  };
  for (const auto& sizes : claims) {
    std::vector<DownloadPlanEntry> plan;
    // The sizes exist only in the plan. No such object is stored, because the refusal has to come
    // before anything is fetched.
    for (std::size_t i = 0; i < sizes.size(); ++i) plan.push_back({"users/42/f/" + std::to_string(i), "", sizes[i], true});
    DownloadStartRequest request{"job-77", "users/42/f/", dest, standard_download_config(false),
                                 download_shared(*ctx_, ctx_->api), [](ProgressEvent) {}, {}, false};
    auto refused = block_on(runtime_.executor(), prepare_download_run(std::move(request), plan));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "downloads.disk-full");
    // A refusal gives back the folder and the id. Both claims use the same ones, so anything kept
    // from the first would have the second refused as already running instead of disk full.
    EXPECT_EQ(ctx_->dest_locks->size(), 0u);
    EXPECT_FALSE(ctx_->cancels->contains("job-77"));
  }
}

}  // namespace
}  // namespace vlx::transport
