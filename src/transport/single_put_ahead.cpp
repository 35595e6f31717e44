#include "transport/single_put_ahead.hpp"

#include <boost/asio/as_tuple.hpp>

#include "transport/orchestrator.hpp"
#include "transport/single_put.hpp"

namespace vlx::transport {

bool SinglePutAhead::begin(const std::string& key) {
  std::lock_guard lock(mutex_);
  return entries_.try_emplace(key).second;
}

void SinglePutAhead::put(const std::string& key, PreparedPut prepared) { settle(key, std::move(prepared)); }

void SinglePutAhead::abandon(const std::string& key) { settle(key, std::nullopt); }

void SinglePutAhead::settle(const std::string& key, std::optional<PreparedPut> prepared) {
  std::shared_ptr<Signal> taker;
  std::shared_ptr<BudgetPermit> given_back;  // goes after the lock
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.slot != Slot::Preparing) return;
    // A request waiting for the budget meanwhile may not have found these bytes to give back: they go now. Checked
    // under the lock that `give_back_bodies` takes, so a request that starts waiting later finds them there.
    if (prepared && prepared->budget && prepared->budget->others_waiting()) {
      prepared->body.reset();
      given_back = std::move(prepared->budget);
    }
    it->second.slot = Slot::Ready;
    it->second.prepared = std::move(prepared);
    if (it->second.prepared && it->second.prepared->budget) ++holding_;
    taker = std::move(it->second.taker);
  }
  if (taker) taker->try_send(boost::system::error_code{});
}

bool SinglePutAhead::preparing(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  return it != entries_.end() && it->second.slot == Slot::Preparing;
}

Task<std::optional<PreparedPut>> SinglePutAhead::take(const std::string& key) {
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Signal> wait;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = entries_.try_emplace(key);
    if (!inserted && it->second.slot == Slot::Preparing) {
      wait = std::make_shared<Signal>(ex, 1);
      it->second.taker = wait;
    } else {
      it->second.slot = Slot::Taken;
    }
  }
  if (wait) (void)co_await wait->async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mutex_);
  auto& entry = entries_[key];
  entry.slot = Slot::Taken;
  if (entry.prepared && entry.prepared->budget) --holding_;
  co_return std::exchange(entry.prepared, std::nullopt);
}

void SinglePutAhead::give_back_bodies() {
  std::vector<std::shared_ptr<BudgetPermit>> given_back;  // released after the lock
  {
    std::lock_guard lock(mutex_);
    if (holding_ == 0) return;
    for (auto& [key, entry] : entries_) {
      if (entry.slot != Slot::Ready || !entry.prepared || !entry.prepared->budget) continue;
      entry.prepared->body.reset();
      given_back.push_back(std::move(entry.prepared->budget));
    }
    holding_ = 0;
  }
}

void SinglePutAhead::reclaim_from(ByteBudget& budget) {
  std::call_once(reclaimer_, [this, &budget] {
    budget.add_reclaimer(weak_from_this(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->give_back_bodies();
    });
  });
}

std::size_t SinglePutAhead::ready() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [key, entry] : entries_) n += entry.slot == Slot::Ready && entry.prepared ? 1 : 0;
  return n;
}

namespace {

// Ends the preparations that kept nothing, on every way out of them.
struct AbandonUnlessPut {
  std::shared_ptr<SinglePutAhead> ahead;
  std::vector<std::string> keys;  // emptied once the key's preparation is put
  ~AbandonUnlessPut() {
    for (const auto& key : keys) {
      if (!key.empty()) ahead->abandon(key);
    }
  }
};

// One file read and checksummed, on the blocking pool: its fingerprint and CRC-32, and for a small file the bytes
// the CRC was taken of (its PUT sends them). Nothing for a file that changed since planning or could not be read.
std::optional<PreparedPut> read_ahead(const PrepareJob& job) {
  auto fingerprint = stat_fingerprint(job.source_path);
  if (!fingerprint || fingerprint->size != job.size) return std::nullopt;
  PreparedPut prepared{*fingerprint, 0, {}, {}, std::nullopt, std::nullopt};
  if (job.size <= kPreparedBodyMax) {
    auto body = read_single_put_body(job.source_path, job.size);
    if (!body || body->size() != job.size) return std::nullopt;
    prepared.crc = crc32_of(*body);
    prepared.body = std::move(*body);
  } else {
    auto crc = crc32_of_range(job.source_path, 0, job.size);
    if (!crc) return std::nullopt;
    prepared.crc = *crc;
  }
  return prepared;
}

}  // namespace

