/*
 * Keeps one in-memory record per plug-in submission and passes its changes on to a sink and to the
 * transfer recorder. A registration or change takes the entries lock, edits the record, stamps it
 * with the next counter value and copies it; the copy is published after the lock is released, so
 * neither sink nor recorder runs under it. The mark and progress methods go through `change`,
 * which ignores an id that was not registered, so registration has to come first. In the history,
 * "received" opens a row, and later states reach it through the tap id remembered for the
 * submission until a final state forgets it.
 */
#include "dcc/submissions.hpp"

#include <algorithm>
#include <cmath>

#include "context/app_context.hpp"

namespace vlx::dcc {

using nlohmann::ordered_json;

namespace {

ordered_json finite_or_null(double value) { return std::isfinite(value) ? ordered_json(value) : ordered_json(nullptr); }

template <typename T>
ordered_json opt(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

bool is_final_state(const std::string& state) {
  return state == "failed" || state == "packaged" || state == "submitted";
}

transfers::ProgressSnapshot progress_block(const SubmissionProgress& entry) {
  transfers::ProgressSnapshot p;
  p.state = entry.state;
  p.bytes_done = entry.bytes_completed;
  p.bytes_total = entry.total_bytes;
  p.bytes_per_sec = entry.bytes_per_sec;
  p.files_done = entry.files_completed;
  p.files_total = entry.total_files;
  return p;
}

// Every change ends with this: a submission moves bytes only while it is "uploading".
void apply_speed_rule(SubmissionProgress& entry) {
  if (entry.state != "uploading") entry.bytes_per_sec = 0;
}

// The history takes its copy before the move; with the two lines swapped it would receive a
// moved-from text.
void enter_state(SubmissionProgress& entry, std::string state) {
  entry.history.push_back(state);
  entry.state = std::move(state);
}

}  // namespace

ordered_json to_json(const SubmissionProgress& e) {
  ordered_json j;
  j["submissionId"] = e.submission_id;
  j["sceneName"] = e.scene_name;
  j["dcc"] = e.dcc;
  j["state"] = e.state;
  j["percent"] = finite_or_null(e.percent);
  j["filesCompleted"] = e.files_completed;
  j["totalFiles"] = e.total_files;
  j["bytesCompleted"] = e.bytes_completed;
  j["totalBytes"] = e.total_bytes;
  j["bytesPerSec"] = finite_or_null(e.bytes_per_sec);
  j["jobId"] = opt(e.job_id);
  j["error"] = opt(e.error);
  if (e.error_code) j["errorCode"] = *e.error_code;
  j["note"] = opt(e.note);
  j["seq"] = e.seq;
  j["history"] = e.history;
  j["resumed"] = e.resumed;
  return j;
}

void SubmissionRegistry::register_submission(const std::string& id, std::string scene_name, std::string dcc,
                                             bool resumed, std::optional<std::optional<std::string>> history_owner,
                                             bool start_flag, std::optional<std::int64_t> owner) {
  SubmissionProgress copy;
  {
    std::lock_guard lock(entries_mutex_);
    ++counter_;
    // Tested before the assignment below creates the map entry. Afterwards the id would be found
    // in any case, stay out of `order_`, and be missing from `snapshot`.
    if (!entries_.contains(id)) order_.push_back(id);
    SubmissionProgress entry;
    entry.submission_id = id;
    entry.scene_name = std::move(scene_name);
    entry.dcc = std::move(dcc);
    entry.resumed = resumed;
    entry.owner = owner;
    entry.seq = counter_;
    entries_[id] = entry;
    copy = std::move(entry);
  }
  // Only a registration with an explicit owner carries its start flag to the history row; without one the row
  // takes the recorder's owner like any other change.
  if (history_owner) {
    publish(copy, history_owner, start_flag);
  } else {
    publish(copy, std::nullopt, false);
  }
}

// Runs `apply` on the stored entry, then the speed rule, then sets the new seq, and copies last so
// that the published record shows all of it. `apply` runs under the mutex, which is not recursive,
// so it must not call back into the registry.
template <typename Change>
void SubmissionRegistry::change(const std::string& id, Change&& apply) {
  std::optional<SubmissionProgress> copy;
  {
    std::lock_guard lock(entries_mutex_);
    // Counted even when the id turns out to be unknown, so seq values rise but may skip numbers.
    ++counter_;
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    apply(it->second);
    apply_speed_rule(it->second);
    it->second.seq = counter_;
    copy = it->second;
  }
  publish(*copy, std::nullopt, false);
}

void SubmissionRegistry::mark_retrying(const std::string& id, std::string note) {
  change(id, [&](SubmissionProgress& e) {
    enter_state(e, "retrying");
    e.error.reset();
    e.error_code.reset();
    e.note = std::move(note);
  });
}

void SubmissionRegistry::mark_packaged(const std::string& id, std::string note) {
  change(id, [&](SubmissionProgress& e) {
    enter_state(e, "packaged");
    e.job_id.reset();
    e.percent = 100;
    e.error.reset();
    e.error_code.reset();
    e.note = std::move(note);
  });
}

void SubmissionRegistry::mark_submitted(const std::string& id, std::int64_t job_id) {
  change(id, [&](SubmissionProgress& e) {
    enter_state(e, "submitted");
    e.job_id = job_id;
    e.percent = 100;
    e.error.reset();
    e.error_code.reset();
  });
}

// Percent, byte counts, job id and note stay as they were, so a failed entry still shows how far
// it got; only the speed falls to 0, through the speed rule.
void SubmissionRegistry::mark_failed(const std::string& id, std::optional<std::string> code, std::string error) {
  change(id, [&](SubmissionProgress& e) {
    enter_state(e, "failed");
    e.error = std::move(error);
    e.error_code = std::move(code);
  });
}

// 50 of 200 bytes gives 25 percent, and more bytes done than the total is held at 100. With a
// total of 0 there is nothing to divide by, so the percent is 0 until the event says finished,
// then 100.
void SubmissionRegistry::update_progress(const std::string& id, const transport::ProgressEvent& event) {
  double percent = 0;
  if (event.total_bytes > 0) {
    percent = static_cast<double>(event.bytes_completed) / static_cast<double>(event.total_bytes) * 100.0;
    percent = std::clamp(percent, 0.0, 100.0);
  } else {
    percent = event.finished ? 100.0 : 0.0;
  }
  // A finished event with any other outcome keeps the state at "uploading"; the failure itself has
  // to come through `mark_failed`.
  const bool complete = event.finished && event.outcome == transport::TransferOutcome::Complete;
  std::string state = complete ? "creating" : "uploading";
  change(id, [&](SubmissionProgress& e) {
    e.percent = percent;
    e.files_completed = event.files_completed;
    e.total_files = event.total_files;
    e.bytes_completed = event.bytes_completed;
    e.total_bytes = event.total_bytes;
    const double rate = event.bytes_per_sec;
    // Written as a negated comparison so that NaN, for which `rate > 0` is false, becomes 0 as
    // well.
    e.bytes_per_sec = (event.finished || !(rate > 0)) ? 0.0 : rate;
    // Entering a state only when it differs keeps the history to one item per transition: a
    // hundred progress events add a single "uploading".
    if (e.state != state) enter_state(e, std::move(state));
  });
}

std::optional<SubmissionProgress> SubmissionRegistry::get(const std::string& id) const {
  std::lock_guard lock(entries_mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<SubmissionProgress> SubmissionRegistry::snapshot() const {
  std::lock_guard lock(entries_mutex_);
  std::vector<SubmissionProgress> out;
  out.reserve(order_.size());
  // `at` throws for an id without an entry. That cannot happen while ids enter `order_` and
  // `entries_` under the same lock and nothing is removed; code that erases an entry must erase it
  // from both.
  for (const auto& id : order_) out.push_back(entries_.at(id));
  return out;
}

void SubmissionRegistry::put_resume_owner(const std::string& id, std::optional<std::string> owner) {
  std::lock_guard lock(resume_owners_mutex_);
  resume_owners_[id] = std::move(owner);
}

// Taking removes the value, so a second call for the same id gives nothing. A stored empty owner
// comes back as a filled outer optional around an empty inner one.
std::optional<std::optional<std::string>> SubmissionRegistry::take_resume_owner(const std::string& id) {
  std::lock_guard lock(resume_owners_mutex_);
  auto it = resume_owners_.find(id);
  if (it == resume_owners_.end()) return std::nullopt;
  auto owner = std::move(it->second);
  resume_owners_.erase(it);
  return owner;
}

void SubmissionRegistry::publish(const SubmissionProgress& entry,
                                 const std::optional<std::optional<std::string>>& owner_override,
                                 bool start_flag) const {
  // Visibility limits the sink alone. An entry of user 7 is withheld while user 8 or nobody is
  // signed in, yet it still goes on to the history below.
  bool visible = true;
  if (entry.owner && current_user_) {
    const auto user = current_user_();
    visible = user && *user == *entry.owner;
  }
  if (visible && sink_) {
    try {
      sink_(entry);
    } catch (...) {
      // A front end that cannot be told does not change the submission.
    }
  }
  if (!recorder_) return;
  // A given override is used even when it holds no owner; only an absent one asks the recorder.
  mirror(entry, owner_override ? *owner_override : recorder_->owner(), start_flag);
}

void SubmissionRegistry::mirror(const SubmissionProgress& entry, const std::optional<std::string>& owner,
                                bool start_flag) const {
  const auto& recorder = *recorder_;
  if (!recorder.is_recording()) return;
  if (entry.state == "received") {
    // The tap id ties later messages to this row. It is remembered before the opening is sent, so
    // the next change of the submission can find it.
    const std::uint64_t tap = recorder.next_tap_id();
    recorder.remember_submission(entry.submission_id, tap);
    transfers::Opening open;
    open.begin.backend_job_id = entry.job_id;
    // A resumed submission continues its interrupted row; a submission whose id came from the path starts a row
    // of its own; a plug-in id re-sent while its row is open takes that row over.
    open.begin.link.mode = entry.resumed ? transfers::LinkMode::ResumeOpen
                           : start_flag  ? transfers::LinkMode::Fresh
                                         : transfers::LinkMode::ReuseOpen;
    open.begin.engine_id = entry.submission_id;
    open.begin.label = entry.scene_name;
    open.begin.kind = transfers::TransferKind::plugin;
    open.progress = progress_block(entry);
    open.owner = owner;
    open.tap_id = tap;
    transfers::send_recorder_msg(recorder, std::move(open));
    return;
  }
  if (is_final_state(entry.state)) {
    // Forgetting returns the tap once, so a second final state for the same opening sends no
    // second finish.
    const auto tap = recorder.forget_submission(entry.submission_id);
    if (!tap) return;
    transfers::Finish finish{entry.job_id, progress_block(entry), entry.state, entry.error, *tap, 0};
    transfers::send_recorder_msg(recorder, std::move(finish));
    return;
  }
  const auto tap = recorder.submission_tap(entry.submission_id);
  if (!tap) return;
  transfers::send_recorder_msg(recorder, transfers::Progress{progress_block(entry), *tap});
}

Task<CmdResult<nlohmann::json>> plugin_submissions(AppContext& ctx, const SubmissionRegistry& store) {
  const auto key = co_await ctx.api.current_account_key();
  const std::optional<std::int64_t> user = key ? api::user_id_of_account_key(*key) : std::nullopt;
  // Started as an array so that an empty list is sent as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& entry : store.snapshot()) {
    if (entry.owner && (!user || *user != *entry.owner)) continue;
    // Goes through text to turn the ordered JSON into the plain type the command returns, which
    // sorts its keys by name.
    out.push_back(nlohmann::json::parse(to_json(entry).dump()));
  }
  co_return out;
}

}  // namespace vlx::dcc
