#include "ipc/json_read.hpp"

#include "debug_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace vlx::ipc {

namespace {

// Builds the value the way nlohmann's own DOM parser does, but also tracks the JSON pointer of the member being
// read so that a member given twice can be reported, and stops at kMaxJsonDepth.
class StrictSax {
 public:
  explicit StrictSax(ParsedJson& out) : out_(out) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    json& object = *stack_.back().node;
    std::string pointer = stack_.back().pointer + "/" + pointer_token(k);
    if (object.contains(k)) out_.duplicates.push_back(pointer);
    stack_.back().key = std::move(k);
    stack_.back().member_pointer = std::move(pointer);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

  std::string error;

 private:
  struct Frame {
    json* node;
    std::string pointer;
    std::string key;
    std::string member_pointer;
  };

  // Where the next value goes, and its pointer.
  std::pair<json*, std::string> slot(json&& v) {
    if (stack_.empty()) {
      out_.value = std::move(v);
      return {&out_.value, ""};
    }
    Frame& top = stack_.back();
    if (top.node->is_object()) {
      json& placed = (*top.node)[top.key];
      placed = std::move(v);
      return {&placed, top.member_pointer};
    }
    top.node->push_back(std::move(v));
    return {&top.node->back(), top.pointer + "/" + std::to_string(top.node->size() - 1)};
  }

  bool put(json&& v) {
    slot(std::move(v));
    return true;
  }

  bool open(json&& container) {
    if (stack_.size() >= kMaxJsonDepth) {
      error = "recursion limit exceeded";
      return false;
    }
    auto [node, pointer] = slot(std::move(container));
    stack_.push_back(Frame{node, std::move(pointer), {}, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  ParsedJson& out_;
  std::vector<Frame> stack_;
};

// The reader writes floats the way Rust's Display does, with a decimal point always present: 150.0, 0.5, 1e300
// spelled out in full.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string invalid_value(const json& v, std::string_view expected) {
  return "invalid value: " + describe_unexpected(v) + ", expected " + std::string(expected);
}

}  // namespace

tl::expected<ParsedJson, std::string> parse_strict(std::string_view text) {
  ParsedJson out;
  StrictSax sax(out);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
  if (!ok) return tl::unexpected(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return out;
}

std::string pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string describe_unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case json::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "value";
}

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected);
}

ReadResult<std::string> read_string(const json& v) {
  if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

ReadResult<bool> read_bool(const json& v) {
  if (!v.is_boolean()) return tl::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

ReadResult<std::int64_t> read_i64(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return tl::unexpected(invalid_value(v, "i64"));
    }
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  return tl::unexpected(invalid_type(v, "i64"));
}

ReadResult<std::uint64_t> read_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return tl::unexpected(invalid_value(v, "u64"));  // negative
  return tl::unexpected(invalid_type(v, "u64"));
}

ReadResult<std::uint32_t> read_u32(const json& v) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return tl::unexpected(invalid_value(v, "u32"));
    }
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return tl::unexpected(invalid_value(v, "u32"));
  return tl::unexpected(invalid_type(v, "u32"));
}

ReadResult<double> read_f64(const json& v) {
  if (v.is_number()) return v.get<double>();
  return tl::unexpected(invalid_type(v, "f64"));
}

}  // namespace vlx::ipc
