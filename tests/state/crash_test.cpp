// A writer killed mid-burst must leave a file that every store opens, that passes SQLite's integrity check, and
// that holds every row the writer saw committed.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime.hpp"
#include "state/stores.hpp"
#include "state_test_util.hpp"

namespace vlx::state {
namespace {

// Sends one newline-terminated record to the parent. The parent splits the stream on newlines, so
// the line itself must not contain one.
void report(int fd, const std::string& line) {
  const std::string text = line + "\n";  // one write below PIPE_BUF: lines of concurrent writers never interleave
  // A short or failed write would leave the parent with a truncated record, so the child ends at
  // once. _exit runs no destructors or exit handlers, which would otherwise act on state copied
  // from the parent.
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(4);
}

// Ends the child with its reason on the pipe. The parent then sees end of file without having sent
// its signal and prints the start of the text, or, if the signal came too late, notices the wrong
// exit status and prints the end.
[[noreturn]] void child_fail(int fd, const std::string& why) {
  report(fd, "error " + why);
  ::_exit(3);
}

// The child: writes upload parts, download chunks and settings through the stores from three concurrent tasks and
// reports each row once its call returned, until it is killed.
[[noreturn]] void run_child(const std::filesystem::path& path, int fd) {
  // The runtime is created after the fork, since a forked child inherits only the calling thread
  // and not a running pool's workers.
  Runtime rt(4);
  auto stores = block_on(rt.executor(), open_stores(path));
  if (!stores) child_fail(fd, stores.error().chain());
  auto history = block_on(rt.executor(), open_history(path, *stores->settings));
  if (!history) child_fail(fd, "no history");

  // The coroutines reach their captures through these closure objects, so closures, stores and
  // pipe descriptor must outlive the detached tasks. They do, because this function never returns.
  auto parts = [&]() -> Task<void> {
    for (int job = 0;; ++job) {
      UploadJobRow row;
      row.project_prefix = "crash";
      row.key = "crash/" + std::to_string(job);
      row.upload_id = "u";
      row.part_size = 8;
      row.total_size = 8 * 50;
      row.source_path = "/src";
      auto id = co_await stores->resume->insert_job(row);
      if (!id) child_fail(fd, id.error().chain());
      // Part numbers start at 1 and the checksum is derived from the number, so the parent can
      // recompute it without being told: part 2 carries 15838.
      for (std::uint32_t n = 1; n <= 50; ++n) {
        // Named first: GCC 12 destroys a temporary argument of a coroutine call inside co_await twice.
        UploadPartRow part{n, "etag", n * 7919u, 8, "completed"};
        auto done = co_await stores->resume->record_part(*id, std::move(part));
        if (!done) child_fail(fd, done.error().chain());
        // Sent only after the store call succeeded. A row committed just before the kill may go
        // unreported, which is harmless; a reported row that is absent afterwards is a failure.
        report(fd, "part " + std::to_string(*id) + " " + std::to_string(n));
      }
    }
  };
  auto chunks = [&]() -> Task<void> {
    for (int job = 0;; ++job) {
      DownloadFileRow file;
      file.job_id = "job-" + std::to_string(job);
      file.prefix = "out/";
      file.key = "out/" + std::to_string(job);
      file.local_path = "/dst/" + std::to_string(job);
      file.expected_size = 50 * 8;
      file.expected_etag = "e";
      file.is_ranged = true;
      auto id = co_await stores->downloads->insert_file(file);
      if (!id) child_fail(fd, id.error().chain());
      for (std::uint32_t i = 0; i < 50; ++i) {
        // Chunk indexes start at 0 and offsets follow from them: chunk 3 begins at byte 24.
        DownloadChunkRow chunk{i, i * 8, 8, std::nullopt, "pending"};
        auto seeded = co_await stores->downloads->seed_chunk(*id, std::move(chunk));
        if (!seeded) child_fail(fd, seeded.error().chain());
        auto done = co_await stores->downloads->record_chunk_done(*id, i, i * 31u);
        if (!done) child_fail(fd, done.error().chain());
        // Progress counts the chunks finished so far, so after chunk 3 it is 32 and after the last
        // one 400, the expected size.
        auto bytes = co_await stores->downloads->set_bytes_done(*id, (i + 1) * 8);
        if (!bytes) child_fail(fd, bytes.error().chain());
        // One report vouches for three writes: the seeded chunk, its done state with checksum, and
        // the file's progress.
        report(fd, "chunk " + std::to_string(*id) + " " + std::to_string(i));
      }
    }
  };
  auto settings = [&]() -> Task<void> {
    for (int i = 0;; ++i) {
      std::string key = "crash_" + std::to_string(i);
      std::string value = std::to_string(i);
      auto done = co_await stores->settings->set(std::move(key), std::move(value));
      if (!done) child_fail(fd, done.error().chain());
      report(fd, "setting " + std::to_string(i));
    }
  };
  auto ex = rt.executor();
  boost::asio::co_spawn(ex, parts(), boost::asio::detached);
  boost::asio::co_spawn(ex, chunks(), boost::asio::detached);
  boost::asio::co_spawn(ex, settings(), boost::asio::detached);
  // Keeps this frame, and all that the tasks refer to, alive until the signal ends the process.
  for (;;) ::pause();
}

TEST(Crash, KilledWriterLeavesEveryCommittedRowAndASoundFile) {
  TempDir dir;
  const auto path = dir.path() / "VelmoraDesktop" / "resume.sqlite3";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // Never returns, so the child cannot run on into the parent's assertions or remove the shared
    // temporary folder.
    run_child(path, fds[1]);
  }
  ::close(fds[1]);

