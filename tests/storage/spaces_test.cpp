// The storage commands against the service double: its STS answer, its bucket host reached through the HTTP
// client's connect_to, its own Signature Version 4 check, and its folder and delete routes.
#include "storage/spaces.hpp"

#include <algorithm>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "../api/fakefarm.hpp"
#include "auth/sign_in.hpp"
#include "auth/token_store.hpp"
#include "commands.hpp"
#include "context/app_context.hpp"
#include "../ipc/invoke.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/json_read.hpp"
#include "state/clock.hpp"
#include "storage/listing.hpp"

namespace vlx::storage {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeFarm;

// The connection rule in SetUp matches on this name, so it must equal the host the commands build
// from the session's bucket and region.
constexpr std::string_view kBucketHost = "velmora-spaces.s3.us-east-1.amazonaws.com";

class SpacesTest : public ::testing::Test {
 protected:
  // The order matters: the context must exist before the sign-in that uses it, and it is
  // registered under its type before the dispatcher gets the registry. The commands then run as a
  // signed-in user.
  void SetUp() override {
    s3_skew_secs().store(0);
    ContextOptions options;
    options.token_store = std::make_shared<auth::MemoryTokenStore>();
    // The form is host, port, real host, real port. Only the connection is redirected: the URL and
    // the signed Host header keep the bucket's name. Port 80 belongs with the plain HTTP set
    // below.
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
    dispatcher_ = std::make_unique<ipc::Dispatcher>(command_table(), runtime_.executor(), states_);
  }
  void TearDown() override { s3_skew_secs().store(0); }

  ipc::test::Answer invoke(std::string name, const json& args) {
    return ipc::test::invoke(*dispatcher_, std::move(name), ipc::ParsedJson{args, {}});
  }
  void put_objects(const std::vector<std::pair<std::string, int>>& objects) {
    json list = json::array();
    for (const auto& [key, size] : objects) list.push_back({{"key", key}, {"size", size}});
    farm_.control("s3/objects", json{{"objects", list}});
  }
  json s3_requests() { return farm_.control("s3/requests"); }

