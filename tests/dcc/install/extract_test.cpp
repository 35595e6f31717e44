// Plug-in bundle extraction against archives made here byte by byte (a small zip writer that can also lie:
// local headers that disagree, entries that share bytes, a local header in a gap, a deflate bomb) and
// archives made by other zip writers (Info-ZIP's zip, Python's zipfile, 7-Zip), all unpacked into real
// temporary folders.
#include "dcc/install/extract.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../../state/state_test_util.hpp"

namespace vlx::dcc {
namespace {

namespace fs = std::filesystem;

using state::TempDir;

// A file that cannot be opened reads as an empty string, so comparing with "" does not prove that
// the file exists.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces what the file held. The parent folder must exist already: an ofstream does not create
// it, and nothing here reports the failure.
void write_all(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every name beneath `root` with what it is: "d" a folder, "l" a link, else the file's bytes and permission
// bits.
std::map<std::string, std::string> listing(const fs::path& root) {
  std::map<std::string, std::string> out;
  // symlink_status does not follow a link at the root itself. A missing root gives an empty map,
  // where the iterator below would throw.
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    // This test has to come before is_directory, which follows links and would list a link to a
    // folder as "d".
    if (it->is_symlink()) {
      out[rel] = "l";
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      out[rel] = "d";
    } else {
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      // The mask keeps the setuid, setgid and sticky bits beside the permissions, so a plain file
      // holding "hi" reads "644:hi" while a setuid one would show a fourth digit, as in "4755:".
      out[rel] = fmt::format("{:o}:", st.st_mode & 07777) + read_all(it->path());
    }
  }
  return out;
}

// Negative window bits make zlib write a bare deflate stream without its own header and checksum,
// which is the form a zip member of method 8 holds. The buffer is sized with deflateBound, so one
// call with Z_FINISH can take the whole input; the string is then cut to the bytes produced.
std::string deflate_raw(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  // zlib declares its input pointer non-const by default, though deflate only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::uint32_t crc_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Zip numbers are little-endian. The wider writers below build on this one, low half first, so
// put32 of 0x04034b50 gives the bytes 50 4b 03 04. Higher bits are dropped silently.
void put16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xffff);
  put16(out, (v >> 16) & 0xffff);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, v & 0xffffffff);
  put32(out, v >> 32);
}

// One member as the writer below lays it out; every field the reader checks can be made to lie.
struct Member {
  std::string name;
  std::string data;
  std::uint16_t method = 0;  // 0 stored, 8 deflated
  // A full Unix mode with the file type bits, such as 0100755 for a regular file or 0120777 for a
  // link. Without it the central directory names no Unix host and its attributes are zero.
  std::optional<std::uint32_t> mode;
  std::string central_extra;
  std::string local_extra;
  // Sets flag bit 3, zeroes the CRC and sizes in the local header and appends them after the data
  // instead.
  bool descriptor = false;
  // Moves the sizes, and centrally the offset too, into a zip64 extra field and fills their 32-bit
  // places with 0xffffffff, except where a descriptor zeroes the local ones.
  bool zip64 = false;
  std::uint16_t flags = 0;
  // Lies and layouts.
  std::optional<std::string> local_name;
  // Has no effect together with `descriptor`, which writes zero in the local header;
  // `descriptor_crc` is the one to set then.
  std::optional<std::uint32_t> local_crc;
  std::optional<std::uint64_t> declared_size;  // the uncompressed size both headers state
  std::optional<std::uint32_t> descriptor_crc;
  std::optional<std::string> raw_payload;  // the stored bytes, in place of `data` compressed by `method`
  bool listed = true;                      // written into the central directory
  // When false, no bytes are written for this member, so `offset` must be set for the central
  // entry to point at a header of its own.
  bool local = true;                       // written as a local record
  std::optional<std::uint64_t> offset;     // the local header offset the central directory states
};

// Called for the local record and again for the central entry. Both calls give the same bytes, so
// the compressed sizes agree in the two headers.
std::string payload_of(const Member& m) {
  if (m.raw_payload) return *m.raw_payload;
  return m.method == 8 ? deflate_raw(m.data) : m.data;
}

// The order of the values is fixed by the format: uncompressed size, compressed size, offset. The
// length is 16 for a local header, which has no offset to state, and 24 for a central entry.
std::string zip64_field(std::uint64_t size, std::uint64_t compressed, std::optional<std::uint64_t> offset) {
  std::string f;
  put16(f, 0x0001);
  put16(f, offset ? 24 : 16);
  put64(f, size);
  put64(f, compressed);
  if (offset) put64(f, *offset);
  return f;
}

