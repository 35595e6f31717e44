// Transfer job ids: "job-" and a decimal number, minted from one counter seeded from the ledgers at start-up, so
// an id of an earlier launch is never handed out again.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

#include "runtime.hpp"
#include "state/db.hpp"

namespace vlx::state {

// Never handed out; marks an exhausted counter.
inline constexpr std::uint64_t kJobSeqMax = std::numeric_limits<std::uint64_t>::max();

// The first number to hand out: one past the largest "job-<n>" in download_jobs, download_files and (when the
// column exists) transfers.engine_id. Falls back to the clock, with a warning, when the ledger cannot be read or
// holds the exhausted value. Never fails.
[[nodiscard]] Task<std::uint64_t> seed_job_seq(Pool& pool);

// Hands the counter's number out and advances it; an exhausted counter is reseeded from the clock.
[[nodiscard]] std::string next_job_id(std::atomic<std::uint64_t>& next_job_seq);

}  // namespace vlx::state
