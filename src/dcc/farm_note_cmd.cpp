/*
 * Answers from a one-entry cache while it is fresh; otherwise asks the service and stores the
 * outcome, failure included. The mutex guards only the slot and is not held across the request, so
 * callers that miss together each fetch.
 */
#include "dcc/farm_note_cmd.hpp"

#include "context/app_context.hpp"
#include "dcc/install/farm_versions.hpp"
#include "log.hpp"

namespace vlx::dcc {

std::optional<nlohmann::json> FarmNoteCache::fresh(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  // With a ttl of 60 s, an entry is served at 59.9 s and expired at exactly 60 s.
  if (!entry_ || now - entry_->stored >= entry_->ttl) return std::nullopt;
  return entry_->value;
}

void FarmNoteCache::store(Clock::time_point at, std::chrono::milliseconds ttl, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  entry_ = Entry{at, ttl, std::move(value)};
}

Task<nlohmann::json> dcc_farm_versions(AppContext& ctx, FarmNoteCache& cache) {
  if (auto cached = cache.fresh(FarmNoteCache::Clock::now())) co_return std::move(*cached);

  // Both answers or nothing: a page shown with one DCC's versions would read as the other being unsupported.
  auto fetched = co_await fetch_farm_software(ctx.api, cache.timing.limit);
  std::optional<nlohmann::json> value;
  std::string failure;
  if (!fetched) {
    failure = fetched.error();
  } else if (!(value = read_farm_renderers(fetched->first, fetched->second))) {
    failure = "the software answers could not be read";
  }
  if (!value) {
    VLX_DEBUG_F(log::fields("error", failure), "dcc_farm_versions: no answer \u2014 the page keeps the App's note");
  }
  // A failure is stored as JSON null, which `fresh` then returns as a hit. `value` stays engaged
  // after the move, so the ttl choice below still works.
  nlohmann::json answer = value ? std::move(*value) : nlohmann::json(nullptr);
  cache.store(FarmNoteCache::Clock::now(), value ? cache.timing.ttl_ok : cache.timing.ttl_failed, answer);
  co_return answer;
}

}  // namespace vlx::dcc