  // Members are destroyed from the bottom up, so the dispatcher and the context go before the
  // runtime they were given, and the service double goes last.
  FakeFarm farm_;
  Runtime runtime_{4, 4};
  testing::ScratchDir dir_;
  std::shared_ptr<AppContext> ctx_;
  std::shared_ptr<ipc::StateRegistry> states_ = std::make_shared<ipc::StateRegistry>();
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

TEST_F(SpacesTest, EveryKeyListedExactlyOnce) {
  // Besides plain names, the keys hold blanks, "+", "~", "*", brackets and text outside ASCII,
  // each a chance for the signed and the sent encoding to differ. One is a folder marker and one
  // belongs to another user.
  std::vector<std::pair<std::string, int>> objects = {
      {"users/42/renders/", 0},
      {"users/42/renders/shot 01/beauty.0001.exr", 11},
      {"users/42/renders/shot 01/beauty+alpha.exr", 12},
      {"users/42/renders/a~b*c (v2).exr", 13},
      {"users/42/renders/\xC3\xBCn\xC3\xAF \xC3\xA7\xC3\xB8\x64\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.exr", 14},
      {"users/42/renders/deep/er/est/notes.txt", 15},
      {"users/42/top level.txt", 16},
      {"users/7/not yours.exr", 17},
  };
  // More than one page in a single folder.
  for (int i = 0; i < 1050; ++i) objects.emplace_back(fmt::format("users/42/big folder/f{:04}.exr", i), i);
  put_objects(objects);
  // A multiset, because a key listed twice would vanish in a set. Folder markers and the other
  // user's key are left out.
  std::multiset<std::string> expected;
  for (const auto& [key, _] : objects) {
    if (key.starts_with("users/42/") && !key.ends_with('/')) expected.insert(key);
  }

  // The storage browser: one folder level at a time, every page, every folder.
  std::multiset<std::string> browsed;
  // Folders still to visit, used as a stack. The empty entry is the root, asked for by sending no
  // prefix at all.
  std::vector<std::optional<std::string>> folders = {std::nullopt};
  int pages = 0;
  while (!folders.empty()) {
    const auto folder = folders.back();
    folders.pop_back();
    std::optional<std::string> cursor;
    // The first page is asked for without a cursor; the loop ends when the answer's next_cursor is
    // null.
    do {
      json args = json::object();
      if (folder) args["prefix"] = *folder;
      if (cursor) args["cursor"] = *cursor;
      auto page = invoke("spaces_list", args);
      ASSERT_TRUE(page.ok) << page.value.dump();
      ++pages;
      for (const auto& entry : page.value["entries"]) {
        if (folder) { EXPECT_NE(entry["key"], *folder); }  // a folder's own marker is no entry of it
        if (entry["is_folder"].get<bool>()) {
          EXPECT_EQ(entry["size"], 0);
          EXPECT_TRUE(entry["mtime"].is_null());
          folders.push_back(entry["key"].get<std::string>());
        } else {
          EXPECT_FALSE(entry["mtime"].is_null());
          browsed.insert(entry["key"].get<std::string>());
        }
      }
      cursor = page.value["next_cursor"].is_null() ? std::nullopt
                                                   : std::optional(page.value["next_cursor"].get<std::string>());
    } while (cursor);
  }
  EXPECT_EQ(browsed, expected);
  // There are eight folders with the root: renders, big folder, shot 01, the accented one, deep,
  // er and est are the other seven. One page each makes 8, so a ninth proves the paging.
  EXPECT_GT(pages, 8);  // the big folder took two pages

  auto shot = invoke("spaces_list", json{{"prefix", "users/42/renders/shot 01/"}});
  ASSERT_TRUE(shot.ok);
  // Compared as text to fix the set and order of the fields. The file has index 1 because "+"
  // sorts before ".", which puts beauty+alpha.exr first. The time varies, so it is taken from the
  // answer itself.
  EXPECT_EQ(shot.value["entries"][1].dump(),
            R"({"is_folder":false,"key":"users/42/renders/shot 01/beauty.0001.exr","mtime":)" +
                shot.value["entries"][1]["mtime"].dump() + R"(,"name":"beauty.0001.exr","size":11})");

  // The recursive lister of the download engines.
  auto session = block_on(runtime_.executor(), fetch_sts_session(ctx_->api));
  ASSERT_TRUE(session);
  std::multiset<std::string> recursive;
  std::optional<std::string> token;
  do {
    auto page = block_on(runtime_.executor(), list_objects_recursive(ctx_->api.http(), *session, "users/42/", token,
                                                                     state::now_unix_secs(), ctx_->storage_endpoint));
    ASSERT_TRUE(page) << page.error().chain();
    for (const auto& object : page->objects) {
      recursive.insert(object.key);
      // The etag keeps the quotation marks it has in the listing.
      EXPECT_TRUE(object.etag && object.etag->starts_with('"'));
      if (object.key == "users/42/top level.txt") { EXPECT_EQ(object.size, 16u); }
    }
    token = page->next_token;
  } while (token);
  // The recursive lister must find the same keys as the folder walk, so it leaves out the folder
  // marker too.
  EXPECT_EQ(recursive, expected);
}

TEST_F(SpacesTest, ClockSkewIsCorrectedWithOneRetry) {
  put_objects({{"users/42/a.exr", 1}});
  // Puts the double's clock an hour ahead, so a request signed with the local time is refused.
  farm_.control("s3/clock", json{{"seconds", 3600}});
  auto first = invoke("spaces_list", json::object());
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["entries"].size(), 1u);
  json requests = s3_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["status"], 403);
  EXPECT_EQ(requests[1]["status"], 200);
  EXPECT_NEAR(static_cast<double>(s3_skew_secs().load()), 3600.0, 5.0);

  // The correction stays for later listings.
  ASSERT_TRUE(invoke("spaces_list", json::object()).ok);
  requests = s3_requests();
  // Three in total, not four: the third listing is signed with the stored correction and needs no
  // refusal first.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2]["status"], 200);
}

TEST_F(SpacesTest, ListingOutsideTheWorkspaceSendsNothing) {
  // "users/420/" and "users/42" show that the closing slash is part of the comparison. An empty
  // prefix is refused too, although leaving the prefix out lists the workspace root.
  for (const char* prefix : {"users/7/", "users/420/", "users/42", ""}) {
    auto refused = invoke("spaces_list", json{{"prefix", prefix}});
    EXPECT_FALSE(refused.ok) << prefix;
    EXPECT_EQ(refused.value, (json{{"code", "aws.forbidden-prefix"}, {"message", "listing prefix escapes the workspace"}}))
        << prefix;
  }
  EXPECT_TRUE(s3_requests().empty());
}

