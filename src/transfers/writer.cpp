/*
 * Applies recorder messages one at a time, in a single coroutine on a strand, to open rows in
 * memory and to the transfers table. An Opening binds a tap id to a row, and the tap's later
 * messages reach the row through that binding; messages from an unbound tap are dropped. Progress
 * only changes memory and marks the row dirty, and flush saves it at most once per progress_every,
 * while a Finish from the row's last run is written at once. Changed row ids are gathered and sent
 * to the listener at most once per emit_every. The live figures and the hook are shared with other
 * code, so each has its own mutex.
 */
#include "transfers/writer.hpp"

#include <set>
#include <unordered_map>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include "log.hpp"
#include "state/clock.hpp"

namespace vlx::transfers {

namespace {

using Clock = std::chrono::steady_clock;
using state::TransferCounts;

// How bad a terminal state is; a later run only replaces a kept outcome of at most its own rank.
int rank(std::string_view state) {
  if (state == "failed") return 3;
  if (state == "partial") return 2;
  if (state == "sync-deferred") return 1;
  return 0;
}

// The outcome a row will end with, kept while other runs still report into it.
struct FinalOutcome {
  std::string state;
  int rank = 0;
  std::optional<std::string> reason;
};

// One open row in memory, with a part per run still reporting into it.
struct LiveRow {
  std::optional<std::int64_t> job_id;
  std::string engine_id;
  std::string current_file;
  std::optional<std::string> dest;
  TransferKind kind = TransferKind::upload;
  // The last state text a run sent. It stays until another run or event sends one; without it the
  // row shows "running".
  std::optional<std::string> state_override;
  std::optional<FinalOutcome> final_outcome;
  // When progress was last picked for saving, or the row was opened. The next save is due
  // progress_every later.
  Clock::time_point last_write;
  // The latest snapshot of each run, by tap id. A new snapshot replaces the old one, so the
  // figures are totals per run and not increments.
  std::map<std::uint64_t, ProgressSnapshot> parts;
  // What counts as done before the current parts: runs that ended while others went on, and the
  // table's earlier figures for an accumulating run.
  std::uint64_t base_bytes = 0;
  std::uint32_t base_files = 0;
  std::uint32_t files_failed = 0;
  bool dirty = false;

  // The base goes into both done and total. With a base of 100 bytes and one part at 50 of 200,
  // the row shows 150 of 300.
  [[nodiscard]] TransferCounts aggregates() const {
    TransferCounts c{base_bytes, base_bytes, base_files, base_files};
    for (const auto& [tap, part] : parts) {
      c.bytes_done += part.bytes_done;
      c.bytes_total += part.bytes_total;
      c.files_done += part.files_done;
      c.files_total += part.files_total;
    }
    return c;
  }
  [[nodiscard]] double speed() const {
    double sum = 0;
    for (const auto& [tap, part] : parts) sum += part.bytes_per_sec;
    return sum;
  }
  [[nodiscard]] std::string shown_state() const { return state_override.value_or("running"); }
};

// "downloads.disk-full" / "downloads.dest-invalid" for the reasons that mean the destination cannot take files.
std::optional<std::string> destination_code(std::string_view reason) {
  // The reason may be a sentence or already a code, such as the one record_download_event passes
  // on, so both forms map to the code.
  if (reason == "no space left on disk" || reason == "downloads.disk-full") return "downloads.disk-full";
  if (reason == "cannot write to the download folder" || reason == "downloads.dest-invalid") {
    return "downloads.dest-invalid";
  }
  return std::nullopt;
}

// The members below are used only by the coroutine and the handlers posted to its strand, so they
// need no lock. Only what is reached through shared_ or queue_ is visible to other threads.
class RecorderWriter : public std::enable_shared_from_this<RecorderWriter> {
 public:
  // When v2_at_start is set, closed_ starts out true and apply never closes the rows of the
  // previous launch.
  RecorderWriter(std::shared_ptr<RecorderShared> shared, std::shared_ptr<detail::RecorderQueue> queue,
                 asio::strand<asio::any_io_executor> strand)
      : shared_(std::move(shared)),
        queue_(std::move(queue)),
        strand_(strand),
        timer_(strand),
        closed_(shared_->v2_at_start) {}

