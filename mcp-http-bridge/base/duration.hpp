// Duration text: the rendering of a time span in log messages and the access log.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "mcp-http-bridge/base/error.hpp"

namespace mcpbridge {

// 0s, 750ns, 523.1µs (U+00B5), 1.523712ms, 10s, 1.5s, 1m30s, 1h0m5s, 2h3m4.5s; a negative span has
// a leading "-". Below 1µs whole nanoseconds; below 1ms microseconds with up to 3 decimals; below
// 1s milliseconds with up to 6 decimals; otherwise [Nh][Nm]S[.fraction]s with up to 9 decimals,
// minutes shown whenever the span reaches a minute. Trailing zero decimals and a bare point are
// dropped.
std::string formatDuration(std::chrono::nanoseconds d);
// Appends the same text to out (the access log builds its record in one buffer).
void appendDuration(std::string& out, std::chrono::nanoseconds d);

// Reads a duration written the same way: one or more runs of a decimal number (a fraction
// allowed) and a unit, h, m, s, ms, us, µs (U+00B5 or U+03BC) or ns, as in 30s, 1m30s, 1.5s, 250ms,
// 2h45m; a leading "-" or "+"; "0" alone is zero. Everything formatDuration writes reads back to
// the same span. Errors: "invalid duration \"<text>\"", "missing unit in duration \"<text>\"",
// "unknown unit \"<unit>\" in duration \"<text>\"", "duration \"<text>\" out of range".
Expected<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace mcpbridge
