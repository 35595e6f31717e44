// The capabilities manifest: what this client and the farm accept, for the DCC plug-ins.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dcc/install/farm_versions.hpp"

namespace vlx::local_http {

// Built afresh from constants on every call, without "farm_versions"; its keys come out in ascending byte order.
[[nodiscard]] nlohmann::json build_capabilities_manifest();

// The answer's bytes, kept for the farm-versions snapshot they were made from. Everything but "farm_versions" is
// constant, and building and writing the manifest costs several times what serving it does: a plug-in that polls
// the route should cost the client no more than a static file would.
class CapabilitiesBody {
 public:
  // The compact JSON of the manifest, with the snapshot's "farm_versions" when it holds a value. A snapshot is
  // known by its fetch time: each refresh stores a new one.
  [[nodiscard]] std::string render(const std::optional<dcc::FarmVersionsCache::Snapshot>& snapshot);

 private:
  std::mutex mu_;
  bool rendered_ = false;
  std::optional<dcc::FarmVersionsCache::Clock::time_point> stamp_;  // none: rendered before any snapshot
  std::string body_;
};

}  // namespace vlx::local_http
