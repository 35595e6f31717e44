/*
 * Builds a hash table in which each name holds a slot of its own, so a lookup probes one slot and
 * never follows a chain. The constructor tries seeds against growing tables until no two names
 * share a slot. Lookups must hash with the same seed_ and mask_ that placed the names, since
 * slot_of reads both.
 */
#include "ipc/name_index.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vlx::ipc {

namespace {

std::uint64_t load8(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

std::uint64_t load_short(const char* p, std::size_t n) noexcept {
  // The unread bytes stay zero, which matches the zero padding after a short name in its slot.
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  return w;
}

}  // namespace

std::size_t NameIndex::slot_of(std::string_view name) const noexcept {
  const std::size_t len = name.size();
  const std::uint64_t head = len >= 8 ? load8(name.data()) : load_short(name.data(), len);
  const std::uint64_t tail = len >= 8 ? load8(name.data() + len - 8) : 0;
  // Forcing the multiplier odd makes the multiplication reversible modulo 2^64, so it loses no
  // bits.
  std::uint64_t x = (head ^ std::rotl(tail, 29) ^ (len * 0x9E3779B97F4A7C15ull)) * (seed_ | 1);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<std::size_t>(x & mask_);
}

NameIndex::NameIndex(std::span<const std::string_view> names) {
  for (auto n : names) {
    if (n.empty() || n.size() > kMaxLen) {
      throw std::invalid_argument("command name length out of range: " + std::string(n));
    }
  }
  // Look for a seed that gives every name its own slot; a bigger table makes that easy.
  for (std::size_t size = std::bit_ceil(std::max<std::size_t>(names.size() * 4, 16));; size *= 2) {
    // The size is a power of two, so this mask keeps an index in range: 5 names give 20, rounded
    // up to 32, mask 31.
    mask_ = size - 1;
    for (seed_ = 1; seed_ < 4096; ++seed_) {
      // Clears the names placed under the previous seed.
      slots_.assign(size, Slot{});
      bool clash = false;
      for (std::size_t i = 0; i < names.size() && !clash; ++i) {
        Slot& s = slots_[slot_of(names[i])];
        if (s.len != 0) {
          if (std::string_view(s.bytes, s.len) == names[i]) {
            throw std::invalid_argument("duplicate command name: " + std::string(names[i]));
          }
          clash = true;
          break;
        }
        std::memcpy(s.bytes, names[i].data(), names[i].size());
        s.len = static_cast<std::uint32_t>(names[i].size());
        s.index = static_cast<int>(i);
      }
      if (!clash) return;
    }
  }
}

int NameIndex::find(std::string_view name) const noexcept {
  const std::size_t len = name.size();
  // A default-built index has no slots, so it must return before slots_ is indexed.
  if (len == 0 || len > kMaxLen || slots_.empty()) return -1;
  const Slot& s = slots_[slot_of(name)];
  if (s.len != len) return -1;
  const char* p = name.data();
  if (len < 8) return load_short(p, len) == load8(s.bytes) ? s.index : -1;
  // Whole words from the front, then the last eight bytes (which may overlap the words already compared).
  for (std::size_t off = 0; off + 8 < len; off += 8) {
    if (load8(p + off) != load8(s.bytes + off)) return -1;
  }
  return load8(p + len - 8) == load8(s.bytes + len - 8) ? s.index : -1;
}

}  // namespace vlx::ipc
