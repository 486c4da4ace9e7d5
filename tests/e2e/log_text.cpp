// The service's log text as the end-to-end tests read it.
#include "e2e/log_text.hpp"

namespace mcpbridge::e2e {

// Splits captured log text into lines and strips the fixed-width time stamp from those that start
// with one, leaving the rest as they are.
bool hasStamp(std::string_view line) {
  static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.emplace_back(text);
      break;
    }
    lines.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string> logMessages(std::string_view text) {
  auto lines = splitLines(text);
  for (auto& line : lines) {
    // 20 is the length of the shape in hasStamp, so "2024/01/02 03:04:05 ready" becomes "ready";
    // the two must change together.
    if (hasStamp(line)) line.erase(0, 20);
  }
  return lines;
}

}  // namespace mcpbridge::e2e
