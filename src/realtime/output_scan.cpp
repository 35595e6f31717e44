/*
 * Counts finished output files below a download root, either for the job folders found there or
 * for the one folder that holds a job's files. Both ways end in walk_fd, which goes down the tree
 * through open directory descriptors and adds to counts its caller owns. The folders of a root
 * scan share one ScanBudget, so a large early folder leaves less time and fewer entries for later
 * ones. A scan that stops early still answers what it counted, with a flag beside it.
 */
#include "realtime/output_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <queue>

#include "realtime/output_dir.hpp"
#include "storage/listing.hpp"

namespace vlx::realtime {

namespace fs = std::filesystem;

bool ScanBudget::tick() {
  if (remaining > 0 && std::chrono::steady_clock::now() < deadline) {
    --remaining;
    return true;
  }
  truncated = true;
  return false;
}

namespace {

class Dir {
 public:
  // Takes over `fd`: a successful fdopendir hands it to the stream, to be closed by closedir, and
  // a failed one leaves it open, so it is closed here. A negative `fd` gives an object that is not
  // ok().
  explicit Dir(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (fd >= 0 && dir_ == nullptr) ::close(fd);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  [[nodiscard]] bool ok() const { return dir_ != nullptr; }
  [[nodiscard]] int fd() const { return ::dirfd(dir_); }
  // The next entry other than "." and "..", or null at the end (or on a read error).
  const dirent* next() {
    // The entry lasts only until the next readdir on this stream; a nested walk reads a stream of
    // its own.
    while (const dirent* e = ::readdir(dir_)) {
      if (std::string_view name = e->d_name; name != "." && name != "..") return e;
    }
    return nullptr;
  }

 private:
  DIR* dir_;
};

enum class Kind : std::uint8_t { File, Folder, Other };

// The entry's type without following a link; a link is `Other`. The size comes with a file (0 when unreadable).
Kind kind_of(int dirfd, const dirent* e, std::uint64_t* size) {
  struct stat st {};
  if (e->d_type == DT_DIR) return Kind::Folder;
  // Some file systems report no type, so DT_UNKNOWN goes on to the stat; a regular file needs it
  // too, for its size.
  if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) return Kind::Other;
  if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A file we cannot stat still counts, with size 0; an unknown type we cannot read is skipped.
    if (e->d_type == DT_REG) {
      *size = 0;
      return Kind::File;
    }
    return Kind::Other;
  }
  if (S_ISREG(st.st_mode)) {
    *size = static_cast<std::uint64_t>(st.st_size);
    return Kind::File;
  }
  return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::Other;
}

bool is_partial_name(std::string_view name) { return name.ends_with(".part"); }

// The shared walk. `cap_on_file` tells the counting form (the cap is tested when a countable file is met) from
// the listing form (tested before every entry). Answers whether the walk reached its end.
bool walk_fd(int fd, int depth, OutputCounts& counts, ScanBudget& budget, bool cap_on_file) {
  Dir dir(fd);
  // A folder that cannot be opened counts as empty and walked to its end.
  if (!dir.ok()) return true;
  while (const dirent* e = dir.next()) {
    // At 100,000 files the listing form stops at whatever entry comes next, even a "*.part" file;
    // the counting form passes those by and stops only at file 100,001.
    if (!cap_on_file && counts.files >= kScanFileCap) return false;
    if (!budget.tick()) return false;
    std::uint64_t size = 0;
    switch (kind_of(dir.fd(), e, &size)) {
      case Kind::File:
        if (is_partial_name(e->d_name)) break;
        if (cap_on_file && counts.files >= kScanFileCap) return false;
        ++counts.files;
        counts.bytes += size;
        break;
      case Kind::Folder:
        // A folder below the last level is passed over without marking the walk incomplete: from
        // depth 4, a/b/c/d/x.png is counted and a/b/c/d/e/x.png is not.
        if (depth > 0) {
          // O_NOFOLLOW refuses an entry that was replaced by a link after kind_of looked at it.
          const int sub = ::openat(dir.fd(), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub >= 0 && !walk_fd(sub, depth - 1, counts, budget, cap_on_file)) return false;
        }
        break;
      case Kind::Other:
        break;
    }
  }
  return true;
}

// The folder itself may be a link (the user's choice, or the candidate named so); nothing below it is followed.
int open_top(const fs::path& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

}  // namespace

bool walk_output_tree(const fs::path& dir, int depth, OutputCounts& counts, ScanBudget& budget) {
  return walk_fd(open_top(dir), depth, counts, budget, false);
}

std::optional<std::int64_t> job_folder_number(std::string_view name) {
  std::string_view digits;
  if (name.size() >= 4 && name.starts_with("job-")) {
    digits = name.substr(4);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  } else {
    const auto end = name.find_first_not_of("0123456789");
    digits = name.substr(0, end);
    // "123_intro" gives 123 and "123abc" none; for digits alone `end` is npos and the whole name
    // was taken.
    if (end != std::string_view::npos && name[end] != '_') return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number past the int64 range fails in from_chars, and zero is refused; "007" gives 7.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || value <= 0) return std::nullopt;
  return value;
}

OutputDirsScan scan_output_dirs(const fs::path& root, std::chrono::milliseconds limit) {
  OutputDirsScan out;
  Dir dir(open_top(root));
  if (!dir.ok()) return out;
  ScanBudget budget{std::chrono::steady_clock::now() + limit};

  struct Found {
    std::int64_t job = 0;
    std::string name;
  };
  // Keeps the highest job numbers: the heap's top is the folder to drop first (lowest number, then the name
  // that sorts last).
  auto drop_first = [](const Found& a, const Found& b) { return a.job != b.job ? a.job < b.job : a.name > b.name; };
  // priority_queue keeps its greatest element on top, so the order is turned round: of jobs 5, 9
  // and 7 the top is 5, of "7_a" and "7_b" it is "7_b".
  auto heap_less = [&](const Found& a, const Found& b) { return drop_first(b, a); };
  std::priority_queue<Found, std::vector<Found>, decltype(heap_less)> kept(heap_less);

  std::uint64_t seen = 0;
  while (const dirent* e = dir.next()) {
    // Listing the root keeps its own entry count and leaves `remaining` whole for the walks, but
    // both share the deadline.
    if (seen >= kScanEntryBudget || std::chrono::steady_clock::now() >= budget.deadline) {
      out.truncated = true;
      break;
    }
    ++seen;
    std::uint64_t size = 0;
    if (kind_of(dir.fd(), e, &size) != Kind::Folder) continue;
    std::string name = storage::utf8_lossy(e->d_name);
    const auto job = job_folder_number(name);
    if (!job) continue;
    kept.push(Found{*job, std::move(name)});
    // Trimmed after the push, so a high job number met late still drives out a lower one.
    if (kept.size() > kScanMaxFolders) {
      kept.pop();
      out.truncated = true;
    }
  }
  std::vector<Found> order;
  order.reserve(kept.size());
  while (!kept.empty()) {
    order.push_back(kept.top());
    kept.pop();
  }
  // Walking the highest numbers first means that an early stop costs the lowest ones.
  std::sort(order.begin(), order.end(),
            [](const Found& a, const Found& b) { return a.job != b.job ? a.job > b.job : a.name < b.name; });

  for (const Found& f : order) {
    if (out.entries.size() >= kScanMaxEntries || budget.remaining == 0 ||
        std::chrono::steady_clock::now() >= budget.deadline) {
      out.truncated = true;
      break;
    }
    OutputCounts counts;
    const int sub = ::openat(dir.fd(), f.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool complete = walk_fd(sub, kScanDepth, counts, budget, false);
    if (!complete) out.truncated = true;
    // A folder cut off before its first file is left out, yet `truncated` is already set for it.
    if (counts.files == 0) continue;
    out.entries.push_back(OutputDirEntry{f.job, f.name, storage::utf8_lossy((root / f.name).native()), counts.files,
                                         counts.bytes, !complete});
  }
  return out;
}

LocalCounts count_local_output(const std::vector<fs::path>& candidates, std::chrono::milliseconds limit) {
  LocalCounts out;
  const auto found = first_nonempty_dir(candidates);
  if (!found) return out;
  // The clock starts once the candidate is found, so `limit` does not cover that search.
  ScanBudget budget{std::chrono::steady_clock::now() + limit};
  OutputCounts counts;
  const bool complete = walk_fd(open_top(fs::path(*found)), kScanDepth, counts, budget, true);
  out.present = true;
  out.dir = *found;
  out.files = counts.files;
  out.bytes = counts.bytes;
  // Set by any early stop: the file cap, the entry budget or the deadline.
  out.files_capped = !complete;
  return out;
}

nlohmann::ordered_json OutputDirsScan::to_json() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json item;
    item["jobId"] = e.job_id;
    item["folder"] = e.folder;
    item["dir"] = e.dir;
    item["files"] = e.files;
    item["bytes"] = e.bytes;
    item["partial"] = e.partial;
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json out;
  out["entries"] = std::move(list);
  out["truncated"] = truncated;
  return out;
}

nlohmann::ordered_json LocalCounts::to_json() const {
  nlohmann::ordered_json out;
  out["present"] = present;
  out["dir"] = dir ? nlohmann::ordered_json(*dir) : nlohmann::ordered_json(nullptr);
  out["files"] = files;
  out["bytes"] = bytes;
  out["filesCapped"] = files_capped;
  return out;
}

}  // namespace vlx::realtime
