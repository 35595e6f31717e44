// The download engine's small rules: the folder lock table, transfer ids, target classification, key selections and
// their plans, the blank test of a destination and the default download folder.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "../api/fakefarm.hpp"
#include "transport/dest_lock.hpp"
#include "transport/download_cmd.hpp"
#include "transport/download_select.hpp"
#include "transport/spaces_keys.hpp"

namespace vlx::transport {
namespace {

namespace fs = std::filesystem;

// Checks the rules that decide whether, where and under which name a download may run, each
// through a direct call on literal input. The lock tests turn a path into a key with
// `dest_lock_key`, hand it to `try_acquire` and read the answer as either a guard or a refusal.
// The other tests are mostly tables of input and expected answer, so a new rule is usually one
// more row. Scratch folders are used where real links, existing ancestors, settings files or
// volumes matter.
TEST(DestLocks, OneRunPerFolderTreeAndPerJobId) {
  testing::ScratchDir dir;
  const fs::path held = dir.path() / "Renders" / "shot";
  fs::create_directories(held);
  fs::create_symlink(held, dir.path() / "link");
  auto table = DestLocks::make();
  auto first = table->try_acquire(dest_lock_key(held), "job-1", {});
  ASSERT_TRUE(std::holds_alternative<DestLockGuard>(first));

  // Asked under another job id, so only the folder can cause a refusal. Ancestors are refused like
  // descendants, and "shot2" passes because whole path components are compared, not leading text.
  const std::vector<std::pair<fs::path, bool>> cases = {
      {held, false},
      {held / "inner" / "not yet there", false},
      {dir.path() / "Renders", false},
      {dir.path() / "renders" / "SHOT", false},      // letter case only
      {dir.path() / "link" / "x", false},             // through a link
      {dir.path() / "Renders" / "shot" / ".." / "shot" / "." / "y", false},
      {dir.path() / "Renders" / "shot2", true},       // a sibling whose name starts the same
      {dir.path() / "other", true},
  };
  // `got` dies at the end of each turn. The last two rows are both admitted to "job-2", which
  // needs the dropped guard to give its place back, as one job id cannot hold two folders.
  for (const auto& [path, admitted] : cases) {
    auto got = table->try_acquire(dest_lock_key(path), "job-2", {});
    EXPECT_EQ(std::holds_alternative<DestLockGuard>(got), admitted) << path;
    if (auto* refused = std::get_if<DestRefused>(&got)) {
      EXPECT_EQ(refused->holder, "job-1");
    }
  }
  // The holder's job id may not take a second, unrelated folder.
  auto again = table->try_acquire(dest_lock_key(dir.path() / "elsewhere"), "job-1", {});
  ASSERT_TRUE(std::holds_alternative<DestRefused>(again));
}

// Waiting callbacks are kept one per job id: "auto-1" is refused twice and only its first callback
// runs, while "auto-2" gets its own.
TEST(DestLocks, RefusedStartersAreCalledBackOnceWhenTheHolderLetsGo) {
  auto table = DestLocks::make();
  auto held = table->try_acquire("/a/b", "job-1", {});
  ASSERT_TRUE(std::holds_alternative<DestLockGuard>(held));
  std::map<std::string, int> calls;
  (void)table->try_acquire("/a/b/c", "auto-1", [&] { ++calls["first"]; });
  (void)table->try_acquire("/a", "auto-1", [&] { ++calls["second of the same job"]; });
  (void)table->try_acquire("/a/b", "auto-2", [&] { ++calls["other job"]; });
  // An unrelated holder, so that its release further down can show that it wakes nobody.
  auto other = table->try_acquire("/z", "job-9", {});

  auto guard = std::move(std::get<DestLockGuard>(held));
  guard.release();
  // A second release must do nothing; if it called the waiters again, the counts below would be 2.
  guard.release();
  EXPECT_EQ(calls, (std::map<std::string, int>{{"first", 1}, {"other job", 1}}));
  std::get<DestLockGuard>(other).release();
  EXPECT_EQ(calls, (std::map<std::string, int>{{"first", 1}, {"other job", 1}}));
  // Both guards are still in scope here, so the rows went with `release()`, and the refused
  // attempts left none behind.
  EXPECT_EQ(table->size(), 0u);
}

TEST(DestLocks, ADestinationThatDoesNotExistYetIsKeyedUnderItsDeepestExistingAncestor) {
  testing::ScratchDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_symlink(dir.path() / "real", dir.path() / "alias");
  // Only "alias" exists and it resolves to "real"; the part not yet on disk is folded to lower
  // case, so both sides end in real/new/deep.
  EXPECT_EQ(dest_lock_key(dir.path() / "alias" / "New" / "Deep"), dest_lock_key(dir.path() / "real" / "new" / "deep"));
  // Folding reaches beyond ASCII: "Ä" becomes "ä".
  EXPECT_EQ(dest_lock_key("/no/such/ÄRGER"), fs::path("/no/such/ärger"));
}

TEST(TransferIds, OnlyTheTwoStableForms) {
  using transfers::FolderTransferId;
  using transfers::OutputTransferId;
  // One job has one spelling, so a leading zero or a sign is refused. The number may have 18
  // digits; 1000000000000000000 has 19 and is refused although it would fit in 64 bits.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> outputs = {
      {"out-42", 42}, {"out-999999999999999999", 999999999999999999}, {"out-042", std::nullopt},
      {"out-+42", std::nullopt}, {"out-", std::nullopt}, {"out-1000000000000000000", std::nullopt},
      {"out-4x", std::nullopt}};
  for (const auto& [text, job] : outputs) {
    auto parsed = parse_transfer_id(text);
    EXPECT_EQ(parsed.has_value(), job.has_value()) << text;
    // A mismatch is already reported above; this keeps the test from reading an empty optional.
    if (parsed && job) {
      EXPECT_EQ(std::get<OutputTransferId>(*parsed).job_id, *job);
    }
  }
  EXPECT_EQ(std::get<FolderTransferId>(*parse_transfer_id("fold-0123456789abcdef")).text, "fold-0123456789abcdef");
  // Upper case, 15 digits, 17 digits, a foreign prefix and nothing at all: the folder form takes
  // exactly 16 lower-case hex digits.
  for (const char* bad : {"fold-0123456789ABCDEF", "fold-0123456789abcde", "fold-0123456789abcdef0", "job-1", ""}) {
    EXPECT_FALSE(parse_transfer_id(bad)) << bad;
  }
}

TEST(DownloadTarget, JobOutputsAreKnownByTheirPrefixAndFolderName) {
  struct Case {
    std::string prefix;
    std::string dest;
    state::TransferKind kind;
    std::optional<std::string> label;
    std::optional<std::int64_t> job;
  };
  // The prefix decides the kind: something must follow "VelmoraOutput/" to make it an output. The
  // job number comes from the prefix, or from the destination name when that segment is no number
  // ("abc" with "77_x" gives 77). The label is the destination's part after the number, else the
  // number itself.
  const std::vector<Case> cases = {
      {"users/1/VelmoraOutput/123/frames/", "/d/123_shot", state::TransferKind::output, "shot", 123},
      {"users/1/VelmoraOutput/123/frames/", "/d/renders", state::TransferKind::output, "123", 123},
      {"users/1/VelmoraOutput/abc/", "/d/77_x", state::TransferKind::output, "x", 77},
      {"users/1/VelmoraOutput/", "/d/x", state::TransferKind::folder, "VelmoraOutput", std::nullopt},
      {"users/1/plates/", "/d/x", state::TransferKind::folder, "plates", std::nullopt},
      {"//", "/d/x", state::TransferKind::folder, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = classify_download_target(c.prefix, c.dest);
    EXPECT_EQ(got.kind, c.kind) << c.prefix << " " << c.dest;
    EXPECT_EQ(got.label, c.label) << c.prefix << " " << c.dest;
    EXPECT_EQ(got.backend_job_id, c.job) << c.prefix << " " << c.dest;
  }
}

TEST(KeySelection, ValidationKeepsTheFirstOfEachKeyAndRefusesWhatLeavesTheFolder) {
  const std::vector<std::string> keys = {"p/a.exr", "p/d/", "p/a.exr"};
  // The base is given without its trailing "/" and still covers "p/a.exr". Three keys give two
  // items, in the order of first appearance.
  auto items = validate_key_selection("p", keys, "/dest");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].local_path, fs::path("/dest/a.exr"));
  EXPECT_EQ((*items)[1].local_path, fs::path("/dest/d"));
  // Another folder, a step upwards and the base folder itself are each refused, and the message
  // quotes the key as it was sent.
  for (const char* bad : {"q/a.exr", "p/../x", "p/"}) {
    auto refused = validate_key_selection("p/", {bad}, "/dest");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code, "downloads.key-outside-output");
    EXPECT_EQ(refused.error().message, std::string("not a file of this job's output: ") + bad);
  }
  EXPECT_EQ(validate_key_selection("p/", {}, "/d").error().message, "no key to download");
  // The limit counts keys before duplicates are dropped: 201 copies of one key are refused, and
  // 200 copies pass.
  EXPECT_EQ(validate_key_selection("p/", std::vector<std::string>(201, "p/a"), "/d").error().message,
            "201 keys asked, at most 200 per request");
  EXPECT_TRUE(validate_key_selection("p/", std::vector<std::string>(200, "p/a"), "/d"));
}

