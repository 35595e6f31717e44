// Binding and reading helpers shared by the stores' statements.
//
// Every integer goes in and out as a signed 64-bit value; unsigned 32-bit fields are widened on the way in
// and cut to their low 32 bits on the way out, so a CRC above 2^31 survives the round trip. Absent optional
// values bind NULL and NULL reads back as absent. Rows are read by column name, so the column order of a
// table (which differs between new and migrated files only if someone breaks the additive rule) never matters
// to a mapping.
#pragma once

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "error.hpp"
#include "state/db.hpp"

namespace vlx::state::row_io {

inline void bind_i64(SQLite::Statement& st, int index, std::int64_t value) { st.bind(index, value); }
inline void bind_u32(SQLite::Statement& st, int index, std::uint32_t value) {
  st.bind(index, static_cast<std::int64_t>(value));
}
inline void bind_bool(SQLite::Statement& st, int index, bool value) {
  st.bind(index, static_cast<std::int64_t>(value ? 1 : 0));
}
inline void bind_text(SQLite::Statement& st, int index, const std::string& value) { st.bind(index, value); }

inline void bind_opt_i64(SQLite::Statement& st, int index, const std::optional<std::int64_t>& value) {
  if (value) {
    st.bind(index, *value);
  } else {
    st.bind(index);
  }
}
inline void bind_opt_u32(SQLite::Statement& st, int index, const std::optional<std::uint32_t>& value) {
  if (value) {
    bind_u32(st, index, *value);
  } else {
    st.bind(index);
  }
}
inline void bind_opt_text(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
  if (value) {
    st.bind(index, *value);
  } else {
    st.bind(index);
  }
}

// One overload per type a store binds, so that a statement's values can be bound in one call. There is no
// overload for plain int or unsigned 64-bit values: the caller says how they go in.
inline void bind_value(SQLite::Statement& st, int index, std::int64_t value) { bind_i64(st, index, value); }
inline void bind_value(SQLite::Statement& st, int index, std::uint32_t value) { bind_u32(st, index, value); }
inline void bind_value(SQLite::Statement& st, int index, bool value) { bind_bool(st, index, value); }
inline void bind_value(SQLite::Statement& st, int index, const std::string& value) { bind_text(st, index, value); }
inline void bind_value(SQLite::Statement& st, int index, const std::optional<std::int64_t>& value) {
  bind_opt_i64(st, index, value);
}
inline void bind_value(SQLite::Statement& st, int index, const std::optional<std::uint32_t>& value) {
  bind_opt_u32(st, index, value);
}
inline void bind_value(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
  bind_opt_text(st, index, value);
}

// Binds `values` to ?1, ?2, ... in order.
template <class... Values>
void bind_all(SQLite::Statement& st, const Values&... values) {
  int index = 1;
  (bind_value(st, index++, values), ...);
}

[[nodiscard]] inline std::int64_t get_i64(const SQLite::Statement& st, const char* column) {
  return st.getColumn(column).getInt64();
}
[[nodiscard]] inline std::uint32_t get_u32(const SQLite::Statement& st, const char* column) {
  return static_cast<std::uint32_t>(st.getColumn(column).getInt64());
}
[[nodiscard]] inline double get_f64(const SQLite::Statement& st, const char* column) {
  return st.getColumn(column).getDouble();
}
// Stored booleans are 1 or 0; anything but 0 counts as true.
[[nodiscard]] inline bool get_bool(const SQLite::Statement& st, const char* column) {
  return st.getColumn(column).getInt64() != 0;
}
[[nodiscard]] inline std::string get_text(const SQLite::Statement& st, const char* column) {
  return st.getColumn(column).getString();
}

[[nodiscard]] inline std::optional<std::int64_t> get_opt_i64(const SQLite::Statement& st,
                                                             const char* column) {
  auto col = st.getColumn(column);
  if (col.isNull()) return std::nullopt;
  return col.getInt64();
}
[[nodiscard]] inline std::optional<std::uint32_t> get_opt_u32(const SQLite::Statement& st,
                                                              const char* column) {
  auto col = st.getColumn(column);
  if (col.isNull()) return std::nullopt;
  return static_cast<std::uint32_t>(col.getInt64());
}
[[nodiscard]] inline std::optional<std::string> get_opt_text(const SQLite::Statement& st,
                                                             const char* column) {
  auto col = st.getColumn(column);
  if (col.isNull()) return std::nullopt;
  return col.getString();
}

// Runs one statement that returns no rows on the pool (as a write, which may share its commit with others), with
// `values` bound in order, under `label`; answers the number of rows it changed. `sql` must outlive the job: a namespace-scope constant of the store.
template <class... Values>
[[nodiscard]] Task<Result<std::int64_t>> exec_counted(Pool& pool, std::string_view label, const std::string& sql,
                                                     Values... values) {
  auto job = [&sql, bound = std::make_tuple(std::move(values)...)](Conn& conn) -> std::int64_t {
    auto& st = conn.prepare(sql);
    std::apply([&st](const auto&... v) { bind_all(st, v...); }, bound);
    return st.exec();
  };
  co_return co_await pool.write(label, std::move(job));
}
template <class... Values>
Task<Result<std::int64_t>> exec_counted(Pool&, std::string_view, std::string&&, Values...) = delete;

// The same when the caller needs only success or the error.
template <class... Values>
[[nodiscard]] Task<Status> exec(Pool& pool, std::string_view label, const std::string& sql, Values... values) {
  auto job = [&sql, bound = std::make_tuple(std::move(values)...)](Conn& conn) {
    auto& st = conn.prepare(sql);
    std::apply([&st](const auto&... v) { bind_all(st, v...); }, bound);
    st.exec();
  };
  co_return co_await pool.write(label, std::move(job));
}
template <class... Values>
Task<Status> exec(Pool&, std::string_view, std::string&&, Values...) = delete;

// One statement of a job that runs several, each under its own label: an exception becomes an error whose
// first context is that label, as `Pool::run` does for a job of one statement.
template <class Fn>
[[nodiscard]] Status step(std::string_view label, Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
    return {};
  } catch (const std::exception& e) {
    return tl::unexpected(Error::msg(e.what()).context(std::string(label)));
  }
}

// Runs `body` (returning Status) between BEGIN and COMMIT on one connection. Any failed step leaves the
// transaction to roll back when it goes out of scope, so a caller sees all of the body's writes or none.
template <class Body>
[[nodiscard]] Status in_transaction(Conn& conn, std::string_view begin_label, std::string_view commit_label,
                                    Body&& body) {
  std::optional<SQLite::Transaction> tx;
  // IMMEDIATE takes the write lock up front (waiting out the busy timeout if needed) instead of failing
  // mid-way when a read snapshot cannot be upgraded.
  if (auto begun = step(begin_label, [&] { tx.emplace(conn.db(), SQLite::TransactionBehavior::IMMEDIATE); });
      !begun) {
    return begun;
  }
  if (auto done = std::forward<Body>(body)(); !done) return done;
  return step(commit_label, [&] { tx->commit(); });
}

}  // namespace vlx::state::row_io