  // Static, so the coroutine frame owns the writer from its creation on (a member coroutine would only hold
  // `this` until its first resumption).
  static Task<void> run(std::shared_ptr<RecorderWriter> self) { co_await self->loop(); }

 private:
  Task<void> loop() {
    // The queue keeps the waker and the writer keeps the queue, so a strong pointer here would
    // form a cycle and the writer would never be freed.
    std::weak_ptr<RecorderWriter> weak = weak_from_this();
    auto strand = strand_;
    queue_->set_waker([weak, strand] {
      // The cancel goes through the strand because a timer must not be used from two threads at
      // once.
      asio::post(strand, [weak] {
        if (auto writer = weak.lock()) writer->timer_.cancel();
      });
    });

    std::deque<RecorderMsg> batch;
    for (;;) {
      batch.clear();
      const auto took = queue_->take(batch);
      if (took == detail::RecorderQueue::Took::Closed) break;
      if (took == detail::RecorderQueue::Took::Messages) {
        for (auto& msg : batch) {
          co_await apply(msg);
          // Flushing after each message, not after the batch, keeps saves and events on time while
          // a long batch is worked off.
          co_await flush();
          shared_->counters.messages.fetch_add(1, std::memory_order_relaxed);
        }
        continue;
      }
      // There must be no suspension between the empty take and the wait below. A cancel posted in
      // between then runs only once the wait has begun, and so ends it instead of being lost.
      const auto deadline = next_deadline();
      // With nothing pending the timer sleeps until the waker cancels it.
      timer_.expires_at(deadline ? *deadline : Clock::time_point::max());
      boost::system::error_code ec;
      auto wait = asio::redirect_error(asio::use_awaitable, ec);
      co_await timer_.async_wait(wait);
      if (!ec) co_await flush();  // the deadline passed; a cancel means a message or the close arrived
    }

    // Every handle is gone: whatever is dirty is due now.
    const auto due = Clock::now() - shared_->timing.progress_every;
    // Back-dating makes the interval test in flush pass for each row, though only dirty ones are
    // written. They are saved in the state they show, not finished.
    for (auto& [id, row] : rows_) row.last_write = due;
    co_await flush();
    queue_->receiver_gone();
    shared_->writer_done.set_value();
  }

  // Asked anew on each call, so a changed setting takes effect for the next Opening. Missing
  // settings count as off.
  [[nodiscard]] bool v2_on() const { return shared_->settings && shared_->settings->ui_v2_cached_on(); }
  [[nodiscard]] state::TransfersStore& store() const { return *shared_->store; }
  void count_statement() { shared_->counters.statements.fetch_add(1, std::memory_order_relaxed); }

  [[nodiscard]] std::optional<Clock::time_point> next_deadline() const {
    std::optional<Clock::time_point> deadline;
    auto earliest = [&deadline](Clock::time_point t) {
      if (!deadline || t < *deadline) deadline = t;
    };
    // The first emission has no predecessor to keep a distance from, so it is due immediately.
    if (!changed_.empty()) earliest(last_emission_ ? *last_emission_ + shared_->timing.emit_every : Clock::now());
    for (const auto& [id, row] : rows_) {
      if (row.dirty) earliest(row.last_write + shared_->timing.progress_every);
    }
    return deadline;
  }

  // ---- flush ----

