// PNG, WAV and base64 writers for the demo server (see media.hpp).
#include "mcp-server/media.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace demo::media {
namespace {

// High byte first, as PNG fields and the zlib checksum need: 13 becomes 00 00 00 0D.
void put32be(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Low byte first, as WAV headers need: 8000 (0x1F40) becomes 40 1F 00 00.
void put32le(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put16le(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// The CRC that PNG chunks carry. The table is built once, on the first call, and turns eight
// single-bit steps per byte into one lookup.
std::uint32_t crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char ch : bytes) c = table[(c ^ static_cast<std::uint8_t>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t adler32(std::string_view bytes) {
  std::uint32_t a = 1, b = 0;
  for (const char ch : bytes) {
    // The cast matters where char is signed: without it, bytes above 127 would be added as
    // negative numbers. Both sums stay below 65521, so they fit the 16-bit halves of the result;
    // the single byte 97 gives a = 98, b = 98.
    a = (a + static_cast<std::uint8_t>(ch)) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// The length counts the data alone, but the CRC covers the type as well, hence the joined body.
// Empty data is valid and gives length 0.
void chunk(std::string& out, std::string_view type, std::string_view data) {
  put32be(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out.append(body);
  put32be(out, crc32(body));
}

// A zlib stream of stored deflate blocks (at most 65535 bytes each).
std::string zlibStored(std::string_view raw) {
  std::string out = "\x78\x01";
  std::size_t at = 0;
  // Runs at least once, so empty input still yields the final block that a deflate stream must end
  // with. 70000 bytes give a block of 65535 and a last one of 4465.
  do {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    out.push_back(last ? '\x01' : '\x00');
    put16le(out, static_cast<std::uint16_t>(n));
    // Each stored block repeats its length with the bits inverted, as a check for the decoder: 3
    // is written as 03 00 FC FF.
    put16le(out, static_cast<std::uint16_t>(~n & 0xFFFF));
    out.append(raw.substr(at, n));
    at += n;
  } while (at < raw.size());
  // Taken over the raw bytes, without the block headers, and big-endian unlike the block lengths.
  put32be(out, adler32(raw));
  return out;
}

}  // namespace

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // One leftover byte gives two characters and "==", two give three and "=": "M" becomes TQ== and
  // "Ma" becomes TWE=.
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Expects width * height pixels, row by row from the top; the size is not checked here.
std::string png(int width, int height, const std::vector<RGB>& pixels) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * static_cast<std::size_t>(width)));
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');  // filter: none
    for (int x = 0; x < width; ++x) {
      const RGB& p = pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
      raw.push_back(static_cast<char>(p.r));
      raw.push_back(static_cast<char>(p.g));
      raw.push_back(static_cast<char>(p.b));
    }
  }
  std::string ihdr;
  put32be(ihdr, static_cast<std::uint32_t>(width));
  put32be(ihdr, static_cast<std::uint32_t>(height));
  // The explicit length is needed because the literal contains zero bytes, and append would
  // otherwise stop at the first.
  ihdr.append("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, adaptive filters, no interlace

  std::string out = "\x89PNG\r\n\x1a\n";
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", zlibStored(raw));
  chunk(out, "IEND", {});
  return out;
}

// Needs at least one value, since the maximum is dereferenced. Three values give an image 4 + 3 *
// 16 = 52 pixels wide.
std::string barChart(const std::vector<double>& values, RGB bar) {
  constexpr int kBar = 12, kGap = 4, kHeight = 64;
  const int width = kGap + static_cast<int>(values.size()) * (kBar + kGap);
  // The small floor avoids dividing by zero when all values are 0.
  const double top = std::max(*std::max_element(values.begin(), values.end()), 1e-9);
  std::vector<RGB> pixels(static_cast<std::size_t>(width) * kHeight, RGB{255, 255, 255});
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Scaled so that the largest value reaches 60 of the 64 rows: 5 and 10 give heights 30 and 60.
    const int h = static_cast<int>(std::lround(values[i] / top * (kHeight - kGap)));
    const int x0 = kGap + static_cast<int>(i) * (kBar + kGap);
    for (int y = kHeight - h; y < kHeight; ++y) {
      for (int x = x0; x < x0 + kBar; ++x) pixels[static_cast<std::size_t>(y * width + x)] = bar;
    }
  }
  return png(width, kHeight, pixels);
}

std::string logo() {
  constexpr int kSize = 32;
  std::vector<RGB> pixels;
  pixels.reserve(kSize * kSize);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // Compares squared distances from (16, 16), so no square root is needed. At (16, 6) the
      // square is 100, between 81 and 196, so the pixel belongs to the ring.
      const int dx = x - kSize / 2, dy = y - kSize / 2;
      const bool ring = dx * dx + dy * dy <= 14 * 14 && dx * dx + dy * dy >= 9 * 9;
      const bool dot = dx * dx + dy * dy <= 4 * 4;
      pixels.push_back(ring ? RGB{0, 110, 140} : dot ? RGB{240, 140, 0} : RGB{255, 255, 255});
    }
  }
  return png(kSize, kSize, pixels);
}

std::string tone(int hz, int ms) {
  constexpr int kRate = 8000;
  // Eight samples per millisecond, so 500 ms give 4000. At one byte per sample this is also the
  // data size in bytes, and being even it needs no RIFF padding byte.
  const auto samples = static_cast<std::uint32_t>(kRate / 1000 * ms);
  std::string out = "RIFF";
  // RIFF counts what follows this field: 4 bytes of "WAVE", 24 of format chunk, 8 of data header,
  // then the samples.
  put32le(out, 36 + samples);
  out.append("WAVEfmt ");
  put32le(out, 16);
  put16le(out, 1);  // PCM
  put16le(out, 1);  // mono
  put32le(out, kRate);
  put32le(out, kRate);  // bytes per second
  put16le(out, 1);      // block align
  put16le(out, 8);      // bits per sample
  out.append("data");
  put32le(out, samples);
  for (std::uint32_t i = 0; i < samples; ++i) {
    const double s = std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate);
    // 8-bit WAV samples are unsigned with silence at 128; the amplitude of 100 keeps them between
    // 28 and 228, so the cast never wraps.
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(std::lround(128 + 100 * s))));
  }
  return out;
}

}  // namespace demo::media
