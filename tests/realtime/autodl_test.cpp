// Auto-download and the output-folder commands against the service double: real HTTP over loopback, the real
// database file, real files and links in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "../api/fakefarm.hpp"
#include "auth/sign_in.hpp"
#include "auth/token_store.hpp"
#include "commands.hpp"
#include "context/app_context.hpp"
#include "ipc/call.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/opener.hpp"
#include "realtime/autodl.hpp"
#include "realtime/output_cmd.hpp"
#include "realtime/output_dir.hpp"
#include "storage/listing.hpp"
#include "transport/dest_lock.hpp"

namespace vlx::realtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeFarm;

// Storage requests keep this host name, but SetUp maps its port 80 to the double's loopback port.
constexpr std::string_view kBucketHost = "velmora-spaces.s3.us-east-1.amazonaws.com";

// A missing file reads as an empty string, so comparing against non-empty bytes also checks that
// the file exists.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The same size and seed give the same bytes on every call, so a test can compute the expected
// content again instead of keeping it.
std::string bytes_of(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Object bytes travel to the double inside JSON, which cannot carry arbitrary binary. Three bytes
// become four characters, so "abc" gives "YWJj".
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One or two bytes are left over here. Padding fills the group up to four characters: "x" gives
  // "eA==" and "12" gives "MTI=".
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

// Every URI the commands asked the desktop to open or reveal.
class RecordingOpener final : public platform::Opener {
 public:
  // Commands run on the runtime's threads while the test thread reads the list, hence the mutex.
  // Nothing is awaited while it is held.
  Task<Status> open_uri(std::string uri) override {
    std::lock_guard lock(mutex_);
    seen_.push_back("open " + uri);
    co_return Status{};
  }
  Task<Status> reveal_uri(std::string file_uri, std::string) override {
    std::lock_guard lock(mutex_);
    seen_.push_back("reveal " + file_uri);
    co_return Status{};
  }
  // Returns a copy, so the caller can compare it after the lock is gone.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Progress messages are not looked at here.
class NullSink final : public ipc::ChannelSink {
 public:
  void send(std::uint32_t, nlohmann::ordered_json) override {}
};

// What a command answered: its result when ok is true, otherwise an error object whose "code" and
// "message" the tests compare.
struct Answer {
  bool ok = false;
  json value;
};

// Signs in to the service double and wires up the real command table, so a test can go in through
// invoke() as the page would, or call the realtime functions directly through run(). Both work on
// the same context, database and root_ folder.
class AutoDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This value lives outside the fixture, so it is set back to zero lest an earlier test's value
    // carry over into this one.
    storage::s3_skew_secs().store(0);
    ContextOptions options;
    options.token_store = std::make_shared<auth::MemoryTokenStore>();
    // Each entry reads host:port:target:port. Port 80 matches because plain_http is switched on
    // just below; with only one of the two settings, requests would not arrive at the double.
    options.connect_to = {std::string(kBucketHost) + ":80:127.0.0.1:" + std::to_string(farm_.port())};
    options.storage_endpoint.plain_http = true;
    auto ctx = block_on(runtime_.executor(), AppContext::create(runtime_.blocking_pool(), farm_.api_base(),
                                                                 dir_.path() / "resume.sqlite3", options));
    ASSERT_TRUE(ctx) << ctx.error().chain();
    ctx_ = *ctx;
    auto signed_in = block_on(runtime_.executor(), auth::auth_login(*ctx_, std::string(testing::kEmail),
                                                                     std::string(testing::kPassword), false));
    ASSERT_TRUE(signed_in) << signed_in.error().debug();
    states_->manage<AppContext>(ctx_);
    // Registered under the base type, so the commands that look up an Opener get the recording one
    // and no desktop program is started.
    states_->manage<platform::Opener>(opener_);
    dispatcher_ = std::make_unique<ipc::Dispatcher>(command_table(), runtime_.executor(), states_);
    // The folder has to exist before the tests look into it: fs::is_empty and the directory
    // iterator throw on a missing path.
    fs::create_directories(root_);
  }

  template <typename T>
  T run(Task<T> task) {
    return block_on(runtime_.executor(), std::move(task));
  }
  // Sends a command through the dispatcher and blocks for its answer. The answer slot refers to
  // the local promise, which stays alive because get() does not return before the answer is set.
  Answer invoke(std::string name, json args) {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    ipc::Call call;
    call.name = std::move(name);
    call.payload = ipc::JsonPayload{std::move(args), {}};
    call.answer = ipc::AnswerSlot([&promise](bool ok, json v) { promise.set_value({ok, std::move(v)}); });
    call.channels = std::make_shared<NullSink>();
    ipc::invoke_command(*dispatcher_, std::move(call));
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }
  void put(const std::string& key, const std::string& bytes) {
    farm_.control("s3/object", json{{"key", key}, {"data", base64(bytes)}});
  }
  // Counts only GET requests for exactly this key, so other methods and keys with a longer name do
  // not disturb the count.
  std::size_t gets_of(const std::string& key) {
    std::size_t n = 0;
    const json log = farm_.control("s3/gets");
    for (const auto& r : log["requests"]) {
      if (r["key"] == key && r["method"] == "GET") ++n;
    }
    return n;
  }
  // A job that was not looked up has no entry in the reply, and the default turns that into 0.
  int lookups_of(std::int64_t job) { return farm_.control("render/output-lookups").value(std::to_string(job), 0); }
  // Writes the stored configuration directly, not through the auto_download_config_set command, so
  // a test can plant a blank destination or none at all.
  void configure(bool enabled, std::optional<std::string> dest) {
    ASSERT_TRUE(run(ctx_->realtime->set_auto_download_config(enabled, std::move(dest))));
  }
  // Success does not mean that the files have landed: the transfer goes on under the id
  // "autodl-<job>", and tests call wait_idle on that before they look at the folder.
  Status auto_download(std::int64_t job, bool force) {
    return run(run_auto_download(auto_download_context(ctx_, runtime_.executor()),
                                 AutoDownloadRequest{job, force, std::nullopt, std::nullopt}));
  }
  // An id stays in the cancel registry while its download runs. One that is not registered passes
  // at once, so call this only after the start has been answered; it cannot wait for a download
  // that is still to begin.
  void wait_idle(const std::string& engine_id) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (ctx_->cancels->contains(engine_id)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << engine_id << " never ended";
      std::this_thread::sleep_for(10ms);
    }
  }
  // Every regular file below `dir`, relative, links not followed.
  static std::vector<std::string> files_below(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
    }
    // Directory iteration has no fixed order, and the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order: the dispatcher and the context go before the runtime
  // whose executor they use, and the double they talk to goes last.
  FakeFarm farm_;
  Runtime runtime_{4, 4};
  testing::ScratchDir dir_;
  // Initialised from dir_, so it must stay declared after it. Being one level down leaves room
  // beside it for files that should not be reachable.
  fs::path root_ = dir_.path() / "root";
  std::shared_ptr<AppContext> ctx_;
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  std::shared_ptr<ipc::StateRegistry> states_ = std::make_shared<ipc::StateRegistry>();
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

