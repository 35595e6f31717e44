// The decoder of the hub's event stream (the event-stream format of the HTML standard), fed chunk by chunk as the
// body arrives. Only the bytes of a line not yet ended stay buffered between chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace vlx::realtime {

// A line, or the data of one event, longer than this ends the stream as a failure: a hub (or something posing as
// one) that never sends a line end must not grow the client's memory without end.
inline constexpr std::size_t kMaxSseLine = std::size_t{1} << 20;

struct SseEvent {
  std::string event;  // never empty ("message" when the stream named none)
  std::string data;
  std::optional<std::string> id;

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view text);

class SseParser {
 public:
  // The events these bytes complete, in stream order; an error when a line or an event's data passes
  // `kMaxSseLine` (the parser is then of no further use). An event not closed by an empty line is never
  // delivered, so the end of the stream needs no call.
  [[nodiscard]] Result<std::vector<SseEvent>> feed(std::string_view bytes);
  // The same into `out`: on success its first N events (N answered) are the ones these bytes complete; the rest
  // are left-overs. A caller that keeps `out` from chunk to chunk lets the events' strings keep their room, so
  // that decoding allocates nothing per event once it has run a while.
  [[nodiscard]] Result<std::size_t> feed_into(std::string_view bytes, std::vector<SseEvent>& out);

 private:
  // Takes the complete lines of `text` from `pos`, leaving `pos` at the first byte not taken; an error when the
  // event's data or a line grew past the cap. `more_follows`: bytes received after `text` exist, so a CR at its
  // end is no longer possibly half of CR LF.
  [[nodiscard]] Status cut_lines(std::string_view text, std::size_t& pos, std::vector<SseEvent>& out,
                                 bool more_follows = false);
  [[nodiscard]] Status cut_lines_of(std::string_view text, std::size_t& pos, std::vector<SseEvent>& out,
                                    bool more_follows);
  // Copies the values still held as views into the bytes being cut, before those bytes go away.
  void keep_pending();
  // Whether the line was taken; false when the event's data grew past the cap. `above_ascii`: the line may hold
  // bytes that need the UTF-8 check.
  bool take_line(std::string_view raw, bool above_ascii, std::vector<SseEvent>& out);
  // The same for the lines a hub nearly always sends, plain ASCII: false when the line is not one of them,
  // for `take_line` to read. `head`: the line's first eight bytes as one word. Defined (and only used) where
  // the lines are cut, so that it is read in place.
  inline bool take_plain_line(std::string_view raw, std::uint64_t head);
  // Hands out the event gathered so far (an empty line ends it) and starts the next.
  void dispatch(std::vector<SseEvent>& out);

  std::size_t filled_ = 0;  // events of `out` written by this feed
  // The bytes of a line not yet ended (before the stream's start: the first bytes, which may be a byte-order mark).
  std::string buffer_;
  bool started_ = false;
  // The event being gathered and the last id. A value read from the bytes being cut is held as a view into them
  // (`*_pending_`) until the event is dispatched or the bytes go away: most events have one data line, which is
  // then copied once, straight into the event handed out.
  std::string data_;
  std::string event_;
  std::optional<std::string> last_id_;
  std::string_view data_view_;
  std::string_view event_view_;
  std::string_view id_view_;
  bool data_pending_ = false;
  bool event_pending_ = false;
  bool id_pending_ = false;
};

}  // namespace vlx::realtime
