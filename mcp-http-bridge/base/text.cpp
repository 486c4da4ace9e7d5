// Small text helpers.
#include "mcp-http-bridge/base/text.hpp"

#include <utility>

namespace mcpbridge {

// Trims text and compares or changes ASCII letter case byte by byte through the header's constexpr
// asciiLower and asciiUpper, so no locale plays a part.
std::string_view trimSpace(std::string_view s, std::string_view chars) noexcept {
  const auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(chars);
  return s.substr(first, last - first + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = asciiLower(s[0]);
  return s;
}

std::string lowerSentenceStart(std::string s) {
  // The size test runs first, so s[1] is read only when it exists. "IPv6" has 'P' second, which
  // lowering would change, so the text is returned as it came.
  const bool acronym = s.size() < 2 || asciiLower(s[1]) != s[1];
  return acronym ? s : lowerFirst(std::move(s));
}

}  // namespace mcpbridge
