// One file of a download run: finding or creating its ledger row, deciding whether bytes already on disk can be
// trusted, and fetching it whole (one GET per attempt, resumable from a checkpoint) or in ranged chunks (each chunk
// recorded with its CRC-32 as it lands), verified against the object's whole-object checksum before the partial
// file takes the final name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"
#include "state/download_store.hpp"
#include "transport/download/checksum.hpp"
#include "transport/download/local_path.hpp"
#include "transport/download/run.hpp"

namespace vlx::transport::download {

// One planned chunk of a ranged file.
struct ChunkSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint32_t index = 0;

  friend bool operator==(const ChunkSpan&, const ChunkSpan&) = default;
};

// Chunks of `chunk` bytes (1 when 0) covering `size` bytes; the last one is the shorter one, and 0 bytes give none.
[[nodiscard]] std::vector<ChunkSpan> plan_chunks(std::uint64_t size, std::uint64_t chunk);

// True when any chunk row is "done".
[[nodiscard]] bool any_chunk_done(const std::vector<state::DownloadChunkRow>& chunks);

// Stores the object's checksum kind and value on the row ("none" without a value when it has none); failures are
// dropped, the downloader goes on with the checksum it holds.
[[nodiscard]] Task<void> record_checksum_kind(state::DownloadStore& store, std::int64_t id,
                                              std::optional<ObjectChecksum> checksum);

// Fails the file for good as an unsafe local path: the run's first error "unsafe file path", the row
// "failed_permanent" with the last error "path: " and `text`.
[[nodiscard]] Task<Result<FileOutcome>> refuse_path(DownloadOrchestrator& run, std::int64_t id, const std::string& key,
                                                    std::string text);

// The per-file step of a run. Errors are ledger failures; everything else ends as a `FileOutcome`.
[[nodiscard]] Task<Result<FileOutcome>> download_one_file(std::shared_ptr<DownloadOrchestrator> run,
                                                          DownloadPlanEntry entry);

// The two downloaders; `download_one_file` has created the row and checked the local path. `checkpoint` is the
// row's bytes_done as it read the row (0 for a new or reset row).
[[nodiscard]] Task<Result<FileOutcome>> download_whole(std::shared_ptr<DownloadOrchestrator> run, std::int64_t id,
                                                       DownloadPlanEntry entry, std::filesystem::path final_path,
                                                       std::uint64_t checkpoint);
[[nodiscard]] Task<Result<FileOutcome>> download_ranged(std::shared_ptr<DownloadOrchestrator> run, std::int64_t id,
                                                        DownloadPlanEntry entry, std::filesystem::path final_path);

}  // namespace vlx::transport::download
