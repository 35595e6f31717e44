/*
 * Reads the job numbers already stored in the database, picks the next free one, and mints ids
 * from an atomic counter. The seed must be in the counter before the first id is minted, or stored
 * numbers could come up again. Both steps fall back to the clock when the stored or counted value
 * cannot be continued.
 */
#include "state/job_seq.hpp"

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "state/clock.hpp"
#include "state/log_hook.hpp"

namespace vlx::state {
namespace {

// Only ids of the exact form job-<digits> count; the GLOBs leave out "job-", "job-12a", "job--3", "Job-5".
std::string suffix_select(std::string_view column, std::string_view table) {
  // SQLite's substr counts from 1, so position 5 is the first character after "job-": "job-12"
  // gives "12".
  return fmt::format(
      "SELECT substr({0},5) AS s FROM {1}\n"
      "         WHERE {0} GLOB 'job-*' AND substr({0},5) <> ''\n"
      "           AND substr({0},5) NOT GLOB '*[^0-9]*'",
      column, table);
}

// Digits too large for 64 bits give no value, so the seeding loop passes over that id.
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

Task<std::uint64_t> seed_job_seq(Pool& pool) {
  auto has_engine_id = co_await pool.run("probe transfers.engine_id", [](Conn& conn) {
    return conn.db().execAndGet("SELECT COUNT(*) FROM pragma_table_info('transfers') WHERE name = 'engine_id'").getInt64();
  });
  Result<std::vector<std::string>> suffixes = tl::unexpected(Error::msg("not read"));
  if (has_engine_id) {
    // Only fixed column and table names go into the text; nothing read from the file does.
    std::string sql = suffix_select("job_id", "download_jobs") + " UNION " + suffix_select("job_id", "download_files");
    // Naming a missing column would fail the whole statement, hence the probe first.
    if (*has_engine_id >= 1) sql += " UNION " + suffix_select("engine_id", "transfers");
    auto select = [sql = std::move(sql)](Conn& conn) {
      SQLite::Statement st(conn.db(), sql);
      std::vector<std::string> out;
      while (st.executeStep()) out.push_back(st.getColumn(0).getString());
      return out;
    };
    suffixes = co_await pool.run("select job seq suffixes", std::move(select));
  } else {
    // A failed probe joins a failed read here, so one warning and one fallback serve both.
    suffixes = tl::unexpected(std::move(has_engine_id.error()));
  }

  if (!suffixes) {
    log_line({LogLevel::Warn, "job ids: could not read the ledger max; seeding from the clock",
              {{"error", suffixes.error().chain()}}});
    co_return clock_ms();
  }
  std::optional<std::uint64_t> largest;
  for (const auto& text : *suffixes) {
    if (auto value = parse_u64(text); value && (!largest || *value > *largest)) largest = value;
  }
  // No usable id stored: numbering starts at job-1.
  if (!largest) co_return 1;
  if (*largest == kJobSeqMax) {
    log_line({LogLevel::Warn, fmt::format("job ids: the ledger holds job-{}; seeding from the clock", *largest), {}});
    co_return clock_ms();
  }
  co_return *largest + 1;
}

std::string next_job_id(std::atomic<std::uint64_t>& next_job_seq) {
  for (;;) {
    std::uint64_t value = next_job_seq.load();
    while (value != kJobSeqMax) {
      // A failed exchange reloads `value`, so the loop retries with the current number. From 7,
      // one caller gets job-7 and leaves 8.
      if (next_job_seq.compare_exchange_weak(value, value + 1)) return fmt::format("job-{}", value);
    }
    const std::uint64_t m = clock_ms();
    log_line({LogLevel::Warn, "job ids: the counter reached u64::MAX; reseeding from the clock", {}});
    std::uint64_t expected = kJobSeqMax;
    // Only one thread can replace the exhausted value; the others loop and draw from the new
    // counter.
    if (next_job_seq.compare_exchange_strong(expected, m == kJobSeqMax ? kJobSeqMax : m + 1)) {
      return fmt::format("job-{}", m);
    }
  }
}

}  // namespace vlx::state