  Task<void> flush() {
    const auto now = Clock::now();
    const auto unix_now = state::now_unix_secs();
    // Copies of what is to be written, so that the loop with the suspensions below does not touch
    // rows_.
    struct Due {
      std::int64_t id;
      std::string state;
      TransferCounts counts;
    };
    std::vector<Due> due;
    for (auto& [id, row] : rows_) {
      if (!row.dirty || row.last_write + shared_->timing.progress_every > now) continue;
      // Cleared when the row is picked, not when the write succeeds. A failed write is therefore
      // only logged, and the row is saved again after a later message marks it dirty.
      row.dirty = false;
      row.last_write = now;
      due.push_back(Due{id, row.shown_state(), row.aggregates()});
    }
    for (auto& d : due) {
      count_statement();
      shared_->counters.progress_writes.fetch_add(1, std::memory_order_relaxed);
      auto written = co_await store().update_progress(d.id, std::move(d.state), d.counts, unix_now);
      if (!written) {
        VLX_WARN_F(log::fields("row", d.id, "error", written.error().chain()), "transfers: progress write failed");
      }
    }
    // The spacing counts from when the listener got the last event, not from when this flush began: the
    // writes above can take a while, and an event sent late must not bring the next one closer.
    if (!changed_.empty() && (!last_emission_ || Clock::now() >= *last_emission_ + shared_->timing.emit_every)) {
      // The set merges repeated changes: a row that changed ten times since the last event appears
      // once, and the ids are in ascending order.
      RowsChanged rows{std::vector<std::int64_t>(changed_.begin(), changed_.end())};
      changed_.clear();
      shared_->counters.events.fetch_add(1, std::memory_order_relaxed);
      notify(TransfersEvent(std::move(rows)));
      last_emission_ = Clock::now();
    }
  }

  void notify(const TransfersEvent& event) {
    // The hook is copied under the lock and called after it is released. It may then take the
    // mutex itself or be replaced while it runs. The call is synchronous, so a slow hook holds up
    // the writer.
    std::shared_ptr<const EventHook> hook;
    {
      std::lock_guard lock(shared_->hook_mutex);
      hook = shared_->hook;
    }
    if (hook && *hook) (*hook)(event);
  }

  // ---- live figures ----

  void refresh_live(std::int64_t id, const LiveRow& row) {
    const auto counts = row.aggregates();
    const auto unix_now = static_cast<std::int64_t>(state::now_unix_secs());
    std::lock_guard lock(shared_->live_mutex);
    auto [it, inserted] = shared_->live.try_emplace(id);
    auto& live = it->second;
    // Only a change in the bytes done moves this time, so it stands still while a run sends events
    // without getting further.
    if (inserted || live.bytes_done != counts.bytes_done) live.last_progress_at = unix_now;
    live.current_file = row.current_file;
    live.bytes_done = counts.bytes_done;
    live.bytes_total = counts.bytes_total;
    live.files_done = counts.files_done;
    live.files_total = counts.files_total;
    live.bytes_per_sec = row.speed();
  }
  void drop_live(std::int64_t id) {
    std::lock_guard lock(shared_->live_mutex);
    shared_->live.erase(id);
  }
  void record(std::uint64_t tap_id, std::int64_t id) {
    // The row must already be in rows_, since at() below throws otherwise.
    taps_[tap_id] = id;
    changed_.insert(id);
    refresh_live(id, rows_.at(id));
  }
  // Keeps an entry without a row, so the tap's later messages fall through bound_row until its
  // Finish removes the entry.
  void ignore(std::uint64_t tap_id) { taps_[tap_id] = std::nullopt; }

  // The in-memory row of this kind and engine id, if any.
  std::map<std::int64_t, LiveRow>::iterator find_row(TransferKind kind, const std::string& engine_id) {
    // Goes through the rows by ascending id, so the lowest id wins if several match.
    for (auto it = rows_.begin(); it != rows_.end(); ++it) {
      if (it->second.kind == kind && it->second.engine_id == engine_id) return it;
    }
    return rows_.end();
  }
  // The row a tap is recording into, when it is bound and the row is in memory.
  LiveRow* bound_row(std::uint64_t tap_id, std::int64_t* id_out) {
    // The pointer leads into rows_ and holds until that row is erased. The id is written only when
    // a row is found.
    auto tap = taps_.find(tap_id);
    if (tap == taps_.end() || !tap->second) return nullptr;
    auto row = rows_.find(*tap->second);
    if (row == rows_.end()) return nullptr;
    *id_out = row->first;
    return &row->second;
  }

