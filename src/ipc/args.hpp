// The argument kinds of the command table and the reader that turns a call's payload into typed values.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "ipc/call.hpp"
#include "ipc/json_read.hpp"
#include "ipc/state_registry.hpp"

namespace vlx::ipc {

enum class ArgKind {
  State,        // a registered shared value, not in the payload
  Text,         // string
  OptText,      // string, absent or null allowed
  Bool,         // true or false
  OptBool,      // true or false, absent or null allowed
  Int,          // signed 64-bit integer
  Uint,         // unsigned 64-bit integer
  Number,       // any JSON number, read as a double
  OptUint32,    // 0 .. 4294967295, absent or null allowed
  TextList,     // array of strings
  OptTextList,  // array of strings, absent or null allowed
  OptIntList,   // array of signed 64-bit integers, absent or null allowed
  Record,       // a named record, as an object or as an array of its fields
  OptRecord,    // the same, absent or null allowed
  Json,         // any JSON value, required
  Channel,      // "__CHANNEL__:<id>"
};

using RecordReader = ReadResult<std::any> (*)(const json&);

struct ArgSpec {
  ArgKind kind;
  std::string_view key;
  std::type_index state_type = std::type_index(typeid(void));
  RecordReader record = nullptr;
};

namespace arg {
template <typename T>
ArgSpec state(std::string_view key) {
  return {ArgKind::State, key, std::type_index(typeid(T)), nullptr};
}
inline ArgSpec text(std::string_view key) { return {ArgKind::Text, key}; }
inline ArgSpec opt_text(std::string_view key) { return {ArgKind::OptText, key}; }
inline ArgSpec boolean(std::string_view key) { return {ArgKind::Bool, key}; }
inline ArgSpec opt_bool(std::string_view key) { return {ArgKind::OptBool, key}; }
inline ArgSpec int64(std::string_view key) { return {ArgKind::Int, key}; }
inline ArgSpec uint64(std::string_view key) { return {ArgKind::Uint, key}; }
inline ArgSpec number(std::string_view key) { return {ArgKind::Number, key}; }
inline ArgSpec opt_uint32(std::string_view key) { return {ArgKind::OptUint32, key}; }
inline ArgSpec texts(std::string_view key) { return {ArgKind::TextList, key}; }
inline ArgSpec opt_texts(std::string_view key) { return {ArgKind::OptTextList, key}; }
inline ArgSpec opt_ints(std::string_view key) { return {ArgKind::OptIntList, key}; }
inline ArgSpec value(std::string_view key) { return {ArgKind::Json, key}; }
inline ArgSpec channel(std::string_view key) { return {ArgKind::Channel, key}; }

template <typename T>
ReadResult<std::any> read_record_any(const json& v) {
  auto r = read_as<T>(v);
  if (!r) return tl::unexpected(std::move(r.error()));
  return std::any(std::move(*r));
}
template <typename T>
ArgSpec record(std::string_view key) {
  return {ArgKind::Record, key, std::type_index(typeid(void)), &read_record_any<T>};
}
template <typename T>
ArgSpec opt_record(std::string_view key) {
  return {ArgKind::OptRecord, key, std::type_index(typeid(void)), &read_record_any<T>};
}
}  // namespace arg

using ArgValue = std::variant<std::monostate, std::shared_ptr<void>, std::string, bool, std::int64_t, std::uint64_t,
                              double, std::uint32_t, std::vector<std::string>, std::vector<std::int64_t>, json,
                              Channel, std::any>;

// A command's arguments, read in the order of its row. Accessors take the argument's position in the row; asking
// for a kind the row does not declare is a programming error (std::bad_variant_access).
class Invocation {
 public:
  std::string command;
  std::shared_ptr<const StateRegistry> states;
  std::vector<ArgValue> args;

  template <typename T>
  [[nodiscard]] std::shared_ptr<T> state(std::size_t i) const {
    return std::static_pointer_cast<T>(std::get<std::shared_ptr<void>>(args.at(i)));
  }
  [[nodiscard]] const std::string& text(std::size_t i) const { return std::get<std::string>(args.at(i)); }
  [[nodiscard]] std::optional<std::string> opt_text(std::size_t i) const { return opt<std::string>(i); }
  [[nodiscard]] bool boolean(std::size_t i) const { return std::get<bool>(args.at(i)); }
  [[nodiscard]] std::optional<bool> opt_bool(std::size_t i) const { return opt<bool>(i); }
  [[nodiscard]] std::int64_t int64(std::size_t i) const { return std::get<std::int64_t>(args.at(i)); }
  [[nodiscard]] std::uint64_t uint64(std::size_t i) const { return std::get<std::uint64_t>(args.at(i)); }
  [[nodiscard]] double number(std::size_t i) const { return std::get<double>(args.at(i)); }
  [[nodiscard]] std::optional<std::uint32_t> opt_uint32(std::size_t i) const { return opt<std::uint32_t>(i); }
  [[nodiscard]] const std::vector<std::string>& texts(std::size_t i) const {
    return std::get<std::vector<std::string>>(args.at(i));
  }
  [[nodiscard]] std::optional<std::vector<std::string>> opt_texts(std::size_t i) const {
    return opt<std::vector<std::string>>(i);
  }
  [[nodiscard]] std::optional<std::vector<std::int64_t>> opt_ints(std::size_t i) const {
    return opt<std::vector<std::int64_t>>(i);
  }
  [[nodiscard]] const json& value(std::size_t i) const { return std::get<json>(args.at(i)); }
  [[nodiscard]] const Channel& channel(std::size_t i) const { return std::get<Channel>(args.at(i)); }
  template <typename T>
  [[nodiscard]] const T& record(std::size_t i) const {
    return std::any_cast<const T&>(std::get<std::any>(args.at(i)));
  }
  template <typename T>
  [[nodiscard]] std::optional<T> opt_record(std::size_t i) const {
    if (std::holds_alternative<std::monostate>(args.at(i))) return std::nullopt;
    return record<T>(i);
  }

 private:
  template <typename T>
  std::optional<T> opt(std::size_t i) const {
    if (std::holds_alternative<std::monostate>(args.at(i))) return std::nullopt;
    return std::get<T>(args.at(i));
  }
};

// Reads every argument of `specs` from the call, stopping at the first that fails. The error is the complete text
// with which the call is rejected.
[[nodiscard]] tl::expected<std::vector<ArgValue>, std::string> read_arguments(
    std::string_view command, std::span<const ArgSpec> specs, const Call& call, const StateRegistry* states);

}  // namespace vlx::ipc