// Follows one ticked job from the service's job list to files on disk, then runs it again to show
// that finished files are not requested a second time.
TEST_F(AutoDownloadTest, ATickedJobLandsByteExactInItsPinnedFolderAndIsNeverFetchedTwice) {
  const std::string out = "users/42/VelmoraOutput/Renders/";
  const std::string a = bytes_of(70'000, 1);
  const std::string b = bytes_of(3'000, 2);
  put(out + "a.exr", a);
  put(out + "sub/b.exr", b);
  put(out + "../../escape.exr", "bad");  // no local path: written nowhere, the rest still downloads
  // The scene name carries both kinds of separator and an extension. Only its last component
  // without the extension is used, so the folder becomes "4512_Hero Shot".
  farm_.control("render-jobs", json{{"recent", json::array({json{{"id", 4512},
                                                                 {"scene_name", "../..\\Hero Shot.max"},
                                                                 {"renderoutput_folder_name", "Renders"}}})}});
  configure(true, root_.string());
  ASSERT_TRUE(invoke("auto_download_job_set", {{"backendJobId", 4512}, {"optedIn", true}}).ok);

  ASSERT_TRUE(auto_download(4512, true));
  wait_idle("autodl-4512");
  const fs::path job_dir = root_ / "4512_Hero Shot";
  EXPECT_EQ(read_all(job_dir / "a.exr"), a);
  EXPECT_EQ(read_all(job_dir / "sub" / "b.exr"), b);
  // The whole list is compared, so a leftover temporary file would fail the test as well as a
  // missing one.
  EXPECT_EQ(files_below(root_), (std::vector<std::string>{"4512_Hero Shot/a.exr", "4512_Hero Shot/sub/b.exr"}));
  // Searches from the scratch folder and not from root_, because "4512_Hero Shot/../../escape.exr"
  // would resolve to one level above root_.
  for (const auto& f : files_below(dir_.path())) EXPECT_EQ(f.find("escape"), std::string::npos) << f;
  EXPECT_EQ(run(ctx_->realtime->job_folder_name(4512)).value(), "4512_Hero Shot");

  // An unforced event within 20 seconds does not even look the job up; forced runs find nothing new.
  const int lookups = lookups_of(4512);
  ASSERT_TRUE(auto_download(4512, false));
  EXPECT_EQ(lookups_of(4512), lookups);
  ASSERT_TRUE(auto_download(4512, true));
  wait_idle("autodl-4512");
  ASSERT_TRUE(auto_download(4512, true));
  wait_idle("autodl-4512");
  // Three forced runs have passed by now, and still each object was requested just once.
  EXPECT_EQ(gets_of(out + "a.exr"), 1u);
  EXPECT_EQ(gets_of(out + "sub/b.exr"), 1u);
}

// Each case misses one condition while the job and its output do exist, so the settings alone hold
// it back. Not qualifying counts as success, and it is decided before the service is asked.
TEST_F(AutoDownloadTest, AJobThatDoesNotQualifyIsNeitherLookedUpNorWritten) {
  farm_.control("render-jobs", json{{"recent", json::array({json{{"id", 77}, {"scene_name", "s.max"}}})}});
  put("users/42/VelmoraOutput/77/a.exr", "abc");
  struct Case {
    const char* what;
    bool enabled;
    std::optional<std::string> dest;
    bool ticked;
  };
  const fs::path cwd = fs::current_path();
  for (const auto& c : std::vector<Case>{{"disabled", false, root_.string(), true},
                                         {"blank destination", true, std::string("   "), true},
                                         {"no destination", true, std::nullopt, true},
                                         {"not ticked", true, root_.string(), false}}) {
    configure(c.enabled, c.dest);
    // The mark is stored and outlives an iteration, so the last case has to clear what the earlier
    // ones set.
    ASSERT_TRUE(run(ctx_->realtime->set_job_opted_in(77, c.ticked)));
    EXPECT_TRUE(auto_download(77, true)) << c.what;
    EXPECT_EQ(lookups_of(77), 0) << c.what;
    // A blank destination taken as a relative path would show up as a folder named with three
    // spaces in the working directory.
    EXPECT_FALSE(fs::exists(cwd / "   ")) << c.what;
    EXPECT_TRUE(fs::is_empty(root_)) << c.what;
  }
}

// The folder named by the service is used only if it is a usable name and holds at least one
// object. Otherwise the job number takes its place, and the lookup result tells whether the
// service knew the job at all.
TEST_F(AutoDownloadTest, TheOutputPrefixFallsBackToTheJobNumberUnlessTheServiceFolderHoldsObjects) {
  farm_.control("render-jobs", json{{"recent", json::array({
                                                   json{{"id", 1}, {"renderoutput_folder_name", "Renders"}},
                                                   json{{"id", 2}, {"renderoutput_folder_name", "Empty"}},
                                                   json{{"id", 3}, {"renderoutput_folder_name", ".."}},
                                                   json{{"id", 4}, {"renderoutput_folder_name", 12}},
                                               })}});
  put("users/42/VelmoraOutput/Renders/x.exr", "x");
  auto session = run(storage::fetch_sts_session(ctx_->api));
  ASSERT_TRUE(session);
  struct Case {
    std::int64_t job;
    std::string prefix;
    FolderLookup lookup;
  };
  // Job 2 names a folder without objects, job 3 names "..", and job 4 gives a number where a
  // string belongs. Job 99 is not in the list: it gets a prefix too, but with Failed, on which
  // download_keys relies when it picks its error.
  for (const auto& c : std::vector<Case>{{1, "users/42/VelmoraOutput/Renders/", FolderLookup::Answered},
                                         {2, "users/42/VelmoraOutput/2/", FolderLookup::Answered},
                                         {3, "users/42/VelmoraOutput/3/", FolderLookup::Answered},
                                         {4, "users/42/VelmoraOutput/4/", FolderLookup::Answered},
                                         {99, "users/42/VelmoraOutput/99/", FolderLookup::Failed}}) {
    const ResolvedPrefix got = run(resolve_output_prefix(ctx_->api, *session, c.job, ctx_->storage_endpoint));
    EXPECT_EQ(got.prefix, c.prefix) << c.job;
    EXPECT_EQ(got.lookup, c.lookup) << c.job;
  }
}

// Refused commands must leave the stored configuration and marks as they were, which the reads
// after the loop confirm.
TEST_F(AutoDownloadTest, ChoicesAndDestinationsAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    std::string command;
    json args;
    std::string code;
    std::string message;
  };
  // An empty message means that only the code is compared. The path with a NUL is built with its
  // length of 8, since without it the string would end at "/tmp/a" and pass as an ordinary
  // absolute path.
  const std::vector<Case> cases = {
      {"auto_download_mode_set", {{"mode", "Ticked"}}, "autodl.invalid-mode", "unknown auto-download mode Ticked"},
      {"auto_download_job_opt_out", {{"backendJobId", 0}, {"optedOut", true}}, "autodl.invalid-job",
       "not a job id: 0"},
      {"auto_download_job_opt_out", {{"backendJobId", -5}, {"optedOut", true}}, "autodl.invalid-job",
       "not a job id: -5"},
      {"auto_download_config_set", {{"enabled", true}, {"destFolder", "relative/out"}}, "downloads.dest-invalid", ""},
      {"auto_download_config_set", {{"enabled", true}, {"destFolder", std::string("/tmp/a\0b", 8)}},
       "downloads.dest-invalid", ""},
  };
  configure(true, root_.string());
  for (const auto& c : cases) {
    const Answer answer = invoke(c.command, c.args);
    ASSERT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.value["code"], c.code) << c.command;
    if (!c.message.empty()) { EXPECT_EQ(answer.value["message"], c.message); }
  }
  // Still the values from before the loop, so none of the refused commands stored a part of its
  // arguments.
  const auto config = run(ctx_->realtime->auto_download_config()).value();
  EXPECT_EQ(config.dest_folder, root_.string());
  EXPECT_EQ(config.mode, state::AutoDownloadMode::Ticked);
  EXPECT_FALSE(run(ctx_->realtime->job_opted_out(0)).value());

  // A valid choice: mode and the chosen mark together, then read back under the v2 interface.
  ASSERT_TRUE(run(ctx_->settings->set(std::string(state::setting_key::ui_v2_last), "1")));
  ASSERT_TRUE(invoke("auto_download_mode_set", {{"mode", "all_from_this_machine"}}).ok);
  const Answer got = invoke("auto_download_job_get", {{"backendJobId", 5}});
  ASSERT_TRUE(got.ok) << got.value.dump();
  // The mode covers jobs from this machine, but job 5 was not submitted here: fromThisMachine is
  // false, and so willDownload is false too.
  EXPECT_EQ(got.value, json::parse(R"({"optedIn":false,"optedOut":false,"fromThisMachine":false,)"
                                    R"("willDownload":false,"mode":"all_from_this_machine","modeChosen":true})"));
}

