/*
 * Builds the shared upload context and the orchestrator that works with it, and keeps a locked
 * table that tells from which local file, and in what part size, a key is uploaded. A key has to
 * be registered before its source is asked for.
 */
#include "transport/orchestrator.hpp"

namespace vlx::transport {

std::shared_ptr<UploadContext> UploadContext::make(api::ApiClient api, std::string project_prefix,
                                                   std::shared_ptr<LeaseSlot> lease,
                                                   std::shared_ptr<ProjectLock> project_lock) {
  return std::make_shared<UploadContext>(std::move(api), std::move(project_prefix), std::move(lease),
                                         std::move(project_lock));
}

void UploadContext::register_part_source(std::string key, std::filesystem::path source_path,
                                         std::uint64_t part_size) {
  // Registering a key again replaces its path and part size.
  std::lock_guard lock(sources_mutex_);
  sources_.insert_or_assign(std::move(key), PartSource{std::move(source_path), part_size});
}

Result<PartSource> UploadContext::part_source_of(std::string_view key) const {
  std::lock_guard lock(sources_mutex_);
  auto it = sources_.find(key);
  // An unknown key is an error for the caller. A found entry is returned as a copy made under the
  // lock, so a later registration cannot change it in the caller's hands.
  if (it == sources_.end()) return fail(fmt::format("no PartSource registered for {}", key));
  return it->second;
}

Orchestrator Orchestrator::make(std::shared_ptr<UploadContext> upload, api::ApiClient api,
                                std::shared_ptr<ByteBudget> budget, std::shared_ptr<state::ResumeStore> resume,
                                std::shared_ptr<ProgressTracker> progress, std::string project_prefix,
                                std::shared_ptr<LeaseSlot> lease, OrchestratorConfig config) {
  // The values go by position. The two pause gates are separate objects of one type, as are the
  // two zeroed counters, so a swapped pair would still compile.
  return Orchestrator{std::move(project_prefix),
                      config,
                      std::move(upload),
                      std::move(api),
                      std::move(budget),
                      PauseGate::make(),
                      PauseGate::make(),
                      std::move(resume),
                      std::move(progress),
                      std::move(lease),
                      RunHandle(),
                      std::make_shared<FailedReasonSlot>(),
                      std::make_shared<std::atomic<std::uint64_t>>(0),
                      std::make_shared<std::atomic<std::uint64_t>>(0)};
}

}  // namespace vlx::transport

