// The re-check of pinned files before a manifest-based submission is uploaded: each file's content must still
// hash to what the plug-in recorded, and must not change while it is hashed. The fingerprint read before
// hashing becomes the upload's expected source fingerprint, so a change after the check is caught when the
// file is sent.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "dcc/sidecars.hpp"
#include "error.hpp"
#include "runtime.hpp"
#include "transport/integrity.hpp"

namespace vlx::dcc {

using PinnedFingerprints = std::map<std::string, transport::SourceFingerprint>;

// Blocking. Every error is "render.not-packaged"; the first failing file ends the check.
[[nodiscard]] CmdResult<PinnedFingerprints> reverify_packaged_files(const std::vector<PinnedFile>& files);

// The check on the blocking pool; a task that could not complete is "content check did not finish: {}".
[[nodiscard]] Task<CmdResult<PinnedFingerprints>> spawn_reverify(asio::thread_pool& blocking,
                                                                 std::vector<PinnedFile> files);

}  // namespace vlx::dcc