// The fixed part is 30 bytes, so a stored "hello" named a.txt takes 30 + 5 + 5 = 40 bytes. Tests
// use this to work out offsets and gaps.
std::string local_record(const Member& m) {
  const std::string payload = payload_of(m);
  // Only the stated size can lie here; the payload and its compressed size stay true. The CRC is
  // likewise taken from `data`, even when `raw_payload` replaces the bytes.
  const std::uint64_t size = m.declared_size.value_or(m.data.size());
  const std::uint32_t crc = crc_of(m.data);
  const std::string name = m.local_name.value_or(m.name);
  std::string extra = m.local_extra;
  if (m.zip64) extra += zip64_field(m.descriptor ? 0 : size, m.descriptor ? 0 : payload.size(), std::nullopt);
  std::string out;
  put32(out, 0x04034b50);
  // The version needed to extract: 45 stands for zip64 support and 20 for deflate and folders.
  put16(out, m.zip64 ? 45 : 20);
  put16(out, m.flags | (m.descriptor ? 0x08 : 0));
  put16(out, m.method);
  put32(out, 0);  // time and date
  put32(out, m.descriptor ? 0 : m.local_crc.value_or(crc));
  put32(out, m.descriptor ? 0 : (m.zip64 ? 0xffffffff : payload.size()));
  put32(out, m.descriptor ? 0 : (m.zip64 ? 0xffffffff : size));
  put16(out, name.size());
  put16(out, extra.size());
  out += name;
  out += extra;
  out += payload;
  if (m.descriptor) {
    put32(out, 0x08074b50);
    put32(out, m.descriptor_crc.value_or(crc));
    // The descriptor's sizes widen to 8 bytes each when the member is zip64, so a reader has to
    // know that from the header before it can find where the record ends.
    if (m.zip64) {
      put64(out, payload.size());
      put64(out, size);
    } else {
      put32(out, payload.size());
      put32(out, size);
    }
  }
  return out;
}

struct ZipOptions {
  bool zip64_end = false;
  std::string comment{};
};

// Writes the local records first and notes where each starts, then the central directory that
// points back at them, then the end records. The lies of each Member go in unchecked; the counts
// and sizes in the end records describe what was really written.
std::string make_zip(const std::vector<Member>& members, ZipOptions options = {}) {
  std::string out;
  std::vector<std::uint64_t> offsets;
  for (const Member& m : members) {
    // Every member gets an offset, even one that is unlisted or has no local record, so that the
    // index here matches the index in `members` below.
    offsets.push_back(out.size());
    if (m.local) out += local_record(m);
  }
  const std::uint64_t cd_start = out.size();
  std::uint64_t listed = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    // An unlisted member keeps its local bytes but is left out of the directory and of its count,
    // so the end record still agrees with the directory.
    if (!m.listed) continue;
    ++listed;
    const std::string payload = payload_of(m);
    const std::uint64_t size = m.declared_size.value_or(m.data.size());
    const std::uint64_t offset = m.offset.value_or(offsets[i]);
    std::string extra = m.central_extra;
    // All three 32-bit fields below hold 0xffffffff for such a member, so this field has to carry
    // all three values.
    if (m.zip64) extra += zip64_field(size, payload.size(), offset);
    put32(out, 0x02014b50);
    // The high byte names the host system. 3 means Unix and tells a reader that the upper half of
    // the external attributes is a mode.
    put16(out, (m.mode ? 3 << 8 : 0) | (m.zip64 ? 45 : 20));
    put16(out, m.zip64 ? 45 : 20);
    put16(out, m.flags | (m.descriptor ? 0x08 : 0));
    put16(out, m.method);
    put32(out, 0);
    put32(out, crc_of(m.data));
    put32(out, m.zip64 ? 0xffffffff : payload.size());
    put32(out, m.zip64 ? 0xffffffff : size);
    put16(out, m.name.size());
    put16(out, extra.size());
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    // The mode fills the upper 16 bits: 0100755 is 0x81ed, which gives 0x81ed0000.
    put32(out, m.mode ? static_cast<std::uint64_t>(*m.mode) << 16 : 0);
    put32(out, m.zip64 ? 0xffffffff : offset);
    out += m.name;
    out += extra;
  }
  // Taken before the zip64 end record is appended, which is not part of the directory.
  const std::uint64_t cd_size = out.size() - cd_start;
  if (options.zip64_end) {
    const std::uint64_t record = out.size();
    put32(out, 0x06064b50);
    // The record's length without its signature and this field: two 2-byte, two 4-byte and four
    // 8-byte values make 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, listed);
    put64(out, listed);
    put64(out, cd_size);
    put64(out, cd_start);
    // The locator leads from the classic end record back to the zip64 one, so it has to stand
    // directly before the former.
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The filled-in maximum values send a reader to the zip64 record for the real numbers.
  put16(out, options.zip64_end ? 0xffff : listed);
  put16(out, options.zip64_end ? 0xffff : listed);
  put32(out, options.zip64_end ? 0xffffffff : cd_size);
  put32(out, options.zip64_end ? 0xffffffff : cd_start);
  put16(out, options.comment.size());
  out += options.comment;
  return out;
}

