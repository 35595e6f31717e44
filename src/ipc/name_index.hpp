// Exact matching of command names with a perfect hash built when the table is made: the name's length and its first
// and last eight bytes pick one slot, and one comparison of at most four words confirms it. A lookup therefore costs
// the same handful of instructions for every name, known or not.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vlx::ipc {

class NameIndex {
 public:
  static constexpr std::size_t kMaxLen = 32;

  NameIndex() = default;
  // Names must be unique, non-empty and at most kMaxLen bytes.
  explicit NameIndex(std::span<const std::string_view> names);

  // The position of `name` in the list given at construction, or -1.
  [[nodiscard]] int find(std::string_view name) const noexcept;

 private:
  struct Slot {
    alignas(8) char bytes[kMaxLen]{};
    std::uint32_t len = 0;  // 0: empty slot
    int index = -1;
  };

  [[nodiscard]] std::size_t slot_of(std::string_view name) const noexcept;

  std::vector<Slot> slots_;
  std::uint64_t seed_ = 0;
  std::uint64_t mask_ = 0;
};

}  // namespace vlx::ipc
