// nginx on a free loopback port, for the benchmarks that measure against it or put it in front of the service
// double: a prefix folder of its own, a configuration made of the caller's http settings and server block, the
// process a child of ours in the foreground, stopped with the object. bench/setup-deps installs nginx-light.
// With a certificate and its key the one listener speaks TLS (HTTP/1.1 only) instead of plain HTTP.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace vlx::bench {

// A loopback port nothing listens on just now.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// The certificate chain (PEM) and private key of a TLS listener.
struct NginxTls {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

class LocalNginx {
 public:
  // `http`: lines of the http block (access log off and the temp paths are there already); `server`: lines of the
  // server block after its listen line (and, with `tls`, its certificate lines).
  LocalNginx(const std::string& exe, const std::filesystem::path& dir, int workers, const std::string& http,
             const std::string& server, const std::optional<NginxTls>& tls = std::nullopt)
      : port_(free_port()) {
    std::filesystem::create_directories(dir / "tmp");
    std::ofstream conf(dir / "nginx.conf");
    conf << "worker_processes " << workers << ";\ndaemon off;\npid " << (dir / "nginx.pid").string()
         << ";\nerror_log " << (dir / "error.log").string() << ";\n"
         << (::geteuid() == 0 ? "user root;\n" : "") << "events { worker_connections 4096; }\n"
         << "http {\n  access_log off;\n"
         << http;
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf << "  " << kind << "_temp_path " << (dir / "tmp" / kind).string() << ";\n";
    }
    conf << "  server {\n    listen 127.0.0.1:" << port_ << (tls ? " ssl" : "") << ";\n";
    if (tls) {
      conf << "    ssl_certificate " << tls->certificate.string() << ";\n    ssl_certificate_key " << tls->key.string()
           << ";\n";
    }
    conf << server << "  }\n}\n";
    conf.close();
    std::vector<std::string> args = {exe, "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                                     (dir / "error.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~LocalNginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  LocalNginx(const LocalNginx&) = delete;
  LocalNginx& operator=(const LocalNginx&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] bool running() const { return pid_ > 0; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace vlx::bench
