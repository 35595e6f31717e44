// The command table: every command the front end can call, with its arguments in the order they are read.
// A name without a row here is unknown to the client.
#pragma once

#include <vector>

#include "ipc/dispatcher.hpp"

namespace vlx {

[[nodiscard]] std::vector<ipc::CommandRow> command_table();

}  // namespace vlx
