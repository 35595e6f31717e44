// The held folder against real files: links, FIFOs, sockets, hard links and a swapped root planted in a temporary
// folder, each tried with every operation, by openat2 and by the walk that older kernels use.
#include "platform/held_folder.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace vlx::platform {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("vlx-held-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string read_fd(const UniqueFd& fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

void write_fd(const UniqueFd& fd, std::string_view text) {
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void make_socket(const fs::path& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof(addr.sun_path));
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(s);
}

std::optional<BeneathRefusal> refusal_of(const Error& error) { return beneath_refusal(error); }

// Each test runs once resolving names with openat2 and once with the O_NOFOLLOW walk.
class HeldFolderTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { detail::set_openat2_enabled(GetParam()); }
  void TearDown() override { detail::set_openat2_enabled(true); }

  HeldFolder held() { return HeldFolder::open(root_.path(), false).value(); }

  TempDir root_;
  TempDir outside_;
};

INSTANTIATE_TEST_SUITE_P(Resolution, HeldFolderTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

TEST_P(HeldFolderTest, WritesReadsRenamesAndRemovesBeneathTheFolder) {
  const HeldFolder folder = held();
  ASSERT_TRUE(folder.make_folders("shots/seq")) << "missing ancestors are made";
  ASSERT_TRUE(folder.make_folders("shots/seq")) << "and existing ones are no failure";
  {
    auto fd = folder.open_write("shots/seq/a.exr.part");
    ASSERT_TRUE(fd) << fd.error().chain();
    write_fd(*fd, "new bytes");
  }
  {
    WriteOptions keep;
    auto fd = folder.open_write("shots/seq/a.exr.part", keep);
    ASSERT_TRUE(fd);
    EXPECT_EQ(read_all(root_.path() / "shots/seq/a.exr.part"), "new bytes") << "not truncated unless asked";
    WriteOptions cut;
    cut.truncate = true;
    ASSERT_TRUE(folder.open_write("shots/seq/a.exr.part", cut));
    EXPECT_EQ(read_all(root_.path() / "shots/seq/a.exr.part"), "");
    write_fd(*fd, "final");
  }
  auto st = folder.stat("shots/seq/a.exr.part");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->regular);
  EXPECT_EQ(st->size, 5u);
  EXPECT_EQ(st->links, 1u);
  {
    // Read back through the descriptor that wrote it.
    WriteOptions both;
    both.read_back = true;
    auto fd = folder.open_write("shots/seq/b.exr", both);
    ASSERT_TRUE(fd);
    write_fd(*fd, "written");
    ASSERT_EQ(::lseek(fd->get(), 0, SEEK_SET), 0);
    EXPECT_EQ(read_fd(*fd), "written");
  }
  // Renaming only onto a free name: a taken one moves nothing.
  std::ofstream(root_.path() / "shots/seq/a.exr") << "old and longer";
  EXPECT_EQ(folder.rename_new("shots/seq/b.exr", "shots/seq/a.exr").value(), false);
  EXPECT_EQ(read_all(root_.path() / "shots/seq/a.exr"), "old and longer");
  EXPECT_EQ(folder.rename_new("shots/seq/b.exr", "shots/seq/c.exr").value(), true);
  EXPECT_EQ(read_all(root_.path() / "shots/seq/c.exr"), "written");
  EXPECT_FALSE(fs::exists(root_.path() / "shots/seq/b.exr"));
  ASSERT_TRUE(folder.rename("shots/seq/a.exr.part", "shots/seq/a.exr"));
  EXPECT_EQ(read_fd(folder.open_read("shots/seq/a.exr").value()), "final");
  EXPECT_FALSE(fs::exists(root_.path() / "shots/seq/a.exr.part"));
  ASSERT_TRUE(folder.unlink("shots/seq/a.exr"));
  EXPECT_FALSE(fs::exists(root_.path() / "shots/seq/a.exr"));
  EXPECT_TRUE(folder.unlink("shots/seq/a.exr")) << "a missing name is no failure";
  EXPECT_TRUE(folder.unlink("gone/a.exr")) << "nor a missing folder";

  for (const char* rel : {"../x", "a/../../x", "/etc/passwd", ""}) {
    auto opened = folder.open_read(rel);
    ASSERT_FALSE(opened) << rel;
    EXPECT_EQ(refusal_of(opened.error()), BeneathRefusal::NotBeneath) << rel;
  }
}

