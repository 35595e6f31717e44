/*
 * Assembles the application's start-up context: package version, content-security policy, update
 * endpoint and key, embedded assets, window icon and permissions. The version is checked first,
 * and a mismatch throws before anything else is filled in. The threaded variant runs the same
 * builder on a thread with a larger stack, waits for it, and ends the process if no context
 * results. The free helpers work on text alone: they parse versions, fill in update addresses and
 * add script hashes to a policy.
 */
#include "embed/generated_context.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

namespace vlx::embed {

namespace {

// Four directives in this order; the service's own hosts cover its API, and storage transfers go straight to
// S3's accelerated and ap-southeast-1 endpoints.
constexpr std::string_view kPolicy =
    "default-src 'self'; "
    "script-src 'self'; "
    "connect-src 'self' ipc: http://ipc.localhost https://*.velmorafarm.com "
    "https://*.s3-accelerate.amazonaws.com "
    "https://*.s3.ap-southeast-1.amazonaws.com; "
    "img-src 'self' data: asset: https://asset.localhost";

// The update signatures' public key (the private half is kept by whoever signs releases, never in the tree):
// Base64 of "untrusted comment: minisign public key 4B5EC924238FA0EA\nRWTqoI8j...5TyYN\n".
constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEI1RUM5MjQyMzhGQTBFQQpSV1Rxb0k4akpNbGVTMVlzcFhqK0ZB"
    "ZHpiNzdD"
    "WnArWEVzd0tYTmRZeERyeld0NVV0NWI1VHlZTgo=";

// The double braces stay literal, because join_base passes this text to fmt as an argument and not
// as the format string. fill_update_endpoint replaces them later.
constexpr std::string_view kUpdatePath = "/updates/{{target}}/{{arch}}?current_version={{current_version}}";

constexpr std::size_t kBuilderStack = 8 * 1024 * 1024;

// A filled disc in the product's colour with a soft edge; the corners stay fully transparent.
WindowIcon make_window_icon() {
  WindowIcon icon{};
  constexpr double centre = (kWindowIconSide - 1) / 2.0;
  constexpr double radius = kWindowIconSide / 2.0 - 1.0;
  for (std::size_t y = 0; y < kWindowIconSide; ++y) {
    for (std::size_t x = 0; x < kWindowIconSide; ++x) {
      const double distance = std::hypot(static_cast<double>(x) - centre, static_cast<double>(y) - centre);
      // Opacity falls from full to none over one pixel across the rim: a pixel half a unit inside
      // the radius gets 255, one exactly on it 128, and one half a unit outside 0.
      const double coverage = std::clamp(radius - distance + 0.5, 0.0, 1.0);
      std::uint8_t* px = &icon[(y * kWindowIconSide + x) * 4];
      px[0] = 0x6d;
      px[1] = 0x4a;
      px[2] = 0xff;
      px[3] = static_cast<std::uint8_t>(std::lround(coverage * 255.0));
    }
  }
  return icon;
}

// Slashes are stripped from the base only, so the path must bring its own: "host//" and "/x" give
// "host/x".
std::string join_base(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}{}", base, path);
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again. from must not be empty, since an empty pattern matches everywhere and the loop
// would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Accepts exactly three dot-separated decimal numbers. "1.20.3" gives 1, 20 and 3, while "1.2",
// "1.02.3" and "1.2.3-rc" give nothing.
std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer out;
  std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    // The last part takes all the remaining text, so a suffix or a fourth number reaches the digit
    // check and fails there.
    const std::size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || (part.size() > 1 && part.front() == '0')) return std::nullopt;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    // Catches both a number too large for 64 bits and a part with characters left over after its
    // digits.
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    text.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return out;
}

// Values go in as they are, without URL encoding. Each pass also scans the values put in by
// earlier ones, so a target containing "{{arch}}" would be expanded too.
std::string fill_update_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                                 std::string_view current_version) {
  std::string url(endpoint);
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", arch);
  replace_all(url, "{{current_version}}", current_version);
  return url;
}

std::string_view content_security_policy() { return kPolicy; }

// Adds the sources to script-src and copies the other directives unchanged. A policy of
// "default-src 'self'; script-src 'self'" with one source X ends in "script-src 'self' X". Without
// a script-src directive the sources are dropped.
std::string policy_with_script_hashes(std::string_view policy,
                                      const std::vector<std::string_view>& hash_sources) {
  std::string out;
  while (!policy.empty()) {
    const std::size_t end = policy.find("; ");
    const std::string_view directive = policy.substr(0, end);
    if (!out.empty()) out += "; ";
    out += directive;
    // The trailing space in the prefix keeps longer names such as script-src-elem from matching.
    if (directive.starts_with("script-src ") || directive == "script-src") {
      for (const std::string_view source : hash_sources) {
        out += ' ';
        out += source;
      }
    }
    if (end == std::string_view::npos) break;
    policy.remove_prefix(end + 2);
  }
  return out;
}

// The pointer refers into this context, so it must not be used after the context is moved or
// destroyed.
const WindowConfig* GeneratedContext::window(std::string_view label) const {
  return label == main_window.label ? &main_window : nullptr;
}

// The version is held as text and as numbers, and the two must agree. The asset table is copied as
// views, so the bytes behind it must outlive the context.
GeneratedContext build_generated_context(AssetTable assets, std::string_view api_base_url) {
  GeneratedContext ctx;
  const auto semver = parse_semver(ctx.package.version);
  if (!semver || *semver != ctx.package.semver) {
    throw std::logic_error(fmt::format("version {} is not a semantic version", ctx.package.version));
  }
  ctx.policy = std::string(kPolicy);
  ctx.updater.endpoints.push_back(join_base(api_base_url, kUpdatePath));
  ctx.updater.pubkey = kUpdaterPubkey;
  ctx.assets = assets;
  ctx.window_icon = make_window_icon();
  ctx.grant = Permissions::grant();
  return ctx;
}

GeneratedContext build_generated_context_on_thread(AssetTable assets, std::string_view api_base_url) {
  struct Slot {
    AssetTable assets;
    std::string_view api_base_url;
    std::unique_ptr<GeneratedContext> result;
  };
  // The slot lives on this stack frame and is shared with the thread by pointer. That works
  // because the join below comes before any read of the result and before this function returns.
  Slot slot{assets, api_base_url, nullptr};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kBuilderStack);
  pthread_t thread;
  const auto body = [](void* arg) -> void* {
    pthread_setname_np(pthread_self(), "gen-context");
    auto* s = static_cast<Slot*>(arg);
    try {
      s->result = std::make_unique<GeneratedContext>(build_generated_context(s->assets, s->api_base_url));
    } catch (const std::exception& e) {
      // An exception leaving the thread function would terminate the process, so it is reported
      // here and the empty result tells the caller.
      std::fprintf(stderr, "generated context: %s\n", e.what());
    }
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, body, &slot);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!slot.result) {
    std::fprintf(stderr, "the generated context failed during creation\n");
    std::exit(101);
  }
  return std::move(*slot.result);
}

}  // namespace vlx::embed
