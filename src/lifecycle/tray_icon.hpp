// The tray icon: a PNG carried in the program, decoded to RGBA at set-up.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"

namespace vlx::lifecycle {

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

[[nodiscard]] std::span<const std::uint8_t> tray_icon_png();
[[nodiscard]] Result<DecodedImage> decode_png_rgba(std::span<const std::uint8_t> png);
// Recolours the glyph white, keeping its alpha.
void draw_for_dark_panel(DecodedImage& image);

}  // namespace vlx::lifecycle
