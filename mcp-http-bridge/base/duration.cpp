// Duration text, built right to left in a fixed buffer: no allocation beyond the result.
#include "mcp-http-bridge/base/duration.hpp"

#include <cstdint>

namespace mcpbridge {
namespace {

// Longest text: "-2562047h47m16.854775808s" (25 bytes).
constexpr int kBufSize = 32;

// Writes the `prec` low decimal digits of v as a fraction (dropping trailing zeros, and the point
// when nothing remains) ending just before buf[w]; returns the new w and v without those digits.
int putFraction(char* buf, int w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int putInt(char* buf, int w, std::uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return w;
}

}  // namespace

void appendDuration(std::string& out, std::chrono::nanoseconds d) {
  char buf[kBufSize];
  int w = kBufSize;
  const std::int64_t n = d.count();
  const bool negative = n < 0;
  // Negate in unsigned arithmetic so the most negative value has a magnitude too.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  constexpr std::uint64_t kSecond = 1'000'000'000;

  if (u == 0) {
    out.append("0s");
    return;
  }
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      w -= 2;  // U+00B5 MICRO SIGN in UTF-8
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = putFraction(buf, w, u, prec);
    w = putInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = putFraction(buf, w, u, 9);
    w = putInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = putInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  out.append(buf + w, static_cast<std::size_t>(kBufSize - w));
}

std::string formatDuration(std::chrono::nanoseconds d) {
  std::string out;
  appendDuration(out, d);
  return out;
}

}  // namespace mcpbridge