  // ---- messages ----

  Task<void> apply(RecorderMsg& msg) {
    // Runs before the message is handled, so a row this message opens is not closed with the old
    // ones. The flag is set before the attempt, which means a failure is logged and not tried
    // again.
    if (!closed_ && v2_on()) {
      closed_ = true;
      count_statement();
      auto closed = co_await store().close_interrupted(state::now_unix_secs());
      if (!closed) {
        VLX_WARN_F(log::fields("error", closed.error().chain()),
                   "transfers: rows left open by the previous launch not closed");
      }
    }
    if (auto* m = std::get_if<Opening>(&msg)) {
      co_await opening(*m);
    } else if (auto* m = std::get_if<Progress>(&msg)) {
      shared_->counters.progress_messages.fetch_add(1, std::memory_order_relaxed);
      progress(*m);
    } else if (auto* m = std::get_if<Finish>(&msg)) {
      co_await finish(*m);
    } else if (auto* m = std::get_if<Paused>(&msg)) {
      co_await paused(*m);
    } else if (auto* m = std::get_if<SetTarget>(&msg)) {
      co_await set_target(*m);
    } else if (auto* m = std::get_if<GuideSeen>(&msg)) {
      co_await guide_seen(*m);
    } else if (auto* m = std::get_if<OmittedKeys>(&msg)) {
      co_await omitted(*m);
    } else if (auto* m = std::get_if<OwnerChanged>(&msg)) {
      co_await owner_changed(*m);
    }
  }

  // Picks the row for a new run: take over one in memory, join one in memory, or let open_row find
  // or insert one in the table. Each way out leaves the tap either bound to a row or ignored.
  Task<void> opening(Opening& m) {
    const auto tap_id = m.tap_id;
    const auto kind = m.begin.kind;
    const auto mode = m.begin.link.mode;
    if (!v2_on()) {
      ignore(tap_id);
      co_return;
    }
    // Compared when the message is applied, as the account may have changed since the run began.
    // Signed out, owner_ is empty and nothing new is recorded.
    if (!m.owner || !owner_ || *m.owner != *owner_) {
      VLX_DEBUG_F(log::fields("tid", tap_id), "transfers: run initiated under another session \u2014 not recorded");
      ignore(tap_id);
      co_return;
    }

    // Take-over of the open in-memory row by a re-received (or resumed) plug-in submission.
    if (mode == LinkMode::ReuseOpen || (mode == LinkMode::ResumeOpen && kind == TransferKind::plugin)) {
      if (auto it = find_row(kind, m.begin.engine_id); it != rows_.end()) {
        auto& row = it->second;
        // The earlier runs lose their binding, so events they still send cannot add to the row's
        // figures.
        for (const auto& [old_tap, part] : row.parts) taps_.erase(old_tap);
        row.parts.clear();
        row.parts.emplace(tap_id, m.progress);
        if (m.progress.state) row.state_override = m.progress.state;
        row.current_file = m.progress.current_file;
        row.dirty = true;
        record(tap_id, it->first);
        co_return;
      }
    }

    // A new submission under an id whose row is still open ends that row first.
    if (kind == TransferKind::plugin && mode == LinkMode::Fresh) {
      // Each round removes a row or one of its parts, so the loop ends. A row with three parts
      // takes three rounds: two fold into the base and the third writes the end of the row.
      for (auto it = find_row(kind, m.begin.engine_id); it != rows_.end(); it = find_row(kind, m.begin.engine_id)) {
        if (it->second.parts.empty()) {
          drop_live(it->first);
          rows_.erase(it);
          continue;
        }
        // Copied, because finish erases the part from the map while it still needs these values.
        const auto [part_tap, part] = *it->second.parts.begin();
        Finish interrupted{std::nullopt, part, "interrupted", std::nullopt, part_tap, 0};
        // finish finds the row through this binding. Without it, it would return early and the
        // loop would meet the same row again.
        taps_[part_tap] = it->first;
        co_await finish(interrupted);
      }
    }

    // Another run joins the open row of its key.
    if (mode != LinkMode::Fresh && mode != LinkMode::ReuseOpen && mode != LinkMode::Resend) {
      auto it = rows_.end();
      // A reopened row is named by its id, yet its kind and engine id must match too. The other
      // modes that can join are matched by kind and engine id alone.
      if (mode == LinkMode::Reopen) {
        auto found = rows_.find(m.begin.link.row_id);
        if (found != rows_.end() && found->second.kind == kind && found->second.engine_id == m.begin.engine_id) {
          it = found;
        }
      } else {
        it = find_row(kind, m.begin.engine_id);
      }
      if (it != rows_.end()) {
        it->second.parts[tap_id] = m.progress;
        record(tap_id, it->first);
        co_return;
      }
    }

    auto opened = co_await open_row(m);
    if (!opened) {
      VLX_WARN_F(log::fields("engine_id", m.begin.engine_id, "error", opened.error().chain()),
                 "transfers: could not record a transfer");
      // The run itself goes on; only its later messages are dropped.
      ignore(tap_id);
      co_return;
    }
    const auto [id, base_bytes, base_files] = *opened;
    LiveRow row;
    row.job_id = m.begin.backend_job_id;
    row.engine_id = m.begin.engine_id;
    row.current_file = m.progress.current_file;
    row.state_override = m.progress.state;
    row.dest = m.begin.dest;
    row.kind = kind;
    // The table has just received these figures, so the first progress save waits a full interval.
    row.last_write = Clock::now();
    row.parts.emplace(tap_id, m.progress);
    row.base_bytes = base_bytes;
    row.base_files = base_files;
    // The id can still be in memory under another engine id when a row is reopened. The stale
    // entry is then replaced.
    rows_.insert_or_assign(id, std::move(row));
    record(tap_id, id);
  }

