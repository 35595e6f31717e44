// The capabilities manifest: what this client and the farm accept, for the DCC plug-ins.
#pragma once

#include <nlohmann/json.hpp>

namespace vlx::local_http {

// Built afresh from constants on every call, without "farm_versions"; its keys come out in ascending byte order.
[[nodiscard]] nlohmann::json build_capabilities_manifest();

}  // namespace vlx::local_http
