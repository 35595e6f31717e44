/*
 * The environment is asked first, through the given lookup; the password database is read for the
 * process's real user ID only when that yields nothing.
 */
#include "platform/home.hpp"

#include <pwd.h>
#include <unistd.h>

namespace vlx::platform {

std::optional<std::string> home_folder(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

}  // namespace vlx::platform
