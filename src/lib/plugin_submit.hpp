// The bridge's run of one POST /autopackage, handed to the bridge at set-up: the submission pipeline's entry with
// the account key the bridge read at the POST as the submission's owner.
#pragma once

#include <memory>

#include "context/app_context.hpp"
#include "dcc/pipeline.hpp"
#include "dcc/pipeline_ops.hpp"
#include "local_http/server.hpp"

namespace vlx::lib {

[[nodiscard]] local_http::SubmitRun bridge_submit_run(dcc::PipelineHandle pipeline);

// The pipeline's steps as this build has them: the sidecar readers and checks, packaging, the sidecar upload, the
// render payload, the error classifier and the upload engine's submission upload, all on `ctx`'s stores and
// `blocking` for the work that must not hold a runtime thread.
[[nodiscard]] dcc::PipelineOps make_pipeline_ops(std::shared_ptr<AppContext> ctx, asio::thread_pool& blocking);

}  // namespace vlx::lib