std::string unicode_path_field(std::string_view name) {
  std::string f;
  put16(f, 0x7075);
  // One version byte and four CRC bytes come before the name, so "../evil.txt" with its 11 bytes
  // gives a length of 16.
  put16(f, 5 + name.size());
  f += '\x01';
  put32(f, crc_of(name));
  f += name;
  return f;
}

class ExtractTest : public ::testing::Test {
 protected:
  // The archive written to a file, unpacked into `staging`.
  Status extract(const std::string& bytes, const std::optional<std::string>& root = std::nullopt,
                 const BundleLimits& limits = {}) {
    // The archive stays in the temporary folder, so tests that compare the whole folder before and
    // after have to remove it first.
    write_all(archive(), bytes);
    return extract_plugin_bundle(archive(), staging(), root, limits);
  }
  [[nodiscard]] fs::path archive() const { return dir_.path() / "bundle.zip"; }
  // Neither this folder nor its parent exists at the start of a test. Lying two levels down, it
  // leaves room for a climbing path to land inside the temporary folder, where listing() would
  // show it.
  [[nodiscard]] fs::path staging() const { return dir_.path() / "parent" / ".vlx.staging"; }

  TempDir dir_;
};

// Refusals compare as their debug text, which shows code and message when they differ.
std::string refusal(std::string message) {
  return CmdError("dcc.bundle-invalid", std::move(message)).debug();
}

// An unexpected success is recorded as a failure and gives an empty error, so the caller's
// comparison runs on without asking a successful status for its error.
CmdError error_of(const Status& status) {
  EXPECT_FALSE(status) << "extracted";
  if (status) return {};
  return CmdError::from_error(status.error());
}

// Gives the whole debug text, code and message together, to be compared with refusal().
std::string code_of(const Status& status) { return error_of(status).debug(); }

Member file(std::string name, std::string data = "x") {
  Member m;
  m.name = std::move(name);
  m.data = std::move(data);
  return m;
}

// Just a member without data. The caller supplies the trailing slash that marks a folder in a zip,
// or leaves it off as the "a/.." case does.
Member folder(std::string name) {
  Member m;
  m.name = std::move(name);
  m.data.clear();
  return m;
}

// `i` is the entry's position counted from zero, and `name` is given as the message shows it.
std::string unsafe(std::size_t i, std::string_view name) {
  return fmt::format("unsafe path: entry {} ({}) has a root, drive or `..`, or this OS cannot hold that name",
                     i, name);
}

std::string same_path(std::size_t i, std::string_view name) {
  return fmt::format("entry {} ({}) lands on the same path as an earlier entry", i, name);
}

