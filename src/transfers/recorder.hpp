// The handle of the transfer history's single writer, as far as the sign-in needs it: the signed-in owner it keeps
// and the owner-change messages it posts. The writer task itself (and the rest of the messages) belongs to the
// history; until a writer is attached, messages are lost while the owner slots work as usual.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "state/transfers_store.hpp"

namespace vlx::transfers {

// The signed-in owner changed (the user id in decimal; none after sign-out), or the caller forced the message.
struct OwnerChange {
  std::optional<std::string> owner;
  bool forced = false;

  friend bool operator==(const OwnerChange&, const OwnerChange&) = default;
};
using RecorderMsg = std::variant<OwnerChange>;

class TransfersRecorder {
 public:
  // Posts one message on the writer's queue; never blocks, and drops the message when the writer is gone.
  using Sender = std::function<void(RecorderMsg)>;

  // A handle with no writer behind it: every message is lost.
  TransfersRecorder() : shared_(std::make_shared<Shared>()) {}
  TransfersRecorder(std::shared_ptr<state::TransfersStore> history, Sender sender)
      : shared_(std::make_shared<Shared>()), history_(std::move(history)) {
    shared_->sender = std::move(sender);
  }

  // Whether the history store opened this launch.
  [[nodiscard]] bool has_store() const { return history_ != nullptr; }
  [[nodiscard]] const std::shared_ptr<state::TransfersStore>& history() const { return history_; }

  [[nodiscard]] std::optional<std::string> owner() const {
    std::lock_guard lock(shared_->owner_mutex);
    return shared_->owner;
  }
  [[nodiscard]] std::optional<std::string> map_owner() const {
    std::lock_guard lock(shared_->map_owner_mutex);
    return shared_->map_owner;
  }

  // Moves the recorder to `owner`; posts an owner change when the owner slot changed or `forced`. Locks are taken
  // in the fixed order owner slot, map-owner slot, per-account map, so messages follow the order of the changes.
  void set_signed_in_owner(std::optional<std::string> owner, bool forced) const;

 private:
  struct Shared {
    std::mutex owner_mutex;
    std::optional<std::string> owner;
    std::mutex map_owner_mutex;
    std::optional<std::string> map_owner;
    std::mutex per_account_mutex;
    std::map<std::string, std::string> per_account;  // the history's per-account state, dropped on an owner change
    Sender sender;
  };

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<state::TransfersStore> history_;
};

inline void set_signed_in_owner(const TransfersRecorder& recorder, std::optional<std::string> owner, bool forced) {
  recorder.set_signed_in_owner(std::move(owner), forced);
}

}  // namespace vlx::transfers
