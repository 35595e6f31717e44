// The error of a call to the service: an error chain (which may carry a `CmdError`), plus the kind of transport
// failure when the HTTP client could not complete the exchange, so that callers can tell "no answer" from every
// other failure without reading texts.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "error.hpp"
#include "http_proxy/http_client.hpp"

namespace vlx::api {

class ApiError {
 public:
  ApiError(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  ApiError(CmdError cmd) : error_(std::move(cmd)) {}   // NOLINT(google-explicit-constructor)
  // A transport failure, its text as the root of the chain.
  explicit ApiError(http::TransportError transport)
      : error_(Error::msg(std::move(transport.message))), transport_(transport.kind) {}

  [[nodiscard]] ApiError context(std::string line) && {
    error_ = std::move(error_).context(std::move(line));
    return std::move(*this);
  }

  [[nodiscard]] const Error& error() const& { return error_; }
  [[nodiscard]] Error error() && { return std::move(error_); }
  operator Error() const& { return error_; }  // NOLINT(google-explicit-constructor)
  [[nodiscard]] std::optional<http::TransportKind> transport() const { return transport_; }
  [[nodiscard]] const CmdError* cmd() const { return error_.cmd(); }
  [[nodiscard]] std::string chain() const { return error_.chain(); }

 private:
  Error error_;
  std::optional<http::TransportKind> transport_;
};

template <typename T>
using ApiResult = tl::expected<T, ApiError>;

inline tl::unexpected<ApiError> api_fail(ApiError error) { return tl::unexpected(std::move(error)); }

}  // namespace vlx::api
