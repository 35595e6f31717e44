#include "dcc/submission_id.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dcc/sidecars.hpp"
#include "ipc/json_read.hpp"
#include "siphash.hpp"

namespace vlx::dcc {

bool is_safe_submission_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxSubmissionIdBytes) return false;
  if (id.find("..") != std::string_view::npos) return false;
  for (unsigned char c : id) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const auto is_cont = [&](std::size_t at) { return at < text.size() && (byte(at) & 0xC0) == 0x80; };
  while (i < text.size()) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The longest valid prefix of a sequence is replaced by one U+FFFD, as the standard's "maximal subpart" rule.
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (!is_cont(j) || (k == 0 && (byte(j) < lo || byte(j) > hi))) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(text.substr(i, need + 1));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

namespace {

// The last normal component of a path ("" when the path ends in ".." or has none), and where it starts.
struct LastComponent {
  std::string_view name;
  std::string_view parent;  // everything before it, separator included
};

LastComponent last_component(std::string_view path) {
  std::size_t end = path.size();
  for (;;) {
    while (end > 0 && path[end - 1] == '/') --end;
    const std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    const std::size_t start = (slash == std::string_view::npos || end == 0) ? 0 : slash + 1;
    if (end == 0) return {};
    std::string_view name = path.substr(start, end - start);
    if (name == ".") {
      // "dir/." names dir itself; a lone "." names nothing.
      if (start == 0) return {};
      end = start;
      continue;
    }
    if (name == "..") return {};
    return {name, path.substr(0, start)};
  }
}

std::string_view stem_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// The sidecar's "submission_id" when it is a non-empty text; any problem is silently no id.
std::string sidecar_submission_id(const std::string& sidecar) {
  auto text = read_sidecar_file(sidecar);
  if (!text || !*text) return {};
  auto parsed = ipc::parse_strict(**text);
  if (!parsed || !parsed->value.is_object()) return {};
  const nlohmann::json& doc = parsed->value;
  auto it = doc.find("submission_id");
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::string scene_stem(std::string_view scene_name) {
  return utf8_lossy(stem_of(last_component(scene_name).name));
}

std::string derived_submission_id(std::string_view scene_name) {
  // The path text as hashed by a string hasher: its bytes, then one 0xFF that no UTF-8 text holds.
  std::string input = utf8_lossy(scene_name);
  input += '\xFF';
  const auto h = siphash13_64(input, 0, 0);
  return fmt::format("{}-{:08x}", scene_stem(scene_name), static_cast<std::uint32_t>(h & 0xFFFFFFFFu));
}

SubmissionId derive_submission_id(std::string_view scene_name) {
  const LastComponent last = last_component(scene_name);
  const std::string stem = utf8_lossy(stem_of(last.name));
  // The sidecar sits beside the scene: the scene's file name replaced by "<stem>_scene_info.json".
  std::string sidecar(last.name.empty() ? scene_name : last.parent);
  if (last.name.empty() && !sidecar.empty() && sidecar.back() != '/') sidecar += '/';
  sidecar += std::string(stem_of(last.name)) + "_scene_info.json";
  if (std::string id = sidecar_submission_id(sidecar); !id.empty()) return {std::move(id), false};
  return {derived_submission_id(scene_name), true};
}

}  // namespace vlx::dcc