// A refused archive writes nothing: the staging folder, already there with a file of its own, reads as
// before.
TEST_F(ExtractTest, HostileEntriesAreRefusedBeforeAnythingIsWritten) {
  Member link = file("link", "/etc/passwd");
  // The type bits 0120000 mark a symlink; its target is the entry's data.
  link.mode = 0120777;
  Member unicode = file("plain.txt");
  // The plain name is harmless and only the extra field climbs out. It is put in one header at a
  // time, so both headers have to be looked at.
  unicode.central_extra = unicode_path_field("../evil.txt");
  Member unicode_local = file("plain.txt");
  unicode_local.local_extra = unicode_path_field("../evil.txt");
  // No name here sets the UTF-8 flag. The byte 0x8e alone is not valid UTF-8 and is expected to
  // read as code page 437, while the bytes of ä/x are expected to read as UTF-8; the two then
  // differ only in case.
  Member cp437_upper = file("\x8e/x");  // Ä in code page 437

  struct Case {
    std::string what;
    std::vector<Member> members;
    std::string error;
  };
  // The NUL name needs its explicit length of 3, or the string would end at "a". The 256-letter
  // name is one byte over the usual limit of 255. "a/b" implies a folder "a", which is why a later
  // "A" collides with it. The raw duplicate fails with the zip reader's own message, before paths
  // are compared.
  const std::vector<Case> cases = {
      {"climbs out", {file("ok.txt"), file("../x")}, refusal(unsafe(1, "../x"))},
      {"absolute", {file("/x")}, refusal(unsafe(0, "/x"))},
      {"climbs out deeper", {file("a/../../x")}, refusal(unsafe(0, "a/../../x"))},
      {"drive", {file("C:x")}, refusal(unsafe(0, "C:x"))},
      {"backslash climb", {file("..\\x")}, refusal(unsafe(0, "..\\x"))},
      {"backslash", {file("a\\b.txt")}, refusal(unsafe(0, "a\\b.txt"))},
      {"ends in ..", {folder("a/..")}, refusal(unsafe(0, "a/.."))},
      {"NUL", {file(std::string("a\0b", 3))}, refusal(unsafe(0, std::string("a\0b", 3)))},
      {"component too long", {file(std::string(256, 'n'))}, refusal(unsafe(0, std::string(256, 'n')))},
      {"symlink", {file("a.txt"), link}, refusal("entry 1 (link) is a symlink")},
      {"UnicodePath", {unicode}, refusal("entry 0 (plain.txt) carries a UnicodePath field")},
      {"UnicodePath in the local header",
       {unicode_local},
       refusal("entry 0 (plain.txt) carries a UnicodePath field")},
      {"letter case", {file("Docs/a.txt"), file("docs/A.TXT")}, refusal(same_path(1, "docs/A.TXT"))},
      {"non-ASCII case", {file("Ä/x"), file("ä/x")}, refusal(same_path(1, "ä/x"))},
      {"CP437 against UTF-8", {cp437_upper, file("ä/x")}, refusal(same_path(1, "ä/x"))},
      {"file and folder", {file("a/b"), folder("a/b/")}, refusal(same_path(1, "a/b/"))},
      {"folder twice", {folder("a/"), folder("./a/")}, refusal(same_path(1, "./a/"))},
      {"file where a folder is", {file("a/b"), file("A")}, refusal(same_path(1, "A"))},
      {"folder where a file is", {file("a"), file("a/b")}, refusal(same_path(1, "a/b"))},
      {"raw duplicate",
       {file("a.txt"), file("a.txt")},
       refusal("read zip archive: entry 1 (a.txt) repeats the name of entry 0")},
  };
  // An existing folder with a file in it shows that a refusal neither adds to the staging folder
  // nor clears it. The first case has a good entry ahead of the bad one, so writing entries while
  // checking them would show up here.
  fs::create_directories(staging());
  write_all(staging() / "before.txt", "left alone");
  const auto before = listing(dir_.path());
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(extract(make_zip(c.members))), c.error) << c.what;
    // `before` was taken without an archive, so this one has to go before the listings can match.
    fs::remove(archive());
    EXPECT_EQ(listing(dir_.path()), before) << c.what;
  }
}

// Covers names that look odd but resolve inside: "foo.." is an ordinary name and not a `..`
// component, while "./a/b" and "c//d" lose their empty parts.
TEST_F(ExtractTest, NamesThatStayInsideUnpackWhereTheySay) {
  Member cp437 = file("caf\x82.txt", "cp437");  // é in code page 437
  // A run of one letter deflates far beyond 200:1, so this entry also shows that such a ratio is
  // accepted at this size under the default limits.
  Member deflated = file("deep/er/z.bin", std::string(100000, 'z') + "end");
  deflated.method = 8;
  ASSERT_TRUE(extract(make_zip(
      {file("foo..", "1"), file("./a/b", "2"), file("c//d", "3"), cp437, deflated, folder("empty/")})))
      << "refused";
  // The whole map is compared, so a stray file fails the test as well. Parents such as "deep/er"
  // appear though no entry names them. The 644 of entries without a mode holds under a umask of
  // 022.
  EXPECT_EQ(listing(staging()), (std::map<std::string, std::string>{
                                    {"foo..", "644:1"},
                                    {"a", "d"},
                                    {"a/b", "644:2"},
                                    {"c", "d"},
                                    {"c/d", "644:3"},
                                    {"café.txt", "644:cp437"},
                                    {"deep", "d"},
                                    {"deep/er", "d"},
                                    {"deep/er/z.bin", "644:" + std::string(100000, 'z') + "end"},
                                    {"empty", "d"},
                                }));
}