// A fresh install answers enabled with the default folder, and so does every read after the one that stored it.
TEST_F(AutoDownloadTest, TheDefaultFolderIsStoredEnabledOnFirstUse) {
  const std::string home = (dir_.path() / "home").string();
  // Knows only HOME and answers nothing for other variables, so the default folder falls inside
  // the scratch folder and not in the real home of whoever runs the test.
  const platform::EnvLookup env = [&home](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home;
    return std::nullopt;
  };
  const std::string folder = (fs::path(home) / "Downloads" / "Velmora").string();
  // The first read finds nothing stored and stores the default; the second has to give the same
  // answer from what was stored.
  for (int read = 0; read < 2; ++read) {
    auto answer = run(auto_download_config_get(*ctx_, env));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["enabled"], true) << "read " << read;
    EXPECT_EQ((*answer)["destFolder"], folder) << "read " << read;
  }
  EXPECT_TRUE(fs::is_directory(folder));
  // Read from the database and not from the answer, which shows that the default was really saved.
  EXPECT_EQ(run(ctx_->realtime->auto_download_config()).value(),
            (state::AutoDownloadConfig{true, folder, state::AutoDownloadMode::Ticked}));
}

// A path is judged after links are resolved and component by component, not by comparing text.
TEST_F(AutoDownloadTest, RevealStaysInsideTheDownloadFolderByResolvedComponents) {
  configure(true, root_.string());
  const fs::path inside = root_ / "77" / "a.exr";
  fs::create_directories(inside.parent_path());
  std::ofstream(inside) << "x";
  // "root2" begins with the text "root", so a plain string prefix check would take it for a path
  // inside the download folder.
  fs::create_directories(dir_.path() / "root2");
  std::ofstream(dir_.path() / "root2" / "b.exr") << "x";
  // By its spelling this link lies inside the folder, but it leads out of it; only the resolved
  // path shows that.
  fs::create_directory_symlink(dir_.path() / "root2", root_ / "77" / "escape");
  struct Case {
    fs::path path;
    std::string code;
  };
  for (const auto& c : std::vector<Case>{{dir_.path() / "root2" / "b.exr", "shell.path-not-allowed"},
                                         {root_ / "77" / "escape" / "b.exr", "shell.path-not-allowed"},
                                         {root_ / "nope.exr", "shell.path-not-found"}}) {
    const Answer answer = invoke("reveal_in_folder", {{"path", c.path.string()}});
    ASSERT_FALSE(answer.ok) << c.path;
    EXPECT_EQ(answer.value["code"], c.code) << c.path;
  }
  // The refusals came before the opener was called, not after it.
  EXPECT_TRUE(opener_->seen().empty());
  ASSERT_TRUE(invoke("reveal_in_folder", {{"path", inside.string()}}).ok);
  ASSERT_TRUE(invoke("reveal_in_folder", {{"path", root_.string()}}).ok);
  // A file is revealed in its folder, while a folder, here the root itself, is opened. Both URIs
  // carry the canonical path.
  EXPECT_EQ(opener_->seen(), (std::vector<std::string>{"reveal file://" + fs::canonical(inside).string(),
                                                        "open file://" + fs::canonical(root_).string()}));
}

