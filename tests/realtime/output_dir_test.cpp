// The naming rules of job output folders and prefixes, and the bounded scans of the download root, on real files.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../api/fakefarm.hpp"
#include "realtime/autodl.hpp"
#include "realtime/output_cmd.hpp"
#include "realtime/output_dir.hpp"
#include "realtime/output_scan.hpp"

namespace vlx::realtime {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Creates missing parent folders, so tests can write files in any order. The temporary stream
// closes at the end of its statement, so the bytes are in the file before a scan measures it.
void write_file(const fs::path& path, std::string_view bytes = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A name that fails any rule is not repaired: the job id replaces it. Leading spaces and dots are
// allowed, trailing ones are not. Device names are refused in any case and with any extension, so
// "Com1.final" fails, but "CONS" and "my.CON" pass because the part before the first dot is not a
// device name.
TEST(OutputPrefix, OnlyASafeServiceFolderNameBecomesTheSegment) {
  struct Case {
    std::optional<std::string> name;
    std::string prefix;
  };
  const std::string by_id = "users/abc/VelmoraOutput/77/";
  // The string with an embedded NUL is given its length, 8, since a plain literal would end at the
  // NUL and test "nul" instead.
  const std::vector<Case> cases = {
      {"Renders", "users/abc/VelmoraOutput/Renders/"},
      {".cache", "users/abc/VelmoraOutput/.cache/"},
      {" lead", "users/abc/VelmoraOutput/ lead/"},
      {"CONS", "users/abc/VelmoraOutput/CONS/"},
      {"my.CON", "users/abc/VelmoraOutput/my.CON/"},
      {std::nullopt, by_id},
      {"", by_id},
      {"   ", by_id},
      {"...", by_id},
      {"out.", by_id},
      {"out ", by_id},
      {"aux", by_id},
      {"Com1.final", by_id},
      {"con", by_id},
      {"lpt\u00B9.x", by_id},
      {"\u0131aux", "users/abc/VelmoraOutput/\u0131aux/"},
      {"aux\u0131", "users/abc/VelmoraOutput/aux\u0131/"},
      {"n\u0075l", by_id},
      {"a:b", by_id},
      {"x/y", by_id},
      {"..", by_id},
      {"a\\b", by_id},
      {"tab\there", by_id},
      {std::string("nul\0byte", 8), by_id},
      {"del\x7f", by_id},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(output_prefix_for("users/abc/", 77, c.name), c.prefix) << (c.name ? *c.name : "<none>");
  }
  // Trailing slashes of the storage prefix go; an empty one leaves a leading "/".
  EXPECT_EQ(output_prefix_for("users/abc///", 77, std::nullopt), by_id);
  // The id is written as it is, sign included.
  EXPECT_EQ(output_prefix_for("", -5, std::nullopt), "/VelmoraOutput/-5/");
}

// The name is the job id, an underscore and the cleaned last component of the scene path, split at
// either kind of slash. A scene extension is removed once, so "backup.old.blend" keeps ".old", and
// unknown extensions such as ".archive" stay. Runs of white space become one space, forbidden
// characters become underscores, and the scene part is cut to 40 characters. If nothing is left,
// the id stands alone without an underscore.
TEST(LocalFolderName, IsOnePlainComponentWhateverTheScene) {
  struct Case {
    std::optional<std::string> scene;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"C:\\Proj\\Hero Shot final.max", "12_Hero Shot final"},
      {"/tmp/My  Scene\t2.ma", "12_My Scene 2"},
      {"a|b?.c4d", "12_a_b"},
      {"shot_010.max", "12_shot_010"},
      {"beauty.1.blend", "12_beauty.1"},
      {"backup.old.blend", "12_backup.old"},
      {"scene.archive", "12_scene.archive"},
      {"take.final_2", "12_take.final_2"},
      {".hidden", "12_hidden"},
      {"...", "12"},
      {"..", "12"},
      {"../../etc/passwd", "12_passwd"},
      {"a/..", "12"},
      {"dir/", "12"},
      {std::string("nul\0x", 5), "12_nul_x"},
      {"CON", "12_CON"},
      {"\u00A0\u3000x\u2028y", "12_x y"},
      {std::string(60, 'a'), "12_" + std::string(40, 'a')},
      {std::string(300, '/'), "12"},
      {std::nullopt, "12"},
  };
  for (const auto& c : cases) {
    const std::string got = local_folder_name(12, c.scene);
    EXPECT_EQ(got, c.name) << (c.scene ? *c.scene : "<none>");
    // join_job_folder refuses names that are not one plain component, so each result has to pass
    // this check as well.
    EXPECT_TRUE(is_plain_component(got)) << got;
  }
}

TEST(JoinJobFolder, RefusesAnythingButOnePlainName) {
  // These names could leave the root or mean the root itself. Appending "/abs" to a filesystem
  // path, for instance, replaces the root altogether.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/abs", std::string("a\0b", 3)}) {
    auto joined = join_job_folder("/root", bad);
    ASSERT_FALSE(joined) << bad;
    EXPECT_EQ(CmdError::from_error(joined.error()).code, "downloads.dest-invalid");
  }
  // Leading dots alone do not make a name special.
  EXPECT_EQ(*join_job_folder("/root", "...x"), fs::path("/root/...x"));
  // The job's own folder name comes first, then the bare id, then "job-" and the id. A form equal
  // to the first is not repeated, so "job-9" gives two candidates and "9_S" three.
  EXPECT_EQ(output_dir_candidates("/r", 9, "job-9"), (std::vector<fs::path>{"/r/job-9", "/r/9"}));
  EXPECT_EQ(output_dir_candidates("/r", 9, "9_S"), (std::vector<fs::path>{"/r/9_S", "/r/9", "/r/job-9"}));
}

