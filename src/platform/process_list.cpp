#include "platform/process_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "dcc/submission_id.hpp"
#include "platform/held_folder.hpp"

namespace vlx::platform {
namespace {

// The kernel keeps a process's comm to 16 bytes; a folder laid out by hand may hold more, read up to this.
constexpr std::size_t kCommLimit = 4096;

bool numeric(const std::string& name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

// The name in one <pid>/comm, without its line feed; none when the process ended before it was read (the file
// is gone) or what lies there is not a regular file.
std::optional<std::string> read_comm(const std::filesystem::path& comm) {
  UniqueFd fd(::open(comm.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string name(kCommLimit, '\0');
  std::size_t used = 0;
  while (used < name.size()) {
    const ssize_t n = ::read(fd.get(), name.data() + used, name.size() - used);
    if (n < 0 && errno == EINTR) continue;
    // ESRCH: the process ended between the open and the read.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  name.resize(used);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return dcc::utf8_lossy(name);
}

class ProcProcessList final : public ProcessList {
 public:
  explicit ProcProcessList(std::filesystem::path proc) : proc_(std::move(proc)) {}

  [[nodiscard]] std::vector<std::string> names() const override {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(proc_, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::filesystem::path& entry = it->path();
      if (!numeric(entry.filename().string())) continue;
      if (auto name = read_comm(entry / "comm")) names.push_back(std::move(*name));
    }
    return names;
  }

 private:
  std::filesystem::path proc_;
};

}  // namespace

std::shared_ptr<const ProcessList> proc_process_list(std::filesystem::path proc) {
  return std::make_shared<const ProcProcessList>(std::move(proc));
}

}  // namespace vlx::platform
