// What already lies on disk below the download root: the job folders it holds, and one job's file count. Every
// scan is bounded by a monotonic deadline, an entry budget, a per-folder file cap and a depth of four folder
// levels, never follows a symbolic link below the folder it walks, and reports an early stop as a flag.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vlx::realtime {

inline constexpr std::uint64_t kScanEntryBudget = 200'000;
inline constexpr std::uint64_t kScanFileCap = 100'000;
inline constexpr int kScanDepth = 4;
inline constexpr std::size_t kScanMaxFolders = 5'000;
inline constexpr std::size_t kScanMaxEntries = 500;

struct ScanBudget {
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t remaining = kScanEntryBudget;
  bool truncated = false;
  // Whether one more entry may be looked at.
  bool tick();
};

struct OutputCounts {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Counts the output files below `dir` (not "*.part", no links); whether the walk reached its end.
[[nodiscard]] bool walk_output_tree(const std::filesystem::path& dir, int depth, OutputCounts& counts,
                                    ScanBudget& budget);

struct OutputDirEntry {
  std::int64_t job_id = 0;
  std::string folder;
  std::string dir;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool partial = false;
};

struct OutputDirsScan {
  std::vector<OutputDirEntry> entries;
  bool truncated = false;
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

struct LocalCounts {
  bool present = false;
  std::optional<std::string> dir;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool files_capped = false;
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// The job number a folder name under the root stands for: "123", "123_…" or "job-123"; none for anything else.
[[nodiscard]] std::optional<std::int64_t> job_folder_number(std::string_view name);

// The job folders under `root` that hold output, highest job number first. Blocking.
[[nodiscard]] OutputDirsScan scan_output_dirs(const std::filesystem::path& root,
                                              std::chrono::milliseconds limit = std::chrono::seconds(3));

// The first candidate holding output, and its counts. Blocking.
[[nodiscard]] LocalCounts count_local_output(const std::vector<std::filesystem::path>& candidates,
                                             std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace vlx::realtime
