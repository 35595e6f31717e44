// Render queue tests: the shared context on a real database file, pointed at the service double, signed in as
// user 42 (the double's tokens, so every request is really authorised), with the queue's time limits shortened.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../api/fakefarm.hpp"
#include "../ipc/invoke.hpp"
#include "auth/token_store.hpp"
#include "commands.hpp"
#include "context/app_context.hpp"
#include "ipc/dispatcher.hpp"
#include "render/queue.hpp"
#include "runtime.hpp"

namespace vlx::render::test {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeFarm;

inline constexpr std::string_view kMaya = "/render/create/simple/maya";
inline constexpr std::string_view kSubmission = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

// Short limits that still leave a loopback exchange plenty of room.
inline state::RenderTiming short_timing() {
  state::RenderTiming t;
  t.send = 2s;
  t.resolve_phase = 6s;
  t.resolve_request = 3s;
  t.commit_window = 4s;
  t.follow_up = 200ms;
  t.qc_lookup = 2s;
  return t;
}

inline RenderPayload maya_payload(std::string scene = "users/42/shot/scene.ma") {
  RenderPayload p;
  p.scene_path = std::move(scene);
  p.project_prefix = "users/42/shot/";
  p.dcc = DccKind::Maya;
  p.software = "maya_2024";
  p.renderer = "vray_6";
  p.output_name = "beauty.exr";
  p.extra = {{"submitted_from", "plugin"}, {"camera", "persp"}};
  return p;
}

class RenderFixture : public ::testing::Test {
 protected:
  RenderFixture() : farm_(testing::two_user_seed()) {
    open_context();
    sign_in(42);
  }

  template <typename T>
  T run(Task<T> task) {
    return block_on(runtime_.executor(), std::move(task));
  }
  [[nodiscard]] std::filesystem::path db_path() const { return dir_.path() / "resume.sqlite3"; }

  // A fresh context on the same file, as the next launch builds it.
  void open_context() {
    ContextOptions options;
    options.token_store = std::make_shared<auth::MemoryTokenStore>();
    auto ctx = run(AppContext::create(runtime_.blocking_pool(), farm_.api_base(), db_path(), std::move(options)));
    if (!ctx) throw std::runtime_error(ctx.error().chain());
    ctx_ = *ctx;
    ctx_->render_jobs->set_timing(short_timing());
    states_ = std::make_shared<ipc::StateRegistry>();
    states_->manage<AppContext>(ctx_);
    dispatcher_ = std::make_unique<ipc::Dispatcher>(command_table(), runtime_.executor(), states_);
  }

  // A real sign-in at the double; the profile is recorded as the app's sign-in records it.
  void sign_in(int user) {
    auto [access, refresh] = user == 42 ? farm_.sign_in()
                                        : farm_.sign_in("second@example.com", "second-password");
    ctx_->api.install_session(access, refresh);
    ctx_->current_account->set(CurrentAccount{user, "users/" + std::to_string(user) + "/"});
  }

  [[nodiscard]] RenderSubmitQueue queue(std::optional<std::int64_t> owner = 42) const {
    auto q = RenderSubmitQueue::make(ctx_->api, ctx_->render_jobs);
    q.owner_user_id = owner;
    return q;
  }
  CmdResult<std::int64_t> enqueue(RenderPayload payload = maya_payload(), std::optional<std::int64_t> owner = 42) {
    return run(enqueue_render_job(queue(owner), std::move(payload)));
  }
  CmdResult<std::int64_t> submit(const state::RenderQueueRow& row) {
    auto key = run(ctx_->api.current_account_key());
    return run(submit_render_job(queue(), ctx_->api.for_account(key.value_or("")), row));
  }

  // Every queue row, oldest first, as the file holds it.
  std::vector<state::RenderQueueRow> rows() {
    std::vector<state::RenderQueueRow> out;
    SQLite::Database db(db_path().string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(db, "SELECT job_id FROM render_submission_jobs ORDER BY rowid");
    while (st.executeStep()) {
      auto row = run(ctx_->render_jobs->job(st.getColumn(0).getString()));
      if (row && *row) out.push_back(**row);
    }
    return out;
  }
  state::RenderQueueRow only_row() {
    auto all = rows();
    if (all.size() != 1) throw std::runtime_error("expected one queue row, found " + std::to_string(all.size()));
    return all.front();
  }

  json farm_jobs() { return farm_.control("render/jobs"); }
  void create_fault(json fault) { farm_.control("render/create-fault", fault); }
  // Waits until the double holds a create of some key before its commit; answers the keys.
  json wait_arriving() {
    for (;;) {
      json keys = farm_.control("render/arriving");
      if (!keys.empty()) return keys;
      std::this_thread::sleep_for(5ms);
    }
  }

  ipc::test::Answer invoke(std::string name, std::string_view payload = "{}") {
    return ipc::test::invoke(*dispatcher_, std::move(name), payload);
  }

  FakeFarm farm_;
  testing::ScratchDir dir_;
  Runtime runtime_{4, 2};
  std::shared_ptr<AppContext> ctx_;
  std::shared_ptr<ipc::StateRegistry> states_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

}  // namespace vlx::render::test
