// The plug-in bridge: the loopback HTTP server through which the submit plug-ins inside the DCC applications talk
// to the client. It listens on the first free port of 2546..2556 on 127.0.0.1, publishes the port and a session
// token in "bridge.json" in the data folder (readable by the user alone), and serves:
//
//   /user_configs                  any method  who is signed in, where the plug-in files go
//   POST /autopackage                          hand a scene over for submission (waited, or 202 with respond-async)
//   GET  /capabilities                         what this client and the farm accept
//   GET  /jobs/{id}                            a respond-async submission's state
//   GET  /jobs/{id}/analyze                    the analysis and scene-info sidecars of the id
//   POST /jobs/{id}/actions                    store a confirmation request for the plug-in
//   GET  /jobs/{id}/pending-actions            hand the stored request over once
//   GET  /jobs/{id}/action-result              the plug-in's confirmation result, or "pending"
//
// Every request is hostile until the guard passes it (local_http/guard.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "dcc/install/farm_versions.hpp"
#include "error.hpp"
#include "local_http/capabilities.hpp"
#include "local_http/idempotency.hpp"
#include "local_http/job_table.hpp"
#include "runtime.hpp"

namespace vlx::local_http {

inline constexpr std::uint16_t kFirstPort = 2546;
inline constexpr std::uint16_t kLastPort = 2556;
inline constexpr std::string_view kDiscoveryFile = "bridge.json";
inline constexpr std::string_view kDiscoveryTmp = "bridge.json.tmp";
inline constexpr std::string_view kBridgeVersion = "0.1.50";
// The largest request body, chunked ones too.
inline constexpr std::uint64_t kMaxBodyBytes = 2ull * 1024 * 1024;

// What POST /autopackage hands to the submission pipeline for one run.
struct SubmitArgs {
  std::string scene_name;  // exactly as the plug-in sent it
  std::optional<std::string> client_id;
  std::optional<std::string> owner;  // the account key at the time of the POST
};
// One whole submission: it ends when the submission has, and never fails otherwise (failures are "failed").
using SubmitRun = std::function<Task<StatusMsg>(SubmitArgs)>;
// Emits one named event to the front end; a failure to emit is ignored.
using EventSink = std::function<void(std::string_view name, const nlohmann::json& payload)>;

struct BridgeLimits {
  // A request must arrive whole (header and body) within this; slow clients cannot pin connections.
  std::chrono::milliseconds read_deadline{10'000};
  // Connections served at once; more wait in the listen queue until one ends.
  std::size_t max_connections = 1024;
  std::uint32_t max_header_bytes = 16 * 1024;
};

struct BridgeOptions {
  std::filesystem::path state_dir;     // the data folder: "bridge.json" goes here
  std::filesystem::path autopack_dir;  // its "autopack" folder
  std::shared_ptr<AppContext> ctx;
  // The submission pipeline's run; without one there is no "/autopackage" route.
  SubmitRun submit;
  EventSink emit;
  asio::thread_pool* blocking = nullptr;  // file reads and writes; required
  // The ports tried in order, both ends included. Tests that must not hold the real range pass 0..0 (any free
  // port, read back from the socket as always).
  std::uint16_t first_port = kFirstPort;
  std::uint16_t last_port = kLastPort;
  BridgeLimits limits;
};

// The state every handler receives: shared handles only.
struct BridgeState {
  std::string token;
  std::filesystem::path autopack_dir;
  std::shared_ptr<AppContext> ctx;
  SubmitRun submit;
  std::shared_ptr<IdempotencyMap> runs = std::make_shared<IdempotencyMap>();
  EventSink emit;
  std::shared_ptr<BridgeJobTable> jobs = std::make_shared<BridgeJobTable>();
  std::shared_ptr<dcc::FarmVersionsCache> farm_versions = std::make_shared<dcc::FarmVersionsCache>();
  std::shared_ptr<CapabilitiesBody> capabilities = std::make_shared<CapabilitiesBody>();
  asio::thread_pool* blocking = nullptr;
  asio::any_io_executor executor;
};

struct BridgeStarted {
  std::string token;
  asio::ip::tcp::endpoint address;
  std::shared_ptr<BridgeState> state;
};

// Binds, writes "bridge.json" and starts serving on the runtime; the server runs until the process ends. A
// failure (no free port, the discovery file not written...) leaves no server and any earlier "bridge.json"
// untouched.
[[nodiscard]] Task<Result<BridgeStarted>> start_plugin_bridge(BridgeOptions options);

// 32 bytes from the system's random source as URL-safe Base64 without padding: 43 characters.
[[nodiscard]] Result<std::string> new_session_token();
// The discovery file's text: pretty-printed {"port","token","pid","started_at","version"}, no final newline.
[[nodiscard]] std::string discovery_json(std::uint16_t port, std::string_view token, std::uint32_t pid,
                                         std::uint64_t started_at);

}  // namespace vlx::local_http
