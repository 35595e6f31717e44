/*
 * Brings the bell's database up in a fixed order (pool, schema, added column) and then fills the
 * in-memory owner from the stored setting, so callers receive a store only after its database
 * steps have succeeded.
 */
#include "state/bell_store.hpp"

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "state/app_settings.hpp"
#include "text.hpp"

namespace vlx::state {

std::optional<std::int64_t> parse_owner_id(std::string_view text) {
  text = trim_ascii(text);
  // from_chars takes a leading "-" but no "+"; a "+" followed by a sign is no number.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so "12ab" would pass as 12 without
  // the end check; a number beyond 64 bits sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < 1) return std::nullopt;
  return value;
}

Task<Result<std::shared_ptr<BellStore>>> BellStore::open(std::filesystem::path db_path) {
  auto pool = Pool::open(db_path, Synchronous::Normal);
  if (!pool) co_return tl::unexpected(std::move(pool.error()));
  if (auto schema = apply_schema(**pool); !schema) co_return tl::unexpected(std::move(schema.error()));
  // Runs after the schema because ALTER TABLE needs bell_items to exist; on a later open the
  // duplicate column is passed over.
  if (auto failed = add_columns(**pool, {"ALTER TABLE bell_items ADD COLUMN owner INTEGER"})) {
    co_return fail(fmt::format("bell migration failed: {}: {}", failed->statement, failed->error.chain()));
  }
  // The constructor is private, which rules out std::make_shared.
  auto store = std::shared_ptr<BellStore>(new BellStore(std::move(*pool)));
  // A missing key, an unparsable text or a failed read leave the bell without owner; nothing is reported.
  auto read = [](Conn& conn) -> std::optional<std::string> {
    auto& st = conn.prepare("SELECT value FROM app_settings WHERE key = ?");
    st.bind(1, std::string(setting_key::bell_owner));
    if (!st.executeStep()) return std::nullopt;
    // Returns an owned string, since the statement is reset when the job ends.
    return st.getColumn(0).getString();
  };
  auto stored = co_await store->pool_->run("select app_settings key", std::move(read));
  // The outer test covers a failed job, the inner one a missing row.
  if (stored && *stored) {
    if (auto id = parse_owner_id(**stored)) store->owner_->set(*id);
  }
  co_return store;
}

}  // namespace vlx::state
