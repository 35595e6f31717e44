// The recorder's writer task; started once by `TransfersRecorder::spawn`.
#pragma once

#include <memory>

#include "runtime.hpp"
#include "transfers/recorder.hpp"

namespace vlx::transfers {

void start_writer(asio::any_io_executor ex, std::shared_ptr<RecorderShared> shared,
                  std::shared_ptr<detail::RecorderQueue> queue);

}  // namespace vlx::transfers
