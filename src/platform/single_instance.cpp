/*
 * Decides by a file lock whether this process is the running client, and passes show requests
 * between processes over a Unix socket. The holder of the lock binds the socket and answers on a
 * listener thread; a start that finds the lock taken connects, sends one line and waits for one
 * line back. Both ends put timeouts on the connection, so a silent peer cannot hold them up for
 * good. The lock is kept until the destructor has stopped the thread and removed the socket file.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "log.hpp"
#include "platform/app_dirs.hpp"

namespace vlx::platform {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShowAnswer = "ok\n";
constexpr int kAskAttempts = 20;  // x 100 ms: a first start may hold the lock a moment before it listens

Result<sockaddr_un> unix_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating NUL must fit as well, hence `>=`: with the 108-byte `sun_path` of Linux, 107
  // characters pass and 108 are refused.
  if (text.size() >= sizeof(addr.sun_path)) return fail(fmt::format("socket path too long: {}", text));
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

void set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A stream socket may take only part of the data, so the loop sends the rest. MSG_NOSIGNAL
    // turns a vanished peer into an error return instead of a SIGPIPE.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line of at most a few bytes, or nothing.
std::string read_line(int fd) {
  std::string line;
  std::array<char, 16> buf{};
  // The size is tested before each read of up to 16 bytes, so a peer that sends no newline is cut
  // off at 79 bytes at most. End of stream, an error or a timeout gives back what came so far,
  // which then fails the callers' comparison unless it is the whole expected line.
  while (line.size() < 64 && line.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf.data(), static_cast<std::size_t>(n));
  }
  return line;
}

// Asks the running client to show its window; true once it confirmed.
bool ask_to_show(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  set_timeouts(fd, 2s);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            write_all(fd, kShowRequest) && read_line(fd) == kShowAnswer;
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& runtime_dir,
                                                                std::function<void()> on_show) {
  const auto lock_path = runtime_dir / fmt::format("{}.lock", kAppFolder);
  const auto socket_path = runtime_dir / fmt::format("{}.sock", kAppFolder);
  auto addr = unix_address(socket_path);
  if (!addr) return tl::unexpected(std::move(addr.error()));

  // The lock says who the running client is; the socket only carries the request. A socket file left by a client
  // that crashed is thus never mistaken for a live one.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail(fmt::format("open {}: {}", lock_path.string(), std::strerror(errno)));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) return fail(fmt::format("lock {}: {}", lock_path.string(), std::strerror(err)));
    for (int attempt = 0; attempt < kAskAttempts; ++attempt) {
      if (ask_to_show(*addr)) return std::unique_ptr<SingleInstance>(new SingleInstance(Role::Secondary));
      std::this_thread::sleep_for(100ms);
    }
    VLX_WARN("single instance: the running client does not answer; starting anyway");
    // With `lock_fd_` and `listen_fd_` left at -1, the destructor of this object does not touch
    // the other client's socket file.
    return std::unique_ptr<SingleInstance>(new SingleInstance(Role::Primary));
  }

  // Owns the descriptors from here on, so each failing return below closes them through the
  // destructor.
  std::unique_ptr<SingleInstance> self(new SingleInstance(Role::Primary));
  self->lock_fd_ = lock_fd;
  self->socket_path_ = socket_path;
  self->on_show_ = std::move(on_show);
  ::unlink(socket_path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("single instance socket: {}", std::strerror(errno)));
  self->listen_fd_ = fd;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 8) != 0) {
    return fail(fmt::format("listen on {}: {}", socket_path.string(), std::strerror(errno)));
  }
  // Started last, because the loop reads `listen_fd_` and `on_show_` without a lock.
  self->listener_ = std::thread([raw = self.get()] { raw->listen_loop(); });
  return self;
}

SingleInstance::~SingleInstance() {
  // The flag is set before the shutdown so that the woken thread sees it and ends. The descriptor
  // is closed only after the join, as the loop still uses it, and the lock goes last: released
  // earlier, it would let a new client bind a socket file that is then unlinked here.
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
  if (listener_.joinable()) listener_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void SingleInstance::listen_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_ || errno == EBADF || errno == EINVAL) return;
      // Errors such as EMFILE may last; the pause keeps the loop from spinning on them.
      if (errno != EINTR) std::this_thread::sleep_for(10ms);
      continue;
    }
    set_timeouts(fd, 2s);
    // Only this user's own processes may bring the window forward.
    ucred peer{};
    socklen_t len = sizeof peer;
    const bool own = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
    if (own && read_line(fd) == kShowRequest) {
      // Answered first, so the asking process does not wait for the callback.
      write_all(fd, kShowAnswer);
      if (on_show_) on_show_();
    }
    ::close(fd);
  }
}

}  // namespace vlx::platform