  struct Opened {
    std::int64_t id;
    std::uint64_t base_bytes;
    std::uint32_t base_files;
  };

  // Finds, reopens or inserts the run's row in the table.
  Task<Result<Opened>> open_row(const Opening& m) {
    const auto& begin = m.begin;
    const auto mode = begin.link.mode;
    std::optional<state::TransferRow> found;
    if (mode == LinkMode::Resend) {
      // The earlier run's row, when it ended with files missing: the re-send finishes it rather than leaving it
      // beside a new row, and it answers to the new run's engine id from now on.
      count_statement();
      std::string earlier = begin.link.earlier_engine_id;
      auto row = co_await store().find_by_engine(begin.kind, std::move(earlier), owner_, false);
      if (!row) co_return tl::unexpected(std::move(row.error()));
      // Only a row that has ended in something other than "complete" is taken over. Otherwise
      // found stays empty and a new row is inserted below.
      if (*row && !(*row)->open() && (*row)->state != "complete") {
        count_statement();
        std::string engine = begin.engine_id;
        auto handed = co_await store().set_engine((*row)->id, std::move(engine));
        if (!handed) co_return tl::unexpected(std::move(handed.error()));
        found = std::move(*row);
      }
    } else if (mode != LinkMode::Fresh) {
      if (mode == LinkMode::Reopen) {
        const auto id = begin.link.row_id;
        count_statement();
        auto row = co_await store().get(id);
        if (!row) co_return tl::unexpected(std::move(row.error()));
        count_statement();
        auto owner = co_await store().owner_of(id);
        if (!owner) co_return tl::unexpected(std::move(owner.error()));
        // opening has already checked that owner_ is set, so a row without an owner does not pass
        // as ours.
        const bool ours = *row && *owner && **owner == owner_;
        if (!ours || (*row)->kind != state::kind_text(begin.kind)) {
          co_return fail(fmt::format("the resumed transfer row {} is gone or not this account's", id));
        }
        found = std::move(**row);
      } else {
        // These two modes accept only a row that is still open; the remaining ones may also revive
        // one that has ended. When no row is found, ResumeOpen fails and the others insert a new
        // row.
        const bool open_only = mode == LinkMode::ResumeOpen || mode == LinkMode::ReuseOpen;
        count_statement();
        auto row = co_await store().find_by_engine(begin.kind, begin.engine_id, owner_, open_only);
        if (!row) co_return tl::unexpected(std::move(row.error()));
        if (!*row && mode == LinkMode::ResumeOpen) {
          co_return fail(
              fmt::format("no open row of this account for the resumed {} \u2014 not recorded", begin.engine_id));
        }
        found = std::move(*row);
        if (found && mode == LinkMode::Repoint) {
          count_statement();
          auto repointed = co_await store().repoint(found->id, begin.label, begin.prefix, begin.dest);
          if (!repointed) co_return tl::unexpected(std::move(repointed.error()));
        }
      }
    }

    const auto unix_now = state::now_unix_secs();
    std::string shown = m.progress.state.value_or("running");
    if (found) {
      // Only an accumulating run builds on the stored figures. If the row has 300 bytes done and
      // the run starts at 0 of 200, it reopens at 300 of 500; in the other modes it would show 0
      // of 200.
      const std::uint64_t base_bytes = mode == LinkMode::Accumulate ? found->bytes_done : 0;
      const std::uint32_t base_files = mode == LinkMode::Accumulate ? found->files_done : 0;
      const TransferCounts counts{base_bytes + m.progress.bytes_done, base_bytes + m.progress.bytes_total,
                                  base_files + m.progress.files_done, base_files + m.progress.files_total};
      count_statement();
      auto reopened = co_await store().reopen(found->id, std::move(shown), counts, unix_now);
      if (!reopened) co_return tl::unexpected(std::move(reopened.error()));
      co_return Opened{found->id, base_bytes, base_files};
    }

    state::NewTransfer row;
    row.kind = begin.kind;
    row.engine_id = begin.engine_id;
    row.job_id = begin.backend_job_id;
    row.label = begin.label;
    row.prefix = begin.prefix;
    row.dest = begin.dest;
    row.bytes_total = m.progress.bytes_total;
    row.files_total = m.progress.files_total;
    row.state = std::move(shown);
    row.owner = owner_;
    // The asked keys are stored only with a new row; a reopened one takes the path above and
    // returns before this.
    if (m.asked_keys) row.entries_json = state::asked_keys_entries(*m.asked_keys);
    count_statement();
    auto inserted = co_await store().insert(std::move(row), unix_now);
    if (!inserted) co_return tl::unexpected(std::move(inserted.error()));
    count_statement();
    auto pruned = co_await store().prune(unix_now);
    if (!pruned) co_return tl::unexpected(std::move(pruned.error()));
    co_return Opened{*inserted, 0, 0};
  }