// Modes land masked to 0755: no setuid, setgid or sticky bit, nothing group- or world-writable; an entry
// without a mode gets the process's default.
TEST_F(ExtractTest, ModesAreMaskedTo0755) {
  Member tool = file("tool", "#!/bin/sh\n");
  tool.mode = 0100755;
  Member risky = file("risky", "#!/bin/sh\n");
  // Setuid and setgid plus 0777: masking 06777 with 0755 leaves 0755.
  risky.mode = 0106777;
  Member read_only = file("ro.txt");
  read_only.mode = 0100444;
  // Fixed for the extraction because the entry without a mode depends on it: 0666 under a umask of
  // 022 gives the 644 expected below.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(extract(make_zip({tool, risky, read_only, file("plain")})));
  ::umask(mask);
  const auto found = listing(staging());
  // Four characters including the colon leave no room for a leading digit, so a surviving setuid
  // bit would fail this.
  EXPECT_EQ(found.at("tool").substr(0, 4), "755:");
  EXPECT_EQ(found.at("risky").substr(0, 4), "755:");
  EXPECT_EQ(found.at("ro.txt").substr(0, 4), "444:");
  EXPECT_EQ(found.at("plain").substr(0, 4), "644:");
}

// With a root given, that one folder is required and stripped from every path; without one, the
// same archive unpacks with the folder kept.
TEST_F(ExtractTest, SingleRootRules) {
  const std::string root = "VelmoraSubmit-maya";
  const std::vector<Member> wrapped = {folder(root + "/"), file(root + "/scripts/x.py", "print(1)")};
  const std::string no_root =
      "expected the bundle to be wrapped in a single \"VelmoraSubmit-maya\" directory, but the archive has "
      "no single "
      "root";

  ASSERT_TRUE(extract(make_zip(wrapped), root));
  EXPECT_EQ(listing(staging()),
            (std::map<std::string, std::string>{{"scripts", "d"}, {"scripts/x.py", "644:print(1)"}}));
  // Cleared so that the second run is judged only by what it writes itself.
  fs::remove_all(staging());
  ASSERT_TRUE(extract(make_zip(wrapped), std::nullopt));
  EXPECT_EQ(read_all(staging() / root / "scripts/x.py"), "print(1)");

  struct Case {
    std::string what;
    std::vector<Member> members;
    std::string error;
  };
  // The root must be a folder, must be alone at the top and must match in letter case. A single
  // root under a different name gets its own message, which shows both names.
  const std::vector<Case> cases = {
      {"a file at the top", {folder(root + "/"), file(root + "/a.py"), file("README.txt")}, refusal(no_root)},
      {"empty", {}, refusal(no_root)},
      {"two roots", {file(root + "/a.py"), file("other/b.py")}, refusal(no_root)},
      {"the root is a file", {file(root)}, refusal(no_root)},
      {"other case",
       {folder("velmorasubmit-maya/"), file("velmorasubmit-maya/a.py")},
       refusal(
           "bundle root is \"velmorasubmit-maya\", expected \"VelmoraSubmit-maya\" — the archive was rebuilt "
           "under a different name and the install layout would no longer match what the DCC scans for")},
  };
  // Starts over from a staging folder with one known file, so that `before` holds nothing from the
  // successful runs above.
  fs::remove_all(staging());
  fs::remove(archive());
  fs::create_directories(staging());
  write_all(staging() / "before.txt", "left alone");
  const auto before = listing(dir_.path());
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(extract(make_zip(c.members), root)), c.error) << c.what;
    fs::remove(archive());
    EXPECT_EQ(listing(dir_.path()), before) << c.what;
  }
}

