#include "platform/process_list.hpp"

namespace vlx::platform {
namespace {

// Filled in with the scan.
class ProcProcessList final : public ProcessList {
 public:
  explicit ProcProcessList(std::filesystem::path proc) : proc_(std::move(proc)) {}
  [[nodiscard]] std::vector<std::string> names() const override { return {}; }

 private:
  std::filesystem::path proc_;
};

}  // namespace

std::shared_ptr<const ProcessList> proc_process_list(std::filesystem::path proc) {
  return std::make_shared<const ProcProcessList>(std::move(proc));
}

}  // namespace vlx::platform