// The job is unknown to the service for most of this test, so its prefix is the fallback
// "users/42/VelmoraOutput/77/", and keys below that are still accepted.
TEST_F(AutoDownloadTest, SelectedKeysCountWhatIsAlreadyHereAndTheScansSeeIt) {
  const std::string out = "users/42/VelmoraOutput/77/";
  put(out + "beauty/a.exr", bytes_of(1'000, 3));
  put(out + "beauty/b.exr", bytes_of(2'000, 4));
  put(out + "c.exr", bytes_of(500, 5));
  configure(true, root_.string());
  // A folder key, a file, a file the folder key already covers, and a key with no object behind
  // it.
  const json keys = json::array({out + "beauty/", out + "c.exr", out + "beauty/a.exr", out + "gone.exr"});
  const json args = {{"backendJobId", 77}, {"sceneName", "shot.max"}, {"keys", keys}, {"onProgress", "__CHANNEL__:1"}};

  const Answer first = invoke("download_keys", args);
  ASSERT_TRUE(first.ok) << first.value.dump();
  // "beauty/" stands for a.exr and b.exr, c.exr is the third, and the second mention of a.exr adds
  // nothing. The absent key is reported as missing without failing the call.
  EXPECT_EQ(first.value["totalFiles"], 3);
  EXPECT_EQ(first.value["alreadyHere"], 0);
  EXPECT_EQ(first.value["missing"], json::array({out + "gone.exr"}));
  wait_idle(first.value["jobId"].get<std::string>());
  EXPECT_EQ(read_all(root_ / "77_shot" / "c.exr"), bytes_of(500, 5));

  const Answer again = invoke("download_keys", args);
  ASSERT_TRUE(again.ok) << again.value.dump();
  // With all three files in place no download is started, so there is no id to wait for.
  EXPECT_TRUE(again.value["jobId"].is_null());
  EXPECT_EQ(again.value["alreadyHere"], 3);

  const Answer scan = invoke("output_dirs_scan", json::object());
  ASSERT_TRUE(scan.ok);
  ASSERT_EQ(scan.value["entries"].size(), 1u);
  EXPECT_EQ(scan.value["entries"][0]["folder"], "77_shot");
  EXPECT_EQ(scan.value["entries"][0]["files"], 3);
  // The scene name differs from the one used for the download, yet the files are found, because
  // the job's folder was settled as "77_shot" by then.
  const Answer counts = invoke("output_local_counts", {{"backendJobId", 77}, {"sceneName", "other.max"}});
  ASSERT_TRUE(counts.ok);
  EXPECT_EQ(counts.value["files"], 3);
  // 1000 + 2000 + 500 bytes.
  EXPECT_EQ(counts.value["bytes"], 3'500);

  // A key outside the prefix is the user's mistake only once the service has told us the job's folder.
  const json outside_args = {{"backendJobId", 77},
                             {"keys", json::array({"users/42/VelmoraOutput/770/a.exr"})},
                             {"onProgress", "__CHANNEL__:2"}};
  // The lookup fails here, so the real folder might be a different one and the key cannot be
  // called wrong yet.
  const Answer unresolved = invoke("download_keys", outside_args);
  ASSERT_FALSE(unresolved.ok);
  EXPECT_EQ(unresolved.value["code"], "downloads.output-unresolved");
  // The entry names no output folder, so the prefix stays the same; what changes is that the
  // service has now answered. "770/" is outside "77/" although the two share their first
  // characters.
  farm_.control("render-jobs", json{{"recent", json::array({json{{"id", 77}}})}});
  const Answer outside = invoke("download_keys", outside_args);
  ASSERT_FALSE(outside.ok);
  EXPECT_EQ(outside.value["code"], "downloads.key-outside-output");
  EXPECT_EQ(outside.value["message"], "not a file of this job's output: users/42/VelmoraOutput/770/a.exr");
}

// A download that finished a file shortly before the restart, whose folder another run holds when the re-verify
// at start-up comes to it: it is checked as soon as that run lets go of the folder (a file cut short by the crash
// is fetched again), not never.
TEST_F(AutoDownloadTest, ABootReverifyRefusedByAHeldFolderRunsOnceTheHolderEnds) {
  const std::string prefix = "users/42/VelmoraOutput/77/";
  const std::string bytes = bytes_of(4096, 7);
  const json stored = farm_.control("s3/object", json{{"key", prefix + "a.bin"}, {"data", base64(bytes)}});
  const fs::path dest = root_ / "77";
  fs::create_directories(dest);
  {
    // Leaves 1000 of 4096 bytes, while the row below records the full size and the object's ETag.
    // That mismatch is what the check has to notice.
    std::ofstream cut(dest / "a.bin", std::ios::binary);
    cut << bytes.substr(0, 1000);
  }
  state::DownloadFileRow row;
  row.job_id = "job-5";
  row.prefix = prefix;
  row.key = prefix + "a.bin";
  row.local_path = (dest / "a.bin").string();
  row.expected_size = static_cast<std::int64_t>(bytes.size());
  row.expected_etag = stored.at("etag").get<std::string>();
  ASSERT_TRUE(run(ctx_->downloads->upsert_job_with_planned_files("job-5", prefix, dest.string(), {row})));
  // The row is read back because its id, needed to mark it done, is assigned by the database.
  auto rows = run(ctx_->downloads->files_of_job("job-5"));
  ASSERT_TRUE(rows && rows->size() == 1);
  ASSERT_TRUE(run(ctx_->downloads->set_file_state(*rows->front().id, "done")));

  // The lock is taken on root_, one level above the job's own folder, and that is enough to keep
  // the job from starting.
  auto held = ctx_->dest_locks->try_acquire(transport::dest_lock_key(root_), "fold-0123456789abcdef", {});
  ASSERT_TRUE(std::holds_alternative<transport::DestLockGuard>(held));
  // One attempt, and a first wait no test sits out: only the holder's end can bring the retry.
  run(auto_download_boot_reverify(auto_download_context(ctx_, runtime_.executor()), 1h, 1));
  // The refused check left no download registered, and the cut file is untouched.
  EXPECT_FALSE(ctx_->cancels->contains("job-5"));
  EXPECT_EQ(fs::file_size(dest / "a.bin"), 1000u);

  std::get<transport::DestLockGuard>(held).release();
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Polls the content instead of calling wait_idle, which would return at once if the retry had
  // not registered the job yet.
  while (read_all(dest / "a.bin") != bytes && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(fs::file_size(dest / "a.bin"), bytes.size());
  EXPECT_TRUE(read_all(dest / "a.bin") == bytes);
  wait_idle("job-5");
}

// Both jobs have output and are known to the service, and the test ticks neither. They differ only
// in when they were submitted: 12 before the worker starts, 77 by the resume step that the worker
// runs.
TEST_F(AutoDownloadTest, TheBootWorkerNudgesOnlyTheJobsItsResumeSubmitted) {
  ASSERT_TRUE(run(ctx_->settings->set(std::string(state::setting_key::ui_v2_last), "1")));
  configure(true, root_.string());
  for (const auto& [id, backend] : std::vector<std::pair<std::string, std::int64_t>>{{"q-12", 12}, {"q-77", 77}}) {
    state::RenderQueueRow row;
    row.job_id = id;
    row.idempotency_key = id;
    row.dcc = "maya";
    row.space_prefix = "users/42/";
    row.payload_json = "{}";
    row.owner_user_id = 42;
    ASSERT_TRUE(run(ctx_->render_jobs->enqueue(row)));
    if (backend == 12) { ASSERT_TRUE(run(ctx_->render_jobs->mark_submitted(id, backend))); }
  }
  farm_.control("render-jobs", json{{"recent", json::array({json{{"id", 12}}, json{{"id", 77}}})}});
  put("users/42/VelmoraOutput/77/a.exr", "77");
  put("users/42/VelmoraOutput/12/a.exr", "12");
  // Plays the part of the queue resuming at start-up: it gives q-77 its service job number while
  // the worker is watching.
  auto resume = [this]() -> Task<void> { (void)co_await ctx_->render_jobs->mark_submitted("q-77", 77); };
  run(auto_download_worker(auto_download_context(ctx_, runtime_.executor()), resume, 1ms, 1));
  wait_idle("autodl-77");
  EXPECT_EQ(read_all(root_ / "77" / "a.exr"), "77");
  // No lookup at all for job 12, so it was passed over and did not merely turn out to have nothing
  // to download.
  EXPECT_EQ(lookups_of(12), 0);
}

}  // namespace
}  // namespace vlx::realtime