TEST(AutoDownloadRules, ModesLabelsAndBootLists) {
  using M = state::AutoDownloadMode;
  struct Case {
    M stored;
    bool v2;
    bool chosen;
    M effective;
  };
  // Without v2 the result is Ticked whatever is stored. With v2 the stored mode counts only if the
  // user chose it; otherwise AllFromThisMachine applies.
  for (const auto& c : std::vector<Case>{{M::AllFromThisMachine, false, true, M::Ticked},
                                         {M::AllFromThisMachine, false, false, M::Ticked},
                                         {M::Ticked, true, false, M::AllFromThisMachine},
                                         {M::Ticked, true, true, M::Ticked},
                                         {M::AllFromThisMachine, true, true, M::AllFromThisMachine}}) {
    EXPECT_EQ(effective_auto_download_mode(c.stored, c.v2, c.chosen), c.effective);
  }
  EXPECT_EQ(parse_auto_download_mode("ticked"), M::Ticked);
  EXPECT_EQ(parse_auto_download_mode("all_from_this_machine"), M::AllFromThisMachine);
  // Stored words must match exactly, without trimming or folding of case.
  for (const char* bad : {"Ticked", "all", " ticked", ""}) EXPECT_FALSE(parse_auto_download_mode(bad)) << bad;

  EXPECT_EQ(auto_download_label(4512, "4512_Hero Shot"), "Hero Shot");
  // Removing the id prefix would leave nothing to show, so the whole folder name stays.
  EXPECT_EQ(auto_download_label(4512, "4512_"), "4512_");
  EXPECT_EQ(auto_download_label(4512, "job-4512"), "job-4512");

  // The prefix must be a known one and the rest well formed: digits only for a job, sixteen
  // lower-case hex digits for a fold.
  for (const char* kept : {"job-12", "autodl-4512", "out-77", "fold-0123456789abcdef"}) {
    EXPECT_TRUE(reverify_keeps_engine_id(kept)) << kept;
  }
  for (const char* dropped : {"keys-1", "job-", "job-12a", "fold-0123456789ABCDEF"}) {
    EXPECT_FALSE(reverify_keeps_engine_id(dropped)) << dropped;
  }
  // The result is the second list without the ids in the first, in ascending order: 12 is in both,
  // so only 77 remains.
  EXPECT_EQ(nudged_jobs({12}, {12, 77}), (std::vector<std::int64_t>{77}));
  EXPECT_EQ(nudged_jobs({}, {5, 3}), (std::vector<std::int64_t>{3, 5}));
}

// The number must be positive and fit 64 bits, so the value one above INT64_MAX is refused rather
// than wrapped. The forms do not mix: "job-123_x" is no job folder.
TEST(JobFolderNumber, ReadsOnlyTheThreeForms) {
  for (const auto& [name, job] : std::vector<std::pair<std::string, std::int64_t>>{
           {"123", 123}, {"job-123", 123}, {"123_Hero Shot", 123}, {"9223372036854775807", INT64_MAX}}) {
    EXPECT_EQ(job_folder_number(name), job) << name;
  }
  for (const char* bad : {"job-123_x", "123abc", "0", "job-0", "_5", "-3", "9223372036854775808", "job-", ""}) {
    EXPECT_FALSE(job_folder_number(bad)) << bad;
  }
}

TEST(RevealRules, ContainmentIsByComponentAndTheUriIsEncoded) {
  EXPECT_TRUE(path_within("/d/out", "/d/out"));
  EXPECT_TRUE(path_within("/d/out", "/d/out/x.exr"));
  // "/d/output" begins with the text "/d/out" but is a different component, so a plain string
  // prefix test would be wrong here.
  EXPECT_FALSE(path_within("/d/out", "/d/output/x.exr"));
  EXPECT_FALSE(path_within("/d/out", "/d"));
  // A raw "#" would start a fragment and a raw "%" an escape, so both are encoded, while the
  // slashes stay as separators.
  EXPECT_EQ(platform::file_uri("/a b/it's #1%.exr"), "file:///a%20b/it%27s%20%231%25.exr");
}

// GoogleTest builds a new fixture object for each test, so each has its own dir_. root() is that
// same folder, which means link targets such as "outside" lie beside the job folders.
class OutputFolders : public ::testing::Test {
 protected:
  ScratchDir dir_;
  fs::path root() const { return dir_.path(); }
};