  void progress(Progress& m) {
    std::int64_t id = 0;
    LiveRow* row = bound_row(m.tap_id, &id);
    if (row == nullptr) return;
    if (m.progress.state) row->state_override = m.progress.state;
    row->current_file = m.progress.current_file;
    // Moves the snapshot away, so its state and file name have to be read first.
    row->parts[m.tap_id] = std::move(m.progress);
    row->dirty = true;
    refresh_live(id, *row);
    changed_.insert(id);
  }

  Task<void> finish(Finish& m) {
    std::int64_t id = 0;
    LiveRow* row = bound_row(m.tap_id, &id);
    // Erased before the null check, so the entry of an ignored tap goes as well and taps_ does not
    // keep finished runs.
    taps_.erase(m.tap_id);
    if (row == nullptr) co_return;

    std::optional<std::string> reason = m.reason;
    if (state::is_download(row->kind) && reason) {
      if (auto code = destination_code(*reason)) {
        reason = code;
        // Sent directly, without the spacing that applies to row changes.
        notify(TransfersEvent(DestUnavailable{*code, row->dest.value_or(""), std::string(state::kind_text(row->kind))}));
      }
    }
    if (m.job_id) row->job_id = m.job_id;
    row->files_failed += m.files_failed;
    const int r = rank(m.state);
    // The worst outcome wins, and among equals the latest. After "partial" (2) a "complete" (0)
    // changes nothing, while a "failed" (3) replaces both state and reason.
    if (!row->final_outcome || r >= row->final_outcome->rank) row->final_outcome = FinalOutcome{m.state, r, reason};
    changed_.insert(id);

    // Other runs still report, so the row stays open and this run moves into the base with what it
    // actually did. If it ends at 80 of 100 bytes beside a part at 10 of 50, the row goes from a
    // total of 150 to 90 of 130.
    if (row->parts.size() > 1) {
      row->parts.erase(m.tap_id);
      row->base_bytes += m.progress.bytes_done;
      row->base_files += m.progress.files_done;
      row->dirty = true;
      refresh_live(id, *row);
      co_return;
    }

    row->parts[m.tap_id] = m.progress;
    // Taken out of rows_ before the first suspension, so no later progress save can overwrite the
    // final state. The row pointer is dead after the erase; use last from here on.
    LiveRow last = std::move(*row);
    rows_.erase(id);
    auto counts = last.aggregates();
    auto files_failed = last.files_failed;
    if (last.kind == TransferKind::autodl && shared_->downloads) {
      count_statement();
      auto files = co_await shared_->downloads->files_of_job(last.engine_id);
      // The job's file list replaces the summed figures; if it cannot be read, the sums stand.
      // Files of 100 bytes done, unknown size (-1) done and 50 bytes failed for good give 100 of
      // 150 bytes, 2 of 3 files and 1 failed.
      if (files) {
        counts = TransferCounts{};
        files_failed = 0;
        for (const auto& f : *files) {
          const auto size = f.expected_size < 0 ? 0 : static_cast<std::uint64_t>(f.expected_size);
          counts.bytes_total += size;
          ++counts.files_total;
          if (f.state == "done") {
            counts.bytes_done += size;
            ++counts.files_done;
          } else if (f.state == "failed_permanent") {
            ++files_failed;
          }
        }
      }
    }
    std::string final_state = last.final_outcome ? last.final_outcome->state : std::string("running");
    std::optional<std::string> final_reason = last.final_outcome ? last.final_outcome->reason : std::nullopt;
    count_statement();
    auto written = co_await store().finish(id, std::move(final_state), counts, files_failed, std::move(final_reason),
                                           last.job_id, state::now_unix_secs());
    if (!written) {
      VLX_WARN_F(log::fields("row", id, "error", written.error().chain()), "transfers: terminal write failed");
    }
    // Dropped after the write, so readers have live figures until the table holds the final ones,
    // and dropped even if the write failed.
    drop_live(id);
  }

