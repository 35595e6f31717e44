#include "transport/pause.hpp"

namespace vlx::transport {

PauseHandle::~PauseHandle() {
  if (registry_) registry_->release(engine_id_);
}

PauseHandle PauseRegistry::handle(EngineKind kind, const std::string& engine_id) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(engine_id, Entry{PauseGate::make(), kind, 0});
  ++it->second.handles;
  return PauseHandle(engine_id, shared_from_this(), it->second.gate);
}

bool PauseRegistry::contains(std::string_view engine_id, EngineKind kind) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(engine_id);
  return it != entries_.end() && it->second.kind == kind;
}

bool PauseRegistry::set_paused(std::string_view engine_id, EngineKind kind, bool paused) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(engine_id);
  if (it == entries_.end() || it->second.kind != kind) return false;
  it->second.gate->set(paused);
  return true;
}

void PauseRegistry::release(const std::string& engine_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(engine_id);
  if (it == entries_.end()) return;
  if (--it->second.handles == 0) entries_.erase(it);
}

}  // namespace vlx::transport
