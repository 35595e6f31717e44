// Finding installed DCC applications in fixture trees under both layouts, the small-file rules that keep a
// hostile bundle from holding the scan, and the process list.
#include "dcc/detect/scan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "../dcc_fixtures.hpp"

namespace vlx::dcc {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Writes folders, files and Info.plists below one root.
class Tree {
 public:
  // Only stores the path; nothing is created on disk until the first dir or file call below it.
  explicit Tree(fs::path root) : root_(std::move(root)) {}
  [[nodiscard]] const fs::path& root() const { return root_; }

  // Creates missing parents as well and accepts a folder that already exists, so several calls can
  // build up one bundle.
  fs::path dir(const std::string& rel) const {
    fs::create_directories(root_ / rel);
    return root_ / rel;
  }
  // Writing to an existing path replaces its content, which lets a test rewrite a file between two
  // scans. The default permissions leave out the execute bit, so a file made this way does not
  // count as a program.
  fs::path file(const std::string& rel, const std::string& content = {},
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) const {
    const fs::path path = root_ / rel;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // anything reads it.
    std::ofstream(path, std::ios::binary) << content;
    // Sets the mode outright, so the umask of the test run has no say in whether a file is
    // executable.
    fs::permissions(path, perms);
    return path;
  }
  // The execute bit is what matters here; the script body is empty and prints no version, so a
  // scan that ran it would learn nothing.
  fs::path program(const std::string& rel) const { return file(rel, "#!/bin/sh\n", fs::perms::owner_all); }

  // bundle/Contents/Info.plist with these string keys, written by libplist as XML or in the binary form.
  void plist(const std::string& bundle, const std::map<std::string, std::string>& keys, bool binary) const {
    // The dictionary takes ownership of each string node added to it, so freeing the dictionary at
    // the end releases them too.
    plist_t dict = plist_new_dict();
    for (const auto& [key, value] : keys)
      plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
    char* bytes = nullptr;
    std::uint32_t length = 0;
    if (binary) {
      plist_to_bin(dict, &bytes, &length);
    } else {
      plist_to_xml(dict, &bytes, &length);
    }
    // The length is passed explicitly because the binary form can hold zero bytes, at which a
    // plain C string would end.
    file(bundle + "/Contents/Info.plist", std::string(bytes, length));
    // The buffer belongs to libplist and goes back through the function that matches its format,
    // after its bytes were copied into the file.
    if (binary) {
      plist_to_bin_free(bytes);
    } else {
      plist_to_xml_free(bytes);
    }
    plist_free(dict);
  }

