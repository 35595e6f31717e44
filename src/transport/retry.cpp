#include "transport/retry.hpp"

#include <sys/random.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vlx::transport {

Result<std::uint64_t> system_random_u64() {
  std::uint64_t value = 0;
  auto* out = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::getrandom(out + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(Error::msg(std::strerror(errno)).context("getrandom"));
    }
    got += static_cast<std::size_t>(n);
  }
  return value;
}

std::uint64_t backoff_cap_ms(std::uint64_t base_ms, std::uint64_t max_ms, std::uint32_t attempt) {
  const unsigned exponent = (attempt >= 1 && attempt <= 20) ? attempt - 1 : 20;
  // base_ms << exponent overflows exactly when base_ms has a bit set among its top `exponent` bits.
  if (base_ms > (std::numeric_limits<std::uint64_t>::max() >> exponent)) return max_ms;
  const std::uint64_t product = base_ms << exponent;
  return product >= max_ms ? max_ms : product;
}

Result<std::chrono::milliseconds> retry_backoff(std::uint64_t base_ms, std::uint64_t max_ms, std::uint32_t attempt,
                                                const RandomSource& random) {
  const std::uint64_t cap = backoff_cap_ms(base_ms, max_ms, attempt);
  if (cap == std::numeric_limits<std::uint64_t>::max()) {
    return tl::unexpected(Error::msg("retry max_ms must stay below 2^64 - 1"));
  }
  const std::uint64_t window = cap + 1;
  // Draws below `reject` would make the low values of the window likelier than the high ones; draw again.
  const std::uint64_t reject = (0 - window) % window;
  for (;;) {
    auto draw = random();
    if (!draw) return tl::unexpected(std::move(draw.error()).context("draw a retry back-off"));
    if (*draw < reject) continue;
    const std::uint64_t ms = *draw % window;
    constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, kLongest)));
  }
}

Task<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // A cancelled wait simply ends early; the caller's next attempt decides what happens.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace vlx::transport
