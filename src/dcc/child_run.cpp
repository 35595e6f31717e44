#include "dcc/child_run.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

extern char** environ;

namespace vlx::dcc {
namespace {

using Clock = std::chrono::steady_clock;

tl::unexpected<Error> os_error(int code) {
  return tl::unexpected(Error::fmt("{} (os error {})", std::strerror(code), code));
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return os_error(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Reads what is there without blocking; false at end of file (or on an error, which ends the stream the same way).
bool read_some(int fd, std::string& into, std::size_t keep_at_most, bool keep_tail) {
  std::array<char, 65536> buffer{};
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  into.append(buffer.data(), static_cast<std::size_t>(n));
  if (into.size() > keep_at_most) {
    if (keep_tail) {
      into.erase(0, into.size() - keep_at_most);
    } else {
      into.resize(keep_at_most);
    }
  }
  return true;
}

int millis_until(Clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// ---- the reaper ----
//
// The interpreter is started by a small process of ours, the reaper, which is the subreaper of everything the
// interpreter starts: a child that leaves the interpreter's process group (setsid) and loses its parent still ends
// up as the reaper's child, never as init's, so it can be found and ended. The client itself does not become a
// subreaper: that would change how every orphan of the application is reaped.
//
// The reaper is forked from a process with many threads and never execs, so until it ends it calls nothing but
// async-signal-safe functions and allocates nothing: whatever it needs is made before the fork.

// From the watch to the reaper, one byte each. The end of the pipe, because the run is over or because this
// process ended, means the same as kKillAll.
constexpr char kTermAll = 'T';
constexpr char kKillAll = 'K';

// From the reaper to the watch, whole records (far below PIPE_BUF, so never split).
struct Report {
  enum Kind : int { Started, SpawnFailed, Exited };
  int kind = Started;
  int value = 0;  // Started: the interpreter's pid; SpawnFailed: the errno; Exited: its wait status
};

// One process of the system as /proc shows it, for finding the reaper's descendants.
struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  bool ours = false;
};

// Enough for the processes of any desktop; a tree hidden beyond it is still ended by the rounds that follow, as
// its members become the reaper's children.
constexpr std::size_t kProcTableSize = 1 << 16;
// How long the reaper is given to end what is left before the watch stops waiting for it: only a process that no
// signal reaches (one stuck in the kernel) takes that long.
constexpr auto kReaperGrace = std::chrono::seconds(10);

struct ReaperSetup {
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int out = -1;      // the interpreter's standard output
  int err = -1;      // and standard error
  int control = -1;  // read end of the watch's commands
  int report = -1;   // write end of the reports
  ProcEntry* table = nullptr;
  std::size_t table_size = 0;
};

// Closes every descriptor from `low` to `high`; close_range where the kernel has it (5.9), one by one otherwise.
void close_between(unsigned low, unsigned high) {
  if (low > high) return;
  if (::syscall(SYS_close_range, low, high, 0) == 0) return;
  rlimit limit{};
  unsigned last = high;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur - 1 < last) {
    last = static_cast<unsigned>(limit.rlim_cur - 1);
  }
  for (unsigned fd = low; fd <= last; ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor above 2 but those in `keep` (ascending).
template <std::size_t N>
void close_all_but(std::array<int, N> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned next = 3;
  for (int fd : keep) {
    if (fd < static_cast<int>(next)) continue;
    close_between(next, static_cast<unsigned>(fd) - 1);
    next = static_cast<unsigned>(fd) + 1;
  }
  close_between(next, ~0U);
}

void write_whole(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

void send_report(int fd, int kind, int value) {
  const Report report{kind, value};
  write_whole(fd, &report, sizeof report);
}

// The parent of `pid` from /proc/<pid>/stat ("pid (comm) state ppid ..."); 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
  char path[32] = "/proc/";
  std::size_t at = 6;
  char digits[12];
  std::size_t count = 0;
  for (auto v = static_cast<unsigned>(pid); v > 0 || count == 0; v /= 10) digits[count++] = static_cast<char>('0' + v % 10);
  while (count > 0) path[at++] = digits[--count];
  for (const char c : std::string_view("/stat")) path[at++] = c;
  path[at] = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // The name in parentheses is at most 64 bytes and nothing after it holds a ')': the prefix has all we need.
  char text[256];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string_view line(text, static_cast<std::size_t>(n));
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos || close + 4 >= line.size()) return 0;
  pid_t ppid = 0;
  for (std::size_t i = close + 4; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) ppid = ppid * 10 + (line[i] - '0');
  return ppid;
}

// Every process of the system with its parent, into the table; how many there are.
std::size_t scan_processes(ProcEntry* table, std::size_t size) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  std::size_t used = 0;
  alignas(dirent64) char buffer[16384];
  for (;;) {
    const ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      pid_t pid = 0;
      const char* name = entry->d_name;
      for (; *name >= '0' && *name <= '9'; ++name) pid = pid * 10 + (*name - '0');
      if (*name != '\0' || pid <= 0 || used == size) continue;
      if (const pid_t ppid = parent_of(pid); ppid > 0) table[used++] = ProcEntry{pid, ppid, false};
    }
  }
  ::close(dir);
  return used;
}

// Sends `sig` to every descendant of this process that /proc shows now.
void signal_descendants(const ReaperSetup& setup, int sig) {
  const pid_t self = ::getpid();
  ProcEntry* const table = setup.table;
  const std::size_t used = scan_processes(table, setup.table_size);
  std::sort(table, table + used, [](const ProcEntry& a, const ProcEntry& b) { return a.pid < b.pid; });
  const auto ours = [&](pid_t pid) {
    if (pid == self) return true;
    const ProcEntry* it = std::lower_bound(table, table + used, pid, [](const ProcEntry& e, pid_t p) { return e.pid < p; });
    return it != table + used && it->pid == pid && it->ours;
  };
  // One pass per level of the tree, until no pass finds more.
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < used; ++i) {
      if (!table[i].ours && ours(table[i].ppid)) table[i].ours = grew = true;
    }
  }
  for (std::size_t i = 0; i < used; ++i) {
    if (table[i].ours && table[i].pid != self) ::kill(table[i].pid, sig);
  }
}

