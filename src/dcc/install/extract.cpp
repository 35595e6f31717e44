#include "dcc/install/extract.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "debug_text.hpp"
#include "platform/held_folder.hpp"
#include "text.hpp"
#include "transport/integrity.hpp"
#include "unicode_case.hpp"

namespace vlx::dcc {

namespace {

namespace fs = std::filesystem;
using platform::HeldFolder;
using platform::UniqueFd;

constexpr std::string_view kInvalid = "dcc.bundle-invalid";

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint16_t kZip64Field = 0x0001;
constexpr std::uint16_t kUnicodePathField = 0x7075;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
// The zip reader looks for its end records in the archive's last 65535 bytes; so does the layout check, so
// that both find the same ones.
constexpr std::uint64_t kEndWindow = 0xffff;
// Data moves from the archive to a file in pieces of this size (one buffer for the compressed bytes, one for
// the unpacked ones), never a whole entry; bench/extract_bench shows it well ahead of Info-ZIP's unzip.
constexpr std::size_t kPiece = 8192;
// The zip reader's stdio buffer: its central directory walk reads a few bytes at a time.
constexpr std::size_t kReadBuffer = 256 * 1024;

Error refusal(std::string message) { return Error(CmdError::make(kInvalid, std::move(message))); }
Error layout_refusal(std::string_view detail) { return refusal(fmt::format("read zip archive: {}", detail)); }
Error entry_refusal(std::size_t index, std::string_view detail) {
  return refusal(fmt::format("zip entry {}: {}", index, detail));
}

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// "1 GiB", "64 MiB", or the bytes.
std::string size_text(std::uint64_t bytes) {
  if (bytes != 0 && bytes % (std::uint64_t{1} << 30) == 0) return fmt::format("{} GiB", bytes >> 30);
  if (bytes != 0 && bytes % (std::uint64_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

// The archive, read by position.
class ArchiveFile {
 public:
  static Result<ArchiveFile> open(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return tl::unexpected(platform::file_error(errno, fmt::format("open zip {}", path.string())));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return tl::unexpected(platform::file_error(errno, fmt::format("open zip {}", path.string())));
    }
    if (!S_ISREG(st.st_mode)) {
      return tl::unexpected(Error::msg(fmt::format("open zip {}: not a regular file", path.string())));
    }
    return ArchiveFile(path, std::move(fd), static_cast<std::uint64_t>(st.st_size));
  }

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] std::uint64_t size() const { return size_; }

  // Reads `n` bytes at `offset`; false when the archive ends first.
  [[nodiscard]] Result<bool> read_at(std::uint64_t offset, void* out, std::size_t n) const {
    if (offset > size_ || n > size_ - offset) return false;
    auto* to = static_cast<unsigned char*>(out);
    while (n > 0) {
      const ssize_t got = ::pread(fd_.get(), to, n, static_cast<off_t>(offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(platform::file_error(errno, fmt::format("read {}", path_.string())));
      }
      if (got == 0) return false;
      to += got;
      offset += static_cast<std::uint64_t>(got);
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  ArchiveFile(fs::path path, UniqueFd fd, std::uint64_t size)
      : path_(std::move(path)), fd_(std::move(fd)), size_(size) {}
  fs::path path_;
  UniqueFd fd_;
  std::uint64_t size_;
};

// Where the central directory lies, from the end records.
struct EndView {
  std::uint64_t entries = 0;
  std::uint64_t cd_start = 0;   // in the file, after any bytes in front of the archive
  std::uint64_t cd_offset = 0;  // as the end record states it
  std::uint64_t cd_size = 0;
};

// The highest position of the last `window` bytes (bar the last 3) where `signature` begins, as the zip
// reader searches for its end records. (The reader takes a record at position 0 for none: that is the empty
// archive, which it is never asked to open.)
std::optional<std::uint64_t> find_last(const std::vector<unsigned char>& tail, std::uint64_t tail_pos,
                                       std::uint32_t signature) {
  if (tail.size() < 4) return std::nullopt;
  for (std::size_t i = tail.size() - 4 + 1; i-- > 0;) {
    if (le32(&tail[i]) == signature) return tail_pos + i;
  }
  return std::nullopt;
}

// The end records, found the way the zip reader finds them, and held to what the reader takes on trust: the
// zip64 locator right in front of the end record, the zip64 record right in front of the locator, the end
// record's own fields equal to the zip64 ones unless they mark a value kept there, the comment reaching the
// end of the file. Two readers that trust different records see different archives.
Result<EndView> read_end(const ArchiveFile& file) {
  const std::uint64_t window = std::min(file.size(), kEndWindow);
  const std::uint64_t tail_pos = file.size() - window;
  std::vector<unsigned char> tail(window);
  auto got = file.read_at(tail_pos, tail.data(), tail.size());
  if (!got) return tl::unexpected(std::move(got.error()));
  const auto end_pos = find_last(tail, tail_pos, kEndSignature);
  if (!end_pos || *end_pos + kEndSize > file.size()) {
    return tl::unexpected(layout_refusal("no end of central directory record: not a zip archive"));
  }
  const unsigned char* end = &tail[*end_pos - tail_pos];
  const std::uint16_t disk = le16(end + 4);
  const std::uint16_t cd_disk = le16(end + 6);
  const std::uint16_t disk_entries = le16(end + 8);
  const std::uint16_t total_entries = le16(end + 10);
  const std::uint32_t cd_size32 = le32(end + 12);
  const std::uint32_t cd_offset32 = le32(end + 16);
  const std::uint16_t comment = le16(end + 20);
  if (*end_pos + kEndSize + comment != file.size()) {
    return tl::unexpected(
        layout_refusal("the end of central directory record is not where the archive ends"));
  }

  EndView view;
  std::uint64_t central_pos = *end_pos;  // where the central directory must end
  if (const auto locator_pos = find_last(tail, tail_pos, kZip64LocatorSignature)) {
    std::array<unsigned char, kZip64LocatorSize> locator{};
    std::array<unsigned char, kZip64EndSize> record{};
    auto read_locator = file.read_at(*locator_pos, locator.data(), locator.size());
    if (!read_locator) return tl::unexpected(std::move(read_locator.error()));
    if (!*read_locator || *locator_pos + kZip64LocatorSize != *end_pos || le32(&locator[4]) != 0 ||
        le32(&locator[16]) != 1) {
      return tl::unexpected(layout_refusal("a zip64 end locator that is not right before the end record"));
    }
    const std::uint64_t record_pos = le64(&locator[8]);
    auto read_record = file.read_at(record_pos, record.data(), record.size());
    if (!read_record) return tl::unexpected(std::move(read_record.error()));
    if (!*read_record || le32(record.data()) != kZip64EndSignature) {
      return tl::unexpected(layout_refusal("the zip64 end locator does not lead to a zip64 end record"));
    }
    const std::uint64_t record_size = le64(&record[4]);
    if (record_size < kZip64EndSize - 12 || record_pos > *locator_pos ||
        record_size != *locator_pos - record_pos - 12) {
      return tl::unexpected(layout_refusal("the zip64 end record does not end at its locator"));
    }
    const std::uint32_t disk64 = le32(&record[16]);
    const std::uint32_t cd_disk64 = le32(&record[20]);
    const std::uint64_t disk_entries64 = le64(&record[24]);
    view.entries = le64(&record[32]);
    view.cd_size = le64(&record[40]);
    view.cd_offset = le64(&record[48]);
    const auto agrees = [](std::uint64_t narrow, std::uint64_t marker, std::uint64_t wide) {
      return narrow == marker || narrow == wide;
    };
    if (disk64 != 0 || cd_disk64 != 0 || disk_entries64 != view.entries) {
      return tl::unexpected(layout_refusal("an archive that spans several disks"));
    }
    if (!agrees(disk, 0xffff, 0) || !agrees(cd_disk, 0xffff, 0) ||
        !agrees(disk_entries, 0xffff, view.entries) || !agrees(total_entries, 0xffff, view.entries) ||
        !agrees(cd_size32, 0xffffffff, view.cd_size) || !agrees(cd_offset32, 0xffffffff, view.cd_offset)) {
      return tl::unexpected(layout_refusal("the end record and the zip64 end record disagree"));
    }
    central_pos = record_pos;
  } else {
    if (disk != 0 || cd_disk != 0 || disk_entries != total_entries) {
      return tl::unexpected(layout_refusal("an archive that spans several disks"));
    }
    view.entries = total_entries;
    view.cd_size = cd_size32;
    view.cd_offset = cd_offset32;
  }
  if (view.cd_offset > central_pos || view.cd_size > central_pos - view.cd_offset) {
    return tl::unexpected(layout_refusal("the central directory reaches past its end record"));
  }
  view.cd_start = central_pos - view.cd_size;
  return view;
}

// The zip reader reads through stdio from its own descriptor of the file that was opened and checked, never
// from the path again (which could by then name another file).
voidpf open_held(voidpf opaque, const void* /*filename*/, int /*mode*/) {
  const int fd = ::fcntl(*static_cast<const int*>(opaque), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, "rb");
  if (stream == nullptr) {
    ::close(fd);
    return nullptr;
  }
  std::setvbuf(stream, nullptr, _IOFBF, kReadBuffer);
  return stream;
}

struct ZipCloser {
  void operator()(unzFile zip) const { unzClose(zip); }
};
using ZipReader = std::unique_ptr<std::remove_pointer_t<unzFile>, ZipCloser>;

struct ExtraField {
  std::uint16_t id;
  std::string_view data;
};

// The fields of an extra block; none when a field's length runs past the block. Up to three trailing bytes
// that cannot hold a field header are padding, as some writers leave.
std::optional<std::vector<ExtraField>> extra_fields(std::string_view block) {
  std::vector<ExtraField> out;
  std::size_t at = 0;
  while (block.size() - at >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(block.data() + at);
    const std::uint16_t id = le16(p);
    const std::uint16_t size = le16(p + 2);
    if (size > block.size() - at - 4) return std::nullopt;
    out.push_back({id, block.substr(at + 4, size)});
    at += 4 + size;
  }
  return out;
}

bool has_field(const std::vector<ExtraField>& fields, std::uint16_t id) {
  return std::ranges::any_of(fields, [id](const ExtraField& f) { return f.id == id; });
}

// Names that are not UTF-8 are read as IBM code page 437, the zip format's legacy encoding.
class NameDecoder {
 public:
  NameDecoder() = default;
  NameDecoder(const NameDecoder&) = delete;
  NameDecoder& operator=(const NameDecoder&) = delete;
  ~NameDecoder() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }

  std::optional<std::string> decode(std::string_view raw) {
    if (valid_utf8(raw)) return std::string(raw);
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {
      cd_ = iconv_open("UTF-8", "CP437");
      if (cd_ == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    }
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::string out(raw.size() * 4, '\0');  // no CP437 character takes more than three bytes of UTF-8
    char* in = const_cast<char*>(raw.data());
    std::size_t in_left = raw.size();
    char* to = out.data();
    std::size_t out_left = out.size();
    if (iconv(cd_, &in, &in_left, &to, &out_left) == static_cast<std::size_t>(-1) || in_left != 0) {
      return std::nullopt;
    }
    out.resize(out.size() - out_left);
    return out;
  }

 private:
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
};

// The components of an entry's name as a path beneath the folder; none when the name could leave it or could
// not be held here: a root, a drive or a device name (":"), a backslash, a NUL, a ".." component, a component
// longer than a file name may be.
std::optional<std::vector<std::string>> safe_components(const std::string& name) {
  if (name.starts_with('/') || name.find_first_of(std::string_view(":\\\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= name.size()) {
    const std::size_t slash = std::min(name.find('/', at), name.size());
    const std::string_view part(name.data() + at, slash - at);
    if (part == "..") return std::nullopt;
    if (part.size() > NAME_MAX) return std::nullopt;
    if (!part.empty() && part != ".") out.emplace_back(part);
    at = slash + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// One member of the central directory, as the check pass leaves it for the unpack pass.
struct Entry {
  std::string display;  // the decoded name, or "undecodable name"
  std::optional<std::string> name;
  std::optional<std::uint32_t> mode;
  std::vector<std::string> components;  // of the safe relative path
  bool safe = false;
  bool folder = false;
  bool unicode_path = false;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  std::uint64_t data_start = 0;  // where its compressed data begins in the file
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
};

// The bytes of the file one entry takes: its local header, its data and its data descriptor.
struct Span {
  std::uint64_t begin;
  std::uint64_t end;
  std::size_t index;
};

// One raw deflate stream state, reset for each entry.
class Inflater {
 public:
  Inflater() {
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() { inflateEnd(&z_); }
  z_stream& reset() {
    inflateReset(&z_);
    z_.next_in = nullptr;
    z_.avail_in = 0;
    return z_;
  }

 private:
  z_stream z_{};
};

class Bundle {
 public:
  Bundle(ArchiveFile file, const BundleLimits& limits) : file_(std::move(file)), limits_(limits) {}
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // Reads the central directory and makes the layout checks the zip reader does not make.
  Status read() {
    auto end = read_end(file_);
    if (!end) return tl::unexpected(std::move(end.error()));
    view_ = *end;
    if (view_.entries > limits_.max_entries) {
      return tl::unexpected(refusal(fmt::format("the bundle has more than {} entries", limits_.max_entries)));
    }
    if (view_.entries == 0) return check_spans();
    zlib_filefunc64_def io{};
    fill_fopen64_filefunc(&io);
    io.zopen64_file = open_held;
    fd_ = file_.fd();
    io.opaque = &fd_;
    zip_.reset(unzOpen2_64("", &io));
    if (!zip_) return tl::unexpected(layout_refusal("the zip reader cannot read the central directory"));
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(zip_.get(), &global) != UNZ_OK || global.number_entry != view_.entries) {
      return tl::unexpected(layout_refusal("the zip reader counts other entries than the end record"));
    }
    name_buffer_.resize(0x10000);
    extra_buffer_.resize(0x10000);
    entries_.reserve(view_.entries);
    spans_.reserve(view_.entries);
    std::uint64_t walked = 0;
    for (std::uint64_t i = 0; i < view_.entries; ++i) {
      const int moved = i == 0 ? unzGoToFirstFile(zip_.get()) : unzGoToNextFile(zip_.get());
      if (moved != UNZ_OK)
        return tl::unexpected(layout_refusal(fmt::format("central directory record {} is damaged", i)));
      if (i == 0 && unzGetOffset64(zip_.get()) != view_.cd_offset) {
        return tl::unexpected(layout_refusal("the zip reader found the central directory elsewhere"));
      }
      auto entry = read_entry(static_cast<std::size_t>(i), walked);
      if (!entry) return tl::unexpected(std::move(entry.error()));
    }
    if (walked != view_.cd_size) {
      return tl::unexpected(layout_refusal(fmt::format(
          "the central directory holds {} bytes, its {} records {}", view_.cd_size, view_.entries, walked)));
    }
    return check_spans();
  }

  // The check pass: every entry's rules and the caps, before anything is written.
  Status check() {
    std::unordered_set<std::string> seen;
    std::unordered_set<std::string> files;
    std::unordered_set<std::string> implied;  // folders that the deeper entries' paths pass through
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (e.mode && (*e.mode & 0120000) == 0120000) {
        return tl::unexpected(refusal(fmt::format("entry {} ({}) is a symlink", i, e.display)));
      }
      if (e.unicode_path) {
        return tl::unexpected(
            refusal(fmt::format("entry {} ({}) carries a UnicodePath field", i, e.display)));
      }
      if (!e.safe || (!e.folder && e.components.empty())) {
        return tl::unexpected(refusal(fmt::format(
            "unsafe path: entry {} ({}) has a root, drive or `..`, or this OS cannot hold that name", i,
            e.display)));
      }
      // A file "a" and a file "a/b" cannot both land either: "a" would have to be a folder as well.
      const std::string path = lower_full(joined(e.components, 0, e.components.size()));
      bool clash = !seen.insert(path).second || (!e.folder && implied.contains(path));
      for (std::size_t k = 1; k < e.components.size() && !clash; ++k) {
        const std::string folder = lower_full(joined(e.components, 0, k));
        clash = files.contains(folder);
        implied.insert(folder);
      }
      if (!e.folder) files.insert(path);
      if (clash) {
        return tl::unexpected(
            refusal(fmt::format("entry {} ({}) lands on the same path as an earlier entry", i, e.display)));
      }
      if (e.folder) continue;
      if (auto capped = within_caps(i, e.uncompressed, e.compressed, total); !capped) return capped;
      total += e.uncompressed;
    }
    return {};
  }

  // The root pass: the single top folder the target asks for.
  Status check_root(const std::string& root) const {
    const auto no_root = [&] {
      return refusal(fmt::format(
          "expected the bundle to be wrapped in a single {} directory, but the archive has no single root",
          debug_quoted(root)));
    };
    if (entries_.empty() || entries_.front().components.empty()) return tl::unexpected(no_root());
    const std::string& first = entries_.front().components.front();
    for (const Entry& e : entries_) {
      if (e.components.empty() || e.components.front() != first || (e.components.size() == 1 && !e.folder)) {
        return tl::unexpected(no_root());
      }
    }
    if (first != root) {
      return tl::unexpected(refusal(fmt::format(
          "bundle root is {}, expected {} — the archive was rebuilt under a different name and the "
          "install layout would no longer match what the DCC scans for",
          debug_quoted(first), debug_quoted(root))));
    }
    return {};
  }

  // The unpack pass: every entry onto the disk, beneath the held staging folder.
  Status unpack(const HeldFolder& staging, bool drop_root) {
    std::vector<char> piece(kPiece);
    std::unordered_set<std::string> made;  // folders made (or found) by this unpack
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      const std::size_t from = drop_root ? 1 : 0;
      if (e.components.size() <= from) continue;
      const std::string rel = joined(e.components, from, e.components.size());
      if (e.folder) {
        if (made.contains(rel)) continue;
        if (auto ok = staging.make_folders(rel); !ok)
          return tl::unexpected(slip_or(staging, rel, std::move(ok.error())));
        made.insert(rel);
        continue;
      }
      const std::string parent = joined(e.components, from, e.components.size() - 1);
      if (!parent.empty() && !made.contains(parent)) {
        if (auto ok = staging.make_folders(parent); !ok) {
          return tl::unexpected(slip_or(staging, parent, std::move(ok.error())));
        }
        made.insert(parent);
      }
      auto written = unpack_file(staging, i, rel, piece, total);
      if (!written) return tl::unexpected(std::move(written.error()));
      total += *written;
    }
    return {};
  }

 private:
  Status read_entry(std::size_t i, std::uint64_t& walked) {
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip_.get(), &info, name_buffer_.data(), name_buffer_.size(),
                                extra_buffer_.data(), extra_buffer_.size(), nullptr, 0) != UNZ_OK) {
      return tl::unexpected(layout_refusal(fmt::format("central directory record {} is damaged", i)));
    }
    const std::uint64_t record_offset = unzGetOffset64(zip_.get());
    walked += kCentralHeaderSize + info.size_filename + info.size_file_extra + info.size_file_comment;
    const std::string raw(name_buffer_.data(), info.size_filename);
    Entry e;
    e.name = decoder_.decode(raw);
    e.display = e.name ? *e.name : "undecodable name";
    e.folder = raw.ends_with('/');
    e.crc = static_cast<std::uint32_t>(info.crc);
    e.method = static_cast<std::uint16_t>(info.compression_method);
    const int host = static_cast<int>(info.version >> 8);
    if ((host == 3 || host == 19) && (info.external_fa >> 16) != 0) {
      e.mode = static_cast<std::uint32_t>(info.external_fa >> 16);
    }
    if (e.name) {
      if (auto parts = safe_components(*e.name)) {
        e.components = std::move(*parts);
        e.safe = true;
      }
    }
    const auto what = [&] { return fmt::format("entry {} ({})", i, e.display); };

    if (const auto [earlier, fresh] = raw_names_.emplace(raw, i); !fresh) {
      return tl::unexpected(
          layout_refusal(fmt::format("{} repeats the name of entry {}", what(), earlier->second)));
    }
    const std::string_view central_extra(extra_buffer_.data(), info.size_file_extra);
    const auto central_fields = extra_fields(central_extra);
    if (!central_fields)
      return tl::unexpected(layout_refusal(fmt::format("the extra field of {} is damaged", what())));
    e.unicode_path = has_field(*central_fields, kUnicodePathField);
    if ((info.flag & 0x41) != 0)
      return tl::unexpected(layout_refusal(fmt::format("{} is encrypted", what())));
    if (e.method != 0 && e.method != Z_DEFLATED) {
      return tl::unexpected(layout_refusal(
          fmt::format("{} is compressed with method {}, which is not supported", what(), e.method)));
    }

    // The reader hands over the record's place but not its local header offset, and on this platform it never
    // applies a zip64 field (it compares the 32-bit marker with an unsigned long): both are read here, from
    // the record the reader stands on.
    std::array<unsigned char, kCentralHeaderSize> c{};
    const std::uint64_t byte_before = view_.cd_start - view_.cd_offset;
    auto got = file_.read_at(record_offset + byte_before, c.data(), c.size());
    if (!got) return tl::unexpected(std::move(got.error()));
    if (!*got || le32(c.data()) != kCentralSignature || le16(&c[28]) != info.size_filename ||
        le16(&c[30]) != info.size_file_extra || le16(&c[32]) != info.size_file_comment ||
        le16(&c[10]) != e.method || le32(&c[16]) != e.crc) {
      return tl::unexpected(layout_refusal(fmt::format("central directory record {} is damaged", i)));
    }
    e.compressed = le32(&c[20]);
    e.uncompressed = le32(&c[24]);
    std::uint64_t disk = le16(&c[34]);
    std::uint64_t offset = le32(&c[42]);
    if (e.compressed == 0xffffffff || e.uncompressed == 0xffffffff || offset == 0xffffffff ||
        disk == 0xffff) {
      const auto field =
          std::ranges::find_if(*central_fields, [](const ExtraField& f) { return f.id == kZip64Field; });
      std::string_view z = field == central_fields->end() ? std::string_view() : field->data;
      const auto take = [&z](std::uint64_t& value, std::uint64_t marker, std::size_t width) {
        if (value != marker) return true;
        if (z.size() < width) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(z.data());
        value = width == 8 ? le64(p) : le32(p);
        z.remove_prefix(width);
        return true;
      };
      if (!take(e.uncompressed, 0xffffffff, 8) || !take(e.compressed, 0xffffffff, 8) ||
          !take(offset, 0xffffffff, 8) || !take(disk, 0xffff, 4)) {
        return tl::unexpected(
            layout_refusal(fmt::format("the zip64 field of {} is missing or short", what())));
      }
    }
    if (disk != 0) return tl::unexpected(layout_refusal(fmt::format("{} lies on another disk", what())));
    if (e.method == 0 && e.compressed != e.uncompressed) {
      return tl::unexpected(layout_refusal(
          fmt::format("{} is stored as {} bytes but declares {}", what(), e.compressed, e.uncompressed)));
    }

    // The local header must agree with the central directory in everything a reader could take from either.
    const auto disagrees = [&] {
      return layout_refusal(
          fmt::format("the local header of {} disagrees with the central directory", what()));
    };
    if (offset > view_.cd_start - byte_before) {
      return tl::unexpected(
          layout_refusal(fmt::format("the local header of {} lies past the entries", what())));
    }
    const std::uint64_t local_at = offset + byte_before;
    std::array<unsigned char, kLocalHeaderSize> h{};
    got = file_.read_at(local_at, h.data(), h.size());
    if (!got) return tl::unexpected(std::move(got.error()));
    if (!*got || le32(h.data()) != kLocalSignature) return tl::unexpected(disagrees());
    const std::uint16_t local_flags = le16(&h[6]);
    const std::size_t name_size = le16(&h[26]);
    const std::size_t extra_size = le16(&h[28]);
    std::string local(name_size + extra_size, '\0');
    got = file_.read_at(local_at + kLocalHeaderSize, local.data(), local.size());
    if (!got) return tl::unexpected(std::move(got.error()));
    if (!*got || le16(&h[8]) != e.method || name_size != raw.size() ||
        local.compare(0, name_size, raw) != 0 || ((local_flags ^ info.flag) & 0x49) != 0) {
      return tl::unexpected(disagrees());
    }
    const auto local_fields = extra_fields(std::string_view(local).substr(name_size));
    if (!local_fields)
      return tl::unexpected(layout_refusal(fmt::format("the local extra field of {} is damaged", what())));
    e.unicode_path = e.unicode_path || has_field(*local_fields, kUnicodePathField);
    const bool deferred = (local_flags & 0x08) != 0;
    const bool local_zip64 = has_field(*local_fields, kZip64Field);
    if (!deferred) {
      std::uint64_t compressed = le32(&h[18]);
      std::uint64_t uncompressed = le32(&h[22]);
      if (compressed == 0xffffffff || uncompressed == 0xffffffff) {
        const auto field =
            std::ranges::find_if(*local_fields, [](const ExtraField& f) { return f.id == kZip64Field; });
        if (field == local_fields->end() || field->data.size() < 16) return tl::unexpected(disagrees());
        const auto* z = reinterpret_cast<const unsigned char*>(field->data.data());
        if (uncompressed == 0xffffffff) uncompressed = le64(z);
        if (compressed == 0xffffffff) compressed = le64(z + 8);
      }
      if (le32(&h[14]) != e.crc || compressed != e.compressed || uncompressed != e.uncompressed) {
        return tl::unexpected(disagrees());
      }
    }
    e.data_start = local_at + kLocalHeaderSize + local.size();
    if (e.data_start > view_.cd_start || e.compressed > view_.cd_start - e.data_start) {
      return tl::unexpected(
          layout_refusal(fmt::format("the data of {} runs into the central directory", what())));
    }
    std::uint64_t end = e.data_start + e.compressed;
    if (deferred) {
      auto length = descriptor_length(end, e, local_zip64);
      if (!length) return tl::unexpected(std::move(length.error()));
      if (*length == 0) {
        return tl::unexpected(layout_refusal(
            fmt::format("the data descriptor of {} disagrees with the central directory", what())));
      }
      end += *length;
    }
    spans_.push_back({local_at, end, i});
    entries_.push_back(std::move(e));
    return {};
  }

  // The length of the data descriptor at `at` that states the central directory's CRC and sizes, with or
  // without its signature, with 4- or 8-byte sizes (the 8-byte form first for an entry whose local header is
  // zip64); 0 when none does.
  Result<std::uint64_t> descriptor_length(std::uint64_t at, const Entry& e, bool zip64) const {
    std::array<unsigned char, 24> d{};
    const std::uint64_t room = std::min<std::uint64_t>(d.size(), view_.cd_start - at);
    auto got = file_.read_at(at, d.data(), static_cast<std::size_t>(room));
    if (!got) return tl::unexpected(std::move(got.error()));
    const auto matches = [&](bool signed_form, bool wide) -> std::uint64_t {
      const std::size_t base = signed_form ? 4 : 0;
      const std::size_t length = base + (wide ? 20 : 12);
      if (length > room || (signed_form && le32(d.data()) != kDescriptorSignature)) return 0;
      const std::uint64_t compressed = wide ? le64(&d[base + 4]) : le32(&d[base + 4]);
      const std::uint64_t uncompressed = wide ? le64(&d[base + 12]) : le32(&d[base + 8]);
      const bool same =
          le32(&d[base]) == e.crc && compressed == e.compressed && uncompressed == e.uncompressed;
      return same ? length : 0;
    };
    for (const bool wide : {zip64, !zip64}) {
      for (const bool signed_form : {true, false}) {
        if (const auto length = matches(signed_form, wide)) return length;
      }
    }
    return 0;
  }

  // No two entries share bytes, and no bytes between them (or in front of the first) hold a local header that
  // the central directory does not list: a reader that walks the local headers would find an entry this one
  // never checked.
  Status check_spans() {
    std::ranges::sort(spans_, {}, &Span::begin);
    std::uint64_t at = 0;
    std::optional<std::size_t> previous;
    for (const Span& span : spans_) {
      if (span.begin < at) {
        return tl::unexpected(layout_refusal(fmt::format("entry {} ({}) overlaps entry {} ({})", span.index,
                                                         entries_[span.index].display, *previous,
                                                         entries_[*previous].display)));
      }
      if (auto clean = gap_clean(at, span.begin); !clean) return clean;
      at = span.end;
      previous = span.index;
    }
    return gap_clean(at, view_.cd_start);
  }

  Status gap_clean(std::uint64_t begin, std::uint64_t end) const {
    std::vector<unsigned char> buffer;
    for (std::uint64_t at = begin; at + 4 <= end;) {
      const std::uint64_t n = std::min<std::uint64_t>(end - at, kPiece);
      buffer.resize(static_cast<std::size_t>(n));
      auto got = file_.read_at(at, buffer.data(), buffer.size());
      if (!got) return tl::unexpected(std::move(got.error()));
      for (std::size_t k = 0; k + 4 <= buffer.size(); ++k) {
        if (le32(&buffer[k]) == kLocalSignature) {
          return tl::unexpected(
              layout_refusal(fmt::format("bytes {} to {} between the entries hold a local header that the "
                                         "central directory does not list",
                                         begin, end)));
        }
      }
      if (at + n >= end) break;
      at += n - 3;  // a signature may straddle two reads
    }
    return {};
  }

  Status within_caps(std::size_t i, std::uint64_t size, std::uint64_t compressed, std::uint64_t total) const {
    const Entry& e = entries_[i];
    if (size > limits_.max_total_bytes - std::min(total, limits_.max_total_bytes)) {
      return tl::unexpected(refusal(fmt::format("entry {} ({}) takes the unpacked bundle past {}", i,
                                                e.display, size_text(limits_.max_total_bytes))));
    }
    const bool over_ratio =
        compressed <= UINT64_MAX / limits_.max_ratio && size > compressed * limits_.max_ratio;
    if (size > limits_.ratio_floor_bytes && over_ratio) {
      return tl::unexpected(refusal(
          fmt::format("entry {} ({}) is compressed more than {}:1", i, e.display, limits_.max_ratio)));
    }
    return {};
  }

  // A link on the way (planted after the checks) is named as the link it is.
  static Error slip_or(const HeldFolder& staging, const std::string& rel, Error error) {
    if (platform::beneath_refusal(error) != platform::BeneathRefusal::Link) return error;
    fs::path prefix;
    for (const auto& part : fs::path(rel)) {
      prefix /= part;
      auto st = staging.stat(prefix);
      if (!st) break;
      if (st->link)
        return refusal(
            fmt::format("zip-slip: {} is a symlink under the target", (staging.path() / prefix).string()));
    }
    return refusal(
        fmt::format("zip-slip: {} is a symlink under the target", (staging.path() / rel).string()));
  }

  Result<std::uint64_t> unpack_file(const HeldFolder& staging, std::size_t i, const std::string& rel,
                                    std::vector<char>& piece, std::uint64_t total) {
    const Entry& e = entries_[i];
    const fs::path out_path = staging.path() / rel;
    const mode_t mode = e.mode ? static_cast<mode_t>(*e.mode & 0755) : 0666;
    const platform::WriteOptions options{.exclusive = true, .mode = mode};
    auto out = staging.open_write(rel, options);
    if (!out && out.error().os_error() == EEXIST) {
      // Something is there already: a link is refused as any link on the way; anything else is removed, and
      // whatever still stands there then fails the creation.
      if (auto there = staging.stat(rel); there && there->link) {
        return tl::unexpected(
            refusal(fmt::format("zip-slip: {} is a symlink under the target", out_path.string())));
      }
      (void)staging.unlink(rel);
      out = staging.open_write(rel, options);
    }
    if (!out) {
      if (platform::beneath_refusal(out.error()) == platform::BeneathRefusal::Link) {
        return tl::unexpected(slip_or(staging, rel, std::move(out.error())));
      }
      return tl::unexpected(std::move(out.error()).context(fmt::format("create {}", out_path.string())));
    }
    auto copied = copy_data(i, out->get(), out_path, piece, total);
    if (!copied) return tl::unexpected(std::move(copied.error()));
    const std::uint64_t written = *copied;
    if (e.mode) (void)::fchmod(out->get(), mode);
    return written;
  }

  // Writes entry i's data to `out`, held to the directory's size and CRC and to the caps as the bytes come
  // out: a header that lies about the size is caught before more than it declared is written.
  Result<std::uint64_t> copy_data(std::size_t i, int out, const fs::path& out_path, std::vector<char>& piece,
                                  std::uint64_t total) {
    const Entry& e = entries_[i];
    std::uint64_t written = 0;
    std::uint32_t crc = 0;
    const auto put = [&](const char* data, std::size_t n) -> Status {
      if (n > e.uncompressed - written) {
        return tl::unexpected(
            entry_refusal(i, fmt::format("more data than the {} bytes declared", e.uncompressed)));
      }
      if (auto capped = within_caps(i, written + n, e.compressed, total); !capped) return capped;
      crc = transport::crc32_update(crc, std::string_view(data, n));
      for (std::size_t done = 0; done < n;) {
        const ssize_t wrote = ::write(out, data + done, n - done);
        if (wrote < 0) {
          if (errno == EINTR) continue;
          return tl::unexpected(platform::file_error(errno, fmt::format("write {}", out_path.string())));
        }
        done += static_cast<std::size_t>(wrote);
      }
      written += n;
      return {};
    };
    const auto read_input = [&](std::uint64_t at, char* to, std::size_t n) -> Status {
      auto got = file_.read_at(e.data_start + at, to, n);
      if (!got) return tl::unexpected(std::move(got.error()));
      if (!*got) return tl::unexpected(entry_refusal(i, "the archive ends inside the data"));
      return {};
    };
    if (e.method == 0) {
      for (std::uint64_t at = 0; at < e.compressed;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), e.compressed - at));
        if (auto ok = read_input(at, piece.data(), n); !ok) return tl::unexpected(std::move(ok.error()));
        if (auto ok = put(piece.data(), n); !ok) return tl::unexpected(std::move(ok.error()));
        at += n;
      }
    } else {
      if (!inflater_) inflater_ = std::make_unique<Inflater>();
      z_stream& z = inflater_->reset();
      input_.resize(kPiece);
      std::uint64_t consumed = 0;
      int status = Z_OK;
      while (status != Z_STREAM_END) {
        if (z.avail_in == 0) {
          const std::size_t n =
              static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), e.compressed - consumed));
          if (n == 0)
            return tl::unexpected(entry_refusal(i, "the compressed data ends before the stream does"));
          if (auto ok = read_input(consumed, input_.data(), n); !ok)
            return tl::unexpected(std::move(ok.error()));
          consumed += n;
          z.next_in = reinterpret_cast<Bytef*>(input_.data());
          z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = reinterpret_cast<Bytef*>(piece.data());
        z.avail_out = static_cast<uInt>(piece.size());
        status = inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
          return tl::unexpected(entry_refusal(i, "the compressed data is damaged"));
        }
        const std::size_t n = piece.size() - z.avail_out;
        if (auto ok = put(piece.data(), n); !ok) return tl::unexpected(std::move(ok.error()));
      }
    }
    if (written != e.uncompressed) {
      return tl::unexpected(entry_refusal(
          i, fmt::format("{} bytes of data where the directory declares {}", written, e.uncompressed)));
    }
    if (crc != e.crc) return tl::unexpected(entry_refusal(i, "the data does not match its CRC-32"));
    return written;
  }

