#include "lifecycle/ui_zoom.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

namespace vlx::lifecycle {
namespace {

// The shortest digits that read back as the same number, written in plain decimal: 1e20 reads
// 100000000000000000000, 1e-7 reads 0.0000001, 100 has no decimal point, and 1e23 keeps its shortest digits
// (100000000000000000000000) rather than the exact binary value's.
std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  const auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, written.ptr);  // "-1.25e+02"
  const auto e_at = sci.find('e');
  std::string out = sci.starts_with('-') ? "-" : "";
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  int exponent = 0;
  const auto exp_text = sci.substr(e_at + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                  exponent);
  // Digits before the decimal point.
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

CmdResult<void> ui_zoom_set(const state::AppSettingsStore& settings, platform::Shell* shell, double scale) {
  if (!settings.ui_v2_cached_on()) {
    return tl::unexpected(CmdError::from_literal("settings.zoom-ui-v2-off", "text size is part of the new App only"));
  }
  // The argument is a factor; the message speaks in percent, as the settings screen does.
  constexpr double kAllowed[] = {1.0, 1.5, 2.0};
  bool allowed = false;
  for (double a : kAllowed) allowed = allowed || std::fabs(scale - a) <= 1e-9;
  if (!allowed) {
    return tl::unexpected(
        CmdError::make("settings.invalid-zoom",
                       fmt::format("zoom {} is not one of 100 / 150 / 200 %", plain_decimal(scale))));
  }
  if (shell == nullptr) return tl::unexpected(CmdError::from_literal("settings.zoom", "the main window is gone"));
  if (auto set = shell->set_zoom(scale); !set) {
    return tl::unexpected(CmdError::make("settings.zoom", set.error().chain()));
  }
  return {};
}

}  // namespace vlx::lifecycle
