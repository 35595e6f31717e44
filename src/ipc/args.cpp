/*
 * Converts a call's payload into the typed values a command body works on, driven by the argument
 * specs of the command's row. read_arguments walks the specs in order, takes shared state from the
 * registry and looks up the rest by key in the JSON object, passing present values to read_value.
 * The result holds one entry per spec at the same position, which the Invocation accessors depend
 * on. The helpers return a bare reason, to which read_arguments adds the key and command name.
 */
#include "ipc/args.hpp"

#include <charconv>

#include <fmt/format.h>

namespace vlx::ipc {

namespace {

// A kind not listed here is required. Json is left out on purpose of its contract: its key must be
// present, but null is a valid value for it.
bool is_optional_kind(ArgKind k) {
  switch (k) {
    case ArgKind::OptText:
    case ArgKind::OptBool:
    case ArgKind::OptUint32:
    case ArgKind::OptTextList:
    case ArgKind::OptIntList:
    case ArgKind::OptRecord:
      return true;
    default:
      return false;
  }
}

// The reader's result type selects the variant alternative, and the Invocation accessor must ask
// for that same type, or std::get throws.
template <typename T>
ReadResult<ArgValue> as_arg(ReadResult<T> r) {
  if (!r) return tl::unexpected(std::move(r.error()));
  return ArgValue(std::move(*r));
}

ReadResult<ArgValue> read_channel(const json& v, const std::shared_ptr<ChannelSink>& sink) {
  auto text = read_string(v);
  if (!text) return tl::unexpected(std::move(text.error()));
  std::string_view s = *text;
  std::uint32_t id = 0;
  bool ok = s.starts_with(kChannelPrefix);
  if (ok) {
    std::string_view digits = s.substr(kChannelPrefix.size());
    // The whole rest must be one unsigned 32-bit number: "__CHANNEL__:7" gives id 7,
    // "__CHANNEL__:7x" stops before the end and is refused, and 4294967296 fails as out of range.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    ok = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  }
  if (!ok) {
    return tl::unexpected(
        fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", s, kChannelPrefix));
  }
  return ArgValue(Channel(id, sink));
}

// The value of one payload argument, read by its kind. `v` is never null or absent here.
ReadResult<ArgValue> read_value(const ArgSpec& wanted, const json& v, const Call& call) {
  switch (wanted.kind) {
    case ArgKind::Text:
    case ArgKind::OptText: return as_arg(read_string(v));
    case ArgKind::Bool:
    case ArgKind::OptBool: return as_arg(read_bool(v));
    case ArgKind::Int: return as_arg(read_i64(v));
    case ArgKind::Uint: return as_arg(read_u64(v));
    case ArgKind::Number: return as_arg(read_f64(v));
    case ArgKind::OptUint32: return as_arg(read_u32(v));
    case ArgKind::TextList:
    case ArgKind::OptTextList: return as_arg(read_as<std::vector<std::string>>(v));
    case ArgKind::OptIntList: return as_arg(read_as<std::vector<std::int64_t>>(v));
    case ArgKind::Record:
    // Calls the spec's function pointer, which arg::record and arg::opt_record fill in; a record
    // spec built by hand must set it as well.
    case ArgKind::OptRecord: return as_arg(wanted.record(v));
    case ArgKind::Json: return ArgValue(v);
    case ArgKind::Channel: return read_channel(v, call.channels);
    // State never comes from the payload; read_arguments handles it before calling here.
    case ArgKind::State: break;
  }
  return tl::unexpected(std::string("unsupported argument kind"));
}

// A member given twice at or below the argument's key is refused, naming the member.
std::optional<std::string> duplicate_under(const JsonPayload& payload, std::string_view key) {
  if (payload.duplicates.empty()) return std::nullopt;
  auto first = payload.duplicates.first_at_or_under("/" + pointer_token(key));
  if (!first) return std::nullopt;
  return "duplicate field `" + payload.duplicates.name(*first) + "`";
}

}  // namespace

tl::expected<std::vector<ArgValue>, std::string> read_arguments(std::string_view command,
                                                                std::span<const ArgSpec> specs, const Call& call,
                                                                const StateRegistry* states) {
  std::vector<ArgValue> out;
  out.reserve(specs.size());
  auto reject = [&](const ArgSpec& wanted, const std::string& reason) {
    return tl::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", wanted.key, command, reason));
  };
  for (const ArgSpec& wanted : specs) {
    if (wanted.kind == ArgKind::State) {
      // Without a registry, each state argument is reported as not managed.
      std::shared_ptr<void> value = states ? states->get(wanted.state_type) : nullptr;
      if (!value) {
        return tl::unexpected(fmt::format(
            "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
            wanted.key, command));
      }
      out.emplace_back(std::move(value));
      continue;
    }
    // Tested per payload argument, so a command that declares only state, or nothing, also runs
    // with a bytes payload.
    const auto* payload = std::get_if<JsonPayload>(&call.payload);
    if (!payload) {
      return reject(wanted, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                      command, wanted.key));
    }
    const json* v = nullptr;
    // A payload that is an array, a number or null has no members, so every key counts as missing
    // and optional arguments stay empty.
    if (payload->value.is_object()) {
      auto it = payload->value.find(std::string(wanted.key));
      if (it != payload->value.end()) v = &*it;
    }
    // Null stands for absence only with optional kinds; for a required kind it goes on to the
    // reader.
    if (!v || (v->is_null() && is_optional_kind(wanted.kind))) {
      if (is_optional_kind(wanted.kind)) {
        // The empty entry keeps later arguments at their row positions.
        out.emplace_back(std::monostate{});
        continue;
      }
      return reject(wanted, fmt::format("command {} missing required key {}", command, wanted.key));
    }
    // The parsed object holds one member per name, so a repeat shows only in the recorded
    // duplicates.
    if (auto dup = duplicate_under(*payload, wanted.key)) return reject(wanted, *dup);
    auto value = read_value(wanted, *v, call);
    if (!value) return reject(wanted, value.error());
    out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace vlx::ipc
