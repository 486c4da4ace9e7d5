// Sizes as settings write them.
#include "mcp-http-bridge/base/size.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <utility>

namespace mcpbridge {

// Turns a settings text such as "16MiB" into a byte count in three steps: read the leading digits,
// match whatever follows against a fixed unit table, then multiply after an overflow check. A
// missing unit means plain bytes, so "16MiB" gives 16 * 1048576 = 16777216 and "16" gives 16.
Expected<std::uint64_t> parseSize(std::string_view text) {
  const auto quoted = [&] { return "\"" + std::string(text) + "\""; };
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (end == text.data()) return Error("invalid size " + quoted());
  // Digits too large for 64 bits end here, before the unit is looked at, because number stays 0 in
  // that case.
  if (ec == std::errc::result_out_of_range) return Error("size " + quoted() + " out of range");
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 10> kUnits{{
      {"B", 1},
      {"KiB", 1ULL << 10},
      {"MiB", 1ULL << 20},
      {"GiB", 1ULL << 30},
      {"TiB", 1ULL << 40},
      {"kB", 1000},
      {"KB", 1000},
      {"MB", 1000 * 1000},
      {"GB", 1000 * 1000 * 1000},
      {"TB", 1000ULL * 1000 * 1000 * 1000},
  }};
  std::uint64_t scale = 1;
  if (!unit.empty()) {
    const auto* found = std::find_if(kUnits.begin(), kUnits.end(), [&](const auto& u) { return u.first == unit; });
    if (found == kUnits.end()) {
      // A fraction or a sign lands here too: the number part stops before it.
      if (unit.front() == '.' || unit.front() == '-' || unit.front() == '+' || unit.front() == ' ') {
        return Error("invalid size " + quoted());
      }
      return Error("unknown unit \"" + std::string(unit) + "\" in size " + quoted());
    }
    scale = found->second;
  }
  // Dividing first avoids a wrapped product: for TiB the quotient is 16777215, so 16777216TiB is
  // refused.
  if (number > UINT64_MAX / scale) return Error("size " + quoted() + " out of range");
  return number * scale;
}

}  // namespace mcpbridge
