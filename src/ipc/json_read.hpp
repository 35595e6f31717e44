// Strict reading of the JSON that the front end sends with a command call.
//
// The texts of the reasons follow the JSON reader the front end was written against ("invalid type: string \"x\",
// expected a boolean", "invalid value: integer `-1`, expected u32", "missing field `key`"), because the front end
// and its tests show them as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "ipc/duplicate_members.hpp"

namespace vlx::ipc {

using nlohmann::json;

// Nesting deeper than this is refused while parsing, so hostile input cannot exhaust the stack of any code that
// walks the value recursively later (printing it, comparing it).
inline constexpr std::size_t kMaxJsonDepth = 128;

// A parsed payload plus every object member that was given more than once.
struct ParsedJson {
  json value;
  DuplicateMembers duplicates;
};

// Parses `text` as one JSON value. Refuses invalid JSON and nesting deeper than kMaxJsonDepth; members given twice
// are kept (the last wins) and listed in `duplicates` so that typed readers can refuse them. Besides the value, the
// parse keeps nothing per member or element, so memory follows the size of the text.
[[nodiscard]] tl::expected<ParsedJson, std::string> parse_strict(std::string_view text);

// "integer `5`", "string \"x\"", "map", ... : how the reader names a value it did not expect.
[[nodiscard]] std::string describe_unexpected(const json& value);
[[nodiscard]] std::string invalid_type(const json& value, std::string_view expected);

// Escapes one JSON pointer token ("~" -> "~0", "/" -> "~1").
[[nodiscard]] std::string pointer_token(std::string_view key);

template <typename T>
using ReadResult = tl::expected<T, std::string>;

// A named record read from an object (members by name, unknown members ignored) or from an array of its fields
// in declared order. Specialise `RecordInfo<T>` with `name` and `fields`:
//   template <> struct RecordInfo<UploadEntry> {
//     static constexpr std::string_view name = "UploadEntry";
//     static constexpr auto fields = std::make_tuple(field("path", &UploadEntry::path), ...);
//   };
template <typename T>
struct RecordInfo;

template <typename Owner, typename Member>
struct Field {
  std::string_view key;
  Member Owner::*member;
};
template <typename Owner, typename Member>
constexpr Field<Owner, Member> field(std::string_view key, Member Owner::*member) {
  return {key, member};
}

template <typename T, typename = void>
struct is_record : std::false_type {};
template <typename T>
struct is_record<T, std::void_t<decltype(RecordInfo<T>::name)>> : std::true_type {};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

ReadResult<std::string> read_string(const json& v);
ReadResult<bool> read_bool(const json& v);
ReadResult<std::int64_t> read_i64(const json& v);
ReadResult<std::uint64_t> read_u64(const json& v);
ReadResult<std::uint32_t> read_u32(const json& v);
ReadResult<double> read_f64(const json& v);

template <typename T>
ReadResult<T> read_as(const json& v);

namespace detail {

template <typename T>
ReadResult<T> read_record(const json& v) {
  using Info = RecordInfo<T>;
  constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(Info::fields)>>;
  T out{};
  std::string error;
  if (v.is_object()) {
    auto read_one = [&](const auto& f) {
      if (!error.empty()) return;
      using M = std::decay_t<decltype(out.*(f.member))>;
      auto it = v.find(std::string(f.key));
      if (it == v.end()) {
        if constexpr (is_optional<M>::value) return;
        error = "missing field `" + std::string(f.key) + "`";
        return;
      }
      auto value = read_as<M>(*it);
      if (!value) {
        error = std::move(value.error());
        return;
      }
      out.*(f.member) = std::move(*value);
    };
    std::apply([&](const auto&... f) { (read_one(f), ...); }, Info::fields);
  } else if (v.is_array()) {
    std::size_t index = 0;
    auto read_one = [&](const auto& f) {
      if (!error.empty()) return;
      using M = std::decay_t<decltype(out.*(f.member))>;
      if (index >= v.size()) {
        error = "invalid length " + std::to_string(index) + ", expected struct " + std::string(Info::name) +
                " with " + std::to_string(count) + " element" + (count == 1 ? "" : "s");
        return;
      }
      auto value = read_as<M>(v[index++]);
      if (!value) {
        error = std::move(value.error());
        return;
      }
      out.*(f.member) = std::move(*value);
    };
    std::apply([&](const auto&... f) { (read_one(f), ...); }, Info::fields);
    if (error.empty() && v.size() > count) {
      error = "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array";
    }
  } else {
    error = invalid_type(v, "struct " + std::string(Info::name));
  }
  if (!error.empty()) return tl::unexpected(std::move(error));
  return out;
}

}  // namespace detail

template <typename T>
ReadResult<T> read_as(const json& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return read_string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return read_i64(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return read_u64(v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return read_u32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(v);
  } else if constexpr (std::is_same_v<T, json>) {
    return v;
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) return T{};
    auto inner = read_as<typename T::value_type>(v);
    if (!inner) return tl::unexpected(std::move(inner.error()));
    return T{std::move(*inner)};
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return tl::unexpected(invalid_type(v, "a sequence"));
    T out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto one = read_as<typename T::value_type>(item);
      if (!one) return tl::unexpected(std::move(one.error()));
      out.push_back(std::move(*one));
    }
    return out;
  } else {
    static_assert(is_record<T>::value, "no JSON reader for this type");
    return detail::read_record<T>(v);
  }
}

}  // namespace vlx::ipc