[[noreturn]] void exec_interpreter(const ReaperSetup& setup, int exec_status) {
  ::setpgid(0, 0);
  // Default dispositions and an empty mask, so that a SIGPIPE or SIGTERM the client ignores still works on it.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaults, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  // Above 2 first, so that none of them is overwritten below whatever numbers they had.
  const int out = ::fcntl(setup.out, F_DUPFD_CLOEXEC, 3);
  const int err = ::fcntl(setup.err, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
      ::dup2(err, STDERR_FILENO) < 0) {
    const int error = errno;
    write_whole(exec_status, &error, sizeof error);
    ::_exit(127);
  }
  // Descriptors opened without O_CLOEXEC by any library of the client stay out of the DCC.
  close_all_but(std::array<int, 1>{exec_status});
  ::execve(setup.argv[0], setup.argv, setup.envp);
  const int error = errno;
  write_whole(exec_status, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void run_reaper(const ReaperSetup& setup) {
  // The run ends through the control pipe: a signal aimed at the client's process group (a terminal's ^C, a
  // session's SIGHUP) ends the client, whose end closes the pipe, and the reaper then ends the tree.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &defaults, nullptr);
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &child_ended, nullptr);
  const int child_fd = ::signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Nothing of the client's but our own pipes: another run's control pipe held here would never report its end.
  close_all_but(std::array<int, 5>{setup.out, setup.err, setup.control, setup.report, child_fd});

  std::array<int, 2> exec_pipe{};
  if (::pipe2(exec_pipe.data(), O_CLOEXEC) != 0) {
    send_report(setup.report, Report::SpawnFailed, errno);
    ::_exit(0);
  }
  const pid_t interpreter = ::_Fork();
  if (interpreter == 0) exec_interpreter(setup, exec_pipe[1]);
  const int fork_error = errno;
  ::close(exec_pipe[1]);
  ::close(setup.out);
  ::close(setup.err);
  if (interpreter < 0) {
    send_report(setup.report, Report::SpawnFailed, fork_error);
    ::_exit(0);
  }
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(exec_pipe[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  if (got == sizeof exec_error) {
    ::waitpid(interpreter, nullptr, 0);
    send_report(setup.report, Report::SpawnFailed, exec_error);
    ::_exit(0);
  }
  send_report(setup.report, Report::Started, interpreter);

  bool reported = false;
  // Reaps whatever has ended; false once nothing of the tree is left.
  const auto reap = [&] {
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid > 0 && pid == interpreter && !reported) {
        send_report(setup.report, Report::Exited, status);
        reported = true;
      }
      if (pid > 0) continue;
      if (pid < 0 && errno == EINTR) continue;
      return pid == 0;
    }
  };
  const auto drain_signals = [&] {
    signalfd_siginfo info{};
    while (child_fd >= 0 && ::read(child_fd, &info, sizeof info) > 0) {
    }
  };
  const auto signal_all = [&](int sig) {
    // The group by its leader's id only while the leader is unreaped: the id cannot have gone to anyone else.
    if (!reported) ::kill(-interpreter, sig);
    signal_descendants(setup, sig);
  };

  for (;;) {
    std::array<pollfd, 2> fds{pollfd{setup.control, POLLIN, 0}, pollfd{child_fd, POLLIN, 0}};
    ::poll(fds.data(), child_fd >= 0 ? 2 : 1, child_fd >= 0 ? -1 : 50);
    drain_signals();
    reap();
    if (fds[0].revents == 0) continue;
    char command = 0;
    const ssize_t n = ::read(setup.control, &command, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && command == kTermAll) {
      signal_all(SIGTERM);
      continue;
    }
    break;  // kKillAll, or the end of the pipe
  }
  // Each round ends what is there; what the ended ones leave behind becomes our child and is ended by the next.
  do {
    signal_all(SIGKILL);
    pollfd wait_for_child{child_fd, POLLIN, 0};
    ::poll(&wait_for_child, child_fd >= 0 ? 1 : 0, 20);
    drain_signals();
  } while (reap());
  ::_exit(0);
}

// ---- the watch, in the client ----

class Watch {
 public:
  Watch(pid_t reaper, Fd out, Fd err, Fd report, Fd control, const ChildLimits& limits)
      : reaper_(reaper),
        out_(std::move(out)),
        err_(std::move(err)),
        report_(std::move(report)),
        control_(std::move(control)),
        limits_(limits) {}

  ChildOutcome run() {
    const auto deadline = Clock::now() + limits_.time_limit;
    std::optional<ChildOutcome::End> forced;
    while (!exited_) {
      if (Clock::now() >= deadline) {
        forced = ChildOutcome::End::TimedOut;
        break;
      }
      pump(deadline);
      if (stdout_over_cap_) {
        forced = ChildOutcome::End::OutputCapped;
        break;
      }
    }
    if (forced) {
      end_all();
    } else {
      // Whatever the child started may still hold the pipes; read what they flush, for a while.
      const auto drain_until = Clock::now() + limits_.drain_after_exit;
      while ((out_.get() >= 0 || err_.get() >= 0) && Clock::now() < drain_until && !stdout_over_cap_) {
        pump(drain_until);
      }
    }
    out_.reset();
    err_.reset();
    const int status = finish();
    ChildOutcome outcome;
    outcome.out = std::move(out_text_);
    outcome.err_tail = std::move(err_text_);
    if (forced) {
      outcome.end = *forced;
      outcome.code = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
    } else if (stdout_over_cap_) {
      outcome.end = ChildOutcome::End::OutputCapped;
    } else if (WIFSIGNALED(status)) {
      outcome.end = ChildOutcome::End::Signalled;
      outcome.code = WTERMSIG(status);
    } else {
      outcome.code = WEXITSTATUS(status);
    }
    return outcome;
  }

 private:
  // One poll round: reads whichever pipe has data, notes the exit. Waits at most until `until`.
  void pump(Clock::time_point until) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    const auto add = [&](int fd) {
      if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    };
    add(out_.get());
    add(err_.get());
    if (!exited_) add(report_.get());
    if (count == 0) return;
    if (::poll(fds.data(), count, millis_until(until)) < 0 && errno != EINTR) {
      ::poll(nullptr, 0, 10);  // nothing sensible to do but not spin
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out_.get()) {
        if (!read_some(out_.get(), out_text_, limits_.stdout_cap + 1, false)) out_.reset();
        if (out_text_.size() > limits_.stdout_cap) {
          stdout_over_cap_ = true;
          out_text_.resize(limits_.stdout_cap);
        }
      } else if (fds[i].fd == err_.get()) {
        if (!read_some(err_.get(), err_text_, limits_.stderr_tail, true)) err_.reset();
      } else if (fds[i].fd == report_.get()) {
        read_reports();
      }
    }
  }

  // Takes the reports that are there; the end of the pipe (the reaper is gone) counts as the exit.
  void read_reports() {
    for (;;) {
      Report report;
      const ssize_t n = ::read(report_.get(), &report, sizeof report);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // nothing more for now
      if (n != static_cast<ssize_t>(sizeof report)) {
        report_.reset();
        exited_ = true;
        return;
      }
      if (report.kind == Report::Exited) {
        status_ = report.value;
        has_status_ = true;
        exited_ = true;
      }
    }
  }

  void tell(char command) {
    if (control_.get() >= 0) write_whole(control_.get(), &command, 1);
  }

  // SIGTERM to the interpreter's group and every descendant, SIGKILL to all of them once the grace has passed (or
  // at once when the interpreter is already gone, for what it left behind).
  void end_all() {
    tell(kTermAll);
    const auto grace_until = Clock::now() + limits_.term_grace;
    while (!exited_ && Clock::now() < grace_until) {
      // Keep reading so that a child blocked on a full pipe can see its signal through; past the cap, discard.
      pump(grace_until);
      if (out_text_.size() > limits_.stdout_cap) out_text_.resize(limits_.stdout_cap);
    }
    tell(kKillAll);
  }

  // Ends the control pipe, so the reaper ends whatever is still running, and waits for it to be done; the
  // interpreter's wait status.
  int finish() {
    control_.reset();
    const auto until = Clock::now() + limits_.term_grace + kReaperGrace;
    while (report_.get() >= 0 && Clock::now() < until) {
      pollfd fd{report_.get(), POLLIN, 0};
      if (::poll(&fd, 1, millis_until(until)) > 0) read_reports();
    }
    // Something would not die: the reaper is given up on, and what it held goes to the system.
    if (report_.get() >= 0) ::kill(reaper_, SIGKILL);
    report_.reset();
    int reaper_status = 0;
    while (::waitpid(reaper_, &reaper_status, 0) < 0 && errno == EINTR) {
    }
    return has_status_ ? status_ : reaper_status;
  }

  pid_t reaper_;
  Fd out_;
  Fd err_;
  Fd report_;
  Fd control_;
  const ChildLimits& limits_;
  std::string out_text_;
  std::string err_text_;
  int status_ = 0;
  bool has_status_ = false;
  bool exited_ = false;
  bool stdout_over_cap_ = false;
};

}  // namespace

