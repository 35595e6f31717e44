// The program's entry: the single-instance check, the shell with its command dispatcher, and the start-up
// sequence that the shell runs once its event loop starts.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "embed/generated_context.hpp"
#include "error.hpp"
#include "ipc/state_registry.hpp"
#include "platform/shell.hpp"
#include "runtime.hpp"

namespace vlx::lib {

// Start-at-login launches carry "--hidden": the main window then stays hidden until something asks for it.
[[nodiscard]] bool launched_hidden(std::span<const std::string> args);

// What the start-up sequence is given. `api_base` is the build's API base URL.
struct SetupInputs {
  platform::Shell& shell;
  Runtime& runtime;
  ipc::StateRegistry& states;
  std::string api_base;
  bool hidden = false;
  // The e2e build's storage redirection ("host:port" of the service double): every storage request goes there,
  // in plain HTTP. Empty in the release build.
  std::string storage_redirect;
  // The build-time context (the updater's endpoint and key); none in tests that start without one.
  const embed::GeneratedContext* context = nullptr;
  // The e2e build's update key (Base64 of a minisign public-key file), trusted instead of the release key; the
  // updater then also reaches the service double over loopback http.
  std::string test_update_key;
  // The e2e build's certificate authorities (the service double's test authority), trusted in place of the
  // system's by every HTTP client of the context.
  std::string test_ca_file;
  // The e2e build's browser shell serves /__test/ routes; the start-up adds the ones that reach its own state.
  bool test_routes = false;
  // The e2e build's time limit for the DCC interpreters of plug-in submissions (tests make a hung one end soon).
  std::optional<std::chrono::milliseconds> interpreter_time_limit;
  // The e2e build's DCC scan: the file-system root it looks under (VLX_E2E_FS_ROOT) and a folder laid out as
  // /proc whose <pid>/comm entries are the process list (VLX_E2E_PROC).
  std::optional<std::filesystem::path> dcc_fs_root;
  std::optional<std::filesystem::path> proc_dir;
};

// What only the e2e build adds: the browser shell's test routes, the update key of the test fixtures and a short
// time limit for the DCC interpreters.
struct TestBuild {
  bool test_routes = false;
  std::string update_key;
  std::string ca_file;
  std::optional<std::chrono::milliseconds> interpreter_time_limit;
  std::optional<std::filesystem::path> dcc_fs_root;
  std::optional<std::filesystem::path> proc_dir;
};

// The start-up sequence, on the main thread before the page's first call is served. Only a data folder that
// cannot be resolved and a shared context that cannot be built are errors; they end the program.
[[nodiscard]] Status app_setup(const SetupInputs& in);

// The whole program. The process ends inside: 0 for a second launch (the running client was asked to show its
// window), non-zero when the shell or the start-up sequence failed, else the event loop's exit code.
[[noreturn]] void run(std::span<const std::string> args, std::string_view api_base,
                      std::string_view storage_redirect = {}, const TestBuild& test = {});

}  // namespace vlx::lib
