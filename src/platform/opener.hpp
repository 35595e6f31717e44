// Opening a link with the user's default handler (for web links, the browser).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"

namespace vlx::platform {

class HeadlessDesktop;

// "file://" and the path with every byte outside the unreserved set and "/" percent-encoded.
[[nodiscard]] std::string file_uri(const std::filesystem::path& path);

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands `uri` unchanged to the default handler; an error when it cannot be opened.
  [[nodiscard]] virtual Task<Status> open_uri(std::string uri) = 0;
  // Shows one file selected in the file manager; an opener that cannot select opens the file's folder.
  [[nodiscard]] virtual Task<Status> reveal_uri(std::string file_uri, std::string folder_uri) {
    (void)file_uri;
    co_return co_await open_uri(std::move(folder_uri));
  }
};

// Runs `program` with the URI as its last argument (argv, never a shell) and waits on the blocking pool for
// its exit status: xdg-open hands the link to the desktop's handler and reports failure by its status.
class SpawnOpener final : public Opener {
 public:
  explicit SpawnOpener(asio::thread_pool& blocking, std::vector<std::string> program = {"xdg-open"});

  [[nodiscard]] Task<Status> open_uri(std::string uri) override;
  // Asks the session's file manager (org.freedesktop.FileManager1.ShowItems, through gdbus); when nothing
  // answers, opens the folder.
  [[nodiscard]] Task<Status> reveal_uri(std::string file_uri, std::string folder_uri) override;
  // The same, from a plain thread.
  [[nodiscard]] Status open_blocking(const std::string& uri) const;

 private:
  asio::thread_pool& blocking_;
  std::vector<std::string> program_;
};

// The e2e build's opener: nothing is started; every URI it is asked to open is kept in the desktop's recording
// (`HeadlessDesktop::opened`), where tests read it. A reveal opens the folder, as an opener that cannot select does.
class RecordingOpener final : public Opener {
 public:
  explicit RecordingOpener(std::shared_ptr<HeadlessDesktop> desktop) : desktop_(std::move(desktop)) {}

  [[nodiscard]] Task<Status> open_uri(std::string uri) override;

 private:
  std::shared_ptr<HeadlessDesktop> desktop_;
};

}  // namespace vlx::platform
