// The updater against the service double, with artefacts signed by the minisign program and the test key pair in
// tests/fixtures/update-key/.
#include "updater/updater.hpp"

#include <chrono>
#include <thread>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "../api/fakefarm.hpp"
#include "api/api_client.hpp"
#include "embed/generated_context.hpp"
#include "platform/page_wire.hpp"
#include "updater/minisign.hpp"
#include "updater/operations.hpp"

namespace vlx::updater {
namespace {

using nlohmann::json;

// Reads the whole file in binary mode, so the bytes compare exactly. A missing or unreadable file
// gives an empty string instead of an exception, which then shows up as a failed comparison in the
// test.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the content in place and keeps the mode of an existing file. The temporary stream is
// closed at the end of the statement, so the bytes are on hand for the next reader as soon as this
// returns. The parent folder must already exist.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Standard Base64 with padding, needed because both the public key and the signatures are handed
// to the updater as the Base64 of a whole minisign text file.
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Takes full groups of three bytes. Written as i + 2 < size because size - 2 would wrap around
  // for an empty or one-byte input.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char matter: a byte of 0x80 or more in a signed char would spread its
    // sign bit over the upper bits and index outside the alphabet. With them v stays within 24
    // bits, so v >> 18 needs no mask.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  // One byte left gives two characters and two pads. For "x" (0x78), v is 0x780000, the indexes
  // are 30 and 0, and the result is "eA==".
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::filesystem::path key_dir() { return testing::source_dir() / "tests/fixtures/update-key"; }

// Signs `file` with minisign (prehashed, or legacy), answering the .minisig text.
std::string sign(const std::filesystem::path& file, const std::filesystem::path& secret, bool legacy = false) {
  // The signature lands beside the signed file under one fixed name, so signing the same file
  // again, even with another key, replaces it. Callers therefore keep the returned text and not
  // the path.
  const auto sig = file.string() + ".minisig";
  const std::string command = fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' -t 'velmora test release' >/dev/null 2>&1",
                                          legacy ? "-l" : "", secret.string(), file.string(), sig);
  // EXPECT and not ASSERT, since ASSERT can only leave a function that returns void. The minisign
  // program has to be on the PATH.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_file(sig);
}

// Each test gets its own service double, scratch folder and installed "program". A test sets what
// the double serves with offer(), builds an Updater from config(), and drives its tasks with
// run().
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto http = api::build_shared_http_client();
    ASSERT_TRUE(http);
    http_ = *http;
    // The program sits in a folder of its own, apart from the artefact and the work folder, so
    // that a test can count the entries there and notice anything an install leaves behind.
    program_ = dir_.path() / "bin" / "vlx-desktop";
    std::filesystem::create_directories(program_.parent_path());
    write_file(program_, "the old program");
    ::chmod(program_.c_str(), 0755);
    artefact_ = dir_.path() / "artefact";
    // 300 * 1024 + 7 = 307207 bytes, the contentLength the Started events are checked against.
    // Changing this size means changing those literals too.
    std::string bytes(300 * 1024 + 7, '\0');
    // A pattern that repeats only after 251 bytes (7, 138, 18, ...), so lost, doubled or shifted
    // chunks are unlikely to compare equal.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    write_file(artefact_, bytes);
    new_program_ = bytes;
  }

  // Builds a fresh value on each call, so a test can change its copy, for example the endpoint or
  // the program path, without touching other updaters.
  UpdaterConfig config() {
    UpdaterConfig c;
    c.endpoint = embed::fill_update_endpoint(farm_.api_base() + "/updates/{{target}}/{{arch}}?current_version={{current_version}}",
                                             embed::kUpdaterTarget, embed::kUpdaterArch, "0.1.50");
    // The key is the Base64 of the complete minisign.pub text, comment line included, and not just
    // the key line inside it.
    c.pubkey = base64(read_file(key_dir() / "minisign.pub"));
    c.current_version = "0.1.50";
    c.program = program_;
    c.work_dir = dir_.path() / "work";
    // The double speaks plain http on loopback, which is refused without this switch; see the
    // strict updater in the first fixture test.
    c.allow_loopback_http = true;
    return c;
  }

  // Sets the update the double announces from now on. Without a signature the field is left out of
  // the manifest altogether, which differs from sending an unusable one. `serve` picks how the
  // artefact is delivered: whole, or spoiled in one of the ways the refusal test lists.
  void offer(const std::string& version, std::optional<std::string> signature, const std::string& serve = "whole") {
    json body = {{"version", version}, {"notes", "Faster uploads"}, {"pub_date", "2026-12-01T10:00:00Z"},
                 {"file", artefact_.string()}, {"serve", serve}};
    if (signature) body["signature"] = *signature;
    farm_.control("updates", body);
  }

  template <class T>
  T run(Task<T> task) {
    // Blocks the test thread until the task has ended on the runtime's executor, so whatever a
    // progress callback collected can be read afterwards without a lock.
    return block_on(runtime_.executor(), std::move(task));
  }

  // Declared first and therefore destroyed last: the runtime outlives the double, the scratch
  // folder and the fixture's hold on the http client.
  Runtime runtime_{2, 2};
  testing::FakeFarm farm_;
  testing::ScratchDir dir_;
  std::shared_ptr<http::Client> http_;
  std::filesystem::path program_;
  std::filesystem::path artefact_;
  std::string new_program_;
};

