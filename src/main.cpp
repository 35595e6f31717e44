#include <string>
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
  vlx::lib::TestBuild test;
#ifdef VLX_EXE_TEST_BUILD
  // The e2e build alone: the browser shell's test routes and the test fixtures' update key.
  test.test_routes = true;
  test.update_key = VLX_EXE_UPDATE_KEY;
#endif
  vlx::lib::run(args, VLX_EXE_API_BASE_URL, VLX_EXE_STORAGE_REDIRECT, test);
}
