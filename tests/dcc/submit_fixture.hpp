// Plug-in submission tests: the shared context on a real database file, signed in at the service double as user
// 42, the real render queue sending to the double, and a pipeline whose packaging, sidecar, payload and upload
// steps are small stand-ins (they belong to other modules): the stand-in upload records what it was given and can
// be held at a gate or made to fail.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "../api/fakefarm.hpp"
#include "auth/token_store.hpp"
#include "context/app_context.hpp"
#include "dcc/pipeline.hpp"
#include "dcc/submission_id.hpp"
#include "render/queue.hpp"
#include "runtime.hpp"
#include "state/clock.hpp"

namespace vlx::dcc::test {

using namespace std::chrono_literals;
using nlohmann::json;
using vlx::testing::FakeFarm;

inline constexpr std::string_view kSid = "6c1f7e2a-3b4d-4c5e-9f60-718293a4b5c6";

// Changes only the durations named here and leaves other fields at their defaults. They are a few
// seconds at most, so a test that runs into one of them still ends soon.
inline state::RenderTiming short_render_timing() {
  state::RenderTiming t;
  t.send = 3s;
  t.resolve_phase = 6s;
  t.resolve_request = 3s;
  t.commit_window = 4s;
  t.follow_up = 200ms;
  t.qc_lookup = 2s;
  return t;
}

// What the stand-in steps saw and how they behave; shared with the ops' closures.
struct StubSteps {
  using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Guards `uploads` only. The counters are atomic, while the error, the gate and the callbacks
  // are read without the lock, so set them before the submission starts.
  std::mutex mu;
  // One element for each upload call, holding the files that call was given.
  std::vector<std::vector<SubmitFileEntry>> uploads;
  std::atomic<int> upload_calls{0};
  std::atomic<int> enumerate_calls{0};
  std::optional<CmdError> upload_error;
  // Set: every upload waits here until the test sends a token (or forever).
  std::shared_ptr<Gate> upload_gate;
  // Called when an upload starts.
  std::function<void()> on_upload_start;
  // Called inside the upload before it ends (a sign-in switch mid-upload, for instance).
  std::function<void()> during_upload;
};

// The classifier's table as the product has it, small enough to keep beside the tests.
inline SubmitErrorKind kind_of_code(const std::string& code) {
  // The lists are searched by exact match, and a code found in none of them ends as Transient.
  for (const char* c : {"render.out-of-money", "render.not-packaged", "render.scene-info-invalid", "aws.forbidden-prefix",
                        "uploads.key-not-scoped", "uploads.quota-exceeded"}) {
    if (code == c) return SubmitErrorKind::Final;
  }
  for (const char* c : {"render.upload-auth", "render.upload-locked", "render.upload-poisoned"}) {
    if (code == c) return SubmitErrorKind::Offline;
  }
  if (code == "render.owner-changed" || code == "auth.account-changed") return SubmitErrorKind::OtherOwner;
  return SubmitErrorKind::Transient;
}

// The closures that count or record share ownership of `steps`, so it lives as long as the ops do.
// The other closures keep no state and answer from their arguments alone.
inline PipelineOps stub_ops(std::shared_ptr<StubSteps> steps) {
  PipelineOps ops;
  ops.read_scene_info_sidecar = [](const std::string& scene) -> CmdResult<json> {
    const auto path = std::filesystem::path(scene).parent_path() / (scene_stem(scene) + "_scene_info.json");
    std::ifstream in(path);
    // A missing sidecar is normal and reads as an empty object; only one that exists but is not a
    // JSON object is an error.
    if (!in) return json::object();
    // The `false` turns exceptions off: broken text gives a discarded value, which is checked
    // below.
    json doc = json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      return tl::unexpected(CmdError("render.scene-info-invalid", "scene_info sidecar is not valid JSON"));
    }
    return doc;
  };
  ops.require_account_key = [](const std::optional<std::string>& key) -> tl::expected<std::string, SubmitError> {
    if (key) return *key;
    // Offline and not Final, so a missing sign-in is treated as something that can still be put
    // right.
    return tl::unexpected(SubmitError::of(
        SubmitErrorKind::Offline, "profile: auth.no-token: not signed in \u2014 no auth token available; please sign in again"));
  };
  ops.check_houdini_output_name = [](const json&) -> CmdResult<void> { return {}; };
  // One row with a hash is enough to call the manifest pinned; rows without one are then left out
  // by `pinned_manifest_rows`.
  ops.manifest_is_pinned = [](const json& rows) {
    for (const auto& row : rows) {
      if (row.is_object() && row.contains("sha256")) return true;
    }
    return false;
  };
  ops.pinned_manifest_rows = [](const json& rows) -> CmdResult<std::vector<PinnedFile>> {
    std::vector<PinnedFile> out;
    for (const auto& row : rows) {
      if (row.contains("sha256")) out.push_back({row["path_local"].get<std::string>(), row["sha256"].get<std::string>()});
    }
    return out;
  };
  ops.reverify_packaged_files =
      [](const std::vector<PinnedFile>& rows) -> CmdResult<std::map<std::string, transport::SourceFingerprint>> {
    // Only size and modification time are read from disk. The hash of a row is not computed again,
    // so a test cannot provoke a hash mismatch through this step.
    std::map<std::string, transport::SourceFingerprint> out;
    for (const auto& row : rows) {
      struct stat st {};
      ::stat(row.path_local.c_str(), &st);
      out[row.path_local] = {static_cast<std::uint64_t>(st.st_size), st.st_mtime};
    }
    return out;
  };
  ops.plugin_manifest_failure = [](std::string_view dcc, const std::string&, ManifestPresence,
                                   const std::optional<std::string>& reason) {
    return SubmitError::of(SubmitErrorKind::Final, std::string(dcc) + " manifest failure" +
                                                       (reason ? ": " + *reason : std::string()));
  };
  // Counts the call and then fails with a code that `kind_of_code` maps to Final. The capture
  // lives in the closure and not in the coroutine's frame, so the ops have to outlive a task they
  // started.
  ops.enumerate_and_submit = [steps](EnumerateWork) -> Task<CmdResult<std::int64_t>> {
    steps->enumerate_calls.fetch_add(1);
    co_return tl::unexpected(CmdError("render.not-packaged", "stand-in enumerator"));
  };
  // The packaging counterpart succeeds. Both raise the same counter, so a test sees that an
  // enumerator ran but not which of the two.
  ops.enumerate_and_package = [steps](EnumerateWork work) -> Task<CmdResult<std::string>> {
    steps->enumerate_calls.fetch_add(1);
    co_return "packaged 1 file(s) for " + work.scene_path;
  };
  // The code is kept twice: as a field, and in front of the message as "code: message".
  ops.classify_submit_error = [](CmdError error, std::string) -> Task<SubmitError> {
    SubmitError e = SubmitError::of(kind_of_code(error.code), error.code + ": " + error.message);
    e.code = error.code;
    co_return e;
  };
  // The result is an empty `any`; the payload step below does not read the sidecars' names.
  ops.upload_sidecars = [](std::string, std::string, api::ApiClient) -> Task<CmdResult<std::any>> { co_return std::any(); };
  // The key, prefix and DCC are passed on from the inputs, and the other values are fixed, so a
  // test can tell which part of the payload came from the pipeline.
  ops.build_render_payload = [](PayloadInputs in) -> Task<CmdResult<render::RenderPayload>> {
    render::RenderPayload p;
    p.scene_path = in.scene_key;
    p.project_prefix = in.key_prefix;
    p.dcc = in.dcc;
    p.software = "maya_2024";
    p.renderer = "arnold";
    p.output_name = "beauty.exr";
    co_return p;
  };
  ops.upload_for_submit = [steps](SubmitUpload upload) -> Task<CmdResult<void>> {
    // Raised before anything else happens, so a test that sees the count change may still find
    // `uploads` unfilled.
    steps->upload_calls.fetch_add(1);
    if (steps->on_upload_start) steps->on_upload_start();
    {
      // The block ends the lock before the wait at the gate; held across it, a test calling for
      // `mu` would hang.
      std::lock_guard lock(steps->mu);
      steps->uploads.push_back(upload.files);
    }
    // Reports 50 of 100 bytes before the gate, so a test that holds the upload there can observe a
    // submission half way.
    transport::ProgressEvent half;
    half.total_bytes = 100;
    half.bytes_completed = 50;
    half.total_files = static_cast<std::uint32_t>(upload.files.size());
    half.bytes_per_sec = 25;
    upload.on_progress(half);
    // The local copy keeps the channel alive during the wait, even if the test lets go of its own
    // pointer.
    if (auto gate = steps->upload_gate) {
      // With `as_tuple` a closed or cancelled channel gives an error value instead of throwing,
      // and the upload then goes on as if it had received a token.
      auto [ec] = co_await gate->async_receive(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    if (steps->during_upload) steps->during_upload();
    // Comes after the first progress report and before the final one, so a failing upload leaves
    // the entry at half and sends no finished event.
    if (steps->upload_error) co_return tl::unexpected(*steps->upload_error);
    // Starts from the first report so that the totals stay the same and only the completed part
    // changes.
    transport::ProgressEvent done = half;
    done.bytes_completed = 100;
    done.files_completed = half.total_files;
    done.finished = true;
    done.outcome = transport::TransferOutcome::Complete;
    upload.on_progress(done);
    co_return CmdResult<void>{};
  };
  return ops;
}

// A scene with its file manifest, laid out as a plug-in writes it.
struct Scene {
  // Both are full local paths, in the same form as "path_local" in the manifest.
  std::string path;
  std::string texture;
};

class SubmitFixture : public ::testing::Test {
 protected:
  // The context has to exist first, because signing in stores the session and the account in it.
  SubmitFixture() : farm_(vlx::testing::two_user_seed()) {
    open_context();
    sign_in(42);
  }

  template <typename T>
  T run(Task<T> task) {
    // Blocks the calling thread until the task is done, which lets the helpers below be used as
    // plain functions.
    return block_on(runtime_.executor(), std::move(task));
  }
  // The same file for each context, so rows written before a second `open_context` are found again
  // after it.
  [[nodiscard]] std::filesystem::path db_path() const { return dir_.path() / "resume.sqlite3"; }
  [[nodiscard]] std::filesystem::path autopack() const { return dir_.path() / "autopack"; }

  // A fresh context and pipeline on the same file, as the next launch builds them.
  void open_context() {
    ContextOptions options;
    // A new store in memory each time: the session does not carry over to the next context, and a
    // test that reopens has to sign in again.
    options.token_store = std::make_shared<auth::MemoryTokenStore>();
    auto ctx = run(AppContext::create(runtime_.blocking_pool(), farm_.api_base(), db_path(), std::move(options)));
    // Throws because this also runs in the constructor, where the ASSERT macros cannot be used.
    if (!ctx) throw std::runtime_error(ctx.error().chain());
    ctx_ = *ctx;
    // Set before the pipeline is built, so its first send already runs with the short durations.
    ctx_->render_jobs->set_timing(short_render_timing());
    // The new registry starts empty, while `events_` keeps what earlier ones announced.
    registry_ = std::make_shared<SubmissionRegistry>(
        ctx_->recorder,
        [this](const SubmissionProgress& entry) {
          // Announcements can come from the runtime's threads while the test reads the list.
          std::lock_guard lock(events_mu_);
          events_.push_back(entry);
        },
        nullptr);
    std::filesystem::create_directories(autopack());
    pipeline_ = std::make_shared<AutopackagePipeline>(autopack(), ctx_, registry_, stub_ops(steps_),
                                                      runtime_.blocking_pool());
    // Answers that no variable is set, so the environment of the machine cannot change a result.
    pipeline_->env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  }

  void sign_in(int user) {
    // Whatever number is passed, anything but 42 signs in as the second seeded account. The number
    // itself still becomes the current account below, so it has to be that account's real id.
    auto [access, refresh] = user == 42 ? farm_.sign_in() : farm_.sign_in("second@example.com", "second-password");
    ctx_->api.install_session(access, refresh);
    ctx_->current_account->set(CurrentAccount{user, "users/" + std::to_string(user) + "/"});
  }
  void sign_out() { (void)run(ctx_->api.wipe_session()); }

  // A Maya scene in the autopack folder with its manifest (scene row and one texture) and a scene-info sidecar
  // carrying `sid` (none: the id is derived from the path).
  Scene write_scene(const std::string& stem = "shot", std::optional<std::string> sid = std::string(kSid)) {
    Scene s;
    // The scene lies in the autopack folder but its texture outside it, as a project's textures
    // would.
    s.path = (autopack() / (stem + ".ma")).string();
    s.texture = (dir_.path() / "tex" / (stem + "_wood.png")).string();
    std::filesystem::create_directories(std::filesystem::path(s.texture).parent_path());
    std::ofstream(s.path) << "//Maya ASCII scene\n";
    std::ofstream(s.texture) << "png";
    // The nested braces make an array of two objects, the scene's row first and the texture's
    // second.
    json manifest = {{"project_files",
                      {{{"path_server", "shot/" + stem + ".ma"}, {"path_local", s.path}},
                       {{"path_server", "shot/tex/" + stem + "_wood.png"}, {"path_local", s.texture}}}}};
    json info = json::object();
    // The id goes into both files or into neither, so the two never disagree unless a test
    // rewrites one of them.
    if (sid) {
      manifest["submission_id"] = *sid;
      info["submission_id"] = *sid;
    }
    // The files are named after the stem because `read_scene_info_sidecar` builds the same name
    // from the scene's path.
    write_json(stem + "_files.json", manifest);
    write_json(stem + "_scene_info.json", info);
    return s;
  }
  void write_json(const std::string& name, const json& doc) { std::ofstream(autopack() / name) << doc.dump(); }
  // Takes raw text, for sidecars that are not valid JSON and so could not come from `write_json`.
  void write_text(const std::string& name, const std::string& text) { std::ofstream(autopack() / name) << text; }

  // The outer optional tells whether an owner is given at all; an owner that is given may itself
  // be absent.
  SubmitAnswer submit(const std::string& scene, std::optional<std::optional<std::string>> owner = std::nullopt) {
    return run(dcc::submit(pipeline_, SubmitRequest{scene, std::string("maya"), owner}));
  }
  std::uint64_t resume(bool user) { return run(resume_inflight(pipeline_, user)); }

  // ---- what the file holds ----

  std::optional<state::InflightSubmitRow> inflight(const std::string& sid = std::string(kSid)) {
    auto row = run(ctx_->render_jobs->inflight_get(sid));
    // A database error throws, so an empty result can only mean that there is no such row.
    if (!row) throw std::runtime_error(row.error().chain());
    return *row;
  }
  std::vector<state::RenderQueueRow> queue_rows(const std::string& sid = std::string(kSid)) {
    // May hold several copies of one submission, since each queue row has a key of its own.
    auto rows = run(ctx_->render_jobs->by_package_job_id(sid));
    if (!rows) throw std::runtime_error(rows.error().chain());
    return *rows;
  }
  void exec_sql(const std::string& sql) {
    // A second connection to the same file, opened without the create flag: a missing database is
    // an error and not a new empty file.
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    db.exec(sql);
  }
  // A queue copy of the submission as an earlier session left it.
  void insert_queue_row(const std::string& key, const std::string& state, std::optional<std::int64_t> backend_job_id,
                        std::optional<std::string> last_error, std::int64_t owner = 42) {
    // The key serves as job id and idempotency key, and the owner's number also gives the space
    // prefix. Values are pasted into the text, so they must not contain a single quote.
    exec_sql(fmt::format(
        R"(INSERT INTO render_submission_jobs
           (job_id,idempotency_key,dcc,space_prefix,payload_json,package_job_id,state,backend_job_id,attempts,last_error,created_at,updated_at,owner_user_id)
           VALUES ('{0}','{0}','maya','users/{1}/','{{}}','{2}','{3}',{4},0,{5},0,0,{1}))",
        key, owner, kSid, state, backend_job_id ? std::to_string(*backend_job_id) : "NULL",
        last_error ? "'" + *last_error + "'" : "NULL"));
  }
  // An in-flight row as an earlier session left it.
  void put_inflight(const std::string& sid, const std::string& scene, std::optional<std::int64_t> owner,
                    std::int64_t age_secs = 0, std::int64_t attempts = 1, bool derived = false) {
    // The age is taken off both times, so 3600 makes a row that was created and last changed an
    // hour ago.
    const auto now = static_cast<std::int64_t>(state::now_unix_secs());
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    SQLite::Statement st(db, R"(INSERT INTO plugin_submit_inflight
        (sid,scene_name,client_id,sid_derived,attempts,last_error,created_at,updated_at,owner_user_id,owner_space_prefix,queue_mark)
        VALUES (?,?,'maya',?,?,NULL,?,?,?,?,0))");
    st.bind(1, sid);
    st.bind(2, scene);
    st.bind(3, derived ? 1 : 0);
    st.bind(4, attempts);
    st.bind(5, now - age_secs);
    st.bind(6, now - age_secs);
    // A parameter that is not bound is NULL in SQLite, so a row without an owner has neither an
    // owner id nor a prefix.
    if (owner) {
      st.bind(7, *owner);
      st.bind(8, "users/" + std::to_string(*owner) + "/");
    }
    st.exec();
  }

  json farm_jobs() { return farm_.control("render/jobs"); }
  std::vector<SubmissionProgress> events() {
    // Returns a copy made under the lock, so the test can go through it while more events arrive.
    std::lock_guard lock(events_mu_);
    return events_;
  }

  // Members are destroyed in reverse order, so the double, the folder and the runtime outlast the
  // context and the pipeline that use them.
  FakeFarm farm_;
  vlx::testing::ScratchDir dir_;
  Runtime runtime_{4, 4};
  std::shared_ptr<AppContext> ctx_;
  std::shared_ptr<StubSteps> steps_ = std::make_shared<StubSteps>();
  std::shared_ptr<SubmissionRegistry> registry_;
  PipelineHandle pipeline_;
  std::mutex events_mu_;
  std::vector<SubmissionProgress> events_;
};

}  // namespace vlx::dcc::test
