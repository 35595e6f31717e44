// Feeds arbitrary bytes to the path a front-end call takes before any command body runs: the command name lookup,
// the strict JSON parse of the payload and the typed reading of every argument kind. The same bytes also go, as a
// hub's event stream cut into chunks, through the event-stream decoder and the realtime payload reader. scripts/test runs it under a
// memory limit, so a reader whose memory outgrows its input fails here as well as one that crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/args.hpp"
#include "ipc/command_names.hpp"
#include "ipc/json_read.hpp"
#include "ipc/name_index.hpp"
#include "realtime/event.hpp"
#include "realtime/sse.hpp"

namespace vlx::ipc {
struct FuzzEntry {
  std::string path;
  std::string rel;
  std::uint64_t size = 0;
  std::optional<bool> restat;
  std::optional<std::vector<std::string>> tags;
};
template <>
struct RecordInfo<FuzzEntry> {
  static constexpr std::string_view name = "UploadEntry";
  static constexpr auto fields =
      std::make_tuple(field("path", &FuzzEntry::path), field("rel", &FuzzEntry::rel), field("size", &FuzzEntry::size),
                      field("restat", &FuzzEntry::restat), field("tags", &FuzzEntry::tags));
};
struct FuzzList {
  std::vector<FuzzEntry> items;
};
template <>
struct RecordInfo<FuzzList> {
  static constexpr std::string_view name = "List";
  static constexpr auto fields = std::make_tuple(field("items", &FuzzList::items));
};
}  // namespace vlx::ipc

using namespace vlx::ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const NameIndex index(kFrontEndCommandNames);
  static const std::vector<ArgSpec> specs = {
      arg::opt_text("a"),     arg::opt_bool("b"),    arg::opt_uint32("c"),         arg::opt_texts("d"),
      arg::opt_ints("e"),     arg::opt_record<FuzzEntry>("f"), arg::opt_record<FuzzList>("g"),
      arg::value("h"),        arg::text("i"),        arg::boolean("j"),            arg::int64("k"),
      arg::uint64("l"),       arg::number("m"),      arg::texts("n"),              arg::channel("o"),
  };
  // The browser shell refuses a larger body before reading it.
  if (size > kMaxCallBody) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The stream, cut where the input's first byte says, so chunk edges land inside lines, CR LF pairs and the BOM.
  {
    vlx::realtime::SseParser parser;
    const std::size_t step = size == 0 ? 1 : 1 + static_cast<unsigned char>(text[0]) % 17;
    for (std::size_t at = 0; at < text.size(); at += step) {
      auto events = parser.feed(text.substr(at, step));
      if (!events) break;
      for (const auto& event : *events) {
        auto payload = nlohmann::json::parse(event.data, nullptr, false);
        if (!payload.is_discarded()) (void)vlx::realtime::parse_realtime_event(event.event, payload);
      }
    }
  }

  // The first line names the command; the rest is the payload.
  auto nl = text.find('\n');
  (void)index.find(text.substr(0, nl == std::string_view::npos ? text.size() : nl));
  std::string_view payload = nl == std::string_view::npos ? text : text.substr(nl + 1);

  auto parsed = parse_strict(payload);
  if (!parsed) return 0;
  (void)parsed->value.dump();
  Call call;
  call.name = "fuzz";
  call.payload = JsonPayload{std::move(parsed->value), std::move(parsed->duplicates)};
  // Read each argument on its own so that every kind sees the input, not just the first that fails.
  for (const auto& wanted : specs) (void)read_arguments("fuzz", std::span(&wanted, 1), call, nullptr);
  return 0;
}