 private:
  fs::path root_;
};

// The returned lookup owns the map, so it stays valid after the caller's temporary is gone. It
// answers from the map alone, so variables set on the test machine cannot change a scan.
platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// One detection on a line, paths relative to `root`, so that a failure shows the whole scan.
std::string describe(const DccDetection& d, const fs::path& root) {
  // Works on the text of the paths only, so symbolic links are not resolved and the path need not
  // exist.
  const auto rel = [&](const fs::path& p) { return p.lexically_relative(root).string(); };
  std::string renderers;
  for (const auto& r : d.renderers) {
    if (!renderers.empty()) renderers += ",";
    // A renderer with a known version reads "arnold:5.4.2", one without it just "arnold".
    renderers += r.name + (r.version ? ":" + *r.version : "");
  }
  return std::string(dcc_token(d.dcc)) + " " + d.version + " raw=" + d.raw_version +
         " at=" + rel(d.install_path) + " exe=" + (d.executable ? rel(*d.executable) : "-") + " [" +
         renderers + "] " + (d.is_supported ? "supported " : "unsupported ") + d.os + " " +
         std::string(source_tier_text(d.source_tier)) + (d.active_renderer ? " active" : "");
}

// Keeps the scan's own order, so comparing the lines also checks how detections are sorted.
std::vector<std::string> describe_all(const std::vector<DccDetection>& found, const fs::path& root) {
  std::vector<std::string> lines;
  for (const auto& d : found) lines.push_back(describe(d, root));
  return lines;
}

// The expected list is complete and ordered by kind, then version. An entry that should be
// skipped, such as the Maya 2024 folder without its bundle, would show up as an extra line.
TEST(DccScan, MacosBundlesGiveOneInstallationPerKindAndVersion) {
  ScratchDir scratch;
  const Tree root(scratch.path() / "root");
  const Tree home(scratch.path() / "home");
  // Maya: two folders of 2025, the longer raw version wins although its folder sorts later; a folder without
  // its bundle is skipped; a bundle without a version falls back to the folder's name. Two of 2026 with raw
  // versions of equal length: the path that sorts first wins.
  root.dir("Applications/Autodesk/maya2025/Maya.app");
  // Both keys are present and CFBundleVersion is the one used for Maya. The digits of "Maya
  // 2025.3" give a raw version of six characters, which beats the four of the plain folder's
  // "2025".
  root.plist("Applications/Autodesk/maya2025 copy/Maya.app",
             {{"CFBundleVersion", "Maya 2025.3"}, {"CFBundleShortVersionString", "2025"}}, false);
  root.dir("Applications/Autodesk/maya2024");
  // Written before its sibling 2026a although it sorts after it, so the order of creation does not
  // favour the expected winner.
  root.plist("Applications/Autodesk/maya2026b/Maya.app", {{"CFBundleVersion", "2026.1"}}, true);
  root.plist("Applications/Autodesk/maya2026a/Maya.app", {{"CFBundleVersion", "2026.2"}}, true);
  // An empty file is enough: V-Ray is recognised by the plug-in being there, and no version is
  // read from it.
  root.file("Applications/Autodesk/maya2025 copy/vray/plug-ins/vrayformaya.bundle");
  home.file("Library/Preferences/Autodesk/maya/2025/modules/mtoa.mod",
            "+ MAYAVERSION:2025 mtoa 5.4.2 /Applications/Autodesk/Arnold/mtoa/2025\nPATH+:=bin\n");
  // The module file exists but has no line for mtoa, so the 2026 row lists Arnold without a
  // version.
  home.file("Library/Preferences/Autodesk/maya/2026/modules/mtoa.mod", "+ other 1.0 /x\n");
  // Houdini: a folder without any bundle still counts; the bundle inside another gives the executable.
  root.dir("Applications/Houdini/Houdini20.5.278");
  root.dir("Applications/Houdini/Houdini19.5.303/Houdini FX.app");
  // The name holds no version, and unlike the Houdini folders above it gives no row.
  root.dir("Applications/Houdini/Tools");
  // Blender: " LTS" is cut (binary plist); a bundle without a readable Info.plist is skipped, its name is not
  // read.
  root.plist("Applications/Blender.app",
             {{"CFBundleShortVersionString", "4.2.3 LTS"}, {"CFBundleVersion", "x"}}, true);
  root.dir("Applications/Blender 3.6.app");
  // The name starts like Blender and the plist is readable, but the entry is not an .app bundle,
  // so 4.5 must not appear.
  root.plist("Applications/blender-extra", {{"CFBundleShortVersionString", "4.5"}}, false);
  // Cinema 4D: the bundle's text is kept raw; without it the folder's name gives the year.
  root.plist("Applications/Maxon Cinema 4D 2025/Cinema 4D.app", {{"CFBundleShortVersionString", "2025.1.0"}},
             false);
  root.dir("Applications/Maxon Cinema 4D 2024/Cinema 4D.app");
  // Without the application bundle inside there is no row, although the name holds a year; Houdini
  // is treated differently above.
  root.dir("Applications/Maxon Cinema 4D 2023");

  // Both places point into the scratch folder, so applications installed on the test machine stay
  // out of the result.
  const auto layout = platform::DccLayout::macos(root.root(), home.root());
  const auto found = scan_installed_dccs(layout, env_of({}));
  const std::vector<std::string> expected = {
      "blender 4.2 raw=4.2.3 at=Applications/Blender.app exe=Applications/Blender.app/Contents/MacOS/Blender "
      "[cycles,eevee] supported macos filesystem",
      "cinema4d 2024 raw=2024 at=Applications/Maxon Cinema 4D 2024 exe=Applications/Maxon Cinema 4D "
      "2024/Cinema "
      "4D.app/Contents/MacOS/Cinema 4D [standard,physical] supported macos filesystem",
      "cinema4d 2025 raw=2025.1.0 at=Applications/Maxon Cinema 4D 2025 exe=Applications/Maxon Cinema 4D "
      "2025/Cinema 4D.app/Contents/MacOS/Cinema 4D [standard,physical] supported macos filesystem",
      "houdini 19.5 raw=19.5.303 at=Applications/Houdini/Houdini19.5.303 "
      "exe=Applications/Houdini/Houdini19.5.303/"
      "Houdini FX.app/Contents/MacOS/houdini [karma] supported macos filesystem",
      "houdini 20.5 raw=20.5.278 at=Applications/Houdini/Houdini20.5.278 exe=- [karma] supported macos "
      "filesystem",
      "maya 2025 raw=2025.3 at=Applications/Autodesk/maya2025 copy exe=Applications/Autodesk/maya2025 "
      "copy/Maya.app/Contents/MacOS/Maya [vray,arnold:5.4.2] supported macos filesystem",
      "maya 2026 raw=2026.2 at=Applications/Autodesk/maya2026a exe=Applications/Autodesk/maya2026a/Maya.app/"
      "Contents/MacOS/Maya [arnold] supported macos filesystem",
  };
  EXPECT_EQ(describe_all(found, root.root()), expected);
}

TEST(DccScan, RedshiftComesFirstFromItsFolderOrItsVariable) {
  ScratchDir scratch;
  const Tree root(scratch.path());
  root.plist("Applications/Blender.app", {{"CFBundleShortVersionString", "4.2.0"}}, false);
  const auto layout = platform::DccLayout::macos(root.root(), std::nullopt);
  // Scans again on each call, so it sees folders added since the last one. Blender is the only
  // application until the end of the test, which makes index 0 its row; at() throws if the scan
  // found nothing.
  const auto renderers_of = [&](const platform::EnvLookup& env) {
    const auto found = scan_installed_dccs(layout, env);
    std::vector<std::string> names;
    for (const auto& r : found.at(0).renderers) names.push_back(r.name);
    return names;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(renderers_of(env_of({})), (Names{"cycles", "eevee"}));
  // A variable that names a folder which does not exist counts as if it were unset.
  EXPECT_EQ(renderers_of(env_of({{"REDSHIFT_COREDATAPATH", (scratch.path() / "nowhere").string()}})),
            (Names{"cycles", "eevee"}));
  const fs::path core = root.dir("rs-core");
  // At this point no Redshift folder exists under Applications, so the variable alone brings the
  // renderer in, ahead of Blender's own two.
  EXPECT_EQ(renderers_of(env_of({{"REDSHIFT_COREDATAPATH", core.string()}})),
            (Names{"redshift", "cycles", "eevee"}));
  root.dir("Applications/redshift");
  // Now the variable is unset again and the folder alone must give the same answer.
  EXPECT_EQ(renderers_of(env_of({})), (Names{"redshift", "cycles", "eevee"}));
  // The Houdini and Maya rows of the same machine: without a home folder, no Arnold is looked for.
  root.dir("Applications/Autodesk/maya2025/Maya.app");
  // A folder under the plug-in's name also counts, since only the presence of the path is tested.
  root.dir("Applications/Autodesk/maya2025/vray/plug-ins/vrayformaya.mll");
  const auto found = scan_installed_dccs(layout, env_of({}));
  // Checked before index 1 is used below; Blender sorts first, so index 1 is Maya.
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[1].renderers,
            (std::vector<state::RendererInstall>{{"redshift", std::nullopt}, {"vray", std::nullopt}}));
}

TEST(DccScan, LinuxLayoutFindsVendorInstallsAndHomeBundles) {
  ScratchDir scratch;
  const Tree root(scratch.path() / "root");
  const Tree home(scratch.path() / "home");
  // This program is what makes the folder an installation; the 2024 folder below has only lib and
  // yields no row.
  root.program("usr/autodesk/maya2025/bin/maya");
  root.file("usr/autodesk/maya2025/vray/plug-ins/vrayformaya.so");
  root.dir("usr/autodesk/maya2024/lib");  // no bin/maya
  // The machine-wide module folder is keyed by year, so this version reaches the 2025 row and not
  // the 2026 one.
  root.file("usr/autodesk/modules/maya/2025/mtoa.mod", "+ mtoa 5.4.1 /usr/autodesk/arnold/maya2025\n");
  // The version in the folder's name is enough for a Houdini row; with no program in bin its
  // executable stays empty.
  root.dir("opt/hfs20.5.278/bin");
  root.program("opt/hfs21.0.440/bin/houdini");
  root.dir("opt/hfs");  // no version
  root.program("opt/blender-4.2.1-linux-x64/blender");
  // Present but without the execute bit, so no 4.3 row may appear.
  root.file("opt/blender-4.3.0-linux-x64/blender", "not runnable");
  // One Redshift folder applies to the whole machine: it comes first in the renderers of each row,
  // the bundles under the home folder included.
  root.dir("usr/redshift");
  root.program("usr/bin/blender");
  // The package name must match in full, or blender-data would supply 9.9.9. From
  // "3.4.1+dfsg-2+b1" the scan keeps 3.4.1, whose key 3.4 lies below the supported 4.2.
  root.file("var/lib/dpkg/status",
            "Package: blender-data\nStatus: install ok installed\nVersion: 9.9.9\n\n"
            "Package: blender\nStatus: install ok installed\nPriority: optional\nVersion: 3.4.1+dfsg-2+b1\n"
            "Description: a very long\n description\n\nPackage: zsh\nVersion: 5.9\n");
  // The bundle passes run over root/Applications, then ~/Applications.
  home.plist("Applications/Blender.app", {{"CFBundleShortVersionString", "4.5.1"}}, true);
  // Bundle folders are searched under the Linux layout too, but the row's system is still "linux",
  // since that comes from the layout and not from the form of the bundle.
  home.plist("Applications/Autodesk/maya2026/Maya.app", {{"CFBundleVersion", "2026.0"}}, false);
  home.file("maya/2026/modules/mtoa.mod", "+ PLATFORM:linux mtoa 5.5.0 /opt/mtoa\n");

  const auto layout = platform::DccLayout::linux(root.root(), home.root());
  const auto found = scan_installed_dccs(layout, env_of({}));
  std::vector<std::string> lines;
  for (const auto& d : found) {
    // Home and root are sibling folders, so one cannot be a prefix of the other and each path is
    // shown relative to the tree that holds it.
    const fs::path base =
        d.install_path.string().starts_with(home.root().string()) ? home.root() : root.root();
    lines.push_back(describe(d, base));
  }
  const std::vector<std::string> expected = {
      "blender 3.4 raw=3.4.1 at=usr/bin/blender exe=usr/bin/blender [redshift,cycles,eevee] unsupported "
      "linux "
      "filesystem",
      "blender 4.2 raw=4.2.1 at=opt/blender-4.2.1-linux-x64 exe=opt/blender-4.2.1-linux-x64/blender "
      "[redshift,cycles,eevee] supported linux filesystem",
      "blender 4.5 raw=4.5.1 at=Applications/Blender.app exe=Applications/Blender.app/Contents/MacOS/Blender "
      "[redshift,cycles,eevee] supported linux filesystem",
      "houdini 20.5 raw=20.5.278 at=opt/hfs20.5.278 exe=- [redshift,karma] supported linux filesystem",
      "houdini 21.0 raw=21.0.440 at=opt/hfs21.0.440 exe=opt/hfs21.0.440/bin/houdini [redshift,karma] "
      "supported "
      "linux filesystem",
      "maya 2025 raw=2025 at=usr/autodesk/maya2025 exe=usr/autodesk/maya2025/bin/maya "
      "[redshift,vray,arnold:5.4.1] "
      "supported linux filesystem",
      "maya 2026 raw=2026.0 at=Applications/Autodesk/maya2026 "
      "exe=Applications/Autodesk/maya2026/Maya.app/Contents/"
      "MacOS/Maya [redshift,arnold:5.5.0] supported linux filesystem",
  };
  EXPECT_EQ(lines, expected);
  // Index 5 is Maya 2025, after three Blender and two Houdini rows. It is chosen because its
  // renderers mix missing and known versions, which must become null and text in the stored JSON,
  // in the same order.
  const auto row = installation_row_from_detection(found.at(5), 1700000000);
  EXPECT_EQ(row.os, "linux");
  EXPECT_EQ(
      row.renderers_json,
      R"([{"name":"redshift","version":null},{"name":"vray","version":null},{"name":"arnold","version":"5.4.1"}])");
}

TEST(DccScan, PackagedBlenderVersionComesFromThePackageFilesOnly) {
  ScratchDir scratch;
  const Tree root(scratch.path());
  const auto layout = platform::DccLayout::linux(root.root(), std::nullopt);
  // Each call scans afresh, and the steps below build on each other: every file stays in place for
  // the next step unless it is overwritten, so their order matters.
  const auto blender_raw = [&] {
    std::vector<std::string> raws;
    for (const auto& d : scan_installed_dccs(layout, env_of({}))) raws.push_back(d.raw_version);
    return raws;
  };
  using Raws = std::vector<std::string>;
  // Without the program there is nothing, whatever the records say.
  root.file("usr/share/blender/4.2/scripts/startup.py");
  // A data folder is no installation by itself; the program has to exist before its version is
  // looked for.
  EXPECT_EQ(blender_raw(), Raws{});
  // The program alone, which is never run: its data folder's version.
  root.program("usr/bin/blender");
  // 5.0 is higher than 4.2 and would win if plain files were accepted as version folders.
  root.file("usr/share/blender/5.0", "a file, not the version folder");
  EXPECT_EQ(blender_raw(), Raws{"4.2"});
  // A package that is gone but left its configuration says nothing; the last stanza may end with the file.
  root.file("var/lib/dpkg/status", "Package: blender\nStatus: deinstall ok config-files\nVersion: 3.0.1\n");
  EXPECT_EQ(blender_raw(), Raws{"4.2"});
  // Replaces the earlier status file and ends without a line feed, so the last stanza must be
  // closed by the end of the file. Its version now goes before the data folder's 4.2, cut at the
  // "+" to 4.4.3.
  root.file("var/lib/dpkg/status", "Package: blender\nStatus: install ok installed\nVersion: 4.4.3+dfsg-1");
  EXPECT_EQ(blender_raw(), Raws{"4.4.3"});
}

TEST(DccScan, DebianBlenderOfThisMachineIsFound) {
  // Depends on the machine it runs on, so it skips where the program is missing. Where the program
  // exists, not finding a version for it is a failure.
  if (!fs::exists("/usr/bin/blender")) GTEST_SKIP() << "no /usr/bin/blender on this machine";
  ScratchDir home;
  // The real root is scanned but the home folder is an empty scratch one, so the user's own
  // applications do not take part.
  const auto found = scan_installed_dccs(platform::DccLayout::linux("/", home.path()), env_of({}));
  const auto it =
      std::ranges::find_if(found, [](const DccDetection& d) { return d.install_path == "/usr/bin/blender"; });
  // Must be an ASSERT, because the lines below dereference the iterator.
  ASSERT_NE(it, found.end()) << "the packaged Blender was not found";
  EXPECT_EQ(it->dcc, DccKind::Blender);
  // The dot is part of the prefix so that a key of 4.2 does not pass for a raw version of 4.20.1;
  // equality covers a raw version that has only two parts.
  EXPECT_TRUE(it->raw_version.starts_with(it->version + ".") || it->raw_version == it->version)
      << it->raw_version;
  EXPECT_EQ(it->version, major_minor_key(it->raw_version));
  EXPECT_FALSE(it->version.empty());
}

// What lies where an Info.plist or mtoa.mod belongs but is no small regular file is unreadable: the pass
// falls back as for a missing file, and never waits (a FIFO without a writer) or reads without end
// (/dev/zero).
TEST(DccScan, OddInfoPlistAndModuleFilesCountAsUnreadable) {
  ScratchDir scratch;
  const Tree root(scratch.path() / "root");
  const Tree home(scratch.path() / "home");
  // Opening such a FIFO for reading in the blocking way would wait for a writer that does not
  // come, so a wrong open shows up as a hanging test.
  const auto fifo = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  // The link leads to a character device that delivers zeros without end, so a reader has to look
  // at the type of what it opened and not trust the path.
  const auto link_to_zero = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::create_symlink("/dev/zero", path);
  };
  // A valid plist padded past 1 MiB.
  std::string huge =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleVersion"
      "</key><string>2099.1</string></dict></plist>\n";
  // The padding alone is one byte over 1 MiB, so the file is refused for its size while its XML
  // remains valid. Had it been read, 2099.1 would appear as the version.
  huge += std::string((std::size_t{1} << 20) + 1, ' ');
  // Each year gets one kind of oddity: a FIFO for 2022, an endless device for 2023, an oversized
  // file for 2024 and a folder for 2025.
  fifo(root.root() / "Applications/Autodesk/maya2022/Maya.app/Contents/Info.plist");
  link_to_zero(root.root() / "Applications/Autodesk/maya2023/Maya.app/Contents/Info.plist");
  root.file("Applications/Autodesk/maya2024/Maya.app/Contents/Info.plist", huge);
  root.dir("Applications/Autodesk/maya2025/Maya.app/Contents/Info.plist");
  fifo(home.root() / "Library/Preferences/Autodesk/maya/2022/modules/mtoa.mod");
  link_to_zero(home.root() / "Library/Preferences/Autodesk/maya/2023/modules/mtoa.mod");
  // The very first line is a proper mtoa line, so reading just the start of the oversized file
  // would wrongly report Arnold 5.0.
  home.file("Library/Preferences/Autodesk/maya/2024/modules/mtoa.mod", "+ mtoa 5.0 /x\n" + huge);
  // Blender has no fallback to the folder's name, so this bundle must be missing from the result
  // altogether.
  fifo(root.root() / "Applications/Blender.app/Contents/Info.plist");

