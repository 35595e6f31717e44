// Reading the service's answers into typed records: members are found by name (some under a second name),
// members a record does not name are ignored, and a member given twice (or under two of its names) is refused.
// The reasons read like the decoder the service's other clients use ("missing field `key`",
// "invalid value: integer `-1`, expected u32").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/json_read.hpp"

namespace vlx::api {

using nlohmann::json;
using ipc::ReadResult;

// A value inside a parsed answer, with its JSON pointer and every member given twice.
struct JsonIn {
  const json& value;
  std::string pointer;
  const ipc::DuplicateMembers& duplicates;

  [[nodiscard]] JsonIn member(std::string_view key) const {
    return {value.at(std::string(key)), pointer + "/" + ipc::pointer_token(key), duplicates};
  }
  [[nodiscard]] JsonIn element(std::size_t index) const {
    return {value.at(index), pointer + "/" + std::to_string(index), duplicates};
  }
  [[nodiscard]] bool given_twice(std::string_view key) const {
    return !duplicates.empty() && duplicates.contains(pointer + "/" + ipc::pointer_token(key));
  }
};

template <typename T>
struct Decoder;  // specialise with `static ReadResult<T> decode(const JsonIn&)` for each record

template <typename T>
struct is_std_vector : std::false_type {};
template <typename T>
struct is_std_vector<std::vector<T>> : std::true_type {};

template <typename T>
ReadResult<T> decode(const JsonIn& in) {
  if constexpr (std::is_same_v<T, std::string>) {
    return ipc::read_string(in.value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return ipc::read_bool(in.value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return ipc::read_i64(in.value);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return ipc::read_u64(in.value);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return ipc::read_u32(in.value);
  } else if constexpr (std::is_same_v<T, double>) {
    return ipc::read_f64(in.value);
  } else if constexpr (std::is_same_v<T, json>) {
    return in.value;
  } else if constexpr (is_std_vector<T>::value) {
    if (!in.value.is_array()) return tl::unexpected(ipc::invalid_type(in.value, "a sequence"));
    T out;
    out.reserve(in.value.size());
    for (std::size_t i = 0; i < in.value.size(); ++i) {
      auto one = decode<typename T::value_type>(in.element(i));
      if (!one) return tl::unexpected(std::move(one.error()));
      out.push_back(std::move(*one));
    }
    return out;
  } else {
    return Decoder<T>::decode(in);
  }
}

// The members of one record object.
class Fields {
 public:
  [[nodiscard]] static ReadResult<Fields> of(const JsonIn& in, std::string_view record) {
    if (!in.value.is_object()) return tl::unexpected(ipc::invalid_type(in.value, "struct " + std::string(record)));
    return Fields(in);
  }

  // The member under the first of its names that is present; none when absent.
  [[nodiscard]] ReadResult<std::optional<JsonIn>> find(std::initializer_list<std::string_view> names) const {
    std::optional<std::string_view> found;
    for (auto name : names) {
      if (!in_.value.contains(std::string(name))) continue;
      if (found || in_.given_twice(name)) return tl::unexpected(duplicate(names));
      found = name;
    }
    if (!found) return std::optional<JsonIn>();
    return std::optional<JsonIn>(in_.member(*found));
  }

  template <typename T>
  [[nodiscard]] ReadResult<T> required(std::initializer_list<std::string_view> names) const {
    auto member = find(names);
    if (!member) return tl::unexpected(std::move(member.error()));
    if (!*member) return tl::unexpected("missing field `" + std::string(*names.begin()) + "`");
    return decode<T>(**member);
  }

  // Absent or null: none.
  template <typename T>
  [[nodiscard]] ReadResult<std::optional<T>> optional(std::initializer_list<std::string_view> names) const {
    auto member = find(names);
    if (!member) return tl::unexpected(std::move(member.error()));
    if (!*member || (*member)->value.is_null()) return std::optional<T>();
    auto value = decode<T>(**member);
    if (!value) return tl::unexpected(std::move(value.error()));
    return std::optional<T>(std::move(*value));
  }

  // A list that may be absent or null: empty then.
  template <typename T>
  [[nodiscard]] ReadResult<std::vector<T>> list(std::initializer_list<std::string_view> names) const {
    auto value = optional<std::vector<T>>(names);
    if (!value) return tl::unexpected(std::move(value.error()));
    return value->value_or(std::vector<T>{});
  }

 private:
  explicit Fields(const JsonIn& in) : in_(in) {}
  static std::string duplicate(std::initializer_list<std::string_view> names) {
    return "duplicate field `" + std::string(*names.begin()) + "`";
  }
  JsonIn in_;
};

// The refusals of a record written as an array: fewer values than the record needs, or more than it has.
[[nodiscard]] inline std::string array_too_short(std::size_t length, std::string_view record, std::size_t fields) {
  return "invalid length " + std::to_string(length) + ", expected struct " + std::string(record) + " with " +
         std::to_string(fields) + " elements";
}
[[nodiscard]] inline std::string array_too_long(std::size_t length) {
  return "invalid length " + std::to_string(length) + ", expected fewer elements in array";
}

// An element of an array-written record that may be null (none) or left off the end of the array.
template <typename T>
ReadResult<std::optional<T>> optional_element(const JsonIn& in, std::size_t index) {
  if (index >= in.value.size() || in.value[index].is_null()) return std::optional<T>();
  auto value = decode<T>(in.element(index));
  if (!value) return tl::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

// Assigns a read value or returns its error from the enclosing decode function.
#define VLX_READ(target, expr)                                          \
  do {                                                                  \
    auto vlx_read_value = (expr);                                       \
    if (!vlx_read_value) return tl::unexpected(std::move(vlx_read_value.error())); \
    (target) = std::move(*vlx_read_value);                              \
  } while (false)

}  // namespace vlx::api
