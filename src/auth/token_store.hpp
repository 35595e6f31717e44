// Where the two tokens of a remembered sign-in are kept across restarts: the access token and the refresh token,
// each in its own entry. Every operation may block (it talks to the keyring), so callers run it on the blocking pool.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vlx::auth {

class TokenStore {
 public:
  virtual ~TokenStore() = default;

  virtual Status save_access(std::string_view token) = 0;
  virtual Result<std::optional<std::string>> load_access() = 0;
  virtual Status clear_access() = 0;
  virtual Status save_refresh(std::string_view token) = 0;
  virtual Result<std::optional<std::string>> load_refresh() = 0;
  virtual Status clear_refresh() = 0;
};

// Tokens in process memory only: the store of tests, which survives a rebuilt context when the test hands the
// same instance to both.
class MemoryTokenStore : public TokenStore {
 public:
  Status save_access(std::string_view token) override { return put(access_, token); }
  Result<std::optional<std::string>> load_access() override { return get(access_); }
  Status clear_access() override { return put(access_, std::nullopt); }
  Status save_refresh(std::string_view token) override { return put(refresh_, token); }
  Result<std::optional<std::string>> load_refresh() override { return get(refresh_); }
  Status clear_refresh() override { return put(refresh_, std::nullopt); }

 private:
  Status put(std::optional<std::string>& slot, std::optional<std::string_view> token) {
    std::lock_guard lock(mutex_);
    if (token) {
      slot = std::string(*token);
    } else {
      slot.reset();
    }
    return {};
  }
  Result<std::optional<std::string>> get(const std::optional<std::string>& slot) {
    std::lock_guard lock(mutex_);
    return slot;
  }

  std::mutex mutex_;
  std::optional<std::string> access_;
  std::optional<std::string> refresh_;
};

}  // namespace vlx::auth