  // Asks the reader directly first, so a failure here points at the file rules and not at the
  // fallback that the scan adds on top.
  for (const char* year : {"2022", "2023", "2024", "2025"}) {
    EXPECT_FALSE(read_bundle_version(
        root.root() / "Applications/Autodesk" / (std::string("maya") + year) / "Maya.app", false))
        << year;
  }
  const auto found = scan_installed_dccs(platform::DccLayout::macos(root.root(), home.root()), env_of({}));
  // The versions come from the folder names. The renderer lists are empty: an unreadable module
  // file counts as no Arnold at all, whereas a readable one without an mtoa line still lists
  // Arnold without a version.
  const std::vector<std::string> expected = {
      "maya 2022 raw=2022 at=Applications/Autodesk/maya2022 "
      "exe=Applications/Autodesk/maya2022/Maya.app/Contents/"
      "MacOS/Maya [] supported macos filesystem",
      "maya 2023 raw=2023 at=Applications/Autodesk/maya2023 "
      "exe=Applications/Autodesk/maya2023/Maya.app/Contents/"
      "MacOS/Maya [] supported macos filesystem",
      "maya 2024 raw=2024 at=Applications/Autodesk/maya2024 "
      "exe=Applications/Autodesk/maya2024/Maya.app/Contents/"
      "MacOS/Maya [] supported macos filesystem",
      "maya 2025 raw=2025 at=Applications/Autodesk/maya2025 "
      "exe=Applications/Autodesk/maya2025/Maya.app/Contents/"
      "MacOS/Maya [] supported macos filesystem",
  };
  EXPECT_EQ(describe_all(found, root.root()), expected);
}

