/*
 * Runs the bell's SQL on bell_items. Each query is a closure that owns its arguments and is handed
 * to the pool with a label, and the calling coroutine awaits its result. The dedup key ties three
 * of the functions together: dedup_key_taken looks for it, insert_bell_item stores it and
 * retire_dedup_key rewrites it, after which the same job can be recorded again. Listing and
 * marking are bound to one owner, while retiring and enriching address a row by key or id.
 */
#include "bell/store.hpp"

#include <algorithm>

#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

namespace vlx::bell {

namespace {

// One step of a transaction, its error under the step's own label.
template <typename Fn>
Status step(std::string_view label, Fn&& fn) {
  // Catching around a single step lets the error say which part of the transaction failed; the
  // callers return on the first failed Status.
  try {
    fn();
    return {};
  } catch (const std::exception& e) {
    return tl::unexpected(Error::msg(e.what()).context(std::string(label)));
  }
}

// An empty optional is stored as NULL and not as 0: SQLiteCpp binds NULL when bind gets an index
// alone.
void bind_optional(SQLite::Statement& st, int index, const std::optional<std::int64_t>& value) {
  if (value) st.bind(index, static_cast<std::int64_t>(*value));
  else st.bind(index);
}

// The same for text, where an empty string stays a text and remains distinct from NULL.
void bind_optional(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
  if (value) st.bind(index, *value);
  else st.bind(index);
}

}  // namespace

std::string failed_job_key(std::int64_t job_id) { return fmt::format("job_failed:{}", job_id); }

// The scene starts out empty; enrich_bell_item fills it in later if the service names one.
NewBellItem failed_job_item(std::int64_t job_id, std::int64_t owner, std::int64_t at) {
  return NewBellItem{"job_failed", job_id, std::nullopt, std::string(kJobFailedKey), nlohmann::json{{"job", job_id}},
                     at, failed_job_key(job_id), owner};
}

Task<Result<bool>> dedup_key_taken(state::Pool& pool, std::string key) {
  auto select = [key = std::move(key)](state::Conn& conn) {
    auto& st = conn.prepare("SELECT 1 FROM bell_items WHERE dedup_key = ?");
    st.bind(1, key);
    // True when a row was found, false when the statement ended without one.
    return st.executeStep();
  };
  co_return co_await pool.run("select bell_items dedup", std::move(select));
}

Task<Result<Inserted>> insert_bell_item(state::Pool& pool, NewBellItem item) {
  // Checked before the pool is used, so a refused kind opens no transaction.
  if (std::ranges::find(kAcceptedKinds, item.kind) == kAcceptedKinds.end()) {
    co_return fail("bell: unknown kind " + item.kind);
  }
  std::optional<std::string> params_json;
  if (!item.params.is_null()) params_json = item.params.dump();
  auto insert = [item = std::move(item), params_json = std::move(params_json)](state::Conn& conn) -> Result<Inserted> {
    // Held in an optional so that its constructor, which begins the transaction and may throw,
    // runs inside a step. An early return below destroys it uncommitted, which rolls back the
    // insert together with the prune.
    std::optional<SQLite::Transaction> tx;
    if (auto begun = step("bell: begin", [&] { tx.emplace(conn.db()); }); !begun) {
      return tl::unexpected(std::move(begun.error()));
    }
    Inserted done;
    auto inserted = step("insert bell_items", [&] {
      // OR IGNORE skips a row that breaks a uniqueness rule instead of failing, and exec then
      // answers 0. This covers a key that was taken after the caller's own look-up.
      auto& st = conn.prepare(
          "INSERT OR IGNORE INTO bell_items (kind, job_id, scene, text_key, params_json, at, read, dedup_key, owner)\n"
          "             VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?)");
      st.bind(1, item.kind);
      bind_optional(st, 2, item.job_id);
      bind_optional(st, 3, item.scene);
      st.bind(4, item.text_key);
      bind_optional(st, 5, params_json);
      st.bind(6, static_cast<std::int64_t>(item.at));
      bind_optional(st, 7, item.dedup_key);
      bind_optional(st, 8, item.owner);
      done.added = st.exec();
      // Asked only after a real insert, since SQLite would otherwise report the id of an earlier
      // one.
      if (done.added > 0) done.id = conn.db().getLastInsertRowid();
    });
    if (!inserted) return tl::unexpected(std::move(inserted.error()));
    if (done.added > 0) {
      auto pruned = step("prune bell_items", [&] {
        // When the table holds 200 rows and one is added, the row with the oldest time goes;
        // between equal times the lower id goes.
        auto& st = conn.prepare(
            "DELETE FROM bell_items WHERE id NOT IN\n"
            "               (SELECT id FROM bell_items ORDER BY at DESC, id DESC LIMIT ?)");
        st.bind(1, kKeptItems);
        (void)st.exec();
      });
      if (!pruned) return tl::unexpected(std::move(pruned.error()));
    }
    if (auto committed = step("bell: commit", [&] { tx->commit(); }); !committed) {
      return tl::unexpected(std::move(committed.error()));
    }
    return done;
  };
  co_return co_await pool.run("insert bell_items", std::move(insert));
}

Task<Status> retire_dedup_key(state::Pool& pool, std::string key) {
  auto retire = [key = std::move(key)](state::Conn& conn) {
    // For row 17 the key job_failed:42 becomes job_failed:42:17. The row id keeps several retired
    // keys of one job apart. A key that no row holds changes nothing and is no error.
    auto& st = conn.prepare("UPDATE bell_items SET dedup_key = dedup_key || ':' || id WHERE dedup_key = ?");
    st.bind(1, key);
    (void)st.exec();
  };
  co_return co_await pool.run("retire bell_items dedup_key", std::move(retire));
}

Task<Result<std::int64_t>> store_enrichment(state::Pool& pool, std::int64_t id, std::optional<std::string> scene,
                                            std::string params_json) {
  auto update = [id, scene = std::move(scene), params_json = std::move(params_json)](state::Conn& conn) {
    // COALESCE keeps the stored scene when NULL is bound, whereas the params are replaced as a
    // whole, so the caller must pass the complete object.
    auto& st = conn.prepare("UPDATE bell_items SET scene = COALESCE(?, scene), params_json = ? WHERE id = ?");
    bind_optional(st, 1, scene);
    st.bind(2, params_json);
    st.bind(3, static_cast<std::int64_t>(id));
    // 0 when the row was pruned or deleted before its enrichment arrived.
    return static_cast<std::int64_t>(st.exec());
  };
  co_return co_await pool.run("enrich bell_items", std::move(update));
}

nlohmann::ordered_json BellItem::to_json() const {
  nlohmann::ordered_json out;
  // The ordered type keeps insertion order, so the order of these assignments is the order in the
  // answer.
  out["id"] = id;
  out["kind"] = kind;
  out["jobId"] = job_id ? nlohmann::ordered_json(*job_id) : nlohmann::ordered_json(nullptr);
  out["scene"] = scene ? nlohmann::ordered_json(*scene) : nlohmann::ordered_json(nullptr);
  out["textKey"] = text_key;
  out["params"] = nlohmann::ordered_json::parse(params.dump());
  out["at"] = at;
  out["read"] = read;
  return out;
}

Task<Result<std::vector<BellItem>>> list_bell_items(state::Pool& pool, std::int64_t owner, std::int64_t limit) {
  auto select = [owner, limit](state::Conn& conn) {
    auto& st = conn.prepare(
        "SELECT id, kind, job_id, scene, text_key, params_json, at, read\n"
        "             FROM bell_items WHERE owner = ? ORDER BY at DESC, id DESC LIMIT ?");
    st.bind(1, static_cast<std::int64_t>(owner));
    st.bind(2, static_cast<std::int64_t>(limit));
    std::vector<BellItem> items;
    while (st.executeStep()) {
      BellItem item;
      item.id = st.getColumn(0).getInt64();
      item.kind = st.getColumn(1).getString();
      // The NULL test is needed because reading a NULL column as an integer gives 0.
      if (!st.getColumn(2).isNull()) item.job_id = st.getColumn(2).getInt64();
      if (!st.getColumn(3).isNull()) item.scene = st.getColumn(3).getString();
      item.text_key = st.getColumn(4).getString();
      if (!st.getColumn(5).isNull()) {
        // Parsing without exceptions lets a row with unreadable params appear with null params,
        // where a throw would fail the whole list.
        item.params = nlohmann::json::parse(st.getColumn(5).getString(), nullptr, /*allow_exceptions=*/false);
        if (item.params.is_discarded()) item.params = nullptr;
      }
      item.at = st.getColumn(6).getInt64();
      item.read = st.getColumn(7).getInt64() != 0;
      items.push_back(std::move(item));
    }
    return items;
  };
  co_return co_await pool.run("select bell_items", std::move(select));
}

Task<Result<std::int64_t>> mark_bell_items_read(state::Pool& pool, std::int64_t owner,
                                                std::optional<std::vector<std::int64_t>> ids) {
  if (!ids) {
    auto all = [owner](state::Conn& conn) {
      // The test on read = 0 makes the count cover just the items that change now, so a second
      // call answers 0.
      auto& st = conn.prepare("UPDATE bell_items SET read = 1 WHERE read = 0 AND owner = ?");
      st.bind(1, static_cast<std::int64_t>(owner));
      return static_cast<std::int64_t>(st.exec());
    };
    co_return co_await pool.run("mark all bell_items read", std::move(all));
  }
  if (ids->empty()) co_return 0;
  auto some = [owner, list = std::move(*ids)](state::Conn& conn) {
    std::string marks;
    marks.reserve(list.size() * 2);
    // Three ids give ?,?,? and thus at most two characters per id, which is what the reserve
    // allows for.
    for (std::size_t i = 0; i < list.size(); ++i) marks += i == 0 ? "?" : ",?";
    // Its own statement, not the connection's cache: every length of list is another text.
    SQLite::Statement st(
        conn.db(), fmt::format("UPDATE bell_items SET read = 1 WHERE read = 0 AND owner = ? AND id IN ({})", marks));
    st.bind(1, static_cast<std::int64_t>(owner));
    // Parameter 1 is the owner and SQLite counts from 1, so list[0] is bound at 2 and list[1] at
    // 3.
    for (std::size_t i = 0; i < list.size(); ++i) st.bind(static_cast<int>(i + 2), static_cast<std::int64_t>(list[i]));
    return static_cast<std::int64_t>(st.exec());
  };
  co_return co_await pool.run("mark bell_items read", std::move(some));
}

Task<Result<std::int64_t>> delete_other_owners(state::Pool& pool, std::optional<std::int64_t> owner) {
  auto remove = [owner](state::Conn& conn) -> std::int64_t {
    if (owner) {
      // In SQL a comparison with NULL is never true, so rows without an owner need the IS NULL
      // test to be deleted too.
      auto& st = conn.prepare("DELETE FROM bell_items WHERE owner IS NULL OR owner != ?");
      st.bind(1, static_cast<std::int64_t>(*owner));
      return st.exec();
    }
    auto& st = conn.prepare("DELETE FROM bell_items");
    return st.exec();
  };
  co_return co_await pool.run("delete other owners' bell_items", std::move(remove));
}

}  // namespace vlx::bell