  Task<void> paused(const Paused& m) {
    // Ids are gathered first so that no iterator into rows_ is held across the writes. Several
    // rows may share an engine id; plug-in rows are left out.
    std::vector<std::int64_t> ids;
    for (const auto& [id, row] : rows_) {
      if (row.engine_id == m.engine_id && row.kind != TransferKind::plugin) ids.push_back(id);
    }
    for (const auto id : ids) {
      count_statement();
      auto written = co_await store().set_paused(id, m.paused, state::now_unix_secs());
      if (written) {
        changed_.insert(id);
      } else {
        VLX_WARN_F(log::fields("row", id, "error", written.error().chain()), "transfers: paused write failed");
      }
    }
  }

  Task<void> set_target(const SetTarget& m) {
    count_statement();
    // Asks the table and not rows_, so an upload that is no longer in memory can still get its
    // target.
    auto found = co_await store().find_upload_row(m.engine_id, owner_);
    if (!found) {
      VLX_WARN_F(log::fields("error", found.error().chain()), "transfers: target write failed");
      co_return;
    }
    if (!*found) {
      VLX_DEBUG_F(log::fields("engine_id", m.engine_id), "transfers: no upload row for the target");
      co_return;
    }
    count_statement();
    auto written = co_await store().set_target(**found, m.target);
    if (!written) {
      VLX_WARN_F(log::fields("error", written.error().chain()), "transfers: target write failed");
      co_return;
    }
    changed_.insert(**found);
  }

