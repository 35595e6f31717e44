// Pausing transfers: a pause gate per running engine plus the one all-transfers gate, and the registry that hands
// out an engine's gate by its engine id so that commands can find the run they pause.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace vlx::transport {

enum class EngineKind : std::uint8_t { Upload = 0, Download = 1 };

// "Upload" or "Download", as messages show the kind.
[[nodiscard]] constexpr std::string_view engine_kind_text(EngineKind kind) {
  return kind == EngineKind::Upload ? "Upload" : "Download";
}

// A shared paused/running switch. Every set bumps the change version, so a waiter that remembered the version it
// saw can tell that something happened even when the value was set to what it already was.
class PauseGate {
 public:
  [[nodiscard]] static std::shared_ptr<PauseGate> make() { return std::make_shared<PauseGate>(); }

  // Stores `paused` and answers the value before the call.
  bool set(bool paused) {
    std::unique_lock lock(mutex_);
    const bool old = paused_;
    paused_ = paused;
    ++version_;
    return old;
  }
  [[nodiscard]] bool is_paused() const {
    std::shared_lock lock(mutex_);
    return paused_;
  }
  [[nodiscard]] std::uint64_t version() const {
    std::shared_lock lock(mutex_);
    return version_;
  }

 private:
  mutable std::shared_mutex mutex_;
  bool paused_ = false;
  std::uint64_t version_ = 0;
};

class PauseRegistry;

// One holder's claim on an engine's registry entry; the entry goes when its last handle does.
class PauseHandle {
 public:
  PauseHandle(const PauseHandle&) = delete;
  PauseHandle& operator=(const PauseHandle&) = delete;
  PauseHandle(PauseHandle&& other) noexcept = default;
  PauseHandle& operator=(PauseHandle&&) = delete;
  ~PauseHandle();

  [[nodiscard]] const std::string& engine_id() const { return engine_id_; }
  [[nodiscard]] const std::shared_ptr<PauseGate>& gate() const { return gate_; }

 private:
  friend class PauseRegistry;
  PauseHandle(std::string engine_id, std::shared_ptr<PauseRegistry> registry, std::shared_ptr<PauseGate> gate)
      : engine_id_(std::move(engine_id)), registry_(std::move(registry)), gate_(std::move(gate)) {}

  std::string engine_id_;
  std::shared_ptr<PauseRegistry> registry_;  // empty once moved from
  std::shared_ptr<PauseGate> gate_;
};

// The running engines by engine id: each entry's gate, kind and number of handles, under one lock.
class PauseRegistry : public std::enable_shared_from_this<PauseRegistry> {
 public:
  [[nodiscard]] static std::shared_ptr<PauseRegistry> make() { return std::make_shared<PauseRegistry>(); }

  // Gets or creates the engine's entry and counts one more handle.
  [[nodiscard]] PauseHandle handle(EngineKind kind, const std::string& engine_id);
  // Whether an entry of this engine id and kind is registered.
  [[nodiscard]] bool contains(std::string_view engine_id, EngineKind kind) const;
  // Sets the gate of the engine's entry under the registry's lock (registry, then gate). False when there is no
  // entry of that kind any more.
  bool set_paused(std::string_view engine_id, EngineKind kind, bool paused);

 private:
  friend class PauseHandle;
  struct Entry {
    std::shared_ptr<PauseGate> gate;
    EngineKind kind;
    std::size_t handles = 0;
  };
  void release(const std::string& engine_id);

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace vlx::transport
