#include "state/transfers_store.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "state/clock.hpp"

namespace vlx::state {

Task<Result<std::shared_ptr<TransfersStore>>> TransfersStore::open(std::filesystem::path db_path, bool ui_v2) {
  auto pool = Pool::open(db_path, Synchronous::Normal);
  if (!pool) co_return tl::unexpected(std::move(pool.error()));
  if (auto schema = apply_schema(**pool); !schema) co_return tl::unexpected(std::move(schema.error()));
  if (auto failed = add_columns(**pool, {
                                            "ALTER TABLE transfers ADD COLUMN engine_id TEXT",
                                            "ALTER TABLE transfers ADD COLUMN backend_job_id INTEGER",
                                            "ALTER TABLE transfers ADD COLUMN reason_code TEXT",
                                            "ALTER TABLE transfers ADD COLUMN updated_at INTEGER",
                                            "ALTER TABLE transfers ADD COLUMN owner_id TEXT",
                                        })) {
    co_return fail(fmt::format("transfers migration failed: {}: {}", failed->statement, failed->error.chain()));
  }
  auto store = std::shared_ptr<TransfersStore>(new TransfersStore(std::move(*pool)));
  if (ui_v2) {
    const auto now = now_unix_secs();
    if (auto closed = co_await store->close_interrupted(now); !closed) co_return tl::unexpected(std::move(closed.error()));
    if (auto pruned = co_await store->prune(now); !pruned) co_return tl::unexpected(std::move(pruned.error()));
  }
  co_return store;
}

Task<Result<std::int64_t>> TransfersStore::close_interrupted(std::uint64_t now) {
  auto close = [now](Conn& conn) -> std::int64_t {
    auto& st = conn.prepare(
        "UPDATE transfers SET state = ?, paused = 0, finished_at = ?, updated_at = ?\n"
        "             WHERE finished_at IS NULL");
    st.bind(1, "interrupted");
    st.bind(2, static_cast<std::int64_t>(now));
    st.bind(3, static_cast<std::int64_t>(now));
    return st.exec();
  };
  co_return co_await pool_->run("close interrupted transfers", std::move(close));
}

Task<Result<std::int64_t>> TransfersStore::prune(std::uint64_t now) {
  auto prune = [now](Conn& conn) -> std::int64_t {
    auto& st = conn.prepare(
        "DELETE FROM transfers WHERE finished_at IS NOT NULL AND (finished_at < ? OR id NOT IN "
        "(SELECT id FROM transfers ORDER BY COALESCE(updated_at, started_at) DESC, id DESC LIMIT ?))");
    st.bind(1, static_cast<std::int64_t>(now) - kKeepSecs);
    st.bind(2, kKeepRows);
    return st.exec();
  };
  co_return co_await pool_->run("prune transfers", std::move(prune));
}

}  // namespace vlx::state