  Task<void> guide_seen(const GuideSeen& m) {
    count_statement();
    auto written = co_await store().set_guide_seen(m.row_id, owner_);
    if (!written) {
      VLX_WARN_F(log::fields("id", m.row_id, "error", written.error().chain()), "transfers: guide_seen write failed");
    } else if (*written > 0) {
      changed_.insert(m.row_id);
    }
  }

  Task<void> omitted(const OmittedKeys& m) {
    std::int64_t id = 0;
    LiveRow* row = bound_row(m.tap_id, &id);
    // Needs the tap's binding, so it has to be handled before that tap's Finish.
    if (row == nullptr || row->kind != TransferKind::upload) co_return;
    std::string entries = state::omitted_entries(m.keys);
    count_statement();
    auto written = co_await store().set_omitted(id, std::move(entries));
    if (!written) {
      VLX_WARN_F(log::fields("row", id, "error", written.error().chain()), "transfers: omitted write failed");
      co_return;
    }
    changed_.insert(id);
  }

  Task<void> owner_changed(const OwnerChanged& m) {
    if (!m.owner) {
      owner_.reset();
    } else {
      // last_owner_ survives a sign-out. Account A, signed out, then A again is no change, and its
      // runs keep recording; A, signed out, then B drops the rows in memory.
      const bool change = !last_owner_ || *last_owner_ != *m.owner;
      last_owner_ = m.owner;
      owner_ = m.owner;
      if (change) {
        // Bindings are emptied and not erased, so runs of the previous account are ignored until
        // they finish.
        for (auto& [tap, binding] : taps_) binding = std::nullopt;
        // Must come before the clear, or the listener would not learn which rows are no longer
        // live.
        for (const auto& [id, row] : rows_) changed_.insert(id);
        rows_.clear();
        std::lock_guard lock(shared_->live_mutex);
        shared_->live.clear();
      }
    }
    // Independent of the change test above: a forced message removes other owners' rows even when
    // the account is the same as before.
    if (m.forced && v2_on()) {
      count_statement();
      auto removed = co_await store().forget_other_owners(m.owner);
      if (!removed) {
        VLX_WARN_F(log::fields("error", removed.error().chain()), "transfers: could not remove the previous account's rows");
      } else if (*removed > 0) {
        VLX_INFO_F(log::fields("rows", *removed),
                   "transfers: another account signed in \u2014 the previous account's rows were removed");
      }
    }
  }

  std::shared_ptr<RecorderShared> shared_;
  std::shared_ptr<detail::RecorderQueue> queue_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;

  std::optional<std::string> owner_;
  std::optional<std::string> last_owner_;
  std::optional<Clock::time_point> last_emission_;
  std::unordered_map<std::uint64_t, std::optional<std::int64_t>> taps_;  // none: ignored
  std::map<std::int64_t, LiveRow> rows_;
  // Rows changed since the last event to the listener; flush empties it when it sends one.
  std::set<std::int64_t> changed_;
  bool closed_;
};

}  // namespace

// Returns at once. The coroutine and the timer share one strand, the spawned frame holds the only
// strong reference to the writer, and the end of the work is signalled through writer_done because
// the spawn is detached.
void start_writer(asio::any_io_executor ex, std::shared_ptr<RecorderShared> shared,
                  std::shared_ptr<detail::RecorderQueue> queue) {
  auto strand = asio::make_strand(ex);
  auto writer = std::make_shared<RecorderWriter>(std::move(shared), std::move(queue), strand);
  asio::co_spawn(strand, RecorderWriter::run(std::move(writer)), asio::detached);
}

}  // namespace vlx::transfers
