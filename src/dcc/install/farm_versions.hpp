// The farm's supported renderer versions of 3ds Max and Maya: a cache with a time to live that the bridge's
// capabilities answer reads, its single-flight background refresh, and the conversion of the service's software
// lists into the value the plug-ins read.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "api/api_client.hpp"

namespace vlx::dcc {

class FarmVersionsCache {
 public:
  using Clock = std::chrono::steady_clock;

  struct Snapshot {
    std::optional<nlohmann::json> value;
    Clock::time_point fetched_at;
    std::chrono::seconds ttl{0};
  };

  // The refresh's durations: one deadline for both requests, the life of a success and of a failure.
  std::chrono::seconds fetch_timeout{10};
  std::chrono::seconds ttl_ok{3600};
  std::chrono::seconds ttl_failed{60};

  // Nothing before the first refresh has ended.
  [[nodiscard]] std::optional<Snapshot> snapshot() const {
    std::lock_guard lock(mu_);
    return slot_;
  }
  void store(Snapshot snapshot) {
    std::lock_guard lock(mu_);
    slot_ = std::move(snapshot);
  }

  std::atomic<bool> running{false};
  std::atomic<bool> failing{false};

 private:
  mutable std::mutex mu_;
  std::optional<Snapshot> slot_;
};

// Starts the background refresh unless one is running; returns at once and cannot fail.
void start_farm_versions_refresh(std::shared_ptr<FarmVersionsCache> cache, api::ApiClient api,
                                 asio::any_io_executor ex);

// The refresh itself (awaitable, for tests): fetches "max" and "maya" together under one deadline and stores the
// outcome in the cache; clears the running flag at its end.
Task<void> refresh_farm_versions(std::shared_ptr<FarmVersionsCache> cache, api::ApiClient api);

// GET "/common/software/max" and ".../maya" at the same time, both within `limit`: the two answers, or the first
// failure ("timed out after 10s" past the limit).
[[nodiscard]] Task<tl::expected<std::pair<nlohmann::json, nlohmann::json>, std::string>> fetch_farm_software(
    api::ApiClient api, std::chrono::milliseconds limit);

// {dcc token: {year: {renderer key: {"addon_name", "status", "version"}}}} from the answers for "max" and "maya";
// none when an answer is malformed or neither has any "farm_renderers" list.
[[nodiscard]] std::optional<nlohmann::json> read_farm_renderers(const nlohmann::json& max_answer,
                                                                const nlohmann::json& maya_answer);

}  // namespace vlx::dcc
