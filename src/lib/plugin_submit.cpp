/*
 * Connects the submission pipeline to the code that does its steps. `make_pipeline_ops` fills a
 * table of callables, some plain function pointers and some small adapters that convert argument,
 * result or JSON types between the pipeline and the `dcc` and `transport` functions.
 * `bridge_submit_run` is the way in from the local HTTP side: it turns a request into a
 * `dcc::SubmitRequest` and the pipeline's answer back into a status message. Both upload routes,
 * for files packaged here and for files already listed by a submission, meet in `upload_context`,
 * so they share the same byte budget, pause state, leases and running keys.
 */
#include "lib/plugin_submit.hpp"

#include <any>
#include <utility>

#include "dcc/package.hpp"
#include "dcc/render_payload.hpp"
#include "dcc/reverify.hpp"
#include "dcc/sidecar_upload.hpp"
#include "dcc/sidecars.hpp"
#include "transport/submit_upload.hpp"

namespace vlx::lib {

namespace {

// Takes both arguments by value so that they live in the coroutine frame across the wait;
// references could dangle once the bridge's call has returned.
Task<local_http::StatusMsg> submit_from_bridge(dcc::PipelineHandle pipeline, local_http::SubmitArgs args) {
  dcc::SubmitRequest request{std::move(args.scene_name), std::move(args.client_id), std::optional(std::move(args.owner))};
  auto answer = co_await dcc::drive_plugin_submit(std::move(pipeline), std::move(request));
  co_return local_http::StatusMsg{std::move(answer.status), std::move(answer.message)};
}

// The upload engine's run for the files of one submission, under the project prefix and with the submission's
// progress report.
transport::SubmitUploadContext upload_context(const AppContext& ctx, api::ApiClient api, std::string prefix,
                                              transport::ProgressSink progress) {
  return transport::SubmitUploadContext{std::move(prefix), std::move(api), ctx.byte_budget, ctx.pause_all,
                                        ctx.resume,        std::move(progress), ctx.shared_leases,
                                        ctx.running_upload_keys};
}

// Keeps each file's pinned value from the submission, unlike the overload for a fresh package,
// which has none to pass on.
std::vector<transport::PackagedFile> packaged_files(const std::vector<dcc::SubmitFileEntry>& files) {
  std::vector<transport::PackagedFile> out;
  out.reserve(files.size());
  for (const auto& file : files) out.push_back({file.local_path, file.key, file.pinned});
  return out;
}

std::vector<transport::PackagedFile> packaged_files(const dcc::Package& package) {
  std::vector<transport::PackagedFile> out;
  out.reserve(package.entries.size());
  for (const auto& entry : package.entries) out.push_back({entry.local_path, entry.key, std::nullopt});
  return out;
}

// Coroutines of their own rather than capturing lambdas: the frame must not point into a callable that a copy of
// the ops may outlive.
Task<CmdResult<std::int64_t>> enumerate_and_submit(asio::thread_pool& blocking, dcc::EnumerateWork work) {
  // Copied out before `work` is taken apart, because both the submit context and the upload
  // callback need it.
  const api::ApiClient api = work.queue.api;
  dcc::PackageSubmitContext submit{api, work.queue, &blocking, nullptr};
  // The callback is called later, from within `package_and_submit`, so it holds its context,
  // client and progress sink by value and does not point into `work`, whose fields are moved away
  // below.
  submit.upload = [ctx = work.ctx, api, progress = work.progress](const dcc::Package& package,
                                                                  const std::string& prefix) {
    return transport::upload_for_submit(packaged_files(package), upload_context(*ctx, api, prefix, progress));
  };
  co_return co_await dcc::package_and_submit(std::move(work.scene_path), std::move(work.key_prefix),
                                             std::move(work.username), std::move(work.sid), work.dcc,
                                             std::move(work.enumerator), std::move(submit));
}

Task<CmdResult<render::RenderPayload>> build_render_payload(asio::thread_pool& blocking, dcc::PayloadInputs in) {
  // The pointer form of `any_cast` gives null on a type mismatch instead of throwing, so a wrong
  // value becomes an ordinary error. The type must be exactly the one the `upload_sidecars` step
  // stores in its `std::any`.
  const auto* names = std::any_cast<dcc::SidecarNames>(&in.sidecars);
  if (names == nullptr) {
    co_return tl::unexpected(CmdError("internal", "the sidecar names did not reach the render payload"));
  }
  // `names` points into `in.sidecars`, which is not moved from and stays in this coroutine's frame
  // until the awaited call ends.
  co_return co_await dcc::build_render_payload(blocking, std::move(in.scene_path), std::move(in.key_prefix),
                                               std::move(in.scene_key), nlohmann::ordered_json(in.scene_info),
                                               in.dcc, *names);
}

}  // namespace

// The table keeps a pointer or reference to `blocking`, so the pool must outlive every copy of it.
// Of `ctx` only the render job store is kept here; the steps that need the whole context receive
// it with their work item.
dcc::PipelineOps make_pipeline_ops(std::shared_ptr<AppContext> ctx, asio::thread_pool& blocking) {
  dcc::PipelineOps ops;
  ops.read_scene_info_sidecar = [](const std::string& scene_path) -> CmdResult<nlohmann::json> {
    auto info = dcc::read_scene_info(scene_path);
    if (!info) return tl::unexpected(std::move(info.error()));
    return nlohmann::json(*info);
  };
  ops.require_account_key = &dcc::require_account_key;
  // The checker is given an ordered document, but the conversion from plain JSON yields the keys
  // in sorted order, not in the order the sidecar had them.
  ops.check_houdini_output_name = [](const nlohmann::json& scene_info) {
    return dcc::check_houdini_output_name(nlohmann::ordered_json(scene_info));
  };
  ops.manifest_is_pinned = &dcc::manifest_has_pinned_rows;
  ops.pinned_manifest_rows = &dcc::pinned_files_of;
  ops.reverify_packaged_files = &dcc::reverify_packaged_files;
  // Narrows the presence value to a yes or no: everything except `Absent` counts as a manifest
  // that is there.
  ops.plugin_manifest_failure = [](std::string_view dcc_name, const std::string& scene_path,
                                   dcc::ManifestPresence manifest, const std::optional<std::string>& reason) {
    return dcc::manifest_failure(dcc_name, scene_path, manifest != dcc::ManifestPresence::Absent, reason);
  };
  ops.enumerate_and_submit = [pool = &blocking](dcc::EnumerateWork work) {
    return enumerate_and_submit(*pool, std::move(work));
  };
  // Not a coroutine itself: it only returns the task made by `package_only`, so no coroutine frame
  // refers to this lambda's capture.
  ops.enumerate_and_package = [&blocking](dcc::EnumerateWork work) -> Task<CmdResult<std::string>> {
    return dcc::package_only(blocking, std::move(work.scene_path), std::move(work.key_prefix), work.dcc,
                             std::move(work.enumerator));
  };
  ops.classify_submit_error = [store = ctx->render_jobs](CmdError error, std::string sid) -> Task<dcc::SubmitError> {
    return dcc::classify_submit_error(std::move(error), std::move(sid), store);
  };
  // This one is a coroutine, which is sound because it captures nothing and takes its arguments by
  // value. The names are wrapped in `std::any` and unwrapped again in `build_render_payload`.
  ops.upload_sidecars = [](std::string scene_path, std::string username,
                           api::ApiClient api) -> Task<CmdResult<std::any>> {
    auto names = co_await dcc::upload_sidecars(std::move(scene_path), std::move(username), std::move(api));
    if (!names) co_return tl::unexpected(std::move(names.error()));
    co_return std::any(std::move(*names));
  };
  ops.build_render_payload = [pool = &blocking](dcc::PayloadInputs in) {
    return build_render_payload(*pool, std::move(in));
  };
  // The two arguments may be evaluated in either order; that does no harm, since one reads only
  // `files` and the other moves only the remaining fields.
  ops.upload_for_submit = [](dcc::SubmitUpload upload) -> Task<CmdResult<void>> {
    return transport::upload_for_submit(
        packaged_files(upload.files),
        upload_context(*upload.ctx, std::move(upload.api), std::move(upload.key_prefix), std::move(upload.on_progress)));
  };
  return ops;
}

local_http::SubmitRun bridge_submit_run(dcc::PipelineHandle pipeline) {
  // The handle is copied for each request rather than moved out, so the same run can serve any
  // number of them.
  return [pipeline](local_http::SubmitArgs args) { return submit_from_bridge(pipeline, std::move(args)); };
}

}  // namespace vlx::lib
