// What the loopback servers (the browser shell, the plug-in bridge) do with a request they cannot read whole: a
// header over their limit, a body over theirs.
#pragma once

#include <chrono>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "runtime.hpp"

namespace vlx::platform {

// After the refusal is out, how long the client is given to stop sending: closing with unread bytes resets the
// connection, and the client may then lose the answer.
inline constexpr std::chrono::seconds kRefusalDrainTime{2};

// Writes `answer` (made to close the connection) within `write_timeout`, ends the sending side and reads and drops
// what the client still sends for at most kRefusalDrainTime, so that the answer reaches it.
[[nodiscard]] Task<void> refuse_and_close(boost::beast::tcp_stream& stream,
                                          boost::beast::http::response<boost::beast::http::string_body> answer,
                                          std::chrono::steady_clock::duration write_timeout);

}  // namespace vlx::platform
