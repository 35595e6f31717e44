// How far the service's clock is from ours, learnt from the Date header of successful answers. One odd sample is
// never followed: a jump is taken only when a second sample agrees with it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace vlx::api {

// Unix seconds of an RFC 2822 date-time ("Sun, 06 Nov 1994 08:49:37 GMT", "6 Nov 1994 08:49 +0100", ...), the
// weekday (when given) checked against the date; none for anything else.
[[nodiscard]] std::optional<std::int64_t> parse_rfc2822(std::string_view text);

class ServerClock {
 public:
  // Samples further than this from the local clock are ignored as nonsense.
  static constexpr std::int64_t kMaxOffsetSecs = 86400;
  // Samples within this distance of the current (or candidate) offset agree with it.
  static constexpr std::int64_t kAgreeSecs = 60;

  // One sample: the answer's first Date header (none when it had none) and the local Unix seconds read before it.
  void observe(std::optional<std::string_view> date_header, std::uint64_t local_unix_secs);

  // Local Unix seconds plus the current offset (0 while there is none).
  [[nodiscard]] std::int64_t now() const;

  [[nodiscard]] std::optional<std::int64_t> offset() const;
  [[nodiscard]] std::optional<std::int64_t> candidate() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::int64_t> current_;
  std::optional<std::int64_t> candidate_;
};

}  // namespace vlx::api