std::string ChildOutcome::describe(const ChildLimits& limits) const {
  switch (end) {
    case End::Exited:
      return fmt::format("exited with status {}", code);
    case End::Signalled:
      return fmt::format("ended by signal {}", code);
    case End::TimedOut: {
      const auto ms = limits.time_limit.count();
      return ms % 1000 == 0 ? fmt::format("did not finish within {} s", ms / 1000)
                            : fmt::format("did not finish within {} ms", ms);
    }
    case End::OutputCapped:
      return fmt::format("printed more than {} bytes", limits.stdout_cap);
  }
  return "ended";
}

Result<ChildOutcome> run_child(const std::vector<std::string>& argv, const ChildLimits& limits) {
  if (argv.empty()) return os_error(EINVAL);
  auto out = make_pipe();
  if (!out) return tl::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return tl::unexpected(err.error());
  auto control = make_pipe();
  if (!control) return tl::unexpected(control.error());
  auto report = make_pipe();
  if (!report) return tl::unexpected(report.error());

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<ProcEntry> table(kProcTableSize);
  const ReaperSetup setup{args.data(), environ, out->write.get(), err->write.get(), control->read.get(),
                          report->write.get(), table.data(), table.size()};

  // _Fork rather than fork: no fork handler of any library runs in a child that never execs.
  const pid_t reaper = ::_Fork();
  if (reaper < 0) return os_error(errno);
  if (reaper == 0) run_reaper(setup);
  out->write.reset();
  err->write.reset();
  control->read.reset();
  report->write.reset();

  // The first report says whether the interpreter runs.
  Report first{Report::SpawnFailed, EIO};
  ssize_t got = 0;
  do {
    got = ::read(report->read.get(), &first, sizeof first);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof first) || first.kind != Report::Started) {
    control->write.reset();
    report->read.reset();
    while (::waitpid(reaper, nullptr, 0) < 0 && errno == EINTR) {
    }
    return os_error(got == static_cast<ssize_t>(sizeof first) ? first.value : EIO);
  }
  for (const Fd* fd : {&out->read, &err->read, &report->read}) {
    ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }
  Watch watch(reaper, std::move(out->read), std::move(err->read), std::move(report->read),
              std::move(control->write), limits);
  return watch.run();
}

}  // namespace vlx::dcc
