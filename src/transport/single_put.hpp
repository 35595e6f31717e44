// A file below two parts travels in one presigned PUT: `upload_single_put` consults the resume ledger, proves the
// source unchanged, takes the file's CRC-32, records the file in upload_jobs, signs through the run's
// single-PUT coalescer and sends the bytes with their checksum under the run's retry policy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"
#include "runtime.hpp"
#include "state/resume_store.hpp"
#include "transport/integrity.hpp"
#include "transport/orchestrator.hpp"
#include "transport/upload_plan.hpp"

namespace vlx::transport {

// The upload_id of a single-PUT ledger row: no multipart upload exists for it.
inline constexpr std::string_view kSinglePutUploadId = "single-put";

// How the file ended, or an error when a ledger write that decides its state failed (the caller maps it). The run
// must outlive the call. `start` is the fingerprint taken when the file began (absent when it was unreadable then).
// With a `lane`, the PUT waits its turn there; one whose turn comes while the run is paused is held back unsent
// and sent again once the run goes on, and one refused because a multipart file holds the lane is sent once this
// file holds the lane in its turn.
[[nodiscard]] Task<Result<FileOutcome>> upload_single_put(std::optional<SourceFingerprint> start,
                                                          const Orchestrator& run, UploadSpec spec,
                                                          std::uint64_t planned_size,
                                                          std::shared_ptr<http::Lane> lane = {});

// Up to `size` bytes of the file from its start: the bytes a single PUT carries.
[[nodiscard]] Result<std::string> read_single_put_body(const std::filesystem::path& path, std::uint64_t size);

// The row a single-PUT file is recorded under before its bytes go out.
[[nodiscard]] state::UploadJobRow single_put_row(const Orchestrator& run, const std::string& key,
                                                 const std::filesystem::path& source_path, std::uint64_t part_size,
                                                 std::uint64_t planned_size, std::int64_t mtime, std::uint32_t crc);

// Whether a command error "uploads.source-changed" is anywhere in the error.
[[nodiscard]] bool error_is_source_changed(const Error& error);

// Sets the key's ledger row (when there is one) to "skipped"; read and write errors are dropped.
[[nodiscard]] Task<void> mark_job_skipped(const Orchestrator& run, std::string key);

}  // namespace vlx::transport