TEST(KeySelection, PlansEachSelectedObjectOnceAndNeverAFolderMarker) {
  const std::vector<storage::ListedObject> listing = {
      {"p/d/", 0, std::nullopt, std::nullopt},        // the marker of the selected folder
      {"p/d/sub/", 0, std::nullopt, std::nullopt},    // would collide with the folder "sub"
      {"p/d/sub/x.exr", 5, "\"e1\"", std::nullopt},
      {"p/a.exr", 268'435'457, std::nullopt, std::nullopt},
      {"p/a.exr.bak", 3, std::nullopt, std::nullopt},
      {"p/d/sub/x.exr", 5, "\"e1\"", std::nullopt},   // listed again through a second key
  };
  // "p/d/" takes x.exr first, so "p/d/sub/" adds nothing, yet it is not missing because the
  // listing has objects under it. "p/a.exr" is matched exactly and does not pull in "p/a.exr.bak".
  auto plan = plan_key_downloads(listing, {"p/d/", "p/a.exr", "p/d/sub/", "p/gone"});
  ASSERT_EQ(plan.entries.size(), 2u);
  EXPECT_EQ(plan.entries[0].key, "p/d/sub/x.exr");
  EXPECT_EQ(plan.entries[0].etag, "\"e1\"");
  EXPECT_EQ(plan.entries[1].key, "p/a.exr");
  // The size is 256 MiB plus one byte.
  EXPECT_TRUE(plan.entries[1].is_ranged);
  EXPECT_EQ(plan.missing, std::vector<std::string>{"p/gone"});
  EXPECT_EQ(remove_key_from_list({"a", "b", "a", "c"}, {"a"}), (std::vector<std::string>{"b", "c"}));
}