TEST(CompareVersions, SemanticOrder) {
  EXPECT_EQ(compare_versions("0.1.51", "0.1.50"), 1);
  EXPECT_EQ(compare_versions("0.1.50", "0.1.50"), 0);
  EXPECT_EQ(compare_versions("0.1.9", "0.1.50"), -1);
  EXPECT_EQ(compare_versions("1.0.0-rc.1", "1.0.0"), -1);
  EXPECT_EQ(compare_versions("1.0.0-rc.2", "1.0.0-rc.10"), -1);
  EXPECT_EQ(compare_versions("1.0.0+build.5", "1.0.0"), 0);
  EXPECT_EQ(compare_versions("1.0", "1.0.0"), std::nullopt);
  EXPECT_EQ(compare_versions("01.0.0", "1.0.0"), std::nullopt);
}

TEST_F(UpdaterTest, ChecksOfferOnlyANewerVersionWithoutCredentials) {
  Updater updater(config(), http_);
  auto none = run(updater.check());
  // The result has two layers: the outer one says whether the check worked, the inner one whether
  // there is something to offer. "Nothing new" is a success with an empty inner value.
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_FALSE(*none);  // 204

  // The same version, an older patch and an older minor. 0.0.99 makes sure a high patch number
  // does not outweigh the lower minor.
  for (const char* old : {"0.1.50", "0.1.49", "0.0.99"}) {
    offer(old, base64("x"));
    auto offered = run(updater.check());
    ASSERT_TRUE(offered);
    EXPECT_FALSE(*offered) << old;
  }
  // This signature is not a real one, yet the version is offered: a check does not verify
  // signatures, that happens with the download.
  offer("0.2.0", base64("sig"));
  auto offered = run(updater.check());
  ASSERT_TRUE(offered);
  ASSERT_TRUE(*offered);
  // The manifest's notes come back as "body" and its pub_date as "date", while currentVersion
  // comes from the configuration.
  EXPECT_EQ((*offered)->to_json(), json::parse(R"({"version":"0.2.0","currentVersion":"0.1.50",
    "date":"2026-12-01T10:00:00Z","body":"Faster uploads"})"));

  const json requests = farm_.control("updates/requests");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["path"], json("/api/v2/updates/linux/x86_64"));
  EXPECT_EQ(requests[0]["current_version"], json("0.1.50"));
  EXPECT_EQ(requests[0]["authorization"], json(false));

  auto c = config();
  c.allow_loopback_http = false;
  Updater strict(c, http_);
  // The outer result is false here, so a plain http endpoint without the loopback switch is an
  // error and not a quiet "no update".
  EXPECT_FALSE(run(strict.check()));
}

