// The transfer history's test fixture: a shared context on a real database file in a temporary folder (no service
// is called), a session of user 42 installed without signing in, the v2 interface on, and a recorder whose
// windows the test may shorten. Events the recorder hands to the front end are collected with their arrival time.
#pragma once

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../api/fakefarm.hpp"
#include "../auth/tokens.hpp"
#include "../lib/log_capture.hpp"
#include "auth/token_store.hpp"
#include "commands.hpp"
#include "../ipc/invoke.hpp"
#include "context/app_context.hpp"
#include "runtime.hpp"
#include "transfers/recorder.hpp"
#include "transfers/tap.hpp"

namespace vlx::transfers::test {

using namespace std::chrono_literals;

using auth::test::token_with;

inline std::string token_of_user(std::string_view id) {
  return token_with(R"({"sub":")" + std::string(id) + R"(","exp":4102444800})");
}

inline ContextOptions memory_tokens() {
  ContextOptions options;
  options.token_store = std::make_shared<auth::MemoryTokenStore>();
  return options;
}

struct SeenEvent {
  TransfersEvent event;
  std::chrono::steady_clock::time_point at;
};

class HistoryFixture : public ::testing::Test {
 protected:
  HistoryFixture() {
    auto ctx = run(AppContext::create(runtime_.blocking_pool(), "http://127.0.0.1:9/api/v2", db_path(),
                                      memory_tokens()));
    if (!ctx) throw std::runtime_error(ctx.error().chain());
    ctx_ = *ctx;
    auto on = run(ctx_->settings->set_bool(std::string(state::setting_key::ui_v2_last), true));
    if (!on) throw std::runtime_error(on.error().chain());
    respawn();
    states_->manage<AppContext>(ctx_);
    dispatcher_ = std::make_unique<ipc::Dispatcher>(command_table(), runtime_.executor(), states_);
  }
  ~HistoryFixture() override { close_recorder(); }

  template <typename T>
  T run(Task<T> task) {
    return block_on(runtime_.executor(), std::move(task));
  }
  [[nodiscard]] std::filesystem::path db_path() const { return dir_.path() / "resume.sqlite3"; }

  // Replaces the context's recorder with one of these windows (the old writer ends with its last handle).
  void respawn(RecorderTiming timing = {}, bool v2_at_start = true) {
    auto store = ctx_->recorder.store();
    ctx_->recorder = TransfersRecorder::spawn(runtime_.executor(), store, v2_at_start, ctx_->settings,
                                              ctx_->downloads, timing);
    ctx_->recorder.set_event_hook([this](const TransfersEvent& event) {
      std::lock_guard lock(events_mutex_);
      events_.push_back({event, std::chrono::steady_clock::now()});
    });
    posted_ = 0;
  }
  // The service's session of user `id` (no request is made) and the recorder's owner.
  void sign_in_as(const std::string& id, bool forced = false) {
    ctx_->api.install_session(token_of_user(id), std::nullopt);
    if (forced || ctx_->recorder.owner() != id) ++posted_;
    ctx_->recorder.set_signed_in_owner(id, forced, "sub:" + id);
  }

  // A command call as the front end makes it: the answer (ok) or the rejection's JSON.
  ipc::test::Answer invoke(std::string name, std::string_view payload = "{}") {
    return ipc::test::invoke(*dispatcher_, std::move(name), payload);
  }

  // Waits for `n` messages that were posted by taps rather than through `post`.
  void expect_applied(std::uint64_t n) {
    posted_ += n;
    settle();
  }

  void post(RecorderMsg msg) {
    ASSERT_FALSE(ctx_->recorder.send(std::move(msg)).has_value());
    ++posted_;
  }
  // Waits until the writer has applied every message posted through the fixture so far (owner changes count).
  void settle() {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (ctx_->recorder.counters().messages.load() < posted_) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the writer did not catch up";
      std::this_thread::sleep_for(2ms);
    }
  }
  void close_recorder() {
    if (ctx_) ctx_->recorder.close_and_wait(10s);
  }

  std::vector<SeenEvent> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  // Reads straight from the file, as the next launch would.
  std::optional<state::TransferRow> row(std::int64_t id) { return run(ctx_->recorder.store()->get(id)).value(); }
  std::int64_t count_rows() {
    SQLite::Database db(db_path().string());
    return db.execAndGet("SELECT COUNT(*) FROM transfers").getInt64();
  }
  std::optional<std::string> entries_json(std::int64_t id) {
    SQLite::Database db(db_path().string());
    SQLite::Statement st(db, "SELECT entries_json FROM transfers WHERE id = ?");
    st.bind(1, id);
    if (!st.executeStep() || st.getColumn(0).isNull()) return std::nullopt;
    return st.getColumn(0).getString();
  }

  Runtime runtime_{4, 4};
  vlx::testing::ScratchDir dir_;
  std::shared_ptr<AppContext> ctx_;
  std::uint64_t posted_ = 0;
  std::shared_ptr<ipc::StateRegistry> states_ = std::make_shared<ipc::StateRegistry>();
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
  std::mutex events_mutex_;
  std::vector<SeenEvent> events_;
};

// An opening record of a fresh run of this kind.
inline TransferBegin begin_of(TransferKind kind, std::string engine_id, LinkMode mode = LinkMode::Fresh) {
  TransferBegin begin;
  begin.link.mode = mode;
  begin.engine_id = std::move(engine_id);
  begin.kind = kind;
  begin.label = "label " + begin.engine_id;
  return begin;
}

inline ProgressSnapshot snap(std::uint64_t done, std::uint64_t total, std::uint32_t files_done = 0,
                             std::uint32_t files_total = 1) {
  ProgressSnapshot s;
  s.bytes_done = done;
  s.bytes_total = total;
  s.files_done = files_done;
  s.files_total = files_total;
  return s;
}

}  // namespace vlx::transfers::test
