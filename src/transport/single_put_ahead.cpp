#include "transport/single_put_ahead.hpp"

#include "transport/orchestrator.hpp"

namespace vlx::transport {

bool SinglePutAhead::begin(const std::string& key) {
  std::lock_guard lock(mutex_);
  return entries_.try_emplace(key).second;
}

void SinglePutAhead::put(const std::string& key, PreparedPut prepared) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.slot != Slot::Preparing) return;
  it->second.slot = Slot::Ready;
  it->second.prepared = std::move(prepared);
}

std::optional<PreparedPut> SinglePutAhead::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(key);
  it->second.slot = Slot::Taken;
  return std::exchange(it->second.prepared, std::nullopt);
}

std::size_t SinglePutAhead::ready() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [key, entry] : entries_) n += entry.slot == Slot::Ready ? 1 : 0;
  return n;
}

Task<void> prepare_single_put(std::shared_ptr<const Orchestrator> run, std::string key,
                              std::filesystem::path source_path, std::uint64_t size) {
  // A file the ledger has as up is normally settled without a PUT; signing it would be wasted.
  auto row = co_await run->resume->job_by_key(key);
  if (!row || (*row && (*row)->state == "complete")) co_return;
  const bool absent = !*row;
  co_await prepare_unsettled_single_put(std::move(run), std::move(key), std::move(source_path), size, absent);
}

Task<void> prepare_unsettled_single_put(std::shared_ptr<const Orchestrator> run, std::string key,
                                        std::filesystem::path source_path, std::uint64_t size, bool row_absent) {
  auto fingerprint = stat_fingerprint(source_path);
  if (!fingerprint || fingerprint->size != size || run->cancelled()) co_return;
  auto read_crc = [path = source_path, size] { return crc32_of_range(path, 0, size); };
  auto crc = co_await spawn_blocking(run->api.blocking_pool(), std::move(read_crc));
  if (!crc || run->cancelled()) co_return;
  auto url = co_await run->upload->single_signer->sign(run->upload, key, crc32_base64(*crc));
  if (!url) co_return;
  run->upload->single_ahead->put(key, PreparedPut{*fingerprint, *crc, std::move(*url), std::chrono::steady_clock::now(), row_absent});
}

}  // namespace vlx::transport
