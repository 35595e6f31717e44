// One run of an outside program (a DCC's command-line interpreter) whose standard output we read.
//
// A DCC interpreter is a large program working on a file someone else made: it may hang on a licence prompt,
// loop on a broken scene, or print without end. So the child gets argv only (no shell ever parses anything), reads
// /dev/null, writes into our pipes, inherits no other descriptor and leads its own process group. It is started by
// a small process of ours that is the subreaper of everything it starts, so that a time limit, or the end of the
// client, ends it together with whatever it started, also what left its group or session. Once the run is over
// nothing it started is left running. The wait is blocking: run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "error.hpp"

namespace vlx::dcc {

struct ChildLimits {
  // How long the child may run before it and everything it started get SIGTERM.
  std::chrono::milliseconds time_limit = std::chrono::minutes(20);
  // How long after SIGTERM before SIGKILL.
  std::chrono::milliseconds term_grace = std::chrono::seconds(10);
  // Standard output past this many bytes ends the run as failed: no scene lists that much.
  std::size_t stdout_cap = std::size_t{256} << 20;
  // How much of the end of standard error is kept for the log.
  std::size_t stderr_tail = 4096;
  // How long to keep reading once the child has exited while something it left behind still holds the pipes.
  std::chrono::milliseconds drain_after_exit = std::chrono::seconds(5);
};

struct ChildOutcome {
  enum class End {
    Exited,        // `code` is the exit status
    Signalled,     // `code` is the signal
    TimedOut,      // the time limit ran out; everything it started was ended
    OutputCapped,  // standard output passed the cap; everything it started was ended
  };
  End end = End::Exited;
  int code = 0;
  std::string out;       // standard output (at most the cap)
  std::string err_tail;  // the last bytes of standard error

  [[nodiscard]] bool clean_exit() const { return end == End::Exited && code == 0; }
  // "exited with status 2", "ended by signal 11", "did not finish within 20 s", "printed more than 268435456 bytes"
  [[nodiscard]] std::string describe(const ChildLimits& limits) const;
};

// Starts argv[0] (no PATH search) with argv[1..] and waits for it. An error only when it cannot be started: the
// operating-system error, as "No such file or directory (os error 2)".
[[nodiscard]] Result<ChildOutcome> run_child(const std::vector<std::string>& argv, const ChildLimits& limits);

}  // namespace vlx::dcc
