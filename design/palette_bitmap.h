// The palette bitmap of TKepComPort, registered as the resource "TKEPCOMPORT".
#pragma once

#include <cstdint>
#include <span>

namespace kep {

// A Windows BMP file: 24 x 24 pixels, 4 bits per pixel, 16 colours.
std::span<const uint8_t> KepComPortPaletteBitmap();

}  // namespace kep
