/*
 * Keeps the notification counts per day and kind in the notify_log table. Each function wraps one
 * SQL statement in a lambda that owns its text arguments and awaits it on the pool, under a label
 * naming the operation.
 */
#include "notify/notify_log.hpp"

#include <fmt/format.h>

namespace vlx::notify {

Task<Status> count_notification(state::Pool& pool, std::string day, std::string kind) {
  auto upsert = [day = std::move(day), kind = std::move(kind)](state::Conn& conn) {
    // One statement both makes and raises the row, so no separate read is needed. ON CONFLICT
    // relies on a unique key over (day, kind).
    auto& st = conn.prepare(
        "INSERT INTO notify_log (day, kind, count) VALUES (?, ?, 1)\n"
        "             ON CONFLICT(day, kind) DO UPDATE SET count = count + 1");
    st.bind(1, day);
    st.bind(2, kind);
    (void)st.exec();
  };
  co_return co_await pool.run("upsert notify_log", std::move(upsert));
}

Task<Result<std::optional<std::int64_t>>> notification_count(state::Pool& pool, std::string day, std::string kind) {
  auto select = [day = std::move(day), kind = std::move(kind)](state::Conn& conn) -> std::optional<std::int64_t> {
    auto& st = conn.prepare("SELECT count FROM notify_log WHERE day = ? AND kind = ?");
    st.bind(1, day);
    st.bind(2, kind);
    // No row is a normal answer, kept apart from a database error, which comes back in the outer
    // Result.
    if (!st.executeStep()) return std::nullopt;
    return st.getColumn(0).getInt64();
  };
  co_return co_await pool.run("select notify_log", std::move(select));
}

Task<Result<std::int64_t>> prune_notify_log(state::Pool& pool, std::int64_t days) {
  // 30 days give the modifier "-30 day". The comparison is strict, so the day exactly 30 back
  // stays, and it compares text, so day must be written as YYYY-MM-DD.
  auto prune = [modifier = fmt::format("-{} day", days)](state::Conn& conn) -> std::int64_t {
    auto& st = conn.prepare("DELETE FROM notify_log WHERE day < date('now', ?)");
    st.bind(1, modifier);
    return st.exec();
  };
  co_return co_await pool.run("prune notify_log", std::move(prune));
}

}  // namespace vlx::notify
