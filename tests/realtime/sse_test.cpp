// The event-stream decoder against the HTML standard's rules, fed in the chunks a network would cut.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "realtime/sse.hpp"

namespace vlx::realtime {
namespace {

using Events = std::vector<SseEvent>;

}  // namespace

// Readable failures.
void PrintTo(const SseEvent& e, std::ostream* os) {
  *os << "{" << e.event << ", " << ::testing::PrintToString(e.data) << ", " << e.id.value_or("(none)") << "}";
}

namespace {

SseEvent ev(std::string data, std::string event = "message", std::optional<std::string> id = std::nullopt) {
  return SseEvent{std::move(event), std::move(data), std::move(id)};
}

Events feed_all(SseParser& parser, const std::vector<std::string>& chunks) {
  Events out;
  for (const auto& chunk : chunks) {
    auto got = parser.feed(chunk);
    EXPECT_TRUE(got) << (got ? "" : got.error().chain());
    if (!got) break;
    out.insert(out.end(), got->begin(), got->end());
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> chunks;
  Events expected;
};

TEST(SseParser, DecodesTheStandardsCasesWhereverTheChunksAreCut) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<Case> cases = {
      {"unnamed event", {"data: {\"a\":1}\n\n"}, {ev("{\"a\":1}")}},
      {"named event with id", {"id: 7\nevent: JOB_UPDATE\ndata: x\n\n"}, {ev("x", "JOB_UPDATE", "7")}},
      {"one leading blank removed, a second kept", {"data:a\n\ndata: a\n\ndata:  a\n\n"}, {ev("a"), ev("a"), ev(" a")}},
      {"two data lines joined by LF", {"data: a\ndata: b\n\n"}, {ev("a\nb")}},
      {"an empty data line is an event with empty data", {"data\n\n"}, {ev("")}},
      {"no data: nothing dispatched, the name is forgotten", {"event: X\n\ndata: y\n\n"}, {ev("y")}},
      {"comments (the hub's beat) are ignored", {":\n: keep-alive\ndata: z\n\n"}, {ev("z")}},
      {"retry and unknown fields are ignored", {"retry: 10\nfoo: bar\ndata: r\n\n"}, {ev("r")}},
      {"an id with NUL is ignored; the last id stays", {"id: 1\ndata: a\n\n", std::string("id: 2\0x\n", 8) + "data: b\n\n"},
       {ev("a", "message", "1"), ev("b", "message", "1")}},
      {"no dispatch at the end of the stream", {"data: never\n"}, {}},
      {"CR, LF and CR LF all end lines", {"data: a\r\ndata: b\rdata: c\n\r\n"}, {ev("a\nb\nc")}},
      {"a CR ending a chunk ends its line when no LF follows", {"data: a\r", "data: b\n\n"}, {ev("a\nb")}},
      {"a CR right after a waiting line ends it", {"data: a", "\rdata: b\r", "\r", "\n"}, {ev("a\nb")}},
      {"CR LF split over two chunks makes no extra empty line", {"data: a\r", "\ndata: b\r", "\n\r", "\n"}, {ev("a\nb")}},
      {"a line that grows over many chunks before its end, a character split between two",
       {"data: a", "b", "caf\xC3", "\xA9", "d", "\n\n"}, {ev("abcaf\xC3\xA9" "d")}},
      {"BOM at the start is dropped", {bom + "data: a\n\n"}, {ev("a")}},
      {"BOM split byte by byte is dropped", {"\xEF", "\xBB", "\xBF" "data: a\n\n"}, {ev("a")}},
      // The second mark belongs to the next line's field name, which makes that line an unknown field.
      {"BOM later in the stream is data", {"data: a\n\n", bom + "data: b\n\n"}, {ev("a")}},
      {"invalid UTF-8 becomes U+FFFD", {"data: \xFF\xC3(\n\n"}, {ev("\xEF\xBF\xBD\xEF\xBF\xBD(")}},
      {"a field without colon has an empty value", {"data\ndata\n\n"}, {ev("\n")}},
      {"fields with bytes above ASCII mix with plain ones, within and across chunks",
       {"event: caf\xC3\xA9\nid: \xC3\xA9\n", "data: a\n\nevent: X\ndata: \xC3\xA9\ndata: b\n\nid: 5\nevent: \xFF\n",
        "data: c\n\n"},
       {ev("a", "caf\xC3\xA9", "\xC3\xA9"), ev("\xC3\xA9\nb", "X", "\xC3\xA9"), ev("c", "\xEF\xBF\xBD", "5")}},
      // Lines longer than one look of the scanner: the bytes to check and the line ends sit before, on and after
      // the sixteen-byte steps, and a line's check must not spill into the next line or miss its own last byte.
      {"long lines: every byte above ASCII checked, every line end found",
       {"data: " + std::string(25, 'a') + "\xFF" + std::string(20, 'b') + "\xC3\xA9\n"
        "data: 0123456789\xC3\rdata: 0123456789abcdef\r\n"
        "id: 42\ndata: \xE2\x82\xAC" + std::string(40, 'c') + "\n\n"},
       {ev(std::string(25, 'a') + "\xEF\xBF\xBD" + std::string(20, 'b') + "\xC3\xA9\n0123456789\xEF\xBF\xBD\n"
           "0123456789abcdef\n\xE2\x82\xAC" + std::string(40, 'c'),
           "message", "42")}},
      // Lines past several looks of the scanner, one with its only bad byte deep inside, one with it among the
      // last bytes of the chunk, which no whole look covers.
      {"bad bytes deep in a long line and in a chunk's last bytes",
       {"data: " + std::string(60, 'a') + "\xFF" + std::string(40, 'b') + "\n"
        "data: " + std::string(40, 'c') + "\xFE\n\n"},
       {ev(std::string(60, 'a') + "\xEF\xBF\xBD" + std::string(40, 'b') + "\n" + std::string(40, 'c') +
           "\xEF\xBF\xBD")}},
      // The decoder looks at the bytes in blocks of 64 and windows of 4096 from the start of what it is given: line
      // ends on and across those edges, and bytes to check in a window before the one where their line ends.
      {"a CR LF split over two blocks, and over two windows",
       {"data: " + std::string(57, 'a') + "\r\ndata: b\n\n",
        "data: " + std::string(4089, 'c') + "\r\ndata: d\n\n"},
       {ev(std::string(57, 'a') + "\nb"), ev(std::string(4089, 'c') + "\nd")}},
      {"an LF as a block's last byte and the empty line as the next block's first",
       {"data: " + std::string(57, 'x') + "\n\n"}, {ev(std::string(57, 'x'))}},
      {"a bad byte in the window before the one where its line ends",
       {"data: " + std::string(4000, 'a') + "\xFF" + std::string(200, 'b') + "\ndata: c\n\n"},
       {ev(std::string(4000, 'a') + "\xEF\xBF\xBD" + std::string(200, 'b') + "\nc")}},
      {"a NUL in a data line is kept", {std::string("data: a\0b\n\n", 11)}, {ev(std::string("a\0b", 3))}},
  };
  for (const auto& c : cases) {
    SseParser parser;
    EXPECT_EQ(feed_all(parser, c.chunks), c.expected) << c.name;
  }
}

TEST(SseParser, RandomChunkingGivesTheSameEventsAsOneChunk) {
  std::string stream = "\xEF\xBB\xBF";
  for (int i = 0; i < 300; ++i) {
    stream += ": beat\r\n";
    stream += "id: " + std::to_string(i) + "\r";
    if (i % 3 == 0) stream += "event: RENDER_JOB_UPDATE\n";
    stream += "data: {\"job_id\":" + std::to_string(i % 17) + ",\r\ndata: \"seq\":" + std::to_string(i) + "}\n\r\n";
  }
  SseParser whole;
  auto expected = whole.feed(stream);
  ASSERT_TRUE(expected);
  ASSERT_EQ(expected->size(), 300u);

  std::mt19937 rng(20);
  for (int round = 0; round < 20; ++round) {
    // Odd rounds decode as the session does, into one vector kept across chunks whose left-over events (another
    // name, longer data) are written over.
    SseParser parser;
    Events got;
    Events kept;
    std::size_t at = 0;
    while (at < stream.size()) {
      const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + rng() % 40);
      const auto chunk = std::string_view(stream).substr(at, n);
      if (round % 2 == 1) {
        auto count = parser.feed_into(chunk, kept);
        ASSERT_TRUE(count);
        got.insert(got.end(), kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(*count));
      } else {
        auto part = parser.feed(chunk);
        ASSERT_TRUE(part);
        got.insert(got.end(), part->begin(), part->end());
      }
      at += n;
    }
    EXPECT_EQ(got, *expected) << "round " << round;
  }
}

// A stream reader may hand over an empty chunk whose view has no storage at all (a null pointer); in every state of
// the decoder that must be a chunk of no bytes, nothing more (the sanitizer build checks the memory calls too).
TEST(SseParser, AnEmptyChunkWithoutStorageChangesNothing) {
  const std::vector<std::string> chunks = {"\xEF\xBB", "\xBF" "data: a", "\r", "\ndata: b\n", "\n", "data: c\n\n"};
  const Events expected = {ev("a\nb"), ev("c")};
  for (const bool into : {false, true}) {
    SseParser parser;
    Events got;
    Events kept;
    const auto feed = [&](std::string_view chunk) {
      if (into) {
        auto count = parser.feed_into(chunk, kept);
        ASSERT_TRUE(count);
        got.insert(got.end(), kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(*count));
      } else {
        auto part = parser.feed(chunk);
        ASSERT_TRUE(part);
        got.insert(got.end(), part->begin(), part->end());
      }
    };
    // Before the first byte, inside the byte-order mark, with a line waiting, after a CR, between lines.
    feed(std::string_view{});
    for (const auto& chunk : chunks) {
      feed(chunk);
      feed(std::string_view{});
    }
    EXPECT_EQ(got, expected) << (into ? "feed_into" : "feed");
  }
}

TEST(SseParser, RefusesALineOrAnEventPastOneMebibyte) {
  {
    SseParser parser;
    // Never ended: the unterminated tail alone passes the cap.
    std::string big(kMaxSseLine / 4, 'x');
    ASSERT_TRUE(parser.feed("data: "));
    bool failed = false;
    for (int i = 0; i < 5 && !failed; ++i) failed = !parser.feed(big);
    EXPECT_TRUE(failed);
  }
  {
    SseParser parser;
    // Many short data lines of one event add up past the cap.
    const std::string line = "data: " + std::string(1000, 'y') + "\n";
    bool failed = false;
    for (int i = 0; i < 1100 && !failed; ++i) failed = !parser.feed(line);
    EXPECT_TRUE(failed);
  }
  {
    // Just under the cap is fine.
    SseParser parser;
    auto got = parser.feed("data: " + std::string(kMaxSseLine - 10, 'z') + "\n\n");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().data.size(), kMaxSseLine - 10);
  }
}

}  // namespace
}  // namespace vlx::realtime
