/*
 * Writes small files into a scratch directory, pins each to a SHA-256 digest and checks the two
 * answers of the re-verification: a map from path to stat fingerprint when the contents fit, or
 * one coded error when they don't. The first two tests call the check directly; the last one sends
 * it through a blocking pool.
 */
#include "dcc/reverify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dcc_fixtures.hpp"

namespace vlx::dcc {
namespace {

using testing::ScratchDir;

// The digests of no bytes and of the three bytes "abc", two of the contents the tests write.
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Reverify, MatchingFilesAnswerTheirFingerprintBeforeHashing) {
  ScratchDir dir;
  const std::string empty = dir.write("empty.bin", "");
  const std::string abc = dir.write("tex/abc.png", "abc");
  auto checked = reverify_packaged_files({{empty, std::string(kEmptySha)}, {abc, std::string(kAbcSha)}});
  ASSERT_TRUE(checked) << checked.error().message;
  ASSERT_EQ(checked->size(), 2u);
  EXPECT_EQ(checked->at(abc), transport::stat_fingerprint(abc).value());
  EXPECT_EQ(checked->at(empty).size, 0u);
}

TEST(Reverify, FirstFailingFileStopsTheCheck) {
  ScratchDir dir;
  const std::string abc = dir.write("abc.png", "abc");
  const std::string changed = dir.write("wood.png", "abd");
  // A FIFO would block a reader for good: it is refused, never opened for reading.
  const std::string fifo = dir.file("pipe.exr");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // This digest fits only abc.png. In the first case abc.png passes, wood.png holds "abd" and
  // fails, and the FIFO behind it must not be the one reported.
  const std::string sha(kAbcSha);

  // (files, the message)
  const std::vector<std::pair<std::vector<PinnedFile>, std::string>> cases = {
      {{{abc, sha}, {changed, sha}, {fifo, sha}},
       "wood.png changed after the plugin packaged it \u2014 save your scene and submit again"},
      {{{dir.file("gone.png"), sha}},
       "gone.png could not be read to confirm its content: No such file or directory (os error 2)"},
      {{{fifo, sha}}, "pipe.exr could not be read to confirm its content: not a regular file"},
  };
  for (const auto& [files, message] : cases) {
    auto error = reverify_packaged_files(files);
    ASSERT_FALSE(error) << message;
    EXPECT_EQ(error.error(), CmdError("render.not-packaged", message));
  }
}

TEST(Reverify, RunsOnTheBlockingPool) {
  ScratchDir dir;
  const std::string abc = dir.write("abc.png", "abc");
  Runtime runtime{1, 1};
  // The pin is the empty digest while the file holds "abc", so the awaited answer has to be the
  // error.
  auto answer =
      block_on(runtime.executor(), spawn_reverify(runtime.blocking_pool(), {{abc, std::string(kEmptySha)}}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message,
            "abc.png changed after the plugin packaged it \u2014 save your scene and submit again");
}

}  // namespace
}  // namespace vlx::dcc
