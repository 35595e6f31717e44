// The local file commands as the front end calls them (through the dispatcher and its command table, with a
// progress channel), on real folders in a temporary directory: nested folders, spaces and UTF-8 in names, empty
// files, and the entries an upload must never read: pipes, sockets, links out of the picked folder, dangling links.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../lib/log_capture.hpp"
#include "commands.hpp"
#include "ipc/dispatcher.hpp"
#include "runtime.hpp"
#include "transport/local_files.hpp"

namespace vlx::transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Runs the local file commands against real folders, mostly through the dispatcher, so that
// argument parsing, the command table and the shape of answers are tested along with the work. A
// call goes in as JSON with a channel reference; progress lands in this recorder, and the final
// answer comes back through a promise. The fixture builds one folder to be picked and one outside
// it, which links try to reach. Limits and permission failures are tested on the functions
// directly, where a small bound or a child process can be used.
class RecordingChannels final : public ipc::ChannelSink {
 public:
  // The lock is there because a command may send from a runtime thread while the test thread
  // reads.
  void send(std::uint32_t channel_id, nlohmann::ordered_json message) override {
    std::lock_guard lock(mutex_);
    // The ordered message is stored as plain `json`, so comparisons do not depend on the order of
    // its keys.
    messages_[channel_id].push_back(std::move(message));
  }
  // Returns a copy made under the lock. A channel that never got a message gives an empty list.
  std::vector<json> of(std::uint32_t channel_id) {
    std::lock_guard lock(mutex_);
    return messages_[channel_id];
  }

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, std::vector<json>> messages_;
};

// With `ok` false, `value` is the error object, whose "code" and "message" the tests read.
struct Answer {
  bool ok = false;
  json value;
};

// Creates missing parent folders, so tests can name nested files directly. The temporary stream
// closes before the function returns.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A Unix socket bound at `path`; the descriptor is closed again, the socket file stays.
void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // Strictly less, so that at least one zero byte of the cleared address is left to end the path.
  ASSERT_LT(text.size(), sizeof addr.sun_path) << "temporary path too long for a socket";
  std::copy(text.begin(), text.end(), addr.sun_path);
  // Binding is what creates the socket file on disk.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// The {path, size} entries keyed by path (the walk keeps the system's order, which tests do not rely on).
std::map<std::string, std::uint64_t> by_path(const json& listed) {
  // Two entries with the same path would merge into one here; where duplicates matter, compare the
  // size of the list as well.
  std::map<std::string, std::uint64_t> out;
  for (const auto& entry : listed) out[entry.at("path").get<std::string>()] = entry.at("size").get<std::uint64_t>();
  return out;
}

class LocalFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered before the dispatcher is built, so the pool is in place for the first call.
    states_->manage<BlockingPool>(std::make_shared<BlockingPool>(BlockingPool{&runtime_.blocking_pool()}));
    dispatcher_ = std::make_unique<ipc::Dispatcher>(command_table(), runtime_.executor(), states_);
    root_ = fs::path(dir_.path()) / "picked";
    outside_ = fs::path(dir_.path()) / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }

  // Turns the asynchronous command into a plain call. The answer slot holds a reference to the
  // promise in this frame, which stays alive because `get()` does not return before the answer has
  // been set.
  Answer invoke(std::string name, json payload) {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    ipc::Call call;
    call.name = std::move(name);
    call.payload = ipc::JsonPayload{std::move(payload), {}};
    call.channels = channels_;
    call.answer = ipc::AnswerSlot([&promise](bool ok, json v) { promise.set_value({ok, std::move(v)}); });
    ipc::invoke_command(*dispatcher_, std::move(call));
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }
  Answer enumerate(const std::string& dir) {
    // Channel 7 is the one `scan_messages` reads; the two numbers must stay the same.
    return invoke("enumerate_dir_files", json{{"dir", dir}, {"onScan", "__CHANNEL__:7"}});
  }
  std::vector<json> scan_messages() { return channels_->of(7); }
  std::string at(std::string_view rel) const { return (root_ / rel).string(); }

  // Declared first and so destroyed last: the dispatcher uses its executor and the registry points
  // to its blocking pool.
  Runtime runtime_{2, 2};
  testing::TempFolder dir_;
  fs::path root_;
  fs::path outside_;
  std::shared_ptr<RecordingChannels> channels_ = std::make_shared<RecordingChannels>();
  std::shared_ptr<ipc::StateRegistry> states_ = std::make_shared<ipc::StateRegistry>();
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