// A symbolic link anywhere on the way, or at the name itself, never carries an operation outside the folder.
TEST_P(HeldFolderTest, NoOperationFollowsASymbolicLink) {
  std::ofstream(outside_.path() / "victim") << "precious";
  fs::create_directory_symlink(outside_.path(), root_.path() / "linked");
  fs::create_directories(root_.path() / "real");
  fs::create_directory_symlink(outside_.path(), root_.path() / "real/deeper");
  fs::create_symlink(outside_.path() / "victim", root_.path() / "file.part");
  const HeldFolder folder = held();

  for (const char* rel : {"linked/victim", "real/deeper/victim", "file.part"}) {
    SCOPED_TRACE(rel);
    auto read = folder.open_read(rel);
    ASSERT_FALSE(read);
    EXPECT_EQ(refusal_of(read.error()), BeneathRefusal::Link) << read.error().chain();
    WriteOptions replace;
    replace.replace_unsafe = true;
    auto write = folder.open_write(rel, replace);
    ASSERT_FALSE(write) << "a link is refused, even where unsafe files are replaced";
    EXPECT_EQ(refusal_of(write.error()), BeneathRefusal::Link) << write.error().chain();
  }
  std::ofstream(root_.path() / "plain") << "a file where a folder belongs";
  auto through_file = folder.open_write("plain/x");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(refusal_of(through_file.error()), BeneathRefusal::NotFolder) << through_file.error().chain();
  for (const char* rel : {"linked/new", "real/deeper/new"}) {
    auto made = folder.make_folders(rel);
    ASSERT_FALSE(made) << rel;
    EXPECT_EQ(refusal_of(made.error()), BeneathRefusal::Link);
    EXPECT_FALSE(folder.rename("file.part", std::string(rel) + "/moved"));
  }
  auto st = folder.stat("file.part");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->link) << "the link itself, not its target";
  EXPECT_FALSE(st->regular);

  // Renaming onto a link replaces the link; removing a link removes the link.
  std::ofstream(root_.path() / "real.part") << "downloaded";
  fs::create_symlink(outside_.path() / "victim", root_.path() / "final.exr");
  ASSERT_TRUE(folder.rename("real.part", "final.exr"));
  EXPECT_FALSE(fs::is_symlink(root_.path() / "final.exr"));
  ASSERT_TRUE(folder.unlink("file.part"));
  EXPECT_FALSE(fs::is_symlink(root_.path() / "file.part"));
  EXPECT_EQ(read_all(outside_.path() / "victim"), "precious");
  EXPECT_FALSE(fs::exists(outside_.path() / "new"));
  EXPECT_FALSE(fs::exists(outside_.path() / "moved"));
}

// FIFOs, sockets and folders are no regular files: opening them is refused at once (a FIFO never blocks the
// opener), and where unsafe files are replaced, the first two make way for a new file while a folder stays.
TEST_P(HeldFolderTest, NonRegularFilesAreRefusedWithoutBlockingOrReplacedWhenAsked) {
  struct Case {
    std::string name;
    bool replaceable;
  };
  ASSERT_EQ(::mkfifo((root_.path() / "fifo").c_str(), 0644), 0);
  make_socket(root_.path() / "sock");
  fs::create_directories(root_.path() / "dir");
  std::vector<Case> cases = {{"fifo", true}, {"sock", true}, {"dir", false}};
  // A device node needs the right to make one (root in most sandboxes); without it the case is left out.
  if (::mknod((root_.path() / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) cases.push_back({"null", true});
  const HeldFolder folder = held();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = folder.open_read(c.name);
    ASSERT_FALSE(read);
    EXPECT_EQ(refusal_of(read.error()), BeneathRefusal::NotRegular) << read.error().chain();
    auto write = folder.open_write(c.name);
    ASSERT_FALSE(write);
    EXPECT_EQ(refusal_of(write.error()), BeneathRefusal::NotRegular) << write.error().chain();

    WriteOptions replace;
    replace.replace_unsafe = true;
    auto replaced = folder.open_write(c.name, replace);
    ASSERT_EQ(static_cast<bool>(replaced), c.replaceable) << (replaced ? "" : replaced.error().chain());
    if (!c.replaceable) continue;
    write_fd(*replaced, "bytes");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_.path() / c.name)));
    EXPECT_EQ(read_all(root_.path() / c.name), "bytes");
  }
  EXPECT_TRUE(fs::is_directory(root_.path() / "dir"));
}

// A hard link to a file elsewhere is read like any file, but never written through: refused, or replaced by a new
// file of its own when asked, and the file elsewhere keeps its bytes either way.
TEST_P(HeldFolderTest, AHardLinkIsNeverWrittenThrough) {
  std::ofstream(outside_.path() / "victim") << "precious";
  ASSERT_EQ(::link((outside_.path() / "victim").c_str(), (root_.path() / "a.part").c_str()), 0);
  const HeldFolder folder = held();
  EXPECT_EQ(read_fd(folder.open_read("a.part").value()), "precious");
  EXPECT_EQ(folder.stat("a.part")->links, 2u);

  WriteOptions cut;
  cut.truncate = true;
  auto refused = folder.open_write("a.part", cut);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refusal_of(refused.error()), BeneathRefusal::SharedFile) << refused.error().chain();
  cut.replace_unsafe = true;
  auto fd = folder.open_write("a.part", cut);
  ASSERT_TRUE(fd) << fd.error().chain();
  write_fd(*fd, "download");
  EXPECT_EQ(read_all(outside_.path() / "victim"), "precious");
  EXPECT_EQ(read_all(root_.path() / "a.part"), "download");
  EXPECT_EQ(folder.stat("a.part")->links, 1u);
}

