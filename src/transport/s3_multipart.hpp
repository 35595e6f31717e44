// The upload of one planned file: the preflight, the choice between one presigned PUT and a multipart upload, the
// resume of a multipart upload from the ledger, the parts (at most the run's part parallelism in flight), the
// whole-object CRC folded from the parts' CRCs, and the completion.
//
// A part reports why it gave up through the cells its file shares with `upload_one_file`, never through a return
// value, so that twelve parts failing together leave one verdict for the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "error.hpp"
#include "runtime.hpp"
#include "state/resume_store.hpp"
#include "transport/integrity.hpp"
#include "transport/orchestrator.hpp"
#include "transport/upload_plan.hpp"

namespace vlx::transport {

// A part that storage holds: its number, its ETag exactly as returned (quotes included), its CRC-32 and length.
struct CompletedPart {
  std::uint32_t part_number = 0;
  std::string etag;
  std::uint32_t crc32 = 0;
  std::uint64_t size = 0;

  friend bool operator==(const CompletedPart&, const CompletedPart&) = default;
};

// What the parts of one multipart file tell the file, shared by all of them.
class PartCells {
 public:
  // Set by any part that gives up (or meets a source problem); read by every part before it moves bytes.
  std::atomic<bool> abort{false};

  // The last source problem a part met.
  void note_source(SourceCheck check) { source_state_.store(check == SourceCheck::Vanished ? 1 : 2); }
  [[nodiscard]] std::optional<SourceCheck> source_problem() const {
    switch (source_state_.load()) {
      case 1: return SourceCheck::Vanished;
      case 2: return SourceCheck::Changed;
      default: return std::nullopt;
    }
  }

  // The code the file's parts failed under: an empty cell takes the code; a tolerable code gives way to a fatal one.
  void record_code(std::string_view code);
  [[nodiscard]] std::optional<std::string> code() const;

  // A part stopped because its run was cancelled, not because the file gave up. A cancel is no failure: the file
  // then ends cancelled with its multipart upload kept for a resume.
  void note_cancelled() { cancelled_.store(true); }
  [[nodiscard]] bool cancelled() const { return cancelled_.load(); }
  // A part used up its attempts.
  void note_gave_up() { gave_up_.store(true); }
  [[nodiscard]] bool gave_up() const { return gave_up_.load(); }

 private:
  std::atomic<std::uint8_t> source_state_{0};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> gave_up_{false};
  mutable std::mutex code_mutex_;
  std::optional<std::string> code_;
};

// The CRC-32s of parts that were prepared before their turn (read and signed while earlier parts were being sent),
// each taken once by the part when it starts. Computed under the same source fingerprint the part checks before
// it uses one, so a part that finds its CRC here need not read its bytes a second time.
class PartsAhead {
 public:
  void put(std::uint32_t part_number, std::uint32_t crc);
  [[nodiscard]] std::optional<std::uint32_t> take(std::uint32_t part_number);

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, std::uint32_t> crcs_;
};

// The multipart file a part belongs to.
struct MultipartFile {
  std::string key;
  std::filesystem::path source_path;
  std::uint64_t planned_size = 0;
  std::uint64_t part_size = 0;
  std::int64_t job_id = 0;
  std::string upload_id;
  // The fingerprint the file began with; absent when it was unreadable then.
  std::optional<SourceFingerprint> fingerprint;
  // Parts prepared ahead of their turn; none when nothing prepares them.
  std::shared_ptr<PartsAhead> ahead;
};

// Byte range of a part: offset (part - 1) x part size; length up to the part size, 0 past the planned size.
[[nodiscard]] std::uint64_t part_offset(std::uint64_t part_size, std::uint32_t part_number);
[[nodiscard]] std::uint64_t part_length(std::uint64_t planned_size, std::uint64_t part_size, std::uint32_t part_number);

// One part, start to end: CRC (read, or taken from the file's parts prepared ahead), paused-wait, budget admission,
// signing (cached URL or the coalescer), the PUT under the run's retry policy, the ledger row and the progress.
// Nothing when the part did not land; the cells say why.
[[nodiscard]] Task<std::optional<CompletedPart>> upload_part(std::shared_ptr<const Orchestrator> run,
                                                             std::shared_ptr<const MultipartFile> file,
                                                             std::uint32_t part_number,
                                                             std::shared_ptr<PartCells> cells);

// The ledger rows, in ledger order, that storage lists with the same number, size and ETag (quotes ignored); a
// listed part without a size counts for nothing.
[[nodiscard]] std::vector<CompletedPart> keep_matching_parts(const std::vector<state::UploadPartRow>& rows,
                                                             const std::vector<api::ListedPart>& listed);

// Takes one planned file to storage and answers how it ended; an error when a ledger write, the job-row read-back,
// the creation of the upload or the completion failed outside the classified paths. The run must outlive the call.
// With a `lane` (of the upload client), the file is one of the lane's in flight: a single PUT waits its turn on
// the lane, a multipart file holds the lane from its resume decision to its end.
[[nodiscard]] Task<Result<FileOutcome>> upload_one_file(const Orchestrator& run, UploadSpec spec,
                                                        std::shared_ptr<http::Lane> lane = {});

// Whether storage holds `key` as exactly these bytes: its size and its whole-object CRC-32, read by a presigned HEAD
// with checksum mode. False when either differs or storage does not say (no such object, no CRC-32 of the whole
// object); an error when the question could not be asked.
[[nodiscard]] Task<Result<bool>> stored_object_matches(const Orchestrator& run, std::string key, std::uint64_t size,
                                                       std::uint32_t crc);

}  // namespace vlx::transport