TEST(DccScan, PrefixedEntriesAreLowerCasedAsTextAndSorted) {
  ScratchDir scratch;
  const Tree root(scratch.path());
  root.dir("MAYA2025");
  // Plain files are listed as well as folders; telling them apart is left to the caller.
  root.file("maya-notes.txt");
  // The literal is split because a hex escape takes in every hex digit after it, so the 2 of
  // "2024" would otherwise become part of the escape.
  root.dir(
      "Maya\xFF"
      "2024");
  root.dir(
      "\xC3\x89"
      "clair");  // "Éclair"
  // Contains the prefix but does not begin with it, so it must not be listed.
  root.dir("amaya");
  const auto names = [&](std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& p : list_prefixed_entries(root.root(), prefix)) {
      EXPECT_EQ(p.parent_path(), root.root());
      out.push_back(p.filename().string());
    }
    return out;
  };
  using Names = std::vector<std::string>;
  // The result is sorted by the names as stored, not by their lower-cased form, so capital letters
  // come first: "MAYA", then "Maya", then "maya".
  EXPECT_EQ(names("maya"), (Names{"MAYA2025",
                                  "Maya\xFF"
                                  "2024",
                                  "maya-notes.txt"}));
  // For matching, the broken byte is read as the replacement character U+FFFD, but the path
  // returned still has the raw byte, without which the entry could not be opened.
  EXPECT_EQ(names("maya\xEF\xBF\xBD"), (Names{"Maya\xFF"
                                              "2024"}));
  // Lower-casing reaches beyond ASCII: the capital letter with its accent in the stored name
  // matches the small one in the prefix.
  EXPECT_EQ(names("\xC3\xA9"
                  "cl"),
            (Names{"\xC3\x89"
                   "clair"}));
  // A folder that does not exist gives an empty list and no exception, even with the empty prefix.
  EXPECT_EQ(list_prefixed_entries(root.root() / "missing", ""), std::vector<fs::path>{});
}