TEST_F(UpdaterTest, AGoodUpdateLandsByteExactAndExecutable) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // Puts the old content back for the second pass. Otherwise the legacy round would find the new
    // program already in place and pass without installing anything.
    write_file(program_, "the old program");
    offer("0.2.0", base64(sign(artefact_, key_dir() / "minisign.key", legacy)));
    Updater updater(config(), http_);
    auto info = run(updater.check());
    ASSERT_TRUE(info && *info);
    std::vector<json> events;
    auto done = run(updater.download_and_install(**info, [&](const json& e) { events.push_back(e); }));
    ASSERT_TRUE(done) << done.error().chain();
    EXPECT_EQ(read_file(program_), new_program_);
    struct stat st {};
    ASSERT_EQ(::stat(program_.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions, which must match
    // the 0755 the old program had.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Started, at least one Progress, Finished. How many chunks arrive is not fixed, so the loop
    // below skips the first and last event and checks the sum of the chunk lengths instead.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), json::parse(R"({"event":"Started","data":{"contentLength":307207}})"));
    EXPECT_EQ(events.back(), json::parse(R"({"event":"Finished"})"));
    std::uint64_t sum = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"], json("Progress"));
      sum += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, new_program_.size());
    // Nothing is left beside the program.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(program_.parent_path()), {}), 1);
  }
}

TEST_F(UpdaterTest, SpoiledUpdatesAreRefusedAndTheProgramStays) {
  const std::string good = sign(artefact_, key_dir() / "minisign.key");
  // Another key of the same kind.
  const auto other = dir_.path() / "other";
  std::filesystem::create_directories(other);
  // -W makes a key pair without a password, so minisign does not stop to ask for one.
  ASSERT_EQ(std::system(fmt::format("minisign -G -W -p '{0}/k.pub' -s '{0}/k.key' -f >/dev/null 2>&1", other.string()).c_str()), 0);
  const std::string foreign = sign(artefact_, other / "k.key");
  // The trusted comment edited after signing.
  std::string edited = good;
  // Swaps the last letter for another and keeps the length of 20. The signature over the file
  // still holds; what breaks is minisign's second signature, which also covers the trusted
  // comment.
  edited.replace(edited.find("velmora test release"), 20, "velmora test releasf");

  struct Case {
    std::string name;
    std::optional<std::string> signature;  // Base64 of the .minisig text; none: no signature in the manifest
    std::string serve;
    std::string message;  // what the refusal says
  };
  // A flipped byte and a short but complete body both arrive as finished downloads, so the
  // signature check has to catch them; a cut transfer fails earlier, as a broken download. Text
  // that is not Base64 counts as no signature, while valid Base64 around nonsense gets as far as
  // the minisign parser.
  const Case cases[] = {
      {"tampered byte", base64(good), "flip-byte", "the update's signature does not match its bytes"},
      {"other key", base64(foreign), "whole", "the update was signed with another key"},
      {"edited trusted comment", base64(edited), "whole", "the update signature's trusted comment was changed"},
      {"cut half-way", base64(good), "cut", "the update download broke off"},
      {"short but complete", base64(good), "short", "the update's signature does not match its bytes"},
      {"missing signature", std::nullopt, "whole", "the update carries no signature"},
      {"garbled signature", base64("untrusted comment: x\nnot base64!\ntrusted comment: y\nzz\n"), "whole",
       "the update signature is not a minisign signature"},
      {"signature not Base64", std::string("%%%"), "whole", "the update carries no signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("0.2.0", c.signature, c.serve);
    // A new updater for each case, so nothing verified in an earlier round could satisfy the
    // install() at the end.
    Updater updater(config(), http_);
    auto info = run(updater.check());
    // The check succeeds even when the signature is missing or garbled; the refusal is expected
    // from the download.
    ASSERT_TRUE(info && *info);
    auto done = run(updater.download_and_install(**info, nullptr));
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().chain().find(c.message), std::string::npos) << done.error().chain();
    EXPECT_EQ(read_file(program_), "the old program");
    EXPECT_FALSE(updater.install());  // nothing verified to install
  }
}