TEST_F(SpacesTest, CreateAndDeleteStayInsideTheWorkspace) {
  // Backslashes and "." segments name the same folder in the answer and in the request.
  const std::pair<std::string, std::string> created[] = {
      {"renders\\shots\\new", "users/42/renders/shots/new/"},
      {"./a/./b/", "users/42/a/b/"},
      {"solo", "users/42/solo/"},
  };
  for (const auto& [rel, key] : created) {
    auto answer = invoke("spaces_create_folder", json{{"relPath", rel}});
    ASSERT_TRUE(answer.ok) << rel << ": " << answer.value.dump();
    EXPECT_EQ(answer.value, (json{{"key", key}}));
  }
  // The double holds exactly the keys the answers named, so the answer and the request agree.
  EXPECT_EQ(farm_.control("s3/objects"),
            (json{"users/42/a/b/", "users/42/renders/shots/new/", "users/42/solo/"}));

  // The null byte case passes its length, because a string built from the bare literal would stop
  // at "a".
  const std::pair<std::string, std::string> refused_folders[] = {
      {"/new", "absolute paths are not allowed"},
      {"a/../../x", "path traversal (`..`) is not allowed"},
      {"./", "empty relative path"},
      {std::string("a\0b", 3), "null byte in path"},
  };
  for (const auto& [rel, message] : refused_folders) {
    auto refused = invoke("spaces_create_folder", json{{"relPath", rel}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, (json{{"code", "aws.forbidden-prefix"}, {"message", message}}));
  }
  // The last key is 9 + 1016 = 1025 bytes long, one over the limit.
  const std::pair<std::string, std::string> refused_deletes[] = {
      {"users/42/../43/x", "path traversal (`..`) is not allowed"},
      {"", "empty relative path"},
      {"users/43/x", "object key is outside your workspace"},
      {"users/42/" + std::string(1016, 'k'), "derived key exceeds 1024 bytes"},
  };
  for (const auto& [key, message] : refused_deletes) {
    auto refused = invoke("spaces_delete", json{{"key", key}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, (json{{"code", "aws.forbidden-prefix"}, {"message", message}}));
  }
  // The three calls are the folders created above. The refused names added none, and no delete
  // went out, so the checks act before a request is made.
  EXPECT_EQ(farm_.calls("POST", "/aws/folders"), 3);
  EXPECT_EQ(farm_.calls("DELETE", "/aws/objects"), 0);

  EXPECT_EQ(invoke("spaces_delete", json{{"key", "users/42/solo/"}}).value, (json{{"deleted", 1}}));
  // Deleting a key that is already gone succeeds and reports 0.
  EXPECT_EQ(invoke("spaces_delete", json{{"key", "users/42/solo/"}}).value, (json{{"deleted", 0}}));
  auto root = invoke("spaces_list", json::object());
  ASSERT_TRUE(root.ok);
  std::vector<std::string> names;
  for (const auto& entry : root.value["entries"]) names.push_back(entry["name"].get<std::string>());
  // Entry names carry neither the workspace prefix nor the closing slash, and "solo" is gone after
  // its delete.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "renders"}));
}

TEST_F(SpacesTest, ServiceRefusalsPassThrough) {
  farm_.fail("GET", "/aws/sts/session", 403, 1, json{{"body", {{"message", "sts-unsupported: provider"}}}});
  auto refused = invoke("spaces_list", json::object());
  EXPECT_FALSE(refused.ok);
  // The refusal of the session request reaches the caller as its own code, not as a failed
  // listing.
  EXPECT_EQ(refused.value["code"], "aws.sts-unsupported-provider");

  farm_.control("s3/expire-credentials", json::object());
  // The listing must also work when the double answers the session request in this other shape.
  farm_.control("sts-shape", json{{"shape", "array"}});
  put_objects({{"users/42/x", 1}});
  // Every listing starts from a fresh session, so credentials that expired since do not matter.
  auto listed = invoke("spaces_list", json::object());
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  EXPECT_EQ(listed.value["entries"].size(), 1u);
}

}  // namespace
}  // namespace vlx::storage
