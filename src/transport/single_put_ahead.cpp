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
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.slot != Slot::Preparing) return;
    it->second.slot = Slot::Ready;
    it->second.prepared = std::move(prepared);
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
  co_return std::exchange(entry.prepared, std::nullopt);
}

std::size_t SinglePutAhead::ready() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [key, entry] : entries_) n += entry.slot == Slot::Ready && entry.prepared ? 1 : 0;
  return n;
}

namespace {

// Ends a preparation that kept nothing, on every way out of it.
struct AbandonUnlessPut {
  std::shared_ptr<SinglePutAhead> ahead;
  std::string key;
  ~AbandonUnlessPut() { ahead->abandon(key); }
};

}  // namespace

Task<void> prepare_single_put(std::shared_ptr<const Orchestrator> run, PrepareJob job) {
  AbandonUnlessPut guard{run->upload->single_ahead, job.key};
  // A file the ledger has as up is normally settled without a PUT; signing it would be wasted.
  auto row = co_await run->resume->job_by_key(job.key);
  if (!row || (*row && (*row)->state == "complete")) co_return;
  const bool absent = !*row;
  co_await prepare_unsettled_single_put(std::move(run), std::move(job), absent);
}

Task<void> prepare_unsettled_single_put(std::shared_ptr<const Orchestrator> run, PrepareJob job, bool row_absent) {
  AbandonUnlessPut guard{run->upload->single_ahead, job.key};
  auto fingerprint = stat_fingerprint(job.source_path);
  if (!fingerprint || fingerprint->size != job.size || run->cancelled()) co_return;
  PreparedPut prepared{*fingerprint, 0, {}, {}};
  // A small file is read whole and its checksum taken of those bytes, which its PUT then sends; a larger one is
  // only checksummed, and read again for its PUT.
  if (job.size <= kPreparedBodyMax) {
    auto read = [path = job.source_path, size = job.size] { return read_single_put_body(path, size); };
    auto body = co_await spawn_blocking(run->api.blocking_pool(), std::move(read));
    if (!body || body->size() != job.size || run->cancelled()) co_return;
    prepared.crc = crc32_of(*body);
    prepared.body = std::move(*body);
  } else {
    auto read_crc = [path = job.source_path, size = job.size] { return crc32_of_range(path, 0, size); };
    auto crc = co_await spawn_blocking(run->api.blocking_pool(), std::move(read_crc));
    if (!crc || run->cancelled()) co_return;
    prepared.crc = *crc;
  }
  // The row goes in while the file is still ahead of its turn, so its worker writes nothing before the PUT. It is
  // the row the worker would write: a later run or resume judges it the same way, whether or not the PUT came.
  if (row_absent && run->upload->single_ahead->preparing(job.key)) {
    auto claimed = co_await run->resume->insert_new_job(
        single_put_row(*run, job.key, job.source_path, job.part_size, job.size, fingerprint->mtime, prepared.crc));
    // Nothing is kept when a row came meanwhile: the worker judges it in its turn.
    if (!claimed || !claimed->id) co_return;
    prepared.row_id = claimed->id;
  }
  auto url = co_await run->upload->single_signer->sign(run->upload, job.key, crc32_base64(prepared.crc));
  if (!url) co_return;
  prepared.url = std::move(*url);
  prepared.signed_at = std::chrono::steady_clock::now();
  run->upload->single_ahead->put(job.key, std::move(prepared));
}

}  // namespace vlx::transport