// What the zip reader does not check itself: every layout trick is refused under "read zip archive" before
// anything is written.
TEST_F(ExtractTest, InconsistentArchivesAreRefused) {
  Member inner = file("b.txt", "inner");
  const std::string inner_record = local_record(inner);
  // The first archive's outer entry is stored, so its data contains a complete local record of
  // b.txt byte for byte.
  Member outer = file("a.txt", "xx" + inner_record + "yy");
  Member overlapping = inner;
  overlapping.local = false;
  // The outer record starts at 0; after its 30 fixed bytes, the 5 of "a.txt" and the 2 of "xx",
  // the inner header lies at 37. That header agrees with the central directory, so only the
  // overlap gives the entry away.
  overlapping.offset = 30 + outer.name.size() + 2;

  Member hidden = file("hidden.py", "import os");
  // The record takes 30 + 9 + 9 = 48 bytes after the 36 of a.txt, so the message expected below
  // speaks of bytes 36 to 84.
  hidden.listed = false;

  Member other_name = file("a.txt");
  other_name.local_name = "b.txt";
  Member other_crc = file("a.txt", "data");
  other_crc.local_crc = 1;
  Member other_descriptor = file("a.txt", "data");
  // Bit 3 leaves the local CRC at zero, so the disagreement can only be found in the descriptor
  // after the data.
  other_descriptor.descriptor = true;
  other_descriptor.descriptor_crc = 1;
  Member bzip2 = file("a.txt", "data");
  bzip2.method = 12;
  // payload_of does not compress with method 12, so the bytes are given directly. They need not be
  // a whole stream, since the method number alone is refused.
  bzip2.raw_payload = "BZh91AY&SY";
  Member encrypted = file("a.txt", "data");
  // Bit 0 marks the entry as encrypted. The data itself is plain; the flag is enough.
  encrypted.flags = 1;
  Member stored_lie = file("a.txt", "twelve bytes");
  // Stored data has the same size before and after, so 12 against 100 contradicts itself without
  // reading a byte of the payload.
  stored_lie.declared_size = 100;

  struct Case {
    std::string what;
    std::string bytes;
    std::string message;
  };
  // Two local records of 40 bytes, two directory entries of 51 and an end record of 22 make 204
  // bytes. The cuts below therefore keep 1, 20, 102, 174 and 203 bytes: inside the first record,
  // inside the directory, and one byte short of the end.
  const std::string good = make_zip({file("a.txt", "hello"), file("b.txt", "world")});
  std::vector<Case> cases = {
      {"entries that share bytes", make_zip({outer, overlapping}),
       "read zip archive: entry 1 (b.txt) overlaps entry 0 (a.txt)"},
      {"a local header in a gap", make_zip({file("a.txt"), hidden, file("b.txt")}),
       fmt::format(
           "read zip archive: bytes {} to {} between the entries hold a local header that the central "
           "directory does not list",
           local_record(file("a.txt")).size(),
           local_record(file("a.txt")).size() + local_record(hidden).size())},
      {"local name", make_zip({other_name}),
       "read zip archive: the local header of entry 0 (a.txt) disagrees with the central directory"},
      {"local CRC", make_zip({other_crc}),
       "read zip archive: the local header of entry 0 (a.txt) disagrees with the central directory"},
      {"data descriptor", make_zip({other_descriptor}),
       "read zip archive: the data descriptor of entry 0 (a.txt) disagrees with the central directory"},
      {"bzip2", make_zip({bzip2}),
       "read zip archive: entry 0 (a.txt) is compressed with method 12, which is not supported"},
      {"encrypted", make_zip({encrypted}), "read zip archive: entry 0 (a.txt) is encrypted"},
      {"stored with two sizes", make_zip({stored_lie}),
       "read zip archive: entry 0 (a.txt) is stored as 12 bytes but declares 100"},
      {"not a zip", "just some text",
       "read zip archive: no end of central directory record: not a zip archive"},
      {"bytes after the end record", good + "trailing",
       "read zip archive: the end of central directory record is not where the archive ends"},
  };
  // Cut short anywhere: never unpacked.
  for (const std::size_t keep :
       {std::size_t{1}, std::size_t{20}, good.size() / 2, good.size() - 30, good.size() - 1}) {
    // The empty message means that only the prefix is checked, because the exact reason depends on
    // where the cut falls.
    cases.push_back({fmt::format("cut to {} bytes", keep), good.substr(0, keep), ""});
  }
  fs::create_directories(staging());
  write_all(staging() / "before.txt", "left alone");
  const auto before = listing(dir_.path());
  for (const Case& c : cases) {
    const CmdError error = error_of(extract(c.bytes));
    EXPECT_EQ(error.code, "dcc.bundle-invalid") << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(error.message, c.message) << c.what;
    } else {
      EXPECT_TRUE(error.message.starts_with("read zip archive: ")) << c.what << ": " << error.message;
    }
    fs::remove(archive());
    EXPECT_EQ(listing(dir_.path()), before) << c.what;
  }
}

