// Shared state values registered once at start-up, looked up by type.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace vlx::ipc {

// Holds one shared pointer per exact type, under a mutex; managing the same type again replaces
// the earlier value. Pointers are stored untyped, and the typed get casts back to the type used as
// key. An unregistered type gives null.
class StateRegistry {
 public:
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    values_[std::type_index(typeid(T))] = std::move(value);
  }

  template <typename T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(get(std::type_index(typeid(T))));
  }

  [[nodiscard]] std::shared_ptr<void> get(std::type_index type) const {
    std::lock_guard lock(mu_);
    auto it = values_.find(type);
    return it == values_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace vlx::ipc
