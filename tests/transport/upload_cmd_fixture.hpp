// The upload commands as the front end calls them: the shared context on a real database file, signed in to the
// service double for real, the v2 interface on (so runs are recorded), and the dispatcher with channels whose
// messages the test reads.
#pragma once

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../api/fakefarm.hpp"
#include "../ipc/invoke.hpp"
#include "auth/token_store.hpp"
#include "commands.hpp"
#include "context/app_context.hpp"
#include "runtime.hpp"
#include "upload_fixture.hpp"

namespace vlx::transport::test {

using namespace std::chrono_literals;

class ChannelLog : public ipc::ChannelSink {
 public:
  void send(std::uint32_t channel_id, nlohmann::ordered_json message) override {
    std::lock_guard lock(mutex_);
    messages_[channel_id].push_back(std::move(message));
  }
  std::vector<json> of(std::uint32_t channel_id) {
    std::lock_guard lock(mutex_);
    return messages_[channel_id];
  }

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, std::vector<json>> messages_;
};

// One client process as the front end drives it: its shared context on the database file in `folder`, the
// dispatcher, and the channels of its calls. Picked files are written under `folder`/pick.
class AppClient {
 public:
  static constexpr std::string_view kPrefix = "users/42/";

  AppClient(std::string farm_base, std::filesystem::path folder)
      : farm_base_(std::move(farm_base)), folder_(std::move(folder)), pick_(folder_ / "pick") {
    std::filesystem::create_directories(folder_);
    ContextOptions options;
    options.token_store = std::make_shared<auth::MemoryTokenStore>();
    auto ctx = run(AppContext::create(runtime_.blocking_pool(), farm_base_ + "/api/v2", folder_ / "app.sqlite3", options));
    if (!ctx) throw std::runtime_error(ctx.error().chain());
    ctx_ = *ctx;
    auto on = run(ctx_->settings->set_bool(std::string(state::setting_key::ui_v2_last), true));
    if (!on) throw std::runtime_error(on.error().chain());
    states_->manage<AppContext>(ctx_);
    dispatcher_ = std::make_unique<ipc::Dispatcher>(command_table(), runtime_.executor(), states_);
    sign_in();
  }
  ~AppClient() {
    if (ctx_) ctx_->recorder.close_and_wait(10s);
  }
  AppClient(const AppClient&) = delete;
  AppClient& operator=(const AppClient&) = delete;

  json control(const std::string& name, const std::optional<json>& body = std::nullopt) {
    auto answer = vlx::testing::raw_request(body ? "POST" : "GET", farm_base_ + "/__control/" + name, body);
    if (answer.status != 200) throw std::runtime_error("control " + name + " answered " + answer.body);
    return answer.json_body();
  }

  template <typename T>
  T run(Task<T> task) {
    return block_on(runtime_.executor(), std::move(task));
  }

  void sign_in() {
    auto answer = invoke("auth_login", json{{"username", std::string(vlx::testing::kEmail)},
                                            {"password", std::string(vlx::testing::kPassword)},
                                            {"remember", false}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
  }

  ipc::test::Answer invoke(std::string name, const json& payload) {
    std::promise<ipc::test::Answer> promise;
    auto future = promise.get_future();
    ipc::Call call;
    call.name = std::move(name);
    call.payload = ipc::JsonPayload{payload, {}};
    call.channels = channels_;
    call.answer = ipc::AnswerSlot([&promise](bool ok, json v) { promise.set_value({ok, std::move(v)}); });
    ipc::invoke_command(*dispatcher_, std::move(call));
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }

  static std::string channel(std::uint32_t id) { return std::string(ipc::kChannelPrefix) + std::to_string(id); }

  // Writes a source file under the pick folder and answers its path.
  std::filesystem::path write(const std::string& rel, std::uint64_t size, std::uint32_t seed) {
    const auto path = pick_ / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << pattern_bytes(size, seed);
    return path;
  }
  static std::string bytes_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string stored(const std::string& key) {
    json url = control("s3/url", json{{"method", "GET"}, {"key", key}});
    auto answer = vlx::testing::raw_request("GET", url["url"].get<std::string>());
    return answer.status == 200 ? answer.body : std::string("<none>");
  }
  int calls(const std::string& endpoint) {
    const json counts = control("calls");
    return counts.contains(endpoint) ? counts[endpoint].get<int>() : 0;
  }

  // Waits until the run of `engine_id` has left every registry and given up its lease share.
  void wait_run_gone(const std::string& engine_id, std::string_view prefix = kPrefix) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (ctx_->cancels->contains(engine_id) || ctx_->shared_leases->holder_count(prefix) > 0 ||
           ctx_->running_uploads->get(engine_id)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the run of " << engine_id << " did not end";
      std::this_thread::sleep_for(5ms);
    }
  }
  // The terminal progress event on a channel (none yet: null).
  json final_event(std::uint32_t channel_id) {
    for (const auto& message : channels_->of(channel_id)) {
      if (message.value("finished", false)) return message;
    }
    return nullptr;
  }
  std::vector<state::PickedRootRow> manifest() { return run(ctx_->resume->picked_roots()).value(); }
  std::int64_t count(const std::string& sql) {
    SQLite::Database db((folder_ / "app.sqlite3").string());
    return db.execAndGet(sql).getInt64();
  }

  std::string farm_base_;
  std::filesystem::path folder_;
  std::filesystem::path pick_;
  Runtime runtime_{4, 4};
  std::shared_ptr<AppContext> ctx_;
  std::shared_ptr<ipc::StateRegistry> states_ = std::make_shared<ipc::StateRegistry>();
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
  std::shared_ptr<ChannelLog> channels_ = std::make_shared<ChannelLog>();
};

// The double and a scratch folder, made before the client that uses them.
struct FarmAndFolder {
  vlx::testing::FakeFarm farm_;
  vlx::testing::ScratchDir dir_;
};

class UploadCmdFixture : public ::testing::Test, protected FarmAndFolder, protected AppClient {
 protected:
  UploadCmdFixture() : AppClient(farm_.base(), dir_.path()) {}
};

}  // namespace vlx::transport::test
