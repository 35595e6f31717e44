#include "transfers/recorder.hpp"

namespace vlx::transfers {

void TransfersRecorder::set_signed_in_owner(std::optional<std::string> owner, bool forced) const {
  std::lock_guard owner_lock(shared_->owner_mutex);
  const bool changed = shared_->owner != owner;
  shared_->owner = owner;
  if (owner) {
    std::lock_guard map_owner_lock(shared_->map_owner_mutex);
    if (shared_->map_owner != owner) {
      std::lock_guard map_lock(shared_->per_account_mutex);
      shared_->per_account.clear();
    }
    shared_->map_owner = owner;
  }
  if (!changed && !forced) return;
  // Posted while the owner slot is held, so the queue sees owner changes in the order the slot took them.
  if (shared_->sender) shared_->sender(OwnerChange{std::move(owner), forced});
}

}  // namespace vlx::transfers
