#include "dcc/install/farm_versions.hpp"

#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "race.hpp"

namespace vlx::dcc {

using nlohmann::json;

namespace {

struct FarmKey {
  std::string_view farm;   // the service's name
  std::string_view token;  // the DCC token the plug-ins read
};
constexpr std::array<FarmKey, 2> kFarmKeys = {{{"max", "3dsmax"}, {"maya", "maya"}}};

bool is_year(std::string_view text) {
  if (text.size() != 4) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// One answer into `out` under its token; false when the answer is malformed as a whole.
bool read_answer(const json& answer, std::string_view token, json& out, bool& saw_renderers) {
  if (!answer.is_object()) return false;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) return false;
  json years = json::object();
  for (const json& entry : *data) {
    if (!entry.is_object()) continue;
    auto renderers = entry.find("farm_renderers");
    if (renderers == entry.end()) continue;
    if (!renderers->is_array()) return false;
    saw_renderers = true;
    auto version_value = entry.find("software_version_value");
    if (version_value == entry.end() || !version_value->is_string()) continue;
    const auto& text = version_value->get_ref<const std::string&>();
    // The year is what follows the last "_"; a value without one names no year.
    const auto underscore = text.rfind('_');
    if (underscore == std::string::npos) continue;
    const std::string_view year = std::string_view(text).substr(underscore + 1);
    if (!is_year(year)) continue;
    for (const json& element : *renderers) {
      if (!element.is_object()) continue;
      auto key = element.find("renderer_key");
      auto addon = element.find("addon_name");
      auto status = element.find("status");
      auto version = element.find("version");
      if (key == element.end() || !key->is_string() || key->get_ref<const std::string&>().empty()) continue;
      if (addon == element.end() || !addon->is_string()) continue;
      if (status == element.end() || !status->is_string()) continue;
      if (version != element.end() && !version->is_null() && !version->is_string()) continue;
      years[std::string(year)][key->get<std::string>()] = json{
          {"addon_name", *addon}, {"status", *status}, {"version", version == element.end() ? json() : *version}};
    }
  }
  if (!years.empty()) out[std::string(token)] = std::move(years);
  return true;
}

struct Fetched {
  json max;
  json maya;
};

}  // namespace

std::optional<json> read_farm_renderers(const json& max_answer, const json& maya_answer) {
  json out = json::object();
  bool saw_renderers = false;
  if (!read_answer(max_answer, kFarmKeys[0].token, out, saw_renderers)) return std::nullopt;
  if (!read_answer(maya_answer, kFarmKeys[1].token, out, saw_renderers)) return std::nullopt;
  if (!saw_renderers) return std::nullopt;
  return out;
}

Task<tl::expected<std::pair<json, json>, std::string>> fetch_farm_software(api::ApiClient api,
                                                                           std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // Each fetch throws its failure, so that the first failure of either ends the other one too. The other one then
  // throws its cancellation, and the pair rethrows whichever came from the first operand: the failure's own text is
  // kept aside by the fetch that failed first (both run on the race's strand, one at a time).
  std::optional<std::string> first_failure;
  auto fetch = [api, &first_failure](std::string_view dcc) -> Task<json> {
    auto answer = co_await api.fetch_common_software(std::string(dcc));
    if (!answer) {
      if (!first_failure) first_failure = answer.error().chain();
      throw std::runtime_error(answer.error().chain());
    }
    co_return std::move(*answer);
  };
  // The pair's outcome is a value, never a throw: the race against the deadline waits for a task that succeeds,
  // so a failure thrown out of it would be held back until the deadline and reported as a time-out.
  auto both = [fetch, &first_failure]() -> Task<tl::expected<Fetched, std::string>> {
    try {
      auto max_task = fetch(kFarmKeys[0].farm);
      auto maya_task = fetch(kFarmKeys[1].farm);
      auto [max, maya] = co_await (std::move(max_task) && std::move(maya_task));
      co_return Fetched{std::move(max), std::move(maya)};
    } catch (const std::exception& e) {
      co_return tl::unexpected(first_failure ? *first_failure : std::string(e.what()));
    }
  };
  auto pair_task = both();
  auto outcome = co_await within(limit, std::move(pair_task));
  if (!outcome) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit);
    co_return tl::unexpected(secs == limit ? fmt::format("timed out after {}s", secs.count())
                                           : fmt::format("timed out after {}ms", limit.count()));
  }
  if (!*outcome) co_return tl::unexpected(std::move(outcome->error()));
  co_return std::pair{std::move((*outcome)->max), std::move((*outcome)->maya)};
}

Task<void> refresh_farm_versions(std::shared_ptr<FarmVersionsCache> cache, api::ApiClient api) {
  auto fetched = co_await fetch_farm_software(std::move(api), cache->fetch_timeout);
  std::string failure = fetched ? std::string() : fetched.error();

  FarmVersionsCache::Snapshot snapshot;
  if (failure.empty()) {
    snapshot.value = read_farm_renderers(fetched->first, fetched->second);
    cache->failing = false;
    snapshot.ttl = cache->ttl_ok;
  } else {
    if (!cache->failing.exchange(true)) {
      VLX_WARN_F(log::fields("error", failure), "farm_versions: refresh failed — key omitted until api-v2 answers");
    } else {
      VLX_DEBUG_F(log::fields("error", failure), "farm_versions: refresh still failing — key omitted");
    }
    snapshot.ttl = cache->ttl_failed;
  }
  snapshot.fetched_at = FarmVersionsCache::Clock::now();
  cache->store(std::move(snapshot));
  cache->running = false;
}

void start_farm_versions_refresh(std::shared_ptr<FarmVersionsCache> cache, api::ApiClient api,
                                 asio::any_io_executor ex) {
  if (cache->running.exchange(true)) return;
  asio::co_spawn(ex, refresh_farm_versions(std::move(cache), std::move(api)), asio::detached);
}

}  // namespace vlx::dcc
