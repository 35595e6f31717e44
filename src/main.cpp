#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app.hpp"

// The e2e build points the client at the local service double instead, storage included.
#ifndef VLX_EXE_API_BASE_URL
#define VLX_EXE_API_BASE_URL VLX_API_BASE_URL
#endif
#ifndef VLX_EXE_STORAGE_REDIRECT
#define VLX_EXE_STORAGE_REDIRECT ""
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string api_base = VLX_EXE_API_BASE_URL;
  std::string storage_redirect = VLX_EXE_STORAGE_REDIRECT;
  vlx::lib::TestBuild test;
#ifdef VLX_EXE_TEST_BUILD
  // The e2e build alone: the browser shell's test routes, the test fixtures' update key and the service double's
  // test authority.
  test.test_routes = true;
  test.update_key = VLX_EXE_UPDATE_KEY;
  test.ca_file = VLX_EXE_CA_FILE;
  // Tests that run beside others give the client a service double of its own ("127.0.0.1:<port>") instead of the
  // fixed one, and a hung DCC interpreter a time limit they can wait for.
  if (const char* farm = std::getenv("VLX_E2E_FARM"); farm != nullptr && *farm != '\0') {
    api_base = std::string("http://") + farm + "/api/v2";
    storage_redirect = farm;
  }
  if (const char* limit = std::getenv("VLX_E2E_INTERPRETER_TIME_LIMIT_MS"); limit != nullptr) {
    const std::string_view text(limit);
    long long ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec == std::errc() && end == text.data() + text.size() && ms > 0) {
      test.interpreter_time_limit = std::chrono::milliseconds(ms);
    }
  }
  // The DCC scan of browser tests: a file-system root of their own, and a process list from a folder laid out
  // as /proc, so that nothing the test sees depends on what this machine has installed or runs.
  if (const char* root = std::getenv("VLX_E2E_FS_ROOT"); root != nullptr && *root != '\0') test.dcc_fs_root = root;
  if (const char* proc = std::getenv("VLX_E2E_PROC"); proc != nullptr && *proc != '\0') test.proc_dir = proc;
#endif
  vlx::lib::run(args, api_base, storage_redirect, test);
}