// The test build's plain http reaches the endpoint's own loopback origin alone, as the URL parser reads the URL:
// user information in front of another host, another port, and redirects leaving that origin are refused before
// anything is sent there. The other origin here holds a well-signed update of its own, so only the rule stops it.
TEST_F(UpdaterTest, PlainHttpStaysOnTheEndpointsOwnOrigin) {
  const std::string signature = base64(sign(artefact_, key_dir() / "minisign.key"));
  testing::FakeFarm other;
  other.control("updates", json{{"version", "0.3.0"}, {"file", artefact_.string()}, {"signature", signature}});
  offer("0.2.0", signature);
  const std::string https_only = "updates are fetched over https only";
  const std::string refusal = "updater.failed: " + https_only;

  // In the first two the loopback name is only the user information before the @, and in the third
  // it is part of the path. The host is evil.example each time, which a comparison of text
  // prefixes could miss.
  for (const std::string endpoint : {"http://127.0.0.1:@evil.example/updates", "http://localhost@evil.example/updates",
                                     "http://evil.example/127.0.0.1/updates"}) {
    auto c = config();
    c.endpoint = endpoint;
    Updater updater(c, http_);
    auto refused = run(updater.check());
    ASSERT_FALSE(refused) << endpoint;
    EXPECT_EQ(refused.error().chain(), refusal) << endpoint;
  }

  Updater updater(config(), http_);
  auto offered = run(updater.check());
  ASSERT_TRUE(offered && *offered);
  const UpdateInfo info = **offered;
  const std::string other_artefact = "localhost:" + std::to_string(other.port()) + "/updates/artefact";
  // An origin is scheme, host and port together: the first URL hides the other host behind user
  // information, the second names it openly, and the third differs by its port.
  for (const std::string& url : {"http://127.0.0.1:@" + other_artefact, "http://" + other_artefact,
                                "http://127.0.0.1:" + std::to_string(other.port()) + "/updates/artefact"}) {
    // Only the URL changes. Version and signature stay valid, so a refusal can come from nothing
    // but the origin rule.
    UpdateInfo elsewhere = info;
    elsewhere.url = url;
    auto refused = run(updater.download(elsewhere, nullptr));
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().chain(), refusal) << url;
  }

  // Redirects are held to the same rule, hop by hop: the manifest and the artefact stay where they are.
  farm_.fail("GET", "/updates/linux/x86_64", 302, 1,
             {{"headers", {{"Location", other.api_base() + "/updates/linux/x86_64"}}}, {"body", json::object()}});
  // The 302 armed above answers one request, this one. The message sits deeper in the chain than
  // in the direct refusals, hence the search instead of an exact comparison.
  auto redirected = run(updater.check());
  ASSERT_FALSE(redirected);
  EXPECT_NE(redirected.error().chain().find("refused: " + https_only), std::string::npos) << redirected.error().chain();
  farm_.control("fail", json{{"method", "GET"}, {"path", "/updates/artefact"}, {"status", 307}, {"count", 1},
                             {"headers", {{"Location", other.base() + "/updates/artefact"}}}, {"body", json::object()}});
  auto moved = run(updater.download(info, nullptr));
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().chain().find("refused: " + https_only), std::string::npos) << moved.error().chain();
  EXPECT_EQ(other.all_calls(), json::object()) << "nothing may reach the other origin";

  // A redirect within the endpoint's origin is followed.
  farm_.control("fail", json{{"method", "GET"}, {"path", "/updates/artefact"}, {"status", 307}, {"count", 1},
                             {"headers", {{"Location", farm_.base() + "/updates/artefact"}}}, {"body", json::object()}});
  // The 307 is used up by the first hop, and the second request to the same path gets the
  // artefact. It also shows that the earlier refusals left this updater usable.
  auto followed = run(updater.download(info, nullptr));
  EXPECT_TRUE(followed) << followed.error().chain();
}

TEST_F(UpdaterTest, AnUnwritableProgramFolderIsAClearError) {
  offer("0.2.0", base64(sign(artefact_, key_dir() / "minisign.key")));
  auto c = config();
  // The folder does not exist, yet the download below succeeds, since it does not need the
  // program's folder. The error has to surface in install().
  c.program = dir_.path() / "missing-folder" / "vlx-desktop";
  Updater updater(c, http_);
  auto info = run(updater.check());
  ASSERT_TRUE(info && *info);
  ASSERT_TRUE(run(updater.download(**info, nullptr)));
  auto installed = updater.install();
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().chain().find("cannot write the new program beside"), std::string::npos)
      << installed.error().chain();
}

