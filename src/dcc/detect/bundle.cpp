// The version an application bundle states in its Contents/Info.plist, XML or binary.
#include <plist/plist.h>

#include <memory>

#include "dcc/detect/files.hpp"
#include "dcc/detect/scan.hpp"

namespace vlx::dcc {
namespace {

using Plist = std::unique_ptr<void, void (*)(plist_t)>;

std::optional<std::string> string_value(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(item, &length);
  if (text == nullptr) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace

std::optional<std::string> read_bundle_version(const std::filesystem::path& bundle, bool short_first) {
  // An Info.plist is a few KiB; anything that is not a regular file of at most 1 MiB is taken as unreadable.
  const auto content = detect::read_small_file(bundle / "Contents" / "Info.plist");
  if (!content || content->empty()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(content->data(), static_cast<std::uint32_t>(content->size()), &root);
  const Plist owner(root, plist_free);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  const char* first = short_first ? "CFBundleShortVersionString" : "CFBundleVersion";
  const char* second = short_first ? "CFBundleVersion" : "CFBundleShortVersionString";
  if (auto version = string_value(root, first)) return version;
  return string_value(root, second);
}

}  // namespace vlx::dcc