Task<void> prepare_single_put(std::shared_ptr<const Orchestrator> run, PrepareJob job) {
  AbandonUnlessPut guard{run->upload->single_ahead, {job.key}};
  // A file the ledger has as up is normally settled without a PUT; signing it would be wasted.
  auto row = co_await run->resume->job_by_key(job.key);
  if (!row || (*row && (*row)->state == "complete")) co_return;
  const bool absent = !*row;
  std::vector<PrepareJob> jobs;
  jobs.push_back(std::move(job));
  std::vector<bool> rows_absent(1, absent);
  co_await prepare_unsettled_single_puts(std::move(run), std::move(jobs), std::move(rows_absent));
}

Task<void> prepare_unsettled_single_puts(std::shared_ptr<const Orchestrator> run, std::vector<PrepareJob> jobs,
                                         std::vector<bool> rows_absent) {
  const auto& ahead = run->upload->single_ahead;
  AbandonUnlessPut guard{ahead, {}};
  for (const auto& job : jobs) guard.keys.push_back(job.key);
  if (run->cancelled()) co_return;
  // Lambdas with owning captures are named before the co_await (GCC 12 would free them twice).
  auto read = [jobs] {
    std::vector<std::optional<PreparedPut>> read;
    read.reserve(jobs.size());
    for (const auto& job : jobs) read.push_back(read_ahead(job));
    return read;
  };
  std::vector<std::optional<PreparedPut>> prepared = co_await spawn_blocking(run->api.blocking_pool(), std::move(read));
  if (run->cancelled()) co_return;
  // The bytes read are kept only with their share of the byte budget, one admission for all of them, and only when
  // it is free at once: a preparation never waits for the budget, since the PUTs it would wait for may be the ones
  // that need it. Without a share each file reads its bytes again in its turn.
  std::uint64_t body_bytes = 0;
  bool bodies = false;
  for (const auto& p : prepared) {
    if (!p || !p->body) continue;
    bodies = true;
    body_bytes += p->body->size();
  }
  if (bodies) {
    std::shared_ptr<BudgetPermit> share;
    if (auto admitted = run->budget->try_acquire(body_bytes)) {
      share = std::make_shared<BudgetPermit>(std::move(*admitted));
      ahead->reclaim_from(*run->budget);
    }
    for (auto& p : prepared) {
      if (!p || !p->body) continue;
      if (share) {
        p->budget = share;
      } else {
        p->body.reset();
      }
    }
  }

  // The rows go in while the files are still ahead of their turn, so their workers write nothing before the PUT.
  // Each is the row its worker would write: a later run or resume judges it the same way, whether or not the PUT
  // came.
  std::vector<std::size_t> inserted;
  std::vector<state::UploadJobRow> rows;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!prepared[i] || !rows_absent[i] || !ahead->preparing(jobs[i].key)) continue;
    const PrepareJob& job = jobs[i];
    inserted.push_back(i);
    rows.push_back(single_put_row(*run, job.key, job.source_path, job.part_size, job.size, prepared[i]->fingerprint.mtime,
                                  prepared[i]->crc));
  }
  if (!rows.empty()) {
    auto claimed = co_await run->resume->insert_new_jobs(std::move(rows));
    for (std::size_t n = 0; n < inserted.size(); ++n) {
      auto& slot = prepared[inserted[n]];
      // Nothing is kept when a row came meanwhile: the worker judges it in its turn.
      if (!claimed || !(*claimed)[n] || !(*claimed)[n]->id) {
        slot.reset();
      } else {
        slot->row_id = (*claimed)[n]->id;
      }
    }
  }

  std::vector<std::size_t> signing;
  std::vector<std::pair<std::string, std::string>> files;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!prepared[i]) continue;
    signing.push_back(i);
    files.emplace_back(jobs[i].key, crc32_base64(prepared[i]->crc));
  }
  if (files.empty()) co_return;
  auto urls = co_await run->upload->single_signer->sign_all(run->upload, std::move(files));
  const auto signed_at = std::chrono::steady_clock::now();
  for (std::size_t n = 0; n < signing.size(); ++n) {
    const std::size_t i = signing[n];
    if (!urls[n]) continue;
    prepared[i]->url = std::move(*urls[n]);
    prepared[i]->signed_at = signed_at;
    ahead->put(jobs[i].key, std::move(*prepared[i]));
    guard.keys[i].clear();
  }
}

}  // namespace vlx::transport