// An exclusive open only ever makes a new file: a file, a link (even one to nowhere) or a hard link already under
// the name fails it, and nothing the name led to is touched.
TEST_P(HeldFolderTest, AnExclusiveOpenMakesANewFileOrFails) {
  std::ofstream(outside_.path() / "victim") << "precious";
  fs::create_symlink(outside_.path() / "victim", root_.path() / "link");
  fs::create_symlink(outside_.path() / "nowhere", root_.path() / "dangling");
  ASSERT_EQ(::link((outside_.path() / "victim").c_str(), (root_.path() / "hard").c_str()), 0);
  std::ofstream(root_.path() / "plain") << "kept";
  const HeldFolder folder = held();
  WriteOptions fresh;
  fresh.exclusive = true;
  fresh.mode = 0600;
  for (const char* rel : {"link", "dangling", "hard", "plain"}) {
    auto refused = folder.open_write(rel, fresh);
    ASSERT_FALSE(refused) << rel;
    EXPECT_EQ(refused.error().os_error(), EEXIST) << rel;
  }
  EXPECT_FALSE(fs::exists(outside_.path() / "nowhere"));
  EXPECT_EQ(read_all(outside_.path() / "victim"), "precious");
  EXPECT_EQ(read_all(root_.path() / "plain"), "kept");
  auto fd = folder.open_write("new", fresh);
  ASSERT_TRUE(fd) << fd.error().chain();
  write_fd(*fd, "made");
  EXPECT_EQ(read_all(root_.path() / "new"), "made");
  EXPECT_EQ(fs::status(root_.path() / "new").permissions() & fs::perms::all, fs::perms(0600));
}

TEST_P(HeldFolderTest, AReadOverItsSizeCapIsRefused) {
  std::ofstream(root_.path() / "sidecar.json") << std::string(100, 'x');
  const HeldFolder folder = held();
  EXPECT_TRUE(folder.open_read("sidecar.json", 100)) << "exactly the cap";
  auto over = folder.open_read("sidecar.json", 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(refusal_of(over.error()), BeneathRefusal::TooLarge);
  EXPECT_NE(over.error().chain().find("100 bytes"), std::string::npos) << over.error().chain();
}

// The folder is held from its opening on: renaming it and putting a link to elsewhere under its name moves no
// later write out of it.
TEST_P(HeldFolderTest, ASwappedRootKeepsEveryWriteInTheFolderThatWasOpened) {
  const fs::path root = root_.path() / "dest";
  fs::create_directories(root);
  const HeldFolder folder = HeldFolder::open(root, false).value();
  fs::rename(root, root_.path() / "dest.moved");
  fs::create_directory_symlink(outside_.path(), root);
  ASSERT_TRUE(folder.make_folders("sub"));
  write_fd(folder.open_write("sub/a.exr").value(), "bytes");
  EXPECT_TRUE(fs::is_empty(outside_.path()));
  EXPECT_EQ(read_all(root_.path() / "dest.moved/sub/a.exr"), "bytes");
}

TEST(HeldFolder, OpeningMakesTheMissingFolderOrSaysWhyItCannot) {
  TempDir dir;
  const fs::path deep = dir.path() / "gone/with/ancestors";
  EXPECT_FALSE(HeldFolder::open(deep, false)) << "not made unless asked";
  auto made = HeldFolder::open(deep, true);
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_TRUE(fs::is_directory(deep));

  std::ofstream(dir.path() / "file") << "x";
  auto under_file = HeldFolder::open(dir.path() / "file/dest", true);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().os_error(), ENOTDIR);
  EXPECT_NE(under_file.error().chain().find((dir.path() / "file/dest").string()), std::string::npos);
  EXPECT_NE(under_file.error().chain().find("not a directory"), std::string::npos) << under_file.error().chain();
}

TEST(HeldFolder, ErrorsNameThePathAndTheSystemsReason) {
  TempDir dir;
  const HeldFolder folder = HeldFolder::open(dir.path(), false).value();
  const std::string long_name(300, 'n');
  auto opened = folder.open_write(long_name);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().os_error(), ENAMETOOLONG);
  EXPECT_NE(opened.error().chain().find("file name too long"), std::string::npos) << opened.error().chain();
  EXPECT_NE(opened.error().chain().find((dir.path() / long_name).string()), std::string::npos);
  EXPECT_EQ(os_reason(ENOSPC), "no space left on device");
  EXPECT_EQ(os_reason(EROFS), "read-only file system");
}

}  // namespace
}  // namespace vlx::platform
