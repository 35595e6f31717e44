/*
 * Checks how object keys become local files and how those files are then touched on disk. A key
 * first goes through safe_local_path, which yields a path under the root or a reason for refusal;
 * BeneathPath then ties that path to a held folder for creating parents, writing the partial file,
 * renaming and deleting. The disk tests work in temporary folders, while the mapping and claim
 * tests only compute paths and need no such folder.
 */
#include "transport/download/local_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace vlx::transport::download {
namespace {

namespace fs = std::filesystem;

// Owns one fresh folder and deletes the whole tree when it goes out of scope. A copy would delete
// the same tree, so keep one object per folder.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("vlx-dl-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The overload taking an error code reports failure without a filesystem_error, which would
    // end the program if it left a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SafeLocalPath, MapsOrRefusesEachKindOfRelativePath) {
  const fs::path root = "/dest/root";
  // Each row sets exactly one of local and error; the loop branches on local and dereferences
  // error otherwise.
  struct Case {
    std::string rel;
    std::optional<std::string> local;  // relative to the root
    std::optional<LocalPathErrorKind> error;
  };
  // Forbidden characters turn into a percent sign and their hex byte, so `|` (0x7C) gives `%7C`
  // and a tab gives `%09`. Trailing dots and spaces are cut from each component, which leaves
  // nothing of `...` and makes `a/...` an Empty error. Device names match in any case and with an
  // extension, but COM0 and COM10 pass. The NUL row gives its length, as a plain literal would
  // stop at `a`.
  const std::vector<Case> cases = {
      {"a/../b", {}, LocalPathErrorKind::Traversal},
      {"/etc/x", {}, LocalPathErrorKind::Absolute},
      {"\\x", {}, LocalPathErrorKind::Absolute},
      {"c:/x", {}, LocalPathErrorKind::Colon},
      {"aux.txt", {}, LocalPathErrorKind::ReservedName},
      {"com1", {}, LocalPathErrorKind::ReservedName},
      {"dir/Lpt9.log", {}, LocalPathErrorKind::ReservedName},
      {"a/./b", "a/b", {}},
      {"x.", "x", {}},
      {"a/...", {}, LocalPathErrorKind::Empty},
      {"", {}, LocalPathErrorKind::Empty},
      {"./", {}, LocalPathErrorKind::Empty},
      {"a\\b", "a/b", {}},
      {"a|b", "a%7Cb", {}},
      {"a?b", "a%3Fb", {}},
      {"tab\there \"*<>", "tab%09here %22%2A%3C%3E", {}},
      {"COM0.txt", "COM0.txt", {}},
      {"COM10", "COM10", {}},
      {"CONSOLE", "CONSOLE", {}},
      {"snø/ünïcode.exr", "snø/ünïcode.exr", {}},
      {"trailing  . /x", "trailing/x", {}},
      {std::string("a\0b", 3), {}, LocalPathErrorKind::NulByte},
  };
  for (const auto& c : cases) {
    auto got = safe_local_path(root, c.rel);
    if (c.local) {
      ASSERT_TRUE(got) << c.rel << ": " << got.error().text();
      EXPECT_EQ(*got, root / *c.local) << c.rel;
    } else {
      ASSERT_FALSE(got) << c.rel << " gave " << *got;
      EXPECT_EQ(got.error().kind, *c.error) << c.rel;
    }
  }
  EXPECT_EQ(LocalPathError{LocalPathErrorKind::Traversal}.text(), "path traversal (`..`) is not allowed");
  EXPECT_EQ(LocalPathError{LocalPathErrorKind::Colon}.text(),
            "drive-letter / UNC / alternate-data-stream (`:`) is not allowed");
}

// Takes the result without checking it, so call it on a folder the test has already made.
std::shared_ptr<const platform::HeldFolder> held(const fs::path& root) {
  return std::make_shared<const platform::HeldFolder>(platform::HeldFolder::open(root, false).value());
}

TEST(BeneathPath, WritesRenamesAndRemovesInsideTheFolder) {
  TempDir dir;
  auto final_path = safe_local_path(dir.path(), "shots/seq/a.exr");
  ASSERT_TRUE(final_path);
  auto target = BeneathPath::of(held(dir.path()), *final_path);
  ASSERT_TRUE(target) << target.error().chain();
  // The folders shots/seq do not exist yet, so this has to come before the partial file is opened.
  ASSERT_TRUE(target->create_parents()) << "folders";
  const BeneathPath partial = target->partial();
  EXPECT_EQ(partial.full(), dir.path() / "shots/seq/a.exr.part");
  {
    auto fd = partial.open_write();
    ASSERT_TRUE(fd) << fd.error().chain();
    ASSERT_EQ(::write(fd->get(), "new", 3), 3);
  }
  // The old text is longer than the new, so any bytes left over from it would show up in the
  // comparison.
  std::ofstream(*final_path) << "old and longer";
  ASSERT_TRUE(partial.rename_onto(*target));
  EXPECT_EQ(read_all(*final_path), "new");
  EXPECT_FALSE(fs::exists(partial.full()));
  ASSERT_TRUE(target->remove());
  EXPECT_FALSE(fs::exists(*final_path));
  EXPECT_TRUE(target->remove()) << "a missing file is no failure";
}

