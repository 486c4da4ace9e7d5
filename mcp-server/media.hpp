// Small media files made in memory for the demo server's image and audio answers: PNG images,
// WAV tones and the base64 text that MCP carries binary data in. No library: the PNG holds its
// pixels in stored (uncompressed) deflate blocks, which every decoder reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace demo::media {

struct RGB {
  std::uint8_t r, g, b;
};

// Standard base64 with padding.
std::string base64(std::string_view bytes);

// An 8-bit RGB PNG; pixels holds width * height colours, row by row from the top.
std::string png(int width, int height, const std::vector<RGB>& pixels);

// A bar chart of the values (each >= 0, at least one) in `bar` on a white background, as PNG.
std::string barChart(const std::vector<double>& values, RGB bar);

// The demo server's 32 x 32 logo, as PNG.
std::string logo();

// A sine tone of `hz` lasting `ms` milliseconds, 8 kHz mono 8-bit PCM, as WAV.
std::string tone(int hz, int ms);

}  // namespace demo::media
