// Small text helpers shared across the service.
#pragma once

#include <string>
#include <string_view>

namespace mcpbridge {

// The white space that surrounds list items and log lines: space, tab, LF, CR, VT, FF.
inline constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";
// HTTP's optional white space around header list elements.
inline constexpr std::string_view kSpaceAndTab = " \t";

// The text without the given characters at either end.
std::string_view trimSpace(std::string_view s, std::string_view chars = kWhiteSpace) noexcept;

// Whether the texts are equal when ASCII capitals count as small (HTTP tokens and field values).
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept;

// The text with ASCII capitals made small.
std::string asciiLower(std::string_view s);

// The text with its first letter made small when it is an ASCII capital: system error messages
// ("Broken pipe") read as the tail of our own ("write stdin: broken pipe").
std::string lowerFirst(std::string s);

}  // namespace mcpbridge
