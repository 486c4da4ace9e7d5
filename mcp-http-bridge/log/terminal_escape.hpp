// Terminal escaping: log records carry text from clients and from the MCP server, and a reader
// watching the log in a terminal must see that text, never have it act on the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mcpbridge {

// Rewrites, from `from` on, the characters that would act on a terminal instead of showing: C0
// controls other than tab and line feed, DEL, the C1 controls and the bidirectional overrides
// (U+202A-U+202E, U+2066-U+2069), in the access log's forms (\r, \x1b, \x7f, \u009b, \u202e).
// Every other byte, invalid UTF-8 included, stays as it is. Copies nothing when there is none.
void escapeTerminalControls(std::string& text, std::size_t from = 0);

// Whether text holds a character that escapeTerminalControls rewrites.
bool hasTerminalControl(std::string_view text) noexcept;

}  // namespace mcpbridge