TEST_F(ExtractTest, CapsHoldFromTheDirectory) {
  // 16 MiB of zeros, which deflate shrinks by about 1000:1.
  Member bomb = file("bomb.bin", std::string(16 << 20, '\0'));
  bomb.method = 8;
  std::vector<Member> many;
  // The loop includes 10000 and so makes 10001 folders, one past the limit.
  for (int i = 0; i <= 10000; ++i) many.push_back(folder(fmt::format("d{}/", i)));

  struct Case {
    std::string what;
    std::string bytes;
    BundleLimits limits;
    std::string error;
  };
  // In the last case the first 600 bytes fit under 1000 and the second take the total to 1200, so
  // the message names entry 1.
  const std::vector<Case> cases = {
      {"deflate bomb",
       make_zip({file("a.txt"), bomb}),
       {},
       refusal("entry 1 (bomb.bin) is compressed more than 200:1")},
      {"too many entries", make_zip(many), {}, refusal("the bundle has more than 10000 entries")},
      {"too many bytes",
       make_zip({file("a", std::string(600, 'a')), file("b", std::string(600, 'b'))}),
       {.max_total_bytes = 1000},
       refusal("entry 1 (b) takes the unpacked bundle past 1000 bytes")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(extract(c.bytes, std::nullopt, c.limits)), c.error) << c.what;
    // The staging folder was never made in this test, so a refusal by these limits must come
    // before even the folder is created.
    EXPECT_FALSE(fs::exists(staging())) << c.what;
  }
}

// Sizes that lie consistently in both headers: no more bytes than declared ever land, and the data is
// refused.
TEST_F(ExtractTest, LyingSizesAreCaughtWhileWriting) {
  Member shorter = file("short.bin", std::string(4 << 20, 'a'));
  shorter.method = 8;
  // Both headers say 1000 while the stream holds 4 MiB. Nothing in the directory contradicts that,
  // so it can only come out during decompression.
  shorter.declared_size = 1000;
  Member longer = file("long.bin", "twelve bytes");
  longer.method = 8;
  longer.declared_size = 100;

  EXPECT_EQ(code_of(extract(make_zip({shorter}))),
            refusal("zip entry 0: more data than the 1000 bytes declared"));
  // Unlike the refusals made from the directory, this one may leave a partial file. file_size
  // throws if there is none, so the file has to exist.
  EXPECT_LE(fs::file_size(staging() / "short.bin"), 1000U);
  fs::remove_all(staging());
  EXPECT_EQ(code_of(extract(make_zip({longer}))),
            refusal("zip entry 0: 12 bytes of data where the directory declares 100"));
}

TEST_F(ExtractTest, Zip64AndDataDescriptors) {
  Member big = file("z64/a.bin", std::string(70000, 'q'));
  big.method = 8;
  big.zip64 = true;
  Member streamed = file("z64/b.txt", "streamed");
  streamed.descriptor = true;
  // The hardest mix: the local zip64 field holds zeros and the real sizes follow the data as
  // 8-byte values.
  Member both = file("z64/c.txt", "both");
  both.zip64 = true;
  both.descriptor = true;
  const Status done = extract(make_zip({big, streamed, both}, {.zip64_end = true}));
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_EQ(read_all(staging() / "z64/a.bin"), big.data);
  EXPECT_EQ(read_all(staging() / "z64/b.txt"), "streamed");
  EXPECT_EQ(read_all(staging() / "z64/c.txt"), "both");
}

// A link planted in the staging folder is never followed: the file it leads to stays as it was.
TEST_F(ExtractTest, LinkUnderTheTargetIsRefused) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(staging());
  // The first link stands in for a parent folder and the one below for the file itself. Both entry
  // names are harmless, so the refusal has to come from looking at what is on disk.
  fs::create_directory_symlink(outside, staging() / "scripts");
  write_all(dir_.path() / "victim.txt", "mine");
  fs::create_symlink(dir_.path() / "victim.txt", staging() / "victim.txt");

  EXPECT_EQ(
      code_of(extract(make_zip({file("scripts/x.py", "evil")}))),
      refusal(fmt::format("zip-slip: {} is a symlink under the target", (staging() / "scripts").string())));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(code_of(extract(make_zip({file("victim.txt", "evil")}))),
            refusal(fmt::format("zip-slip: {} is a symlink under the target",
                                (staging() / "victim.txt").string())));
  EXPECT_EQ(read_all(dir_.path() / "victim.txt"), "mine");
}

TEST_F(ExtractTest, FileSystemFailuresNameTheirPath) {
  write_all(archive(), make_zip({file("a.txt")}));
  const Status missing = extract_plugin_bundle(dir_.path() / "missing.zip", staging(), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(),
            fmt::format("open zip {}: no such file or directory", (dir_.path() / "missing.zip").string()));
  // A plain file in place of the parent makes creating the staging folder fail, although the
  // archive is valid.
  write_all(dir_.path() / "parent", "a file where the folder's parent belongs");
  const Status blocked = extract_plugin_bundle(archive(), staging(), std::nullopt);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().what(), "create " + staging().string());
  // A failing file system is kept apart from a bad archive: the code is not "dcc.bundle-invalid".
  EXPECT_EQ(CmdError::from_error(blocked.error()).code, "internal");
}