  ArchiveFile file_;
  BundleLimits limits_;
  EndView view_;
  int fd_ = -1;
  ZipReader zip_;
  NameDecoder decoder_;
  std::vector<char> name_buffer_;
  std::vector<char> extra_buffer_;
  std::vector<Entry> entries_;
  std::vector<Span> spans_;
  std::unique_ptr<Inflater> inflater_;
  std::vector<char> input_;
  std::unordered_map<std::string, std::size_t> raw_names_;
};

// The archive read and checked. The bundle stays where it was made: the zip reader was handed the address of
// its descriptor.
Result<std::unique_ptr<Bundle>> checked(const fs::path& archive, const BundleLimits& limits) {
  auto file = ArchiveFile::open(archive);
  if (!file) return tl::unexpected(std::move(file.error()));
  auto bundle = std::make_unique<Bundle>(std::move(*file), limits);
  if (auto ok = bundle->read(); !ok) return tl::unexpected(std::move(ok.error()));
  if (auto ok = bundle->check(); !ok) return tl::unexpected(std::move(ok.error()));
  return bundle;
}

}  // namespace

Status check_plugin_bundle(const fs::path& archive, const std::optional<std::string>& bundle_root,
                           const BundleLimits& limits) {
  auto bundle = checked(archive, limits);
  if (!bundle) return tl::unexpected(std::move(bundle.error()));
  if (bundle_root) return (*bundle)->check_root(*bundle_root);
  return {};
}

Status extract_plugin_bundle(const fs::path& archive, const fs::path& staging,
                             const std::optional<std::string>& bundle_root, const BundleLimits& limits) {
  auto bundle = checked(archive, limits);
  if (!bundle) return tl::unexpected(std::move(bundle.error()));
  auto held = HeldFolder::open(staging, true);
  if (!held)
    return tl::unexpected(std::move(held.error()).context(fmt::format("create {}", staging.string())));
  if (bundle_root) {
    if (auto ok = (*bundle)->check_root(*bundle_root); !ok) return ok;
  }
  return (*bundle)->unpack(*held, bundle_root.has_value());
}

}  // namespace vlx::dcc
