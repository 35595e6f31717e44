#include "dcc/child_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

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

struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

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

class Watch {
 public:
  Watch(pid_t pid, Fd out, Fd err, const ChildLimits& limits)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)), limits_(limits) {
    // A pidfd says "exited" without reaping, so the group id stays ours for the kills that may follow. Without one
    // (kernels before 5.3) the exit is found by asking every 50 ms.
    // (glibc 2.36 declares pidfd_open without C linkage, so it is called directly.)
    pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }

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
      end_group();
    } else {
      // Whatever the child started may still hold the pipes; read what they flush, for a while.
      const auto drain_until = Clock::now() + limits_.drain_after_exit;
      while ((out_.get() >= 0 || err_.get() >= 0) && Clock::now() < drain_until && !stdout_over_cap_) {
        pump(drain_until);
      }
    }
    out_.reset();
    err_.reset();
    const int status = reap();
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
    const bool watch_pid = !exited_ && pidfd_.get() >= 0;
    if (watch_pid) add(pidfd_.get());
    int timeout = millis_until(until);
    if (!exited_ && pidfd_.get() < 0 && (timeout > 50 || timeout < 0)) timeout = 50;
    if (count == 0) {
      // Both pipes are closed: only the exit is left to wait for.
      if (exited_) return;
      if (!watch_pid) ::poll(nullptr, 0, timeout);
    } else if (::poll(fds.data(), count, timeout) < 0 && errno != EINTR) {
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
      }
    }
    if (!exited_) exited_ = has_exited();
  }

  [[nodiscard]] bool has_exited() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid_;
  }

  // SIGTERM to the group, SIGKILL once the grace has passed (or at once when the leader is already gone, for
  // what it left behind). The leader is not reaped before the SIGKILL, so its id cannot have been reused.
  void end_group() {
    ::kill(-pid_, SIGTERM);
    const auto grace_until = Clock::now() + limits_.term_grace;
    while (!has_exited() && Clock::now() < grace_until) {
      // Keep reading so that a child blocked on a full pipe can see its signal through; past the cap, discard.
      pump(grace_until);
      if (out_text_.size() > limits_.stdout_cap) out_text_.resize(limits_.stdout_cap);
    }
    ::kill(-pid_, SIGKILL);
  }

  int reap() const {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return 0;
    }
    return status;
  }

  pid_t pid_;
  Fd out_;
  Fd err_;
  Fd pidfd_;
  const ChildLimits& limits_;
  std::string out_text_;
  std::string err_text_;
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

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), STDERR_FILENO);
  // Descriptors opened without O_CLOEXEC by any library of this process stay out of the DCC.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  // Its own group, so that ending the run ends what the interpreter started too; default signal dispositions and
  // an empty mask, so that a SIGPIPE or SIGTERM this process ignores still works on the child.
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  if (const int rc = ::posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ); rc != 0) {
    return os_error(rc);
  }
  out->write.reset();
  err->write.reset();
  for (const Fd* fd : {&out->read, &err->read}) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  Watch watch(pid, std::move(out->read), std::move(err->read), limits);
  return watch.run();
}

}  // namespace vlx::dcc
