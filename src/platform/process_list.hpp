// The names of the running processes, to tell whether a DCC application runs.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vlx::platform {

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // One reading of the process table: every process's name as text (bytes that are not UTF-8 replaced), in no
  // particular order. Blocking. A process that ends while the table is read is left out.
  [[nodiscard]] virtual std::vector<std::string> names() const = 0;
};

// The names in <proc>/<pid>/comm for every numeric entry of `proc` ("/proc" in production; tests and the e2e build
// lay out a folder of their own).
[[nodiscard]] std::shared_ptr<const ProcessList> proc_process_list(std::filesystem::path proc = "/proc");

}  // namespace vlx::platform
