// The bridge's run of one POST /autopackage, handed to the bridge at set-up: the submission pipeline's entry with
// the account key the bridge read at the POST as the submission's owner.
#pragma once

#include "dcc/pipeline.hpp"
#include "local_http/server.hpp"

namespace vlx::lib {

[[nodiscard]] local_http::SubmitRun bridge_submit_run(dcc::PipelineHandle pipeline);

}  // namespace vlx::lib
