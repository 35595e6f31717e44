/*
 * Sorts job updates by their status word and queues those the notification driver needs.
 * on_job_update classifies the update, uses a bounded set of finished jobs to decide whether other
 * words matter, fills in a missing user and sends a DriverEvent. It does no settings or database
 * work itself, leaving those decisions to the driver.
 */
#include "notify/event.hpp"

#include <array>
#include <utility>

#include "text.hpp"

namespace vlx::notify {

JobClass classify_job_event(std::string_view status) {
  static constexpr std::array<std::pair<std::string_view, JobClass>, 6> kWords = {{
      {"JobFailed", JobClass::Failed},
      {"JobCompletedNoOutput", JobClass::Failed},
      {"JobCompleted", JobClass::Completed},
      {"Completed", JobClass::Completed},
      {"JobRenderFinished", JobClass::Completed},
      {"UserDeleted", JobClass::Deleted},
  }};
  const std::string_view word = trim_unicode_space(status);
  for (const auto& [text, cls] : kWords) {
    if (word == text) return cls;
  }
  return JobClass::Other;
}

void BoundedJobSet::add(std::int64_t job_id) {
  std::lock_guard lock(mutex_);
  // Emptying the full set bounds memory without tracking age. The cost is that a job forgotten
  // this way no longer gets its later update of another class queued.
  if (ids_.size() >= limit_) ids_.clear();
  ids_.insert(job_id);
}

bool BoundedJobSet::add_new(std::int64_t job_id) {
  std::lock_guard lock(mutex_);
  if (ids_.size() >= limit_) ids_.clear();
  return ids_.insert(job_id).second;
}

bool BoundedJobSet::remove(std::int64_t job_id) {
  std::lock_guard lock(mutex_);
  return ids_.erase(job_id) > 0;
}

std::size_t BoundedJobSet::size() const {
  std::lock_guard lock(mutex_);
  return ids_.size();
}

void NotifyJobListener::on_job_update(const realtime::JobUpdate& update, bool replayed) {
  if (update.job_id <= 0) return;
  const JobClass cls = classify_job_event(update.status);
  switch (cls) {
    case JobClass::Deleted:
      return;
    case JobClass::Failed:
    case JobClass::Completed:
      seen_finished_.add(update.job_id);
      break;
    case JobClass::Other:
      // Removing the id is also the test: after "JobFailed", the first word outside the table is
      // queued and lets the driver forget the job, while the next finds no id and stops here.
      if (!seen_finished_.remove(update.job_id)) return;
      break;
  }
  std::int64_t user_id = update.user_id;
  // The owner is read at queueing time. The driver compares this id with the owner it sees later,
  // so an account change in between drops the event.
  if (user_id <= 0) user_id = owner_->get().value_or(0);
  // A driver that has ended drops the event.
  (void)queue_->send(DriverEvent{cls, update.job_id, update.ts, user_id, replayed});
}

}  // namespace vlx::notify
