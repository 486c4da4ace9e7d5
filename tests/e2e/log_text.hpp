// The service's log text as the end-to-end tests read it: stamps, lines and messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mcpbridge::e2e {

// True when line starts with the logger's "YYYY/MM/DD HH:MM:SS " stamp.
bool hasStamp(std::string_view line);
// The lines of a log text, each with its stamp removed when it has one (lines the MCP server
// writes to the shared stderr carry none). A final line without a line feed is kept.
std::vector<std::string> logMessages(std::string_view text);
// The lines of a text as they are, without their line feeds.
std::vector<std::string> splitLines(std::string_view text);

inline bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Whether a log message is the response reader's. The reader runs beside the requests, so where
// its lines fall among theirs is not fixed; the tests check the two apart.
inline bool isReaderLine(std::string_view m) {
  return startsWith(m, "Received MCP response for ID: ") ||
         startsWith(m, "Response delivered for ID: ") ||
         startsWith(m, "Warning: received response for unknown request ID: ") ||
         startsWith(m, "Warning: response channel full for ID: ") ||
         startsWith(m, "Error reading response: ") || m == "MCP server connection closed";
}

}  // namespace mcpbridge::e2e
