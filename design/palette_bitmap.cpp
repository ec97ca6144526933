// The palette bitmap of TKepComPort: a nine-pin D connector with its cable,
// drawn below one character per pixel and turned into BMP bytes at compile time.
#include "palette_bitmap.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace kep {

namespace {

constexpr int kSize = 24;

// The bottom-left pixel's colour ('.') is the one a palette shows as transparent.
constexpr std::array<std::string_view, kSize> kPicture = {
    "........................",
    "........................",
    "..........KKKK..........",
    "..........KbBK..........",
    "..........KbBK..........",
    ".........KKKKKK.........",
    ".KKKKKKKKKKKKKKKKKKKKKK.",
    ".KWWWWWWWWWWWWWWWWWWWSK.",
    ".KWSSSSSSSSSSSSSSSSSSDK.",
    ".KWSSSKKKKKKKKKKKKSSSDK.",
    ".KWSSSKDDDDDDDDDDKSSSDK.",
    ".KWKKSKDYDYDYDYDYKSKKDK.",
    ".KWKKSKDODODODODOKSKKDK.",
    ".KWSSSSKDDDDDDDDKSSSSDK.",
    ".KWSSSSKDYDYDYDYKSSSSDK.",
    ".KWSSSSKDODODODOKSSSSDK.",
    ".KWSSSSSKDDDDDDKSSSSSDK.",
    ".KWSSSSSKKKKKKKKSSSSSDK.",
    ".KWSSSSSSSSSSSSSSSSSSDK.",
    ".KSDDDDDDDDDDDDDDDDDDDK.",
    ".KKKKKKKKKKKKKKKKKKKKKK.",
    "........................",
    "........................",
    "........................",
};

// The 16 colours of the classic palette, as the BMP stores them: blue, green, red, 0.
constexpr std::array<std::array<uint8_t, 4>, 16> kPalette = {{
    {0, 0, 0, 0},        {0, 0, 128, 0},     {0, 128, 0, 0},     {0, 128, 128, 0},
    {128, 0, 0, 0},      {128, 0, 128, 0},   {128, 128, 0, 0},   {192, 192, 192, 0},
    {128, 128, 128, 0},  {0, 0, 255, 0},     {0, 255, 0, 0},     {0, 255, 255, 0},
    {255, 0, 0, 0},      {255, 0, 255, 0},   {255, 255, 0, 0},   {255, 255, 255, 0},
}};

constexpr uint8_t ColourOf(char Pixel) {
  switch (Pixel) {
    case '.': return 13;  // fuchsia background
    case 'K': return 0;   // black outline
    case 'O': return 3;   // olive pin shadow
    case 'B': return 4;   // navy cable
    case 'S': return 7;   // silver metal
    case 'D': return 8;   // grey shade and socket
    case 'Y': return 11;  // yellow pin
    case 'b': return 12;  // blue cable highlight
    case 'W': return 15;  // white highlight
    default: throw "unknown pixel character";  // stops the compilation
  }
}

constexpr size_t kRowBytes = kSize / 2;  // two pixels per byte; 12 is already a multiple of 4
constexpr size_t kHeaderBytes = 14 + 40 + 16 * 4;
constexpr size_t kFileBytes = kHeaderBytes + kRowBytes * kSize;

constexpr std::array<uint8_t, kFileBytes> MakeBitmap() {
  std::array<uint8_t, kFileBytes> bmp{};
  size_t at = 0;
  auto put = [&](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) bmp[at++] = static_cast<uint8_t>(value >> (8 * i));
  };
  // BITMAPFILEHEADER
  put('B', 1);
  put('M', 1);
  put(kFileBytes, 4);
  put(0, 4);
  put(kHeaderBytes, 4);
  // BITMAPINFOHEADER
  put(40, 4);
  put(kSize, 4);  // width
  put(kSize, 4);  // height, positive: rows are stored bottom-up
  put(1, 2);      // planes
  put(4, 2);      // bits per pixel
  put(0, 4);      // BI_RGB, uncompressed
  put(kRowBytes * kSize, 4);
  put(2835, 4);  // 72 dpi, in pixels per metre
  put(2835, 4);
  put(16, 4);  // colours used
  put(0, 4);   // all of them important
  for (const auto& colour : kPalette)
    for (uint8_t component : colour) put(component, 1);
  for (int row = kSize - 1; row >= 0; --row) {
    const std::string_view line = kPicture[static_cast<size_t>(row)];
    if (line.size() != kSize) throw "every row of the picture has 24 pixels";
    for (size_t x = 0; x < kSize; x += 2)
      put(static_cast<uint32_t>(ColourOf(line[x]) << 4 | ColourOf(line[x + 1])), 1);
  }
  return bmp;
}

constexpr std::array<uint8_t, kFileBytes> kBitmap = MakeBitmap();

}  // namespace

std::span<const uint8_t> KepComPortPaletteBitmap() { return kBitmap; }

}  // namespace kep
