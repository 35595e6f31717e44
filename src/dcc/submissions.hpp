// `SubmissionRegistry`: what the front end sees of plug-in submissions. Every change of a submission is announced
// as "plugin-submission" with its `SubmissionProgress` and mirrored into the transfer history as a "plugin" row;
// `plugin_submissions` lists the entries the signed-in account may see. Nothing here is persisted: after a restart
// only what the resume of in-flight submissions registers again appears.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "runtime.hpp"
#include "transfers/recorder.hpp"
#include "transport/progress_event.hpp"

namespace vlx {
class AppContext;
}

namespace vlx::dcc {

struct SubmissionProgress {
  std::string submission_id;
  std::string scene_name;
  std::string dcc;
  std::string state = "received";
  double percent = 0;
  std::uint32_t files_completed = 0;
  std::uint32_t total_files = 0;
  std::uint64_t bytes_completed = 0;
  std::uint64_t total_bytes = 0;
  double bytes_per_sec = 0;
  std::optional<std::int64_t> job_id;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::optional<std::string> note;
  std::uint64_t seq = 0;
  std::vector<std::string> history{"received"};
  bool resumed = false;
  // The account the submission belongs to; decides who sees it. Not part of the JSON.
  std::optional<std::int64_t> owner;

  friend bool operator==(const SubmissionProgress&, const SubmissionProgress&) = default;
};

// The members in their fixed order; "errorCode" only when there is one, a number that is not finite as null.
[[nodiscard]] nlohmann::ordered_json to_json(const SubmissionProgress& entry);

class SubmissionRegistry {
 public:
  using Sink = std::function<void(const SubmissionProgress&)>;
  using OwnerLookup = std::function<std::optional<std::int64_t>()>;

  SubmissionRegistry() = default;
  // Every part is optional: a registry without them only keeps its entries.
  SubmissionRegistry(std::optional<transfers::TransfersRecorder> recorder, Sink sink, OwnerLookup current_user)
      : recorder_(std::move(recorder)), sink_(std::move(sink)), current_user_(std::move(current_user)) {}

  // A fresh entry in "received" (an existing id keeps its place in the order and loses its old record).
  // `history_owner`: given, the transfer row's owner (itself possibly none); absent, the recorder's current owner.
  // `start_flag` picks the history row's link when the entry is not resumed.
  void register_submission(const std::string& id, std::string scene_name, std::string dcc, bool resumed,
                           std::optional<std::optional<std::string>> history_owner, bool start_flag,
                           std::optional<std::int64_t> owner);
  void mark_retrying(const std::string& id, std::string note);
  void mark_packaged(const std::string& id, std::string note);
  void mark_submitted(const std::string& id, std::int64_t job_id);
  void mark_failed(const std::string& id, std::optional<std::string> code, std::string error);
  // One upload progress event of the submission's files.
  void update_progress(const std::string& id, const transport::ProgressEvent& event);

  [[nodiscard]] std::optional<SubmissionProgress> get(const std::string& id) const;
  [[nodiscard]] std::vector<SubmissionProgress> snapshot() const;

  void put_resume_owner(const std::string& id, std::optional<std::string> owner);
  // What was put for the id (itself possibly none), or nothing when nothing was put.
  [[nodiscard]] std::optional<std::optional<std::string>> take_resume_owner(const std::string& id);

 private:
  template <typename Change>
  void change(const std::string& id, Change&& apply);
  void publish(const SubmissionProgress& entry, const std::optional<std::optional<std::string>>& owner_override,
               bool start_flag) const;
  void mirror(const SubmissionProgress& entry, const std::optional<std::string>& owner, bool start_flag) const;

  mutable std::mutex resume_owners_mutex_;
  std::map<std::string, std::optional<std::string>> resume_owners_;

  mutable std::mutex entries_mutex_;  // "submissions mutex"
  std::vector<std::string> order_;
  std::map<std::string, SubmissionProgress> entries_;
  std::uint64_t counter_ = 0;

  std::optional<transfers::TransfersRecorder> recorder_;
  Sink sink_;
  OwnerLookup current_user_;
};

// `update_submission_progress`: the body of a submission upload's progress callback.
inline void update_submission_progress(SubmissionRegistry& registry, const std::string& id,
                                       const transport::ProgressEvent& event) {
  registry.update_progress(id, event);
}

// The command `plugin_submissions`: the entries without owner and those of the signed-in user id, in order.
[[nodiscard]] Task<CmdResult<nlohmann::json>> plugin_submissions(AppContext& ctx, const SubmissionRegistry& store);

}  // namespace vlx::dcc