// ---- enumerate_dir_files ----

TEST_F(LocalFilesTest, EnumerateListsEveryRegularFileAndNothingElse) {
  // Has to exist before the walk, since the skipped entries are counted from the log.
  testing::LogCapture capture("info");
  write_file(root_ / "scene.ma", "maya");
  write_file(root_ / "tex" / "wood grain 01.png", std::string(1000, 'w'));
  write_file(root_ / "tex" / "Ünïcødé" / "текстура.exr", "exr!");
  write_file(root_ / "tex" / "deep" / "er" / "empty.bin", "");
  write_file(root_ / ".hidden", "h");
  fs::create_directories(root_ / "empty folder");
  // 0xFF is never valid in UTF-8. The file is still listed, with U+FFFD in place of the byte,
  // because the answer is JSON text.
  write_file(root_ / "bad\xff name.txt", "xyz");
  write_file(outside_ / "secret.txt", "not yours");
  write_file(outside_ / "dir" / "inside.txt", "not yours either");
  ASSERT_EQ(::mkfifo(at("pipe.obj").c_str(), 0600), 0);
  make_socket(root_ / "s.sock");
  fs::create_symlink(outside_ / "secret.txt", root_ / "link-to-file.txt");
  fs::create_symlink(outside_ / "dir", root_ / "link-to-dir");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  write_file(root_ / "locked.txt", "12345");
  ::chmod(at("locked.txt").c_str(), 0);

  auto answer = enumerate(root_.string());
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const std::map<std::string, std::uint64_t> expected = {
      {at("scene.ma"), 4},
      {at("tex/wood grain 01.png"), 1000},
      {at("tex/Ünïcødé/текстура.exr"), 4},
      {at("tex/deep/er/empty.bin"), 0},
      {at(".hidden"), 1},
      {at("bad\xEF\xBF\xBD name.txt"), 3},
      // Listed by its metadata alone; whether it can be read is the upload's concern.
      {at("locked.txt"), 5},
  };
  EXPECT_EQ(by_path(answer.value), expected);
  // Seven files stay below the first progress step, so the closing message is the only one.
  EXPECT_EQ(scan_messages(), (std::vector<json>{json{{"found", 7}, {"done", true}}}));

  // Each special entry left out is named in the log with why.
  std::size_t skipped = 0;
  for (const auto& record : capture.records()) {
    if (record.text.find("enumerate_dir_files: skipped (not a regular file)") != std::string::npos) ++skipped;
  }
  // The pipe, the socket and the three links: to a file, to a folder and to nothing. The empty
  // folder is not counted, as it is walked like any other.
  EXPECT_EQ(skipped, 5u);
}

TEST_F(LocalFilesTest, EnumerateFollowsALinkOnlyAsThePickedFolderItself) {
  write_file(outside_ / "a.txt", "a");
  write_file(outside_ / "sub" / "b.txt", "bb");
  const fs::path link = root_ / "picked-link";
  fs::create_symlink(outside_, link);

  auto answer = enumerate(link.string());
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  // The paths keep the link's own name instead of the resolved target, so they still start with
  // what the user picked.
  EXPECT_EQ(by_path(answer.value), (std::map<std::string, std::uint64_t>{{(link / "a.txt").string(), 1},
                                                                         {(link / "sub" / "b.txt").string(), 2}}));

  // A folder given with its trailing slash joins its names without doubling it.
  answer = enumerate(outside_.string() + "/");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(by_path(answer.value).count(outside_.string() + "/a.txt"), 1u);
}

TEST_F(LocalFilesTest, EnumerateReportsProgressEveryFiveHundredFiles) {
  // Three folders of 400 files each: the first report at 500 can come only from a count that runs
  // on across folders.
  for (int i = 0; i < 1200; ++i) write_file(root_ / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i)), "");
  auto answer = enumerate(root_.string());
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value.size(), 1200u);
  // The total is sent once more at the end with "done" set, even though 1200 is no multiple of
  // 500.
  EXPECT_EQ(scan_messages(), (std::vector<json>{json{{"found", 500}, {"done", false}},
                                                json{{"found", 1000}, {"done", false}},
                                                json{{"found", 1200}, {"done", true}}}));
}