// A link planted inside the destination must never carry a write, a rename or a delete outside of it.
TEST(BeneathPath, NeverFollowsASymbolicLinkOutOfTheFolder) {
  TempDir dest;
  TempDir outside;
  std::ofstream(outside.path() / "victim") << "precious";
  fs::create_directory_symlink(outside.path(), dest.path() / "linked");
  fs::create_symlink(outside.path() / "victim", dest.path() / "file.exr.part");
  fs::create_symlink(outside.path() / "victim", dest.path() / "final.exr");

  // A folder on the way that is a link.
  auto through = BeneathPath::of(held(dest.path()), dest.path() / "linked/new.exr");
  // Building the target succeeds even though `linked` is a symbolic link; the refusal comes from
  // the operations below.
  ASSERT_TRUE(through);
  // Both calls must fail, since error() is read without testing the results first.
  for (const Error& error : {through->create_parents().error(), through->partial().open_write().error()}) {
    EXPECT_NE(error.find<UnsafePathCause>(), nullptr) << error.chain();
  }
  EXPECT_FALSE(fs::exists(outside.path() / "new.exr.part"));

  // The partial name itself is a link: not opened.
  auto file = BeneathPath::of(held(dest.path()), dest.path() / "file.exr");
  ASSERT_TRUE(file);
  auto opened = file->partial().open_write();
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find<UnsafePathCause>(), nullptr) << opened.error().chain();
  EXPECT_TRUE(file->partial().is_symlink());

  // Renaming onto a final name that is a link replaces the link; deleting a link deletes the link.
  auto final_name = BeneathPath::of(held(dest.path()), dest.path() / "final.exr");
  ASSERT_TRUE(final_name);
  std::ofstream(dest.path() / "real.part") << "downloaded";
  auto real = BeneathPath::of(held(dest.path()), dest.path() / "real.part");
  ASSERT_TRUE(real->rename_onto(*final_name));
  EXPECT_FALSE(fs::is_symlink(dest.path() / "final.exr"));
  EXPECT_EQ(read_all(dest.path() / "final.exr"), "downloaded");
  ASSERT_TRUE(file->partial().remove());
  EXPECT_FALSE(fs::is_symlink(dest.path() / "file.exr.part"));
  // Read after the refused open, the rename and the delete, so it covers them together.
  EXPECT_EQ(read_all(outside.path() / "victim"), "precious");

  EXPECT_FALSE(BeneathPath::of(held(dest.path()), outside.path() / "x")) << "a path outside the root is refused";
}

// Two keys collide when their local files are equal or when one is the other's partial name: `y`
// is written through `y.part`, which a key `y.part` would also claim. A granted claim returns
// nothing, a refused one a message naming the earlier key.
TEST(PathClaims, KeysSharingOneLocalFileGetOneWriter) {
  const fs::path root = "/dest";
  PathClaims claims;
  struct Case {
    std::string first;
    std::string later;
  };
  // One PathClaims serves all rows, so a new row needs names that no earlier row has claimed.
  for (const auto& c : std::vector<Case>{{"a?b", "a%3Fb"}, {"x.", "x"}, {"y", "y.part"}, {"z.part", "z"}}) {
    auto first = safe_local_path(root, c.first);
    auto later = safe_local_path(root, c.later);
    ASSERT_TRUE(first && later);
    EXPECT_FALSE(claims.claim(c.first, *first)) << c.first;
    EXPECT_FALSE(claims.claim(c.first, *first)) << "the same key again";
    auto refused = claims.claim(c.later, *later);
    ASSERT_TRUE(refused) << c.later;
    EXPECT_NE(refused->find(c.first), std::string::npos) << *refused;
  }
  EXPECT_FALSE(claims.claim("other", root / "other")) << "unrelated names stay free";
}

TEST(LocalFiles, LengthOrZero) {
  TempDir dir;
  std::ofstream(dir.path() / "f") << "12345";
  EXPECT_EQ(file_len_or_zero(dir.path() / "f"), 5u);
  EXPECT_EQ(file_len_or_zero(dir.path() / "missing"), 0u);
  // The suffix is added after the existing extension and does not replace it.
  EXPECT_EQ(partial_file_path(std::string_view("shot_0001.exr")), "shot_0001.exr.part");
}

}  // namespace
}  // namespace vlx::transport::download
