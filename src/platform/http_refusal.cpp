/*
 * Sends one last response, half-closes the connection and discards input until the client closes,
 * a read fails or the drain time runs out.
 */
#include "platform/http_refusal.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/http/write.hpp>

namespace vlx::platform {

Task<void> refuse_and_close(boost::beast::tcp_stream& stream,
                            boost::beast::http::response<boost::beast::http::string_body> answer,
                            std::chrono::steady_clock::duration write_timeout) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  answer.keep_alive(false);
  answer.prepare_payload();
  stream.expires_after(write_timeout);
  auto [wec, wn] = co_await boost::beast::http::async_write(stream, answer, use_tuple);
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  if (wec) co_return;
  std::array<char, 16 * 1024> scratch{};
  // Set once, before the loop, so one deadline covers all the reads: a client that keeps sending
  // small pieces cannot extend it.
  stream.expires_after(kRefusalDrainTime);
  for (;;) {
    auto [rec, rn] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (rec) break;
  }
}

}  // namespace vlx::platform
