// Unpacking a plug-in bundle (a zip archive from the service) into the staging folder of an install.
//
// Nothing of the archive reaches the disk before all of it has passed the checks: the archive's own layout
// (every entry's local header agrees with the central directory, no two entries share bytes, no gap hides an
// entry that the directory does not list), and every entry's rules (no symbolic link, no second Unicode name,
// no name that climbs out of the folder or lands where an earlier entry landed, letter case ignored, and the
// single top folder the DCC's layout asks for). Caps on the count of entries, the bytes written and the
// compression ratio hold both from the sizes the directory declares and from the bytes actually written.
// Files are created new, never through a link, beneath the held staging folder.
//
// Refusals of the archive carry the command error "dcc.bundle-invalid"; failures of the file system are the
// error itself with its context ("create {path}").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"

namespace vlx::dcc {

struct BundleLimits {
  std::uint64_t max_entries = 10000;
  std::uint64_t max_total_bytes = std::uint64_t{1} << 30;
  // Entries larger than this, unpacked, must not be compressed more than `max_ratio` to 1.
  std::uint64_t ratio_floor_bytes = std::uint64_t{1} << 20;
  std::uint64_t max_ratio = 200;
};

// Unpacks `archive` into `staging` (made with its ancestors once the checks have passed). With `bundle_root`,
// every entry must sit under the single top folder of exactly that name, which is dropped from the unpacked
// paths. Blocking: runs on the blocking pool.
[[nodiscard]] Status extract_plugin_bundle(const std::filesystem::path& archive,
                                           const std::filesystem::path& staging,
                                           const std::optional<std::string>& bundle_root,
                                           const BundleLimits& limits = {});

// The checks alone, over the same reader, writing nothing (the fuzz target's entry).
[[nodiscard]] Status check_plugin_bundle(const std::filesystem::path& archive,
                                         const std::optional<std::string>& bundle_root,
                                         const BundleLimits& limits = {});

}  // namespace vlx::dcc
