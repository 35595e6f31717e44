// Single-PUT files prepared ahead of their turn: while a run's files are in flight, the files that come next are
// checksummed and signed, so that when a worker takes one its PUT can start at once. Signed in their own turn, the
// files in flight would each wait the signing window (tens of milliseconds) for a PUT that takes a fraction of a
// millisecond; signed ahead, hundreds of upcoming files share one signing request while the PUTs go on.
//
// A file's slot opens when its preparation starts and closes when its worker takes it: what a preparation finishes
// after that is dropped (the worker then checksums and signs the file itself, as it would without preparation).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime.hpp"
#include "transport/integrity.hpp"

namespace vlx::transport {

struct Orchestrator;

// Files prepared at most this many places beyond the last one a worker took. At a few thousand files a second this
// covers the signing window and its round trip with room to spare, and a URL waits well under a second for its PUT.
inline constexpr std::size_t kSinglePutAheadDepth = 256;

// A prepared URL older than this is not used: the file signs afresh (a pause may have held it past its expiry).
inline constexpr std::chrono::seconds kPreparedUrlMaxAge{60};

struct PreparedPut {
  // The file as it was when its checksum was taken; the preparation counts only for a file still equal to it.
  SourceFingerprint fingerprint;
  std::uint32_t crc = 0;
  std::string url;
  std::chrono::steady_clock::time_point signed_at;
  // The ledger had no row for the key when the preparation read it: the worker then writes the file's row without
  // reading it first (the write itself still checks that no row came meanwhile).
  bool row_absent = false;
};

class SinglePutAhead {
 public:
  // Opens the key's slot; false when it was opened before (the key is being or was prepared, or was taken).
  bool begin(const std::string& key);
  // Keeps the preparation while the key's slot is open and its worker has not taken it.
  void put(const std::string& key, PreparedPut prepared);
  // Closes the key's slot, answering its preparation when one finished.
  [[nodiscard]] std::optional<PreparedPut> take(const std::string& key);
  // Preparations kept and not yet taken (tests read it).
  [[nodiscard]] std::size_t ready() const;

 private:
  enum class Slot : std::uint8_t { Preparing, Ready, Taken };
  struct Entry {
    Slot slot = Slot::Preparing;
    std::optional<PreparedPut> prepared;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// Prepares one single-PUT file: its CRC-32 and a URL signed with it, through the run's single-PUT sign coalescer.
// Nothing is kept for a file that changed since planning, whose ledger row says it is already up, or whose read
// or signing failed: its worker then does the same in its turn, with its own retries and logs.
[[nodiscard]] Task<void> prepare_single_put(std::shared_ptr<const Orchestrator> run, std::string key,
                                            std::filesystem::path source_path, std::uint64_t size);
// The same without the ledger read, for a file whose row the caller has already read (a run reads the rows of a
// whole batch of upcoming files at once) and found not complete, or absent (`row_absent`).
[[nodiscard]] Task<void> prepare_unsettled_single_put(std::shared_ptr<const Orchestrator> run, std::string key,
                                                      std::filesystem::path source_path, std::uint64_t size,
                                                      bool row_absent);

}  // namespace vlx::transport