// Archives from other zip writers, each with its own habits (data descriptors when streaming, zip64, extended
// time and Unix extra fields), unpack byte for byte, modes included.
TEST_F(ExtractTest, OtherWritersUnpackByteExact) {
  const fs::path tree = dir_.path() / "tree";
  // The fixed seed, with plain remainders in place of library distributions, gives the same tree
  // on each run.
  std::mt19937 random(7);
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string rel = fmt::format("pkg/sub{}/file{}.{}", i % 4, i, i % 3 == 0 ? "py" : "bin");
    std::string data(static_cast<std::size_t>(random() % 50000), '\0');
    // Even files use four letters and compress well; odd ones are random bytes that hardly
    // compress.
    for (auto& c : data) c = static_cast<char>(i % 2 == 0 ? random() % 4 + 'a' : random() % 256);
    fs::create_directories((tree / rel).parent_path());
    write_all(tree / rel, data);
    expected[rel] = data;
  }
  write_all(tree / "pkg/empty.txt", "");
  expected["pkg/empty.txt"] = "";
  fs::permissions(tree / "pkg/sub0/file0.py", fs::perms(0755));

  // The wrapper has no seek or tell, so zipfile cannot go back to fill in a local header and
  // writes data descriptors. from_file takes over each file's mode.
  const std::string python = R"py(
import sys, os, zipfile
src, out, mode = sys.argv[1], sys.argv[2], sys.argv[3]
class Unseekable:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open(out, 'wb') as raw:
    target = Unseekable(raw) if mode == 'stream' else raw
    with zipfile.ZipFile(target, 'w', zipfile.ZIP_DEFLATED) as z:
        for dirpath, dirs, files in sorted(os.walk(src)):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(dirpath, name)
                info = zipfile.ZipInfo.from_file(path, os.path.relpath(path, src))
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, 'rb') as f, z.open(info, 'w', force_zip64=(mode == 'zip64')) as w:
                    w.write(f.read())
)py";
  write_all(dir_.path() / "writer.py", python);
  const std::string t = tree.string();
  const std::string d = dir_.path().string();
  struct Writer {
    std::string name;
    std::string command;
    bool optional;
  };
  const std::vector<Writer> writers = {
      {"zip", fmt::format("cd {} && zip -qr {}/w.zip pkg", t, d), false},
      {"zip streamed (data descriptors)", fmt::format("cd {} && zip -qr - pkg | cat > {}/w.zip", t, d),
       false},
      {"zip -fz (zip64)", fmt::format("cd {} && zip -qr -fz {}/w.zip pkg", t, d), false},
      {"python", fmt::format("python3 {0}/writer.py {1} {0}/w.zip plain", d, t), false},
      {"python streamed", fmt::format("python3 {0}/writer.py {1} {0}/w.zip stream", d, t), false},
      {"python zip64", fmt::format("python3 {0}/writer.py {1} {0}/w.zip zip64", d, t), false},
      {"7z", fmt::format("cd {} && 7z a -tzip -bd -bso0 {}/w.zip pkg", t, d), true},
  };
  for (const Writer& w : writers) {
    // zip adds to an archive that is already there, so the previous writer's file has to go first.
    fs::remove(dir_.path() / "w.zip");
    if (std::system(("(" + w.command + ") >/dev/null 2>&1").c_str()) != 0) {
      if (w.optional) {
        std::fprintf(stderr, "%s is not installed (scripts/setup-deps): skipped\n", w.name.c_str());
        continue;
      }
      ADD_FAILURE() << w.name << " failed: " << w.command;
      continue;
    }
    // Files left by the previous writer would otherwise pass for this one's.
    fs::remove_all(staging());
    const Status done = extract_plugin_bundle(dir_.path() / "w.zip", staging(), std::nullopt);
    ASSERT_TRUE(done) << w.name << ": " << done.error().chain();
    for (const auto& [rel, data] : expected) {
      EXPECT_EQ(read_all(staging() / rel), data) << w.name << " " << rel;
    }
    const auto found = listing(staging());
    std::size_t files = 0;
    for (const auto& [rel, what] : found) files += what != "d" ? 1 : 0;
    // Catches extra files, and also a missing empty.txt, which read_all would report as equal to
    // its empty content.
    EXPECT_EQ(files, expected.size()) << w.name;
    EXPECT_EQ(found.at("pkg/sub0/file0.py").substr(0, 4), "755:") << w.name;
  }
}

}  // namespace
}  // namespace vlx::dcc
