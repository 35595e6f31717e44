// The updater as the page reaches it: the shell operations "updater.check", "updater.download", "updater.install"
// and "updater.download_and_install". The page wire lets them through the permission grant and the dispatcher
// serves them from these rows, reading their arguments and channels as it does for commands.
//
// "updater.check" answers null or {version, currentVersion, date, body}; the download operations take the update
// the last check offered and stream {event: "Started", data: {contentLength}}, {event: "Progress", data:
// {chunkLength}} and {event: "Finished"} on their "onEvent" channel, answering null once the bytes are verified
// (and, for download_and_install, in place).
#pragma once

#include <vector>

#include "ipc/dispatcher.hpp"

namespace vlx::updater {

[[nodiscard]] std::vector<ipc::CommandRow> operation_rows();

}  // namespace vlx::updater
