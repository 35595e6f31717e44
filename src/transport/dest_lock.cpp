/*
 * Keeps two runs from writing into overlapping destination folders at once. `acquire_dest_lock`
 * turns a destination into a comparison key on the blocking pool, then asks the shared `DestLocks`
 * table for it. The table either records a holder and returns a guard, or names the job in the way
 * and keeps the caller's callback with that holder. Releasing the guard drops the holder and then
 * runs those callbacks, each of which can only prompt a new attempt, since nothing is reserved for
 * a waiter.
 */
#include "transport/dest_lock.hpp"

#include <limits.h>
#include <stdlib.h>

#include <vector>

#include "log.hpp"
#include "text.hpp"

namespace vlx::transport {

namespace fs = std::filesystem;

namespace {

// "." goes, ".." takes back the last component taken (and stays when there is none), the rest stays.
fs::path lexically_normal_components(const fs::path& path) {
  std::vector<fs::path> parts;
  fs::path root = path.root_path();
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    // A leading ".." is kept: "a/../../b" becomes "../b".
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  fs::path out = root;
  for (auto& part : parts) out /= part;
  return out;
}

std::optional<fs::path> real_path(const fs::path& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return fs::path(buffer);
}

// Whether `inner` is `outer` or lies inside it, whole components compared.
bool within(const fs::path& inner, const fs::path& outer) {
  // Comparing components keeps "/a/bc" outside "/a/b", which a plain string prefix test would not.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

DestLockGuard& DestLockGuard::operator=(DestLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    id_ = other.id_;
  }
  return *this;
}

void DestLockGuard::release() {
  // Emptying `table_` first makes a second release do nothing, and the local pointer keeps the
  // table alive through the call.
  auto table = std::move(table_);
  table_.reset();
  if (table) table->release(id_);
}

std::variant<DestLockGuard, DestRefused> DestLocks::try_acquire(const fs::path& key, const std::string& job_id,
                                                               std::function<void()> on_free) {
  std::lock_guard lock(mutex_);
  for (auto& [id, holder] : holders_) {
    // Overlap counts in both directions, so a held "/a/b" refuses "/a" as well as "/a/b/c". A job
    // that already holds a key is refused any other, even an unrelated one.
    if (holder.job_id != job_id && !within(holder.key, key) && !within(key, holder.key)) continue;
    // One callback per job and holder: a job that retries while still blocked keeps its first one.
    if (on_free && !holder.waiters.contains(job_id)) holder.waiters.emplace(job_id, std::move(on_free));
    return DestRefused{holder.job_id};
  }
  const std::uint64_t id = ++last_id_;
  holders_.emplace(id, Holder{key, job_id, {}});
  return DestLockGuard(shared_from_this(), id);
}

std::size_t DestLocks::size() const {
  std::lock_guard lock(mutex_);
  return holders_.size();
}

void DestLocks::release(std::uint64_t id) {
  std::map<std::string, std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    auto it = holders_.find(id);
    if (it == holders_.end()) return;
    waiters = std::move(it->second.waiters);
    holders_.erase(it);
  }
  // Outside the lock: a waiter may start its next attempt right away.
  for (auto& [job, callback] : waiters) {
    if (callback) callback();
  }
}

fs::path dest_lock_key(const fs::path& dest) {
  std::error_code ec;
  fs::path absolute = dest.is_absolute() ? dest : fs::absolute(dest, ec);
  if (ec) absolute = dest;
  const fs::path normal = lexically_normal_components(absolute);

  std::vector<fs::path> missing;
  fs::path probe = normal;
  std::optional<fs::path> resolved;
  // `realpath` fails on a path that doesn't exist yet, so the walk climbs to the deepest ancestor
  // that resolves. With "/data" linked to "/mnt/d" and "new" absent, "/data/new/sub" collects
  // "sub" and "new", then becomes "/mnt/d/new/sub".
  while (true) {
    if (auto real = real_path(probe)) {
      resolved = std::move(*real);
      break;
    }
    if (!probe.has_relative_path() || probe.filename().empty()) break;
    missing.push_back(probe.filename());
    probe = probe.parent_path();
  }
  fs::path canonical = normal;
  if (resolved) {
    canonical = *resolved;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) canonical /= *it;
  }
  // Lowercasing makes spellings that differ only in case collide, so the key serves for
  // comparison, not for opening files.
  return fs::path(unicode_lower(canonical.string()));
}

Task<std::variant<DestLockGuard, DestRefused>> acquire_dest_lock(fs::path dest, std::string job_id,
                                                                std::function<void()> on_free,
                                                                std::shared_ptr<DestLocks> table,
                                                                asio::thread_pool& blocking) {
  fs::path key;
  try {
    auto resolve = [dest] { return dest_lock_key(dest); };
    key = co_await spawn_blocking(blocking, std::move(resolve));
  } catch (...) {
    // If resolving throws, the key comes from the spelling alone, with links unresolved and a
    // relative path left relative.
    key = fs::path(unicode_lower(lexically_normal_components(dest).string()));
  }
  auto out = table->try_acquire(key, job_id, std::move(on_free));
  if (auto* refused = std::get_if<DestRefused>(&out)) {
    VLX_INFO_F(log::fields("job_id", job_id, "dest", dest.string(), "holder", refused->holder),
               "download refused: another run is writing into this folder");
  }
  co_return out;
}

}  // namespace vlx::transport
