#include "commands.hpp"

#include "os_platform.hpp"

namespace vlx {

using namespace ipc;

namespace {

CmdResult<json> os_platform_cmd(const Invocation&) { return json(os_platform()); }

}  // namespace

std::vector<CommandRow> command_table() {
  return {
      // Application start-up and command dispatch.
      {"os_platform", {}, &os_platform_cmd, nullptr},
  };
}

}  // namespace vlx
