#include "ipc/json_read.hpp"

#include "debug_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace vlx::ipc {

namespace {

// Builds the value the way nlohmann's own DOM parser does, notes every object member given twice and stops at
// kMaxJsonDepth. Nothing is kept per member or element beyond the value itself: the place of a member given twice
// is recorded as steps shared with the other members of its container (see DuplicateMembers), made only when one
// is found.
class StrictSax {
 public:
  StrictSax(ParsedJson& out, std::vector<std::uint32_t> array_sizes)
      : out_(out), array_sizes_(std::move(array_sizes)) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) {
    if (!open(json::array())) return false;
    // Sized once: grown by doubling, a long list would hold its old and new storage at once, and the allocator
    // rarely gives the old back.
    if (next_array_ < array_sizes_.size() && array_sizes_[next_array_] > 1) {
      stack_.back().node->get_ref<json::array_t&>().reserve(array_sizes_[next_array_]);
    }
    ++next_array_;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    Frame& top = stack_.back();
    if (top.node->contains(k)) out_.duplicates.add_member(step_of(stack_.size() - 1), k);
    top.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

  std::string error;

 private:
  static constexpr std::uint32_t kNoStep = UINT32_MAX - 1;

  struct Frame {
    json* node;
    std::string key;                // an object's member being read
    std::uint32_t step = kNoStep;   // this container's step, once a member given twice was found inside it
  };

  // The step naming the container at `depth`, made (with those above it) on first use. The container's own key or
  // index is still at hand in its parent's frame: the parent moves on only after the container has ended.
  std::uint32_t step_of(std::size_t depth) {
    if (depth == 0) return DuplicateMembers::kDocument;
    Frame& frame = stack_[depth];
    if (frame.step == kNoStep) {
      const std::uint32_t parent = step_of(depth - 1);
      const Frame& up = stack_[depth - 1];
      frame.step = up.node->is_object() ? out_.duplicates.add_key_step(parent, up.key)
                                        : out_.duplicates.add_index_step(parent, up.node->size() - 1);
    }
    return frame.step;
  }

  // Places the next value and returns where it went.
  json* place(json&& v) {
    if (stack_.empty()) {
      out_.value = std::move(v);
      return &out_.value;
    }
    Frame& top = stack_.back();
    if (top.node->is_object()) {
      json& placed = (*top.node)[top.key];
      placed = std::move(v);
      return &placed;
    }
    top.node->push_back(std::move(v));
    return &top.node->back();
  }

  bool put(json&& v) {
    place(std::move(v));
    return true;
  }

  bool open(json&& container) {
    if (stack_.size() >= kMaxJsonDepth) {
      error = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(Frame{place(std::move(container)), {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  ParsedJson& out_;
  std::vector<Frame> stack_;
  std::vector<std::uint32_t> array_sizes_;
  std::size_t next_array_ = 0;
};

// The number of elements of every array in `text`, in the order the arrays open; nothing when the nesting goes
// deeper than the parse allows. A quick look that checks nothing: for valid text the numbers are exact, for invalid
// text the parse that follows refuses it, and a wrong number only sizes an array wrongly.
std::vector<std::uint32_t> array_sizes(std::string_view text) {
  struct Open {
    std::size_t array;  // index in `sizes`, or npos for an object
    std::uint32_t commas = 0;
    bool any = false;
  };
  std::vector<std::uint32_t> sizes;
  std::vector<Open> open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': break;
      case '"':
        if (!open.empty()) open.back().any = true;
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        if (!open.empty()) open.back().any = true;
        if (open.size() >= kMaxJsonDepth) return {};
        open.push_back(Open{c == '[' ? sizes.size() : std::string_view::npos});
        if (c == '[') sizes.push_back(0);
        break;
      case ']':
      case '}':
        if (open.empty()) return sizes;
        if (const Open& o = open.back(); o.array != std::string_view::npos) sizes[o.array] = o.commas + (o.any ? 1 : 0);
        open.pop_back();
        break;
      case ',':
        if (!open.empty()) ++open.back().commas;
        break;
      default:
        if (!open.empty()) open.back().any = true;
        break;
    }
  }
  return sizes;
}

// Whether one token of a JSON pointer names `key`, comparing the escaped spelling without building it.
bool token_names_key(std::string_view token, std::string_view key) {
  std::size_t t = 0;
  for (char c : key) {
    if (c == '~' || c == '/') {
      if (t + 2 > token.size() || token[t] != '~' || token[t + 1] != (c == '~' ? '0' : '1')) return false;
      t += 2;
    } else {
      if (t >= token.size() || token[t] != c) return false;
      ++t;
    }
  }
  return t == token.size();
}

bool token_names_index(std::string_view token, std::size_t index) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, index);
  return token == std::string_view(buf, static_cast<std::size_t>(res.ptr - buf));
}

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

std::uint32_t DuplicateMembers::add_key_step(std::uint32_t parent, std::string key) {
  steps_.push_back(Step{parent, false, 0, std::move(key)});
  return static_cast<std::uint32_t>(steps_.size() - 1);
}

std::uint32_t DuplicateMembers::add_index_step(std::uint32_t parent, std::size_t index) {
  steps_.push_back(Step{parent, true, index, {}});
  return static_cast<std::uint32_t>(steps_.size() - 1);
}

void DuplicateMembers::add_member(std::uint32_t parent, std::string key) {
  members_.push_back(add_key_step(parent, std::move(key)));
}

std::string DuplicateMembers::pointer(std::size_t i) const {
  std::vector<std::uint32_t> chain;
  for (std::uint32_t s = members_.at(i); s != kDocument; s = steps_[s].parent) chain.push_back(s);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Step& step = steps_[*it];
    out += '/';
    out += step.is_index ? std::to_string(step.index) : pointer_token(step.key);
  }
  return out;
}

const std::string& DuplicateMembers::name(std::size_t i) const { return steps_[members_.at(i)].key; }

bool DuplicateMembers::path_matches(std::uint32_t leaf, std::string_view pointer, bool whole) const {
  if (!pointer.empty() && pointer.front() != '/') return false;
  std::vector<std::uint32_t> chain;
  for (std::uint32_t s = leaf; s != kDocument; s = steps_[s].parent) chain.push_back(s);
  std::size_t pos = 0;  // at the '/' opening the next token of `pointer`
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (pos == pointer.size()) return !whole;  // `pointer` names a container on the way down to the member
    const std::size_t end = std::min(pointer.find('/', pos + 1), pointer.size());
    const std::string_view token = pointer.substr(pos + 1, end - pos - 1);
    const Step& step = steps_[*it];
    if (step.is_index ? !token_names_index(token, step.index) : !token_names_key(token, step.key)) return false;
    pos = end;
  }
  return pos == pointer.size();
}

bool DuplicateMembers::contains(std::string_view pointer) const {
  for (std::uint32_t m : members_) {
    if (path_matches(m, pointer, true)) return true;
  }
  return false;
}

std::optional<std::size_t> DuplicateMembers::first_at_or_under(std::string_view pointer) const {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (path_matches(members_[i], pointer, false)) return i;
  }
  return std::nullopt;
}

tl::expected<ParsedJson, std::string> parse_strict(std::string_view text) {
  ParsedJson out;
  StrictSax sax(out, array_sizes(text));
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
