// Duration text, built right to left in a fixed buffer: no allocation beyond the result.
#include "mcp-http-bridge/base/duration.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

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

namespace {

// The unit at the start of `rest` and its length in bytes; 0 nanoseconds when there is none.
std::pair<std::uint64_t, std::size_t> unitAt(std::string_view rest) {
  struct Unit {
    std::string_view name;
    std::uint64_t ns;
  };
  // Longer names first, so "ms" is not read as "m".
  static constexpr Unit kUnits[] = {
      {"ns", 1},           {"us", 1'000},          {"\xC2\xB5s", 1'000},
      {"\xCE\xBCs", 1'000}, {"ms", 1'000'000},      {"s", 1'000'000'000},
      {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
  };
  for (const Unit& u : kUnits) {
    if (rest.substr(0, u.name.size()) == u.name) return {u.ns, u.name.size()};
  }
  return {0, 0};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Expected<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const auto quoted = [text] { return "\"" + std::string(text) + "\""; };
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0") return std::chrono::nanoseconds(0);
  if (rest.empty()) return Error("invalid duration " + quoted());

  // The magnitude in nanoseconds; one more than the largest positive value is allowed for "-".
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  std::uint64_t total = 0;
  while (!rest.empty()) {
    std::uint64_t whole = 0;
    bool wholeOverflow = false;
    std::size_t digits = 0;
    while (!rest.empty() && isDigit(rest.front())) {
      const auto d = static_cast<std::uint64_t>(rest.front() - '0');
      if (whole > (kLimit - d) / 10) wholeOverflow = true;
      else whole = whole * 10 + d;
      rest.remove_prefix(1);
      ++digits;
    }
    // Fraction digits beyond what 10^18 holds change nothing at nanosecond precision.
    std::uint64_t fraction = 0;
    std::uint64_t scale = 1;
    if (!rest.empty() && rest.front() == '.') {
      rest.remove_prefix(1);
      while (!rest.empty() && isDigit(rest.front())) {
        if (scale < 1'000'000'000'000'000'000ULL) {
          fraction = fraction * 10 + static_cast<std::uint64_t>(rest.front() - '0');
          scale *= 10;
        }
        rest.remove_prefix(1);
        ++digits;
      }
    }
    if (digits == 0) return Error("invalid duration " + quoted());

    std::size_t unitEnd = 0;
    while (unitEnd < rest.size() && rest[unitEnd] != '.' && !isDigit(rest[unitEnd])) ++unitEnd;
    if (unitEnd == 0 && !rest.empty() && rest.front() == '.') return Error("invalid duration " + quoted());
    if (unitEnd == 0) return Error("missing unit in duration " + quoted());
    const auto [unit, length] = unitAt(rest);
    if (length != unitEnd) {
      return Error("unknown unit \"" + std::string(rest.substr(0, unitEnd)) + "\" in duration " + quoted());
    }
    rest.remove_prefix(length);

    if (wholeOverflow || whole > kLimit / unit) return Error("duration " + quoted() + " out of range");
    std::uint64_t span = whole * unit;
    if (fraction > 0) {
      span += static_cast<std::uint64_t>(static_cast<long double>(fraction) * static_cast<long double>(unit) /
                                         static_cast<long double>(scale));
    }
    if (span > kLimit - total) return Error("duration " + quoted() + " out of range");
    total += span;
  }
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  if (total == kLimit) return Error("duration " + quoted() + " out of range");
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace mcpbridge
