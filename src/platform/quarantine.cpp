/*
 * Does nothing: the path is ignored and no file is touched.
 */
#include "platform/quarantine.hpp"

namespace vlx::platform {

void clear_quarantine(const std::filesystem::path&) {}

}  // namespace vlx::platform
