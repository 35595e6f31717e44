/*
 * Opens the database, applies the schema and only then builds the store, so a failure at either
 * step returns its error and no store.
 */
#include "state/notify_log_store.hpp"

namespace vlx::state {

Task<Result<std::shared_ptr<NotifyLogStore>>> NotifyLogStore::open(std::filesystem::path db_path) {
  auto pool = Pool::open(db_path, Synchronous::Normal);
  if (!pool) co_return tl::unexpected(std::move(pool.error()));
  if (auto schema = apply_schema(**pool); !schema) co_return tl::unexpected(std::move(schema.error()));
  co_return std::shared_ptr<NotifyLogStore>(new NotifyLogStore(std::move(*pool)));
}

}  // namespace vlx::state