TEST(KeySelection, BaseFoldersAndLabels) {
  // An accepted base comes back with one trailing "/". "users/421/" shares the leading text of
  // "users/42" but is another folder; dot steps, empty segments and backslashes are refused rather
  // than tidied up.
  const std::vector<std::pair<std::string, std::optional<std::string>>> bases = {
      {"users/42", "users/42/"},  {"users/42/", "users/42/"},     {"users/42/a/b/", "users/42/a/b/"},
      {"users/421/", std::nullopt}, {"users/42/a/../b", std::nullopt}, {"users/42/./b", std::nullopt},
      {"users/42//b", std::nullopt}, {"users/42\\b", std::nullopt},   {"", std::nullopt},
      {"users/7/", std::nullopt}};
  for (const auto& [base, want] : bases) {
    auto got = resolve_spaces_base("/users/42/", base);
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, want) << base;
    if (!got) {
      EXPECT_EQ(got.error().message, "not a folder of your VLX Spaces: " + base);
    }
  }
  // A root that is only "/" admits no base at all.
  EXPECT_FALSE(resolve_spaces_base("/", "users/42/"));
  // One selected key lends its own name, file or folder; several fall back to the name of the base
  // folder.
  EXPECT_EQ(keys_download_label("a/b/", {"a/b/c.exr"}), "c.exr");
  EXPECT_EQ(keys_download_label("a/b/", {"a/b/c.exr", "a/b/d/"}), "b");
  EXPECT_EQ(keys_download_label("a/b/", {"a/b/d/"}), "d");
}

TEST(Destination, BlankMeansUnicodeWhiteSpaceOnly) {
  for (const char* blank : {"", "   ", "\t\n", "\u00a0", "\u3000 \u2003"}) {
    EXPECT_TRUE(is_blank(blank)) << blank;
  }
  // White space before a name does not make it blank, and a byte that is not valid UTF-8 counts as
  // a name.
  for (const char* named : {" a", "\u00a0x", "/tmp", "\xff"}) {
    EXPECT_FALSE(is_blank(named)) << named;
  }
}

TEST(Destination, TheDefaultFolderIsVelmoraInTheDownloadFolder) {
  testing::ScratchDir dir;
  const std::string home = (dir.path() / "home").string();
  std::map<std::string, std::string> vars = {{"HOME", home}};
  // The lookup reads `vars` by reference, so the variable added further down is seen without
  // building a new one.
  platform::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(default_download_root(env), fs::path(home) / "Downloads" / "Velmora");
  fs::create_directories(fs::path(home) / ".config");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next call reads it.
  std::ofstream(fs::path(home) / ".config" / "user-dirs.dirs") << "# xdg\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
  EXPECT_EQ(default_download_root(env), fs::path(home) / "Téléchargements" / "Velmora");
  // The environment variable wins over the settings file, which in turn wins over "Downloads" in
  // the home folder.
  vars["XDG_DOWNLOAD_DIR"] = "/mnt/dl";
  EXPECT_EQ(default_download_root(env), fs::path("/mnt/dl") / "Velmora");
}

TEST(Destination, FreeSpaceIsAskedOfTheVolume) {
  testing::ScratchDir dir;
  auto free = free_space_of(dir.path());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  // "/tmp" exists, so a success here would mean that the path had been cut at its NUL byte.
  EXPECT_FALSE(free_space_of(std::string("/tmp\0x", 6)));
  // Plain unsigned addition would wrap round to 3.
  EXPECT_EQ(saturating_add(std::numeric_limits<std::uint64_t>::max() - 1, 5), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace vlx::transport