TEST_F(LocalFilesTest, EnumerateRefusals) {
  write_file(root_ / "file.txt", "x");
  struct Case {
    std::string dir;
    std::string code;
    std::string message;
  };
  // An empty path is refused like a missing one; its message starts with a space because the path
  // in front is empty.
  const Case cases[] = {
      {at("missing"), "uploads.not-a-dir", at("missing") + " is not a directory"},
      {at("file.txt"), "uploads.not-a-dir", at("file.txt") + " is not a directory"},
      {"", "uploads.not-a-dir", " is not a directory"},
  };
  for (const auto& c : cases) {
    auto answer = enumerate(c.dir);
    ASSERT_FALSE(answer.ok) << c.dir;
    EXPECT_EQ(answer.value["code"], c.code) << c.dir;
    EXPECT_EQ(answer.value["message"], c.message) << c.dir;
  }
  // A refused folder sends nothing on the channel, not even a closing "done" message.
  EXPECT_TRUE(scan_messages().empty());

  auto no_dir = invoke("enumerate_dir_files", json{{"onScan", "__CHANNEL__:7"}});
  EXPECT_FALSE(no_dir.ok);
  // The folder is valid here. The bare "7" is refused because a channel must be given in the
  // "__CHANNEL__:" form.
  auto no_channel = invoke("enumerate_dir_files", json{{"dir", root_.string()}, {"onScan", "7"}});
  EXPECT_FALSE(no_channel.ok);
}

// Permission bits do not stop root, so under root the walk runs in a child process that gave its rights up.
TEST_F(LocalFilesTest, AnUnreadableSubFolderFailsTheWholeWalk) {
  write_file(root_ / "ok.txt", "x");
  // Written before the folder's mode drops to 0, after which an ordinary user could not create it.
  // The mode is put back at the end so that the folder can be emptied again.
  write_file(root_ / "closed" / "in.txt", "x");
  ::chmod((root_ / "closed").c_str(), 0);
  std::string outcome;
  if (::geteuid() != 0) {
    // Called directly with an empty progress callback, just as in the child below, so both
    // branches give the same text.
    auto walked = walk_dir_files(root_.string(), {});
    outcome = walked ? "listed" : walked.error().code + "|" + walked.error().message;
  } else {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child answers only through the pipe and leaves by `_exit`, so no destructor or exit
    // handler of the copied process runs a second time.
    if (child == 0) {
      ::close(out[0]);
      // Stays as it is if the rights cannot be given up, so the parent's check fails with this
      // reason instead of passing as root.
      std::string text = "could not drop rights";
      // The group goes first: once the user id has changed, the process may no longer change its
      // group.
      if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
        auto walked = walk_dir_files(root_.string(), {});
        text = walked ? "listed" : walked.error().code + "|" + walked.error().message;
      }
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(out[1]);
    // The parent has closed its own write end by now. While that stayed open, `read` would never
    // return 0 and the loop below would not end.
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) outcome.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  ::chmod((root_ / "closed").c_str(), 0700);
  // `rfind` with position 0 tests for a prefix. What follows the path is the system's own error
  // text, which is left open. The path is that of the closed folder, not of the picked one.
  EXPECT_EQ(outcome.rfind("uploads.readdir-failed|" + at("closed") + ": ", 0), 0u) << outcome;
}

// The file limit, at a small bound: exactly the limit is listed, one more fails with no partial list.
TEST_F(LocalFilesTest, TheFileLimitIsInclusive) {
  for (int i = 0; i < 3; ++i) write_file(root_ / ("f" + std::to_string(i)), "");
  auto three = walk_dir_files(root_.string(), {}, 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 3u);
  // The fourth file lies in a sub-folder, so the limit must count the whole tree and not one
  // folder at a time.
  write_file(root_ / "sub" / "f3", "");
  auto four = walk_dir_files(root_.string(), {}, 3);
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().code, "uploads.too-many-files");
  EXPECT_EQ(four.error().message, "folder has more than 3 files");
  // Pins the real limit, which the small bound above leaves untested.
  EXPECT_EQ(kMaxListedFiles, 200000u);
}

// ---- local_paths_kind ----

