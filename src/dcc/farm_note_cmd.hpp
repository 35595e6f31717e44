// The command `dcc_farm_versions`: the farm's supported renderer versions of 3ds Max and Maya for the plug-in
// pages, asked of the service within a time limit and kept for an hour (a failed answer for a minute, so a page
// that asks again at once does not wait again). Separate from the bridge's background refresh and its cache.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "runtime.hpp"

namespace vlx {
class AppContext;
}

namespace vlx::dcc {

// The command's limits; tests shorten them, the product keeps the defaults.
struct FarmNoteTiming {
  std::chrono::milliseconds limit{10'000};       // both requests together
  std::chrono::milliseconds ttl_ok{3'600'000};   // a value read from both answers
  std::chrono::milliseconds ttl_failed{60'000};  // null after a failed attempt
};

// The process-wide slot, held as managed state.
class FarmNoteCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FarmNoteCache(FarmNoteTiming timing = {}) : timing(timing) {}

  [[nodiscard]] std::optional<nlohmann::json> fresh(Clock::time_point now) const;
  void store(Clock::time_point at, std::chrono::milliseconds ttl, nlohmann::json value);

  const FarmNoteTiming timing;

 private:
  struct Entry {
    Clock::time_point stored;
    std::chrono::milliseconds ttl;
    nlohmann::json value;
  };
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
};

// The versions value, or null when the service did not give both answers in time; never fails.
[[nodiscard]] Task<nlohmann::json> dcc_farm_versions(AppContext& ctx, FarmNoteCache& cache);

}  // namespace vlx::dcc
