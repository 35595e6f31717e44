// Single-PUT files prepared ahead of their turn: while a run's files are in flight, the files that come next are
// checksummed and signed, so that when a worker takes one its PUT can start at once. Signed in their own turn, the
// files in flight would each wait the signing window (tens of milliseconds) for a PUT that takes a fraction of a
// millisecond; signed ahead, hundreds of upcoming files share one signing request while the PUTs go on.
//
// A file's slot opens when its preparation starts and closes when its worker takes it. A worker that comes while
// the preparation still runs waits for it: doing the same work itself would cost a signing window of its own.
// What a preparation finishes after the slot closed is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "runtime.hpp"
#include "transport/budget.hpp"
#include "transport/integrity.hpp"

namespace vlx::transport {

struct Orchestrator;

// How far beyond the last file a worker took single-PUT files are prepared: as many as the run takes in
// `kSinglePutAheadSpan` at the pace it kept since the look-ahead was last topped up, within `kSinglePutAheadDepth`
// and `kSinglePutAheadMaxDepth` (the first top-up, before any pace is known, goes the deepest). Three quarters of the
// span cover the signing window and a round trip of a hundred milliseconds or so (a batch of a hundred URLs from a
// busy service), so that the workers find their files signed at any pace, and a URL waits about the span for its
// PUT. A depth fixed at 512 files covered 50 ms at ten thousand small files a second: the workers waited out a
// signing window at every top-up.
inline constexpr std::chrono::milliseconds kSinglePutAheadSpan{160};
inline constexpr std::size_t kSinglePutAheadDepth = 512;
inline constexpr std::size_t kSinglePutAheadMaxDepth = 2048;
// The look-ahead is topped up once fewer than three quarters of the depth are prepared beyond the last one taken,
// so that the ledger is read and the files prepared in batches of at least a quarter of the depth rather than one
// file per file taken.
[[nodiscard]] constexpr std::size_t single_put_ahead_top_up(std::size_t depth) { return depth * 3 / 4; }

// A prepared URL older than this is not used: the file signs afresh (a pause may have held it past its expiry).
inline constexpr std::chrono::seconds kPreparedUrlMaxAge{60};

// A prepared file up to this size keeps the bytes its checksum was taken of, for its PUT: read once instead of
// twice, and at most the look-ahead depth of them (32 MiB, 128 MiB at the deepest) held per run. The bytes are kept
// only with their share of the byte budget, taken without waiting; a file whose bytes were not kept (or were given
// back to the budget for a request that had to wait) reads them again in its turn.
inline constexpr std::uint64_t kPreparedBodyMax = 64 * 1024;

struct PreparedPut {
  // The file as it was when its checksum was taken; the preparation counts only for a file still equal to it.
  SourceFingerprint fingerprint;
  std::uint32_t crc = 0;
  std::string url;
  std::chrono::steady_clock::time_point signed_at;
  // The file's ledger row, written by the preparation when the key had none: the worker's PUT can start without a
  // ledger trip of its own. Absent when the key had a row: the worker reads and judges it.
  std::optional<std::int64_t> row_id;
  // The file's bytes, for a file of at most `kPreparedBodyMax`, and the budget share that admits them: one admission
  // for the bodies prepared together, given back once the last of them has gone out or been dropped.
  std::optional<std::string> body;
  std::shared_ptr<BudgetPermit> budget{};
};

class SinglePutAhead : public std::enable_shared_from_this<SinglePutAhead> {
 public:
  // Opens the key's slot; false when it was opened before (the key is being or was prepared, or was taken).
  bool begin(const std::string& key);
  // Keeps the preparation while the key's slot is open and its worker has not taken it.
  void put(const std::string& key, PreparedPut prepared);
  // Ends the key's preparation without a result (the file is left to its worker). Every `begin` that answered true
  // is followed by `put` or `abandon`; either after the other does nothing.
  void abandon(const std::string& key);
  // Whether the key's slot is open and not yet taken by its worker.
  [[nodiscard]] bool preparing(const std::string& key) const;
  // Closes the key's slot, answering its preparation: waits while one runs, answers nothing when none ran or it
  // ended without a result.
  [[nodiscard]] Task<std::optional<PreparedPut>> take(const std::string& key);
  // Preparations kept and not yet taken (tests read it).
  [[nodiscard]] std::size_t ready() const;
  // Drops the bytes (and their budget shares) of the preparations not yet taken; their files read them again in
  // their turn. The budget calls it when a request has to wait.
  void give_back_bodies();
  // Registers `give_back_bodies` with the budget, once.
  void reclaim_from(ByteBudget& budget);

 private:
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  enum class Slot : std::uint8_t { Preparing, Ready, Taken };
  struct Entry {
    Slot slot = Slot::Preparing;
    std::optional<PreparedPut> prepared;
    std::shared_ptr<Signal> taker;  // a worker waiting for the preparation to end
  };
  void settle(const std::string& key, std::optional<PreparedPut> prepared);
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::size_t holding_ = 0;  // entries ready with a budget share, not yet taken
  std::once_flag reclaimer_;
};

// What a preparation needs to know of its file.
struct PrepareJob {
  std::string key;
  std::filesystem::path source_path;
  std::uint64_t size = 0;
  std::uint64_t part_size = 0;
};

// Prepares one single-PUT file: its CRC-32 and a URL signed with it, through the run's single-PUT sign coalescer,
// and its ledger row when the key has none. Nothing is kept for a file that changed since planning, whose ledger
// row says it is already up, or whose read or signing failed: its worker then does the same in its turn, with its
// own retries and logs.
[[nodiscard]] Task<void> prepare_single_put(std::shared_ptr<const Orchestrator> run, PrepareJob job);
// The same without the ledger read, for files whose rows the caller has already read (a run reads the rows of a
// whole batch of upcoming files at once) and found not complete, or absent (`rows_absent`, one flag per job). The
// files of one call are read in one trip to the blocking pool, their new rows written in one ledger write and their
// URLs asked for together, so that each small file costs a share of those trips rather than its own.
[[nodiscard]] Task<void> prepare_unsettled_single_puts(std::shared_ptr<const Orchestrator> run,
                                                       std::vector<PrepareJob> jobs, std::vector<bool> rows_absent);
// The files a run prepares with one call of `prepare_unsettled_single_puts`: enough to share the trips, few enough
// that the first files of a run do not wait long for the rest of theirs.
inline constexpr std::size_t kPrepareChunk = 16;

}  // namespace vlx::transport