TEST_F(OutputFolders, NonEmptyTestSkipsPartialsDeepFilesAndLinksBelowTheFolder) {
  // A partial download does not make a folder non-empty, so the search for job 77 moves on to
  // "job-77".
  write_file(root() / "77" / "x.exr.part");
  write_file(root() / "job-77" / "sub/a/b/c/d.exr");  // four levels below: counts
  write_file(root() / "78" / "a/b/c/d/e/deep.exr");  // five levels below: does not
  write_file(dir_.path() / "outside" / "secret.exr");
  fs::create_directories(root() / "79");
  // Folder 79 holds nothing but links, one to a folder and one to a file, and neither counts as
  // output.
  fs::create_directory_symlink(dir_.path() / "outside", root() / "79" / "link");
  fs::create_symlink(dir_.path() / "outside" / "secret.exr", root() / "79" / "file-link.exr");

  EXPECT_EQ(first_nonempty_dir(output_dir_candidates(root(), 77, "77")), (root() / "job-77").string());
  EXPECT_FALSE(first_nonempty_dir(output_dir_candidates(root(), 78, "78")));
  EXPECT_FALSE(first_nonempty_dir(output_dir_candidates(root(), 79, "79")));
  // The job folder itself may be a link: the user's choice.
  fs::create_directory_symlink(dir_.path() / "outside", root() / "80");
  EXPECT_EQ(first_nonempty_dir(output_dir_candidates(root(), 80, "80")), (root() / "80").string());
}

// Only folders whose names give a job number and which hold at least one finished, real file are
// reported. Here "notes" has no number, 81 has only a partial, 80 has only a link and 123 is
// itself a link, which leaves 79, 78 and 77.
TEST_F(OutputFolders, RootScanReportsJobFoldersHighestFirstWithoutFollowingLinks) {
  write_file(root() / "77" / "a.exr", "12345");
  write_file(root() / "job-78" / "sub" / "b.exr", "12");
  write_file(root() / "79_Hero" / "c.exr");
  write_file(root() / "79_Hero" / "c2.exr.part");
  write_file(root() / "notes" / "n.txt");
  write_file(root() / "81" / "only.exr.part");
  write_file(dir_.path() / "elsewhere" / "full.exr");
  fs::create_directory_symlink(dir_.path() / "elsewhere", root() / "123");
  fs::create_directories(root() / "80");
  fs::create_symlink(dir_.path() / "elsewhere" / "full.exr", root() / "80" / "linked.exr");

  const OutputDirsScan scan = scan_output_dirs(root());
  EXPECT_FALSE(scan.truncated);
  // An assertion, because the lines below index the entries.
  ASSERT_EQ(scan.entries.size(), 3u);
  EXPECT_EQ(scan.entries[0].folder, "79_Hero");
  // The .part file beside it is left out of the count.
  EXPECT_EQ(scan.entries[0].files, 1u);
  EXPECT_EQ(scan.entries[1].folder, "job-78");
  EXPECT_EQ(scan.entries[1].bytes, 2u);
  EXPECT_EQ(scan.entries[2].job_id, 77);
  EXPECT_EQ(scan.entries[2].bytes, 5u);
  EXPECT_EQ(scan.entries[2].dir, (root() / "77").string());

  // The counting form: a link named as the job's candidate is followed at the top only.
  const LocalCounts counts = count_local_output(output_dir_candidates(root(), 123, "123"));
  // The root scan passed over this link, but counting for a known job follows it and finds
  // full.exr.
  EXPECT_TRUE(counts.present);
  EXPECT_EQ(counts.files, 1u);
  const LocalCounts none = count_local_output(output_dir_candidates(root(), 80, "80"));
  // The folder exists, yet present is false because its only entry is a link.
  EXPECT_FALSE(none.present);
}

TEST_F(OutputFolders, CapsAndBudgetsStopEarlyAndSaySo) {
  for (int i = 0; i < 5; ++i) write_file(root() / "5" / ("f" + std::to_string(i)));
  // The deadline is a minute away, so only the limit of 3 can stop the walk over five files.
  ScanBudget budget{std::chrono::steady_clock::now() + std::chrono::seconds(60), 3};
  OutputCounts counts;
  // False means the walk stopped early; what it counted until then stays in counts.
  EXPECT_FALSE(walk_output_tree(root() / "5", kScanDepth, counts, budget));
  EXPECT_TRUE(budget.truncated);
  EXPECT_EQ(counts.files, 3u);
  // A deadline already passed reports the folder as partial and the scan as truncated.
  const OutputDirsScan late = scan_output_dirs(root(), std::chrono::milliseconds(0));
  EXPECT_TRUE(late.truncated);
  // Folder 5 does exist, so an empty list means "no jobs" only when truncated is false.
  EXPECT_TRUE(late.entries.empty());
}

}  // namespace
}  // namespace vlx::realtime