  // Read reports until the burst is well under way with all three writers reporting, then kill without warning;
  // then drain what was reported.
  std::string text;
  char buf[4096];
  int lines = 0;
  int by_kind[3] = {0, 0, 0};  // part, chunk, setting
  // Start of the first line not yet counted, kept across reads. After "part 1 1\npar" it is 9, and
  // the rest of the second line is awaited from the next read.
  std::size_t line_start = 0;
  bool killed = false;
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // Zero means that the last write end is closed: the parent closed its own above, and the
    // child's goes when it dies.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = text.find('\n', line_start)) != std::string::npos; line_start = nl + 1) {
      ++lines;
      std::string_view line(text.data() + line_start, nl - line_start);
      if (line.starts_with("part ")) ++by_kind[0];
      if (line.starts_with("chunk ")) ++by_kind[1];
      if (line.starts_with("setting ")) ++by_kind[2];
    }
    // The total alone could be reached by one fast writer, so each kind needs its own minimum too.
    // Reading goes on after the kill to collect what is still in the pipe.
    if (!killed && lines >= 1500 && by_kind[0] >= 20 && by_kind[1] >= 20 && by_kind[2] >= 20) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  ::close(fds[0]);
  int status = 0;
  // Waiting for the child's end also ensures that its locks on the file are gone before the file
  // is opened again.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(killed) << text.substr(0, 500);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << text.substr(text.size() > 500 ? text.size() - 500 : 0);

  Runtime rt(2);
  auto stores = block_on(rt.executor(), open_stores(path));
  ASSERT_TRUE(stores) << stores.error().chain();
  ASSERT_TRUE(block_on(rt.executor(), open_history(path, *stores->settings)));

  auto pool = Pool::open(path, Synchronous::Normal);
  ASSERT_TRUE(pool);
  auto integrity = (*pool)->run_blocking("integrity", [](Conn& c) {
    return c.db().execAndGet("PRAGMA integrity_check").getString();
  });
  ASSERT_TRUE(integrity);
  EXPECT_EQ(*integrity, "ok");

  std::istringstream reported(text);
  std::string kind;
  int counted[3] = {0, 0, 0};
  auto missing = (*pool)->run_blocking("verify", [&](Conn& c) {
    std::vector<std::string> out;
    while (reported >> kind) {
      if (kind == "part") {
        std::int64_t job = 0;
        std::int64_t n = 0;
        reported >> job >> n;
        // The statement comes from the connection's cache, reset and with bindings cleared, so
        // both parameters are bound anew for each record.
        auto& st = c.prepare("SELECT crc32 FROM upload_parts WHERE job_id = ? AND part_number = ?");
        st.bind(1, job);
        st.bind(2, n);
        if (!st.executeStep() || st.getColumn(0).getInt64() != n * 7919) out.push_back(fmt::format("part {} {}", job, n));
        ++counted[0];
      } else if (kind == "chunk") {
        std::int64_t file = 0;
        std::int64_t i = 0;
        reported >> file >> i;
        auto& st = c.prepare(
            "SELECT c.state, c.crc32, f.bytes_done FROM download_chunks c JOIN download_files f ON f.id = c.file_id "
            "WHERE c.file_id = ? AND c.chunk_index = ?");
        st.bind(1, file);
        st.bind(2, i);
        // Progress is compared with "at least" because later chunks of the same file may have been
        // committed too: chunk 3 needs 32 or more, while the file may already stand at 400.
        if (!st.executeStep() || st.getColumn(0).getString() != "done" || st.getColumn(1).getInt64() != i * 31 ||
            st.getColumn(2).getInt64() < (i + 1) * 8) {
          out.push_back(fmt::format("chunk {} {}", file, i));
        }
        ++counted[1];
      } else if (kind == "setting") {
        std::int64_t i = 0;
        reported >> i;
        auto& st = c.prepare("SELECT value FROM app_settings WHERE key = ?");
        st.bind(1, "crash_" + std::to_string(i));
        if (!st.executeStep() || st.getColumn(0).getString() != std::to_string(i)) {
          out.push_back(fmt::format("setting {}", i));
        }
        ++counted[2];
      } else {
        // Any other record, such as an "error" line, is kept whole so that it fails the test with
        // its own text.
        std::string rest;
        std::getline(reported, rest);
        out.push_back(kind + rest);
      }
    }
    return out;
  });
  ASSERT_TRUE(missing) << missing.error().chain();
  // The message is built only when the expectation fails, so front() is not reached on an empty
  // list.
  EXPECT_TRUE(missing->empty()) << missing->size() << " reported rows missing, first: " << missing->front();
  // All three writers were under way when the kill came.
  EXPECT_GT(counted[0], 0);
  EXPECT_GT(counted[1], 0);
  EXPECT_GT(counted[2], 0);
}

}  // namespace
}  // namespace vlx::state