// What the page wire sends back: the frames of each channel in the order they were sent.
class ChannelRecorder final : public platform::Outbound {
 public:
  // Events outside a channel are of no interest to this test.
  void event(std::string_view, const nlohmann::ordered_json&) override {}
  // Frames may arrive from another thread than the one that reads them. Storing them as plain json
  // drops the key order, so later comparisons do not depend on it.
  void channel(std::uint32_t id, const nlohmann::ordered_json& frame) override {
    std::lock_guard lock(mu_);
    frames_[id].push_back(frame);
  }
  // Returns a copy made under the lock, so the caller can look through it while more frames
  // arrive. An id without frames gives an empty list.
  std::vector<json> frames(std::uint32_t id) {
    std::lock_guard lock(mu_);
    return frames_[id];
  }

 private:
  // Guards frames_, for writing and for reading; even frames() may insert an empty entry.
  std::mutex mu_;
  std::map<std::uint32_t, std::vector<json>> frames_;
};

TEST_F(UpdaterTest, ThePageReachesTheUpdaterThroughTheGrantedOperations) {
  auto states = std::make_shared<ipc::StateRegistry>();
  // One Updater serves all the calls below, which is what lets an offer found by updater.check be
  // used by updater.download, and the download by updater.install.
  states->manage<Updater>(std::make_shared<Updater>(config(), http_));
  states->manage<BlockingPool>(std::make_shared<BlockingPool>(BlockingPool{&runtime_.blocking_pool()}));
  auto recorder = std::make_shared<ChannelRecorder>();
  platform::PageWire wire(recorder, embed::PackageInfo{}, "com.velmorafarm.desktop");
  wire.set_dispatcher(std::make_shared<ipc::Dispatcher>(operation_rows(), runtime_.executor(), states));

  // Answers (ok, value) once the call is answered, whichever thread answers it.
  auto call = [&](std::string name, json args, embed::Caller caller = {"main", true}) {
    // Shared with the answer callback, so the promise stays alive for whichever of the two sides
    // finishes last. The get() below has no timeout: a call that is never answered hangs the test.
    auto answered = std::make_shared<std::promise<std::pair<bool, json>>>();
    auto future = answered->get_future();
    wire.route(std::move(name), ipc::JsonPayload{std::move(args), {}},
               ipc::AnswerSlot([answered](bool ok, json value) { answered->set_value({ok, std::move(value)}); }),
               caller, nullptr);
    return future.get();
  };
  // Gives the error code of a refusal. A success, or a refusal that is plain text like the ACL
  // ones, gives "(not refused)", so a comparison with a code fails readably.
  auto refusal_code = [](const std::pair<bool, json>& answer) {
    return !answer.first && answer.second.is_object() ? answer.second.value("code", "") : std::string("(not refused)");
  };

  // Only the application's own page in the main window may ask.
  EXPECT_EQ(call("updater.check", json::object(), {"main", false}),
            std::make_pair(false, json("Command updater.check not allowed by ACL")));
  EXPECT_EQ(call("updater.check", json::object(), {"other", true}),
            std::make_pair(false, json("Command updater.check not allowed by ACL")));

  // Nothing offered yet: nothing to download, and the channel the page opened is ended all the same.
  EXPECT_EQ(call("updater.check", json::object()), std::make_pair(true, json(nullptr)));
  EXPECT_EQ(refusal_code(call("updater.download", {{"onEvent", "__CHANNEL__:5"}})), "updater.failed");
  // A channel's end mark is sent once the command has answered: wait for it (a guard, not a timing check).
  const auto ended_frames = [&](int id) {
    // Returns what has arrived by the deadline even when the end mark is missing, so the caller's
    // comparison fails with the frames in view instead of hanging.
    auto frames = recorder->frames(id);
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         (frames.empty() || !frames.back().contains("end")) && std::chrono::steady_clock::now() < until;
         frames = recorder->frames(id)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return frames;
  };
  // The end mark takes the next index of its channel, here 0 because no message came before it.
  EXPECT_EQ(ended_frames(5), std::vector<json>{json::parse(R"({"index":0,"end":true})")});

  offer("0.2.0", base64(sign(artefact_, key_dir() / "minisign.key")));
  EXPECT_EQ(call("updater.check", json::object()),
            std::make_pair(true, json::parse(R"({"version":"0.2.0","currentVersion":"0.1.50",
              "date":"2026-12-01T10:00:00Z","body":"Faster uploads"})")));
  // A later check that finds nothing newer leaves the offer the page holds downloadable.
  const std::string signature = base64(sign(artefact_, key_dir() / "minisign.key"));
  offer("0.1.49", signature);
  EXPECT_EQ(call("updater.check", json::object()), std::make_pair(true, json(nullptr)));

  EXPECT_EQ(call("updater.download", {{"onEvent", "__CHANNEL__:7"}}), std::make_pair(true, json(nullptr)));
  const auto frames = ended_frames(7);
  // Started, at least one chunk, Finished and the end mark.
  ASSERT_GE(frames.size(), 4u) << json(frames).dump();
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]["index"], json(i));
    // Frame 0 is Started and the last two are Finished and the end mark, so the frames with i + 2
    // < size in between are the chunks to add up.
    if (i == 0) EXPECT_EQ(frames[i]["message"], json::parse(R"({"event":"Started","data":{"contentLength":307207}})"));
    else if (i + 2 < frames.size()) sum += frames[i]["message"]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(sum, new_program_.size());
  EXPECT_EQ(frames[frames.size() - 2]["message"], json::parse(R"({"event":"Finished"})"));
  EXPECT_EQ(frames.back(), json({{"index", frames.size() - 1}, {"end", true}}));
  EXPECT_EQ(read_file(program_), "the old program");  // downloaded, not yet installed

  EXPECT_EQ(call("updater.install", json::object()), std::make_pair(true, json(nullptr)));
  EXPECT_EQ(read_file(program_), new_program_);
  EXPECT_EQ(refusal_code(call("updater.install", json::object())), "updater.failed");  // installed once

  // In one call: a spoiled artefact is refused and the program stays as it is.
  write_file(program_, "the old program");
  offer("0.2.0", base64(sign(artefact_, key_dir() / "minisign.key")), "flip-byte");
  ASSERT_TRUE(call("updater.check", json::object()).first);
  // A bad signature has its own code, apart from the general updater.failed, so the page can tell
  // the two apart.
  EXPECT_EQ(refusal_code(call("updater.download_and_install", {{"onEvent", "__CHANNEL__:8"}})), "updater.signature");
  EXPECT_EQ(read_file(program_), "the old program");
  // Only switches the double back to whole bytes. No second updater.check follows: the call below
  // goes on from the check made before the refused attempt.
  offer("0.2.0", base64(sign(artefact_, key_dir() / "minisign.key")));
  EXPECT_EQ(call("updater.download_and_install", {{"onEvent", "__CHANNEL__:9"}}), std::make_pair(true, json(nullptr)));
  EXPECT_EQ(read_file(program_), new_program_);
  // Read without waiting for the end mark, because just the first frame matters here.
  EXPECT_EQ(recorder->frames(9).front()["message"]["event"], json("Started"));
}

TEST(Minisign, KeyAndSignatureShapes) {
  // Four Base64 characters hold three bytes, far too few for a minisign key.
  EXPECT_FALSE(parse_public_key("untrusted comment: x\nAAAA\n"));
  // The parser takes the text of the .pub file directly, without the extra Base64 layer that
  // config() adds.
  auto key = parse_public_key(read_file(key_dir() / "minisign.pub"));
  ASSERT_TRUE(key);
  // A .minisig has four lines: a comment, the signature, the trusted comment and the signature
  // covering it.
  EXPECT_FALSE(parse_signature("only\ntwo lines\n"));
}

}  // namespace
}  // namespace vlx::updater