TEST_F(LocalFilesTest, PathsKind) {
  write_file(root_ / "file.txt", "x");
  fs::create_directories(root_ / "folder");
  fs::create_symlink(root_ / "folder", root_ / "link-to-folder");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  // Links are followed here, so a link to a folder counts as one. Whatever cannot be found is
  // simply not a folder, and never an error.
  const std::vector<std::pair<std::string, bool>> cases = {
      {at("folder"), true},   {at("link-to-folder"), true}, {at("file.txt"), false}, {at("missing"), false},
      {at("dangling"), false}, {at("pipe"), false},          {"", false},              {root_.string() + "/", true},
  };
  json paths = json::array();
  json expected = json::array();
  for (const auto& [path, is_dir] : cases) {
    paths.push_back(path);
    // The answer has one entry for each path, in the order asked, with the path echoed as given,
    // trailing slash included.
    expected.push_back(json{{"path", path}, {"isDir", is_dir}});
  }
  auto answer = invoke("local_paths_kind", json{{"paths", paths}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, expected);

  EXPECT_EQ(invoke("local_paths_kind", json{{"paths", json::array()}}).value, json::array());
  // The same path 10,000 times: repeats are neither merged nor refused, and the limit itself is
  // still allowed.
  auto ten_thousand = invoke("local_paths_kind", json{{"paths", std::vector<std::string>(10000, at("file.txt"))}});
  ASSERT_TRUE(ten_thousand.ok);
  EXPECT_EQ(ten_thousand.value.size(), 10000u);
  auto too_many = invoke("local_paths_kind", json{{"paths", std::vector<std::string>(10001, at("file.txt"))}});
  // One path too many fails the whole request; no shortened list comes back.
  ASSERT_FALSE(too_many.ok);
  EXPECT_EQ(too_many.value["code"], "uploads.too-many-paths");
  EXPECT_EQ(too_many.value["message"], "10001 paths dropped (at most 10000)");
  EXPECT_FALSE(invoke("local_paths_kind", json{{"paths", "not a list"}}).ok);
}

// ---- scan_scene_texts ----

// Only regular files with a text scene's extension are read; a pipe named like a scene would block a plain open
// for ever, and a link could hand over a file from outside the picked folder.
TEST_F(LocalFilesTest, ScanReadsTextScenesThatAreRegularFilesOnly) {
  write_file(root_ / "a.obj", "v 0 0 0\nmtllib a.mtl\n");
  write_file(root_ / "b.OBJ", "upper case extension");
  write_file(root_ / "c.mtl", "map_Kd tex/wood grain.png");
  write_file(root_ / "d.vrscene", "#include \"\xff.vrscene\"");
  // An empty scene is still a scene: it must come back with empty text rather than be left out.
  write_file(root_ / "e.ass", "");
  write_file(root_ / "notes.txt", "not a scene");
  write_file(root_ / "scene.max", "binary scene");
  write_file(root_ / "noext", "nothing");
  write_file(outside_ / "secret.obj", "outside the folder");
  ASSERT_EQ(::mkfifo(at("pipe.obj").c_str(), 0600), 0);
  make_socket(root_ / "s.ass");
  fs::create_symlink(outside_ / "secret.obj", root_ / "link.obj");
  fs::create_symlink(root_ / "nowhere.obj", root_ / "dangling.obj");
  fs::create_directories(root_ / "folder.obj");

  // Readable scenes are mixed with entries to be skipped, so the test also shows that a skipped
  // one does not end the scan.
  const std::vector<std::string> names = {"pipe.obj", "a.obj", "s.ass",     "b.OBJ",     "link.obj",   "c.mtl",
                                          "missing.obj", "d.vrscene", "notes.txt", "scene.max", "dangling.obj",
                                          "folder.obj", "noext",     "e.ass"};
  json paths = json::array();
  for (const auto& name : names) paths.push_back(at(name));
  auto answer = invoke("scan_scene_texts", json{{"paths", paths}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  // Five of the 14 names come back, in the order they were asked. Skipped ones leave no
  // placeholder, so callers must match by path and not by index. The invalid byte in d.vrscene
  // arrives as U+FFFD.
  EXPECT_EQ(answer.value, (json{
                              json{{"path", at("a.obj")}, {"text", "v 0 0 0\nmtllib a.mtl\n"}},
                              json{{"path", at("b.OBJ")}, {"text", "upper case extension"}},
                              json{{"path", at("c.mtl")}, {"text", "map_Kd tex/wood grain.png"}},
                              json{{"path", at("d.vrscene")}, {"text", "#include \"\xEF\xBF\xBD.vrscene\""}},
                              json{{"path", at("e.ass")}, {"text", ""}},
                          }));
}

TEST_F(LocalFilesTest, ScanCutsAtTheFileCapAndTheLastLineFeed) {
  // 5 MiB of 100-byte lines: the first 4 MiB end mid-line, so the text ends at the line feed before.
  std::string lines;
  while (lines.size() < (5u << 20)) lines += std::string(99, 'x') + "\n";
  write_file(root_ / "big.obj", lines);
  // Exactly the cap: it may go on, so it is cut too.
  std::string exact(kSceneFileCap, 'y');
  // The only line feed is at index 10, so the expected text is the 10 bytes before it, without the
  // line feed.
  exact[10] = '\n';
  write_file(root_ / "exact.obj", exact);
  // One byte under the cap: whole.
  write_file(root_ / "under.obj", std::string(kSceneFileCap - 1, 'z') + "");
  // At the cap without any line feed: whole.
  write_file(root_ / "oneline.obj", std::string(kSceneFileCap + 7, 'q'));

  auto texts = read_scene_texts({at("big.obj"), at("exact.obj"), at("under.obj")});
  ASSERT_EQ(texts.size(), 3u);
  // The index of the line feed equals the length of the text before it. With a cap of 4,194,304
  // bytes, 41,943 whole lines fit, the last line feed is at 4,194,299, and that is the expected
  // size.
  const std::size_t last_lf = lines.substr(0, kSceneFileCap).rfind('\n');
  EXPECT_EQ(texts[0].text.size(), last_lf);
  EXPECT_EQ(texts[0].text, lines.substr(0, last_lf));
  EXPECT_EQ(texts[1].text, exact.substr(0, 10));
  EXPECT_EQ(texts[2].text.size(), kSceneFileCap - 1);

  auto whole = read_scene_texts({at("oneline.obj")});
  ASSERT_EQ(whole.size(), 1u);
  // The 7 bytes beyond the cap are dropped. What was read has no line feed to cut at, so all of it
  // is kept.
  EXPECT_EQ(whole[0].text.size(), kSceneFileCap);
}

TEST_F(LocalFilesTest, ScanStopsAtItsPathAndByteBudgets) {
  // 300 small scenes, one missing among the first 256: the missing one counts as tried.
  std::vector<std::string> paths;
  // File 17 is left out on purpose, but its path stays in the list.
  for (int i = 0; i < 300; ++i) {
    paths.push_back(at("s" + std::to_string(i) + ".obj"));
    if (i != 17) write_file(paths.back(), "v " + std::to_string(i));
  }
  auto texts = read_scene_texts(paths);
  // 256 paths are tried and one is missing, which leaves 255 texts. The last is `paths[255]`; had
  // the missing one not counted, `paths[256]` would have been read too.
  ASSERT_EQ(texts.size(), 255u);
  EXPECT_EQ(texts.back().path, paths[255]);

  // Three capped files (12 MiB), one of 3 MiB (15 MiB), then a file read only up to the 1 MiB left of the budget;
  // the budget is spent and nothing more is read.
  const std::string no_lf(5u << 20, 'n');
  // Without line feeds nothing is trimmed at the end, so each size is exactly the cap or the
  // budget left, and the sums come out even.
  for (const char* name : {"c1.obj", "c2.obj", "c3.obj", "c5.obj", "c6.obj"}) write_file(root_ / name, no_lf);
  write_file(root_ / "c4.obj", std::string(3u << 20, 'm'));
  texts = read_scene_texts({at("c1.obj"), at("c2.obj"), at("c3.obj"), at("c4.obj"), at("c5.obj"), at("c6.obj")});
  // The sixth file has no entry at all, not one with empty text.
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[3].text.size(), 3u << 20);
  // The file has 5 MiB and could give 4 MiB under its own cap; the remaining budget is the smaller
  // bound and wins.
  EXPECT_EQ(texts[4].text.size(), 1u << 20);
  std::size_t total = 0;
  for (const auto& t : texts) total += t.text.size();
  EXPECT_EQ(total, kSceneTextBudget);
}

TEST(TextScenePath, Extensions) {
  // Only the last extension of the last component counts, in any letter case: "b.obj.txt" and a
  // folder named "a.obj" do not match. "/a/.obj" does, although
  // `std::filesystem::path::extension()` is empty for such a name, so that function alone would
  // not give this rule.
  const std::pair<std::string_view, bool> cases[] = {
      {"/a/b.obj", true},       {"/a/b.MTL", true},     {"/a/b.Vrscene", true}, {"b.ass", true},
      {"/a/b.ma", false},       {"/a/b.max", false},    {"/a/b.obj.txt", false}, {"/a.obj/b", false},
      {"/a/b.", false},         {"/a/.obj", true},      {"", false},
  };
  for (const auto& [path, scene] : cases) EXPECT_EQ(is_text_scene_path(path), scene) << path;
}

}  // namespace
}  // namespace vlx::transport