TEST(DccScan, ExtractVersionPrefersAYearElseTheLongestRun) {
  // A run is digits with dots or hyphens between them; separators at its ends are dropped, so
  // "maya2025." gives "2025" and "v.1.2" gives "1.2". In "version 1.2 build 345" both runs have
  // three characters and the later one is taken. In "3.4.1+dfsg-2+b1" the first run is the
  // longest.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"maya2025", "2025"},
      {"Maya 2024.2 copy", "2024.2"},
      {"Houdini20.5.278", "20.5.278"},
      {"2025-03", "2025-03"},
      {"Blender 4.2.1", "4.2.1"},
      {"version 1.2 build 345", "345"},
      {"maya2025.", "2025"},
      {"hfs21.0.440-", "21.0.440"},
      {"blender-4.2.1-linux-x64", "4.2.1"},
      {"3.4.1+dfsg-2+b1", "3.4.1"},
      {"v.1.2", "1.2"},
      {"R25.010", "25.010"},
      {"no digits", std::nullopt},
      {"", std::nullopt},
      {"202", "202"},
      {"x2030y", "2030"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(extract_version(text), expected) << text;
}

TEST(DccScan, RowOfADetection) {
  DccDetection d;
  d.dcc = DccKind::Cinema4d;
  d.version = "2025";
  d.raw_version = "2025.1.0";
  // The lone byte is not valid UTF-8. The row needs text, so it is stored as U+FFFD, which means
  // the stored path can differ from the one on disk.
  d.install_path = "/Applications/Maxon Cinema 4D \xFF";
  d.os = "macos";
  d.renderers = {{"standard", std::nullopt}, {"physical", "1.0"}};
  d.is_supported = true;
  auto row = installation_row_from_detection(d, 1700000123);
  EXPECT_EQ(row.dcc, "cinema4d");
  EXPECT_EQ(row.version, "2025");
  EXPECT_EQ(row.raw_version, "2025.1.0");
  EXPECT_EQ(row.install_path, "/Applications/Maxon Cinema 4D \xEF\xBF\xBD");
  // No executable was set, and the row keeps that as no value instead of an empty text.
  EXPECT_EQ(row.executable, std::nullopt);
  EXPECT_EQ(row.os, "macos");
  EXPECT_EQ(row.source_tier, "filesystem");
  EXPECT_EQ(row.renderers_json,
            R"([{"name":"standard","version":null},{"name":"physical","version":"1.0"}])");
  EXPECT_EQ(row.active_renderer, std::nullopt);
  EXPECT_TRUE(row.is_supported);
  EXPECT_EQ(row.last_seen_at, 1700000123);
  // A renderer name that is not text cannot be written: the list is stored empty.
  d.renderers = {{"bad\xFF", std::nullopt}};
  d.executable = "/x/Cinema 4D";
  row = installation_row_from_detection(d, 1);
  // One bad name empties the whole list, unlike the install path above, where only the bad byte is
  // replaced.
  EXPECT_EQ(row.renderers_json, "[]");
  EXPECT_EQ(row.executable, "/x/Cinema 4D");
}

TEST(ProcessList, ReadsCommOfNumericEntriesOnly) {
  ScratchDir scratch;
  const Tree proc(scratch.path());
  // The line feed that ends a comm file is not part of the name and is cut off.
  proc.file("1/comm", "systemd\n");
  proc.file("42/comm", "Cinema 4D\n");
  proc.file("43/comm", "caf\xE9\n");
  proc.file("44/comm", "no line feed");
  proc.dir("77");                       // the process ended: its comm is gone
  proc.file("self/comm", "ignored\n");  // not a process number
  // It starts with digits, but the whole entry name must be a number for it to count as a process.
  proc.file("12a/comm", "ignored\n");
  proc.file("sys", "");
  // The name is a number but the entry is no folder, so it has no comm file and is passed over.
  ASSERT_EQ(::mkfifo((scratch.path() / "78").c_str(), 0600), 0);
  fs::create_directories(scratch.path() / "79");
  ASSERT_EQ(::mkfifo((scratch.path() / "79/comm").c_str(), 0600), 0);  // never waited on
  auto names = platform::proc_process_list(scratch.path())->names();
  // Folder entries come in no defined order, so the names are sorted before the comparison.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Cinema 4D", "caf\xEF\xBF\xBD", "no line feed", "systemd"}));
  // A missing process folder is reported as no processes, not as an error.
  EXPECT_TRUE(platform::proc_process_list(scratch.path() / "missing")->names().empty());
}

// A process list that is given, counting how often it is read.
class CountingList final : public platform::ProcessList {
 public:
  explicit CountingList(std::vector<std::string> names) : names_(std::move(names)) {}
  // The interface makes this method const, which is why the counter it raises has to be mutable.
  [[nodiscard]] std::vector<std::string> names() const override {
    ++calls;
    return names_;
  }
  mutable int calls = 0;

 private:
  std::vector<std::string> names_;
};

TEST(RunningDccs, FragmentsMatchLowerCasedNamesInOneReading) {
  // Mixed case and a letter outside ASCII are deliberate: the names must be lower-cased as text
  // before the fragments are searched in them.
  const CountingList list({"Cinema 4D", "launchd", "HOUDINIFX",
                           "\xC3\x89"
                           "DITEUR"});
  // With nothing to look for the list is not read at all, which the unchanged counter confirms.
  EXPECT_TRUE(running_dccs(list, {}).empty());
  EXPECT_EQ(list.calls, 0);
  // Each key is returned if one of its fragments occurs anywhere in a process name: "houdini" is
  // found within "HOUDINIFX". The capital "LAUNCH" still matches "launchd", so the fragments are
  // lower-cased too.
  const RunningQuery query = {
      {"cinema4d", {"cinema 4d", "cinema4d"}},
      {"houdini", {"houdini", "hindie"}},
      {"maya", {"maya"}},
      {"other",
       {"\xC3\xA9"
        "diteur"}},
      {"upper", {"LAUNCH"}},
  };
  EXPECT_EQ(running_dccs(list, query), (std::set<std::string>{"cinema4d", "houdini", "other", "upper"}));
  // Five keys are answered from a single reading; the earlier call with the empty query added
  // none.
  EXPECT_EQ(list.calls, 1);
}

}  // namespace
}  // namespace vlx::dcc
